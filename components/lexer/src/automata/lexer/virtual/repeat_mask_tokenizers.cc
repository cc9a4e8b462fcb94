// Mask-time tokenizers of the repeat runtimes: plain tokenizers whose finite
// components answer like the runtime for every token of up to `horizon`
// bytes, with the maps from full-tokenizer states onto them.
#include <algorithm>

#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/repeat_runtimes.h"
#include "quenlor/lexer/tokenizer.h"

namespace quenlor::lexer {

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
    BitSet set(n);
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
virtual_binary_repeat_intersections_mask_tokenizer(const Tokenizer& tokenizer, std::uint64_t horizon) {
  const auto& runtimes = tokenizer.virtual_repeat_intersections();
  if (runtimes.empty()) return std::nullopt;
  DFA dfa = tokenizer.materialized_dfa();  // a compacted (loaded) tokenizer keeps no plain rows
  std::vector<VirtualBinaryRepeatIntersectionMaskProjection> projections;
  for (const auto& runtime : runtimes) {
    auto projection = VirtualBinaryRepeatIntersectionRuntime::build_mask_projection(runtime, horizon, dfa,
                                                                                    tokenizer.num_terminals());
    if (!projection) return std::nullopt;
    projections.push_back(std::move(*projection));
  }
  return std::pair(Tokenizer::from_parts(std::move(dfa), tokenizer.num_terminals(), tokenizer.exprs()),
                   std::move(projections));
}

std::optional<std::pair<Tokenizer, VirtualRepeatMaskProjections>> virtual_repeat_mask_tokenizer(
    const Tokenizer& tokenizer, std::uint64_t horizon) {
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
  auto built = virtual_binary_repeat_intersections_mask_tokenizer(tokenizer, horizon);
  if (!built) return std::nullopt;
  projections.products = std::move(built->second);
  return std::pair(std::move(built->first), std::move(projections));
}

std::uint32_t repeat_mask_projection_state(const VirtualRepeatMaskProjections& projections, std::uint32_t state) {
  std::optional<std::uint32_t> projected;
  if (projections.unit) {
    projected = projections.unit->project(state);
  } else if (!projections.products.empty()) {
    if (state < projections.products.front().runtime().physical_state_count()) return state;
    for (const VirtualBinaryRepeatIntersectionMaskProjection& p : projections.products) {
      if (!p.runtime().handles_state(state)) continue;
      projected = p.project(state);
      break;
    }
  } else {
    return state;
  }
  if (!projected) {
    fail_internal_invariant("repeat tokenizer state " + std::to_string(state) +
                            " has no owning finite-mask projection");
  }
  return *projected;
}

}  // namespace quenlor::lexer
