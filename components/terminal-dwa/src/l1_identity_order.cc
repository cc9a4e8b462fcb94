// The identity order, its buckets and their suffix tries. The order is a
// pure function of the vocabulary's (id, bytes) pairs, so two threads that
// miss the cache at once build equal orders; the first stored stays.
#include "quenlor/terminal_dwa/l1_identity_order.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "switches.h"

namespace quenlor::terminal_dwa::l1 {
namespace {

using Clock = std::chrono::steady_clock;

bool unsigned_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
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

}  // namespace

std::shared_ptr<const L1PackedSuffixTrie> L1PackedSuffixTrie::build(std::span<const std::string_view> suffixes,
                                                                    std::uint32_t first,
                                                                    std::span<const std::uint32_t> lcps) {
  QUENLOR_INVARIANT(lcps.size() == suffixes.size(), "L1 suffix trie needs one common-prefix length per suffix");
  // Each suffix adds a node per byte past the prefix it shares with the
  // previous one, so the node count is known before any node is made.
  std::vector<std::uint32_t> shared(suffixes.size(), 0);
  std::size_t count = 1;
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    if (i > 0) {
      QUENLOR_INVARIANT(lcps[i] <= std::min(suffixes[i].size(), suffixes[i - 1].size()),
                        "L1 suffix trie common prefix longer than its suffixes");
      shared[i] = lcps[i];
    }
    count += suffixes[i].size() - shared[i];
  }
  auto trie = std::make_shared<L1PackedSuffixTrie>();
  std::vector<Node>& nodes = trie->nodes;
  std::vector<std::uint32_t> up;
  std::vector<std::uint8_t> label;
  nodes.reserve(count);
  up.reserve(count);
  label.reserve(count);
  nodes.emplace_back();
  up.push_back(kNone);
  label.push_back(0);
  // The path of the previous suffix: path[d] is the node of its first d bytes.
  std::vector<std::uint32_t> path{0};
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    const std::string_view suffix = suffixes[i];
    path.resize(std::size_t{shared[i]} + 1);
    for (std::size_t d = shared[i]; d < suffix.size(); ++d) {
      const auto child = static_cast<std::uint32_t>(nodes.size());
      nodes.emplace_back();
      up.push_back(path.back());
      label.push_back(static_cast<std::uint8_t>(suffix[d]));
      path.push_back(child);
    }
    const auto id = static_cast<std::uint32_t>(first + i);
    Node& end = nodes[path.back()];
    if (end.token_first == kNone) end.token_first = id;
    end.token_last = id;
  }
  finish_trie(*trie, up, label);
  return trie;
}

std::shared_ptr<const L1PackedSuffixTrie> L1IdentityVocabOrder::suffix_trie(std::uint8_t byte) const {
  if (bucket_count_[byte] == 0) return nullptr;
  std::lock_guard<std::mutex> lock(trie_locks_[byte]);
  if (!tries_[byte]) {
    const std::uint32_t first = bucket_first_[byte];
    std::vector<std::string_view> suffixes(bucket_count_[byte]);
    std::vector<std::uint32_t> lcps(bucket_count_[byte], 0);
    for (std::uint32_t i = 0; i < suffixes.size(); ++i) {
      suffixes[i] = bytes_[first + i].substr(1);
      // Both start with `byte`: the suffixes share one byte less.
      if (i > 0) lcps[i] = lcp_[first + i] - 1;
    }
    tries_[byte] = L1PackedSuffixTrie::build(suffixes, first, lcps);
  }
  return tries_[byte];
}

bool L1IdentityVocabOrder::has_suffix_trie(std::uint8_t byte) const {
  std::lock_guard<std::mutex> lock(trie_locks_[byte]);
  return tries_[byte] != nullptr;
}

void L1IdentityVocabOrder::finish(std::uint32_t max_token_id) {
  position_of_.assign(std::size_t{max_token_id} + 1, 0xFFFFFFFFu);
  const std::vector<std::uint32_t>& ids = *order_;
  for (std::uint32_t i = 0; i < ids.size(); ++i) position_of_[ids[i]] = i;
  while (empty_count_ < bytes_.size() && bytes_[empty_count_].empty()) ++empty_count_;
  for (std::uint32_t i = empty_count_; i < bytes_.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bytes_[i][0]);
    if (bucket_count_[b]++ == 0) bucket_first_[b] = i;
  }
}

