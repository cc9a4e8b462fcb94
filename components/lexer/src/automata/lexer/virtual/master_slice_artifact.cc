#include "quenlor/lexer/virtual/master_slice_artifact.h"

#include <algorithm>
#include <limits>

#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

#define QUENLOR_SLICE_TRY(var, expr)                   \
  auto var = (expr);                                   \
  if (!var) return Unexpected(std::move(var.error()))

void write_u64s(std::span<const std::uint64_t> values, base::RecordWriter& out) {
  out.u64(values.size());
  for (const std::uint64_t v : values) out.u64(v);
}

Expected<std::vector<std::uint64_t>, std::string> read_u64s(base::RecordReader& in) {
  QUENLOR_SLICE_TRY(count, in.count(8));
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    QUENLOR_SLICE_TRY(v, in.u64());
    out.push_back(*v);
  }
  return out;
}

Expected<bool, std::string> read_bool(base::RecordReader& in) {
  QUENLOR_SLICE_TRY(byte, in.u8());
  if (*byte > 1) return Unexpected("invalid value: integer `" + std::to_string(*byte) + "`, expected a bool");
  return *byte == 1;
}

std::uint64_t words_per_row(std::uint64_t n) { return n / 64 + (n % 64 != 0); }

}  // namespace

void VirtualResidualMasterSliceArtifact::write_record(base::RecordWriter& out) const {
  out.u32(terminal);
  out.u32(root_state);
  pattern.write_record(out);
  body.write_record(out);
  out.u64(body_productive.size());
  for (const bool flag : body_productive) out.u8(flag ? 1 : 0);
  out.u8s(prefix);
  out.u8s(suffix);
  out.u64(min);
  out.u64(max);
  suffix_accepting.write_record(out);
  out.u32(pattern_states);
  out.u32(rows);
  write_u64s(words, out);
  out.u64(body_exact.size());
  for (const auto& [key, exact] : body_exact) {
    out.u64(key);
    out.u8(exact ? 1 : 0);
  }
  out.u64(pattern_targets.size());
  for (const PatternTargets& entry : pattern_targets) {
    out.u64(entry.key);
    out.u32(entry.pattern_state);
    out.u8(entry.words ? 1 : 0);
    if (entry.words) write_u64s(*entry.words, out);
  }
}

Expected<VirtualResidualMasterSliceArtifact, std::string> VirtualResidualMasterSliceArtifact::read_record(
    base::RecordReader& in) {
  VirtualResidualMasterSliceArtifact a;
  QUENLOR_SLICE_TRY(terminal, in.u32());
  QUENLOR_SLICE_TRY(root, in.u32());
  QUENLOR_SLICE_TRY(pattern, CompactResidualDfaArtifact::read_record(in));
  QUENLOR_SLICE_TRY(body, CompactResidualDfaArtifact::read_record(in));
  QUENLOR_SLICE_TRY(flag_count, in.count(1));
  a.body_productive.reserve(static_cast<std::size_t>(*flag_count));
  for (std::uint64_t i = 0; i < *flag_count; ++i) {
    QUENLOR_SLICE_TRY(flag, read_bool(in));
    a.body_productive.push_back(*flag);
  }
  QUENLOR_SLICE_TRY(prefix, in.u8s());
  QUENLOR_SLICE_TRY(suffix, in.u8s());
  QUENLOR_SLICE_TRY(min, in.u64());
  QUENLOR_SLICE_TRY(max, in.u64());
  QUENLOR_SLICE_TRY(accepting, base::BitSet::read_record(in));
  QUENLOR_SLICE_TRY(states, in.u32());
  QUENLOR_SLICE_TRY(rows, in.u32());
  QUENLOR_SLICE_TRY(words, read_u64s(in));
  QUENLOR_SLICE_TRY(exact_count, in.count(9));
  a.body_exact.reserve(static_cast<std::size_t>(*exact_count));
  for (std::uint64_t i = 0; i < *exact_count; ++i) {
    QUENLOR_SLICE_TRY(key, in.u64());
    QUENLOR_SLICE_TRY(exact, read_bool(in));
    a.body_exact.emplace_back(*key, *exact);
  }
  QUENLOR_SLICE_TRY(target_count, in.count(13));
  a.pattern_targets.reserve(static_cast<std::size_t>(*target_count));
  for (std::uint64_t i = 0; i < *target_count; ++i) {
    PatternTargets entry;
    QUENLOR_SLICE_TRY(key, in.u64());
    QUENLOR_SLICE_TRY(state, in.u32());
    QUENLOR_SLICE_TRY(present, read_bool(in));
    entry.key = *key;
    entry.pattern_state = *state;
    if (*present) {
      QUENLOR_SLICE_TRY(row, read_u64s(in));
      entry.words = std::move(*row);
    }
    a.pattern_targets.push_back(std::move(entry));
  }
  a.terminal = *terminal;
  a.root_state = *root;
  a.pattern = std::move(*pattern);
  a.body = std::move(*body);
  a.prefix = std::move(*prefix);
  a.suffix = std::move(*suffix);
  a.min = *min;
  a.max = *max;
  a.suffix_accepting = std::move(*accepting);
  a.pattern_states = *states;
  a.rows = *rows;
  a.words = std::move(*words);
  return a;
}

