// The identity order, its buckets and their suffix tries. The order is a
// pure function of the vocabulary's (id, bytes) pairs, so two threads that
// miss the cache at once build equal orders; the first stored stays.
#include "quenlor/terminal_dwa/l1_identity_order.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/collaborative_call_once.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <numeric>
#include <chrono>
#include <cstdio>
#include <string>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/equivalence_analysis/shared.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/schedule.h"

namespace quenlor::terminal_dwa::l1 {
namespace {

using Clock = std::chrono::steady_clock;

bool unsigned_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// An entry's first eight bytes, big-endian and zero-padded, then its length
// up to eight and its index: keys that differ in either word order their
// entries as their bytes do without reading the scattered bytes, since of
// two strings equal in their padded first eight bytes the shorter one,
// below eight bytes, is a prefix of the other.
struct SortKey {
  std::uint64_t prefix;
  std::uint64_t rest;  // (min(length, 8) << 32) | index

  std::uint32_t index() const { return static_cast<std::uint32_t>(rest); }
  bool long_enough() const { return (rest >> 32) == 8; }
  friend bool operator<(const SortKey& a, const SortKey& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.rest < b.rest;
  }
};

std::uint64_t prefix_key(std::string_view bytes) {
  std::uint64_t key = 0;
  const std::size_t n = std::min<std::size_t>(bytes.size(), 8);
  for (std::size_t i = 0; i < n; ++i) key |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (56 - 8 * i);
  return key;
}

// From this many entries the keys are radix sorted.
constexpr std::size_t kRadixSortMinEntries = 1024;

// Keys made in index order, sorted by their length and then their prefix
// a byte at a time from the last, each pass stable: a counting sort per
// byte, skipped where every key has the same byte, which costs a large
// vocabulary a few linear passes where comparisons took a sort's log factor.
void radix_sort_keys(std::vector<SortKey>& keys) {
  std::vector<SortKey> scratch(keys.size());
  const auto pass = [&](auto&& digit) {
    std::array<std::uint32_t, 257> start{};
    for (const SortKey& key : keys) ++start[std::size_t{digit(key)} + 1];
    for (std::size_t d = 0; d < 256; ++d) {
      if (start[d + 1] == keys.size()) return;  // one digit throughout
    }
    for (std::size_t d = 0; d < 256; ++d) start[d + 1] += start[d];
    for (const SortKey& key : keys) scratch[start[digit(key)]++] = key;
    keys.swap(scratch);
  };
  pass([](const SortKey& key) { return static_cast<std::uint8_t>(key.rest >> 32); });
  for (std::uint32_t shift = 0; shift < 64; shift += 8) {
    pass([shift](const SortKey& key) { return static_cast<std::uint8_t>(key.prefix >> shift); });
  }
}

// The entries' keys ordered by unsigned bytes, then by index: a total
// order, so any sort gives the one result.
std::vector<SortKey> sorted_entry_keys(const vocab::VocabEntries& entries) {
  std::vector<SortKey> keys(entries.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    const std::string_view bytes = entries.bytes_at(i);
    keys[i] = {prefix_key(bytes), (std::uint64_t{std::min<std::size_t>(bytes.size(), 8)} << 32) | i};
  }
  // In index order already, so the stable passes break ties by index.
  if (keys.size() >= kRadixSortMinEntries) {
    radix_sort_keys(keys);
  } else {
    std::sort(keys.begin(), keys.end());
  }
  // Entries of eight bytes or more with one first eight bytes are ordered
  // by index so far: their bytes past the eighth decide first.
  for (std::size_t begin = 0; begin < keys.size();) {
    std::size_t end = begin + 1;
    if (keys[begin].long_enough()) {
      while (end < keys.size() && keys[end].prefix == keys[begin].prefix && keys[end].long_enough()) ++end;
    }
    if (end - begin > 1) {
      // char_traits<char> compares as unsigned char; the sort kept index order.
      std::stable_sort(keys.begin() + static_cast<std::ptrdiff_t>(begin),
                       keys.begin() + static_cast<std::ptrdiff_t>(end), [&](const SortKey& a, const SortKey& b) {
                         return entries.bytes_at(a.index()).substr(8) < entries.bytes_at(b.index()).substr(8);
                       });
    }
    begin = end;
  }
  return keys;
}

// The common prefix of two entries from their keys, reading bytes only past
// a shared first eight.
std::uint32_t common_prefix(const SortKey& x, std::string_view a, const SortKey& y, std::string_view b) {
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t common;
  if (const std::uint64_t diff = x.prefix ^ y.prefix; diff != 0) {
    common = std::min<std::size_t>(static_cast<std::size_t>(__builtin_clzll(diff)) / 8, limit);
  } else if (limit < 8) {
    common = limit;  // the padding agrees past the shorter one's end
  } else {
    common = 8;
    while (common < limit && a[common] == b[common]) ++common;
  }
  return static_cast<std::uint32_t>(common);
}

// Subtree ranges, heights and edge slices of a trie whose nodes hold their
// own tokens only, from each node's parent (`up`) and the byte into it.
// Nodes are in pre-order, so every node's descendants follow it and a
// parent's children come in ascending byte order.
void finish_trie(L1PackedSuffixTrie& trie, std::span<const std::uint32_t> up, std::span<const std::uint8_t> label) {
  using Node = L1PackedSuffixTrie::Node;
  constexpr std::uint32_t kNone = L1PackedSuffixTrie::kNone;
  std::vector<Node>& nodes = trie.nodes;
  for (Node& node : nodes) {
    node.subtree_first = node.token_first;
    node.subtree_last = node.token_last;
  }
  for (std::size_t n = nodes.size(); n-- > 1;) {
    const Node& child = nodes[n];
    Node& parent = nodes[up[n]];
    parent.height = std::max(parent.height, child.height + 1);
    if (parent.subtree_first == kNone) {
      parent.subtree_first = child.subtree_first;
      parent.subtree_last = child.subtree_last;
    } else {
      parent.subtree_first = std::min(parent.subtree_first, child.subtree_first);
      parent.subtree_last = std::max(parent.subtree_last, child.subtree_last);
    }
    ++parent.edges_end;  // the child count, for now
  }
  // A node's edges follow those of every node before it.
  std::uint32_t at = 0;
  for (Node& node : nodes) {
    node.edges_begin = at;
    at += node.edges_end;
    node.edges_end = node.edges_begin;
  }
  trie.edge_list.resize(nodes.size() - 1);
  for (std::size_t n = 1; n < nodes.size(); ++n) {
    trie.edge_list[nodes[up[n]].edges_end++] = {label[n], static_cast<std::uint32_t>(n)};
  }
}

// Creates the nodes of suffixes [begin, end) at indexes next, next + 1, ...
// in pre-order, the path starting at the root. A run whose first suffix
// shares nothing with the one before it grows the same nodes alone as after
// its predecessors, so runs below distinct children of the root can grow
// apart. `suffix(i)` is suffix i (internal id first + i), `shared(i)` its
// common prefix with suffix i - 1.
template <typename Suffix, typename Shared>
void grow_trie(const Suffix& suffix, const Shared& shared, std::size_t begin, std::size_t end, std::uint32_t first,
               std::uint32_t next, L1PackedSuffixTrie::Node* nodes, std::uint32_t* up, std::uint8_t* label) {
  constexpr std::uint32_t kNone = L1PackedSuffixTrie::kNone;
  // The path of the previous suffix: path[d] is the node of its first d bytes.
  std::vector<std::uint32_t> path{0};
  for (std::size_t i = begin; i < end; ++i) {
    const std::string_view bytes = suffix(i);
    const std::size_t keep = i == begin ? 0 : shared(i);
    path.resize(keep + 1);
    for (std::size_t d = keep; d < bytes.size(); ++d) {
      const std::uint32_t child = next++;
      up[child] = path.back();
      label[child] = static_cast<std::uint8_t>(bytes[d]);
      path.push_back(child);
    }
    const auto id = static_cast<std::uint32_t>(first + i);
    L1PackedSuffixTrie::Node& at = nodes[path.back()];
    if (at.token_first == kNone) at.token_first = id;
    at.token_last = id;
  }
}

// The trie of `count` suffixes given by `suffix(i)` and `shared(i)` (read
// for i > 0 only). With `parallel`, the runs below each child of the root
// grow on the pool, each into its own slice of the node list.
template <typename Suffix, typename Shared>
std::shared_ptr<const L1PackedSuffixTrie> build_trie(std::size_t count, const Suffix& suffix, const Shared& shared,
                                                     std::uint32_t first, bool parallel) {
  // Each suffix adds a node per byte past the prefix it shares with the
  // previous one, so the node count (and each run's first node) is known
  // before any node is made. After the suffixes without bytes, a suffix
  // sharing nothing with the previous one starts a run below another child.
  struct Run {
    std::size_t begin, end;
    std::uint32_t next;
  };
  std::vector<Run> runs;
  std::size_t empty = 0;
  while (empty < count && suffix(empty).empty()) ++empty;
  std::size_t nodes = 1;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t keep = 0;
    if (i > 0) {
      keep = shared(i);
      QUENLOR_INVARIANT(keep <= std::min(suffix(i).size(), suffix(i - 1).size()),
                        "L1 suffix trie common prefix longer than its suffixes");
    }
    if (parallel && i >= empty && (i == empty || keep == 0)) runs.push_back({i, i, static_cast<std::uint32_t>(nodes)});
    if (!runs.empty()) runs.back().end = i + 1;
    nodes += suffix(i).size() - keep;
  }
  auto trie = std::make_shared<L1PackedSuffixTrie>();
  trie->nodes.resize(nodes);
  // Every node but the root gets its parent and label from the run that
  // makes it, so these start unwritten: a run touches its own pages.
  const std::unique_ptr<std::uint32_t[]> up_list(new std::uint32_t[nodes]);
  const std::unique_ptr<std::uint8_t[]> label_list(new std::uint8_t[nodes]);
  const std::span<const std::uint32_t> up(up_list.get(), nodes);
  const std::span<const std::uint8_t> label(label_list.get(), nodes);
  if (!parallel) {
    grow_trie(suffix, shared, 0, count, first, 1, trie->nodes.data(), up_list.get(), label_list.get());
  } else {
    if (empty > 0) {  // the suffixes without bytes end at the root
      trie->nodes[0].token_first = first;
      trie->nodes[0].token_last = static_cast<std::uint32_t>(first + empty - 1);
    }
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, runs.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t r = range.begin(); r != range.end(); ++r) {
                          grow_trie(suffix, shared, runs[r].begin, runs[r].end, first, runs[r].next,
                                    trie->nodes.data(), up_list.get(), label_list.get());
                        }
                      });
  }
  finish_trie(*trie, up, label);
  return trie;
}

