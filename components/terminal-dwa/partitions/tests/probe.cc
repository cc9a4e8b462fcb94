// A probe for the settings read once per process, run by the tests in a
// fresh process with the environment under test:
//   probe p0pool N        the dedicated partition-0 pool seen from an arena
//                         of N threads: its thread count or "none", then
//                         "same" when a second call under another value of
//                         the variable returns the same pool, then the name
//                         of the thread that builds partition 0 on it;
//   probe classify HEX..  per token (hex bytes, "-" for the empty token) its
//                         partition id and label, after "rules=K custom=B";
//                         a failed rule set prints "error: " and the message;
//   probe effective N     N random byte strings against the effective
//                         partition DFAs of the process-wide set: each must
//                         be accepted by exactly the DFA of its partition id
//                         (custom sets: the first matching rule); prints
//                         "partitions=K ok=N" and "past=none", or the first
//                         string that fails;
//   probe regular FILE    the rule tokenizer of the built-in partition
//                         against the direct evaluation, both switch
//                         values, over the tokens of FILE (one hex token a
//                         line, "-" for the empty token): "tokens=N
//                         mismatches=M";
//   probe split           whether the partition build splits the crossing
//                         side's tokens ("on"/"off"), twice: before and after
//                         the variable is changed in the process;
//   probe families F N    the terminal families of random grammars F..F+N-1
//                         against the reading relation: "rules=K ok=M" with
//                         M the grammars that match, or the first mismatch;
//   probe refine          k-bounded classes and maps by depth of random
//                         views, under the refinement mode set;
//   probe global N S      the global max-length map of a chain of N states
//                         under S one-byte tokens: its profile line, then
//                         "states=N classes=C";
//   probe threads WHEN    work on every pool where no thread can start (the
//                         address space squeezed below one thread stack):
//                         "import", while oneTBB is fitted, or "later",
//                         from after the fit on; prints the worker cap, the
//                         threads started by the work, a parallel sum, a
//                         join's results and failure and the partition
//                         schedule's results and failure.
//   probe tipool [MS [hidden]]
//                         the certification pool warmed from four threads at
//                         once: "none", or its width and, while a parallel
//                         step runs on it, the process's thread names that
//                         begin with "ti-cert" (sorted, distinct); with MS,
//                         every worker starts MS milliseconds late (and, with
//                         "hidden", no start is seen), and the worker cap
//                         comes first: "cap=N ".
//   probe p2pool          the speculative p2 pool: "none", or its width,
//                         the full names of its workers while a parallel
//                         step runs on it (sorted, distinct), and "same"
//                         when a second call under QUENLOR_SPECULATIVE_P2_POOL_THREADS=8
//                         returns the same pool.
//   probe workerpools [N] the partition-0 pool built by compile work on a
//                         compile-pool worker: "worker p0=N|none". With N,
//                         QUENLOR_P0_DEDICATED_THREADS=N is set once the
//                         pools were fitted and the pool is built on the
//                         one-thread pool's worker: that worker raises the
//                         cap itself while no other arena asks for workers.
//   probe p2hit           a speculative p2 hit with a pool of two, run on a
//                         oneTBB worker (the test pins the process to two
//                         cores, so that worker is oneTBB's only one):
//                         "l2p=1 l1=0" once the worker's members arrive.
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/compile_context/pools.h"
#include "quenlor/invariant/invariant.h"
#include "family_check.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/global_max_length.h"
#include "quenlor/terminal_dwa/partition_build.h"
#include "quenlor/terminal_dwa/regular_partition.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/speculative_p2.h"
#include "quenlor/terminal_dwa/terminal_interchange/ti_pool.h"
#include "quenlor/terminal_dwa/state_equivalence/kbounded.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) n += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return n;
}

// Leaves less address space than one thread stack (and its guard) needs,
// so from here on no thread can start; small allocations still succeed.
// Returns the limit in force before.
rlimit squeeze_address_space() {
  unsigned long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  rlimit before{};
  ::getrlimit(RLIMIT_AS, &before);
  rlimit squeezed = before;
  squeezed.rlim_cur = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (3u << 20);
  ::setrlimit(RLIMIT_AS, &squeezed);
  return before;
}

