// The static compile against the dynamic one: on small grammars of several
// shapes the static constraint's masks, acceptance, forced tokens and commit
// errors equal the dynamic compile's at every prefix of accepted texts and
// along random walks, and every mask equals the trial-commit reference.
// Then the graph's own behaviour: every possible-matches mode, inline and
// parallel jobs, stops inside the graph, concurrent compiles and a compile
// started from another pool's worker.
#include <gtest/gtest.h>

#include <cstdint>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/import/source_import.h"
#include "compiler/static_compile/dag.h"
#include "compiler/static_compile/static_compile.h"
#include "compiler/tests/static_shapes.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/state/constraint_state.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/tests/lockstep_walk.h"

namespace quenlor::compiler {
namespace {

using runtime::Constraint;
using runtime::ConstraintState;
namespace lockstep = runtime::lockstep;
using test_support::ScopedEnv;
using lockstep::fill;
using lockstep::Words;

using static_shapes::Case;
using static_shapes::cases;
using static_shapes::lower_source;
using static_shapes::vocab_pairs;

std::shared_ptr<const Constraint> with_ends(Constraint c, const std::vector<std::uint32_t>& ends) {
  if (!ends.empty()) {
    auto ended = Constraint::with_end_tokens(std::move(c), ends);
    if (!ended) throw std::runtime_error(ended.error().display());
    c = std::move(*ended);
  }
  return std::make_shared<const Constraint>(std::move(c));
}

std::shared_ptr<const Constraint> compile_static(const std::string& source, const vocab::Vocab& vocab,
                                                 const std::vector<std::uint32_t>& ends = {}) {
  return with_ends(compile_owned_with_table_construction(lower_source(source), vocab,
                                                         glr::GlrTableConstruction::ExperimentalCoreMerged),
                   ends);
}

std::shared_ptr<const Constraint> compile_dynamic(const std::string& source, const vocab::Vocab& vocab,
                                                  const std::vector<std::uint32_t>& ends = {}) {
  auto compiled = compile_dynamic_owned_impl(lower_source(source), vocab,
                                             glr::GlrTableConstruction::ExperimentalCoreMerged, true,
                                             runtime::DynamicParserBackend::Ordinary);
  if (!compiled) throw std::runtime_error(compiled.error().display());
  return with_ends(*compiled->shared_constraint(0), ends);
}

// Both states at one point of a walk: equal answers, and the static mask
// equal to the reference.
void expect_same(const ConstraintState& st, const ConstraintState& dy, const std::string& where) {
  lockstep::expect_same(st, dy, where);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(lockstep::fill(st), lockstep::reference_mask(st, runtime::mask_len(st.constraint()))) << where;
}

// Accepted texts byte by byte (through single-byte tokens where the
// vocabulary has them, else whole-text commits), then random walks.
void check_equivalent(const Case& c, const vocab::Vocab& vocab, const std::vector<std::uint32_t>& ends,
                      std::uint64_t seed) {
  const auto st_c = compile_static(c.source, vocab, ends);
  const auto dy_c = compile_dynamic(c.source, vocab, ends);
  ASSERT_EQ(st_c->runtime_backend, runtime::ConstraintRuntimeBackend::Static);
  ASSERT_EQ(dy_c->runtime_backend, runtime::ConstraintRuntimeBackend::Dynamic);
  // The equivalence checks and the fallbacks of the static road read it.
  ASSERT_TRUE(st_c->dynamic_tables.dynamic_mask_vocab.initialized());
  const std::string name = std::string(c.name) + (ends.empty() ? "" : " +end");

  for (const std::string& text : c.accepted) {
    ConstraintState st = runtime::start(st_c);
    ConstraintState dy = runtime::start(dy_c);
    lockstep::text_in_lockstep(st, dy, text, name, expect_same);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(st.is_accepting()) << name << " \"" << text << "\"";
  }

  std::mt19937_64 rng(seed);
  lockstep::walks_in_lockstep(st_c, dy_c, vocab_pairs(), {.walks = 12, .steps = 14, .extra = ends}, rng, name,
                              expect_same);
}

class StaticCompile : public ::testing::TestWithParam<Case> {};

TEST_P(StaticCompile, EqualsDynamicCompileAndReference) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  check_equivalent(GetParam(), vocab, {}, 1);
  if (::testing::Test::HasFatalFailure()) return;
  check_equivalent(GetParam(), vocab, {300}, 2);
}

INSTANTIATE_TEST_SUITE_P(Shapes, StaticCompile, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every mode of reconciliation and compaction gives the same masks, with
// the graph's jobs inline and in parallel.
TEST(StaticCompileGraph, EveryPossibleMatchesModeInlineAndParallel) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  for (const char* inline_jobs : {"1", "0"}) {
    ScopedEnv macro("QUENLOR_DISABLE_MACRO_PARALLELISM", inline_jobs);
    for (int mode : {0, 1, 2, 3, 4, 5, 6}) {
      const char* values[] = {"term", "term_compact", "preparser", "parser_compact", "both", "parser_only",
                              "parser_pm_compact"};
      ScopedEnv pm("QUENLOR_DWA_PM_MODE", values[mode]);
      for (const Case& c : {cases()[1], cases()[2]}) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode) + " inline " + inline_jobs);
        check_equivalent(c, vocab, {300}, 10 + mode);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(StaticCompileGraph, SwitchesThatChangeNoMask) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  const std::vector<std::pair<const char*, const char*>> runs = {
      {"QUENLOR_TERMINAL_COLORING", "1"},
      {"QUENLOR_REUSE_COMPILE_FLAT_TRANSITIONS", "0"},
      {"QUENLOR_COMPACT_POSSIBLE_MATCHES_BEFORE_RECONCILE", "0"},
      {"QUENLOR_EAGER_POSSIBLE_MATCHES", "0"},
      {"QUENLOR_EARLY_TOKEN_CACHE_PREBUILD", "0"},
  };
  for (const auto& [name, value] : runs) {
    ScopedEnv set(name, value);
    SCOPED_TRACE(std::string(name) + "=" + value);
    check_equivalent(cases()[2], vocab, {}, 30);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A selected plan's structural pair serves the compile: the analyses read
// the synthesized tokenizer (or, with the token-quotient compile off, the
// full one through the pair's quotient) while the constraint runs the full
// tokenizer, and the masks stay the dynamic compile's. Its terminal gets a
// colour of its own.
TEST(StaticCompileGraph, SelectedSyntheticPlanKeepsTheMasks) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  const Case bounded{"bounded", "start: NAME (\",\" NAME)*\nNAME: /[a-z]{1,300}/", {"ab,aaa", "b", "ab,ab,a"}};
  ScopedEnv aggressive("QUENLOR_AGGRESSIVE_PARTITION_HORIZON", "");
  ScopedEnv profile("QUENLOR_PROFILE_SYNTHETIC_PLAN", "");
  ScopedEnv timing("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  struct Variant {
    const char* name;
    const char* value;
    std::vector<std::string> lines;
  };
  const std::vector<Variant> variants = {
      {"QUENLOR_TERMINAL_COLORING", "1",
       {"token_quotient_compile_coordinate=synthesized compile_states=", "runtime_deferred=true",
        "[quenlor/profile][tokenizer] deferred_runtime_finish states="}},
      {"QUENLOR_TERMINAL_COLORING", "0", {"runtime_deferred=true"}},
      {"QUENLOR_DISABLE_MACRO_PARALLELISM", "1", {"runtime_deferred=true", "deferred_runtime_finish"}},
      {"QUENLOR_DIRECT_TOKEN_QUOTIENT_COMPILE", "0",
       {"token_quotient_compile_coordinate=full full_states=", "runtime_deferred=false"}},
  };
  for (const Variant& v : variants) {
    ScopedEnv set(v.name, v.value);
    ::testing::internal::CaptureStderr();
    check_equivalent(bounded, vocab, {300}, 40);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_NE(err.find("[quenlor/profile][synthetic_plan] selected=true terminals=2 "), std::string::npos) << err;
    for (const std::string& line : v.lines) EXPECT_NE(err.find(line), std::string::npos) << v.name << ": " << err;
  }
  // The full tokenizer runs; its states map to the synthesized classes.
  const auto c = compile_static(bounded.source, vocab);
  EXPECT_GT(c->tokenizer->num_states(), 300u);
  EXPECT_EQ(c->static_tables.state_to_internal_tsid.size(), c->tokenizer->num_states());
}

// With the colouring on, the stop also keeps the terminal stage from
// starting: the possible matches, which parallel jobs start after that
// stage, still run, so a stop of theirs would still rank first.
TEST(StaticCompileGraph, AStopInsideTheGraphReachesTheCaller) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  ScopedEnv stop("QUENLOR_STOP_AFTER_GLR_TABLE", "");
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  for (const char* coloring : {"0", "1"}) {
    ScopedEnv colour("QUENLOR_TERMINAL_COLORING", coloring);
    for (const char* inline_jobs : {"1", "0"}) {
      ScopedEnv macro("QUENLOR_DISABLE_MACRO_PARALLELISM", inline_jobs);
      const std::string where = std::string("colouring ") + coloring + " inline " + inline_jobs;
      ::testing::internal::CaptureStderr();
      try {
        (void)compile_static(cases()[1].source, vocab);
        ADD_FAILURE() << "compiled despite the stop, " << where;
      } catch (const InternalInvariantViolation& e) {
        EXPECT_EQ(e.message(), "[quenlor] stopped after GLR table build by QUENLOR_STOP_AFTER_GLR_TABLE") << where;
      }
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("[quenlor/profile][possible_match_vocab] "), std::string::npos) << where;
    }
  }
}