std::shared_ptr<const L1PackedSuffixTrie> build_from_lists(std::span<const std::string_view> suffixes,
                                                           std::uint32_t first, std::span<const std::uint32_t> lcps,
                                                           bool parallel) {
  QUENLOR_INVARIANT(lcps.size() == suffixes.size(), "L1 suffix trie needs one common-prefix length per suffix");
  return build_trie(
      suffixes.size(), [&](std::size_t i) { return suffixes[i]; }, [&](std::size_t i) { return lcps[i]; }, first,
      parallel);
}

}  // namespace

std::shared_ptr<const L1PackedSuffixTrie> L1PackedSuffixTrie::build(std::span<const std::string_view> suffixes,
                                                                    std::uint32_t first,
                                                                    std::span<const std::uint32_t> lcps) {
  return build_from_lists(suffixes, first, lcps, false);
}

std::shared_ptr<const L1PackedSuffixTrie> L1PackedSuffixTrie::build_parallel(std::span<const std::string_view> suffixes,
                                                                             std::uint32_t first,
                                                                             std::span<const std::uint32_t> lcps) {
  return build_from_lists(suffixes, first, lcps, true);
}

std::shared_ptr<const L1PackedSuffixTrie> L1IdentityVocabOrder::build_suffix_trie(std::uint8_t byte,
                                                                                bool parallel) const {
  const std::uint32_t first = bucket_first_[byte];
  const std::uint32_t count = bucket_count_[byte];
  // Both start with `byte`: the suffixes share one byte less than the tokens.
  return build_trie(
      count, [&](std::size_t i) { return bytes_[first + i].substr(1); },
      [&](std::size_t i) { return lcp_[first + i] - 1; }, first, parallel && count >= kParallelTrieMinTokens);
}

