// The exact boundary trigger of native template components against brute
// force: at every stack a random walk leaves, the trigger's mask holds the
// (tokenizer state, token) pairs whose proper prefix splits into complete
// terminals that the parser takes in turn before it admits a boundary. Flat
// and composed parsers; and the classed compile under the trigger, on the
// same parsers' programs with random lexical queries, against the parsers'
// own steps. Last, the composed parsers' stack effects against the stacks
// they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "composition.h"
#include "lark_composition.h"
#include "runtime/stack_support/coarse.h"
#include "runtime/stack_support/effects.h"
#include "compiler/boundary/candidates/template_program.h"
#include "compiler/boundary/candidates/trigger.h"
#include "compiler/boundary/candidates/exact_trigger.h"
#include "quenlor/glr/parser/provider_traversal.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/parser_equivalence.h"
#include "quenlor/state.h"
#include "runtime/commit/commit.h"
#include "runtime/commit/template_advance.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/composition/link_compose.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/link_grammar.h"
#include "runtime/parser_backend/template_parser.h"
#include "runtime/state/constraint_state.h"
#include "compiler/template_automata/boundary_programs.h"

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

using test_support::for_each_shape_road;
using test_support::vocab_of;

const weighted_automata::DWA* exact_dwa(const Constraint& c) {
  const auto* exact = std::get_if<runtime::BoundaryTriggerExact>(&c.composition.boundary_trigger);
  return exact == nullptr ? nullptr : exact->dwa.get();
}

runtime::parser_backend::TemplateCompositionProvider provider_of(const Constraint& c) {
  return {*c.template_parser, *c.template_parser->composition};
}

// A composed parser's stacks closed over its control programs.
glr::ParserGss closed(const Constraint& c, const glr::ParserGss& gss) {
  if (!c.template_parser->composition) return gss;
  return glr::close_provider_control_stacks(provider_of(c), gss);
}

// The parser's own step by one terminal: skipped terminals leave the
// stacks, others run their commit program; a composed parser then closes
// the stacks over its controls.
glr::ParserGss take(const Constraint& c, const glr::ParserGss& gss, std::uint32_t terminal) {
  const runtime::parser_backend::TemplateParser& parser = *c.template_parser;
  if (parser.composition) return runtime::commit::advance_parser_stacks(c, gss, terminal);
  if (c.ignore_terminal == terminal || parser.skip_terminals.contains(terminal)) return gss;
  const auto& fast = c.fast_template_dfas_by_terminal;
  return runtime::template_advance::advance_with_template(*c.template_dfas_by_terminal[terminal], gss,
                                                          terminal < fast.size() ? fast[terminal].get() : nullptr);
}

// Whether some split of a proper prefix of `bytes` (the first terminal
// from `q`, later ones from state 0) leaves stacks admitting a boundary:
// the end of input, or one of the open `slots`.
bool crosses(const Constraint& c, std::string_view bytes, std::uint32_t q, const glr::ParserGss& gss,
             const base::BitSet& slots) {
  const std::function<bool(std::size_t, std::uint32_t, const glr::ParserGss&)> from =
      [&](std::size_t p, std::uint32_t state, const glr::ParserGss& stacks) {
        for (const lexer::TokenizerMatch& m : c.tokenizer->execute_from_state(bytes.substr(p), state).matches) {
          if (m.width == 0 || p + m.width >= bytes.size()) continue;
          const glr::ParserGss next = take(c, stacks, m.id);
          if (next.is_empty()) continue;
          if (c.template_parser->finished(next) || c.template_parser->admits_any(next, slots)) return true;
          if (from(p + m.width, 0, next)) return true;
        }
        return false;
      };
  return bytes.size() >= 2 && from(0, q, closed(c, gss));
}

// The open slots below the terminal count (the other boundary is the end).
base::BitSet slots_of(const Constraint& c) {
  base::BitSet boundary(c.template_parser->terminal_count + 1);
  for (const runtime::LateGrammarSlot& slot : c.composition.late_grammar_slots) {
    if (slot.terminal_id < c.template_parser->terminal_count) boundary.set(slot.terminal_id);
  }
  return boundary;
}

// A stack the parser holds: its symbols bottom first, and the stack alone.
struct Reached {
  std::vector<std::uint32_t> values;
  glr::ParserGss single;
};

