// The exact boundary trigger of native template components against brute
// force: at every stack a random walk leaves, the trigger's mask holds the
// (tokenizer state, token) pairs whose proper prefix splits into complete
// terminals that the parser takes in turn before it admits a boundary.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compiler/boundary_trigger.h"
#include "compiler/constraint_compose_trigger.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/parser_equivalence.h"
#include "quenlor/state.h"
#include "runtime/commit/template_advance.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/link_compose.h"
#include "runtime/parser_backend/template_parser.h"
#include "runtime/state/constraint_state.h"

namespace quenlor {
namespace {

using runtime::Constraint;
using weight::TokenSet;
using weight::Weight;

constexpr std::uint8_t kExact = 2;

std::shared_ptr<const Constraint> compile_with(const char* ebnf, const Vocab& vocab, Optimization optimization,
                                               std::uint8_t trigger) {
  BuildOptions options;
  options.optimization = optimization;
  options.boundary_trigger = trigger;
  auto compiled = compile_shared(Grammar(GrammarSourceKind::Ebnf, ebnf), vocab, options);
  EXPECT_TRUE(compiled) << ebnf << ": " << (compiled ? "" : compiled.error().display());
  return compiled ? *compiled : nullptr;
}

const weighted_automata::DWA* exact_dwa(const Constraint& c) {
  const auto* exact = std::get_if<runtime::BoundaryTriggerExact>(&c.boundary_trigger);
  return exact == nullptr ? nullptr : exact->dwa.get();
}

// The parser's own step by one terminal: skipped terminals leave the
// stacks, others run their commit program.
glr::ParserGss take(const Constraint& c, const glr::ParserGss& gss, std::uint32_t terminal) {
  const runtime::parser_backend::TemplateParser& parser = *c.template_parser;
  if (c.ignore_terminal == terminal || parser.skip_terminals.contains(terminal)) return gss;
  const auto& fast = c.fast_template_dfas_by_terminal;
  return runtime::template_advance::advance_with_template(*c.template_dfas_by_terminal[terminal], gss,
                                                          terminal < fast.size() ? fast[terminal].get() : nullptr);
}

// Whether some split of a proper prefix of `bytes` (the first terminal
// from `q`, later ones from state 0) leaves stacks admitting a boundary.
bool crosses(const Constraint& c, std::string_view bytes, std::uint32_t q, const glr::ParserGss& gss,
             const lexer::BitSet& boundary) {
  const std::function<bool(std::size_t, std::uint32_t, const glr::ParserGss&)> from =
      [&](std::size_t p, std::uint32_t state, const glr::ParserGss& stacks) {
        for (const lexer::TokenizerMatch& m : c.tokenizer->execute_from_state(bytes.substr(p), state).matches) {
          if (m.width == 0 || p + m.width >= bytes.size()) continue;
          const glr::ParserGss next = take(c, stacks, m.id);
          if (next.is_empty()) continue;
          if (c.template_parser->admits_any(next, boundary)) return true;
          if (from(p + m.width, 0, next)) return true;
        }
        return false;
      };
  return bytes.size() >= 2 && from(0, q, gss);
}

struct GrammarCase {
  const char* ebnf;
  std::vector<std::string> tokens;
};

TEST(ExactBoundaryTrigger, MasksEqualBruteForce) {
  const GrammarCase cases[] = {
      {"root ::= \"ab\" \"c\"", {"a", "b", "c", "ab", "bc", "abc", "ca", "abca"}},
      {"root ::= (\"(\" root \")\")*", {"(", ")", "()", "((", "))", ")(", "(()", "())"}},
      {"root ::= \"[\" (item (\",\" item)*)? \"]\"\nitem ::= [0-9]+ | root",
       {"[", "]", ",", "1", "12", "[1", "1,", ",2", "],", "[]", "1]", "[[", "]]", "2,[", "]]]"}},
      {"root ::= word (\" \" word)*\nword ::= [a-c]+", {"a", "b", " ", "ab", "a ", " b", "b c", "abc ", "c a"}},
      {"root ::= expr\nexpr ::= term (\"+\" term)*\nterm ::= \"x\" | \"(\" expr \")\"",
       {"x", "+", "(", ")", "x+", "+x", "(x", "x)", ")+", "((", "))", "x+(", ")+x"}},
      {"root ::= (\"a\" | \"b\") (\"c\" | \"dd\")* \"e\"?", {"a", "b", "c", "d", "e", "ac", "bd", "dd", "ce", "dde", "cc"}},
  };
  std::mt19937 rng(106);
  for (const GrammarCase& g : cases) {
    std::vector<std::pair<std::uint32_t, std::string>> entries;
    for (std::uint32_t i = 0; i < g.tokens.size(); ++i) entries.emplace_back(i, g.tokens[i]);
    const Vocab vocab = Vocab::create(entries);
    for (Optimization optimization : {Optimization::Balanced, Optimization::Auto}) {
      const std::shared_ptr<const Constraint> c = compile_with(g.ebnf, vocab, optimization, kExact);
      ASSERT_TRUE(c && c->template_parser) << g.ebnf;
      const weighted_automata::DWA* dwa = exact_dwa(*c);
      ASSERT_NE(dwa, nullptr) << g.ebnf;
      lexer::BitSet boundary(c->template_parser->terminal_count + 1);
      boundary.set(c->template_parser->terminal_count);
      for (const runtime::LateGrammarSlot& slot : c->late_grammar_slots) {
        if (slot.terminal_id < c->template_parser->terminal_count) boundary.set(slot.terminal_id);
      }
      int checked = 0, crossing = 0;
      for (int walk = 0; walk < 6; ++walk) {
        StateHandle state = quenlor::start(c);
        for (int step = 0; step < 6; ++step) {
          for (const auto& [tsid, gss] : state->parser_states()) {
            const auto stacks = gss.to_stacks(64);
            ASSERT_TRUE(stacks);
            for (const auto& stack : *stacks) {
              const std::vector<std::uint32_t>& values = stack.first;
              const glr::ParserGss single = glr::ParserGss::from_single_stack(values, stack.second);
              std::vector<std::uint32_t> top_first(values.rbegin(), values.rend());
              Weight expected = Weight::empty();
              for (std::uint32_t t = 0; t < g.tokens.size(); ++t) {
                for (std::uint32_t q = 0; q < c->tokenizer->num_states(); ++q) {
                  if (crosses(*c, g.tokens[t], q, single, boundary)) {
                    expected = expected.union_with(Weight::from_token_set_for_tsid(q, TokenSet::from_values({t})));
                  }
                }
              }
              ++checked;
              crossing += !expected.is_empty();
              ASSERT_EQ(parser_dwa::evaluate_prefix_mask(*dwa, top_first), expected)
                  << g.ebnf << " walk " << walk << " step " << step;
            }
          }
          std::vector<std::uint32_t> mask(quenlor::mask_len(*c), 0);
          ASSERT_FALSE(quenlor::fill_mask(*state, mask));
          std::vector<std::uint32_t> allowed;
          for (std::uint32_t t = 0; t < g.tokens.size(); ++t) {
            if (mask[t / 32] >> (t % 32) & 1) allowed.push_back(t);
          }
          if (allowed.empty()) break;
          ASSERT_FALSE(quenlor::commit_token(*state, allowed[rng() % allowed.size()]));
        }
      }
      EXPECT_GT(checked, 6) << g.ebnf;
      EXPECT_GT(crossing, 0) << g.ebnf;
    }
  }
}

TEST(ExactBoundaryTrigger, EdgeCases) {
  // One-byte tokens never cross, and a terminal ending at a token's last
  // byte is no crossing: nothing contributes, so the trigger is the
  // one-state automaton that accepts nothing.
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}});
  const auto c = compile_with("root ::= \"a\" \"b\" | \"c\"", vocab, Optimization::Balanced, kExact);
  ASSERT_TRUE(c);
  const weighted_automata::DWA* dwa = exact_dwa(*c);
  ASSERT_NE(dwa, nullptr);
  EXPECT_EQ(dwa->states.size(), 1u);
  EXPECT_FALSE(dwa->states[0].final_weight.has_value());
  EXPECT_TRUE(dwa->states[0].transitions.view().empty());

  // "ab" + "c" in one token crosses at the end; a second build keeps the
  // automaton it has.
  const Vocab more = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}});
  const auto crossing = compile_with("root ::= \"ab\" \"c\"", more, Optimization::Balanced, kExact);
  ASSERT_TRUE(crossing && exact_dwa(*crossing));
  Constraint copy = *crossing;
  const auto* before = exact_dwa(copy);
  ASSERT_EQ(compiler::build_exact_boundary_trigger(copy), std::nullopt);
  EXPECT_EQ(exact_dwa(copy), before);

  // Slot ids at or above the terminal count are no boundary labels; the end
  // label stays.
  Constraint slotted = *crossing;
  slotted.boundary_trigger = runtime::BoundaryTriggerNone{};
  slotted.late_grammar_slots.push_back({"far", slotted.template_parser->terminal_count + 3});
  ASSERT_EQ(compiler::build_exact_boundary_trigger(slotted), std::nullopt);
  ASSERT_NE(exact_dwa(slotted), nullptr);
  EXPECT_EQ(parser_dwa::evaluate_prefix_mask(*exact_dwa(slotted), {}),
            parser_dwa::evaluate_prefix_mask(*before, {}));

  // The lexical automaton's limit.
  {
    ::quenlor::test_support::ScopedEnv limit("QUENLOR_EXACT_TRIGGER_MAX_LEXICAL_STATES", "3");
    Constraint limited = *crossing;
    limited.boundary_trigger = runtime::BoundaryTriggerNone{};
    EXPECT_EQ(compiler::build_exact_boundary_trigger(limited),
              "resource limit exceeded: exact trigger lexical automaton exceeds "
              "QUENLOR_EXACT_TRIGGER_MAX_LEXICAL_STATES=3");
  }

  // A constraint without a template parser is refused before the build.
  Constraint lr = *crossing;
  lr.template_parser = nullptr;
  EXPECT_THROW(compiler::constraint_compose::build_exact_component_boundary_trigger(lr, {}),
               InternalInvariantViolation);
}

}  // namespace
}  // namespace quenlor
