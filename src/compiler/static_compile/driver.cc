// The compile graph. Each job deposits its product under one join state's
// lock and then calls every launcher its product can complete; a launcher
// decides under the lock whether its stage's inputs are all there and
// whether the stage is still unlaunched, takes the inputs, releases the
// lock and only then runs the stage (spawned, or inline with macro
// parallelism disabled). So each stage starts exactly once, on the thread
// of its last producer, and the result does not depend on which producer
// that was.
//
// Only the prebuild and the finalization read the eager possible matches,
// so with parallel jobs they start either as soon as their inputs are there
// or when the terminal stage ends, beside the parser stage, by a rule on
// the vocabulary and on sizes (`eager_matches_start_early`). The parser
// stage's prebuild lane takes their map if it has come by then; else a job
// of its own finishes the prebuild once both the stage's share and the map
// are there, so the choice moves no byte. A stop that keeps the terminal
// stage from ending does not keep them from running: they are launched when
// the other jobs are over, so their stop still ranks before the stop that
// kept the stage from ending.
#include "compiler/static_compile/driver.h"

#include <iterator>
#include <optional>
#include <utility>

#include "compiler/static_compile/dag.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/terminal_dwa/l2p.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"

namespace quenlor::compiler {
namespace {

// Jobs by the order in which inline jobs run them; a compile's stop is
// that of the lowest job that stopped.
enum JobRank : std::uint32_t {
  kTokenizerLaneJob,
  kDeferredRuntimeFinishJob,
  kPlainPossibleMatchesJob,
  kFlatGlobalJob,
  kEagerPossibleMatchesJob,
  kParserLaneJob,
  kGlrTableJob,
  kColouringJob,
  kTemplatesJob,
  kClassifyJob,
  kTerminalStageJob,
  kParserStageJob,
  kTokenCachePrebuildJob,
};

// What each job builds, by rank: the text of an allocation failure that
// stops it. The exhausted-memory mark is process-wide, so under parallel
// jobs the stage named is the one that met the exhaustion first, not
// necessarily the one whose allocation used up the reserve.
constexpr const char* job_stage(JobRank rank) {
  switch (rank) {
    case kTokenizerLaneJob: return "the compile tokenizer";
    case kDeferredRuntimeFinishJob: return "the runtime tokenizer";
    case kPlainPossibleMatchesJob: return "the possible matches";
    case kFlatGlobalJob: return "the flat table";
    case kEagerPossibleMatchesJob: return "the possible matches";
    case kParserLaneJob: return "the parser analysis";
    case kGlrTableJob: return "the GLR table";
    case kColouringJob: return "the terminal colouring";
    case kTemplatesJob: return "the parser templates";
    case kClassifyJob: return "the terminal classification";
    case kTerminalStageJob: return "the terminal DWAs";
    case kParserStageJob: return "the parser DWA";
    // As when it ran inside the parser stage.
    case kTokenCachePrebuildJob: return "the parser DWA";
  }
  return "the compile";
}

constexpr const char* kTerminalPoisoned = "terminal DAG join state poisoned";
constexpr const char* kParserPoisoned = "parser DAG join state poisoned";
constexpr const char* kEagerMatchesPoisoned = "possible-matches inputs slot poisoned";
constexpr const char* kLatePrebuildPoisoned = "token-cache prebuild slot poisoned";

struct TerminalDagJoinState {
  std::optional<ClassifyDagLane> classify;
  std::optional<FlatGlobalDagLane> flat_global;
  std::optional<TerminalColoringResult> coloring;
  std::optional<TokenizerDagLane> tokenizer;
  std::optional<AnalysisDagLane> analysis;
  bool classify_launched = false;
  bool terminal_launched = false;
};

// The terminal stage's deposit, with the analysis lane it hands on to the
// parser stage and what the finalization needs of the earlier stages.
struct TerminalDeposit {
  TerminalDagResult terminal;
  AnalysisDagLane analysis;
  DagCarried carried;
};

struct CompileDagSlot {
  CompileDagResult result;
  DagCarried carried;
};

struct ParserDagJoinState {
  std::optional<TerminalDeposit> terminal;
  std::optional<TemplatesDagResult> templates;
  std::optional<artifact::InternalIdMap> possible_matches_id_map;
  // Left by a parser stage launched before the map arrived.
  std::optional<PendingTokenCachePrebuild> pending_prebuild;
  bool parser_launched = false;
  // The map went to a prebuild: the stage's own lane, or a job of its own.
  bool prebuild_launched = false;
};

// The eager possible matches' inputs, held from the flat table until they
// are spawned.
struct EagerMatchesInputs {
  std::shared_ptr<const lexer::Tokenizer> tokenizer;
  terminal_dwa::SharedFlatTable flat;
  std::shared_ptr<const terminal_dwa::FlatTransitionCacheCell> cache;
  // They build the vocabulary's ordered trie rather than find it cached.
  bool build_vocab_trie = false;
};

struct EagerMatchesSlot {
  std::optional<EagerMatchesInputs> inputs;
  std::optional<std::uint32_t> glr_states;  // once the GLR table is built
};

// Whether the eager possible matches held in `slot` start now rather than
// when the terminal stage ends; not while that cannot be told. Early when
// they build the vocabulary's ordered trie, which on the first compile
// against a vocabulary makes them the compile's longest job. Else early
// only once the GLR table is known to have at most the tokenizer's states.
// With a larger table the thread that builds it and the templates comes
// free in the middle of the terminal stage's family builds, which early
// matches would take it from, and the parser stage after that stage is long
// and mostly serial, with room for them beside it. With a smaller one (the
// JSON Schemas seen have at most 0.9 times the tokenizer's states) that
// thread is free while the terminal stage still works on one, and the short
// parser stage has no such room.
bool eager_matches_start_early(const EagerMatchesSlot& slot) {
  if (slot.inputs->build_vocab_trie) return true;
  return slot.glr_states && *slot.glr_states <= slot.inputs->tokenizer->num_states();
}

// A prebuild finished by its own job; its map is in the final map cell
// when it was published there.
struct LatePrebuild {
  std::pair<artifact::InternalIdMap, runtime::TokenMaskCachePrebuild> built;
  bool published = false;
  double ms = 0;
};

class CompileGraph {
 public:
  explicit CompileGraph(const DagInputs& in) : in_(in), scope_(in.inline_jobs) {}