// Every single stack that random walks of committed tokens leave on the
// parser, each once.
std::vector<Reached> reached_stacks(const std::shared_ptr<const Constraint>& c, std::uint32_t tokens, std::mt19937& rng,
                                    int walks, int steps) {
  std::set<std::vector<std::uint32_t>> seen;
  std::vector<Reached> out;
  for (int walk = 0; walk < walks; ++walk) {
    StateHandle state = quenlor::start(c);
    for (int step = 0; step < steps; ++step) {
      for (const auto& [tsid, gss] : state->parser_states()) {
        const auto stacks = gss.to_stacks(64);
        EXPECT_TRUE(stacks);
        if (!stacks) return out;
        for (const auto& stack : *stacks) {
          if (seen.insert(stack.first).second) {
            out.push_back({stack.first, glr::ParserGss::from_single_stack(stack.first, stack.second)});
          }
        }
      }
      std::vector<std::uint32_t> mask(quenlor::mask_len(*c), 0);
      EXPECT_FALSE(quenlor::fill_mask(*state, mask));
      std::vector<std::uint32_t> allowed;
      for (std::uint32_t t = 0; t < tokens; ++t) {
        if (mask[t / 32] >> (t % 32) & 1) allowed.push_back(t);
      }
      if (allowed.empty()) break;
      EXPECT_FALSE(quenlor::commit_token(*state, allowed[rng() % allowed.size()]));
    }
  }
  return out;
}

// The trigger of `c` against the brute force at every reached stack, over
// the tokens 0..n-1 with the given bytes; the number of stacks some token
// crosses at.
int expect_trigger_is_brute_force(const std::shared_ptr<const Constraint>& c, const std::vector<std::string>& tokens,
                                   std::mt19937& rng, const std::string& where) {
  const weighted_automata::DWA* dwa = exact_dwa(*c);
  EXPECT_NE(dwa, nullptr) << where;
  if (dwa == nullptr) return 0;
  const base::BitSet slots = slots_of(*c);
  int checked = 0, crossing = 0;
  for (const auto& [values, single] : reached_stacks(c, tokens.size(), rng, 6, 6)) {
    std::vector<std::uint32_t> top_first(values.rbegin(), values.rend());
    Weight expected = Weight::empty();
    for (std::uint32_t t = 0; t < tokens.size(); ++t) {
      for (std::uint32_t q = 0; q < c->tokenizer->num_states(); ++q) {
        if (crosses(*c, tokens[t], q, single, slots)) {
          expected = expected.union_with(Weight::from_token_set_for_tsid(q, TokenSet::from_values({t})));
        }
      }
    }
    ++checked;
    crossing += !expected.is_empty();
    EXPECT_EQ(parser_dwa::evaluate_prefix_mask(*dwa, top_first), expected) << where << " stack size " << values.size();
  }
  EXPECT_GE(checked, 2) << where;
  return crossing;
}

struct GrammarCase {
  const char* ebnf;
  std::vector<std::string> tokens;
};

// A random grammar over short literals: choices, sequences, repeats, and
// now and then an optional nested root between parentheses.
std::string random_ebnf(std::mt19937& rng) {
  static const char* const kLiterals[] = {"a", "b", "c", "ab", "bc"};
  const std::function<std::string(int)> expr = [&](int depth) -> std::string {
    switch (depth == 0 ? 1 + rng() % 3 : depth < 3 ? rng() % 5 : 0) {
      case 0: return std::string("\"") + kLiterals[rng() % 5] + "\"";
      case 1: return "(" + expr(depth + 1) + " | " + expr(depth + 1) + ")";
      case 2: return expr(depth + 1) + " " + expr(depth + 1);
      case 3: return "(" + expr(depth + 1) + ")" + "*+?"[rng() % 3];
      default: return "(\"(\" root \")\")?";
    }
  };
  return "root ::= " + expr(0);
}

const std::vector<std::string> kRandomTokens = {"a",  "b",   "c",  "ab", "bc", "ca", "abc", "aa",
                                                "(",  ")",   "(a", "b)", ")(", "c(", "a)b"};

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
      EXPECT_GT(expect_trigger_is_brute_force(c, g.tokens, rng, g.ebnf), 0) << g.ebnf;
    }
  }
  const Vocab vocab = vocab_of(kRandomTokens);
  int crossing = 0;
  for (int n = 0; n < 10; ++n) {
    const std::string ebnf = random_ebnf(rng);
    for (Optimization optimization : {Optimization::Balanced, Optimization::Auto}) {
      const std::shared_ptr<const Constraint> c = compile_with(ebnf.c_str(), vocab, optimization, kExact);
      ASSERT_TRUE(c && c->template_parser) << ebnf;
      crossing += expect_trigger_is_brute_force(c, kRandomTokens, rng, ebnf);
    }
  }
  EXPECT_GT(crossing, 20);
}

