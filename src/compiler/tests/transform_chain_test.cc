// The static and dynamic GLR transform chains: their switches and profile
// lines, and, on a corpus of random small grammars, that their output is in
// the table builders' normal form and derives the same non-empty sentences
// as their input (checked against a brute-force fixed point over bounded
// sentences).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/grammar/transforms.h"
#include "compiler/tests/test_env.h"
#include "quenlor/glr/normalization/normalization.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::transforms {
namespace {

using grammar::Terminal;
using testing::ScopedEnv;

// A sentence as the texts of its non-empty literal terminals.
using Sentence = std::vector<std::string>;
using Language = std::set<Sentence>;

// Every sentence of at most `k` non-empty literals that `start` derives, by
// a naive fixed point over all nonterminals.
Language bounded_language(const GrammarDef& g, std::size_t k) {
  std::map<std::uint32_t, Language> lang;
  const auto symbol_language = [&](const Symbol& s) -> Language {
    if (s.is_nonterminal()) return lang[s.id];
    const std::string& text = g.terminals.at(s.id).as<Terminal::Literal>()->bytes;
    return text.empty() ? Language{Sentence{}} : Language{Sentence{text}};
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& rule : g.rules) {
      Language acc{Sentence{}};
      for (const Symbol& s : rule.rhs) {
        Language next;
        for (const Sentence& prefix : acc) {
          for (const Sentence& tail : symbol_language(s)) {
            if (prefix.size() + tail.size() > k) continue;
            Sentence joined = prefix;
            joined.insert(joined.end(), tail.begin(), tail.end());
            next.insert(std::move(joined));
          }
        }
        acc = std::move(next);
      }
      Language& target = lang[rule.lhs];
      for (const Sentence& sentence : acc) changed |= target.insert(sentence).second;
    }
  }
  Language out = lang[g.start];
  out.erase(Sentence{});
  return out;
}

GrammarDef random_grammar(std::mt19937& rng) {
  GrammarDef g;
  const char* texts[] = {"a", "b", "c", "", "a"};  // a nullable and a duplicate literal
  const std::uint32_t terminal_count = 2 + rng() % 4;
  for (std::uint32_t i = 0; i < terminal_count; ++i) g.terminals.push_back(Terminal::literal(i, texts[i]));
  const std::uint32_t nonterminals = 2 + rng() % 5;
  for (std::uint32_t lhs = 0; lhs < nonterminals; ++lhs) {
    const std::uint32_t rule_count = 1 + rng() % 3;
    for (std::uint32_t r = 0; r < rule_count; ++r) {
      Rule rule{lhs, {}};
      const std::uint32_t len = rng() % 10 == 0 ? 6 + rng() % 4 : rng() % 4;
      for (std::uint32_t k = 0; k < len; ++k) {
        rule.rhs.push_back(rng() % 2 ? Symbol::terminal(rng() % terminal_count)
                                     : Symbol::nonterminal(rng() % nonterminals));
      }
      g.rules.push_back(std::move(rule));
    }
  }
  if (rng() % 3 == 0) g.nonterminal_names[1] = "named";
  return g;
}

TEST(DynamicTransformChain, CorpusKeepsTheLanguageAndReachesTheNormalForm) {
  constexpr std::size_t kSentenceBound = 5;
  std::mt19937 rng(2024);
  int nonempty = 0;
  for (int round = 0; round < 300; ++round) {
    const GrammarDef input = random_grammar(rng);
    const GrammarDef output = prepare_dynamic_glr_transforms_impl(input, true, TransformSettings{});
    const Language expected = bounded_language(input, kSentenceBound);
    EXPECT_EQ(bounded_language(output, kSentenceBound), expected) << "round " << round;
    nonempty += expected.empty() ? 0 : 1;

    const auto analysis = glr::AnalyzedGrammar::from_grammar_def(output);
    EXPECT_EQ(analysis.check_dynamic_table_build_normal_form(), std::nullopt) << "round " << round;
    for (const Rule& rule : output.rules) EXPECT_LE(rule.rhs.size(), 5u) << "round " << round;
    for (std::size_t i = 0; i < output.terminals.size(); ++i) {
      EXPECT_EQ(output.terminals[i].id(), i);
    }
  }
  EXPECT_GT(nonempty, 100);  // the corpus is not degenerate
}

