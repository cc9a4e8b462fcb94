// Dynamic constraints assembled from compiled parts.
//
// The dynamic engine serves a `Constraint` without parser DWA or static mask
// tables: only the tokenizer, the retained LR table, the vocabulary's token
// bytes and a `DynamicMaskVocab`. `constraint_from_runtime_parts` assembles
// such a record (unfinalized: the caller runs the dynamic runtime-cache
// rebuild before any state starts), and the builder below wraps it into a
// `DynamicConstraint`.
//
// `DynamicConstraint` is a union of compiled alternatives (the primary one
// first), the composition grammar of each and the cached bytes of its
// transfer artifact. Ownership: each
// constraint is held by a shared pointer; `constraint_mut` copies a constraint
// that someone else also holds before handing it out (copy-on-write), so a
// shared constraint is never changed. Once handed to states the constraints
// are only read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

// The state of a union (state/dynamic_constraint_state.h), which `start` makes.
class DynamicConstraintState;

struct DynamicRuntimeParts {
  lexer::Tokenizer tokenizer;
  // One expression per terminal, re-attached to the tokenizer; none when the
  // tokenizer needs none.
  std::optional<std::shared_ptr<const std::vector<lexer::Expr>>> terminal_exprs;
  std::optional<glr::GLRTable> table;
  std::vector<std::string> terminal_display_names;
  std::optional<std::uint32_t> ignore_terminal;
  std::optional<lexer::Expr> ignore_expr;
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;
  std::vector<SpecialTokenTerminal> special_token_terminals;
  // The vocabulary's token-byte inventory, shared, never copied.
  std::shared_ptr<const vocab::VocabEntries> token_bytes;
};

// Assembles the unfinalized dynamic `Constraint`. With a vocabulary, its
// entry table must be the very inventory in `parts.token_bytes` (else the
// invariant failure "compiled dynamic payload must retain its source
// vocabulary byte inventory") and the empty-byte ids are the vocabulary's
// cached list; without one they are computed from `token_bytes`.
Constraint constraint_from_runtime_parts(DynamicRuntimeParts parts, artifact::DynamicMaskVocab mask_vocab,
                                         const vocab::Vocab* vocab);

class DynamicConstraint {
 public:
  // Cached bytes of the external-vocabulary transfer artifact; shared,
  // immutable.
  using ArtifactBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

  // One alternative with no composition grammar.
  explicit DynamicConstraint(Constraint primary);

  // The first constraint becomes the primary, the rest the alternatives in
  // order; one empty composition grammar each. An empty list is the
  // invariant failure "dynamic union requires at least one alternative".
  static DynamicConstraint from_constraints(std::vector<Constraint> constraints);
  // Joins unions in order, each contributing its primary first. Keeps the
  // cached artifact only when a single union is given. An empty list fails
  // like `from_constraints`.
  static DynamicConstraint from_alternatives(std::vector<DynamicConstraint> parts);

  // Builds the constraint of one compiled alternative on the retained-LR road
  // (`retained_lr` must be true: template-parser alternatives are compiled as
  // `Constraint`s and join a union through `from_constraints`).
  // `late_bind_vocab` is bound to `vocab`.
  static DynamicConstraint from_parts_with_dynamic_vocab_backend_unfinalized(
      bool retained_lr, glr::GLRTable table, std::vector<std::string> terminal_display_names,
      lexer::Tokenizer tokenizer, std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton,
      bool has_ignore, std::uint32_t ignore_terminal, std::vector<SpecialTokenTerminal> special_token_terminals,
      const vocab::Vocab& vocab, artifact::DynamicMaskVocab mask_vocab);

  // The primary alone (copied when shared); a union with alternatives is the
  // invariant failure "a union dynamic constraint cannot be converted to one
  // Constraint". The other fields are dropped.
  Constraint into_constraint() &&;
  // The primary, then the alternatives (each copied when shared).
  std::vector<Constraint> into_constraints() &&;

  // The primary constraint first, then the alternatives.
  std::size_t size() const { return constraints_.size(); }
  const Constraint& primary() const { return *constraints_.front(); }
  const Constraint& constraint(std::size_t i) const { return *constraints_.at(i); }
  // A shared handle to constraint `i`, for holders that outlive this record.
  std::shared_ptr<const Constraint> shared_constraint(std::size_t i) const { return constraints_.at(i); }
  // Exclusive access to constraint `i` (copied first when shared); drops the
  // cached artifact, which would no longer describe it.
  Constraint& constraint_mut(std::size_t i);
  // `visit(Constraint&)` on every constraint in order, as `constraint_mut`.
  template <typename F>
  void constraints_mut(F&& visit) {
    for (std::size_t i = 0; i < constraints_.size(); ++i) visit(constraint_mut(i));
  }
  const std::optional<grammar::GrammarDef>& composition_grammar(std::size_t i) const {
    return composition_grammars_.at(i);
  }
  // Installs the grammar of a one-constraint union, kept for composition,
  // with its summary when the compile made one from its own analysis of
  // that grammar; drops the cached artifact. Other unions are an invariant
  // failure.
  void set_composition_grammar(grammar::GrammarDef grammar,
                               std::optional<CompositionGrammarSummary> summary = std::nullopt);
  // The summary the compile left for constraint `i`'s composition grammar,
  // moved out: a compile-time value, taken by the road that stores it.
  std::optional<CompositionGrammarSummary> take_composition_grammar_summary(std::size_t i) {
    return std::exchange(composition_summaries_.at(i), std::nullopt);
  }
  // Replaces every constraint's late-grammar slots by one slot (name,
  // terminal) per placeholder whose id is the token of one of its
  // special-token terminals, in list order. Two such terminals for one
  // placeholder fail with the Compilation error "compiled QLOR external
  // subgrammar {name} has multiple hidden linker terminals". Drops the
  // cached artifact.
  std::optional<Error> attach_late_grammar_placeholders(
      const std::vector<std::pair<std::uint32_t, std::string>>& placeholders);

  const ArtifactBytes& external_vocab_artifact() const { return external_vocab_artifact_; }
  void set_external_vocab_artifact(ArtifactBytes bytes) { external_vocab_artifact_ = std::move(bytes); }

  // The largest body or end token id over all constraints; none when no
  // constraint knows one.
  std::optional<std::uint32_t> max_original_token_id() const;
  // Words of a union mask buffer: the largest per-constraint need; 0 when
  // no constraint knows a token.
  std::size_t mask_len() const;
  // A state with every constraint live, each started on the dynamic road.
  // The states share the constraints, so this record may go away first.
  DynamicConstraintState start() const;

 private:
  DynamicConstraint() = default;
  // Held as non-const so `constraint_mut` can write a record nobody else
  // holds; handed out only as const.
  std::vector<std::shared_ptr<Constraint>> constraints_;
  std::vector<std::optional<grammar::GrammarDef>> composition_grammars_;
  // Beside `composition_grammars_`, one per constraint.
  std::vector<std::optional<CompositionGrammarSummary>> composition_summaries_;
  ArtifactBytes external_vocab_artifact_;
};

}  // namespace quenlor::runtime
