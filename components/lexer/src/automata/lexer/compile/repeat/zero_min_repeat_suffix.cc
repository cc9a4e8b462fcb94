// The eager dominance construction of body{0,n} suffix.
//
// Keeping only the least iteration count per body state is what keeps the
// state space small: a state reached with fewer completed iterations can do
// everything the same state reached with more can, so the larger count never
// matters.
#include "quenlor/lexer/compile/repeat/zero_min_repeat_suffix.h"

#include <algorithm>
#include <array>
#include <ranges>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "automata/lexer/byte_classes.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/expr/literal_languages.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/compile/product/product.h"

namespace quenlor::lexer {
namespace {

// The words the alike-class memo of one build may hold (keys and answers),
// 4 MiB; past it, answers are computed and not kept.
constexpr std::size_t kAlikeMemoMaxWords = std::size_t{1} << 20;

bool has_bit0(const base::BitSet& set) { return set.contains(0); }

const DFAState& state_of(const DFA& dfa, std::uint32_t s) {
  QUENLOR_INVARIANT(s < dfa.num_states(), "zero-min repeat suffix state out of range");
  return dfa.states()[s];
}

}  // namespace

bool ZeroMinRepeatSuffixState::is_dead() const {
  return suffix_states.empty() &&
         std::all_of(counts.begin(), counts.end(), [](std::uint32_t c) { return c == kAbsentRepeatCount; });
}

std::optional<std::uint32_t> ZeroMinRepeatSuffixStateIds::find(std::span<const ZeroMinRepeatSuffixState> list,
                                                                const ZeroMinRepeatSuffixState& state) const {
  const auto it = entries_.find(Probe{state, list, absl::Hash<ZeroMinRepeatSuffixState>{}(state)});
  if (it == entries_.end()) return std::nullopt;
  return it->id;
}

std::pair<std::uint32_t, bool> ZeroMinRepeatSuffixStateIds::insert(std::vector<ZeroMinRepeatSuffixState>& list,
                                                                   const ZeroMinRepeatSuffixState& state) {
  QUENLOR_INVARIANT(list.size() == entries_.size(), "zero-min repeat ids index another list");
  const Probe probe{state, list, absl::Hash<ZeroMinRepeatSuffixState>{}(state)};
  bool inserted = false;
  const auto it = entries_.lazy_emplace(probe, [&](const auto& construct) {
    construct(Entry{probe.hash, static_cast<std::uint32_t>(list.size())});
    inserted = true;
  });
  if (inserted) list.push_back(state);
  return {it->id, inserted};
}

void close_zero_min_repeat_suffix_state(std::vector<std::uint32_t>& counts, std::vector<std::uint32_t>& suffix_states,
                                        const DFA& body, const DFA& suffix, std::uint32_t n) {
  std::optional<std::uint32_t> completed;
  for (std::uint32_t q = 0; q < counts.size(); ++q) {
    if (counts[q] == kAbsentRepeatCount || !has_bit0(state_of(body, q).finalizers)) continue;
    const std::uint32_t m = counts[q] + 1;
    if (m == kAbsentRepeatCount) continue;
    if (!completed || m < *completed) completed = m;
  }
  if (completed) {
    suffix_states.push_back(0);
    if (*completed < n && !counts.empty()) counts[0] = std::min(counts[0], *completed);
  }
  // After the restart above, so an accepting dead end still starts the suffix.
  for (std::uint32_t q = 0; q < counts.size(); ++q) {
    if (counts[q] != kAbsentRepeatCount && !has_bit0(state_of(body, q).possible_future_group_ids)) {
      counts[q] = kAbsentRepeatCount;
    }
  }
  std::erase_if(suffix_states, [&](std::uint32_t s) {
    const DFAState& state = state_of(suffix, s);
    return !has_bit0(state.finalizers) && !has_bit0(state.possible_future_group_ids);
  });
  std::sort(suffix_states.begin(), suffix_states.end());
  suffix_states.erase(std::unique(suffix_states.begin(), suffix_states.end()), suffix_states.end());
}

ZeroMinRepeatSuffixState initial_zero_min_repeat_suffix_state(const DFA& body, const DFA& suffix, std::uint32_t n) {
  ZeroMinRepeatSuffixState state;
  state.counts.assign(body.num_states(), kAbsentRepeatCount);
  state.counts[0] = 0;
  state.suffix_states.push_back(0);
  close_zero_min_repeat_suffix_state(state.counts, state.suffix_states, body, suffix, n);
  return state;
}

void set_zero_min_repeat_suffix_metadata(DFA& dfa, std::uint32_t state, const ZeroMinRepeatSuffixState& composite,
                                         const DFA& suffix) {
  bool accepting = false;
  bool future = std::any_of(composite.counts.begin(), composite.counts.end(),
                            [](std::uint32_t c) { return c != kAbsentRepeatCount; });
  for (std::uint32_t s : composite.suffix_states) {
    const DFAState& st = state_of(suffix, s);
    accepting |= has_bit0(st.finalizers);
    future |= has_bit0(st.possible_future_group_ids);
  }
  base::BitSet finalizers(1), futures(1);
  if (accepting) finalizers.set(0);
  if (future) futures.set(0);
  dfa.overwrite_state_metadata(state, std::move(finalizers), std::move(futures));
}

namespace {

// A class row's byte order depends only on which classes it holds, so each
// distinct set of classes is laid out once, as (byte, position in the row)
// pairs in byte order; a row is then expanded by reading its targets
// through its layout. The result is `expand_class_row`'s.
class ClassRowLayouts {
 public:
  explicit ClassRowLayouts(const ProductByteClasses& classes) : classes_(classes) {}

