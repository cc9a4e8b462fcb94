// Prepared candidate vocabularies on hand-built constraint records: the
// candidate checks of construction, the views and their cache, and the byte
// domain of the dead-head preflight.
#include "runtime/dynamic_mask/prepared_vocab.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {
namespace {

using dynamic_mask::PreparedMaskVocabulary;
using dynamic_mask::PreparedVocabularyPolicy;
using dynamic_mask::PureMaskByteDomain;
using Policy = PreparedVocabularyPolicy;

Constraint candidate_constraint(std::vector<std::pair<std::uint32_t, std::string>> tokens, std::vector<std::uint32_t> ends = {}) {
  Constraint c;
  c.token_bytes = std::make_shared<const vocab::VocabEntries>(std::move(tokens));
  c.end_tokens = Table<std::uint32_t>(std::move(ends));
  return c;
}

// Tokens 0 "a", 1 "ab", 2 "b", 3 "ab" (an alias of 1), 5 "" (empty bytes),
// 40 bound to terminal 2, 41 bound only to the late slot's terminal 3.
Constraint sample_constraint() {
  Constraint c = candidate_constraint({{0, "a"}, {1, "ab"}, {2, "b"}, {3, "ab"}, {5, ""}});
  c.special_token_terminals = {{2, 40}, {3, 41}};
  c.composition.late_grammar_slots = {{"slot", 3}};
  return c;
}

// The (original ids per canonical row) of a view, in row order.
std::vector<std::vector<std::uint32_t>> view_rows(const artifact::DynamicMaskVocab& view) {
  std::vector<std::vector<std::uint32_t>> out;
  const auto& offsets = view.canonical_original_token_offsets();
  const auto& originals = view.canonical_original_tokens();
  for (std::size_t r = 0; r + 1 < offsets.size(); ++r) {
    out.emplace_back(originals.span().begin() + offsets[r], originals.span().begin() + offsets[r + 1]);
  }
  return out;
}

TEST(PreparedMaskVocabulary, CandidatesSortedDeduplicatedAsMaskWords) {
  const Constraint c = sample_constraint();
  auto prepared = PreparedMaskVocabulary::create(c, std::vector<std::uint32_t>{3, 0, 40, 3, 1, 0},
                                                 Policy::kDeadHeadPreflight);
  ASSERT_TRUE(prepared) << prepared.error();
  const PreparedMaskVocabulary& p = **prepared;
  EXPECT_EQ(std::vector<std::uint32_t>(p.original_ids().begin(), p.original_ids().end()),
            (std::vector<std::uint32_t>{0, 1, 3, 40}));
  EXPECT_EQ(std::vector<PreparedMaskVocabulary::DomainWord>(p.domain_words().begin(), p.domain_words().end()),
            (std::vector<PreparedMaskVocabulary::DomainWord>{{0, 0b1011}, {1, 1u << 8}}));
  EXPECT_EQ(p.max_original_byte_len(), 2u);
  // Nothing built yet: the whole view is made on first need.
  auto cached = p.cached_vocab(p.original_ids());
  ASSERT_TRUE(cached);
  EXPECT_FALSE(cached->has_value());

  // An empty list builds.
  auto empty = PreparedMaskVocabulary::create(c, {}, Policy::kDeadHeadPreflight);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->original_ids().empty());
  EXPECT_TRUE((*empty)->domain_words().empty());
}

TEST(PreparedMaskVocabulary, ConstructionFailures) {
  struct Case {
    const char* name;
    Constraint constraint;
    std::vector<std::uint32_t> ids;
    Policy policy;
    std::string error;  // empty: builds
  };
  std::vector<Case> cases;
  cases.push_back({"no known token at all", candidate_constraint({}), {0}, Policy::kLazyOnly,
                   "candidate token 0 exceeds the model vocabulary"});
  // The largest known id is 33 (an end token), whose word holds 32..63:
  // 34 passes the width check (and then has no semantics), 64 does not.
  cases.push_back({"above the largest id, same word", candidate_constraint({{0, "a"}}, {33}), {34}, Policy::kLazyOnly,
                   "candidate token 34 has no byte or special-token semantics"});
  cases.push_back({"the next word", candidate_constraint({{0, "a"}}, {33}), {0, 64, 70}, Policy::kLazyOnly,
                   "candidate token 64 exceeds the model vocabulary"});
  // The first failing id in ascending order decides.
  cases.push_back({"first failure decides", candidate_constraint({{0, "a"}}, {}), {40, 7, 0}, Policy::kLazyOnly,
                   "candidate token 7 has no byte or special-token semantics"});
  cases.push_back({"late-slot special token", sample_constraint(), {41}, Policy::kDeadHeadPreflight,
                   "candidate token 41 has no byte or special-token semantics"});
  cases.push_back({"late-slot special token, eager", sample_constraint(), {0, 41}, Policy::kEager,
                   "candidate token 41 has no byte or special-token semantics"});
  cases.push_back({"ordinary special token, eager", sample_constraint(), {0, 40, 5}, Policy::kEager, ""});
  for (Case& k : cases) {
    auto prepared = PreparedMaskVocabulary::create(k.constraint, k.ids, k.policy);
    if (k.error.empty()) {
      EXPECT_TRUE(prepared) << k.name << ": " << prepared.error();
    } else {
      ASSERT_FALSE(prepared) << k.name;
      EXPECT_EQ(prepared.error(), k.error) << k.name;
    }
  }
}

