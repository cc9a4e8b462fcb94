// The caches shared across a partitioned compile's terminals: the duplicate
// nested group-op cache (its decision thresholds, what counts, the layered
// prewarm against one pool thread) and the shared sub-expression DFAs (switch
// parsing, outermost selection, what is never selected, and random
// tokenizers lexing alike with the pass forced or not).
#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "language_support.h"
#include "pipeline_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

using PartitionMap = std::map<std::uint32_t, std::vector<std::uint64_t>>;

using testing::lex;
using testing::profile_of;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Two group-op nodes: an exclusion inside an intersection.
const Expr& nested_op() {
  using namespace testing;
  static const Expr op = Expr::intersect(plus(cls("ab")), Expr::exclude(star(lit("ab")), lit("ab")));
  return op;
}

// `sizes[i]` terminals in partition i, terminal t = "x" nested_op.
PartitionMap partitions_of(const std::vector<std::size_t>& sizes, std::vector<Expr>& exprs) {
  using namespace testing;
  PartitionMap out;
  for (std::uint32_t p = 0; p < sizes.size(); ++p) {
    for (std::size_t k = 0; k < sizes[p]; ++k) {
      out[p].push_back(exprs.size());
      exprs.push_back(Expr::seq({lit("x"), nested_op()}));
    }
  }
  return out;
}

TEST(SharedDuplicateGroupOps, DecisionThresholds) {
  using namespace testing;
  ScopedEnv unforced("QUENLOR_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS", std::nullopt);
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    bool built;
  };
  auto repeated = [](std::size_t count, std::size_t size) { return std::vector<std::size_t>(count, size); };
  auto joined = [](std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // nested_op holds two group-op nodes: 64 terminals hold 128, 63 hold 126.
  const Case cases[] = {
      {"63 singletons", repeated(63, 1), false},
      {"64 partitions, 48 singletons", joined(repeated(48, 1), repeated(16, 2)), true},
      {"64 partitions, 47 singletons", joined(repeated(47, 1), repeated(17, 2)), false},
      {"one partition of 64 terminals, 128 ops", {64}, true},
      {"one partition of 63 terminals, 126 ops", {63}, false},
  };
  for (const Case& c : cases) {
    std::vector<Expr> exprs;
    const PartitionMap partitions = partitions_of(c.sizes, exprs);
    EXPECT_EQ(shared_duplicate_nested_group_op_cache(exprs, partitions) != nullptr, c.built) << c.name;
  }

  // 16 versus 15 terminals holding 128 group-op nodes: eight per terminal
  // for 16, nine (135) for 15.
  auto heavy = [](std::size_t terminals, int ops_each) {
    std::vector<Expr> exprs;
    PartitionMap partitions;
    for (std::size_t t = 0; t < terminals; ++t) {
      std::vector<Expr> items;
      for (int k = 0; k < ops_each; ++k) items.push_back(Expr::intersect(plus(cls("ab")), lit("ab")));
      exprs.push_back(Expr::seq(std::move(items)));
      partitions[0].push_back(t);
    }
    // A second partition keeps the compile partitioned.
    partitions[1].push_back(exprs.size());
    exprs.push_back(lit("z"));
    return shared_duplicate_nested_group_op_cache(exprs, partitions) != nullptr;
  };
  EXPECT_TRUE(heavy(16, 8));
  EXPECT_FALSE(heavy(16, 7)) << "112 group-op nodes";
  EXPECT_FALSE(heavy(15, 9)) << "15 terminals never make a large partition";

  ScopedEnv forced("QUENLOR_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS", "0");
  std::vector<Expr> exprs;
  const PartitionMap partitions = partitions_of(repeated(63, 1), exprs);
  EXPECT_NE(shared_duplicate_nested_group_op_cache(exprs, partitions), nullptr) << "forced by presence";

  std::vector<Expr> outside = {Expr::seq({lit("x"), nested_op()})};
  EXPECT_THROW(shared_duplicate_nested_group_op_cache(outside, PartitionMap{{0, {0}}, {1, {1}}}),
               InternalInvariantViolation);
}

