// The query jobs of the boundary terminal-DWA build: the scoped build on the
// input as given, the single job with its terminal-support filter, and the
// tiled jobs whose per-tile outputs are merged and minimized.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>

#include <tbb/parallel_for.h>

#include "compiler/switches.h"
#include "compiler/boundary/crossing/query_view.h"
#include "compiler/boundary/crossing/query_terminals.h"
#include "compiler/boundary/crossing/terminal_summary.h"
#include "compiler/boundary/crossing/accepted_pairs.h"
#include "compiler/boundary/walk/walk.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/dwa_merge/merge.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::compiler::boundary_walk {
namespace {

using Clock = std::chrono::steady_clock;
using terminal_dwa::scope::BoundaryAnalysisScope;
using terminal_dwa::scope::ScopedBoundarySharedContext;

std::shared_ptr<const std::vector<std::uint32_t>> flat_table_of(const BoundaryTerminalDwaInput& input) {
  if (input.flat_table) return input.flat_table;
  return terminal_dwa::build_flat_transition_table(*input.tokenizer);
}

// The identity build's inputs: the input over `scope` with `flat`.
terminal_dwa::ScopedIdentityInputs identity_inputs(const BoundaryTerminalDwaInput& input,
                                                  std::shared_ptr<const std::vector<std::uint32_t>> flat,
                                                  const BoundaryAnalysisScope& scope) {
  terminal_dwa::ScopedIdentityInputs in;
  in.tokenizer = input.tokenizer;
  in.vocab = input.vocab;
  in.ignore = input.ignore_terminal;
  in.grammar_terminals = input.terminal_count;
  in.disallowed = input.disallowed;
  in.flat_table = std::move(flat);
  in.scope = &scope;
  return in;
}

BoundaryWalkOutput single_job(const BoundaryTerminalDwaInput& input, const ScopedBoundarySharedContext* context,
                              bool terminal_support, bool identity) {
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
      if (input.settings.profile_boundary) {
        std::fprintf(stderr,
                     "[quenlor/profile][boundary_query_terminals] component=%u tokens=%zu terminals=%zu kept=%zu "
                     "work=%llu ms=%.3f\n",
                     input.scope->start_component, input.vocab->size(), terminals.size(),
                     static_cast<std::size_t>(std::count(terminals.begin(), terminals.end(), true)),
                     static_cast<unsigned long long>(support->work), ms_since(start));
      }
      filter = std::move(terminals);
    }
  }
  const double setup = ms_since(start);
  BoundaryWalkOutput out = build_boundary_terminal_dwa_on_view_policy(input, context, filter, identity);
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

