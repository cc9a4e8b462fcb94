// Environment switches and limits of the artifact component: compaction of
// a weighted artifact's id spaces and reconciliation onto a common space.
//
// One value, `Settings`, read by Settings::read() where a compile starts and
// handed to the compaction and reconciliation entries it calls (their forms
// without one read it where a compaction plan, its application or a
// reconciliation starts), then passed down from there; a process that
// changes a variable between two compiles sees the change.
// Each field names its variable, its value rule (quenlor/invariant/env.h)
// and its default. Only the compaction pool reads its size once, when it
// starts.
//
// Two rules of this component:
//   compaction switch: off when unset, not valid UTF-8, or "", "0", "false"
//     after Unicode trimming (any case); on otherwise ("no" and "off"
//     included).
//   default-on: off only for "0" or "false" (any bytes, ASCII-trimmed, any
//     case); on otherwise, unset included.
//
// Entry declared in a public header, defined with the others in
// switches.cc:
//   compaction_thread_count (compaction.h): QUENLOR_COMPACTION_THREADS,
//     number; n > 1 is n, 1 is no pool; unset, 0 or unparsable give
//     min(usable CPUs, 16) when that is at least 2.
#pragma once

#include <cstdint>

namespace quenlor::artifact {

struct Settings {
  // ---- Compaction.

  // QUENLOR_PROFILE_COMPILE, compaction switch; off. The compaction's
  // profile lines.
  bool compaction_profile = false;
  // QUENLOR_LOCAL_PROFILE_2OPT, compaction switch; off. A windowed 2-opt
  // pass refines the sketch order of the token groups.
  bool local_profile_two_opt = false;
  // QUENLOR_LOCAL_PROFILE_2OPT_WINDOW, number (valid UTF-8,
  // Unicode-trimmed); 32, also for a value below 2.
  std::uint64_t local_profile_two_opt_window = 32;
  // QUENLOR_LOCAL_PROFILE_2OPT_PASSES, number (valid UTF-8,
  // Unicode-trimmed); 2, also for 0.
  std::uint64_t local_profile_two_opt_passes = 2;
  // QUENLOR_FORCE_EXACT_PROFILE_LAYOUT, compaction switch; off. The exact
  // profile layout even where the references do not call for it.
  bool force_exact_profile_layout = false;
  // QUENLOR_EXACT_TOKEN_MERGE_SWEEP, compaction switch; on when unset. Off:
  // a token merge of more than 64 sets goes through dense profile rows.
  bool exact_token_merge_sweep = true;

  // ---- Globally exact and almost-optimal layouts (adjacency_layout.h).

  // QUENLOR_GLOBALLY_EXACT_COMPACTION, compaction switch; off. Expensive
  // plans number their groups by exact layouts.
  bool globally_exact_compaction = false;
  // QUENLOR_ALMOST_OPTIMAL_COMPACTION, compaction switch; off. The same
  // path with the iterated local search as solver (also the choice of
  // solver when the switch above is on).
  bool almost_optimal_compaction = false;
  // QUENLOR_GLOBALLY_EXACT_MAX_COMPONENT_GROUPS, number (valid UTF-8,
  // Unicode-trimmed); 20, also for 0. Larger components go to the branch
  // and bound (as do all above kMaxSubsetProgramGroups).
  std::uint64_t globally_exact_max_component_groups = 20;
  // QUENLOR_ALMOST_OPTIMAL_COMPACTION_PASSES, number (valid UTF-8,
  // Unicode-trimmed); 16, also for 0.
  std::uint64_t almost_optimal_compaction_passes = 16;
  // QUENLOR_ALMOST_OPTIMAL_COMPACTION_SEED, number (valid UTF-8,
  // Unicode-trimmed; 0 accepted); 0x9e3779b97f4a7c15.
  std::uint64_t almost_optimal_compaction_seed = 0x9e3779b97f4a7c15ull;
  // QUENLOR_GLOBALLY_EXACT_MAX_GROUPS, number (valid UTF-8,
  // Unicode-trimmed); 8192, also for 0. A dimension of more groups keeps
  // the default layout (its pair-weight matrix has groups² entries).
  std::uint64_t globally_exact_max_groups = 8192;
  // QUENLOR_GLOBALLY_EXACT_MAX_BNB_NODES, number (valid UTF-8,
  // Unicode-trimmed); 50,000,000, also for 0. A branch and bound past this
  // many search nodes keeps the best order it has found.
  std::uint64_t globally_exact_max_bnb_nodes = 50'000'000;

  // ---- Reconciliation.

  // QUENLOR_SPARSE_UNMAPPED_COMMON_PAIR_MAP and
  // QUENLOR_DIRECT_SPARSE_COMMON_PAIR_MAP, both default-on: the common map
  // of two inputs is built by the direct sparse road.
  bool direct_sparse_common_pair_map = true;
  // QUENLOR_VALIDATE_DIRECT_SPARSE_COMMON_PAIR_MAP, presence; off. The
  // direct sparse map is checked against the reference build.
  bool validate_direct_sparse_common_pair_map = false;
  // QUENLOR_PARALLEL_COMMON_ID_DIMENSIONS, default-on: the two id
  // dimensions are built in parallel.
  bool parallel_common_id_dimensions = true;
  // QUENLOR_PARALLEL_FORCED_COMMON_REMAP, default-on: the two sides of a
  // forced common remap run in parallel.
  bool parallel_forced_common_remap = true;
  // QUENLOR_VALIDATE_GLOBAL_TOKEN_REMAP_CACHE, presence; off. Remaps
  // through the precomputed table are checked against remaps without it.
  bool validate_global_token_remap_cache = false;
  // QUENLOR_PROFILE_COMPILE_SUMMARY or QUENLOR_PROFILE_COMPOSE, presence;
  // off. The reconciliation's profile lines.
  bool reconcile_profile = false;

  // The only place the component reads the environment.
  static Settings read();
  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace quenlor::artifact
