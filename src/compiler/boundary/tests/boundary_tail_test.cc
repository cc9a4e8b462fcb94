// Boundary tails: the last-byte languages of expressions and rule sequences,
// finite literal words, and the R1 fixed point of compiled grammars checked
// against the texts their grammars enumerate.
#include "compiler/boundary/candidates/tail.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/import/source_import.h"
#include "compiler/import/static_import.h"
#include "compiler/tests/test_env.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::compiler::boundary_tail {
namespace boundary_tail_test {

using lexer::Expr;
using base::U8Set;

U8Set bytes_of(std::string_view s) { return U8Set::from_bytes(s); }
ByteLanguage lang(bool epsilon, std::string_view bytes) { return {epsilon, bytes_of(bytes)}; }
Expr cls(std::string_view s) { return Expr::u8class(bytes_of(s)); }

WordList words(std::initializer_list<std::string_view> list) {
  WordList out;
  for (std::string_view w : list) out.emplace_back(w.begin(), w.end());
  return out;
}

TEST(BoundaryTail, LastByteLanguages) {
  const auto dfa_with_epsilon = [] {
    lexer::DFA dfa(2);
    dfa.add_epsilon_transition(0, 1);
    return Expr::dfa(std::make_shared<const lexer::DFA>(std::move(dfa)));
  };
  struct Case {
    const char* name;
    Expr expr;
    ByteLanguage want;
  };
  const Case cases[] = {
      {"two bytes", Expr::u8seq("ab"), lang(false, "b")},
      {"empty string", Expr::u8seq(""), ByteLanguage::empty_text()},
      {"literal then x*", Expr::seq({Expr::u8seq("ab"), Expr::repeat(cls("x"), 0, std::nullopt)}), lang(false, "bx")},
      {"max 0 of a non-empty body", Expr::repeat(Expr::u8seq("q"), 3, 0), ByteLanguage::empty_text()},
      {"min 0", Expr::repeat(Expr::u8seq("q"), 0, 4), lang(true, "q")},
      {"exclude nullable from nullable",
       Expr::exclude(Expr::repeat(cls("ab"), 0, std::nullopt), Expr::epsilon()), lang(false, "ab")},
      {"automaton with an epsilon move", dfa_with_epsilon(), ByteLanguage::full()},
      {"intersection", Expr::intersect(cls("abc"), Expr::choice({Expr::u8seq("b"), Expr::u8seq("xc"), Expr::epsilon()})),
       lang(false, "bc")},
      {"empty choice", Expr::choice({}), ByteLanguage::empty()},
      {"shared", Expr::shared(Expr::u8seq("zy")), lang(false, "y")},
  };
  for (const Case& c : cases) EXPECT_EQ(expr_last_byte_language(c.expr), c.want) << c.name;
}

TEST(BoundaryTail, FiniteLiteralWords) {
  EXPECT_EQ(finite_literal_words(Expr::choice({cls("b"), cls("a"), cls("b")})), words({"a", "b"}));
  EXPECT_EQ(finite_literal_words(Expr::repeat(Expr::u8seq("a"), 2, 3)), words({"aa", "aaa"}));
  EXPECT_EQ(finite_literal_words(Expr::repeat(Expr::u8seq("a"), 0, 17)), std::nullopt);
  EXPECT_EQ(finite_literal_words(Expr::repeat(Expr::u8seq("a"), 0, 9)), std::nullopt);
  EXPECT_EQ(finite_literal_words(Expr::repeat(Expr::u8seq("a"), 3, 2)), WordList{});
  EXPECT_EQ(finite_literal_words(Expr::seq({Expr::u8seq("x"), Expr::choice({Expr::u8seq("a"), Expr::epsilon()})})),
            words({"x", "xa"}));
  EXPECT_EQ(finite_literal_words(Expr::intersect(cls("a"), cls("a"))), std::nullopt);
  std::string sixteen;
  for (char c = 'a'; c < 'a' + 16; ++c) sixteen.push_back(c);
  std::vector<Expr> three{cls(sixteen), cls(sixteen), cls(sixteen)};
  const auto full = finite_literal_words(Expr::seq(three));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 4096u);
  EXPECT_TRUE(std::is_sorted(full->begin(), full->end()));
  three.push_back(cls("xy"));
  EXPECT_EQ(finite_literal_words(Expr::seq(std::move(three))), std::nullopt);

