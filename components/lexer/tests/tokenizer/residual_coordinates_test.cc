// Terminal residual coordinates: the table and certificate records, the
// tokenizer queries over them, and the tokenizer built from precompiled
// terminal DFAs, whose coordinates are checked against the tokenizer itself
// on every short continuation of random grammars.
#include "quenlor/lexer/tokenizer/residual_coordinates.h"

#include <random>

#include <gtest/gtest.h>

#include "pipeline_support.h"
#include "residual_support.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/partition/residual_tokenizers.h"

namespace quenlor::lexer {
namespace {

using testing::shared_dfa;
using testing::shared_exprs;

TEST(ResidualCoordinates, TableAndCertificateRecords) {
  using namespace testing;
  const auto one = shared_dfa(make_dfa(1, 1, {}));
  const std::vector<ResidualRow> rows = {{{0, 0}, {1, 0}}, {}, {{0, 0}, {1, 0}, {2, 0}}};
  const TerminalResidualCoordinates table = TerminalResidualCoordinates::from_rows_and_dfas(rows, {one, one, one});
  EXPECT_EQ(*table.offsets, (std::vector<std::uint32_t>{0, 2, 2, 5}));
  EXPECT_EQ(table.entries->size(), 5u);
  EXPECT_EQ(*table.terminal_groups, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(table.exclusion_certificates->size(), 3u);
  EXPECT_FALSE(table.with_exclusion_certificates({nullptr, nullptr}));
  EXPECT_TRUE(table.with_exclusion_certificates({nullptr, nullptr, nullptr}));
  EXPECT_FALSE(TerminalExclusionCertificate::make(one, {}));
}

// Terminal 0 is ("a" | "b") then "c", an exclusion in spirit whose
// certificate we attach by hand; terminal 1 is "ab".
TEST(ResidualCoordinates, TokenizerQueries) {
  using namespace testing;
  DFA dfa = make_dfa(4, 2, {{0, 'a', 1}, {0, 'b', 1}, {1, 'c', 2}, {1, 'b', 3}}, {{2, {0}}, {3, {1}}});
  dfa.recompute_possible_futures();
  Tokenizer tokenizer = Tokenizer::from_parts(dfa, 2, nullptr);
  DFA own_dfa = make_dfa(3, 1, {{0, 'a', 1}, {1, 'c', 2}}, {{2, {0}}});
  own_dfa.recompute_possible_futures();
  const auto own = shared_dfa(std::move(own_dfa));
  TerminalResidualCoordinates table = TerminalResidualCoordinates::from_rows_and_dfas(
      {{{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}, {{0, 2}}, {{1, 2}}}, {own, own});
  auto certificate = TerminalExclusionCertificate::make(own, {{0, 4, 2}, {1, NO_RESIDUAL_STATE, NO_RESIDUAL_STATE}});
  tokenizer.set_terminal_residual_coordinates(
      *table.with_exclusion_certificates({std::make_shared<const TerminalExclusionCertificate>(*certificate), nullptr}));

  EXPECT_EQ(tokenizer.terminal_exclusion_left_dfa(0), own.get());
  EXPECT_EQ(tokenizer.terminal_exclusion_left_dfa(1), nullptr);
  EXPECT_EQ(tokenizer.terminal_exclusion_continuation(0, 0), (TerminalExclusionContinuation{4, 2, 0, 0}));
  EXPECT_EQ(tokenizer.terminal_exclusion_continuation(1, 0),
            (TerminalExclusionContinuation{std::nullopt, std::nullopt, 1, 1}));
  EXPECT_FALSE(tokenizer.terminal_exclusion_continuation(2, 0));  // coordinate beyond the certificate
  EXPECT_FALSE(tokenizer.terminal_exclusion_continuation(3, 0));  // no entry for the terminal
  EXPECT_FALSE(tokenizer.terminal_exclusion_continuation(9, 0));  // no row

  struct Case {
    std::uint32_t state, terminal;
    const char* bytes;
    std::uint8_t expected;
  };
  const Case cases[] = {{0, 0, "ab", 1}, {0, 0, "", 1}, {0, 0, "abc", 0}, {1, 1, "b", 1}, {1, 1, "c", 0},
                        {2, 1, "a", 2},  {9, 0, "a", 2}, {0, 5, "a", 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(tokenizer.physical_terminal_residual_covers_first_bytes(c.state, c.terminal, base::U8Set::from_bytes(c.bytes)),
              c.expected)
        << c.state << "/" << c.terminal << "/" << c.bytes;
  }

  // Terminal 0 has coordinates 0, 1, 2 at states 0, 1, 2 and is dead at 3.
  auto p0 = tokenizer.terminal_residual_coordinate_observation_partition(0);
  ASSERT_TRUE(p0);
  EXPECT_EQ(p0->classes, (std::vector<std::uint32_t>{1, 2, 3, 0}));
  EXPECT_EQ(p0->class_count, 4u);
  EXPECT_FALSE(p0->shared);
  EXPECT_FALSE(tokenizer.terminal_residual_coordinate_observation_partition(2));

  // Two states on one coordinate share a class; a live state without a
  // coordinate gets a class above the terminal DFA's states.
  tokenizer.set_terminal_residual_coordinates(
      TerminalResidualCoordinates::from_rows_and_dfas({{{0, 0}}, {{0, 0}}, {}, {}}, {own, own}));
  auto p1 = tokenizer.terminal_residual_coordinate_observation_partition(0);
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->classes, (std::vector<std::uint32_t>{1, 1, 4, 0}));
  EXPECT_EQ(p1->class_count, 3u);
  EXPECT_TRUE(p1->shared);
}

std::vector<Expr> dfa_exprs(const std::vector<Expr>& exprs) {
  std::vector<Expr> out;
  for (const Expr& e : exprs) out.push_back(Expr::dfa(shared_dfa(compile_terminal_expr_dfa(e))));
  return out;
}

TEST(PrecompiledTerminalDfas, DedupRowsAndDeclines) {
  using namespace testing;
  const std::vector<Expr> exprs = {plus(lit("ab")), plus(lit("ab")), plus(lit("ab")), lit("c")};
  std::vector<Expr> dfas = dfa_exprs(exprs);
  const std::vector<std::uint32_t> ids = {4, 4, 4, 1};
  ScopedEnv l1("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
  ::testing::internal::CaptureStderr();
  std::optional<Tokenizer> tokenizer =
      build_partitioned_tokenizer_from_precompiled_terminal_dfas(dfas, ids, shared_exprs(exprs));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quenlor/profile][precompiled_terminal_dfa_dedup] terminals=3 unique=1 saved=2\n");
  ASSERT_TRUE(tokenizer);
  const TerminalResidualCoordinates& table = *tokenizer->terminal_residual_coordinates();
  // Partition 1 ("c", a copy) first: rows [(3, s)] for each of its states.
  const std::uint32_t c_states = static_cast<std::uint32_t>((*table.terminal_dfas)[3]->num_states());
  EXPECT_TRUE(table.row(0).empty());
  for (std::uint32_t s = 0; s < c_states; ++s) {
    EXPECT_EQ(std::vector(table.row(1 + s).begin(), table.row(1 + s).end()), (ResidualRow{{3, s}}));
  }
  // The shared DFA's start: one state, listed once per terminal.
  const auto start = table.row(1 + c_states);
  EXPECT_EQ(std::vector(start.begin(), start.end()), (ResidualRow{{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(tokenizer->dfa().num_groups(), 4u);
  expect_coordinates_match(*tokenizer, "abc", 4);

  // A DFA node behind a shared wrapper, or lists of other lengths: none.
  std::vector<Expr> wrapped = dfas;
  wrapped[3] = Expr::shared(dfas[3]);
  EXPECT_FALSE(build_partitioned_tokenizer_from_precompiled_terminal_dfas(wrapped, ids, shared_exprs(exprs)));
  EXPECT_FALSE(build_partitioned_tokenizer_from_precompiled_terminal_dfas(
      dfas, std::vector<std::uint32_t>{0, 0, 0}, shared_exprs(exprs)));

  // No terminals: the root alone with its empty row.
  std::optional<Tokenizer> empty = build_partitioned_tokenizer_from_precompiled_terminal_dfas({}, {}, shared_exprs({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dfa().num_states(), 1u);
  EXPECT_EQ(*empty->terminal_residual_coordinates()->offsets, (std::vector<std::uint32_t>{0, 0}));
}

TEST(PrecompiledTerminalDfas, RandomGrammarsCoordinatesMatchTheTokenizer) {
  using namespace testing;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    RandomExpr random(seed);
    std::mt19937 rng(seed);
    std::vector<Expr> exprs;
    std::vector<std::uint32_t> ids;
    const int n = 2 + static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      // Now and then a repeat of an earlier terminal, to share coordinates.
      exprs.push_back(i > 0 && rng() % 4 == 0 ? exprs[rng() % i] : random(3));
      ids.push_back(rng() % 3);
    }
    std::optional<Tokenizer> tokenizer =
        build_partitioned_tokenizer_from_precompiled_terminal_dfas(dfa_exprs(exprs), ids, shared_exprs(exprs));
    ASSERT_TRUE(tokenizer) << seed;
    expect_coordinates_match(*tokenizer, "abc", 5);
    if (HasFatalFailure()) FAIL() << "seed " << seed;
    // The tokenizer's own languages are those of the terminals.
    for (const std::string& s : all_strings("abc", 4)) {
      std::vector<std::uint32_t> expected;
      for (std::uint32_t t = 0; t < exprs.size(); ++t) {
        if (expr_matches(exprs[t], s)) expected.push_back(t);
      }
      ASSERT_EQ(dfa_groups(tokenizer->dfa(), s), expected) << seed << " \"" << s << "\"";
    }
  }
}

}  // namespace
}  // namespace quenlor::lexer
