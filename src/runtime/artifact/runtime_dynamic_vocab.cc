// Ordered vocabulary, its trie artifacts, and the prepared run-time
// dynamic-mask vocabulary built from them.
//
// Ranks follow byte order, so the prefix tree's token ids are canonical ids
// in trie preorder: the prepared vocabulary's subtree lists are then its
// canonical lists, with no second copy. Building is deterministic: the only
// sort is by (bytes, id), a total order, so it may run in parallel.
#include "runtime/artifact/runtime_dynamic_vocab.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "quenlor/base/held_failures.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "runtime/artifact/slices/slice_leftovers.h"
#include "runtime/switches.h"

namespace quenlor::runtime::artifact {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

OrderedVocabTrieArtifacts OrderedVocabTrieArtifacts::create(std::shared_ptr<const OrderedVocab> ordered_vocab,
                                                            std::shared_ptr<PrefixTreeCell> prefix_tree) {
  return {std::move(ordered_vocab),
          std::move(prefix_tree),
          std::make_shared<fork_safe::OnceValue<SharedDynamicMaskVocab>>(),
          std::make_shared<fork_safe::OnceValue<SharedDynamicMaskVocab>>(),
          std::make_shared<fork_safe::OnceValue<base::U8Set>>(),
          std::make_shared<fork_safe::OnceValue<std::uint16_t>>()};
}

std::shared_ptr<PrefixTreeCell> OrderedVocabTrieArtifacts::prefix_tree_cell_of(
    std::shared_ptr<const vocab::VocabPrefixTree> tree) {
  auto cell = std::make_shared<PrefixTreeCell>();
  if (tree) (void)cell->get_or_init([&] { return std::move(tree); });
  return cell;
}

const vocab::VocabPrefixTree& OrderedVocabTrieArtifacts::prefix_tree() const {
  // Isolated: this runs under a once-flag, and the build's pool tasks must
  // not let the waiting thread take an outer task that asks for this tree.
  return *prefix_tree_cell->get_or_init([&] {
    return fork_safe::isolate([&] {
      return std::make_shared<const vocab::VocabPrefixTree>(build_ordered_vocab_prefix_tree(ordered_vocab->token_bytes));
    });
  });
}

namespace {

constexpr std::uint64_t kDenseRankIdsPerToken = 2;
// Below this many ranks the slices and the trie are built one after the
// other: a second task would cost more than it saves.
constexpr std::size_t kSideBySideSliceTokens = 4096;

// Whether the slices of `ordered` are built beside its prefix tree or trie,
// not after it.
bool slices_beside_the_trie(const OrderedVocab& ordered) {
  return ordered.token_bytes.size() >= kSideBySideSliceTokens && fork_safe::max_concurrency() > 1;
}
constexpr std::uint64_t kDenseRankSlack = 4096;

// The first eight bytes of `bytes` as a big-endian number, zero-padded: two
// strings whose heads differ compare as their heads do (a shorter string's
// padding sorts before any byte but 0, where the full bytes decide).
std::uint64_t head_of(std::string_view bytes) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    head = (head << 8) | (i < bytes.size() ? static_cast<std::uint8_t>(bytes[i]) : 0u);
  }
  return head;
}

