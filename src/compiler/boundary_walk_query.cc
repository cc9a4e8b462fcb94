// The query jobs of the boundary terminal-DWA build: the scoped build on the
// input as given, the single job with its terminal-support filter, and the
// tiled jobs whose per-tile outputs are merged and minimized.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include <tbb/parallel_for.h>

#include "compiler/boundary_env.h"
#include "compiler/boundary_query_terminals.h"
#include "compiler/boundary_walk.h"
#include "quenlor/dwa_merge/merge.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::compiler::boundary_walk {
namespace {

using Clock = std::chrono::steady_clock;
using terminal_dwa::scope::BoundaryAnalysisScope;
using terminal_dwa::scope::ScopedBoundarySharedContext;

double query_ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::shared_ptr<const std::vector<std::uint32_t>> flat_table_of(const BoundaryTerminalDwaInput& input) {
  if (input.flat_table) return input.flat_table;
  return terminal_dwa::build_flat_transition_table(*input.tokenizer);
}

BoundaryWalkOutput single_job(const BoundaryTerminalDwaInput& input, const ScopedBoundarySharedContext* context,
                              bool terminal_support) {
  const Clock::time_point start = Clock::now();
  std::optional<std::vector<bool>> filter;
  if (terminal_support) {
    if (std::optional<boundary_query_terminals::QueryTerminalSupport> support = boundary_query_terminals::query_support(
            *input.tokenizer, *input.vocab, *input.scope->initial_domain.mask)) {
      std::vector<bool>& terminals = support->terminals;
      if (input.ignore_terminal && *input.ignore_terminal < terminals.size()) terminals[*input.ignore_terminal] = true;
      if (input.follow_transparent) {
        for (std::uint64_t t : input.follow_transparent->iter_ones()) {
          if (t < terminals.size()) terminals[t] = true;
        }
      }
      if (boundary_env::profile_boundary()) {
        std::fprintf(stderr,
                     "[quenlor/profile][boundary_query_terminals] component=%u tokens=%zu terminals=%zu kept=%zu "
                     "work=%llu ms=%.3f\n",
                     input.scope->start_component, input.vocab->size(), terminals.size(),
                     static_cast<std::size_t>(std::count(terminals.begin(), terminals.end(), true)),
                     static_cast<unsigned long long>(support->work), query_ms_since(start));
      }
      filter = std::move(terminals);
    }
  }
  const double setup = query_ms_since(start);
  BoundaryWalkOutput out = build_boundary_terminal_dwa_on_view_policy(input, context, filter);
  out.profile.setup_ms += setup;
  return out;
}

// The tiles: per character type (ascending), tokens by bytes then id, cut
// into runs of `size`.
std::vector<vocab::Vocab> query_tiles(const vocab::Vocab& vocab, std::uint64_t size) {
  std::map<std::uint32_t, std::vector<std::pair<vocab::TokenId, std::string_view>>> groups;
  vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
    groups[terminal_dwa::classify_vocab_char_type(bytes)].emplace_back(id, bytes);
  });
  std::vector<vocab::Vocab> tiles;
  for (auto& [type, tokens] : groups) {
    std::sort(tokens.begin(), tokens.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
    for (std::size_t at = 0; at < tokens.size(); at += size) {
      std::vector<std::pair<vocab::TokenId, std::string>> pairs;
      for (std::size_t i = at; i < std::min<std::size_t>(tokens.size(), at + size); ++i) {
        pairs.emplace_back(tokens[i].first, std::string(tokens[i].second));
      }
      tiles.push_back(vocab::Vocab::create(std::move(pairs)));
    }
  }
  return tiles;
}

}  // namespace

BoundaryWalkOutput finalize_scoped_terminal_output(const vocab::Vocab& vocab, const BoundaryAnalysisScope& scope,
                                                   dwa_merge::LocalIdMapTerminalDwa build, Clock::time_point build_start,
                                                   double setup_ms) {
  FinalizedDwa done = finalize_boundary_terminal_dwa(std::move(build.dwa), build.id_map, boundary_env::summarize_after_min());
  BoundaryWalkOutput out;
  out.dwa = std::move(done.dwa);
  out.id_map = std::move(build.id_map);
  bool covers = done.tokens.size() == vocab.size();
  for (std::size_t i = 0; covers && i < vocab.entries().size(); ++i) covers = done.tokens.contains(vocab.entries().id_at(i));
  BoundaryWalkProfile& p = out.profile;
  p.model_token_count = p.walk_token_count = vocab.size();
  p.initial_state_count = scope.initial_domain.count();
  p.reset_state_count = scope.reset_states->size();
  p.state_class_count = out.id_map.num_tsids();
  p.token_class_count = out.id_map.num_internal_tokens();
  p.accepted_token_count = done.tokens.size();
  p.setup_ms = setup_ms;
  p.build_ms = query_ms_since(build_start);
  // The id-map, terminal-DWA, compaction, total and merge phases; the
  // minimization counts in the second and the fourth.
  const dwa_merge::TerminalDwaPhaseProfile& f = build.profile;
  p.family_ms[0] = f.id_map_ms;
  p.family_ms[1] = f.terminal_dwa_ms + done.minimize_ms;
  p.family_ms[2] = f.compact_ms;
  p.family_ms[3] = f.partition_ms + done.minimize_ms;
  p.family_ms[4] = f.merge_ms;
  p.covers_vocabulary = covers;
  return out;
}

