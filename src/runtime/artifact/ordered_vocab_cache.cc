// The process-wide cache of ordered-vocabulary artifacts for bare token maps,
// its profile line, and the proper-prefix query of boundary tails.
//
// Reduced vocabularies built on the fly (one representative per class of
// equivalent tokens) have no `Vocab` whose derived-data cache could hold
// their trie; a few of them are kept here, keyed by content and verified
// byte for byte before a hit, in recency order. The mutex is held for the
// key scan and its verifications, released while building, and taken again
// to insert; racing misses both build and both insert.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <string>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/elapsed.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/switches.h"

namespace quenlor::runtime::artifact {
namespace {

using Clock = std::chrono::steady_clock;

struct ContentKey {
  std::uint32_t max_token_id = 0;
  std::uint64_t content_hash = 0;
  std::uint64_t token_count = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const ContentKey&) const = default;
};

struct CacheEntry {
  std::shared_ptr<const std::vector<std::uint32_t>> token_ranks;  // id -> rank; null for sparse ids
  OrderedVocabTrieArtifacts artifacts;
  ContentKey key;
};

struct Cache {
  fork_safe::Mutex mutex;
  std::list<CacheEntry> entries;  // least recently used first
};

Cache& cache() {
  static Cache instance;
  return instance;
}

void fold(std::uint64_t& hash, std::uint64_t word) {
  hash = (std::rotl(hash, 5) ^ word) * 0x517cc1b727220a95ull;
}

ContentKey content_key(const TokenMap& tokens) {
  ContentKey key;
  key.token_count = tokens.size();
  key.max_token_id = tokens.empty() ? 0 : tokens.rbegin()->first;
  key.content_hash = ordered_vocab_content_hash(tokens);
  for (const auto& [id, bytes] : tokens) key.total_bytes += bytes.size();
  return key;
}

// Whether the entry spells exactly `tokens`.
bool verify(const CacheEntry& entry, const TokenMap& tokens) {
  const OrderedVocab& ordered = *entry.artifacts.ordered_vocab;
  const auto& groups = *ordered.token_groups;
  if (ordered.token_bytes.size() != groups.size()) return false;
  std::uint64_t grouped = 0;
  for (const auto& g : groups) grouped += g.size();
  if (grouped != tokens.size()) return false;
  const std::uint64_t size = tokens.empty() ? 0 : std::uint64_t{tokens.rbegin()->first} + 1;
  if (ordered.vocab_size != size) return false;
  if (!entry.token_ranks) {
    // Sparse ids keep no rank array: every grouped id spells its rank's bytes.
    for (std::size_t rank = 0; rank < groups.size(); ++rank) {
      for (const std::uint32_t id : groups[rank]) {
        const auto it = tokens.find(id);
        if (it == tokens.end() || it->second != ordered.token_bytes[rank]) return false;
      }
    }
    return true;
  }
  const auto& ranks = *entry.token_ranks;
  if (ranks.size() != size) return false;
  for (const auto& [id, bytes] : tokens) {
    if (id >= ranks.size() || ranks[id] >= ordered.token_bytes.size()) return false;
    if (ordered.token_bytes[ranks[id]] != bytes) return false;
  }
  return true;
}

}  // namespace

void forget_ordered_vocab_cache_for_testing() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.clear();
}

