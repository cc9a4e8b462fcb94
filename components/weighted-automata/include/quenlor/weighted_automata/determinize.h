// Weighted subset construction: an acyclic NWA into a DWA giving every word
// the same weight, and the depth-2 variant for NWAs whose accepted words
// have at most two labels.
//
// A subset pairs NWA states with the token pairs for which the automaton can
// be there; subsets are expanded label by label, in waves on the caller's
// task arena when it has two or more threads. States are numbered in
// breadth-first order, labels ascending, so the automaton depends only on the
// input and the normalization switches: any arena size and the wave switches
// give the identical DWA (saved artifacts must not follow the thread count).
//
// Switches (read once per call of `determinize`, never inside the loops):
//   QUENLOR_PROFILE_DETERMINIZE: exactly "1" turns profiling on.
//   QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS (presence) / ..._NORMALIZE_SINGLETONS
//     (presence) / ..._NORMALIZE_SINGLETON_MIN_STATES (number, 16384): give
//     one-member subsets reached without epsilons the full path weight.
//   QUENLOR_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS,
//   QUENLOR_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE (presence): cross-check
//     against a construction without normalization / without grouped edges.
//   QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES, QUENLOR_DISABLE_..._WAVES
//     (presence; the second wins), QUENLOR_DETERMINIZE_WAVE_MAX (number, 1000,
//     0 = default), QUENLOR_DETERMINIZE_PARALLEL_DIRECT_LABELS (presence).
//   QUENLOR_WEIGHTED_DETERMINIZE_MAX_STATES (number, 10,000,000): the DWA
//     state budget; beyond it a CompilationResourceLimit is raised.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quenlor/invariant/expected.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/error.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::weighted_automata {

inline constexpr const char* kWeightedDeterminizeMaxStatesVariable = "QUENLOR_WEIGHTED_DETERMINIZE_MAX_STATES";
inline constexpr std::uint64_t kDefaultWeightedDeterminizeMaxStates = 10'000'000;

// The caller-facing construction with its cross-checks. Fails with a
// compilation error on a cyclic NWA or a failed cross-check. Start states and
// edge targets must name states of `nwa` (else InternalInvariantViolation).
Expected<DWA, Error> determinize(const NWA& nwa);

struct DeterminizeOptions {
  // One intersection per distinct edge weight of an NWA state instead of
  // one per edge.
  bool weight_grouped_transitions = true;
  // The construction's profile lines on stderr (memo, final weights,
  // counters and timers); they never change the automaton.
  bool profile = false;
  // One-member subsets made by the direct shortcuts get the full path weight.
  bool normalize_direct_singletons = false;
};

// One construction with the given options; the wave and budget switches are
// read here.
Expected<DWA, Error> determinize_with_options(const NWA& nwa, const DeterminizeOptions& options);

// The normalization choice for an NWA of `nwa_states` states, read from the
// environment at each call.
bool normalize_direct_singletons_enabled(std::size_t nwa_states);

// The most DWA states one construction may make
// (QUENLOR_WEIGHTED_DETERMINIZE_MAX_STATES), read from the environment at
// each call.
std::uint64_t weighted_determinize_max_states();

// For NWAs whose accepted paths carry at most two labels: a trie of depth two
// with one shared accepting sink (at most 2 + distinct first labels states).
// Fails on a cyclic NWA and on an accepted path deeper than two labels.
Expected<DWA, Error> determinize_depth2(const NWA& nwa);

}  // namespace quenlor::weighted_automata
