// The per-vocabulary classification facts and the adjacent-pair index: two
// linear passes and a counting sort over the 65,536 pair keys, by runs of
// entries in parallel.
#include "quenlor/terminal_dwa/classify_vocab.h"

#include <algorithm>
#include <limits>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/vocab_equivalence/common_atom.h"
#include "quenlor/terminal_dwa/l2p_settings.h"

namespace quenlor::terminal_dwa {

namespace {

constexpr std::size_t kPairKeys = 65536;
// The pair index splits its entries into runs of at least this many, at
// most kPairIndexMaxChunks of them, each with its own 256 KiB of counts.
constexpr std::size_t kPairIndexChunkEntries = 16384;
constexpr std::size_t kPairIndexMaxChunks = 8;

std::uint32_t pair_key(char a, char b) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) * 256 + static_cast<std::uint8_t>(b);
}

}  // namespace

std::shared_ptr<const VocabClassificationFacts> vocab_classification_facts(const vocab::Vocab& vocab) {
  if (auto cached = vocab.vocab_derived_cache_get_internal<VocabClassificationFacts>()) return cached;
  auto facts = std::make_shared<VocabClassificationFacts>();
  vocab.for_each([&](vocab::TokenId, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto b = static_cast<std::uint8_t>(bytes[i]);
      facts->present_bytes.insert(b);
      if (i + 1 < bytes.size()) facts->successor_bytes[b].insert(static_cast<std::uint8_t>(bytes[i + 1]));
    }
  });
  std::shared_ptr<const VocabClassificationFacts> value = std::move(facts);
  vocab.vocab_derived_cache_set_internal(value);
  return value;
}

std::shared_ptr<const VocabAdjacentPairIndex> vocab_adjacent_pair_index(const vocab::Vocab& vocab) {
  if (auto cached = vocab.vocab_derived_cache_get_internal<VocabAdjacentPairIndex>()) return cached;
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  auto index = std::make_shared<VocabAdjacentPairIndex>();
  const vocab::VocabEntries& entries = vocab.entries();
  const std::size_t n = entries.size();
  if (n > kU32Max) fail_internal_invariant("assertion failed: entry_index <= u32::MAX as usize");
  index->entry_token_ids.assign(entries.ids().begin(), entries.ids().end());
  // The offsets first, from the lengths alone, so that the chunks below
  // know where their bytes and splits go.
  index->entry_byte_offsets.resize(n + 1);
  index->split_offsets.resize(n + 1);
  std::uint64_t total_bytes = 0;
  std::uint64_t splits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t size = entries.bytes_at(i).size();
    index->entry_byte_offsets[i] = static_cast<std::uint32_t>(total_bytes);
    index->split_offsets[i] = splits;
    total_bytes += size;
    if (total_bytes > kU32Max) fail_internal_invariant("assertion failed: entry_bytes.len() <= u32::MAX as usize");
    if (size >= 2) splits += size - 1;
  }
  index->entry_byte_offsets[n] = static_cast<std::uint32_t>(total_bytes);
  index->split_offsets[n] = splits;
  if (splits > kU32Max) fail_internal_invariant("assertion failed: total_splits <= u32::MAX as usize");
  index->total_splits = splits;
  index->entry_bytes.resize(total_bytes);

  // A counting sort by key over consecutive runs of entries: each run counts
  // its keys, then scatters from its own cursor, which starts past the
  // earlier runs' occurrences of the key. The runs depend on the size alone
  // and the order within a key is entries then splits ascending, whatever
  // runs in parallel.
  const std::size_t chunks =
      macro_parallelism_disabled() ? 1 : std::clamp<std::size_t>(n / kPairIndexChunkEntries, 1, kPairIndexMaxChunks);
  auto chunk_begin = [&](std::size_t c) { return n * c / chunks; };
  std::vector<std::uint32_t> counts(chunks * kPairKeys, 0);
  auto for_each_chunk = [&](auto&& body) {
    if (chunks == 1) {
      body(0);
      return;
    }
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t c = r.begin(); c < r.end(); ++c) body(c);
    });
  };
  for_each_chunk([&](std::size_t c) {
    std::uint32_t* count = counts.data() + c * kPairKeys;
    char* out = index->entry_bytes.data();
    for (std::size_t i = chunk_begin(c), end = chunk_begin(c + 1); i < end; ++i) {
      const std::string_view bytes = entries.bytes_at(i);
      std::copy(bytes.begin(), bytes.end(), out + index->entry_byte_offsets[i]);
      for (std::size_t j = 0; j + 1 < bytes.size(); ++j) ++count[pair_key(bytes[j], bytes[j + 1])];
    }
  });
  index->pair_offsets.assign(kPairKeys + 1, 0);
  std::uint32_t running = 0;
  for (std::size_t k = 0; k < kPairKeys; ++k) {
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::uint32_t count = counts[c * kPairKeys + k];
      counts[c * kPairKeys + k] = running;
      running += count;
    }
    index->pair_offsets[k + 1] = running;
  }
  index->pair_entries.resize(splits);
  for_each_chunk([&](std::size_t c) {
    std::uint32_t* cursor = counts.data() + c * kPairKeys;
    std::uint64_t* out = index->pair_entries.data();
    for (std::size_t i = chunk_begin(c), end = chunk_begin(c + 1); i < end; ++i) {
      const std::string_view bytes = entries.bytes_at(i);
      for (std::size_t j = 0; j + 1 < bytes.size(); ++j) {
        out[cursor[pair_key(bytes[j], bytes[j + 1])]++] = (static_cast<std::uint64_t>(i) << 32) | j;
      }
    }
  });
  std::shared_ptr<const VocabAdjacentPairIndex> value = std::move(index);
  vocab.vocab_derived_cache_set_internal(value);
  return value;
}