// With the dynamic normalization off the chain runs the ordered normalizer:
// right recursion becomes left recursion and no sentence is gained.
TEST(DynamicTransformChain, OrderedNormalizationRoad) {
  ScopedEnv max_len("QUENLOR_MAX_RUNTIME_REDUCTION_LEN", std::nullopt);
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, "b")};
  g.rules = {Rule{0, {Symbol::terminal(0), Symbol::nonterminal(0)}}, Rule{0, {Symbol::terminal(1)}}};
  {
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    const GrammarDef out = prepare_dynamic_glr_transforms_impl(g, false, TransformSettings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quenlor-profile] normalize_grammar stage=eliminate_right_recursion iteration=1 "),
              std::string::npos);
    EXPECT_NE(err.find("[quenlor-profile] grammar_transform stage=normalize_grammar ms="), std::string::npos);
    EXPECT_EQ(bounded_language(out, 6), bounded_language(g, 6));
    EXPECT_EQ(glr::AnalyzedGrammar::from_grammar_def(out).check_table_build_normal_form(), std::nullopt);
  }
  std::mt19937 rng(45);
  for (int round = 0; round < 40; ++round) {
    const GrammarDef input = random_grammar(rng);
    GrammarDef output;
    try {
      output = prepare_dynamic_glr_transforms_impl(input, false, TransformSettings::read());
    } catch (const CompilationResourceLimit&) {
      continue;  // left-corner expansion can blow up; the limit stops it
    }
    const Language before = bounded_language(input, 5), after = bounded_language(output, 5);
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end())) << "round " << round;
    EXPECT_EQ(glr::AnalyzedGrammar::from_grammar_def(output).check_dynamic_table_build_normal_form(), std::nullopt)
        << "round " << round;
  }
}

TEST(DynamicTransformChain, ProfileLineIsThePresenceSwitch) {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "x"), Terminal::literal(1, "")};
  g.rules = {Rule{0, {Symbol::terminal(0), Symbol::terminal(1)}}};
  {
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "0");
    ::testing::internal::CaptureStderr();
    prepare_dynamic_glr_transforms_impl(g, true, TransformSettings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Null-production inlining prints lines of its own; the chain adds one.
    const std::string line = "\n[quenlor-profile] grammar_transform stage=normalize_dynamic_glr_grammar ms=";
    const std::string all = "\n" + err;
    const auto at = all.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(all.find(line, at + 1), std::string::npos) << err;
    EXPECT_NE(all.find(" rules_before=3 rules_after=", at), std::string::npos) << err;
  }
  {
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", std::nullopt);
    ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", std::nullopt);
    ::testing::internal::CaptureStderr();
    const GrammarDef out = prepare_dynamic_glr_transforms_impl(g, true, TransformSettings::read());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // x, then x followed by the empty terminal (still used through its
    // fresh nonterminal's rule, so it stays in the table).
    EXPECT_EQ(out.terminals.size(), 2u);
    EXPECT_EQ(out.rules.size(), 2u);
  }
}

TEST(DynamicTransformChain, MaxRuntimeReductionLenValues) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 5}, {"+7", 7}, {" 7", 5}, {"-7", 5}, {"7x", 5}, {"", 5}, {std::string(21, '9'), 5}, {"0", 0},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("QUENLOR_MAX_RUNTIME_REDUCTION_LEN", value);
    EXPECT_EQ(TransformSettings::read().max_runtime_reduction_len, expected) << (value ? *value : "<unset>");
  }
}

TEST(DynamicTransformChain, ProtectedSetAlwaysHoldsTheStart) {
  GrammarDef g;
  g.start = 4;
  EXPECT_EQ(collect_protected_nonterminals(g), (std::set<std::uint32_t>{4}));
  g.nonterminal_names = {{1, "x"}, {7, "y"}};
  EXPECT_EQ(collect_protected_nonterminals(g), (std::set<std::uint32_t>{1, 4, 7}));
}


// The stage names and suffixes of every static-chain line, in order.
std::vector<std::string> static_stage_lines(const std::string& err) {
  std::vector<std::string> lines;
  const std::string prefix = "[quenlor-profile] grammar_transform stage=";
  std::size_t at = 0;
  while ((at = err.find(prefix, at)) != std::string::npos) {
    const std::size_t end = err.find('\n', at);
    std::string line = err.substr(at + prefix.size(), end - at - prefix.size());
    // Keep the stage and the suffix; drop the timing and the rule counts.
    const std::size_t ms = line.find(" ms=");
    const std::size_t after = line.find(' ', line.find("rules_after=", ms));
    lines.push_back(line.substr(0, ms) + (after == std::string::npos ? "" : line.substr(after)));
    at = end;
  }
  return lines;
}

