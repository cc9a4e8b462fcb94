// Mask-time tokenizers of the repeat runtimes: plain tokenizers whose finite
// components answer like the runtime for every token of up to `horizon`
// bytes, with the maps from full-tokenizer states onto them.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "automata/lexer/minimize.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

// Merges the states one projection appended to `dfa` (ids from `first` on)
// that no word tells apart, and maps its residuals onto the classes. The
// projection seeds a (far + 1)^2 grid of remaining counts for two zero-minimum
// sides, yet sides that read the same words in lockstep (a repeat
// intersected with itself) only ever differ by which count runs out first,
// so the grid collapses to about far + 1 classes per body state. The
// classes behave exactly like their members for every word, so every mask,
// finalizer and future stays as it was; only state numbers move. Classes
// are numbered by their first member in build order, which is fixed.
VirtualBinaryRepeatIntersectionMaskProjection quotient_appended_states(
    DFA& dfa, std::uint32_t first, const VirtualBinaryRepeatIntersectionMaskProjection& projection) {
  const VirtualBinaryRepeatIntersectionRuntime& rt = projection.runtime();
  const std::size_t n = dfa.num_states() - first;
  const std::uint32_t terminal = rt.terminal();
  // The appended states only step among themselves, by bytes alone; their
  // metadata is either empty or the runtime's terminal. Every state steps
  // the bytes of one body class alike, so the partition reads one byte a
  // class.
  const std::array<std::uint8_t, 256> representative = rt.body_byte_representatives();
  std::vector<DFAState> local(n);
  std::vector<std::uint8_t> observation(n);
  for (std::size_t s = 0; s < n; ++s) {
    const DFAState& state = dfa.states()[first + s];
    QUENLOR_INVARIANT(state.epsilon_targets.empty(), "repeat mask projection state has an epsilon edge");
    std::vector<CharTransition> row;
    for (CharTransition t : state.transitions) {
      QUENLOR_INVARIANT(t.target >= first && t.target < dfa.num_states(),
                        "repeat mask projection state steps outside its component");
      if (representative[t.byte] != t.byte) continue;
      t.target -= first;
      row.push_back(t);
    }
    local[s].transitions = CharTransitions(std::move(row));
    const bool accepts = state.finalizers.contains(terminal);
    const bool future = state.possible_future_group_ids.contains(terminal);
    QUENLOR_INVARIANT(state.finalizers.count_ones() == (accepts ? 1u : 0u) &&
                          state.possible_future_group_ids.count_ones() == (future ? 1u : 0u),
                      "repeat mask projection state carries another terminal");
    observation[s] = static_cast<std::uint8_t>((accepts ? 1 : 0) | (future ? 2 : 0));
  }
  const std::vector<std::uint32_t> block = hopcroft_projected_observation_partition(local, observation);
  std::vector<std::uint32_t> class_of_block(n + 1, 0xFFFFFFFF);
  std::vector<std::uint32_t> class_of(n);
  std::vector<std::uint32_t> representatives;
  for (std::size_t s = 0; s < n; ++s) {
    std::uint32_t& c = class_of_block[block[s]];
    if (c == 0xFFFFFFFF) {
      c = static_cast<std::uint32_t>(representatives.size());
      representatives.push_back(static_cast<std::uint32_t>(s));
    }
    class_of[s] = c;
  }
  const auto remap = [&](std::uint32_t state) { return first + class_of[state - first]; };
  std::vector<DFAState> classes;
  classes.reserve(representatives.size());
  for (const std::uint32_t s : representatives) {
    DFAState state = dfa.states()[first + s];
    for (CharTransition& t : state.transitions.entries_mut()) t.target = remap(t.target);
    classes.push_back(std::move(state));
  }
  std::vector<DFAState>& states = dfa.states_mut();
  states.resize(first);
  for (DFAState& state : classes) states.push_back(std::move(state));
  // The root steps like the all-zero residual's state.
  for (CharTransition& t : states[rt.root_state()].transitions.entries_mut()) t.target = remap(t.target);
  auto map = std::make_shared<absl::flat_hash_map<MaskProductResidual, std::uint32_t>>();
  map->reserve(projection.mask_state_by_residual().size());
  for (const auto& [residual, state] : projection.mask_state_by_residual()) map->emplace(residual, remap(state));
  return VirtualBinaryRepeatIntersectionMaskProjection(projection.runtime_ptr(), projection.far(),
                                                       projection.lower_far(), std::move(map));
}

}  // namespace