std::vector<std::uint32_t> vocab_tokens_with_adjacent_pairs(const vocab::Vocab& vocab,
                                                            const std::array<base::U8Set, 256>& pairs) {
  const std::shared_ptr<const VocabAdjacentPairIndex> index = vocab_adjacent_pair_index(vocab);
  const std::size_t n = index->entry_token_ids.size();
  std::uint64_t occurrences = 0;
  for (std::uint32_t a = 0; a < 256; ++a) {
    for (base::U8SetIter it = pairs[a].iter(); std::optional<std::uint8_t> b = it.next();) {
      occurrences += index->occurrences(a * 256 + *b);
    }
  }
  auto for_each_entry = [&](auto&& visit) {
    for (std::uint32_t a = 0; a < 256; ++a) {
      for (base::U8SetIter it = pairs[a].iter(); std::optional<std::uint8_t> b = it.next();) {
        const std::uint32_t key = a * 256 + *b;
        for (std::uint32_t p = index->pair_offsets[key]; p < index->pair_offsets[key + 1]; ++p) {
          visit(static_cast<std::size_t>(index->pair_entries[p] >> 32));
        }
      }
    }
  };
  std::vector<std::uint32_t> result;
  if (2 * occurrences > n) {
    std::vector<std::uint8_t> flags(n, 0);
    for_each_entry([&](std::size_t entry) { flags[entry] = 1; });
    for (std::size_t i = 0; i < n; ++i) {
      if (flags[i] != 0) result.push_back(index->entry_token_ids[i]);
    }
    return result;
  }
  std::vector<std::size_t> hit;
  hit.reserve(occurrences);
  for_each_entry([&](std::size_t entry) { hit.push_back(entry); });
  std::sort(hit.begin(), hit.end());
  hit.erase(std::unique(hit.begin(), hit.end()), hit.end());
  result.reserve(hit.size());
  for (std::size_t entry : hit) result.push_back(index->entry_token_ids[entry]);
  return result;
}

