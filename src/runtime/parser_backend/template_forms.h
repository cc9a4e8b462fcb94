// Read-optimised forms of a commit template (a terminal's POP/READ/PUSH
// program over parser stacks) and the structures prepared from it once so
// that commits skip most of the general template walk:
//
// - the fast phase automata (array-indexed states, short rows scanned in
//   place, long rows hashed, the catch-all label kept apart);
// - the read shift: "read the top, push one state" templates as a table;
// - the input cursor: which states can still reach acceptance, so a single
//   concrete stack is walked flat;
// - the phase DAG: topological ranks of every phase, so a fanned-out walk
//   processes each configuration once;
// - the push DAG and push suffixes: the whole PUSH phase from a linked state,
//   as shared pushes or as a short list of symbol sequences.
//
// Every preparation answers none (or leaves an entry empty) for templates it
// does not cover: labels in the wrong phase, cycles, links to missing
// states. The meaning of a template stays that of the plain walk in
// template_advance.h; these forms only reproduce it.
//
// Everything here is immutable after construction and shared by reference.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/glr/parser/step.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/parser_dwa/templates/template_domain.h"

namespace quenlor::runtime::template_advance {

using glr::ParserGss;
using parser_dwa::templates::CommitTemplateDfas;
using parser_dwa::templates::ValidatedTemplate;

// The catch-all label of a POP state.
inline constexpr std::int32_t kDefaultLabel = 0x7FFFFFFE;

enum class Phase : std::uint8_t { Pop = 0, Read = 1, Push = 2 };

// The symbol a PUSH label pushes.
inline std::uint32_t pushed_symbol(std::int32_t label) {
  return static_cast<std::uint32_t>(label) & 0x7FFFFFFFu;
}

// One automaton row without the catch-all: none, up to 8 entries kept in
// source order, or a hash map from 9 entries on.
class FastTemplateTransitionRow {
 public:
  enum class Form : std::uint8_t { Empty, Inline, Hash };
  using Entry = std::pair<std::int32_t, std::uint32_t>;

  static FastTemplateTransitionRow from_entries(std::vector<Entry> entries);

  Form form() const { return form_; }
  std::size_t size() const { return form_ == Form::Hash ? hashed_.size() : inline_.size(); }
  std::optional<std::uint32_t> find(std::int32_t label) const;
  // Inline entries in stored order, hashed ones by label.
  std::vector<Entry> entries_in_order() const;
  // The inline entries in stored order, without a copy; empty when hashed.
  std::span<const Entry> inline_entries() const { return {inline_.data(), inline_.size()}; }

 private:
  Form form_ = Form::Empty;
  absl::InlinedVector<Entry, 4> inline_;
  absl::flat_hash_map<std::int32_t, std::uint32_t> hashed_;
};

struct FastTemplateDfaState {
  bool is_accepting = false;
  std::optional<std::uint32_t> default_target;
  FastTemplateTransitionRow transitions;

  // An exact entry first, then the catch-all.
  std::optional<std::uint32_t> step(std::int32_t label) const {
    if (auto target = transitions.find(label)) return target;
    return default_target;
  }
};

struct FastTemplateDfa {
  std::vector<FastTemplateDfaState> states;
  std::uint32_t start_state = 0;

