// The allocation-failure reserve; see memory_reserve.h.
#include "quenlor/invariant/memory_reserve.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <mutex>
#include <new>

namespace quenlor::memory {
namespace {

// The reserve is held in chunks: each failed allocation frees one and tries
// again, so a compile reaches its next safe point even when a few
// allocations in a row fail. A chunk is an inaccessible mapping: it holds
// address space (what a limit on it counts) but no memory, never resident.
constexpr std::size_t kChunks = 4;
constexpr std::size_t kChunkBytes = std::size_t{8} << 20;

std::array<std::atomic<void*>, kChunks> chunks{};
std::atomic<bool> exhausted{false};
std::new_handler previous = nullptr;

// Fills the empty chunks as far as memory allows; the number held after.
std::size_t take_reserve() {
  std::size_t held = 0;
  for (std::atomic<void*>& chunk : chunks) {
    if (chunk.load(std::memory_order_acquire) == nullptr) {
      void* block = mmap(nullptr, kChunkBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (block == MAP_FAILED) continue;
      void* expected = nullptr;
      if (!chunk.compare_exchange_strong(expected, block, std::memory_order_acq_rel)) munmap(block, kChunkBytes);
    }
    ++held;
  }
  return held;
}

void on_allocation_failure() {
  for (std::atomic<void*>& chunk : chunks) {
    if (void* block = chunk.exchange(nullptr, std::memory_order_acq_rel)) {
      munmap(block, kChunkBytes);
      exhausted.store(true, std::memory_order_release);
      return;  // operator new tries again
    }
  }
  if (previous != nullptr) {
    previous();
    return;
  }
  throw std::bad_alloc();
}

}  // namespace

void install_reserve_handler() {
  static std::once_flag once;
  // The reserve itself is taken by the first request, not at start-up.
  std::call_once(once, [] { previous = std::set_new_handler(on_allocation_failure); });
}

void rearm_reserve() {
  // Work that starts without any headroom could only fail where a failure
  // is unsafe: refuse it here instead.
  if (take_reserve() == 0) throw std::bad_alloc();
  exhausted.store(false, std::memory_order_release);
}

void throw_if_memory_exhausted() {
  if (exhausted.load(std::memory_order_acquire)) throw std::bad_alloc();
}

bool reserve_held() {
  for (const std::atomic<void*>& chunk : chunks) {
    if (chunk.load(std::memory_order_acquire) != nullptr) return true;
  }
  return false;
}

}  // namespace quenlor::memory
