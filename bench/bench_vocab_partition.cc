// Character-type split of a real 131k-token vocabulary (Mistral's Tekken
// file): per overflow configuration the split time with the serial and the
// parallel classification (each on a fresh vocabulary, so nothing is
// cached), the time of a cached call, the time to build every
// sub-vocabulary, the adjacent-pair index of the largest sub-vocabulary
// (serial and parallel, each on fresh sub-vocabularies), and the partition
// sizes (tokens, distinct bytes).
//
//   bench_vocab_partition TEKKEN_JSON [--rounds N]
//
// Times are the minimum and median over the rounds. The Tekken file comes
// with the mistral_common package of bench/requirements.txt, under
// mistral_common/data/tekken_240911.json.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <oneapi/tbb/info.h>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/l2p.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "tekken_vocab.h"

using namespace quenlor;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
  std::vector<double> samples;
  void add(double v) { samples.push_back(v); }
  std::string text() {
    std::sort(samples.begin(), samples.end());
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f/%.2f", samples.front(), samples[samples.size() / 2]);
    return buffer;
  }
};

// Set for a serial run, unset for a parallel one.
constexpr const char* kSerialVar = "QUENLOR_DISABLE_MACRO_PARALLELISM";

// The split of a fresh vocabulary, timed.
double timed_split(const bench::Tekken& tekken, const terminal_dwa::CharTypePartitionConfig& config,
                   bool parallel) {
  const vocab::Vocab vocab = vocab::Vocab::create(tekken.pairs);
  const test_support::ScopedEnv serial(kSerialVar, parallel ? nullptr : "1");
  const auto start = Clock::now();
  terminal_dwa::char_type_sub_vocab_partitions(vocab, config);
  return ms_since(start);
}

// The adjacent-pair index of the largest sub-vocabulary of a fresh
// vocabulary, timed.
double timed_pair_index(const bench::Tekken& tekken, bool defaults, bool automatic_p2, bool parallel) {
  const vocab::Vocab vocab = vocab::Vocab::create(tekken.pairs);
  const auto subs = terminal_dwa::build_char_type_sub_vocabs(vocab, defaults, automatic_p2, std::nullopt);
  const vocab::Vocab* largest = nullptr;
  for (const vocab::Vocab& part : *subs) {
    if (largest == nullptr || part.size() > largest->size()) largest = &part;
  }
  const test_support::ScopedEnv serial(kSerialVar, parallel ? nullptr : "1");
  const auto start = Clock::now();
  (void)terminal_dwa::vocab_adjacent_pair_index(*largest);
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (path.empty()) {
      path = a;
    } else {
      std::fprintf(stderr, "usage: %s TEKKEN_JSON [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: %s TEKKEN_JSON [--rounds N]\n", argv[0]);
    return 2;
  }
  const auto load_start = Clock::now();
  const bench::Tekken tekken = bench::load_tekken(path);
  std::printf("tokens=%zu load_ms=%.1f threads=%d rounds=%d (times: min/median ms)\n", tekken.pairs.size(),
              ms_since(load_start), tbb::info::default_concurrency(), rounds);
  for (const char* v : {"QUENLOR_P0_LONG_TOKEN_OVERFLOW_THRESHOLD", "QUENLOR_P1_LONG_TOKEN_OVERFLOW_THRESHOLD",
                        "QUENLOR_P2_LONG_TOKEN_OVERFLOW_THRESHOLD", "QUENLOR_P4_LONG_TOKEN_OVERFLOW_THRESHOLD"}) {
    ::unsetenv(v);
  }
  for (const bool defaults : {false, true}) {
    for (const bool automatic_p2 : {false, true}) {
      const terminal_dwa::CharTypePartitionConfig config =
          terminal_dwa::char_type_partition_config(defaults, automatic_p2);
      Stats serial, parallel, cached, materialize, pairs_serial, pairs_parallel;
      std::string sizes;
      for (int r = 0; r < rounds; ++r) {
        serial.add(timed_split(tekken, config, false));
        parallel.add(timed_split(tekken, config, true));
        const vocab::Vocab vocab = vocab::Vocab::create(tekken.pairs);
        terminal_dwa::build_char_type_sub_vocabs(vocab, defaults, automatic_p2, base::U8Set());
        auto start = Clock::now();
        terminal_dwa::build_char_type_sub_vocabs(vocab, defaults, automatic_p2, base::U8Set());
        cached.add(ms_since(start));
        start = Clock::now();
        const auto subs = terminal_dwa::build_char_type_sub_vocabs(vocab, defaults, automatic_p2, std::nullopt);
        materialize.add(ms_since(start));
        pairs_serial.add(timed_pair_index(tekken, defaults, automatic_p2, false));
        pairs_parallel.add(timed_pair_index(tekken, defaults, automatic_p2, true));
        if (r == 0) {
          const auto parts = terminal_dwa::char_type_sub_vocab_partitions(vocab, config);
          for (std::size_t p = 0; p < parts->size(); ++p) {
            sizes += (p ? " " : "") + std::string("p") + std::to_string(p) + ":" +
                     std::to_string((*parts)[p].token_ids.size()) + "/" +
                     std::to_string((*parts)[p].bytes.count());
          }
        }
      }
      std::printf(
          "defaults=%d auto_p2=%d partitions=%u serial_split=%s parallel_split=%s cached_call=%s "
          "materialize_all=%s\n  largest_pair_index serial=%s parallel=%s\n  sizes (tokens/bytes): %s\n",
          defaults ? 1 : 0, automatic_p2 ? 1 : 0, terminal_dwa::char_type_partition_count(config),
          serial.text().c_str(), parallel.text().c_str(), cached.text().c_str(), materialize.text().c_str(),
          pairs_serial.text().c_str(), pairs_parallel.text().c_str(), sizes.c_str());
    }
  }
  return 0;
}