  WordList sixty_four, sixty_five;
  for (int i = 0; i < 65; ++i) {
    (i < 64 ? sixty_four : sixty_five).push_back({static_cast<std::uint8_t>(i)});
    if (i < 64) sixty_five.push_back({static_cast<std::uint8_t>(i)});
  }
  EXPECT_EQ(combine(sixty_four, sixty_five), std::nullopt);
  const auto square = combine(sixty_four, sixty_four);
  ASSERT_TRUE(square);
  EXPECT_EQ(square->size(), 4096u);
}

TEST(BoundaryTail, RuleSequences) {
  using grammar::Symbol;
  // Terminal 0 an event, 1 writes "ab" (last byte b), 2 writes "x".
  const std::vector<BytePhaseSummary> terminals{
      {true, ByteLanguage::empty(), ByteLanguage::empty_text(), ByteLanguage::empty_text(), ByteLanguage::empty_text()},
      {true, lang(false, "b"), {}, lang(true, "b"), {}},
      {true, lang(false, "x"), {}, lang(true, "x"), {}},
  };
  const absl::flat_hash_map<std::uint32_t, BytePhaseSummary> none;
  EXPECT_EQ(byte_rule_summary({}, none, terminals), BytePhaseSummary::identity());

  const std::vector<Symbol> event_first{Symbol::terminal(0), Symbol::terminal(1)};
  const BytePhaseSummary e = byte_rule_summary(event_first, none, terminals);
  EXPECT_EQ(e.event_from_entry, ByteLanguage::empty_text());
  EXPECT_TRUE(e.historical_productive);
  EXPECT_EQ(e.tail_to_return, lang(true, "b"));
  EXPECT_EQ(e.tail_to_event, ByteLanguage::empty_text());

  // From an unknown nonterminal on, nothing completes: later symbols add
  // their bytes but never their tails or the empty text.
  std::vector<Symbol> through_unknown{Symbol::terminal(1), Symbol::nonterminal(9), Symbol::terminal(2)};
  const BytePhaseSummary u = byte_rule_summary(through_unknown, none, terminals);
  EXPECT_FALSE(u.historical_productive);
  EXPECT_EQ(u.normal, lang(false, "x"));
  EXPECT_EQ(u.tail_to_return, lang(false, "x"));
  // An event after it: the bytes before it reach the event parts, its own
  // empty tails do not.
  through_unknown.push_back(Symbol::terminal(0));
  const BytePhaseSummary v = byte_rule_summary(through_unknown, none, terminals);
  EXPECT_EQ(v.event_from_entry, lang(false, "x"));
  EXPECT_EQ(v.tail_to_event, lang(false, "x"));
  EXPECT_EQ(v.tail_to_return, ByteLanguage::empty());
}

// ---- The fixed point against enumerated texts.

vocab::Vocab byte_vocab() {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (int b = 0; b < 256; ++b) pairs.emplace_back(b, std::string(1, static_cast<char>(b)));
  return vocab::Vocab::create(std::move(pairs));
}

struct RandomGrammar {
  std::string text;
  // Per nonterminal, its alternatives: each a list of literal words (>= 0)
  // or nonterminal references (< 0: -1 - index).
  std::vector<std::vector<std::vector<int>>> alternatives;
  std::vector<std::string> literals;
};

