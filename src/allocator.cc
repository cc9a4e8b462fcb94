// Private binding of mimalloc, resolved once by dlopen/dlsym.
#include "quenlor/allocator.h"

#include <dlfcn.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "quenlor/base/heap.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/weight/intern.h"
#include "switches.h"

namespace quenlor::allocator {
namespace {

// The first series (2.1) with "purge_decommits" as option 5, purging by
// reset when it is off; mi_version() reads 210 there.
constexpr int kPurgeSeries = 210;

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
    if (a.ok && a.version() < kPurgeSeries) a.purge_decommits_option = 22;
    return a;
  }();
  return instance;
}

// /proc/self/statm, opened once per process and read with pread: an open,
// a buffered read and a close cost about five times one pread, and every
// compile reads it two or three times. The descriptor is tagged with the pid
// that opened it, so a forked child opens its own rather than reading its
// parent's; the inherited one is left open, since another thread of the
// child may still be reading it. -1 when the file cannot be opened.
int statm_descriptor() {
  // (pid << 32) | (descriptor + 1); 0 before the first open.
  static std::atomic<std::uint64_t> opened{0};
  const auto pid = static_cast<std::uint32_t>(getpid());
  std::uint64_t seen = opened.load(std::memory_order_acquire);
  if (seen != 0 && static_cast<std::uint32_t>(seen >> 32) == pid) {
    return static_cast<int>(static_cast<std::uint32_t>(seen) - 1);
  }
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const std::uint64_t mine = (std::uint64_t{pid} << 32) | (static_cast<std::uint32_t>(fd) + 1);
  if (opened.compare_exchange_strong(seen, mine, std::memory_order_acq_rel)) return fd;
  // Another thread of this process got there first.
  close(fd);
  return static_cast<int>(static_cast<std::uint32_t>(seen) - 1);
}

// The resident set in bytes, from /proc/self/statm (its second field, in
// pages); 0 when it cannot be read.
std::uint64_t resident_bytes() {
  const int fd = statm_descriptor();
  if (fd < 0) return 0;
  char text[128];
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  text[got] = '\0';
  unsigned long long size = 0, resident = 0;
  const bool read = std::sscanf(text, "%llu %llu", &size, &resident) == 2;
  const long page = sysconf(_SC_PAGESIZE);
  return read && page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

std::mutex release_mutex;
// Both guarded by release_mutex.
std::uint64_t resident_after_release = 0;
std::uint64_t freed_since_release = 0;

// Gives the free pages back; the caller holds release_mutex.
void release_locked() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  collect(true);
  resident_after_release = resident_bytes();
  freed_since_release = 0;
}

// QUENLOR_ALLOCATOR_MAX_RESIDENT_GROWTH_BYTES; 0 (no release) when it
// cannot be read (out of memory): the release is an economy, never a duty.
std::uint64_t resident_growth_bound() noexcept try {
  return AllocatorSettings::read().max_resident_growth_bytes;
} catch (...) {
  return 0;
}

// `release_freed` with the bound already read.
void release_freed_within(std::uint64_t resident, std::uint64_t most) noexcept try {
  if (most == 0 || resident == 0) return;
  std::lock_guard<std::mutex> lock(release_mutex);
  freed_since_release += resident;
  if (freed_since_release > most) release_locked();
} catch (...) {
}

// The background frees of `free_later`. One per process, made at the first
// hand-over and never destroyed: the exit's destructors then never pull the
// queue from under its thread. A forked child gets a fresh one (the parent's
// thread is not in the child, and its lock may have been held at the fork);
// the child leaves the at most kMostPendingFrees values its parent had
// queued unfreed.
// The bound of its release is read on the dropping thread, which may hold
// the interpreter lock, and travels with the value: the free thread never
// reads the environment, which the interpreter may be changing meanwhile.
struct PendingFree {
  void (*dispose)(const void*) = nullptr;
  const void* value = nullptr;
  std::uint64_t resident_bytes = 0;
  std::uint64_t most_resident_growth = 0;
};

// A thread that could not be started is tried again at a later hand-over:
// the next try comes after as many hand-overs as the last gap, doubled, up
// to this. A passing shortage of threads costs some drops their free on
// their own thread, not the background frees for good.
constexpr std::uint64_t kMostStartGap = 1024;

struct Reclaimer {
  std::mutex mutex;
  std::condition_variable work;     // the thread waits for a hand-over
  std::condition_variable drained;  // `wait_for_pending_frees` waits for a free
  // Guarded by mutex: a ring of the values not yet taken, the values handed
  // over and not yet freed (the queued ones and the one being freed), and
  // the hand-overs and frees so far.
  std::array<PendingFree, kMostPendingFrees> queue;
  std::size_t head = 0;
  std::size_t queued = 0;
  std::size_t unfreed = 0;
  std::uint64_t handed_over = 0;
  std::uint64_t freed = 0;
  bool running = false;  // the thread was started
  // Hand-overs that found no thread, the one at which the next start is
  // tried, and the gap after the last failed start.
  std::uint64_t without_thread = 0;
  std::uint64_t next_start = 0;
  std::uint64_t start_gap = 0;
};