TEST(PreparedMaskVocabulary, ViewsHoldExactlyTheirCandidates) {
  const Constraint c = sample_constraint();
  // Special tokens stay out of the trie; aliases share a row; the empty
  // string is the root's token.
  auto view = PreparedMaskVocabulary::make_vocab(c, std::vector<std::uint32_t>{0, 1, 3, 5, 40}, {});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view_rows(**view), (std::vector<std::vector<std::uint32_t>>{{5}, {0}, {1, 3}}));
  EXPECT_TRUE((*view)->trie()->nodes[0].token_id.has_value());
  auto late = PreparedMaskVocabulary::make_vocab(c, std::vector<std::uint32_t>{0, 41}, {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "candidate token 41 has no byte or special-token semantics");

  // The eager whole view is there at once and shared by every lookup.
  auto eager = PreparedMaskVocabulary::create(c, std::vector<std::uint32_t>{2, 0}, Policy::kEager);
  ASSERT_TRUE(eager);
  auto whole = (*eager)->cached_vocab((*eager)->original_ids());
  ASSERT_TRUE(whole && whole->has_value());
  EXPECT_EQ(view_rows(***whole), (std::vector<std::vector<std::uint32_t>>{{0}, {2}}));
  auto resolved = (*eager)->resolve_vocab(c, (*eager)->original_ids());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->get(), whole->value().get());
}

// The capacity is the vocabulary's own setting: at capacity the map is
// cleared before the insertion, so capacity 1 keeps only the newest subset.
TEST(PreparedMaskVocabulary, SubsetViewsAreCachedUpToTheCapacity) {
  const Constraint c = sample_constraint();
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{64}}) {
    SCOPED_TRACE(capacity);
    dynamic_mask::PreparedVocabSettings settings;
    settings.view_capacity = capacity;
    auto prepared =
        PreparedMaskVocabulary::create(c, std::vector<std::uint32_t>{0, 1, 2, 3}, Policy::kLazyOnly, settings);
    ASSERT_TRUE(prepared);
    const PreparedMaskVocabulary& p = **prepared;
    const std::vector<std::uint32_t> first{0, 1};
    const std::vector<std::uint32_t> second{2};
    auto a = p.resolve_vocab(c, first);
    ASSERT_TRUE(a);
    EXPECT_EQ(view_rows(**a), (std::vector<std::vector<std::uint32_t>>{{0}, {1}}));
    auto again = p.cached_vocab(first);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(again->value().get(), a->get());
    ASSERT_TRUE(p.resolve_vocab(c, second));
    const std::size_t expected = capacity == 1 ? 1 : 2;
    EXPECT_EQ(p.cached_view_count(), expected);
    EXPECT_EQ(p.cached_vocab(first)->has_value(), expected == 2);
    // The whole set is a once-cell, not a subset entry.
    ASSERT_TRUE(p.resolve_vocab(c, p.original_ids()));
    EXPECT_EQ(p.cached_view_count(), expected);
  }
}

TEST(PureMaskByteDomain, ByteShapeOfACandidateList) {
  Constraint c = candidate_constraint({{0, "a"}, {1, "ab"}, {2, "ac"}, {3, "b"}, {4, "xyz"}, {5, ""}});
  c.special_token_terminals = {{2, 40}};
  auto domain = PureMaskByteDomain::for_ids(c, std::vector<std::uint32_t>{0, 1, 2, 4}, {});
  ASSERT_TRUE(domain.has_value());
  EXPECT_TRUE(domain->first_bytes.contains('a') && domain->first_bytes.contains('x'));
  EXPECT_FALSE(domain->first_bytes.contains('b'));
  EXPECT_TRUE(domain->single_byte_tokens.contains('a'));
  EXPECT_FALSE(domain->single_byte_tokens.contains('x'));
  EXPECT_EQ(domain->max_byte_len, 3u);
  ASSERT_TRUE(domain->second_bytes.has_value());  // two prefix bytes by default
  EXPECT_TRUE((*domain->second_bytes)['a'].contains('b') && (*domain->second_bytes)['a'].contains('c'));
  EXPECT_TRUE((*domain->second_bytes)['x'].contains('y'));
  EXPECT_TRUE((*domain->second_bytes)['b'].empty());

  EXPECT_EQ(PureMaskByteDomain::for_ids(c, std::vector<std::uint32_t>{0, 40}, {}), std::nullopt) << "special token";
  EXPECT_EQ(PureMaskByteDomain::for_ids(c, std::vector<std::uint32_t>{5}, {}), std::nullopt) << "empty bytes";
  EXPECT_EQ(PureMaskByteDomain::for_ids(c, std::vector<std::uint32_t>{9}, {}), std::nullopt) << "no bytes";
  auto none = PureMaskByteDomain::for_ids(c, {}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->first_bytes.empty());
  EXPECT_EQ(none->max_byte_len, 0u);
}

}  // namespace
}  // namespace quenlor::runtime
