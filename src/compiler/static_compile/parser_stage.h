// The parser stage, last of the static compile graph: collapses certified
// terminal runs in the terminal families and, in the possible-matches modes
// that build the parser DWA inside the graph (5 and 6), builds and merges
// the parser-DWA families. Beside the collapse and the build the
// internal-token mask caches are prebuilt in the final id space when the
// possible-matches map has come by then; else the stage makes only the
// families' share and the caller finishes the prebuild once the map comes.
//
// The stage is a plain function: the driver launches it once both the
// terminal families and the templates have arrived and stores its result.
// Ownership: the families and templates are moved in and handed on in the
// result; the tokenizer, analysis and table stay shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "compiler/static_compile/parser_families.h"
#include "compiler/static_compile/parser_lane.h"
#include "compiler/static_compile/terminal_stage.h"
#include "compiler/static_compile/terminal_run_collapse.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/token_masks/token_mask_prebuild.h"

namespace quenlor::compiler {

// What a stage launched before the possible-matches map arrived leaves for
// the prebuild, which the caller finishes once the map comes: the families'
// common map, and whether the result goes to the late final map cell.
struct PendingTokenCachePrebuild {
  InternalIdMap family_map;
  bool publish = false;
};

struct ParserStageInput {
  // Its families are collapsed and handed on in the result.
  TerminalDagResult terminal;
  AnalysisDagLane analysis;
  TemplatesDagResult templates;
  // The compacted possible-matches id map, when it arrived before launch.
  std::optional<InternalIdMap> compacted_possible_matches_id_map;
  // For a map still to come (all three set, or none): the prebuild's lane
  // takes the map through `take_late_map` when it has arrived by then, else
  // hands its share of the prebuild on through `hand_on_prebuild`; the
  // family build looks for a published final map in `late_final_map`,
  // which the caller keeps past the stage and the prebuild it finishes.
  std::function<std::optional<InternalIdMap>()> take_late_map;
  std::function<void(PendingTokenCachePrebuild)> hand_on_prebuild;
  FinalCoordinateMapCell* late_final_map = nullptr;
  std::uint8_t possible_matches_mode = 5;
  CompileClock::time_point graph_start;
  // The compile's static switches; publication into the final id map needs
  // a compile tokenizer of at most `final_coordinate_merge_max_tokenizer_states`.
  StaticCompileSettings settings;
  // The compile's parser-DWA tables, for the run collapse and the families.
  ParserDwaSettings parser_dwa;
};

// What the driver finds in the compile-DAG slot.
struct CompileDagResult {
  TerminalDagResult terminal;  // families after the run collapse
  AnalysisDagLane analysis;
  TemplatesDagResult templates;  // the table, templates, commit templates, characterizations
  TerminalRunCollapseReport run_collapse;
  // Modes 5 and 6 only.
  std::optional<ParserDwaArtifact> parser_dwa;
  // The common id map of families and possible matches with the caches
  // prebuilt from its tokens (modes 5 and 6, prebuild on, map arrived;
  // with a late prebuild the caller fills it).
  std::optional<std::pair<InternalIdMap, runtime::TokenMaskCachePrebuild>> token_cache_prebuild;
  double run_collapse_ms = 0;
  double waited_since_graph_start_ms = 0;  // graph start to the stage's start
  double parser_dwa_ms = 0;
  double token_cache_prebuild_ms = 0;
  // Since the graph start; zero outside modes 5 and 6.
  double parser_dwa_started_ms = 0, parser_dwa_finished_ms = 0;
};

// Whether the prebuild publishes its map for the family merge: prebuild
// and final coordinate merge on, the map present (or to come, for a late
// prebuild), mode not 6, and the tokenizer within the state limit.
bool final_coordinate_publication_wanted(bool early_prebuild, bool final_merge, bool map_present,
                                         std::uint8_t mode, std::uint64_t tokenizer_states,
                                         std::uint64_t max_tokenizer_states);

// Runs the stage; the compile tokenizer, the analysis and the table must be
// present.
CompileDagResult run_parser_stage(ParserStageInput input, const vocab::Vocab& vocab);

// The prebuild from the families' common map and the possible matches':
// their common map and the caches built from its tokens. With `publish_to`
// the map is published there first and the pair's map is left empty, for
// the caller to take back from the cell once the family build is over.
std::pair<InternalIdMap, runtime::TokenMaskCachePrebuild> finish_token_cache_prebuild(
    const InternalIdMap& family_map, const InternalIdMap& possible_matches, FinalCoordinateMapCell* publish_to,
    const artifact::Settings& settings);

}  // namespace quenlor::compiler
