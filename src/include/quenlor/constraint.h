// Compiled constraints as the public API hands them out, and the checked
// compile requests that make them.
//
// A compiled `runtime::Constraint` (one grammar over one vocabulary) and a
// `runtime::DynamicConstraint` (a union of compiled alternatives served by
// the dynamic engine) are read-only once built and shared: every state
// started from one holds a handle to it, so a constraint lives as long as
// its last state or holder. The runtime types stay opaque here; the
// functions below are the operations a caller needs on them.
//
// Checked compile requests: a grammar source, the token ids bound to its
// external tokens and the compiled constraints bound to its external
// grammars, checked against the declarations of the source before anything
// compiles. `ConstraintSpecBuilder` reads the externals a QLOR source
// declares (other kinds declare none) and checks each binding as it arrives;
// `build` checks that every external token is bound and yields a
// `ConstraintSpec`. The specification is compiled for the dynamic engine by
// `compile_dynamic` and for the static engine by `compile_boxed`. Names in messages are shown quoted with backslash
// escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/grammar.h"
#include "quenlor/vocabulary.h"

namespace quenlor {

namespace runtime {
class Constraint;
class DynamicConstraint;
}  // namespace runtime

// ---- Compiled constraints.

// `Grammar::compile_with` with the new constraint shared.
Result<std::shared_ptr<const runtime::Constraint>> compile_shared(const Grammar& grammar, const Vocab& vocab,
                                                                  BuildOptions options);

// Words of a caller's token mask: (largest body or end token id) / 32 + 1;
// 0 when the constraint knows no token.
std::size_t mask_len(const runtime::Constraint& constraint);
// The largest token id the constraint knows, end tokens included; none when
// it knows none.
std::optional<std::uint32_t> max_original_token_id(const runtime::Constraint& constraint);

// The vocabulary of a compiled constraint: the one its compile attached, or
// one rebuilt once from its token bytes.
const Vocab& constraint_vocab(const runtime::Constraint& constraint);

// The saved artifact of a compiled constraint: the vocabulary inside, or
// with `external_vocab` left out and bound again by content at load (that
// form needs a parse table; the Serialization error otherwise).
Result<std::vector<std::uint8_t>> save_constraint(const runtime::Constraint& constraint, bool external_vocab);
// A saved constraint loaded back; with `vocab` bound to exactly that
// vocabulary (external-vocabulary artifacts need it).
Result<std::shared_ptr<const runtime::Constraint>> load_constraint(std::vector<std::uint8_t> bytes, const Vocab* vocab);

// Words of a union mask buffer: the largest per-alternative need; 0 when no
// alternative knows a token.
std::size_t mask_len(const runtime::DynamicConstraint& constraint);
// The largest original token id over the primary and every alternative,
// end tokens included; none when no constraint knows a token id.
std::optional<std::uint32_t> max_original_token_id(const runtime::DynamicConstraint& constraint);

// ---- Checked compile requests.

// The child bound to one external grammar: a compiled constraint, shared.
struct GrammarBinding {
  std::shared_ptr<const runtime::Constraint> compiled;

  // Whether the bound constraint was built for `vocab`: its recorded
  // vocabulary when it has one, else its token bytes.
  std::optional<Error> bind_target(const Vocab& vocab, std::string_view name) const;
};

class ConstraintSpec;

class ConstraintSpecBuilder {
 public:
  enum class Kind { Token, Grammar };

  // The two binds consume the builder: on error it is gone.
  Result<ConstraintSpecBuilder> bind_token(std::string_view name, std::vector<std::uint32_t> ids) &&;
  Result<ConstraintSpecBuilder> bind_grammar(std::string_view name,
                                             std::shared_ptr<const runtime::Constraint> constraint) &&;
  std::optional<Error> require_kind(std::string_view name, Kind kind) const;
  Result<ConstraintSpec> build() &&;

  // The unlinked compile writes its token ids (bound ones and placeholders)
  // straight in: the checks of `bind_token` do not run.
  const std::set<std::string, std::less<>>& declared_tokens() const { return declared_tokens_; }
  const std::map<std::string, std::vector<std::uint32_t>, std::less<>>& token_bindings() const {
    return token_bindings_;
  }
  void set_token_binding(std::string name, std::vector<std::uint32_t> ids) {
    token_bindings_.insert_or_assign(std::move(name), std::move(ids));
  }

 private:
  friend class ConstraintSpec;
  ConstraintSpecBuilder(Grammar grammar, const Vocab& vocab) : grammar_(std::move(grammar)), vocab_(&vocab) {}

  Grammar grammar_;
  const Vocab* vocab_;  // not owned: the caller keeps it alive
  std::set<std::string, std::less<>> declared_tokens_;
  std::set<std::string, std::less<>> declared_grammars_;
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> token_bindings_;
  std::map<std::string, GrammarBinding, std::less<>> grammar_bindings_;
};

class ConstraintSpec {
 public:
  // `grammar` must carry no bindings; `vocab` must outlive the builder and
  // the specification.
  static Result<ConstraintSpecBuilder> builder(Grammar grammar, const Vocab& vocab);

