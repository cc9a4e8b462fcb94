#include "compiler/composition/constraint_compose_publish.h"

#include <optional>

#include "compiler/composition/constraint_compose_leaves.h"
#include "quenlor/artifact/equiv_types.h"
#include "quenlor/invariant/diagnostics.h"

namespace quenlor::compiler::constraint_compose {
namespace {

using boundary_transfer::template_program::CompiledClassedProgram;
using weighted_automata::DWA;

// The first PUSH label in state order, then label order.
std::optional<std::string> push_label_error(const DWA& dwa) {
  for (std::size_t s = 0; s < dwa.states.size(); ++s) {
    weighted_automata::DwaTransitionEntries entries = dwa.states[s].transitions.entries();
    while (std::optional<weighted_automata::DwaEntry> entry = entries.next()) {
      if (entry->label < 0) {
        return "runtime boundary parser DWA contains negative/PUSH label " + std::to_string(entry->label) +
               " at state " + std::to_string(s);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

SignedShardPublishStats signed_shard_stats(const CompiledClassedProgram& compiled) {
  SignedShardPublishStats stats;
  stats.templates_ms = compiled.templates_ms;
  stats.materialize_ms = compiled.prepare_ms + compiled.normalize_ms;
  stats.normalize_ms = compiled.rest_ms;
  stats.terms = compiled.terms;
  stats.parser_states = compiled.dwa.states.size();
  stats.parser_trans = compiled.dwa.num_transitions();
  return stats;
}

Expected<PublishedShard, std::string> publish_signed_shard(boundary_walk::BuiltBoundaryShardWalk walk,
                                                           CompiledClassedProgram compiled,
                                                           std::span<const std::uint32_t> leaf_first_states,
                                                           std::span<const std::uint32_t> leaf_state_counts,
                                                           bool profile) {
  const SignedShardPublishStats stats = signed_shard_stats(compiled);
  return publish_signed_boundary_shard_work(std::move(walk), std::move(compiled.dwa), stats, leaf_first_states,
                                            leaf_state_counts, profile);
}

std::optional<std::string> unmapped_leaf_state(const boundary_walk::BuiltBoundaryShardWalk& walk,
                                               std::span<const std::uint32_t> leaf_first_states,
                                               std::span<const std::uint32_t> leaf_state_counts) {
  const std::vector<std::uint32_t>& shard_tsid = walk.output.id_map.tokenizer_states.original_to_internal;
  for (std::size_t leaf = 0; leaf < leaf_first_states.size() && leaf < leaf_state_counts.size(); ++leaf) {
    for (std::uint32_t local = 0; local < leaf_state_counts[leaf]; ++local) {
      const std::uint64_t merged = std::uint64_t{leaf_first_states[leaf]} + local;
      if (merged >= shard_tsid.size() || shard_tsid[merged] == artifact::kUnmapped) {
        return "walk boundary shard " + std::to_string(walk.start_component) + " scoped state (component " +
               std::to_string(leaf) + ", local " + std::to_string(local) + ") has no TSID (merged " +
               std::to_string(merged) + ")";
      }
    }
  }
  return std::nullopt;
}

Expected<PublishedShard, std::string> publish_signed_boundary_shard_work(
    boundary_walk::BuiltBoundaryShardWalk walk, DWA parser_dwa, SignedShardPublishStats stats,
    std::span<const std::uint32_t> leaf_first_states, std::span<const std::uint32_t> leaf_state_counts, bool profile) {
  if (std::optional<std::string> error = push_label_error(parser_dwa)) return Unexpected(std::move(*error));
  const std::uint32_t start = walk.start_component;
  if (profile) {
    diag::line(
        "[quenlor/profile][constraint_signed_shard_publish] start_component=%u terms=%llu parser_states=%llu "
        "parser_trans=%llu templates_ms=%.3f materialize_ms=%.3f normalize_ms=%.3f",
        start, static_cast<unsigned long long>(stats.terms), static_cast<unsigned long long>(stats.parser_states),
        static_cast<unsigned long long>(stats.parser_trans), stats.templates_ms, stats.materialize_ms,
        stats.normalize_ms);
  }
  if (leaf_first_states.size() != leaf_state_counts.size()) {
    return Unexpected("walk boundary shard " + std::to_string(start) + " tokenizer layout mismatch: " +
                      std::to_string(leaf_first_states.size()) + " offsets vs " +
                      std::to_string(leaf_state_counts.size()) + " components");
  }
  if (std::optional<std::string> unmapped = unmapped_leaf_state(walk, leaf_first_states, leaf_state_counts)) {
    return Unexpected(std::move(*unmapped));
  }
  artifact::InternalIdMap& map = walk.output.id_map;
  const std::vector<std::uint32_t>& shard_tsid = map.tokenizer_states.original_to_internal;
  std::vector<std::uint32_t> tsids;
  for (std::size_t leaf = 0; leaf < leaf_first_states.size(); ++leaf) {
    for (std::uint32_t local = 0; local < leaf_state_counts[leaf]; ++local) {
      tsids.push_back(shard_tsid[std::uint64_t{leaf_first_states[leaf]} + local]);
    }
  }
  map.materialize_deferred_vocab_singletons();

  auto parser = std::make_shared<runtime::SegmentedBoundaryParser>();
  parser->recursive_parser_dwa = std::move(parser_dwa);
  parser->tokenizer_state_to_tsid = std::move(tsids);
  parser->internal_token_to_originals = std::move(map.vocab_tokens.internal_to_originals);
  PublishedStaticBoundaryShard shard;
  shard.candidate_tokens = std::make_shared<const std::vector<std::uint32_t>>(walk.tokens.begin(), walk.tokens.end());
  shard.parser = std::move(parser);
  shard.start_component = start;
  return PublishedShard{std::move(shard), stats};
}

}  // namespace quenlor::compiler::constraint_compose