  DagOutputs run() {
    // The waiting thread takes the job spawned last first and a worker
    // steals the other: the tokenizer lane, which the classification and
    // the terminal stage wait for long after the grammar analysis is
    // there, is spawned last so that it starts at once rather than when a
    // worker wakes. Inline jobs keep the tokenizer lane first.
    if (in_.inline_jobs) {
      spawn(kTokenizerLaneJob, [this] { tokenizer_lane(); });
      spawn(kParserLaneJob, [this] { parser_lane(); });
    } else {
      spawn(kParserLaneJob, [this] { parser_lane(); });
      spawn(kTokenizerLaneJob, [this] { tokenizer_lane(); });
    }
    scope_.drain();
    // Still held only when a stop kept the terminal stage from ending. A
    // failure to spawn them must not hide the stop held.
    try {
      if (launch_eager_possible_matches(false)) scope_.drain();
    } catch (...) {
      scope_.wait();
      throw;
    }
    scope_.wait();

    DagOutputs out;
    out.possible_matches = take(possible_matches_, "possible-matches result slot poisoned",
                                "possible-matches task did not complete");
    out.runtime_tokenizer = take(runtime_tokenizer_, "runtime tokenizer result slot poisoned",
                                 "runtime tokenizer task did not complete");
    CompileDagSlot slot = take(result_, "compile DAG result slot poisoned", "compile DAG did not produce a result");
    out.result = std::move(slot.result);
    out.carried = std::move(slot.carried);
    std::optional<LatePrebuild> late =
        late_prebuild_.with(kLatePrebuildPoisoned, [](std::optional<LatePrebuild>& v) { return std::exchange(v, std::nullopt); });
    if (late) {
      if (late->published) late->built.first = final_map_.take();
      out.result.token_cache_prebuild = std::move(late->built);
      out.result.token_cache_prebuild_ms += late->ms;
    }
    return out;
  }

 private:
  template <typename T>
  static T take(GuardedCell<std::optional<T>>& slot, const char* poisoned, const char* missing) {
    std::optional<T> value = slot.with(poisoned, [](std::optional<T>& v) { return std::exchange(v, std::nullopt); });
    if (!value) fail_internal_invariant(missing);
    return std::move(*value);
  }

  // Spawns `job` into the scope; an allocation failure it stops on names
  // its stage.
  template <typename F>
  void spawn(JobRank rank, F&& job) {
    scope_.spawn(rank, [stage = job_stage(rank), job = std::forward<F>(job)]() mutable {
      memory::naming_allocation_stage(stage, job);
    });
  }

  // ---- Tokenizer lane.

  void tokenizer_lane() {
    TokenizerLaneOutput out = run_static_tokenizer_lane({.grammar = in_.grammar,
                                                         .vocab = in_.vocab,
                                                         .plan = in_.plan,
                                                         .local_plan = in_.local_plan,
                                                         .residual_exprs = in_.residual_exprs,
                                                         .single_terminal = in_.single_terminal,
                                                         .adaptive_mode = 2,
                                                         .graph_start = in_.graph_start,
                                                         .settings = in_.settings->static_compile,
                                                         .tokenizer = in_.settings->tokenizer});
    const std::shared_ptr<const lexer::Tokenizer> tokenizer = out.lane.tokenizer;
    // The flat table, the byte sets and the partitions' analyses read every
    // state of this tokenizer (partition-local tokenizers come on top): past
    // their limit it is refused now, before any of them.
    if (!in_.single_terminal) {
      terminal_dwa::check_static_tokenizer_states(tokenizer->num_states(),
                                                  in_.settings->tokenizer.static_tokenizer_max_states);
    }
    if (out.pending) {
      // Only the finalization reads the runtime tokenizer: it is finished
      // beside the analyses.
      spawn(kDeferredRuntimeFinishJob, [this, pending = std::move(*out.pending)]() mutable {
        RuntimeTokenizerDagResult finished = run_deferred_runtime_finish_job(std::move(pending));
        runtime_tokenizer_.with("runtime tokenizer result slot poisoned",
                                [&](std::optional<RuntimeTokenizerDagResult>& slot) { slot = std::move(finished); });
      });
    } else {
      runtime_tokenizer_.with("runtime tokenizer result slot poisoned",
                              [&](std::optional<RuntimeTokenizerDagResult>& slot) { slot = std::move(out.runtime); });
    }
    const bool eager = out.possible_matches == PossibleMatchesForm::kEager;
    if (!eager) {
      spawn(kPlainPossibleMatchesJob, [this, tokenizer] {
        finish_possible_matches(
            run_plain_possible_matches_job(*tokenizer, *in_.vocab, in_.compile_start, in_.single_terminal,
                                           *in_.settings));
      });
    }
    spawn(kFlatGlobalJob, [this, tokenizer, eager, quotient = out.lane.quotient] {
      flat_and_global_job(tokenizer, eager, quotient);
    });
    terminal_.with(kTerminalPoisoned, [&](TerminalDagJoinState& s) { s.tokenizer = std::move(out.lane); });
    launch_classify_if_ready();
    launch_terminal_if_ready();
  }

  void flat_and_global_job(const std::shared_ptr<const lexer::Tokenizer>& tokenizer, bool eager,
                           const std::optional<artifact::ManyToOneIdMap>& quotient) {
    SpawnEagerPossibleMatches spawn_eager;
    if (eager) {
      spawn_eager = [this, tokenizer](terminal_dwa::SharedFlatTable flat,
                                      std::shared_ptr<const terminal_dwa::FlatTransitionCacheCell> cache) {
        const bool build_vocab_trie = !runtime::artifact::ordered_vocab_trie_artifacts_cached(*in_.vocab);
        eager_matches_.with(kEagerMatchesPoisoned, [&](EagerMatchesSlot& slot) {
          slot.inputs = EagerMatchesInputs{tokenizer, std::move(flat), std::move(cache), build_vocab_trie};
        });
        // Inline jobs keep their order: the possible matches come here.
        launch_eager_possible_matches(!in_.inline_jobs);
      };
    }
    FlatGlobalDagLane lane =
        run_flat_and_global_job(tokenizer, *in_.vocab, in_.compile_start,
                                in_.settings->static_compile.profile_summary_set, spawn_eager, in_.terminal_dwa,
                                quotient);
    terminal_.with(kTerminalPoisoned, [&](TerminalDagJoinState& s) { s.flat_global = std::move(lane); });
    launch_terminal_if_ready();
  }

