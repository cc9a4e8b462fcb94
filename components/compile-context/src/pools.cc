// The compile pools, the certification, partition-0 and speculative p2
// pools, their sizing rules and the timing report of sequential macro joins.
//
// The pools are oneTBB arenas built once per process inside function-local
// statics (so concurrent first users wait for one initialisation) and leaked
// on purpose: compile work may still be running on them while the process
// exits. Their workers are oneTBB's own: unnamed, default stack size; the
// only hook touches a thread's thread-locals when it enters a pool. Before
// any of that, `fit_threads_to_capacity` caps oneTBB to the threads the
// process can start and has oneTBB start them: as many as the widest pool
// asks for, past the machine's cores where a thread-count variable says so.
#include "quenlor/compile_context/pools.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "switches.h"

namespace quenlor::compile_context {
namespace {

// Whether one more worker can start now and leave room for the work: starts
// a thread with oneTBB's worker stack size and joins it. glibc keeps the
// joined thread's stack for the next thread of that size, so the worker
// oneTBB starts right after this maps no stack of its own. Under an
// address-space limit, the heap glibc gives the worker at its first
// allocation (up to 64 MiB) and as much again for the work must stay free.
constexpr std::size_t kThreadHeap = std::size_t{64} << 20;

// No pool asks oneTBB for more threads than this, whatever a variable says:
// oneTBB lets every process start at least 255 workers and warns on stderr
// when an arena asks for more than it lets start.
constexpr std::size_t kMostParallelism = 256;

// The threads of this process as the kernel counts them ("Threads:" of
// /proc/self/status); none when that cannot be read.
std::optional<long> kernel_thread_count() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return std::nullopt;
  std::optional<long> count;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    long n = 0;
    if (std::sscanf(line, "Threads: %ld", &n) == 1) {
      count = n;
      break;
    }
  }
  std::fclose(status);
  return count;
}