// Ranks from (id, bytes) pairs: sorted by bytes, ties by id.
OrderedVocab ordered_vocab_of_pairs(std::vector<std::pair<std::uint32_t, std::string_view>> pairs,
                                    std::uint64_t vocab_size, bool bucketed_sort) {
  // The heads settle most comparisons without reading the strings. Ids are
  // distinct, so the order is total and any sort gives this sequence.
  struct Keyed {
    std::uint64_t head;
    std::uint32_t id;
    std::string_view bytes;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(pairs.size());
  for (const auto& [id, bytes] : pairs) keyed.push_back({head_of(bytes), id, bytes});
  const auto before = [](const Keyed& a, const Keyed& b) {
    if (a.head != b.head) return a.head < b.head;
    return a.bytes != b.bytes ? a.bytes < b.bytes : a.id < b.id;
  };
  if (bucketed_sort) {
    // The order compares heads first, so bucketing by a head's first two
    // bytes (one counting pass) and sorting each bucket gives its sequence
    // with far fewer comparisons than a sort of the whole.
    constexpr std::size_t kBuckets = std::size_t{1} << 16;
    std::vector<std::uint32_t> next(kBuckets + 1, 0);
    for (const Keyed& k : keyed) ++next[(k.head >> 48) + 1];
    for (std::size_t b = 1; b <= kBuckets; ++b) next[b] += next[b - 1];
    std::vector<std::uint32_t> starts(next.begin(), next.end());
    std::vector<Keyed> bucketed(keyed.size());
    for (const Keyed& k : keyed) bucketed[next[k.head >> 48]++] = k;
    keyed = std::move(bucketed);
    // Buckets are sorted apart, so any split of them gives one sequence.
    // Uncancelled: a bucket left unsorted would leave the ranks out of order.
    fork_safe::uncancelled([&] {
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, kBuckets, 4096),
                              [&](const tbb::blocked_range<std::size_t>& range) {
                                for (std::size_t b = range.begin(); b != range.end(); ++b) {
                                  if (starts[b + 1] - starts[b] > 1) {
                                    std::sort(keyed.begin() + starts[b], keyed.begin() + starts[b + 1], before);
                                  }
                                }
                              });
    });
  } else {
    // Uncancelled: a cut-short sort would leave the ranks out of byte order.
    fork_safe::uncancelled([&] { fork_safe::parallel_sort(keyed.begin(), keyed.end(), before); });
  }
  for (std::size_t i = 0; i < keyed.size(); ++i) pairs[i] = {keyed[i].id, keyed[i].bytes};
  keyed = {};

  OrderedVocab ordered;
  ordered.vocab_size = pairs.empty() ? 0 : vocab_size;
  AliasLists::Builder lists;
  // At most one rank a pair: no regrowth moving every string.
  ordered.token_bytes.reserve(pairs.size());
  lists.reserve(pairs.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t end = i + 1;
    while (end < pairs.size() && pairs[end].second == pairs[i].second) ++end;
    ordered.token_bytes.emplace_back(pairs[i].second);
    for (std::size_t k = i; k < end; ++k) {
      if (k == i || pairs[k - 1].first != pairs[k].first) lists.add(pairs[k].first);
    }
    lists.close();
    i = end;
  }
  auto groups = std::make_shared<const AliasLists>(std::move(lists).finish());
  // The id -> rank array spans the whole id range, so it is built only for a
  // vocabulary whose ids are dense: a sparse one (a stored body may name ids
  // up to 2^32) would cost gigabytes before any limit could answer, and its
  // readers walk the groups instead.
  if (ordered.vocab_size <= kDenseRankIdsPerToken * pairs.size() + kDenseRankSlack) {
    auto ranks = std::make_shared<std::vector<std::uint32_t>>(ordered.vocab_size, 0xFFFFFFFFu);
    for (std::size_t rank = 0; rank < groups->size(); ++rank) {
      for (std::uint32_t id : (*groups)[rank]) {
        if (id < ranks->size()) (*ranks)[id] = static_cast<std::uint32_t>(rank);
      }
    }
    ordered.token_ranks = std::move(ranks);
  }
  ordered.token_groups = std::move(groups);
  return ordered;
}

}  // namespace

OrderedVocab build_ordered_vocab(const vocab::Vocab& vocab) {
  std::vector<std::pair<std::uint32_t, std::string_view>> pairs;
  pairs.reserve(vocab.size());
  vocab.for_each([&](std::uint32_t id, std::string_view bytes) { pairs.emplace_back(id, bytes); });
  return ordered_vocab_of_pairs(std::move(pairs), std::uint64_t{vocab.max_token_id()} + 1,
                                VocabArtifactSwitches::once().bucketed_vocab_sort);
}

OrderedVocab build_ordered_vocab(const TokenMap& tokens) {
  return build_ordered_vocab(tokens, VocabArtifactSwitches::once().bucketed_vocab_sort);
}

OrderedVocab build_ordered_vocab(const TokenMap& tokens, bool bucketed_sort) {
  std::vector<std::pair<std::uint32_t, std::string_view>> pairs;
  pairs.reserve(tokens.size());
  for (const auto& [id, bytes] : tokens) pairs.emplace_back(id, bytes);
  return ordered_vocab_of_pairs(std::move(pairs), tokens.empty() ? 0 : std::uint64_t{tokens.rbegin()->first} + 1,
                                bucketed_sort);
}

vocab::VocabPrefixTree build_ordered_vocab_prefix_tree(const std::vector<std::string>& token_bytes) {
  std::vector<vocab::VocabPrefixTree::Entry> entries;
  entries.reserve(token_bytes.size());
  for (std::size_t rank = 0; rank < token_bytes.size(); ++rank) entries.emplace_back(rank, token_bytes[rank]);
  return vocab::VocabPrefixTree::build_presorted(entries);
}