// Fails the next so many thread starts; for tests.
std::atomic<unsigned> failing_starts{0};

std::atomic<Reclaimer*> reclaimer{nullptr};
constexpr int kFreeThreadNice = 10;
// Set as the process starts exiting (an atexit handler registered by the
// first start of the background frees, so it runs before the destructors of
// what was built before that).
std::atomic<bool> exiting{false};
// Whether hand-overs are taken: from `start_background_frees` to
// `stop_background_frees`. Read under the reclaimer's lock where it queues,
// so that nothing is queued after a stop has drained the queue.
std::atomic<bool> accepting{false};

// The weight interners' sweep, known from its first hand-over on.
std::atomic<void (*)()> weight_sweep{nullptr};

void run_handed_sweep(const void* sweep) { reinterpret_cast<void (*)()>(const_cast<void*>(sweep))(); }

// Takes the oldest queued value and frees it on the calling thread; the
// lock is held on entry and on return, not during the free. On the free
// thread (`then_sweep`) the weight interners are swept after a value's free
// (the sweep stops at once beside an open compile): the entries that died
// in it are gone before the next compile, which would otherwise meet them
// in its lookups and its last sweep.
void free_next(Reclaimer* r, std::unique_lock<std::mutex>& lock, bool then_sweep = false) {
  const PendingFree next = r->queue[r->head];
  r->head = (r->head + 1) % r->queue.size();
  --r->queued;
  lock.unlock();
  next.dispose(next.value);
  if (then_sweep && next.dispose != &run_handed_sweep && !exiting.load(std::memory_order_acquire)) {
    if (void (*sweep)() = weight_sweep.load(std::memory_order_acquire)) sweep();
  }
  if (!exiting.load(std::memory_order_acquire)) release_freed_within(next.resident_bytes, next.most_resident_growth);
  lock.lock();
  --r->unfreed;
  ++r->freed;
  r->drained.notify_all();
}

void run_frees(Reclaimer* r) {
  std::unique_lock<std::mutex> lock(r->mutex);
  for (;;) {
    r->work.wait(lock, [r] { return r->queued != 0 || exiting.load(std::memory_order_acquire); });
    if (exiting.load(std::memory_order_acquire)) return;
    free_next(r, lock, /*then_sweep=*/true);
  }
}

// A compile about to allocate frees what is still queued first, so that a
// thread that drops a constraint and compiles the next reuses its memory
// rather than stacking the new one on top (the background thread runs
// below the serving threads and may not have reached it).
void free_queued() noexcept {
  Reclaimer* r = reclaimer.load(std::memory_order_acquire);
  if (r == nullptr || exiting.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(r->mutex);
  while (r->queued != 0) free_next(r, lock);
}

// The exit flag; registered once, by the first start of the background
// frees.
void watch_exit_and_fork() {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit([] { exiting.store(true, std::memory_order_release); }); });
}

// The fork handlers that hold the release lock across a fork and give a
// child its own reclaimer, registered as the library loads: any thread that
// frees may hold the lock through a trim at the fork, not only the
// background one, and the child, which lacks that thread, must find it
// free. Taken after the fork-safe locks, whose holders may free.
[[maybe_unused]] const bool release_held_across_forks =
    (fork_safe::hold_across_forks([] { release_mutex.lock(); }, [] { release_mutex.unlock(); },
                                  [] {
                                    release_mutex.unlock();
                                    reclaimer.store(nullptr, std::memory_order_release);
                                  }),
     true);

// This process's reclaimer, its thread not necessarily started; null when
// it cannot be made (then the caller frees).
Reclaimer* this_process_reclaimer() noexcept {
  Reclaimer* current = reclaimer.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  try {
    auto fresh = std::make_unique<Reclaimer>();
    Reclaimer* expected = nullptr;
    if (!reclaimer.compare_exchange_strong(expected, fresh.get())) return expected;
    return fresh.release();
  } catch (...) {
    return nullptr;
  }
}

// Whether `r`'s thread runs, starting it when it does not and a start is
// due; the caller holds r->mutex (the thread takes it once that is let go).
bool thread_running_locked(Reclaimer* r) noexcept {
  if (r->running) return true;
  if (r->without_thread++ < r->next_start) return false;
  try {
    if (failing_starts.load() != 0) {
      failing_starts.fetch_sub(1);
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread thread([r] {
      // Below the serving threads: a free that wakes on their core must
      // not take it from them. The thread still runs whenever a core is
      // idle, and the bound on pending values holds however late it runs.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kFreeThreadNice);
      run_frees(r);
    });
    // Named before the hand-over returns, so that whoever lists the
    // process's threads next sees which one it is.
    pthread_setname_np(thread.native_handle(), "quenlor-free");
    thread.detach();
  } catch (...) {
    r->start_gap = std::min(std::max<std::uint64_t>(1, 2 * r->start_gap), kMostStartGap);
    r->next_start = r->without_thread + r->start_gap;
    return false;
  }
  r->running = true;
  return true;
}

}  // namespace