std::shared_ptr<const L1IdentityVocabOrder> L1IdentityVocabOrder::build(const vocab::Vocab& vocab) {
  const vocab::VocabEntries& entries = vocab.entries();
  std::vector<std::uint32_t> index(entries.size());
  for (std::uint32_t i = 0; i < index.size(); ++i) index[i] = i;
  // Entries are in ascending id order, so a stable sort orders equal strings by id.
  std::stable_sort(index.begin(), index.end(), [&](std::uint32_t a, std::uint32_t b) {
    return unsigned_less(entries.bytes_at(a), entries.bytes_at(b));
  });
  auto out = std::make_shared<L1IdentityVocabOrder>();
  out->owner_ = vocab.shared_entries();
  out->bytes_.resize(index.size());
  auto order = std::make_shared<std::vector<std::uint32_t>>(index.size());
  for (std::size_t i = 0; i < index.size(); ++i) {
    out->bytes_[i] = entries.bytes_at(index[i]);
    (*order)[i] = entries.id_at(index[i]);
  }
  out->order_ = std::move(order);
  out->lcp_.assign(out->bytes_.size(), 0);
  for (std::size_t i = 1; i < out->bytes_.size(); ++i) {
    const std::string_view a = out->bytes_[i - 1], b = out->bytes_[i];
    const std::size_t limit = std::min(a.size(), b.size());
    std::size_t common = 0;
    while (common < limit && a[common] == b[common]) ++common;
    out->lcp_[i] = static_cast<std::uint32_t>(common);
  }
  out->finish(vocab.max_token_id());
  return out;
}

std::shared_ptr<const L1IdentityVocabOrder> L1IdentityVocabOrder::derive(const L1IdentityVocabOrder& parent,
                                                                         const vocab::Vocab& subset) {
  const Clock::time_point start = Clock::now();
  std::vector<std::uint8_t> member(parent.position_of_.size(), 0);
  for (vocab::TokenId id : subset.entries().ids()) {
    QUENLOR_INVARIANT(id < member.size(), "subset token missing from parent order");
    member[id] = 1;
  }
  auto out = std::make_shared<L1IdentityVocabOrder>();
  out->owner_ = parent.owner_;
  auto order = std::make_shared<std::vector<std::uint32_t>>();
  order->reserve(subset.size());
  out->bytes_.reserve(subset.size());
  out->lcp_.reserve(subset.size());
  // In a sorted list the common prefix of two entries is the least common
  // prefix of the neighbours between them, so the kept tokens' lengths come
  // from the parent's without reading bytes.
  std::uint32_t common = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < parent.bytes_.size(); ++i) {
    if (i > 0) common = std::min(common, parent.lcp_[i]);
    if (member[(*parent.order_)[i]] == 0) continue;
    out->bytes_.push_back(parent.bytes_[i]);
    out->lcp_.push_back(order->empty() ? 0 : common);
    order->push_back((*parent.order_)[i]);
    common = 0xFFFFFFFFu;
  }
  QUENLOR_INVARIANT(order->size() == subset.size(), "subset token missing from parent order");
  out->order_ = std::move(order);
  out->finish(subset.max_token_id());
  if (compile_profile_enabled()) {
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
  if (std::shared_ptr<const L1IdentityVocabOrder> known = cached_l1_identity_vocab_order(vocab)) return known;
  const Clock::time_point start = Clock::now();
  std::shared_ptr<const L1IdentityVocabOrder> order = L1IdentityVocabOrder::build(vocab);
  if (eager_subset_packed_tries()) {
    for (std::uint32_t b = 0; b < 256; ++b) order->suffix_trie(static_cast<std::uint8_t>(b));
  }
  vocab.vocab_derived_cache_set_internal<L1IdentityVocabOrder>(order);
  if (compile_profile_enabled()) {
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

}  // namespace quenlor::terminal_dwa::l1
