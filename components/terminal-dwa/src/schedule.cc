// The compile pools and the dedicated partition-0 pool, their sizing rules,
// the macro-parallelism and profile switches, the timing report of
// sequential macro joins and the choice of the partition schedule.
//
// The pools are oneTBB arenas built once per process inside function-local
// statics (so concurrent first users wait for one initialisation) and leaked
// on purpose: compile work may still be running on them while the process
// exits. Their workers are oneTBB's own: unnamed, default stack size; the
// only hook touches a thread's thread-locals when it enters a pool. Before
// any of that, `fit_threads_to_capacity` caps oneTBB to the threads the
// process can start and has oneTBB start them.
#include "quenlor/terminal_dwa/schedule.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>

#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/env.h"

namespace quenlor::terminal_dwa {
namespace {

// QUENLOR_COMPILE_THREADS as set (valid UTF-8, untrimmed), for
// `compile_pool_size`; read once, when the pool is built.
std::optional<std::string> compile_threads_text() { return env::value("QUENLOR_COMPILE_THREADS", env::kExact); }

// QUENLOR_TI_PARALLEL_THREADS, number; none. Read once, when the pool is
// built.
std::optional<std::uint64_t> ti_parallel_threads() { return env::number("QUENLOR_TI_PARALLEL_THREADS", env::kUnicode); }

// QUENLOR_TI_PARALLEL_KEEPALIVE: on unless unset, empty or "0"; read once.
bool ti_parallel_keepalive() {
  const std::optional<std::string> value = env::value("QUENLOR_TI_PARALLEL_KEEPALIVE", env::kUnicode);
  return value && !value->empty() && *value != "0";
}

// QUENLOR_P0_DEDICATED_THREADS as set (valid UTF-8), read once per process.
const std::optional<std::string>& p0_dedicated_threads_text() {
  static const std::optional<std::string> text = env::value("QUENLOR_P0_DEDICATED_THREADS", env::kExact);
  return text;
}

// QUENLOR_PROFILE_COMPILE, QUENLOR_PROFILE_COMPILE_SUMMARY or
// QUENLOR_PROFILE_COMPOSE, presence.
bool profile_compose_present() { return compile_profile_enabled() || env::present("QUENLOR_PROFILE_COMPOSE"); }

std::optional<std::size_t> positive_count(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const auto parsed = env::parse_number(*value, env::Trim::Unicode);
  if (!parsed || *parsed == 0) return std::nullopt;
  return static_cast<std::size_t>(*parsed);
}

// Starts up to `wanted` threads with oneTBB's worker stack size, all alive
// at once, then releases and joins them; returns how many started. The
// threads only wait: the count is what the process can start right now.
std::size_t startable_threads(std::size_t wanted) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  } gate;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  if (stack > 0) pthread_attr_setstacksize(&attributes, stack);
  const auto wait = [](void* argument) -> void* {
    auto* g = static_cast<Gate*>(argument);
    std::unique_lock lock(g->mutex);
    g->opened.wait(lock, [g] { return g->open; });
    return nullptr;
  };
  std::vector<pthread_t> started;
  started.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, wait, &gate) != 0) break;
    started.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.opened.notify_all();
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  return started.size();
}

// The most threads (the calling one included) any pool of this process may
// ask oneTBB for: the machine's, or more where a thread-count variable asks.
std::size_t wanted_parallelism() {
  std::size_t most = static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
  const std::optional<std::string> compile_threads = compile_threads_text();
  const std::optional<std::uint64_t> ti_threads = ti_parallel_threads();
  const std::optional<std::string>& p0_threads = p0_dedicated_threads_text();
  for (const std::optional<std::size_t> n :
       {positive_count(compile_threads ? std::optional<std::string_view>(*compile_threads) : std::nullopt),
        ti_threads && *ti_threads > 0 ? std::optional<std::size_t>(*ti_threads) : std::nullopt,
        positive_count(p0_threads ? std::optional<std::string_view>(*p0_threads) : std::nullopt)}) {
    if (n) most = std::max(most, std::min<std::size_t>(*n, 4096));
  }
  return most;
}

