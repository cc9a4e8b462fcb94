// What the native roads read of the environment, read once per build, and
// the structural check that compares their DWAs with the ordinary road's.
//
// The native roads reproduce only the default behaviour of the ordinary
// weighted determinisation and minimisation; `policy_supported` is false
// as soon as a variable that selects another behaviour is set (presence
// only), and then every native road declines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::terminal_dwa::native_boundary {

struct NativeSwitches {
  bool event_pipeline = true;    // QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE
  bool terminal_algebra = true;  // QUENLOR_BOUNDARY_NATIVE_TERMINAL_ALGEBRA
  bool validate_road = false;    // QUENLOR_VALIDATE_BOUNDARY_NATIVE_ROAD
  bool policy_supported = true;
  bool bulk_algebra = true;  // QUENLOR_BOUNDARY_NATIVE_BULK_ALGEBRA
  bool min_scratch = true;   // QUENLOR_BOUNDARY_NATIVE_MIN_SCRATCH
  bool single_class = true;  // QUENLOR_BOUNDARY_NATIVE_SINGLE_CLASS
  bool early_leaves = true;  // QUENLOR_BOUNDARY_NATIVE_EARLY_LEAVES
  bool profile_min = false;  // QUENLOR_PROFILE_BOUNDARY_NATIVE_TERMINAL
  bool direct_waves_forced = false;    // QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES
  bool direct_waves_disabled = false;  // QUENLOR_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES
};

// Reads every entry above (switches.cc); the caller reads it before its
// build's threads start and passes it down.
NativeSwitches read_native_switches();

// False when a name beginning with "QUENLOR_WEIGHTED_MINIMIZE_" or one of
// the five names of non-default determinisation and union behaviour is set
// (switches.cc).
bool policy_supported();

// Whether the direct (one-pair) successor road of the subset constructions
// is taken: off when the calling pool has two threads or more and waves are
// not disabled and either the input is large or waves are forced. The two
// roads number configurations differently; after minimization the automata
// must be identical, numbering included, so that the pool's size does not
// reach a saved artifact.
bool direct_successors(const NativeSwitches& switches, std::size_t states);

struct Isomorphism {
  std::size_t states = 0;            // matched states, on success
  std::optional<std::string> error;  // the first difference in breadth-first order
};
// Structural equality of two DWAs up to state numbering, walked from the
// start states.
Isomorphism graph_isomorphism(const weighted_automata::DWA& left, const weighted_automata::DWA& right);

}  // namespace quenlor::terminal_dwa::native_boundary
