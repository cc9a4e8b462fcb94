#include "quenlor/invariant/elapsed.h"
#include "quenlor/terminal_dwa/family_merge.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "quenlor/artifact/reconcile.h"
#include "quenlor/dwa_merge/merge.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/finalize_ignore.h"
#include "quenlor/weighted_automata/determinize.h"
#include "quenlor/terminal_dwa/partitions/switches.h"
#include "report_text.h"

namespace quenlor::terminal_dwa {

namespace {

using Clock = std::chrono::steady_clock;
using weighted_automata::TerminalAutomaton;

struct FamilyResult {
  MappedTerminalAutomaton family;
  TerminalDwaPhaseProfile profile;
};

FamilyResult from_local(LocalIdMapTerminalDwa merged) {
  TerminalDwaPhaseProfile profile = merged.profile;
  return {MappedTerminalAutomaton{TerminalAutomaton::dwa(std::move(merged.dwa)), std::move(merged.id_map)}, profile};
}

std::optional<FamilyResult> merge_l1_family(std::vector<LocalIdMapTerminalDwa> members, bool disjoint,
                                            std::size_t states, std::uint32_t max_token_id,
                                            const dwa_merge::Settings& settings) {
  if (members.empty()) return std::nullopt;
  return from_local(
      dwa_merge::merge_id_maps_and_terminal_dwas_impl(std::move(members), states, max_token_id, disjoint, settings));
}

std::optional<FamilyResult> merge_l2p_family(std::vector<LocalIdMapTerminalDwa> members, bool disjoint,
                                             std::size_t states, std::uint32_t max_token_id,
                                             const dwa_merge::Settings& settings) {
  if (members.empty()) return std::nullopt;
  std::optional<dwa_merge::TokenDeterministicMerge> nwa =
      dwa_merge::try_merge_id_maps_and_token_deterministic_nwa_impl(members, states, max_token_id, disjoint, settings);
  if (nwa) return FamilyResult{std::move(nwa->merged), nwa->profile};
  return from_local(
      dwa_merge::merge_id_maps_and_terminal_dwas_impl(std::move(members), states, max_token_id, false, settings));
}

// Every tokenizer state in class 0, no tokens, the one-state DWA.
MappedTerminalAutomaton empty_family(std::uint32_t tokenizer_states) {
  artifact::InternalIdMap map;
  map.tokenizer_states.original_to_internal.assign(tokenizer_states, 0);
  std::vector<std::uint32_t> all(tokenizer_states);
  for (std::uint32_t s = 0; s < tokenizer_states; ++s) all[s] = s;
  map.tokenizer_states.internal_to_originals.push_back(std::move(all));
  map.tokenizer_states.representative_original_ids.push_back(0);
  return {TerminalAutomaton::dwa(weighted_automata::DWA()), std::move(map)};
}

// One member as it is; several reconciled (unmapped tokenizer states kept
// unmapped), joined as bodies of one NWA and determinized.
std::optional<FamilyResult> scoped_union(std::vector<LocalIdMapTerminalDwa> members) {
  if (members.empty()) return std::nullopt;
  if (members.size() == 1) {
    LocalIdMapTerminalDwa& only = members.front();
    return FamilyResult{MappedTerminalAutomaton{TerminalAutomaton::dwa(std::move(only.dwa)), std::move(only.id_map)},
                        TerminalDwaPhaseProfile{}};
  }
  const Clock::time_point start = Clock::now();
  std::vector<artifact::MappedArtifact<weighted_automata::DWA>> dwas;
  dwas.reserve(members.size());
  for (LocalIdMapTerminalDwa& m : members) dwas.push_back({std::move(m.dwa), std::move(m.id_map)});
  artifact::MappedArtifact<weighted_automata::DWA> joined =
      union_preserving_unmapped_states(std::move(dwas), "scoped terminal family union must be acyclic");
  TerminalDwaPhaseProfile profile;
  profile.merge_ms = ms_since(start);
  return FamilyResult{MappedTerminalAutomaton{TerminalAutomaton::dwa(std::move(joined.artifact)),
                                              std::move(joined.id_map)},
                      profile};
}

void print_scoped_part(std::size_t index, const char* name, const artifact::ManyToOneIdMap& map) {
  std::string classes = "[";
  for (std::size_t c = 0; c < map.internal_to_originals.size(); ++c) {
    classes += (c != 0 ? ", " : "") + id_list(map.internal_to_originals[c]);
  }
  classes += "]";
  std::fprintf(stderr, "SCOPED_PART idx=%zu name=%s o2i=%s classes=%s reps=%s\n", index, name,
               id_list(map.original_to_internal).c_str(), classes.c_str(),
               id_list(map.representative_original_ids).c_str());
}

void add_phases(TerminalDwaPhaseProfile& into, const TerminalDwaPhaseProfile& from) {
  into.id_map_ms += from.id_map_ms;
  into.terminal_dwa_ms += from.terminal_dwa_ms;
  into.compact_ms += from.compact_ms;
  into.minimize_ms += from.minimize_ms;
  into.other_ms += from.other_ms;
}

}  // namespace

artifact::MappedArtifact<weighted_automata::DWA> union_preserving_unmapped_states(
    std::vector<artifact::MappedArtifact<weighted_automata::DWA>> dwas, const char* cyclic_message) {
  artifact::MappedArtifact<std::vector<weighted_automata::DWA>> common =
      artifact::reconcile_vec_preserving_unmapped_tokenizer(std::move(dwas));
  weighted_automata::NWA bodies;
  std::vector<std::uint32_t> starts;
  for (const weighted_automata::DWA& dwa : common.artifact) {
    for (std::uint32_t s : bodies.append_with_body(dwa.to_nwa())) starts.push_back(s);
  }
  bodies.set_start_states(std::move(starts));
  auto determinized = weighted_automata::determinize(bodies);
  if (!determinized) fail_internal_invariant(cyclic_message);
  return {std::move(*determinized), std::move(common.id_map)};
}

TerminalDwaFamilies merge_partition_results(FamilyMergeInputs in) {
  const Clock::time_point finalize_start = Clock::now();
  const std::size_t n = in.outcomes.size();
  std::vector<double> times(n, 0.0);
  std::optional<std::size_t> critical;
  for (std::size_t i = 0; i < n; ++i) {
    QUENLOR_INVARIANT(in.outcomes[i].index == i, "partition result out of partition order");
    if (!in.outcomes[i].built) continue;
    times[i] = in.outcomes[i].built->second;
    if (!critical || !(times[i] < times[*critical])) critical = i;
  }
  TerminalDwaPhaseProfile critical_partition;
  if (critical) critical_partition = in.outcomes[*critical].built->first.profile;

  const bool disjoint_allowed =
      in.char_type_scheme && in.tokenizer_states <= in.proven_disjoint_max_tokenizer_states;
  bool l1_disjoint = disjoint_allowed;
  const bool l2p_disjoint = disjoint_allowed;
  std::vector<LocalIdMapTerminalDwa> l1_list, l2p_list;
  std::vector<std::size_t> l1_token_ids;
  const bool debug_parts = in.scope != nullptr && in.debug_scoped_boundary;
  for (std::size_t i = 0; i < n; ++i) {
    if (!in.outcomes[i].built) continue;
    PartitionTerminalDwas& members = in.outcomes[i].built->first;
    if (debug_parts) {
      if (members.l1) print_scoped_part(i, "part_l1", members.l1->id_map.tokenizer_states);
      if (members.l2p) print_scoped_part(i, "part_l2p", members.l2p->id_map.tokenizer_states);
      if (members.split_l1) print_scoped_part(i, "part_split_l1", members.split_l1->id_map.tokenizer_states);
    }
    bool seen = false;
    for (auto [member, token_ids] : {std::pair{&members.l1, members.l1_token_ids},
                                     std::pair{&members.split_l1, members.split_l1_token_ids}}) {
      if (!*member) continue;
      if (seen) l1_disjoint = false;
      seen = true;
      l1_list.push_back(std::move(**member));
      l1_token_ids.push_back(token_ids);
    }
    if (members.l2p) l2p_list.push_back(std::move(*members.l2p));
  }
  in.outcomes.clear();
  // The proven-disjoint merge of several members, and the merge of several
  // immediate members (one accepting step each, the usual L1 member), read
  // their token maps' members only; a lone member becomes the family as it
  // is, and the other merges read the tables.
  const bool reads_members =
      l1_list.size() >= 2 && in.scope == nullptr &&
      (l1_disjoint || std::all_of(l1_list.begin(), l1_list.end(), [](const LocalIdMapTerminalDwa& member) {
         return dwa_merge::immediate_dwa_accepting_edges(member.dwa).has_value();
       }));
  if (!reads_members) {
    for (std::size_t k = 0; k < l1_list.size(); ++k) l1_list[k].id_map.vocab_tokens.spell_out_forward(l1_token_ids[k]);
  }

  TerminalDwaFamilies out;
  if (l1_list.empty() && l2p_list.empty()) {
    out.l1 = empty_family(in.tokenizer_states);
    if (in.scope != nullptr) out.l1->id_map.tokenizer_states = in.scope->initial_domain.state_map;
    out.profile = in.profile;
    return out;
  }
  in.wall.partition_result_finalize_ms = ms_since(finalize_start);
  const bool several = l1_list.size() >= 2 || l2p_list.size() >= 2;
  const std::size_t states = in.tokenizer_states;
  const std::uint32_t max_token_id = in.max_token_id;
  const Clock::time_point merge_start = Clock::now();
  auto [l1, l2p] = compile_profile_join(
      "terminal_l1_and_l2p_family_merge", in.core,
      [&] {
        return in.scope != nullptr ? scoped_union(std::move(l1_list))
                                   : merge_l1_family(std::move(l1_list), l1_disjoint, states, max_token_id,
                                                     in.merge_settings);
      },
      [&] {
        return in.scope != nullptr ? scoped_union(std::move(l2p_list))
                                   : merge_l2p_family(std::move(l2p_list), l2p_disjoint, states, max_token_id,
                                                      in.merge_settings);
      });
  in.wall.family_merge_wall_ms = ms_since(merge_start);

  TerminalDwaPhaseProfile critical_merge;
  if (l1 && l2p) {
    critical_merge = l1->profile.merge_ms > l2p->profile.merge_ms ? l1->profile : l2p->profile;
  } else if (l1 || l2p) {
    critical_merge = l1 ? l1->profile : l2p->profile;
  }

  const Clock::time_point erase_start = Clock::now();
  for (auto [from, to] : {std::pair{&l1, &out.l1}, std::pair{&l2p, &out.l2p}}) {
    if (!*from) continue;
    MappedTerminalAutomaton& family = (*from)->family;
    // The boundary analysis reads a scope's label words as lexed, the
    // ignore terminal included.
    *to = in.scope != nullptr ? std::move(family)
                              : MappedTerminalAutomaton{erase_ignore_after_ti(std::move(family.artifact), in.ignore),
                                                        std::move(family.id_map)};
  }
  in.wall.post_ti_ignore_ms = ms_since(erase_start);
  const Clock::time_point bookkeeping_start = Clock::now();

  TerminalDwaPhaseProfile& profile = in.profile;
  add_phases(profile, critical_partition);
  add_phases(profile, critical_merge);
  profile.terminal_dwa_ms += in.wall.post_ti_ignore_ms;
  profile.merge_ms = several ? in.wall.family_merge_wall_ms : 0.0;
  profile.partition_ms = ms_since(in.driver_start);
  out.profile = profile;

  in.wall.post_merge_bookkeeping_ms = ms_since(bookkeeping_start);
  in.wall.total_ms = profile.partition_ms;
  if (in.core.compile_profile_enabled) {
    const dwa_merge::FamilyBuildWallTimes& w = in.wall;
    std::string summary;
    char item[96];
    for (std::size_t i = 0; i < n; ++i) {
      std::snprintf(item, sizeof item, "%sp%zu_tokens=%zu p%zu_ms=%.3f", i == 0 ? "" : " ", i,
                    i < in.partition_tokens.size() ? in.partition_tokens[i] : 0, i, times[i]);
      summary += item;
    }
    diag::line("[quenlor/profile][split_terminal_dwa] partition_vocab_ms=%.3f %s family_merge_wall_ms=%.3f "
               "global_merge_ms=%.3f split_terminal_dwa_total_ms=%.3f critical_path_id_map_ms=%.3f "
               "critical_path_terminal_dwa_ms=%.3f critical_path_compact_ms=%.3f critical_path_profile_ms=%.3f "
               "total_ms=%.3f",
               w.partition_vocab_ms, summary.c_str(), w.family_merge_wall_ms, w.family_merge_wall_ms, w.total_ms,
               profile.id_map_ms, profile.terminal_dwa_ms, profile.compact_ms,
               profile.id_map_ms + profile.terminal_dwa_ms + profile.compact_ms, w.total_ms);
    diag::line("[quenlor/profile][split_terminal_dwa_wall] scheduler=%s stage_setup_ms=%.3f partition_vocab_ms=%.3f "
               "shared_cache_setup_ms=%.3f partition_build_wall_ms=%.3f partition_result_finalize_ms=%.3f "
               "family_merge_wall_ms=%.3f global_merge_ms=%.3f post_ti_ignore_ms=%.3f "
               "post_merge_bookkeeping_ms=%.3f accounted_wall_ms=%.3f timing_residual_ms=%.3f total_ms=%.3f",
               partition_schedule_name(in.schedule, in.core), w.stage_setup_ms, w.partition_vocab_ms,
               w.shared_cache_setup_ms,
               w.partition_build_wall_ms, w.partition_result_finalize_ms, w.family_merge_wall_ms,
               w.family_merge_wall_ms, w.post_ti_ignore_ms, w.post_merge_bookkeeping_ms, w.accounted_wall_ms(),
               w.timing_residual_ms(), w.total_ms);
  }
  return out;
}

}  // namespace quenlor::terminal_dwa