TEST(SharedDuplicateGroupOps, WhatCounts) {
  using namespace testing;
  ScopedEnv forced("QUENLOR_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS", "");
  const Expr op = nested_op();
  const Expr inner = *op.as<Expr::Intersect>()->intersect;  // the exclusion inside
  const Expr flat = Expr::intersect(plus(cls("ab")), star(lit("ab")));
  auto cache_for = [](const std::vector<Expr>& exprs) {
    PartitionMap partitions;
    for (std::uint64_t t = 0; t < exprs.size(); ++t) partitions[static_cast<std::uint32_t>(t)].push_back(t);
    return shared_duplicate_nested_group_op_cache(exprs, partitions);
  };

  // Top-level group ops belong to the plan: never counted, even when every
  // terminal is the same one.
  std::string err;
  err = profile_of([&] { EXPECT_EQ(cache_for({flat, flat, Expr::exclude(flat, lit("a"))}), nullptr); });
  EXPECT_TRUE(contains(err, "shared_duplicate_nested_ops partitions=3 singleton_partitions=3 duplicated=0 scan_ms="))
      << err;

  // Counted per occurrence: twice inside one terminal is a duplicate, and so
  // is what lies inside it; an operand of a top-level op is below the top.
  auto cache = cache_for({Expr::seq({op, lit("-"), op}), lit("y")});
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->duplicated(), (absl::flat_hash_set<Expr>{op, inner}));
  cache = cache_for({Expr::intersect(star(cls("ab")), op), Expr::repeat(op, 1, 2)});
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->duplicated(), (absl::flat_hash_set<Expr>{op, inner}));
  EXPECT_EQ(cache->cell_if_duplicated(lit("x")), nullptr);
}

std::vector<std::shared_ptr<const DFA>> cell_values(SharedDuplicateNestedGroupOpCache& cache) {
  std::vector<std::shared_ptr<const DFA>> out;
  for (const Expr& e : cache.duplicated_in_order()) {
    auto cell = cache.cell_if_duplicated(e);
    EXPECT_TRUE(cell->is_filled()) << e;
    out.push_back(cell->get_or_init([]() -> std::shared_ptr<const DFA> { return nullptr; }));
  }
  return out;
}

TEST(SharedDuplicateGroupOps, PrewarmsInLayers) {
  using namespace testing;
  // A − (B ∩ C) and B ∩ C both duplicated: B ∩ C fills first.
  const Expr bc = Expr::intersect(plus(cls("ab")), star(lit("ab")));
  const Expr outer = Expr::exclude(star(cls("abc")), bc);
  auto cache = std::make_shared<SharedDuplicateNestedGroupOpCache>(absl::flat_hash_set<Expr>{outer, bc});
  absl::flat_hash_set<Expr> deps;
  collect_proper_shared_dependencies(outer, cache->duplicated(), deps, true);
  EXPECT_EQ(deps, (absl::flat_hash_set<Expr>{bc}));
  deps.clear();
  collect_proper_shared_dependencies(bc, cache->duplicated(), deps, true);
  EXPECT_TRUE(deps.empty());

  const std::string err = profile_of([&] { prewarm_shared_duplicate_nested_group_ops(cache); });
  EXPECT_TRUE(contains(err, "shared_nested_prewarm entries=2 layers=2 elapsed_ms=")) << err;
  EXPECT_TRUE(cache->is_complete());
  for (const Expr& e : {outer, bc}) {
    const DFA& dfa = *cache->cell_if_duplicated(e)->get_or_init([]() -> std::shared_ptr<const DFA> { return nullptr; });
    expect_groups_match(dfa, {e}, "abc", 6);
  }
}

