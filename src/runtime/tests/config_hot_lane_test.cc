// Hot coordinates of the configuration table, the switches that govern them
// and the prefix probes, and the hot lane's masks on random grammars against
// trial commits and against the walk without hot coordinates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quenlor/invariant/env.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/nfa_scan_cache.h"
#include "runtime/state/constraint_state.h"
#include "runtime/switches.h"
#include "union_fixture.h"

namespace quenlor::runtime {
namespace {

using dynamic_mask::DynamicNfaScanCache;
using dynamic_mask::FullWalkCell;
using dynamic_mask::FullWalkConfigTransitions;
using dynamic_mask::FullWalkHotScalarCache;
using dynamic_mask::kHotConfigBase;
using test_fixtures::compile_union;
using test_fixtures::Pairs;
using test_fixtures::Words;

void set_env(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

// A 300-byte literal beside a one-byte one: the start joins two partitions
// under epsilon moves, and the literal's inner states are all plain.
TEST(ConfigHotCoordinates, PlainStatesTakeHotIdsUntilTheCacheIsFull) {
  const std::string literal(300, 'x');
  const auto constraint =
      compile_union("start: A | B\nA: \"" + literal + "\"\nB: \"y\"\n", {{0, "x"}, {1, "y"}}).shared_constraint(0);
  const lexer::Tokenizer& tok = *constraint->tokenizer;
  ASSERT_TRUE(tok.has_epsilon_transitions());
  DynamicNfaScanCache scan(tok);
  FullWalkConfigTransitions table(scan, true, false);
  const std::uint32_t root = table.root_state(0).value();
  ASSERT_FALSE(dynamic_mask::is_raw_config(root));

  // Step 1 leaves the interned start; steps 2..253 go hot to hot.
  std::uint32_t id = root;
  for (std::uint32_t k = 0; k < FullWalkHotScalarCache::kCapacity; ++k) {
    const FullWalkCell c = table.cell(id, 'x');
    ASSERT_EQ(c.target, kHotConfigBase + k) << k;
    ASSERT_FALSE(c.finalizing);
    id = c.target;
  }
  EXPECT_EQ(id, 0x7FFFFFFCu);
  EXPECT_EQ(table.hot_cache().misses, 252u);
  // The same plain state reached again keeps its id.
  EXPECT_EQ(table.cell(root, 'x').target, kHotConfigBase);
  EXPECT_EQ(table.cell(kHotConfigBase, 'x').target, kHotConfigBase + 1);
  EXPECT_EQ(table.hot_cache().size(), 253u);

  // The 254th plain state gets no id: its tagged start, entry 253, and
  // every later step through that entry counts as slow.
  const FullWalkCell beyond = table.cell(id, 'x');
  ASSERT_TRUE(dynamic_mask::is_raw_config(beyond.target));
  EXPECT_FALSE(table.is_hot(beyond.target));
  EXPECT_EQ(table.hot_cache().entry(252, 'x'), FullWalkHotScalarCache::kNotHot);
  EXPECT_EQ(table.hot_cache().slow, 1u);
  EXPECT_EQ(table.cell(id, 'x').target, beyond.target);
  EXPECT_EQ(table.hot_cache().slow, 2u);
  EXPECT_EQ(table.hot_cache().misses, 253u);
  // A byte without transition reads 254 after one miss.
  EXPECT_TRUE(table.cell(kHotConfigBase, 'q').none());
  EXPECT_TRUE(table.cell(kHotConfigBase, 'q').none());
  EXPECT_EQ(table.hot_cache().entry(0, 'q'), FullWalkHotScalarCache::kNoTransition);
  EXPECT_EQ(table.hot_cache().misses, 254u);
  EXPECT_EQ(table.hot_cache().slow, 2u);

  // Queries see a hot id as its tagged raw state.
  for (const std::uint32_t hot : {kHotConfigBase, kHotConfigBase + 7, 0x7FFFFFFCu}) {
    const std::uint32_t raw = *table.exact_raw_state(hot);
    const std::uint32_t tagged = raw | dynamic_mask::kRawConfigTag;
    EXPECT_EQ(table.scan_id(hot), tagged);
    EXPECT_EQ(table.finalizer_code(hot), table.finalizer_code(tagged));
    for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
      EXPECT_EQ(table.future_contains(hot, t), table.future_contains(tagged, t));
    }
  }
  EXPECT_FALSE(table.finish().has_value());

  // Off: no coordinate in the hot range.
  DynamicNfaScanCache cold_scan(tok);
  FullWalkConfigTransitions cold(cold_scan, false, false);
  std::uint32_t c = cold.root_state(0).value();
  for (int k = 0; k < 300; ++k) {
    c = cold.cell(c, 'x').target;
    ASSERT_NE(c >> 8, kHotConfigBase >> 8);
  }
}

TEST(ConfigHotCoordinates, SwitchAndBudgetRules) {
  struct Flag {
    const char* value;
    bool on;
  };
  for (const Flag f : {Flag{nullptr, true}, Flag{"", false}, Flag{"0", false}, Flag{" Off ", false},
                       Flag{"FALSE", false}, Flag{"no", false}, Flag{"1", true}, Flag{"yes", true}}) {
    set_env("QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE", f.value);
    EXPECT_EQ(hot_scalar_cache_enabled(), f.on) << (f.value ? f.value : "(unset)");
  }
  unsetenv("QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE");

  struct Budget {
    const char* value;
    std::optional<std::uint32_t> budget;
  };
  const char* name = "QUENLOR_TEST_SCALAR_CONDITIONED_BUDGET";
  for (const Budget b :
       {Budget{nullptr, 4}, Budget{"", std::nullopt}, Budget{"0", std::nullopt}, Budget{"False", std::nullopt},
        Budget{"1", 32}, Budget{"TRUE", 32}, Budget{"+17", 17}, Budget{" 7 ", 7}, Budget{"00", 0}, Budget{"-1", 32},
        Budget{"+", 32}, Budget{"abc", 32}, Budget{"99999999999", 32}, Budget{"4294967295", 4294967295u}}) {
    set_env(name, b.value);
    EXPECT_EQ(parse_scalar_conditioned_budget(env::value(name, env::kUnicode)), b.budget)
        << (b.value ? b.value : "(unset)");
  }
  unsetenv(name);
}

// Random grammars over a, b, c and blank: literals, repetitions and classes,
// sequences of them, and sometimes an ignored blank.
std::string random_grammar(std::mt19937& rng) {
  const std::vector<std::string> shapes = {"\"a\"",   "\"ab\"",    "\"b\"",      "\"abc\"", "/a+/",   "/[ab]+c/",
                                           "/b[ac]*/", "\"ca\"",   "/c+b?/",    "\"bb\"",  "/(ab)+/", "\"cab\""};
  const int count = 2 + static_cast<int>(rng() % 4);
  std::string terminals;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    const std::string n = "T" + std::to_string(i);
    names.push_back(n);
    terminals += n + ": " + shapes[rng() % shapes.size()] + "\n";
  }
  std::string item = "item: ";
  const int alts = 1 + static_cast<int>(rng() % 3);
  for (int a = 0; a < alts; ++a) {
    if (a) item += " | ";
    const int len = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < len; ++k) item += (k ? " " : "") + names[rng() % names.size()];
  }
  std::string source = "start: item+\n" + item + "\n" + terminals;
  if (rng() % 2 == 0) source += "%ignore \" \"\n";
  return source;
}

Pairs small_vocabulary() {
  Pairs tokens;
  const std::string alphabet = "abc ";
  std::uint32_t id = 0;
  for (const char x : alphabet) tokens.push_back({id++, std::string(1, x)});
  for (const char x : alphabet) {
    for (const char y : alphabet) tokens.push_back({id++, std::string{x, y}});
  }
  for (const std::string s : {"abc", "aab", "bca", "cab", "a b", "ccb", "bbb", "abab", "aaaa", "abcab"}) {
    tokens.push_back({id++, s});
  }
  return tokens;
}

struct Road {
  const char* label;
  std::vector<std::pair<const char*, const char*>> env;
};

// Every road walks the configuration kernel (scalar dispatch off) and must
// give the trial-commit mask at every step of a random commit path.
TEST(ConfigHotLane, RandomGrammarMasksMatchTrialCommitsOnEveryRoad) {
  const std::vector<Road> roads = {
      {"default", {}},
      {"hot cache off", {{"QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE", "0"}}},
      {"gate closed", {{"QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS", ""}}},
      {"projection off", {{"QUENLOR_DISABLE_PARSER_LEXER_PROJECTION", ""}}},
      {"conditioned", {{"QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED", ""}}},
      {"dead skip", {{"QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_DEAD_SKIP", ""}}},
      {"initial only", {{"QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_INITIAL_ONLY", ""}}},
  };
  const std::vector<const char*> all = {"QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE",
                                        "QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS",
                                        "QUENLOR_DISABLE_PARSER_LEXER_PROJECTION",
                                        "QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED",
                                        "QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_DEAD_SKIP",
                                        "QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_INITIAL_ONLY"};
  const Pairs tokens = small_vocabulary();
  std::mt19937 rng(3941);
  int grammars = 0;
  int checked = 0;
  setenv("QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK", "", 1);
  for (int g = 0; g < 60; ++g) {
    const std::string source = random_grammar(rng);
    const std::uint32_t path_seed = rng();
    bool compiled = true;
    for (const Road& road : roads) {
      for (const char* n : all) unsetenv(n);
      for (const auto& [n, v] : road.env) setenv(n, v, 1);
      decltype(compile_union(source, tokens).shared_constraint(0)) constraint;
      try {
        constraint = compile_union(source, tokens).shared_constraint(0);
      } catch (const std::exception&) {
        compiled = false;
        break;
      }
      // The same commit path on every road.
      std::mt19937 path(path_seed);
      ConstraintState state = start_dynamic(constraint);
      const std::size_t len = mask_len(*constraint);
      for (int step = 0; step < 6 && !state.terminated(); ++step) {
        Words mask(len, 0);
        ASSERT_FALSE(state.fill_mask(mask).has_value()) << source;
        Words want(len, 0);
        reference_fill_mask(state, want);
        ASSERT_EQ(mask, want) << source << "road " << road.label << " step " << step;
        ++checked;
        std::vector<std::uint32_t> allowed;
        for (const auto& [id, bytes] : tokens) {
          if (mask[id / 32] >> (id % 32) & 1u) allowed.push_back(id);
        }
        if (allowed.empty()) break;
        (void)state.commit_token(allowed[path() % allowed.size()]);
      }
    }
    if (compiled) ++grammars;
  }
  for (const char* n : all) unsetenv(n);
  unsetenv("QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK");
  EXPECT_GT(grammars, 30);
  EXPECT_GT(checked, 1000);
}

// The profile lines prove which road served: the gate opens for a root
// narrowed to its parser, stays closed while the configuration transitions
// are profiled, and the hot cache reports itself only while it is on.
TEST(ConfigHotLane, ProfileLinesShowTheGateAndTheCache) {
  setenv("QUENLOR_PROFILE_DYNAMIC_MASK", "", 1);
  setenv("QUENLOR_PROFILE_HOT_SCALAR_CACHE", "", 1);
  setenv("QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK", "", 1);
  const std::string source = "start: (K | W)+\nK: \"abc\"\nW: /b[ac]*/\n%ignore \" \"\n";
  const Pairs tokens = small_vocabulary();
  const auto run = [&](const char* hot, const char* profile_transitions) {
    set_env("QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE", hot);
    set_env("QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS", profile_transitions);
    const auto constraint = compile_union(source, tokens).shared_constraint(0);
    ConstraintState state = start_dynamic(constraint);
    Words mask(mask_len(*constraint), 0);
    testing::internal::CaptureStderr();
    const bool failed = state.fill_mask(mask).has_value();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(failed);
    return err;
  };
  const std::string on = run(nullptr, nullptr);
  EXPECT_NE(on.find("[quenlor/profile][hot_scalar_gate] generation=0 eligible=true all_consume=true"),
            std::string::npos)
      << on;
  EXPECT_NE(on.find("[quenlor/profile][hot_scalar_cache] states="), std::string::npos) << on;
  const std::string closed = run(nullptr, "");
  EXPECT_NE(closed.find("[hot_scalar_gate] generation=0 eligible=false"), std::string::npos) << closed;
  for (const char* off : {"", "0", " Off ", "FALSE"}) {
    const std::string err = run(off, nullptr);
    EXPECT_EQ(err.find("[hot_scalar_cache]"), std::string::npos) << off;
    EXPECT_NE(err.find("eligible=false"), std::string::npos) << off;
  }
  for (const char* n : {"QUENLOR_PROFILE_DYNAMIC_MASK", "QUENLOR_PROFILE_HOT_SCALAR_CACHE",
                        "QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK", "QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE",
                        "QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS"}) {
    unsetenv(n);
  }
}

}  // namespace
}  // namespace quenlor::runtime
