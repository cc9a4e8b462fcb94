// The vocabulary walk over the real GLR parser: masks against the brute-force
// reference on random Lark grammars and vocabularies (flat table and
// configuration table over the dynamic lane's epsilon-root tokenizer), the
// longest-match example, and the parser adapter's own contract.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/switches.h"
#include "tests/runtime/walks/glr_walk_fixture.h"
#include "runtime/tests/synthetic_vocab.h"

namespace quenlor::runtime {
namespace {

using dynamic_mask::GlrWalkConstraint;
using testing::GlrGrammar;
using testing::GlrScenario;
using testing::mask_token_set;
using testing::RefConfig;

using Tokens = std::vector<std::pair<std::uint32_t, std::string>>;

using testing::must;

TEST(GlrWalk, LongestMatchExample) {
  // These walks need the epsilon-root tokenizer; the adaptive lexer would
  // merge its components.
  const quenlor::test_support::ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  GlrScenario sc(GlrGrammar::from_lark("start: A B\nA: /a+/\nB: /[ab]c/\n"),
                 testing::longest_match_tokens(), testing::kLongestMatchExtraIds);
  ASSERT_TRUE(sc.config_tokenizer.has_epsilon_transitions());
  ASSERT_FALSE(sc.flat_tokenizer.has_epsilon_transitions());
  for (const testing::LongestMatchCase& c : testing::longest_match_cases()) {
    const std::set<RefConfig> roots = sc.committed(c.committed);
    const GlrWalkConstraint constraint = sc.constraint();
    EXPECT_EQ(must(sc.flat_mask(constraint, roots)), c.expected) << "flat after '" << c.committed << "'";
    EXPECT_EQ(must(sc.config_mask(constraint, roots)), c.expected) << "config after '" << c.committed << "'";
    EXPECT_EQ(sc.reference(roots), c.expected) << "reference after '" << c.committed << "'";
  }
}

// The walk's work lines: the output-form line only when the walk deferred
// its output (quotiented grammar, no guarded root), before the work line;
// its two counts split the vocabulary into the allowed and blocked tokens.
TEST(GlrWalk, WorkLinesFollowTheOutputForm) {
  const quenlor::test_support::ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  GlrScenario sc(GlrGrammar::from_lark("start: A B\nA: /a+/\nB: /[ab]c/\n"),
                 testing::longest_match_tokens(), testing::kLongestMatchExtraIds);
  for (const bool quotiented : {true, false}) {
    sc.vocab.set_grammar_quotiented(quotiented);
    // After "a" the root waits on a longer A: guarded.
    for (const auto& [text, guarded] : {std::pair{"", false}, std::pair{"a", true}}) {
      const std::set<RefConfig> roots = sc.committed(text);
      const GlrWalkConstraint constraint = sc.constraint();
      ::testing::internal::CaptureStderr();
      const std::set<std::uint32_t> got =
          must(sc.config_mask(constraint, roots, false, {.profile_config_transitions = true}));
      const std::string lines = ::testing::internal::GetCapturedStderr();
      const std::string where = std::string("after '") + text + "', quotiented " + (quotiented ? "yes" : "no");
      EXPECT_EQ(got, sc.reference(roots)) << where;
      const std::size_t output = lines.find("[quenlor/profile][generic_adaptive_output] generation=0 ");
      const std::size_t walk = lines.find("[quenlor/profile][generic_walk_work] byte_ops=");
      ASSERT_NE(walk, std::string::npos) << where << "\n" << lines;
      if (!quotiented || guarded) {
        EXPECT_EQ(output, std::string::npos) << where << "\n" << lines;
        continue;
      }
      ASSERT_LT(output, walk) << where << "\n" << lines;
      const std::string counts = "positive_work=" + std::to_string(got.size()) +
                                 " negative_work=" + std::to_string(sc.tokens.size() - got.size()) + "\n";
      EXPECT_EQ(lines.substr(lines.find("positive_work=", output), counts.size()), counts) << lines;
    }
  }
}

using testing::random_lark;
using testing::random_prefix;
using testing::random_tokens;

TEST(GlrWalk, MatchesBruteForceReference) {
  // These walks need the epsilon-root tokenizer; the adaptive lexer would
  // merge its components.
  const quenlor::test_support::ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  testing::SplitMix64 rng(20240917);
  int compared = 0;
  int epsilon_root = 0;
  int multi_root = 0;
  std::size_t accepted = 0;
  std::size_t total = 0;
  for (int round = 0; round < 120; ++round) {
    const std::string lark = random_lark(rng);
    GlrScenario sc(GlrGrammar::from_lark(lark), random_tokens(rng, /*aliases=*/false));
    epsilon_root += sc.config_tokenizer.has_epsilon_transitions() ? 1 : 0;
    ASSERT_FALSE(sc.flat_tokenizer.has_epsilon_transitions());
    sc.vocab.set_grammar_quotiented(rng.below(2) == 0);
    for (int q = 0; q < 3; ++q) {
      const std::string text = random_prefix(sc, rng);
      const std::set<RefConfig> roots = sc.committed(text);
      multi_root += roots.size() > 1 ? 1 : 0;
      const GlrWalkConstraint constraint = sc.constraint();
      const std::set<std::uint32_t> expected = sc.reference(roots);
      accepted += expected.size();
      total += sc.tokens.size();
      ASSERT_EQ(must(sc.flat_mask(constraint, roots)), expected) << "flat, after '" << text << "' of\n" << lark;
      ASSERT_EQ(must(sc.config_mask(constraint, roots)), expected) << "config, after '" << text << "' of\n" << lark;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 360);
  // The comparison covers epsilon roots, several roots, and both answers.
  EXPECT_GT(epsilon_root, 60);
  EXPECT_GT(multi_root, 20);
  EXPECT_GT(accepted, total / 10);
  EXPECT_LT(accepted, total - total / 10);
}

// Counts the single-terminal finalizer codes a walk reads.
template <typename Table>
struct CountingFinalizers : Table {
  using Table::Table;
  mutable std::size_t singles = 0;
  std::uint32_t finalizer_code(std::uint32_t state) const {
    const std::uint32_t code = Table::finalizer_code(state);
    singles += code != dynamic_mask::kNoFinalizerCode && code != dynamic_mask::kManyFinalizerCode ? 1 : 0;
    return code;
  }
};

using Roots = std::vector<dynamic_mask::DynamicBranch<glr::ParserGss>>;

// The kernel compiled for one root (single-terminal ends inline) or for
// several (every end through the scalar finalizer), on the same roots.
template <bool ONE_ROOT, typename Table>
std::set<std::uint32_t> kernel_mask(const GlrScenario& sc, const Roots& roots, Table& table) {
  std::vector<std::uint32_t> mask(sc.mask_words, 0);
  const GlrWalkConstraint c = sc.constraint();
  const Expected<bool, std::string> done = dynamic_mask::try_full_walk_mask_with_table<ONE_ROOT, false>(
      c, sc.vocab, *sc.vocab.trie(), std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(roots), mask, table,
      dynamic_mask::FullWalkKernelOptions::read());
  if (!done) throw std::runtime_error("walk failed: " + done.error());
  if constexpr (requires { table.finish(); }) {
    if (const std::optional<std::string> error = table.finish()) throw std::runtime_error(*error);
  }
  return mask_token_set(mask);
}

template <bool ONE_ROOT>
std::set<std::uint32_t> flat_kernel_mask(const GlrScenario& sc, const std::set<RefConfig>& one, std::size_t& singles) {
  const std::optional<FastTokenizerTransitions> fast = sc.flat_rows();
  CountingFinalizers<dynamic_mask::FullWalkFlat16> table(std::get<FastTokenizerTransitions::Flat16>(fast->form),
                                                         sc.flat_tokenizer, sc.vocab);
  const std::set<std::uint32_t> out = kernel_mask<ONE_ROOT>(sc, sc.flat_roots(one), table);
  singles += table.singles;
  return out;
}

template <bool ONE_ROOT>
std::set<std::uint32_t> config_kernel_mask(const GlrScenario& sc, const std::set<RefConfig>& one,
                                           std::size_t& singles) {
  DynamicNfaScanCache scan(sc.config_tokenizer);
  CountingFinalizers<dynamic_mask::FullWalkConfigTransitions> table(scan);
  const auto lexer_of = testing::reset_lexer_of(table);
  const Roots roots = sc.roots(one, lexer_of, [](std::uint32_t, std::string_view) -> std::uint32_t {
    throw std::logic_error("unguarded roots only");
  });
  const std::set<std::uint32_t> out = kernel_mask<ONE_ROOT>(sc, roots, table);
  singles += table.singles;
  return out;
}

// One unguarded root walked by the one-root kernel, whose single-terminal
// ends skip the scalar finalizer, and by the many-root kernel, which takes
// it for every end: equal masks on both tables, equal to the reference.
TEST(GlrWalk, InlineSingleTerminalFinalizerMatchesTheScalarOne) {
  const quenlor::test_support::ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  testing::SplitMix64 rng(2026121801);
  std::size_t inline_ends = 0;
  std::size_t scalar_ends = 0;
  int compared = 0;
  int with_ignore = 0;
  for (int round = 0; round < 80; ++round) {
    const std::string lark = random_lark(rng);
    GlrScenario sc(GlrGrammar::from_lark(lark), random_tokens(rng, /*aliases=*/false));
    for (int q = 0; q < 3; ++q) {
      const std::string text = random_prefix(sc, rng);
      for (const RefConfig& root : sc.committed(text)) {
        if (!root.guards.empty()) continue;
        const std::set<RefConfig> one{root};
        const std::set<std::uint32_t> expected = sc.reference(one);
        const std::string where = "after '" + text + "' of\n" + lark;
        ASSERT_EQ(flat_kernel_mask<true>(sc, one, inline_ends), expected) << "flat, one-root kernel, " << where;
        ASSERT_EQ(flat_kernel_mask<false>(sc, one, scalar_ends), expected) << "flat, many-root kernel, " << where;
        ASSERT_EQ(config_kernel_mask<true>(sc, one, inline_ends), expected) << "config, one-root kernel, " << where;
        ASSERT_EQ(config_kernel_mask<false>(sc, one, scalar_ends), expected) << "config, many-root kernel, " << where;
        ++compared;
        with_ignore += sc.grammar.ignore.has_value() ? 1 : 0;
      }
    }
  }
  EXPECT_GT(compared, 150);
  EXPECT_GT(with_ignore, 20);
  // Single-terminal ends are common in these walks (each kernel reads one
  // code per end, so both counts agree).
  EXPECT_GT(inline_ends, 1000u);
  EXPECT_EQ(inline_ends, scalar_ends);
}

TEST(GlrWalk, AdapterContract) {
  const GlrGrammar g = GlrGrammar::from_lark("start: A B\nA: /a+/\nB: /[ab]c/\nW: / /\n%ignore W\n");
  const glr::ParserGss start = g.parser.graphs[0];
  const GlrWalkConstraint c(*g.table, g.ignore, 0);
  const std::uint32_t a = 0;
  const std::uint32_t b = 1;
  ASSERT_EQ(g.def.terminals.size(), 3u);
  // The ignore terminal keeps the very graph; a terminal no stack takes
  // gives none.
  EXPECT_TRUE(c.same_stack(*c.parser_child(start, *g.ignore), start));
  EXPECT_FALSE(c.parser_child(start, b).has_value());
  const std::optional<glr::ParserGss> after_a = c.parser_child(start, a);
  ASSERT_TRUE(after_a.has_value());
  EXPECT_EQ(c.parser_admission(start).to_u32_vec(), std::vector<std::uint32_t>{a});
  EXPECT_EQ(c.parser_admission(*after_a).to_u32_vec(), std::vector<std::uint32_t>{b});
  // Equal graphs from two routes are different roots: identity, not
  // structure, names a node.
  const std::optional<glr::ParserGss> again = c.parser_child(start, a);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *after_a);
  EXPECT_FALSE(c.same_stack(*again, *after_a));
  std::vector<dynamic_mask::DynamicBranch<glr::ParserGss>> roots(3);
  roots[0].stacks = *after_a;
  roots[1].stacks = *again;
  roots[2].stacks = *after_a;
  auto cache = dynamic_mask::FullWalkParserCache<GlrWalkConstraint>::from_roots(
      c, std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(roots), false, 0);
  EXPECT_EQ(cache.node_count(), 2u);
  EXPECT_EQ(cache.root_node(2), cache.root_node(0));
  // Accumulators are dropped before the walk.
  const glr::ParserGss guarded =
      glr::ParserGss::from_single_stack({0}, glr::TerminalsDisallowed::from_pairs({{0, a}}));
  EXPECT_TRUE(GlrWalkConstraint::walk_stacks(guarded) == start);
}

// The memo answers for its own constraint and graph only; under the assert
// switch (ctest sets it once more) a wrong memo is an invariant failure.
TEST(RootAdmissionMemo, AnswersOnlyForItsOwnConstraintAndGraph) {
  const GlrGrammar g = GlrGrammar::from_lark("start: A B\nA: /a+/\nB: /[ab]c/\n");
  const GlrWalkConstraint c(*g.table, g.ignore, 0);
  const GlrWalkConstraint other(*g.table, g.ignore, 0);
  const glr::ParserGss start = g.parser.graphs[0];
  const glr::ParserGss after_a = *c.parser_child(start, 0);
  dynamic_mask::RootAdmissionMemo<glr::ParserGss> memo;
  memo.stacks = start;
  memo.owner = &c;
  const bool asserted = dynamic_mask::DynamicMaskSettings::read(0).assert_root_admission_memo;
  memo.asserted = asserted;
  // A set the exact admission never gives, so a memo answer shows.
  base::BitSet wrong(g.terminal_count());
  wrong.set(1);
  std::call_once(memo.once, [&] { memo.admitted = wrong; });
  EXPECT_EQ(dynamic_mask::parser_admission_with_root_memo(other, start, &memo), c.parser_admission(start));
  EXPECT_EQ(dynamic_mask::parser_admission_with_root_memo(c, after_a, &memo), c.parser_admission(after_a));
  EXPECT_EQ(dynamic_mask::parser_admission_with_root_memo(c, start, nullptr), c.parser_admission(start));
  if (asserted) {
    EXPECT_THROW((void)dynamic_mask::parser_admission_with_root_memo(c, start, &memo), InternalInvariantViolation);
  } else {
    EXPECT_EQ(dynamic_mask::parser_admission_with_root_memo(c, start, &memo), wrong);
  }

  // A fresh memo is filled once with the exact set, and a root node of the
  // parser cache reads it.
  auto fresh = std::make_shared<dynamic_mask::RootAdmissionMemo<glr::ParserGss>>();
  fresh->stacks = start;
  fresh->owner = &c;
  std::vector<dynamic_mask::DynamicBranch<glr::ParserGss>> roots(1);
  roots[0].stacks = start;
  roots[0].admission_memo = fresh;
  auto cache = dynamic_mask::FullWalkParserCache<GlrWalkConstraint>::from_roots(
      c, std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(roots), false, 0);
  EXPECT_EQ(cache.admitted(c, cache.root_node(0)), c.parser_admission(start));
  bool filled = true;
  std::call_once(fresh->once, [&] { filled = false; });
  EXPECT_TRUE(filled);
  EXPECT_EQ(fresh->admitted, c.parser_admission(start));
}

// The row test never blocks a terminal some stack takes: every graph
// reached in a few steps on random grammars, every terminal.
TEST(ParserRowTest, BlocksOnlyTerminalsNoStackTakes) {
  testing::SplitMix64 rng(2026121742);
  std::size_t blocked = 0;
  std::size_t asked = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string lark = random_lark(rng);
    const GlrGrammar g = GlrGrammar::from_lark(lark);
    const GlrWalkConstraint c(*g.table, g.ignore, 0);
    std::vector<glr::ParserGss> frontier{g.parser.graphs[0]};
    for (int depth = 0; depth < 4 && !frontier.empty(); ++depth) {
      std::vector<glr::ParserGss> next;
      for (const glr::ParserGss& graph : frontier) {
        for (std::uint32_t t = 0; t < g.terminal_count(); ++t) {
          if (g.ignore == t) continue;
          const std::optional<glr::ParserGss> child = c.parser_child(graph, t);
          ++asked;
          if (c.row_blocks(graph, t)) {
            ++blocked;
            EXPECT_FALSE(child.has_value()) << "terminal " << t << " of\n" << lark;
          }
          if (child.has_value() && next.size() < 8) next.push_back(*child);
        }
      }
      frontier = std::move(next);
    }
  }
  EXPECT_GT(blocked, asked / 10);
}

}  // namespace
}  // namespace quenlor::runtime