// Composed constraints from the composition driver: a parent compiled with
// sentinel terminals (tokens outside the vocabulary), its children bound at
// them by name.
struct ComposedShape {
  const char* name;
  const char* parent;
  std::vector<std::pair<std::string, std::string>> children;  // placeholder, Lark source
  std::vector<std::string> tokens;
};

constexpr const char* kParenChild = "start: ID | start start KW | \"(\" r1\nr1: start \")\"\nID: /[ax]+/\nKW: \"a\"";

const std::vector<ComposedShape>& composed_shapes() {
  static const std::vector<ComposedShape> shapes = {
      {"one child", "start: \"x\" G\nG: @token(90)", {{"G", "start: \"a\" | \"a\" \"b\""}},
       {"a", "b", "x", "xa", "ab", "aa", "xab", "bx"}},
      {"crossing into the parent", "start: G \"c\" | \"x\" G \"c\"\nG: @token(90)", {{"G", "start: A \"b\"\nA: /a+/"}},
       {"a", "b", "ab", "c", "abc", "x", "bc", "xa", "cc", "abca"}},
      {"nested slots", "start: \"(\" t \")\" | t\nt: G | \"(\" G \",\" G \")\"\nG: @token(90)",
       {{"G", "start: \"a\" | \"a\" \"b\""}}, {"(", ")", "a", "b", "ab", "b)", "a,", ",(", "))", ",", ")("}},
      {"two children", "start: \"x\" H G\nG: @token(90)\nH: @token(91)", {{"G", kParenChild}, {"H", kParenChild}},
       {"a", "b", "x", "(", ")", "xx", "aa", "(a", "a)", ")x"}},
  };
  return shapes;
}

std::shared_ptr<const Constraint> composed(const ComposedShape& shape, const Vocab& vocab, Optimization child_road,
                                           bool exact) {
  Expected<Constraint, std::string> joined = test_support::compose_lark(shape.parent, shape.children, vocab, child_road);
  EXPECT_TRUE(joined) << shape.name << ": " << (joined ? "" : joined.error());
  if (!joined) return nullptr;
  EXPECT_TRUE(joined->template_parser && joined->template_parser->composition) << shape.name;
  joined->composition.late_bind_vocab.get_or_init([&] { return vocab; });
  if (exact) {
    const std::optional<std::string> failure = compiler::build_exact_boundary_trigger(*joined);
    EXPECT_EQ(failure, std::nullopt) << shape.name;
  }
  return std::make_shared<const Constraint>(std::move(*joined));
}

// On the recursive road the candidates are the persisted boundary ids or
// every token of two bytes or more; the brute force takes every token, so
// the candidates must leave none out.
TEST(ExactBoundaryTrigger, ComposedMasksEqualBruteForce) {
  std::mt19937 rng(116);
  for_each_shape_road(composed_shapes(), [&](const ComposedShape& shape, const Vocab& vocab, Optimization road,
                                             const std::string&) {
    const std::shared_ptr<const Constraint> c = composed(shape, vocab, road, true);
    ASSERT_TRUE(c) << shape.name;
    const std::string where = std::string(shape.name) + (road == Optimization::Auto ? " AUTO" : " BALANCED");
    EXPECT_GT(expect_trigger_is_brute_force(c, shape.tokens, rng, where), 0) << where;
  });
}

// ---- The classed compile on real parsers' programs.

weight::Weight small_weight(std::mt19937& rng) {
  Weight w = Weight::empty();
  for (std::uint32_t tsid = 0; tsid < 2; ++tsid) {
    for (std::uint32_t t = 0; t < 4; ++t) {
      if (rng() % 3 != 0) w = w.union_with(Weight::from_token_set_for_tsid(tsid, TokenSet::from_values({t})));
    }
  }
  return w;
}

