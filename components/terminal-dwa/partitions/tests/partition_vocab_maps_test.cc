#include "quenlor/terminal_dwa/partition_vocab_maps.h"

#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include "family_check.h"
#include "quenlor/terminal_dwa/partition_vocab_equivalence.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa {
namespace {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using lexer::Expr;
using test_support::ScopedEnv;
using Classes = std::vector<std::vector<std::uint32_t>>;

ManyToOneIdMap classes_only(Classes classes) {
  ManyToOneIdMap map;
  for (const auto& members : classes) map.representative_original_ids.push_back(members.front());
  map.internal_to_originals = std::move(classes);
  return map;
}

TEST(PartitionVocabMaps, RefinementAndOnePartLeftovers) {
  using namespace quenlor::terminal_dwa::testing;
  // Tokens 0..5; a token's signature is its class per map.
  const vocab::Vocab vocab = vocab_of_tokens({"a", "b", "c", "x", "y", "z"});
  struct Case {
    const char* name;
    std::vector<Classes> maps;
    Classes expected;
  };
  const Case cases[] = {
      // Equal in both maps, split by the second, and the tokens neither
      // map holds in one class of their own, numbered by first token.
      {"two", {{{0, 1, 2}}, {{1, 2}, {0}}}, {{0}, {1, 2}, {3, 4, 5}}},
      {"uncovered first", {{{4, 5}}, {{5}}}, {{0, 1, 2, 3}, {4}, {5}}},
      {"three", {{{0, 1, 2, 3, 4, 5}}, {{0, 1, 2, 3}}, {{2, 3}}}, {{0, 1}, {2, 3}, {4, 5}}},
  };
  for (const Case& c : cases) {
    std::vector<ManyToOneIdMap> maps;
    for (const Classes& classes : c.maps) maps.push_back(classes_only(classes));
    std::vector<const ManyToOneIdMap*> views;
    for (const ManyToOneIdMap& map : maps) views.push_back(&map);
    const ManyToOneIdMap got = refine_partition_maps_map_only(vocab, views);
    EXPECT_EQ(got.internal_to_originals, c.expected) << c.name;
    std::vector<std::uint32_t> firsts;
    for (const auto& members : c.expected) firsts.push_back(members.front());
    EXPECT_EQ(got.representative_original_ids, firsts) << c.name;
    EXPECT_TRUE(got.original_to_internal.empty()) << c.name;
  }

  // One part: its map as it is, plus one class of the tokens it leaves out
  // (forward table included when the part has one).
  PartitionTerminalDwas parts;
  parts.l2p.emplace();
  parts.l2p->id_map.vocab_tokens =
      ManyToOneIdMap::from_original_to_internal_allowing_unmapped({1, kUnmapped, 0, kUnmapped, 1, kUnmapped}, 2);
  const std::optional<ManyToOneIdMap> one = partition_parts_vocab_map(vocab, parts);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->internal_to_originals, (Classes{{2}, {0, 4}, {1, 3, 5}}));
  EXPECT_EQ(one->representative_original_ids, (std::vector<std::uint32_t>{2, 0, 1}));
  EXPECT_EQ(one->original_to_internal, (std::vector<std::uint32_t>{1, 2, 0, 2, 1, 2}));
  EXPECT_FALSE(partition_parts_vocab_map(vocab, PartitionTerminalDwas{}));
}

// The equivalence road's refinement of full maps: a covering map refined by
// singletons (singletons first inside each class), two disjoint maps listed
// one after the other, and the generic refinement under its switch, where
// a token no map holds stays alone.
TEST(PartitionVocabMaps, FullMapRefinement) {
  using namespace quenlor::terminal_dwa::testing;
  const vocab::Vocab vocab = vocab_of_tokens({"a", "b", "c", "x", "y", "z"});
  const ManyToOneIdMap l1 = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 0, 1, 0, 1}, 2);
  const ManyToOneIdMap boundary =
      ManyToOneIdMap::from_original_to_internal_allowing_unmapped({kUnmapped, kUnmapped, 0, 1}, 2);
  const ManyToOneIdMap left = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0, 1}, 2);
  const ManyToOneIdMap right =
      ManyToOneIdMap::from_original_to_internal_allowing_unmapped({kUnmapped, kUnmapped, kUnmapped, 0, kUnmapped, 0}, 1);
  struct Case {
    const char* name;
    std::vector<const ManyToOneIdMap*> maps;
    const char* generic;
    Classes expected;
  };
  for (const Case& c : std::vector<Case>{
           {"singletons", {&l1, &boundary}, nullptr, {{2}, {0, 4}, {3}, {1, 5}}},
           {"singletons first map", {&boundary, &l1}, nullptr, {{2}, {0, 4}, {3}, {1, 5}}},
           {"generic", {&l1, &boundary}, " 1 ", {{0, 4}, {1, 5}, {2}, {3}}},
           {"disjoint", {&left, &right}, nullptr, {{0, 1}, {2}, {3, 5}, {4}}},
           {"disjoint generic", {&left, &right}, "", {{0, 1}, {2}, {3, 5}, {4}}},
           {"switch off", {&left, &right}, "FALSE", {{0, 1}, {2}, {3, 5}, {4}}},
           {"none", {}, nullptr, {{0}, {1}, {2}, {3}, {4}, {5}}},
       }) {
    std::optional<ScopedEnv> generic;
    if (c.generic != nullptr) generic.emplace("QUENLOR_VOCAB_PARTITION_GENERIC_REFINE", c.generic);
    const ManyToOneIdMap got =
        common_refine_partition_maps(vocab, c.maps, PartitionSettings::read().vocab_partition_generic_refine);
    EXPECT_EQ(got.internal_to_originals, c.expected) << c.name;
    for (std::uint32_t k = 0; k < got.internal_to_originals.size(); ++k) {
      EXPECT_EQ(got.representative_original_ids[k], got.internal_to_originals[k].front()) << c.name;
      for (std::uint32_t id : got.internal_to_originals[k]) EXPECT_EQ(got.original_to_internal[id], k) << c.name;
    }
  }
}