  // Spawns the eager possible matches once their inputs are there, with
  // `early_only` only when they start early (which waits for the GLR table
  // unless they build the vocabulary's trie); false when nothing was spawned.
  bool launch_eager_possible_matches(bool early_only) {
    std::optional<EagerMatchesInputs> taken =
        eager_matches_.with(kEagerMatchesPoisoned, [&](EagerMatchesSlot& slot) -> std::optional<EagerMatchesInputs> {
          if (!slot.inputs || (early_only && !eager_matches_start_early(slot))) return std::nullopt;
          return std::exchange(slot.inputs, std::nullopt);
        });
    if (!taken) return false;
    spawn(kEagerPossibleMatchesJob, [this, taken = std::move(*taken)] {
      finish_possible_matches(run_eager_possible_matches_job(*taken.tokenizer, taken.flat, *in_.vocab,
                                                             in_.compile_start, *in_.settings, taken.cache.get()));
    });
    return true;
  }

  void finish_possible_matches(PossibleMatchesDagResult result) {
    if (result.early_compacted_id_map) {
      parser_.with(kParserPoisoned, [&](ParserDagJoinState& s) {
        s.possible_matches_id_map = std::move(result.early_compacted_id_map);
      });
      result.early_compacted_id_map.reset();
      launch_late_prebuild_if_ready();
    }
    possible_matches_.with("possible-matches result slot poisoned",
                           [&](std::optional<PossibleMatchesDagResult>& slot) { slot = std::move(result); });
  }

  // ---- Parser lane.

  void parser_lane() {
    AnalyzedGrammarJob analyzed = analyze_grammar_job(*in_.grammar, {});
    spawn(kGlrTableJob, [this, analysis = analyzed.analysis] { glr_table_job(analysis); });
    AnalysisDagLane lane = compute_analysis_dag_lane(analyzed, in_.graph_start);
    terminal_.with(kTerminalPoisoned, [&](TerminalDagJoinState& s) { s.analysis = std::move(lane); });
    launch_classify_if_ready();
    launch_terminal_if_ready();
  }

  void glr_table_job(const std::shared_ptr<const glr::AnalyzedGrammar>& analysis) {
    GlrTableJob table_job = build_glr_table_job(*analysis, in_.construction, in_.compile_start,
                                                  in_.settings->static_compile.stop_after_glr_table,
                                                  in_.settings->transforms.glr);
    if (in_.table_handover != nullptr) {
      in_.table_handover->offer({analysis, in_.construction, kStaticTableAllowsCompact, in_.settings->transforms.glr,
                                 table_job.table});
    }
    // Spawned before the templates, which this thread then takes first.
    eager_matches_.with(kEagerMatchesPoisoned,
                        [&](EagerMatchesSlot& slot) { slot.glr_states = table_job.table->num_states; });
    launch_eager_possible_matches(true);
    if (in_.coloring) {
      // A planned terminal keeps a colour of its own whether or not its
      // synthesized tokenizer serves the compile.
      spawn(kColouringJob, [this, table = table_job.table,
                                   isolated = colouring_isolated_terminals(*analysis, in_.synthetic_terminals)] {
        TerminalColoringResult coloring = run_colouring_job(*table, isolated);
        terminal_.with(kTerminalPoisoned, [&](TerminalDagJoinState& s) { s.coloring = std::move(coloring); });
        launch_terminal_if_ready();
      });
    }
    spawn(kTemplatesJob, [this, analysis, table_job = std::move(table_job)] {
      TemplatesDagResult templates = run_templates_job(table_job.table, *analysis, table_job, in_.compile_start,
                                                       in_.settings->static_compile.profile_summary,
                                                       in_.settings->parser_dwa.templates);
      parser_.with(kParserPoisoned, [&](ParserDagJoinState& s) { s.templates = std::move(templates); });
      launch_parser_if_ready();
    });
  }

  // ---- Launchers.

