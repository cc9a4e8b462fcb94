// The faithful weight quotient: small codes for a list of token-set weights
// that keep every Boolean relation among them.
//
// The (tokenizer state, token) space is cut into atoms, the classes of
// points that belong to exactly the same input weights, and each weight is
// coded as the set of atoms it contains, written as a weight over a tiny
// space (atom a is the pair (a / 64, a mod 64)). Every membership pattern
// that occurs anywhere in the space becomes an atom, so unions,
// intersections and differences of the inputs are empty, equal or included
// in one another exactly when the same combinations of their codes are; a
// finite normalization can therefore run on the codes unchanged. The atoms
// also keep their points inside a domain (a boundary's accepted-token
// support), from which codes map back to real token sets.
//
// Patterns come from two sources: the domain's points, listed one by one,
// and a sweep over the rest of the space, first over tokenizer-state
// segments (each distinct combination of (weight, token set) swept once),
// then over the tokens of that combination. Every stage has a fixed budget
// checked before its allocation; a budget met refuses the quotient (no
// result), and the caller declines the compile that needed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/types/span.h"
#include "quenlor/weight/weight.h"

namespace quenlor::compiler::boundary_weight_codec {

using weight::Weight;

// The quotient's budgets.
inline constexpr std::size_t kMaxAtoms = 4096;
inline constexpr std::size_t kMaxWeights = 2048;
inline constexpr std::uint64_t kMaxDomainPoints = 32'768;
inline constexpr std::uint64_t kMaxPointWeightPairs = 32'000'000;
inline constexpr std::uint64_t kMaxRangeEvents = 1'000'000;
inline constexpr std::uint64_t kMaxSegmentKeyLength = 2'000'000;
// Entries compared when a segment's key is checked against the keys seen
// (a segment whose key repeats is swept once, but checking it still costs
// the key's length).
inline constexpr std::uint64_t kMaxSegmentKeyComparisons = 4 * kMaxSegmentKeyLength;
inline constexpr std::uint64_t kMaxTokenEvents = 16'000'000;

// The atom table: one signature (bit i set for membership in non-trivial
// weight i) per atom; a signature's position is its atom id.
class AtomSignatures {
 public:
  explicit AtomSignatures(std::size_t words) : words_(words) {}

  // The signature's atom id, appending it when new; none when a new atom
  // would exceed kMaxAtoms (the table is then unchanged). The signature has
  // `words()` words.
  std::optional<std::uint32_t> intern(const std::vector<std::uint64_t>& signature);

  std::size_t words() const { return words_; }
  std::size_t size() const { return signatures_.size(); }
  const std::vector<std::uint64_t>& signature(std::uint32_t atom) const { return signatures_[atom]; }

 private:
  std::size_t words_;
  std::vector<std::vector<std::uint64_t>> signatures_;
  absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> index_;
};

// Immutable once built; weights and codes are shared handles.
class FaithfulWeightQuotient {
 public:
  // The quotient of `weights` over `domain`; none when refused: an empty or
  // full domain, more than kMaxWeights distinct weights, more than
  // kMaxDomainPoints domain points, or any other budget above met.
  // Weights are told apart by identity (they are interned).
  static std::optional<FaithfulWeightQuotient> create(const Weight& domain, absl::Span<const Weight> weights);

  // The code of an input weight (by identity); none for any other weight.
  // The empty and the full weight code to themselves.
  std::optional<Weight> encode(const Weight& w) const;

  // Per atom id, its domain points (empty for atoms without one); pairwise
  // disjoint, and together the domain.
  const std::vector<Weight>& atoms() const { return atoms_; }
  const Weight& domain() const { return domain_; }

 private:
  struct Coded {
    Weight input;  // keeps the identity the key names alive
    Weight code;
  };

  FaithfulWeightQuotient() = default;

  std::vector<Weight> atoms_;
  Weight domain_;
  absl::flat_hash_map<std::uintptr_t, Coded> codes_;
};

}  // namespace quenlor::compiler::boundary_weight_codec
