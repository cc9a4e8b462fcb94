// The native template parser: per terminal a commit program and its
// admission domain, plus per top parser state two terminal rows that settle
// most admission questions without walking the stacks. It needs no LR
// table.
//
// Candidate sets are over terminal ids 0..=terminal_count; bit
// terminal_count is the completion (end of input). Single-terminal queries
// take kCompletion for it. Queries never fail: terminals out of range,
// missing rows and dead domain states mean "not admitted".
//
// A composed parser (with a `composition`) has no rows: its candidate ids
// from terminal_count on name the composition's views, and every query
// first closes the stacks over control programs.
//
// Built once, then shared read-only; the counters are touched only when
// QUENLOR_PROFILE_TEMPLATE_BACKEND is present.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/parser_dwa/templates/template_domain.h"

namespace quenlor::runtime::parser_backend {

using base::BitSet;
using parser_dwa::templates::CommitTemplateDfas;
using parser_dwa::templates::TemplateDomain;

struct TemplateComposition;
struct TemplateEmbedding;

class TemplateParser {
 public:
  static constexpr std::uint32_t kCompletion = 0xFFFFFFFF;

  std::uint32_t state_count = 0;
  std::uint32_t terminal_count = 0;
  std::set<std::uint32_t> skip_terminals;
  std::shared_ptr<const CommitTemplateDfas> completion_template;
  std::vector<std::shared_ptr<const TemplateDomain>> domains;  // per terminal
  std::shared_ptr<const TemplateDomain> completion;
  std::shared_ptr<const TemplateComposition> composition;
  std::shared_ptr<const TemplateEmbedding> embedding;  // as a child of a parent
  std::vector<BitSet> possible;       // per top state: may be admitted
  std::vector<BitSet> unconditional;  // per top state: admitted whatever lies below
  // Per terminal, the first terminal whose domain automaton is identical
  // (itself when none is): a set admission matches each distinct domain once,
  // since terminals in the same grammar position often have equal domains.
  // Empty when no two are equal or the index is off; then every terminal is
  // matched on its own.
  std::vector<std::uint32_t> domain_class;
  bool profile = false;
  mutable std::atomic<std::uint64_t> advances{0}, admissions{0}, completions{0};

  TemplateParser() = default;
  TemplateParser(const TemplateParser&) = delete;
  TemplateParser& operator=(const TemplateParser&) = delete;
  TemplateParser(TemplateParser&& other) noexcept;

  // A composed parser over one outer view per terminal. Errors: "outer
  // scoped inventory count mismatch", "missing scoped completion view".
  static Expected<TemplateParser, Error> from_composition(std::uint32_t state_count, std::uint32_t terminal_count,
                                                          TemplateComposition composition);

  // Fills `domain_class` from `domains` unless
  // QUENLOR_DISABLE_TEMPLATE_DOMAIN_CLASSES is present (read here, once per
  // compile).
  void index_domain_classes();

  BitSet admitted(const glr::ParserGss& gss, const BitSet& candidates) const;
  bool admits_any(const glr::ParserGss& gss, const BitSet& candidates) const;
  // One stack, bottom first.
  bool admits_flat_any(std::span<const std::uint32_t> stack, const BitSet& candidates) const;
  bool admits_control_closed(const glr::ParserGss& gss, std::uint32_t terminal) const;
  bool finished(const glr::ParserGss& gss) const;

 private:
  const TemplateDomain* domain_of(std::uint64_t terminal) const;
  // Some stack of the graph, read from the top down, reaches an accepting
  // state of the domain.
  bool domain_admits(const glr::ParserGss& gss, std::uint64_t terminal) const;
  // Top-state filter, then the domain check.
  bool check(const glr::ParserGss& gss, std::uint64_t terminal) const;
  void count(std::atomic<std::uint64_t>& counter) const;
  // The composition's control closure of the graph.
  glr::ParserGss closed(const glr::ParserGss& gss) const;
};

}  // namespace quenlor::runtime::parser_backend
