#include "quenlor/terminal_dwa/sub_vocabs.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <thread>
#include <tuple>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa {
namespace {

using Ids = std::vector<vocab::TokenId>;
using test_support::ScopedEnv;

TEST(SubVocabs, OverflowBoundaries) {
  const CharTypePartitionConfig config{3, 3, 3, 3};
  struct Case {
    std::string bytes;
    std::uint32_t id;
  };
  const std::vector<Case> cases = {
      {"abc", 2},  {"abcd", 9},   {"a.b", 1},         {"a.bc", 10},
      {"\xc3\xa9", 4}, {"\xc3\xa9\xc3\xa9", 11}, {"}}]", 0}, {"}}]]", 12},
      {"123456", 3}, {"..........", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(char_type_partition_id(c.bytes, config), c.id) << c.bytes;
  EXPECT_EQ(char_type_partition_id("abcd", {}), 2u);
  EXPECT_EQ(char_type_partition_count({}), 9u);
  EXPECT_EQ(char_type_partition_count({std::nullopt, std::nullopt, 8, std::nullopt}), 10u);
  EXPECT_EQ(char_type_partition_count({std::nullopt, 20, std::nullopt, std::nullopt}), 11u);
  EXPECT_EQ(char_type_partition_count({std::nullopt, std::nullopt, std::nullopt, 32}), 12u);
  EXPECT_EQ(char_type_partition_count({16, std::nullopt, std::nullopt, std::nullopt}), 13u);
}

// A vocabulary of `n` random tokens (ids with gaps, lengths 0..24, bytes
// biased towards letters, digits, blanks and JSON punctuation).
vocab::Vocab random_vocab(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::string common = "abcxyzAZ_019 .,:{}[]\"\n+-";
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (std::size_t i = 0; i < n; ++i) {
    std::string token;
    const std::size_t len = rng() % 25;
    for (std::size_t k = 0; k < len; ++k) {
      token.push_back(rng() % 4 == 0 ? static_cast<char>(rng() % 256) : common[rng() % common.size()]);
    }
    pairs.emplace_back(static_cast<vocab::TokenId>(3 * i + rng() % 3), token);
  }
  return vocab::Vocab::create(std::move(pairs));
}

// Every token once, in the partition of its own id, ascending; byte sets
// and successor tables of the materialized sub-vocabularies recomputed.
void expect_split_matches_brute_force(const vocab::Vocab& vocab, const CharTypePartitionConfig& config,
                                      const CharTypePartitions& parts) {
  ASSERT_EQ(parts.size(), char_type_partition_count(config));
  std::vector<Ids> ids(parts.size());
  std::vector<base::U8Set> bytes(parts.size());
  std::vector<std::array<base::U8Set, 256>> successors(parts.size());
  const vocab::VocabEntries& entries = vocab.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view token = entries.bytes_at(i);
    const std::uint32_t p = char_type_partition_id(token, config);
    ids[p].push_back(entries.id_at(i));
    for (std::size_t k = 0; k < token.size(); ++k) {
      bytes[p].insert(static_cast<std::uint8_t>(token[k]));
      if (k > 0) successors[p][static_cast<std::uint8_t>(token[k - 1])].insert(static_cast<std::uint8_t>(token[k]));
    }
  }
  for (std::size_t p = 0; p < parts.size(); ++p) {
    EXPECT_EQ(parts[p].token_ids, ids[p]) << p;
    EXPECT_EQ(parts[p].bytes, bytes[p]) << p;
    const vocab::Vocab& sub = parts[p].materialize(vocab);
    ASSERT_EQ(sub.size(), ids[p].size());
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    for (vocab::TokenId id : ids[p]) pairs.emplace_back(id, std::string(*vocab.get(id)));
    EXPECT_TRUE(sub.entries() == vocab::Vocab::create(std::move(pairs)).entries()) << p;
    EXPECT_TRUE(sub.exact_only_token_ids().empty());
    const auto facts = sub.vocab_derived_cache_get_internal<VocabClassificationFacts>();
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->present_bytes, bytes[p]);
    EXPECT_TRUE(facts->successor_bytes == successors[p]) << p;
    std::vector<std::uint8_t> relevant;
    for (std::uint32_t b = 0; b < 256; ++b) {
      if (bytes[p].contains(static_cast<std::uint8_t>(b))) relevant.push_back(static_cast<std::uint8_t>(b));
    }
    EXPECT_EQ(*sub.relevant_bytes(), relevant) << p;
    // A partition given its tokens alone searches the parent and reads them.
    CharTypeSubVocabPartition searched;
    searched.token_ids = ids[p];
    searched.bytes = bytes[p];
    const vocab::Vocab& again = searched.materialize(vocab);
    EXPECT_TRUE(again.entries() == sub.entries()) << p;
    EXPECT_TRUE(again.vocab_derived_cache_get_internal<VocabClassificationFacts>()->successor_bytes == successors[p]);
    EXPECT_EQ(*again.relevant_bytes(), relevant) << p;
  }
}

TEST(SubVocabs, SplitAgainstBruteForce) {
  const vocab::Vocab handmade = vocab::Vocab::create({{0, "abcdefghij"},
                                                      {3, " true"},
                                                      {4, "12"},
                                                      {7, ","},
                                                      {9, "x"},
                                                      {12, "\xe2\x80\x94"},
                                                      {13, "}}}}}}}}}}}}}}}}}}"},
                                                      {14, ""}});
  const CharTypePartitionConfig config{4, std::nullopt, 5, 32};
  const auto parts = char_type_sub_vocab_partitions(handmade, config);
  expect_split_matches_brute_force(handmade, config, *parts);
  EXPECT_EQ((*parts)[9].token_ids, (Ids{0}));
  EXPECT_EQ((*parts)[12].token_ids, (Ids{13}));
  EXPECT_TRUE((*parts)[10].token_ids.empty());  // no p1 threshold: an empty partition

  for (const CharTypePartitionConfig& c :
       {CharTypePartitionConfig{}, CharTypePartitionConfig{16, 20, 8, 32}, CharTypePartitionConfig{2, 3, 4, 5}}) {
    const vocab::Vocab random = random_vocab(3000, 7);
    expect_split_matches_brute_force(random, c, *char_type_sub_vocab_partitions(random, c));
  }
}

TEST(SubVocabs, ParallelFoldEqualsTheSerialSplit) {
  const vocab::Vocab parallel = random_vocab(40000, 11);
  const vocab::Vocab serial = random_vocab(40000, 11);  // same tokens, its own cache
  const CharTypePartitionConfig config{16, 20, 8, 32};
  ScopedEnv on("QUENLOR_DISABLE_MACRO_PARALLELISM", std::nullopt);
  tbb::task_arena arena(4);
  const auto a = arena.execute([&] { return char_type_sub_vocab_partitions(parallel, config); });
  ScopedEnv off("QUENLOR_DISABLE_MACRO_PARALLELISM", "1");
  const auto b = char_type_sub_vocab_partitions(serial, config);
  ASSERT_EQ(a->size(), b->size());
  for (std::size_t p = 0; p < a->size(); ++p) {
    EXPECT_EQ((*a)[p].token_ids, (*b)[p].token_ids) << p;
    EXPECT_EQ((*a)[p].bytes, (*b)[p].bytes) << p;
  }
  expect_split_matches_brute_force(serial, config, *b);
}

TEST(SubVocabs, CacheIsSharedPerVocabularyAndConfiguration) {
  const vocab::Vocab vocab = vocab::Vocab::create({{1, "abc"}, {2, "12"}, {3, "{\""}, {4, "abcdefghijkl"}});
  const vocab::Vocab copy = vocab;  // copies share the cache
  ScopedEnv p2("QUENLOR_P2_LONG_TOKEN_OVERFLOW_THRESHOLD", std::nullopt);
  const auto first = build_char_type_sub_vocabs(vocab, false, false, std::nullopt);
  const auto again = build_char_type_sub_vocabs(copy, false, false, std::nullopt);
  ASSERT_EQ(first->size(), 9u);
  // The same sub-vocabulary: what one derives, the other sees.
  (*first)[2].vocab_derived_cache_set_internal<int>(std::make_shared<const int>(5));
  EXPECT_EQ((*again)[2].vocab_derived_cache_get_internal<int>(), (*first)[2].vocab_derived_cache_get_internal<int>());
  EXPECT_EQ(char_type_sub_vocab_cache(vocab)->variant_count(), 1u);
  // The automatic p2 overflow is another configuration: 10 partitions.
  const auto overflow = build_char_type_sub_vocabs(vocab, false, true, std::nullopt);
  ASSERT_EQ(overflow->size(), 10u);
  EXPECT_EQ((*overflow)[9].size(), 1u);
  EXPECT_EQ(char_type_sub_vocab_cache(copy)->variant_count(), 2u);
  EXPECT_EQ(char_type_sub_vocab_cache(vocab), char_type_sub_vocab_cache(copy));
}

TEST(SubVocabs, RacingCallersEndWithOneSplitAndOneSubVocabulary) {
  for (int round = 0; round < 20; ++round) {
    const vocab::Vocab vocab = random_vocab(500, round);
    std::vector<std::shared_ptr<const CharTypePartitions>> seen(8);
    std::vector<const vocab::VocabEntries*> tables(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      threads.emplace_back([&, t] {
        seen[t] = char_type_sub_vocab_partitions(vocab, CharTypePartitionConfig{});
        tables[t] = &(*seen[t])[2].materialize(vocab).entries();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 1; t < seen.size(); ++t) {
      EXPECT_EQ(seen[t], seen[0]);
      EXPECT_EQ(tables[t], tables[0]);
    }
    EXPECT_EQ(char_type_sub_vocab_cache(vocab)->variant_count(), 1u);
  }
}

TEST(SubVocabs, IrrelevantPartitionsShareOneEmptyVocabulary) {
  const vocab::Vocab vocab = vocab::Vocab::create({{1, "abc"}, {2, "12"}, {3, "{\""}, {5, "xy"}, {6, "7"}});
  const base::U8Set digits = base::U8Set::from_bytes("0123456789");
  const auto subs = build_char_type_sub_vocabs(vocab, false, false, digits);
  ASSERT_EQ(subs->size(), 9u);
  EXPECT_EQ((*subs)[3].size(), 2u);  // " 12"-like numbers are the only relevant partition
  (*subs)[0].vocab_derived_cache_set_internal<int>(std::make_shared<const int>(1));
  for (std::size_t p = 0; p < subs->size(); ++p) {
    if (p == 3) continue;
    EXPECT_EQ((*subs)[p].size(), 0u) << p;
    EXPECT_NE((*subs)[p].vocab_derived_cache_get_internal<int>(), nullptr) << p;
  }
  const auto parts = char_type_sub_vocab_partitions(vocab, CharTypePartitionConfig{});
  EXPECT_EQ(char_type_relevance_omitted_token_ids(*parts, digits), (Ids{3, 1, 5}));
  EXPECT_TRUE(char_type_relevance_omitted_token_ids(*parts, base::U8Set::from_bytes("a1{")).empty());

  // An empty vocabulary: with relevant bytes every entry is the one empty
  // vocabulary; without, each partition has its own.
  const vocab::Vocab empty = vocab::Vocab::create({});
  const auto skipped = build_char_type_sub_vocabs(empty, true, true, base::U8Set::all());
  ASSERT_EQ(skipped->size(), 13u);
  (*skipped)[0].vocab_derived_cache_set_internal<int>(std::make_shared<const int>(1));
  EXPECT_NE((*skipped)[12].vocab_derived_cache_get_internal<int>(), nullptr);
  const auto own = build_char_type_sub_vocabs(empty, true, true, std::nullopt);
  ASSERT_EQ(own->size(), 13u);
  (*own)[0].vocab_derived_cache_set_internal<int>(std::make_shared<const int>(1));
  EXPECT_EQ((*own)[12].vocab_derived_cache_get_internal<int>(), nullptr);
  EXPECT_EQ((*own)[12].size(), 0u);
}

TEST(SubVocabs, MaterializingATokenTheParentLacksFailsAndLeavesTheCellEmpty) {
  const vocab::Vocab parent = vocab::Vocab::create({{1, "a"}, {3, "b"}, {5, "c"}, {7, "d"}, {9, "e"}});
  // Past the last id, in a gap, before the first.
  for (const Ids& token_ids : {Ids{1, 99}, Ids{1, 3, 4, 9}, Ids{0, 1}}) {
    CharTypeSubVocabPartition partition;
    partition.token_ids = token_ids;
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_THROW(
          {
            try {
              partition.materialize(parent);
            } catch (const InternalInvariantViolation& violation) {
              EXPECT_EQ(violation.message(), "char-type partition token must exist in parent vocab");
              throw;
            }
          },
          InternalInvariantViolation);
    }
  }
}

// Sub-vocabularies filled side by side on the pool equal those filled one
// by one.
TEST(SubVocabs, ParallelMaterializingEqualsTheSerialOne) {
  const vocab::Vocab parallel = random_vocab(40000, 5);
  const vocab::Vocab serial = random_vocab(40000, 5);
  ScopedEnv on("QUENLOR_DISABLE_MACRO_PARALLELISM", std::nullopt);
  tbb::task_arena arena(4);
  const auto a = arena.execute([&] { return build_char_type_sub_vocabs(parallel, true, false, std::nullopt); });
  ScopedEnv off("QUENLOR_DISABLE_MACRO_PARALLELISM", "1");
  const auto b = build_char_type_sub_vocabs(serial, true, false, std::nullopt);
  ASSERT_EQ(a->size(), b->size());
  for (std::size_t p = 0; p < a->size(); ++p) {
    EXPECT_TRUE((*a)[p].entries() == (*b)[p].entries()) << p;
    const auto fa = (*a)[p].vocab_derived_cache_get_internal<VocabClassificationFacts>();
    const auto fb = (*b)[p].vocab_derived_cache_get_internal<VocabClassificationFacts>();
    ASSERT_TRUE(fa && fb) << p;
    EXPECT_TRUE(fa->successor_bytes == fb->successor_bytes) << p;
    EXPECT_EQ(*(*a)[p].relevant_bytes(), *(*b)[p].relevant_bytes()) << p;
  }
}

TEST(SubVocabs, SchemeSplitWithItsProfileLines) {
  std::list<ScopedEnv> defaults;
  for (const char* v : {"QUENLOR_P0_LONG_TOKEN_OVERFLOW_THRESHOLD", "QUENLOR_P1_LONG_TOKEN_OVERFLOW_THRESHOLD",
                        "QUENLOR_P2_LONG_TOKEN_OVERFLOW_THRESHOLD", "QUENLOR_P4_LONG_TOKEN_OVERFLOW_THRESHOLD",
                        "QUENLOR_P2_OVERFLOW_MIN_TOKENIZER_STATES", "QUENLOR_P2_OVERFLOW_MAX_TOKENIZER_STATES"}) {
    defaults.emplace_back(v, std::nullopt);
  }
  ScopedEnv scheme("QUENLOR_PARTITION_SCHEME", std::nullopt);
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", std::nullopt);
  const vocab::Vocab vocab = vocab::Vocab::create({{1, "abc"}, {2, "12"}, {3, "{\""}, {4, "abcdefghijkl"}});
  const base::U8Set letters = base::U8Set::from_bytes("abc");
  struct Case {
    std::uint32_t states;
    bool plan;
    std::size_t partitions;
  };
  for (const Case& c : {Case{10, false, 9}, Case{6000, false, 10}, Case{10, true, 13}}) {
    const VocabSplit split = partition_vocab(vocab, c.states, letters, c.plan, true);
    ASSERT_EQ(split.partitions->size(), c.partitions) << c.states << c.plan;
    EXPECT_EQ(split.omitted_token_ids, (Ids{3, 2})) << c.states << c.plan;
    EXPECT_EQ((*split.partitions)[c.states == 6000 ? 9 : 2].size(), c.states == 6000 ? 1u : 2u);
  }
  EXPECT_TRUE(partition_vocab(vocab, 10, letters, false, false).omitted_token_ids.empty());

  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  partition_vocab(vocab, 10, letters, false, false);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.rfind("[quenlor/profile][partition_vocab_start] scheme=char_type\n"
                        "[quenlor/profile][partition_vocab_end] partitions=9 ms=",
                        0),
            0u)
      << lines;

  ScopedEnv blank("QUENLOR_PARTITION_SCHEME", " char_type");
  ::testing::internal::CaptureStderr();
  try {
    partition_vocab(vocab, 10, letters, false, false);
    ADD_FAILURE() << "no refusal";
  } catch (const InternalInvariantViolation& violation) {
    EXPECT_EQ(violation.message(),
              "Invalid QUENLOR_PARTITION_SCHEME= char_type; expected one of: char_type, l2p_cost, auto_l2p_cost");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quenlor/profile][partition_vocab_start] scheme= char_type\n");
}

TEST(SubVocabs, FromTokenLists) {
  const vocab::Vocab parent = vocab::Vocab::create({{1, "a"}, {2, "b"}, {5, "c"}});
  const std::vector<vocab::Vocab> subs = vocab_from_token_partitions(parent, {{5, 1}, {}, {3, 2}});
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].size(), 2u);
  EXPECT_EQ(subs[0].get(5), std::optional<std::string_view>("c"));
  EXPECT_EQ(subs[1].size(), 0u);
  EXPECT_EQ(subs[2].size(), 1u);
  EXPECT_FALSE(subs[2].get(3).has_value());
}