// oneTBB's parallelism after `fit_threads_to_capacity`: the machine's, or
// less under the cap.
int allowed_concurrency() {
  fit_threads_to_capacity();
  const auto allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return static_cast<int>(std::min<std::size_t>(allowed, static_cast<std::size_t>(tbb::info::default_concurrency())));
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
// set one is ignored.
class PoolThreadNames final : public tbb::task_scheduler_observer {
 public:
  PoolThreadNames(tbb::task_arena& arena, const char* prefix) : tbb::task_scheduler_observer(arena), prefix_(prefix) {
    observe(true);
  }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    char name[16] = {};
    previous_name() = pthread_getname_np(pthread_self(), name, sizeof name) == 0 ? name : "";
    const std::string mine = prefix_ + std::to_string(tbb::this_task_arena::current_thread_index());
    pthread_setname_np(pthread_self(), mine.substr(0, 15).c_str());
  }
  void on_scheduler_exit(bool is_worker) override {
    if (is_worker) pthread_setname_np(pthread_self(), previous_name().c_str());
  }

 private:
  static std::string& previous_name() {
    static thread_local std::string name;
    return name;
  }
  std::string prefix_;
};

// A pool and its observers in one allocation, so the pointer the pool cells
// keep holds them all (a leak checker sees none as lost).
struct ObservedArena {
  ObservedArena(int size, unsigned reserved_for_callers, const char* thread_name_prefix)
      : arena(size, reserved_for_callers) {
    arena.initialize();
    if (thread_name_prefix != nullptr) names.emplace(arena, thread_name_prefix);
  }
  tbb::task_arena arena;
  ThreadLocalsFirst observer{arena};
  std::optional<PoolThreadNames> names;
};

// Limits installed for the life of the process, kept reachable.
void keep_global_limit(std::size_t parallelism) {
  static std::mutex mutex;
  static std::vector<tbb::global_control*> kept;
  std::lock_guard lock(mutex);
  kept.push_back(new tbb::global_control(tbb::global_control::max_allowed_parallelism, parallelism));
}

// Has oneTBB start its workers now, up to `threads` with the calling thread,
// while they can be started: oneTBB keeps a worker until the process ends,
// so none is started later, when the threads or the address space may have
// run out. Each task waits (a second at most) until as many distinct threads
// have arrived, so no thread can take two and leave a worker unstarted.
void start_workers(std::size_t threads) {
  if (threads <= 1) return;
  std::atomic<std::size_t> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  tbb::task_arena arena(static_cast<int>(threads), 1);
  arena.execute([&] {
    tbb::parallel_for(
        std::size_t{0}, threads,
        [&](std::size_t) {
          static thread_local bool counted = false;
          touch_thread_locals();
          if (!counted) {
            counted = true;
            arrived.fetch_add(1);
          }
          while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        },
        tbb::static_partitioner());
  });
}

