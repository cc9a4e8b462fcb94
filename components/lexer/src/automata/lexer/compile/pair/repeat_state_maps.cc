// State maps of bounded-repeat syntheses: the layered map of a repeat with a
// literal suffix and the dominance map of a zero-min repeat with a suffix.
//
// Both rest on one count: the most repeat copies a single token completes.
// Where the full DFA keeps more copies left than that, every such count
// reads a token alike, so the map sends them all to one synthesized count;
// the last copies before the bound keep their distance to the (smaller)
// synthesized bound. The maps are computed from the layouts the builders
// guarantee, never by searching the automata.
#include "quenlor/lexer/compile/pair/repeat_state_maps.h"

#include <algorithm>
#include <cinttypes>
#include <string>

#include "automata/lexer/compile/dfa_helpers.h"
#include "automata/lexer/sentinels.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/repeat/bounded_repeat.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/repeat/repeat_suffix.h"
#include "quenlor/lexer/compile/expr/single_group_analysis.h"
#include "quenlor/lexer/compile/pair/state_map_certifiers.h"
#include "quenlor/lexer/compile/repeat/zero_min_repeat_suffix.h"

namespace quenlor::lexer {
namespace {

using u64 = unsigned long long;

// ceil(k / max(width, 1)) + 1, saturating.
std::uint64_t crossing_bound(std::uint64_t k, std::uint64_t width) {
  const std::uint64_t w = std::max<std::uint64_t>(width, 1);
  return saturating_add(k / w + (k % w != 0), 1);
}

// The vocabulary's answer for the body when it has one, else `fallback`.
std::uint64_t vocabulary_horizon(const DFA& body, const std::optional<RepeatHorizonVocabulary>& vocabulary,
                                 std::uint64_t fallback, bool profile) {
  if (!vocabulary || vocabulary->cache == nullptr) return fallback;
  return vocabulary->cache->horizon_for_dfa(body, vocabulary->tokens, profile).value_or(fallback);
}

// The least and greatest present counts of a composite; none without one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> count_range(const ZeroMinRepeatSuffixState& state) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
  for (const std::uint32_t c : state.counts) {
    if (c == kAbsentRepeatCount) continue;
    if (!range) {
      range = std::pair{c, c};
    } else {
      range->first = std::min(range->first, c);
      range->second = std::max(range->second, c);
    }
  }
  return range;
}

// [(0, 5), (3, 7)]: the present (body state, count) pairs.
std::string present_counts_text(const ZeroMinRepeatSuffixState& state) {
  std::string out = "[";
  for (std::size_t i = 0; i < state.counts.size(); ++i) {
    if (state.counts[i] == kAbsentRepeatCount) continue;
    if (out.size() > 1) out += ", ";
    out += "(" + std::to_string(i) + ", " + std::to_string(state.counts[i]) + ")";
  }
  return out + "]";
}

const char* truth(bool value) { return value ? "true" : "false"; }

// The literal-suffix layout of one side; with `profile`, a rejection line
// naming `stage` when it has none.
std::optional<DirectBoundedSuffixShape> layered_shape(const Expr& expr, const char* stage, bool profile) {
  std::optional<DirectBoundedSuffixShape> shape = direct_bounded_suffix_shape(expr);
  if (!shape && profile) {
    diag::line("[quenlor/profile][tokenizer] layered_bounded_suffix_rejected stage=%s expr=%s", stage,
               expr_profile_summary(expr).c_str());
  }
  return shape;
}

}  // namespace

