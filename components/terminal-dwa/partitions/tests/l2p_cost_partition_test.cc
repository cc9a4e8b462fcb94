#include "quenlor/terminal_dwa/l2p_cost_partition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <random>
#include <string>

#include "family_check.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/sub_vocabs.h"

namespace quenlor::terminal_dwa {
namespace {

using base::BitSet;
using base::U8Set;
using test_support::ScopedEnv;

// Terminal t begins with the bytes of first[t] and ends with those of last[t].
SharedClassifyBytesets byte_sets(const std::vector<std::string>& first, const std::vector<std::string>& last) {
  SharedClassifyBytesets out;
  out.num_terminals = static_cast<std::uint32_t>(first.size());
  for (std::size_t t = 0; t < first.size(); ++t) {
    out.terminal_first_bytes.push_back(U8Set::from_bytes(first[t]));
    out.terminal_last_bytes.push_back(U8Set::from_bytes(last[t]));
  }
  return out;
}

vocab::Vocab vocab_of(const std::vector<std::string>& tokens) {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (std::size_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(static_cast<vocab::TokenId>(i), tokens[i]);
  return vocab::Vocab::create(std::move(pairs));
}

std::vector<std::uint32_t> members(const BitSet& set) { return set.to_u32_vec(); }

// Every token's set against the definition: t1 ends at one of its bytes,
// t2 begins at one, and t2 may follow t1; over one-word and wide terminal
// domains.
TEST(L2pCostPartition, TokenSetsMatchTheDefinition) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t T = round < 30 ? 1 + rng() % 9 : 65 + rng() % 70;
    std::vector<std::string> first(T), last(T);
    for (std::uint32_t t = 0; t < T; ++t) {
      for (char c = 'a'; c <= 'f'; ++c) {
        if (rng() % 4 == 0) first[t] += c;
        if (rng() % 4 == 0) last[t] += c;
      }
    }
    DisallowedFollows disallowed;
    for (std::uint32_t t = 0; t < T; ++t) {
      if (rng() % 2 != 0) continue;
      BitSet row(T);
      for (std::uint32_t u = 0; u < T; ++u) {
        if (rng() % 2 == 0) row.set(u);
      }
      disallowed.emplace(t, row);  // possibly empty: restricts nothing
    }
    std::vector<std::string> tokens = {""};
    for (int i = 0; i < 40; ++i) {
      std::string token;
      for (std::uint32_t n = 1 + rng() % 4; n > 0; --n) token += static_cast<char>('a' + rng() % 7);
      tokens.push_back(token);
    }
    const vocab::Vocab vocab = vocab_of(tokens);
    const SharedClassifyBytesets sets = byte_sets(first, last);
    const L2pCostPartition cut = partition_vocab_by_l2p_cost_with_token_map(
        vocab, sets, disallowed, T, 3, L2pCostFn::Size, L2pCostObjective::Max);
    ASSERT_TRUE(cut.token_map);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      BitSet expected(T);
      for (std::uint32_t t1 = 0; t1 < T; ++t1) {
        for (std::uint32_t t2 = 0; t2 < T; ++t2) {
          bool ends = false, starts = false;
          for (char c : tokens[i]) {
            ends |= last[t1].find(c) != std::string::npos;
            starts |= first[t2].find(c) != std::string::npos;
          }
          const auto row = disallowed.find(t1);
          if (ends && starts && (row == disallowed.end() || !row->second.contains(t2))) {
            expected.set(t1);
            expected.set(t2);
          }
        }
      }
      const BitSet* got = cut.token_map->find(static_cast<vocab::TokenId>(i));
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, expected) << "round " << round << " token '" << tokens[i] << "'";
    }
    EXPECT_EQ(cut.token_map->find(static_cast<vocab::TokenId>(tokens.size())), nullptr);
  }
}

// Three terminals, each beginning and ending with its own letter: "ab" has
// {0, 1}, "a" and "aa" have {0}, "x" has nothing.
struct Letters {
  SharedClassifyBytesets sets = byte_sets({"a", "b", "c"}, {"a", "b", "c"});
  DisallowedFollows none;
};