// A pool of `workers` threads in total. The compile pool keeps one slot for
// the thread that hands work in (it runs the job itself when the slot is
// free), so it asks oneTBB for workers - 1 threads; the one-thread pool keeps
// no slot back, so work a caller enqueues while the slot is busy is still
// taken by a worker. oneTBB caps its workers at the machine's size (and
// warns on stderr) unless a larger limit is in force, so a count above the
// machine raises that limit for the life of the process.
tbb::task_arena* build_arena(std::size_t workers, unsigned reserved_for_callers,
                             const char* thread_name_prefix = nullptr) {
  try {
    const int size = static_cast<int>(std::min<std::size_t>(workers, INT32_MAX));
    if (size > tbb::info::default_concurrency()) keep_global_limit(static_cast<std::size_t>(size));
    return &(new ObservedArena(size, reserved_for_callers, thread_name_prefix))->arena;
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

bool compile_profile_enabled() {
  return env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
}

bool macro_parallelism_disabled() { return env::falsy_off("QUENLOR_DISABLE_MACRO_PARALLELISM", env::kUnicode); }

bool compile_profile_uses_serial_partition_schedule() {
  if (macro_parallelism_disabled()) return true;
  return compile_profile_enabled() && tbb::this_task_arena::max_concurrency() == 1;
}

std::optional<std::size_t> compile_pool_size(std::optional<std::string_view> compile_threads,
                                             std::optional<std::string_view> process_pool_threads,
                                             std::optional<std::size_t> available_parallelism) {
  if (const auto n = positive_count(compile_threads)) return n;
  if (positive_count(process_pool_threads)) return std::nullopt;
  if (!available_parallelism || *available_parallelism < 2) return std::nullopt;
  return std::min<std::size_t>(*available_parallelism, 10);
}

namespace detail {

tbb::task_arena* compile_thread_pool_once() {
  static tbb::task_arena* const pool = [] () -> tbb::task_arena* {
    const std::optional<std::string> compile_threads = compile_threads_text();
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
    const std::optional<std::uint64_t> count = ti_parallel_threads();
    if (!count || *count <= 1 || allowed_concurrency() <= 1) return nullptr;
    return build_arena(static_cast<std::size_t>(*count), 0);
  }();
  return pool;
}

}  // namespace detail

void fit_threads_to_capacity() {
  static const bool fitted = [] {
    try {
      // A count above the machine's raises oneTBB's limit here, before the
      // workers start; a lower limit the program set itself still wins.
      constexpr auto kLimit = tbb::global_control::max_allowed_parallelism;
      const std::size_t allowed = startable_threads(wanted_parallelism() - 1) + 1;
      if (allowed != tbb::global_control::active_value(kLimit)) keep_global_limit(allowed);
      start_workers(tbb::global_control::active_value(kLimit));
    } catch (...) {
      // Without a vector for the probe, nothing else would start either;
      // allow no workers at all.
      try {
        keep_global_limit(1);
      } catch (...) {
      }
    }
    return true;
  }();
  (void)fitted;
}

void warm_ti_pool() {
  static const bool started = [] {
    tbb::task_arena* pool = TI_CERTIFICATION_POOL.get();
    if (pool == nullptr) return false;
    if (!ti_parallel_keepalive()) return false;
    const int width = std::max(1, pool->max_concurrency());
    try {
      // Wake the workers from here first: threads take their creator's name.
      pool->execute([width] { tbb::parallel_for(0, width, [](int) {}); });
      std::thread([pool, width] {
        // "ti-cert-keepalive", cut to the 15 bytes a thread name may hold.
        pthread_setname_np(pthread_self(), "ti-cert-keepali");
        try {
          for (;;) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            pool->execute([width] { tbb::parallel_for(0, width, [](int) {}); });
          }
        } catch (...) {
          // Keeping workers awake is an optimisation; stop quietly.
        }
      }).detach();
    } catch (...) {
      return false;
    }
    return true;
  }();
  (void)started;
}

std::optional<std::size_t> p0_dedicated_thread_count(std::optional<std::string_view> value,
                                                     std::size_t current_pool_threads) {
  if (value) return positive_count(value);
  if (current_pool_threads > 7) return 2;
  return std::nullopt;
}

tbb::task_arena* dedicated_p0_pool() {
  static tbb::task_arena* const pool = [] () -> tbb::task_arena* {
    const std::optional<std::string>& text = p0_dedicated_threads_text();
    const auto current = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::optional<std::size_t> threads =
        p0_dedicated_thread_count(text ? std::optional<std::string_view>(*text) : std::nullopt, current);
    // Partition 0 is enqueued to this pool and waited for: without workers
    // it would never run.
    if (!threads || allowed_concurrency() <= 1) return nullptr;
    return build_arena(*threads, 0, "quenlor-p0-");
  }();
  return pool;
}

std::uint32_t p0_dedicated_max_tokenizer_states() {
  const std::optional<std::uint64_t> value = env::number("QUENLOR_P0_DEDICATED_MAX_TOKENIZER_STATES", env::kUnicode);
  if (!value || *value > UINT32_MAX) return 384;
  return static_cast<std::uint32_t>(*value);
}

PartitionSchedule choose_partition_schedule(std::size_t partitions, bool char_type_scheme,
                                            std::uint32_t tokenizer_states) {
  if (compile_profile_uses_serial_partition_schedule()) return PartitionSchedule::Serial;
  if (char_type_scheme && partitions >= 1 && tokenizer_states <= p0_dedicated_max_tokenizer_states() &&
      dedicated_p0_pool() != nullptr) {
    return PartitionSchedule::P0Dedicated;
  }
  return PartitionSchedule::Parallel;
}

const char* partition_schedule_name(PartitionSchedule schedule) {
  if (schedule != PartitionSchedule::Serial) return "parallel";
  return macro_parallelism_disabled() ? "serial_macro" : "serial_profile_1t";
}

void report_macro_item_timings(std::string_view label, std::span<const double> items_ms) {
  if (!macro_parallelism_disabled()) return;
  if (!profile_compose_present()) return;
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

}  // namespace quenlor::terminal_dwa
