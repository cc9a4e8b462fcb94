// The prepared master-prover tables: their lookup, and their two
// preparations: for every source state at once from the terminals' projected
// quotients, and from the tokenizer's residual coordinates, where each
// terminal's own DFA is proved once and every source reads its answer at the
// DFA state its coordinate names.
#include "runtime/artifact/prepared_provers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <span>
#include <string>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/field_table.h"
#include "runtime/switches.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/quotient_radii.h"
#include "runtime/artifact/slices/slice_radii.h"
#include "quenlor/lexer/tokenizer/residual_coordinates.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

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
  std::size_t bytes = 0;
  for_each_master_prover_list([&](const auto& table) { bytes += table.byte_size(); }, *this);
  return bytes;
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
  PreparedProofChecks checks;
};

using CheckFields = fields::FieldList<&PreparedProofChecks::verified, &PreparedProofChecks::mismatches,
                                      &PreparedProofChecks::unknown>;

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
      ++pair.checks.unknown;
      continue;
    }
    ++pair.checks.verified;
    if ((exact == kContainedYes) != proved) ++pair.checks.mismatches;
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
  // depend on scheduling. Every loop here is uncancelled: the tables stay
  // with the vocabulary, and a loop a failing sibling task cancelled would
  // leave rows unproved.
  std::vector<std::array<std::optional<PreparedPair>, 2>> pairs(quotients->size());
  fork_safe::uncancelled([&] {
    fork_safe::parallel_for(std::size_t{0}, quotients->size(), [&](std::size_t i) {
      const auto& [t, q] = (*quotients)[i];
      for (const ProofSlot& slot : slots) {
        if (q && covers(t, slot.bytes)) pairs[i][slot.slot] = prove_pair(t, *q, slot, n, options.verify);
      }
    });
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
      CheckFields::add(report.checks, pair->checks);
    }
  }
  options.profile_lines().line("[quenlor/profile][prepared_master_pair_work] jobs=%llu work_ms=%.3f max_pair_ms=%.3f",
                               static_cast<unsigned long long>(report.jobs), ns_to_ms(report.work_ns),
                               ns_to_ms(report.max_pair_ns));
  if (options.verify) {
    std::string line = "[quenlor/profile][prepared_master_verify]";
    CheckFields::append_profile(line, report.checks);
    options.verify_lines().line("%s", line.c_str());
    if (report.checks.mismatches != 0) {
      fail_internal_invariant("batched master proof disagrees with per-source exact proof");
    }
  }

  PreparedMasterProverTables tables;
  InternedTerminalRows provers = intern_terminal_rows(std::move(rows));
  tables.prover_row_ids = Table(std::move(provers.row_ids));
  tables.prover_offsets = Table(std::move(provers.offsets));
  tables.prover_terminals = Table(std::move(provers.terminals));
  if (options.safe_radii) {
    const std::uint16_t cap = llg_master_max_safe_chars_;
    std::vector<std::vector<std::uint32_t>> radii(quotients->size());
    fork_safe::uncancelled([&] {
      fork_safe::parallel_for(std::size_t{0}, quotients->size(), [&](std::size_t i) {
        if ((*quotients)[i].second) {
          radii[i] = terminal_partition_all_repeat_radii(*(*quotients)[i].second, *safe->dfa, cap);
        }
      });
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

namespace {

// One candidate terminal's proofs over its own DFA: the whitespace and the
// safe-string transparency (none when not computed or not retained), and the
// safe radii per DFA state.
struct ResidualTerminalProof {
  std::optional<std::vector<std::uint8_t>> whitespace;
  std::optional<std::vector<std::uint8_t>> safe;
  std::optional<std::vector<std::uint32_t>> radii;
  std::uint64_t product_pairs = 0;
  std::uint64_t edges = 0;
};

bool holds_all(const base::U8Set& alphabet, const base::U8Set& bytes) { return alphabet.intersection(bytes) == bytes; }

ResidualTerminalProof prove_residual_terminal(const lexer::DFA& dfa, std::uint32_t group, const base::U8Set& alphabet,
                                              const VocabPartitionDfa& safe, const base::U8Set& safe_bytes,
                                              const VocabPartitionDfa& whitespace,
                                              const base::U8Set& whitespace_bytes, std::uint16_t cap, bool verify,
                                              std::uint32_t terminal) {
  ResidualTerminalProof out;
  const auto count = [&](const SliceTransparency& solved) {
    out.product_pairs = saturating_add(out.product_pairs, solved.product_pairs);
    out.edges = saturating_add(out.edges, solved.product_edges);
  };
  if (holds_all(alphabet, whitespace_bytes)) {
    if (std::optional<SliceTransparency> solved = terminal_dfa_partition_all_transparent_states(dfa, group, whitespace)) {
      count(*solved);
      out.whitespace = std::move(solved->transparent);
    }
  }
  const bool safe_alphabet = holds_all(alphabet, safe_bytes);
  if (cap != 0) {
    std::optional<SliceTransparency> solved =
        terminal_dfa_partition_all_transparency_and_repeat_radii(dfa, group, safe, cap);
    if (!solved) return out;
    count(*solved);
    if (safe_alphabet && verify) {
      const std::optional<SliceTransparency> alone = terminal_dfa_partition_all_transparent_states(dfa, group, safe);
      if (!alone || alone->transparent != solved->transparent) {
        fail_internal_invariant("combined direct residual safe+ solver disagrees for terminal " +
                                std::to_string(terminal));
      }
    }
    if (safe_alphabet) out.safe = std::move(solved->transparent);
    out.radii = std::move(solved->radii);
    return out;
  }
  if (std::optional<SliceTransparency> solved = terminal_dfa_partition_all_transparent_states(dfa, group, safe)) {
    count(*solved);
    if (safe_alphabet) out.safe = std::move(solved->transparent);
  }
  return out;
}

bool proved_at(const std::optional<std::vector<std::uint8_t>>& transparent, std::uint32_t q) {
  return q < transparent->size() && (*transparent)[q] != 0;
}

}  // namespace

std::optional<ResidualMasterProverCounts> DynamicMaskVocab::prepare_master_provers_from_residual_coordinates(
    const lexer::Tokenizer& tokenizer, std::uint32_t states, const VocabPartitionDfa& safe,
    const VocabPartitionDfa& whitespace, const base::U8Set& safe_token_bytes, std::uint16_t max_safe_chars,
    const PreparedMasterProverOptions& options) {
  const std::shared_ptr<const lexer::TerminalResidualCoordinates>& coordinates =
      tokenizer.terminal_residual_coordinates();
  if (coordinates == nullptr) return std::nullopt;
  ResidualMasterProverCounts counts;
  if (states == 0 || coordinates->offsets == nullptr || coordinates->offsets->size() < 2) return counts;

  const base::U8Set safe_bytes = slice_byte_set(safe);
  const base::U8Set whitespace_bytes = slice_byte_set(whitespace);
  const std::uint32_t terminals = tokenizer.num_terminals();
  const std::span<const base::U8Set> alphabets = tokenizer.dfa().group_id_to_u8set();
  const std::vector<std::shared_ptr<const lexer::DFA>>& dfas = *coordinates->terminal_dfas;
  const std::vector<std::uint32_t>& groups = *coordinates->terminal_groups;
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t t = 0; t < terminals; ++t) {
    if (t < dfas.size() && t < groups.size() && dfas[t] != nullptr && t < alphabets.size() &&
        holds_all(alphabets[t], safe_token_bytes)) {
      candidates.push_back(t);
    }
  }
  const bool verify = options.verify_residual;

  // Proofs by terminal id, each written by its own task. Every loop here
  // is uncancelled: the tables stay with the vocabulary, and a loop a
  // failing sibling task cancelled would leave a candidate without its proof.
  std::vector<std::optional<ResidualTerminalProof>> proofs(terminals);
  fork_safe::uncancelled([&] {
    fork_safe::parallel_for(std::size_t{0}, candidates.size(), [&](std::size_t i) {
      const std::uint32_t t = candidates[i];
      proofs[t] = prove_residual_terminal(*dfas[t], groups[t], alphabets[t], safe, safe_bytes, whitespace,
                                          whitespace_bytes, max_safe_chars, verify, t);
    });
  });
  std::vector<std::uint32_t> complete;
  for (const std::uint32_t t : candidates) {
    const ResidualTerminalProof& proof = *proofs[t];
    counts.product_pairs = saturating_add(counts.product_pairs, proof.product_pairs);
    counts.edges = saturating_add(counts.edges, proof.edges);
    if (proof.safe && proof.radii) complete.push_back(t);
  }

  // Rows of the sources the coordinates describe; later sources keep empty
  // rows, whose questions the coverage rules answer.
  const std::uint32_t sources =
      static_cast<std::uint32_t>(std::min<std::size_t>(coordinates->offsets->size() - 1, states));
  std::vector<std::vector<std::uint32_t>> prover_rows(2 * std::size_t{states});
  std::vector<std::vector<std::uint32_t>> coverage_rows(2 * std::size_t{states});
  std::vector<std::vector<std::pair<std::uint32_t, std::uint16_t>>> radius_rows(states);
  fork_safe::uncancelled([&] {
    fork_safe::parallel_for(std::uint32_t{0}, sources, [&](std::uint32_t s) {
      for (const auto& [t, q] : coordinates->row(s)) {
        if (t >= terminals || !proofs[t]) continue;
        const ResidualTerminalProof& proof = *proofs[t];
        const std::size_t row = 2 * std::size_t{s};
        if (proof.safe) {
          coverage_rows[row].push_back(t);
          if (proved_at(proof.safe, q)) prover_rows[row].push_back(t);
        }
        if (proof.whitespace) {
          coverage_rows[row + 1].push_back(t);
          if (proved_at(proof.whitespace, q)) prover_rows[row + 1].push_back(t);
        }
        if (proof.radii && q < proof.radii->size()) {
          const auto r = static_cast<std::uint16_t>(std::min<std::uint32_t>(max_safe_chars, (*proof.radii)[q]));
          if (r != 0) radius_rows[s].emplace_back(t, r);
        }
      }
    });
  });
  for (const std::vector<std::uint32_t>& row : prover_rows) counts.entries += row.size();

  InternedTerminalRows provers;
  InternedTerminalRows coverage;
  InternedRadiusRows radii;
  const auto intern_provers = [&] { provers = intern_terminal_rows(std::move(prover_rows)); };
  const auto intern_coverage = [&] { coverage = intern_terminal_rows(std::move(coverage_rows)); };
  const auto intern_radii = [&] { radii = intern_radius_rows(std::move(radius_rows)); };
  // A fork-join costs more than it saves on few terminals.
  if (candidates.size() < 64 || fork_safe::max_concurrency() < 2) {
    intern_provers();
    intern_coverage();
    intern_radii();
  } else {
    fork_safe::uncancelled([&] {
      fork_safe::parallel_invoke([&] { fork_safe::parallel_invoke(intern_provers, intern_coverage); }, intern_radii);
    });
  }

  PreparedMasterProverTables tables;
  tables.prover_row_ids = Table(std::move(provers.row_ids));
  tables.prover_offsets = Table(std::move(provers.offsets));
  tables.prover_terminals = Table(std::move(provers.terminals));
  tables.coverage_row_ids = Table(std::move(coverage.row_ids));
  tables.coverage_offsets = Table(std::move(coverage.offsets));
  tables.coverage_terminals = Table(std::move(coverage.terminals));
  tables.safe_plus_complete_terminals = Table(std::move(complete));
  tables.safe_radius_row_ids = Table(std::move(radii.row_ids));
  tables.safe_radius_offsets = Table(std::move(radii.offsets));
  tables.safe_radius_entries = Table(std::move(radii.entries));
  prepared_master_provers_ = std::move(tables);
  return counts;
}

}  // namespace quenlor::runtime::artifact
