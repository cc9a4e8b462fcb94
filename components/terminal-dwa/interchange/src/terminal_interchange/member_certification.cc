// Member certification: one (representative, member) pair decided on a
// prepared interchangeability DFA, cheap and decisive tests first. The
// swap must map the live outputs that hold either terminal onto live
// outputs; a swap that changes no output is witnessed by the identity map;
// with the exact fallback on, a one-round class check over the states whose
// signatures the swap can change rejects hopeless pairs; finally the support
// transposition looks for a map. Only a map certifies, so every test before
// it can only reject. Reads the record, writes the caller's scratch alone,
// and so runs on any number of certification workers at once.
#include <algorithm>
#include <chrono>
#include <string>

#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"

namespace quenlor::terminal_dwa::terminal_interchange {

bool InterchangeabilityDfa::exact_pair_fallback_enabled() const {
  if (const std::optional<bool> set = settings_.exact_pair_fallback) return *set;
  return static_cast<std::uint64_t>(topology_->dead_state) + 1 <= 1024;
}

void InterchangeabilityDfa::ensure_first_round_class_sizes() {
  if (first_round_class_sizes_) return;
  ensure_canonical_identity_round(1);
  QUENLOR_INVARIANT(rounds_.size() >= 2, "TI canonical round 1 must exist");
  const CanonicalRound& round1 = rounds_[1];
  std::vector<std::uint32_t> sizes(round1.representatives.size(), 0);
  for (std::uint32_t s = 0; s < topology_->dead_state; ++s) ++sizes[round1.class_of_state[s]];
  first_round_class_sizes_ = std::move(sizes);
}

InterchangeMap InterchangeabilityDfa::prebuilt_identity_map() const {
  QUENLOR_INVARIANT(canonical_identity_.has_value(), "canonical identity map pre-built before certification loop");
  return canonical_identity_->clone();
}

bool InterchangeabilityDfa::first_round_check(CertScratch& scratch, std::span<const std::uint32_t> rep_sources,
                                              std::uint32_t rep, std::uint32_t member) const {
  const std::uint32_t epoch = scratch.next_state_epoch();
  scratch.marked_states.clear();
  auto mark = [&](std::uint32_t s) {
    QUENLOR_INVARIANT(s < scratch.state_marks.size(), "TI state " + std::to_string(s) + " out of range for marks");
    if (scratch.state_marks[s] == epoch) return;
    scratch.state_marks[s] = epoch;
    scratch.marked_states.push_back(s);
  };
  for (std::uint32_t s : rep_sources) mark(s);
  const PredecessorLists& preds = *predecessors_;
  for (const U32Lists* lists : {terminal_states_first_.get(), terminal_states_second_.get()}) {
    QUENLOR_INVARIANT(member < lists->size(), "TI terminal " + std::to_string(member) + " out of range");
    for (std::uint32_t q : (*lists)[member]) {
      QUENLOR_INVARIANT(q < preds.size(), "TI state " + std::to_string(q) + " has no predecessor list");
      for (std::uint32_t p : preds[q]) mark(p);
    }
  }
  scratch.pairs.clear();
  scratch.values.clear();
  QUENLOR_INVARIANT(rounds_.size() >= 2 && first_round_class_sizes_.has_value(), "first-round counts pre-built");
  const CanonicalRound& round1 = rounds_[1];
  const std::vector<std::uint32_t>& round0 = rounds_[0].class_of_state;
  const std::uint32_t start = topology_->start_state;
  const std::uint32_t start_class = round1.class_of_state[start];
  std::uint32_t start_after = start_class;
  SparseSwappedOutputIds swapped = swapped_ids(rep, member);
  for (std::uint32_t s : scratch.marked_states) {
    const std::uint32_t cls = round1.class_of_state[s];
    const auto counted = std::find_if(scratch.pairs.begin(), scratch.pairs.end(),
                                      [&](const auto& entry) { return entry.first == cls; });
    if (counted == scratch.pairs.end()) {
      scratch.pairs.emplace_back(cls, 1);
    } else {
      ++counted->second;
    }
    const CanonicalSignature signature = canonical_swapped_signature_sparse(s, round0, swapped);
    const std::optional<std::uint32_t> found = canonical_round_identity_class_for_signature(round1, round0, signature);
    if (!found) return false;
    if (std::find(scratch.values.begin(), scratch.values.end(), *found) == scratch.values.end()) {
      scratch.values.push_back(*found);
    }
    if (s == start) start_after = *found;
  }
  if (start_after != start_class) return false;
  // A class whose every state the swap touches must still be reached:
  // a map of states is onto.
  const std::vector<std::uint32_t>& sizes = *first_round_class_sizes_;
  for (const auto& [cls, count] : scratch.pairs) {
    if (count >= sizes[cls] &&
        std::find(scratch.values.begin(), scratch.values.end(), cls) == scratch.values.end()) {
      return false;
    }
  }
  return true;
}

MemberResult InterchangeabilityDfa::certify_member(CertScratch& scratch, std::uint32_t rep,
                                                   std::span<const std::uint32_t> rep_sources, std::uint32_t member,
                                                   const std::unordered_map<std::uint64_t, bool>& exact_pair_verdicts,
                                                   const std::unordered_set<std::uint64_t>& output_checked_pairs) const {
  // One clock read per measured step, and none when not timing.
  using Clock = std::chrono::steady_clock;
  Clock::time_point step_start;
  const auto start_step = [&] {
    if (scratch.timing) step_start = Clock::now();
  };
  const auto end_step = [&](std::uint64_t& into) {
    if (scratch.timing) into += ns_since(step_start);
  };
  MemberResult result;
  result.pair = ti_pair_key(rep, member);
  start_step();
  if (output_checked_pairs.contains(result.pair)) {
    result.pair_was_known = true;
  } else {
    const std::uint32_t epoch = scratch.next_output_epoch();
    const std::pair<std::uint32_t, std::uint32_t> swap{rep, member};
    for (std::uint32_t t : {rep, member}) {
      QUENLOR_INVARIANT(t < terminal_live_outputs_.size(), "TI terminal " + std::to_string(t) + " out of range");
      for (std::uint32_t index : terminal_live_outputs_[t]) {
        QUENLOR_INVARIANT(index < scratch.output_marks.size(), "TI live output out of range for marks");
        if (scratch.output_marks[index] == epoch) continue;
        scratch.output_marks[index] = epoch;
        const OutputPair& pair = live_outputs_[index];
        const bool first_changes = pair.first.contains(rep) != pair.first.contains(member);
        const bool second_changes = pair.second.contains(rep) != pair.second.contains(member);
        if (!first_changes && !second_changes) continue;
        const OutputPair image{first_changes ? pair.first.mapped(swap) : pair.first,
                               second_changes ? pair.second.mapped(swap) : pair.second};
        const auto it = output_ids_->find(image);
        if (it == output_ids_->end() || it->second >= output_is_live_.size() || !output_is_live_[it->second]) {
          end_step(scratch.times.output_pair_filter_ns);
          return result;
        }
      }
    }
    result.output_check_passed_now = true;
  }
  end_step(scratch.times.output_pair_filter_ns);
  start_step();
  const bool frozen = swap_preserves_all_frozen_outputs(rep, member);
  if (frozen) {
    result.outcome = MemberOutcome::Identity;
    result.map = prebuilt_identity_map();
  }
  end_step(scratch.times.frozen_output_ns);
  if (frozen) return result;
  if (exact_pair_fallback_enabled()) {
    const auto cached = exact_pair_verdicts.find(result.pair);
    if (cached != exact_pair_verdicts.end()) {
      if (!cached->second) {
        result.outcome = MemberOutcome::ExactRejected;
        return result;
      }
    } else {
      start_step();
      const bool passed = first_round_check(scratch, rep_sources, rep, member);
      end_step(scratch.times.first_round_ns);
      result.exact_status = passed ? 1 : 0;
      if (!passed) {
        result.outcome = MemberOutcome::ExactRejected;
        return result;
      }
    }
  }
  start_step();
  result.map = support_transposition_interchange_map_scratch(rep, member);
  end_step(scratch.times.support_transposition_ns);
  result.outcome = result.map ? MemberOutcome::Map : MemberOutcome::NoMap;
  return result;
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
