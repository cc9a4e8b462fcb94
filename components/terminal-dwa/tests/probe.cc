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
//   probe split           whether the partition build splits the crossing
//                         side's tokens ("on"/"off"), twice: before and after
//                         the variable is changed in the process;
//   probe families F N    the terminal families of random grammars F..F+N-1
//                         against the reading relation: "rules=K ok=M" with
//                         M the grammars that match, or the first mismatch;
//   probe cells           the global max-length cell limit.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pthread.h>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/invariant/invariant.h"
#include "family_check.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/global_max_length.h"
#include "quenlor/terminal_dwa/partition_build.h"
#include "quenlor/terminal_dwa/schedule.h"

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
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
  if (command == "cells") {
    std::printf("%llu\n", static_cast<unsigned long long>(global_max_length_stable_signature_cell_limit()));
    return 0;
  }
  return 2;
}