// A random acyclic lexical query over the terminals below `end`, and the
// end label only into the last state (which has no edges).
weighted_automata::DWA random_query(std::mt19937& rng, std::uint32_t end) {
  weighted_automata::DWA dwa;
  const std::uint32_t n = 2 + rng() % 3;
  while (dwa.states.size() < n) dwa.add_state();
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    std::set<std::int32_t> labels;
    const std::uint32_t edges = 1 + rng() % 4;
    while (labels.size() < std::min(edges, end)) labels.insert(static_cast<std::int32_t>(rng() % end));
    for (std::int32_t label : labels) {
      const std::uint32_t last_free = n - 1 - s > 1 ? n - 2 : n - 1;  // keep the last state for the end label
      dwa.add_transition(s, label, s + 1 + rng() % (last_free - s), small_weight(rng));
    }
    if (rng() % 2 == 0) dwa.add_transition(s, static_cast<std::int32_t>(end), n - 1, small_weight(rng));
    if (rng() % 3 == 0) dwa.set_final_weight(s, small_weight(rng));
  }
  dwa.set_final_weight(n - 1, small_weight(rng));
  return dwa;
}

// The graphs after up to `depth` control steps of a composed parser (any
// number without a bound), the graph itself among them.
std::vector<glr::ParserGss> with_controls(const Constraint& c, const glr::ParserGss& gss,
                                          std::optional<std::uint32_t> depth) {
  const runtime::parser_backend::TemplateParser& parser = *c.template_parser;
  if (!parser.composition) return {gss};
  if (!depth) return {closed(c, gss)};
  const runtime::parser_backend::TemplateComposition& composition = *parser.composition;
  std::vector<glr::ParserGss> all = {gss}, level = {gss};
  for (std::uint32_t j = 0; j < *depth; ++j) {
    std::vector<glr::ParserGss> next;
    for (const glr::ParserGss& h : level) {
      for (std::uint32_t v = composition.control_start; v < composition.views.size(); ++v) {
        glr::ParserGss after = provider_of(c).advance_relation(h, parser.terminal_count + v);
        if (!after.is_empty()) next.push_back(std::move(after));
      }
    }
    all.insert(all.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return all;
}

// One terminal's program alone, without the control closure.
glr::ParserGss step(const Constraint& c, const glr::ParserGss& gss, std::uint32_t terminal) {
  if (c.template_parser->composition) return provider_of(c).advance_relation(gss, terminal);
  return take(c, gss, terminal);
}

bool completes(const Constraint& c, const glr::ParserGss& gss) {
  const runtime::parser_backend::TemplateParser& parser = *c.template_parser;
  if (parser.composition) return parser.composition->completion_view->admits(gss);
  base::BitSet end(parser.terminal_count + 1);
  end.set(parser.terminal_count);
  return parser.admits_any(gss, end);
}

// The weight a stack gets: every lexical path whose terminals the parser
// takes in turn, with the controls allowed before each terminal; a final
// counts right after a terminal (or at the start).
Weight classed_brute_force(const Constraint& c, const weighted_automata::DWA& query, std::uint32_t state,
                           const Weight& w, const std::vector<glr::ParserGss>& configs,
                           std::optional<std::uint32_t> depth) {
  const std::uint32_t end = c.template_parser->terminal_count;
  const auto& here = query.states[state];
  Weight answer = here.final_weight ? w.intersection(*here.final_weight) : Weight::empty();
  std::vector<glr::ParserGss> expanded;
  for (const glr::ParserGss& g : configs) {
    for (glr::ParserGss& h : with_controls(c, g, depth)) expanded.push_back(std::move(h));
  }
  for (const auto& [label, arc] : here.transitions.view()) {
    const Weight next = w.intersection(arc.weight);
    if (next.is_empty()) continue;
    if (static_cast<std::uint32_t>(label) == end) {
      const auto& target_final = query.states[arc.target].final_weight;
      if (target_final && std::any_of(expanded.begin(), expanded.end(),
                                      [&](const glr::ParserGss& h) { return completes(c, h); })) {
        answer = answer.union_with(next.intersection(*target_final));
      }
      continue;
    }
    std::vector<glr::ParserGss> after;
    for (const glr::ParserGss& h : expanded) {
      glr::ParserGss moved = step(c, h, static_cast<std::uint32_t>(label));
      if (!moved.is_empty()) after.push_back(std::move(moved));
    }
    if (!after.empty()) answer = answer.union_with(classed_brute_force(c, query, arc.target, next, after, depth));
  }
  return answer;
}

// Random queries over each parser's own programs: flat parsers at depth 0,
// composed ones without a bound and at depths 1 to 3; at every reached
// stack the compiled DWA gives the brute force's weight.
TEST(ClassedProgramsOnParsers, MasksEqualTheParsersOwnSteps) {
  struct Parser {
    std::string name;
    std::shared_ptr<const Constraint> c;
    std::uint32_t tokens;
    std::vector<std::optional<std::uint32_t>> depths;
  };
  std::vector<Parser> parsers;
  const std::vector<Vocab> vocabs = [] {
    std::vector<Vocab> out;
    for (const ComposedShape& shape : composed_shapes()) out.push_back(vocab_of(shape.tokens));
    return out;
  }();
  const std::pair<const char*, std::vector<std::string>> flat[] = {
      {"root ::= (\"(\" root \")\")*", {"(", ")", "()", "(("}},
      {"root ::= \"[\" (item (\",\" item)*)? \"]\"\nitem ::= [0-9]+ | root", {"[", "]", ",", "1", "[1", "1,"}},
      {"root ::= expr\nexpr ::= term (\"+\" term)*\nterm ::= \"x\" | \"(\" expr \")\"", {"x", "+", "(", ")", "x+"}},
  };
  std::vector<Vocab> flat_vocabs;
  for (const auto& [ebnf, tokens] : flat) flat_vocabs.push_back(vocab_of(tokens));
  for (std::size_t i = 0; i < std::size(flat); ++i) {
    for (Optimization road : {Optimization::Balanced, Optimization::Auto}) {
      parsers.push_back({flat[i].first, compile_with(flat[i].first, flat_vocabs[i], road, 0),
                         static_cast<std::uint32_t>(flat[i].second.size()), {0}});
    }
  }
  const Vocab random_vocab = vocab_of(kRandomTokens);
  std::mt19937 grammars(19);
  for (int n = 0; n < 3; ++n) {
    const std::string ebnf = random_ebnf(grammars);
    parsers.push_back({ebnf, compile_with(ebnf.c_str(), random_vocab, Optimization::Balanced, 0),
                       static_cast<std::uint32_t>(kRandomTokens.size()), {0}});
  }
  for (std::size_t i = 0; i < composed_shapes().size(); ++i) {
    const ComposedShape& shape = composed_shapes()[i];
    parsers.push_back({shape.name, composed(shape, vocabs[i], Optimization::Auto, false),
                       static_cast<std::uint32_t>(shape.tokens.size()),
                       {std::nullopt, 1u, 2u, 3u}});
  }

  std::mt19937 rng(121);
  for (const Parser& p : parsers) {
    ASSERT_TRUE(p.c && p.c->template_parser) << p.name;
    const Constraint& c = *p.c;
    const std::uint32_t end = c.template_parser->terminal_count;
    auto programs = compiler::constraint_compose::component_scoped_programs(c);
    ASSERT_TRUE(programs) << p.name << ": " << programs.error().display();
    ASSERT_EQ(programs->controls.empty(), c.template_parser->composition == nullptr) << p.name;
    std::set<std::uint32_t> labels;
    for (std::uint32_t label = 0; label <= end; ++label) labels.insert(label);
    for (std::int32_t control : programs->controls) labels.insert(static_cast<std::uint32_t>(control));
    auto prepared = compiler::template_automata::prepare_scoped_boundary_programs(programs->programs,
                                                                                      c.template_parser->state_count,
                                                                                      labels);
    ASSERT_TRUE(prepared) << p.name << ": " << prepared.error().display();
    const std::vector<Reached> stacks = reached_stacks(p.c, p.tokens, rng, 5, 6);
    for (const std::optional<std::uint32_t> depth : p.depths) {
      const std::string where = p.name + " depth " + (depth ? std::to_string(*depth) : "none");
      int compiled = 0, accepting = 0;
      for (int round = 0; round < 25; ++round) {
        const weighted_automata::DWA query = random_query(rng, end);
        const compiler::boundary_transfer::template_program::ClassedCompileInput input{
            prepared->programs, nullptr, programs->controls, query, prepared->pop_classes};
        const auto out = compiler::boundary_transfer::template_program::compile_shared_classed_prepared(input, depth);
        if (!out) continue;  // an empty support declines
        ++compiled;
        for (const auto& [values, single] : stacks) {
          const Weight expected = classed_brute_force(c, query, query.start_state, Weight::all(), {single}, depth);
          accepting += !expected.is_empty();
          const std::vector<std::uint32_t> top_first(values.rbegin(), values.rend());
          ASSERT_EQ(parser_dwa::evaluate_prefix_mask(out->dwa, top_first), expected)
              << where << " round " << round << " stack size " << values.size();
        }
      }
      EXPECT_GT(compiled, 15) << where;
      EXPECT_GT(accepting, 20) << where;
    }
  }
}

// The components' effects composed at the composition's offsets and links
// (the composed link grammar's): the coarse certificate from the bottom
// state admits every stack the composed parser holds along random walks.
TEST(ComposedStackEffects, CertifyEveryHeldStack) {
  namespace stack = compiler::boundary_stack_support;
  std::mt19937 rng(124);
  for_each_shape_road(composed_shapes(), [&](const ComposedShape& shape, const Vocab& vocab, Optimization road,
                                             const std::string&) {
    const std::shared_ptr<const Constraint> c = composed(shape, vocab, road, false);
    ASSERT_TRUE(c && c->composition.static_dynamic_overlay) << shape.name;
    const runtime::StaticDynamicOverlayMetadata& overlay = *c->composition.static_dynamic_overlay;
    std::vector<const stack::CompilerEffects*> parts;
    std::vector<std::uint32_t> state_offsets, terminal_offsets;
    std::uint32_t states = 0;
    for (const runtime::SegmentedParserComponent& component : overlay.segmented_parser_components) {
      const auto& grammar = component.constraint->template_link_grammar;
      ASSERT_TRUE(grammar && grammar->flat && grammar->flat->stack_effects) << shape.name;
      parts.push_back(grammar->flat->stack_effects.get());
      state_offsets.push_back(states);
      terminal_offsets.push_back(component.terminal_offset);
      states += component.constraint->template_parser->state_count;
    }
    std::vector<stack::EffectLink> links;
    for (const glr::ScopedSubgrammarLink& link : overlay.segmented_parser_links) {
      links.push_back({link.parent_component, link.slot_terminal, link.child_component, link.child_start,
                       link.return_pop, link.child_start_nullable});
    }
    const auto effects = stack::CompilerEffects::compose(parts, state_offsets, terminal_offsets, links,
                                                         c->template_parser->state_count,
                                                         c->template_parser->terminal_count);
    ASSERT_TRUE(effects) << shape.name << ": " << effects.error();
    // The composed constraint's own link grammar carries the same effects.
    const auto& link = c->template_link_grammar;
    ASSERT_TRUE(link && link->source()) << shape.name;
    ASSERT_NE(link->flat->stack_effects, nullptr) << shape.name;
    EXPECT_EQ(*link->flat->stack_effects, *effects) << shape.name;
    const std::uint32_t bottom[] = {0};
    const auto certificate = stack::certify(bottom, effects->effects, effects->states);
    ASSERT_TRUE(certificate) << shape.name << ": " << certificate.error();
    std::size_t held = 0;
    for (const auto& [values, single] : reached_stacks(c, shape.tokens.size(), rng, 6, 6)) {
      const std::vector<std::uint32_t> top_first(values.rbegin(), values.rend());
      ++held;
      EXPECT_TRUE(certificate->domain.accepts(top_first)) << shape.name << " stack size " << values.size();
    }
    EXPECT_GT(held, 3u) << shape.name;
  });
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

  // "ab" + "c" in one token crosses at the end; "cab" completes the last
  // terminal inside, so it is a candidate the lexical stage reads. A second
  // build keeps the automaton it has.
  const Vocab more = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "cab"}});
  const auto crossing = compile_with("root ::= \"ab\" \"c\"", more, Optimization::Balanced, kExact);
  ASSERT_TRUE(crossing && exact_dwa(*crossing));
  Constraint copy = *crossing;
  const auto* before = exact_dwa(copy);
  ASSERT_EQ(compiler::build_exact_boundary_trigger(copy), std::nullopt);
  EXPECT_EQ(exact_dwa(copy), before);

  // Slot ids at or above the terminal count are no boundary labels; the end
  // label stays.
  Constraint slotted = *crossing;
  slotted.composition.boundary_trigger = runtime::BoundaryTriggerNone{};
  slotted.composition.late_grammar_slots.push_back({"far", slotted.template_parser->terminal_count + 3});
  ASSERT_EQ(compiler::build_exact_boundary_trigger(slotted), std::nullopt);
  ASSERT_NE(exact_dwa(slotted), nullptr);
  EXPECT_EQ(parser_dwa::evaluate_prefix_mask(*exact_dwa(slotted), {}),
            parser_dwa::evaluate_prefix_mask(*before, {}));

  // The lexical automaton's limit.
  {
    ::quenlor::test_support::ScopedEnv limit("QUENLOR_EXACT_TRIGGER_MAX_LEXICAL_STATES", "3");
    Constraint limited = *crossing;
    limited.composition.boundary_trigger = runtime::BoundaryTriggerNone{};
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
