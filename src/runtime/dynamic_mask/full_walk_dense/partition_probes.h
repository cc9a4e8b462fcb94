// Diagnostic probes of the master decision: whether each character-type
// partition's strings keep a candidate terminal alive from a source state,
// asked of the terminal's residual DFA and of its projected quotient. Their
// answers are printed only; no decision reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include <absl/container/flat_hash_set.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/lexer/tokenizer/residual_coordinates.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/vocab_partition.h"
#include "quenlor/terminal_dwa/core.h"
#include "runtime/artifact/dynamic_mask_vocab.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

namespace partition_probes {

// The built-in partition ids asked for; a custom set answers fewer.
inline constexpr std::uint32_t kPartitionIds = 9;
// A probe walking more pair steps than this answers undecided.
inline constexpr std::uint64_t kResidualProbeSteps = 32768;
// Projected probes name their slice 4096 + the partition id in the memo.
inline constexpr std::uint32_t kProbeSliceKeyBase = 4096;

// 1: every string of `partition` keeps `terminal` alive from `state` in the
// terminal's residual DFA; 0: some string kills it; 2: no residual entry,
// or the walk ran past its step budget.
inline std::uint8_t residual_probe(const lexer::Tokenizer& tokenizer, std::uint32_t state, std::uint32_t terminal,
                                   const lexer::VocabPartitionDfa& partition) {
  const std::shared_ptr<const lexer::TerminalResidualCoordinates>& table = tokenizer.terminal_residual_coordinates();
  if (table == nullptr || state >= table->row_count() || terminal >= table->terminal_dfas->size() ||
      terminal >= table->terminal_groups->size() || partition.num_states() == 0) {
    return 2;
  }
  const auto row = table->row(state);
  const auto it = std::lower_bound(row.begin(), row.end(), terminal,
                                   [](const auto& entry, std::uint32_t t) { return entry.first < t; });
  if (it == row.end() || it->first != terminal) return 2;
  const lexer::DFA& dfa = *(*table->terminal_dfas)[terminal];
  const std::uint32_t group = (*table->terminal_groups)[terminal];
  const auto live = [&](std::uint32_t q) {
    if (q >= dfa.num_states()) return false;
    const lexer::DFAState& s = dfa.states()[q];
    return (group < s.finalizers.len() && s.finalizers.contains(group)) ||
           (group < s.possible_future_group_ids.len() && s.possible_future_group_ids.contains(group));
  };
  absl::flat_hash_set<std::uint64_t> visited;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  const auto key = [](std::uint32_t p, std::uint32_t d) { return (std::uint64_t{p} << 32) | d; };
  visited.insert(key(0, it->second));
  queue.emplace_back(0, it->second);
  std::uint64_t steps = 0;
  while (!queue.empty()) {
    const auto [p, d] = queue.front();
    queue.pop_front();
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t next_p = partition.step(p, static_cast<std::uint8_t>(b));
      if (next_p == lexer::VocabPartitionDfa::kNoState || next_p >= partition.num_states() ||
          !partition.can_reach_accepting[next_p]) {
        continue;
      }
      if (++steps > kResidualProbeSteps) return 2;
      const std::optional<std::uint32_t> next_d = dfa.step(d, static_cast<std::uint8_t>(b));
      if (!next_d || !live(*next_d)) return 0;
      if (visited.insert(key(next_p, *next_d)).second) queue.emplace_back(next_p, *next_d);
    }
  }
  return 1;
}

inline const char* answer_text(std::uint8_t v) { return v == 1 ? "Some(true)" : v == 0 ? "Some(false)" : "None"; }

inline double us_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace partition_probes

// Both probes for every candidate of `source` and every partition with an
// effective DFA, one profile line each into `lines`.
inline void print_partition_probes(const diag::Sink& lines, const artifact::DynamicMaskVocab& vocab,
                                   const lexer::Tokenizer& tokenizer,
                                   std::uint32_t source, std::span<const std::uint32_t> candidates,
                                   bool refute_bounded) {
  using namespace partition_probes;
  for (const std::uint32_t t : candidates) {
    for (std::uint32_t j = 0; j < kPartitionIds; ++j) {
      const std::shared_ptr<const lexer::VocabPartitionDfa> partition = terminal_dwa::vocab_partition_effective_dfa(j);
      if (partition == nullptr) continue;
      auto start = std::chrono::steady_clock::now();
      const std::uint8_t residual = residual_probe(tokenizer, source, t, *partition);
      lines.line("[quenlor/profile][partition_residual_probe] source=%u terminal=%u partition=%u result=%s us=%.1f",
                 source, t, j, answer_text(residual), us_since(start));
      start = std::chrono::steady_clock::now();
      const std::uint8_t projected =
          vocab.projected_terminal_slice_contained(t, source, kProbeSliceKeyBase + j, *partition, refute_bounded);
      lines.line("[quenlor/profile][partition_projected_probe] source=%u terminal=%u partition=%u result=%s us=%.1f",
                 source, t, j, answer_text(projected), us_since(start));
    }
  }
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
