// Dynamic-mask vocabulary build on a synthetic byte-level tokenizer
// vocabulary of 128k tokens: ordered vocabulary and prefix tree, the byte
// trie (pool-parallel and single-threaded), the vocabulary record, and the
// memory each holds. Prints one line per measurement; times are the best of
// five runs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/tests/synthetic_vocab.h"

namespace {

using Clock = std::chrono::steady_clock;
using quenlor::runtime::artifact::DynamicMaskTrie;
using quenlor::runtime::artifact::DynamicMaskVocab;

double best_ms(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main() {
  namespace artifact = quenlor::runtime::artifact;
  constexpr std::size_t kTokens = 128000;
  const auto vocab = quenlor::vocab::Vocab::create(quenlor::runtime::testing::synthetic_tokenizer_vocab(kTokens));
  const double rss_before = peak_rss_mib();

  auto ordered = std::make_shared<const artifact::OrderedVocab>(artifact::build_ordered_vocab(vocab));
  const double ordered_ms = best_ms(5, [&] { artifact::build_ordered_vocab(vocab); });
  auto tree = std::make_shared<const quenlor::vocab::VocabPrefixTree>(
      artifact::build_ordered_vocab_prefix_tree(ordered->token_bytes));
  const double tree_ms = best_ms(5, [&] { artifact::build_ordered_vocab_prefix_tree(ordered->token_bytes); });
  std::printf("[bench] ordered_vocab ids=%zu distinct=%zu ms=%.3f\n", vocab.size(), ordered->token_bytes.size(),
              ordered_ms);
  std::printf("[bench] vocab_prefix_tree ms=%.3f root_children=%zu\n", tree_ms, tree->root.children.size());

  std::shared_ptr<const DynamicMaskTrie> trie;
  const double trie_ms = best_ms(5, [&] {
    trie = std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_vocab_prefix_tree(*tree));
  });
  double trie_single_ms = 0;
  tbb::task_arena(1).execute(
      [&] { trie_single_ms = best_ms(5, [&] { DynamicMaskTrie::from_vocab_prefix_tree(*tree); }); });
  std::printf("[bench] dynamic_mask_trie_build threads=%d ms=%.3f single_thread_ms=%.3f\n",
              tbb::this_task_arena::max_concurrency(), trie_ms, trie_single_ms);
  std::printf("[bench] dynamic_mask_trie_memory nodes=%zu edges=%zu label_bytes=%zu ops=%zu max_parent_depth=%u "
              "table_mib=%.3f\n",
              trie->nodes.size(), trie->edges.size(), trie->edge_bytes.size(), trie->full_walk_ops.size(),
              trie->full_walk_max_parent_depth, mib(trie->table_bytes()));

  DynamicMaskVocab record;
  const double record_ms = best_ms(5, [&] {
    record = DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(trie, ordered->token_groups,
                                                                                       std::nullopt);
  });
  std::printf("[bench] dynamic_mask_vocab_record ms=%.3f table_mib=%.3f (trie included)\n", record_ms,
              mib(record.table_bytes()));

  // The whole road a compile takes, on a fresh vocabulary (no cached
  // artifacts): ordered vocabulary, prefix tree, trie, record, instance.
  const auto fresh = quenlor::vocab::Vocab::create(quenlor::runtime::testing::synthetic_tokenizer_vocab(kTokens));
  const auto start = Clock::now();
  const DynamicMaskVocab runtime = artifact::runtime_dynamic_vocab_for_vocab(fresh);
  const double road_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("[bench] runtime_dynamic_vocab_for_vocab cold_ms=%.3f tokens=%zu\n", road_ms,
              runtime.canonical_original_tokens().size());
  std::printf("[bench] peak_rss_mib before=%.1f after=%.1f\n", rss_before, peak_rss_mib());
  return 0;
}
