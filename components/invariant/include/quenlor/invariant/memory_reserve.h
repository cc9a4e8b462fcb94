// Headroom for allocation failures.
//
// Abseil's hash tables are not exception-safe: a table whose growth cannot
// allocate is left with its new capacity over its old arrays and crashes
// when the unwinding destroys it. So an allocation failure must not surface
// inside such a table. The process keeps a reserve in a few blocks; on a
// failed allocation the new-handler frees one, so that allocation (wherever
// it was) can succeed, and marks memory as exhausted. Compile work checks the
// mark at its safe points (`throw_if_memory_exhausted`) and unwinds from
// there with std::bad_alloc, where no table is half grown. Without a reserve
// the handler throws std::bad_alloc at once, as operator new would.
//
// The reserve is about 32 MiB: a table that outside input grows past that
// grows through make_room (table_growth.h), which a failure leaves whole.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace quenlor::memory {

// An allocation failure that names the stage it stopped, for the caller's
// error text: "out of memory during {stage}". It allocates nothing (the
// text is kept in the object), so it can be made where memory ran out.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(const char* stage) noexcept;
  const char* what() const noexcept override { return text_; }

 private:
  char text_[128];
};

// Runs `work`; an allocation failure that leaves it without a stage named
// further in comes out as OutOfMemory naming `stage` (a literal).
template <typename F>
decltype(auto) naming_allocation_stage(const char* stage, F&& work) {
  try {
    return std::forward<F>(work)();
  } catch (const OutOfMemory&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(stage);
  }
}

// Installs the new-handler (once; later calls do nothing).
void install_reserve_handler();

// At the start of a compile request: takes the reserve again where it was
// spent (as far as memory allows) and clears the mark. Throws std::bad_alloc
// when no part of the reserve can be had: the work could not fail safely.
void rearm_reserve();

// A safe point: throws std::bad_alloc when the reserve was spent since the
// last re-arm.
void throw_if_memory_exhausted();

// On the process's main thread (elsewhere it does nothing): grows the
// thread's stack mapping now to the stack limit, at most 8 MiB, and hands
// the pages back, the mapping kept. The main stack grows on demand, and a
// growth that an address-space limit set later refuses ends the process
// (SIGSEGV at the call that needed it) instead of raising MemoryError.
void reserve_main_thread_stack();

// For the profile of the reserve: whether it is held now.
bool reserve_held();

}  // namespace quenlor::memory