RandomGrammar random_grammar(std::mt19937& rng, bool recursive) {
  RandomGrammar g;
  const int nonterminals = 1 + static_cast<int>(rng() % 4);
  const char letters[] = "abcd";
  const auto name = [](int i) { return i == 0 ? std::string("root") : "n" + std::to_string(i); };
  for (int n = 0; n < nonterminals; ++n) {
    std::string line = name(n) + " ::=";
    const int alts = 1 + static_cast<int>(rng() % 3);
    std::vector<std::vector<int>> rules;
    for (int a = 0; a < alts; ++a) {
      std::vector<int> rhs;
      const int len = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < len; ++k) {
        // Later nonterminals only, unless recursion is asked for; the last
        // alternative stays literal so every nonterminal completes.
        const bool reference = a + 1 < alts && rng() % 3 == 0 && (recursive || n + 1 < nonterminals);
        if (reference) {
          const int target = recursive ? static_cast<int>(rng() % nonterminals)
                                       : n + 1 + static_cast<int>(rng() % (nonterminals - n - 1));
          rhs.push_back(-1 - target);
          line += " " + name(target);
        } else {
          std::string word;
          const int wlen = 1 + static_cast<int>(rng() % 3);
          for (int c = 0; c < wlen; ++c) word.push_back(letters[rng() % 4]);
          rhs.push_back(static_cast<int>(g.literals.size()));
          g.literals.push_back(word);
          line += " \"" + word + "\"";
        }
      }
      rules.push_back(rhs);
      if (a + 1 < alts) line += " |";
    }
    g.alternatives.push_back(rules);
    g.text += line + "\n";
  }
  return g;
}

// The texts of the start up to `depth` expansions (every text when the
// grammar is not recursive and the depth exceeds its height).
std::set<std::string> texts(const RandomGrammar& g) {
  const std::size_t cap = 4000;
  std::function<std::set<std::string>(int, int)> of = [&](int n, int depth) -> std::set<std::string> {
    std::set<std::string> out;
    if (depth == 0) return out;
    for (const auto& rhs : g.alternatives[n]) {
      std::set<std::string> acc{""};
      for (const int s : rhs) {
        const std::set<std::string> part = s >= 0 ? std::set<std::string>{g.literals[s]} : of(-1 - s, depth - 1);
        std::set<std::string> next;
        for (const auto& a : acc) {
          for (const auto& b : part) {
            if (next.size() < cap && a.size() + b.size() <= 12) next.insert(a + b);
          }
        }
        acc = std::move(next);
      }
      out.insert(acc.begin(), acc.end());
    }
    return out;
  };
  return of(0, 6);
}

U8Set last_bytes(const std::set<std::string>& ts) {
  U8Set out;
  for (const auto& t : ts) {
    if (!t.empty()) out.insert(static_cast<std::uint8_t>(t.back()));
  }
  return out;
}

// The exact two-byte reading of a finite set of texts.
Tail2Language tail2_of(const std::set<std::string>& ts) {
  WordList list;
  for (const auto& t : ts) list.emplace_back(t.begin(), t.end());
  return Tail2Language::from_words(list);
}

// `small` within `big`, component by component.
bool tail2_within(const Tail2Language& small, const Tail2Language& big) {
  for (std::size_t p = 0; p < 256; ++p) {
    if (!(small.pairs[p].intersection(big.pairs[p]) == small.pairs[p])) return false;
  }
  return small.last.intersection(big.last) == small.last && small.single.intersection(big.single) == small.single &&
         (!small.epsilon || big.epsilon);
}

TEST(BoundaryTail, TwoByteLanguages) {
  const Tail2Language w = Tail2Language::from_words(words({"ab", "c", ""}));
  EXPECT_EQ(w.pairs['a'], bytes_of("b"));
  EXPECT_EQ(w.last, bytes_of("bc"));
  EXPECT_EQ(w.single, bytes_of("c"));
  EXPECT_TRUE(w.epsilon);
  for (std::size_t p = 0; p < 256; ++p) {
    if (p != 'a') EXPECT_TRUE(w.pairs[p].is_empty());
  }
  const Tail2Language x = Tail2Language::from_words(words({"x"}));
  const Tail2Language ab = concat_tail(x, Tail2Language::from_words(words({"ab"})));
  EXPECT_EQ(ab, Tail2Language::from_words(words({"xab"})));
  const Tail2Language xa = concat_tail(x, Tail2Language::from_words(words({"a"})));
  EXPECT_EQ(xa, Tail2Language::from_words(words({"xa"})));
  // Concatenation agrees with the reading of the concatenated words.
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::set<std::string> a, b, ab_texts;
    for (std::set<std::string>* side : {&a, &b}) {
      const int n = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        std::string word;
        for (std::uint32_t k = rng() % 3; k > 0; --k) word.push_back(static_cast<char>('a' + rng() % 3));
        side->insert(word);
      }
    }
    for (const auto& p : a) {
      for (const auto& q : b) ab_texts.insert(p + q);
    }
    EXPECT_EQ(concat_tail(tail2_of(a), tail2_of(b)), tail2_of(ab_texts));
  }
}