std::optional<DirectBoundedSuffixStateMap> direct_bounded_suffix_state_map(
    const Expr& full_expr, const Expr& synthesized_expr, const DFA& full, const DFA& synthesized,
    std::uint64_t horizon_bytes, std::span<const std::uint8_t> bytes,
    const std::optional<RepeatHorizonVocabulary>& vocabulary, const Settings& settings,
    std::optional<bool> profile_switch) {
  const bool profile = profile_switch ? *profile_switch : settings.automata.profile_tokenizer_timing;
  const std::optional<DirectBoundedSuffixShape> full_shape = layered_shape(full_expr, "full_shape", profile);
  if (!full_shape) return std::nullopt;
  const std::optional<DirectBoundedSuffixShape> synth_shape =
      layered_shape(synthesized_expr, "synthesized_shape", profile);
  if (!synth_shape) return std::nullopt;
  if (full_shape->prefix != synth_shape->prefix || full_shape->min != synth_shape->min ||
      full_shape->suffix != synth_shape->suffix || full_shape->max < synth_shape->max) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] layered_bounded_suffix_rejected stage=shape_mismatch full_prefix=%zu "
                 "synthesized_prefix=%zu full_min=%llu synthesized_min=%llu full_max=%llu synthesized_max=%llu "
                 "full_suffix=%zu synthesized_suffix=%zu",
                 full_shape->prefix.size(), synth_shape->prefix.size(), static_cast<u64>(full_shape->min),
                 static_cast<u64>(synth_shape->min), static_cast<u64>(full_shape->max),
                 static_cast<u64>(synth_shape->max), full_shape->suffix.size(), synth_shape->suffix.size());
    }
    return std::nullopt;
  }

  // The literal-suffix builder lays its layers out over the base with an
  // unentered start; the map has to count states the same way.
  std::optional<DFA> full_compiled = compile_direct_bounded_repeat_base_dfa_unconditionally(*full_shape->body, settings.automata);
  if (!full_compiled) return std::nullopt;
  std::optional<DFA> synth_compiled = compile_direct_bounded_repeat_base_dfa_unconditionally(*synth_shape->body, settings.automata);
  if (!synth_compiled) return std::nullopt;
  const DFA full_base = repeat_base_with_unentered_start(*full_compiled);
  const DFA synth_base = repeat_base_with_unentered_start(*synth_compiled);
  std::optional<std::vector<std::uint32_t>> base_map =
      exact_kbounded_single_group_state_map(full_base, synth_base, horizon_bytes, bytes);
  if (!base_map) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] layered_bounded_suffix_rejected stage=base_dfa_map "
                 "full_base_states=%zu synthesized_base_states=%zu",
                 full_base.num_states(), synth_base.num_states());
    }
    return std::nullopt;
  }

  const std::uint64_t p = full_shape->prefix.size();
  const std::uint64_t s = full_shape->suffix.size();
  const std::uint64_t c = full_base.num_states();
  const std::uint64_t d = synth_base.num_states();
  const std::uint64_t e = full_shape->max;
  const std::uint64_t f = synth_shape->max;
  const std::uint64_t min = full_shape->min;
  std::uint64_t expected_full;
  std::uint64_t expected_synth;
  if (e == kU64Max || f == kU64Max || __builtin_mul_overflow(c, e + 1, &expected_full) ||
      __builtin_add_overflow(expected_full, p + s, &expected_full) ||
      __builtin_mul_overflow(d, f + 1, &expected_synth) ||
      __builtin_add_overflow(expected_synth, p + s, &expected_synth)) {
    return std::nullopt;
  }
  const bool suffix_overlaps = full_base.step(0, full_shape->suffix[0]).has_value();
  if (suffix_overlaps || expected_full != full.num_states() || expected_synth != synthesized.num_states()) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] layered_bounded_suffix_rejected prefix_states=%llu base_states=%llu "
                 "suffix_states=%llu full_max=%llu synthesized_max=%llu expected_full_states=%llu "
                 "actual_full_states=%zu expected_synthesized_states=%llu actual_synthesized_states=%zu "
                 "suffix_overlaps=%s",
                 static_cast<u64>(p), static_cast<u64>(c), static_cast<u64>(s), static_cast<u64>(e),
                 static_cast<u64>(f), static_cast<u64>(expected_full), full.num_states(),
                 static_cast<u64>(expected_synth), synthesized.num_states(), suffix_overlaps ? "true" : "false");
    }
    return std::nullopt;
  }

  const std::optional<std::size_t> shortest = full_base.min_match_byte_len();
  if (!shortest) return std::nullopt;
  const std::uint64_t horizon = vocabulary_horizon(full_base, vocabulary, crossing_bound(horizon_bytes, *shortest),
                                                    settings.automata.profile_tokenizer_timing);
  if (horizon >= (f < min ? 0 : f - min)) return std::nullopt;

  DirectBoundedSuffixStateMap out;
  out.state_map.reserve(expected_full);
  for (std::uint64_t i = 0; i < p; ++i) out.state_map.push_back(static_cast<std::uint32_t>(i));
  for (std::uint64_t j = 0; j <= e; ++j) {
    std::uint64_t layer = j;
    if (j >= min) {
      const std::uint64_t left = e - j;
      layer = horizon < left ? min : f - left;
    }
    for (std::uint64_t i = 0; i < c; ++i) {
      out.state_map.push_back(static_cast<std::uint32_t>(p + d * layer + (*base_map)[i]));
    }
  }
  for (std::uint64_t t = 0; t < s; ++t) out.state_map.push_back(static_cast<std::uint32_t>(p + d * (f + 1) + t));
  out.base_state_map = std::move(*base_map);
  out.prefix_states = p;
  out.full_base_states = c;
  out.synthesized_base_states = d;
  out.full_max = e;
  out.synthesized_max = f;
  out.min = min;
  out.horizon = horizon;
  out.full_suffix_start = p + c * (e + 1);
  out.synthesized_suffix_start = p + d * (f + 1);
  return out;
}

