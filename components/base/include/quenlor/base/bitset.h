// BitSet: a set of small integer ids over a fixed domain 0..len-1.
//
// Used for the groups a lexer state accepts or can still reach, the terminals
// a parser row admits, and id filters throughout compilation. Id i is bit
// (i mod 64) of word (i div 64); the word count of a domain is ceil(len/64)
// and the bits at or above len are always zero. A BitSet is a plain value:
// copies own their words.
//
// Two layouts hold the same sets. Dense keeps every word (domains of up to 64
// ids live in one inline word and never touch the heap). Wide domains keep
// only their nonzero words, as (word index, word) pairs in ascending index
// order, while few words are nonzero: a lexer or parser state over a grammar
// of 100,000 terminals usually names a handful of them, and a dense word
// array per state would make those tables quadratic in the grammar's size.
// A set changes layout on its own as it fills or empties; members, equality,
// hashing, iteration order and both stored forms do not depend on the layout.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/heap.h"
#include "quenlor/base/record.h"

namespace quenlor::base {

// The members of one word: yields base + index of each set bit, lowest first.
class BitIter {
 public:
  BitIter(std::uint64_t bits, std::uint64_t base) : bits_(bits), base_(base) {}
  std::optional<std::uint64_t> next() {
    if (bits_ == 0) return std::nullopt;
    std::uint64_t id = base_ + static_cast<std::uint64_t>(std::countr_zero(bits_));
    bits_ &= bits_ - 1;
    return id;
  }

 private:
  std::uint64_t bits_;
  std::uint64_t base_;
};

class BitSet {
 public:
  // Wider sets live on the private heap (heap.h): builders make many.
  using Words = absl::InlinedVector<std::uint64_t, 1, heap::Allocator<std::uint64_t>>;

  // Forward iterator over the member ids in increasing order. It borrows the
  // set's storage; any change to the set invalidates it.
  class OnesIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::uint64_t;

    OnesIterator() = default;
    // `data` holds `count` dense words, or `count` (index, word) pairs when `paired`.
    OnesIterator(const std::uint64_t* data, std::size_t count, bool paired, std::size_t position);
    std::uint64_t operator*() const { return word_index() * 64 + std::countr_zero(bits_); }
    OnesIterator& operator++();
    OnesIterator operator++(int) {
      OnesIterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const OnesIterator& other) const {
      return position_ == other.position_ && bits_ == other.bits_;
    }

   private:
    std::uint64_t word_index() const { return paired_ ? data_[2 * position_] : position_; }
    std::uint64_t word_at(std::size_t p) const { return paired_ ? data_[2 * p + 1] : data_[p]; }
    void skip_zero_words();
    const std::uint64_t* data_ = nullptr;
    std::size_t count_ = 0;
    std::size_t position_ = 0;
    std::uint64_t bits_ = 0;
    bool paired_ = false;
  };

  struct Ones {
    OnesIterator first, last;
    OnesIterator begin() const { return first; }
    OnesIterator end() const { return last; }
  };

  // `new`: the empty set over 0..len-1.
  BitSet() = default;
  explicit BitSet(std::uint64_t len);
  static BitSet all(std::uint64_t len);
  // Ids at or above len are skipped; repeats are harmless.
  static BitSet from_sparse_u32(std::uint64_t len, std::span<const std::uint32_t> ids);
  // Nothing when the word count is not ceil(len/64) or a bit at or above len is set.
  static std::optional<BitSet> from_dense_words(std::uint64_t len, std::span<const std::uint64_t> words);

  std::uint64_t len() const { return len_; }

  // Ids outside the domain are never members; set/clear ignore them.
  bool contains(std::uint64_t id) const;
  bool get(std::uint64_t id) const { return contains(id); }
  void set(std::uint64_t id);
  void clear(std::uint64_t id);
  void clear_all();
  // Shrinks the domain; raises InternalInvariantViolation
  // "BitSet::truncate cannot grow the domain" when new_len > len.
  void truncate(std::uint64_t new_len);