void free_later(void (*dispose)(const void*), const void* value, std::uint64_t resident_bytes) noexcept {
  const std::uint64_t most = resident_growth_bound();
  if (accepting.load(std::memory_order_acquire) && !exiting.load(std::memory_order_acquire)) {
    if (Reclaimer* r = this_process_reclaimer()) {
      std::unique_lock<std::mutex> lock(r->mutex);
      if (accepting.load() && r->unfreed < kMostPendingFrees && thread_running_locked(r)) {
        r->queue[(r->head + r->queued) % r->queue.size()] = {dispose, value, resident_bytes, most};
        ++r->queued;
        ++r->unfreed;
        ++r->handed_over;
        lock.unlock();
        r->work.notify_one();
        return;
      }
    }
  }
  dispose(value);
  release_freed_within(resident_bytes, most);
}

bool frees_in_background() noexcept try {
  return AllocatorSettings::read().background_free;
} catch (...) {
  return true;
}

void start_background_frees() noexcept {
  try {
    watch_exit_and_fork();
  } catch (...) {
    return;  // no exit flag: every drop frees on its own thread
  }
  accepting.store(true, std::memory_order_release);
  // The weight interners' sweep as a compile ends frees what the compiles
  // before it left to die, thousands of blocks after a large one: it goes the
  // way of a dropped constraint, off the compile's time.
  weight::hand_stale_sweeps_to([](void (*sweep)()) noexcept {
    weight_sweep.store(sweep, std::memory_order_release);
    if (frees_in_background()) {
      free_later(&run_handed_sweep, reinterpret_cast<const void*>(sweep), 0);
    } else {
      sweep();
    }
  });
}

void fail_thread_starts_for_testing(unsigned count) noexcept { failing_starts.store(count); }

void stop_background_frees() noexcept {
  // Stopped before the reclaimer is read, both sequentially consistent: a
  // hand-over that publishes the first reclaimer after this read sees the
  // stop when it checks again under that reclaimer's lock, so it frees inline
  // rather than queue behind a stop that found nothing to drain.
  accepting.store(false);
  Reclaimer* r = reclaimer.load();
  if (r == nullptr) return;
  std::unique_lock<std::mutex> lock(r->mutex);
  while (r->queued != 0) free_next(r, lock);
  // The one the thread is freeing, if any: waited for, so that nothing is
  // freed behind the caller's back once this returns.
  r->drained.wait(lock, [r] { return r->unfreed == 0 || exiting.load(std::memory_order_acquire); });
}

void wait_for_pending_frees() noexcept {
  Reclaimer* r = reclaimer.load(std::memory_order_acquire);
  if (r == nullptr) return;
  std::unique_lock<std::mutex> lock(r->mutex);
  const std::uint64_t target = r->handed_over;
  r->drained.wait(lock, [&] { return r->freed >= target || exiting.load(std::memory_order_acquire); });
}

bool available() { return api().ok; }

bool purge_decommits() { return available() && api().option_is_enabled(api().purge_decommits_option); }

bool purge_resets_when_not_decommitting() { return available() && api().version() >= kPurgeSeries; }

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

bool private_heap_from_mimalloc() noexcept { return base::heap::from_mimalloc(); }

void bound_heap_retention() {
#if defined(__GLIBC__)
  constexpr int kMmapThreshold = 32 << 20;  // glibc's upper bound on 64-bit targets
  const AllocatorSettings settings = AllocatorSettings::read();
  if (settings.glibc_malloc_configured) return;
  const std::uint64_t bytes = settings.max_retained_bytes;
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

void release_resident_growth() noexcept try {
  const std::uint64_t most = resident_growth_bound();
  if (most == 0) return;
  std::unique_lock<std::mutex> lock(release_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const std::uint64_t now = resident_bytes();
  if (now == 0 || now - std::min(now, resident_after_release) <= most) return;
  release_locked();
} catch (...) {
  // The release is an economy, never a duty.
}

void release_freed(std::uint64_t resident) noexcept {
  if (resident != 0) release_freed_within(resident, resident_growth_bound());
}

ResidentGrowthScope::ResidentGrowthScope() noexcept : opened_at_((free_queued(), resident_bytes())) {}

std::uint64_t ResidentGrowthScope::close() noexcept {
  if (!open_) return 0;
  open_ = false;
  release_resident_growth();
  const std::uint64_t now = resident_bytes();
  return opened_at_ == 0 ? 0 : now - std::min(now, opened_at_);
}

}  // namespace quenlor::allocator