std::size_t VirtualResidualMasterSliceArtifact::record_size() const {
  std::vector<std::uint8_t> bytes;
  base::RecordWriter out(bytes);
  write_record(out);
  return bytes.size();
}

void write_master_slice_artifacts(const std::vector<VirtualResidualMasterSliceArtifact>& list, base::RecordWriter& out) {
  out.u64(list.size());
  for (const VirtualResidualMasterSliceArtifact& artifact : list) artifact.write_record(out);
}

Expected<std::vector<VirtualResidualMasterSliceArtifact>, std::string> read_master_slice_artifacts(base::RecordReader& in) {
  // A record is at least its two ids, two compact automata (76 bytes each)
  // and eight counts or scalars.
  QUENLOR_SLICE_TRY(count, in.count(8 + 2 * 76 + 8 * 8));
  std::vector<VirtualResidualMasterSliceArtifact> out;
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    QUENLOR_SLICE_TRY(artifact, VirtualResidualMasterSliceArtifact::read_record(in));
    out.push_back(std::move(*artifact));
  }
  return out;
}

std::size_t master_slice_artifacts_size(const std::vector<VirtualResidualMasterSliceArtifact>& list) {
  std::size_t size = 8;
  for (const VirtualResidualMasterSliceArtifact& artifact : list) size += artifact.record_size();
  return size;
}