namespace {

constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

// Grows a split trie. The children live only while building: the root's and
// those of the nodes one byte deep in rows of 256 (the nodes with the most
// children), every other node's in a list (first child, next sibling),
// which deep nodes keep short. About 9 bytes a node and 257 rows, where a
// hash map from (node, byte) took several times that and a cache miss a step.
class SplitTrieBuilder {
 public:
  SplitTrieBuilder(VocabSplitTrie& trie, const char* overflow)
      : trie_(trie), overflow_(overflow), rows_(257 * 256, kNoNode) {
    trie_.parent.push_back(0);
    trie_.edge_byte.push_back(0);
    first_child_.push_back(kNoNode);
    next_sibling_.push_back(kNoNode);
  }
  std::uint32_t child(std::uint32_t node, std::uint8_t byte) {
    if (const std::uint32_t found = find(node, byte); found != kNoNode) return found;
    if (trie_.parent.size() >= kNoNode) fail_internal_invariant(overflow_);
    const auto created = static_cast<std::uint32_t>(trie_.parent.size());
    trie_.parent.push_back(node);
    trie_.edge_byte.push_back(byte);
    first_child_.push_back(kNoNode);
    next_sibling_.push_back(kNoNode);
    if (const std::size_t row = row_of(node); row != kNoRow) {
      rows_[row * 256 + byte] = created;
    } else {
      next_sibling_[created] = first_child_[node];
      first_child_[node] = created;
    }
    return created;
  }
  // The child of `node` on `byte`, or kNoNode.
  std::uint32_t find(std::uint32_t node, std::uint8_t byte) const {
    if (const std::size_t row = row_of(node); row != kNoRow) return rows_[row * 256 + byte];
    for (std::uint32_t c = first_child_[node]; c != kNoNode; c = next_sibling_[c]) {
      if (trie_.edge_byte[c] == byte) return c;
    }
    return kNoNode;
  }

 private:
  static constexpr std::size_t kNoRow = 257;
  // Row 0 is the root's, row 1 + b that of the root's child on b.
  std::size_t row_of(std::uint32_t node) const {
    if (node == 0) return 0;
    return trie_.parent[node] == 0 ? std::size_t{1} + trie_.edge_byte[node] : kNoRow;
  }

  VocabSplitTrie& trie_;
  const char* overflow_;
  std::vector<std::uint32_t> rows_;
  std::vector<std::uint32_t> first_child_, next_sibling_;
};

template <typename Visit>
void for_each_entry(const VocabAdjacentPairIndex& index, Visit&& visit) {
  for (std::size_t i = 0; i + 1 < index.entry_byte_offsets.size(); ++i) visit(index.entry(i), index.split_offsets[i]);
}

// Vocabularies between these sizes get the common-atom suffix index
// without asking.
constexpr std::size_t kSuffixIndexMinTokens = 16384;
constexpr std::size_t kSuffixIndexMaxTokens = 100000;

bool trie_eligible(const VocabAdjacentPairIndex& index) { return index.total_splits >= kPreparedTrieMinSplits; }

}  // namespace

VocabPrefixTrie build_vocab_prefix_trie(const VocabAdjacentPairIndex& index) {
  VocabPrefixTrie trie;
  trie.split_node.resize(index.total_splits);
  SplitTrieBuilder builder(trie, "vocabulary prefix trie exceeds u32 node space");
  for_each_entry(index, [&](std::string_view bytes, std::uint64_t first_split) {
    std::uint32_t node = 0;
    for (std::size_t j = 0; j + 1 < bytes.size(); ++j) {
      node = builder.child(node, static_cast<std::uint8_t>(bytes[j]));
      trie.split_node[first_split + j] = node;
    }
  });
  return trie;
}