  void launch_classify_if_ready() {
    struct Taken {
      std::shared_ptr<const lexer::Tokenizer> tokenizer;
      std::shared_ptr<const terminal_dwa::DisallowedFollows> disallowed;
    };
    std::optional<Taken> taken = terminal_.with(kTerminalPoisoned, [](TerminalDagJoinState& s) -> std::optional<Taken> {
      if (s.classify_launched || !s.tokenizer || !s.analysis) return std::nullopt;
      s.classify_launched = true;
      return Taken{s.tokenizer->tokenizer, s.analysis->disallowed_follows};
    });
    if (!taken) return;
    spawn(kClassifyJob, [this, taken = std::move(*taken)] {
      ClassifyDagLane lane = run_classify_stage(*taken.tokenizer, *in_.grammar, *taken.disallowed, in_.graph_start,
                                               in_.settings->static_compile.profile_summary_set,
                                               in_.terminal_dwa.l2p.core);
      terminal_.with(kTerminalPoisoned, [&](TerminalDagJoinState& s) { s.classify = std::move(lane); });
      launch_terminal_if_ready();
    });
  }

  void launch_terminal_if_ready() {
    struct Taken {
      TerminalStageInputs inputs;
      AnalysisDagLane analysis;
      double coloring_ms = 0;
    };
    std::optional<Taken> taken = terminal_.with(kTerminalPoisoned, [this](TerminalDagJoinState& s) -> std::optional<Taken> {
      if (s.terminal_launched || !s.classify || !s.flat_global || !s.tokenizer || !s.analysis) return std::nullopt;
      if (in_.coloring && !s.coloring) return std::nullopt;
      s.terminal_launched = true;
      Taken t;
      t.inputs.tokenizer = std::move(*s.tokenizer);
      t.inputs.flat_global = std::move(*s.flat_global);
      t.inputs.analysis = s.analysis->analysis;
      t.inputs.disallowed = s.analysis->disallowed_follows;
      t.inputs.classify = std::move(*s.classify);
      if (s.coloring) {
        t.inputs.coloring = std::move(s.coloring->coloring);
        t.coloring_ms = s.coloring->coloring_ms;
      }
      t.inputs.coloring_switch = in_.coloring;
      t.analysis = std::move(*s.analysis);
      s.tokenizer.reset();
      s.flat_global.reset();
      s.classify.reset();
      s.coloring.reset();
      s.analysis.reset();
      return t;
    });
    if (!taken) return;
    spawn(kTerminalStageJob, [this, taken = std::move(*taken)]() mutable {
      TerminalDeposit deposit;
      DagCarried& carried = deposit.carried;
      carried.flat = taken.inputs.flat_global.flat;
      carried.flat_global_started_ms = taken.inputs.flat_global.start_ms;
      carried.flat_global_finished_ms = taken.inputs.flat_global.end_ms;
      carried.classify_ms = taken.inputs.classify.classify_ms;
      carried.classify_started_ms = taken.inputs.classify.wait_ms;
      carried.classify_finished_ms = taken.inputs.classify.end_ms;
      carried.coloring_ms = taken.coloring_ms;
      deposit.analysis = std::move(taken.analysis);
      deposit.terminal = run_terminal_dwa_stage(std::move(taken.inputs), *in_.grammar, *in_.vocab, in_.graph_start,
                                                 in_.terminal_dwa);
      // Late or not yet told: spawned first, so that a free thread takes
      // them while this one goes on with the parser stage.
      launch_eager_possible_matches(false);
      parser_.with(kParserPoisoned, [&](ParserDagJoinState& s) { s.terminal = std::move(deposit); });
      launch_parser_if_ready();
    });
  }

  void launch_parser_if_ready() {
    struct Taken {
      TerminalDeposit terminal;
      TemplatesDagResult templates;
      std::optional<artifact::InternalIdMap> possible_matches_id_map;
    };
    std::optional<Taken> taken = parser_.with(kParserPoisoned, [](ParserDagJoinState& s) -> std::optional<Taken> {
      if (s.parser_launched || !s.terminal || !s.templates) return std::nullopt;
      s.parser_launched = true;
      Taken t{std::move(*s.terminal), std::move(*s.templates), std::move(s.possible_matches_id_map)};
      s.terminal.reset();
      s.templates.reset();
      s.possible_matches_id_map.reset();
      return t;
    });
    if (!taken) return;
    spawn(kParserStageJob, [this, taken = std::move(*taken)]() mutable { parser_stage(std::move(taken.terminal),
                                                                            std::move(taken.templates),
                                                                            std::move(taken.possible_matches_id_map)); });
  }

