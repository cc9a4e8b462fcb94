// Private binding of mimalloc, resolved once by dlopen/dlsym.
#include "quenlor/allocator.h"

#include <dlfcn.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>

#include "switches.h"

namespace quenlor::allocator {
namespace {

struct Api {
  int (*version)() = nullptr;
  bool (*option_is_enabled)(int) = nullptr;
  void (*option_set_enabled)(int, bool) = nullptr;
  long (*option_get)(int) = nullptr;
  void (*option_set)(int, long) = nullptr;
  void (*collect)(bool) = nullptr;
  int purge_decommits_option = 5;
  int purge_delay_option = 15;
  bool ok = false;
};

template <typename F>
bool resolve(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

const Api& api() {
  static const Api instance = [] {
    Api a;
    void* library = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return a;
    a.ok = resolve(library, "mi_version", a.version) &&
           resolve(library, "mi_option_is_enabled", a.option_is_enabled) &&
           resolve(library, "mi_option_set_enabled", a.option_set_enabled) &&
           resolve(library, "mi_option_get", a.option_get) && resolve(library, "mi_option_set", a.option_set) &&
           resolve(library, "mi_collect", a.collect);
    // Option numbers moved between series: 2.0 keeps decommit-or-reset in
    // "allow_decommit" (22) and option 5 is dead; later series use 5.
    if (a.ok && a.version() < 210) a.purge_decommits_option = 22;
    return a;
  }();
  return instance;
}

}  // namespace

bool available() { return api().ok; }

bool purge_decommits() { return available() && api().option_is_enabled(api().purge_decommits_option); }

void set_purge_decommits(bool enabled) {
  if (available()) api().option_set_enabled(api().purge_decommits_option, enabled);
}

long purge_delay() { return available() ? api().option_get(api().purge_delay_option) : 0; }

void set_purge_delay(long milliseconds) {
  if (available()) api().option_set(api().purge_delay_option, milliseconds);
}

void collect(bool force) {
  if (available()) api().collect(force);
}

void bound_heap_retention() {
#if defined(__GLIBC__)
  constexpr int kMmapThreshold = 32 << 20;  // glibc's upper bound on 64-bit targets
  if (glibc_malloc_configured()) return;
  const std::uint64_t bytes = max_retained_bytes();
  if (bytes == 0) return;
  constexpr std::uint64_t kMost = 0x7FFFFFFF;  // mallopt takes an int
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes < kMost ? bytes : kMost));
  // Fixing the trim threshold also freezes glibc's mapping threshold at
  // 128 KiB, so every mid-sized block of a compile was mapped, first-touched
  // and unmapped again: a fifth of a warm compile's time went to page
  // faults. Blocks up to glibc's largest mapping threshold now come from
  // the arenas, whose free tops are still given back past the trim
  // threshold.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
}

}  // namespace quenlor::allocator