std::uint64_t ordered_vocab_content_hash(const TokenMap& tokens) {
  std::uint64_t hash = 0;
  for (const auto& [id, bytes] : tokens) {
    fold(hash, id);
    fold(hash, bytes.size());
    std::size_t i = 0;
    auto little_endian = [&](std::size_t width) {
      std::uint64_t word = 0;
      for (std::size_t k = 0; k < width; ++k) word |= std::uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
      i += width;
      return word;
    };
    while (bytes.size() - i >= 8) fold(hash, little_endian(8));
    if (bytes.size() - i >= 4) fold(hash, little_endian(4));
    if (bytes.size() - i >= 2) fold(hash, little_endian(2));
    if (bytes.size() - i >= 1) fold(hash, little_endian(1));
  }
  return hash;
}

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts(
    const TokenMap& tokens) {
  const VocabArtifactSwitches& switches = VocabArtifactSwitches::once();
  OrderedVocabCacheProfile profile = new_ordered_vocab_cache_profile(switches.ordered_vocab_cache_capacity);
  if (!switches.ordered_vocab_cache || profile.capacity == 0) {
    OrderedVocabTrieArtifacts artifacts = build_ordered_vocab_trie_artifacts(tokens, profile);
    return {std::move(artifacts), profile};
  }
  const Clock::time_point probe_start = Clock::now();
  const ContentKey key = content_key(tokens);
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (!(it->key == key)) continue;
      const Clock::time_point verify_start = Clock::now();
      const bool same = verify(*it, tokens);
      profile.verify_ns += ns_since(verify_start);
      if (!same) continue;
      c.entries.splice(c.entries.end(), c.entries, it);
      profile.probe_ns = ns_since(probe_start);
      profile.cache_entries = c.entries.size();
      profile.status = OrderedVocabCacheStatus::hit;
      return {c.entries.back().artifacts, profile};
    }
  }
  CacheEntry entry;
  entry.key = key;
  entry.artifacts = build_ordered_vocab_trie_artifacts(tokens, profile);
  const OrderedVocab& ordered = *entry.artifacts.ordered_vocab;
  entry.token_ranks = ordered.token_ranks;
  // The caller gets its own cells over the entry's vocabulary and tree.
  OrderedVocabTrieArtifacts mine =
      OrderedVocabTrieArtifacts::create(entry.artifacts.ordered_vocab, entry.artifacts.prefix_tree_cell);
  {
    std::lock_guard lock(c.mutex);
    if (c.entries.size() >= profile.capacity) c.entries.pop_front();
    c.entries.push_back(std::move(entry));
    profile.cache_entries = c.entries.size();
  }
  profile.probe_ns = ns_since(probe_start);
  profile.status = OrderedVocabCacheStatus::miss;
  return {std::move(mine), profile};
}

OrderedVocabCacheProfile new_ordered_vocab_cache_profile(std::uint64_t capacity) {
  OrderedVocabCacheProfile profile;
  profile.capacity = capacity;
  return profile;
}

std::string ordered_vocab_cache_profile_line(const OrderedVocabCacheProfile& profile) {
  static constexpr const char* kStatus[] = {"disabled", "hit", "miss"};
  char line[320];
  std::snprintf(line, sizeof line,
                "[quenlor/profile][ordered_vocab_cache] status=%s probe_ms=%.3f verify_ms=%.3f ordered_vocab_ms=%.3f "
                "vocab_prefix_tree_ms=%.3f cache_entries=%" PRIu64 " capacity=%" PRIu64,
                kStatus[static_cast<int>(profile.status)], profile.probe_ns / 1e6, profile.verify_ns / 1e6,
                profile.ordered_vocab_ns / 1e6, profile.vocab_prefix_tree_ns / 1e6, profile.cache_entries,
                profile.capacity);
  return line;
}

void emit_ordered_vocab_cache_profile(const OrderedVocabCacheProfile& profile, const diag::Sink& lines) {
  if (lines.on()) lines.line("%s", ordered_vocab_cache_profile_line(profile).c_str());
}