// Random grammars (ignore terminals, disallowed pairs, epsilon tokenizers)
// and one-terminal grammars of the single-terminal road, on one and four
// threads: the id-map-only families put every token in exactly one class,
// members of a class read the same visible words from every tokenizer state
// (the brute-force readings), the result does not depend on the schedule,
// and tokens do merge.
TEST(PartitionVocabMaps, IdMapOnlyClassesAgreeWithTheReadings) {
  using namespace quenlor::terminal_dwa::testing;
  std::vector<FamilyCase> cases = random_family_cases(40);
  cases.push_back({{Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 1, 3)}, std::nullopt, {}, true, true,
                   random_token_vocab(41, 40)});
  cases.push_back({{Expr::u8seq("ab;")}, std::nullopt, {}, true, false, random_token_vocab(42, 40)});
  std::map<std::string, std::size_t> merged;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const FamilyCase& k = cases[c];
    const FamilyFixture fx(k.exprs, k.epsilon, k.vocab, k.disallowed, k.ignore, k.one_use);
    // Per token, per raw state, the visible words it reads.
    std::map<std::uint32_t, std::map<std::uint32_t, std::set<Word>>> reads;
    for (const auto& [word, pairs] : k.visible_readings(fx)) {
      if (k.one_use && word.size() != 1) continue;  // the grammar never takes two lexemes
      for (const auto& [state, token] : pairs) reads[token][state].insert(word);
    }
    // The id-map-only road, and the equivalence road with its boundary
    // analysis on every partition and with its default (boundary tokens
    // alone below 1,024 of them).
    for (const char* road : {"map-only", "equivalence, exact", "equivalence"}) {
    const bool equivalence = road[0] == 'e';
    std::optional<ScopedEnv> exact;
    if (road == std::string("equivalence, exact")) exact.emplace("QUENLOR_VOCAB_PARTITION_EXACT_L2P", "1");
    std::optional<Classes> reference;
    for (bool serial : {false, true}) {
      for (int threads : {1, 4}) {
        const std::string where = "case " + std::to_string(c) + " " + road + (serial ? " serial" : "") +
                                  " threads " + std::to_string(threads);
        std::optional<ScopedEnv> sequential;
        if (serial) sequential.emplace("QUENLOR_DISABLE_MACRO_PARALLELISM", "1");
        FamilyBuildInputs in = fx.inputs();
        in.id_map_only = true;
        tbb::task_arena arena(threads);
        Classes classes;
        if (equivalence) {
          const ManyToOneIdMap map = arena.execute([&] { return build_vocab_equivalence_partition(in); });
          for (vocab::TokenId id : k.vocab.entries().ids()) {
            ASSERT_LT(id, map.original_to_internal.size()) << where;
            const std::vector<std::uint32_t>& members = map.internal_to_originals[map.original_to_internal[id]];
            EXPECT_TRUE(std::binary_search(members.begin(), members.end(), id)) << where;
          }
          classes = map.internal_to_originals;
        } else {
          const TerminalDwaFamilies families =
              arena.execute([&] { return build_terminal_dwa_families_with_precomputed_global_max_length(in); });
          ASSERT_TRUE(families.l1) << where;
          EXPECT_FALSE(families.l2p) << where;
          ASSERT_NE(families.l1->artifact.as_dwa(), nullptr) << where;
          EXPECT_EQ(families.l1->artifact.as_dwa()->states.size(), 1u) << where;
          classes = families.l1->id_map.vocab_tokens.internal_to_originals;
        }
        if (reference) {
          EXPECT_EQ(classes, *reference) << where;
          continue;
        }
        reference = classes;
        std::map<std::uint32_t, std::size_t> seen;
        for (const auto& members : classes) {
          ASSERT_FALSE(members.empty()) << where;
          for (std::uint32_t t : members) {
            ++seen[t];
            EXPECT_EQ(reads[t], reads[members.front()]) << where << " tokens " << members.front() << ", " << t;
          }
        }
        for (vocab::TokenId id : k.vocab.entries().ids()) EXPECT_EQ(seen[id], 1u) << where << " token " << id;
        EXPECT_EQ(seen.size(), k.vocab.size()) << where;
        if (classes.size() < k.vocab.size()) ++merged[road];
      }
    }
    }
  }
  for (const auto& [road, count] : merged) EXPECT_GE(count, cases.size() - 2) << road;
}

}  // namespace
}  // namespace quenlor::terminal_dwa
