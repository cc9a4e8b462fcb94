// The allocation-failure reserve; see memory_reserve.h.
#include "quenlor/invariant/memory_reserve.h"

#include <alloca.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

constexpr std::size_t kMainStackReserve = std::size_t{8} << 20;
// Left unreserved below the limit: the frames above this one and what the
// kernel's own accounting rounds.
constexpr std::size_t kMainStackMargin = std::size_t{256} << 10;
// Address space that must stay free after the growth under a limit.
constexpr std::size_t kMainStackRoomLeft = std::size_t{64} << 20;

// The end (highest address) of the "[stack]" mapping, or 0.
std::uintptr_t main_stack_end() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return 0;
  std::uintptr_t end = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::strstr(line, "[stack]") == nullptr) continue;
    unsigned long low = 0, high = 0;
    if (std::sscanf(line, "%lx-%lx", &low, &high) == 2) end = high;
    break;
  }
  std::fclose(maps);
  return end;
}

// Writes one byte per page of a `bytes` frame, top down so that each write
// lies next to the mapped stack, then releases the pages.
[[gnu::noinline]] void touch_stack_frame(std::size_t bytes, std::size_t page) {
  auto* low = static_cast<volatile char*>(alloca(bytes));
  for (std::size_t at = bytes; at >= page; at -= page) low[at - page] = 0;
  const auto first = (reinterpret_cast<std::uintptr_t>(low) + page - 1) / page * page;
  const auto last = (reinterpret_cast<std::uintptr_t>(low) + bytes - page) / page * page;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

OutOfMemory::OutOfMemory(const char* stage) noexcept {
  std::snprintf(text_, sizeof text_, "out of memory during %s", stage);
}

void install_reserve_handler() {
  static std::once_flag once;
  // The reserve itself is taken by the first request, not at start-up.
  // Run again whole in a child forked while a parent thread ran it, so it
  // never takes its own handler for the one it passes failures on to.
  std::call_once(once, [] {
    const std::new_handler old = std::set_new_handler(on_allocation_failure);
    if (old != on_allocation_failure) previous = old;
  });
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

void reserve_main_thread_stack() {
  if (getpid() != gettid()) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return;
  std::size_t size = kMainStackReserve;
  if (limit.rlim_cur != RLIM_INFINITY) size = std::min<std::size_t>(size, limit.rlim_cur);
  const std::uintptr_t end = main_stack_end();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (end == 0 || here >= end) return;
  const std::size_t used = end - here;
  if (used + kMainStackMargin >= size) return;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t grow = size - used - kMainStackMargin;
  // Under an address-space limit already, growing would take what the
  // start-up itself needs (or fault): only with ample room left over.
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    unsigned long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const std::size_t mapped = pages * page;
    if (pages == 0 || mapped >= space.rlim_cur || space.rlim_cur - mapped < grow + kMainStackRoomLeft) return;
  }
  touch_stack_frame(grow, page);
}

}  // namespace quenlor::memory