std::optional<std::vector<std::size_t>> mask_trie_ranks_with_proper_prefix_byte(const DynamicMaskTrie& trie,
                                                                              const vocab::PrefixTreeByteSet& bytes,
                                                                              std::size_t limit) {
  std::vector<std::size_t> result;
  if (bytes.empty()) return result;
  const auto meets = [&](const DynamicMaskByteSet& set) {
    return bytes.intersects(vocab::PrefixTreeByteSet{set.words});
  };
  struct Matched {
    std::uint32_t node;
    bool leave_out_token;
  };
  std::vector<std::uint32_t> stack{0};
  std::vector<Matched> matched;
  std::size_t budget = limit;
  while (!stack.empty()) {
    if (budget == 0) return std::nullopt;
    const DynamicMaskTrieNode& node = trie.nodes[stack.back()];
    stack.pop_back();
    --budget;
    if (!meets(node.subtree_bytes)) continue;
    for (const DynamicMaskTrieEdge& edge : trie.children(static_cast<std::uint32_t>(&node - trie.nodes.data()))) {
      if (budget == 0) return std::nullopt;
      --budget;
      const std::span<const std::uint8_t> label = trie.label(edge);
      std::size_t hit = 0;
      while (hit < label.size() && !bytes.contains(label[hit])) ++hit;
      const DynamicMaskTrieNode& child = trie.nodes[edge.child];
      if (hit == label.size()) {
        if (meets(child.subtree_bytes)) stack.push_back(edge.child);
        continue;
      }
      // Every token below the child holds the byte before its last byte,
      // except the child's own token when the byte ends the edge (a chain's
      // inner piece holds no token, so its tokens all go on past it).
      const bool leave_out = hit + 1 == label.size() && child.token_id.has_value();
      const std::size_t taken = child.subtree_token_end - child.subtree_token_start - (leave_out ? 1 : 0);
      if (taken > budget) return std::nullopt;
      budget -= taken;
      if (taken > 0) matched.push_back({edge.child, leave_out});
    }
  }
  for (const Matched& m : matched) {
    const DynamicMaskTrieNode& node = trie.nodes[m.node];
    for (std::uint32_t k = node.subtree_token_start; k < node.subtree_token_end; ++k) {
      const std::uint32_t id = trie.subtree_tokens[k];
      if (!(m.leave_out_token && id == *node.token_id)) result.push_back(id);
    }
  }
  return result;
}

std::optional<std::vector<std::uint32_t>> prepared_proper_prefix_byte_candidates(
    const vocab::Vocab& vocab, const vocab::PrefixTreeByteSet& bytes, bool from_mask_trie) {
  const VocabArtifactSwitches& switches = VocabArtifactSwitches::once();
  if (!switches.ordered_vocab_cache || switches.ordered_vocab_cache_capacity == 0) return std::nullopt;
  const std::optional<OrderedVocabTrieArtifacts> artifacts = cached_ordered_vocab_trie_artifacts(vocab);
  if (!artifacts) return std::nullopt;
  const std::size_t limit = std::max<std::size_t>(vocab.size() / 4, 64);
  std::optional<std::vector<std::size_t>> ranks;
  if (!from_mask_trie) {
    ranks = artifacts->prefix_tree().token_ids_with_proper_prefix_byte(bytes, limit);
  } else if (const auto* tree = artifacts->prefix_tree_cell->get(); tree && !artifacts->prepared_dynamic_vocab->get()) {
    ranks = (*tree)->token_ids_with_proper_prefix_byte(bytes, limit);
  } else {
    // Every compile prepares this vocabulary for the mask engine, so its
    // trie is no extra work, where the prefix tree would be.
    // Isolated: the build's pool tasks must not let this thread, waiting on
    // the cell, take an outer task that asks for the same cell.
    const SharedDynamicMaskVocab& prepared = artifacts->prepared_dynamic_vocab->get_or_init(
        [&] { return fork_safe::isolate([&] { return prepared_runtime_dynamic_vocab(*artifacts); }); });
    ranks = mask_trie_ranks_with_proper_prefix_byte(*prepared->trie(), bytes, limit);
  }
  if (!ranks) return std::nullopt;
  const auto& groups = *artifacts->ordered_vocab->token_groups;
  std::vector<std::uint32_t> out;
  for (std::size_t rank : *ranks) {
    const auto& g = groups[rank];
    if (out.size() + g.size() > limit) return std::nullopt;
    out.insert(out.end(), g.begin(), g.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quenlor::runtime::artifact
