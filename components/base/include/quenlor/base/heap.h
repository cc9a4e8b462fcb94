// The compile's private heap: an allocator type for the builders' scratch
// containers.
//
// A compile makes about a hundred thousand heap blocks, most of them under
// 128 bytes, and glibc's malloc spends about a fifth of its time on them.
// mimalloc serves such blocks several times faster, but it cannot become the
// process's malloc or the module's global operator new: libstdc++, oneTBB,
// Abseil and nanobind would then free blocks through the other allocator.
// So only containers that name `heap::Allocator` take their blocks from it,
// through the library opened privately (quenlor/allocator.h says why it is
// never linked); every block such a container makes it also frees, so no
// block ever crosses allocators.
//
// Which allocator serves is decided once per process, at the first block,
// and never changes after: blocks outlive compiles (in caches, in a
// constraint freed on the background thread), and each must go back to the
// allocator that made it. It is operator new when mimalloc cannot be opened
// or QUENLOR_DISABLE_PRIVATE_HEAP is set (base/src/switches.h). Where a
// block comes from never shows in a result: only addresses differ.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

namespace quenlor::base::heap {

// A block of `bytes` aligned to `alignment` (a power of two); throws
// std::bad_alloc when none can be had.
void* allocate(std::size_t bytes, std::size_t alignment);
// Gives back a block of `allocate` with the same size and alignment.
void deallocate(void* block, std::size_t bytes, std::size_t alignment) noexcept;
// Whether the blocks come from mimalloc; fixes the choice when it is not yet.
bool from_mimalloc() noexcept;

// A stateless allocator: any two compare equal, so containers move and swap
// their blocks freely.
template <typename T>
struct Allocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  Allocator() noexcept = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(heap::allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { heap::deallocate(block, n * sizeof(T), alignof(T)); }

  template <typename U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

template <typename T>
using Vector = std::vector<T, Allocator<T>>;

}  // namespace quenlor::base::heap