// A slot is filled once; its builder may run a parallel loop, so waiters
// join that work instead of blocking a pool thread on a lock.
void L1IdentityVocabOrder::fill_suffix_trie(std::uint8_t byte, bool parallel) const {
  fork_safe::call_once(trie_once_[byte], [&] {
    auto trie = std::make_unique<const std::shared_ptr<const L1PackedSuffixTrie>>(build_suffix_trie(byte, parallel));
    tries_[byte].store(trie.release(), std::memory_order_release);
  });
}

L1IdentityVocabOrder::~L1IdentityVocabOrder() {
  for (const auto& trie : tries_) delete trie.load(std::memory_order_relaxed);
}

std::shared_ptr<const L1PackedSuffixTrie> L1IdentityVocabOrder::suffix_trie(std::uint8_t byte) const {
  if (bucket_count_[byte] == 0) return nullptr;
  fill_suffix_trie(byte, false);
  return *tries_[byte].load(std::memory_order_acquire);
}

void L1IdentityVocabOrder::build_suffix_tries(std::span<const std::uint8_t> bytes) const {
  std::vector<std::uint8_t> todo;
  for (std::uint8_t b : bytes) {
    if (bucket_count_[b] > 0 && !has_suffix_trie(b)) todo.push_back(b);
  }
  // Largest first, so the longest build starts at once.
  std::stable_sort(todo.begin(), todo.end(),
                   [&](std::uint8_t a, std::uint8_t b) { return bucket_count_[a] > bucket_count_[b]; });
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, todo.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) fill_suffix_trie(todo[i], true);
  });
}