  void parser_stage(TerminalDeposit deposit, TemplatesDagResult templates,
                    std::optional<artifact::InternalIdMap> possible_matches_id_map) {
    // Once the terminal stage has ended: a grammar it refuses never pays
    // for the template parser, which beside that stage raised the peak of
    // such a refusal by a sixth (1,800 keywords).
    prepare_template_parser_ahead(templates, *deposit.analysis.analysis,
                                  static_cast<std::uint32_t>(in_.grammar->terminals.size()),
                                  in_.grammar->ignore_terminal, in_.start_nullable_after,
                                  in_.settings->parser_dwa.templates,
                                  in_.settings->static_compile.macro_parallelism_disabled);
    ParserStageInput input;
    input.terminal = std::move(deposit.terminal);
    input.analysis = std::move(deposit.analysis);
    input.templates = std::move(templates);
    if (!possible_matches_id_map) {
      input.take_late_map = [this] {
        return parser_.with(kParserPoisoned, [](ParserDagJoinState& s) -> std::optional<artifact::InternalIdMap> {
          if (s.prebuild_launched || !s.possible_matches_id_map) return std::nullopt;
          s.prebuild_launched = true;
          return std::exchange(s.possible_matches_id_map, std::nullopt);
        });
      };
      input.hand_on_prebuild = [this](PendingTokenCachePrebuild pending) {
        parser_.with(kParserPoisoned, [&](ParserDagJoinState& s) { s.pending_prebuild = std::move(pending); });
        launch_late_prebuild_if_ready();
      };
      input.late_final_map = &final_map_;
    }
    input.compacted_possible_matches_id_map = std::move(possible_matches_id_map);
    input.possible_matches_mode = in_.possible_matches_mode;
    input.graph_start = in_.graph_start;
    input.settings = in_.settings->static_compile;
    input.parser_dwa = in_.settings->parser_dwa;
    CompileDagSlot slot{run_parser_stage(std::move(input), *in_.vocab), std::move(deposit.carried)};
    result_.with("compile DAG result poisoned",
                 [&](std::optional<CompileDagSlot>& value) { value = std::move(slot); });
  }

  // The prebuild a parser stage left, once the possible-matches map is
  // there too.
  void launch_late_prebuild_if_ready() {
    struct Taken {
      PendingTokenCachePrebuild pending;
      artifact::InternalIdMap possible_matches;
    };
    std::optional<Taken> taken = parser_.with(kParserPoisoned, [](ParserDagJoinState& s) -> std::optional<Taken> {
      if (s.prebuild_launched || !s.pending_prebuild || !s.possible_matches_id_map) return std::nullopt;
      s.prebuild_launched = true;
      Taken t{std::move(*s.pending_prebuild), std::move(*s.possible_matches_id_map)};
      s.pending_prebuild.reset();
      s.possible_matches_id_map.reset();
      return t;
    });
    if (!taken) return;
    spawn(kTokenCachePrebuildJob, [this, taken = std::move(*taken)] {
      const auto started = CompileClock::now();
      LatePrebuild late{finish_token_cache_prebuild(taken.pending.family_map, taken.possible_matches,
                                                    taken.pending.publish ? &final_map_ : nullptr,
                                                    in_.settings->static_compile.artifact),
                        taken.pending.publish, 0};
      late.ms = ms_since(started);
      late_prebuild_.with(kLatePrebuildPoisoned, [&](std::optional<LatePrebuild>& slot) { slot = std::move(late); });
    });
  }

  const DagInputs& in_;
  GuardedCell<TerminalDagJoinState> terminal_;
  GuardedCell<ParserDagJoinState> parser_;
  GuardedCell<std::optional<CompileDagSlot>> result_;
  GuardedCell<std::optional<RuntimeTokenizerDagResult>> runtime_tokenizer_;
  GuardedCell<std::optional<PossibleMatchesDagResult>> possible_matches_;
  GuardedCell<EagerMatchesSlot> eager_matches_;
  GuardedCell<std::optional<LatePrebuild>> late_prebuild_;
  // Where a late prebuild publishes the final map for the family build;
  // written once, read without a lock.
  FinalCoordinateMapCell final_map_;
  // Last: destroyed first, so its destructor's wait ends every job before
  // the cells they write go away.
  CompileScope scope_;
};

}  // namespace

DagOutputs run_compile_dag(const DagInputs& inputs) {
  CompileGraph graph(inputs);
  return graph.run();
}

}  // namespace quenlor::compiler