TEST(L2pCostPartition, CountsAndTrailingEmptyBuckets) {
  Letters f;
  const vocab::Vocab vocab = vocab_of({"a", "ab", "x", "aa"});
  // k = 0 is one bucket: groups by weight, the weightless group last.
  const L2pCostPartition one = partition_vocab_by_l2p_cost(vocab, f.sets, f.none, 3, 0, L2pCostFn::Size,
                                                           L2pCostObjective::Max);
  ASSERT_EQ(one.partitions.size(), 1u);
  EXPECT_EQ(one.partitions[0], (std::vector<vocab::TokenId>{1, 0, 3, 2}));
  EXPECT_FALSE(one.token_map);
  // Ten buckets for three groups kept apart: the rest are empty, cost 0
  // and sort last.
  const L2pCostPartition ten = partition_vocab_by_l2p_cost(vocab, f.sets, f.none, 3, 10, L2pCostFn::UnionSize,
                                                           L2pCostObjective::Sum);
  ASSERT_EQ(ten.partitions.size(), 10u);
  EXPECT_EQ(ten.partitions[0], (std::vector<vocab::TokenId>{0, 3}));
  for (std::size_t i = 0; i < 10; ++i) {
    const bool empty = ten.partitions[i].empty();
    EXPECT_EQ(empty, i >= 3) << i;
    if (empty) {
      EXPECT_EQ(ten.estimated_costs[i], 0.0);
      EXPECT_EQ(ten.estimated_l2p_terminals[i], 0u);
    }
  }
}

TEST(L2pCostPartition, CostFunctions) {
  const std::vector<std::tuple<L2pCostFn, std::uint64_t, std::uint64_t, double>> cases = {
      {L2pCostFn::Size, 3, 4, 12.0},           {L2pCostFn::Size, 0, 4, 0.0},
      {L2pCostFn::SizeLog, 3, 1, 0.0},         {L2pCostFn::SizeLog, 3, 4, 3 * std::log(4.0)},
      {L2pCostFn::LogLog, 1, 9, 0.0},          {L2pCostFn::LogLog, 2, 3, std::log(2.0) * std::log(3.0)},
      {L2pCostFn::UnionSize, 5, 2, 10.0},      {L2pCostFn::UnionSize, 5, 0, 0.0}};
  for (const auto& [fn, c, n, cost] : cases) {
    EXPECT_DOUBLE_EQ(l2p_bucket_cost(fn, c, n), cost) << l2p_cost_fn_name(fn) << " " << c << " " << n;
  }
  EXPECT_EQ(l2p_objective(L2pCostObjective::Max, {}), 0.0);
  const std::vector<double> costs = {1.5, 4.0, 2.5};
  EXPECT_EQ(l2p_objective(L2pCostObjective::Max, costs), 4.0);
  EXPECT_EQ(l2p_objective(L2pCostObjective::Sum, costs), 8.0);
}

// Under size a group sharing no terminal with a bucket zeroes its cost,
// under union_size the same group would raise it. Under size_log both
// one-token buckets cost 0 and so does the shared one: the smaller common
// set decides.
TEST(L2pCostPartition, PlacementFollowsTheCostFunction) {
  Letters f;
  const vocab::Vocab vocab = vocab_of({"ab", "c"});
  const L2pCostPartition size = partition_vocab_by_l2p_cost(vocab, f.sets, f.none, 3, 2, L2pCostFn::Size,
                                                            L2pCostObjective::Max);
  EXPECT_EQ(size.partitions[0], (std::vector<vocab::TokenId>{0, 1}));
  EXPECT_EQ(size.estimated_costs[0], 0.0);  // common set {0, 1} ∩ {2} is empty
  EXPECT_TRUE(size.partitions[1].empty());
  const L2pCostPartition unions = partition_vocab_by_l2p_cost(vocab, f.sets, f.none, 3, 2, L2pCostFn::UnionSize,
                                                              L2pCostObjective::Max);
  EXPECT_EQ(unions.partitions, (std::vector<std::vector<vocab::TokenId>>{{0}, {1}}));
  EXPECT_EQ(unions.estimated_costs, (std::vector<double>{2.0, 1.0}));
  const L2pCostPartition logs = partition_vocab_by_l2p_cost(vocab, f.sets, f.none, 3, 2, L2pCostFn::SizeLog,
                                                            L2pCostObjective::Sum);
  EXPECT_EQ(logs.partitions, (std::vector<std::vector<vocab::TokenId>>{{0, 1}, {}}));
  EXPECT_EQ(logs.estimated_costs, (std::vector<double>{0.0, 0.0}));
}

