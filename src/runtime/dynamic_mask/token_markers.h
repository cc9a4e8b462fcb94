// Token markers and the mask words they name, as both vocabulary walks
// write them.
//
// A trie node's marker names the tokens that end there: one (word, bits)
// pair of the mask packed in the marker itself, or, with the pairs flag,
// a group of the vocabulary's canonical word masks. Writers set or clear
// exactly those bits; a walk that starts from every token copies the
// vocabulary's start words first. Every write is bounds-checked against the
// caller's mask, and nothing here holds state.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"

namespace quenlor::runtime::dynamic_mask {

namespace full_walk_detail {

// Calls `f(word, bits)` for every (word, bit mask) pair a token marker names.
template <typename F>
void for_marker_bits(const artifact::DynamicMaskVocab& vocab, std::uint64_t marker, F&& f) {
  if (marker == 0) return;
  if ((marker & artifact::kMarkerPairsFlag) == 0) {
    f(marker >> 32, static_cast<std::uint32_t>(marker));
    return;
  }
  const std::uint64_t c = (marker & 0xFFFFFFFF) - 1;
  const auto& offsets = vocab.canonical_original_word_offsets();
  QUENLOR_INVARIANT(c + 1 < offsets.size(), "token marker names a token group without word masks");
  for (std::uint32_t k = offsets[c]; k < offsets[c + 1]; ++k) {
    const artifact::WordBits& pair = vocab.canonical_original_word_masks()[k];
    f(pair.word, pair.bits);
  }
}

inline std::uint64_t marker_bit_count(const artifact::DynamicMaskVocab& vocab, std::uint64_t marker) {
  std::uint64_t count = 0;
  for_marker_bits(vocab, marker, [&](std::uint64_t, std::uint32_t bits) { count += std::popcount(bits); });
  return count;
}

inline void set_marker(const artifact::DynamicMaskVocab& vocab, std::span<std::uint32_t> mask, std::uint64_t marker) {
  for_marker_bits(vocab, marker, [&](std::uint64_t word, std::uint32_t bits) {
    QUENLOR_INVARIANT(word < mask.size(), "token marker word outside the mask");
    mask[word] |= bits;
  });
}

inline void clear_marker(const artifact::DynamicMaskVocab& vocab, std::span<std::uint32_t> mask,
                         std::uint64_t marker) {
  for_marker_bits(vocab, marker, [&](std::uint64_t word, std::uint32_t bits) {
    QUENLOR_INVARIANT(word < mask.size(), "token marker word outside the mask");
    mask[word] &= ~bits;
  });
}

inline void clear_token(std::span<std::uint32_t> mask, std::uint32_t token) {
  QUENLOR_INVARIANT(token / 32 < mask.size(), "subtree token outside the mask");
  mask[token / 32] &= ~(std::uint32_t{1} << (token % 32));
}

inline void copy_start_words(const artifact::DynamicMaskVocab& vocab, std::span<std::uint32_t> mask) {
  const std::span<const std::uint32_t> all = vocab.all_original_token_words().span();
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i < all.size() ? all[i] : 0;
}

}  // namespace full_walk_detail

}  // namespace quenlor::runtime::dynamic_mask
