// Unions of compiled alternatives: building and joining unions, mask length,
// and the union state's commits, acceptance, forced tokens and masks, the
// masks checked against trial commits of every live alternative.
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/state/dynamic_constraint_state.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "tests/runtime/states/union_fixture.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime {
namespace {

using test_fixtures::compile_union;
using test_fixtures::Pairs;
using test_fixtures::Words;

// One compiled alternative per source, joined in order.
DynamicConstraint join(const std::vector<std::string>& sources, const Pairs& tokens,
                       std::vector<std::uint32_t> ends = {}) {
  std::vector<DynamicConstraint> parts;
  for (const std::string& source : sources) parts.push_back(compile_union(source, tokens, ends));
  return DynamicConstraint::from_alternatives(std::move(parts));
}

using test_fixtures::has;

// OR over the live alternatives of their trial-commit masks and end tokens.
Words expected_union_mask(const DynamicConstraintState& state, std::size_t len) {
  Words want(len, 0);
  for (const ConstraintState& alt : state.states()) {
    if (alt.terminated()) continue;
    reference_fill_mask(alt, want);
    if (!alt.is_accepting()) continue;
    for (std::size_t i = 0; i < alt.constraint().end_tokens.size(); ++i) {
      const std::uint32_t id = alt.constraint().end_tokens[i];
      want[id / 32] |= 1u << (id % 32);
    }
  }
  return want;
}

const Pairs kStateTokens = {{0, "a"}, {1, "b"}, {2, "c"}, {3, "ab"}, {4, "d"}};
const std::vector<std::string> kTwo = {R"(start: "a" "b" "d")", R"(start: "a" "c" "d")"};

TEST(DynamicConstraintState, UnionKeepsSurvivorsAndOrsTheirMasks) {
  const DynamicConstraint dc = join(kTwo, kStateTokens);
  ASSERT_EQ(dc.size(), 2u);
  DynamicConstraintState state = dc.start();
  ASSERT_EQ(state.mask_len(), 1u);
  ASSERT_FALSE(state.commit_token(0).has_value());
  EXPECT_EQ(state.states().size(), 2u);
  Words mask(3, 0xFFFFFFFF);
  ASSERT_FALSE(state.fill_mask(mask).has_value());
  EXPECT_EQ(mask, (Words{(1u << 1) | (1u << 2), 0, 0}));  // "b" from one, "c" from the other
  EXPECT_TRUE(state.forced().empty()) << "the alternatives disagree";

  ASSERT_FALSE(state.commit_token(2).has_value());
  ASSERT_EQ(state.states().size(), 1u);
  EXPECT_EQ(state.forced(), (Words{4}));
  ASSERT_FALSE(state.fill_mask(mask).has_value());
  EXPECT_EQ(mask, (Words{1u << 4, 0, 0}));
  EXPECT_FALSE(state.is_accepting());
  ASSERT_FALSE(state.commit_bytes(std::string_view("d")).has_value());
  EXPECT_TRUE(state.is_accepting());
}

TEST(DynamicConstraintState, AgreeingAlternativesForceTheirCommonTokens) {
  const DynamicConstraint dc = join({R"(start: "a" "b" "d")", R"(start: "ab" "d")"}, kStateTokens);
  DynamicConstraintState state = dc.start();
  const Words own = state.states()[0].forced();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(state.states()[1].forced(), own);
  EXPECT_EQ(state.forced(), own);
}

TEST(DynamicConstraintState, AnEndTokenKeepsTheAlternativesThatAccept) {
  const DynamicConstraint dc = join({R"(start: "a" "b")", R"(start: "a" "b" "d")"}, kStateTokens, {40});
  DynamicConstraintState state = dc.start();
  ASSERT_FALSE(state.commit_token(0).has_value());
  // No alternative accepts: the union is left as it was.
  EXPECT_EQ(state.commit_token(40)->message(),
            "commit rejected: end token 40 is allowed only where the text is complete");
  ASSERT_EQ(state.states().size(), 2u);
  ASSERT_FALSE(state.commit_token(1).has_value());
  ASSERT_EQ(state.states().size(), 2u);
  // One accepts: it alone goes on, terminated.
  ASSERT_FALSE(state.commit_token(40).has_value());
  ASSERT_EQ(state.states().size(), 1u);
  EXPECT_TRUE(state.states()[0].terminated());
}

TEST(DynamicConstraintState, FailuresAndTheirTexts) {
  const DynamicConstraint dc = join(kTwo, kStateTokens, {40});
  DynamicConstraintState state = dc.start();
  ASSERT_EQ(state.mask_len(), 2u);

  std::optional<Error> unknown = state.commit_token(999);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->display(),
            "Constraint state error: commit_token: token_id 999 not in vocabulary or special-token terminals");
  EXPECT_EQ(state.states().size(), 2u) << "an unknown token changes nothing";

