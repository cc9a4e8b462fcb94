// State-map certifiers: the joint walk that finds a homomorphism, the check
// of a supplied map, and the set-once hook of the vocabulary certifier.
//
// The supplied-map check trades memory for speed: one dense 256-cell row per
// synthesized state makes every full transition one array read, so the
// check is linear in the full transitions; past 16,384 synthesized states
// (16 MiB of rows) it searches the synthesized rows instead, with the same
// answers. A full state agrees with its
// image when both carry the same finalizers and futures, its epsilon targets
// mapped (sorted, deduplicated) are the image's epsilon list, and each of
// its byte transitions lands, through the map, where the image's does; equal
// transition counts then rule out extra transitions on the image.
#include "quenlor/lexer/compile/pair/state_map_certifiers.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t kUnassigned = 0xFFFFFFFF;
// 16 MiB of rows: the search by byte costs a few comparisons per transition
// more, not worth more memory per call.
constexpr std::size_t kDenseRowTableMaxStates = 16'384;

bool same_state_layout(const DFAState& a, const DFAState& b) {
  const auto ta = a.transitions.entries();
  const auto tb = b.transitions.entries();
  if (ta.size() != tb.size()) return false;
  for (std::size_t k = 0; k < ta.size(); ++k) {
    if (ta[k].byte != tb[k].byte || ta[k].target != tb[k].target) return false;
  }
  return a.epsilon_targets == b.epsilon_targets && a.finalizers == b.finalizers &&
         a.possible_future_group_ids == b.possible_future_group_ids;
}

void sort_small_first(std::vector<std::uint32_t>& list) {
  if (list.size() < 21) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      const std::uint32_t v = list[i];
      std::size_t j = i;
      for (; j > 0 && list[j - 1] > v; --j) list[j] = list[j - 1];
      list[j] = v;
    }
  } else {
    std::sort(list.begin(), list.end());
  }
}

std::uint32_t mapped(std::span<const std::uint32_t> state_map, std::uint32_t target) {
  QUENLOR_INVARIANT(target < state_map.size(), "index out of bounds: full target beyond the supplied state map");
  return state_map[target];
}

std::atomic<VocabularyExactStateCertifier> vocabulary_exact_state_certifier{nullptr};

}  // namespace

bool dfa_has_same_numbered_layout(const DFA& a, const DFA& b) {
  if (a.num_groups() != b.num_groups() || a.num_states() != b.num_states()) return false;
  const auto ga = a.group_id_to_u8set();
  const auto gb = b.group_id_to_u8set();
  for (std::size_t g = 0; g < ga.size(); ++g) {
    if (!(ga[g] == gb[g])) return false;
  }
  const auto sa = a.states();
  const auto sb = b.states();
  for (std::size_t i = 0; i < sa.size(); ++i) {
    if (!same_state_layout(sa[i], sb[i])) return false;
  }
  return true;
}

std::optional<std::vector<std::uint32_t>> deterministic_component_homomorphism_state_map(const DFA& source,
                                                                                         const DFA& target) {
  if (source.num_groups() != target.num_groups()) return std::nullopt;
  const auto sources = source.states();
  const auto targets = target.states();
  if (sources.empty() || targets.empty()) return std::nullopt;
  std::vector<std::uint32_t> map(sources.size(), kUnassigned);
  map[0] = 0;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{0, 0}};
  while (!queue.empty()) {
    const auto [s, t] = queue.front();
    queue.pop_front();
    const DFAState& from = sources[s];
    const DFAState& to = targets[t];
    if (!(from.finalizers == to.finalizers) || !(from.possible_future_group_ids == to.possible_future_group_ids)) {
      return std::nullopt;
    }
    // Both lists ascend by byte: walking them in step visits the bytes in
    // ascending order, as a per-byte search would.
    const auto ts = from.transitions.entries();
    const auto tt = to.transitions.entries();
    if (ts.size() != tt.size()) return std::nullopt;
    for (std::size_t k = 0; k < ts.size(); ++k) {
      if (ts[k].byte != tt[k].byte) return std::nullopt;
      const std::uint32_t next_s = ts[k].target;
      const std::uint32_t next_t = tt[k].target;
      QUENLOR_INVARIANT(next_s < sources.size() && next_t < targets.size(),
                        "index out of bounds: homomorphism walk target");
      std::uint32_t& slot = map[next_s];
      if (slot == kUnassigned) {
        slot = next_t;
        queue.emplace_back(next_s, next_t);
      } else if (slot != next_t) {
        return std::nullopt;
      }
    }
  }
  if (std::find(map.begin(), map.end(), kUnassigned) != map.end()) return std::nullopt;
  return map;
}

bool certify_supplied_dfa_state_homomorphism(const DFA& full, const CompressedTransitionSegment* segment,
                                             const DFA& synthesized, std::span<const std::uint32_t> state_map) {
  return certify_supplied_dfa_state_homomorphism(full, segment, synthesized, state_map, Settings::read());
}

