// The dense walk's parser side: boundary memo forms, parser nodes, the row
// tests, liveness and the prune-guard memory.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenlor/invariant/env.h"

#include "runtime/dynamic_mask/full_walk_dense/boundary_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_view.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/prune_guard.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"
#include "runtime/tests/walks/dense_walk_fixture.h"
#include "tests/runtime/walks/glr_walk_fixture.h"

namespace quenlor::runtime::testing {
namespace {

using fwd::FullWalkBoundaryDirectCache;
using fwd::FullWalkBranch;
using fwd::FullWalkGuardPair;
using dynamic_mask::FullWalkParserCacheOptions;
using fwd::FullWalkPruneGuard;
using fwd::kNoChild;
using dynamic_mask::GlrWalkConstraint;

// ---- Compact boundary memo.

TEST(DenseBoundaryMemo, SlotsCollideEvictAndStayExact) {
  FullWalkBoundaryDirectCache memo(1000);
  memo.push_node();
  EXPECT_EQ(memo.get(0, 0), 0);  // the empty word is not state 0's answer
  memo.set(0, 7, 2);
  memo.set(0, 7, 2);
  EXPECT_EQ(memo.row(0).collisions, 0);
  memo.set(0, 3, 2);
  memo.set(0, 19, 1);
  EXPECT_EQ(memo.row(0).collisions, 1);
  EXPECT_EQ(memo.get(0, 3), 0);
  EXPECT_EQ(memo.get(0, 19), 1);
  EXPECT_EQ(memo.get(0, 7), 2);
}

// Fills slot 0 of `node` with states 0, 16, 32, ... until `collisions`
// evictions happened; the last state stored is returned.
std::uint32_t collide(FullWalkBoundaryDirectCache& memo, std::uint32_t node, std::uint32_t collisions) {
  std::uint32_t state = 0;
  memo.set(node, state, 2);
  for (std::uint32_t k = 0; k < collisions; ++k) {
    state = (state + 16) % 992;
    memo.set(node, state, 1 + (k % 2));
  }
  return state;
}

TEST(DenseBoundaryMemo, PromotesAt64CollisionsWithTheSlotsAnswers) {
  FullWalkBoundaryDirectCache memo(1000);
  memo.push_node();
  memo.set(0, 5, 1);
  const std::uint32_t last = collide(memo, 0, 63);
  EXPECT_FALSE(memo.row(0).promoted.has_value());
  memo.set(0, last + 16, 2);  // the 64th eviction
  ASSERT_TRUE(memo.row(0).promoted.has_value());
  EXPECT_EQ(memo.promoted_bytes(), 1000u);
  EXPECT_EQ(memo.get(0, last + 16), 2);
  EXPECT_EQ(memo.get(0, 5), 1);
  EXPECT_EQ(memo.get(0, last), 0);  // evicted before the promotion
  memo.set(0, 999, 2);
  memo.set(0, last, 1);
  EXPECT_EQ(memo.get(0, 999), 2);
  EXPECT_EQ(memo.get(0, last), 1);
  EXPECT_EQ(memo.get(0, last + 16), 2);
}

TEST(DenseBoundaryMemo, PromotionBudget) {
  struct Case {
    std::size_t domain;
    bool first, second;
  };
  for (const Case& c : {Case{40000, true, false}, Case{65537, false, false}, Case{20000, true, true}}) {
    SCOPED_TRACE(c.domain);
    FullWalkBoundaryDirectCache memo(c.domain);
    memo.push_node();
    memo.push_node();
    collide(memo, 0, 64);
    collide(memo, 1, 64);
    EXPECT_EQ(memo.row(0).promoted.has_value(), c.first);
    EXPECT_EQ(memo.row(1).promoted.has_value(), c.second);
  }
}

TEST(DenseBoundaryMemo, CollisionCounterSaturates) {
  FullWalkBoundaryDirectCache memo(65537);  // never promotes
  memo.push_node();
  collide(memo, 0, 70000);
  EXPECT_EQ(memo.row(0).collisions, 0xFFFF);
  EXPECT_FALSE(memo.row(0).promoted.has_value());
}

TEST(DenseBoundaryMemo, ExpandIntoByteRows) {
  {
    FullWalkBoundaryDirectCache memo(300);
    std::vector<std::vector<std::uint8_t>> rows;
    std::move(memo).expand_into(rows, 300);
    EXPECT_TRUE(rows.empty());
  }
  FullWalkBoundaryDirectCache memo(300);
  memo.push_node();
  memo.push_node();
  memo.set(0, 250, 2);
  memo.set(0, 3, 1);
  collide(memo, 1, 64);
  memo.set(1, 299, 2);
  std::vector<std::vector<std::uint8_t>> rows{std::vector<std::uint8_t>(10, 2), std::vector<std::uint8_t>(5, 1)};
  std::move(memo).expand_into(rows, 300);
  ASSERT_EQ(rows[0].size(), 300u);
  EXPECT_EQ(rows[0][250], 2);
  EXPECT_EQ(rows[0][3], 1);
  EXPECT_EQ(rows[0][9], 2);  // bytes below the old length stay
  EXPECT_EQ(rows[0][10], 0);
  ASSERT_EQ(rows[1].size(), 300u);  // the promoted row replaces the old one whole
  EXPECT_EQ(rows[1][0], 0);
  EXPECT_EQ(rows[1][299], 2);

  FullWalkBoundaryDirectCache mismatched(300);
  mismatched.push_node();
  std::vector<std::vector<std::uint8_t>> none;
  EXPECT_THROW(std::move(mismatched).expand_into(none, 300), InternalInvariantViolation);
}

// Run by two ctest entries (src/runtime/CMakeLists.txt) that set the
// switches and say what to expect; skipped elsewhere, since the switches
// are read once per process.
TEST(DenseParserCacheSwitches, FalsyOffRule) {
  const std::optional<std::string> expect = env::get("QUENLOR_TEST_EXPECT_DENSE_SWITCHES");
  if (!expect) GTEST_SKIP() << "only under the switch test entries";
  const FullWalkParserCacheOptions options = FullWalkParserCacheOptions::read();
  const bool disabled = *expect == "disabled";
  EXPECT_EQ(options.row_liveness, !disabled);
  EXPECT_EQ(options.compact_boundary_rows, !disabled);
}

// ---- Parser nodes.

DenseTestConstraint two_terminal_parser() {
  // state 0: a -> 1, b -> 2; state 1: b -> 0; state 2: nothing.
  DenseTestConstraint c;
  c.next = {{{0, 1}, {1, 2}}, {{1, 0}}, {}};
  c.terminal_count = 3;
  return c;
}

template <typename C>
std::vector<dynamic_mask::DynamicBranch<typename C::Stack>> roots_of(std::vector<typename C::Stack> stacks) {
  std::vector<dynamic_mask::DynamicBranch<typename C::Stack>> out;
  for (auto& s : stacks) {
    dynamic_mask::DynamicBranch<typename C::Stack> r;
    r.stacks = std::move(s);
    out.push_back(std::move(r));
  }
  return out;
}

template <typename C>
fwd::FullWalkParserCache<C> cache_over(const C& c, std::vector<typename C::Stack> stacks, std::uint32_t domain,
                                       FullWalkParserCacheOptions options = {}, bool profile = false) {
  const auto roots = roots_of<C>(std::move(stacks));
  return fwd::FullWalkParserCache<C>::from_roots(
      c, std::span<const dynamic_mask::DynamicBranch<typename C::Stack>>(roots), domain, profile, options);
}

TEST(DenseParserCache, BoundaryStorageFollowsDomainAndSwitch) {
  const DenseTestConstraint c = two_terminal_parser();
  struct Case {
    std::uint32_t domain;
    bool compact_switch, compact;
  };
  for (const Case& k : {Case{152, true, false}, Case{153, true, true}, Case{153, false, false}}) {
    SCOPED_TRACE(k.domain);
    auto cache = cache_over(c, {DenseTestConstraint::stack(0)}, k.domain, {k.compact_switch, true, true});
    cache.push_parser_stacks(DenseTestConstraint::stack(1));
    EXPECT_EQ(cache.boundary_direct() != nullptr, k.compact);
    for (const auto& row : cache.boundary_rows()) EXPECT_EQ(row.size(), k.compact ? 0u : k.domain);
    cache.set_boundary_answer(1, k.domain - 1, 2);
    EXPECT_EQ(cache.boundary_answer(1, k.domain - 1), 2);
    EXPECT_EQ(cache.boundary_answer(0, k.domain - 1), 0);
    const fwd::FullWalkBoundaryStorage storage = cache.boundary_storage();
    EXPECT_EQ(storage.direct_slots, k.compact ? 16u : 0u);
    EXPECT_EQ(storage.nodes, 2u);
    EXPECT_EQ(storage.allocated_rows, k.compact ? 0u : 2u);
    EXPECT_EQ(storage.bytes, k.compact ? 0u : 2u * k.domain);
    EXPECT_EQ(storage.eager_bytes, 2u * k.domain);
    cache.expand_boundary_direct();
    EXPECT_EQ(cache.boundary_direct(), nullptr);
    EXPECT_EQ(cache.boundary_answer(1, k.domain - 1), 2);
    const std::uint32_t later = cache.push_parser_stacks(DenseTestConstraint::stack(2));
    EXPECT_EQ(cache.boundary_rows()[later].size(), k.domain);
  }
}

TEST(DenseParserCache, RootsShareANodeOnlyForTheSameObject) {
  const DenseTestConstraint c = two_terminal_parser();
  const auto shared = DenseTestConstraint::stack(0);
  const auto same = cache_over(c, {shared, shared}, 10);
  EXPECT_EQ(std::vector<std::uint32_t>(same.root_nodes().begin(), same.root_nodes().end()),
            (std::vector<std::uint32_t>{0, 0}));
  const auto equal = cache_over(c, {DenseTestConstraint::stack(0), DenseTestConstraint::stack(0)}, 10);
  EXPECT_EQ(std::vector<std::uint32_t>(equal.root_nodes().begin(), equal.root_nodes().end()),
            (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(equal.shortcut());  // two roots
  EXPECT_FALSE(cache_over(c, {shared}, 10).shortcut());
  EXPECT_FALSE(cache_over(c, {shared, shared}, 10, {true, true, false}).shortcut());
}

TEST(DenseParserCache, AdvanceMemoisesChildrenRejectionsAndTheIgnoreTerminal) {
  DenseTestConstraint c = two_terminal_parser();
  c.ignore = 2;
  c.terminal_count = 4;
  auto cache = cache_over(c, {DenseTestConstraint::stack(1)}, 10, {}, true);
  EXPECT_EQ(cache.advance(c, 0, 0), kNoChild);  // state 1 rejects a
  EXPECT_EQ(cache.advance(c, 0, 0), kNoChild);  // memo
  const std::uint32_t child = cache.advance(c, 0, 1);
  EXPECT_EQ(child, 1u);
  EXPECT_EQ(cache.advance(c, 0, 0), kNoChild);  // from children, not the parser
  EXPECT_EQ(c.child_calls, 2u);
  EXPECT_EQ(cache.counters().parser_advance_misses, 2u);
  EXPECT_EQ(cache.advance(c, 0, 2), 0u);  // the ignore terminal keeps the node
  EXPECT_EQ(cache.node(0).children.size(), 2u);
  EXPECT_EQ(cache.node(0).memo_terminal, 0u);
  // Once the admitted set is known, outside terminals stop before any lookup.
  EXPECT_EQ(cache.admitted(c, child).count_ones(), 2u);
  EXPECT_EQ(cache.node(child).extra.admitted_single, 0u);
  EXPECT_EQ(cache.advance(c, child, 2), child);  // the ignore terminal, though not admitted
  const std::uint64_t calls = c.child_calls;
  EXPECT_EQ(cache.advance(c, child, 3), kNoChild);
  EXPECT_EQ(c.child_calls, calls);
  EXPECT_EQ(cache.counters().inadmissible_finalizers, 1u);
  EXPECT_TRUE(cache.node(child).children.empty());
}

TEST(DenseParserCache, AdmittedSingleAndProfileLine) {
  const DenseTestConstraint c = two_terminal_parser();
  auto cache = cache_over(c, {DenseTestConstraint::stack(1), DenseTestConstraint::stack(2)}, 10, {}, true);
  ::testing::internal::CaptureStderr();
  cache.admitted(c, 0);
  cache.admitted(c, 0);
  cache.admitted(c, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cache.node(0).extra.admitted_single, 1u);
  EXPECT_EQ(cache.node(0).extra.admitted_first, 1u);
  EXPECT_EQ(cache.node(1).extra.admitted_single, 0u);
  EXPECT_NE(err.find("[quenlor/profile][parser_admitted] node=0 count=1 elapsed_ms="), std::string::npos) << err;
  EXPECT_NE(err.find("[quenlor/profile][parser_admitted] node=1 count=0 elapsed_ms="), std::string::npos) << err;
  EXPECT_EQ(err.find("node=0", err.find("node=0") + 1), std::string::npos) << "one line per node";
  EXPECT_THROW(cache.admitted(c, 2), InternalInvariantViolation);
}

TEST(DenseParserCache, SemanticInterningFrom32NodesWithAcceleration) {
  const GlrGrammar g = GlrGrammar::from_lark("start: A B\nA: /a+/\nB: /[ab]c/\n");
  const GlrWalkConstraint c(*g.table, g.ignore, 0);
  const glr::ParserGss start = g.parser.graphs[0];
  const glr::ParserGss after_a = *c.parser_child(start, 0);
  for (const bool acceleration : {true, false}) {
    SCOPED_TRACE(acceleration);
    auto cache = cache_over(c, {start}, 10, {true, true, acceleration});
    // Below 32 nodes equal stack sets stay apart.
    const std::uint32_t first = cache.intern_parser_stacks(*c.parser_child(start, 0));
    EXPECT_NE(cache.intern_parser_stacks(*c.parser_child(start, 0)), first);
    while (cache.node_count() < 32) cache.push_parser_stacks(*c.parser_child(after_a, 1));
    EXPECT_EQ(cache.shortcut(), acceleration);
    const std::uint32_t again = cache.intern_parser_stacks(*c.parser_child(start, 0));
    EXPECT_EQ(again == first, acceleration);
    EXPECT_EQ(cache.canonical_hits(), acceleration ? 1u : 0u);
    // A child found through `advance` is interned the same way.
    EXPECT_EQ(cache.advance(c, 0, 0) == first, acceleration);
  }
}

// ---- Row tests and liveness.

// Rows: row 0 takes {0 unconditionally, 1 possibly}; row 1 nothing.
DenseRowTestConstraint row_parser() {
  DenseRowTestConstraint c;
  c.next = {{{0, 1}, {1, 1}}, {}};
  c.terminal_count = 4;
  c.possible = {base::BitSet(4), base::BitSet(4)};
  c.unconditional = {base::BitSet(4), base::BitSet(4)};
  c.possible[0].set(0);
  c.possible[0].set(1);
  c.unconditional[0].set(0);
  return c;
}

TEST(DenseParserCache, RowFutureAllowedFromUnconditionalAndPossibleRows) {
  DenseRowTestConstraint c = row_parser();
  // States: 0 futures {0}, 1 {1}, 2 {2}, 3 {1, 2}, 4 {}.
  TestDenseTable t = TestDenseTable::make(5, 4);
  t.future(0, {0}).future(1, {1}).future(2, {2}).future(3, {1, 2});
  struct Case {
    std::uint32_t state;
    std::uint8_t answer;
  };
  auto cache = cache_over(c, {DenseTestConstraint::stack(0)}, 5);
  for (const Case& k : {Case{0, 1}, Case{1, 2}, Case{2, 0}, Case{3, 2}, Case{4, 0}}) {
    EXPECT_EQ(cache.row_future_allowed(c, t, 0, k.state), k.answer) << k.state;
  }
  // Undecided without the switch, without eligibility and once the
  // admitted set is known.
  auto off = cache_over(c, {DenseTestConstraint::stack(0)}, 5, {true, false, true});
  EXPECT_EQ(off.row_future_allowed(c, t, 0, 0), 2);
  c.eligible = false;
  EXPECT_EQ(cache.row_future_allowed(c, t, 0, 2), 2);
  c.eligible = true;
  cache.admitted(c, 0);
  EXPECT_EQ(cache.row_future_allowed(c, t, 0, 2), 2);
  // Without row queries every answer is undecided.
  const DenseTestConstraint plain = two_terminal_parser();
  auto plain_cache = cache_over(plain, {DenseTestConstraint::stack(0)}, 5);
  EXPECT_EQ(plain_cache.row_future_allowed(plain, t, 0, 2), 2);
}

TEST(DenseParserCache, DirectRowTestRejectsWithoutTheParser) {
  DenseRowTestConstraint c = row_parser();
  auto cache = cache_over(c, {DenseTestConstraint::stack(0)}, 5);
  EXPECT_EQ(cache.advance(c, 0, 2), kNoChild);
  EXPECT_EQ(c.child_calls, 0u);
  EXPECT_EQ(cache.node(0).children.size(), 1u);
  EXPECT_EQ(cache.advance(c, 0, 2), kNoChild);
  EXPECT_EQ(cache.advance(c, 0, 0), 1u);
  EXPECT_EQ(c.child_calls, 1u);
}

TEST(DenseParserCache, BoundaryAllowedMemoisesAndCountsMisses) {
  DenseRowTestConstraint c = row_parser();
  c.ignore = 3;
  TestDenseTable t = TestDenseTable::make(6, 4, 200);
  t.future(0, {0}).future(1, {1}).future(2, {2}).future(3, {1, 2}).future(5, {3});
  struct Case {
    std::uint32_t state;
    bool allowed;
  };
  for (const bool rows : {true, false}) {
    auto cache = cache_over(c, {DenseTestConstraint::stack(0), DenseTestConstraint::stack(1)}, 200, {true, rows, true}, true);
    for (const Case& k : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, true}, Case{4, false}, Case{5, true}}) {
      SCOPED_TRACE(k.state);
      EXPECT_EQ(cache.boundary_allowed(c, t, 0, k.state), k.allowed);
      const std::uint64_t misses = cache.counters().boundary_misses;
      const std::uint64_t queries = t.future_queries;
      EXPECT_EQ(cache.boundary_allowed(c, t, 0, k.state), k.allowed);
      EXPECT_EQ(cache.counters().boundary_misses, misses);
      EXPECT_EQ(t.future_queries, queries);
    }
    EXPECT_EQ(cache.counters().boundary_calls, 12u);
    EXPECT_EQ(cache.counters().boundary_misses, 6u);
    // Node 1 admits nothing: only the ignore terminal keeps a token open.
    EXPECT_FALSE(cache.boundary_allowed(c, t, 1, 0));
    EXPECT_TRUE(cache.boundary_allowed(c, t, 1, 5));
    // An id the table cannot resolve is dead.
    EXPECT_FALSE(cache.boundary_allowed(c, t, 0, 199));
  }
  // A single admitted terminal is a membership test.
  DenseTestConstraint single = two_terminal_parser();
  auto cache = cache_over(single, {DenseTestConstraint::stack(1)}, 6);
  EXPECT_TRUE(cache.boundary_allowed(single, t, 0, 1));
  EXPECT_EQ(cache.node(0).extra.admitted_single, 1u);
  EXPECT_FALSE(cache.boundary_allowed(single, t, 0, 0));
}

TEST(DenseParserCache, ResetStateIsLiveWithoutTheMemo) {
  const DenseTestConstraint c = two_terminal_parser();
  TestDenseTable t = TestDenseTable::make(4, 3);
  auto cache = cache_over(c, {DenseTestConstraint::stack(2)}, 4, {}, true);  // admits nothing
  const FullWalkBranch reset{3, 0, std::nullopt};
  EXPECT_TRUE(fwd::branch_is_live(cache, c, t, 3, reset));
  EXPECT_EQ(cache.counters().boundary_calls, 0u);
  EXPECT_EQ(cache.boundary_answer(0, 3), 0);
  const FullWalkBranch dead{1, 0, std::nullopt};
  EXPECT_FALSE(fwd::branch_is_live(cache, c, t, 3, dead));
  EXPECT_EQ(cache.boundary_answer(0, 1), 1);
  const std::vector<FullWalkBranch> branches{dead, reset};
  EXPECT_TRUE(fwd::frontier_is_live(branches, cache, c, t, 3));
  EXPECT_FALSE(fwd::frontier_is_live({}, cache, c, t, 3));
  EXPECT_FALSE(fwd::frontier_is_live(std::span(branches).first(1), cache, c, t, 3));
  EXPECT_THROW(cache.boundary_allowed(c, t, 1, 0), InternalInvariantViolation);
  EXPECT_THROW(cache.boundary_allowed(c, t, 0, 4), InternalInvariantViolation);
}

// The GLR table's rows against the parser itself: over the nodes a few
// terminals reach, a rejected terminal has no child, an unconditional one
// is admitted, and the boundary answers are the same with row liveness on
// and off for every single-terminal and two-terminal future set.
TEST(DenseParserCache, GlrRowTestsAgreeWithTheParser) {
  const char* grammars[] = {
      "start: A B\nA: /a+/\nB: /[ab]c/\n",
      "start: item*\nitem: A | B C\nA: \"a\"\nB: \"b\"\nC: /c+/\n",
      "start: x\nx: A x B | C\nA: \"a\"\nB: \"b\"\nC: \"c\"\nW: / /\n%ignore W\n",
      "start: (A | B)+ C?\nA: /a/\nB: /ab?/\nC: /c/\n",
  };
  int row_decided = 0;
  for (const char* lark : grammars) {
    SCOPED_TRACE(lark);
    GlrGrammar g = GlrGrammar::from_lark(lark);
    const GlrWalkConstraint c(*g.table, g.ignore, 0);
    const std::uint32_t nt = g.terminal_count();
    using Access = fwd::DenseRowAccess<GlrWalkConstraint>;
    ASSERT_TRUE(Access::eligible(c));
    // The constraint derives the unconditional rows when it loads a table;
    // until then the rows give no answer.
    EXPECT_FALSE(Access::row_sets(c, 0).has_value());
    g.table->rebuild_unconditional_advance_rows();
    // One table state per future set {t} and {t, u}.
    std::vector<std::vector<std::uint32_t>> sets;
    for (std::uint32_t t = 0; t < nt; ++t) {
      sets.push_back({t});
      for (std::uint32_t u = t + 1; u < nt; ++u) sets.push_back({t, u});
    }
    TestDenseTable table = TestDenseTable::make(static_cast<std::uint32_t>(sets.size()), nt);
    for (std::uint32_t s = 0; s < sets.size(); ++s) {
      for (std::uint32_t t : sets[s]) table.futures[s].set(t);
    }
    const auto domain = static_cast<std::uint32_t>(sets.size());
    auto with_rows = cache_over(c, {g.parser.graphs[0]}, domain, {true, true, true});
    auto exact = cache_over(c, {g.parser.graphs[0]}, domain, {true, false, true});
    std::vector<glr::ParserGss> frontier{g.parser.graphs[0]};
    for (int depth = 0; depth < 4 && !frontier.empty(); ++depth) {
      std::vector<glr::ParserGss> next;
      for (const glr::ParserGss& stacks : frontier) {
        const base::BitSet admitted = c.parser_admission(stacks);
        if (const std::optional<std::uint32_t> r = Access::single_top_row(c, stacks)) {
          const std::optional<fwd::DenseRowSets> rows = Access::row_sets(c, *r);
          ASSERT_TRUE(rows.has_value());
          for (std::uint32_t t = 0; t < nt; ++t) {
            if (t == g.ignore) continue;  // the cache answers it before any row test
            if (Access::row_rejects(c, t, *r)) EXPECT_FALSE(c.parser_child(stacks, t).has_value()) << t;
            if (rows->unconditional->contains(t)) EXPECT_TRUE(admitted.contains(t)) << t;
          }
        }
        const std::uint32_t a = with_rows.push_parser_stacks(stacks);
        const std::uint32_t b = exact.push_parser_stacks(stacks);
        for (std::uint32_t s = 0; s < domain; ++s) {
          row_decided += with_rows.row_future_allowed(c, table, a, s) != 2 ? 1 : 0;
          EXPECT_EQ(with_rows.boundary_allowed(c, table, a, s), exact.boundary_allowed(c, table, b, s)) << s;
        }
        for (std::uint32_t t = 0; t < nt; ++t) {
          EXPECT_EQ(with_rows.advance(c, a, t) == kNoChild, exact.advance(c, b, t) == kNoChild) << t;
          if (std::optional<glr::ParserGss> child = c.parser_child(stacks, t); child && t != g.ignore) {
            next.push_back(std::move(*child));
          }
        }
      }
      frontier = std::move(next);
    }
  }
  EXPECT_GT(row_decided, 0) << "the row tests never decided anything";
}

// Over the lazy-union table: a union's futures are its members', built on
// first use; an id the store does not hold is dead and raises the table's
// invalid-state flag.
TEST(DenseParserCache, LivenessOverLazyUnionStates) {
  const WalkGrammar grammar = WalkGrammar::make(
      {TerminalSpec{{{"ab", true}}}, TerminalSpec{{{"0123", true}}}, TerminalSpec{{{" "}}}}, StandInParser{});
  const lexer::Tokenizer tokenizer = grammar.epsilon_root_tokenizer();
  const std::vector<std::uint32_t> starts = tokenizer.singleton_epsilon_closure(0);
  fwd::SharedLazyUnionCache store;
  bool invalid = false;
  std::optional<fwd::FullWalkLazyUnion> made = fwd::FullWalkLazyUnion::create(
      tokenizer, {}, store.lock(), std::vector<std::uint32_t>{starts[1], starts[2]}, invalid, false);
  ASSERT_TRUE(made.has_value());
  const std::uint32_t root = made->root_state();
  fwd::DenseLazyUnionTable<lexer::Tokenizer> table(std::move(*made));
  ASSERT_GE(root, table.physical_state_count());
  EXPECT_EQ(table.domain(), table.physical_state_count() + fwd::kLazyUnionCapacity);

  DenseRowTestConstraint c;
  c.next = {{{1, 1}}, {{0, 1}}};  // node 0 takes only terminal 1, node 1 only terminal 0
  c.terminal_count = 3;
  c.possible = {base::BitSet(3), base::BitSet(3)};
  c.unconditional = c.possible;
  c.unconditional[0].set(1);
  c.possible[1].set(0);
  auto cache = cache_over(c, {DenseTestConstraint::stack(0), DenseTestConstraint::stack(1)}, table.domain());
  EXPECT_NE(cache.boundary_direct(), nullptr);
  const std::uint32_t index = root - table.physical_state_count();
  EXPECT_FALSE(table.lazy().cache().metadata.at(index).has_value());
  EXPECT_EQ(cache.row_future_allowed(c, table, 0, root), 1);
  EXPECT_TRUE(table.lazy().cache().metadata.at(index).has_value());
  EXPECT_EQ(cache.row_future_allowed(c, table, 1, root), 2);
  EXPECT_TRUE(cache.boundary_allowed(c, table, 0, root));
  EXPECT_TRUE(cache.boundary_allowed(c, table, 1, root));
  EXPECT_FALSE(cache.boundary_allowed(c, table, 0, starts[1]));  // letters only
  EXPECT_FALSE(invalid);
  const std::uint32_t unknown = table.physical_state_count() + 100;
  EXPECT_FALSE(cache.boundary_allowed(c, table, 1, unknown));
  EXPECT_TRUE(invalid);
  EXPECT_EQ(cache.boundary_answer(1, unknown), 1);
}

// ---- Prune-guard memory.

TEST(DensePruneGuard, FromInitialKeepsTableStateAndTerminal) {
  dynamic_mask::InitialPruneGuard initial;
  initial.triples = std::make_shared<const std::vector<dynamic_mask::InitialPruneGuard::Triple>>(
      std::vector<dynamic_mask::InitialPruneGuard::Triple>{{7, 9, 3}, {7, 9, 5}});
  EXPECT_EQ(fwd::full_walk_prune_guard_from_initial(initial),
            (absl::InlinedVector<FullWalkGuardPair, 2>{{7, 3}, {7, 5}}));
  initial.triples = std::make_shared<const std::vector<dynamic_mask::InitialPruneGuard::Triple>>();
  const std::optional<FullWalkPruneGuard> empty = fwd::full_walk_prune_guard_from_initial(initial);
  EXPECT_TRUE(empty->empty());
  EXPECT_NE(empty, std::optional<FullWalkPruneGuard>());
  EXPECT_NE((FullWalkBranch{1, 0, empty}), (FullWalkBranch{1, 0, std::nullopt}));
}

TEST(DensePruneGuard, RememberTerminalMatch) {
  TestDenseTable t = TestDenseTable::make(4, 6, 10);
  t.future(2, {3, 4});
  const FullWalkPruneGuard one{{2, 3}};
  const FullWalkPruneGuard two{{2, 3}, {2, 4}};
  const FullWalkPruneGuard three{{1, 1}, {2, 3}, {2, 4}};
  struct Case {
    std::optional<FullWalkPruneGuard> memory;
    std::uint32_t state, terminal;
    std::optional<FullWalkPruneGuard> expected;
  };
  const Case cases[] = {
      {std::nullopt, 2, 5, std::nullopt},  // cannot grow: unchanged
      {std::nullopt, 2, 3, one},
      {one, 2, 3, one},  // already there
      {one, 2, 4, two},
      {FullWalkPruneGuard{{1, 1}, {2, 3}}, 2, 4, three},  // third pair spills
      {one, 9, 3, one},                                     // unresolved state: nothing added
  };
  for (const Case& k : cases) {
    EXPECT_EQ(fwd::full_walk_remember_terminal_match(k.memory, t, k.state, k.terminal), k.expected);
  }
}

}  // namespace
}  // namespace quenlor::runtime::testing
