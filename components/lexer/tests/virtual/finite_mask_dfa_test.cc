// The finite mask DFA: seeds and count windows, exactness against the
// oracle's own steps from the start and from word boundaries near both
// bounds, the layout limit, and the compact future headroom.
#include "quenlor/lexer/virtual/finite_mask_dfa.h"

#include <gtest/gtest.h>

#include "automata_support.h"
#include "bounded_code_support.h"
#include "quenlor/lexer/compile/plan/compile.h"

namespace quenlor::lexer {
namespace {

BoundedCodeIntersectionOracle oracle(Expr body, std::uint64_t min, std::uint64_t max, Expr pattern) {
  using namespace testing;
  Expr code = Expr::seq({lit("a"), Expr::repeat(std::move(body), min, max), lit("z")});
  return *BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
      Expr::intersect(std::move(code), std::move(pattern)), true);
}

// Whether the oracle, from `c`, accepts exactly after `w`.
bool oracle_accepts(const BoundedCodeIntersectionOracle& o, BoundedCodeOracleCoordinate c, std::string_view w) {
  for (char ch : w) {
    std::optional<BoundedCodeOracleCoordinate> next = o.step_coordinate(c, static_cast<std::uint8_t>(ch));
    if (!next) return false;
    c = *next;
  }
  return o.coordinate_accepting(c.envelope, c.pattern_state);
}

bool finite_accepts(const FiniteMaskDfa& f, std::uint32_t s, std::string_view w) {
  for (char ch : w) {
    std::optional<std::uint32_t> next = f.segment.local_transition(s, static_cast<std::uint8_t>(ch));
    if (!next) return false;
    s = *next;
  }
  return !f.dfa.states()[s].finalizers.is_empty();
}

// Real count -> mask count of the window [min, M] below max.
std::uint64_t mask_count(std::uint64_t c, std::uint64_t min, std::uint64_t max, std::uint64_t m) {
  if (c < min) return c;
  return max - c >= m - min ? min : c - (max - m);
}

TEST(FiniteMaskDfa, SeedsCoverTheCountWindow) {
  using namespace testing;
  // Body "x" under a pattern that ignores it: one pattern state per count.
  const BoundedCodeIntersectionOracle o = oracle(lit("x"), 2, 1000, star(cls("axz")));
  std::optional<FiniteMaskDfa> f = finite_mask_dfa(o, 6);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seed_count, 7u);  // mask counts 0, 1, 2 (2..996) and 3..6 (997..1000)
  const FiniteMaskLayout layout = *FiniteMaskLayout::of_oracle(o, 6);
  std::vector<std::uint32_t> boundary_states;
  for (std::uint64_t k = 0; k <= 6; ++k) {
    const std::uint32_t local = *layout.coordinate_local_state({0, Env{Env::Body{k, 0}}});
    ASSERT_NE(f->local_to_mask[local], 0xFFFFFFFFu) << k;
    boundary_states.push_back(f->local_to_mask[local]);
  }
  // From mask count 2 the DFA accepts 998 more words (like real count 2) but,
  // as the window allows, from count 3 only the distance to max remains.
  EXPECT_TRUE(finite_accepts(*f, boundary_states[6], "z"));
  EXPECT_FALSE(finite_accepts(*f, boundary_states[6], "xz"));
  EXPECT_TRUE(finite_accepts(*f, boundary_states[3], "xxxz"));
  EXPECT_FALSE(finite_accepts(*f, boundary_states[3], "xxxxz"));
  EXPECT_FALSE(finite_accepts(*f, boundary_states[1], "z"));  // below min
  // Positions the start and the seeds never reach stay unmapped: inside a
  // word (body state 1) only after a boundary's "x" — never, "x" is a whole
  // word.
  EXPECT_EQ(f->local_to_mask[*layout.coordinate_local_state({0, Env{Env::Body{3, 1}}})], 0xFFFFFFFFu);

  EXPECT_FALSE(finite_mask_dfa(o, 1));     // below min
  EXPECT_FALSE(finite_mask_dfa(o, 1001));  // above max
  std::optional<FiniteMaskDfa> full = finite_mask_dfa(oracle(lit("x"), 2, 9, star(cls("axz"))), 9);
  ASSERT_TRUE(full);  // mask_max = max collapses nothing
  EXPECT_TRUE(finite_accepts(*full, full->root, "axxxxxxxxxz"));
  EXPECT_FALSE(finite_accepts(*full, full->root, "axxxxxxxxxxz"));
}