bool thread_can_start(std::size_t stack) {
  const std::optional<long> before = kernel_thread_count();
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  if (stack > 0) pthread_attr_setstacksize(&attributes, stack);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, [](void*) -> void* { return nullptr; }, nullptr);
  pthread_attr_destroy(&attributes);
  if (failed != 0) return false;
  pthread_join(thread, nullptr);
  // The join returns once the probe has left its stack, a little before the
  // kernel releases it; until then it still counts against a thread-count
  // limit, and the worker oneTBB starts next in its place would fail (which
  // ends the process). The kernel drops it from the count before it drops
  // it from "Threads:", so wait for that, a bounded while.
  if (before) {
    for (int spins = 0; spins < 2000; ++spins) {
      const std::optional<long> now = kernel_thread_count();
      if (!now || *now <= *before) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  unsigned long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const std::size_t mapped = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return mapped < limit.rlim_cur && limit.rlim_cur - mapped >= 2 * kThreadHeap;
}

// The most threads (the calling one included) any pool of this process may
// ask oneTBB for: the CPUs it may use, or more where a thread-count variable
// asks or the partition-0 pool comes on top of the compile pool. The compile
// pool keeps a slot for its caller; the pools that keep none
// (certification, partition 0, speculative p2) need all their threads as
// workers, so one more for the caller outside them. Fitting all of it here,
// before any work, keeps a pool built later from raising the cap from
// inside compile work, where the workers a step waits for may be busy.
std::size_t wanted_parallelism() {
  const std::size_t usable = static_cast<std::size_t>(fork_safe::default_concurrency());
  std::size_t most = usable;
  const Settings settings = Settings::read();
  const auto view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  const std::optional<std::uint64_t>& ti_threads = settings.ti_parallel_threads;
  const std::optional<std::uint64_t>& p2_threads = settings.speculative_p2_pool_threads;
  // Counts are capped before they are added: a variable near 2^64 would
  // otherwise wrap to a small figure.
  const auto capped = [](std::size_t n) { return std::min(n, kMostParallelism); };
  const auto plus_caller = [&](std::optional<std::size_t> n) -> std::optional<std::size_t> {
    return n ? std::optional<std::size_t>(capped(*n) + 1) : std::nullopt;
  };
  // A partition-0 pool of kMostParallelism threads or more never fits under
  // the cap beside its caller, so `dedicated_p0_pool` refuses it: the cap
  // does not rise for it, or the fit would start threads nothing uses (and
  // take minutes over their starts on a small, loaded machine).
  const auto buildable_p0 = [](std::optional<std::size_t> n) -> std::optional<std::size_t> {
    return n && *n < kMostParallelism ? n : std::nullopt;
  };
  const std::optional<std::size_t> compile = compile_pool_size(view(settings.compile_threads), std::nullopt, usable);
  const std::optional<std::size_t> p0_beside_compile =
      compile ? buildable_p0(p0_dedicated_thread_count(view(settings.p0_dedicated_threads), *compile)) : std::nullopt;
  for (const std::optional<std::size_t> n :
       {compile, p0_beside_compile ? std::optional<std::size_t>(capped(*compile) + *p0_beside_compile) : std::nullopt,
        ti_threads && *ti_threads > 0 ? plus_caller(*ti_threads) : std::nullopt,
        plus_caller(buildable_p0(positive_thread_count(view(settings.p0_dedicated_threads)))), plus_caller(p2_threads)}) {
    if (n) most = std::max(most, std::min<std::size_t>(*n, kMostParallelism));
  }
  return most;
}

// oneTBB's parallelism after `fit_threads_to_capacity`: the CPUs the process
// may use, or less under the cap.
int allowed_concurrency() {
  fit_threads_to_capacity();
  const auto allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return static_cast<int>(
      std::min<std::size_t>(allowed, static_cast<std::size_t>(fork_safe::default_concurrency())));
}

// Makes the calling thread allocate its thread-local blocks now. This module
// and the C++ runtime are loaded after the process started, so a thread gets
// their thread-locals on first use, and glibc ends the process when that
// allocation fails: a worker whose first exception is a std::bad_alloc would
// otherwise end it exactly when memory runs out.
void touch_thread_locals() {
  static thread_local volatile int touched = 0;
  touched = std::uncaught_exceptions();  // reads the runtime's exception globals
}

// Touches the thread-locals of every thread that enters a pool.
class ThreadLocalsFirst final : public tbb::task_scheduler_observer {
 public:
  explicit ThreadLocalsFirst(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  void on_scheduler_entry(bool) override { touch_thread_locals(); }
};

// Names the oneTBB workers of one pool "{prefix}{slot}" while they work
// there (workers move between pools, so the name they had is restored when
// they leave). Names are advisory: Linux keeps 15 bytes, and a failure to
// set one is ignored. The hooks run on workers, where nothing may throw, so
// they allocate nothing.
class PoolThreadNames final : public tbb::task_scheduler_observer {
 public:
  PoolThreadNames(tbb::task_arena& arena, const char* prefix) : tbb::task_scheduler_observer(arena), prefix_(prefix) {
    observe(true);
  }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    if (pthread_getname_np(pthread_self(), previous_name, sizeof previous_name) != 0) previous_name[0] = '\0';
    std::memcpy(previous_full_name, full_name, sizeof full_name);
    std::snprintf(full_name, sizeof full_name, "%s%d", prefix_, tbb::this_task_arena::current_thread_index());
    char mine[16];
    std::snprintf(mine, sizeof mine, "%s", full_name);
    pthread_setname_np(pthread_self(), mine);
  }
  void on_scheduler_exit(bool is_worker) override {
    if (!is_worker) return;
    pthread_setname_np(pthread_self(), previous_name);
    std::memcpy(full_name, previous_full_name, sizeof full_name);
  }

  static thread_local char full_name[32];

 private:
  static thread_local char previous_name[16];
  static thread_local char previous_full_name[32];
  const char* prefix_;  // a literal
};

thread_local char PoolThreadNames::previous_name[16] = {};
thread_local char PoolThreadNames::full_name[32] = {};
thread_local char PoolThreadNames::previous_full_name[32] = {};

// A pool and its observers in one allocation, so the pointer the pool cells
// keep holds them all (a leak checker sees none as lost). The arena is
// initialised before any observer is attached: oneTBB would otherwise
// initialise it inside the attach, and an observer whose attach failed
// there cannot be destroyed safely.
struct InitializedArena {
  InitializedArena(int size, unsigned reserved_for_callers) : arena(size, reserved_for_callers) { arena.initialize(); }
  tbb::task_arena arena;
};

struct ObservedArena : InitializedArena {
  ObservedArena(int size, unsigned reserved_for_callers, const char* thread_name_prefix)
      : InitializedArena(size, reserved_for_callers) {
    if (thread_name_prefix != nullptr) names.emplace(arena, thread_name_prefix);
  }
  ThreadLocalsFirst observer{arena};
  std::optional<PoolThreadNames> names;
};

// oneTBB's worker cap, one control for the life of the process. oneTBB
// applies the least cap in force and, as soon as it rises, starts workers up
// to it from the thread that raised it or from its other workers, where a
// start that fails ends the process; so the cap rises one worker at a time.
void set_worker_cap(std::size_t parallelism) {
  static tbb::global_control* cap = nullptr;
  auto* next = new tbb::global_control(tbb::global_control::max_allowed_parallelism, parallelism);
  delete std::exchange(cap, next);
}

// How long the threads of a new cap get to arrive. A worker oneTBB could not
// start never comes (the probe before each step makes that rare), and on a
// loaded machine one it did start can wait seconds for a core: the kernel
// tells the two apart, since a started worker counts among the process's
// threads. A step that gained no thread within kLaunchWait failed;
// one that did waits for its workers up to kArrivalWait.
constexpr auto kLaunchWait = std::chrono::seconds(1);
constexpr auto kArrivalWait = std::chrono::seconds(30);

// The test hooks of a cap step (see pools.h).
std::atomic<std::int64_t> first_arrival_delay_ms{0};
std::atomic<bool> worker_starts_hidden{false};

// Whether the process has more threads than `before` (none: unknown, so a
// start counts as seen and the workers get the longer wait).
bool gained_a_thread(std::optional<long> before) {
  if (worker_starts_hidden.load()) return false;
  const std::optional<long> now = kernel_thread_count();
  return !before || !now || *now > *before;
}

// Set on every thread that ran a cap step's task for another thread: a
// oneTBB worker. oneTBB starts workers only as the cap rises, and each step
// has every worker the cap lets start arrive, so every worker is marked
// before it can run compile work that raises the cap again.
thread_local bool marked_worker = false;

// Runs one task on each of `threads` threads (the caller and threads - 1
// workers), each waiting for the last to arrive, and touches their
// thread-locals; whether all arrived. A caller that is itself a worker (a
// pool built from inside compile work) holds one of the cap's worker places,
// so one worker fewer can come and the step waits for threads - 1. `before`
// is the process's thread count before the cap rose to `threads`: after
// kLaunchWait the first task to see the time decides whether a worker
// started (then all wait up to kArrivalWait) or not (all give up). The
// tasks wait blocked, not spinning: a step may wait seconds for a worker
// that needs a core the waiting ones would otherwise burn (several processes
// pinned to the same few cores each fit their cap at once). oneTBB keeps a
// worker until the process ends, so one that has arrived never starts again.
bool all_threads_arrive(std::size_t threads, std::optional<long> before) {
  using Clock = std::chrono::steady_clock;
  static std::atomic<std::uint64_t> rounds{0};
  const std::uint64_t round = rounds.fetch_add(1) + 1;
  touch_thread_locals();  // before the first read of this module's thread-locals
  const std::size_t expected = marked_worker ? threads - 1 : threads;
  if (expected <= 1) return true;  // no worker place is left for another thread
  const std::thread::id caller = std::this_thread::get_id();
  const Clock::time_point start = Clock::now();
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t arrived = 0;
  bool launched = false;  // a worker was seen to start: wait up to kArrivalWait
  bool given_up = false;
  tbb::task_arena arena(static_cast<int>(expected), 1);
  arena.execute([&] {
    tbb::parallel_for(
        std::size_t{0}, expected,
        [&](std::size_t) {
          static thread_local std::uint64_t seen = 0;
          static thread_local bool ever_arrived = false;
          touch_thread_locals();
          if (std::this_thread::get_id() != caller) marked_worker = true;
          std::unique_lock lock(mutex);
          if (seen != round) {
            seen = round;
            const std::int64_t delay = first_arrival_delay_ms.load();
            if (!ever_arrived && delay > 0 && tbb::this_task_arena::current_thread_index() != 0) {
              lock.unlock();
              std::this_thread::sleep_for(std::chrono::milliseconds(delay));
              lock.lock();
            }
            ever_arrived = true;
            if (++arrived == expected) changed.notify_all();
          }
          while (arrived < expected && !given_up) {
            const Clock::time_point now = Clock::now();
            if (!launched && now - start >= kLaunchWait) {
              launched = gained_a_thread(before);
              given_up = !launched;
            } else if (launched && now - start >= kArrivalWait) {
              given_up = true;
            }
            if (given_up) {
              changed.notify_all();
            } else {
              changed.wait_until(lock, start + (launched ? kArrivalWait : kLaunchWait));
            }
          }
        },
        tbb::static_partitioner());
  });
  // A worker that comes after the step gave up still counts as failed: the
  // decision was taken without it.
  return !given_up && arrived == expected;
}

// The cap this process keeps on oneTBB and how far it got.
struct WorkerCap {
  std::mutex mutex;
  bool fitted = false;
  // A thread failed to start, or started and did not arrive within
  // kArrivalWait: the cap never rises again.
  bool stuck = false;
  std::size_t threads = 0;
};

WorkerCap& worker_cap() {
  static WorkerCap cap;
  return cap;
}

// Raises the cap one thread at a time towards `parallelism`, each step after
// a thread was seen to start and the new worker arrived (a slow one is
// waited for); stops for good at the first that does not start. Runs under
// the cap's mutex.
void raise_cap_locked(WorkerCap& cap, std::size_t parallelism) {
  try {
    const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    while (!cap.stuck && cap.threads < parallelism) {
      const std::size_t threads = cap.threads + 1;
      if (!thread_can_start(stack)) {
        cap.stuck = true;
        break;
      }
      const std::optional<long> before = kernel_thread_count();
      set_worker_cap(threads);
      cap.threads = threads;
      // A worker still on its way keeps its place; the cap stays.
      if (!all_threads_arrive(threads, before)) cap.stuck = true;
    }
  } catch (...) {
    // Out of memory for a cap or an arena: the cap stays where it is.
    cap.stuck = true;
  }
}

// The cap in force once it was raised, where threads can start, to let a
// pool of `parallelism` threads (its workers and one caller) have them all.
std::size_t raise_worker_cap(std::size_t parallelism) {
  fit_threads_to_capacity();
  WorkerCap& cap = worker_cap();
  {
    std::lock_guard lock(cap.mutex);
    if (cap.fitted) raise_cap_locked(cap, std::min(parallelism, kMostParallelism));
  }
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

// A pool of `workers` threads in total. The compile pool keeps one slot for
// the thread that hands work in (it runs the job itself when the slot is
// free), so it asks oneTBB for workers - 1 threads; the one-thread pool keeps
// no slot back, so work a caller enqueues while the slot is busy is still
// taken by a worker. The cap is raised for the pool's workers where threads
// can start; a pool never has more worker slots than the cap then lets start,
// since oneTBB would give it fewer and warn on stderr.
tbb::task_arena* build_arena(std::size_t workers, unsigned reserved_for_callers,
                             const char* thread_name_prefix = nullptr) {
  try {
    workers = std::min(workers, kMostParallelism);
    const std::size_t wanted_workers = workers - std::min<std::size_t>(workers, reserved_for_callers);
    const std::size_t cap = raise_worker_cap(wanted_workers + 1);
    const std::size_t size = std::min(workers, cap - 1 + reserved_for_callers);
    if (size == 0) return nullptr;
    return &(new ObservedArena(static_cast<int>(size), reserved_for_callers, thread_name_prefix))->arena;
  } catch (...) {
    return nullptr;
  }
}

// Rust-style total order on doubles, so that sorting never depends on NaNs.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

}  // namespace

std::optional<std::size_t> compile_pool_size(std::optional<std::string_view> compile_threads,
                                             std::optional<std::string_view> process_pool_threads,
                                             std::optional<std::size_t> available_parallelism) {
  if (const auto n = positive_thread_count(compile_threads)) return n;
  if (positive_thread_count(process_pool_threads)) return std::nullopt;
  if (!available_parallelism || *available_parallelism < 2) return std::nullopt;
  return std::min<std::size_t>(*available_parallelism, 10);
}

namespace detail {

tbb::task_arena* compile_thread_pool_once() {
  static tbb::task_arena* const pool = [] () -> tbb::task_arena* {
    const std::optional<std::string> compile_threads = Settings::read().compile_threads;
    // oneTBB sizes its implicit, process-wide arena from the machine (or from
    // a tbb::global_control the embedding program installs) and reads no
    // environment variable for it, so the process-wide pool's own
    // thread-count variable is always unset here.
    const std::optional<std::string_view> process_pool_threads;
    const int concurrency = allowed_concurrency();
    const std::optional<std::size_t> available =
        concurrency > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(concurrency)) : std::nullopt;
    const auto size = compile_pool_size(
        compile_threads ? std::optional<std::string_view>(*compile_threads) : std::nullopt, process_pool_threads,
        available);
    return size ? build_arena(*size, 1) : nullptr;
  }();
  return pool;
}

tbb::task_arena* single_thread_compile_pool_once() {
  // Without a worker to take it, work handed to a pool with no caller slot
  // would wait forever: below two threads the slot is kept for callers.
  static tbb::task_arena* const pool = build_arena(1, allowed_concurrency() >= 2 ? 0 : 1);
  return pool;
}

tbb::task_arena* ti_certification_pool_once() {
  static tbb::task_arena* const pool = [] () -> tbb::task_arena* {
    const std::optional<std::uint64_t> count = Settings::read().ti_parallel_threads;
    if (!count || *count <= 1 || allowed_concurrency() <= 1) return nullptr;
    return build_arena(static_cast<std::size_t>(*count), 0, "ti-cert-");
  }();
  return pool;
}

}  // namespace detail

