// The parser stage. In modes 5 and 6 the run collapse with the family build
// after it and the token-cache prebuild run as one fork-join pair; the
// prebuild may publish its common id map, which the family build picks up
// (without waiting) to merge straight into the final coordinates. When the
// possible-matches map was still to come at launch, the prebuild's lane
// takes it if it has come by then; else the lane only makes the families'
// common map and hands it on, and the caller finishes the prebuild once the
// map arrives, publishing into the cell it gave the stage.
#include "compiler/static_compile/parser_stage.h"

#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "compiler/pool.h"
#include "compiler/switches.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler {
std::pair<InternalIdMap, runtime::TokenMaskCachePrebuild> finish_token_cache_prebuild(
    const InternalIdMap& family_map, const InternalIdMap& possible_matches, FinalCoordinateMapCell* publish_to,
    const artifact::Settings& settings) {
  InternalIdMap common = artifact::common_internal_id_map({&family_map, &possible_matches}, settings);
  common.materialize_deferred_vocab_singletons();
  const InternalIdMap* map = &common;
  if (publish_to != nullptr) {
    if (!publish_to->publish(std::move(common))) fail_internal_invariant("parser final ID map is published once");
    map = publish_to->get();
    common = InternalIdMap();
  }
  const auto& tokens = map->vocab_tokens;
  const std::uint64_t words = (tokens.original_to_internal.size() + 31) / 32;
  auto prebuild = runtime::TokenMaskCachePrebuild::build(tokens.original_to_internal, tokens.internal_to_originals,
                                                         words);
  return {std::move(common), std::move(prebuild)};
}

bool final_coordinate_publication_wanted(bool early_prebuild, bool final_merge, bool map_present, std::uint8_t mode,
                                         std::uint64_t tokenizer_states, std::uint64_t max_tokenizer_states) {
  return early_prebuild && final_merge && map_present && mode != 6 && tokenizer_states <= max_tokenizer_states;
}

CompileDagResult run_parser_stage(ParserStageInput input, const vocab::Vocab& vocab) {
  if (input.templates.retained_refusal) std::rethrow_exception(input.templates.retained_refusal);
  CompileDagResult out;
  out.waited_since_graph_start_ms = ms_since(input.graph_start);
  const glr::GLRTable& table = *input.templates.table;
  const glr::AnalyzedGrammar& analysis = *input.analysis.analysis;
  const parser_dwa::templates::Templates& templates = input.templates.templates;
  TerminalDwaFamilies& families = input.terminal.families;

  const auto collapse = [&] {
    const auto collapse_start = CompileClock::now();
    out.run_collapse = collapse_certified_terminal_runs(families, table, analysis, templates, input.settings,
                                                        input.parser_dwa);
    out.run_collapse_ms = ms_since(collapse_start);
    return true;
  };
  if (input.possible_matches_mode <= 4) {
    collapse();
  } else {
    const lexer::Tokenizer& tokenizer = *input.terminal.tokenizer.tokenizer;
    const bool early = input.settings.early_token_cache_prebuild;
    const std::uint64_t limit = input.settings.final_coordinate_merge_max_tokenizer_states;
    const bool final_merge = input.settings.parser_final_coordinate_merge;
    const bool arrived = input.compacted_possible_matches_id_map.has_value();
    const bool late = early && !arrived && input.take_late_map && input.hand_on_prebuild;
    const bool publish = final_coordinate_publication_wanted(early, final_merge, arrived || late,
                                                             input.possible_matches_mode, tokenizer.num_states(), limit);
    if (late && input.late_final_map == nullptr) fail_internal_invariant("a late prebuild has a final map cell");
    FinalCoordinateMapCell own_cell;
    FinalCoordinateMapCell* cell = !publish ? nullptr : late ? input.late_final_map : &own_cell;
    const bool parallel = !input.settings.macro_parallelism_disabled;
    // The collapse rewrites only the L2P family's automaton and the
    // prebuild reads only the families' id maps, so the prebuild runs
    // beside the collapse and the family build: its map is then published
    // while the collapse runs, for the family build to pick up, and the
    // second thread is free when the family build offers it a family.
    auto [parser_dwa, prebuild] = macro_join_decided(
        parallel, "parser_dwa_and_token_cache",
        [&] {
          collapse();
          const auto started = CompileClock::now();
          out.parser_dwa_started_ms = ms_since(input.graph_start);
          ParserDwaArtifact built = build_and_merge_parser_dwa_families(families, table, analysis, templates,
                                                                        tokenizer, vocab, cell,
                                                                        input.settings.profile_summary, parallel,
                                                                        input.parser_dwa, input.settings.artifact);
          out.parser_dwa_ms = ms_since(started);
          out.parser_dwa_finished_ms = ms_since(input.graph_start);
          return built;
        },
        [&] {
          std::optional<std::pair<InternalIdMap, runtime::TokenMaskCachePrebuild>> built;
          if (!early || (!arrived && !late)) return built;
          const auto started = CompileClock::now();
          std::optional<InternalIdMap> late_map;
          if (late) late_map = input.take_late_map();
          const InternalIdMap* matches = arrived ? &*input.compacted_possible_matches_id_map
                                         : late_map ? &*late_map
                                                    : nullptr;
          std::optional<InternalIdMap> merged;
          const InternalIdMap& family_map = common_terminal_family_id_map(families, merged, input.settings.artifact);
          if (matches != nullptr) {
            built = finish_token_cache_prebuild(family_map, *matches, cell, input.settings.artifact);
          } else {
            // Its own copy: the families move on with the stage's result.
            input.hand_on_prebuild({merged ? std::move(*merged) : family_map, publish});
          }
          out.token_cache_prebuild_ms = ms_since(started);
          return built;
        });
    out.parser_dwa = std::move(parser_dwa);
    if (prebuild && cell != nullptr) prebuild->first = cell->take();
    out.token_cache_prebuild = std::move(prebuild);
  }

  out.terminal = std::move(input.terminal);
  out.analysis = std::move(input.analysis);
  out.templates = std::move(input.templates);
  return out;
}

}  // namespace quenlor::compiler