bool L1IdentityVocabOrder::has_suffix_trie(std::uint8_t byte) const {
  return tries_[byte].load(std::memory_order_acquire) != nullptr;
}

std::span<const std::uint32_t> L1IdentityVocabOrder::ids_spelled(std::string_view bytes) const {
  // Equal strings are adjacent and ordered by id (see `build`).
  const auto first = std::lower_bound(bytes_.begin(), bytes_.end(), bytes, unsigned_less);
  const auto last = std::upper_bound(first, bytes_.end(), bytes, unsigned_less);
  return std::span<const std::uint32_t>(*order_).subspan(static_cast<std::size_t>(first - bytes_.begin()),
                                                         static_cast<std::size_t>(last - first));
}

const std::vector<std::uint32_t>& L1IdentityVocabOrder::position_of() const {
  return position_of_.get_or_init([&] {
    std::vector<std::uint32_t> position_of(std::size_t{max_token_id_} + 1, 0xFFFFFFFFu);
    const std::vector<std::uint32_t>& ids = *order_;
    for (std::uint32_t i = 0; i < ids.size(); ++i) position_of[ids[i]] = i;
    return position_of;
  });
}

void L1IdentityVocabOrder::finish(std::uint32_t max_token_id, bool buckets_known) {
  max_token_id_ = max_token_id;
  if (buckets_known) return;
  while (empty_count_ < bytes_.size() && bytes_[empty_count_].empty()) ++empty_count_;
  for (std::uint32_t i = empty_count_; i < bytes_.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bytes_[i][0]);
    if (bucket_count_[b]++ == 0) bucket_first_[b] = i;
  }
}

