// Eager containment quotients: the state-limit switch, when the step runs,
// its refusal without the safe+ slice, and the run-time quotient list it
// leaves on the vocabulary (exact projections of the tokenizer, built once
// and shared by copies).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/dynamic_compile/dynamic_tokenizer_lane.h"
#include "compiler/import/source_import.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "runtime/constraint/eager_containment.h"
#include "runtime/switches.h"
#include "tests/runtime/walks/glr_walk_fixture.h"
#include "tests/runtime/dynamic_compile_fixture.h"

namespace quenlor::runtime {
namespace {

using artifact::DynamicMaskVocab;
using Tokens = std::vector<std::pair<std::uint32_t, std::string>>;

// Terminals 2 and 3 are strings whose alphabets cover every safe token
// byte; the literals 0 and 1 cover one byte each.
using testing::kQuoted;

const Tokens kContainmentTokens{{0, "x"}, {1, "y"}, {2, "\""}, {3, "ab"}, {4, "\"a"}, {5, "!"}, {6, "\\"}};

struct ContainmentFixture {
  std::shared_ptr<const Constraint> constraint;
  base::U8Set safe_plus;
};

ContainmentFixture compile_quoted() {
  const vocab::Vocab vocab = vocab::Vocab::create(kContainmentTokens);
  return {test_fixtures::compile_dynamic_fixture(kQuoted, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged)
              .shared_constraint(0),
          compiler::llg_safe_slice_token_bytes_for_vocab(vocab)};
}

using test_support::ScopedEnv;

// Not trimmed: a blank makes the value invalid, and an invalid value gives
// the default; one leading "+" is accepted; 0 is a limit.
TEST(EagerContainment, MaxStatesRule) {
  for (const auto& [value, limit] : std::vector<std::pair<const char*, std::uint64_t>>{
           {nullptr, 3000}, {" 10", 3000}, {"10 ", 3000}, {"+10", 10}, {"0", 0}, {"", 3000}, {"+", 3000},
           {"-1", 3000}, {"1e3", 3000}, {"18446744073709551616", 3000}, {"18446744073709551615", UINT64_MAX}}) {
    const ScopedEnv var("QUENLOR_EAGER_CONTAINMENT_MAX_STATES", value);
    EXPECT_EQ(DynamicRebuildSettings::read().eager_containment_max_states, limit) << (value ? value : "unset");
  }
}

TEST(EagerContainment, WhenTheStepRuns) {
  const ContainmentFixture f = compile_quoted();
  struct Case {
    bool slices;
    ConstraintRuntimeBackend backend;
    bool quotiented;
    const char* disable;
    const char* experiment;
    bool run;
    std::optional<std::uint64_t> limit;
  };
  const auto D = ConstraintRuntimeBackend::Dynamic;
  const auto S = ConstraintRuntimeBackend::Static;
  for (const Case& c : std::vector<Case>{
           {true, D, false, nullptr, nullptr, true, 3000},
           {false, D, false, nullptr, nullptr, false, std::nullopt},   // slices and quotients together only
           {false, D, false, nullptr, "1", false, std::nullopt},
           {true, D, false, "", nullptr, false, std::nullopt},         // presence disables
           {true, D, true, nullptr, nullptr, false, std::nullopt},
           {true, S, false, nullptr, nullptr, false, std::nullopt},
           {true, D, true, nullptr, "", true, std::nullopt},           // the experiment: unlimited
           {true, D, false, "1", "1", true, std::nullopt}}) {
    Constraint constraint = *f.constraint;
    constraint.runtime_backend = c.backend;
    DynamicMaskVocab vocab = f.constraint->dynamic_tables.dynamic_mask_vocab.fresh_runtime_instance();
    vocab.set_grammar_quotiented(c.quotiented);
    const ScopedEnv disable("QUENLOR_DISABLE_EAGER_CONTAINMENT_QUOTIENTS", c.disable);
    const ScopedEnv experiment("QUENLOR_EXPERIMENT_EAGER_CONTAINMENT_QUOTIENTS", c.experiment);
    const EagerContainmentPlan plan =
        eager_containment_plan(constraint, vocab, c.slices, DynamicRebuildSettings::read());
    EXPECT_EQ(plan.run, c.run);
    EXPECT_EQ(plan.max_states, c.limit);
  }
}

TEST(EagerContainment, BuildsExactQuotientsOnceFromTheSafePlusSlice) {
  const ContainmentFixture f = compile_quoted();
  const Constraint& c = *f.constraint;
  const lexer::Tokenizer& tok = *c.tokenizer;
  ASSERT_EQ(f.safe_plus, base::U8Set::from_bytes("xyab!"));

  // Without the slice leftovers nothing runs, even without a slice.
  DynamicMaskVocab skipped = c.dynamic_tables.dynamic_mask_vocab.fresh_runtime_instance();
  DynamicRebuildSettings profiled;
  profiled.profile = true;
  EXPECT_EQ(prepare_eager_containment_quotients(c, skipped, false, nullptr, profiled), 0.0);
  EXPECT_FALSE(skipped.runtime_projected_terminal_quotients());
  // With them but no safe+ slice the step stops and builds nothing.
  DynamicMaskVocab refused = c.dynamic_tables.dynamic_mask_vocab.fresh_runtime_instance();
  const std::string thrown = test_support::violation_text([&] {
    prepare_eager_containment_quotients(c, refused, true, nullptr, DynamicRebuildSettings{});
  });
  EXPECT_NE(thrown.find("safe+ slice prepared before containment quotient construction"), std::string::npos) << thrown;
  EXPECT_FALSE(refused.runtime_projected_terminal_quotients());

  DynamicMaskVocab vocab = c.dynamic_tables.dynamic_mask_vocab.fresh_runtime_instance();
  const DynamicMaskVocab copy = vocab;
  ::testing::internal::CaptureStderr();
  prepare_eager_containment_quotients(c, vocab, true, &f.safe_plus, profiled);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quenlor/profile][eager_containment_quotients] prepared=true elapsed_ms="), std::string::npos)
      << err;
  const auto list = vocab.runtime_projected_terminal_quotients();
  ASSERT_TRUE(list);
  std::vector<std::uint32_t> terminals;
  for (const auto& [t, q] : *list) {
    terminals.push_back(t);
    const auto exact = q->validate_exact_projection(tok, t);
    EXPECT_TRUE(exact.has_value()) << t << ": " << (exact ? "" : exact.error());
  }
  EXPECT_EQ(terminals, (std::vector<std::uint32_t>{2, 3}));
  // Built once, in the cell copies share.
  EXPECT_EQ(copy.runtime_projected_terminal_quotients(), list);
  EXPECT_TRUE(copy.projected_terminal_quotient_available());
  vocab.prepare_runtime_projected_terminal_quotients(tok, base::U8Set::from_bytes("x"), std::nullopt);
  EXPECT_EQ(vocab.runtime_projected_terminal_quotients(), list);
  DynamicMaskVocab inheriting = c.dynamic_tables.dynamic_mask_vocab.fresh_runtime_instance();
  inheriting.inherit_dynamic_lexer_metadata_from(vocab);
  EXPECT_EQ(inheriting.runtime_projected_terminal_quotients(), list);

  // Installing a list starts new cells; the copy keeps the old one.
  DynamicMaskVocab installed = vocab;
  installed.set_projected_terminal_quotients({});
  EXPECT_TRUE(installed.projected_terminal_quotients_prepared());
  EXPECT_FALSE(installed.runtime_projected_terminal_quotients());
  EXPECT_FALSE(installed.projected_terminal_quotient_available());
  EXPECT_EQ(vocab.runtime_projected_terminal_quotients(), list);

  // A limit of 0 states builds none: the line says so.
  profiled.eager_containment_max_states = 0;
  DynamicMaskVocab none = c.dynamic_tables.dynamic_mask_vocab.fresh_runtime_instance();
  ::testing::internal::CaptureStderr();
  prepare_eager_containment_quotients(c, none, true, &f.safe_plus, profiled);
  const std::string empty = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(empty.find("[quenlor/profile][eager_containment_quotients] prepared=false elapsed_ms="), std::string::npos)
      << empty;
  ASSERT_TRUE(none.runtime_projected_terminal_quotients());
  EXPECT_TRUE(none.runtime_projected_terminal_quotients()->empty());
}

}  // namespace
}  // namespace quenlor::runtime
