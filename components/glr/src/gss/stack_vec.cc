// Value runs as chains of shared chunks. A chunk slot is written once, by the
// handle that claimed it; every other handle reads only slots below its own
// length, so sharing needs no lock.
#include "quenlor/glr/gss/stack_vec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "absl/container/inlined_vector.h"
#include "gss/run_hash.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

constexpr std::size_t header_size() { return (sizeof(RunChunk) + 7) / 8 * 8; }

// Writes `value` into `slot` (already claimed) with its prefix hash.
void write_slot(RunChunk& chunk, std::uint32_t slot, std::uint32_t value) {
  std::uint64_t below = 0;
  if (slot > 0) {
    below = chunk.prefix_hash[slot - 1];
  } else if (chunk.prev) {
    below = chunk.prev->prefix_hash[kRunChunk - 1];
  }
  chunk.data()[slot] = value;
  chunk.prefix_hash[slot] = run_hash::add(run_hash::mul(below, run_hash::kBase), std::uint64_t{value} + 1);
}

}  // namespace

Rc<RunChunk> RunChunk::make(std::uint32_t capacity, Rc<RunChunk> prev, std::size_t base) {
  void* block = ::operator new(header_size() + std::size_t{capacity} * (sizeof(std::uint64_t) + sizeof(std::uint32_t)));
  auto* chunk = new (block) RunChunk();
  auto* slots = static_cast<unsigned char*>(block) + header_size();
  chunk->prefix_hash = reinterpret_cast<std::uint64_t*>(slots);
  chunk->capacity = capacity;
  chunk->prev = std::move(prev);
  chunk->base = base;
  // The parent's jump doubles when it spans as many chunks as the jump
  // under it; otherwise the jump is the parent itself.
  const RunChunk* parent = chunk->prev.get();
  if (parent == nullptr) {
    chunk->jump = chunk;
  } else if (parent->base - parent->jump->base == parent->jump->base - parent->jump->jump->base) {
    chunk->jump = parent->jump->jump;
  } else {
    chunk->jump = parent;
  }
  return Rc<RunChunk>(chunk);
}

void RunChunk::rc_destroy(RunChunk* chunk) {
  chunk->~RunChunk();
  ::operator delete(static_cast<void*>(chunk));
}

DynStackVec DynStackVec::unit(std::uint32_t value) {
  DynStackVec out;
  out.push(value);
  return out;
}

DynStackVec DynStackVec::from_vec(std::span<const std::uint32_t> values) {
  DynStackVec out;
  for (const std::uint32_t v : values) out.push(v);
  return out;
}

DynStackVec DynStackVec::from_vec_roomy(std::span<const std::uint32_t> values) {
  DynStackVec out;
  if (values.empty()) return out;
  out.chunk_ = RunChunk::make(kRunChunk, nullptr, 0);
  for (const std::uint32_t v : values) out.push(v);
  return out;
}

bool DynStackVec::can_overwrite(std::size_t n) const {
  if (!chunk_ || n == 0 || n <= chunk_->base || n > chunk_->base + chunk_->capacity) return false;
  for (const RunChunk* chunk = chunk_.get(); chunk != nullptr; chunk = chunk->prev.get()) {
    if (chunk->rc_count() != 1) return false;
  }
  return true;
}

void DynStackVec::overwrite(std::span<const std::uint32_t> values) {
  QUENLOR_INVARIANT(can_overwrite(values.size()), "DynStackVec: overwrite of a shared or too small run");
  // Lower chunks first: each slot's prefix hash reads the slot below it.
  std::size_t chunks = 0;
  for (const RunChunk* chunk = chunk_.get(); chunk != nullptr; chunk = chunk->prev.get()) ++chunks;
  for (std::size_t level = chunks; level-- > 0;) {
    RunChunk* chunk = chunk_.get();
    for (std::size_t up = 0; up < level; ++up) chunk = chunk->prev.get();
    const std::size_t end = std::min(values.size(), chunk->base + kRunChunk);
    for (std::size_t i = chunk->base; i < end; ++i) {
      write_slot(*chunk, static_cast<std::uint32_t>(i - chunk->base), values[i]);
    }
    chunk->used.store(static_cast<std::uint32_t>(end - chunk->base), std::memory_order_relaxed);
  }
  len_ = static_cast<std::uint32_t>(values.size() - chunk_->base);
}

std::uint32_t DynStackVec::top() const {
  QUENLOR_INVARIANT(len_ > 0, "DynStackVec: top of an empty run");
  return chunk_->data()[len_ - 1];
}

std::uint32_t DynStackVec::at(std::size_t i) const {
  QUENLOR_INVARIANT(i < size(), "DynStackVec: position past the top");
  const RunChunk* chunk = chunk_->down_to(i - i % kRunChunk);
  return chunk->data()[i - chunk->base];
}

DynStackVec DynStackVec::take(std::size_t n) const {
  DynStackVec out = *this;
  out.truncate(n);
  return out;
}

void DynStackVec::truncate(std::size_t n) {
  if (n >= size()) return;
  if (n == 0) {
    chunk_.reset();
    len_ = 0;
    return;
  }
  if (chunk_->base >= n) {
    // The chunk of position n - 1, the new top.
    const RunChunk* chunk = chunk_->down_to((n - 1) - (n - 1) % kRunChunk);
    chunk_ = Rc<RunChunk>(const_cast<RunChunk*>(chunk));
  }
  len_ = static_cast<std::uint32_t>(n - chunk_->base);
}

