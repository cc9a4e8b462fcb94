#include "runtime/wire_records/master_proof_artifact.h"

#include <algorithm>
#include <span>
#include <type_traits>

namespace quenlor::runtime::dynamic_transfer {
namespace {

// The stored width of one list element, and its writer and reader: a u32,
// or a (u32 terminal, u16 radius) entry as three fields.
constexpr std::uint64_t wire_bytes(std::uint32_t) { return 4; }
constexpr std::uint64_t wire_bytes(const std::pair<std::uint32_t, std::uint16_t>&) { return 6; }
template <typename List>
constexpr std::uint64_t element_bytes(const List&) {
  return wire_bytes(typename List::value_type{});
}
void put(std::uint32_t value, base::RecordWriter& out) { out.u32(value); }
void put(const std::pair<std::uint32_t, std::uint16_t>& entry, base::RecordWriter& out) {
  out.u32(entry.first);
  out.u8(static_cast<std::uint8_t>(entry.second));
  out.u8(static_cast<std::uint8_t>(entry.second >> 8));
}
void get(base::RecordReader& in, std::uint32_t& value) { value = *in.u32(); }
void get(base::RecordReader& in, std::pair<std::uint32_t, std::uint16_t>& entry) {
  entry.first = *in.u32();
  const std::uint8_t lo = *in.u8();
  entry.second = static_cast<std::uint16_t>(lo | (*in.u8() << 8));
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
  bool empty = true;
  for_each_master_prover_list([&](const auto& list) { empty = empty && list.empty(); }, *this);
  return empty;
}

std::size_t PreparedMasterProofArtifact::record_size() const {
  std::size_t bytes = 0;
  for_each_master_prover_list([&](const auto& list) { bytes += 8 + element_bytes(list) * list.size(); }, *this);
  return bytes;
}

void PreparedMasterProofArtifact::write_record(base::RecordWriter& out) const {
  for_each_master_prover_list(
      [&](const auto& list) {
        out.u64(list.size());
        for (const auto& value : list) put(value, out);
      },
      *this);
}

Expected<PreparedMasterProofArtifact, std::string> PreparedMasterProofArtifact::read_record(base::RecordReader& in) {
  PreparedMasterProofArtifact out;
  std::optional<std::string> error;
  for_each_master_prover_list(
      [&](auto& list) {
        if (error) return;
        auto count = in.count(element_bytes(list));
        if (!count) {
          error = std::move(count.error());
          return;
        }
        list.resize(static_cast<std::size_t>(*count));
        for (auto& value : list) get(in, value);
      },
      out);
  if (error) return Unexpected(std::move(*error));
  return out;
}

PreparedMasterProofArtifact prepared_master_proof_artifact(const artifact::DynamicMaskVocab& vocab) {
  PreparedMasterProofArtifact out;
  for_each_master_prover_list([](auto& list, const auto& table) { list.assign(table.begin(), table.end()); }, out,
                              vocab.prepared_master_provers());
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
  for_each_master_prover_list(
      [](auto& table, auto& list) { table = std::remove_reference_t<decltype(table)>(std::move(list)); }, t, p);
  vocab.set_prepared_master_provers(std::move(t));
  return std::nullopt;
}

}  // namespace quenlor::runtime::dynamic_transfer