bool certify_supplied_dfa_state_homomorphism(const DFA& full, const CompressedTransitionSegment* segment,
                                             const DFA& synthesized, std::span<const std::uint32_t> state_map,
                                             const Settings& settings) {
  const std::size_t synthesized_states = synthesized.num_states();
  if (full.num_groups() != synthesized.num_groups() || state_map.size() != full.num_states()) return false;
  for (std::uint32_t p : state_map) {
    if (p >= synthesized_states) return false;
  }
  const bool profile = settings.profile_synth_cert;
  if (synthesized_states > std::numeric_limits<std::size_t>::max() / 256) return false;

  // Past kDenseRowTableMaxStates the rows are searched in the synthesized
  // DFA itself: the same answers without a table of gigabytes.
  const bool dense = synthesized_states <= kDenseRowTableMaxStates;
  std::vector<std::uint32_t> rows(dense ? synthesized_states * 256 : 0, kUnassigned);
  const auto syn = synthesized.states();
  if (dense) {
    for (std::size_t p = 0; p < synthesized_states; ++p) {
      for (const CharTransition& t : syn[p].transitions.entries()) rows[p * 256 + t.byte] = t.target;
    }
  }

  std::uint64_t metadata_mismatches = 0;
  std::uint64_t epsilon_mismatches = 0;
  std::uint64_t transition_mismatches = 0;
  absl::flat_hash_set<std::uint32_t> mismatched;
  std::vector<std::uint32_t> epsilon;
  const auto states = full.states();
  for (std::uint32_t i = 0; i < states.size(); ++i) {
    const DFAState& state = states[i];
    const std::uint32_t p = state_map[i];
    const DFAState& image = syn[p];
    const std::uint32_t* row = dense ? rows.data() + std::size_t{p} * 256 : nullptr;
    const auto image_target = [&](std::uint8_t byte) {
      return row != nullptr ? row[byte] : image.transitions.get(byte).value_or(kUnassigned);
    };
    bool bad = false;

    if (!(state.finalizers == image.finalizers) ||
        !(state.possible_future_group_ids == image.possible_future_group_ids)) {
      if (!profile) return false;
      ++metadata_mismatches;
      bad = true;
    }

    epsilon.clear();
    for (std::uint32_t e : state.epsilon_targets) epsilon.push_back(mapped(state_map, e));
    sort_small_first(epsilon);
    epsilon.erase(std::unique(epsilon.begin(), epsilon.end()), epsilon.end());
    if (epsilon != image.epsilon_targets) {
      if (!profile) return false;
      ++epsilon_mismatches;
      bad = true;
    }

    const auto lands = [&](std::uint8_t byte, std::uint32_t target) {
      return mapped(state_map, target) == image_target(byte);
    };
    bool transitions_ok;
    std::uint64_t count;
    if (segment != nullptr && segment->covers(i)) {
      count = segment->transition_count(i);
      transitions_ok = segment->transitions_satisfy(i, lands);
    } else {
      count = state.transitions.size();
      transitions_ok = true;
      for (const CharTransition& t : state.transitions.entries()) {
        if (!lands(t.byte, t.target)) {
          transitions_ok = false;
          break;
        }
      }
    }
    if (!transitions_ok || count != image.transitions.size()) {
      if (!profile) return false;
      ++transition_mismatches;
      bad = true;
    }
    if (bad) mismatched.insert(p);
  }

  if (profile) {
    diag::line(
        "[quenlor/profile][synth_cert] full_states=%zu synthesized_states=%zu metadata_mismatch_states=%llu "
        "epsilon_mismatch_states=%llu transition_mismatch_states=%llu mismatched_synthesized_states=%zu",
        states.size(), synthesized_states, static_cast<unsigned long long>(metadata_mismatches),
        static_cast<unsigned long long>(epsilon_mismatches), static_cast<unsigned long long>(transition_mismatches),
        mismatched.size());
  }
  return metadata_mismatches == 0 && epsilon_mismatches == 0 && transition_mismatches == 0;
}

void install_vocabulary_exact_state_certifier(VocabularyExactStateCertifier certifier) {
  VocabularyExactStateCertifier current = vocabulary_exact_state_certifier.load(std::memory_order_acquire);
  if (current == nullptr) {
    // Losing a race to another first installation is not compared.
    vocabulary_exact_state_certifier.compare_exchange_strong(current, certifier, std::memory_order_acq_rel,
                                                             std::memory_order_acquire);
    return;
  }
  QUENLOR_INVARIANT(current == certifier,
                    "vocabulary exact-state certifier installed more than once with different implementations");
}

VocabularyExactStateCertifier installed_vocabulary_exact_state_certifier() {
  return vocabulary_exact_state_certifier.load(std::memory_order_acquire);
}

}  // namespace quenlor::lexer