// Under max, buckets of equal objective go by their own cost: with a
// dominating first bucket, the third group picks the empty bucket (cost 1)
// over the one it would share (cost 4); a full tie picks the lower bucket.
TEST(L2pCostPartition, TieOrder) {
  // Terminal t begins and ends with letter 'a' + t.
  const SharedClassifyBytesets sets = byte_sets({"a", "b", "c", "d", "e"}, {"a", "b", "c", "d", "e"});
  const DisallowedFollows none;
  // "abc" x4 = {0,1,2} weight 12; "d" = {3}; "e" = {4}.
  const vocab::Vocab vocab = vocab_of({"abc", "cab", "bca", "acb", "d", "e"});
  const L2pCostPartition cut =
      partition_vocab_by_l2p_cost(vocab, sets, none, 5, 3, L2pCostFn::UnionSize, L2pCostObjective::Max);
  EXPECT_EQ(cut.partitions, (std::vector<std::vector<vocab::TokenId>>{{0, 1, 2, 3}, {4}, {5}}));
  EXPECT_EQ(cut.estimated_costs, (std::vector<double>{12.0, 1.0, 1.0}));
  // "a" and "b" fill two buckets; "c" scores the same in both (union 2,
  // two tokens, nothing in common) and takes the lower one.
  const vocab::Vocab three = vocab_of({"a", "b", "c"});
  const L2pCostPartition tie =
      partition_vocab_by_l2p_cost(three, sets, none, 5, 2, L2pCostFn::UnionSize, L2pCostObjective::Max);
  EXPECT_EQ(tie.partitions, (std::vector<std::vector<vocab::TokenId>>{{0, 2}, {1}}));
}

// Scoring the cut with its own token map gives its own numbers, for every
// cost function, objective and bucket count; tokens the map lacks count in
// a partition's size only.
TEST(L2pCostPartition, EstimateReproducesThePartitioning) {
  std::mt19937 rng(11);
  const std::vector<std::string> letters = {"ab", "bc", "cd", "de", "ea", "f", "ga"};
  const SharedClassifyBytesets sets = byte_sets(letters, {"b", "c", "d", "e", "a", "f", "a"});
  DisallowedFollows disallowed;
  disallowed.emplace(0, BitSet::from_sparse_u32(7, std::vector<std::uint32_t>{1, 2}));
  std::vector<std::string> tokens;
  for (int i = 0; i < 120; ++i) {
    std::string token;
    for (std::uint32_t n = 1 + rng() % 5; n > 0; --n) token += static_cast<char>('a' + rng() % 8);
    tokens.push_back(token);
  }
  const vocab::Vocab vocab = vocab_of(tokens);
  for (L2pCostFn fn : {L2pCostFn::Size, L2pCostFn::SizeLog, L2pCostFn::LogLog, L2pCostFn::UnionSize}) {
    for (L2pCostObjective objective : {L2pCostObjective::Max, L2pCostObjective::Sum}) {
      for (std::uint64_t k : {0, 1, 4, 10}) {
        const L2pCostPartition cut =
            partition_vocab_by_l2p_cost_with_token_map(vocab, sets, disallowed, 7, k, fn, objective);
        const std::string where = std::string(l2p_cost_fn_name(fn)) + " " + l2p_cost_objective_name(objective) +
                                  " k=" + std::to_string(k);
        ASSERT_EQ(cut.partitions.size(), std::max<std::uint64_t>(k, 1)) << where;
        std::vector<vocab::TokenId> all;
        for (std::size_t i = 0; i < cut.partitions.size(); ++i) {
          all.insert(all.end(), cut.partitions[i].begin(), cut.partitions[i].end());
          if (i > 0) EXPECT_GE(cut.partitions[i - 1].size(), cut.partitions[i].size()) << where;
        }
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all.size(), tokens.size()) << where;
        EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << where;
        const L2pObjectiveEstimate estimate =
            estimate_l2p_objective_for_token_partitions(cut.partitions, *cut.token_map, fn, objective);
        EXPECT_EQ(estimate.estimated_costs, cut.estimated_costs) << where;
        EXPECT_EQ(estimate.estimated_l2p_terminals, cut.estimated_l2p_terminals) << where;
        EXPECT_EQ(estimate.objective_score, cut.objective_score) << where;
      }
    }
  }
  // A token the map does not hold: passed over, but counted.
  const L2pCostPartition cut =
      partition_vocab_by_l2p_cost_with_token_map(vocab, sets, disallowed, 7, 1, L2pCostFn::Size, L2pCostObjective::Sum);
  const std::vector<std::vector<vocab::TokenId>> lists = {{0, 999}, {999}, {}};
  const L2pObjectiveEstimate estimate =
      estimate_l2p_objective_for_token_partitions(lists, *cut.token_map, L2pCostFn::Size, L2pCostObjective::Sum);
  const std::uint64_t c = cut.token_map->find(0)->count_ones();
  EXPECT_EQ(estimate.estimated_costs, (std::vector<double>{l2p_bucket_cost(L2pCostFn::Size, c, 2), 0.0, 0.0}));
  EXPECT_EQ(estimate.estimated_l2p_terminals, (std::vector<std::uint64_t>{c, 0, 0}));
}

