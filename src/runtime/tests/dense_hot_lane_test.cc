// The dense walk's hot lane: masks against the brute-force reference and
// the configuration kernel on random grammars with the lane forced on in
// each of its forms, and the hot cache's id limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/dynamic_mask/full_walk_dense/hot_lane.h"
#include "runtime/dynamic_mask/full_walk_dense/kernel.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_view.h"
#include "runtime/tests/glr_walk_fixture.h"

namespace quenlor::runtime::testing {
namespace {

namespace fwd = dynamic_mask::full_walk_dense;
using Branches = std::vector<dynamic_mask::DynamicBranch<glr::ParserGss>>;
using quenlor::test_support::ScopedEnv;

std::optional<std::vector<std::uint32_t>> dispatch_roots(const lexer::Tokenizer& t) {
  if (!t.has_epsilon_transitions()) return std::nullopt;
  std::vector<std::uint32_t> roots;
  for (const std::uint32_t s : t.singleton_epsilon_closure(0)) {
    if (s != 0) roots.push_back(s);
  }
  std::sort(roots.begin(), roots.end());
  if (roots.size() < 2) return std::nullopt;
  return roots;
}

// The dense kernel's mask over a lazy-union table; none when the grammar
// has no such table or the walk has more than one root.
std::optional<std::vector<std::uint32_t>> one_root_dense_mask(const GlrScenario& sc,
                                                              const dynamic_mask::GlrWalkConstraint& c,
                                                              const std::set<RefConfig>& configs,
                                                              fwd::SharedLazyUnionCache& store) {
  const std::optional<std::vector<std::uint32_t>> r = dispatch_roots(sc.config_tokenizer);
  if (!r) return std::nullopt;
  bool invalid = false;
  std::optional<fwd::FullWalkLazyUnion> made =
      fwd::FullWalkLazyUnion::create(sc.config_tokenizer, {}, store.lock(), *r, invalid, false);
  if (!made) return std::nullopt;
  const std::uint32_t reset = made->root_state();
  fwd::DenseLazyUnionTable<lexer::Tokenizer> table(std::move(*made));
  const auto lexer_of = [&](std::string_view w) {
    std::uint32_t s = reset;
    for (char ch : w) s = fwd::cell_target(table.cell(s, static_cast<std::uint8_t>(ch)));
    return s;
  };
  Branches roots = sc.roots(configs, lexer_of,
                            [&](std::uint32_t t, std::string_view u) { return sc.config_guard_state(t, u); });
  if (roots.size() != 1) return std::nullopt;
  std::vector<std::uint32_t> mask(sc.mask_words, 0xDEADBEEF);
  const std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>> view(roots);
  Expected<bool, std::string> result = fwd::try_full_walk_mask_with_table_from_initial_in_output_scope<true>(
      c, sc.vocab, *sc.vocab.trie(), 0, 2, view, mask, table, reset, std::nullopt, std::nullopt);
  if (!result) throw std::runtime_error("walk failed: " + result.error());
  if (invalid) return std::nullopt;
  return mask;
}

// Random grammars and prefixes: every one-root mask equals the reference
// and the configuration kernel. Returns how many masks were compared.
int compare_random(int rounds) {
  SplitMix64 rng(20261218);
  int compared = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string lark = random_lark(rng);
    GlrScenario sc(GlrGrammar::from_lark(lark), random_tokens(rng, /*aliases=*/false));
    fwd::SharedLazyUnionCache store;
    for (int q = 0; q < 4; ++q) {
      const std::string text = random_prefix(sc, rng);
      const std::set<RefConfig> roots = sc.committed(text);
      const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
      const std::optional<std::vector<std::uint32_t>> dense = one_root_dense_mask(sc, constraint, roots, store);
      if (!dense) continue;
      const std::string where = "after '" + text + "' of\n" + lark;
      EXPECT_EQ(mask_token_set(*dense), sc.reference(roots)) << where;
      const Expected<std::vector<std::uint32_t>, std::string> config = sc.config_mask(constraint, roots);
      EXPECT_TRUE(config && *dense == config.value()) << where;
      ++compared;
    }
  }
  return compared;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Each process reads the once switches at its first walk, so every form of
// the lane has its own test.
void run_positive_lane(const char* extra, bool expect_prune = true) {
  const ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  const ScopedEnv positive("QUENLOR_EXPERIMENT_FORCE_POSITIVE_REBUILD", "1");
  const ScopedEnv threshold("QUENLOR_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS", "+0");
  const ScopedEnv selection("QUENLOR_PROFILE_DENSE_HOT_SELECTION_GENERATION", "0");
  const ScopedEnv variant(extra, "1");
  ::testing::internal::CaptureStderr();
  const int compared = compare_random(120);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(compared, 100);
  // The selection line precedes every lane run; some runs prune, some not.
  EXPECT_GT(count(lines, "selected_hot=true"), 50u);
  // Small vocabularies never pass the probe's 255 dead tokens: pruning
  // comes from narrow root nodes only.
  if (expect_prune) EXPECT_GT(count(lines, "selection=prune") + count(lines, "selection=bounded_prune"), 0u);
  EXPECT_GT(count(lines, "selection=positive_observe") + count(lines, "selection=bounded_positive"), 0u);
}

TEST(DenseHotLane, PositiveFormsMatchReference) { run_positive_lane("QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK"); }

TEST(DenseHotLane, BoundedFormsMatchReferenceUnderTheEnvelopeCheck) {
  const ScopedEnv range("QUENLOR_EXPERIMENT_DENSE_HOT_ROOT_RANGE", "1");
  run_positive_lane("QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE");
}

TEST(DenseHotLane, NarrowPruneOffMatchesReference) { run_positive_lane("QUENLOR_DISABLE_PARSER_NARROW_HOT", false); }

TEST(DenseHotLane, NegativeLaneMatchesReference) {
  const ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  const ScopedEnv negative("QUENLOR_EXPERIMENT_DENSE_HOT_NEGATIVE", "1");
  EXPECT_GT(compare_random(120), 100);
  // Disabling the lane wins over the experiment, with the same masks.
  const ScopedEnv off("QUENLOR_DISABLE_DENSE_HOT_LANE", "1");
  EXPECT_GT(compare_random(20), 10);
}

// Hot ids 0..252; the 254th state is refused, and a row entry whose target
// cannot get an id turns slow.
TEST(DenseHotLane, HotCacheHolds253States) {
  fwd::FullWalkHotScalarCache hot;
  for (std::uint32_t s = 0; s < 253; ++s) {
    const auto r = hot.intern(1000 + s);
    ASSERT_TRUE(r.interned);
    ASSERT_EQ(r.id, s);
  }
  EXPECT_EQ(hot.intern(1000 + 252).id, 252);
  const auto refused = hot.intern(5);
  EXPECT_FALSE(refused.interned);
  EXPECT_EQ(refused.id, 253);
  EXPECT_EQ(hot.row_bytes(), 253u * 256u);
  EXPECT_EQ(hot.entry(0, 'x'), fwd::kHotUnknown);
}

}  // namespace
}  // namespace quenlor::runtime::testing
