// The step kernels' edge cases: duplicate-free pushes and the compact
// three-branch form, per-depth slot growth, the union memos, the
// ignore-terminal and guarded finalizer forks, and the multi-branch step of
// a `Three` set, and the many-branch memo's rows, limit and loop bytes; on
// a small flat table and the stand-in parser.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/full_walk/many_transition_cache.h"
#include "runtime/dynamic_mask/full_walk/walk_steps.h"
#include "runtime/tests/tokenizer_flat_view.h"
#include "runtime/tests/walks/walk_fixture.h"

namespace quenlor::runtime {
namespace {

using testing::ClassItem;
using testing::StandInConstraint;
using testing::StandInParser;
using testing::TerminalSpec;
using testing::WalkGrammar;

dynamic_mask::FullWalkBranch plain(std::uint32_t lexer, std::uint32_t node) { return dynamic_mask::FullWalkBranch{lexer, node, std::nullopt}; }
dynamic_mask::FullWalkBranch guarded(std::uint32_t lexer, std::uint32_t node, std::uint32_t shadow) {
  using namespace dynamic_mask;
  return FullWalkBranch{lexer, node, FullWalkPruneGuard{FullWalkPruneMemory{FullWalkPruneMemory::Lexer{shadow, 0}}}};
}

TEST(WalkBranches, PushAndCanonicalForm) {
  using namespace dynamic_mask;
  struct Case {
    const char* name;
    std::optional<FullWalkManyState> slot;
    FullWalkBranch pushed;
    FullWalkManyState expected;
  };
  const FullWalkManyState three{FullWalkManyState::Three{{1, 2, 3}, 7}};
  const std::vector<Case> cases{
      {"empty slot gives one branch", std::nullopt, plain(1, 7), FullWalkManyState{FullWalkBranches{plain(1, 7)}}},
      {"equal branch is dropped", FullWalkManyState{FullWalkBranches{plain(1, 7), plain(2, 8)}}, plain(2, 8),
       FullWalkManyState{FullWalkBranches{plain(1, 7), plain(2, 8)}}},
      {"a guard makes another branch", FullWalkManyState{FullWalkBranches{plain(1, 7)}}, guarded(1, 7, 4),
       FullWalkManyState{FullWalkBranches{plain(1, 7), guarded(1, 7, 4)}}},
      {"other guard makes another branch", FullWalkManyState{FullWalkBranches{guarded(1, 7, 4)}}, guarded(1, 7, 5),
       FullWalkManyState{FullWalkBranches{guarded(1, 7, 4), guarded(1, 7, 5)}}},
      {"third guard-free branch on one node is Three", FullWalkManyState{FullWalkBranches{plain(1, 7), plain(2, 7)}},
       plain(3, 7), three},
      {"third branch on another node stays a vector", FullWalkManyState{FullWalkBranches{plain(1, 7), plain(2, 7)}},
       plain(3, 8), FullWalkManyState{FullWalkBranches{plain(1, 7), plain(2, 7), plain(3, 8)}}},
      {"third branch with a guard stays a vector", FullWalkManyState{FullWalkBranches{plain(1, 7), plain(2, 7)}},
       guarded(3, 7, 4), FullWalkManyState{FullWalkBranches{plain(1, 7), plain(2, 7), guarded(3, 7, 4)}}},
      {"one of Three again stays Three", three, plain(2, 7), three},
      {"fourth branch expands Three in order", three, plain(4, 7),
       FullWalkManyState{FullWalkBranches{plain(1, 7), plain(2, 7), plain(3, 7), plain(4, 7)}}},
  };
  for (const Case& c : cases) {
    std::optional<FullWalkManyState> slot = c.slot;
    full_walk_many_state_push_branch(slot, c.pushed);
    ASSERT_TRUE(slot.has_value()) << c.name;
    EXPECT_EQ(*slot, c.expected) << c.name;
  }
  // Order is identity.
  EXPECT_NE(full_walk_many_state_from_branches({plain(1, 7), plain(2, 8)}),
            full_walk_many_state_from_branches({plain(2, 8), plain(1, 7)}));
}

// Random push sequences over a small domain against a plain ordered set: the
// slot holds exactly the distinct branches in first-push order, and every
// triple it forms has three different lexer states, so expanding a triple
// needs no de-duplication.
TEST(WalkBranches, PushesMatchAnOrderedSetAndTriplesHoldDistinctLexers) {
  using namespace dynamic_mask;
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  const auto next = [&seed](std::uint32_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((seed >> 33) % bound);
  };
  std::size_t triples = 0;
  for (int run = 0; run < 2000; ++run) {
    std::optional<FullWalkManyState> slot;
    FullWalkBranches reference;
    const std::uint32_t pushes = 1 + next(7);
    for (std::uint32_t k = 0; k < pushes; ++k) {
      const std::uint32_t lexer = next(4);
      const std::uint32_t node = next(4) == 0 ? 1 : 0;
      const FullWalkBranch branch = next(5) == 0 ? guarded(lexer, node, next(2)) : plain(lexer, node);
      full_walk_push_unique(reference, branch);
      full_walk_many_state_push_branch(slot, branch);
      ASSERT_TRUE(slot.has_value());
      ASSERT_EQ(full_walk_branches_of(*slot), reference) << "run " << run << " push " << k;
      ASSERT_EQ(*slot, full_walk_many_state_from_branches(reference));
      if (slot->is_three()) {
        ++triples;
        const std::array<std::uint32_t, 3>& l = slot->three().lexer;
        ASSERT_TRUE(l[0] != l[1] && l[0] != l[2] && l[1] != l[2]) << "run " << run;
      }
    }
  }
  EXPECT_GT(triples, 100u);  // the sequences do reach the triple form
}

TEST(WalkBranches, OwnedSlotGrowth) {
  using namespace dynamic_mask;
  FullWalkOwnedSlots slots;
  EXPECT_FALSE(full_walk_owned_many_slot(slots, 0, 20).has_value());
  EXPECT_EQ(slots.size(), 1u);
  full_walk_owned_many_slot(slots, 8, 20) = FullWalkManyState{FullWalkBranches{plain(1, 1)}};
  EXPECT_EQ(slots.size(), 9u);
  EXPECT_GE(slots.capacity(), 16u);
  EXPECT_FALSE(slots[5].has_value());
  EXPECT_TRUE(full_walk_owned_many_slot(slots, 8, 20).has_value());
  const std::string thrown = test_support::violation_text([&] { full_walk_owned_many_slot(slots, 20, 20); });
  EXPECT_NE(thrown.find("owned DFS depth exceeds the trie bound"), std::string::npos) << thrown;
}

// A flat table that counts the unions it is asked for and names one.
struct CountingUnions {
  int calls = 0;
  std::optional<std::uint32_t> merge_states(std::span<const std::uint32_t> states) {
    ++calls;
    if (states.size() == 2 && states[0] == 1 && states[1] == 2) return 9;
    return std::nullopt;
  }
};

TEST(WalkSteps, UnionMemosKeepAnswersAndRefusals) {
  using namespace dynamic_mask;
  CountingUnions table;
  FullWalkUnionMemos memos;
  struct Case {
    std::vector<std::uint32_t> states;
    std::optional<std::uint32_t> expected;
    int calls_after;
  };
  const std::vector<Case> cases{
      {{2, 1}, 9, 1}, {{1, 2}, 9, 1},  // either order, one computation
      {{3, 1}, std::nullopt, 2}, {{1, 3}, std::nullopt, 2},  // a refusal is kept too
      {{3, 1, 2}, std::nullopt, 3}, {{2, 3, 1}, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    const std::optional<std::uint32_t> u =
        c.states.size() == 2 ? full_walk_projection_union_two(table, memos, c.states[0], c.states[1])
                             : full_walk_projection_union_three(table, memos, c.states[0], c.states[1], c.states[2]);
    EXPECT_EQ(u, c.expected);
    EXPECT_EQ(table.calls, c.calls_after);
  }
}

StandInParser both_orders() {
  StandInParser p;
  p.next.resize(2);
  for (auto& row : p.next) row = {{0, 1}, {1, 1}};
  return p;
}

// Terminal 0 /a+/ and terminal 1 "b"; the parser takes either in any order.
struct SmallFlat {
  WalkGrammar grammar;
  lexer::Tokenizer tokenizer;
  artifact::DynamicMaskVocab vocab;
  std::optional<FastTokenizerTransitions> fast;

  explicit SmallFlat(std::optional<std::uint32_t> ignore)
      : SmallFlat(WalkGrammar::make({TerminalSpec{{ClassItem{"a", true}}}, TerminalSpec{{ClassItem{"b", false}}}},
                                    both_orders(), ignore)) {}
  explicit SmallFlat(WalkGrammar g)
      : grammar(std::move(g)),
        tokenizer(grammar.flat_tokenizer()),
        vocab(artifact::runtime_dynamic_vocab_for_vocab(vocab::Vocab::create({{0, "a"}}))) {
    fast = artifact::DynamicMaskVocab::build_full_walk_fast_transitions(testing::TokenizerFlatView{&tokenizer});
  }
  dynamic_mask::FullWalkFlat16 table() const {
    return dynamic_mask::FullWalkFlat16(std::get<FastTokenizerTransitions::Flat16>(fast->form), tokenizer, vocab);
  }
};

TEST(WalkSteps, FinalizerForks) {
  using namespace dynamic_mask;
  // After "a", /a+/ ends and can still grow: the reset branch is guarded by
  // the state it ended in. The ignore terminal is lexed by longest match too,
  // so it is guarded the same way, but restarts on the same parser node.
  struct Case {
    const char* name;
    std::optional<std::uint32_t> ignore;
    bool reset_guarded;
    bool same_node;
  };
  for (const Case& c : std::vector<Case>{{"grammar terminal", std::nullopt, true, false}, {"ignore terminal", 0, true, true}}) {
    SmallFlat f(c.ignore);
    FullWalkFlat16 table = f.table();
    StandInConstraint constraint{&f.grammar};
    std::vector<DynamicBranch<std::uint32_t>> roots(1);
    auto cache = FullWalkParserCache<StandInConstraint>::from_roots(
        constraint, std::span<const DynamicBranch<std::uint32_t>>(roots), true, table.state_count());
    const FullWalkCell cell = table.cell(0, 'a');
    ASSERT_TRUE(cell.finalizing) << c.name;
    FullWalkBranches out;
    full_walk_push_finalizer_forks(table, cell.target, cache.root_node(0), std::nullopt, false, 0, cache, constraint,
                                   out);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].lexer, 0u) << c.name;
    EXPECT_EQ(out[0].parser == cache.root_node(0), c.same_node) << c.name;
    EXPECT_EQ(out[0].guard.has_value(), c.reset_guarded) << c.name;
    if (c.reset_guarded) {
      EXPECT_EQ(*out[0].guard, (FullWalkPruneGuard{FullWalkPruneMemory{FullWalkPruneMemory::Lexer{cell.target, 0}}}));
      // The guard fires on the next "a" (the longer /a+/ match), so the
      // guarded restart dies while the continuation lives on.
      const FullWalkManyState next = full_walk_step_many_state(FullWalkManyState{out}, 'a', 0, table, cache, constraint);
      EXPECT_TRUE(!next.is_three() && next.branches().empty()) << c.name;
      // A "b" resolves the guard: the branch goes on guard-free.
      const FullWalkManyState on_b = full_walk_step_many_state(FullWalkManyState{out}, 'b', 0, table, cache, constraint);
      ASSERT_FALSE(on_b.is_three());
      for (const FullWalkBranch& b : on_b.branches()) EXPECT_TRUE(b.guard_free()) << c.name;
    }
  }
}

TEST(WalkSteps, ThreeFormStep) {
  using namespace dynamic_mask;
  SmallFlat f(std::nullopt);
  FullWalkFlat16 table = f.table();
  StandInConstraint constraint{&f.grammar};
  std::vector<DynamicBranch<std::uint32_t>> roots(1);
  auto cache = FullWalkParserCache<StandInConstraint>::from_roots(
      constraint, std::span<const DynamicBranch<std::uint32_t>>(roots), true, table.state_count());
  const std::uint32_t a = table.cell(0, 'a').target;
  const std::uint32_t aa = table.cell(a, 'a').target;
  // Three states that all die on "c": the set dies.
  const FullWalkManyState three{FullWalkManyState::Three{{0, a, aa}, cache.root_node(0)}};
  const FullWalkManyState dead = full_walk_step_many_state(three, 'c', 0, table, cache, constraint);
  EXPECT_TRUE(!dead.is_three() && dead.branches().empty());
  // On "a" the states reach finalizers: the step forks per branch, in
  // branch order, reset branches before continuations, without repeats.
  const FullWalkManyState forked = full_walk_step_many_state(three, 'a', 0, table, cache, constraint);
  ASSERT_FALSE(forked.is_three());
  const FullWalkBranches& b = forked.branches();
  ASSERT_GE(b.size(), 2u);
  EXPECT_EQ(b[0].lexer, 0u);
  EXPECT_TRUE(b[0].guard.has_value());
  for (std::size_t i = 0; i < b.size(); ++i) {
    for (std::size_t j = i + 1; j < b.size(); ++j) EXPECT_FALSE(b[i] == b[j]);
  }
}

// Terminal 0 is "x" /a+/ "y": after "xa" the lexer loops on "a" without
// matching. Three parser states each take it, so one lexer state on three
// parser nodes is a set that never collapses.
struct MemoFixture {
  SmallFlat flat;
  dynamic_mask::FullWalkFlat16 table;
  StandInConstraint constraint;
  std::vector<dynamic_mask::DynamicBranch<std::uint32_t>> roots;
  dynamic_mask::FullWalkParserCache<StandInConstraint> cache;
  std::uint32_t looping = 0;