TEST(L2pCostPartition, PartitionCountLimit) {
  Letters f;
  const vocab::Vocab vocab = vocab_of({"a"});
  ScopedEnv limit("QUENLOR_L2P_COST_MAX_PARTITIONS", "4");
  EXPECT_EQ(partition_vocab_by_l2p_cost(vocab, f.sets, f.none, 3, 4, L2pCostFn::Size, L2pCostObjective::Max)
                .partitions.size(),
            4u);
  try {
    partition_vocab_by_l2p_cost(vocab, f.sets, f.none, 3, 5, L2pCostFn::Size, L2pCostObjective::Max);
    ADD_FAILURE() << "5 buckets accepted";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_NE(std::string(e.what()).find("QUENLOR_L2P_COST_MAX_PARTITIONS=4"), std::string::npos) << e.what();
  }
}

// The cost schemes of the vocabulary cut. Terminal t of twelve begins and
// ends with letter 'a' + t, so a token's set is the terminals of its letters.
struct SchemeCut {
  SharedClassifyBytesets sets;
  DisallowedFollows none;
  std::list<ScopedEnv> env;
  explicit SchemeCut(const char* scheme) {
    std::vector<std::string> letters;
    for (char c = 'a'; c < 'a' + 12; ++c) letters.emplace_back(1, c);
    sets = byte_sets(letters, letters);
    for (const char* v : {"QUENLOR_L2P_COST_PARTITIONS", "QUENLOR_L2P_COST_OBJECTIVE", "QUENLOR_PROFILE_COMPILE_SUMMARY",
                          "QUENLOR_L2P_AUTO_MIN_GRAMMAR_TERMINALS", "QUENLOR_L2P_AUTO_SECOND_LARGEST_LIMIT",
                          "QUENLOR_L2P_AUTO_MAX_ESTIMATED_L2P_TERMINALS", "QUENLOR_L2P_AUTO_MIN_ESTIMATED_L2P_TERMINALS",
                          "QUENLOR_DEBUG_SCOPED_FORCE_FULL_VOCAB"}) {
      env.emplace_back(v, std::nullopt);
    }
    env.emplace_back("QUENLOR_PARTITION_SCHEME", scheme);
    env.emplace_back("QUENLOR_L2P_COST_FN", "union_size");
    env.emplace_back("QUENLOR_PROFILE_COMPILE", "");
  }
  // The cut's sizes and its cost line.
  std::pair<std::vector<std::size_t>, std::string> cut(const std::vector<std::string>& tokens,
                                                        std::uint32_t terminals = 12, bool scoped = false) const {
    const vocab::Vocab vocab = vocab_of(tokens);
    ::testing::internal::CaptureStderr();
    const VocabSplit split =
        partition_vocab(vocab, 10, U8Set(), false, false, CostCutInputs{&sets, &none, terminals}, scoped);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    std::vector<std::size_t> sizes;
    for (const vocab::Vocab& part : *split.partitions) sizes.push_back(part.size());
    EXPECT_FALSE(split.char_type_scheme);
    const std::size_t at = lines.find("\n[quenlor/profile][") + 1;
    return {sizes, lines.substr(at, lines.find('\n', at) - at)};
  }
};