std::optional<std::pair<Tokenizer, VirtualZeroMinUnitRepeatMaskProjection>> virtual_unit_repeat_mask_tokenizer(
    const Tokenizer& tokenizer, std::uint64_t horizon) {
  const auto& runtime = tokenizer.virtual_unit_repeat();
  if (runtime == nullptr) return std::nullopt;
  const std::uint64_t min = runtime->min();
  const std::uint64_t max = runtime->max();
  const std::uint64_t a = horizon;
  constexpr std::uint64_t kU32 = 0xFFFFFFFFu;
  if (min > kU32 || max > kU32 || a > kU32 || min > max || max == 0) return std::nullopt;
  const std::uint64_t f = std::max<std::uint64_t>(min, 1);
  if (max < f) return std::nullopt;
  const std::uint64_t g = runtime->physical_state_count();

  VirtualZeroMinUnitRepeatMaskProjection p;
  p.full_min = static_cast<std::uint32_t>(min);
  p.full_max = static_cast<std::uint32_t>(max);
  p.full_physical_state_count = static_cast<std::uint32_t>(g);
  const std::uint64_t lower_gap = min > a ? min - a : 0;
  std::uint64_t lower_start = 1, lower_offset = g;
  if (lower_gap > 1) {
    p.deep_lower_state = static_cast<std::uint32_t>(g);
    lower_start = lower_gap;
    lower_offset = g + 1;
  }
  const std::uint64_t t = lower_offset + (min > lower_start ? min - lower_start : 0);
  const std::uint64_t upper_gap = max > a ? max - a : 0;
  const std::uint64_t upper_start = std::max(upper_gap, f);
  std::uint64_t upper_offset = t;
  if (f < upper_gap) {
    if (t > kU32) return std::nullopt;
    p.interior_state = static_cast<std::uint32_t>(t);
    upper_offset = t + 1;
  }
  const std::uint64_t count = upper_offset + (max - upper_start) + 1;
  if (count > VIRTUAL_STATE_ID_LIMIT || count < g) return std::nullopt;
  p.lower_start = static_cast<std::uint32_t>(lower_start);
  p.lower_offset = static_cast<std::uint32_t>(lower_offset);
  p.upper_start = static_cast<std::uint32_t>(upper_start);
  p.upper_offset = static_cast<std::uint32_t>(upper_offset);
  p.mask_state_count = static_cast<std::uint32_t>(count);

  // The mask state of a count (1..max).
  const auto state_of = [&](std::uint64_t k) -> std::optional<std::uint32_t> {
    if (k < lower_start) {
      if (p.deep_lower_state == 0xFFFFFFFF) return std::nullopt;
      return p.deep_lower_state;
    }
    if (k < min) return static_cast<std::uint32_t>(lower_offset + (k - lower_start));
    if (k < upper_start) {
      if (p.interior_state == 0xFFFFFFFF) return std::nullopt;
      return p.interior_state;
    }
    return static_cast<std::uint32_t>(upper_offset + (k - upper_start));
  };

  DFA dfa = tokenizer.materialized_dfa();  // a compacted (loaded) tokenizer keeps no plain rows
  if (dfa.num_states() != g) return std::nullopt;
  while (dfa.num_states() < count) dfa.add_state();
  const std::uint32_t terminal = runtime->terminal();
  const std::uint32_t n = tokenizer.num_terminals();
  const std::vector<std::uint8_t> body = runtime->body().to_vec();
  const std::optional<std::uint32_t> entry = state_of(1);
  if (!entry) return std::nullopt;
  for (const std::uint8_t b : body) dfa.add_transition(runtime->root_state(), b, *entry);

  const auto set_of = [&](bool member) {
    base::BitSet set(n);
    if (member && terminal < n) set.set(terminal);
    return set;
  };
  for (std::uint64_t s = g; s < count; ++s) {
    const auto id = static_cast<std::uint32_t>(s);
    bool accepts = false;
    bool future = false;
    std::optional<std::uint32_t> next;
    if (id == p.deep_lower_state || id == p.interior_state) {
      next = id;
      accepts = id == p.interior_state;
      future = true;
    } else {
      const std::uint64_t k = s < upper_offset ? lower_start + (s - lower_offset) : upper_start + (s - upper_offset);
      accepts = k >= min;
      future = k < max;
      if (k < max) {
        next = state_of(k + 1);
        if (!next) return std::nullopt;
      }
    }
    if (next) {
      for (const std::uint8_t b : body) dfa.add_transition(id, b, *next);
    }
    dfa.overwrite_state_metadata(id, set_of(accepts), set_of(future));
  }
  return std::pair(Tokenizer::from_parts(std::move(dfa), n, tokenizer.exprs()), p);
}