  const Grammar& grammar() const { return grammar_; }
  const std::vector<std::string>& unbound_grammars() const { return unbound_grammars_; }
  const Vocab& vocab() const { return *vocab_; }
  const std::map<std::string, std::vector<std::uint32_t>, std::less<>>& token_bindings() const {
    return token_bindings_;
  }
  const std::map<std::string, GrammarBinding, std::less<>>& grammar_bindings() const { return grammar_bindings_; }
  const std::map<std::string, std::uint32_t, std::less<>>& open_token_placeholders() const {
    return open_token_placeholders_;
  }

  // The token bindings as (name, ids) views, ascending by name.
  std::vector<std::pair<std::string_view, std::span<const std::uint32_t>>> token_binding_refs() const;

  // The dynamic-engine compile: the source with its token bindings, every
  // external grammar left unbound staying a late grammar slot. Bound
  // compiled grammars are composed into every alternative of the parent,
  // compiled beside it; only native template components compose, so an
  // LR-backed child is refused after the parent compiled.
  Result<std::unique_ptr<runtime::DynamicConstraint>> compile_dynamic_boxed() const;
  Result<runtime::DynamicConstraint> compile_dynamic() const;
  // The static-engine compile of the source with its token bindings (no end
  // tokens: those belong to the finished root). Every external grammar of a
  // QLOR source stays open as a late grammar slot named after it. A stop
  // inside the compile comes back as an error; nothing of it survives.
  Result<std::unique_ptr<runtime::Constraint>> compile_boxed() const;
  // The static compile before its serialization step: the parent, then its
  // open token placeholders registered as late grammar slots.
  Result<std::unique_ptr<runtime::Constraint>> compile_static_with_trigger_boxed() const;
  // Each open token's placeholder carried by a special terminal of `parent`
  // must be carried by exactly one ("compiled external token {} did not
  // resolve to exactly one component-local terminal"), which becomes a late
  // grammar slot of its name, in ascending name order; one that no rule
  // reaches (only a grammar without it) gets no slot.
  std::optional<Error> register_open_token_placeholders(runtime::Constraint& parent) const;
  void set_open_token_placeholders(std::map<std::string, std::uint32_t, std::less<>> placeholders) {
    open_token_placeholders_ = std::move(placeholders);
  }
  // External grammars of a QLOR source bound to grammars with no sentence:
  // the static compile drops every alternative that reaches them, as the
  // inlined child would, and with them these slots; open slots stay.
  void set_grammars_without_sentence(std::set<std::string, std::less<>> names) {
    grammars_without_sentence_ = std::move(names);
  }

 private:
  friend class ConstraintSpecBuilder;
  ConstraintSpec(Grammar grammar, const Vocab& vocab) : grammar_(std::move(grammar)), vocab_(&vocab) {}

  Result<std::unique_ptr<runtime::DynamicConstraint>> compile_dynamic_parent_boxed() const;
  Result<std::unique_ptr<runtime::Constraint>> compile_static_parent_boxed() const;
  // The external grammars bound to grammars with no sentence: those set,
  // and the compiled bindings that have none.
  std::set<std::string, std::less<>> slots_without_sentence() const;
  // The placeholder ids of the open tokens.
  std::set<std::uint32_t> open_token_ids() const;

  Grammar grammar_;
  std::vector<std::string> unbound_grammars_;
  const Vocab* vocab_;
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> token_bindings_;
  std::map<std::string, GrammarBinding, std::less<>> grammar_bindings_;
  std::map<std::string, std::uint32_t, std::less<>> open_token_placeholders_;
  std::set<std::string, std::less<>> grammars_without_sentence_;
};

// `ConstraintSpec::compile_dynamic` with the new union shared.
Result<std::shared_ptr<const runtime::DynamicConstraint>> compile_dynamic_shared(const ConstraintSpec& spec);

// The dynamic-engine compile of a description through its specification.
// Descriptions with bound values are refused: bindings reach this road
// through the builder.
Result<runtime::DynamicConstraint> compile_dynamic_constraint(const Grammar& grammar, const Vocab& vocab);
// The dynamic road with vocabulary partitioning, for descriptions without
// bindings (those are a Compilation error).
Result<runtime::DynamicConstraint> compile_dynamic_constraint_with_vocab_partition(const Grammar& grammar,
                                                                                   const Vocab& vocab);
// The two entries above with the new union shared.
Result<std::shared_ptr<const runtime::DynamicConstraint>> compile_dynamic_shared(const Grammar& grammar,
                                                                                 const Vocab& vocab);
Result<std::shared_ptr<const runtime::DynamicConstraint>> compile_dynamic_with_vocab_partition_shared(
    const Grammar& grammar, const Vocab& vocab);

// ---- Process set-up of the compile pools.

// Caps oneTBB's parallelism to the threads the process can start (once).
void fit_threads_to_capacity();
// Creates the terminal-interchangeability certification pool (and its
// keep-alive thread) when QUENLOR_TI_PARALLEL_THREADS asks for one.
void warm_ti_pool();

}  // namespace quenlor
