// State-map certifiers: the joint walk against brute-force reading through
// inflated copies of compiled terminals, the supplied-map check (plain and
// through a compressed segment, profiled and not) and the certifier hook.
#include "quenlor/lexer/compile/pair/state_map_certifiers.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "certifier_support.h"
#include "pipeline_support.h"
#include "segment_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"

namespace quenlor::lexer {
namespace {

using namespace testing;

std::vector<bool> reachable(const DFA& dfa) {
  std::vector<bool> seen(dfa.num_states(), false);
  std::vector<std::uint32_t> stack{0};
  seen[0] = true;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (const CharTransition& t : dfa.transitions(s)) {
      if (!seen[t.target]) {
        seen[t.target] = true;
        stack.push_back(t.target);
      }
    }
  }
  return seen;
}

bool all_reachable(const DFA& dfa) {
  const std::vector<bool> seen = reachable(dfa);
  return std::find(seen.begin(), seen.end(), false) == seen.end();
}

// `dfa` with some states duplicated and edges into them redirected to the
// copy, every state kept reachable: a larger DFA whose states map onto
// `dfa` by `map`.
std::pair<DFA, std::vector<std::uint32_t>> inflate(const DFA& dfa, std::mt19937& rng) {
  DFA full = dfa;
  std::vector<std::uint32_t> map(dfa.num_states());
  for (std::uint32_t i = 0; i < map.size(); ++i) map[i] = i;
  const std::uint32_t copies = 1 + rng() % 4;
  for (std::uint32_t c = 0; c < copies; ++c) {
    std::vector<std::pair<std::uint32_t, std::size_t>> edges;
    for (std::uint32_t s = 0; s < full.num_states(); ++s) {
      for (std::size_t k = 0; k < full.transitions(s).size(); ++k) edges.emplace_back(s, k);
    }
    if (edges.empty()) break;
    std::shuffle(edges.begin(), edges.end(), rng);
    bool redirected = false;
    for (const auto& [s, k] : edges) {
      const std::uint32_t original = full.transitions(s)[k].target;
      DFA trial = full;
      const std::uint32_t copy = trial.clone_state(original);
      trial.states_mut()[s].transitions.entries_mut()[k].target = copy;
      if (!all_reachable(trial)) continue;
      full = std::move(trial);
      map.push_back(map[original]);
      redirected = true;
      break;
    }
    if (!redirected) break;
  }
  return {std::move(full), std::move(map)};
}

// Reads `text` through both DFAs in step: the full state's image must be the
// synthesized state at every position, and both die together.
void expect_read_through_map(const DFA& full, const DFA& synthesized, const std::vector<std::uint32_t>& map,
                             const std::string& text) {
  std::uint32_t f = 0, s = 0;
  for (char c : text) {
    const auto nf = full.step(f, static_cast<std::uint8_t>(c));
    const auto ns = synthesized.step(s, static_cast<std::uint8_t>(c));
    ASSERT_EQ(nf.has_value(), ns.has_value()) << text;
    if (!nf) return;
    f = *nf;
    s = *ns;
    ASSERT_EQ(map[f], s) << text;
    ASSERT_EQ(full.states()[f].finalizers, synthesized.states()[s].finalizers) << text;
  }
}

std::vector<Expr> random_terminal_shapes() {
  return {
      seq({lit("ab"), rep(cls("xy"), 2, 5), lit(";")}),
      seq({rep(range('a', 'c'), 0, 4), lit("z")}),
      seq({lit("\""), rep(choice({lit("a"), lit("bc")}), 1, 6), lit("\"")}),
      choice({rep(lit("ab"), 1, 3), seq({lit("a"), star(cls("bc"))})}),
      seq({rep(cls("ab"), 0, 3), rep(cls("bc"), 1, 2)}),
  };
}

TEST(StateMapCertifiers, WalkAndCheckAgreeWithReadingOnInflatedTerminals) {
  std::mt19937 rng(7);
  int proven = 0;
  for (const Expr& shape : random_terminal_shapes()) {
    DFA synthesized = compile_expr(shape);
    synthesized.recompute_possible_futures();
    for (int round = 0; round < 6; ++round) {
      auto [full, expected] = inflate(synthesized, rng);
      const auto walked = deterministic_component_homomorphism_state_map(full, synthesized);
      ASSERT_TRUE(walked.has_value()) << shape.debug_string();
      EXPECT_EQ(*walked, expected);
      ++proven;
      EXPECT_TRUE(certify_supplied_dfa_state_homomorphism(full, nullptr, synthesized, *walked));
      for (const std::string& text : all_strings("abcxyz;\"", 4)) {
        expect_read_through_map(full, synthesized, *walked, text);
      }
      if (walked->size() == synthesized.num_states()) continue;
      // Pointing one copy at another synthesized state breaks the proof.
      std::vector<std::uint32_t> wrong = *walked;
      const std::size_t k = synthesized.num_states() + rng() % (wrong.size() - synthesized.num_states());
      wrong[k] = (wrong[k] + 1) % synthesized.num_states();
      ASSERT_GE(synthesized.num_states(), 2u);
      EXPECT_FALSE(certify_supplied_dfa_state_homomorphism(full, nullptr, synthesized, wrong));
    }
  }
  EXPECT_GE(proven, 20);
}

TEST(StateMapCertifiers, JointWalkCases) {
  // 0 -a-> 1 -b-> 2(acc); 0 -c-> 3 -b-> 4(acc): 1~3 and 2~4.
  const DFA split = make_dfa(5, 1, {{0, 'a', 1}, {1, 'b', 2}, {0, 'c', 3}, {3, 'b', 4}}, {{2, {0}}, {4, {0}}});
  const DFA merged = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}, {0, 'c', 1}}, {{2, {0}}});
  EXPECT_EQ(deterministic_component_homomorphism_state_map(split, split),
            (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(deterministic_component_homomorphism_state_map(split, merged),
            (std::vector<std::uint32_t>{0, 1, 2, 1, 2}));

  DFA extra = merged;
  extra.add_transition(1, 'z', 2);
  EXPECT_FALSE(deterministic_component_homomorphism_state_map(split, extra));

  DFA unreachable = split;
  unreachable.add_state();
  EXPECT_FALSE(deterministic_component_homomorphism_state_map(unreachable, merged));

  DFA wider = merged;
  wider.ensure_group_capacity(2);
  EXPECT_FALSE(deterministic_component_homomorphism_state_map(split, wider));
}

TEST(StateMapCertifiers, SameNumberedLayoutCases) {
  const DFA base = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{2, {0}}}, {{0, 1}, {0, 2}});
  DFA reordered = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{2, {0}}}, {{0, 2}, {0, 1}});
  DFA retargeted = make_dfa(3, 1, {{0, 'a', 2}, {1, 'b', 2}}, {{2, {0}}}, {{0, 1}, {0, 2}});
  DFA bytes = base;
  bytes.set_group_u8set(0, base::U8Set::from_bytes("ab"));
  EXPECT_TRUE(dfa_has_same_numbered_layout(base, DFA(base)));
  EXPECT_FALSE(dfa_has_same_numbered_layout(base, reordered));
  EXPECT_FALSE(dfa_has_same_numbered_layout(base, retargeted));
  EXPECT_FALSE(dfa_has_same_numbered_layout(base, bytes));
}

