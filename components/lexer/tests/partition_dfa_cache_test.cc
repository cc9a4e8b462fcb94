// The partition DFA cache: compiles that meet every partition again give the
// automata of compiles with the cache off (standard and exact runtime roads),
// settings take part in the key, large DFAs stay out, and the byte bound
// holds.
#include "automata/lexer/compile/partition_dfa_cache.h"

#include <gtest/gtest.h>

#include "pipeline_support.h"
#include "quenlor/lexer/partitioned.h"
#include "quenlor/lexer/tokenizer.h"

namespace quenlor::lexer {
namespace {

using testing::ScopedEnv;

struct Case {
  const char* name;
  std::vector<Expr> exprs;
  std::vector<std::uint32_t> ids;
};

// JSON-like terminals: literal groups, a bounded string, numbers, white space,
// and the group ops (an exclusion, an intersection) plans rewrite.
std::vector<Case> cases() {
  using namespace testing;
  const Expr digits = plus(range('0', '9'));
  const Expr string = seq({lit("\""), rep(choice({cls("abc"), lit("\\n")}), 0, 12), lit("\"")});
  return {
      {"literal group and a class", {lit("true"), lit("false"), lit("null"), digits}, {0, 0, 0, 1}},
      {"bounded string, number, white space",
       {string, seq({rep(lit("-"), 0, 1), digits, rep(seq({lit("."), digits}), 0, 1)}), star(cls(" \n\t")), lit(",")},
       {0, 1, 2, 3}},
      {"group ops",
       {Expr::exclude(star(cls("abc")), lit("c")), Expr::intersect(plus(cls("ab")), Expr::exclude(star(lit("ab")), lit("ab"))),
        lit("ab")},
       {0, 1, 2}},
      {"one partition of three", {lit("a"), plus(cls("ab")), rep(lit("b"), 2, 5)}, {7, 7, 7}},
  };
}

Settings with_budget(std::uint64_t bytes) {
  Settings settings;
  settings.partition_dfa_cache_max_bytes = bytes;
  return settings;
}

DFA standard(const Case& c, const Settings& settings) {
  return compile_terminal_partitions(c.exprs, std::nullopt, c.ids, nullptr, false, settings);
}

Tokenizer exact(const Case& c) {
  const ResidualIsolationClasses classes(c.exprs.size());
  return build_exact_partitioned_runtime_tokenizer(c.exprs, std::nullopt, c.ids, classes);
}

TEST(PartitionDfaCache, WarmCompilesEqualUncachedOnes) {
  ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", std::nullopt);
  clear_partition_dfa_cache();
  for (const Case& c : cases()) {
    const DFA uncached = standard(c, with_budget(0));
    std::optional<Tokenizer> uncached_exact;
    {
      ScopedEnv off(kLexerPartitionDfaCacheMaxBytesVariable, "0");
      uncached_exact = exact(c);
    }
    EXPECT_EQ(standard(c, Settings{}), uncached) << c.name;
    const PartitionDfaCacheStats cold = partition_dfa_cache_stats();
    EXPECT_EQ(standard(c, Settings{}), uncached) << c.name;
    const PartitionDfaCacheStats warm = partition_dfa_cache_stats();
    if (std::set<std::uint32_t>(c.ids.begin(), c.ids.end()).size() > 1) {
      EXPECT_GT(warm.hits, cold.hits) << c.name;
    }
    EXPECT_EQ(warm.misses, cold.misses) << c.name;
    // The exact road serves the standard road's entries and keeps its own
    // automaton.
    const Tokenizer cached_exact = exact(c);
    EXPECT_EQ(cached_exact.dfa(), uncached_exact->dfa()) << c.name;
    EXPECT_EQ(cached_exact.materialized_dfa(), uncached_exact->materialized_dfa()) << c.name;
  }
}

TEST(PartitionDfaCache, SettingsSizeAndBound) {
  using namespace testing;
  ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", std::nullopt);
  clear_partition_dfa_cache();
  const Case c = cases()[1];
  standard(c, Settings{});
  // Other settings miss, and get their own automaton.
  Settings minimize;
  minimize.force_tokenizer_minimize = true;
  const PartitionDfaCacheStats before = partition_dfa_cache_stats();
  Settings uncached_minimize = minimize;
  uncached_minimize.partition_dfa_cache_max_bytes = 0;
  EXPECT_EQ(standard(c, minimize), standard(c, uncached_minimize));
  EXPECT_EQ(partition_dfa_cache_stats().misses, before.misses + c.exprs.size());

  // A DFA of thousands of states is built every time and never kept.
  const Case large{"large", {rep(cls("ab"), 0, 3000), lit(";")}, {0, 1}};
  const PartitionDfaCacheStats small = partition_dfa_cache_stats();
  const DFA first = standard(large, Settings{});
  EXPECT_EQ(standard(large, Settings{}), first);
  EXPECT_EQ(partition_dfa_cache_stats().entries, small.entries + 1);

  // A bound of a few entries evicts the least recently used ones.
  clear_partition_dfa_cache();
  const Settings tight = with_budget(16384);
  for (const Case& each : cases()) standard(each, tight);
  const PartitionDfaCacheStats bounded = partition_dfa_cache_stats();
  EXPECT_LE(bounded.bytes, 16384u);
  EXPECT_GT(bounded.entries, 0u);
  clear_partition_dfa_cache();
  EXPECT_EQ(partition_dfa_cache_stats().entries, 0u);
}

}  // namespace
}  // namespace quenlor::lexer
