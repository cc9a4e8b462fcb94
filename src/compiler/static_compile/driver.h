// The compile graph of the static compile: two lanes (tokenizer, parser) and
// the stages they unlock (classification, terminal-DWA families, parser
// stage), run in one fork-join scope on the pool of the calling thread.
//
// Products travel through two join states and a few result slots, each
// behind its own mutex. A stage is launched exactly once, by whichever
// producer delivers its last input; nothing waits on a condition, and the
// only blocking wait is the end of the scope (with one more round when a
// stop kept the terminal stage from launching the eager possible matches).
// With macro parallelism disabled every job runs inline at the point it
// would be spawned: the tokenizer lane and all it starts, then the parser
// lane and all it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "compiler/dynamic_compile/table_handover.h"
#include "compiler/static_compile/parser_lane.h"
#include "compiler/static_compile/parser_stage.h"
#include "compiler/static_compile/terminal_stage.h"
#include "compiler/static_compile/tokenizer_lane.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler {

// Fixed before the scope and read by every job. `grammar` and `vocab` are
// borrowed for the whole graph.
struct DagInputs {
  const Settings* settings = nullptr;  // the compile entry's, never null in a run
  const grammar::GrammarDef* grammar = nullptr;
  const vocab::Vocab* vocab = nullptr;
  glr::GlrTableConstruction construction = glr::GlrTableConstruction::ExperimentalCoreMerged;
  CompileClock::time_point compile_start;
  CompileClock::time_point graph_start;
  bool single_terminal = false;
  std::uint8_t possible_matches_mode = 5;
  bool coloring = false;
  bool inline_jobs = false;  // macro parallelism disabled
  // The terminal-DWA rooms' tables, read with the entry's settings: the flat
  // table, the global state map and the family build take them.
  terminal_dwa::PartitionBuildSettings terminal_dwa;
  // The synthetic tokenizer plan and the partition-local plan made from it,
  // both optional; the plan's changed terminals (empty without one) keep
  // colours of their own whichever tokenizer serves.
  const SyntheticTokenizerPlan* plan = nullptr;
  std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan> local_plan;
  std::span<const std::uint32_t> synthetic_terminals;
  // The tokenizer lane's residual road expressions, when already factored.
  std::shared_ptr<const std::vector<lexer::Expr>> residual_exprs;
  // Whether the entry sets a nullable start on the finished constraint
  // (set_composition_start_nullable), which widens its template parser's
  // completion and finish: the load budget counts them widened.
  bool start_nullable_after = false;
  // The entry's handover this compile claimed, or null: the table job offers
  // its table there for a second try after a refusal.
  GlrTableHandover* table_handover = nullptr;
};

// What the earlier stages carry past the parser stage for the finalization:
// the compile flat transition table and their times.
struct DagCarried {
  terminal_dwa::SharedFlatTable flat;
  double coloring_ms = 0;
  double classify_ms = 0;
  double classify_started_ms = 0, classify_finished_ms = 0;        // since the graph start
  double flat_global_started_ms = 0, flat_global_finished_ms = 0;  // since the compile start
};

struct DagOutputs {
  PossibleMatchesDagResult possible_matches;
  RuntimeTokenizerDagResult runtime_tokenizer;
  // The tokenizer, the analysis and the table in it are shared handles that
  // no job holds any more.
  CompileDagResult result;
  DagCarried carried;
};

// Runs the graph to its end. A stop in any job is re-raised here once every
// other job has finished; an empty slot after the scope stops with
// "possible-matches task did not complete", "runtime tokenizer task did not
// complete" or "compile DAG did not produce a result".
DagOutputs run_compile_dag(const DagInputs& inputs);

}  // namespace quenlor::compiler