TEST(PartitionSwitches, L2pCostCut) {
  const char* count = "QUENLOR_L2P_COST_PARTITIONS";
  for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, std::uint64_t>>{
           {std::nullopt, 10}, {"+4", 4}, {"0", 10}, {"-3", 10}, {" 4", 10}, {"abc", 10}, {"7", 7}}) {
    ScopedEnv env(count, value);
    EXPECT_EQ(PartitionSettings::read().l2p_cost_partitions, expected) << (value ? *value : "unset");
  }
  EXPECT_EQ(PartitionSettings::read().l2p_cost_fn(), L2pCostFn::Size);
  EXPECT_EQ(PartitionSettings::read().l2p_cost_objective(), L2pCostObjective::Max);
  {
    ScopedEnv env("QUENLOR_L2P_COST_FN", "size_log");
    EXPECT_EQ(PartitionSettings::read().l2p_cost_fn(), L2pCostFn::SizeLog);
  }
  {
    ScopedEnv env("QUENLOR_L2P_COST_OBJECTIVE", "sum");
    EXPECT_EQ(PartitionSettings::read().l2p_cost_objective(), L2pCostObjective::Sum);
  }
  const std::vector<std::tuple<const char*, const char*, std::string>> refusals = {
      {"QUENLOR_L2P_COST_FN", "Size",
       "Invalid QUENLOR_L2P_COST_FN=Size; expected one of: size, size_log, log_log, union_size"},
      {"QUENLOR_L2P_COST_OBJECTIVE", " max", "Invalid QUENLOR_L2P_COST_OBJECTIVE= max; expected one of: max, sum"}};
  for (const auto& [name, value, message] : refusals) {
    ScopedEnv env(name, value);
    try {
      if (std::string(name) == "QUENLOR_L2P_COST_FN") {
        (void)PartitionSettings::read().l2p_cost_fn();
      } else {
        (void)PartitionSettings::read().l2p_cost_objective();
      }
      ADD_FAILURE() << value << " accepted";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(PartitionSwitches, Scheme) {
  EXPECT_EQ(PartitionSettings::read().partition_scheme(), PartitionScheme::CharType);
  for (const auto& [value, scheme] : {std::pair{"char_type", PartitionScheme::CharType},
                                      std::pair{"l2p_cost", PartitionScheme::L2pCost},
                                      std::pair{"auto_l2p_cost", PartitionScheme::AutoL2pCost}}) {
    ScopedEnv env("QUENLOR_PARTITION_SCHEME", value);
    EXPECT_EQ(PartitionSettings::read().partition_scheme(), scheme) << value;
  }
  const std::vector<std::pair<const char*, std::string>> refusals = {
      {" char_type", "Invalid QUENLOR_PARTITION_SCHEME= char_type; expected one of: char_type, l2p_cost, auto_l2p_cost"},
      {"CHAR_TYPE", "Invalid QUENLOR_PARTITION_SCHEME=CHAR_TYPE; expected one of: char_type, l2p_cost, auto_l2p_cost"},
      {"L2P_COST", "Invalid QUENLOR_PARTITION_SCHEME=L2P_COST; expected one of: char_type, l2p_cost, auto_l2p_cost"}};
  for (const auto& [value, message] : refusals) {
    ScopedEnv env("QUENLOR_PARTITION_SCHEME", value);
    try {
      (void)PartitionSettings::read().partition_scheme();
      ADD_FAILURE() << value << " accepted";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa
