// Hot coordinates of the configuration table, the switches that govern them
// and the prefix probes, and the hot lane's masks on random grammars against
// trial commits and against the walk without hot coordinates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quenlor/invariant/env.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/token_space/nfa_scan_cache.h"
#include "runtime/state/constraint_state.h"
#include "runtime/switches.h"
#include "tests/runtime/states/union_fixture.h"

namespace quenlor::runtime {
namespace {

using dynamic_mask::FullWalkCell;
using dynamic_mask::FullWalkConfigTransitions;
using dynamic_mask::FullWalkHotScalarCache;
using test_fixtures::compile_union;
using test_fixtures::Pairs;
using test_fixtures::Words;
using test_support::ScopedEnv;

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
  ASSERT_FALSE(is_raw_config(root));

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
  ASSERT_TRUE(is_raw_config(beyond.target));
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
    const std::uint32_t tagged = raw | kRawConfigTag;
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

// A kept cache serves the next table of its (tokenizer, generation) key
// with filled rows and the same ids; other keys, other threads and tables
// without a key start empty. A held state asked for as a root is named by
// its hot id, so id comparisons still see one id per state.
TEST(ConfigHotCoordinates, KeptCacheServesTheNextTableOfItsKey) {
  const auto constraint =
      compile_union("start: A | B\nA: \"" + std::string(40, 'x') + "\"\nB: \"y\"\n", {{0, "x"}, {1, "y"}})
          .shared_constraint(0);
  const lexer::Tokenizer& tok = *constraint->tokenizer;
  DynamicNfaScanCache scan(tok);
  const auto walk = [&](FullWalkConfigTransitions& table) {
    std::vector<std::uint32_t> ids;
    std::uint32_t id = table.root_state(0).value();
    for (int k = 0; k < 20; ++k) ids.push_back(id = table.cell(id, 'x').target);
    return ids;
  };
  const std::size_t held = dynamic_mask::persisted_hot_cache_count();
  std::vector<std::uint32_t> first;
  {
    FullWalkConfigTransitions table(scan, true, false, 5);
    EXPECT_EQ(table.hot_cache().size(), 0u);
    first = walk(table);
    EXPECT_EQ(table.hot_cache().misses, 19u);
    table.keep_hot_cache();
    table.keep_hot_cache();  // once only
  }
  EXPECT_EQ(dynamic_mask::persisted_hot_cache_count(), held + 1);
  const auto size_in_other_thread = [&] {
    std::uint32_t size = 99;
    std::thread([&] { size = FullWalkConfigTransitions(scan, true, false, 5).hot_cache().size(); }).join();
    return size;
  };
  EXPECT_EQ(size_in_other_thread(), 0u);
  // Hot caching off or no key: the kept cache stays in the store.
  FullWalkConfigTransitions off(scan, false, false, 5);
  off.keep_hot_cache();
  FullWalkConfigTransitions unkept(scan, true, false);
  walk(unkept);
  unkept.keep_hot_cache();
  EXPECT_EQ(dynamic_mask::persisted_hot_cache_count(), held + 1);
  EXPECT_EQ(FullWalkConfigTransitions(scan, true, false, 6).hot_cache().size(), 0u);

  DynamicNfaScanCache again_scan(tok);
  FullWalkConfigTransitions again(again_scan, true, false, 5);
  EXPECT_EQ(dynamic_mask::persisted_hot_cache_count(), held);
  EXPECT_EQ(again.hot_cache().size(), 20u);
  EXPECT_EQ(walk(again), first);
  EXPECT_EQ(again.hot_cache().misses, 0u);
  EXPECT_EQ(again.hot_cache().slow, 0u);
  const std::uint32_t raw = *again.exact_raw_state(kHotConfigBase + 3);
  EXPECT_EQ(again.root_state(raw).value(), kHotConfigBase + 3);
  EXPECT_FALSE(again.finish().has_value());
  again.keep_hot_cache();
  EXPECT_EQ(dynamic_mask::persisted_hot_cache_count(), held + 1);
}

TEST(ConfigHotCoordinates, SwitchAndBudgetRules) {
  struct Flag {
    const char* value;
    bool on;
  };
  for (const Flag f : {Flag{nullptr, true}, Flag{"", false}, Flag{"0", false}, Flag{" Off ", false},
                       Flag{"FALSE", false}, Flag{"no", false}, Flag{"1", true}, Flag{"yes", true}}) {
    const ScopedEnv hot("QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE", f.value);
    EXPECT_EQ(dynamic_mask::DynamicMaskSettings::read(0).hot_scalar_cache, f.on) << (f.value ? f.value : "(unset)");
  }

  struct Budget {
    const char* value;
    std::optional<std::uint32_t> budget;
  };
  const char* name = "QUENLOR_TEST_SCALAR_CONDITIONED_BUDGET";
  for (const Budget b :
       {Budget{nullptr, 4}, Budget{"", std::nullopt}, Budget{"0", std::nullopt}, Budget{"False", std::nullopt},
        Budget{"1", 32}, Budget{"TRUE", 32}, Budget{"+17", 17}, Budget{" 7 ", 7}, Budget{"00", 0}, Budget{"-1", 32},
        Budget{"+", 32}, Budget{"abc", 32}, Budget{"99999999999", 32}, Budget{"4294967295", 4294967295u}}) {
    const ScopedEnv budget(name, b.value);
    EXPECT_EQ(parse_scalar_conditioned_budget(env::value(name, env::kUnicode)), b.budget)
        << (b.value ? b.value : "(unset)");
  }
}

// Configurations narrowed to one admitted terminal, stepped byte by byte
// against the plain configurations: where the lexer keeps several terminals
// in one member state (literals grouped into one partition), the narrowed configuration stays narrowed, matches
// exactly the admitted part of what the plain one matches, and merges only
// with configurations narrowed to the same set.
TEST(ConfigHotCoordinates, NarrowedConfigurationsStepAndMergeWithinTheirSet) {
  const std::vector<std::string> sources = {
      "start: (IF | NAME | NUM)+\nIF: \"if\"\nNAME: /[a-z]+/\nNUM: /[0-9]+/\n%ignore \" \"\n",
      "start: (A | B | C)+\nA: \"ab\"\nB: /a[bc]*/\nC: \"c\"\n",
      "start: (K | W)+\nK: \"abc\"\nW: /b[ac]*/\n%ignore \" \"\n",
      "start: (\"ka\" | \"kb\" | \"kc\")+ \"z\"\n",
      "start: (\"ka\" | \"kb\" | W)+\nW: /z+/\n",
      "start: x+\nx: \"ka\" W | \"kb\" | \"c\" W\nW: /z+a?/\n%ignore \" \"\n"};
  const std::string bytes = "abcfi0 zk";
  const ScopedEnv grouped("QUENLOR_DYNAMIC_LITERAL_GROUP_MIN_SIZE", "2");
  int narrowed_seen = 0;
  for (const std::string& source : sources) {
    const auto constraint = compile_union(source, {{0, "a"}}).shared_constraint(0);
    const lexer::Tokenizer& tok = *constraint->tokenizer;
    if (!tok.has_epsilon_transitions()) continue;
    DynamicNfaScanCache scan(tok);

    FullWalkConfigTransitions table(scan, true, false);
    const std::uint32_t plain_start = scan.config_for_raw_start(0).value();
    std::vector<std::uint32_t> narrowed_starts;
    for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
      base::BitSet admitted(tok.num_terminals());
      admitted.set(t);
      const auto start = scan.config_for_parser_admitted(0, admitted).value();
      if (!start.has_value()) continue;
      if (scan.config_admission(*start).has_value()) {
        ++narrowed_seen;
        narrowed_starts.push_back(*start);
      }
      // Every string of up to three bytes, breadth first.
      std::vector<std::pair<std::uint32_t, std::uint32_t>> frontier = {{*start, plain_start}};
      for (int depth = 0; depth < 3; ++depth) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> next;
        for (const auto& [narrow, plain] : frontier) {
          for (const char b : bytes) {
            const auto n = scan.step_config(narrow, static_cast<std::uint8_t>(b)).value();
            const auto p = scan.step_config(plain, static_cast<std::uint8_t>(b)).value();
            std::vector<std::uint32_t> want;
            if (p.has_value()) {
              for (const std::uint32_t m : scan.config_matched_terminals(*p)) {
                if (m == t) want.push_back(m);
              }
            }
            std::vector<std::uint32_t> got;
            if (n.has_value()) {
              const auto matched = scan.config_matched_terminals(*n);
              got.assign(matched.begin(), matched.end());
              for (const std::uint32_t f : scan.config_future(*n).to_u32_vec()) EXPECT_EQ(f, t) << source;
              if (scan.config_admission(narrow).has_value() && !is_raw_config(*n)) {
                EXPECT_EQ(scan.config_admission(*n), scan.config_admission(narrow)) << source;
              }
              next.push_back({*n, p.value_or(kDeadConfig)});
            }
            EXPECT_EQ(got, want) << source << " terminal " << t << " byte " << b;
          }
        }
        frontier.clear();
        for (const auto& pr : next) {
          if (pr.second != kDeadConfig) frontier.push_back(pr);
        }
      }
    }
    // Narrowed to different sets, or one narrowed and one plain: no union.
    for (std::size_t i = 0; i < narrowed_starts.size(); ++i) {
      const std::uint32_t with_plain[2] = {narrowed_starts[i], plain_start};
      EXPECT_FALSE(table.merge_states(with_plain).has_value());
      for (std::size_t j = i + 1; j < narrowed_starts.size(); ++j) {
        const std::uint32_t apart[2] = {narrowed_starts[i], narrowed_starts[j]};
        EXPECT_FALSE(table.merge_states(apart).has_value());
      }
      const std::uint32_t same[2] = {narrowed_starts[i], narrowed_starts[i]};
      EXPECT_EQ(table.merge_states(same), narrowed_starts[i]);
    }
  }
  EXPECT_GT(narrowed_seen, 0);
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

struct RoadSetting {
  const char* label;
  std::vector<std::pair<const char*, const char*>> env;
};

// Every road walks the configuration kernel (scalar dispatch off) and must
// give the trial-commit mask at every step of a random commit path.
TEST(ConfigHotLane, RandomGrammarMasksMatchTrialCommitsOnEveryRoad) {
  const std::vector<RoadSetting> roads = {
      {"default", {}},
      {"hot cache off", {{"QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE", "0"}}},
      {"gate closed", {{"QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS", ""}}},
      {"projection off", {{"QUENLOR_DISABLE_PARSER_LEXER_PROJECTION", ""}}},
      {"conditioned", {{"QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED", ""}}},
      {"dead skip", {{"QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_DEAD_SKIP", ""}}},
      {"initial only", {{"QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_INITIAL_ONLY", ""}}},
      // Literals share one partition: roots and restarts narrow to
      // configurations restricted to the admitted terminals.
      {"grouped literals", {{"QUENLOR_DYNAMIC_LITERAL_GROUP_MIN_SIZE", "2"}}},
      {"grouped literals, hot cache off",
       {{"QUENLOR_DYNAMIC_LITERAL_GROUP_MIN_SIZE", "2"}, {"QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE", "0"}}},
      {"grouped literals, projection off",
       {{"QUENLOR_DYNAMIC_LITERAL_GROUP_MIN_SIZE", "2"}, {"QUENLOR_DISABLE_PARSER_LEXER_PROJECTION", ""}}},
  };
  const std::vector<const char*> all = {"QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE",
                                        "QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS",
                                        "QUENLOR_DISABLE_PARSER_LEXER_PROJECTION",
                                        "QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED",
                                        "QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_DEAD_SKIP",
                                        "QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_INITIAL_ONLY",
                                        "QUENLOR_DYNAMIC_LITERAL_GROUP_MIN_SIZE"};
  const Pairs tokens = small_vocabulary();
  std::mt19937 rng(3941);
  int grammars = 0;
  int checked = 0;
  const ScopedEnv no_dispatch("QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK", "");
  for (int g = 0; g < 60; ++g) {
    const std::string source = random_grammar(rng);
    const std::uint32_t path_seed = rng();
    bool compiled = true;
    for (const RoadSetting& road : roads) {
      // Every road variable the road does not set is unset.
      test_support::ScopedEnvs road_env;
      for (const char* n : all) road_env.set(n, nullptr);
      for (const auto& [n, v] : road.env) road_env.set(n, v);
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
        ++checked;
        const std::string where = source + "road " + road.label + " step " + std::to_string(step);
        if (!test_fixtures::checked_random_step(state, len, tokens, path, where)) break;
      }
    }
    if (compiled) ++grammars;
  }
  EXPECT_GT(grammars, 30);
  EXPECT_GT(checked, 1000);
}

