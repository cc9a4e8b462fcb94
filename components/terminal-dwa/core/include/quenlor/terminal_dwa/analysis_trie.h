// The byte trie of a vocabulary's token prefixes, which the token-bounded
// analyses follow through the tokenizer instead of looking at states alone.
//
// Node 0 is the empty prefix; every other node is one non-empty prefix of
// an input string, and a child's index is always above its parent's (so a
// descending sweep sees children first). There is no end-of-token mark: the
// trie is the prefix-closed set of its strings. The sorted builder numbers
// nodes in pre-order with edges in ascending byte order (a subtree is a
// contiguous index range); the hashed builder numbers nodes in creation
// order with edges in first-met order. A trie holds no tokenizer data, so
// one serves every tokenizer over the vocabulary; the vocabulary keeps one
// (`l1_token_bounded_analysis_trie`) in its derived-data cache, shared
// read-only between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

struct ByteTrieNode {
  std::vector<std::pair<std::uint8_t, std::size_t>> edges;  // one per byte
  bool operator==(const ByteTrieNode&) const = default;
};

// Any input order: nodes by creation.
std::vector<ByteTrieNode> build_byte_trie(std::span<const std::string_view> strings);
// Input ascending (a string before its extensions; duplicates allowed):
// nodes in pre-order. Unsorted input gives no trie.
std::vector<ByteTrieNode> build_byte_trie_sorted(std::span<const std::string_view> strings);

struct TokenBoundedAnalysisTrie {
  std::shared_ptr<const std::vector<ByteTrieNode>> nodes;

  std::size_t size() const { return nodes ? nodes->size() : 0; }

  // Per state s of the flat table `transitions` (N states x 256,
  // u32::MAX for none): whether some prefix of an input string, read from s
  // with the epsilon step of `closures` ((state, members) pairs) after each
  // byte, ends in an `event_states` state after at least one byte, or s is
  // flagged for the empty prefix (`root_event_states`, else
  // `event_states`). Also the number of distinct subtrie shapes. Nothing on
  // a bad argument or when the work estimates exceed their limits.
  struct PrefixEventSources {
    std::vector<std::uint8_t> flags;
    std::size_t shapes = 0;
  };
  std::optional<PrefixEventSources> prefix_event_sources(
      std::span<const std::uint32_t> transitions, std::span<const std::uint8_t> event_states,
      std::span<const std::pair<std::uint32_t, std::vector<std::uint32_t>>> closures,
      std::optional<std::span<const std::uint8_t>> root_event_states) const;
};

TokenBoundedAnalysisTrie build_token_bounded_analysis_trie_sorted(std::span<const std::string_view> strings);

// The trie of `vocab`'s token byte strings sorted ascending (ties by id),
// cached in the vocabulary's derived-data cache (the first stored stays);
// nothing for more than 20,000 tokens.
std::shared_ptr<const TokenBoundedAnalysisTrie> l1_token_bounded_analysis_trie(const vocab::Vocab& vocab);

}  // namespace quenlor::terminal_dwa
