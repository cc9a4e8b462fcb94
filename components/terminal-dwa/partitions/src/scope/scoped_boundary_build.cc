// The scoped boundary build: the family build over the scope, its families
// joined into one DWA, and the crossing filter.
#include "quenlor/terminal_dwa/scope/scoped_boundary_build.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/terminal_dwa/family_driver.h"
#include "quenlor/terminal_dwa/family_merge.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/l2p_reference.h"
#include "quenlor/weighted_automata/determinize.h"
#include "quenlor/terminal_dwa/scope/crossing_paths.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa::scope {
namespace {

std::string list(const std::vector<std::uint32_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

std::string lists(const std::vector<std::vector<std::uint32_t>>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += list(values[i]);
  }
  return out + "]";
}

void print_map(const char* head, const artifact::ManyToOneIdMap& map) {
  std::fprintf(stderr, "%s o2i=%s classes=%s reps=%s\n", head, list(map.original_to_internal).c_str(),
               lists(map.internal_to_originals).c_str(), list(map.representative_original_ids).c_str());
}

}  // namespace

DisallowedFollows scope_follows(const DisallowedFollows* disallowed, std::optional<std::uint32_t> ignore,
                                const std::optional<base::BitSet>& filter) {
  DisallowedFollows out = disallowed != nullptr ? ignore_transparent_disallowed_follows(*disallowed, ignore)
                                                : DisallowedFollows{};
  if (!filter) return out;
  for (std::uint64_t t : filter->iter_ones()) {
    out.erase(static_cast<std::uint32_t>(t));
    for (auto& [key, row] : out) {
      if (t < row.len()) row.clear(t);
    }
  }
  for (auto it = out.begin(); it != out.end();) {
    it = it->second.is_empty() ? out.erase(it) : std::next(it);
  }
  return out;
}

std::optional<dwa_merge::LocalIdMapTerminalDwa> build_l2p_id_map_and_terminal_dwa_mode(
    const L2pIdentityInputs& in) {
  QUENLOR_INVARIANT(in.tokenizer != nullptr && in.vocab != nullptr && in.identity != nullptr,
                    "identity L2P build without inputs");
  const std::optional<base::BitSet> none;
  const DisallowedFollows follows =
      scope_follows(in.disallowed, in.ignore, in.boundary.terminal_filter ? *in.boundary.terminal_filter : none);
  const std::vector<std::uint32_t>& tsid = in.identity->tokenizer_states.original_to_internal;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
  for (std::uint32_t s = 0; s < in.initial.size() && s < tsid.size(); ++s) {
    if (in.initial[s] != 0 && tsid[s] != artifact::kUnmapped) reads.emplace_back(tsid[s], s);
  }
  std::sort(reads.begin(), reads.end());
  l2p_reference::Inputs l2p;
  l2p.label = in.label;
  l2p.tokenizer = in.tokenizer;
  l2p.vocab = in.vocab;
  l2p.mask = in.active;
  l2p.disallowed = &follows;
  l2p.ignore = in.ignore;
  l2p.flat = in.flat;
  l2p.fixed_maps = in.identity;
  l2p.fixed_reads = reads;
  std::optional<dwa_merge::LocalIdMapTerminalDwa> built = l2p_reference::build(l2p);
  if (built && in.boundary.owners != nullptr) {
    built->dwa = postprocess::filter_dwa_to_crossing_paths(built->dwa, *in.boundary.owners, in.boundary.start_component);
  }
  return built;
}

dwa_merge::LocalIdMapTerminalDwa build_scoped_boundary_id_map_and_terminal_dwa_with_filter(
    const ScopedBuildInputs& in) {
  QUENLOR_INVARIANT(in.tokenizer != nullptr && in.vocab != nullptr && in.scope != nullptr,
                    "scoped boundary build without inputs");
  const lexer::Tokenizer& tokenizer = *in.tokenizer;
  const BoundaryAnalysisScope& scope = *in.scope;
  if (in.context != nullptr) {
    QUENLOR_INVARIANT(in.context->tokenizer == &tokenizer, "boundary shared context tokenizer mismatch");
  }
  const bool debug = PartitionSettings::read().debug_scoped_boundary;
  if (debug) print_map("SCOPED_INPUT", scope.initial_domain.state_map);
  lexer::StateList resets = tokenizer.deterministic_reset_states();
  std::vector<std::uint32_t> sorted(resets.begin(), resets.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  QUENLOR_INVARIANT(sorted == *scope.reset_states,
                    "boundary analysis scope reset domain must match the current-link tokenizer: tokenizer " +
                        list(sorted) + ", scope " + list(*scope.reset_states));
  QUENLOR_INVARIANT(scope.initial_domain.raw_size() == tokenizer.num_states(),
                    "boundary analysis scope domain must cover the tokenizer states");

  FamilyBuildInputs family;
  family.tokenizer = &tokenizer;
  family.vocab = in.vocab;
  family.ignore = in.ignore;
  family.terminal_count = in.terminal_count;
  const DisallowedFollows none;
  family.disallowed = in.disallowed != nullptr ? in.disallowed : &none;
  family.flat = in.flat.empty() ? build_flat_transition_table(tokenizer)
                                : std::make_shared<const std::vector<std::uint32_t>>(in.flat.begin(), in.flat.end());
  family.global_max_length = &scope.initial_domain.state_map;
  // Byte sets per build: a cell shared by the shard jobs would be filled
  // under its lock by a job whose parallel work the others wait behind.
  family.scope = &scope;
  std::vector<std::uint8_t> mask = in.active;
  if (!mask.empty()) {
    mask.resize(in.terminal_count, 0);
    family.restricted_mask = std::span<const std::uint8_t>(mask);
  }
  TerminalDwaFamilies families = build_terminal_dwa_families_with_precomputed_global_max_length(family);
  if (debug) {
    if (families.l1) print_map("SCOPED_FAMILY name=l1", families.l1->id_map.tokenizer_states);
    if (families.l2p) print_map("SCOPED_FAMILY name=l2p", families.l2p->id_map.tokenizer_states);
  }
  std::vector<artifact::MappedArtifact<weighted_automata::DWA>> dwas =
      std::move(families).into_dwas("scoped boundary terminal family must be acyclic");
  QUENLOR_INVARIANT(!dwas.empty(), "scoped boundary build without a family");
  dwa_merge::LocalIdMapTerminalDwa out;
  out.profile = families.profile;
  const auto union_start = std::chrono::steady_clock::now();
  if (dwas.size() == 1) {
    out.dwa = std::move(dwas.front().artifact);
    out.id_map = std::move(dwas.front().id_map);
  } else {
    artifact::MappedArtifact<weighted_automata::DWA> joined =
        union_preserving_unmapped_states(std::move(dwas), "scoped boundary terminal-family union must be acyclic");
    out.dwa = std::move(joined.artifact);
    out.id_map = std::move(joined.id_map);
  }
  // One family needs the filter as much as a union does: its words need not
  // leave the start component either.
  if (scope.crossing_only) {
    out.dwa = postprocess::filter_dwa_to_crossing_paths(out.dwa, *scope.ownership->terminal_owners,
                                                        scope.start_component);
  }
  out.profile.merge_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - union_start).count();
  return out;
}

}  // namespace quenlor::terminal_dwa::scope
