// Sets of NFA states for the subset construction.
//
// SparseStateSet is the dense accumulator: one u64 word per 64 NFA states
// plus the list of words that became nonzero, so that clearing costs only the
// words touched. CompressedStateSet is the interned key of a DFA state: the
// nonzero (word index, word) pairs in ascending word order and an
// order-independent hash accumulated while the pairs are collected. State s
// is bit s mod 64 of word s div 64 in both.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/base/mix.h"

namespace quenlor::lexer {

using StateWord = std::pair<std::uint32_t, std::uint64_t>;

class SparseStateSet {
 public:
  explicit SparseStateSet(std::size_t state_count) : words_((state_count + 63) / 64, 0) {}

  bool contains(std::uint32_t s) const { return (words_[s / 64] >> (s % 64)) & 1; }
  void set(std::uint32_t s) { or_word(s / 64, std::uint64_t{1} << (s % 64)); }
  void or_word(std::uint32_t index, std::uint64_t bits) {
    std::uint64_t& word = words_[index];
    if (word == 0 && bits != 0) recorded_.push_back(index);
    word |= bits;
  }
  // Zeroes the recorded words only.
  void clear() {
    for (std::uint32_t index : recorded_) words_[index] = 0;
    recorded_.clear();
  }
  std::span<const std::uint32_t> recorded() const { return recorded_; }
  std::uint64_t word(std::uint32_t index) const { return words_[index]; }

 private:
  std::vector<std::uint64_t> words_;
  std::vector<std::uint32_t> recorded_;  // in the order they became nonzero
};

class CompressedStateSet {
 public:
  // Mixed through every bit: subsets of the same words differ in a few high
  // word bits, and a product of the word alone leaves its low bits, which
  // the table's control bytes read, alike for all of them (and XOR would
  // cancel words swapped between two indices).
  static std::uint64_t pair_hash(std::uint32_t index, std::uint64_t word) {
    return base::splitmix_finalize(word ^ (std::uint64_t{index} * 0x517CC1B727220A95ull));
  }

  CompressedStateSet() = default;
  // Pairs must be nonzero and ascending by word index.
  explicit CompressedStateSet(std::vector<StateWord> pairs);

  // Each recorded word ANDed with the mask word of the same index; zero words
  // are dropped.
  static CompressedStateSet from_sparse_masked(const SparseStateSet& sparse, std::span<const std::uint64_t> mask);
  // Refills this set from the recorded words as they are, keeping the pair
  // buffer's capacity.
  void reuse_from_sparse(const SparseStateSet& sparse);
  // from_sparse_masked into this set, keeping the pair buffer's capacity.
  void reuse_from_sparse_masked(const SparseStateSet& sparse, std::span<const std::uint64_t> mask);

  std::span<const StateWord> pairs() const { return pairs_; }
  std::uint64_t hash() const { return hash_; }
  bool empty() const { return pairs_.empty(); }
  std::size_t member_count() const;

  bool operator==(const CompressedStateSet& other) const {
    return hash_ == other.hash_ && pairs_ == other.pairs_;
  }

 private:
  void sort_pairs();

  std::vector<StateWord> pairs_;
  std::uint64_t hash_ = 0;
};

}  // namespace quenlor::lexer
