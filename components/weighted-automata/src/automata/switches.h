// Environment switches and limits of the weighted automata: determinization,
// minimization and equivalence of weighted automata, and the packed DWA
// forms.
//
// One value per sub-table, each filled by its read(), the only places the
// component reads the environment: where a serialization, a load, a
// determinization, a minimization or an equivalence check starts, so a
// test or a caller may change a variable between two calls. Code below
// those entries takes the value. Each field names its variable, its value
// rule (quenlor/invariant/env.h) and its default.
//
// Entries declared in a public header, defined with the others in
// switches.cc:
//   normalize_direct_singletons_enabled (determinize.h): the normalization
//     choice of DeterminizeSettings, read at each call;
//   weighted_determinize_max_states (determinize.h): its state limit, read
//     at each call.
// The minimization's value is minimize_acyclic::Switches
// (minimize_acyclic_detail.h); its read() is defined here, and the parse
// rules it applies are declared below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "quenlor/weighted_automata/determinize.h"

namespace quenlor::weighted_automata {

// ---- Packed DWA forms: presence switches, off. Read where a packed form
// is written or read.
struct PackedSettings {
  // QUENLOR_PROFILE_DWA_SERIALIZATION: the packed DWA writer's, readers'
  // and record forms' profile lines.
  bool profile_serialization = false;
  // QUENLOR_DWA_DIRECT_ARTIFACT_ROWS: written artifacts keep one row body
  // per row instead of pooled row sequences.
  bool direct_artifact_rows = false;
  // QUENLOR_PROFILE_DWA_RUNTIME_BUILD: the runtime DWA builders' profile
  // line.
  bool profile_runtime_build = false;
  // QUENLOR_PROFILE_DWA_RUNTIME: the runtime DWA readers' profile lines.
  bool profile_runtime = false;
  // QUENLOR_PROFILE_DWA_LAYOUT: the fast wire writers' layout lines.
  bool profile_layout = false;
  // QUENLOR_PROFILE_DWA_FAST_WIRE: the fast wire appender's emit line.
  bool profile_fast_wire = false;

  static PackedSettings read();
};

// ---- Determinization, read once per determinization.
struct DeterminizeSettings {
  // QUENLOR_PROFILE_DETERMINIZE: on only for exactly "1" (valid UTF-8).
  bool profile = false;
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
  // The normalization of direct singletons: off when
  // QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS is set, on when
  // QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS is set (presence), else from
  // QUENLOR_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES NWA states (number,
  // valid UTF-8, Unicode-trimmed; 16384).
  bool normalize_singletons_disabled = false;
  bool normalize_singletons_forced = false;
  std::uint64_t normalize_singleton_min_states = 16384;
  // QUENLOR_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS, presence: a
  // normalized determinization is checked against the plain one.
  bool validate_normalize_singletons = false;
  // QUENLOR_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE, presence: the grouped-
  // weight determinization is checked against the ordinary one.
  bool assert_grouped_equivalence = false;

  // The normalization choice for an NWA of `nwa_states` states.
  bool normalize_singletons(std::size_t nwa_states) const {
    if (normalize_singletons_disabled) return false;
    if (normalize_singletons_forced) return true;
    return nwa_states >= normalize_singleton_min_states;
  }

  static DeterminizeSettings read();
};

// ---- Token NWAs, read once per minimization or quotient.
struct TokenNwaSettings {
  // QUENLOR_PROFILE_COMPILE, QUENLOR_PROFILE_COMPILE_SUMMARY or
  // QUENLOR_PROFILE_TOKEN_NWA_MINIMIZE, presence.
  bool profile_minimize = false;
  // QUENLOR_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED, presence: the
  // minimization skips its domain push.
  bool assume_trimmed = false;
  // QUENLOR_PROFILE_TOKEN_NWA_QUOTIENT_PARTS, presence.
  bool profile_quotient_parts = false;

  static TokenNwaSettings read();
};

// ---- Equivalence, read once per check.
struct EquivalenceSettings {
  // QUENLOR_DWA_EQUIVALENCE_MAX_PRODUCT_STATES, number; 20000000: the
  // product states one equivalence check may visit.
  std::uint64_t max_product_states = 20'000'000;

  static EquivalenceSettings read();
};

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