void slow_worker_starts_for_testing(std::chrono::milliseconds delay, bool hidden) noexcept {
  first_arrival_delay_ms.store(delay.count());
  worker_starts_hidden.store(hidden);
}

void fit_threads_to_capacity() {
  if (fork_safe::in_forked_child()) return;
  WorkerCap& cap = worker_cap();
  std::lock_guard lock(cap.mutex);
  if (cap.fitted) return;
  // Before the first cap, so before this process's first worker: a child
  // forked from here on makes no oneTBB call.
  fork_safe::watch_forks();
  try {
    set_worker_cap(1);
  } catch (...) {
    return;  // no memory for the cap: the next call tries again
  }
  cap.fitted = true;
  cap.threads = 1;
  // A count above the machine's lets the cap rise past it; a lower limit
  // the program set itself still wins.
  raise_cap_locked(cap, wanted_parallelism());
}

void warm_ti_pool() {
  static const bool started = [] {
    tbb::task_arena* pool = TI_CERTIFICATION_POOL.get();
    if (pool == nullptr) return false;
    if (!Settings::read().ti_parallel_keepalive) return false;
    const int width = std::max(1, pool->max_concurrency());
    try {
      // Wake the workers from here first: threads take their creator's name.
      pool->execute([width] { tbb::parallel_for(0, width, [](int) {}); });
      std::thread keepalive([pool, width] {
        try {
          for (;;) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            pool->execute([width] { tbb::parallel_for(0, width, [](int) {}); });
          }
        } catch (...) {
          // Keeping workers awake is an optimisation; stop quietly.
        }
      });
      // Named by its creator, so the name is there when warming returns.
      // "ti-cert-keepalive", cut to the 15 bytes a thread name may hold.
      pthread_setname_np(keepalive.native_handle(), "ti-cert-keepali");
      keepalive.detach();
    } catch (...) {
      return false;
    }
    return true;
  }();
  (void)started;
}

