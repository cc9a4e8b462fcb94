// The Tokenizer record, its Lexer operations, byte-string runs, dispatch
// analysis and start-state isolation. Tokenizers are assembled as the compile
// pipeline assembles them (a start state fanning out by epsilon edges into
// one compiled component per terminal), and runs are checked against each
// terminal's brute-force matcher.
#include "quenlor/lexer/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <random>

#include "automata_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::lexer {
namespace {

using testing::make_dfa;
using testing::members;
using testing::assemble;

std::vector<std::uint32_t> ids(const StateList& s) { return {s.begin(), s.end()}; }

// Per terminal, the longest width in 1..len at which the prefix matches.
std::map<std::uint32_t, std::uint64_t> reference_widths(const std::vector<Expr>& terminals, std::string_view s) {
  std::map<std::uint32_t, std::uint64_t> out;
  for (std::uint32_t t = 0; t < terminals.size(); ++t) {
    for (std::size_t w = s.size(); w >= 1; --w) {
      if (testing::expr_matches(terminals[t], s.substr(0, w))) {
        out[t] = w;
        break;
      }
    }
  }
  return out;
}

std::map<std::uint32_t, std::uint64_t> widths(const Tokenizer& tok, const TokenizerExecResult& r) {
  std::map<std::uint32_t, std::uint64_t> out;
  for (const TokenizerMatch& m : r.matches) {
    EXPECT_TRUE(tok.state_finalizers(m.end_state).contains(m.id));
    auto [it, fresh] = out.emplace(m.id, m.width);
    EXPECT_TRUE(fresh || it->second == m.width) << "two widths for terminal " << m.id;
  }
  return out;
}

TEST(Tokenizer, RecordAndCaches) {
  const Tokenizer empty = Tokenizer::from_parts(DFA(), 0, nullptr);
  EXPECT_EQ(empty.num_states(), 0u);
  for (std::uint32_t s : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) EXPECT_FALSE(empty.contains_runtime_state(s));
  EXPECT_EQ(empty.state_first_bytes(0), base::U8Set());
  EXPECT_TRUE(empty.virtual_runtime_metadata().empty());

  Tokenizer tok = assemble({Expr::u8seq("ab"), parse_regex("[a-c]+", false)});
  EXPECT_EQ(tok.terminal_byte_support(0), base::U8Set::from_bytes("ab"));
  EXPECT_EQ(tok.terminal_byte_support(2), std::nullopt);
  EXPECT_FALSE(tok.install_virtual_unit_repeat(base::U8Set::from_bytes("a"), 0, 5));
  EXPECT_EQ(tok.state_first_bytes(tok.num_states()), base::U8Set());

  EXPECT_EQ(tok.cached_singleton_epsilon_closures(), nullptr);
  const auto closures = tok.all_singleton_epsilon_closures();
  EXPECT_EQ(tok.cached_singleton_epsilon_closures(), closures);
  const auto loops = tok.all_self_loop_bytes();
  EXPECT_EQ(tok.all_self_loop_bytes(), loops);
  const Tokenizer copy = tok;
  EXPECT_EQ(copy.all_self_loop_bytes(), loops) << "a copy shares filled cells";
  tok.invalidate_derived_caches();
  EXPECT_EQ(tok.cached_singleton_epsilon_closures(), nullptr);
  EXPECT_NE(tok.all_self_loop_bytes(), loops);
  EXPECT_EQ(*tok.all_self_loop_bytes(), *loops);
}

TEST(Tokenizer, MergedTerminalExprs) {
  const Tokenizer a = assemble({Expr::u8seq("a")});
  const Tokenizer bc = assemble({Expr::u8seq("b"), Expr::u8seq("c")});
  Tokenizer missized = bc;
  missized.set_exprs(std::make_shared<const std::vector<Expr>>(std::vector<Expr>{Expr::u8seq("b")}));
  using Parts = std::vector<std::pair<const Tokenizer*, std::uint32_t>>;
  const auto merged = Tokenizer::merged_terminal_exprs(Parts{{&bc, 1}, {&a, 0}}, 3);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(*merged, (std::vector<Expr>{Expr::u8seq("a"), Expr::u8seq("b"), Expr::u8seq("c")}));
  EXPECT_EQ(Tokenizer::merged_terminal_exprs(Parts{{&bc, 0}, {&a, 1}}, 3), nullptr) << "slot claimed twice";
  EXPECT_EQ(Tokenizer::merged_terminal_exprs(Parts{{&bc, 1}}, 3), nullptr) << "slot left empty";
  EXPECT_EQ(Tokenizer::merged_terminal_exprs(Parts{{&bc, 2}, {&a, 0}}, 3), nullptr) << "out of range";
  EXPECT_EQ(Tokenizer::merged_terminal_exprs(Parts{{&missized, 1}, {&a, 0}}, 3), nullptr);
}

TEST(Tokenizer, StepsRowsAndClosures) {
  // Two partitions under an epsilon root: "ab"? (nullable) and [ab]c.
  const Tokenizer tok = assemble({parse_regex("(ab)?", false), parse_regex("[ab]c", false)});
  const auto roots = tok.deterministic_dispatch_roots();
  ASSERT_TRUE(roots);
  const std::uint32_t r0 = (*roots)[0], r1 = (*roots)[1];
  EXPECT_EQ(tok.singleton_epsilon_closure(0), (std::vector<std::uint32_t>{0, r0, r1}));
  EXPECT_EQ((*tok.all_singleton_epsilon_closures())[r1].size(), 1u);
  EXPECT_EQ(tok.matched_terminals(0), std::set<std::uint32_t>{0});
  EXPECT_TRUE(tok.matched_terminals_slice(0).empty());
  EXPECT_EQ(std::vector<std::uint32_t>(tok.matched_terminals_slice(r0).begin(), tok.matched_terminals_slice(r0).end()),
            std::vector<std::uint32_t>{0});
  EXPECT_TRUE(tok.has_epsilon_transitions());
  EXPECT_TRUE(tok.state_has_epsilon_transitions(0));
  EXPECT_FALSE(tok.state_has_epsilon_transitions(r0));

  const std::uint32_t zero[1] = {0};
  const StateList after_a = tok.step_all(tok.epsilon_closure_states(zero), 'a');
  ASSERT_EQ(after_a.size(), 2u);
  for (std::uint32_t s : after_a) {
    EXPECT_EQ(members(tok.state_futures(s)), std::vector<std::uint32_t>{s == *tok.step(r0, 'a') ? 0u : 1u});
    EXPECT_TRUE(tok.matched_terminals_slice(s).empty());
  }
  EXPECT_TRUE(tok.step_all(after_a, 'z').empty());

  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    std::array<std::uint32_t, 256> row;
    row.fill(7);
    tok.fill_transition_row(s, row);
    EXPECT_EQ(row, tok.transition_row(s));
    for (int b = 0; b < 256; ++b) {
      const auto t = tok.step(s, static_cast<std::uint8_t>(b));
      EXPECT_EQ(row[b], t.value_or(NO_TRANSITION));
      EXPECT_EQ(tok.get_transition(s, static_cast<std::uint8_t>(b)), row[b]);
      EXPECT_EQ(tok.state_first_bytes(s).contains(static_cast<std::uint8_t>(b)), t.has_value());
    }
    EXPECT_EQ(tok.dynamic_direct_transition_count(s), tok.dfa().transitions(s).size());
  }
  EXPECT_EQ(tok.transition_count(), tok.dfa().transition_count());
  EXPECT_EQ(tok.self_loop_bytes(r1), base::U8Set());
  EXPECT_THROW((void)tok.state_finalizers(tok.num_states()), InternalInvariantViolation);