TEST(StaticCompileGraph, CompileDagLinePrintsOnlyWhenTheParserStageBuildsTheDwa) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
  for (const auto& [mode, printed] : std::vector<std::pair<const char*, bool>>{{"parser_only", true}, {"", false}}) {
    ScopedEnv pm("QUENLOR_DWA_PM_MODE", mode);
    ::testing::internal::CaptureStderr();
    (void)compile_static(cases()[0].source, vocab);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[quenlor/profile][compile_dag] ") != std::string::npos, printed) << "mode \"" << mode << "\"";
    EXPECT_NE(err.find("[quenlor/profile][compile] "), std::string::npos);
  }
}

TEST(StaticCompileGraph, CompositionSummaryAndSyntheticPlanSwitches) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  EXPECT_TRUE(compile_static(cases()[1].source, vocab)->composition.composition_grammar_summary.has_value());
  {
    ScopedEnv off("QUENLOR_DISABLE_COMPOSITION_GRAMMAR_SUMMARY", "0");
    EXPECT_FALSE(compile_static(cases()[1].source, vocab)->composition.composition_grammar_summary.has_value());
  }
  ScopedEnv plan("QUENLOR_PROFILE_SYNTHETIC_PLAN", "");
  ::testing::internal::CaptureStderr();
  (void)compile_static(cases()[0].source, vocab);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[quenlor/profile][synthetic_plan] selected=false terminals="),
            std::string::npos);
}

