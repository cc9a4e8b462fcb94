// State maps of bounded-repeat syntheses: the layered map of a repeat with a
// literal suffix and the dominance map of a zero-min repeat with a suffix.
//
// Both rest on one count: the most repeat copies a single token completes.
// Where the full DFA keeps more copies left than that, every such count
// reads a token alike, so the map sends them all to one synthesized count;
// the last copies before the bound keep their distance to the (smaller)
// synthesized bound. The maps are computed from the layouts the builders
// guarantee, never by searching the automata.
#include "quenlor/lexer/repeat_state_maps.h"

#include <algorithm>
#include <cinttypes>
#include <string>

#include "automata/lexer/compile/dfa_helpers.h"
#include "automata/lexer/sentinels.h"
#include "automata/lexer/switches.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/bounded_repeat.h"
#include "quenlor/lexer/compile.h"
#include "quenlor/lexer/repeat_suffix.h"
#include "quenlor/lexer/single_group_analysis.h"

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
                                 std::uint64_t fallback) {
  if (!vocabulary || vocabulary->cache == nullptr) return fallback;
  return vocabulary->cache->horizon_for_dfa(body, vocabulary->tokens).value_or(fallback);
}

}  // namespace

std::optional<DirectBoundedSuffixStateMap> direct_bounded_suffix_state_map(
    const Expr& full_expr, const Expr& synthesized_expr, const DFA& full, const DFA& synthesized,
    std::uint64_t horizon_bytes, std::span<const std::uint8_t> bytes,
    const std::optional<RepeatHorizonVocabulary>& vocabulary) {
  const bool profile = profile_tokenizer_timing();
  const std::optional<DirectBoundedSuffixShape> full_shape = direct_bounded_suffix_shape(full_expr);
  if (!full_shape) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] layered_bounded_suffix_rejected stage=full_shape expr=%s",
                 expr_profile_summary(full_expr).c_str());
    }
    return std::nullopt;
  }
  const std::optional<DirectBoundedSuffixShape> synth_shape = direct_bounded_suffix_shape(synthesized_expr);
  if (!synth_shape) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] layered_bounded_suffix_rejected stage=synthesized_shape expr=%s",
                 expr_profile_summary(synthesized_expr).c_str());
    }
    return std::nullopt;
  }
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
  std::optional<DFA> full_compiled = compile_direct_bounded_repeat_base_dfa_unconditionally(*full_shape->body);
  if (!full_compiled) return std::nullopt;
  std::optional<DFA> synth_compiled = compile_direct_bounded_repeat_base_dfa_unconditionally(*synth_shape->body);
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
  const std::uint64_t horizon = vocabulary_horizon(full_base, vocabulary, crossing_bound(horizon_bytes, *shortest));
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

}  // namespace quenlor::lexer