std::shared_ptr<const L1IdentityVocabOrder> L1IdentityVocabOrder::build(const vocab::Vocab& vocab) {
  const vocab::VocabEntries& entries = vocab.entries();
  // Entries are in ascending id order, so ordering by (bytes, entry index)
  // orders equal strings by id.
  const std::vector<SortKey> keys = sorted_entry_keys(entries);
  auto out = std::make_shared<L1IdentityVocabOrder>();
  out->owner_ = vocab.shared_entries();
  out->bytes_.resize(keys.size());
  auto order = std::make_shared<std::vector<std::uint32_t>>(keys.size());
  out->entry_position_.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out->bytes_[i] = entries.bytes_at(keys[i].index());
    (*order)[i] = entries.id_at(keys[i].index());
    out->entry_position_[keys[i].index()] = static_cast<std::uint32_t>(i);
  }
  out->order_ = std::move(order);
  out->lcp_.assign(out->bytes_.size(), 0);
  for (std::size_t i = 1; i < out->bytes_.size(); ++i) {
    out->lcp_[i] = common_prefix(keys[i - 1], out->bytes_[i - 1], keys[i], out->bytes_[i]);
  }
  out->finish(vocab.max_token_id(), false);
  return out;
}

std::shared_ptr<const L1IdentityVocabOrder> L1IdentityVocabOrder::derive(const L1IdentityVocabOrder& parent,
                                                                         const vocab::Vocab& subset,
                                                                         const L1Settings& settings) {
  const Clock::time_point start = Clock::now();
  // Per parent position, its subset entry + 1 (0: not in the subset). The
  // parent's entries and the subset's both ascend by id, so one walk over
  // both finds them: a table over the whole id range would cost most of a
  // small partition's order.
  std::vector<std::uint32_t> member(parent.bytes_.size(), 0);
  {
    const std::span<const vocab::TokenId> ids = subset.entries().ids();
    std::size_t entry = 0;
    for (std::size_t e = 0; e < parent.entry_position_.size() && entry < ids.size(); ++e) {
      const std::uint32_t at = parent.entry_position_[e];
      const std::uint32_t id = (*parent.order_)[at];
      if (id < ids[entry]) continue;
      QUENLOR_INVARIANT(id == ids[entry], "subset token missing from parent order");
      member[at] = static_cast<std::uint32_t>(++entry);
    }
    QUENLOR_INVARIANT(entry == ids.size(), "subset token missing from parent order");
  }
  auto out = std::make_shared<L1IdentityVocabOrder>();
  out->owner_ = parent.owner_;
  auto order = std::make_shared<std::vector<std::uint32_t>>();
  order->reserve(subset.size());
  out->bytes_.reserve(subset.size());
  out->lcp_.reserve(subset.size());
  out->entry_position_.assign(subset.size(), 0xFFFFFFFFu);
  // In a sorted list the common prefix of two entries is the least common
  // prefix of the neighbours between them, so the kept tokens' lengths come
  // from the parent's, and their first bytes from the parent's buckets:
  // no byte is read (the bytes lie scattered, in id order).
  std::uint32_t common = 0xFFFFFFFFu;
  std::uint32_t byte = 0;  // the parent bucket of position i, once past the empty tokens
  for (std::size_t i = 0; i < parent.bytes_.size(); ++i) {
    if (i > 0) common = std::min(common, parent.lcp_[i]);
    const std::uint32_t entry = member[i];
    if (entry == 0) continue;
    const auto at = static_cast<std::uint32_t>(order->size());
    out->entry_position_[entry - 1] = at;
    if (i < parent.empty_count_) {
      ++out->empty_count_;
    } else {
      while (i >= std::size_t{parent.bucket_first_[byte]} + parent.bucket_count_[byte]) ++byte;
      if (out->bucket_count_[byte]++ == 0) out->bucket_first_[byte] = at;
    }
    out->bytes_.push_back(parent.bytes_[i]);
    out->lcp_.push_back(order->empty() ? 0 : common);
    order->push_back((*parent.order_)[i]);
    common = 0xFFFFFFFFu;
  }
  QUENLOR_INVARIANT(order->size() == subset.size(), "subset token missing from parent order");
  out->order_ = std::move(order);
  out->finish(subset.max_token_id(), true);
  if (settings.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][l1_subset_order] tokens=%zu membership_ms=0.000 filter_ms=0.000 map_ms=0.000 "
                 "buckets_ms=0.000 total_ms=%.3f\n",
                 subset.size(), ms_since(start));
  }
  return out;
}