// A stop is held until every other job, spawned at any depth, has run.
TEST(CompileScopeTest, AStopWaitsForEveryOtherJobThenReachesTheWaiter) {
  for (bool inline_jobs : {false, true}) {
    std::atomic<int> finished{0};
    CompileScope scope(inline_jobs);
    try {
      scope.spawn(0, [&] {
        scope.spawn(1, [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ++finished;
        });
        ++finished;
      });
      scope.spawn(2, [] { fail_internal_invariant("stage stopped"); });
      scope.spawn(3, [&] { ++finished; });
      scope.wait();
      FAIL() << "no stop";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_EQ(e.message(), "stage stopped");
    }
    // Inline jobs stop the spawner at once, so the last job never starts.
    EXPECT_EQ(finished.load(), inline_jobs ? 2 : 3);
  }
}

// Of several stops the lowest-ranked job's is raised, whichever came first:
// here the higher-ranked one stops at once and the lower one later.
TEST(CompileScopeTest, TheLowestRankedStopWinsWhateverTheTiming) {
  for (const bool low_first : {false, true}) {
    CompileScope scope(false);
    try {
      scope.spawn(7, [&] {
        if (low_first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fail_compilation_resource_limit("rank 7");
      });
      scope.spawn(3, [&] {
        if (!low_first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fail_compilation_resource_limit("rank 3");
      });
      scope.wait();
      FAIL() << "no stop";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(e.message(), "rank 3");
    }
  }
}

// A drain keeps the stops held: a job spawned after it still ranks among
// them.
TEST(CompileScopeTest, AJobSpawnedAfterADrainRanksWithTheEarlierStops) {
  for (const auto& [before, after, raised] : std::vector<std::tuple<int, int, const char*>>{{7, 3, "3"}, {3, 7, "3"}}) {
    CompileScope scope(false);
    scope.spawn(before, [before] { fail_compilation_resource_limit(std::to_string(before)); });
    scope.drain();
    scope.spawn(after, [after] { fail_compilation_resource_limit(std::to_string(after)); });
    try {
      scope.wait();
      FAIL() << "no stop";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(e.message(), raised);
    }
  }
}

TEST(CompileScopeTest, AHolderThatFailsPoisonsTheCell) {
  GuardedCell<int> cell;
  EXPECT_THROW(cell.with("unused", [](int&) -> int { fail_internal_invariant("inside"); }), InternalInvariantViolation);
  try {
    cell.with("terminal DAG join state poisoned", [](int& v) { return v; });
    FAIL() << "poisoned cell read";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "terminal DAG join state poisoned");
  }
}

// Masks along one fixed walk, as a fingerprint of a constraint.
std::vector<Words> walk_masks(const std::shared_ptr<const Constraint>& c) {
  std::vector<Words> out;
  ConstraintState state = runtime::start(c);
  const std::string text = "let a = b; let x=y;";
  for (char ch : text) {
    out.push_back(fill(state));
    if (state.commit_bytes(std::string_view(&ch, 1))) break;
  }
  out.push_back(fill(state));
  return out;
}

TEST(StaticCompileGraph, ConcurrentCompilesEqualSequentialOnes) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  const std::string source = cases()[2].source;
  const auto sequential = walk_masks(compile_static(source, vocab));
  std::vector<std::vector<Words>> results(2);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] { result = walk_masks(compile_static(source, vocab)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, sequential);
}