  static StandInParser three_states() {
    StandInParser p;
    p.next = {{{0, 0}}, {{0, 0}}, {{0, 0}}};
    return p;
  }
  MemoFixture()
      : flat(WalkGrammar::make({TerminalSpec{{ClassItem{"x", false}, ClassItem{"a", true}, ClassItem{"y", false}}}},
                               three_states())),
        table(flat.table()),
        constraint{&flat.grammar},
        roots(3),
        cache(make_cache()) {
    looping = table.cell(table.cell(0, 'x').target, 'a').target;
  }
  dynamic_mask::FullWalkParserCache<StandInConstraint> make_cache() {
    for (std::uint32_t j = 0; j < 3; ++j) roots[j].stacks = j;
    return dynamic_mask::FullWalkParserCache<StandInConstraint>::from_roots(
        constraint, std::span<const dynamic_mask::DynamicBranch<std::uint32_t>>(roots), true, table.state_count());
  }
  dynamic_mask::FullWalkManyState spread(std::uint32_t lexer) const {
    return dynamic_mask::FullWalkManyState{dynamic_mask::FullWalkBranches{
        plain(lexer, cache.root_node(0)), plain(lexer, cache.root_node(1)), plain(lexer, cache.root_node(2))}};
  }
  std::uint32_t step(dynamic_mask::FullWalkManyTransitionCache& memo, std::uint32_t handle,
                     const dynamic_mask::FullWalkManyState& state, std::uint8_t byte,
                     dynamic_mask::FullWalkManyState& out) {
    return memo.step_handle(handle, state, byte, 0, table, cache, constraint, out, false,
                            [](std::uint32_t, std::uint32_t) { return true; });
  }
};

TEST(ManyTransitionCache, RowsDeadBytesAndLoops) {
  using namespace dynamic_mask;
  using Memo = FullWalkManyTransitionCache;
  MemoFixture f;
  Memo memo(FullWalkManyMemoOptions{256, false, false}, true);
  const FullWalkManyState set = f.spread(f.looping);
  FullWalkManyState out;
  // "a" leads the set back to itself: its own handle, the loop flag and the
  // byte in the loop set, not in the exit set.
  const std::uint32_t h = f.step(memo, Memo::kNoHandle, set, 'a', out);
  ASSERT_EQ(h, 0u);
  EXPECT_EQ(memo.state(h), set);
  EXPECT_TRUE(memo.self_loop(h));
  EXPECT_TRUE(memo.loop_bytes(h).contains('a'));
  EXPECT_FALSE(memo.exit_bytes(h).contains('a'));
  EXPECT_TRUE(memo.stays_many(h));
  EXPECT_EQ(memo.stored_many_successor(h, 'a'), h);
  // "q" kills every branch: stored dead, then answered from the row.
  EXPECT_EQ(f.step(memo, h, set, 'q', out), Memo::kDead);
  EXPECT_TRUE(memo.exit_bytes(h).contains('q'));
  const Memo::Counters before = memo.counters();
  EXPECT_EQ(f.step(memo, h, set, 'q', out), Memo::kDead);
  EXPECT_EQ(memo.counters().hits, before.hits + 1);
  EXPECT_EQ(memo.counters().misses, before.misses);
  // "y" ends the terminal on every node: another handle, an exit byte.
  const std::uint32_t after_y = f.step(memo, h, set, 'y', out);
  EXPECT_EQ(after_y, 1u);
  EXPECT_TRUE(memo.exit_bytes(h).contains('y'));
  EXPECT_FALSE(memo.loop_bytes(h).contains('y'));
  // The same branches in another order are another set.
  FullWalkManyState reordered = set;
  std::swap(reordered.branches()[0], reordered.branches()[2]);
  EXPECT_EQ(memo.intern(reordered), (std::pair<bool, std::uint32_t>{true, 2}));
  EXPECT_EQ(memo.intern(set), (std::pair<bool, std::uint32_t>{true, 0}));
}

// The 257th distinct set of a 256-state memo is stepped but not interned:
// no handle, the successor by value, the same successor as an uncached
// step, and counted as exhausted.
TEST(ManyTransitionCache, LimitStepsWithoutInterning) {
  using namespace dynamic_mask;
  using Memo = FullWalkManyTransitionCache;
  MemoFixture f;
  Memo memo(FullWalkManyMemoOptions{256, false, false}, true);
  for (std::uint32_t k = 0; k < 256; ++k) {
    ASSERT_TRUE(memo.intern(FullWalkManyState{FullWalkBranches{plain(1000 + k, 0), plain(k, 1)}}).first);
  }
  const FullWalkManyState set = f.spread(f.looping);
  EXPECT_EQ(memo.intern(set), (std::pair<bool, std::uint32_t>{false, 256}));
  FullWalkManyState out;
  EXPECT_EQ(f.step(memo, Memo::kNoHandle, set, 'y', out), Memo::kNoHandle);
  EXPECT_EQ(out, full_walk_step_many_state(set, 'y', 0, f.table, f.cache, f.constraint));
  EXPECT_EQ(memo.size(), 256u);
  EXPECT_EQ(memo.counters().exhausted, 1u);
  EXPECT_EQ(memo.counters().max_branches, 3u);
}

// A token end asks the table once per handle, in branch order, stopping at
// the first yes; a second end in the same handle answers from the memo.
TEST(ManyTransitionCache, BoundaryAnswerIsMemoised) {
  using namespace dynamic_mask;
  using Memo = FullWalkManyTransitionCache;
  MemoFixture f;
  Memo memo(FullWalkManyMemoOptions{256, false, false}, false);
  const std::uint32_t h = memo.intern(f.spread(f.looping)).second;
  std::vector<std::uint32_t> asked;
  const auto last_node_passes = [&](std::uint32_t, std::uint32_t node) {
    asked.push_back(node);
    return node == f.cache.root_node(2);
  };
  EXPECT_TRUE(memo.token_boundary_allowed(h, last_node_passes));
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{f.cache.root_node(0), f.cache.root_node(1), f.cache.root_node(2)}));
  EXPECT_TRUE(memo.token_boundary_allowed(h, last_node_passes));
  EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
}  // namespace quenlor::runtime