std::optional<std::uint32_t> zero_min_repeat_suffix_candidate(const ZeroMinRepeatSuffixState& full_state,
                                                              std::optional<RepeatCountShift> shift,
                                                              std::span<const std::uint32_t> body_map,
                                                              std::span<const std::uint32_t> suffix_map,
                                                              const ZeroMinRepeatSuffixComponentTrace& synthesized,
                                                              std::uint32_t synthesized_max) {
  const DFA& body = *synthesized.body;
  std::vector<std::uint32_t> counts(body.num_states(), kAbsentRepeatCount);
  for (std::size_t i = 0; i < full_state.counts.size(); ++i) {
    const std::uint32_t t = full_state.counts[i];
    if (t == kAbsentRepeatCount) continue;
    if (!shift || t < shift->minimum) return std::nullopt;
    const std::uint64_t shifted = std::uint64_t{t} - shift->minimum + shift->mapped_minimum;
    if (shifted > synthesized_max) return std::nullopt;
    QUENLOR_INVARIANT(i < body_map.size() && body_map[i] < counts.size(),
                      "zero-min repeat body map misses a body state");
    std::uint32_t& slot = counts[body_map[i]];
    slot = std::min(slot, static_cast<std::uint32_t>(shifted));
  }
  std::vector<std::uint32_t> suffix_states;
  suffix_states.reserve(full_state.suffix_states.size());
  for (const std::uint32_t x : full_state.suffix_states) {
    QUENLOR_INVARIANT(x < suffix_map.size() && suffix_map[x] < synthesized.suffix->num_states(),
                      "zero-min repeat suffix map misses a suffix state");
    suffix_states.push_back(suffix_map[x]);
  }
  close_zero_min_repeat_suffix_state(counts, suffix_states, body, *synthesized.suffix, synthesized.max);
  const std::optional<std::uint32_t> id =
      synthesized.ids.find(synthesized.states, ZeroMinRepeatSuffixState{std::move(counts), std::move(suffix_states)});
  if (!id) return std::nullopt;
  return synthesized.prefix_len + *id;
}