tbb::task_arena* ti_certification_pool() {
  tbb::task_arena* pool = TI_CERTIFICATION_POOL.get();
  if (pool != nullptr) warm_ti_pool();
  return pool;
}

std::optional<std::size_t> p0_dedicated_thread_count(std::optional<std::string_view> value,
                                                     std::size_t current_pool_threads) {
  if (value) return positive_thread_count(value);
  if (current_pool_threads > 7) return 2;
  return std::nullopt;
}

tbb::task_arena* dedicated_p0_pool() {
  if (fork_safe::in_forked_child()) return nullptr;
  static tbb::task_arena* const pool = [] () -> tbb::task_arena* {
    const std::optional<std::string> text = Settings::read().p0_dedicated_threads;
    const auto current = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::optional<std::size_t> threads =
        p0_dedicated_thread_count(text ? std::optional<std::string_view>(*text) : std::nullopt, current);
    // Partition 0 is enqueued to this pool and waited for: without workers
    // it would never run.
    if (!threads || allowed_concurrency() <= 1) return nullptr;
    // Its workers come on top of the calling pool's: the thread that hands
    // partition 0 in and waits for it may be that pool's only worker, and
    // a worker waiting there serves no other pool. Without room for both
    // there is no pool (partition 0 then runs beside the others).
    // Capped so that a count near 2^64 cannot wrap `needed` below the cap.
    const std::size_t needed = current + std::min(*threads, kMostParallelism);
    // The cap never rises past kMostParallelism: raising it towards a width
    // it cannot reach would only start threads that nothing uses.
    if (needed > kMostParallelism || raise_worker_cap(needed) < needed) return nullptr;
    return build_arena(*threads, 0, "quenlor-p0-");
  }();
  return pool;
}

