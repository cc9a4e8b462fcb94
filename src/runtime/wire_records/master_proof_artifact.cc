#include "runtime/wire_records/master_proof_artifact.h"

#include <algorithm>
#include <span>

namespace quenlor::runtime::dynamic_transfer {
namespace {

template <typename T>
std::vector<T> copy_of(const Table<T>& table) {
  return std::vector<T>(table.begin(), table.end());
}

// Interned rows: `row_ids` index unique rows `offsets[k]..offsets[k+1]` of
// `entries`; each unique row strictly ascending by `key`.
template <typename E, typename Key>
std::optional<std::string> check_interned(const std::vector<std::uint32_t>& row_ids,
                                          const std::vector<std::uint32_t>& offsets, const std::vector<E>& entries,
                                          std::uint64_t expected_rows, Key key, const std::string& without_ids,
                                          const std::string& framing, const std::string& out_of_range,
                                          const std::string& row_prefix) {
  if (row_ids.empty()) {
    if (!offsets.empty() || !entries.empty()) return without_ids;
    return std::nullopt;
  }
  bool framed = !offsets.empty() && row_ids.size() == expected_rows && offsets.front() == 0 &&
                offsets.back() == entries.size();
  for (std::size_t i = 1; framed && i < offsets.size(); ++i) framed = offsets[i - 1] <= offsets[i];
  if (!framed) return framing;
  const std::size_t unique_rows = offsets.size() - 1;
  for (std::uint32_t id : row_ids) {
    if (id >= unique_rows) return out_of_range;
  }
  for (std::size_t k = 0; k < unique_rows; ++k) {
    for (std::uint32_t i = offsets[k] + 1; i < offsets[k + 1]; ++i) {
      if (!(key(entries[i - 1]) < key(entries[i]))) {
        return row_prefix + " unique row " + std::to_string(k) + " is not sorted and unique";
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_terminal_table(const std::vector<std::uint32_t>& row_ids,
                                                const std::vector<std::uint32_t>& offsets,
                                                const std::vector<std::uint32_t>& terminals, std::uint64_t rows,
                                                const std::string& name) {
  return check_interned(row_ids, offsets, terminals, rows, [](std::uint32_t t) { return t; },
                        name + " has table data without row ids", name + " has invalid interned row framing",
                        name + " has an out-of-range row id", name);
}

std::span<const std::uint32_t> row_of(const std::vector<std::uint32_t>& row_ids,
                                      const std::vector<std::uint32_t>& offsets,
                                      const std::vector<std::uint32_t>& terminals, std::size_t row) {
  const std::uint32_t unique = row_ids[row];
  return std::span<const std::uint32_t>(terminals).subspan(offsets[unique], offsets[unique + 1] - offsets[unique]);
}

}  // namespace

void write_u32_list(std::span<const std::uint32_t> values, base::RecordWriter& out) {
  out.u64(values.size());
  for (std::uint32_t v : values) out.u32(v);
}

Expected<std::vector<std::uint32_t>, std::string> read_u32_list(base::RecordReader& in) {
  auto count = in.count(4);
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<std::uint32_t> out(static_cast<std::size_t>(*count));
  for (std::uint32_t& v : out) v = *in.u32();
  return out;
}

bool PreparedMasterProofArtifact::empty() const {
  return prover_row_ids.empty() && prover_offsets.empty() && prover_terminals.empty() && coverage_row_ids.empty() &&
         coverage_offsets.empty() && coverage_terminals.empty() && safe_plus_complete_terminals.empty() &&
         safe_radius_row_ids.empty() && safe_radius_offsets.empty() && safe_radius_entries.empty();
}

std::size_t PreparedMasterProofArtifact::record_size() const {
  const std::size_t u32s = prover_row_ids.size() + prover_offsets.size() + prover_terminals.size() +
                           coverage_row_ids.size() + coverage_offsets.size() + coverage_terminals.size() +
                           safe_plus_complete_terminals.size() + safe_radius_row_ids.size() +
                           safe_radius_offsets.size();
  return 80 + 4 * u32s + 6 * safe_radius_entries.size();
}

void PreparedMasterProofArtifact::write_record(base::RecordWriter& out) const {
  for (const auto* list : {&prover_row_ids, &prover_offsets, &prover_terminals, &coverage_row_ids, &coverage_offsets,
                           &coverage_terminals, &safe_plus_complete_terminals, &safe_radius_row_ids,
                           &safe_radius_offsets}) {
    write_u32_list(*list, out);
  }
  out.u64(safe_radius_entries.size());
  for (const auto& [terminal, radius] : safe_radius_entries) {
    out.u32(terminal);
    out.u8(static_cast<std::uint8_t>(radius));
    out.u8(static_cast<std::uint8_t>(radius >> 8));
  }
}

Expected<PreparedMasterProofArtifact, std::string> PreparedMasterProofArtifact::read_record(base::RecordReader& in) {
  PreparedMasterProofArtifact out;
  for (auto* list : {&out.prover_row_ids, &out.prover_offsets, &out.prover_terminals, &out.coverage_row_ids,
                     &out.coverage_offsets, &out.coverage_terminals, &out.safe_plus_complete_terminals,
                     &out.safe_radius_row_ids, &out.safe_radius_offsets}) {
    auto values = read_u32_list(in);
    if (!values) return Unexpected(std::move(values.error()));
    *list = std::move(*values);
  }
  auto count = in.count(6);
  if (!count) return Unexpected(std::move(count.error()));
  out.safe_radius_entries.resize(static_cast<std::size_t>(*count));
  for (auto& [terminal, radius] : out.safe_radius_entries) {
    terminal = *in.u32();
    const std::uint8_t lo = *in.u8();
    radius = static_cast<std::uint16_t>(lo | (*in.u8() << 8));
  }
  return out;
}

PreparedMasterProofArtifact prepared_master_proof_artifact(const artifact::DynamicMaskVocab& vocab) {
  const artifact::PreparedMasterProverTables& t = vocab.prepared_master_provers();
  PreparedMasterProofArtifact out;
  out.prover_row_ids = copy_of(t.prover_row_ids);
  out.prover_offsets = copy_of(t.prover_offsets);
  out.prover_terminals = copy_of(t.prover_terminals);
  out.coverage_row_ids = copy_of(t.coverage_row_ids);
  out.coverage_offsets = copy_of(t.coverage_offsets);
  out.coverage_terminals = copy_of(t.coverage_terminals);
  out.safe_plus_complete_terminals = copy_of(t.safe_plus_complete_terminals);
  out.safe_radius_row_ids = copy_of(t.safe_radius_row_ids);
  out.safe_radius_offsets = copy_of(t.safe_radius_offsets);
  out.safe_radius_entries = copy_of(t.safe_radius_entries);
  return out;
}

std::optional<std::string> validate_prepared_master_proof_artifact(const PreparedMasterProofArtifact& p,
                                                                   std::uint64_t n) {
  if (n >= (std::uint64_t{1} << 63)) return std::string("prepared master proof row count overflow");
  const std::uint64_t rows = 2 * n;
  if (auto bad = check_terminal_table(p.prover_row_ids, p.prover_offsets, p.prover_terminals, rows,
                                      "prepared master positive rows")) {
    return bad;
  }
  if (auto bad = check_terminal_table(p.coverage_row_ids, p.coverage_offsets, p.coverage_terminals, rows,
                                      "prepared master coverage rows")) {
    return bad;
  }
  if (!p.coverage_row_ids.empty()) {
    if (p.prover_row_ids.empty()) return std::string("prepared master coverage exists without positive row framing");
    for (std::size_t i = 0; i < rows; ++i) {
      const auto coverage = row_of(p.coverage_row_ids, p.coverage_offsets, p.coverage_terminals, i);
      for (std::uint32_t terminal : row_of(p.prover_row_ids, p.prover_offsets, p.prover_terminals, i)) {
        if (!std::binary_search(coverage.begin(), coverage.end(), terminal)) {
          return "prepared master positive row " + std::to_string(i) + " is not a subset of coverage";
        }
      }
    }
  }
  for (std::size_t i = 1; i < p.safe_plus_complete_terminals.size(); ++i) {
    if (!(p.safe_plus_complete_terminals[i - 1] < p.safe_plus_complete_terminals[i])) {
      return std::string("prepared safe+ complete terminal list is not sorted and unique");
    }
  }
  return check_interned(p.safe_radius_row_ids, p.safe_radius_offsets, p.safe_radius_entries, n,
                        [](const std::pair<std::uint32_t, std::uint16_t>& e) { return e.first; },
                        "prepared safe-radius table exists without row ids",
                        "prepared safe-radius rows have invalid interned framing",
                        "prepared safe-radius rows have an out-of-range row id", "prepared safe-radius");
}

std::optional<std::string> restore_prepared_master_proof_artifact(artifact::DynamicMaskVocab& vocab,
                                                                  PreparedMasterProofArtifact p,
                                                                  std::uint64_t state_count) {
  if (auto bad = validate_prepared_master_proof_artifact(p, state_count)) return bad;
  artifact::PreparedMasterProverTables t;
  t.prover_row_ids = Table<std::uint32_t>(std::move(p.prover_row_ids));
  t.prover_offsets = Table<std::uint32_t>(std::move(p.prover_offsets));
  t.prover_terminals = Table<std::uint32_t>(std::move(p.prover_terminals));
  t.coverage_row_ids = Table<std::uint32_t>(std::move(p.coverage_row_ids));
  t.coverage_offsets = Table<std::uint32_t>(std::move(p.coverage_offsets));
  t.coverage_terminals = Table<std::uint32_t>(std::move(p.coverage_terminals));
  t.safe_plus_complete_terminals = Table<std::uint32_t>(std::move(p.safe_plus_complete_terminals));
  t.safe_radius_row_ids = Table<std::uint32_t>(std::move(p.safe_radius_row_ids));
  t.safe_radius_offsets = Table<std::uint32_t>(std::move(p.safe_radius_offsets));
  t.safe_radius_entries = Table<std::pair<std::uint32_t, std::uint16_t>>(std::move(p.safe_radius_entries));
  vocab.set_prepared_master_provers(std::move(t));
  return std::nullopt;
}

}  // namespace quenlor::runtime::dynamic_transfer