  const Tokenizer loop = assemble({parse_regex("a[bc]*", false)});
  const std::uint32_t mid = *loop.step(1, 'a');
  EXPECT_EQ(loop.self_loop_bytes(mid), base::U8Set::from_bytes("bc"));
  EXPECT_EQ((*loop.all_self_loop_bytes())[mid], base::U8Set::from_bytes("bc"));
}

TEST(Tokenizer, LongestMatchesAndRunEdges) {
  // Terminal 0 matches "ab" and "abcd"; only width 4 is reported.
  const Tokenizer tok = assemble({parse_regex("ab|abcd", false), parse_regex("[a-d]", false)});
  const TokenizerExecResult run = tok.execute_from_state("abcd", 0);
  ASSERT_EQ(run.matches.size(), 2u);
  EXPECT_EQ(run.matches[0].id, 0u);
  EXPECT_EQ(run.matches[0].width, 4u);
  EXPECT_EQ(run.matches[1], (TokenizerMatch{1, 1, *tok.step((*tok.deterministic_dispatch_roots())[1], 'a')}));
  EXPECT_EQ(ids(run.end_states), std::vector<std::uint32_t>{run.matches[0].end_state});

  // Dies on the third byte: the first two bytes' matches stay.
  const TokenizerExecResult died = tok.execute_from_state("abx", 0);
  EXPECT_EQ(widths(tok, died), (std::map<std::uint32_t, std::uint64_t>{{0, 2}, {1, 1}}));
  EXPECT_TRUE(died.end_states.empty());
  EXPECT_TRUE(tok.execute_from_state_end_only("abx", 0).empty());

  const TokenizerExecResult none = tok.execute_from_state("", 0);
  EXPECT_TRUE(none.matches.empty());
  const std::uint32_t zero[1] = {0};
  EXPECT_EQ(ids(none.end_states), ids(tok.epsilon_closure_states(zero)));

  const std::string_view abcd = "abcd";
  const TokenizerExecSummary summary =
      tok.execute_summary_from_state({reinterpret_cast<const std::uint8_t*>(abcd.data()), abcd.size()}, 0);
  EXPECT_EQ(ids(summary.end_states), ids(run.end_states));
  ASSERT_EQ(summary.terminal_widths.size(), 2u);
  EXPECT_EQ(summary.terminal_widths[0], (std::pair<std::uint32_t, std::uint64_t>{0, 4}));
  EXPECT_EQ(summary.terminal_widths[1], (std::pair<std::uint32_t, std::uint64_t>{1, 1}));

  const auto frontiers = tok.initial_byte_frontiers();
  ASSERT_EQ(frontiers->size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(ids((*frontiers)[b]), ids(tok.execute_from_state_end_only(one, 0))) << b;
  }
}