// The profile lines prove which road served: the gate opens for a root
// narrowed to its parser, stays closed while the configuration transitions
// are profiled, and the hot cache reports itself only while it is on.
TEST(ConfigHotLane, ProfileLinesShowTheGateAndTheCache) {
  const test_support::ScopedEnvs profiled{{"QUENLOR_PROFILE_DYNAMIC_MASK", ""},
                                          {"QUENLOR_PROFILE_HOT_SCALAR_CACHE", ""},
                                          {"QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK", ""}};
  const std::string source = "start: (K | W)+\nK: \"abc\"\nW: /b[ac]*/\n%ignore \" \"\n";
  const Pairs tokens = small_vocabulary();
  const auto run = [&](const char* hot, const char* profile_transitions) {
    const ScopedEnv hot_cache("QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE", hot);
    const ScopedEnv transitions("QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS", profile_transitions);
    const auto constraint = compile_union(source, tokens).shared_constraint(0);
    ConstraintState state = start_dynamic(constraint);
    Words mask(mask_len(*constraint), 0);
    ::testing::internal::CaptureStderr();
    const bool failed = state.fill_mask(mask).has_value();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(failed);
    return err;
  };
  // The profile selector is read once per process: gate lines show only
  // when no earlier test in this process fixed it off.
  const bool gate_lines = DynamicMaskProfileSelector::from_env().selects(0);
  const std::string on = run(nullptr, nullptr);
  if (gate_lines) {
    EXPECT_NE(on.find("[quenlor/profile][hot_scalar_gate] generation=0 eligible=true all_consume=true"),
              std::string::npos)
        << on;
  }
  EXPECT_NE(on.find("[quenlor/profile][hot_scalar_cache] states="), std::string::npos) << on;
  const std::string closed = run(nullptr, "");
  if (gate_lines) {
    EXPECT_NE(closed.find("[hot_scalar_gate] generation=0 eligible=false"), std::string::npos) << closed;
  }
  for (const char* off : {"", "0", " Off ", "FALSE"}) {
    const std::string err = run(off, nullptr);
    EXPECT_EQ(err.find("[hot_scalar_cache]"), std::string::npos) << off;
    if (gate_lines) EXPECT_NE(err.find("eligible=false"), std::string::npos) << off;
  }
}