namespace {

SharedDynamicMaskVocab llg_vocab_of(const OrderedVocabTrieArtifacts& artifacts, bool tree_beside,
                                    const SliceLeftoverSwitches& switches);

// The vocabulary's slice switches, with the master slice built now when
// `master_now`.
SliceLeftoverSwitches vocabulary_slice_switches(bool master_now) {
  SliceLeftoverSwitches switches = SliceLeftoverSwitches::for_vocabulary_from_env();
  if (master_now) switches.deferred_master_trie = false;
  return switches;
}

// Work to run beside the prefix tree's build, once the ordered vocabulary
// it reads exists.
using BesideTree = std::function<void(const OrderedVocab&)>;

// `lazy_tree`: the tree is left to its first reader and `beside` is not
// run: nothing waits for the ordered vocabulary but the trie, beside which
// the slices are built then.
template <typename Tokens>
OrderedVocabTrieArtifacts timed_trie_artifacts(const Tokens& tokens, OrderedVocabCacheProfile& profile,
                                               const BesideTree* beside = nullptr, bool lazy_tree = false) {
  Clock::time_point start = Clock::now();
  auto ordered = std::make_shared<const OrderedVocab>(build_ordered_vocab(tokens));
  profile.ordered_vocab_ns = ns_since(start);
  if (lazy_tree) {
    return OrderedVocabTrieArtifacts::create(std::move(ordered), OrderedVocabTrieArtifacts::prefix_tree_cell_of(nullptr));
  }
  std::shared_ptr<const vocab::VocabPrefixTree> tree;
  const auto build_tree = [&] {
    const Clock::time_point tree_start = Clock::now();
    tree = std::make_shared<const vocab::VocabPrefixTree>(build_ordered_vocab_prefix_tree(ordered->token_bytes));
    profile.vocab_prefix_tree_ns = ns_since(tree_start);
  };
  if (beside == nullptr) {
    build_tree();
  } else {
    // The tree, which the mask trie waits for, goes last: the calling
    // thread runs the last function itself, where the first may wait for
    // a free worker. Uncancelled: a failing sibling of the caller must not
    // cut the tree short; `beside` keeps its own failures.
    fork_safe::uncancelled([&] { fork_safe::parallel_invoke([&] { (*beside)(*ordered); }, build_tree); });
  }
  return OrderedVocabTrieArtifacts::create(std::move(ordered), OrderedVocabTrieArtifacts::prefix_tree_cell_of(std::move(tree)));
}

}  // namespace

OrderedVocabTrieArtifacts build_ordered_vocab_trie_artifacts(const vocab::Vocab& vocab,
                                                             OrderedVocabCacheProfile& profile) {
  return timed_trie_artifacts(vocab, profile);
}

OrderedVocabTrieArtifacts build_ordered_vocab_trie_artifacts(const TokenMap& tokens, OrderedVocabCacheProfile& profile) {
  return timed_trie_artifacts(tokens, profile);
}

namespace {

// The one build of a vocabulary's artifacts, which users that miss the
// cache together wait for instead of sorting the vocabulary each.
struct OrderedVocabTrieArtifactsBuild {
  fork_safe::OnceValue<OrderedVocabTrieArtifacts> artifacts;
};

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> artifacts_for_vocab(const vocab::Vocab& vocab,
                                                                                 const BesideTree* beside) {
  const VocabArtifactSwitches& switches = VocabArtifactSwitches::once();
  OrderedVocabCacheProfile profile = new_ordered_vocab_cache_profile(switches.ordered_vocab_cache_capacity);
  const bool caching = switches.ordered_vocab_cache && profile.capacity != 0;
  const Clock::time_point probe_start = Clock::now();
  if (!caching) {
    // Built afresh: probe 0, no entries, status disabled.
    return {timed_trie_artifacts(vocab, profile, beside, switches.direct_vocab_mask_trie), profile};
  }
  // The cache keeps the first build cell stored, so racing users share it
  // and wait for its one build; a filled cell is a hit.
  std::shared_ptr<const OrderedVocabTrieArtifactsBuild> build =
      vocab.vocab_derived_cache_get_internal<OrderedVocabTrieArtifactsBuild>();
  if (!build) {
    vocab.vocab_derived_cache_set_internal<OrderedVocabTrieArtifactsBuild>(
        std::make_shared<const OrderedVocabTrieArtifactsBuild>());
    build = vocab.vocab_derived_cache_get_internal<OrderedVocabTrieArtifactsBuild>();
  }
  bool built_here = false;
  // Isolated: this runs under a once-flag, and the build's pool tasks must
  // not let a waiting thread take an outer task that asks for these artifacts.
  OrderedVocabTrieArtifacts artifacts = build->artifacts.get_or_init([&] {
    built_here = true;
    return fork_safe::isolate([&] { return timed_trie_artifacts(vocab, profile, beside, switches.direct_vocab_mask_trie); });
  });
  profile.probe_ns = ns_since(probe_start);
  profile.cache_entries = 1;
  profile.status = built_here ? OrderedVocabCacheStatus::miss : OrderedVocabCacheStatus::hit;
  return {artifacts, profile};
}

}  // namespace