TEST(FiniteMaskDfa, ExactWithinTheWindowFromStartAndBoundaries) {
  using namespace testing;
  struct Case {
    const char* name;
    Expr body, pattern;
    std::uint64_t min, max, mask_max;
  };
  const std::vector<Case> cases = {
      {"parity", Expr::choice({lit("x"), lit("yx")}), star(Expr::seq({cls("axyz"), cls("axyz")})), 2, 300, 8},
      {"no xx", Expr::choice({lit("x"), lit("yx")}),
       Expr::exclude(star(cls("axyz")), Expr::seq({star(cls("axyz")), lit("xx"), star(cls("axyz"))})), 0, 200, 6},
      {"class body", Expr::seq({cls("xy"), lit("y")}), star(cls("axyz")), 3, 50, 9},
  };
  const std::vector<std::string> words = all_strings("axyz", 6);
  for (const Case& c : cases) {
    const BoundedCodeIntersectionOracle o = oracle(c.body, c.min, c.max, c.pattern);
    std::optional<FiniteMaskDfa> f = finite_mask_dfa(o, c.mask_max);
    ASSERT_TRUE(f) << c.name;
    const FiniteMaskLayout layout = *FiniteMaskLayout::of_oracle(o, c.mask_max);
    // g counts the boundaries a word may cross without leaving the window.
    const std::uint64_t g = c.mask_max - c.min - 1;
    std::size_t boundaries = 0, accepted = 0;
    for (const std::string& w : words) {
      if (w.size() > 2 + g) continue;
      ASSERT_EQ(finite_accepts(*f, f->root, w), oracle_accepts(o, BoundedCodeOracleCoordinate{}, w)) << c.name << " " << w;
    }
    // Word boundaries reached by real counts near both bounds.
    for (std::uint64_t real : {std::uint64_t{0}, c.min, c.min + 1, c.max / 2, c.max - g, c.max - 1, c.max}) {
      for (std::uint32_t p = 0; p < o.pattern_state_count(); ++p) {
        const BoundedCodeOracleCoordinate at{p, Env{Env::Body{real, 0}}};
        const std::optional<std::uint32_t> local =
            layout.coordinate_local_state({p, Env{Env::Body{mask_count(real, c.min, c.max, c.mask_max), 0}}});
        ASSERT_TRUE(local);
        const std::uint32_t state = f->local_to_mask[*local];
        if (state == 0xFFFFFFFF) continue;  // no real path reaches it
        ++boundaries;
        for (const std::string& w : words) {
          if (w.size() > g) continue;
          accepted += oracle_accepts(o, at, w);
          ASSERT_EQ(finite_accepts(*f, state, w), oracle_accepts(o, at, w))
              << c.name << " count " << real << " p " << p << " " << w;
        }
      }
    }
    // Most boundaries are reached and some words finish from them.
    EXPECT_GE(boundaries, 7u) << c.name;
    EXPECT_GT(accepted, 0u) << c.name;
  }
}

TEST(FiniteMaskDfa, LayoutLimitAndHeadroom) {
  using namespace testing;
  // P = 1, B = 2, one-byte literals: 2 * mask_max + 4 positions.
  const BoundedCodeIntersectionOracle o = oracle(lit("x"), 0, 5'000'000, star(Expr::u8class(base::U8Set::all())));
  ASSERT_EQ(o.pattern_state_count(), 1u);
  EXPECT_EQ(finite_mask_dense_state_count(o, 4'194'302), 8'388'608u);
  EXPECT_TRUE(finite_mask_dfa(o, 4'194'302));
  EXPECT_FALSE(finite_mask_dfa(o, 4'194'303));  // 8,388,610 positions
  EXPECT_FALSE(FiniteMaskLayout::create(1, 1, 1, 1, ~std::uint64_t{0}));
  EXPECT_FALSE(FiniteMaskLayout::create(1ull << 40, 1ull << 30, 1, 1, 1));

  BoundedCodeIntersectionOracle one = o;
  EXPECT_EQ(compact_finite_mask_future_repeat_headroom(one), 2u);
  // Parity pattern over a one-byte body: odd states need one more word.
  BoundedCodeIntersectionOracle parity = oracle(lit("x"), 0, 40, star(Expr::seq({cls("axz"), cls("axz")})));
  EXPECT_EQ(parity.pattern_state_count(), 2u);
  EXPECT_EQ(compact_finite_mask_future_repeat_headroom(parity), 3u);
  // Nothing can finish: min(P + 1, 2).
  BoundedCodeIntersectionOracle dead = oracle(lit("x"), 0, 40, Expr::seq({lit("a"), star(cls("x"))}));
  EXPECT_TRUE(dead.suffix_accepting.is_empty());
  EXPECT_EQ(compact_finite_mask_future_repeat_headroom(dead), 2u);
}

}  // namespace
}  // namespace quenlor::lexer