std::optional<ZeroMinRepeatSuffixStateMap> zero_min_repeat_suffix_state_map(
    const Expr& full_expr, const Expr& synthesized_expr, const DFA& full, const DFA& synthesized,
    std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace> full_trace,
    std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace> synthesized_trace, std::uint64_t horizon_bytes,
    const std::optional<RepeatHorizonVocabulary>& vocabulary, const Settings& settings,
    std::optional<bool> profile_switch) {
  const bool profile = profile_switch ? *profile_switch : settings.automata.profile_tokenizer_timing;
  auto traced = [&](const Expr& expr) -> std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace> {
    std::optional<ZeroMinRepeatSuffixComponentTrace> trace = zero_min_repeat_suffix_component_trace(expr, settings);
    if (!trace) return nullptr;
    return std::make_shared<const ZeroMinRepeatSuffixComponentTrace>(std::move(*trace));
  };
  if (!full_trace) full_trace = traced(full_expr);
  if (!full_trace) return std::nullopt;
  if (!synthesized_trace) synthesized_trace = traced(synthesized_expr);
  if (!synthesized_trace) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] dominance_state_map_rejected stage=synthesized_trace full_states=%zu "
                 "synthesized_states=%zu",
                 full.num_states(), synthesized.num_states());
    }
    return std::nullopt;
  }
  const ZeroMinRepeatSuffixComponentTrace& ft = *full_trace;
  const ZeroMinRepeatSuffixComponentTrace& st = *synthesized_trace;

  std::optional<std::vector<std::uint32_t>> body_map = deterministic_component_homomorphism_state_map(*ft.body, *st.body);
  std::optional<std::vector<std::uint32_t>> suffix_map =
      deterministic_component_homomorphism_state_map(*ft.suffix, *st.suffix);
  const bool full_layout = dfa_has_same_numbered_layout(*ft.dfa, full);
  const bool synth_layout = dfa_has_same_numbered_layout(*st.dfa, synthesized);
  if (ft.prefix_len != st.prefix_len || ft.max < st.max || !full_layout || !synth_layout || !body_map ||
      !suffix_map) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] dominance_state_map_rejected stage=shape prefix=%u/%u max=%u/%u "
                 "trace_states=%zu/%zu actual_states=%zu/%zu full_layout=%s synthesized_layout=%s body_map=%s "
                 "suffix_map=%s",
                 ft.prefix_len, st.prefix_len, ft.max, st.max, ft.dfa->num_states(), st.dfa->num_states(),
                 full.num_states(), synthesized.num_states(), truth(full_layout), truth(synth_layout),
                 truth(body_map.has_value()), truth(suffix_map.has_value()));
    }
    return std::nullopt;
  }

  const std::optional<std::size_t> shortest = ft.body->min_match_byte_len();
  if (!shortest) return std::nullopt;
  const std::uint64_t width = std::max<std::uint64_t>(*shortest, 1);
  const std::uint64_t crossed = vocabulary_horizon(*ft.body, vocabulary, crossing_bound(horizon_bytes, width),
                                                    settings.automata.profile_tokenizer_timing);
  const std::uint32_t s_max = st.max;
  if (crossed >= s_max) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] dominance_state_map_rejected stage=horizon full_max=%u "
                 "synthesized_max=%u body_width=%llu crossed_boundaries=%llu",
                 ft.max, s_max, static_cast<u64>(width), static_cast<u64>(crossed));
    }
    return std::nullopt;
  }
  const auto q = static_cast<std::uint32_t>(crossed);
  std::uint32_t span = 0;
  for (const ZeroMinRepeatSuffixState& state : ft.states) {
    if (const auto range = count_range(state)) span = std::max(span, range->second - range->first);
  }
  span = std::max<std::uint32_t>(span, 1);
  const std::uint64_t margin = std::uint64_t{q} + span;
  if (margin > s_max) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] dominance_state_map_rejected stage=count_span full_max=%u "
                 "synthesized_max=%u crossed_boundaries=%u max_live_count_span=%u",
                 ft.max, s_max, q, span);
    }
    return std::nullopt;
  }
  const auto far = static_cast<std::uint32_t>(s_max - margin);

  ZeroMinRepeatSuffixStateMap out;
  out.state_map.reserve(full.num_states());
  for (std::uint32_t i = 0; i < ft.prefix_len; ++i) out.state_map.push_back(i);
  for (const ZeroMinRepeatSuffixState& state : ft.states) {
    const auto full_state = static_cast<std::uint32_t>(out.state_map.size());
    std::optional<RepeatCountShift> shift;
    if (const auto range = count_range(state)) {
      if (ft.max < range->first) return std::nullopt;
      const std::uint32_t left = ft.max - range->first;
      shift = RepeatCountShift{range->first, left > q ? far : s_max - left};
    }
    const std::optional<std::uint32_t> image =
        zero_min_repeat_suffix_candidate(state, shift, *body_map, *suffix_map, st, s_max);
    if (!image) {
      if (profile) {
        const std::string mapped =
            shift ? "Some(" + std::to_string(shift->mapped_minimum) + ")" : std::string("None");
        diag::line("[quenlor/profile][tokenizer] dominance_state_map_rejected stage=missing_key full_state=%u "
                   "full_max=%u synthesized_max=%u body_width=%llu crossed_boundaries=%u full_counts=%s "
                   "mapped_minimum=%s suffix_states=%s",
                   full_state, ft.max, s_max, static_cast<u64>(width), q, present_counts_text(state).c_str(),
                   mapped.c_str(), debug_number_list(state.suffix_states).c_str());
      }
      return std::nullopt;
    }
    QUENLOR_INVARIANT(full_state < full.num_states() && *image < synthesized.num_states(),
                      "zero-min repeat state map names a state outside its DFA");
    const DFAState& a = full.states()[full_state];
    const DFAState& b = synthesized.states()[*image];
    if (a.finalizers != b.finalizers || a.possible_future_group_ids != b.possible_future_group_ids) {
      if (profile) {
        diag::line("[quenlor/profile][tokenizer] dominance_state_map_rejected stage=metadata full_state=%u "
                   "synthesized_state=%u",
                   full_state, *image);
      }
      return std::nullopt;
    }
    out.state_map.push_back(*image);
  }
  if (out.state_map.size() != full.num_states()) return std::nullopt;
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] dominance_state_map_accepted full_states=%zu synthesized_states=%zu "
               "full_max=%u synthesized_max=%u body_width=%llu crossed_boundaries=%u",
               full.num_states(), synthesized.num_states(), ft.max, s_max, static_cast<u64>(width), q);
  }
  out.full_trace = std::move(full_trace);
  out.synthesized_trace = std::move(synthesized_trace);
  out.body_map = std::make_shared<const std::vector<std::uint32_t>>(std::move(*body_map));
  out.suffix_map = std::make_shared<const std::vector<std::uint32_t>>(std::move(*suffix_map));
  out.crossed_boundaries = q;
  out.far_minimum = far;
  out.full_max = out.full_trace->max;
  out.synthesized_max = s_max;
  return out;
}

}  // namespace quenlor::lexer