std::string failure_of(const auto& work) {
  try {
    work();
  } catch (const quenlor::InternalInvariantViolation& violation) {
    return violation.message();
  }
  return "none";
}

int probe_threads(const std::string& when) {
  using namespace quenlor::terminal_dwa;
  if (when == "import") {
    // Only the fit is squeezed: it fixes the cap for the life of the process.
    const rlimit before = squeeze_address_space();
    fit_threads_to_capacity();
    ::setrlimit(RLIMIT_AS, &before);
  } else {
    fit_threads_to_capacity();
    squeeze_address_space();
  }
  const std::size_t before = thread_count();
  const auto sum = [] {
    return tbb::parallel_reduce(
        tbb::blocked_range<long>(0, 100000), 0L,
        [](const tbb::blocked_range<long>& r, long acc) {
          for (long i = r.begin(); i != r.end(); ++i) acc += i;
          return acc;
        },
        [](long a, long b) { return a + b; });
  };
  const long total = run_with_compile_thread_pool(sum) + run_on_pool(TI_CERTIFICATION_POOL, sum) +
                     run_on_pool(SINGLE_THREAD_COMPILE_POOL, sum);
  const auto [a, b] = run_with_compile_thread_pool([] { return macro_join("lanes", [] { return 1; }, [] { return 2; }); });
  const std::string join_failure = failure_of([] {
    run_with_compile_thread_pool(
        [] { macro_join("lanes", [] { return 1; }, [] { quenlor::fail_internal_invariant("lane broke"); }); });
  });
  std::string partitions;
  run_with_compile_thread_pool([&] {
    const auto names = run_partition_schedule(PartitionSchedule::P0Dedicated, 3,
                                              [](std::size_t i) { return "p" + std::to_string(i); });
    for (const std::string& name : names) partitions += name;
  });
  const std::string partition_failure = failure_of([] {
    run_partition_schedule(PartitionSchedule::P0Dedicated, 3, [](std::size_t i) {
      if (i == 0) quenlor::fail_internal_invariant("partition 0 broke");
      return i;
    });
  });
  const auto cap = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  std::printf("cap=%zu started=%zu sum=%ld join=%d,%d failure=%s partitions=%s failure=%s\n", cap,
              thread_count() - before, total, a, b, join_failure.c_str(), partitions.c_str(),
              partition_failure.c_str());
  return 0;
}

// The names of this process's threads that begin with `prefix`.
std::set<std::string> thread_names(const std::string& prefix) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) names.insert(name);
    }
    ::closedir(dir);
  }
  return names;
}

int probe_worker_pools(const char* late_p0_threads) {
  namespace cc = quenlor::compile_context;
  tbb::task_arena* compile_pool = cc::COMPILE_THREAD_POOL.get();
  if (compile_pool == nullptr) {
    std::printf("no compile pool\n");
    return 0;
  }
  tbb::task_arena* pool = compile_pool;
  if (late_p0_threads != nullptr) {
    ::setenv("QUENLOR_P0_DEDICATED_THREADS", late_p0_threads, 1);
    pool = cc::SINGLE_THREAD_COMPILE_POOL.get();
  }
  const std::thread::id caller = std::this_thread::get_id();
  std::promise<std::string> done;
  // Enqueued, so a worker takes it: the compile pool keeps its caller's
  // slot, the one-thread pool keeps none.
  pool->enqueue([&] {
    std::string out = std::this_thread::get_id() != caller ? "worker" : "caller";
    tbb::task_arena* p0 = cc::dedicated_p0_pool();
    out += p0 != nullptr ? " p0=" + std::to_string(p0->max_concurrency()) : " p0=none";
    done.set_value(out);
  });
  std::printf("%s\n", done.get_future().get().c_str());
  return 0;
}

