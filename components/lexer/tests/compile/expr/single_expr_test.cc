// Single-expression compile, prefix-shared layout and bounded repeats: fixed
// shapes where the result is pinned, and the repeat compiler and layered DFA
// checked against the brute-force matcher and the NFA road.
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "automata_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/compile/repeat/bounded_repeat.h"
#include "quenlor/lexer/compile/expr/expr_nfa.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/regex.h"

#include <oneapi/tbb/task_group.h>

namespace quenlor::lexer {
namespace {

using testing::accepts;
using testing::cls;
using testing::lit;

// Same language on every string over the alphabet up to max_len.
void expect_same_language(const DFA& a, const DFA& b, std::string_view alphabet, std::size_t max_len) {
  for (const std::string& s : testing::all_strings(alphabet, max_len)) {
    ASSERT_EQ(accepts(a, s), accepts(b, s)) << "'" << s << "'";
  }
}

TEST(SingleExpr, LiteralEpsilonAndNfaRoad) {
  const DFA abc = compile_single_expr_dfa(lit("abc"));
  EXPECT_EQ(abc.num_states(), 4u);
  EXPECT_EQ(abc.transition_count(), 3u);
  EXPECT_EQ(testing::members(abc.states()[3].finalizers), std::vector<std::uint32_t>{0});
  EXPECT_EQ(abc.group_id_to_u8set()[0], base::U8Set::from_bytes("abc"));

  const DFA eps = compile_single_expr_dfa(Expr::epsilon());
  EXPECT_EQ(eps.num_states(), 1u);
  EXPECT_EQ(testing::members(eps.states()[0].finalizers), std::vector<std::uint32_t>{0});

  // A class star has no direct shape: both entry points agree.
  const Expr star = Expr::repeat(cls("ab"), 0, std::nullopt);
  const DFA direct = compile_single_expr_dfa(star);
  EXPECT_EQ(direct, compile_expr_to_dfa(star));
  EXPECT_EQ(direct.num_states(), 1u);
  expect_same_language(direct, testing::compile_expr(star), "abc", 4);

  // The empty choice is the empty language on every road.
  for (const DFA& none : {compile_single_expr_dfa(Expr::choice({})), compile_expr_to_dfa(Expr::choice({}))}) {
    EXPECT_EQ(none.num_groups(), 1u);
    for (const std::string& s : testing::all_strings("ab", 2)) EXPECT_FALSE(accepts(none, s)) << s;
  }
}

TEST(SingleExpr, ProfileLines) {
  const test_support::ScopedEnv profile("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  ::testing::internal::CaptureStderr();
  (void)compile_single_expr_dfa(lit("abc"));
  (void)compile_single_expr_dfa(Expr::repeat(cls("ab"), 0, std::nullopt));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][tokenizer] single_expr_path path=direct states=4 transitions=3 direct_ms=",
      "single_expr_path path=nfa_dfa states=1 transitions=2 direct_attempt_ms="}));
}

// The NFA road as it was before literal choices were built from their trie.
DFA nfa_road(const Expr& expr, const AutomatonSettings& settings) {
  NFA nfa;
  nfa.states = build_states(1);
  std::vector<std::pair<std::uint32_t, Expr>> items;
  items.emplace_back(0, Expr(expr).optimize());
  append_prefix_shared_expressions(nfa, std::move(items), settings);
  nfa.condense_epsilon_sccs();
  DFA dfa = nfa.to_minimized_dfa(settings);
  dfa.ensure_group_capacity(1);
  return dfa;
}

Expr literal_choice(const std::vector<std::string>& literals) {
  std::vector<Expr> items;
  for (const std::string& s : literals) items.push_back(lit(s));
  return testing::choice(std::move(items));
}

