// Advancing parser stacks by a terminal's commit template.
//
// Meaning on one stack: start at the POP start state. An accepting state (any
// phase) outputs the current stack. A POP state pops the top v along its
// transition on v, else its catch-all; its links continue in READ or PUSH on
// the same stack. A READ state tests the top without popping (no catch-all)
// and may link to PUSH. A PUSH transition pushes its label & 0x7FFFFFFF. All
// choices are explored; each output keeps its input stack's accumulator.
//
// `advance_with_template` applies that to a whole stack graph as a worklist
// of (phase, state, sub-graph) items; the prepared forms of template_forms.h
// take over parts of it and must give the same stacks.
//
// `TemplateAdvanceRuntime` evaluates templates on interned stack languages
// (accumulators set aside) for simulations that follow many tokenizer
// branches at once. Its work per commit is bounded; a spent budget makes it
// answer none until `begin_commit`, and callers fall back to stack graphs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/glr/gss/semantic_key.h"
#include "runtime/parser_backend/template_forms.h"

namespace quenlor::runtime::template_advance {

using glr::DisallowAlternatives;

// The stacks after one template; `prepared` (may be null) lends its cursor,
// phase DAG and push forms.
ParserGss advance_with_template(const CommitTemplateDfas& program, ParserGss graph,
                                const FastCommitTemplateDfas* prepared);

// The per-terminal road: the read shift first, then the prepared walk. None
// when the terminal has no template. With `validate` (the literal check's
// switch, TemplateLiteralSwitches, which the caller read where its request
// or commit started) the result is checked against the literal run.
std::optional<ParserGss> advance_stacks_template_dfa(
    std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
    std::span<const std::shared_ptr<const FastCommitTemplateDfas>> fast, const ParserGss& graph,
    std::uint32_t terminal, bool validate);

struct TemplateMemoEntry {
  std::uint32_t terminal = 0;
  std::uint32_t state = 0;
  std::uint32_t result = 0;
  Phase phase = Phase::Pop;
};

class TemplateAdvanceRuntime {
 public:
  static constexpr std::size_t kInternerNodes = 1024;
  static constexpr std::size_t kInternerMemo = 1024;
  static constexpr std::size_t kInternerUnions = 2048;
  static constexpr std::uint64_t kProductBudget = 1024;
  static constexpr std::size_t kMaxAccumulators = 32;
  static constexpr std::size_t kMaxPartitionNodes = 512;

  using Components = std::vector<std::pair<std::uint32_t, DisallowAlternatives>>;

  TemplateAdvanceRuntime() { begin_commit(); }

  void begin_commit();
  // One language per accumulator; none past the bounds or once failed.
  std::optional<Components> language_components_from_gss(const ParserGss& graph);
  // None for a terminal without a template or once failed.
  std::optional<std::uint32_t> advance_language(std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
                                                std::span<const std::shared_ptr<const FastCommitTemplateDfas>> fast,
                                                std::uint32_t terminal, std::uint32_t language);
  absl::InlinedVector<std::uint32_t, 8> language_top_states(std::uint32_t language) const;
  std::uint32_t evaluate(const FastCommitTemplateDfas& program, std::uint32_t terminal, Phase phase,
                         std::uint32_t state, std::uint32_t language);

  glr::GssSemanticKeyInterner<DisallowAlternatives>& interner() { return interner_; }
  const glr::GssSemanticKeyInterner<DisallowAlternatives>& interner() const { return interner_; }
  bool failed() const { return failed_; }
  // For callers whose own interner use exhausted it.
  void mark_failed() { failed_ = true; }
  bool work_budget_spent() const { return template_products_started >= product_budget_; }
  std::uint64_t template_memo_entries = 0;
  std::uint64_t template_calls = 0;
  std::uint64_t template_memo_hits = 0;
  std::uint64_t template_products_started = 0;

 private:
  bool stopped() const { return failed_ || interner_.is_exhausted(); }
  std::uint32_t unite(std::uint32_t a, std::uint32_t b);
  std::uint32_t cons(std::uint32_t value, std::uint32_t below);

  glr::GssSemanticKeyInterner<DisallowAlternatives> interner_;
  std::vector<absl::InlinedVector<TemplateMemoEntry, 2>> memo_;
  absl::flat_hash_map<std::uintptr_t, std::pair<ParserGss, Components>> component_cache_;
  std::uint64_t product_budget_ = kProductBudget;
  bool failed_ = false;
};

}  // namespace quenlor::runtime::template_advance