BoundaryWalkOutput finalize_scoped_terminal_output(
    const vocab::Vocab& vocab, const BoundaryAnalysisScope& scope, dwa_merge::LocalIdMapTerminalDwa build,
    const std::optional<terminal_dwa::NativeMinimizationFixedPoint>& certificate, Clock::time_point build_start,
    double setup_ms, const BoundarySettings& settings) {
  const bool minimize_first = settings.summarize_after_min;
  FinalizedDwa done;
  if (certificate && settings.reuse_native_minimum.on) {
    // The build is already minimal: no second minimization.
    std::optional<FinalizedDwa> reference;
    if (settings.reuse_native_minimum.validate) {
      reference = finalize_boundary_terminal_dwa(build.dwa, build.id_map, minimize_first, settings);
    }
    if (certificate->root_support) {
      if (settings.validate_certified_root_support) {
        QUENLOR_INVARIANT(constraint_compose::accepted_weight_support(build.dwa) == *certificate->root_support,
                          "certified root support changed correlated output weights");
      }
      done.tokens = boundary_terminal_summary::project_accepted_tokens(*certificate->root_support, build.id_map);
    } else {
      done.tokens = accepted_tokens(build.dwa, build.id_map, settings);
    }
    done.dwa = done.tokens.empty() ? weighted_automata::DWA() : std::move(build.dwa);
    if (reference) {
      QUENLOR_INVARIANT(reference->tokens == done.tokens, "native minimum changed original accepted token IDs");
      QUENLOR_INVARIANT(reference->dwa.start_state == done.dwa.start_state,
                        "native minimum changed the start state: " + std::to_string(done.dwa.start_state) + " against " +
                            std::to_string(reference->dwa.start_state));
      QUENLOR_INVARIANT(reference->dwa.states == done.dwa.states,
                        "native fixed-point certificate did not preserve exact graph");
      std::fprintf(stderr, "[quenlor/validate][reuse_native_minimum] exact_graph=true tokens=%zu\n", vocab.size());
    }
  } else {
    done = finalize_boundary_terminal_dwa(std::move(build.dwa), build.id_map, minimize_first, settings);
  }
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
  p.build_ms = ms_since(build_start);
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
                                                              const std::optional<std::vector<bool>>& filter,
                                                              bool identity) {
  QUENLOR_INVARIANT(input.tokenizer != nullptr && input.vocab != nullptr && input.scope != nullptr,
                    "boundary terminal-DWA build without inputs");
  const Clock::time_point start = Clock::now();
  const std::shared_ptr<const std::vector<std::uint32_t>> flat = flat_table_of(input);
  const double setup = ms_since(start);
  const Clock::time_point build_start = Clock::now();
  if (identity) {
    if (std::optional<terminal_dwa::ScopedIdentityBuild> built =
            terminal_dwa::build_scoped_boundary_identity_with_certificate(identity_inputs(input, flat, *input.scope))) {
      return finalize_scoped_terminal_output(*input.vocab, *input.scope, std::move(built->output), built->certificate,
                                             build_start, setup, input.settings);
    }
  }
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
  return finalize_scoped_terminal_output(*input.vocab, *input.scope, std::move(build), std::nullopt, build_start,
                                         setup, input.settings);
}