int probe_p2_pool() {
  tbb::task_arena* pool = quenlor::terminal_dwa::speculative_p2_pool();
  if (pool == nullptr) {
    std::printf("none\n");
    return 0;
  }
  const int width = pool->max_concurrency();
  std::set<std::string> names;
  std::mutex mutex;
  // Every task waits for all to arrive, so each worker takes one.
  std::atomic<int> arrived{0};
  // Enqueued, as the worker hands its build over: this thread stays out.
  std::promise<void> done;
  pool->enqueue([&] {
    tbb::parallel_for(
        0, width,
        [&](int) {
          {
            std::lock_guard lock(mutex);
            names.insert(quenlor::terminal_dwa::pool_thread_name());
          }
          arrived.fetch_add(1);
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (arrived.load() < width && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        },
        tbb::simple_partitioner());
    done.set_value();
  });
  done.get_future().wait();
  ::setenv("QUENLOR_SPECULATIVE_P2_POOL_THREADS", "8", 1);
  const bool same = quenlor::terminal_dwa::speculative_p2_pool() == pool;
  std::printf("width=%d", width);
  for (const std::string& name : names) std::printf(" %s", name.c_str());
  std::printf("%s\n", same ? " same" : "");
  return 0;
}

int probe_p2_hit() {
  using namespace quenlor::terminal_dwa;
  using quenlor::lexer::Expr;
  ::setenv("QUENLOR_SPECULATIVE_P2_POOL_THREADS", "2", 1);
  const quenlor::lexer::Tokenizer tokenizer = quenlor::terminal_dwa::testing::naive_test_tokenizer(
      {Expr::repeat(Expr::u8seq("a"), 1, std::nullopt), Expr::repeat(Expr::u8seq("b"), 1, std::nullopt)}, false);
  const std::vector<std::uint32_t> flat = quenlor::terminal_dwa::testing::naive_flat_table(tokenizer);
  const quenlor::vocab::Vocab vocab = quenlor::terminal_dwa::testing::vocab_of_tokens({"ab", "ba", "aab", "abb"});
  PartitionBuildInputs in;
  in.label = "p2";
  in.tokenizer = &tokenizer;
  in.vocab = &vocab;
  in.num_terminals = 2;
  in.disallowed = std::make_shared<const DisallowedFollows>();
  in.l2p_disallowed = in.disallowed.get();
  in.flat = flat;
  const PartitionBuildSettings settings;
  const SpeculativeExactRun run = [&](const PartitionBuildInputs& exact, bool* hit) {
    (*exact.probe)(quenlor::base::BitSet::from_sparse_u32(2, std::vector<std::uint32_t>{0, 1}));
    return build_partition_id_map_and_terminal_dwa_impl(exact, settings, nullptr, hit);
  };
  std::promise<std::optional<PartitionTerminalDwas>> done;
  tbb::task_arena compile(2, 0);  // entered by its workers only, as a compile pool's partition is
  compile.enqueue([&] {
    try {
      done.set_value(build_partition_speculative_p2(in, settings, &run));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  const std::optional<PartitionTerminalDwas> got = done.get_future().get();
  std::printf("l2p=%d l1=%d\n", got && got->l2p ? 1 : 0, got && got->l1 ? 1 : 0);
  return 0;
}

int probe_ti_pool(int argc, char** argv) {
  const bool slow = argc >= 3;
  if (slow) {
    quenlor::compile_context::slow_worker_starts_for_testing(std::chrono::milliseconds(std::atoi(argv[2])),
                                                            argc >= 4 && std::string(argv[3]) == "hidden");
    quenlor::terminal_dwa::fit_threads_to_capacity();
    std::printf("cap=%zu ", tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  }
  std::vector<std::thread> callers;
  std::atomic<int> distinct{0};
  std::atomic<tbb::task_arena*> first{nullptr};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      quenlor::terminal_dwa::warm_ti_pool();
      tbb::task_arena* pool = quenlor::terminal_dwa::TI_CERTIFICATION_POOL.get();
      tbb::task_arena* expected = nullptr;
      if (!first.compare_exchange_strong(expected, pool) && expected != pool) distinct.fetch_add(1);
    });
  }
  for (std::thread& caller : callers) caller.join();
  tbb::task_arena* seen = first.load();
  if (seen == nullptr) {
    std::printf("none%s\n", thread_names("ti-cert").empty() ? "" : " named");
    return 0;
  }
  const int width = seen->max_concurrency();
  std::set<std::string> names;
  // Every task waits for all to arrive, and the last to arrive reads the
  // names before any task leaves, so each worker still holds its name. The
  // deadline only keeps a broken pool from hanging the probe: on a loaded
  // machine a worker can take seconds to join.
  std::atomic<int> arrived{0};
  std::atomic<bool> read{false};
  quenlor::terminal_dwa::terminal_interchange::run_in_ti_pool(*seen, [&] {
    tbb::parallel_for(
        0, width,
        [&](int) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          if (arrived.fetch_add(1) + 1 == width) {
            names = thread_names("ti-cert");
            read.store(true);
          }
          while (!read.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        },
        tbb::simple_partitioner());
  });
  std::printf("width=%d pools=%d", width, 1 + distinct.load());
  for (const std::string& name : names) std::printf(" %s", name.c_str());
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quenlor::terminal_dwa;
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "p0pool" && argc == 3) {
    tbb::task_arena current(std::atoi(argv[2]));
    current.execute([] {
      tbb::task_arena* pool = dedicated_p0_pool();
      if (pool == nullptr) {
        std::printf("none");
      } else {
        std::printf("%d", pool->max_concurrency());
      }
      ::setenv("QUENLOR_P0_DEDICATED_THREADS", "5", 1);
      std::printf(" %s", dedicated_p0_pool() == pool ? "same" : "changed");
      if (pool != nullptr) {
        const std::vector<std::string> names = run_partition_schedule(PartitionSchedule::P0Dedicated, 1, [](std::size_t) {
          char name[16] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          return std::string(name);
        });
        std::printf(" %s", names[0].c_str());
      }
      std::printf("\n");
    });
    return 0;
  }
  if (command == "classify") {
    try {
      const VocabPartitionSet& set = vocab_partition_set();
      std::printf("rules=%zu custom=%d\n", set.rules.size(), set.custom ? 1 : 0);
      for (int i = 2; i < argc; ++i) {
        const std::uint32_t id = classify_vocab_char_type(from_hex(argv[i]));
        std::printf("%u %s\n", id, vocab_partition_label(id).c_str());
      }
      std::printf("label9 %s\n", vocab_partition_label(9).c_str());
    } catch (const quenlor::InternalInvariantViolation& violation) {
      std::printf("error: %s\n", violation.message().c_str());
    }
    return 0;
  }
  if (command == "effective" && argc == 3) {
    const VocabPartitionSet& set = vocab_partition_set();
    const auto count = static_cast<std::uint32_t>(std::atoi(argv[2]));
    std::vector<std::shared_ptr<const quenlor::lexer::VocabPartitionDfa>> dfas;
    for (std::uint32_t id = 0; auto dfa = quenlor::terminal_dwa::vocab_partition_effective_dfa(id); ++id) {
      dfas.push_back(std::move(dfa));
    }
    const std::string alphabet("ab0 +-\"[{\n\x80\xc3\xa9\xff", 14);
    std::uint32_t seed = 9;
    std::uint32_t ok = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string text;
      seed = seed * 1103515245u + 12345u;
      for (std::uint32_t n = (seed >> 16) % 7; n > 0; --n) {
        seed = seed * 1103515245u + 12345u;
        text += alphabet[(seed >> 16) % alphabet.size()];
      }
      const std::uint32_t id = set.custom ? classify_vocab_char_type(text) : 0xFFFFFFFFu;
      std::uint32_t accepted = 0;
      bool own = false;
      for (std::uint32_t k = 0; k < dfas.size(); ++k) {
        if (!dfas[k]->accepts(text)) continue;
        ++accepted;
        own = own || k == id;
      }
      if (accepted != 1 || (set.custom && !own)) {
        std::printf("string %u accepted by %u partitions\n", i, accepted);
        return 1;
      }
      ++ok;
    }
    std::printf("partitions=%zu ok=%u past=%s\n", dfas.size(), ok,
                quenlor::terminal_dwa::vocab_partition_effective_dfa(static_cast<std::uint32_t>(dfas.size())) ? "some"
                                                                                                              : "none");
    return 0;
  }
  if (command == "regular" && argc == 3) {
    std::ifstream in(argv[2]);
    std::string line;
    std::uint64_t tokens = 0, mismatches = 0;
    quenlor::terminal_dwa::CharTypeRegularPartitionKey on, off;
    off.structural_lexical = false;
    const auto spec_on = quenlor::terminal_dwa::char_type_regular_partition(on);
    const auto spec_off = quenlor::terminal_dwa::char_type_regular_partition(off);
    while (std::getline(in, line)) {
      const std::string token = from_hex(line.c_str());
      ++tokens;
      mismatches += spec_on->partition_index(token) != fast_eval_char_type_regular_partition(token, true);
      mismatches += spec_off->partition_index(token) != fast_eval_char_type_regular_partition(token, false);
    }
    std::printf("tokens=%llu mismatches=%llu\n", static_cast<unsigned long long>(tokens),
                static_cast<unsigned long long>(mismatches));
    return 0;
  }
  if (command == "split") {
    const auto word = [] { return PartitionBuildSettings::from_env().split_l2p_vocab ? "on" : "off"; };
    std::printf("%s", word());
    const bool was_on = PartitionBuildSettings::from_env().split_l2p_vocab;
    ::setenv("QUENLOR_SPLIT_L2P_VOCAB", was_on ? "0" : "1", 1);
    std::printf(" %s\n", word());
    return 0;
  }
  if (command == "families" && argc == 4) {
    const auto first = static_cast<std::uint32_t>(std::atoi(argv[2]));
    const auto count = static_cast<std::uint32_t>(std::atoi(argv[3]));
    std::uint32_t ok = 0;
    for (std::uint32_t seed = first; seed < first + count; ++seed) {
      const std::string failure = quenlor::terminal_dwa::testing::check_random_families(seed);
      if (!failure.empty()) {
        std::printf("%s\n", failure.c_str());
        return 1;
      }
      ++ok;
    }
    std::printf("rules=%zu ok=%u\n", vocab_partition_set().rules.size(), ok);
    return 0;
  }
  if (command == "threads" && argc == 3) return probe_threads(argv[2]);
  if (command == "tipool") return probe_ti_pool(argc, argv);
  if (command == "p2pool") return probe_p2_pool();
  if (command == "workerpools" && argc <= 3) return probe_worker_pools(argc == 3 ? argv[2] : nullptr);
  if (command == "p2hit") return probe_p2_hit();
  if (command == "global" && argc == 4) {
    // A chain of N states under a vocabulary of S one-byte tokens.
    const auto states = static_cast<std::size_t>(std::stoul(argv[2]));
    std::vector<std::string> tokens;
    for (int i = 0; i < std::atoi(argv[3]); ++i) tokens.emplace_back(1, static_cast<char>('a' + i));
    const quenlor::lexer::Tokenizer tk =
        quenlor::terminal_dwa::testing::naive_test_tokenizer({quenlor::lexer::Expr::u8seq(std::string(states - 1, 'a'))},
                                                             false);
    ::setenv("QUENLOR_PROFILE_COMPILE", "1", 1);
    const auto map = build_global_max_length_state_map_with_initial(
        tk, quenlor::terminal_dwa::testing::vocab_of_tokens(tokens), std::nullopt);
    std::fflush(stderr);
    std::printf("states=%u classes=%zu\n", tk.num_states(), map.num_classes());
    return 0;
  }
  if (command == "refine") {
    // The k-bounded classes and the maps by depth of random views, under
    // whatever QUENLOR_MAX_LENGTH_REFINE_MODE says.
    std::string out;
    for (std::uint32_t seed = 0; seed < 12; ++seed) {
      using namespace quenlor::terminal_dwa::testing;
      const RandomTerminalGrammar g = random_terminal_grammar(seed, false);
      const quenlor::lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, false);
      const auto statistic = max_length::cached_statistic(random_token_vocab(seed, 30));
      const TokenizerView view = FlatDfa::from_tokenizer(tk);
      std::vector<std::size_t> all(view.states.size());
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
      for (std::size_t k : {1, 3, 8}) {
        for (std::size_t r : find_state_equivalence_classes_kbounded(
                 view, all, {.k = k, .active_bytes = &statistic->byte_present, .mode_label = "probe"})) {
          out += std::to_string(r) + ",";
        }
        out += ";";
      }
      const std::vector<std::uint32_t> labels(view.states.size(), 0);
      for (const SharedStateMap& map :
           find_canonical_state_maps_by_depth_from_labels(view, 4, labels, &statistic->byte_present, nullptr)) {
        for (std::uint32_t r : *map) out += std::to_string(r) + ",";
        out += ";";
      }
    }
    std::printf("%s\n", out.c_str());
    return 0;
  }
  return 2;
}