void DynStackVec::push(std::uint32_t value) {
  if (!chunk_) {
    chunk_ = RunChunk::make(1, nullptr, 0);
  } else if (len_ == kRunChunk) {
    const std::size_t base = chunk_->base + kRunChunk;
    chunk_ = RunChunk::make(kRunChunk, std::move(chunk_), base);
    len_ = 0;
  } else {
    std::uint32_t expected = len_;
    if (len_ < chunk_->capacity &&
        chunk_->used.compare_exchange_strong(expected, len_ + 1, std::memory_order_acq_rel)) {
      write_slot(*chunk_, len_, value);
      ++len_;
      return;
    }
    // The next slot belongs to another run, or there is none: copy this
    // run's part of the chunk into a larger private one.
    const std::uint32_t capacity = std::min<std::uint32_t>(kRunChunk, std::max<std::uint32_t>(4, 2 * len_));
    Rc<RunChunk> fresh = RunChunk::make(capacity, chunk_->prev, chunk_->base);
    std::memcpy(fresh->data(), chunk_->data(), len_ * sizeof(std::uint32_t));
    std::memcpy(fresh->prefix_hash, chunk_->prefix_hash, len_ * sizeof(std::uint64_t));
    chunk_ = std::move(fresh);
  }
  // A private chunk: the slot is this run's.
  chunk_->used.store(len_ + 1, std::memory_order_relaxed);
  write_slot(*chunk_, len_, value);
  ++len_;
}

DynStackVec DynStackVec::try_append(const DynStackVec& other) const {
  if (other.empty()) return *this;
  if (empty()) return other;
  DynStackVec out = *this;
  if (!other.chunk_->prev) {
    for (std::uint32_t i = 0; i < other.len_; ++i) out.push(other.chunk_->data()[i]);
  } else {
    for (const std::uint32_t v : other.to_vector()) out.push(v);
  }
  return out;
}

std::vector<std::uint32_t> DynStackVec::to_vector() const {
  std::vector<std::uint32_t> out(size());
  std::size_t end = out.size();
  for_each_piece_top_first([&](std::span<const std::uint32_t> piece) {
    end -= piece.size();
    std::copy(piece.begin(), piece.end(), out.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
  });
  return out;
}

std::size_t common_top_run(const DynStackVec& a, const DynStackVec& b) {
  // Down both chains a piece at a time, each piece the values left in the
  // current chunk of both: equal pieces compare as blocks, and only the
  // piece where the runs part is read value by value.
  const RunChunk* ca = a.chunk_.get();
  const RunChunk* cb = b.chunk_.get();
  std::size_t ia = a.len_, ib = b.len_;
  const bool aligned = a.size() == b.size();
  std::size_t p = 0;
  while (ca != nullptr && cb != nullptr) {
    // Same chunk at the same position: everything below is shared.
    if (aligned && ca == cb && ia == ib) return p + ca->base + ia;
    const std::size_t k = std::min(ia, ib);
    const std::uint32_t* ta = ca->data() + (ia - k);
    const std::uint32_t* tb = cb->data() + (ib - k);
    if (std::memcmp(ta, tb, k * sizeof(std::uint32_t)) != 0) {
      std::size_t i = k;
      while (ta[i - 1] == tb[i - 1]) --i;
      return p + (k - i);
    }
    p += k;
    ia -= k;
    ib -= k;
    if (ia == 0) ca = ca->prev.get(), ia = kRunChunk;
    if (ib == 0) cb = cb->prev.get(), ib = kRunChunk;
  }
  return p;
}

std::size_t common_bottom_run(const DynStackVec& a, const DynStackVec& b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  if (a.chunk_ == b.chunk_ && a.len_ == b.len_) return n;
  const DynStackVec x = a.size() == n ? a : a.take(n);
  const DynStackVec y = b.size() == n ? b : b.take(n);
  // Both views now stand on chunks of the same positions: walk down until
  // they share one, then compare upwards from there.
  struct Level {
    const RunChunk* a;
    const RunChunk* b;
    std::uint32_t len;
  };
  absl::InlinedVector<Level, 8> levels;
  const RunChunk* ca = x.chunk_.get();
  const RunChunk* cb = y.chunk_.get();
  std::uint32_t len = x.len_;
  std::size_t same = 0;
  while (ca != nullptr) {
    if (ca == cb) {
      same = ca->base + len;
      break;
    }
    levels.push_back({ca, cb, len});
    ca = ca->prev.get();
    cb = cb->prev.get();
    len = kRunChunk;
  }
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    for (std::uint32_t i = 0; i < it->len; ++i) {
      if (it->a->data()[i] != it->b->data()[i]) return same;
      ++same;
    }
  }
  return same;
}

bool operator==(const DynStackVec& a, const DynStackVec& b) {
  if (a.size() != b.size() || a.hash() != b.hash()) return false;
  const RunChunk* ca = a.chunk_.get();
  const RunChunk* cb = b.chunk_.get();
  std::uint32_t len = a.len_;
  while (ca != nullptr) {
    if (ca == cb) return true;
    if (std::memcmp(ca->data(), cb->data(), len * sizeof(std::uint32_t)) != 0) return false;
    ca = ca->prev.get();
    cb = cb->prev.get();
    len = kRunChunk;
  }
  return true;
}

}  // namespace quenlor::glr