TEST(Tokenizer, RandomRunsAgainstTerminalMatchers) {
  testing::RandomExpr random(99);
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    const std::vector<Expr> terminals = random.terminals(1 + round % 4, 3);
    Tokenizer tok = assemble(terminals);
    Tokenizer isolated = tok;
    (void)isolated.isolate_start_state_and_drain_nullable_terminals();
    for (int k = 0; k < 30; ++k) {
      std::string s;
      for (int len = std::uniform_int_distribution<int>(0, 6)(rng); len > 0; --len) {
        s.push_back(static_cast<char>('a' + std::uniform_int_distribution<int>(0, 2)(rng)));
      }
      const auto expected = reference_widths(terminals, s);
      ASSERT_EQ(widths(tok, tok.execute_from_state(s, 0)), expected) << "round " << round << " '" << s << "'";
      ASSERT_EQ(widths(isolated, isolated.execute_from_state(s, 0)), expected) << "isolated, round " << round;
    }
  }
}

TEST(Tokenizer, DispatchRoots) {
  // One epsilon target is not a dispatch.
  const Tokenizer single = assemble({Expr::u8seq("a")});
  EXPECT_FALSE(single.deterministic_dispatch_roots());
  EXPECT_EQ(ids(single.deterministic_reset_states()), std::vector<std::uint32_t>{0});
  EXPECT_EQ(single.sorted_deterministic_dispatch_roots(), nullptr);

  // States: 0 -> {2, 1}; 1 -a-> 3, 2 -b-> 4; 3 accepts t0, 4 accepts t1.
  auto base = [] {
    return make_dfa(5, 2, {{1, 'a', 3}, {2, 'b', 4}}, {{3, {0}}, {4, {1}}}, {{0, 2}, {0, 1}});
  };
  auto futures = [](DFA dfa) {
    dfa.recompute_possible_futures();
    return Tokenizer::from_parts(std::move(dfa), 2, nullptr);
  };
  const Tokenizer two = futures(base());
  ASSERT_TRUE(two.deterministic_dispatch_roots());
  EXPECT_EQ(std::vector<std::uint32_t>(two.deterministic_dispatch_roots()->begin(),
                                       two.deterministic_dispatch_roots()->end()),
            (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(*two.sorted_deterministic_dispatch_roots(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(two.disjoint_dispatch_components(),
            (std::vector<std::vector<std::uint32_t>>{{2, 4}, {1, 3}}));
  // The shared lists are found once and found anew after an edit.
  {
    Tokenizer edited = futures(base());
    const auto first = edited.shared_disjoint_dispatch_components();
    EXPECT_EQ(*first, two.disjoint_dispatch_components());
    EXPECT_EQ(edited.shared_disjoint_dispatch_components(), first);
    edited.dfa_mut().add_transition(2, 'a', 3);
    EXPECT_FALSE(*edited.shared_disjoint_dispatch_components()) << "both roots now reach state 3";
    EXPECT_TRUE(*first) << "an earlier answer is not changed";
  }
  EXPECT_EQ(two.terminal_dispatch_root_candidate(0), 1u);
  EXPECT_EQ(two.terminal_scalar_dispatch_root(1), 2u);
  EXPECT_TRUE(two.has_scalar_deterministic_dispatch());
  EXPECT_EQ(two.scalar_physical_component_states(1), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_FALSE(two.scalar_physical_component_states_bounded(4, 0, 100));
  EXPECT_FALSE(two.scalar_physical_component_states_bounded(1, 1, 100));
  EXPECT_FALSE(two.scalar_physical_component_states(0)) << "state 0 has epsilon edges";

  DFA with_byte = base();
  with_byte.add_transition(0, 'z', 3);
  EXPECT_FALSE(futures(std::move(with_byte)).deterministic_dispatch_roots());
  DFA root_eps = base();
  root_eps.add_epsilon_transition(1, 3);
  EXPECT_FALSE(futures(std::move(root_eps)).deterministic_dispatch_roots());

  // Both roots reach state 3: not disjoint, and t0 has no single candidate.
  DFA shared = base();
  shared.add_transition(2, 'a', 3);
  const Tokenizer sharing = futures(std::move(shared));
  EXPECT_FALSE(sharing.disjoint_dispatch_components());
  EXPECT_FALSE(sharing.terminal_dispatch_root_candidate(0));
  EXPECT_EQ(sharing.terminal_dispatch_root_candidate(1), 2u);

  // A terminal accepted at the start has no candidate; without epsilon edges
  // every other terminal's candidate is state 0.
  const Tokenizer flat = futures(make_dfa(2, 2, {{0, 'a', 1}}, {{0, {1}}, {1, {0}}}));
  EXPECT_FALSE(flat.terminal_dispatch_root_candidate(1));
  EXPECT_EQ(flat.terminal_dispatch_root_candidate(0), 0u);
  EXPECT_EQ(flat.terminal_scalar_dispatch_root(0), 0u);
}

TEST(Tokenizer, StartStateIsolation) {
  Tokenizer star = assemble({parse_regex("a*", false)});
  const std::uint32_t before = star.num_states();
  EXPECT_EQ(star.isolate_start_state_and_drain_nullable_terminals(), std::set<std::uint32_t>{0});
  EXPECT_EQ(star.num_states(), before + 2) << "state 0 and the component root are copied";
  EXPECT_TRUE(star.matched_terminals(0).empty());
  const TokenizerExecResult a = star.execute_from_state("a", 0);
  ASSERT_EQ(a.matches.size(), 1u);
  EXPECT_EQ(a.matches[0].width, 1u);
  EXPECT_EQ(widths(star, star.execute_from_state("aaa", 0)), (std::map<std::uint32_t, std::uint64_t>{{0, 3}}));
  // The root's self loop now leads to its copy.
  EXPECT_EQ(star.step(1, 'a'), before + 1);

  Tokenizer plain = assemble({Expr::u8seq("ab")});
  const DFA unchanged = plain.dfa();
  EXPECT_TRUE(plain.isolate_start_state_and_drain_nullable_terminals().empty());
  EXPECT_EQ(plain.dfa(), unchanged);

  // State 0 itself accepting.
  Tokenizer start = Tokenizer::from_parts(make_dfa(2, 1, {{0, 'a', 0}, {0, 'b', 1}}, {{0, {0}}}), 1, nullptr);
  EXPECT_EQ(start.isolate_start_state_and_drain_nullable_terminals(), std::set<std::uint32_t>{0});
  EXPECT_TRUE(start.state_finalizers(0).is_empty());
  EXPECT_EQ(start.step(0, 'a'), 2u);
  EXPECT_TRUE(start.state_finalizers(2).contains(0));

  // No empty match, but a byte loops back to state 0 (a lone b*c): the loop
  // moves to a copy, so state 0 is never re-entered mid-lexeme.
  Tokenizer loop = Tokenizer::from_parts(make_dfa(2, 1, {{0, 'b', 0}, {0, 'c', 1}}, {{1, {0}}}), 1, nullptr);
  EXPECT_TRUE(loop.isolate_start_state_and_drain_nullable_terminals().empty());
  EXPECT_EQ(loop.step(0, 'b'), 2u);
  EXPECT_EQ(loop.step(2, 'b'), 2u);
  EXPECT_EQ(loop.step(2, 'c'), 1u);
  EXPECT_EQ(widths(loop, loop.execute_from_state("bbc", 0)), (std::map<std::uint32_t, std::uint64_t>{{0, 3}}));
}

}  // namespace
}  // namespace quenlor::lexer
