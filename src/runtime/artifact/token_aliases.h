// Alias stores and the canonical token lists derived from them.
//
// The vocabulary trie holds each distinct token byte string once, under a
// canonical id (dense from 0). A model vocabulary may spell one byte string
// under several original ids; the alias store lists, per canonical id, those
// original ids, in one of three equivalent forms. The builders below turn a
// store and a trie into the flat lists a walk uses to set mask bits: per
// canonical id its originals and its (word, bits) pairs, a u64 token marker
// per trie node, and the originals of every trie token in preorder so that a
// node's whole subtree is one contiguous run. Builders are pure functions
// over shared tables; their results are never changed afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/storage.h"

namespace quenlor::runtime::artifact {

// (mask word index, bits to set in that word).
struct WordBits {
  std::uint32_t word = 0;
  std::uint32_t bits = 0;
  bool operator==(const WordBits&) const = default;
};

struct PackedDynamicMaskTokenAliases {
  struct Single {
    std::uint32_t id;
    bool operator==(const Single&) const = default;
  };
  struct Many {
    std::vector<std::uint32_t> ids;
    bool operator==(const Many&) const = default;
  };
  std::variant<Single, Many> value;
  bool operator==(const PackedDynamicMaskTokenAliases&) const = default;
};

// Per canonical id, a list of original ids, all in one array: list c is
// `ids[offsets[c] .. offsets[c + 1])`. A model vocabulary has a list per
// distinct string (~130k), so one array instead of a vector each saves as
// many allocations, and the mask vocabulary takes the two tables as its
// canonical lists without copying them. Copies share the tables.
class AliasLists {
 public:
  using List = std::span<const std::uint32_t>;

  class iterator {
   public:
    using value_type = List;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const AliasLists* lists, std::size_t at) : lists_(lists), at_(at) {}
    List operator*() const { return (*lists_)[at_]; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const AliasLists* lists_ = nullptr;
    std::size_t at_ = 0;
  };

  // Appends lists one id at a time: `add` ids, then `close` ends a list.
  class Builder {
   public:
    void reserve(std::size_t lists, std::size_t ids) {
      offsets_.reserve(lists + 1);
      ids_.reserve(ids);
    }
    void add(std::uint32_t id) { ids_.push_back(id); }
    void close();
    void push_back(List list) {
      ids_.insert(ids_.end(), list.begin(), list.end());
      close();
    }
    AliasLists finish() &&;

   private:
    std::vector<std::uint32_t> offsets_{0};
    std::vector<std::uint32_t> ids_;
  };

  AliasLists() = default;
  AliasLists(std::initializer_list<std::vector<std::uint32_t>> lists);
  explicit AliasLists(const std::vector<std::vector<std::uint32_t>>& lists);
  // `offsets` must start at 0, never decrease and end at `ids.size()`.
  AliasLists(Table<std::uint32_t> offsets, Table<std::uint32_t> ids);

