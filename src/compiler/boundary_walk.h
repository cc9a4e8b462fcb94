// The boundary shard walk's output records and the finishing steps every
// scoped boundary terminal-DWA build shares.
//
// A composed constraint runs one joined tokenizer in which each component
// owns a block of states and terminals. One shard per start component gets a
// boundary terminal DWA: terminal-id labels, weights over (tokenizer-state
// class, token class) pairs, telling which tokens lexed from which initial
// states of the scope read as which terminal sequences. The records here
// pass between the composition, the shard walks and that build; the
// finishing steps minimize the automaton, read off its accepted tokens, and
// apply a composition's scoped follow adjacency after the walk.
//
// Ownership: the output records own their automaton and id map and are
// moved to the caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/lexer/bitset.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::compiler::boundary_walk {

// Counters and durations of one build; diagnostic only, except
// `covers_vocabulary`, which lets the walk reuse its vocabulary as inventory.
struct BoundaryWalkProfile {
  std::uint64_t model_token_count = 0;
  std::uint64_t walk_token_count = 0;
  std::uint64_t initial_state_count = 0;
  std::uint64_t reset_state_count = 0;
  std::uint64_t state_class_count = 0;
  std::uint64_t token_class_count = 0;
  std::uint64_t accepted_token_count = 0;
  double setup_ms = 0;
  double build_ms = 0;
  double family_ms[5] = {0, 0, 0, 0, 0};
  bool covers_vocabulary = false;
};

// The boundary terminal DWA (acyclic; one state without transitions or final
// weight when nothing is accepted) and its id map over the joined
// tokenizer's states and the model token ids.
struct BoundaryWalkOutput {
  weighted_automata::DWA dwa;
  artifact::InternalIdMap id_map;
  BoundaryWalkProfile profile;
};

struct BuiltBoundaryShardWalk {
  BoundaryWalkOutput output;
  std::uint64_t start_component = 0;
  std::set<std::uint32_t> tokens;  // model token ids that cross; never empty
};

// The accepted model tokens: the batched summary when
// QUENLOR_BOUNDARY_BATCHED_TOKEN_SUPPORT is on (default) and it answers,
// otherwise the plain accepted support.
std::set<std::uint32_t> accepted_tokens(const weighted_automata::DWA& dwa, const artifact::InternalIdMap& map);

struct FinalizedDwa {
  weighted_automata::DWA dwa;
  std::set<std::uint32_t> tokens;
  double minimize_ms = 0;
};

// Minimizes an acyclic automaton of two or more states (before reading its
// tokens with `minimize_first`, else after, and then only when it accepts
// something); an automaton that accepts nothing becomes the empty one.
FinalizedDwa finalize_boundary_terminal_dwa(weighted_automata::DWA dwa, const artifact::InternalIdMap& map,
                                            bool minimize_first);

// Whether class id `c` occurs in no accepted weight, so that every unmapped
// tokenizer state may join one new class c. With `root_bound` the start
// state's own weights decide when none of them reaches c.
bool proves_fresh_dead_class(const weighted_automata::DWA& dwa, std::uint32_t c, bool root_bound);

// Re-applies a composition's scoped adjacency (per terminal, the terminals
// that may not follow it) to a built walk; with
// QUENLOR_BOUNDARY_FOLLOW_ROW_QUOTIENT on (default) in the boundary mode of
// the restoration. When the result accepts no token the walk keeps its
// automaton and tokens. Always clears `covers_vocabulary`.
void apply_scoped_adjacency(BuiltBoundaryShardWalk& walk, const std::map<std::uint32_t, lexer::BitSet>& rows,
                            std::uint32_t terminal_count);

// N flags with offsets[i] .. offsets[i] + n - 1 set; an index or block out
// of range is an invariant failure.
std::vector<bool> commit_states_for_component(const std::vector<std::uint32_t>& offsets, std::uint32_t n,
                                              std::size_t i, std::uint32_t total_states);

}  // namespace quenlor::compiler::boundary_walk