  std::vector<CharTransition> expand(std::span<const ClassEntry> row) {
    std::array<std::uint64_t, 4> key{};
    for (const ClassEntry& e : row) key[e.cls >> 6] |= std::uint64_t{1} << (e.cls & 63);
    auto [it, inserted] = layouts_.try_emplace(key);
    if (inserted) it->second = layout(row);
    std::vector<CharTransition> out(it->second.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {it->second[i].first, row[it->second[i].second].target};
    return out;
  }

 private:
  // `expand_class_row` of the row with each entry's position for its target,
  // kept in two bytes a pair.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> layout(std::span<const ClassEntry> row) const {
    ClassRow positions(row.size());
    for (std::size_t j = 0; j < row.size(); ++j) positions[j] = {row[j].cls, static_cast<std::uint32_t>(j)};
    const std::vector<CharTransition> expanded = expand_class_row(positions, classes_.class_bytes);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> out(expanded.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = {expanded[i].byte, static_cast<std::uint8_t>(expanded[i].target)};
    }
    return out;
  }

  const ProductByteClasses& classes_;
  absl::flat_hash_map<std::array<std::uint64_t, 4>, std::vector<std::pair<std::uint8_t, std::uint8_t>>> layouts_;
};

// The literal prefix chain as prepending it would make it (no finalizer,
// group 0 in the future), then composite i as state |prefix| + i with its
// metadata and its byte row.
DFA zero_min_repeat_suffix_dfa_of_rows(std::span<const std::uint8_t> prefix,
                                       std::span<const ZeroMinRepeatSuffixState> list,
                                       std::vector<std::vector<CharTransition>>& rows, const DFA& suffix) {
  QUENLOR_INVARIANT(rows.size() == list.size(), "zero-min repeat rows do not cover the composites");
  const auto p = static_cast<std::uint32_t>(prefix.size());
  DFA dfa;
  dfa.ensure_group_capacity(1);
  // Every state's sets are written below, so the states start empty.
  dfa.states_mut().resize(p + list.size());
  write_literal_prefix_chain(dfa, prefix, 1);
  for (std::uint32_t id = 0; id < list.size(); ++id) {
    set_zero_min_repeat_suffix_metadata(dfa, p + id, list[id], suffix);
    dfa.set_transitions_from_sorted_entries(p + id, std::move(rows[id]));
  }
  return dfa;
}

}  // namespace

ZeroMinRepeatSuffixStepper::ZeroMinRepeatSuffixStepper(const DFA& body, const DFA& suffix, std::uint32_t n)
    : n_(n), body_states_(body.num_states()) {
  const DFA* dfas[] = {&body, &suffix};
  classes_ = compute_dfa_byte_equivalence_classes(dfas);
  for (const auto& bytes : classes_.class_bytes) QUENLOR_INVARIANT(!bytes.empty(), "byte class without bytes");
  const std::size_t classes = class_count();
  // One representative byte per class: every byte of a class steps alike.
  const auto table = [&](const DFA& dfa, std::vector<std::uint32_t>& next) {
    const std::uint32_t states = dfa.num_states();
    next.resize(std::size_t{states} * classes);
    for (std::uint32_t q = 0; q < states; ++q) {
      for (std::size_t k = 0; k < classes; ++k) {
        const std::optional<std::uint32_t> t = dfa.step(q, classes_.class_bytes[k][0]);
        QUENLOR_INVARIANT(!t || *t < states, "zero-min repeat suffix state out of range");
        next[q * classes + k] = t ? *t : DEAD_TRANSITION_TARGET;
      }
    }
  };
  table(body, body_next_);
  table(suffix, suffix_next_);
  body_final_.resize(body_states_);
  body_future_.resize(body_states_);
  for (std::uint32_t q = 0; q < body_states_; ++q) {
    body_final_[q] = has_bit0(body.states()[q].finalizers);
    body_future_[q] = has_bit0(body.states()[q].possible_future_group_ids);
  }
  suffix_live_.resize(suffix.num_states());
  for (std::uint32_t s = 0; s < suffix.num_states(); ++s) {
    const DFAState& state = suffix.states()[s];
    suffix_live_[s] = has_bit0(state.finalizers) || has_bit0(state.possible_future_group_ids);
  }
}

void ZeroMinRepeatSuffixStepper::present_body_states(const ZeroMinRepeatSuffixState& from,
                                                     std::vector<std::uint32_t>& present) {
  present.clear();
  for (std::uint32_t q = 0; q < from.counts.size(); ++q) {
    if (from.counts[q] != kAbsentRepeatCount) present.push_back(q);
  }
}

void ZeroMinRepeatSuffixStepper::first_alike_classes(const ZeroMinRepeatSuffixState& from,
                                                     std::span<const std::uint32_t> present,
                                                     std::vector<std::uint32_t>& first) const {
  const std::size_t classes = class_count();
  // Class k stands as byte k in the refinement, whose rows are the listed
  // body states and then the suffix states; a group's representative is its
  // smallest member, the least alike class.
  const std::size_t body_rows = present.size();
  const ByteClasses alike = refine_byte_classes(
      std::span(kAllBytes).first(classes), body_rows + from.suffix_states.size(),
      [&](std::size_t i, std::array<std::uint32_t, 256>& row) {
        const std::uint32_t* next = i < body_rows ? &body_next_[present[i] * classes]
                                                  : &suffix_next_[from.suffix_states[i - body_rows] * classes];
        std::copy_n(next, classes, row.begin());
      });
  first.resize(classes);
  for (std::size_t k = 0; k < classes; ++k) first[k] = alike.representatives[alike.byte_to_class[k]];
}

template <typename States>
bool ZeroMinRepeatSuffixStepper::step_over(const ZeroMinRepeatSuffixState& from, const States& states, std::size_t k,
                                           ZeroMinRepeatSuffixState& next) const {
  QUENLOR_INVARIANT(k < class_count() && from.counts.size() == body_states_, "zero-min repeat step out of range");
  const std::size_t classes = class_count();
  next.counts.assign(body_states_, kAbsentRepeatCount);
  next.suffix_states.clear();
  // Step and closure in one pass: a count reaching an accepting body state
  // completes an iteration whatever that state's future, and only counts
  // whose state has a future are kept, as the closure leaves them.
  std::uint32_t completed = kAbsentRepeatCount;
  bool dead = true;
  for (const std::uint32_t q : states) {
    const std::uint32_t c = from.counts[q];
    if (c == kAbsentRepeatCount) continue;
    const std::uint32_t t = body_next_[q * classes + k];
    if (t == DEAD_TRANSITION_TARGET) continue;
    if (body_final_[t] && c + 1 != kAbsentRepeatCount) completed = std::min(completed, c + 1);
    if (body_future_[t]) {
      next.counts[t] = std::min(next.counts[t], c);
      dead = false;
    }
  }
  for (std::uint32_t s : from.suffix_states) {
    const std::uint32_t t = suffix_next_[s * classes + k];
    if (t != DEAD_TRANSITION_TARGET && suffix_live_[t]) next.suffix_states.push_back(t);
  }
  if (completed != kAbsentRepeatCount) {
    if (suffix_live_[0]) next.suffix_states.push_back(0);
    if (completed < n_ && body_future_[0]) {
      next.counts[0] = std::min(next.counts[0], completed);
      dead = false;
    }
  }
  std::sort(next.suffix_states.begin(), next.suffix_states.end());
  next.suffix_states.erase(std::unique(next.suffix_states.begin(), next.suffix_states.end()), next.suffix_states.end());
  return !dead || !next.suffix_states.empty();
}

bool ZeroMinRepeatSuffixStepper::step(const ZeroMinRepeatSuffixState& from, std::size_t k,
                                      ZeroMinRepeatSuffixState& next) const {
  return step_over(from, std::views::iota(std::uint32_t{0}, body_states_), k, next);
}

bool ZeroMinRepeatSuffixStepper::step_present(const ZeroMinRepeatSuffixState& from,
                                              std::span<const std::uint32_t> present, std::size_t k,
                                              ZeroMinRepeatSuffixState& next) const {
  return step_over(from, present, k, next);
}

std::optional<std::tuple<DFA, std::vector<ZeroMinRepeatSuffixState>, ZeroMinRepeatSuffixStateIds>>
build_zero_min_repeat_suffix_dominance_dfa_internal(const DFA& body, const DFA& suffix, std::uint32_t n, bool trace,
                                                    const AutomatonSettings& settings,
                                                    std::uint64_t component_max_states,
                                                    std::span<const std::uint8_t> prefix) {
  if (n == 0 || body.num_states() == 0 || suffix.num_states() == 0) return std::nullopt;
  if (has_bit0(body.states()[0].finalizers) || has_bit0(suffix.states()[0].finalizers)) return std::nullopt;
  QUENLOR_INVARIANT(trace || prefix.empty(), "a literal prefix goes only in front of a traced zero-min repeat");

  const auto p = static_cast<std::uint32_t>(prefix.size());
  std::vector<ZeroMinRepeatSuffixState> list;
  ZeroMinRepeatSuffixStateIds ids;
  ids.insert(list, initial_zero_min_repeat_suffix_state(body, suffix, n));

  const ZeroMinRepeatSuffixStepper stepper(body, suffix, n);
  const ProductByteClasses& classes = stepper.classes();
  const std::uint64_t max_states = settings.determinize_max_states;

  ZeroMinRepeatSuffixState next;
  ClassRow row;
  std::vector<std::uint32_t> present, first_alike;
  // Which classes step alike depends on which body states hold a count and
  // on the suffix states, not on the counts themselves; the composites of a
  // long repeat differ mostly in their counts, so the answer is kept per
  // (present body states, suffix states).
  absl::flat_hash_map<std::vector<std::uint32_t>, std::vector<std::uint32_t>> alike_memo;
  std::size_t alike_memo_words = 0;
  std::vector<std::uint32_t> alike_key;
  // The state each class leads to from the composite at hand, or none.
  std::vector<std::uint32_t> class_target(stepper.class_count());
  // Each composite's byte row; the automaton's states are made at the end,
  // once their count is known, rather than grown one by one.
  std::vector<std::vector<CharTransition>> rows;
  ClassRowLayouts layouts(classes);
  // Composites are numbered in discovery order (automaton state p + id), so
  // the list is the queue; the composite is read by index, as `list` grows
  // under it.
  for (std::uint32_t id = 0; id < list.size(); ++id) {
    row.clear();
    ZeroMinRepeatSuffixStepper::present_body_states(list[id], present);
    alike_key.assign(present.begin(), present.end());
    // No body state has this id: it ends the body states.
    alike_key.push_back(kAbsentRepeatCount);
    alike_key.insert(alike_key.end(), list[id].suffix_states.begin(), list[id].suffix_states.end());
    if (auto known = alike_memo.find(alike_key); known != alike_memo.end()) {
      first_alike = known->second;
    } else {
      stepper.first_alike_classes(list[id], present, first_alike);
      if (alike_memo_words + alike_key.size() + first_alike.size() <= kAlikeMemoMaxWords) {
        alike_memo_words += alike_key.size() + first_alike.size();
        alike_memo.emplace(alike_key, first_alike);
      }
    }
    for (std::size_t k = 0; k < stepper.class_count(); ++k) {
      // A class stepping alike with an earlier one reaches its composite,
      // which the step and lookup of that class have already numbered.
      if (first_alike[k] != k) {
        class_target[k] = class_target[first_alike[k]];
        if (class_target[k] != DEAD_TRANSITION_TARGET) row.push_back({static_cast<std::uint8_t>(k), class_target[k]});
        continue;
      }
      class_target[k] = DEAD_TRANSITION_TARGET;
      if (!stepper.step_present(list[id], present, k, next)) continue;
      // One lookup: a new composite joins the list at once, under the next
      // state number (a limit raised below ends the build anyway). The list
      // takes a copy, so `next` keeps its buffers for the next step.
      const auto [id_next, inserted] = ids.insert(list, next);
      if (inserted && component_max_states != 0 && id_next >= component_max_states) {
        fail_lexer_component_states(component_max_states);
      }
      if (inserted && id_next >= max_states) {
        fail_compilation_resource_limit("zero-min repeat suffix construction exceeded " + std::to_string(max_states) +
                                        " states (raise " + kLexerDeterminizeMaxStatesVariable + ")",
                                        {kLexerDeterminizeMaxStatesVariable});
      }
      class_target[k] = p + id_next;
      row.push_back({static_cast<std::uint8_t>(k), p + id_next});
    }
    rows.push_back(layouts.expand(row));
  }
  // The limit the prefix's own prepending checks.
  if (p != 0) check_direct_dfa_states(std::uint64_t{p} + list.size(), settings);
  DFA dfa = zero_min_repeat_suffix_dfa_of_rows(prefix, list, rows, suffix);
  if (!trace && dfa.num_states() <= kZeroMinRepeatSuffixMinimizeMaxStates &&
      dfa.transition_count() <= kZeroMinRepeatSuffixMinimizeMaxTransitions) {
    dfa = dfa.minimize();
    list.clear();
    ids.clear();
  }
  return std::tuple{std::move(dfa), std::move(list), std::move(ids)};
}

}  // namespace quenlor::lexer