std::optional<OrderedVocabTrieArtifacts> cached_ordered_vocab_trie_artifacts(const vocab::Vocab& vocab) {
  const auto build = vocab.vocab_derived_cache_get_internal<OrderedVocabTrieArtifactsBuild>();
  const OrderedVocabTrieArtifacts* built = build ? build->artifacts.get() : nullptr;
  if (built == nullptr) return std::nullopt;
  return *built;
}

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts_for_vocab(
    const vocab::Vocab& vocab) {
  return artifacts_for_vocab(vocab, nullptr);
}

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts_with_llg_vocab(
    const vocab::Vocab& vocab, bool with_prefix_tree, bool master_now) {
  // When the artifacts are built here with the tree (the direct trie
  // switched off), the slices start as soon as the ordered vocabulary
  // exists, beside the prefix tree and then the trie, instead of after the
  // tree; otherwise they are built beside the trie.
  std::optional<LlgSlices> early;
  std::exception_ptr early_failure;
  const OrderedVocab* early_source = nullptr;
  const BesideTree slices = [&](const OrderedVocab& ordered) {
    if (!slices_beside_the_trie(ordered)) return;
    early_source = &ordered;
    try {
      early.emplace(
          llg_slices_for_ordered_ranks(ordered.token_bytes, *ordered.token_groups, vocabulary_slice_switches(master_now)));
    } catch (...) {
      early_failure = std::current_exception();
    }
  };
  std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> got = artifacts_for_vocab(vocab, &slices);
  const OrderedVocabTrieArtifacts& artifacts = got.first;
  if (early_source != artifacts.ordered_vocab.get()) {
    // Not built here, or a racing builder's artifacts were stored first.
    early.reset();
    early_failure = nullptr;
  }
  (void)artifacts.prepared_dynamic_vocab_with_llg->get_or_init([&] {
    if (!early && !early_failure) return llg_vocab_of(artifacts, with_prefix_tree, vocabulary_slice_switches(master_now));
    // The trie's failure is raised first, as in the build one after the other.
    const SharedDynamicMaskVocab& plain =
        artifacts.prepared_dynamic_vocab->get_or_init([&] { return prepared_runtime_dynamic_vocab(artifacts); });
    if (early_failure) std::rethrow_exception(early_failure);
    DynamicMaskVocab extended = plain->fresh_runtime_instance();
    install_llg_slices(extended, std::move(*early));
    return std::make_shared<const DynamicMaskVocab>(std::move(extended));
  });
  return got;
}

bool ordered_vocab_trie_artifacts_cached(const vocab::Vocab& vocab) {
  const VocabArtifactSwitches& switches = VocabArtifactSwitches::once();
  return switches.ordered_vocab_cache && switches.ordered_vocab_cache_capacity != 0 &&
         cached_ordered_vocab_trie_artifacts(vocab).has_value();
}

SharedDynamicMaskVocab prepared_runtime_dynamic_vocab(const OrderedVocabTrieArtifacts& artifacts) {
  // QUENLOR_LEGACY_PARTITIONED_DYNAMIC_MASK_TRIE selects a character-class
  // partitioned layout once the partitioned builder exists; until then the
  // prefix-tree layout serves both settings.
  auto trie = std::make_shared<const DynamicMaskTrie>(
      VocabArtifactSwitches::once().direct_vocab_mask_trie
          ? DynamicMaskTrie::from_ordered_token_bytes(artifacts.ordered_vocab->token_bytes)
          : DynamicMaskTrie::from_vocab_prefix_tree(artifacts.prefix_tree()));
  return std::make_shared<const DynamicMaskVocab>(
      DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
          std::move(trie), artifacts.ordered_vocab->token_groups, std::nullopt));
}