VocabSuffixTrie build_vocab_suffix_trie(const VocabAdjacentPairIndex& index) {
  // Walking every split's text from the root costs the square of a token's
  // length. The node set is closed under dropping a text's first byte, and
  // the text after split j + 1 is the one after split j less its first byte:
  // the suffix link of split j's node names split j + 1's node whenever that
  // exists. Links are found top down along split j's path, each from its
  // parent's; where one is missing, the longest existing start of split
  // j + 1's text is known, and the walk goes on from there. Either way the
  // nodes are those, in the order, that a walk from the root for every split
  // creates.
  VocabSuffixTrie trie;
  trie.split_node.resize(index.total_splits);
  SplitTrieBuilder builder(trie, "vocabulary suffix trie exceeds u32 node space");
  // link[v]: the node of v's text less its first byte, once found.
  std::vector<std::uint32_t> link(1, 0);
  std::vector<std::uint32_t> chain;
  for_each_entry(index, [&](std::string_view bytes, std::uint64_t first_split) {
    const std::size_t n = bytes.size();
    std::uint32_t previous = kNoNode;
    for (std::size_t j = 0; j + 1 < n; ++j) {
      // Split j's text is bytes j + 1 .. n - 1; `previous` spells bytes j ..
      // n - 1 (chain[i] the first n - j - i of them).
      std::uint32_t node = 0;
      std::size_t walk_from = j + 1;
      bool found = false;
      if (previous != kNoNode) {
        chain.clear();
        std::uint32_t v = previous;
        while (link[v] == kNoNode) {
          chain.push_back(v);
          v = trie.parent[v];
        }
        std::uint32_t at = link[v];
        found = true;
        for (std::size_t i = chain.size(); i-- > 0;) {
          const std::uint32_t u = chain[i];
          // A one-byte text less its byte is the empty text.
          const std::uint32_t next = trie.parent[u] == 0 ? 0 : builder.find(at, trie.edge_byte[u]);
          if (next == kNoNode) {
            // `at` spells bytes j + 1 .. n - i - 2; the walk goes on there.
            found = false;
            node = at;
            walk_from = n - i - 1;
            break;
          }
          link[u] = next;
          at = next;
        }
        if (found) node = at;
      }
      if (!found) {
        for (std::size_t k = walk_from; k < n; ++k) node = builder.child(node, static_cast<std::uint8_t>(bytes[k]));
        link.resize(trie.parent.size(), kNoNode);
      }
      trie.split_node[first_split + j] = node;
      previous = node;
    }
  });
  return trie;
}

bool common_atom_suffix_index_wanted(std::size_t tokens, const L2pSettings& settings) {
  if (settings.prepare_common_atom_suffix_index_disabled) return false;
  return settings.prepare_common_atom_suffix_index_forced ||
         (tokens >= kSuffixIndexMinTokens && tokens <= kSuffixIndexMaxTokens);
}

void prepare_vocab_for_terminal_classification(const vocab::Vocab& vocab) {
  const L2pSettings settings = L2pSettings::read();
  (void)vocab_classification_facts(vocab);
  if (common_atom_suffix_index_wanted(vocab.size(), settings)) vocab_equiv::prepare_vocab_suffix_index(vocab);
  const std::shared_ptr<const VocabAdjacentPairIndex> index = vocab_adjacent_pair_index(vocab);
  if (settings.classify_prepared_suffix_trie_disabled || !trie_eligible(*index)) return;
  if (vocab.vocab_derived_cache_get_internal<VocabSuffixTrie>() == nullptr) {
    vocab.vocab_derived_cache_set_internal(std::make_shared<const VocabSuffixTrie>(build_vocab_suffix_trie(*index)));
  }
  if (vocab.vocab_derived_cache_get_internal<VocabPrefixTrie>() == nullptr) {
    vocab.vocab_derived_cache_set_internal(std::make_shared<const VocabPrefixTrie>(build_vocab_prefix_trie(*index)));
  }
}

std::shared_ptr<const VocabSuffixTrie> classify_prepared_suffix_trie(const vocab::Vocab& vocab,
                                                                     const VocabAdjacentPairIndex& index) {
  return classify_prepared_suffix_trie(vocab, index, L2pSettings::read());
}

std::shared_ptr<const VocabPrefixTrie> classify_prepared_prefix_trie(const vocab::Vocab& vocab,
                                                                     const VocabAdjacentPairIndex& index) {
  return classify_prepared_prefix_trie(vocab, index, L2pSettings::read());
}

std::shared_ptr<const VocabSuffixTrie> classify_prepared_suffix_trie(const vocab::Vocab& vocab,
                                                                     const VocabAdjacentPairIndex& index,
                                                                     const L2pSettings& settings) {
  if (!trie_eligible(index) || settings.classify_prepared_suffix_trie_disabled) return nullptr;
  return vocab.vocab_derived_cache_get_internal<VocabSuffixTrie>();
}

std::shared_ptr<const VocabPrefixTrie> classify_prepared_prefix_trie(const vocab::Vocab& vocab,
                                                                     const VocabAdjacentPairIndex& index,
                                                                     const L2pSettings& settings) {
  if (!trie_eligible(index) || !settings.classify_prepared_prefix_trie) return nullptr;
  return vocab.vocab_derived_cache_get_internal<VocabPrefixTrie>();
}

}  // namespace quenlor::terminal_dwa
