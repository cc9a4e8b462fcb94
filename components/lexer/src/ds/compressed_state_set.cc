// Building compressed NFA state sets from sparse accumulators. The hash is
// an XOR over the pairs, so it is taken while the pairs arrive in recording
// order and stays valid after they are sorted by word index.
#include "ds/compressed_state_set.h"

#include <algorithm>
#include <bit>

namespace quenlor::lexer {

CompressedStateSet::CompressedStateSet(std::vector<StateWord> pairs) : pairs_(std::move(pairs)) {
  for (const auto& [index, word] : pairs_) hash_ ^= pair_hash(index, word);
}

CompressedStateSet CompressedStateSet::from_sparse_masked(const SparseStateSet& sparse,
                                                          std::span<const std::uint64_t> mask) {
  CompressedStateSet set;
  set.pairs_.reserve(sparse.recorded().size());
  set.reuse_from_sparse_masked(sparse, mask);
  return set;
}

void CompressedStateSet::reuse_from_sparse_masked(const SparseStateSet& sparse, std::span<const std::uint64_t> mask) {
  pairs_.clear();
  hash_ = 0;
  for (std::uint32_t index : sparse.recorded()) {
    std::uint64_t word = sparse.word(index) & mask[index];
    if (word == 0) continue;
    pairs_.emplace_back(index, word);
    hash_ ^= pair_hash(index, word);
  }
  sort_pairs();
}

void CompressedStateSet::reuse_from_sparse(const SparseStateSet& sparse) {
  pairs_.clear();
  hash_ = 0;
  for (std::uint32_t index : sparse.recorded()) {
    std::uint64_t word = sparse.word(index);
    pairs_.emplace_back(index, word);
    hash_ ^= pair_hash(index, word);
  }
  sort_pairs();
}

void CompressedStateSet::sort_pairs() {
  auto by_index = [](const StateWord& a, const StateWord& b) { return a.first < b.first; };
  if (!std::is_sorted(pairs_.begin(), pairs_.end(), by_index)) std::sort(pairs_.begin(), pairs_.end(), by_index);
}

std::size_t CompressedStateSet::member_count() const {
  std::size_t count = 0;
  for (const auto& pair : pairs_) count += static_cast<std::size_t>(std::popcount(pair.second));
  return count;
}

}  // namespace quenlor::lexer