  static FastTemplateDfa from_dfa(const finite_automata::DFA& dfa);
  const FastTemplateDfaState* state(std::uint32_t s) const { return s < states.size() ? &states[s] : nullptr; }
};

// A stack value as a template label: values at or above the catch-all label
// match no explicit entry.
inline std::optional<std::int32_t> value_label(std::uint32_t value) {
  if (value >= static_cast<std::uint32_t>(kDefaultLabel)) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Lookups on a template's own automata; out-of-range states and links give
// nothing.
inline const finite_automata::DFAState* state_of(const finite_automata::DFA& dfa, std::uint32_t s) {
  return s < dfa.states.size() ? &dfa.states[s] : nullptr;
}
inline std::optional<std::uint32_t> link_of(const std::vector<std::optional<std::uint32_t>>& links, std::uint32_t s) {
  return s < links.size() ? links[s] : std::nullopt;
}
// The transition labelled with the value itself (never the catch-all).
inline std::optional<std::uint32_t> exact_target(const finite_automata::DFAState& state, std::uint32_t value) {
  const auto label = value_label(value);
  if (!label) return std::nullopt;
  const auto it = state.transitions.find(*label);
  if (it == state.transitions.end()) return std::nullopt;
  return it->second;
}
inline std::optional<std::uint32_t> default_target(const finite_automata::DFAState& state) {
  const auto it = state.transitions.find(kDefaultLabel);
  if (it == state.transitions.end()) return std::nullopt;
  return it->second;
}

// ---- Read shift.

class PreparedReadShift {
 public:
  static std::unique_ptr<const PreparedReadShift> prepare(const CommitTemplateDfas& program);
  std::optional<std::uint32_t> symbol_for_top(std::uint32_t top) const;
  const FastTemplateTransitionRow& by_top() const { return by_top_; }

 private:
  FastTemplateTransitionRow by_top_;
};

// The graph with the table's symbol pushed when all its stacks share a top
// with an entry; none otherwise.
std::optional<ParserGss> apply_read_shift(const PreparedReadShift* shift, const ParserGss& graph);

// ---- Work items shared by the walk and the prepared forms.

struct WorkItem {
  Phase phase = Phase::Pop;
  std::uint32_t state = 0;
  ParserGss graph;
};
using WorkItems = absl::InlinedVector<WorkItem, 8>;

// Union with the empty-graph shortcuts.
void merge_into(ParserGss& output, const ParserGss& graph);

// Kahn's order of one phase automaton: in-degree 0 first in index order, then
// targets as they become free, transitions in ascending label order. An
// automaton without states has the empty order only when its start is 0.
std::optional<std::vector<std::uint32_t>> topological_order(const finite_automata::DFA& dfa);

// ---- Input cursor.

class PreparedInputCursor {
 public:
  static std::optional<PreparedInputCursor> prepare(const CommitTemplateDfas& program);
  static PreparedInputCursor from_orders(const CommitTemplateDfas& program, std::span<const std::uint32_t> pop_order,
                                         std::span<const std::uint32_t> read_order,
                                         std::span<const std::uint32_t> push_order);
  bool productive(Phase phase, std::uint32_t state) const;
  // None when the graph is not a single path or the start lies outside.
  std::optional<std::pair<WorkItems, ParserGss>> apply(const CommitTemplateDfas& program,
                                                       const ParserGss& graph) const;

 private:
  std::array<std::vector<bool>, 3> productive_;
};

// ---- Push DAG.

class PreparedPushDag {
 public:
  struct State {
    bool accepting = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (symbol, target rank), by rank
  };
  static std::optional<PreparedPushDag> prepare(const CommitTemplateDfas& program);
  static std::optional<PreparedPushDag> from_order(const CommitTemplateDfas& program,
                                                   std::span<const std::uint32_t> order);
  std::optional<ParserGss> apply(std::uint32_t push_state, const ParserGss& graph) const;
  std::optional<std::uint32_t> entry(std::uint32_t push_state) const {
    return push_state < entries_.size() ? entries_[push_state] : std::nullopt;
  }

 private:
  std::vector<State> states_;                          // by rank
  std::vector<std::optional<std::uint32_t>> entries_;  // by PUSH state
};

// ---- Phase DAG.

class PreparedPhaseDag {
 public:
  static std::optional<PreparedPhaseDag> prepare(const CommitTemplateDfas& program);
  static std::optional<PreparedPhaseDag> from_orders(std::span<const std::uint32_t> pop_order,
                                                     std::span<const std::uint32_t> read_order,
                                                     std::span<const std::uint32_t> push_order);
  // Finishes a walk: `items` first to last, `output` what it merged so far.
  ParserGss apply(const CommitTemplateDfas& program, std::span<WorkItem> items, ParserGss output) const;

 private:
  std::array<std::vector<std::uint32_t>, 3> ranks_;
};

// ---- Push suffixes.

struct PreparedPushSuffixes {
  bool accepts_empty = false;
  std::vector<std::vector<std::uint32_t>> suffixes;  // push order, last on top
  bool single_symbols = true;

  std::optional<ParserGss> apply(const ParserGss& graph) const;
};
using PushSuffixTable = std::vector<std::optional<PreparedPushSuffixes>>;
PushSuffixTable prepare_push_suffixes(const CommitTemplateDfas& program);
PushSuffixTable prepare_push_suffixes_with_order(const CommitTemplateDfas& program,
                                                 std::span<const std::uint32_t> push_order);

// ---- Everything a commit uses of one template.

struct FastCommitTemplateDfas {
  std::unique_ptr<const PreparedReadShift> read_shift;
  std::optional<PreparedInputCursor> input_cursor;
  std::optional<PreparedPhaseDag> phase_dag;
  std::optional<PreparedPushDag> push_dag;
  PushSuffixTable push_suffixes;
  FastTemplateDfa pop, read, push;
  std::vector<std::optional<std::uint32_t>> pop_to_read, pop_to_push, read_to_push;
  // The template this value was prepared from, when shared.
  std::shared_ptr<const CommitTemplateDfas> source;

  // Validates; a template that does not validate gets the forms that can be
  // checked from the template alone and no read shift.
  static FastCommitTemplateDfas from_template(const CommitTemplateDfas& program);
  static FastCommitTemplateDfas from_preparation(const CommitTemplateDfas& program,
                                                 const ValidatedTemplate* validated);
  // `validated` must have been built from `program` itself (identity).
  static FastCommitTemplateDfas from_shared_preparation(std::shared_ptr<const CommitTemplateDfas> program,
                                                        const ValidatedTemplate& validated);

  const FastTemplateDfa& automaton(Phase phase) const {
    return phase == Phase::Pop ? pop : phase == Phase::Read ? read : push;
  }
};

// One fast form per template object: terminals sharing a template share the
// form, and a form in `previous` whose source is still a terminal's template
// is reused.
std::vector<std::shared_ptr<const FastCommitTemplateDfas>> compute_fast_template_dfas(
    std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
    std::span<const std::shared_ptr<const FastCommitTemplateDfas>> previous);

}  // namespace quenlor::runtime::template_advance