std::shared_ptr<const L1IdentityVocabOrder> cached_l1_identity_vocab_order(const vocab::Vocab& vocab) {
  return vocab.vocab_derived_cache_get_internal<L1IdentityVocabOrder>();
}

std::shared_ptr<const L1IdentityVocabOrder> l1_identity_vocab_order(const vocab::Vocab& vocab) {
  // A cached order needs no settings.
  if (std::shared_ptr<const L1IdentityVocabOrder> known = cached_l1_identity_vocab_order(vocab)) return known;
  return l1_identity_vocab_order(vocab, L1Settings::read());
}

std::shared_ptr<const L1IdentityVocabOrder> l1_identity_vocab_order(const vocab::Vocab& vocab,
                                                                    const L1Settings& settings) {
  if (std::shared_ptr<const L1IdentityVocabOrder> known = cached_l1_identity_vocab_order(vocab)) return known;
  const Clock::time_point start = Clock::now();
  std::shared_ptr<const L1IdentityVocabOrder> order = L1IdentityVocabOrder::build(vocab);
  if (settings.eager_subset_packed_tries) {
    for (std::uint32_t b = 0; b < 256; ++b) order->suffix_trie(static_cast<std::uint8_t>(b));
  }
  vocab.vocab_derived_cache_set_internal<L1IdentityVocabOrder>(order);
  if (settings.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][l1_identity_order] tokens=%zu collect_ms=0.000 sort_ms=0.000 map_ms=0.000 "
                 "buckets_ms=0.000 total_ms=%.3f\n",
                 vocab.size(), ms_since(start));
  }
  return order;
}

void prepare_l1_identity_vocab_order(const vocab::Vocab& vocab) {
  const std::shared_ptr<const L1IdentityVocabOrder> order = l1_identity_vocab_order(vocab);
  for (std::uint32_t b = 0; b < 256; ++b) order->suffix_trie(static_cast<std::uint8_t>(b));
}

void inherit_l2p_lexical_entry_order(const vocab::Vocab& parent, const vocab::Vocab& sub,
                                     std::span<const std::uint32_t> sub_ids) {
  const std::shared_ptr<const L1IdentityVocabOrder> order = cached_l1_identity_vocab_order(parent);
  if (!order) return;
  const std::vector<std::uint32_t>& position_of = order->position_of();
  std::vector<std::uint32_t> keys(sub_ids.size());
  for (std::size_t i = 0; i < sub_ids.size(); ++i) {
    QUENLOR_INVARIANT(sub_ids[i] < position_of.size(), "sub-vocabulary token within the parent's id range");
    keys[i] = position_of[sub_ids[i]];
  }
  auto inherited = std::make_shared<equivalence_analysis::VocabLexicalEntryOrder>();
  inherited->positions.resize(sub_ids.size());
  std::iota(inherited->positions.begin(), inherited->positions.end(), 0u);
  std::stable_sort(inherited->positions.begin(), inherited->positions.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  sub.vocab_derived_cache_set_internal<equivalence_analysis::VocabLexicalEntryOrder>(std::move(inherited));
}

}  // namespace quenlor::terminal_dwa::l1