  std::uint64_t count_ones() const;
  bool is_empty() const;
  bool is_zero() const { return is_empty(); }

  // Binary operations combine the common words 0..min(wc(self), wc(other))-1;
  // self keeps its len and word count.
  bool is_disjoint(const BitSet& other) const;
  bool is_disjoint_prefix(const BitSet& other) const { return is_disjoint(other); }
  bool is_subset(const BitSet& other) const;
  bool is_subset_of_extended(const BitSet& other) const { return is_subset(other); }

  // ceil(len/64), whatever the layout.
  std::size_t word_count() const { return static_cast<std::size_t>(len_ / 64 + (len_ % 64 != 0)); }
  // Word k (zero past the word count).
  std::uint64_t word(std::size_t k) const;
  // Every word in order, zeros included: a copy, for tests and stored forms.
  std::vector<std::uint64_t> words() const;
  // Calls f(k, word) for each nonzero word, ascending k.
  template <typename F>
  void for_each_nonzero_word(F&& f) const {
    if (paired_) {
      for (std::size_t p = 0; p < words_.size(); p += 2) f(static_cast<std::size_t>(words_[p]), words_[p + 1]);
    } else {
      for (std::size_t k = 0; k < words_.size(); ++k) {
        if (words_[k] != 0) f(k, words_[k]);
      }
    }
  }

  void union_with(const BitSet& other);
  void union_with_prefix(const BitSet& other) { union_with(other); }
  bool union_with_changed(const BitSet& other);
  // Returns the ids this call newly added, over self's domain.
  BitSet union_with_delta(const BitSet& other);
  // self |= a & b; true when a and b share a member in the common words.
  bool union_intersection_with(const BitSet& a, const BitSet& b);
  void intersect_with(const BitSet& other);

  // `union` is a C++ keyword, hence the trailing underscore.
  BitSet union_(const BitSet& other) const;
  BitSet intersection(const BitSet& other) const;
  BitSet difference(const BitSet& other) const;
  BitSet complement() const;

  Ones iter_ones() const;
  Ones iter() const { return iter_ones(); }
  std::vector<std::uint32_t> to_u32_vec() const;

  // Equal len and members; same members over different domains differ.
  bool operator==(const BitSet& other) const;

  template <typename H>
  friend H AbslHashValue(H h, const BitSet& set) {
    h = H::combine(std::move(h), set.len_);
    set.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) { h = H::combine(std::move(h), k, w); });
    return h;
  }

  // BitSet { words: [5], len: 3 }
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const BitSet& set) { return os << set.debug_string(); }

  // Record form: u64 word count, the words, u64 len.
  void write_record(RecordWriter& out) const;
  // Refuses records whose word count is not ceil(len/64) or whose last word
  // has bits at or above len, so that every set in memory keeps the
  // constructors' invariants.
  static Expected<BitSet, std::string> read_record(RecordReader& in);
  // JSON form: {"words": [...], "len": n} or [words, len].
  static Expected<BitSet, std::string> from_json(std::string_view json);

 private:
  class Cursor;
  friend class Cursor;

  std::size_t nonzero_words() const;
  void mask_last_word();
  // Layout changes; both keep the members.
  void to_dense();
  void to_paired();
  // Paired when the domain is wide and few words are nonzero; dense when the
  // paired form would hold more than a quarter of the words. The gap between
  // the two thresholds keeps a set from switching back and forth.
  void settle_after_growth();
  void settle_after_shrink();
  // Sets word k (paired layout) to w, inserting, replacing or erasing the pair.
  void put_paired_word(std::size_t k, std::uint64_t w);
  // Pairs built in ascending index order, zero words skipped.
  void append_paired_word(std::size_t k, std::uint64_t w);

  Words words_;  // dense: every word; paired: index, word, index, word, ...
  std::uint64_t len_ = 0;
  bool paired_ = false;
};

}  // namespace quenlor::base
