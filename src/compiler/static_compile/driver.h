// The compile graph of the static compile: two lanes (tokenizer, parser) and
// the stages they unlock (classification, terminal-DWA families, parser
// stage), run in one fork-join scope on the pool of the calling thread.
//
// Products travel through two join states and three result slots, each
// behind its own mutex. A stage is launched exactly once, by whichever
// producer delivers its last input; nothing waits on a condition, and the
// only blocking wait is the end of the scope. With macro parallelism
// disabled every job runs inline at the point it would be spawned: the
// tokenizer lane and all it starts, then the parser lane and all it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "compiler/static_compile/parser_lane.h"
#include "compiler/static_compile/parser_stage.h"
#include "compiler/static_compile/terminal_stage.h"
#include "compiler/static_compile/tokenizer_lane.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler::static_compile {

// Fixed before the scope and read by every job. `grammar` and `vocab` are
// borrowed for the whole graph.
struct DagInputs {
  const grammar::GrammarDef* grammar = nullptr;
  const vocab::Vocab* vocab = nullptr;
  glr::GlrTableConstruction construction = glr::GlrTableConstruction::ExperimentalCoreMerged;
  Clock::time_point compile_start;
  Clock::time_point graph_start;
  bool single_terminal = false;
  std::uint8_t possible_matches_mode = 5;
  bool coloring = false;
  bool inline_jobs = false;  // macro parallelism disabled
};

// The runtime tokenizer slot: one tokenizer serves compile and run time, so
// nothing is finished later and the slot only records that.
struct RuntimeTokenizerDagResult {
  double finish_ms = 0;
};

// The compile-DAG slot, as the finalization reads it: the parser stage's
// result and what the earlier stages carried to it. The tokenizer, the
// analysis and the table are shared handles; every other job has dropped
// its copy by the time the scope ends.
struct CompileDagResult {
  TokenizerDagLane tokenizer;
  AnalysisDagLane analysis;
  terminal_dwa::SharedFlatTable flat;
  ParserStageResult stage;
  double coloring_ms = 0;
  double classify_ms = 0;
  double classify_started_ms = 0, classify_finished_ms = 0;        // since the graph start
  double flat_global_started_ms = 0, flat_global_finished_ms = 0;  // since the compile start
  double terminal_build_ms = 0;
  double terminal_started_ms = 0, terminal_finished_ms = 0;  // since the graph start
};

struct DagOutputs {
  PossibleMatchesDagResult possible_matches;
  RuntimeTokenizerDagResult runtime_tokenizer;
  CompileDagResult result;
};

// Runs the graph to its end. A stop in any job is re-raised here once every
// other job has finished; an empty slot after the scope stops with
// "possible-matches task did not complete", "runtime tokenizer task did not
// complete" or "compile DAG did not produce a result".
DagOutputs run_compile_dag(const DagInputs& inputs);

}  // namespace quenlor::compiler::static_compile
