// The multi-terminal build with terminal interchangeability against the
// build without it: on fixtures that must merge and on random grammars with
// look-alike terminals, the two read every label word with the same (raw
// state, token) pairs; declines fall back to the ordinary build; the strict
// reference prints its verdict.
#include "quenlor/terminal_dwa/l2p_interchange.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/terminal_dwa_equivalence.h"
#include "quenlor/terminal_dwa/terminal_interchange/expansion.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"
#include "captured_stderr.h"

namespace quenlor::terminal_dwa {
namespace l2p_interchange_test {

using lexer::Expr;
using lexer::Tokenizer;
using test_support::ScopedEnv;
using testing::naive_test_tokenizer;
using testing::vocab_of_tokens;
using weight::Weight;
namespace ti = terminal_interchange;

Expr chars(std::string_view set) { return Expr::u8class(base::U8Set::from_bytes(set)); }
Expr plus(Expr e) { return Expr::repeat(std::move(e), 1, std::nullopt); }

struct Outcome {
  L2pInterchangeStats stats;
  bool same = false;
  bool present = false;
};

// Both builds; `same` when they weigh every word alike.
Outcome both(const Tokenizer& tk, const vocab::Vocab& vocab, const std::vector<std::uint8_t>& mask,
             const DisallowedFollows* disallowed, std::optional<std::uint32_t> ignore) {
  const l2p_reference::Inputs in{"p1", &tk, &vocab, mask, disallowed, ignore, false, {}};
  Outcome out;
  const std::optional<dwa_merge::LocalIdMapTerminalDwa> plain = l2p_reference::build(in);
  const std::optional<dwa_merge::LocalIdMapTerminalDwa> folded = build_l2p_terminal_dwa(in, nullptr, &out.stats);
  out.present = plain.has_value();
  if (plain.has_value() != folded.has_value()) return out;
  out.same = !plain || !terminal_dwa_equivalence::compare(*plain, *folded);
  if (plain && folded && !out.same) ADD_FAILURE() << terminal_dwa_equivalence::compare(*plain, *folded)->display();
  return out;
}

std::vector<std::string> two_letter_names(const std::string& letters, std::size_t count) {
  std::vector<std::string> out;
  for (char a : letters) {
    for (char b : letters) {
      if (out.size() < count) out.push_back(std::string{a, b});
    }
  }
  return out;
}

// Shapes users write, each with terminals the tokens cannot tell apart:
// the merge happens and the words stay the same.
TEST(L2pInterchange, MergingShapesReadTheSameWords) {
  struct Case {
    std::string name;
    std::vector<Expr> exprs;
    std::vector<std::string> tokens;
    std::uint32_t merged;  // at least
  };
  std::vector<Case> cases;
  cases.push_back({"prefixed pair",
                   {Expr::seq({Expr::u8seq("a"), plus(chars("xy"))}), Expr::seq({Expr::u8seq("b"), plus(chars("xy"))}),
                    Expr::u8seq(";")},
                   {"x", "y", ";", "xy", "x;", ";x", "xy;y", ";;", "yx;x;"},
                   1});
  // r and m end at different widths from one state and the other way round
  // from its image: a member's copy must read the member's own
  // continuation, not the representative's from the same state.
  cases.push_back({"crossed widths",
                   {Expr::choice({Expr::u8seq("ax"), Expr::u8seq("cxx"), Expr::u8seq("dx")}),
                    Expr::choice({Expr::u8seq("bx"), Expr::u8seq("cx"), Expr::u8seq("dxx")}),
                    Expr::u8seq("x"), Expr::u8seq(";")},
                   {"x", ";", "xx", "xx;", "x;", "x;x", "xxx;", ";x"},
                   1});
  {
    Case keywords{"keywords", {}, {"x", "y", "xy", "yx", "xyx", "xy ", " ", "  xy", "y x"}, 299};
    for (const std::string& name : two_letter_names("abcdefghijklmnopqrstuvw", 300)) {
      keywords.exprs.push_back(Expr::u8seq(name + "xy"));
    }
    keywords.exprs.push_back(plus(chars("xy")));
    keywords.exprs.push_back(Expr::u8seq(" "));
    cases.push_back(std::move(keywords));
  }
  {
    Case properties{"property names", {}, {"\"", "\":", "x\"", "xy\":", ":\"", "\":\"", "y", ":"}, 199};
    for (const std::string& name : two_letter_names("abcdefghijklmnopqrstuvw", 200)) {
      properties.exprs.push_back(Expr::u8seq("\"" + name + "\""));
    }
    properties.exprs.push_back(plus(chars("xy")));
    properties.exprs.push_back(Expr::u8seq("\""));
    properties.exprs.push_back(Expr::u8seq(":"));
    cases.push_back(std::move(properties));
  }
  // Each shape over the grouped DFA and over the tokenizer with epsilon
  // moves (two components under an epsilon root), whose states the rounds
  // see through the relevant powerset.
  for (const bool epsilon : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = c.name + (epsilon ? " (epsilon)" : "");
      // The crossed widths swap two shared states and the classes their
      // words end in, which the generic cone form names: the batch stages
      // drop the pair, the pairwise road certifies it.
      std::optional<ScopedEnv> pairwise;
      if (c.name == "crossed widths") pairwise.emplace("QUENLOR_TI_PETAL_BATCH", "0");
      const Tokenizer tk = naive_test_tokenizer(c.exprs, epsilon);
      ASSERT_EQ(tk.has_epsilon_transitions(), epsilon) << name;
      const vocab::Vocab vocab = vocab_of_tokens(c.tokens);
      const std::vector<std::uint8_t> mask(c.exprs.size(), 1);
      const Outcome o = both(tk, vocab, mask, nullptr, std::nullopt);
      EXPECT_TRUE(o.present) << name;
      EXPECT_TRUE(o.same) << name;
      EXPECT_STREQ(o.stats.declined, "") << name;
      // Under the epsilon root even and odd terminals live in two
      // components whose raw states tell them apart: one class each.
      EXPECT_GE(o.stats.merged_terminals, epsilon && c.merged > 1 ? c.merged - 1 : c.merged) << name;
    }
  }
}

// Random grammars with look-alike terminals (a copy of a terminal, and one
// expression behind two prefixes no token holds), random follow rows and
// maybe an ignore terminal: the folded build reads what the plain one does.
void random_look_alikes(bool epsilon) {
  SCOPED_TRACE(epsilon ? "epsilon moves" : "grouped DFA");
  std::size_t folded = 0, restored = 0, declined_for_ignore = 0;
  for (std::uint32_t seed = 0; seed < 160; ++seed) {
    testing::RandomTerminalGrammar g = testing::random_terminal_grammar(seed, seed % 5 == 0);
    std::mt19937 rng(seed);
    std::vector<Expr> exprs = g.exprs;
    const std::uint32_t base = static_cast<std::uint32_t>(exprs.size());
    const Expr copied = exprs[rng() % base];
    exprs.push_back(copied);
    const Expr tail = g.exprs[rng() % base];
    exprs.push_back(Expr::seq({Expr::u8seq("p"), tail}));
    exprs.push_back(Expr::seq({Expr::u8seq("q"), tail}));
    exprs.push_back(Expr::seq({Expr::u8seq("r"), tail}));
    const auto T = static_cast<std::uint32_t>(exprs.size());
    DisallowedFollows rows;
    for (const auto& [a, row] : g.disallowed) {
      base::BitSet wide(T);
      for (std::uint32_t b = 0; b < row.len(); ++b) {
        if (row.contains(b)) wide.set(b);
      }
      rows.emplace(a, std::move(wide));
    }
    // Rows on the new terminals, sometimes only on one of a look-alike pair.
    for (std::uint32_t t = base; t < T; ++t) {
      if (rng() % 3 != 0) continue;
      const std::uint32_t other = rng() % base;
      if (g.ignore && other == *g.ignore) continue;
      rows.try_emplace(t, base::BitSet(T)).first->second.set(other);
      if (rng() % 2 == 0) rows.try_emplace(other, base::BitSet(T)).first->second.set(t);
    }
    const Tokenizer tk = naive_test_tokenizer(exprs, epsilon);
    const vocab::Vocab vocab = testing::random_token_vocab(seed, 14);
    std::vector<std::uint8_t> mask(T, 1);
    if (seed % 7 == 3) mask[0] = 0;
    const Outcome o = both(tk, vocab, mask, &rows, g.ignore);
    ASSERT_TRUE(o.same) << "seed " << seed;
    if (*o.stats.declined == '\0') ++folded;
    if (std::string(o.stats.declined) == "ignore_follows") ++declined_for_ignore;
    restored += !rows.empty() && *o.stats.declined == '\0';
  }
  EXPECT_GT(folded, 60u);
  EXPECT_GT(restored, 20u);
  EXPECT_GT(declined_for_ignore, 0u);
}

TEST(L2pInterchange, RandomLookAlikesMatchTheOrdinaryBuild) {
  for (const bool epsilon : {false, true}) {
    random_look_alikes(epsilon);
  }
}

// "a[xy]+", "b[xy]+" and ";": the first two fold.
Tokenizer look_alikes(bool epsilon) {
  return naive_test_tokenizer(
      {Expr::seq({Expr::u8seq("a"), plus(chars("xy"))}), Expr::seq({Expr::u8seq("b"), plus(chars("xy"))}),
       Expr::u8seq(";")},
      epsilon);
}

TEST(L2pInterchange, DeclinesFallBackToTheOrdinaryBuild) {
  const Tokenizer tk = look_alikes(false);
  const vocab::Vocab vocab = vocab_of_tokens({"x", "xy;", ";y"});
  const std::vector<std::uint8_t> mask(3, 1);
  struct Case {
    const char* variable;
    const char* value;
    const char* declined;
  };
  for (const Case& c : {Case{"QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY", "0", "switch"},
                        Case{"QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY", "false", "switch"},
                        Case{"QUENLOR_TI_MAX_EXPANDED_STATES", "2", "expanded_states"},
                        Case{"QUENLOR_TI_MAX_EXPANDED_STATES", "100000", ""},
                        Case{"QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY", "yes", ""}}) {
    const ScopedEnv env(c.variable, c.value);
    const Outcome o = both(tk, vocab, mask, nullptr, std::nullopt);
    EXPECT_TRUE(o.same) << c.variable << "=" << c.value;
    EXPECT_STREQ(o.stats.declined, c.declined) << c.variable << "=" << c.value;
  }
  // With epsilon moves the context's powerset budget may refuse: the
  // partition is built without interchangeability; within it, the pair folds.
  const Tokenizer epsilon = look_alikes(true);
  for (const auto& [limit, declined] : {std::pair<const char*, const char*>{"1", "context"}, {"100000", ""}}) {
    const ScopedEnv env("QUENLOR_TI_NFA_POWERSET_MAX_CONFIGURATIONS", limit);
    const Outcome o = both(epsilon, vocab, mask, nullptr, std::nullopt);
    EXPECT_TRUE(o.same) << limit;
    EXPECT_STREQ(o.stats.declined, declined) << limit;
    EXPECT_EQ(o.stats.merged_terminals, *declined == '\0' ? 1u : 0u) << limit;
  }
  // One active terminal leaves nothing to fold.
  const Outcome lone = both(tk, vocab, {1, 0, 0}, nullptr, std::nullopt);
  EXPECT_STREQ(lone.stats.declined, "active");
  // A and B fold, and with ";" masked out their representative reads no
  // token: the partition reads nothing, without the ordinary build; the
  // strict reference agrees.
  const ScopedEnv strict("QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE", "1");
  Outcome nothing;
  const std::string err = testing::captured([&] { nothing = both(tk, vocab_of_tokens({";", ";;"}), {1, 1, 0}, nullptr, std::nullopt); });
  EXPECT_TRUE(nothing.same);
  EXPECT_FALSE(nothing.present);
  EXPECT_TRUE(nothing.stats.reads_nothing);
  EXPECT_EQ(nothing.stats.merged_terminals, 1u);
  EXPECT_NE(err.find("merged_terminals=1 differs=false"), std::string::npos) << err;
}

TEST(L2pInterchange, StrictReferencePrintsItsVerdict) {
  const Tokenizer tk = look_alikes(false);
  const vocab::Vocab vocab = vocab_of_tokens({"x", "xy;", ";y"});
  const std::vector<std::uint8_t> mask(3, 1);
  const l2p_reference::Inputs in{"p3", &tk, &vocab, mask, nullptr, std::nullopt, false, {}};
  {
    const ScopedEnv env("QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE", "1");
    const std::string err = testing::captured([&] { (void)build_l2p_terminal_dwa(in, nullptr); });
    EXPECT_NE(err.find("partition=p3 merged_terminals=1 differs=false"), std::string::npos) << err;
    // Off while a baseline is being built.
    ++TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH;
    EXPECT_FALSE(l2p_terminal_interchangeability_strict_reference_enabled());
    --TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH;
    EXPECT_TRUE(l2p_terminal_interchangeability_strict_reference_enabled());
  }
  for (const char* off : {"0", "", " FALSE "}) {
    const ScopedEnv env("QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE", off);
    EXPECT_FALSE(l2p_terminal_interchangeability_strict_reference_enabled()) << off;
  }
}

// The ordinary mode alone: state 0 plus one copy of the DWA, weights
// base-lifted (here through a coordinate order that reverses the classes'
// raw states), no member labels.
TEST(L2pInterchange, OrdinaryModeAloneCopiesTheDwa) {
  weighted_automata::DWA rep;
  rep.add_state();
  rep.add_state();
  const Weight a = Weight::from_token_set_for_tsid(0, weight::TokenSet::from_values({1, 2}));
  const Weight b = Weight::from_token_set_for_tsid(1, weight::TokenSet::from_values({3}));
  rep.add_transition(0, 5, 1, a.union_with(b));
  rep.add_transition(1, 6, 2, b);
  rep.set_final_weight(2, b);
  // Raw states 0, 1 in class 0; raw state 2 in class 1.
  const artifact::ManyToOneIdMap ordinary =
      artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0, 1}, 2);
  const artifact::ManyToOneIdMap coordinates = ordinary;
  const std::vector<ti::TerminalNwaTransportMode> modes{ti::TerminalNwaTransportMode::ordinary(3)};
  const std::optional<weighted_automata::DWA> out =
      ti::expand_representative_dwa_after_minimization(rep, ordinary, coordinates, modes, 100);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->states.size(), 4u);
  for (const std::vector<std::int32_t>& word : {std::vector<std::int32_t>{5}, {5, 6}}) {
    EXPECT_EQ(out->eval_word(word), rep.eval_word(word));
  }
  EXPECT_FALSE(out->states[0].transitions.view().contains(6));
  EXPECT_TRUE(out->states[1].transitions.view().empty());  // the start's own copy: nothing enters it
  // One state too many for the limit: nothing.
  EXPECT_FALSE(ti::expand_representative_dwa_after_minimization(rep, ordinary, coordinates, modes, 3));
}

}  // namespace l2p_interchange_test
}  // namespace quenlor::terminal_dwa