std::optional<BoundaryWalkOutput> build_boundary_terminal_dwa_query_jobs(const BoundaryTerminalDwaInput& input,
                                                                        const ScopedBoundarySharedContext* context,
                                                                        std::optional<std::uint64_t> tile_size,
                                                                        bool terminal_support, bool identity) {
  const Clock::time_point start = Clock::now();
  const vocab::Vocab& vocab = *input.vocab;
  bool tiled = tile_size && *tile_size > 0 && input.scope->crossing_only && vocab.size() <= kMaxTiledTokens;
  for (std::size_t i = 0; tiled && i < vocab.entries().size(); ++i) tiled = !vocab.entries().bytes_at(i).empty();
  if (!tiled) return single_job(input, context, terminal_support, identity);
  const std::vector<vocab::Vocab> tiles = query_tiles(vocab, *tile_size);
  if (tiles.size() < 2 || tiles.size() > kMaxQueryTiles) return single_job(input, context, terminal_support, identity);

  BoundaryTerminalDwaInput shared = input;
  shared.flat_table = flat_table_of(input);
  std::vector<std::optional<BoundaryWalkOutput>> outputs(tiles.size());
  const bool profile = input.settings.profile_boundary;
  fork_safe::parallel_for(std::size_t{0}, tiles.size(), [&](std::size_t k) {
    const Clock::time_point tile_start = Clock::now();
    BoundaryTerminalDwaInput tile = shared;
    tile.vocab = &tiles[k];
    // Only crossing readings are kept, so an initial state from which no
    // prefix of the tile's tokens can cross reads nothing in this tile.
    const BoundaryAnalysisScope& scope = *input.scope;
    std::optional<BoundaryAnalysisScope> narrowed;
    if (const std::optional<terminal_dwa::scope::CrossingPrefixSeedSupport> seeds =
            terminal_dwa::scope::crossing_prefix_seed_support(*input.tokenizer, tiles[k], *shared.flat_table,
                                                              *scope.ownership->terminal_owners,
                                                              scope.start_component)) {
      narrowed = scope.intersect_initial_support(seeds->support);
    }
    if (narrowed) tile.scope = &*narrowed;
    outputs[k] = build_boundary_terminal_dwa_query(tile, context, std::nullopt, terminal_support, true, identity);
    if (profile && outputs[k]) {
      std::fprintf(stderr, "[quenlor/profile][boundary_query_tile] component=%u tokens=%zu initial=%zu ms=%.3f\n",
                   scope.start_component, tiles[k].size(), tile.scope->initial_domain.count(),
                   ms_since(tile_start));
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
  const double merge_ms = ms_since(merge_start);
  BoundaryWalkOutput out;
  out.dwa = std::move(merged.artifact);
  out.id_map = std::move(merged.id_map);
  BoundaryWalkProfile& p = out.profile;
  p.accepted_token_count = accepted_tokens(out.dwa, out.id_map, input.settings).size();
  p.model_token_count = p.walk_token_count = vocab.size();
  p.initial_state_count = input.scope->initial_domain.count();
  p.reset_state_count = input.scope->reset_states->size();
  p.state_class_count = out.id_map.num_tsids();
  p.token_class_count = out.id_map.num_internal_tokens();
  p.build_ms = ms_since(start);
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

namespace {

// Back to the joined tokenizer: each scope state takes the class of its view
// state (`to_view`, one entry per joined state); every other state is
// unmapped. A scope state without a view state is an invariant failure.
void map_back(artifact::InternalIdMap& map, const BoundaryAnalysisScope& scope,
              std::span<const std::uint32_t> to_view, const char* message) {
  const std::vector<std::uint32_t>& view_classes = map.tokenizer_states.original_to_internal;
  const std::vector<bool>& mask = *scope.initial_domain.mask;
  std::vector<std::uint32_t> forward(mask.size(), artifact::kUnmapped);
  for (std::size_t s = 0; s < mask.size(); ++s) {
    if (!mask[s]) continue;
    QUENLOR_INVARIANT(s < to_view.size() && to_view[s] < view_classes.size(), message);
    forward[s] = view_classes[to_view[s]];
  }
  map.tokenizer_states = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::move(forward), static_cast<std::uint32_t>(map.num_tsids()));
}

dwa_merge::LocalIdMapTerminalDwa local(const BoundaryWalkOutput& out) {
  dwa_merge::LocalIdMapTerminalDwa r;
  r.dwa = out.dwa;
  r.id_map = out.id_map;
  return r;
}

// The "[quenlor/profile][boundary_query_view]" line of a query on a view.
void print_query_view_profile(std::uint32_t component, std::uint32_t raw_states, std::size_t view_states,
                              const boundary_query_view::FootprintCounts& counts, double materialize_ms,
                              double compile_ms) {
  std::fprintf(stderr,
               "[quenlor/profile][boundary_query_view] component=%u raw_states=%u view_states=%zu first_states=%llu "
               "reset_states=%llu steps=%llu footprint_ms=%.3f materialize_ms=%.3f compile_ms=%.3f\n",
               component, raw_states, view_states, static_cast<unsigned long long>(counts.first_states),
               static_cast<unsigned long long>(counts.reset_states), static_cast<unsigned long long>(counts.steps),
               counts.footprint_ms, materialize_ms, compile_ms);
}

// A build made on a view (`view_states` states), taken back to the joined
// tokenizer: the scope states through `to_view` (see map_back), every other
// state into one fresh class, which must be proved dead; the view's
// footprint and materialization count as set-up. False, with `out` half
// rewritten, when the fresh class is not proved dead: the caller then takes
// another road.
bool adopt_view_build(BoundaryWalkOutput& out, const BoundaryTerminalDwaInput& input,
                      std::span<const std::uint32_t> to_view, const char* unmapped_message, std::size_t view_states,
                      const boundary_query_view::FootprintCounts& counts, double materialize_ms) {
  const BoundaryAnalysisScope& scope = *input.scope;
  const auto classes = static_cast<std::uint32_t>(out.id_map.num_tsids());
  map_back(out.id_map, scope, to_view, unmapped_message);
  if (!proves_fresh_dead_class(out.dwa, classes, input.settings.root_support_bound)) return false;
  out.id_map.tokenizer_states = std::move(out.id_map.tokenizer_states).fill_unmapped_with_new_class();
  out.profile.setup_ms += counts.footprint_ms + materialize_ms;
  out.profile.initial_state_count = scope.initial_domain.count();
  if (input.settings.profile_boundary) {
    print_query_view_profile(scope.start_component, input.tokenizer->num_states(), view_states, counts,
                             materialize_ms, out.profile.build_ms);
  }
  return true;
}

// The plain view, or the factored one from the flat-table footprint first.
std::optional<boundary_query_view::QueryView> query_view_of(const BoundaryTerminalDwaInput& input) {
  const BoundaryAnalysisScope& scope = *input.scope;
  if (input.flat_table && input.settings.factored_query_view.on) {
    std::optional<boundary_query_view::QueryFootprint> footprint =
        boundary_query_view::fast::footprint(*input.tokenizer, *input.vocab, scope, *input.flat_table);
    std::optional<boundary_query_view::QueryView> view;
    if (footprint) view = boundary_query_view::view_of(*input.tokenizer, scope, *footprint);
    if (view) {
      if (input.settings.factored_query_view.validate) {
        const std::optional<boundary_query_view::QueryView> plain =
            boundary_query_view::prepare(*input.tokenizer, *input.vocab, scope);
        QUENLOR_INVARIANT(plain.has_value(), "factored query view changed reference eligibility");
        QUENLOR_INVARIANT(plain->view.to_view == view->view.to_view &&
                              *plain->scope.initial_domain.mask == *view->scope.initial_domain.mask &&
                              *plain->scope.reset_states == *view->scope.reset_states &&
                              plain->counts.first_states == view->counts.first_states &&
                              plain->counts.reset_states == view->counts.reset_states &&
                              plain->counts.steps == view->counts.steps,
                          "factored query view differs from the plain view");
        std::fprintf(stderr, "[quenlor/validate][factored_query_view] exact=true states=%u\n",
                     view->view.view.num_states());
      }
      return view;
    }
  }
  return boundary_query_view::prepare(*input.tokenizer, *input.vocab, scope);
}

}  // namespace

std::optional<BoundaryWalkOutput> build_boundary_terminal_dwa_query_reference(const BoundaryTerminalDwaInput& input,
                                                                             const ScopedBoundarySharedContext* context,
                                                                             std::optional<std::uint64_t> tile_size,
                                                                             bool terminal_support, bool query_view,
                                                                             bool identity) {
  if (!query_view) return build_boundary_terminal_dwa_query_jobs(input, context, tile_size, terminal_support, identity);
  std::optional<boundary_query_view::QueryView> view = query_view_of(input);
  if (!view) return build_boundary_terminal_dwa_query_jobs(input, context, tile_size, terminal_support, identity);
  BoundaryTerminalDwaInput reduced = input;
  reduced.tokenizer = &view->view.view;
  reduced.scope = &view->scope;
  reduced.flat_table = nullptr;
  std::optional<BoundaryWalkOutput> out =
      build_boundary_terminal_dwa_query_jobs(reduced, nullptr, tile_size, terminal_support, identity);
  if (!out) return std::nullopt;
  if (!adopt_view_build(*out, input, view->view.to_view, "a scope state has no query view index",
                        view->view.view.num_states(), view->counts, view->materialize_ms)) {
    return build_boundary_terminal_dwa_on_view_policy(input, context, std::nullopt, false);
  }
  if (input.settings.query_view.validate) {
    const BoundaryWalkOutput plain = build_boundary_terminal_dwa_on_view_policy(input, context, std::nullopt, false);
    const std::optional<terminal_dwa::terminal_dwa_equivalence::Mismatch> mismatch =
        terminal_dwa::terminal_dwa_equivalence::compare(local(*out), local(plain));
    QUENLOR_INVARIANT(!mismatch, "query observation view changed original-coordinate terminal language: " +
                                     (mismatch ? mismatch->display() : std::string()));
    std::fprintf(stderr, "[quenlor/validate][boundary_query_view] component=%u exact=true\n",
                 input.scope->start_component);
  }
  return out;
}

namespace {

// The borrowed query: nothing whenever a step gives nothing, the fresh
// class is not proven dead, or the validation's reference gives nothing.
std::optional<BoundaryWalkOutput> borrowed_query(const BoundaryTerminalDwaInput& input,
                                                 const ScopedBoundarySharedContext* context,
                                                 bool terminal_support) {
  const BoundaryAnalysisScope& scope = *input.scope;
  std::optional<boundary_query_view::QueryFootprint> footprint =
      boundary_query_view::fast::footprint(*input.tokenizer, *input.vocab, scope, *input.flat_table);
  if (!footprint) return std::nullopt;
  const boundary_query_view::FootprintCounts counts = footprint->counts;
  const Clock::time_point materialize_start = Clock::now();
  std::optional<boundary_query_view::BorrowedQuery> borrowed =
      boundary_query_view::prepare_borrowed(*input.tokenizer, scope, std::move(*footprint));
  if (!borrowed) return std::nullopt;
  const double materialize_ms = ms_since(materialize_start);
  const Clock::time_point build_start = Clock::now();
  std::optional<terminal_dwa::ScopedIdentityBuild> built =
      terminal_dwa::build_scoped_boundary_borrowed_identity_with_certificate(
          identity_inputs(input, input.flat_table, borrowed->scope), borrowed->raw_to_view, borrowed->view_to_raw);
  if (!built) return std::nullopt;
  BoundaryWalkOutput out = finalize_scoped_terminal_output(*input.vocab, borrowed->scope, std::move(built->output),
                                                           built->certificate, build_start, 0, input.settings);
  if (!adopt_view_build(out, input, borrowed->raw_to_view, "a scope state has no borrowed view index",
                        borrowed->view_to_raw.size(), counts, materialize_ms)) {
    return std::nullopt;
  }
  if (input.settings.borrowed_query.validate) {
    // Untiled, as the borrowed build is: merging tiles joins state classes
    // that the identity build keeps apart, so a tiled reference reads the
    // same language through other maps.
    const std::optional<BoundaryWalkOutput> reference =
        build_boundary_terminal_dwa_query_reference(input, context, std::nullopt, terminal_support, true, true);
    if (!reference) return std::nullopt;
    const auto same_map = [](const artifact::ManyToOneIdMap& a, const artifact::ManyToOneIdMap& b) {
      return a.original_to_internal == b.original_to_internal && a.internal_to_originals == b.internal_to_originals &&
             a.representative_original_ids == b.representative_original_ids;
    };
    QUENLOR_INVARIANT(out.dwa.start_state == reference->dwa.start_state && out.dwa.states == reference->dwa.states,
                      "borrowed query changed the reference terminal graph");
    QUENLOR_INVARIANT(same_map(out.id_map.tokenizer_states, reference->id_map.tokenizer_states) &&
                          same_map(out.id_map.vocab_tokens, reference->id_map.vocab_tokens),
                      "borrowed query changed the reference id maps");
    std::fprintf(stderr, "[quenlor/validate][borrowed_query] exact_graph=true exact_maps=true tokens=%zu\n",
                 input.vocab->size());
  }
  return out;
}

}  // namespace

std::optional<BoundaryWalkOutput> build_boundary_terminal_dwa_query(const BoundaryTerminalDwaInput& input,
                                                                   const ScopedBoundarySharedContext* context,
                                                                   std::optional<std::uint64_t> tile_size,
                                                                   bool terminal_support, bool query_view,
                                                                   bool identity) {
  if (query_view && identity && input.settings.borrowed_query.on && input.flat_table) {
    if (std::optional<BoundaryWalkOutput> out = borrowed_query(input, context, terminal_support)) {
      return out;
    }
  }
  return build_boundary_terminal_dwa_query_reference(input, context, tile_size, terminal_support, query_view,
                                                     identity);
}

}  // namespace quenlor::compiler::boundary_walk