// With the persist switch on, a second request of the same state on the
// same thread walks with the first one's rows: fewer misses, same masks as
// with the switch off. Additive requests bypass the mask result cache.
TEST(ConfigHotLane, PersistedCacheCutsMissesOfTheNextRequestWithTheSameMasks) {
  const test_support::ScopedEnvs profiled{{"QUENLOR_PROFILE_HOT_SCALAR_CACHE", ""},
                                          {"QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK", ""}};
  const auto constraint =
      compile_union("start: (K | W)+\nK: \"abc\"\nW: /b[ac]*/\n%ignore \" \"\n", small_vocabulary())
          .shared_constraint(0);
  const std::size_t len = mask_len(*constraint);
  ConstraintState state = start_dynamic(constraint);
  const auto request = [&](const char* persist, std::uint64_t& misses) {
    const ScopedEnv persisted("QUENLOR_EXPERIMENT_HOT_SCALAR_PERSIST", persist);
    Words mask(len, 0);
    ::testing::internal::CaptureStderr();
    dynamic_mask::or_mask_dynamic_additions(state, mask);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::size_t at = err.find("[hot_scalar_cache] states=");
    EXPECT_NE(at, std::string::npos) << err;
    const std::size_t m = err.find("misses=", at);
    misses = m == std::string::npos ? 0 : std::stoull(err.substr(m + 7));
    return mask;
  };
  for (int step = 0; step < 3; ++step) {
    std::uint64_t cold = 0, first = 0, second = 0, third = 0;
    const Words want = request(nullptr, cold);
    EXPECT_EQ(request("1", first), want) << step;
    EXPECT_EQ(first, cold) << step;
    EXPECT_EQ(request("1", second), want) << step;
    EXPECT_LT(second, first) << step;
    EXPECT_EQ(request("0", third), want) << step;
    EXPECT_EQ(third, cold) << step;
    std::vector<std::uint32_t> allowed;
    for (std::uint32_t id = 0; id < 32 * len; ++id) {
      if (want[id / 32] >> (id % 32) & 1u) allowed.push_back(id);
    }
    ASSERT_FALSE(allowed.empty());
    (void)state.commit_token(allowed[allowed.size() / 2]);
  }
}

}  // namespace
}  // namespace quenlor::runtime
