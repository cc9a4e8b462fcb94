// Runs of parser-state values held by segments and virtual stacks.
//
// A `DynStackVec` is a persistent u32 run, bottom value first, stored as a
// chain of shared chunks: the top chunk is viewed up to the run's length and
// every chunk under it holds exactly `kRunChunk` values. A chunk's written
// values never change; a push writes the next free slot of the top chunk
// when that slot is still free (an atomic claim, so handles that see a
// shorter prefix of the same chunk are unaffected), and otherwise copies the
// top chunk's visible values (at most `kRunChunk`) into a fresh chunk over
// the same chain. Push, pop, `take` near the top and the run's hash cost
// O(1) amortised whatever the depth; a deep stack costs a few bytes per
// value, and graphs that differ only near the top share everything below.
//
// Each slot also stores the polynomial hash (src/gss/run_hash.h) of the run
// from the bottom up to that slot, so the hash of any prefix is one read.
//
// Each chunk also keeps a jump to a chunk further down its chain, placed as
// in a skew-binary list (a chunk jumps twice as far as its parent when the
// parent's jump and the jump under it span the same number of chunks), so
// reaching the chunk of any position, as `at` and `take` far below the top
// do, costs O(log depth) chunks, not one per kRunChunk values.
//
// Ownership: handles are values; chunks are shared by counted pointers and
// may be read from many threads at once. Freeing a long chain runs in a loop
// (rc.h), not on the call stack.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "quenlor/glr/gss/rc.h"

namespace quenlor::glr {

inline constexpr std::uint32_t kRunChunk = 32;

// A chunk of `capacity` slots (at most kRunChunk), allocated with its slots
// in one block: short runs, the common case, stay small.
struct RunChunk : RcCounted {
  Rc<RunChunk> prev;     // the full chunk of the positions just below `base`
  // A chunk of this chain at or below `prev` (this chunk itself at the
  // bottom); `prev` keeps it alive.
  const RunChunk* jump = nullptr;
  std::size_t base = 0;  // position of slot 0 in every run that sees this chunk
  std::uint32_t capacity = 0;
  std::atomic<std::uint32_t> used{0};  // slots written so far; a handle sees a prefix
  std::uint64_t* prefix_hash = nullptr;  // run hash of positions [0, base + i]; the values follow

  std::uint32_t* data() const { return reinterpret_cast<std::uint32_t*>(prefix_hash + capacity); }
  // The chunk of this chain whose slot 0 is at `position` (a multiple of
  // kRunChunk, at most `base`).
  const RunChunk* down_to(std::size_t position) const {
    const RunChunk* chunk = this;
    while (chunk->base > position) chunk = chunk->jump->base >= position ? chunk->jump : chunk->prev.get();
    return chunk;
  }

  static Rc<RunChunk> make(std::uint32_t capacity, Rc<RunChunk> prev, std::size_t base);
  static void rc_destroy(RunChunk* chunk);

 private:
  RunChunk() = default;
};

class DynStackVec {
 public:
  DynStackVec() = default;

  // One value.
  static DynStackVec unit(std::uint32_t value);
  // The values, bottom first.
  static DynStackVec from_vec(std::span<const std::uint32_t> values);
  // The values, with the top chunk sized for kRunChunk values, so that a
  // later `overwrite` up to that size reuses it.
  static DynStackVec from_vec_roomy(std::span<const std::uint32_t> values);

  std::size_t size() const { return chunk_ ? chunk_->base + len_ : 0; }
  bool empty() const { return size() == 0; }
  std::uint32_t top() const;
  // Value at position i (0 is the bottom); costs the chunks above it.
  std::uint32_t at(std::size_t i) const;
  // Hash of the whole run (run_hash::of of its values); 0 when empty.
  std::uint64_t hash() const { return len_ == 0 ? 0 : chunk_->prefix_hash[len_ - 1]; }
  // The first min(n, size) values; shares every chunk.
  DynStackVec take(std::size_t n) const;
  // This run followed by `other`.
  DynStackVec try_append(const DynStackVec& other) const;
  void push(std::uint32_t value);
  // Shortens the run to n values (no change when n >= size).
  void truncate(std::size_t n);
  // Whether `overwrite` with n values may write into this run's own chunks:
  // this handle alone reaches every chunk of the chain (each lower chunk is
  // held only by the link from the chunk above), and n ends inside the top
  // chunk's room. Chunks are never resized, so other sizes need new ones.
  bool can_overwrite(std::size_t n) const;
  // Rewrites the run to `values` in place; `can_overwrite(values.size())`
  // must hold (the caller owns the run and nobody else can read it).
  void overwrite(std::span<const std::uint32_t> values);

  // f(span) over the run's pieces from the top piece down; each piece is
  // bottom first. Stops early when f returns false.
  template <typename F>
  void for_each_piece_top_first(F&& f) const {
    const RunChunk* chunk = chunk_.get();
    std::size_t len = len_;
    while (chunk != nullptr && len > 0) {
      if (!f(std::span<const std::uint32_t>(chunk->data(), len))) return;
      chunk = chunk->prev.get();
      len = kRunChunk;
    }
  }
  // f(value) from the top down; stops early when f returns false.
  template <typename F>
  void for_each_value_top_first(F&& f) const {
    bool go = true;
    for_each_piece_top_first([&](std::span<const std::uint32_t> piece) {
      for (std::size_t i = piece.size(); go && i-- > 0;) go = f(piece[i]);
      return go;
    });
  }
  // All values, bottom first.
  std::vector<std::uint32_t> to_vector() const;

  // Number of equal values at the tops of two runs.
  friend std::size_t common_top_run(const DynStackVec& a, const DynStackVec& b);
  // Number of equal values at the bottoms of two runs; shared chunks are
  // not read, so runs that share all but their tops compare in O(1).
  friend std::size_t common_bottom_run(const DynStackVec& a, const DynStackVec& b);
  friend bool operator==(const DynStackVec& a, const DynStackVec& b);

 private:
  DynStackVec(Rc<RunChunk> chunk, std::uint32_t len) : chunk_(std::move(chunk)), len_(len) {}

  friend class DynStackVecReader;

  Rc<RunChunk> chunk_;    // the top chunk, or none for the empty run
  std::uint32_t len_ = 0; // values of the top chunk this run sees (>= 1 unless empty)
};

// Reads positions (below the run's size) of one run, remembering the chunk
// of the last read: reads at or below it cost no walk from the top.
class DynStackVecReader {
 public:
  explicit DynStackVecReader(const DynStackVec& run) : run_(run) {}
  std::uint32_t at(std::size_t i) {
    if (chunk_ == nullptr || i >= chunk_->base + visible_) {
      chunk_ = run_.chunk_.get();
      visible_ = run_.len_;
    }
    if (chunk_->base > i) {
      chunk_ = chunk_->down_to(i - i % kRunChunk);
      visible_ = kRunChunk;
    }
    return chunk_->data()[i - chunk_->base];
  }

 private:
  const DynStackVec& run_;
  const RunChunk* chunk_ = nullptr;
  std::uint32_t visible_ = 0;
};

}  // namespace quenlor::glr