// The ordered normalization decides the language (it may drop sentences of
// ambiguous recursive rules); every later stage must keep it.
TEST(StaticTransformChain, CorpusKeepsTheNormalizedLanguageAndReachesTheNormalForm) {
  std::mt19937 rng(77);
  int checked = 0;
  for (int round = 0; round < 200; ++round) {
    const GrammarDef input = random_grammar(rng);
    GrammarDef normalized = input;
    GrammarDef output;
    try {
      expand_nullable_terminals(normalized, normalized.start, nullable_terminals_for_grammar(normalized));
      // Left-corner expansion can reach a million rules on some of these;
      // tight limits keep the corpus to what the fixed point can afford.
      glr::normalize_grammar(normalized.rules, normalized.start, {100, 2000});
      if (normalized.rules.empty() || normalized.rules.size() > 200) continue;
      output = prepare_grammar_transforms_only(input, TransformSettings{});
    } catch (const CompilationResourceLimit&) {
      continue;  // left-corner expansion can blow up; the limit stops it
    }
    ++checked;
    const Language expected = bounded_language(normalized, 5);
    EXPECT_EQ(bounded_language(output, 5), expected) << "round " << round;
    const Language before = bounded_language(input, 5);
    EXPECT_TRUE(std::includes(before.begin(), before.end(), expected.begin(), expected.end())) << "round " << round;
    EXPECT_EQ(glr::AnalyzedGrammar::from_grammar_def(output).check_table_build_normal_form(), std::nullopt)
        << "round " << round;
    for (std::size_t i = 0; i < output.terminals.size(); ++i) EXPECT_EQ(output.terminals[i].id(), i);
  }
  EXPECT_GT(checked, 100);
}

TEST(StaticTransformChain, StageLinesInOrder) {
  ScopedEnv max_len("QUENLOR_MAX_RUNTIME_REDUCTION_LEN", std::nullopt);
  // A nullable terminal and two identical nonterminals that the bound leaves
  // alone: S -> A B "" ; A -> "a" ; B -> "a".
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, "")};
  g.rules = {Rule{0, {Symbol::nonterminal(1), Symbol::nonterminal(2), Symbol::terminal(1)}},
             Rule{1, {Symbol::terminal(0)}}, Rule{2, {Symbol::terminal(0)}}};
  struct Case {
    std::optional<std::string> skip;
    std::vector<std::string> merge_lines;  // the pre-bound merge lines
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"merge_identical_nonterminals pass=pre_bound iteration=1"}},
      {" yes ", {}},  // trimmed
      {"YES", {"merge_identical_nonterminals pass=pre_bound iteration=1"}},  // case-sensitive
      {"True", {"merge_identical_nonterminals pass=pre_bound iteration=1"}},
  };
  for (const Case& c : cases) {
    ScopedEnv skip("QUENLOR_SKIP_IDENTICAL_NT_MERGE", c.skip);
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "0");  // presence
    ::testing::internal::CaptureStderr();
    const GrammarDef out = prepare_grammar_transforms_only(g, TransformSettings::read());
    std::vector<std::string> lines = static_stage_lines(::testing::internal::GetCapturedStderr());
    std::vector<std::string> expected = {
        "nullable_terminals_for_grammar nullable_terminals=1",
        "expand_nullable_terminals nullable_terminals=1",
        "normalize_grammar",
        "collect_protected_nonterminals protected_nonterminals=1",
        "inline_single_use_nonterminals pass=pre_bound",
    };
    expected.insert(expected.end(), c.merge_lines.begin(), c.merge_lines.end());
    for (const char* tail : {"bound_runtime_reduction_length max_reduction_len=5",
                             "inline_post_bound_single_use_nonterminals max_reduction_len=5",
                             "merge_identical_nonterminals pass=post_bound skipped=unchanged",
                             "post_merge_normalize pass=post_merge", "compact_unused_terminals"}) {
      expected.push_back(tail);
    }
    EXPECT_EQ(lines, expected) << (c.skip ? *c.skip : "<unset>");
    EXPECT_EQ(bounded_language(out, 4), bounded_language(g, 4));
  }
  {
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", std::nullopt);
    ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", std::nullopt);
    ::testing::internal::CaptureStderr();
    prepare_grammar_transforms_only(g, TransformSettings::read());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// A rule longer than the bound is split, so the post-bound merge runs.
TEST(StaticTransformChain, PostBoundMergeRunsAfterASplit) {
  ScopedEnv max_len("QUENLOR_MAX_RUNTIME_REDUCTION_LEN", "2");
  ScopedEnv skip("QUENLOR_SKIP_IDENTICAL_NT_MERGE", std::nullopt);
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "");
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, "b"), Terminal::literal(2, "c")};
  g.rules = {Rule{0, {Symbol::terminal(0), Symbol::terminal(1), Symbol::terminal(2), Symbol::terminal(0)}},
             Rule{0, {Symbol::terminal(1), Symbol::terminal(1), Symbol::terminal(2), Symbol::terminal(0)}}};
  ::testing::internal::CaptureStderr();
  const GrammarDef out = prepare_grammar_transforms_only(g, TransformSettings::read());
  const std::vector<std::string> lines = static_stage_lines(::testing::internal::GetCapturedStderr());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "merge_identical_nonterminals pass=post_bound iteration=1"),
            lines.end());
  for (const Rule& rule : out.rules) EXPECT_LE(rule.rhs.size(), 2u);
  EXPECT_EQ(bounded_language(out, 5), bounded_language(g, 5));
}

}  // namespace
}  // namespace quenlor::compiler::transforms
