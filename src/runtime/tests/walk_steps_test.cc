// The step kernels' edge cases: duplicate-free pushes and the compact
// three-branch form, per-depth slot growth, the union memos, the
// ignore-terminal and guarded finalizer forks, and the multi-branch step of
// a `Three` set; on a small flat table and the stand-in parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/walk_steps.h"
#include "runtime/tests/walk_fixture.h"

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
  try {
    full_walk_owned_many_slot(slots, 20, 20);
    FAIL() << "depth at the bound was accepted";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find("owned DFS depth exceeds the trie bound"), std::string::npos);
  }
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
      : grammar(WalkGrammar::make({TerminalSpec{{ClassItem{"a", true}}}, TerminalSpec{{ClassItem{"b", false}}}},
                                  both_orders(), ignore)),
        tokenizer(grammar.flat_tokenizer()),
        vocab(artifact::runtime_dynamic_vocab_for_vocab(vocab::Vocab::create({{0, "a"}}))) {
    struct View {
      const lexer::Tokenizer* t;
      std::uint32_t num_states() const { return t->num_states(); }
      bool has_virtual_runtime() const { return false; }
      bool has_epsilon_transitions() const { return false; }
      std::vector<std::pair<std::uint8_t, std::uint32_t>> transitions_from(std::uint32_t s) const {
        std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
        lexer::TokenizerTransitionsIter it = t->transitions_from(s);
        while (std::optional<lexer::CharTransition> c = it.next()) out.emplace_back(c->byte, c->target);
        return out;
      }
      std::span<const std::uint32_t> matched_terminals_slice(std::uint32_t s) const {
        return t->matched_terminals_slice(s);
      }
      lexer::BitSet possible_future_terminals(std::uint32_t s) const { return t->possible_future_terminals(s); }
    };
    fast = artifact::DynamicMaskVocab::build_full_walk_fast_transitions(View{&tokenizer});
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
    EXPECT_EQ(out[0].lexer_state, 0u) << c.name;
    EXPECT_EQ(out[0].parser_node == cache.root_node(0), c.same_node) << c.name;
    EXPECT_EQ(out[0].prune_memory.has_value(), c.reset_guarded) << c.name;
    if (c.reset_guarded) {
      EXPECT_EQ(*out[0].prune_memory, (FullWalkPruneGuard{FullWalkPruneMemory{FullWalkPruneMemory::Lexer{cell.target, 0}}}));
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
  EXPECT_EQ(b[0].lexer_state, 0u);
  EXPECT_TRUE(b[0].prune_memory.has_value());
  for (std::size_t i = 0; i < b.size(); ++i) {
    for (std::size_t j = i + 1; j < b.size(); ++j) EXPECT_FALSE(b[i] == b[j]);
  }
}

}  // namespace
}  // namespace quenlor::runtime