std::optional<VirtualResidualMasterSliceArtifact> VirtualResidualRuntime::master_slice_artifact() const {
  std::lock_guard lock(mutex_);
  if (!store_.oracle || !store_.boundary_table) return std::nullopt;
  const BoundedCodeIntersectionOracle& oracle = *store_.oracle;
  const std::vector<base::BitSet>& table = *store_.boundary_table;
  const std::uint64_t n = oracle.pattern_state_count();
  if (oracle.max == std::numeric_limits<std::uint64_t>::max() || table.size() != oracle.max + 1) return std::nullopt;
  if (n > std::numeric_limits<std::uint32_t>::max() || oracle.max + 1 > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  for (const base::BitSet& row : table) {
    if (row.len() != n || row.word_count() != words_per_row(n)) return std::nullopt;
  }
  std::optional<CompactResidualDfaArtifact> pattern = CompactResidualDfaArtifact::from_dfa(*oracle.pattern);
  std::optional<CompactResidualDfaArtifact> body = CompactResidualDfaArtifact::from_dfa(*oracle.body);
  if (!pattern || !body) return std::nullopt;
  VirtualResidualMasterSliceArtifact a;
  a.terminal = terminal_;
  a.root_state = root_state_;
  a.pattern = std::move(*pattern);
  a.body = std::move(*body);
  a.body_productive = oracle.body_productive;
  a.prefix = *oracle.prefix;
  a.suffix = *oracle.suffix;
  a.min = oracle.min;
  a.max = oracle.max;
  a.suffix_accepting = oracle.suffix_accepting;
  a.pattern_states = static_cast<std::uint32_t>(n);
  a.rows = static_cast<std::uint32_t>(table.size());
  a.words.reserve(table.size() * words_per_row(n));
  for (const base::BitSet& row : table) {
    for (std::size_t k = 0; k < row.word_count(); ++k) a.words.push_back(row.word(k));
  }
  // Key order: the maps' own order must not reach the bytes.
  a.body_exact.assign(store_.slice_atom_body_exact_cache.begin(), store_.slice_atom_body_exact_cache.end());
  std::sort(a.body_exact.begin(), a.body_exact.end());
  for (const auto& [key, row] : store_.slice_atom_pattern_targets_cache) {
    VirtualResidualMasterSliceArtifact::PatternTargets entry{key.first, key.second, std::nullopt};
    if (row) entry.words = row->words();
    a.pattern_targets.push_back(std::move(entry));
  }
  std::sort(a.pattern_targets.begin(), a.pattern_targets.end(), [](const auto& x, const auto& y) {
    return std::pair(x.key, x.pattern_state) < std::pair(y.key, y.pattern_state);
  });
  return a;
}

std::optional<std::string> VirtualResidualRuntime::restore_master_slice_artifact(
    VirtualResidualMasterSliceArtifact a) const {
  if (a.terminal != terminal_ || a.root_state != root_state_) {
    return std::string("virtual residual master-slice artifact runtime mismatch");
  }
  std::lock_guard lock(mutex_);
  if (!store_.oracle) return std::string("virtual residual master-slice artifact has no liveness oracle");
  const BoundedCodeIntersectionOracle& oracle = *store_.oracle;
  const std::uint64_t n = oracle.pattern_state_count();
  if (a.pattern_states != n || oracle.max == std::numeric_limits<std::uint64_t>::max() ||
      std::uint64_t{a.rows} != oracle.max + 1) {
    return std::string("virtual residual master-slice artifact shape mismatch");
  }
  const std::uint64_t w = words_per_row(n);
  if (a.words.size() != std::uint64_t{a.rows} * w) {
    return std::string("virtual residual master-slice artifact word count mismatch");
  }
  std::vector<base::BitSet> table;
  table.reserve(a.rows);
  for (std::uint64_t r = 0; r < a.rows; ++r) {
    std::optional<base::BitSet> row =
        base::BitSet::from_dense_words(n, std::span<const std::uint64_t>(a.words).subspan(r * w, w));
    if (!row) return std::string("virtual residual master-slice artifact has invalid dense row");
    table.push_back(std::move(*row));
  }
  absl::flat_hash_map<std::uint64_t, bool> exact(a.body_exact.begin(), a.body_exact.end());
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::optional<base::BitSet>> targets;
  for (VirtualResidualMasterSliceArtifact::PatternTargets& entry : a.pattern_targets) {
    if (entry.pattern_state >= n) return std::string("virtual residual master-slice artifact pattern state is out of range");
    std::optional<base::BitSet> row;
    if (entry.words) {
      if (entry.words->size() != w) return std::string("virtual residual master-slice artifact has invalid target row");
      row = base::BitSet::from_dense_words(n, *entry.words);
      if (!row) return std::string("virtual residual master-slice artifact has invalid target row");
    }
    targets.insert_or_assign({entry.key, entry.pattern_state}, std::move(row));
  }
  store_.boundary_table = std::make_shared<const std::vector<base::BitSet>>(std::move(table));
  store_.slice_atom_body_exact_cache = std::move(exact);
  store_.slice_atom_pattern_targets_cache = std::move(targets);
  return std::nullopt;
}

std::optional<BoundedCodeIntersectionOracle> VirtualResidualRuntime::compact_liveness_oracle_from_master_slice_artifact(
    const VirtualResidualMasterSliceArtifact& a) {
  if (a.body.state_count == 0 || a.pattern.state_count == 0 || a.pattern.state_count != a.pattern_states) {
    return std::nullopt;
  }
  if (a.body_productive.size() != a.body.state_count || a.min > a.max || a.rows == 0 ||
      a.max != std::uint64_t{a.rows} - 1 || a.prefix.empty() || a.suffix.empty() ||
      a.suffix_accepting.len() != a.pattern_states) {
    return std::nullopt;
  }
  std::optional<DFA> pattern = CompactResidualDfaArtifact(a.pattern).into_dfa();
  std::optional<DFA> body = CompactResidualDfaArtifact(a.body).into_dfa();
  if (!pattern || !body) return std::nullopt;
  BoundedCodeIntersectionOracle oracle;
  oracle.pattern = std::make_shared<const DFA>(std::move(*pattern));
  oracle.body = std::make_shared<const DFA>(std::move(*body));
  oracle.body_productive = a.body_productive;
  oracle.prefix = std::make_shared<const std::vector<std::uint8_t>>(a.prefix);
  oracle.suffix = std::make_shared<const std::vector<std::uint8_t>>(a.suffix);
  oracle.min = a.min;
  oracle.max = a.max;
  oracle.suffix_accepting = a.suffix_accepting;
  oracle.completion_relations.resize(a.body.state_count);
  return oracle;
}

std::vector<VirtualResidualMasterSliceArtifact> virtual_residual_master_slice_artifacts(const Tokenizer& tokenizer) {
  std::vector<VirtualResidualMasterSliceArtifact> out;
  for (const auto& runtime : tokenizer.virtual_residuals()) {
    if (auto artifact = runtime->master_slice_artifact()) out.push_back(std::move(*artifact));
  }
  return out;
}

std::optional<std::string> restore_virtual_residual_master_slice_artifacts(
    const Tokenizer& tokenizer, std::vector<VirtualResidualMasterSliceArtifact> artifacts) {
  const auto& runtimes = tokenizer.virtual_residuals();
  for (VirtualResidualMasterSliceArtifact& artifact : artifacts) {
    const auto owner = std::find_if(runtimes.begin(), runtimes.end(), [&](const auto& runtime) {
      return runtime->terminal() == artifact.terminal && runtime->root_state() == artifact.root_state;
    });
    if (owner == runtimes.end()) return std::string("virtual residual master-slice artifact references unknown runtime");
    if (auto error = (*owner)->restore_master_slice_artifact(std::move(artifact))) return error;
  }
  return std::nullopt;
}

}  // namespace quenlor::lexer
