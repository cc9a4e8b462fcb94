// Tokenizer wire forms: "TKF2" and "TKF3" write and read time and size for
// the tokenizers of the bench grammars (compiled for a byte vocabulary) and
// for a synthetic tokenizer above 1,000,000 transitions; then stepping cost
// in nanoseconds per transition, plain DFA rows against the packed rows of a
// backed reading. Prints one line per measurement, the median of five runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quenlor/grammar.h"
#include "quenlor/lexer/fast_wire.h"
#include "bench_compile.h"
#include "bench_support.h"
#include "runtime/constraint/constraint.h"

using namespace quenlor;

namespace {

using Clock = std::chrono::steady_clock;

using bench::median_ms;
using bench::compile_fast_build;
using bench::read_grammar;

// Steps every state on every byte of its rows and on one byte it lacks.
double ns_per_transition(const lexer::Tokenizer& t, const std::vector<std::pair<std::uint32_t, std::uint8_t>>& probes) {
  std::uint64_t sink = 0;
  const double ms = median_ms([&] {
    for (const auto& [s, b] : probes) sink += t.get_transition(s, b);
  });
  if (sink == 42) std::puts("");
  return ms * 1e6 / static_cast<double>(probes.size());
}

void measure(const std::string& name, const lexer::Tokenizer& source) {
  std::vector<std::uint8_t> tkf2, tkf3;
  const double w2 = median_ms([&] { tkf2 = lexer::to_fast_bytes(source); });
  const double w3 = median_ms([&] { tkf3 = lexer::to_fast_bytes_with_packed_metadata(source); });
  const auto backing2 = artifact_bytes::ArtifactBacking::from_vector(tkf2);
  const auto backing3 = artifact_bytes::ArtifactBacking::from_vector(tkf3);
  const double r2 = median_ms([&] { (void)lexer::from_fast_bytes(tkf2); });
  const double r2b = median_ms([&] { (void)lexer::from_fast_bytes_backed(backing2->bytes(), backing2, 0); });
  const double r3 = median_ms([&] { (void)lexer::from_fast_bytes(tkf3); });
  const double r3b = median_ms([&] { (void)lexer::from_fast_bytes_backed(backing3->bytes(), backing3, 0); });
  std::printf("%-10s states=%u transitions=%llu tkf2_bytes=%zu tkf3_bytes=%zu write_tkf2=%.3fms write_tkf3=%.3fms "
              "read_tkf2=%.3fms read_tkf2_backed=%.3fms read_tkf3=%.3fms read_tkf3_backed=%.3fms\n",
              name.c_str(), source.num_states(), static_cast<unsigned long long>(source.transition_count()),
              tkf2.size(), tkf3.size(), w2, w3, r2, r2b, r3, r3b);
  auto packed = lexer::from_fast_bytes_backed(backing2->bytes(), backing2, 0);
  if (!packed) throw std::runtime_error(packed.error());
  std::vector<std::pair<std::uint32_t, std::uint8_t>> probes;
  for (std::uint32_t s = 0; s < source.num_states(); ++s) {
    const std::array<std::uint32_t, 256> row = source.transition_row(s);
    bool missing = false;
    for (int b = 0; b < 256; ++b) {
      if (row[b] != lexer::NO_TRANSITION) {
        probes.emplace_back(s, static_cast<std::uint8_t>(b));
      } else if (!missing) {
        probes.emplace_back(s, static_cast<std::uint8_t>(b));
        missing = true;
      }
    }
  }
  std::printf("%-10s step_plain=%.2fns step_packed=%.2fns (per probe, %zu probes)\n", name.c_str(),
              ns_per_transition(source, probes), ns_per_transition(*packed, probes), probes.size());
}

lexer::Tokenizer synthetic(std::uint32_t states) {
  lexer::DFA dfa(states);
  dfa.ensure_group_capacity(1);
  for (std::uint32_t s = 0; s < states; ++s) {
    std::vector<lexer::CharTransition> row;
    for (int b = 0; b < 256; ++b) row.push_back({static_cast<std::uint8_t>(b), (s * 7 + b) % states});
    dfa.set_transitions_from_sorted_entries(s, std::move(row));
    dfa.overwrite_state_metadata(s, lexer::BitSet(1), lexer::BitSet(1));
  }
  return lexer::Tokenizer::from_parts(std::move(dfa), 1, nullptr);
}

}  // namespace

int main() {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (int b = 0; b < 256; ++b) pairs.emplace_back(b + 3, std::string(1, static_cast<char>(b)));
  const vocab::Vocab vocab = vocab::Vocab::create(pairs);
  for (const char* file : {"json.lark", "c_like.lark", "config_lines.lark"}) {
    const std::optional<runtime::Constraint> compiled = compile_fast_build(read_grammar(file), vocab, file);
    if (!compiled) continue;
    measure(file, *compiled->tokenizer);
  }
  measure("synthetic", synthetic(4100));  // 1,049,600 transitions
  return 0;
}
