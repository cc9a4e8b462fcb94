// The private heap's blocks: mimalloc through a private binding, or
// operator new; see heap.h.
#include "quenlor/base/heap.h"

#include <dlfcn.h>

#include <cstddef>
#include <new>

#include "switches.h"

namespace quenlor::base::heap {
namespace {

// mimalloc's own alignment of every block.
constexpr std::size_t kMimallocAlignment = 16;

struct Backend {
  void* (*malloc)(std::size_t) = nullptr;
  void* (*malloc_aligned)(std::size_t, std::size_t) = nullptr;
  void (*free)(void*) = nullptr;
  bool mimalloc = false;
};

template <typename F>
bool resolve(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

Backend open_backend() noexcept {
  Backend b;
  try {
    if (Settings::read().private_heap_disabled) return b;
  } catch (...) {
    return b;  // the environment could not be read (out of memory): the safe road
  }
  // Opened as the allocator binding opens it: local, so that no other
  // library's malloc resolves to it. The handle is kept for the process.
  void* library = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return b;
  Backend m;
  if (resolve(library, "mi_malloc", m.malloc) && resolve(library, "mi_malloc_aligned", m.malloc_aligned) &&
      resolve(library, "mi_free", m.free)) {
    m.mimalloc = true;
    return m;
  }
  return b;
}

const Backend& backend() noexcept {
  static const Backend instance = open_backend();
  return instance;
}

}  // namespace

void* allocate(std::size_t bytes, std::size_t alignment) {
  const Backend& b = backend();
  if (!b.mimalloc) {
    return alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(bytes, std::align_val_t{alignment})
                                                        : ::operator new(bytes);
  }
  void* block = alignment > kMimallocAlignment ? b.malloc_aligned(bytes, alignment) : b.malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void deallocate(void* block, std::size_t bytes, std::size_t alignment) noexcept {
  const Backend& b = backend();
  if (b.mimalloc) {
    b.free(block);
  } else if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(block, bytes, std::align_val_t{alignment});
  } else {
    ::operator delete(block, bytes);
  }
}

bool from_mimalloc() noexcept { return backend().mimalloc; }

}  // namespace quenlor::base::heap
