// The dynamic runtime-cache rebuild end to end: a vocabulary built from the
// token bytes gives the masks of the prepared one and of the brute-force
// reference, a one-thread pool gives the parallel road's fields, the slices
// are installed, a failure leaves the constraint's vocabulary as it was, and
// the finalize line reports the slice time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "compiler/import/source_import.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/artifact/slices/slice_leftovers.h"
#include "runtime/state/constraint_state.h"
#include "tests/runtime/walks/glr_walk_fixture.h"
#include "runtime/tests/synthetic_vocab.h"

namespace quenlor::runtime {
namespace {

using testing::SplitMix64;

std::vector<std::uint32_t> words_of(const Table<std::uint32_t>& t) { return {t.begin(), t.end()}; }

void expect_same_slices(const artifact::DynamicMaskVocab& a, const artifact::DynamicMaskVocab& b) {
  // The vocabulary's shared tables may add the word slice to a
  // constraint's own; every other slice is the same.
  for (const auto& slice : b.llg_slice_leftovers()) {
    EXPECT_TRUE(a.llg_slice(slice->cache_id) != nullptr || slice->cache_id == kWordSliceCacheId) << slice->cache_id;
  }
  for (std::size_t i = 0; i < a.llg_slice_leftovers().size(); ++i) {
    const auto& x = *a.llg_slice_leftovers()[i];
    ASSERT_NE(b.llg_slice(x.cache_id), nullptr) << x.cache_id;
    const auto& y = *b.llg_slice(x.cache_id);
    EXPECT_EQ(words_of(x.slice_original_token_words), words_of(y.slice_original_token_words));
    EXPECT_EQ(words_of(x.subtree_original_tokens), words_of(y.subtree_original_tokens));
    EXPECT_EQ(std::vector(x.trie->nodes.begin(), x.trie->nodes.end()),
              std::vector(y.trie->nodes.begin(), y.trie->nodes.end()));
  }
  EXPECT_EQ(std::vector(a.llg_master_admitted_words().begin(), a.llg_master_admitted_words().end()),
            std::vector(b.llg_master_admitted_words().begin(), b.llg_master_admitted_words().end()));
  EXPECT_EQ(words_of(a.llg_master_residual_ops()), words_of(b.llg_master_residual_ops()));
  EXPECT_EQ(a.llg_master_max_safe_chars(), b.llg_master_max_safe_chars());
}

TEST(DynamicRebuild, VocabularyFromTokenBytesGivesTheSameMasks) {
  SplitMix64 rng(2026121740);
  int compared = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string lark = testing::random_lark(rng);
    const auto tokens = testing::random_tokens(rng, /*aliases=*/rng.below(2) == 0);
    std::uint32_t end = 0;
    for (const auto& [id, bytes] : tokens) end = std::max(end, id + 1);
    const vocab::Vocab vocab = vocab::Vocab::create(tokens);
    auto compiled = compiler::compile_dynamic_from_source(lark, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                          compiler::parse_lark_to_named, nullptr, {});
    ASSERT_TRUE(compiled) << compiled.error().display() << "\n" << lark;
    const Constraint base = *Constraint::with_end_tokens(compiled->primary(), {end});
    ASSERT_NE(base.dynamic_tables.dynamic_mask_vocab.llg_slice(kMasterSliceCacheId), nullptr);

    Constraint from_bytes = base;
    from_bytes.dynamic_tables.dynamic_mask_vocab = artifact::DynamicMaskVocab();
    from_bytes.rebuild_dynamic_runtime_caches();
    ASSERT_TRUE(from_bytes.dynamic_tables.dynamic_mask_vocab.initialized());
    expect_same_slices(from_bytes.dynamic_tables.dynamic_mask_vocab, base.dynamic_tables.dynamic_mask_vocab);
    EXPECT_EQ(words_of(from_bytes.dynamic_tables.dynamic_mask_vocab.all_original_token_words()),
              words_of(base.dynamic_tables.dynamic_mask_vocab.all_original_token_words()));

    Constraint one_thread = base;
    one_thread.dynamic_tables.dynamic_mask_vocab = artifact::DynamicMaskVocab();
    tbb::task_arena(1).execute([&] { one_thread.rebuild_dynamic_runtime_caches(); });
    expect_same_slices(one_thread.dynamic_tables.dynamic_mask_vocab, from_bytes.dynamic_tables.dynamic_mask_vocab);
    EXPECT_EQ(std::vector(one_thread.dynamic_tables.dynamic_mask_vocab.trie()->nodes.begin(),
                          one_thread.dynamic_tables.dynamic_mask_vocab.trie()->nodes.end()),
              std::vector(from_bytes.dynamic_tables.dynamic_mask_vocab.trie()->nodes.begin(),
                          from_bytes.dynamic_tables.dynamic_mask_vocab.trie()->nodes.end()));
    EXPECT_EQ(one_thread.tokenizer_has_epsilon_transitions, from_bytes.tokenizer_has_epsilon_transitions);

    const auto built = std::make_shared<const Constraint>(std::move(from_bytes));
    const auto prepared = std::make_shared<const Constraint>(base);
    for (int q = 0; q < 5; ++q) {
      std::string text;
      for (std::size_t i = 0, len = rng.below(6); i < len; ++i) text.push_back("abc"[rng.below(3)]);
      ConstraintState a = start(built);
      ConstraintState b = start(prepared);
      (void)a.commit_bytes(text);
      (void)b.commit_bytes(text);
      ASSERT_EQ(a.is_rejected(), b.is_rejected());
      if (a.is_rejected()) continue;
      std::vector<std::uint32_t> reference(mask_len(*built), 0);
      reference_fill_mask(a, reference);
      if (a.is_accepting()) reference[end / 32] |= 1u << (end % 32);
      EXPECT_EQ(a.mask(), reference) << text << "\n" << lark;
      EXPECT_EQ(a.mask(), b.mask()) << text << "\n" << lark;
      ++compared;
    }
  }
  EXPECT_GT(compared, 60);
}

TEST(DynamicRebuild, FailureLeavesTheVocabularyAndProfileLineReportsSlices) {
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}, {1, "ab"}, {2, " "}});
  auto compiled = compiler::compile_dynamic_from_source("start: A+\nA: /a+b?/\n", vocab,
                                                        glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                        compiler::parse_lark_to_named, nullptr, {});
  ASSERT_TRUE(compiled) << compiled.error().display();
  Constraint c = compiled->primary();
  c.dynamic_tables.dynamic_mask_vocab = c.dynamic_tables.dynamic_mask_vocab.fresh_runtime_instance();
  // A fresh instance shares the slices; a record without them is prepared.
  Constraint bare = c;
  bare.dynamic_tables.dynamic_mask_vocab = artifact::DynamicMaskVocab();
  {
    const test_support::ScopedEnv cap("QUENLOR_LLG_MASTER_ADMITTED_WORDS_MAX_BYTES", "4");
    EXPECT_THROW(bare.rebuild_dynamic_runtime_caches(), CompilationResourceLimit);
  }
  EXPECT_FALSE(bare.dynamic_tables.dynamic_mask_vocab.initialized());
  EXPECT_TRUE(bare.dynamic_tables.dynamic_mask_vocab.llg_slice_leftovers().empty());

  const test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  bare.rebuild_dynamic_runtime_caches();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::size_t line = err.find("[quenlor/profile][dynamic_runtime_finalize]");
  ASSERT_NE(line, std::string::npos) << err;
  EXPECT_NE(err.find("slice_leftovers_ms=", line), std::string::npos);
  EXPECT_NE(err.find("terminal_observation_ms=", line), std::string::npos);
  EXPECT_NE(err.find("[quenlor/profile][runtime_dynamic_vocab] tokens=3 unique_bytes=3"), std::string::npos) << err;
  EXPECT_NE(bare.dynamic_tables.dynamic_mask_vocab.llg_slice(kSafeSliceCacheId), nullptr);
}

}  // namespace
}  // namespace quenlor::runtime
