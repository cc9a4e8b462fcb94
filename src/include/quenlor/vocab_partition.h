// Token classes of one vocabulary for one grammar, and class masks expanded
// into token masks.
//
// A partition groups the tokens that the grammar cannot tell apart: at every
// point of every parse the grammar allows either every member of a class or
// none of them. A caller can then compute one bit per class (the internal
// mask: class c is bit c % 64 of 64-bit word c / 64) and expand it into the
// token mask (token i is bit i % 32 of 32-bit word i / 32). A partition
// covers the grammar only: end tokens are not part of it.
//
// So far tokens share a class only when the grammar's whole language is one
// literal of at most 64 bytes; every other grammar gets one class per token,
// which is exact but saves nothing. Immutable once built; safe to read from
// any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/grammar.h"
#include "quenlor/vocabulary.h"

namespace quenlor {

enum class VocabPartitionStrategy : std::uint8_t {
  Automatic = 0,
  Compact = 1,
  Dedicated = 2,
};

// An original id without a class, or a class without a representative.
inline constexpr std::uint32_t kNoVocabClass = 0xFFFFFFFF;

class VocabPartition {
 public:
  // Lowers the description and computes its classes over `vocab`. A
  // description with bindings is a Compilation error; front-end errors come
  // back unchanged, broken invariants and resource limits as errors.
  static Result<VocabPartition> compile_with_strategy(const Grammar& grammar, const Vocab& vocab,
                                                      VocabPartitionStrategy strategy);

  // A partition from its class lists. An empty `original_to_class` beside at
  // least one class is rebuilt over ids 0..largest_token_id from the members.
  static VocabPartition from_classes(std::vector<std::uint32_t> original_to_class,
                                     std::vector<std::vector<std::uint32_t>> classes,
                                     std::vector<std::uint32_t> representatives, TokenId largest_token_id);

  const std::vector<std::uint32_t>& original_to_class() const { return original_to_class_; }
  const std::vector<std::vector<std::uint32_t>>& classes() const { return classes_; }
  const std::vector<std::uint32_t>& representatives() const { return representatives_; }
  // Per class its members as (token-mask word, bits) pairs, one pair per run
  // of members in the same word.
  const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>& class_words() const {
    return class_words_;
  }

  std::size_t num_classes() const { return classes_.size(); }
  // 64-bit words of an internal mask.
  std::size_t internal_mask_len() const { return (classes_.size() + 63) / 64; }
  // 32-bit words of a token mask.
  std::size_t original_mask_len() const { return (original_to_class_.size() + 31) / 32; }

  std::optional<std::uint32_t> class_of(TokenId token) const;
  std::optional<TokenId> representative(std::uint32_t class_id) const;

  // Clears all of `out`, then sets the members of every class whose bit is
  // set; bits at or beyond the class count are ignored. An `out` shorter
  // than `original_mask_len()` raises UsageError and is left untouched.
  void fill_expanded_mask(std::span<const std::uint64_t> internal, std::span<std::uint32_t> out) const;
  std::vector<std::uint32_t> expand_mask(std::span<const std::uint64_t> internal) const;

 private:
  std::vector<std::uint32_t> original_to_class_;
  std::vector<std::vector<std::uint32_t>> classes_;
  std::vector<std::uint32_t> representatives_;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> class_words_;
};

}  // namespace quenlor