std::optional<std::pair<Tokenizer, std::vector<VirtualBinaryRepeatIntersectionMaskProjection>>>
virtual_binary_repeat_intersections_mask_tokenizer(const Tokenizer& tokenizer, std::uint64_t horizon,
                                                   bool merge_equivalent_states) {
  const auto& runtimes = tokenizer.virtual_repeat_intersections();
  if (runtimes.empty()) return std::nullopt;
  DFA dfa = tokenizer.materialized_dfa();  // a compacted (loaded) tokenizer keeps no plain rows
  std::vector<VirtualBinaryRepeatIntersectionMaskProjection> projections;
  for (const auto& runtime : runtimes) {
    const auto first = static_cast<std::uint32_t>(dfa.num_states());
    auto projection = VirtualBinaryRepeatIntersectionRuntime::build_mask_projection(runtime, horizon, dfa,
                                                                                    tokenizer.num_terminals());
    if (!projection) return std::nullopt;
    projections.push_back(merge_equivalent_states ? quotient_appended_states(dfa, first, *projection)
                                                  : std::move(*projection));
  }
  return std::pair(Tokenizer::from_parts(std::move(dfa), tokenizer.num_terminals(), tokenizer.exprs()),
                   std::move(projections));
}

std::optional<std::pair<Tokenizer, VirtualRepeatMaskProjections>> virtual_repeat_mask_tokenizer(
    const Tokenizer& tokenizer, std::uint64_t horizon) {
  const ResidualSettings settings = ResidualSettings::read();
  return virtual_repeat_mask_tokenizer(tokenizer, horizon, !settings.repeat_mask_projection_quotient_disabled);
}

std::optional<std::pair<Tokenizer, VirtualRepeatMaskProjections>> virtual_repeat_mask_tokenizer(
    const Tokenizer& tokenizer, std::uint64_t horizon, bool merge_equivalent_states) {
  const bool unit = tokenizer.virtual_unit_repeat() != nullptr;
  const bool products = !tokenizer.virtual_repeat_intersections().empty();
  // One family per tokenizer: a mixture has no single projection.
  if (!tokenizer.virtual_residuals().empty() || unit == products) return std::nullopt;
  VirtualRepeatMaskProjections projections;
  if (unit) {
    auto built = virtual_unit_repeat_mask_tokenizer(tokenizer, horizon);
    if (!built) return std::nullopt;
    projections.unit = built->second;
    return std::pair(std::move(built->first), std::move(projections));
  }
  auto built = virtual_binary_repeat_intersections_mask_tokenizer(tokenizer, horizon, merge_equivalent_states);
  if (!built) return std::nullopt;
  projections.products = std::move(built->second);
  return std::pair(std::move(built->first), std::move(projections));
}

std::optional<std::uint32_t> find_repeat_mask_projection_state(const VirtualRepeatMaskProjections& projections,
                                                               std::uint32_t state) {
  if (projections.unit) return projections.unit->project(state);
  if (projections.products.empty()) return state;
  if (state < projections.products.front().runtime().physical_state_count()) return state;
  for (const VirtualBinaryRepeatIntersectionMaskProjection& p : projections.products) {
    if (p.runtime().handles_state(state)) return p.project(state);
  }
  return std::nullopt;
}

std::uint32_t repeat_mask_projection_state(const VirtualRepeatMaskProjections& projections, std::uint32_t state) {
  const std::optional<std::uint32_t> projected = find_repeat_mask_projection_state(projections, state);
  if (!projected) {
    fail_internal_invariant("repeat tokenizer state " + std::to_string(state) +
                            " has no owning finite-mask projection");
  }
  return *projected;
}

}  // namespace quenlor::lexer