// A choice of literals skips the subset construction, and its DFA is the
// NFA road's, state numbers, class labels and metadata included.
TEST(SingleExpr, LiteralChoicesMatchTheNfaRoadStateForState) {
  std::string every_byte;
  for (int b = 255; b >= 0; --b) every_byte.push_back(static_cast<char>(b));
  std::vector<std::vector<std::string>> cases = {
      {"ab", "ac"},
      {"\"abc\"", "\"abd\"", "\"b\"", "\"abc\""},                // a duplicate
      {"ab", "abc", "abcd", "ba", "b\"c"},                          // literals inside others
      {"xyz", "xya", "xz", "qyz", "qya"},                        // suffixes merge on minimizing
      {"ca", "cb", "ab", every_byte, std::string("\0\0", 2)},    // no byte left unseen
  };
  std::uint64_t seed = 5;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> literals;
    const int count = 2 + round % 9;
    for (int i = 0; i < count; ++i) {
      std::string s;
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      for (int n = 1 + static_cast<int>((seed >> 33) % 5); n > 0; --n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        s.push_back("abc\""[(seed >> 33) % 4]);
      }
      literals.push_back(s);
    }
    cases.push_back(literals);
  }
  const AutomatonSettings settings;
  AutomatonSettings profiled;
  profiled.profile_tokenizer_timing = true;
  for (const std::vector<std::string>& literals : cases) {
    const Expr expr = literal_choice(literals);
    ::testing::internal::CaptureStderr();
    const DFA built = compile_expr_to_dfa(expr, profiled);
    const bool determinized = ::testing::internal::GetCapturedStderr().find("class_alphabet_minimize") !=
                              std::string::npos;
    EXPECT_EQ(built, nfa_road(expr, settings)) << literals.size() << " literals, first '" << literals[0] << "'";
    // Literals with distinct first bytes are already deterministic, and
    // the optimizer makes one-byte literals a class: the NFA road takes both.
    std::set<char> firsts;
    bool one_byte = false;
    for (const std::string& s : literals) {
      firsts.insert(s[0]);
      one_byte = one_byte || s.size() == 1;
    }
    if (firsts.size() < literals.size() && !one_byte) EXPECT_FALSE(determinized) << literals[0];
  }

  // Near a bound the NFA road runs, and reports that bound as it did.
  AutomatonSettings tight;
  tight.determinize_max_states = 4;
  const Expr wide = literal_choice({"abcdef", "abcxyz", "abq"});
  const auto message = [&](const std::function<DFA()>& build) -> std::string {
    try {
      (void)build();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  const std::string expected = message([&] { return nfa_road(wide, tight); });
  EXPECT_NE(expected, "");
  EXPECT_EQ(message([&] { return compile_expr_to_dfa(wide, tight); }), expected);
}

TEST(SingleExpr, RandomExpressionsAgainstBruteForce) {
  testing::RandomExpr random(77);
  const auto inputs = testing::all_strings("abc", 5);
  for (int round = 0; round < 200; ++round) {
    const Expr expr = random(3);
    const DFA dfa = compile_single_expr_dfa(expr);
    for (const std::string& s : inputs) {
      ASSERT_EQ(accepts(dfa, s), testing::expr_matches(expr, s)) << "round " << round << " '" << s << "'\n" << expr;
    }
  }
}

// An empty alternative accepts at the start only, also where the other
// alternative's automaton loops back to its start (a?.*b minimizes to .*b).
TEST(SingleExpr, EmptyAlternativeBesideALoopBackToTheStart) {
  const auto inputs = testing::all_strings("abx", 4);
  for (const char* pattern : {"|a?.*b", "a?.*b|", "|a?.*aa", "|a?[^x]*b", "|b*c", "|(ab)*", "(a?.*b)?"}) {
    const Expr expr = parse_regex(pattern, false);
    const DFA dfa = compile_single_expr_dfa(expr);
    for (const std::string& s : inputs) {
      ASSERT_EQ(accepts(dfa, s), testing::expr_matches(expr, s)) << pattern << " '" << s << "'";
    }
  }
}

// The minimized form in a build that uses the kept DFAs (served from the
// table once an expression recurs) against the same steps under equivalent
// settings that are not the defaults (never kept): every case, before and
// after the table fills past its size, and after a caller changed its copy.
TEST(SingleExpr, MinimizedFormIsTheFreshResult) {
  Settings fresh;
  fresh.disable_parallel_nested_group_plan = true;  // no single-expression road reads it
  const auto reference = [&](const Expr& expr) {
    DFA dfa = compile_single_expr_dfa(expr, fresh);
    dfa.ensure_group_capacity(1);
    dfa.set_group_u8set(0, expr_u8set(expr));
    if (dfa.num_groups() > 1) dfa.project_groups_in_place(1);
    return dfa.minimize();
  };
  const Expr ab = lit("ab");
  const std::vector<Expr> cases = {
      lit("abc"),
      Expr::repeat(cls("ab"), 0, std::nullopt),
      Expr::choice({lit("true"), lit("false"), lit("null")}),
      Expr::repeat(cls("0123456789"), 1, 4),
      // DFA leaves of equal content behind different references are one key.
      Expr::dfa(std::make_shared<const DFA>(compile_single_expr_dfa(ab))),
      Expr::dfa(std::make_shared<const DFA>(compile_single_expr_dfa(ab))),
      Expr::shared(Expr::seq({cls("ab"), lit("c")})),
      // Too large a DFA to keep, and too large a key.
      lit(std::string(1000, 'a')),
      Expr::dfa(std::make_shared<const DFA>(compile_single_expr_dfa(lit(std::string(1100, 'b'))))),
  };
  Settings defaults;
  defaults.use_kept_dfas();
  ASSERT_TRUE(defaults.kept_dfas.used);
  // An expression is kept when it comes back: the first pass misses, the
  // second keeps, the third hits.
  for (int pass = 0; pass < 5; ++pass) {
    for (const Expr& expr : cases) {
      DFA got = compile_single_expr_minimized_dfa(expr, defaults);
      ASSERT_EQ(got, reference(expr)) << "pass " << pass << ": " << expr;
      got.set_group_u8set(0, base::U8Set::from_bytes("z"));
    }
    // Enough other expressions to push every earlier one out of the table.
    for (int i = 0; pass == 2 && i < 400; ++i) {
      const Expr other = lit("k" + std::to_string(i / 2));
      ASSERT_EQ(compile_single_expr_minimized_dfa(other, defaults), reference(other)) << i;
    }
  }
}

// The table's key holds a reference to each DFA leaf of a kept expression:
// the count of references to a fresh leaf beyond the test's own shows
// whether a build kept it. A leaf compiled three times in a build that keeps
// nothing ends with none; in one that keeps, with one.
std::int64_t kept_references(const std::string& text, const std::function<void(const Expr&)>& compile) {
  const auto leaf = std::make_shared<const DFA>(compile_single_expr_dfa(lit(text)));
  for (int i = 0; i < 3; ++i) compile(Expr::dfa(leaf));
  return leaf.use_count() - 1;
}

TEST(SingleExpr, OnlyBuildsThatAskUseTheKeptDfas) {
  const auto asking = [](Settings settings) {
    settings.use_kept_dfas();
    return settings;
  };
  Settings switched;
  switched.disable_parallel_nested_group_plan = true;
  Settings none;
  none.kept_dfas.max_entries = 0;
  Settings fewer;
  fewer.kept_dfas.max_entries = 4;
  const std::vector<std::uint32_t> one_partition = {0};
  const auto direct = [](const Settings& settings) {
    return [settings](const Expr& expr) { (void)compile_single_expr_minimized_dfa(expr, settings); };
  };
  const auto partitioned = [&](std::optional<Settings> settings) {
    return [&one_partition, settings](const Expr& expr) {
      const std::vector<Expr> exprs = {expr};
      if (!settings) {
        (void)build_regex_partitioned(exprs, one_partition);  // the settings a static compile reads
      } else {
        (void)build_regex_partitioned_with_settings(exprs, std::nullopt, one_partition, nullptr, std::nullopt,
                                                    *settings);
      }
    };
  };
  const struct {
    const char* name;
    std::function<void(const Expr&)> compile;
    std::int64_t kept;
  } cases[] = {
      {"defaults, not asked", direct(Settings{}), 0},
      {"defaults, asked", direct(asking(Settings{})), 1},
      {"another switch, asked", direct(asking(switched)), 0},
      {"no entries, asked", direct(asking(none)), 0},
      {"fewer entries, asked", direct(asking(fewer)), 1},
      {"partitioned, read settings", partitioned(std::nullopt), 0},
      {"partitioned, asked", partitioned(asking(Settings::read())), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_references(std::string("kept-") + c.name, c.compile), c.kept) << c.name;
}

// A build in a task group that a failing sibling cancelled keeps nothing:
// its parallel loops may have stopped early without an error, and the table
// outlives the build. The same build outside keeps its DFA.
TEST(SingleExpr, BuildsOfACancelledGroupKeepNothing) {
  Settings asking;
  asking.use_kept_dfas();
  const auto compile = [&](const Expr& expr) { (void)compile_single_expr_minimized_dfa(expr, asking); };
  for (const bool cancelled : {true, false}) {
    tbb::task_group_context context;
    tbb::task_group group(context);
    std::int64_t kept = -1;
    group.run_and_wait([&] {
      if (cancelled) context.cancel_group_execution();
      kept = kept_references(cancelled ? "kept-in-a-cancelled-group" : "kept-in-a-running-group", compile);
    });
    EXPECT_EQ(kept, cancelled ? 0 : 1) << cancelled;
  }
}

TEST(SingleExpr, KeptDfasStayWithinTheirBound) {
  const test_support::ScopedEnv bound("QUENLOR_LEXER_KEPT_DFA_MAX_ENTRIES", "1");
  Settings settings = Settings::read();
  ASSERT_EQ(settings.kept_dfas.max_entries, 1u);
  settings.use_kept_dfas();
  const auto leaf = [](const char* text) { return std::make_shared<const DFA>(compile_single_expr_dfa(lit(text))); };
  const auto first = leaf("bound-first");
  const auto second = leaf("bound-second");
  for (const auto& dfa : {first, first, second, second}) {
    (void)compile_single_expr_minimized_dfa(Expr::dfa(dfa), settings);
  }
  // Keeping the second put the first out.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 2);
}

TEST(PrefixShared, TrieAndFinalizers) {
  NFA nfa;
  nfa.states = build_states(1);
  std::vector<std::pair<std::uint32_t, Expr>> items;
  items.emplace_back(0, Expr::seq({lit("ab"), cls("xy")}));
  items.emplace_back(1, Expr::seq({lit("ab"), cls("z")}));
  items.emplace_back(2, Expr::repeat(lit("q"), 0, std::nullopt));
  items.emplace_back(3, lit("ab"));
  items.emplace_back(4, lit("ab"));
  append_prefix_shared_expressions(nfa, std::move(items), AutomatonSettings::read());
  // a and b shared (states 1, 2); one class state each (3, 4); ids 3 and 4
  // finish in the trie state of "ab"; the star is laid from state 0.
  EXPECT_EQ(nfa.states[0].transitions.size(), 1u);
  EXPECT_EQ(nfa.states[2].finalizers, (std::set<std::uint32_t>{3, 4}));
  EXPECT_EQ(nfa.states[2].transitions.size(), 2u);
  EXPECT_EQ(nfa.states[3].finalizers, std::set<std::uint32_t>{0});
  EXPECT_EQ(nfa.states[4].finalizers, std::set<std::uint32_t>{1});
  EXPECT_EQ(nfa.states[5].finalizers, std::set<std::uint32_t>{2});
  EXPECT_EQ(nfa.states[0].epsilon_targets.size(), 1u);
}

TEST(BoundedRepeat, CompilerShapes) {
  auto laid = [](std::uint64_t min, std::uint64_t max) {
    NFA nfa;
    nfa.states = build_states(2);
    const Expr body = lit("a");
    const AutomatonSettings defaults;
    RepeatCompiler compiler(body, nfa, defaults);
    const std::uint32_t u = compiler.compile_upto(max - min, 1);
    const std::uint32_t e = compiler.compile_exact(min, u);
    nfa.states[0].epsilon_targets.push_back(e);
    return nfa;
  };
  auto copies = [](const NFA& nfa) {
    std::size_t n = 0;
    for (const NFAState& s : nfa.states) n += s.transitions.size();
    return n;
  };
  EXPECT_EQ(copies(laid(0, 0)), 0u);
  EXPECT_EQ(laid(0, 0).states[0].epsilon_targets, std::vector<std::uint32_t>{1});
  EXPECT_EQ(copies(laid(3, 3)), 3u);
  EXPECT_EQ(copies(laid(13, 13)), 13u);
  // upto(5) = upto(3) | power(4)·upto(1): upto(1), upto(3)'s power(2) and
  // power(4) = power(2)·power(2) over upto(1): 1 + 2 + 2 copies.
  EXPECT_EQ(copies(laid(0, 5)), 5u);
  // Copies grow with log(max) fragments per target, not max^2.
  EXPECT_LT(copies(laid(0, 31)), 64u);
}

TEST(BoundedRepeat, RepeatBaseAndLayeredDfa) {
  struct Case {
    const char* pattern;
    bool base;
  };
  for (const Case& c : {Case{"ab", true}, Case{"a|ab", false}, Case{"a*", false}, Case{"[ab]c?d", true},
                        Case{"a+", false}}) {
    EXPECT_EQ(dfa_is_nonnullable_and_prefix_free(compile_expr_to_dfa(parse_regex(c.pattern, false))), c.base)
        << c.pattern;
  }
  EXPECT_THROW((void)dfa_is_nonnullable_and_prefix_free(DFA()), InternalInvariantViolation);

  const DFA ab = compile_expr_to_dfa(lit("ab"));
  const std::uint64_t h = ab.num_states();
  const std::optional<DFA> layered = build_bounded_repeat_dfa_from_base(ab, 2, 100, AutomatonSettings::read());
  ASSERT_TRUE(layered);
  EXPECT_EQ(layered->num_states(), 101 * h);
  for (std::uint64_t o = 0; o <= 100; ++o) {
    EXPECT_EQ(layered->states()[o * h].finalizers.contains(0), o >= 2) << o;
  }
  const DFAState& last = layered->states()[100 * h];
  EXPECT_TRUE(last.transitions.empty());
  EXPECT_TRUE(last.possible_future_group_ids.is_empty());
  EXPECT_TRUE(
      build_bounded_repeat_dfa_from_base(ab, 0, 7, AutomatonSettings::read())->states()[0].finalizers.contains(0));

  EXPECT_FALSE(build_bounded_repeat_dfa_from_base(ab, 5, 4, AutomatonSettings::read()));
  EXPECT_FALSE(build_bounded_repeat_dfa_from_base(ab, 0, UINT64_MAX, AutomatonSettings::read()));
  EXPECT_FALSE(build_bounded_repeat_dfa_from_base(ab, 0, (std::uint64_t{1} << 32) / h, AutomatonSettings::read()));
  EXPECT_FALSE(build_bounded_repeat_dfa_from_base(ab, 0, UINT64_MAX / 2, AutomatonSettings::read()));
}

TEST(BoundedRepeat, ExactCountsAndRoads) {
  const DFA a2_40 = compile_single_expr_dfa(Expr::repeat(lit("a"), 2, 40));
  for (std::size_t n = 0; n <= 45; ++n) EXPECT_EQ(accepts(a2_40, std::string(n, 'a')), n >= 2 && n <= 40) << n;

  // From max 32 on, the NFA road embeds the layered DFA instead of copies:
  // (ab){0,40} lays 41 layers of the 3-state base, no class edges.
  NFA nfa;
  nfa.states = build_states(2);
  append_compiled_expr(Expr::repeat(lit("ab"), 0, 40), nfa, 0, 1);
  EXPECT_EQ(nfa.states.size(), 2u + 41 * 3);
  NFA small;
  small.states = build_states(2);
  append_compiled_expr(Expr::repeat(lit("ab"), 0, 31), small, 0, 1);
  EXPECT_LT(small.states.size(), 2u + 32 * 3);

  // Every road agrees with the brute-force matcher, bases or not.
  for (const char* body : {"ab", "a|ab", "a*b", "(ab)?c"}) {
    for (auto [min, max] : {std::pair<std::uint64_t, std::uint64_t>{0, 33}, {3, 35}, {2, 7}, {0, 1}}) {
      const Expr expr = Expr::repeat(parse_regex(body, false), min, max);
      const DFA single = compile_single_expr_dfa(expr);
      const DFA nfa_road = compile_expr_to_dfa(expr);
      for (const std::string& s : testing::all_strings("abc", 7)) {
        const bool expected = testing::expr_matches(expr, s);
        ASSERT_EQ(accepts(single, s), expected) << body << "{" << min << "," << max << "} '" << s << "'";
        ASSERT_EQ(accepts(nfa_road, s), expected) << body << "{" << min << "," << max << "} '" << s << "'";
      }
    }
  }
  // Long inputs past the unrolled size: exact counts of a two-byte body.
  const DFA ab = compile_expr_to_dfa(Expr::repeat(lit("ab"), 3, 35));
  for (std::size_t n = 0; n <= 37; ++n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "ab";
    EXPECT_EQ(accepts(ab, s), n >= 3 && n <= 35) << n;
  }
}

TEST(BoundedRepeat, VirtualSizedMaximaAndLimits) {
  // Maxima a virtual runtime would serve unroll when compiled on their own.
  const DFA a = compile_single_expr_dfa(Expr::repeat(lit("a"), 0, 4096));
  EXPECT_TRUE(accepts(a, std::string(4096, 'a')));
  EXPECT_FALSE(accepts(a, std::string(4097, 'a')));
  const DFA xab = compile_single_expr_dfa(Expr::seq({lit("x"), Expr::repeat(cls("ab"), 1, 70000)}));
  EXPECT_TRUE(accepts(xab, "x" + std::string(70000, 'b')));
  EXPECT_FALSE(accepts(xab, "x" + std::string(70001, 'b')));
  EXPECT_FALSE(accepts(xab, "x"));

  const test_support::ScopedEnv limit(kLexerDeterminizeMaxStatesVariable, "1000");
  EXPECT_THROW((void)compile_single_expr_dfa(Expr::repeat(lit("abc"), 0, 2000)), CompilationResourceLimit);
}

TEST(BoundedRepeat, CountsPastTheStateBoundRefuseBeforeTheirCopiesAreLaid) {
  // (a|ab) is not prefix-free, so no layered automaton serves its counts and
  // each copy would be laid: four million states before the bound answered.
  const Expr body = Expr::choice({lit("a"), lit("ab")});
  for (const auto& [min, max] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {2, std::uint64_t{1} << 62}, {std::uint64_t{1} << 62, std::uint64_t{1} << 62}, {0, UINT64_MAX}}) {
    const std::string thrown = test_support::thrown_message<CompilationResourceLimit>([&] {
      (void)compile_single_expr_dfa(Expr::repeat(body, min, max));
    });
    EXPECT_NE(thrown.find(kLexerNfaMaxStatesVariable), std::string::npos) << thrown;
  }
  // Counts within the bound still lay their copies.
  EXPECT_TRUE(accepts(compile_single_expr_dfa(Expr::repeat(body, 3, 5)), "aabab"));
}

}  // namespace
}  // namespace quenlor::lexer