TEST(SharedDuplicateGroupOps, ParallelPrewarmFillsAsOneThreadDoes) {
  using namespace testing;
  // Duplicates nested three deep and side by side, over a shared operand.
  std::vector<Expr> level = {Expr::intersect(plus(cls("ab")), star(lit("ab"))),
                             Expr::exclude(star(cls("abc")), lit("ca")),
                             Expr::intersect(star(cls("bc")), Expr::seq({cls("b"), star(cls("c"))}))};
  absl::flat_hash_set<Expr> duplicated(level.begin(), level.end());
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<Expr> next;
    for (std::size_t i = 0; i < level.size(); ++i) {
      const Expr& a = level[i];
      const Expr& b = level[(i + 1) % level.size()];
      next.push_back(depth % 2 ? Expr::exclude(Expr::seq({a, star(cls("c"))}), Expr::repeat(b, 1, 2))
                               : Expr::intersect(Expr::choice({a, lit("cab")}), Expr::seq({star(cls("abc")), b})));
    }
    duplicated.insert(next.begin(), next.end());
    level = std::move(next);
  }
  auto fill = [&](int threads) {
    auto cache = std::make_shared<SharedDuplicateNestedGroupOpCache>(duplicated);
    tbb::task_arena arena(threads);
    std::string err = profile_of([&] { arena.execute([&] { prewarm_shared_duplicate_nested_group_ops(cache); }); });
    EXPECT_TRUE(contains(err, "shared_nested_prewarm entries=12 layers=4 ")) << err;
    return cell_values(*cache);
  };
  const auto one = fill(1);
  const auto many = fill(4);
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(*one[i], *many[i]) << i;
  // Each cell accepts what its own plan compile does; an intersection's cell
  // is that very DFA, an exclusion's the dense exclusion product.
  std::vector<Expr> order = std::make_shared<SharedDuplicateNestedGroupOpCache>(duplicated)->duplicated_in_order();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const DFA planned = Expr(order[i]).build().dfa;
    if (order[i].as<Expr::Exclude>()) {
      EXPECT_TRUE(same_language(*one[i], planned)) << order[i];
    } else {
      EXPECT_EQ(*one[i], planned) << order[i];
    }
  }
}

TEST(SharedDuplicateGroupOps, PartitionedCompileReadsThePrewarmedCache) {
  using namespace testing;
  ScopedEnv forced("QUENLOR_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS", "");
  const Expr op = nested_op();
  const std::vector<Expr> exprs = {Expr::seq({lit("x"), op}), Expr::choice({op, lit("c")}),
                                   Expr::exclude(star(cls("abx")), Expr::seq({lit("x"), op})), plus(cls("c"))};
  const std::vector<std::uint32_t> ids = {0, 1, 2, 3};
  DFA dfa;
  const std::string err = profile_of([&] { dfa = compile_terminal_partitions(exprs, std::nullopt, ids, nullptr, false); });
  EXPECT_TRUE(contains(err, "shared_duplicate_nested_ops partitions=4 singleton_partitions=4 duplicated=2")) << err;
  EXPECT_TRUE(contains(err, "shared_nested_prewarm entries=2 layers=2")) << err;
  expect_groups_match(dfa, exprs, "abcx", 5);
}

// ---- Shared sub-expression DFAs.

// Unsets every variable of the pass for the test's scope.
struct SubexprEnv {
  testing::ScopedEnv disable{"QUENLOR_DISABLE_SHARED_SUBEXPR_DFA_CACHE", std::nullopt};
  testing::ScopedEnv force{"QUENLOR_FORCE_SHARED_SUBEXPR_DFA_CACHE", std::nullopt};
  testing::ScopedEnv total{"QUENLOR_SHARED_SUBEXPR_MIN_TOTAL_SIZE", std::nullopt};
  testing::ScopedEnv size{"QUENLOR_SHARED_SUBEXPR_MIN_SIZE", std::nullopt};
  testing::ScopedEnv occurrences{"QUENLOR_SHARED_SUBEXPR_MIN_OCCURRENCES", std::nullopt};
};

// A sequence of `n` - 1 one-byte literals: `n` nodes.
Expr sized(std::size_t n, char byte = 'a') {
  using namespace testing;
  std::vector<Expr> items(n - 1, lit(std::string(1, byte)));
  return Expr::seq(std::move(items));
}