BoundaryWalkOutput build_boundary_terminal_dwa_on_view_policy(const BoundaryTerminalDwaInput& input,
                                                              const ScopedBoundarySharedContext* context,
                                                              const std::optional<std::vector<bool>>& filter) {
  QUENLOR_INVARIANT(input.tokenizer != nullptr && input.vocab != nullptr && input.scope != nullptr,
                    "boundary terminal-DWA build without inputs");
  const Clock::time_point start = Clock::now();
  const std::shared_ptr<const std::vector<std::uint32_t>> flat = flat_table_of(input);
  const double setup = query_ms_since(start);
  const Clock::time_point build_start = Clock::now();
  terminal_dwa::scope::ScopedBuildInputs in;
  in.tokenizer = input.tokenizer;
  in.vocab = input.vocab;
  in.terminal_count = input.terminal_count;
  in.ignore = input.ignore_terminal;
  in.disallowed = input.disallowed;
  in.flat = *flat;
  in.scope = input.scope;
  in.context = context;
  if (filter) {
    in.active.assign(input.terminal_count, 0);
    for (std::size_t t = 0; t < filter->size() && t < in.active.size(); ++t) in.active[t] = (*filter)[t] ? 1 : 0;
  }
  dwa_merge::LocalIdMapTerminalDwa build = terminal_dwa::scope::build_scoped_boundary_id_map_and_terminal_dwa_with_filter(in);
  return finalize_scoped_terminal_output(*input.vocab, *input.scope, std::move(build), build_start, setup);
}

std::optional<BoundaryWalkOutput> build_boundary_terminal_dwa_query_jobs(const BoundaryTerminalDwaInput& input,
                                                                        const ScopedBoundarySharedContext* context,
                                                                        std::optional<std::uint64_t> tile_size,
                                                                        bool terminal_support) {
  const Clock::time_point start = Clock::now();
  const vocab::Vocab& vocab = *input.vocab;
  bool tiled = tile_size && *tile_size > 0 && !input.scope->crossing_only && vocab.size() <= kMaxTiledTokens;
  for (std::size_t i = 0; tiled && i < vocab.entries().size(); ++i) tiled = !vocab.entries().bytes_at(i).empty();
  if (!tiled) return single_job(input, context, terminal_support);
  const std::vector<vocab::Vocab> tiles = query_tiles(vocab, *tile_size);
  if (tiles.size() < 2 || tiles.size() > kMaxQueryTiles) return single_job(input, context, terminal_support);

  BoundaryTerminalDwaInput shared = input;
  shared.flat_table = flat_table_of(input);
  std::vector<std::optional<BoundaryWalkOutput>> outputs(tiles.size());
  const bool profile = boundary_env::profile_boundary();
  tbb::parallel_for(std::size_t{0}, tiles.size(), [&](std::size_t k) {
    const Clock::time_point tile_start = Clock::now();
    BoundaryTerminalDwaInput tile = shared;
    tile.vocab = &tiles[k];
    // Tiles only serve scopes that need no crossing, so every initial state
    // keeps its readings: the scope is not narrowed by crossing seeds.
    outputs[k] = build_boundary_terminal_dwa_query_jobs(tile, context, std::nullopt, terminal_support);
    if (profile && outputs[k]) {
      std::fprintf(stderr, "[quenlor/profile][boundary_query_tile] component=%u tokens=%zu initial=%zu ms=%.3f\n",
                   input.scope->start_component, tiles[k].size(), input.scope->initial_domain.count(),
                   query_ms_since(tile_start));
    }
  });
  std::vector<artifact::MappedArtifact<weighted_automata::DWA>> mapped;
  double family_ms[5] = {0, 0, 0, 0, 0};
  for (std::optional<BoundaryWalkOutput>& out : outputs) {
    if (!out) return std::nullopt;
    for (int i = 0; i < 5; ++i) family_ms[i] += out->profile.family_ms[i];
    mapped.push_back({std::move(out->dwa), std::move(out->id_map)});
  }
  const Clock::time_point merge_start = Clock::now();
  artifact::MappedArtifact<weighted_automata::DWA> merged =
      dwa_merge::merge_mapped_dwas(std::move(mapped), input.tokenizer->num_states(), vocab.max_token_id());
  merged.artifact = weighted_automata::minimize_acyclic_owned(std::move(merged.artifact));
  const double merge_ms = query_ms_since(merge_start);
  BoundaryWalkOutput out;
  out.dwa = std::move(merged.artifact);
  out.id_map = std::move(merged.id_map);
  BoundaryWalkProfile& p = out.profile;
  p.accepted_token_count = accepted_tokens(out.dwa, out.id_map).size();
  p.model_token_count = p.walk_token_count = vocab.size();
  p.initial_state_count = input.scope->initial_domain.count();
  p.reset_state_count = input.scope->reset_states->size();
  p.state_class_count = out.id_map.num_tsids();
  p.token_class_count = out.id_map.num_internal_tokens();
  p.build_ms = query_ms_since(start);
  std::copy(std::begin(family_ms), std::end(family_ms), std::begin(p.family_ms));
  p.covers_vocabulary = false;
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][boundary_query_tiles] component=%u groups=%zu tokens=%zu size=%llu merge_ms=%.3f "
                 "total_ms=%.3f states=%zu transitions=%zu\n",
                 input.scope->start_component, tiles.size(), vocab.size(), static_cast<unsigned long long>(*tile_size),
                 merge_ms, p.build_ms, out.dwa.states.size(), out.dwa.num_transitions());
  }
  return out;
}

}  // namespace quenlor::compiler::boundary_walk
