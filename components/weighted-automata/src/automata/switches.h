// Environment switches and limits of the weighted automata: determinization,
// minimization and equivalence of weighted automata, and the packed DWA
// forms.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default. Entries read at each call unless they say "once", so a
// test or a caller may change one between two calls; a construction reads
// each once where it starts.
//
// Entries declared in other headers, defined with the others in switches.cc:
//   reconstruction_token_range_coalescing_enabled (minimize_acyclic.h),
//     once: QUENLOR_WEIGHT_UNION_COALESCE_TOKEN_RANGES, valid UTF-8,
//     Unicode-trimmed, by minimize_acyclic::parse_coalescing.
//   normalize_direct_singletons_enabled (determinize.h): off when
//     QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS is set, on when
//     QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS is set (presence), else from
//     QUENLOR_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES NWA states (number,
//     valid UTF-8, Unicode-trimmed; 16384).
//   minimize_acyclic::profile_enabled (minimize_acyclic_detail.h):
//     QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "quenlor/weighted_automata/determinize.h"

namespace quenlor::weighted_automata {

// ---- Packed DWA forms: presence switches, off.

// QUENLOR_PROFILE_DWA_SERIALIZATION: the packed DWA writer's, readers' and
// record forms' profile lines.
bool profile_dwa_serialization();
// QUENLOR_DWA_DIRECT_ARTIFACT_ROWS: written artifacts keep one row body per
// row instead of pooled row sequences.
bool dwa_direct_artifact_rows();
// QUENLOR_PROFILE_DWA_RUNTIME_BUILD: the runtime DWA builders' profile line.
bool profile_dwa_runtime_build();
// QUENLOR_PROFILE_DWA_RUNTIME: the runtime DWA readers' profile lines.
bool profile_dwa_runtime();
// QUENLOR_PROFILE_DWA_LAYOUT: the fast wire writers' layout lines.
bool profile_dwa_layout();
// QUENLOR_PROFILE_DWA_FAST_WIRE: the fast wire appender's emit line.
bool profile_dwa_fast_wire();

// ---- Determinization.

// QUENLOR_PROFILE_DETERMINIZE: on only for exactly "1" (valid UTF-8).
bool profile_determinize();
// The construction's switches, read once per determinization.
struct DeterminizeSwitches {
  bool waves_forced = false;     // QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES, presence
  bool waves_disabled = false;   // QUENLOR_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES, presence
  // QUENLOR_DETERMINIZE_WAVE_MAX, number (valid UTF-8, Unicode-trimmed); 0
  // or unreadable gives the default.
  std::uint64_t wave_max = 1000;
  bool parallel_labels = false;  // QUENLOR_DETERMINIZE_PARALLEL_DIRECT_LABELS, presence
  // QUENLOR_WEIGHTED_DETERMINIZE_MAX_STATES, number (the same form);
  // kDefaultWeightedDeterminizeMaxStates, capped at 0xFFFFFFFE (state ids
  // are 32-bit and 0xFFFFFFFF is kept free).
  std::uint64_t max_states = kDefaultWeightedDeterminizeMaxStates;
};
DeterminizeSwitches determinize_switches();
// QUENLOR_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS, presence: a normalized
// determinization is checked against the plain one.
bool validate_determinize_normalize_singletons();
// QUENLOR_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE, presence: the grouped-
// weight determinization is checked against the ordinary one.
bool assert_grouped_determinize_equivalence();

// ---- Token NWAs.

// QUENLOR_PROFILE_COMPILE, QUENLOR_PROFILE_COMPILE_SUMMARY or
// QUENLOR_PROFILE_TOKEN_NWA_MINIMIZE, presence.
bool profile_token_nwa_minimize();
// QUENLOR_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED, presence: the minimization
// skips its domain push.
bool assume_token_nwa_trimmed();
// QUENLOR_PROFILE_TOKEN_NWA_QUOTIENT_PARTS, presence.
bool profile_token_nwa_quotient_parts();

// ---- Acyclic minimization. Values as set, valid UTF-8, Unicode white
// space trimmed, not lowered (none when unset or not UTF-8); the parse
// rules below judge them.

// QUENLOR_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS.
std::optional<std::string> direct_overlay_slots_setting();
// QUENLOR_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED.
std::optional<std::string> force_overlap_indexed_setting();
// QUENLOR_POINTWISE_TSID_RANGES.
std::optional<std::string> pointwise_tsid_ranges_setting();
// QUENLOR_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT.
std::optional<std::string> direct_pointwise_reconstruct_setting();
// Presence switches, off: QUENLOR_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT,
// QUENLOR_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS,
// QUENLOR_DISABLE_MONOTONE_POINTWISE,
// QUENLOR_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL.
bool weighted_minimize_small_direct_disabled();
bool weighted_minimize_forward_domains_asserted();
bool monotone_pointwise_disabled();
bool weighted_minimize_pairwise_small_disabled();

// ---- Equivalence.

// QUENLOR_DWA_EQUIVALENCE_MAX_PRODUCT_STATES, number, once; 20000000: the
// product states one equivalence check may visit.
std::uint64_t dwa_equivalence_max_product_states();

namespace minimize_acyclic {

// The parse rules, on a value already trimmed (nothing = unset or not UTF-8).
bool parse_coalescing(const std::optional<std::string>& value);
bool parse_force_overlap(const std::optional<std::string>& value);
bool parse_tsid_ranges_on(const std::optional<std::string>& value);
// "auto" in any case.
bool parse_tsid_ranges_auto(const std::optional<std::string>& value);
// Overlay slots of the hybrid colouring: a parsed 0 gives 0, n > 0 the next
// power of two, anything unparsable `fallback`.
std::size_t hybrid_overlay_slots(const std::optional<std::string>& value, std::size_t fallback);
// Overlay slots of a default region interner: unparsable or 0 disables.
std::size_t interner_overlay_slots(const std::optional<std::string>& value);
bool parse_direct_reconstruct(const std::optional<std::string>& value);

}  // namespace minimize_acyclic

}  // namespace quenlor::weighted_automata