  std::size_t size() const noexcept { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  bool empty() const noexcept { return size() == 0; }
  List operator[](std::size_t c) const {
    return ids_.span().subspan(offsets_[c], offsets_[c + 1] - offsets_[c]);
  }
  List front() const { return (*this)[0]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  // Every id of every list, in list order.
  const Table<std::uint32_t>& ids() const noexcept { return ids_; }
  // n + 1 entries (none when there are no lists).
  const Table<std::uint32_t>& offsets() const noexcept { return offsets_; }
  bool operator==(const AliasLists& other) const;

 private:
  Table<std::uint32_t> offsets_;
  Table<std::uint32_t> ids_;
};

// Per canonical id, the original ids with exactly its bytes. Copies share
// the underlying lists.
class DynamicMaskAliasStore {
 public:
  struct Ordered {
    std::shared_ptr<const AliasLists> lists;
  };
  struct Flat {
    Table<std::uint32_t> offsets;  // n + 1 entries
    Table<std::uint32_t> originals;
  };
  struct Packed {
    std::shared_ptr<const std::vector<std::optional<PackedDynamicMaskTokenAliases>>> entries;
  };
  using Form = std::variant<Ordered, Flat, Packed>;

  // The empty store in its packed form.
  DynamicMaskAliasStore();
  explicit DynamicMaskAliasStore(Form form) : form_(std::move(form)) {}

  const Form& form() const noexcept { return form_; }
  // Number of canonical ids.
  std::size_t canonical_count() const;
  // Calls `visit(id)` for each alias of canonical id `c`, in list order.
  template <typename F>
  void for_each_alias(std::size_t c, F&& visit) const;

  // Stored form: u32 variant index (0 Ordered, 1 Flat, 2 Packed) and its
  // payload.
  void write_record(base::RecordWriter& out) const;
  static Expected<DynamicMaskAliasStore, std::string> read_record(base::RecordReader& in);

 private:
  Form form_;
};

template <typename F>
void DynamicMaskAliasStore::for_each_alias(std::size_t c, F&& visit) const {
  if (const auto* ordered = std::get_if<Ordered>(&form_)) {
    for (std::uint32_t id : (*ordered->lists)[c]) visit(id);
  } else if (const auto* flat = std::get_if<Flat>(&form_)) {
    for (std::uint32_t k = flat->offsets[c]; k < flat->offsets[c + 1]; ++k) visit(flat->originals[k]);
  } else {
    const auto& entry = (*std::get<Packed>(form_).entries)[c];
    if (!entry) return;
    if (const auto* single = std::get_if<PackedDynamicMaskTokenAliases::Single>(&entry->value)) {
      visit(single->id);
    } else {
      for (std::uint32_t id : std::get<PackedDynamicMaskTokenAliases::Many>(entry->value).ids) visit(id);
    }
  }
}

// Canonical offsets (n + 1 entries) and the originals they index.
struct CanonicalOriginalTokens {
  Table<std::uint32_t> offsets;
  Table<std::uint32_t> originals;
};

// Per canonical id, where its pairs start (n + 1 entries), and the pairs.
struct CanonicalOriginalWordMasks {
  Table<std::uint32_t> offsets;
  Table<WordBits> pairs;
};

// Per entry of a trie's `subtree_tokens`, where its originals start (one
// more entry than tokens), and the originals in trie preorder.
struct SubtreeOriginalTokens {
  Table<std::uint32_t> offsets;
  Table<std::uint32_t> originals;
};

// What skipping the child subtree of one walk edge needs, packed into one
// entry so that a dead subtree costs one load instead of a chain through
// the edge, its child node, the op starts and the subtree offsets: the op
// just past the subtree, the full-walk marker position just past its tokens,
// and its run [original_start, original_end) in the subtree original-token
// list.
struct DeadSubtreeSkip {
  std::uint32_t resume_op = 0;
  std::uint32_t marker_end = 0;
  std::uint32_t original_start = 0;
  std::uint32_t original_end = 0;
  bool operator==(const DeadSubtreeSkip&) const = default;
};

// Token marker of a trie node: 0 without token; bit 63 clear: the word index
// in bits 32-62 and the bits to set in 0-31; bit 63 set: canonical id + 1 in
// bits 0-31, whose (word, bits) pairs are set instead.
inline constexpr std::uint64_t kMarkerPairsFlag = std::uint64_t{1} << 63;

// `Flat` and `Ordered` stores share their arrays; a `Packed` one is concatenated.
CanonicalOriginalTokens flatten_canonical_original_tokens(const DynamicMaskAliasStore& store);
// Pairs per canonical id in first-touch word order, one pair per word.
CanonicalOriginalWordMasks build_canonical_original_word_masks(const CanonicalOriginalTokens& canonical);
// Pairs per canonical id, one per run of aliases sharing a word.
CanonicalOriginalWordMasks build_canonical_original_word_masks_sorted(const CanonicalOriginalTokens& canonical);
Table<std::uint64_t> build_node_token_markers(const DynamicMaskTrie& trie, const CanonicalOriginalTokens& canonical);
Table<std::uint64_t> build_full_walk_token_markers(const DynamicMaskTrie& trie,
                                                   const Table<std::uint64_t>& node_markers);
SubtreeOriginalTokens flatten_subtree_original_tokens(const DynamicMaskTrie& trie,
                                                      const CanonicalOriginalTokens& canonical);
// One entry per walk edge of `trie`, over the subtree offsets built for it
// (`flatten_subtree_original_tokens`). An edge or offset outside its array
// is an internal invariant failure.
Table<DeadSubtreeSkip> build_dead_subtree_skips(const DynamicMaskTrie& trie, const Table<std::uint32_t>& offsets);
// Bit set of `ids` as mask words: (largest id / 32) + 1 words, none when empty.
Table<std::uint32_t> build_all_original_token_words(std::span<const std::uint32_t> ids);

}  // namespace quenlor::runtime::artifact
