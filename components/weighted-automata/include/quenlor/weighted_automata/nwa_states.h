// The state table of an NWA: one dense block, or pages of 16 states.
//
// A table is a vector of states until `resize_unwritten` sizes it far
// beyond what it will write (the composed parser NWA holds every fragment,
// its reader from the starts copies in a few per cent of them). From then on
// it keeps pages, each allocated when one of its states is first written;
// until then its states read as the empty state, and growing, reading and
// releasing an unwritten page cost one pointer. Either way ids, sizes and
// the order of iteration are those of a vector of the same states.
//
// Threads may write distinct states at once, also of one unallocated page:
// a page is published by compare-and-swap, and the loser frees its copy.
// Const access never allocates.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weighted_automata {

using weight::Weight;

struct NwaEdge {
  std::uint32_t target;
  Weight weight;
};

// Most lists hold one edge: it is kept inline (no block of its own, 8 bytes
// over a vector). Moving a state (adding states can grow the table and move
// every one) or inserting a label into its map moves inline edges, so a
// pointer to an edge lasts only while the states and the map are left alone;
// a list moved from may keep its (moved-from) edges.
using NwaEdges = absl::InlinedVector<NwaEdge, 1>;

struct NWAState {
  std::optional<Weight> final_weight;
  // Per label, the edges in insertion order (repeats kept).
  absl::btree_map<std::int32_t, NwaEdges> transitions;
  NwaEdges epsilons;
};

// Drops the edges `pred` holds for; the rest keep their order.
template <typename Pred>
void erase_edges_if(NwaEdges& edges, Pred pred) {
  edges.erase(std::remove_if(edges.begin(), edges.end(), pred), edges.end());
}

class NwaStates {
 public:
  static constexpr unsigned kPageBits = 4;
  static constexpr std::size_t kPageStates = std::size_t{1} << kPageBits;

  NwaStates() = default;
  // `n` empty states, dense.
  explicit NwaStates(std::size_t n) : dense_(n), size_(n) {}
  // The states of `states`, in order, dense.
  NwaStates(std::vector<NWAState> states)  // NOLINT(google-explicit-constructor): a vector reads as its table
      : dense_(std::move(states)), size_(dense_.size()) {}
  NwaStates(const NwaStates& other);
  NwaStates(NwaStates&& other) noexcept { swap(other); }
  NwaStates& operator=(const NwaStates& other);
  NwaStates& operator=(NwaStates&& other) noexcept;
  ~NwaStates() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // State i (< size), or the shared empty state when its page is unwritten.
  const NWAState& operator[](std::size_t i) const {
    if (!paged_) return dense_[i];
    const NWAState* page = std::atomic_ref<NWAState*>(const_cast<NWAState*&>(pages_[i >> kPageBits]))
                               .load(std::memory_order_acquire);
    return page != nullptr ? page[i & (kPageStates - 1)] : empty_state();
  }
  // State i (< size) for writing; allocates its page.
  NWAState& operator[](std::size_t i) {
    if (!paged_) return dense_[i];
    return page(i >> kPageBits)[i & (kPageStates - 1)];
  }
  const NWAState& back() const { return (*this)[size_ - 1]; }
  NWAState& back() { return (*this)[size_ - 1]; }
  bool paged() const { return paged_; }
  // The pages holding memory: of a dense table, every page its size covers.
  std::size_t allocated_pages() const;

  // Growing adds empty states (without allocating when paged); shrinking
  // drops the states at `n` and above.
  void resize(std::size_t n);
  // Grows to `n` states kept in pages from now on; the states written so
  // far move into pages, empty ones leave theirs unallocated.
  void resize_unwritten(std::size_t n);
  void reserve(std::size_t n);
  void emplace_back();
  void push_back(NWAState state);
  void clear() { release(); }
  void swap(NwaStates& other) noexcept {
    dense_.swap(other.dense_);
    pages_.swap(other.pages_);
    std::swap(size_, other.size_);
    std::swap(paged_, other.paged_);
  }
  // The states as a vector, this table left empty.
  std::vector<NWAState> into_vector() &&;

  template <typename Table, typename State>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NWAState;
    using difference_type = std::ptrdiff_t;
    using pointer = State*;
    using reference = State&;
    Iterator() = default;
    Iterator(Table* table, std::size_t i) : table_(table), i_(i) {}
    reference operator*() const { return (*table_)[i_]; }
    pointer operator->() const { return &(*table_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    Table* table_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iterator<NwaStates, NWAState>;
  using const_iterator = Iterator<const NwaStates, const NWAState>;
  // Writing iteration allocates every page it passes.
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  static const NWAState& empty_state();
  NWAState* page(std::size_t k);
  void release();

  // The states while dense.
  std::vector<NWAState> dense_;
  // Owned pages once paged (nullptr until written); slots past `size_` in
  // the last page hold empty states.
  std::vector<NWAState*> pages_;
  std::size_t size_ = 0;
  bool paged_ = false;
};

}  // namespace quenlor::weighted_automata
