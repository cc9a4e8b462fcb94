// The dynamic-mask vocabulary built straight from a constraint's token bytes,
// for constraints whose vocabulary was neither prepared nor pending.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/lexer/vocab_partition.h"
#include "quenlor/terminal_dwa/core.h"
#include "runtime/constraint/dynamic_rebuild_steps.h"

namespace quenlor::runtime {
namespace {
}  // namespace

artifact::DynamicMaskVocab build_dynamic_mask_vocab(const vocab::VocabEntries& token_bytes, bool profile) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point total = Clock::now();
  Clock::time_point start = Clock::now();
  std::vector<std::pair<std::string_view, std::uint32_t>> pairs;
  pairs.reserve(token_bytes.size());
  for (std::size_t i = 0; i < token_bytes.size(); ++i) pairs.emplace_back(token_bytes.bytes_at(i), token_bytes.id_at(i));
  const double collect_ms = profile ? ms_since(start) : 0;

  // The key is total, so the sort's algorithm cannot show in the result.
  start = Clock::now();
  if (fork_safe::max_concurrency() <= 1) {
    std::sort(pairs.begin(), pairs.end());
  } else {
    fork_safe::parallel_sort(pairs.begin(), pairs.end());
  }
  const double sort_ms = profile ? ms_since(start) : 0;

  start = Clock::now();
  auto aliases = std::make_shared<std::vector<std::optional<artifact::PackedDynamicMaskTokenAliases>>>();
  std::vector<std::string_view> unique;
  std::size_t many = 0;
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i + 1;
    while (j < pairs.size() && pairs[j].first == pairs[i].first) ++j;
    artifact::PackedDynamicMaskTokenAliases entry;
    if (j - i == 1) {
      entry.value = artifact::PackedDynamicMaskTokenAliases::Single{pairs[i].second};
    } else {
      std::vector<std::uint32_t> ids;
      for (std::size_t k = i; k < j; ++k) ids.push_back(pairs[k].second);
      entry.value = artifact::PackedDynamicMaskTokenAliases::Many{std::move(ids)};
      ++many;
    }
    aliases->push_back(std::move(entry));
    unique.push_back(pairs[i].first);
    i = j;
  }
  const double aliases_ms = profile ? ms_since(start) : 0;

  start = Clock::now();
  std::vector<artifact::DynamicMaskTrie::PartitionedTokenRef> refs;
  refs.reserve(unique.size());
  for (std::size_t g = 0; g < unique.size(); ++g) {
    refs.push_back({static_cast<std::uint8_t>(terminal_dwa::fast_eval_char_type_regular_partition(unique[g], true)), static_cast<std::uint32_t>(g), unique[g]});
  }
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) {
    return std::make_tuple(!a.bytes.empty(), a.layout_class, a.bytes, a.token_id) <
           std::make_tuple(!b.bytes.empty(), b.layout_class, b.bytes, b.token_id);
  });
  auto trie = std::make_shared<const artifact::DynamicMaskTrie>(artifact::DynamicMaskTrie::from_partitioned_token_refs(refs));
  const double trie_ms = profile ? ms_since(start) : 0;

  if (const diag::Sink lines = diag::Sink::when(profile); lines.on()) {
    lines.line("[quenlor/profile][runtime_dynamic_vocab] tokens=%zu unique_bytes=%zu aliases=%zu alias_many=%zu "
               "collect_ms=%.3f sort_ms=%.3f aliases_ms=%.3f trie_ms=%.3f trie_nodes=%zu trie_edges=%zu "
               "trie_bytes=%zu total_ms=%.3f",
               token_bytes.size(), unique.size(), aliases->size(), many, collect_ms, sort_ms, aliases_ms, trie_ms,
               trie->nodes.size(), trie->edges.size(), trie->edge_bytes.size(), ms_since(total));
  }
  artifact::DynamicMaskAliasStore store(artifact::DynamicMaskAliasStore::Packed{std::move(aliases)});
  return artifact::DynamicMaskVocab::from_alias_store_with_master_trie(std::move(trie), std::move(store), nullptr);
}

}  // namespace quenlor::runtime