  Words short_buffer(1, 7);
  std::optional<Error> refused = state.fill_mask(short_buffer);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "mask buffer is smaller than constraint mask");
  EXPECT_EQ(short_buffer, Words(1, 7));

  std::optional<Error> rejected = state.commit_token(4);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->display(), "Constraint state error: commit rejected: no valid parser states remain");
  EXPECT_TRUE(state.is_rejected());
  EXPECT_FALSE(state.is_accepting());
  EXPECT_TRUE(state.forced().empty());
  Words mask(4, 0xFFFFFFFF);
  ASSERT_FALSE(state.fill_mask(mask).has_value());
  EXPECT_EQ(mask, Words(4, 0));
  EXPECT_TRUE(state.fill_mask(short_buffer).has_value()) << "refused even with no live alternative";
  EXPECT_EQ(state.commit_bytes(std::string_view("a"))->message(), "commit rejected: no valid parser states remain");
  EXPECT_EQ(state.commit_token(0)->message(),
            "commit_token: token_id 0 not in vocabulary or special-token terminals");
}

TEST(DynamicConstraint, JoiningAndConverting) {
  const DynamicConstraint one = compile_union(R"(start: "a")", kStateTokens);
  const DynamicConstraint two = join(kTwo, kStateTokens, {70});
  EXPECT_EQ(one.mask_len(), 1u);
  EXPECT_EQ(two.mask_len(), 3u) << "an end token above every body id raises the length";
  EXPECT_EQ(two.max_original_token_id(), 70u);

  DynamicConstraint a = one;
  a.set_external_vocab_artifact(std::make_shared<const std::vector<std::uint8_t>>(3, 1));
  DynamicConstraint kept = DynamicConstraint::from_alternatives({a});
  EXPECT_NE(kept.external_vocab_artifact(), nullptr) << "a single union keeps its artifact";
  DynamicConstraint joined = DynamicConstraint::from_alternatives({a, two, two});
  ASSERT_EQ(joined.size(), 5u);
  EXPECT_EQ(joined.external_vocab_artifact(), nullptr);
  EXPECT_EQ(&joined.constraint(1), &two.constraint(0)) << "constraints are shared, in order";
  EXPECT_EQ(&joined.constraint(4), &two.constraint(1));
  EXPECT_EQ(joined.mask_len(), 3u);
  // Each compiled alternative keeps its own grammar, aligned with it.
  for (std::size_t i = 0; i < joined.size(); ++i) EXPECT_TRUE(joined.composition_grammar(i).has_value());

  EXPECT_THROW((void)DynamicConstraint::from_alternatives({}), InternalInvariantViolation);
  EXPECT_THROW((void)DynamicConstraint::from_constraints({}), InternalInvariantViolation);
  try {
    (void)DynamicConstraint(two).into_constraint();
    FAIL();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(), "a union dynamic constraint cannot be converted to one Constraint");
  }
  EXPECT_EQ(DynamicConstraint(two).into_constraints().size(), 2u);
  const DynamicConstraint rebuilt = DynamicConstraint::from_constraints(DynamicConstraint(two).into_constraints());
  EXPECT_EQ(rebuilt.size(), 2u);
  EXPECT_NO_THROW((void)DynamicConstraint(one).into_constraint());
  DynamicConstraint cached = one;
  cached.set_external_vocab_artifact(std::make_shared<const std::vector<std::uint8_t>>(1, 0));
  (void)cached.constraint_mut(0);
  EXPECT_EQ(cached.external_vocab_artifact(), nullptr) << "changing a constraint drops the artifact";
}

TEST(DynamicConstraintState, UnionMasksAgreeWithTrialCommits) {
  std::mt19937 rng(1801);
  const std::vector<std::string> pieces = {R"("a")", R"("b")", R"("c")", R"("a" "b")", R"(("b" | "c")+)",
                                           R"(["a"] "c")"};
  const Pairs tokens = {{0, "a"}, {1, "b"}, {2, "c"}, {3, "ab"}, {5, "bc"}, {9, "ca"}, {33, "cc"}, {34, "abc"}};
  int checked = 0;
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> sources;
    std::string source;
    const int alternatives = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < alternatives; ++k) {
      sources.push_back("start: " + pieces[rng() % pieces.size()] + " " + pieces[rng() % pieces.size()]);
      source += sources.back() + "\n";
    }
    const DynamicConstraint dc = join(sources, tokens, {36});
    DynamicConstraintState state = dc.start();
    for (int step = 0; step < 6 && !state.is_rejected(); ++step) {
      Words mask(state.mask_len() + 1, 0x5A5A5A5A);
      ASSERT_FALSE(state.fill_mask(mask).has_value());
      ASSERT_EQ(mask, expected_union_mask(state, mask.size())) << source << " step " << step;
      ++checked;
      std::vector<std::uint32_t> allowed;
      for (const auto& [id, bytes] : tokens) {
        if (has(mask, id)) allowed.push_back(id);
      }
      if (allowed.empty()) break;
      const std::size_t before = state.states().size();
      ASSERT_FALSE(state.commit_token(allowed[rng() % allowed.size()]).has_value());
      EXPECT_LE(state.states().size(), before);
      EXPECT_GE(state.states().size(), 1u);
    }
  }
  EXPECT_GT(checked, 60);
}

}  // namespace
}  // namespace quenlor::runtime
