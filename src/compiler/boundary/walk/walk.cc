// The finishing steps of scoped boundary builds: minimization, accepted
// tokens, the fresh-dead-class proof and the scoped adjacency.
#include "compiler/boundary/walk/walk.h"

#include <chrono>

#include "compiler/switches.h"
#include "compiler/boundary/crossing/terminal_summary.h"
#include "compiler/boundary/crossing/accepted_pairs.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/interchange.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::compiler::boundary_walk {
namespace {

using weighted_automata::DWA;

// Minimizes in place when the automaton has two or more states and no
// cycle; returns the milliseconds spent (0 when it did nothing).
double minimize_if_acyclic(DWA& dwa) {
  if (dwa.states.size() <= 1 || !dwa.is_acyclic()) return 0;
  const auto start = std::chrono::steady_clock::now();
  dwa = weighted_automata::minimize_acyclic_owned(std::move(dwa));
  return ms_since(start);
}

// Whether the weight is the full one or names a TSID at or above c.
bool reaches(const weight::Weight& w, std::uint32_t c) {
  if (w.is_full()) return true;
  for (const weight::TsidMapEntry& e : w.range_entries()) {
    if (e.end >= c) return true;
  }
  return false;
}

}  // namespace

dwa_merge::LocalIdMapTerminalDwa local_copy(const BoundaryWalkOutput& out) {
  dwa_merge::LocalIdMapTerminalDwa r;
  r.dwa = out.dwa;
  r.id_map = out.id_map;
  return r;
}

std::set<std::uint32_t> accepted_tokens(const DWA& dwa, const artifact::InternalIdMap& map,
                                        const BoundarySettings& settings) {
  if (settings.batched_token_support.on) {
    if (std::optional<std::set<std::uint32_t>> tokens =
            boundary_terminal_summary::accepted_tokens(dwa, map, settings)) {
      return std::move(*tokens);
    }
  }
  return constraint_compose::accepted_original_tokens(dwa, map, settings.profile_compose);
}

FinalizedDwa finalize_boundary_terminal_dwa(DWA dwa, const artifact::InternalIdMap& map, bool minimize_first,
                                            const BoundarySettings& settings) {
  FinalizedDwa out;
  if (minimize_first) out.minimize_ms += minimize_if_acyclic(dwa);
  out.tokens = accepted_tokens(dwa, map, settings);
  if (out.tokens.empty()) {
    out.dwa = DWA();
    return out;
  }
  if (!minimize_first) out.minimize_ms += minimize_if_acyclic(dwa);
  out.dwa = std::move(dwa);
  return out;
}

bool proves_fresh_dead_class(const DWA& dwa, std::uint32_t c, bool root_bound) {
  if (root_bound && dwa.start_state < dwa.states.size()) {
    const auto& start = dwa.states[dwa.start_state];
    bool decided = !(start.final_weight && reaches(*start.final_weight, c));
    if (decided) {
      auto entries = start.transitions.entries();
      while (auto e = entries.next()) {
        if (reaches(*e->weight, c)) {
          decided = false;
          break;
        }
      }
    }
    if (decided) return true;
  }
  return !reaches(constraint_compose::accepted_weight_support(dwa), c);
}

void apply_scoped_adjacency(BuiltBoundaryShardWalk& walk, const std::map<std::uint32_t, base::BitSet>& rows,
                            std::uint32_t terminal_count, const BoundarySettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  // Rows name the terminals that may not follow; no pass-through terminal.
  namespace ti = terminal_dwa::terminal_interchange;
  DWA restored = (settings.follow_row_quotient
                      ? ti::restore_boundary_follow_constraints(walk.output.dwa, rows, terminal_count, std::nullopt)
                      : ti::restore_raw_follow_constraints_after_expansion(walk.output.dwa, rows, terminal_count,
                                                                           std::nullopt))
                     .first;
  restored = weighted_automata::minimize_acyclic_owned(std::move(restored));
  std::set<std::uint32_t> tokens = accepted_tokens(restored, walk.output.id_map, settings);
  if (!tokens.empty()) {
    walk.output.dwa = std::move(restored);
    walk.tokens = std::move(tokens);
  }
  BoundaryWalkProfile& profile = walk.output.profile;
  profile.covers_vocabulary = false;
  profile.build_ms += ms_since(start);
  profile.accepted_token_count = walk.tokens.size();
}

std::vector<bool> commit_states_for_component(const std::vector<std::uint32_t>& offsets, std::uint32_t n,
                                              std::size_t i, std::uint32_t total_states) {
  QUENLOR_INVARIANT(i < offsets.size(), "component index outside the state offsets");
  QUENLOR_INVARIANT(std::uint64_t{offsets[i]} + n <= total_states, "component state block ends past the tokenizer");
  std::vector<bool> out(total_states, false);
  for (std::uint32_t k = 0; k < n; ++k) out[offsets[i] + k] = true;
  return out;
}

}  // namespace quenlor::compiler::boundary_walk
