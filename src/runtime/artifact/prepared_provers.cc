// The prepared master-prover tables: their lookup, and their preparation for
// every source state at once from the terminals' projected quotients.
#include "runtime/artifact/prepared_provers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <span>

#include <oneapi/tbb/parallel_for.h>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/switches.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/quotient_radii.h"
#include "runtime/artifact/slice_radii.h"

namespace quenlor::runtime::artifact {
namespace {

bool sorted_contains(std::span<const std::uint32_t> sorted, std::uint32_t value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

// Row `row` of an interned table; none when the row id has no valid range.
std::optional<std::span<const std::uint32_t>> interned_row(const Table<std::uint32_t>& offsets,
                                                           const Table<std::uint32_t>& values, std::uint32_t row) {
  if (std::size_t{row} + 1 >= offsets.size()) return std::nullopt;
  const std::uint32_t begin = offsets[row];
  const std::uint32_t end = offsets[row + 1];
  if (begin > end || end > values.size()) return std::nullopt;
  return values.span().subspan(begin, end - begin);
}

}  // namespace

std::size_t PreparedMasterProverTables::byte_size() const {
  return prover_row_ids.byte_size() + prover_offsets.byte_size() + prover_terminals.byte_size() +
         coverage_row_ids.byte_size() + coverage_offsets.byte_size() + coverage_terminals.byte_size() +
         safe_plus_complete_terminals.byte_size() + safe_radius_row_ids.byte_size() +
         safe_radius_offsets.byte_size() + safe_radius_entries.byte_size();
}

PreparedMasterProverOptions PreparedMasterProverOptions::from_env() {
  return {prepared_safe_radii_experiment(), verify_prepared_master_provers(), profile_prepared_master_provers()};
}

std::optional<bool> DynamicMaskVocab::prepared_master_proof_result(std::uint32_t source, std::uint32_t slot,
                                                                   std::uint32_t terminal) const {
  const PreparedMasterProverTables& t = prepared_master_provers_;
  if (slot > kPreparedWhitespaceSlot) return std::nullopt;
  const std::uint64_t row = (std::uint64_t{source} << 1) | slot;
  if (row >= t.prover_row_ids.size()) return std::nullopt;
  if (!t.coverage_row_ids.empty()) {
    if (row >= t.coverage_row_ids.size()) return std::nullopt;
    const std::uint32_t c = t.coverage_row_ids[row];
    if (std::size_t{c} + 1 >= t.coverage_offsets.size()) return std::nullopt;
    const std::optional<std::span<const std::uint32_t>> covered =
        interned_row(t.coverage_offsets, t.coverage_terminals, c);
    QUENLOR_INVARIANT(covered.has_value(), "prepared coverage row outside its terminal table");
    if (!sorted_contains(*covered, terminal)) {
      if (slot == kPreparedSafeSlot && sorted_contains(t.safe_plus_complete_terminals.span(), terminal)) return false;
      return std::nullopt;
    }
  } else if (projected_terminal_quotient(terminal, source) == nullptr) {
    // Without coverage rows, the preparation proved exactly the states its
    // quotient covers.
    return std::nullopt;
  }
  const std::optional<std::span<const std::uint32_t>> proved =
      interned_row(t.prover_offsets, t.prover_terminals, t.prover_row_ids[row]);
  if (!proved || proved->empty()) return false;
  return sorted_contains(*proved, terminal);
}

namespace {

using lexer::TerminalProjectedQuotient;
using lexer::VocabPartitionDfa;

bool slice_state_live(const VocabPartitionDfa& slice, std::uint32_t s) {
  return s < slice.num_states() && s < slice.can_reach_accepting.size() && slice.can_reach_accepting[s];
}

// The bytes some live slice state reads into a live state.
base::U8Set slice_byte_set(const VocabPartitionDfa& slice) {
  base::U8Set bytes;
  for (std::uint32_t s = 0; s < slice.num_states(); ++s) {
    if (!slice_state_live(slice, s)) continue;
    for (int b = 0; b < 256; ++b) {
      const std::size_t index = std::size_t{s} * slice.class_count + slice.byte_to_class[b];
      if (index < slice.transitions.size() && slice_state_live(slice, slice.transitions[index])) {
        bytes.insert(static_cast<std::uint8_t>(b));
      }
    }
  }
  return bytes;
}

struct ProofSlot {
  std::uint32_t slot;
  const VocabPartitionDfa* dfa;
  base::U8Set bytes;
};

// One (terminal, slot) job: the covered lexer states the batched product
// proves transparent.
struct PreparedPair {
  std::vector<std::uint32_t> sources;
  std::uint32_t slot = 0;
  std::uint32_t terminal = 0;
  std::uint64_t product = 0;
  std::uint64_t ns = 0;
  std::uint64_t verified = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t unknown = 0;
};

PreparedPair prove_pair(std::uint32_t terminal, const TerminalProjectedQuotient& q, const ProofSlot& slot,
                        std::uint32_t states, bool verify) {
  const auto start = std::chrono::steady_clock::now();
  PreparedPair pair;
  pair.slot = slot.slot;
  pair.terminal = terminal;
  const std::vector<std::uint8_t> transparent = terminal_partition_all_transparent_states(q, *slot.dfa);
  pair.product = std::uint64_t{q.dfa.num_states()} * slot.dfa->num_states();
  const std::size_t covered = std::min(q.full_states.size(), q.projected_states.size());
  for (std::size_t i = 0; i < covered; ++i) {
    const std::uint32_t p = q.projected_states[i];
    const bool proved = p < transparent.size() && transparent[p];
    if (proved && q.full_states[i] < states) pair.sources.push_back(q.full_states[i]);
    if (!verify) continue;
    const std::uint8_t exact = terminal_partition_product_is_transparent(q, *slot.dfa, q.full_states[i]);
    if (exact == kContainedUnknown) {
      ++pair.unknown;
      continue;
    }
    ++pair.verified;
    if ((exact == kContainedYes) != proved) ++pair.mismatches;
  }
  pair.ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return pair;
}

double ns_to_ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

PreparedMasterProverReport DynamicMaskVocab::prepare_master_provers_all_sources(
    const lexer::Tokenizer& tokenizer, const PreparedMasterProverOptions& options) {
  PreparedMasterProverReport report;
  const DynamicMaskSliceTrie* safe = llg_slice(kPreparedSafeSliceCacheId);
  const DynamicMaskSliceTrie* whitespace = llg_slice(kPreparedWhitespaceSliceCacheId);
  if (safe == nullptr || whitespace == nullptr || !safe->dfa || !whitespace->dfa) return report;
  report.slices_found = true;
  const std::array<ProofSlot, 2> slots{{{kPreparedSafeSlot, safe->dfa.get(), slice_byte_set(*safe->dfa)},
                                        {kPreparedWhitespaceSlot, whitespace->dfa.get(),
                                         slice_byte_set(*whitespace->dfa)}}};
  std::shared_ptr<const ProjectedQuotientList> runtime_list;
  const ProjectedQuotientList* quotients = &projected_terminal_quotients_;
  if (!projected_terminal_quotients_prepared_) {
    runtime_list = runtime_projected_terminal_quotients();
    quotients = runtime_list.get();
  }
  const std::uint32_t n = tokenizer.num_states();
  if (quotients == nullptr || quotients->empty() || n == 0) {
    prepared_master_provers_ = {};
    return report;
  }
  const std::span<const base::U8Set> alphabets = tokenizer.dfa().group_id_to_u8set();
  const auto covers = [&](std::uint32_t t, const base::U8Set& bytes) {
    return t < tokenizer.num_terminals() && t < alphabets.size() && alphabets[t].intersection(bytes) == bytes;
  };

  // Jobs per (quotient, slot), collected by index so that the rows never
  // depend on scheduling.
  std::vector<std::array<std::optional<PreparedPair>, 2>> pairs(quotients->size());
  tbb::parallel_for(std::size_t{0}, quotients->size(), [&](std::size_t i) {
    const auto& [t, q] = (*quotients)[i];
    for (const ProofSlot& slot : slots) {
      if (q && covers(t, slot.bytes)) pairs[i][slot.slot] = prove_pair(t, *q, slot, n, options.verify);
    }
  });
  std::vector<std::vector<std::uint32_t>> rows(2 * std::size_t{n});
  report.jobs = 2 * std::uint64_t{quotients->size()};
  for (const auto& both : pairs) {
    for (const std::optional<PreparedPair>& pair : both) {
      if (!pair) continue;
      for (const std::uint32_t s : pair->sources) rows[2 * std::size_t{s} + pair->slot].push_back(pair->terminal);
      report.entries += pair->sources.size();
      report.product_pairs = saturating_add(report.product_pairs, pair->product);
      report.work_ns = saturating_add(report.work_ns, pair->ns);
      report.max_pair_ns = std::max(report.max_pair_ns, pair->ns);
      report.verified += pair->verified;
      report.mismatches += pair->mismatches;
      report.unknown += pair->unknown;
    }
  }
  if (options.profile) {
    diag::line("[quenlor/profile][prepared_master_pair_work] jobs=%llu work_ms=%.3f max_pair_ms=%.3f",
               static_cast<unsigned long long>(report.jobs), ns_to_ms(report.work_ns), ns_to_ms(report.max_pair_ns));
  }
  if (options.verify) {
    diag::line("[quenlor/profile][prepared_master_verify] verified=%llu mismatches=%llu unknown=%llu",
               static_cast<unsigned long long>(report.verified), static_cast<unsigned long long>(report.mismatches),
               static_cast<unsigned long long>(report.unknown));
    if (report.mismatches != 0) fail_internal_invariant("batched master proof disagrees with per-source exact proof");
  }

  PreparedMasterProverTables tables;
  InternedTerminalRows provers = intern_terminal_rows(std::move(rows));
  tables.prover_row_ids = Table(std::move(provers.row_ids));
  tables.prover_offsets = Table(std::move(provers.offsets));
  tables.prover_terminals = Table(std::move(provers.terminals));
  if (options.safe_radii) {
    const std::uint16_t cap = llg_master_max_safe_chars_;
    std::vector<std::vector<std::uint32_t>> radii(quotients->size());
    tbb::parallel_for(std::size_t{0}, quotients->size(), [&](std::size_t i) {
      if ((*quotients)[i].second) radii[i] = terminal_partition_all_repeat_radii(*(*quotients)[i].second, *safe->dfa, cap);
    });
    std::vector<std::vector<std::pair<std::uint32_t, std::uint16_t>>> radius_rows(n);
    for (std::size_t i = 0; i < quotients->size(); ++i) {
      const auto& [t, q] = (*quotients)[i];
      if (!q) continue;
      const std::size_t covered = std::min(q->full_states.size(), q->projected_states.size());
      for (std::size_t k = 0; k < covered; ++k) {
        const std::uint32_t s = q->full_states[k];
        const std::uint32_t p = q->projected_states[k];
        if (s >= n || p >= radii[i].size()) continue;
        const auto r = static_cast<std::uint16_t>(std::min<std::uint32_t>(cap, radii[i][p]));
        if (r != 0) radius_rows[s].emplace_back(t, r);
      }
    }
    InternedRadiusRows interned = intern_radius_rows(std::move(radius_rows));
    tables.safe_radius_row_ids = Table(std::move(interned.row_ids));
    tables.safe_radius_offsets = Table(std::move(interned.offsets));
    tables.safe_radius_entries = Table(std::move(interned.entries));
  }
  prepared_master_provers_ = std::move(tables);
  return report;
}

}  // namespace quenlor::runtime::artifact
