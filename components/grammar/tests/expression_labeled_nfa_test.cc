// Large expression-labelled NFAs take the direct graph road; it must accept
// exactly what the byte NFA road accepts.
#include <gtest/gtest.h>

#include <random>

#include "grammar/ast/lowerer.h"
#include "quenlor/finite_automata/nfa.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::grammar {
namespace {

namespace fa = finite_automata;

bool accepts(const lexer::DFA& dfa, std::string_view s) {
  std::uint32_t state = 0;
  for (char ch : s) {
    auto next = dfa.step(state, static_cast<std::uint8_t>(ch));
    if (!next) return false;
    state = *next;
  }
  return !dfa.states()[state].finalizers.is_empty();
}

TEST(ExpressionLabeledNfa, LargeGraphRoadMatchesByteRoad) {
  const std::vector<lexer::Expr> exprs{lexer::Expr::u8seq("a"), lexer::Expr::u8seq("bc"),
                                       lexer::Expr::u8class(base::U8Set::from_bytes("abc")),
                                       lexer::Expr::repeat(lexer::Expr::u8seq("c"), 0, std::nullopt),
                                       lexer::Expr::choice({lexer::Expr::u8seq("ab"), lexer::Expr::epsilon()})};
  std::mt19937 rng(30109);
  fa::NFA nfa;
  constexpr std::uint32_t kStates = 200;
  while (nfa.states.size() < kStates) nfa.add_state();
  std::size_t pairs = 0;
  for (std::uint32_t i = 0; i < kStates; ++i) {
    // A chain that loops back to its start, with short local branches and
    // skips: nondeterministic, but every subset stays within a few states.
    const auto label = static_cast<fa::Label>(rng() % exprs.size());
    nfa.add_transition(i, label, (i + 1) % kStates);
    ++pairs;
    if (rng() % 4 == 0) {
      nfa.add_transition(i, static_cast<fa::Label>((label + 1) % exprs.size()), (i + 1 + rng() % 2) % kStates);
      ++pairs;
    }
    if (rng() % 16 == 0) nfa.add_epsilon(i, (i + 3) % kStates);
    nfa.states[i].is_accepting = rng() % 5 == 0;
  }
  ASSERT_GE(pairs, 64u);
  auto graph = detail::compile_expression_labeled_nfa(nfa, exprs);
  auto bytes = detail::compile_expression_labeled_nfa_via_byte_nfa(nfa, exprs);
  ASSERT_TRUE(graph.has_value());
  ASSERT_TRUE(bytes.has_value());
  std::vector<std::string> strings{""};
  for (std::size_t i = 0; i < strings.size() && strings.size() < 200000; ++i) {
    if (strings[i].size() == 8) continue;
    for (char c : std::string_view("abc")) strings.push_back(strings[i] + c);
  }
  std::size_t accepted = 0;
  for (const std::string& s : strings) {
    ASSERT_EQ(accepts(**graph, s), accepts(**bytes, s)) << "'" << s << "'";
    accepted += accepts(**graph, s);
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_EQ((*graph)->group_id_to_u8set()[0], (*bytes)->group_id_to_u8set()[0]);
  // Both are minimal DFAs of one language.
  EXPECT_EQ((*graph)->num_states(), (*bytes)->num_states());
}

TEST(ExpressionLabeledNfa, LargeGraphErrorsMatchByteRoad) {
  const std::vector<lexer::Expr> exprs{lexer::Expr::u8seq("a"), lexer::Expr::u8seq("b"), lexer::Expr::u8seq("c")};
  fa::NFA nfa;
  while (nfa.states.size() < 130) nfa.add_state();
  for (std::uint32_t i = 0; i + 1 < 130; ++i) nfa.add_transition(i, static_cast<fa::Label>(i % 2), i + 1);
  nfa.add_transition(7, 3, 8);
  for (auto* road : {&detail::compile_expression_labeled_nfa, &detail::compile_expression_labeled_nfa_via_byte_nfa}) {
    auto result = (*road)(nfa, exprs);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "NFA symbol label 3 is out of range for 3 symbols");
  }
}

}  // namespace
}  // namespace quenlor::grammar