tbb::task_arena* speculative_p2_pool() {
  const std::optional<std::uint64_t> threads = Settings::read().speculative_p2_pool_threads;
  if (!threads || fork_safe::in_forked_child()) return nullptr;
  static std::mutex mutex;
  static tbb::task_arena* pool = nullptr;
  std::lock_guard lock(mutex);
  if (pool != nullptr) return pool;
  // The worker hands its build to this pool and waits: without workers it
  // would never run, so then there is no pool.
  if (allowed_concurrency() <= 1) return nullptr;
  // build_arena bounds the width to what oneTBB lets start.
  tbb::task_arena* built = build_arena(static_cast<std::size_t>(*threads), 0, "quenlor-p2-spec-");
  if (built == nullptr) fail_internal_invariant("failed to build speculative p2 oneTBB pool: the arena was refused");
  pool = built;
  return pool;
}

const char* pool_thread_name() { return PoolThreadNames::full_name; }

void report_macro_item_timings(std::string_view label, std::span<const double> items_ms) {
  const Settings settings = Settings::read();
  if (!settings.macro_parallelism_disabled) return;
  if (!settings.compose_profile) return;
  if (items_ms.empty()) return;
  std::vector<double> sorted(items_ms.begin(), items_ms.end());
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  const std::size_t n = sorted.size();
  double total = -0.0;
  for (double item : sorted) total += item;
  const double max = sorted.back();
  const double mean = total / static_cast<double>(n);
  const double p50 = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
  const auto rank = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * 0.9));
  const std::size_t p90_index = rank == 0 ? 0 : std::min(rank, n) - 1;
  const double p90 = sorted[p90_index];
  const double ideal = max > 0 ? total / max : 0.0;
  diag::line(
      "[quenlor/profile][macro_fanout] label=%.*s count=%zu total_work_ms=%.3f max_item_ms=%.3f mean_ms=%.3f "
      "p50_ms=%.3f p90_ms=%.3f ideal_parallelism=%.2f",
      static_cast<int>(label.size()), label.data(), n, total, max, mean, p50, p90, ideal);
}

}  // namespace quenlor::compile_context
