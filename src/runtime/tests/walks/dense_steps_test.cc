// The dense walk's byte steps, frontier storage, merges and live witnesses,
// over one hand-filled table and a small parser.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "runtime/dynamic_mask/full_walk_dense/identity.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_view.h"
#include "runtime/dynamic_mask/full_walk_dense/many_branch.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/step_kernels.h"
#include "runtime/tests/walks/dense_walk_fixture.h"
#include "runtime/tests/walks/walk_fixture.h"

namespace quenlor::runtime::testing {
namespace {

using fwd::FullWalkBranch;
using fwd::FullWalkBranchVec;
using fwd::FullWalkGuardPair;
using fwd::FullWalkManyState;
using fwd::FullWalkPruneGuard;
using fwd::FullWalkSingle;
using fwd::FullWalkTriple;
using fwd::FullWalkTwo;
using Cache = fwd::FullWalkParserCache<DenseTestConstraint>;

// Terminals.
constexpr std::uint32_t A = 0, B = 1, WS = 2, C = 3, D = 4;
// Root parser nodes: 0 takes A, B, C; 1 takes nothing; 2 takes B only.
// Children get ids from 3 on, in the order they are first asked for.
constexpr std::uint32_t kTakesAll = 0, kTakesNothing = 1, kTakesB = 2;

// Lexer states (root 0):
//   0: a->1 b->2 ' '->3 c->4 w->10
//   1 matches A, futures {A}: a->1 x->6 w->9
//   2 matches [B, A]            3 matches WS, futures {WS}: ' '->3
//   4 futures {C}: c->5         5 matches C
//   6, 15 nothing               7 futures {C}: ' '->7        8: a->1
//   9 futures {B}, 10-14 futures {A}; triple bytes d e f g h from 9 10 11
//   16 matches [A, D], futures {A}: y->16 z->16 c->12
//   17 matches [A, D], futures {A}: z->17
//   18 matches [WS, D]
// Ids from 19 up to `domain` are unions interned on request.
TestDenseTable table(std::uint32_t domain = 40) {
  TestDenseTable t = TestDenseTable::make(19, 5, domain);
  t.edge(0, 'a', 1).edge(0, 'b', 2).edge(0, ' ', 3).edge(0, 'c', 4).edge(0, 'w', 10);
  t.edge(1, 'a', 1).edge(1, 'x', 6).edge(1, 'w', 9);
  t.edge(3, ' ', 3).edge(4, 'c', 5).edge(7, ' ', 7).edge(8, 'a', 1);
  // Triple bytes: d e f g h from 9, 10 and 11 (11 has no h).
  t.edge(9, 'd', 12).edge(9, 'e', 12).edge(9, 'f', 12).edge(9, 'g', 12).edge(9, 'h', 12);
  t.edge(10, 'd', 13).edge(10, 'e', 13).edge(10, 'f', 12).edge(10, 'g', 15).edge(10, 'h', 13);
  t.edge(11, 'd', 14).edge(11, 'e', 5).edge(11, 'f', 13).edge(11, 'g', 14);
  t.edge(16, 'y', 16).edge(16, 'z', 16).edge(16, 'c', 12).edge(17, 'z', 17);
  t.match(1, {A}).match(2, {B, A}).match(3, {WS}).match(5, {C}).match(16, {A, D}).match(17, {A, D});
  t.match(18, {WS, D});
  t.future(1, {A}).future(3, {WS}).future(4, {C}).future(7, {C}).future(9, {B});
  for (std::uint32_t s : {10u, 11u, 12u, 13u, 14u, 16u, 17u}) t.future(s, {A});
  return t;
}

// Parser states: 0 A->1 B->2 C->0; 1 B->0 A->1 C->0; 2 nothing; 3 B->0.
DenseTestConstraint parser() {
  DenseTestConstraint c;
  c.next = {{{A, 1}, {B, 2}, {C, 0}}, {{B, 0}, {A, 1}, {C, 0}}, {}, {{B, 0}}};
  c.terminal_count = 5;
  c.ignore = WS;
  return c;
}

Cache cache_for(const DenseTestConstraint& c, const TestDenseTable& t, bool profile = true) {
  std::vector<dynamic_mask::DynamicBranch<DenseTestConstraint::Stack>> roots(3);
  roots[0].stacks = DenseTestConstraint::stack(0);
  roots[1].stacks = DenseTestConstraint::stack(2);
  roots[2].stacks = DenseTestConstraint::stack(3);
  return Cache::from_roots(c, std::span<const dynamic_mask::DynamicBranch<DenseTestConstraint::Stack>>(roots),
                           t.domain(), profile, {true, true, true});
}

// A fresh table, parser and parser cache.
struct Scene {
  TestDenseTable t;
  DenseTestConstraint c = parser();
  Cache cache;
  explicit Scene(std::uint32_t domain = 40) : t(table(domain)), cache(cache_for(c, t)) {}
};

FullWalkBranch plain(std::uint32_t lexer, std::uint32_t parser) { return {lexer, parser, std::nullopt}; }
FullWalkBranch guarded(std::initializer_list<FullWalkGuardPair> pairs, std::uint32_t lexer, std::uint32_t parser) {
  FullWalkPruneGuard g;
  g.assign(pairs.begin(), pairs.end());
  return {lexer, parser, std::move(g)};
}

// ---- The general step.

TEST(DenseSteps, StepManyCases) {
  struct Case {
    const char* name;
    FullWalkBranchVec in;
    std::uint8_t byte;
    FullWalkBranchVec out;
  };
  const std::vector<Case> cases = {
      {"empty input", {}, 'a', {}},
      {"a guard completing its terminal kills the branch the lexer could go on with",
       {guarded({{1, A}}, 0, kTakesAll)}, 'a', {}},
      {"a dead lexer kills the branch whose guard could go on", {guarded({{0, C}}, 6, kTakesAll)}, 'c', {}},
      {"dropped pairs leave no memory; the token end gets its guard, then the continuation",
       {guarded({{4, C}}, 0, kTakesAll)}, 'a', {guarded({{1, A}}, 0, 3), plain(1, kTakesAll)}},
      {"one successor per taken terminal, in matched order, all at root",
       {plain(0, kTakesAll)}, 'b', {plain(0, 3), plain(0, 4)}},
      {"the ignore terminal keeps the node and, as it can grow, adds its pair",
       {guarded({{7, C}}, 0, kTakesAll)}, ' ', {guarded({{7, C}, {3, WS}}, 0, kTakesAll), guarded({{7, C}}, 3, kTakesAll)}},
      {"equal successors of two inputs are kept once",
       {plain(0, kTakesAll), plain(8, kTakesAll)}, 'a', {guarded({{1, A}}, 0, 3), plain(1, kTakesAll)}},
      {"two pairs meeting in one state leave one pair",
       {guarded({{9, A}, {10, A}}, 11, kTakesAll)}, 'f', {guarded({{12, A}}, 13, kTakesAll)}},
      {"a terminal the node refuses ends nothing", {plain(0, kTakesB)}, 'a', {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scene scene;
    auto& [t, c, cache] = scene;
    EXPECT_EQ(fwd::full_walk_step_many(k.in, k.byte, 0, t, cache, c), k.out);
    if (k.in.empty()) {
      EXPECT_EQ(cache.node_count(), 3u);
      EXPECT_EQ(cache.counters().boundary_calls, 0u);
    }
  }
  // The ignore terminal records nothing at the node.
  Scene scene;
  auto& [t, c, cache] = scene;
  fwd::full_walk_step_many({plain(0, kTakesAll)}, ' ', 0, t, cache, c);
  EXPECT_TRUE(cache.node(kTakesAll).children.empty());
  EXPECT_EQ(c.child_calls, 0u);
}

// ---- Many-state step.

TEST(DenseSteps, ManyStateConversion) {
  struct Case {
    const char* name;
    FullWalkBranchVec in;
    bool triple;
  };
  const std::vector<Case> cases = {
      {"three guard-free under one node", {plain(1, 0), plain(2, 0), plain(3, 0)}, true},
      {"one guarded", {plain(1, 0), guarded({{1, A}}, 2, 0), plain(3, 0)}, false},
      {"two nodes", {plain(1, 0), plain(2, 1), plain(3, 0)}, false},
      {"two", {plain(1, 0), plain(2, 0)}, false},
      {"four", {plain(1, 0), plain(2, 0), plain(3, 0), plain(4, 0)}, false},
      {"none", {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const FullWalkManyState s = fwd::full_walk_many_state_from_branches(k.in);
    if (k.triple) {
      EXPECT_EQ(s, FullWalkManyState(FullWalkTriple{{1, 2, 3}, 0}));
    } else {
      EXPECT_EQ(s, FullWalkManyState(k.in));
    }
    EXPECT_EQ(fwd::full_walk_many_state_branches(s), k.in);
  }
}

TEST(DenseSteps, TripleStep) {
  const FullWalkManyState triple = FullWalkTriple{{9, 10, 11}, kTakesAll};
  struct Case {
    const char* name;
    FullWalkManyState in;
    std::uint8_t byte;
    FullWalkManyState out;
    std::uint64_t boundary_calls;
  };
  const std::vector<Case> cases = {
      {"plain, distinct and allowed stays a triple", triple, 'd', FullWalkTriple{{12, 13, 14}, kTakesAll}, 3},
      {"an accepting target takes the general step", triple, 'e',
       FullWalkBranchVec{plain(12, kTakesAll), plain(13, kTakesAll), plain(0, 3)}, 3},
      {"equal targets take the general step", triple, 'f', FullWalkBranchVec{plain(12, kTakesAll), plain(13, kTakesAll)},
       3},
      // 12 asked and allowed, 15 refused, 14 left to the general step.
      {"a refused second target stops the fast path", triple, 'g',
       FullWalkBranchVec{plain(12, kTakesAll), plain(14, kTakesAll)}, 5},
      {"a dead state", triple, 'h', FullWalkBranchVec{plain(12, kTakesAll), plain(13, kTakesAll)}, 2},
      {"branches stepping to a triple", FullWalkBranchVec{plain(9, 0), plain(10, 0), plain(11, 0)}, 'd',
       FullWalkTriple{{12, 13, 14}, kTakesAll}, 3},
      {"nothing survives", triple, 'q', FullWalkBranchVec{}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scene scene;
    auto& [t, c, cache] = scene;
    EXPECT_EQ(fwd::full_walk_step_many_state(k.in, k.byte, 0, t, cache, c), k.out);
    EXPECT_EQ(cache.counters().boundary_calls, k.boundary_calls);
  }
  Scene scene;
  auto& [t, c, cache] = scene;
  fwd::full_walk_step_many_state(triple, 'd', 0, t, cache, c);
  for (std::uint32_t s : {12u, 13u, 14u}) EXPECT_EQ(cache.boundary_answer(kTakesAll, s), 2) << s;
}

// ---- Scalar finalizer and the two-branch finalizing step.

TEST(DenseSteps, ScalarFinalizer) {
  using Outcome = fwd::FullWalkFinalizerOutcome;
  struct Case {
    const char* name;
    std::uint32_t state, parser, root;
    Outcome out;
  };
  const std::vector<Case> cases = {
      {"no terminal", 6, kTakesAll, 0, plain(6, kTakesAll)},
      {"one terminal that can grow gets its guard", 1, kTakesAll, 0,
       fwd::FullWalkBranchPair{guarded({{1, A}}, 0, 3), plain(1, kTakesAll)}},
      {"one terminal that cannot grow", 5, kTakesAll, 0, fwd::FullWalkBranchPair{plain(0, 3), plain(5, kTakesAll)}},
      {"one terminal the node refuses", 5, kTakesNothing, 0, plain(5, kTakesNothing)},
      {"the ignore terminal at the root state is guarded like any other", 3, kTakesAll, 3,
       fwd::FullWalkBranchPair{guarded({{3, WS}}, 3, kTakesAll), plain(3, kTakesAll)}},
      {"the ignore terminal elsewhere keeps the node and gets its guard", 3, kTakesAll, 0,
       fwd::FullWalkBranchPair{guarded({{3, WS}}, 0, kTakesAll), plain(3, kTakesAll)}},
      {"several terminals, none taken", 2, kTakesNothing, 0, plain(2, kTakesNothing)},
      {"several terminals, one taken: a vector, never Two", 2, kTakesB, 0,
       FullWalkBranchVec{plain(0, 3), plain(2, kTakesB)}},
      {"several terminals, every end equal to the continuing branch", 18, kTakesAll, 18, plain(18, kTakesAll)},
      {"several terminals with a guard", 16, kTakesAll, 0,
       FullWalkBranchVec{guarded({{16, A}}, 0, 3), plain(16, kTakesAll)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scene scene;
    auto& [t, c, cache] = scene;
    EXPECT_EQ(fwd::full_walk_scalar_finalizer(k.state, k.parser, k.root, t, cache, c), k.out);
    if (k.state == 6) EXPECT_EQ(cache.counters().parser_advance_calls, 0u);
  }
  // A terminal outside a known admitted set is refused before any lookup.
  Scene scene;
  auto& [t, c, cache] = scene;
  cache.admitted(c, kTakesB);
  EXPECT_EQ(fwd::full_walk_scalar_finalizer(1, kTakesB, 0, t, cache, c), Outcome(plain(1, kTakesB)));
  EXPECT_EQ(cache.counters().inadmissible_finalizers, 1u);
  EXPECT_EQ(c.child_calls, 0u);
}

TEST(DenseSteps, TwoFinalizing) {
  using Outcome = fwd::FullWalkLaneOutcome;
  TestDenseTable probe = table();
  const auto cell = [&](std::uint32_t s, std::uint8_t b) { return probe.cell(s, b); };
  const std::uint32_t none = fwd::kNoCell;
  struct Case {
    const char* name;
    FullWalkTwo lanes;
    std::uint32_t cell0, cell1;
    Outcome out;
  };
  const FullWalkTwo lanes{{9, kTakesAll}, {10, kTakesAll}};
  const std::vector<Case> cases = {
      {"both empty", lanes, none, none, fwd::FullWalkDead{}},
      {"one empty, the other allowed", lanes, none, cell(9, 'd'), FullWalkSingle{12, kTakesAll}},
      {"one empty, the other refused", lanes, none, cell(10, 'g'), fwd::FullWalkDead{}},
      {"a final branch without a longer match", lanes, cell(4, 'c'), none,
       FullWalkTwo{{0, 3}, {5, kTakesAll}}},
      {"a final branch whose end carries a guard", lanes, cell(0, 'a'), none,
       FullWalkBranchVec{guarded({{1, A}}, 0, 3), plain(1, kTakesAll)}},
      {"three successors, branch 0 first", lanes, cell(4, 'c'), cell(9, 'd'),
       FullWalkBranchVec{plain(0, 3), plain(5, kTakesAll), plain(12, kTakesAll)}},
      {"equal successors count once", lanes, cell(9, 'd'), cell(9, 'd'), FullWalkSingle{12, kTakesAll}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scene scene;
    auto& [t, c, cache] = scene;
    EXPECT_EQ(fwd::full_walk_step_two_finalizing(k.lanes, k.cell0, k.cell1, 0, t, cache, c), k.out);
  }
}

// ---- Merges.

// Answers from a fixed list and records every question.
struct CountingProjection {
  std::vector<std::vector<std::uint32_t>> asked;
  std::optional<std::uint32_t> answer;
  std::optional<std::uint32_t> operator()(std::span<const std::uint32_t> states) {
    asked.emplace_back(states.begin(), states.end());
    return answer;
  }
};
using Asked = std::vector<std::vector<std::uint32_t>>;

TEST(DenseSteps, ProjectionUnionsShareNormalisedKeys) {
  CountingProjection p;
  fwd::FullWalkUnionMemos memos;
  EXPECT_EQ(fwd::full_walk_projection_union_two(p, memos.pairs, 7, 3), std::nullopt);
  EXPECT_EQ(fwd::full_walk_projection_union_two(p, memos.pairs, 3, 7), std::nullopt);
  p.answer = 30;
  EXPECT_EQ(fwd::full_walk_projection_union_two(p, memos.pairs, 4, 4), 30u);
  EXPECT_EQ(fwd::full_walk_projection_union_three(p, memos.triples, 5, 2, 9), 30u);
  p.answer = 31;
  EXPECT_EQ(fwd::full_walk_projection_union_three(p, memos.triples, 9, 5, 2), 30u);
  EXPECT_EQ(p.asked, (Asked{{3, 7}, {4, 4}, {2, 5, 9}}));
}

TEST(DenseSteps, MergeBranchesSameParser) {
  struct Case {
    const char* name;
    FullWalkBranchVec in;
    bool unions;  // the table interns unions
    std::optional<FullWalkSingle> out;
    Asked asked;
  };
  // With unions the table's first union is 19.
  const std::vector<Case> cases = {
      {"no branch", {}, true, std::nullopt, {}},
      {"one branch", {plain(1, 0)}, true, std::nullopt, {}},
      {"the first guarded", {guarded({{1, A}}, 1, 0), plain(2, 0)}, true, std::nullopt, {}},
      {"a later guarded", {plain(1, 0), guarded({{1, A}}, 2, 0)}, true, std::nullopt, {}},
      {"two nodes", {plain(1, 0), plain(2, 1)}, true, std::nullopt, {}},
      {"interned two", {plain(2, 0), plain(1, 0)}, true, FullWalkSingle{19, 0}, {}},
      {"interned three", {plain(2, 0), plain(1, 0), plain(3, 0)}, true, FullWalkSingle{19, 0}, {}},
      {"two through the pair memo", {plain(2, 0), plain(1, 0)}, false, FullWalkSingle{50, 0}, {{1, 2}}},
      {"three through the triple memo", {plain(3, 0), plain(2, 0), plain(1, 0)}, false, FullWalkSingle{50, 0},
       {{1, 2, 3}}},
      {"five unmemoised, in vector order", {plain(5, 0), plain(4, 0), plain(3, 0), plain(2, 0), plain(1, 0)}, false,
       FullWalkSingle{50, 0}, {{5, 4, 3, 2, 1}, {5, 4, 3, 2, 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestDenseTable t = table(k.unions ? 40 : 0);
    CountingProjection p;
    p.answer = 50;
    fwd::FullWalkUnionMemos memos;
    // Asked twice: memoised answers do not ask again, unmemoised ones do.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(fwd::full_walk_merge_branches_same_parser(t, p, memos, k.in), k.out);
    }
    EXPECT_EQ(p.asked, k.asked);
    if (k.unions) EXPECT_TRUE(memos.pairs.empty() && memos.triples.empty());
  }
  // The two-pair merge: other nodes touch nothing; interned unions stay out
  // of the memo.
  TestDenseTable t = table();
  CountingProjection p;
  fwd::FullWalkUnionPairMemo memo;
  EXPECT_EQ(fwd::full_walk_merge_two_same_parser(t, p, memo, {1, 0}, {2, 1}), std::nullopt);
  EXPECT_TRUE(t.union_members.empty());
  EXPECT_EQ(fwd::full_walk_merge_two_same_parser(t, p, memo, {2, 0}, {1, 0}), (FullWalkSingle{19, 0}));
  EXPECT_TRUE(memo.empty());
  TestDenseTable flat = table(0);
  EXPECT_EQ(fwd::full_walk_merge_two_same_parser(flat, p, memo, {2, 0}, {1, 0}), std::nullopt);
  EXPECT_EQ(fwd::full_walk_merge_two_same_parser(flat, p, memo, {1, 0}, {2, 0}), std::nullopt);
  EXPECT_EQ(p.asked, (Asked{{1, 2}}));
}

// ---- Guarded pair step.

struct GuardedRun : Scene {
  CountingProjection p;
  fwd::FullWalkUnionMemos memos;
  fwd::FullWalkCertified certified;

  explicit GuardedRun(std::uint32_t domain = 40) : Scene(domain) {
    // The pair's pending node: node 0 after A.
    EXPECT_EQ(cache.advance(c, kTakesAll, A), 3u);
  }
  fwd::FullWalkGuardedPairStep step(const fwd::FullWalkGuardedPair& pair, std::uint8_t byte, bool continuation = true) {
    return fwd::full_walk_step_guarded_pair_bound(pair, byte, 0, t, cache, c, p, memos, certified, continuation);
  }
  // Work the general step does (the certified hit and the shortcut do none).
  std::uint64_t work() const { return cache.counters().parser_advance_calls + cache.counters().boundary_calls; }
};

TEST(DenseSteps, GuardedPairResults) {
  using fwd::FullWalkGuardedPair;
  using Step = fwd::FullWalkGuardedPairStep;
  struct Case {
    const char* name;
    FullWalkGuardedPair pair;
    std::uint8_t byte;
    bool unions, continuation;
    Step out;
  };
  const FullWalkGuardedPair a{1, kTakesAll, 3, A};
  const FullWalkGuardedPair loop{16, kTakesAll, 3, A};
  const std::vector<Case> cases = {
      {"accepting shortcut", a, 'a', true, true, a},
      {"accepting shortcut with the switch off", a, 'a', true, false, a},
      {"both die", a, 'q', true, true, fwd::FullWalkDead{}},
      {"only the pending branch goes on", a, 'c', true, true, FullWalkSingle{4, 3}},
      {"two guard-free on one node merge", {1, kTakesAll, kTakesAll, A}, 'w', true, true, FullWalkSingle{19, 0}},
      {"two guard-free without a union", {1, kTakesAll, kTakesAll, A}, 'w', false, true,
       FullWalkTwo{{9, kTakesAll}, {10, kTakesAll}}},
      {"the general step gives the pair back", loop, 'z', true, true, loop},
      {"the same with the switch off", loop, 'z', true, false,
       FullWalkManyState(FullWalkBranchVec{guarded({{16, A}}, 0, 3), plain(16, kTakesAll)})},
      {"a lone guarded branch", {16, kTakesNothing, 3, A}, 'c', true, true,
       FullWalkManyState(FullWalkBranchVec{guarded({{12, A}}, 4, 3)})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GuardedRun run(k.unions ? 40 : 0);
    EXPECT_EQ(run.step(k.pair, k.byte, k.continuation), k.out);
    EXPECT_EQ(run.certified.certified_pair.has_value(), k.name == std::string("the general step gives the pair back"));
  }
}

TEST(DenseSteps, GuardedPairCertification) {
  const fwd::FullWalkGuardedPair first{16, kTakesAll, 3, A};
  const fwd::FullWalkGuardedPair second{17, kTakesAll, 3, A};
  GuardedRun run;
  EXPECT_EQ(run.step(first, 'z'), fwd::FullWalkGuardedPairStep(first));
  EXPECT_EQ(run.step(first, 'y'), fwd::FullWalkGuardedPairStep(first));
  EXPECT_EQ(run.certified.certified_pair, first);
  // A certified byte is answered without stepping.
  std::uint64_t work = run.work();
  EXPECT_EQ(run.step(first, 'z'), fwd::FullWalkGuardedPairStep(first));
  EXPECT_EQ(run.work(), work);
  // Another pair starts the bytes afresh; the first pair steps again.
  EXPECT_EQ(run.step(second, 'z'), fwd::FullWalkGuardedPairStep(second));
  EXPECT_EQ(run.certified.certified_pair, second);
  EXPECT_TRUE(run.certified.certified_bytes.contains('z'));
  EXPECT_FALSE(run.certified.certified_bytes.contains('y'));
  work = run.work();
  EXPECT_EQ(run.step(first, 'y'), fwd::FullWalkGuardedPairStep(first));
  EXPECT_GT(run.work(), work);
  EXPECT_EQ(run.certified.certified_pair, first);
}

// ---- Live witnesses.

TEST(DenseSteps, LiveWitness) {
  artifact::DynamicMaskByteSet a_only;
  a_only.insert('a');
  artifact::DynamicMaskByteSet a_and_b = a_only;
  a_and_b.insert('b');
  artifact::DynamicMaskByteSet space;
  space.insert(' ');
  // State 1 loops on 'a' under node 0: a witness for {a}; 6 never is.
  const auto many = [](FullWalkBranchVec v) { return FullWalkManyState(std::move(v)); };
  FullWalkBranchVec eight(7, plain(6, kTakesAll));
  eight.push_back(plain(1, kTakesAll));
  FullWalkBranchVec nine(9, plain(1, kTakesAll));
  struct Case {
    const char* name;
    std::variant<FullWalkSingle, FullWalkTwo, FullWalkManyState> frontier;
    artifact::DynamicMaskByteSet required;
    bool witness;
    std::uint64_t boundary_calls;
  };
  const std::vector<Case> cases = {
      {"a looping single", FullWalkSingle{1, kTakesAll}, a_only, true, 1},
      {"a byte left uncovered asks no boundary", FullWalkSingle{1, kTakesAll}, a_and_b, false, 0},
      {"no bytes below: the boundary alone", FullWalkSingle{6, kTakesAll}, {}, false, 1},
      {"the ignore terminal keeps a branch live", FullWalkSingle{3, kTakesNothing}, space, true, 1},
      {"a looping state under a node that takes nothing", FullWalkSingle{1, kTakesNothing}, a_only, false, 1},
      {"two: the first answers", FullWalkTwo{{1, kTakesAll}, {1, kTakesNothing}}, a_only, true, 1},
      {"two: the second after the first", FullWalkTwo{{1, kTakesNothing}, {1, kTakesAll}}, a_only, true, 2},
      {"a triple in order", FullWalkManyState(FullWalkTriple{{6, 12, 1}, kTakesAll}), a_only, true, 1},
      {"eight branches, tried in order", many(eight), a_only, true, 1},
      {"nine branches are not examined", many(nine), a_only, false, 0},
      {"guarded branches are skipped", many({guarded({{1, A}}, 1, kTakesAll), plain(6, kTakesAll)}), a_only, false, 0},
      {"an empty vector", many({}), a_only, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scene scene;
    auto& [t, c, cache] = scene;
    fwd::FullWalkIdentityProofCache proofs;
    fwd::FullWalkFrontierView view = std::visit(
        [](const auto& f) -> fwd::FullWalkFrontierView {
          if constexpr (std::is_same_v<std::decay_t<decltype(f)>, FullWalkManyState>) {
            return std::cref(f);
          } else {
            return f;
          }
        },
        k.frontier);
    EXPECT_EQ(fwd::full_walk_frontier_live_witness(view, k.required, proofs, cache, c, t), k.witness);
    EXPECT_EQ(cache.counters().boundary_calls, k.boundary_calls);
  }
}

TEST(DenseSteps, LiveWitnessOverUnions) {
  Scene scene;
  auto& [t, c, cache] = scene;
  artifact::DynamicMaskByteSet a_only;
  a_only.insert('a');
  const std::vector<std::uint32_t> two{1, 0};
  const std::uint32_t u = *t.intern_states(two);
  const std::vector<std::uint32_t> wide{0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint32_t w = *t.intern_states(wide);
  fwd::FullWalkIdentityProofCache proofs;
  // A member without the loop passes the question to the next one.
  EXPECT_TRUE(fwd::full_walk_live_component_witness(u, kTakesAll, a_only, proofs, cache, c, t));
  EXPECT_EQ(proofs.size(), 2u);
  EXPECT_FALSE(fwd::full_walk_live_component_witness(w, kTakesAll, a_only, proofs, cache, c, t));
  // With 64 other states held, a new one gets no proof.
  fwd::FullWalkIdentityProofCache full;
  for (std::uint32_t s = 100; s < 164; ++s) EXPECT_FALSE(full.get(t, s).has_value());
  EXPECT_FALSE(fwd::full_walk_live_component_witness(1, kTakesAll, a_only, full, cache, c, t));
  EXPECT_EQ(full.size(), 64u);
}

// ---- Identity proofs.

TEST(DenseSteps, IdentityProofs) {
  TestDenseTable t = table();
  fwd::FullWalkIdentityProofCache proofs;
  for (std::uint32_t s = 0; s < 19; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(fwd::full_walk_scan_identity_byte_classes(t, s), *t.proven_identity_byte_classes(s));
    EXPECT_EQ(proofs.get(t, s), t.proven_identity_byte_classes(s));
  }
  const fwd::FullWalkIdentityByteClasses loops = *proofs.get(t, 16);
  EXPECT_TRUE(loops.plain.is_empty());
  EXPECT_TRUE(loops.flagged.contains('y') && loops.flagged.contains('z'));
  const std::optional<fwd::FullWalkIdentityByteClasses> before = proofs.get(t, 18);
  t.edge(18, 'q', 18);
  EXPECT_NE(t.proven_identity_byte_classes(18), before);
  EXPECT_EQ(proofs.get(t, 18), before) << "held answers stay for the call";
  for (std::uint32_t s = 100; s < 145; ++s) EXPECT_EQ(proofs.get(t, s), std::nullopt);  // absent answers count
  EXPECT_EQ(proofs.size(), 64u);
  ASSERT_TRUE(t.proven_identity_byte_classes(19).has_value());
  EXPECT_EQ(proofs.get(t, 19), std::nullopt) << "the 65th state";
  EXPECT_EQ(proofs.size(), 64u);
  EXPECT_EQ(proofs.get(t, 1), t.proven_identity_byte_classes(1));

  struct Sole {
    std::vector<std::uint32_t> matched, futures;
    std::optional<std::uint32_t> sole;
  };
  for (const Sole& k : {Sole{{3}, {3}, 3}, Sole{{3}, {4}, std::nullopt}, Sole{{}, {}, std::nullopt},
                        Sole{{}, {2}, 2}}) {
    base::BitSet m(8), f(8);
    for (std::uint32_t x : k.matched) m.set(x);
    for (std::uint32_t x : k.futures) f.set(x);
    EXPECT_EQ(fwd::bitset_sole_live_terminal(m, f), k.sole);
  }
}

// ---- Narrow steps against the general step.

using BranchSet = std::set<std::tuple<std::uint32_t, std::uint32_t, int, std::vector<std::pair<std::uint32_t, std::uint32_t>>>>;

BranchSet as_set(const FullWalkBranchVec& branches) {
  BranchSet out;
  for (const FullWalkBranch& b : branches) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    if (b.guard) {
      for (const FullWalkGuardPair& g : *b.guard) pairs.emplace_back(g.state, g.terminal);
    }
    out.emplace(b.lexer, b.parser, b.guard ? 1 : 0, std::move(pairs));
  }
  return out;
}

FullWalkBranchVec expand(const fwd::FullWalkGuardedPairStep& step, std::uint32_t root) {
  if (std::holds_alternative<fwd::FullWalkDead>(step)) return {};
  if (const auto* one = std::get_if<FullWalkSingle>(&step)) return {plain(one->lexer, one->parser)};
  if (const auto* two = std::get_if<FullWalkTwo>(&step)) {
    return {plain(two->first.lexer, two->first.parser), plain(two->second.lexer, two->second.parser)};
  }
  if (const auto* pair = std::get_if<fwd::FullWalkGuardedPair>(&step)) {
    return {plain(pair->lexer, pair->parser), guarded({{pair->lexer, pair->terminal}}, root, pair->pending_parser)};
  }
  return fwd::full_walk_many_state_branches(std::get<FullWalkManyState>(step));
}

FullWalkBranchVec expand(const fwd::FullWalkLaneOutcome& lane) {
  if (std::holds_alternative<fwd::FullWalkDead>(lane)) return {};
  if (const auto* one = std::get_if<FullWalkSingle>(&lane)) return {plain(one->lexer, one->parser)};
  if (const auto* two = std::get_if<FullWalkTwo>(&lane)) {
    return {plain(two->first.lexer, two->first.parser), plain(two->second.lexer, two->second.parser)};
  }
  return std::get<FullWalkBranchVec>(lane);
}

// A narrow result equals the general step's branches, or merges them all
// (guard-free, one parser node) into the table's union of their states.
template <typename Table>
bool same_or_merged(Table& t, const FullWalkBranchVec& narrow, const FullWalkBranchVec& general) {
  if (as_set(narrow) == as_set(general)) return true;
  if (narrow.size() != 1 || narrow[0].guard || general.size() < 2) return false;
  std::vector<std::uint32_t> states;
  for (const FullWalkBranch& b : general) {
    if (b.guard || b.parser != narrow[0].parser) return false;
    states.push_back(b.lexer);
  }
  return t.intern_states(states) == narrow[0].lexer;
}

struct NarrowTally {
  std::uint64_t guarded_steps = 0, certified_hits = 0, extra_continuations = 0, merges = 0;
};

// One round of random steps over `states` of `t`: the triple and guarded
// pair steps give the general step's branches (or their merge); the
// two-branch finalizing step may keep in addition a final branch's
// continuing branch that no boundary allows.
template <typename Table>
void check_narrow_steps(Table& t, const DenseTestConstraint& c, Cache& cache, std::mt19937& rng,
                        const std::vector<std::uint32_t>& states, std::uint32_t root, const std::string& bytes,
                        std::uint32_t parser_nodes, int trials, NarrowTally& tally) {
  const auto pick = [&rng](std::size_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const auto pick_state = [&] { return states[pick(states.size())]; };
  fwd::FullWalkNoMaskProjection projection;
  fwd::FullWalkUnionMemos memos;
  fwd::FullWalkCertified certified;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    const auto byte = static_cast<std::uint8_t>(bytes[pick(bytes.size())]);
    const std::uint32_t s0 = pick_state(), s1 = pick_state(), s2 = pick_state();
    const std::uint32_t p0 = pick(parser_nodes), p1 = pick(parser_nodes);

    if (s0 != s1 && s0 != s2 && s1 != s2) {
      const FullWalkManyState triple = FullWalkTriple{{s0, s1, s2}, p0};
      EXPECT_EQ(fwd::full_walk_step_many_state(triple, byte, root, t, cache, c),
                fwd::full_walk_many_state_from_branches(fwd::full_walk_step_many(
                    fwd::full_walk_many_state_branches(triple), byte, root, t, cache, c)));
    }

    const FullWalkBranchVec lanes{plain(s0, p0), plain(s1, p1)};
    const BranchSet general = as_set(fwd::full_walk_step_many(lanes, byte, root, t, cache, c));
    const std::uint32_t cell0 = t.cell(s0, byte), cell1 = t.cell(s1, byte);
    const BranchSet narrow =
        as_set(expand(fwd::full_walk_step_two_finalizing(FullWalkTwo{{s0, p0}, {s1, p1}}, cell0, cell1, root, t, cache, c)));
    for (const auto& b : general) EXPECT_TRUE(narrow.contains(b));
    for (const auto& b : narrow) {
      if (general.contains(b)) continue;
      ++tally.extra_continuations;
      const auto& [lexer, parser, has_guard, pairs] = b;
      EXPECT_EQ(has_guard, 0);
      EXPECT_FALSE(cache.boundary_allowed(c, t, parser, lexer));
      EXPECT_TRUE((lexer == fwd::cell_target(cell0) && fwd::cell_accepting(cell0)) ||
                  (lexer == fwd::cell_target(cell1) && fwd::cell_accepting(cell1)));
    }

    // A pair as the walk makes it: x matched at s0 and able to grow, and
    // taken by p0. Stepped twice, so that a certified byte answers the
    // second time.
    const fwd::FullWalkTerminals matched = t.matched_terminals(s0);
    if (matched.empty()) continue;
    const std::uint32_t x = matched[pick(matched.size())];
    if (x == c.ignore || !t.future_contains(s0, x)) continue;
    const std::uint32_t pending = cache.advance(c, p0, x);
    if (pending == fwd::kNoChild) continue;
    const fwd::FullWalkGuardedPair pair{s0, p0, pending, x};
    const FullWalkBranchVec expected =
        fwd::full_walk_step_many({plain(s0, p0), guarded({{s0, x}}, root, pending)}, byte, root, t, cache, c);
    for (int again = 0; again < 2; ++again) {
      const bool hit = certified.certified_pair == pair && certified.certified_bytes.contains(byte);
      tally.certified_hits += hit ? 1 : 0;
      ++tally.guarded_steps;
      const FullWalkBranchVec got = expand(
          fwd::full_walk_step_guarded_pair_bound(pair, byte, root, t, cache, c, projection, memos, certified, true),
          root);
      tally.merges += as_set(got) == as_set(expected) ? 0 : 1;
      EXPECT_TRUE(same_or_merged(t, got, expected));
    }
  }
}

Cache cache_over_parser_states(const DenseTestConstraint& c, std::uint32_t count, std::uint32_t domain) {
  std::vector<dynamic_mask::DynamicBranch<DenseTestConstraint::Stack>> roots(count);
  for (std::uint32_t k = 0; k < count; ++k) roots[k].stacks = DenseTestConstraint::stack(k);
  return Cache::from_roots(c, std::span<const dynamic_mask::DynamicBranch<DenseTestConstraint::Stack>>(roots), domain,
                           false, {true, true, true});
}

DenseTestConstraint random_parser(std::mt19937& rng, std::uint32_t terminals, std::uint32_t states,
                                  std::optional<std::uint32_t> ignore) {
  DenseTestConstraint c;
  c.terminal_count = terminals;
  c.ignore = ignore;
  c.next.resize(states);
  for (auto& row : c.next) {
    for (std::uint32_t term = 0; term < terminals; ++term) {
      if (rng() % 3 != 0) row[term] = static_cast<std::uint32_t>(rng() % states);
    }
  }
  return c;
}

// Random hand-filled tables without unions.
TEST(DenseSteps, NarrowStepsAgreeWithTheGeneralStep) {
  std::mt19937 rng(26);
  const auto pick = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  constexpr std::uint32_t kStates = 8, kTerminals = 4, kParserStates = 4;
  std::vector<std::uint32_t> states;
  for (std::uint32_t s = 0; s < kStates; ++s) states.push_back(s);
  NarrowTally tally;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    TestDenseTable t = TestDenseTable::make(kStates, kTerminals);
    for (std::uint32_t s = 0; s < kStates; ++s) {
      for (char b : std::string("abc")) {
        if (pick(10) < 6) t.edge(s, static_cast<std::uint8_t>(b), pick(kStates));
      }
      const std::uint32_t kind = pick(10);
      const std::uint32_t x = pick(kTerminals), y = (x + 1 + pick(kTerminals - 1)) % kTerminals;
      if (kind >= 4) t.match(s, {x});
      if (kind >= 8) t.match(s, {y, x});
      for (std::uint32_t term = 0; term < kTerminals; ++term) {
        if (pick(2) == 0) t.futures[s].set(term);
      }
    }
    const DenseTestConstraint c =
        random_parser(rng, kTerminals, kParserStates, round % 2 == 1 ? std::optional<std::uint32_t>(kTerminals - 1)
                                                                     : std::nullopt);
    Cache cache = cache_over_parser_states(c, kParserStates, t.domain());
    check_narrow_steps(t, c, cache, rng, states, pick(kStates), "abc", kParserStates, 30, tally);
  }
  EXPECT_GT(tally.guarded_steps, 500u);
  EXPECT_GT(tally.certified_hits, 0u);
  EXPECT_GT(tally.extra_continuations, 0u);
  EXPECT_EQ(tally.merges, 0u);
}

// The same over the lazy-union table of a real epsilon-root tokenizer,
// from its root union and the unions the steps intern on the way.
TEST(DenseSteps, NarrowStepsAgreeOverTheLazyUnionTable) {
  const WalkGrammar g = WalkGrammar::make({TerminalSpec{{{"abcdefghijklmnopqrstuvwxyz", true}}},
                                           TerminalSpec{{{"i"}, {"f"}}},
                                           TerminalSpec{{{"0123456789", true}}},
                                           TerminalSpec{{{" "}}},
                                           TerminalSpec{{{"\""}, {"abc", true}, {"\""}}},
                                           TerminalSpec{{{"x"}, {"abc0123456789", true}}},
                                           // The ignore terminal's end cannot grow, so
                                           // it stays guard-free and merges with the
                                           // branch that goes on as this terminal.
                                           TerminalSpec{{{" "}, {"abc", true}}}},
                                          StandInParser{});
  const lexer::Tokenizer tokenizer = g.epsilon_root_tokenizer();
  fwd::SharedLazyUnionCache store;
  bool invalid = false;
  const auto closure = tokenizer.singleton_epsilon_closure(0);
  const std::vector<std::uint32_t> roots(closure.begin() + 1, closure.end());
  std::optional<fwd::FullWalkLazyUnion> made =
      fwd::FullWalkLazyUnion::create(tokenizer, {}, store.lock(), roots, invalid, false);
  ASSERT_TRUE(made.has_value());
  const std::uint32_t root = made->root_state();
  fwd::DenseLazyUnionTable<lexer::Tokenizer> t(std::move(*made));
  std::mt19937 rng(2026);
  const std::string bytes = "aifx0 \"b";
  NarrowTally tally;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    // States: the root and where random short strings lead from it.
    std::vector<std::uint32_t> states{root};
    for (int k = 0; k < 24; ++k) {
      std::uint32_t s = root;
      for (int len = 1 + static_cast<int>(rng() % 4); len > 0; --len) {
        const std::uint32_t cell = t.cell(s, static_cast<std::uint8_t>(bytes[rng() % bytes.size()]));
        if (cell == fwd::kNoCell) break;
        s = fwd::cell_target(cell);
      }
      states.push_back(s);
    }
    const DenseTestConstraint c = random_parser(rng, tokenizer.num_terminals(), 4, std::optional<std::uint32_t>(3));
    Cache cache = cache_over_parser_states(c, 4, t.domain());
    check_narrow_steps(t, c, cache, rng, states, root, bytes, 4, 40, tally);
  }
  EXPECT_FALSE(invalid);
  EXPECT_GT(tally.guarded_steps, 100u);
  EXPECT_GT(tally.merges, 0u);
}

// ---- Many-branch memo and stack.

TEST(DenseSteps, ManyTransitionMemo) {
  using fwd::FullWalkManyCursor;
  using fwd::FullWalkManyTransitionMemo;
  using fwd::FullWalkMemoId;
  const auto vec = [](std::uint32_t n, std::size_t guard_pairs = 0) {
    FullWalkBranchVec v;
    for (std::uint32_t k = 0; k < n; ++k) v.push_back(plain(k, 0));
    for (std::size_t k = 0; k < guard_pairs; ++k) {
      if (!v[0].guard) v[0].guard.emplace();
      v[0].guard->push_back({static_cast<std::uint32_t>(k), A});
    }
    return v;
  };
  FullWalkManyTransitionMemo memo(5);
  struct Case {
    const char* name;
    FullWalkManyState value;
    FullWalkManyCursor cursor;
  };
  const FullWalkBranchVec reversed{plain(1, 0), plain(0, 0)};
  const std::vector<Case> cases = {
      {"nine branches stay as they are", vec(9), vec(9)},
      {"eight are held", vec(8), FullWalkMemoId{0}},
      {"a guard of five pairs is not held", vec(2, 5), vec(2, 5)},
      {"four pairs are", vec(2, 4), FullWalkMemoId{1}},
      {"a triple", FullWalkTriple{{1, 2, 3}, 0}, FullWalkMemoId{2}},
      {"two branches", vec(2), FullWalkMemoId{3}},
      {"the same two in another order", reversed, FullWalkMemoId{4}},
      {"at the limit a new value comes back", vec(3), vec(3)},
      {"a held value keeps its id", vec(8), FullWalkMemoId{0}},
      {"and so does a held triple", FullWalkTriple{{1, 2, 3}, 0}, FullWalkMemoId{2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(memo.hold(k.value), k.cursor);
  }
  EXPECT_EQ(memo.size(), 5u);
  EXPECT_EQ(memo.state(2), FullWalkManyState(FullWalkTriple{{1, 2, 3}, 0}));
  EXPECT_EQ(memo.next(1, 'a'), FullWalkManyTransitionMemo::kUnknown);
  memo.record(1, 'a', 2);
  memo.record(1, 'b', 1);
  EXPECT_EQ(memo.next(1, 'a'), 2);
  EXPECT_TRUE(memo.self_loop_bytes(1).contains('b'));
  EXPECT_FALSE(memo.self_loop_bytes(1).contains('a'));
  EXPECT_THROW(memo.state(5), InternalInvariantViolation);

  FullWalkManyTransitionMemo off = FullWalkManyTransitionMemo::for_acceleration(false);
  EXPECT_EQ(off.hold(FullWalkTriple{{1, 2, 3}, 0}), FullWalkManyCursor(FullWalkTriple{{1, 2, 3}, 0}));
  EXPECT_EQ(off.size(), 0u);
  EXPECT_EQ(FullWalkManyTransitionMemo::for_acceleration(true).limit(), 1024u);

  fwd::FullWalkManyStack stack;
  stack.save(5, FullWalkMemoId{2});
  EXPECT_EQ(stack.size(), 6u);
  for (std::size_t level = 0; level < 6; ++level) EXPECT_EQ(stack.holds(level), level == 5) << level;
  EXPECT_EQ(stack.saved(5), FullWalkManyCursor(FullWalkMemoId{2}));
  stack.save(5, vec(2));
  EXPECT_EQ(stack.saved(5), FullWalkManyCursor(vec(2)));
  const std::string thrown = test_support::violation_text([&] { stack.saved(3); });
  EXPECT_NE(thrown.find("a Many lexer-stack entry must have a saved correlated frontier"), std::string::npos) << thrown;
}

}  // namespace
}  // namespace quenlor::runtime::testing