TEST(StaticCompileGraph, CompileFromAnotherPoolsWorkerFinishes) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  const auto expected = walk_masks(compile_static(cases()[2].source, vocab));
  tbb::task_arena other(2);
  std::vector<Words> got;
  other.execute([&] { got = walk_masks(compile_static(cases()[2].source, vocab)); });
  EXPECT_EQ(got, expected);
}


// Parentheses around a chain of n distinct keywords, each followed by a
// comma: the recursion keeps the chain in the parser, whose DWA grows by one
// state per keyword, so its size can be steered onto either side of the
// packed form's threshold.
std::size_t keyword_chain_states(int n, const vocab::Vocab& vocab, bool* packed) {
  std::string source = "start: \"(\" start \")\" |";
  for (int i = 0; i < n; ++i) source += " \"k" + std::to_string(i) + "\" \",\"";
  const auto c = compile_static(source, vocab);
  *packed = c->static_tables.static_mask_tables->packed_parser_dwa != nullptr;
  return c->static_tables.static_mask_tables->parser_dwa->states.size();
}

TEST(StaticCompileGraph, PackedParserDwaFromItsThresholdUp) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  for (const std::size_t target : {383u, 384u}) {
    int n = static_cast<int>(target);
    bool packed = false;
    std::size_t states = keyword_chain_states(n, vocab, &packed);
    for (int step = 0; step < 4 && states != target; ++step) {
      n += static_cast<int>(target) - static_cast<int>(states);
      states = keyword_chain_states(n, vocab, &packed);
    }
    ASSERT_EQ(states, target) << "keywords " << n;
    EXPECT_EQ(packed, target >= 384) << "states " << states;
  }
}
}  // namespace
}  // namespace quenlor::compiler
