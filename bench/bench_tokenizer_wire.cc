// Tokenizer wire forms: "TKF2" and "TKF3" write and read time and size for
// the tokenizers of the bench grammars (compiled for a byte vocabulary) and
// for a synthetic tokenizer above 1,000,000 transitions; then stepping cost
// in nanoseconds per transition, plain DFA rows against the packed rows of a
// backed reading; then "TKS3", "TKS2" and "TKF2" of a tokenizer with 100,000
// segment states, read owned and backed. Prints one line per measurement,
// the median of five runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "quenlor/grammar.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/lexer/tokenizer/huge_wire.h"
#include "quenlor/lexer/tokenizer/segment_wire.h"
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
    dfa.overwrite_state_metadata(s, base::BitSet(1), base::BitSet(1));
  }
  return lexer::Tokenizer::from_parts(std::move(dfa), 1, nullptr);
}

// Two plain states, then one compressed segment of `covered` states over
// three byte classes: class 0 steps to the next state, class 1 loops.
lexer::Tokenizer segmented(std::uint32_t covered) {
  const std::uint32_t residual = 2, states = residual + covered;
  lexer::DFA dfa(states);
  dfa.ensure_group_capacity(2);
  for (std::uint32_t s = 0; s < states; ++s) {
    base::BitSet fin(2), fut(2);
    if (s + 1 == states) fin.set(0);
    fut.set(1);
    dfa.overwrite_state_metadata(s, std::move(fin), std::move(fut));
  }
  for (std::uint32_t s = 0; s < residual; ++s) dfa.add_transition(s, 'x', residual);
  lexer::CompressedTransitionSegment seg;
  seg.state_offset = residual;
  seg.state_count = covered;
  std::vector<std::uint8_t> map(256);
  std::vector<std::vector<std::uint8_t>> members(3);
  for (int b = 0; b < 256; ++b) {
    map[b] = static_cast<std::uint8_t>(b % 3);
    members[b % 3].push_back(static_cast<std::uint8_t>(b));
  }
  std::vector<std::uint32_t> offsets{0}, targets;
  std::vector<std::uint8_t> classes;
  for (std::uint32_t l = 0; l < covered; ++l) {
    if (l + 1 < covered) {
      classes.push_back(0);
      targets.push_back(l + 1);
      seg.expanded_transition_count += members[0].size();
    }
    classes.push_back(1);
    targets.push_back(l);
    seg.expanded_transition_count += members[1].size();
    offsets.push_back(static_cast<std::uint32_t>(targets.size()));
  }
  seg.byte_to_class = lexer::SharedTable<std::uint8_t>(std::move(map));
  seg.class_members = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(members));
  seg.row_offsets = lexer::SharedTable<std::uint32_t>(std::move(offsets));
  seg.entries = lexer::CompressedTransitionEntries::from_parts(std::move(classes), std::move(targets));
  return lexer::Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), 2, nullptr, {std::move(seg)});
}

void measure_segmented(std::uint32_t covered) {
  const lexer::Tokenizer source = segmented(covered);
  struct Form {
    const char* name;
    std::function<std::vector<std::uint8_t>()> write;
  };
  for (const Form& form : {Form{"TKS3", [&] { return *lexer::build_huge_bytes(source); }},
                           Form{"TKS2", [&] { return *lexer::to_segment_bytes(source); }},
                           Form{"TKF2", [&] { return lexer::to_fast_bytes(source); }}}) {
    std::vector<std::uint8_t> wire;
    const double w = median_ms([&] { wire = form.write(); });
    const auto backing = artifact_bytes::ArtifactBacking::from_vector(wire);
    const double r = median_ms([&] { (void)lexer::from_fast_bytes(wire); });
    const double rb = median_ms([&] { (void)lexer::from_fast_bytes_backed(backing->bytes(), backing, 0); });
    std::printf("segmented  form=%s segment_states=%u bytes=%zu write=%.3fms read=%.3fms read_backed=%.3fms\n",
                form.name, covered, wire.size(), w, r, rb);
  }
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
  measure_segmented(100000);
  return 0;
}