SharedDynamicMaskVocab prepared_runtime_dynamic_vocab_with_llg(const OrderedVocabTrieArtifacts& artifacts) {
  return llg_vocab_of(artifacts, false, vocabulary_slice_switches(false));
}

namespace {

// `tree_beside`: the prefix tree, which the caller walks next, is built
// beside the trie and the slices too.
SharedDynamicMaskVocab llg_vocab_of(const OrderedVocabTrieArtifacts& artifacts, bool tree_beside,
                                    const SliceLeftoverSwitches& switches) {
  const OrderedVocab& ordered = *artifacts.ordered_vocab;
  const auto plain_of = [&] {
    return artifacts.prepared_dynamic_vocab->get_or_init([&] { return prepared_runtime_dynamic_vocab(artifacts); });
  };
  if (!slices_beside_the_trie(ordered)) {
    DynamicMaskVocab extended = plain_of()->fresh_runtime_instance();
    prepare_llg_slice_leftovers_for_ranks(ordered.token_bytes, extended, switches);
    return std::make_shared<const DynamicMaskVocab>(std::move(extended));
  }
  // The slices read the ordered vocabulary alone, so they are built beside
  // the trie and its tables. Each side holds its own failure, and the
  // trie's is raised first, as in the one-after-the-other build. The trie,
  // the longest side, goes last: the calling thread runs the last function
  // itself, while the others may wait for a worker still busy with the
  // grammar's own stages.
  // Isolated: this runs under a once-flag, and a waiting thread must not
  // take an outer task that asks for the same value. Uncancelled: a
  // failing sibling of the caller must not cut either side short.
  SharedDynamicMaskVocab plain;
  std::optional<LlgSlices> slices;
  base::HeldFailures failures(3);
  fork_safe::isolate([&] {
    fork_safe::uncancelled([&] {
      fork_safe::parallel_invoke([&] { failures.run(2, [&] { if (tree_beside) (void)artifacts.prefix_tree(); }); },
                                 [&] {
                                   failures.run(1, [&] {
                                     slices.emplace(llg_slices_for_ordered_ranks(ordered.token_bytes,
                                                                                 *ordered.token_groups, switches));
                                   });
                                 },
                                 [&] { failures.run(0, [&] { plain = plain_of(); }); });
    });
  });
  failures.rethrow_lowest();
  DynamicMaskVocab extended = plain->fresh_runtime_instance();
  install_llg_slices(extended, std::move(*slices));
  return std::make_shared<const DynamicMaskVocab>(std::move(extended));
}

}  // namespace

base::U8Set llg_safe_slice_token_bytes_for_artifacts(const OrderedVocabTrieArtifacts& artifacts) {
  return artifacts.llg_safe_slice_bytes->get_or_init(
      [&] { return llg_safe_slice_token_bytes(artifacts.ordered_vocab->token_bytes); });
}

std::uint16_t llg_master_max_safe_chars_for_artifacts(const OrderedVocabTrieArtifacts& artifacts) {
  return artifacts.llg_master_max_safe_chars->get_or_init(
      [&] { return llg_master_max_safe_chars(artifacts.ordered_vocab->token_bytes); });
}

SharedDynamicMaskVocab prepared_llg_dynamic_vocab(const vocab::Vocab& vocab) {
  const OrderedVocabTrieArtifacts artifacts = get_ordered_vocab_trie_artifacts_with_llg_vocab(vocab, false, true).first;
  return artifacts.prepared_dynamic_vocab_with_llg->get_or_init(
      [&] { return llg_vocab_of(artifacts, false, vocabulary_slice_switches(true)); });
}

DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const vocab::Vocab& vocab) {
  return prepared_llg_dynamic_vocab(vocab)->fresh_runtime_instance();
}

DynamicMaskVocab runtime_dynamic_vocab_for_recursive_provider(const vocab::Vocab& vocab) {
  const OrderedVocabTrieArtifacts artifacts = get_ordered_vocab_trie_artifacts_for_vocab(vocab).first;
  return artifacts.prepared_dynamic_vocab->get_or_init([&] { return prepared_runtime_dynamic_vocab(artifacts); })
      ->fresh_runtime_instance();
}

}  // namespace quenlor::runtime::artifact