// Full: 0 -a,b-> 1(acc), 0 -> 2 by epsilon; synthesized: the same with one
// more transition on 'c'.
TEST(StateMapCertifiers, SuppliedMapRefusals) {
  const DFA full = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 1}}, {{1, {0}}}, {{0, 2}});
  const DFA same = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 1}}, {{1, {0}}}, {{0, 2}});
  const DFA more = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 1}, {0, 'c', 1}}, {{1, {0}}}, {{0, 2}});
  const DFA no_epsilon = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 1}}, {{1, {0}}});
  const std::vector<std::uint32_t> identity{0, 1, 2};
  EXPECT_TRUE(certify_supplied_dfa_state_homomorphism(full, nullptr, same, identity));
  EXPECT_FALSE(certify_supplied_dfa_state_homomorphism(full, nullptr, more, identity));
  EXPECT_FALSE(certify_supplied_dfa_state_homomorphism(full, nullptr, no_epsilon, identity));
  EXPECT_FALSE(certify_supplied_dfa_state_homomorphism(full, nullptr, same, std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_FALSE(certify_supplied_dfa_state_homomorphism(full, nullptr, same, std::vector<std::uint32_t>{0, 1}));
  // Two epsilon targets with one image make one synthesized epsilon edge.
  const DFA twin = make_dfa(4, 1, {{0, 'a', 1}}, {{1, {0}}}, {{0, 3}, {0, 2}});
  const DFA single = make_dfa(3, 1, {{0, 'a', 1}}, {{1, {0}}}, {{0, 2}});
  EXPECT_TRUE(certify_supplied_dfa_state_homomorphism(twin, nullptr, single, std::vector<std::uint32_t>{0, 1, 2, 2}));
}

// Past 16,384 synthesized states the rows are searched instead of tabled.
TEST(StateMapCertifiers, LargeSynthesizedSideGetsTheSameAnswers) {
  const std::uint32_t n = 16'385;
  DFA chain(n);
  chain.ensure_group_capacity(1);
  for (std::uint32_t i = 0; i + 1 < n; ++i) chain.add_transition(i, static_cast<std::uint8_t>('a' + i % 3), i + 1);
  std::vector<std::uint32_t> identity(n);
  for (std::uint32_t i = 0; i < n; ++i) identity[i] = i;
  EXPECT_TRUE(certify_supplied_dfa_state_homomorphism(chain, nullptr, chain, identity));
  DFA extra = chain;
  extra.add_transition(n - 1, 'z', 0);
  EXPECT_FALSE(certify_supplied_dfa_state_homomorphism(chain, nullptr, extra, identity));
  std::swap(identity[5], identity[6]);
  EXPECT_FALSE(certify_supplied_dfa_state_homomorphism(chain, nullptr, chain, identity));
}

TEST(StateMapCertifiers, SegmentRowsStandInForTheFullRows) {
  // small_segment(0): 0 -a-> 1, 0 -b,c-> 0; state 1 has no row.
  const CompressedTransitionSegment segment = small_segment(0);
  const DFA bare = make_dfa(2, 1, {}, {{1, {0}}});
  const DFA synthesized = make_dfa(2, 1, {{0, 'a', 1}, {0, 'b', 0}, {0, 'c', 0}}, {{1, {0}}});
  const DFA fewer = make_dfa(2, 1, {{0, 'a', 1}, {0, 'b', 0}}, {{1, {0}}});
  const std::vector<std::uint32_t> identity{0, 1};
  EXPECT_TRUE(certify_supplied_dfa_state_homomorphism(bare, &segment, synthesized, identity));
  EXPECT_FALSE(certify_supplied_dfa_state_homomorphism(bare, &segment, fewer, identity));
  // Without the segment the bare rows are read and miss every transition.
  EXPECT_FALSE(certify_supplied_dfa_state_homomorphism(bare, nullptr, synthesized, identity));
}

TEST(StateMapCertifiers, ProfiledCheckCountsEveryMismatchWithTheSameAnswer) {
  const DFA full = make_dfa(3, 1, {{0, 'a', 1}, {1, 'a', 2}}, {{2, {0}}}, {{0, 2}});
  const DFA synthesized = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{1, {0}}});
  const std::vector<std::uint32_t> identity{0, 1, 2};
  ScopedEnv profile("QUENLOR_PROFILE_SYNTH_CERT", "");
  ::testing::internal::CaptureStderr();
  const bool profiled = certify_supplied_dfa_state_homomorphism(full, nullptr, synthesized, identity);
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(profiled);
  // State 0: epsilon; state 1: metadata and transition; state 2: metadata.
  EXPECT_EQ(text,
            "[quenlor/profile][synth_cert] full_states=3 synthesized_states=3 metadata_mismatch_states=2 "
            "epsilon_mismatch_states=1 transition_mismatch_states=1 mismatched_synthesized_states=3\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(certify_supplied_dfa_state_homomorphism(full, nullptr, full, identity));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("metadata_mismatch_states=0"), std::string::npos);
}

std::optional<CertifiedVocabularyExactStateCandidates> other(const Tokenizer&, const Tokenizer&, const vocab::Vocab&,
                                                             std::optional<std::span<const std::uint8_t>>) {
  return CertifiedVocabularyExactStateCandidates{};
}

TEST(StateMapCertifiers, HookTakesOneCertifier) {
  if (!install_test_vocabulary_certifier()) GTEST_SKIP() << "another certifier is installed in this process";
  install_vocabulary_exact_state_certifier(&test_vocabulary_certifier);
  EXPECT_EQ(installed_vocabulary_exact_state_certifier(), &test_vocabulary_certifier);
  EXPECT_EQ(thrown_message<InternalInvariantViolation>([] { install_vocabulary_exact_state_certifier(&other); }),
            "vocabulary exact-state certifier installed more than once with different implementations");
  EXPECT_EQ(installed_vocabulary_exact_state_certifier(), &test_vocabulary_certifier);
}

}  // namespace
}  // namespace quenlor::lexer