TEST(L2pCostScheme, CostCutWithItsLine) {
  SchemeCut f("l2p_cost");
  ScopedEnv k("QUENLOR_L2P_COST_PARTITIONS", "3");
  const auto [sizes, line] = f.cut({"abcdef", "ghijkl"});
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 0}));
  EXPECT_EQ(line,
            "[quenlor/profile][l2p_cost_partitioning] cost_fn=union_size objective=max partitions=3 "
            "estimated_costs=[6.0, 6.0, 0.0] estimated_l2p_terminals=[6, 6, 0] objective_score=6.000");
  // A scoped cut is the whole vocabulary under the debug switch only.
  EXPECT_EQ(f.cut({"abcdef", "ghijkl"}, 12, true).first.size(), 3u);
  ScopedEnv full("QUENLOR_DEBUG_SCOPED_FORCE_FULL_VOCAB", "");
  EXPECT_EQ(f.cut({"abcdef", "ghijkl"}).first.size(), 3u);
  EXPECT_EQ(f.cut({"abcdef", "ghijkl"}, 12, true).first, (std::vector<std::size_t>{2}));
}

// The automatic choice: the cost cut of "abcdef" and "ghijkl" keeps them
// apart (score 6) where the letters cell holds both (union 12 x 2 = 24).
TEST(L2pCostScheme, AutomaticChoice) {
  SchemeCut f("auto_l2p_cost");
  const std::vector<std::size_t> cells = {0, 0, 2, 0, 0, 0, 0, 0, 0};
  struct Case {
    std::vector<std::string> tokens;
    std::uint32_t terminals;
    bool l2p;
    std::string part;  // a piece of the auto line
  };
  const std::vector<Case> cases = {
      {{"abcdef", "ghijkl"}, 12, true,
       "l2p_score=6.000 char_score=24.000 second_largest=1 second_largest_limit=12000 disallowed_follows_len=0 "
       "max_estimated_l2p_terminals=6 min_estimated_l2p_terminals_limit=6 max_estimated_l2p_terminals_limit=7 "
       "char_partition_sizes=[0, 0, 2, 0, 0, 0, 0, 0, 0] chosen=l2p_cost l2p_sizes=[1, 1, 0, 0, 0, 0, 0, 0, 0, 0] "
       "l2p_costs=[6.0, 6.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0] "
       "char_costs=[0.0, 0.0, 24.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0] "
       "l2p_l2p_terminals=[6, 6, 0, 0, 0, 0, 0, 0, 0, 0] char_l2p_terminals=[0, 0, 0, 0, 0, 0, 0, 0, 0]"},
      {{"abcdef", "ghijkl"}, 11, false,
       "grammar_terminals=11 disallowed_follows_len=0 min_grammar_terminals_limit=12 "
       "char_partition_sizes=[0, 0, 2, 0, 0, 0, 0, 0, 0] chosen=char_type reason=low_grammar_terminal_count"},
      // Largest estimated set 5, then 8: outside [6, 7], nothing scored.
      {{"abcde"}, 12, false, "char_score=inf second_largest=0"},
      {{"abcdefgh"}, 12, false, "char_score=inf second_largest=0"},
      // One token: both cuts score 6, and a tie keeps the cells.
      {{"abcdef"}, 12, false, "l2p_score=6.000 char_score=6.000"},
  };
  for (const Case& c : cases) {
    const auto [sizes, line] = f.cut(c.tokens, c.terminals);
    EXPECT_EQ(line.rfind("[quenlor/profile][auto_l2p_partition] cost_fn=union_size objective=max l2p_partitions=10 ",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find(c.part), std::string::npos) << line;
    EXPECT_NE(line.find(c.l2p ? "chosen=l2p_cost" : "chosen=char_type"), std::string::npos) << line;
    if (c.l2p) {
      EXPECT_EQ(sizes.size(), 10u);
    } else {
      std::vector<std::size_t> expected(9, 0);
      expected[2] = c.tokens.size();
      EXPECT_EQ(sizes, expected) << line;
    }
  }
  // A second-largest limit of 0 is the default, and 1 still admits the cut;
  // a minimum of 0 is kept.
  for (const char* limit : {"0", "1"}) {
    ScopedEnv second("QUENLOR_L2P_AUTO_SECOND_LARGEST_LIMIT", limit);
    const std::string line = f.cut({"abcdef", "ghijkl"}).second;
    EXPECT_NE(line.find(std::string("second_largest_limit=") + (limit[0] == '0' ? "12000" : "1") + " "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("chosen=l2p_cost"), std::string::npos) << line;
  }
  ScopedEnv min("QUENLOR_L2P_AUTO_MIN_ESTIMATED_L2P_TERMINALS", "0");
  EXPECT_NE(f.cut({"abcde"}).second.find("min_estimated_l2p_terminals_limit=0 "), std::string::npos);
}

// The whole family build under every cost scheme and the speculative road:
// the families hold exactly the brute-force readings, as under the
// character-type cut.
TEST(L2pCostScheme, FamiliesHoldTheReadingsUnderEveryScheme) {
  using namespace quenlor::terminal_dwa::testing;
  std::vector<std::vector<std::pair<const char*, const char*>>> roads = {{{"QUENLOR_PARTITION_SCHEME", "char_type"}}};
  for (const char* fn : {"size", "size_log", "log_log", "union_size"}) {
    for (const char* objective : {"max", "sum"}) {
      for (const char* k : {"0", "1", "10"}) {
        roads.push_back({{"QUENLOR_PARTITION_SCHEME", "l2p_cost"},
                         {"QUENLOR_L2P_COST_FN", fn},
                         {"QUENLOR_L2P_COST_OBJECTIVE", objective},
                         {"QUENLOR_L2P_COST_PARTITIONS", k}});
      }
    }
  }
  roads.push_back({{"QUENLOR_PARTITION_SCHEME", "auto_l2p_cost"}});
  roads.push_back({{"QUENLOR_PARTITION_SCHEME", "auto_l2p_cost"},
                   {"QUENLOR_L2P_AUTO_MIN_GRAMMAR_TERMINALS", "0"},
                   {"QUENLOR_L2P_AUTO_MIN_ESTIMATED_L2P_TERMINALS", "0"},
                   {"QUENLOR_L2P_AUTO_MAX_ESTIMATED_L2P_TERMINALS", "1000"},
                   {"QUENLOR_L2P_COST_FN", "union_size"}});
  roads.push_back({{"QUENLOR_SPECULATIVE_P2_L2P", "1"}, {"QUENLOR_SPECULATIVE_P2_STRICT_REFERENCE", "1"}});
  const std::vector<FamilyCase> cases = random_family_cases(24);
  for (const auto& road : roads) {
    std::list<ScopedEnv> env;
    std::string name;
    for (const auto& [variable, value] : road) {
      env.emplace_back(variable, value);
      name += std::string(variable) + "=" + value + " ";
    }
    std::size_t strict_lines = 0;  // speculative p2 builds checked against the plain one
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const FamilyCase& c = cases[i];
      const FamilyFixture fx(c.exprs, c.epsilon, c.vocab, c.disallowed, c.ignore, c.one_use);
      std::string lines;
      ::testing::internal::CaptureStderr();
      const TerminalDwaFamilies families = build_terminal_dwa_families_with_precomputed_global_max_length(fx.inputs());
      lines = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(families_language(families) == c.visible_readings(fx)) << name << "case " << i;
      for (std::size_t at = lines.find("differs=false"); at != std::string::npos; at = lines.find("differs=false", at + 1)) {
        ++strict_lines;
      }
    }
    if (name.find("SPECULATIVE") != std::string::npos) EXPECT_GT(strict_lines, 0u);
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa
