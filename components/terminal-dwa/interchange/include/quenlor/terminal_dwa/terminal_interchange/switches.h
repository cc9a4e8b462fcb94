// Environment switches and limits of terminal interchangeability.
//
// One value, filled by read(), the only place the room reads the
// environment: where a discovery context is built (its DFAs and rounds take
// the context's value) and where a tokenizer output index is built on its
// own, so a test or a caller may change a variable between two builds. Each
// field names its variable, its value rule (quenlor/invariant/env.h) and its
// default. The rules the rooms share are in quenlor/terminal_dwa/settings.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace quenlor::terminal_dwa {

struct InterchangeSettings {
  // ---- Schedule and pools.

  // QUENLOR_TI_PARALLEL_OUTPUT_INDEX_MIN_STATES, number (0 allowed); 4096.
  // Tokenizers from this many states build their output index on the
  // certification pool.
  std::uint64_t parallel_output_index_min_states = 4096;

  // The TI budget rule, number (valid UTF-8, Unicode-trimmed): the default
  // when unset, unparsable or 0; 0 here stands for the default.
  // QUENLOR_TI_NFA_POWERSET_MAX_CONFIGURATIONS; default min(max(8 S,
  // 16,384), 262,144) for S tokenizer states.
  std::uint64_t nfa_powerset_max_configurations_set = 0;
  // QUENLOR_TI_NFA_POWERSET_MAX_EDGES; with P = S x B selected bytes,
  // default 1,048,576 below P = 131,072, else min(8 P, 8,388,608).
  std::uint64_t nfa_powerset_max_edges_set = 0;

  std::uint64_t nfa_powerset_max_configurations(std::uint64_t states) const {
    if (nfa_powerset_max_configurations_set != 0) return nfa_powerset_max_configurations_set;
    const std::uint64_t scaled = states > UINT64_MAX / 8 ? UINT64_MAX : 8 * states;
    return std::min<std::uint64_t>(std::max<std::uint64_t>(scaled, 16384), 262144);
  }
  std::uint64_t nfa_powerset_max_edges(std::uint64_t states, std::uint64_t selected_bytes) const {
    if (nfa_powerset_max_edges_set != 0) return nfa_powerset_max_edges_set;
    // B is at most 256, so S x B x 8 stays far below 64 bits for u32 S.
    const std::uint64_t product = states * selected_bytes;
    return product < 131072 ? 1048576 : std::min<std::uint64_t>(8 * product, 8388608);
  }

  // ---- Certificates.

  // QUENLOR_TI_PARALLEL_DFA_MIN_STATES, number (0 allowed); 4096. Output
  // tables and state lists from this size project on the certification pool.
  std::uint64_t parallel_dfa_min_states = 4096;
  // QUENLOR_TI_DISABLE_FINE_SUPPORT_QUOTIENT_REUSE, presence; off. A DFA
  // rebuilds its support quotient instead of taking the seed's.
  bool disable_fine_support_quotient_reuse = false;
  // QUENLOR_TI_IDENTITY_FROM_SUPPORT_QUOTIENT (valid UTF-8, Unicode-trimmed,
  // any case): off for "0" and "false", on otherwise and when unset. The
  // identity map from the support quotient rather than the Moore rounds.
  bool identity_from_support_quotient = true;
  // QUENLOR_TI_VALIDATE_SUPPORT_IDENTITY_MAP, presence; off. Both identity
  // routes run and must agree.
  bool validate_support_identity_map = false;
  // QUENLOR_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY, presence; off. The support
  // partition is computed a second time by a plain refinement and compared.
  bool sparse_worklist_quotient_verify = false;
  // QUENLOR_TI_SMALL_CONE_MAX_ASSIGNMENTS by the TI budget rule; 1,000,000.
  // The complete assignments one small-cone search may check before it
  // gives up without a map.
  std::uint64_t small_cone_max_assignments = 1000000;

  // ---- Discovery rounds.

  // QUENLOR_TI_EXACT_PAIR_FALLBACK (valid UTF-8, Unicode-trimmed, any case):
  // nothing when unset; set, on for "", "1" and "true", off otherwise.
  std::optional<bool> exact_pair_fallback;
  // QUENLOR_TI_PARALLEL_MIN_MEMBERS, number; 256. Members of one
  // representative certified in parallel from this many on.
  std::uint64_t parallel_min_members = 256;
  // QUENLOR_TI_ALL_PAIRS_BATCH_MIN and _MAX, numbers; 16 and 96. The
  // leftover sizes that switch a group to the all-pairs batch.
  std::uint64_t all_pairs_batch_min = 16;
  std::uint64_t all_pairs_batch_max = 96;
  // QUENLOR_TI_SUPPORT_QUOTIENT_FALLBACK, as the exact pair fallback: unset
  // lets the two limits decide; on always passes the gate, off always skips.
  std::optional<bool> support_quotient_fallback;
  // QUENLOR_TI_SUPPORT_QUOTIENT_MAX_STATES and _MAX_EDGES, numbers; 16384 and
  // 300000. The largest topology (states with the dead one, edges) the
  // round certifies on.
  std::uint64_t support_quotient_max_states = 16384;
  std::uint64_t support_quotient_max_edges = 300000;

  // ---- Batch stages.

  // QUENLOR_TI_PETAL_BATCH (valid UTF-8, Unicode-trimmed, any case): on when
  // unset, "", "1" or "true", off otherwise ("on" and "yes" included). Off
  // skips the raw small-cone, direct petal and generic-cone petal batches.
  bool petal_batch = true;
  // QUENLOR_DISABLE_TI_RAW_SMALL_BATCH, presence; off. Skips the raw
  // small-cone batch.
  bool disable_raw_small_batch = false;
  // QUENLOR_TI_RAW_SMALL_CONE_MAX_STATES, number; 8. The largest raw cone the
  // small-cone batch searches (the search is exponential in it).
  std::uint64_t raw_small_cone_max_states = 8;
  // QUENLOR_TI_DIRECT_BATCH_MIN_TERMINALS, number; 64. The smallest group
  // the direct petal batch certifies in one step.
  std::uint64_t direct_batch_min_terminals = 64;
  // QUENLOR_TI_PARALLEL_PETAL_MIN_TERMINALS, number; 64. Groups from this
  // size compute their members' cones on the certification pool.
  std::uint64_t parallel_petal_min_terminals = 64;
  // QUENLOR_DUMP_TI_CONE_COMPONENTS, presence; off. The rounds' dump lines on
  // their candidate groups and the cones of their classes.
  bool dump_cone_components = false;
  // QUENLOR_PROFILE_L2P_TIMING, presence; off (the core's reader). The
  // timing lines of the discovery, its rounds, the canonical identities,
  // the support quotients and transpositions.
  bool profile_l2p_timing = false;

  static InterchangeSettings read();
};

}  // namespace quenlor::terminal_dwa