TEST(SharedSubexprDfas, Switches) {
  using namespace testing;
  SubexprEnv clean;
  const std::vector<Expr> small = {lit("a"), sized(3)};
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* expected;  // the scan line's tail, or nullptr for no scan
  };
  const Case cases[] = {
      {{}, nullptr},
      {{{"QUENLOR_FORCE_SHARED_SUBEXPR_DFA_CACHE", ""}},
       "forced=true total_size=4 min_total_size=40000 min_size=80 min_occurrences=12"},
      {{{"QUENLOR_FORCE_SHARED_SUBEXPR_DFA_CACHE", "0"},
        {"QUENLOR_SHARED_SUBEXPR_MIN_SIZE", "1"},
        {"QUENLOR_SHARED_SUBEXPR_MIN_OCCURRENCES", "+3"},
        {"QUENLOR_SHARED_SUBEXPR_MIN_TOTAL_SIZE", "0"}},
       "forced=true total_size=4 min_total_size=40000 min_size=80 min_occurrences=3"},
      {{{"QUENLOR_FORCE_SHARED_SUBEXPR_DFA_CACHE", ""}, {"QUENLOR_SHARED_SUBEXPR_MIN_SIZE", "abc"}}, "min_size=80 "},
      {{{"QUENLOR_FORCE_SHARED_SUBEXPR_DFA_CACHE", ""}, {"QUENLOR_SHARED_SUBEXPR_MIN_SIZE", "2"}}, "min_size=2 "},
      {{{"QUENLOR_SHARED_SUBEXPR_MIN_TOTAL_SIZE", "4"}}, "forced=false total_size=4 min_total_size=4 "},
      {{{"QUENLOR_SHARED_SUBEXPR_MIN_TOTAL_SIZE", "5"}}, nullptr},
      {{{"QUENLOR_FORCE_SHARED_SUBEXPR_DFA_CACHE", ""}, {"QUENLOR_DISABLE_SHARED_SUBEXPR_DFA_CACHE", "0"}}, nullptr},
  };
  for (const Case& c : cases) {
    test_support::ScopedEnvs set;
    for (const auto& [name, value] : c.env) set.set(name, value);
    std::optional<std::vector<Expr>> out;
    const std::string err = profile_of([&] { out = materialize_repeated_subexpression_dfas(small); });
    const std::string label = ::testing::PrintToString(c.env);
    EXPECT_FALSE(out) << label << ": nothing repeats";
    if (c.expected) {
      EXPECT_TRUE(contains(err, std::string("shared_subexpr_scan ")) && contains(err, c.expected))
          << label << "\n" << err;
    } else {
      EXPECT_FALSE(contains(err, "shared_subexpr_scan")) << label << "\n" << err;
    }
  }

  // The default minimum total size: 39,999 nodes do not run the pass, 40,000
  // do.
  EXPECT_FALSE(contains(profile_of([&] { materialize_repeated_subexpression_dfas(std::vector<Expr>{sized(39'999)}); }),
                        "shared_subexpr_scan"));
  EXPECT_TRUE(contains(profile_of([&] { materialize_repeated_subexpression_dfas(std::vector<Expr>{sized(40'000)}); }),
                       "shared_subexpr_scan forced=false total_size=40000 "));
}

TEST(SharedSubexprDfas, OutermostRepeatedOnly) {
  using namespace testing;
  SubexprEnv clean;
  ScopedEnv force("QUENLOR_FORCE_SHARED_SUBEXPR_DFA_CACHE", "");
  ScopedEnv size("QUENLOR_SHARED_SUBEXPR_MIN_SIZE", "4");
  ScopedEnv occurrences("QUENLOR_SHARED_SUBEXPR_MIN_OCCURRENCES", "3");
  // inner (5 nodes) repeats only inside outer (10 nodes), which repeats three
  // times, once as a whole terminal. The Shared node holds nothing to
  // replace.
  const Expr inner = Expr::seq({lit("a"), star(cls("ab")), lit("b")});
  const Expr outer = Expr::choice({inner, Expr::seq({lit("c"), plus(cls("c"))})});
  const std::vector<Expr> exprs = {Expr::seq({lit("x"), outer}), outer, Expr::repeat(outer, 1, 2),
                                   Expr::shared(Expr::seq({lit("c"), plus(cls("c")), star(cls("a"))})), lit("y")};
  std::optional<std::vector<Expr>> out;
  const std::string err = profile_of([&] { out = materialize_repeated_subexpression_dfas(exprs); });
  ASSERT_TRUE(out);
  EXPECT_TRUE(contains(err, "shared_subexpr_dfa_entry size=10 occurrences=3 ")) << err;
  EXPECT_TRUE(contains(err, "shared_subexpr_dfas entries=1 ")) << err;
  ASSERT_EQ(out->size(), exprs.size());
  const auto* whole = (*out)[1].as<Expr::Dfa>();
  ASSERT_NE(whole, nullptr) << (*out)[1];
  EXPECT_EQ((*out)[0].as<Expr::Seq>()->items[1].as<Expr::Dfa>()->dfa, whole->dfa);
  EXPECT_EQ((*out)[2].as<Expr::Repeat>()->expr->as<Expr::Dfa>()->dfa, whole->dfa);
  EXPECT_EQ((*out)[3].as<Expr::Shared>()->expr, exprs[3].as<Expr::Shared>()->expr) << "unchanged Shared node";
  EXPECT_EQ((*out)[4], exprs[4]);
  expect_groups_match(*whole->dfa, {outer}, "abcx", 5);

  // Group ops and large bounded repeats are never selected.
  const Expr with_op = Expr::seq({lit("a"), Expr::intersect(plus(cls("ab")), star(lit("ab")))});
  const Expr large = Expr::seq({lit("a"), Expr::repeat(cls("b"), 0, 4096)});
  const Expr below = Expr::seq({lit("a"), Expr::repeat(cls("b"), 0, 4095)});
  EXPECT_FALSE(materialize_repeated_subexpression_dfas(std::vector<Expr>{with_op, with_op, with_op}));
  EXPECT_FALSE(materialize_repeated_subexpression_dfas(std::vector<Expr>{large, large, large}));
  EXPECT_TRUE(materialize_repeated_subexpression_dfas(std::vector<Expr>{below, below, below}));
  // Two occurrences are one too few.
  EXPECT_FALSE(materialize_repeated_subexpression_dfas(std::vector<Expr>{outer, outer, lit("y")}));
}

TEST(SharedSubexprDfas, TokenizersLexAlikeWithTheSwitch) {
  using namespace testing;
  SubexprEnv clean;
  RandomExpr random(105);
  std::mt19937 rng(105);
  const auto samples = all_strings("abc", 4);
  int rewritten = 0;
  for (int round = 0; round < 60; ++round) {
    // Terminals built from a small pool of parts, so parts repeat.
    std::vector<Expr> pool;
    for (int i = 0; i < 3; ++i) pool.push_back(random(3));
    auto part = [&] { return pool[rng() % pool.size()]; };
    std::vector<Expr> exprs;
    std::vector<std::uint32_t> ids;
    for (int i = 2 + static_cast<int>(rng() % 5); i > 0; --i) {
      switch (rng() % 3) {
        case 0:
          exprs.push_back(Expr::seq({part(), part()}));
          break;
        case 1:
          exprs.push_back(Expr::choice({part(), random(1)}));
          break;
        default:
          exprs.push_back(Expr::repeat(part(), 0, 2));
      }
      ids.push_back(rng() % 3);
    }
    auto build = [&] { return exact_partitioned_tokenizer(exprs, ids); };
    const Tokenizer plain = build();
    ScopedEnv force("QUENLOR_FORCE_SHARED_SUBEXPR_DFA_CACHE", "");
    ScopedEnv size("QUENLOR_SHARED_SUBEXPR_MIN_SIZE", "2");
    ScopedEnv occurrences("QUENLOR_SHARED_SUBEXPR_MIN_OCCURRENCES", "2");
    rewritten += materialize_repeated_subexpression_dfas(exprs).has_value();
    const Tokenizer forced = build();
    for (const std::string& s : samples) {
      const auto got = lex(forced, s);
      ASSERT_EQ(lex(plain, s), got) << "round " << round << " '" << s << "'\n" << ::testing::PrintToString(exprs);
      const auto expected = reference_lexemes(exprs, s);
      ASSERT_EQ(got, expected) << "round " << round << " '" << s << "'\n" << ::testing::PrintToString(exprs);
    }
  }
  EXPECT_GT(rewritten, 30) << "the forced pass rewrites most grammars";
}

}  // namespace
}  // namespace quenlor::lexer