TEST(BoundaryTail, FixedPointMatchesEnumeratedTexts) {
  const testing::ScopedEnv validate("QUENLOR_VALIDATE_BOUNDARY_R1_FRONTIER", "1");
  const vocab::Vocab vocab = byte_vocab();
  std::mt19937 rng(7);
  int compiled = 0, both = 0;
  for (int round = 0; round < 80; ++round) {
    const bool recursive = round % 2 == 1;
    const RandomGrammar g = random_grammar(rng, recursive);
    SCOPED_TRACE(g.text);
    // The dynamic road keeps the LR table's rules, the static one a link
    // grammar: both must summarize alike.
    std::vector<runtime::Constraint> roads;
    auto dynamic = compile_dynamic_from_source(g.text, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                               parse_ebnf_to_named, nullptr, {});
    if (dynamic) roads.push_back(dynamic->primary());
    auto fixed = compile_from_source(g.text, vocab, "ebnf", glr::GlrTableConstruction::ExperimentalCoreMerged,
                                     parse_ebnf_to_named, nullptr, {});
    if (fixed) roads.push_back(std::move(*fixed));
    if (roads.size() == 2) ++both;
    if (roads.empty()) continue;
    ++compiled;
    const std::set<std::string> enumerated = texts(g);
    const U8Set want = last_bytes(enumerated);
    for (const runtime::Constraint& c : roads) {
      auto summary = summarize_rules_module_r1(c, {}, {}, BoundarySettings::read());
      ASSERT_TRUE(summary) << summary.error();
      ASSERT_FALSE(summary->widened);
      const BytePhaseSummary& s = summary->summary;
      EXPECT_TRUE(s.historical_productive);
      EXPECT_TRUE(s.event_from_entry.is_empty());
      EXPECT_TRUE(s.tail_to_event.is_empty());
      EXPECT_TRUE(s.tail_to_return.epsilon);
      auto two = summarize_rules_module_r2(c, {}, {}, BoundarySettings::read());
      ASSERT_TRUE(two) << two.error();
      ASSERT_FALSE(two->widened);
      const Tail2Language exact = tail2_of(enumerated);
      // Never wider than the R1 reading, and sound.
      EXPECT_TRUE(tail2_within(two->summary.normal, Tail2Language::from_r1_upper(s.normal)));
      EXPECT_TRUE(tail2_within(exact, two->summary.normal));
      if (!recursive) EXPECT_EQ(two->summary.normal, exact);
      if (recursive) {
        // Sound: every enumerated ending is among the summary's.
        EXPECT_EQ(s.normal.bytes.intersection(want), want);
        EXPECT_EQ(s.tail_to_return.bytes.intersection(want), want);
      } else {
        // Literal, productive, without events: exact.
        EXPECT_EQ(s.normal.bytes, want);
        EXPECT_EQ(s.tail_to_return.bytes, want);
        EXPECT_EQ(s.normal.epsilon, enumerated.contains(""));
      }
    }
  }
  EXPECT_GE(compiled, 60);
  EXPECT_GE(both, 60);
}

TEST(BoundaryTail, SkipsAndEvents) {
  const vocab::Vocab vocab = byte_vocab();
  // An ignored terminal may end the text before the return.
  auto c = compile_dynamic_from_source("start s; ignore WS; t WS ::= /[ \\t]+/; nt s ::= \"ab\" | \"c\";", vocab,
                                       glr::GlrTableConstruction::ExperimentalCoreMerged, parse_qlor_to_named, nullptr,
                                       {});
  ASSERT_TRUE(c) << c.error().display();
  auto summary = summarize_rules_module_r1(c->primary(), {}, {}, BoundarySettings::read());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->summary.normal, lang(false, "bc"));
  EXPECT_EQ(summary->summary.tail_to_return, lang(true, "bc \t"));
  EXPECT_TRUE(summary->summary.tail_to_event.is_empty());
}

TEST(BoundaryTail, TwoByteTerminalsAndTheNonterminalBound) {
  const vocab::Vocab vocab = byte_vocab();
  auto c = compile_dynamic_from_source("start: \"ab\" n1 | WORD\nn1: \"c\" | \"dd\"\nWORD: /[x-z]+/\n", vocab,
                                       glr::GlrTableConstruction::ExperimentalCoreMerged, parse_lark_to_named, nullptr,
                                       {});
  ASSERT_TRUE(c) << c.error().display();
  const runtime::Constraint& k = c->primary();
  const auto& exprs = *k.tokenizer->exprs();
  std::optional<std::uint32_t> ab;
  for (std::uint32_t t = 0; t < exprs.size(); ++t) {
    if (finite_literal_words(exprs[t]) == words({"ab"})) ab = t;
  }
  ASSERT_TRUE(ab);
  const PhaseSummary2 t = terminal_summary2(k, *ab, {}, {});
  Tail2Language want = Tail2Language::from_words(words({"ab", "b"}));
  want.epsilon = true;
  EXPECT_EQ(t.tail_to_return, want);
  auto two = summarize_rules_module_r2(k, {}, {}, BoundarySettings::read());
  ASSERT_TRUE(two) << two.error();
  // The regex terminal is no word list: any byte may come before its bytes.
  EXPECT_EQ(two->summary.normal.pairs['a'], bytes_of("xyz"));
  EXPECT_EQ(two->summary.normal.pairs['b'], bytes_of("cxyz"));
  EXPECT_EQ(two->summary.normal.pairs['d'], bytes_of("dxyz"));
  EXPECT_EQ(two->summary.normal.single, bytes_of("xyz"));

  const testing::ScopedEnv bound("QUENLOR_BOUNDARY_R2_MAX_NONTERMINALS", "1");
  auto declined = summarize_rules_module_r2(k, {}, {}, BoundarySettings::read());
  ASSERT_FALSE(declined);
  EXPECT_NE(declined.error().find("above the limit 1 (QUENLOR_BOUNDARY_R2_MAX_NONTERMINALS)"), std::string::npos);
}

TEST(BoundaryTail, LongChainsWidenToTop) {
  // Each generation carries the last bytes one link further; a chain longer
  // than the generation bound gives up as top. The chain stays rules: the
  // front end would otherwise compress it into one regular automaton.
  const testing::ScopedEnv rules("QUENLOR_ENABLE_RIGHT_LINEAR_COMPRESSION", "0");
  const vocab::Vocab vocab = byte_vocab();
  for (const int links : {100, 400}) {
    std::string text;
    for (int i = 0; i < links; ++i) {
      const std::string next = "n" + std::to_string(i + 1);
      text += (i == 0 ? std::string("root") : "n" + std::to_string(i)) + " ::= \"a\" " + next + " | \"c\" " + next +
              "\n";
    }
    text += "n" + std::to_string(links) + " ::= \"b\" | \"d\"\n";
    auto c = compile_dynamic_from_source(text, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                         parse_ebnf_to_named, nullptr, {});
    ASSERT_TRUE(c) << c.error().display();
    auto summary = summarize_rules_module_r1(c->primary(), {}, {}, BoundarySettings::read());
    ASSERT_TRUE(summary) << summary.error();
    if (links < 200) {
      EXPECT_FALSE(summary->widened);
      EXPECT_EQ(summary->summary.normal, lang(false, "bd"));
    } else {
      EXPECT_TRUE(summary->widened);
      EXPECT_EQ(summary->iterations, 256u);
      EXPECT_EQ(summary->summary, BytePhaseSummary::top());
    }
  }
}

}  // namespace boundary_tail_test
}  // namespace quenlor::compiler::boundary_tail
