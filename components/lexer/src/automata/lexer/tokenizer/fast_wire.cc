// Writers and reader of the fast tokenizer wire forms; see fast_wire.h.
//
// Header (32 bytes): magic, N, S, T, E, F, U as u32, then the state-id width,
// the terminal-id width, flags and a reserved byte ("TKF1" stops after U with
// every id 4 bytes wide). Then 32 bytes per terminal byte set, S + 1
// transition offsets, T bytes, T targets; then either three sections of S + 1
// offsets and their ids (epsilon targets, finalizers, futures) or, in "TKF3",
// one record of deduplicated rows and sparse epsilon lists.
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/huge_wire.h"
#include "quenlor/lexer/tokenizer/packed_artifact.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"
#include "quenlor/lexer/tokenizer/segment_wire.h"
#include "quenlor/base/record.h"

namespace quenlor::lexer {
namespace {

using artifact_bytes::load_le;
using artifact_bytes::store_le_at;

constexpr std::uint64_t kHeaderLen = 32;
constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
// From this many 4-byte targets the range check is spread over the pool.
constexpr std::uint64_t kParallelTargetCheck = 100000;
constexpr std::uint64_t kTargetCheckChunk = 262144;

unsigned id_width(std::uint64_t count) { return count <= 65536 ? 2 : 4; }

bool has_compressed_segments(const Tokenizer& t) {
  return !t.compressed_transition_segments().empty() || !t.packed_compressed_transition_segments().empty();
}

class Cursor {
 public:
  explicit Cursor(std::span<std::uint8_t> out) : out_(out) {}
  void u8(std::uint8_t v) { out_[pos_++] = v; }
  void u32(std::uint32_t v) {
    store_le_at(out_.data() + pos_, v);
    pos_ += 4;
  }
  void id(std::uint32_t v, unsigned width) {
    if (width == 2) {
      store_le_at(out_.data() + pos_, static_cast<std::uint16_t>(v));
    } else {
      store_le_at(out_.data() + pos_, v);
    }
    pos_ += width;
  }
  void raw(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

std::uint32_t as_u32(std::uint64_t v, const char* what) {
  if (v > kU32Max) fail_internal_invariant(std::string(what) + " does not fit the fast tokenizer layout");
  return static_cast<std::uint32_t>(v);
}

template <typename Count>
void write_offsets(Cursor& out, std::span<const DFAState> states, Count count) {
  std::uint64_t total = 0;
  out.u32(0);
  for (const DFAState& s : states) {
    total += count(s);
    out.u32(static_cast<std::uint32_t>(total));
  }
}

}  // namespace

WrittenDfa written_dfa(const Tokenizer& t) {
  if (has_compressed_segments(t) || t.has_packed_runtime_transitions() || t.packed_runtime_metadata() != nullptr) {
    return WrittenDfa{t.materialized_dfa(), nullptr};
  }
  return WrittenDfa{std::nullopt, &t.dfa()};
}

std::uint64_t FastLayout::prefix_len() const {
  return 36 + 4 * state_count + 32 * std::uint64_t{terminal_count} + transition_count * (1 + state_id_width);
}

FastLayout fast_layout(const Tokenizer& tokenizer, const DFA& dfa) {
  FastLayout l;
  l.state_count = dfa.num_states();
  for (const DFAState& s : dfa.states()) {
    l.transition_count += s.transitions.size();
    l.epsilon_count += s.epsilon_targets.size();
    l.finalizer_count += s.finalizers.count_ones();
    l.future_count += s.possible_future_group_ids.count_ones();
  }
  l.terminal_count = tokenizer.num_terminals();
  l.state_id_width = id_width(l.state_count);
  l.terminal_id_width = id_width(l.terminal_count);
  l.total_len = 48 + 16 * l.state_count + l.transition_count +
                l.state_id_width * (l.transition_count + l.epsilon_count) + 32 * std::uint64_t{l.terminal_count} +
                l.terminal_id_width * (l.finalizer_count + l.future_count);
  return l;
}

std::optional<FastLayout> fast_layout_for_write(const Tokenizer& tokenizer) {
  if (has_compressed_segments(tokenizer)) return std::nullopt;
  if (tokenizer.has_packed_runtime_transitions() || tokenizer.packed_runtime_metadata() != nullptr) {
    return fast_layout(tokenizer, tokenizer.materialized_dfa());
  }
  return fast_layout(tokenizer, tokenizer.dfa());
}

Expected<bool, std::string> write_fast_bytes_for_dfa(const Tokenizer& tokenizer, const DFA& dfa,
                                                     const FastLayout& layout, std::span<std::uint8_t> out,
                                                     bool prefix_only) {
  const std::uint64_t expected = prefix_only ? layout.prefix_len() : layout.total_len;
  if (out.size() != expected) {
    return Unexpected("fast tokenizer output has length " + std::to_string(out.size()) + ", expected " +
                      std::to_string(expected));
  }
  const std::uint32_t n = tokenizer.num_terminals();
  QUENLOR_INVARIANT(dfa.num_groups() >= n, "fast tokenizer writer needs a byte set for every terminal");
  Cursor c(out);
  c.raw(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("TKF2"), 4));
  c.u32(n);
  c.u32(as_u32(layout.state_count, "state count"));
  c.u32(as_u32(layout.transition_count, "transition count"));
  c.u32(as_u32(layout.epsilon_count, "epsilon count"));
  c.u32(as_u32(layout.finalizer_count, "finalizer count"));
  c.u32(as_u32(layout.future_count, "future count"));
  c.u8(static_cast<std::uint8_t>(layout.state_id_width));
  c.u8(static_cast<std::uint8_t>(layout.terminal_id_width));
  c.u8(0);
  c.u8(0);
  for (std::uint32_t g = 0; g < n; ++g) c.raw(terminal_byte_set_bytes(dfa.group_id_to_u8set()[g]));
  const unsigned sw = layout.state_id_width;
  const unsigned tw = layout.terminal_id_width;
  const std::span<const DFAState> states = dfa.states();
  const auto& packed = tokenizer.packed_runtime_transitions();
  if (packed != nullptr && packed->byte_offsets().size() == layout.state_count + 1 &&
      packed->bytes().size() == layout.transition_count) {
    // Copy the flat table in bulk.
    const auto& offsets = packed->byte_offsets();
    c.raw(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(offsets.data()), offsets.byte_size()));
    std::optional<std::span<const std::uint8_t>> bytes = packed->bytes().bytes();
    std::optional<std::span<const std::uint8_t>> targets = packed->targets().le_bytes();
    QUENLOR_INVARIANT(bytes && targets && targets->size() / packed->targets().width() >= layout.transition_count,
                      "packed runtime transition rows must cover every state");
    c.raw(*bytes);
    if (packed->targets().width() == sw) {
      c.raw(targets->subspan(0, layout.transition_count * sw));
    } else {
      for (std::uint64_t i = 0; i < layout.transition_count; ++i) {
        std::optional<std::uint32_t> t = packed->targets().get(i);
        QUENLOR_INVARIANT(t.has_value(), "packed runtime target row length was validated");
        c.id(*t, sw);
      }
    }
  } else {
    write_offsets(c, states, [](const DFAState& s) { return s.transitions.size(); });
    for (const DFAState& s : states) {
      for (const CharTransition& t : s.transitions) c.u8(t.byte);
    }
    for (const DFAState& s : states) {
      for (const CharTransition& t : s.transitions) c.id(t.target, sw);
    }
  }
  if (prefix_only) return true;
  write_offsets(c, states, [](const DFAState& s) { return s.epsilon_targets.size(); });
  for (const DFAState& s : states) {
    for (std::uint32_t t : s.epsilon_targets) c.id(t, sw);
  }
  write_offsets(c, states, [](const DFAState& s) { return s.finalizers.count_ones(); });
  for (const DFAState& s : states) {
    for (std::uint64_t t : s.finalizers.iter()) c.id(static_cast<std::uint32_t>(t), tw);
  }
  write_offsets(c, states, [](const DFAState& s) { return s.possible_future_group_ids.count_ones(); });
  for (const DFAState& s : states) {
    for (std::uint64_t t : s.possible_future_group_ids.iter()) c.id(static_cast<std::uint32_t>(t), tw);
  }
  return true;
}

std::vector<std::uint8_t> to_fast_bytes(const Tokenizer& tokenizer) {
  const WrittenDfa written = written_dfa(tokenizer);
  const DFA& dfa = written.get();
  const FastLayout layout = fast_layout(tokenizer, dfa);
  std::vector<std::uint8_t> out(layout.total_len);
  if (!write_fast_bytes_for_dfa(tokenizer, dfa, layout, out, false)) {
    fail_internal_invariant("exact fast tokenizer layout should always write successfully");
  }
  return out;
}

Expected<bool, std::string> write_fast_bytes_with_layout(const Tokenizer& tokenizer, const FastLayout& layout,
                                                         std::span<std::uint8_t> out) {
  if (has_compressed_segments(tokenizer)) {
    return Unexpected(std::string("direct fast tokenizer write requires materialized transitions"));
  }
  return write_fast_bytes_for_dfa(tokenizer, written_dfa(tokenizer).get(), layout, out, false);
}

namespace {

// Rows of one per-state set, deduplicated in the order of first use.
struct DedupRows {
  std::vector<std::vector<std::uint32_t>> rows;
  std::vector<std::uint32_t> ids;
};

template <typename Members>
DedupRows dedup_rows(std::uint64_t states, Members members) {
  DedupRows out;
  std::map<std::vector<std::uint32_t>, std::uint32_t> index;
  out.ids.reserve(states);
  for (std::uint64_t s = 0; s < states; ++s) {
    std::vector<std::uint32_t> row = members(s);
    auto [it, fresh] = index.try_emplace(std::move(row), static_cast<std::uint32_t>(out.rows.size()));
    if (fresh) out.rows.push_back(it->first);
    out.ids.push_back(it->second);
  }
  return out;
}

std::vector<std::uint32_t> members_of(const base::BitSet& set) {
  std::vector<std::uint32_t> out;
  for (std::uint64_t t : set.iter()) out.push_back(static_cast<std::uint32_t>(t));
  return out;
}

void write_rows(base::RecordWriter& w, const DedupRows& rows) {
  w.u64(rows.rows.size());
  for (const auto& row : rows.rows) w.u32s(row);
}

}  // namespace

std::vector<std::uint8_t> to_fast_bytes_with_packed_metadata(const Tokenizer& tokenizer) {
  const WrittenDfa written = written_dfa(tokenizer);
  const DFA& dfa = written.get();
  const FastLayout layout = fast_layout(tokenizer, dfa);
  std::vector<std::uint8_t> out(layout.prefix_len());
  if (!write_fast_bytes_for_dfa(tokenizer, dfa, layout, out, true)) {
    fail_internal_invariant("exact TKF3 transition-prefix layout should always write successfully");
  }
  std::memcpy(out.data(), "TKF3", 4);
  if (tokenizer.cached_scalar_deterministic_dispatch().value_or(false)) out[30] |= 1;
  const std::span<const DFAState> states = dfa.states();
  const DedupRows finals = dedup_rows(states.size(), [&](std::uint64_t s) { return members_of(states[s].finalizers); });
  const DedupRows futures =
      dedup_rows(states.size(), [&](std::uint64_t s) { return members_of(states[s].possible_future_group_ids); });
  std::vector<std::uint32_t> eps_states, eps_offsets{0}, eps_targets;
  for (std::size_t s = 0; s < states.size(); ++s) {
    if (states[s].epsilon_targets.empty()) continue;
    eps_states.push_back(static_cast<std::uint32_t>(s));
    eps_targets.insert(eps_targets.end(), states[s].epsilon_targets.begin(), states[s].epsilon_targets.end());
    eps_offsets.push_back(as_u32(eps_targets.size(), "epsilon count"));
  }
  base::RecordWriter w(out);
  write_rows(w, finals);
  w.u32s(finals.ids);
  write_rows(w, futures);
  w.u32s(futures.ids);
  w.u32s(eps_states);
  w.u32s(eps_offsets);
  w.u32s(eps_targets);
  return out;
}

void mark_fast_wire_scalar_deterministic_dispatch(std::span<std::uint8_t> payload) {
  if (payload.size() <= 30 || std::memcmp(payload.data(), "TKF3", 4) != 0) {
    fail_internal_invariant("scalar-dispatch fast-wire flag requires a TKF3 payload");
  }
  payload[30] |= 1;
}

// ---- Reader.

namespace {

using Clock = std::chrono::steady_clock;

class WireReader {
 public:
  WireReader(std::span<const std::uint8_t> bytes, const artifact_bytes::BackingRef& backing, std::uint64_t offset)
      : bytes_(bytes), backing_(backing), offset_(offset) {}

  std::uint64_t pos = 0;
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::uint64_t left() const { return bytes_.size() - pos; }
  const std::uint8_t* at() const { return bytes_.data() + pos; }

  // n u32 values by the vector rule.
  Expected<std::vector<std::uint32_t>, std::string> u32_vector(std::uint64_t n) {
    if (n > UINT64_MAX / 4) return Unexpected(std::string("fast tokenizer vector overflow"));
    if (pos > UINT64_MAX - 4 * n) return Unexpected(std::string("fast tokenizer offset overflow"));
    if (bytes_.size() < pos + 4 * n) return Unexpected(std::string("truncated fast tokenizer vector"));
    std::vector<std::uint32_t> out(n);
    if (n != 0) std::memcpy(out.data(), at(), 4 * n);
    pos += 4 * n;
    return out;
  }
  // n ids of the width, widened to u32.
  Expected<std::vector<std::uint32_t>, std::string> id_vector(std::uint64_t n, unsigned width) {
    if (width == 4) return u32_vector(n);
    if (width != 2) return Unexpected(std::string("invalid fast tokenizer id width"));
    if (n > UINT64_MAX / 2) return Unexpected(std::string("fast tokenizer u16 vector overflow"));
    if (pos > UINT64_MAX - 2 * n) return Unexpected(std::string("fast tokenizer offset overflow"));
    if (bytes_.size() < pos + 2 * n) return Unexpected(std::string("truncated fast tokenizer u16 vector"));
    std::vector<std::uint32_t> out(n);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = load_le<std::uint16_t>(at() + 2 * i);
    pos += 2 * n;
    return out;
  }
  bool backed() const { return backing_ != nullptr; }
  std::uint64_t window_start() const { return offset_ + pos; }
  const artifact_bytes::BackingRef& backing() const { return backing_; }

 private:
  std::span<const std::uint8_t> bytes_;
  const artifact_bytes::BackingRef& backing_;
  std::uint64_t offset_;
};

bool valid_offsets(std::span<const std::uint32_t> offsets, std::uint64_t total) {
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != total) return false;
  return std::is_sorted(offsets.begin(), offsets.end());
}

// Every target of the raw array is below S.
bool targets_below(const std::uint8_t* raw, std::uint64_t count, unsigned width, std::uint64_t limit) {
  auto scan = [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t i = begin; i < end; ++i) {
      const std::uint64_t t =
          width == 2 ? std::uint64_t{load_le<std::uint16_t>(raw + 2 * i)} : load_le<std::uint32_t>(raw + 4 * i);
      if (t >= limit) return false;
    }
    return true;
  };
  if (width == 4 && count >= kParallelTargetCheck && fork_safe::max_concurrency() >= 2) {
    return fork_safe::isolate([&] {
      return fork_safe::parallel_reduce(
          tbb::blocked_range<std::uint64_t>(0, count, kTargetCheckChunk), true,
          [&](const tbb::blocked_range<std::uint64_t>& r, bool ok) { return ok && scan(r.begin(), r.end()); },
          [](bool a, bool b) { return a && b; });
    });
  }
  return scan(0, count);
}

// Rows of a per-state section, deduplicated in the order of first use.
struct BuiltRows {
  std::vector<base::BitSet> rows;
  std::vector<std::vector<std::uint32_t>> lists;
  std::vector<std::uint32_t> ids;
};

BuiltRows dedup_section(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> items,
                        std::uint32_t terminals) {
  BuiltRows out;
  std::map<std::vector<std::uint32_t>, std::uint32_t> index;
  const std::size_t states = offsets.size() - 1;
  out.ids.reserve(states);
  for (std::size_t s = 0; s < states; ++s) {
    std::vector<std::uint32_t> row(items.begin() + offsets[s], items.begin() + offsets[s + 1]);
    auto [it, fresh] = index.try_emplace(row, static_cast<std::uint32_t>(out.rows.size()));
    if (fresh) {
      out.rows.push_back(base::BitSet::from_sparse_u32(terminals, row));
      out.lists.push_back(members_of(out.rows.back()));
    }
    out.ids.push_back(it->second);
  }
  return out;
}

Expected<std::vector<std::vector<std::uint32_t>>, std::string> read_rows(base::RecordReader& in) {
  Expected<std::uint64_t, std::string> n = in.count(8);
  if (!n) return Unexpected(std::move(n.error()));
  Expected<base::RecordReader::Nest, std::string> nest = in.nest();
  if (!nest) return Unexpected(std::move(nest.error()));
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(*n);
  for (std::uint64_t i = 0; i < *n; ++i) {
    Expected<std::vector<std::uint32_t>, std::string> row = in.u32s();
    if (!row) return Unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

bool strictly_ascending(std::span<const std::uint32_t> v) {
  return std::adjacent_find(v.begin(), v.end(), [](std::uint32_t a, std::uint32_t b) { return a >= b; }) == v.end();
}

bool all_below(std::span<const std::uint32_t> v, std::uint64_t limit) {
  return std::all_of(v.begin(), v.end(), [&](std::uint32_t x) { return x < limit; });
}

Expected<std::shared_ptr<const PackedTokenizerMetadata>, std::string> read_tkf3_metadata(
    std::span<const std::uint8_t> rest, std::uint32_t s_count, std::uint32_t n_terms) {
  base::RecordReader in(rest);
  auto fail = [](std::string e) { return Unexpected("invalid TKF3 metadata: " + std::move(e)); };
  // Finalizer rows and ids, future rows and ids, then the three epsilon lists.
  std::vector<std::vector<std::uint32_t>> rows[2];
  std::vector<std::uint32_t> ids[2], eps[3];
  for (int k = 0; k < 2; ++k) {
    auto read = read_rows(in);
    if (!read) return fail(read.error());
    rows[k] = std::move(*read);
    auto row_ids = in.u32s();
    if (!row_ids) return fail(row_ids.error());
    ids[k] = std::move(*row_ids);
  }
  for (auto& list : eps) {
    auto read = in.u32s();
    if (!read) return fail(read.error());
    list = std::move(*read);
  }
  auto* finals = &rows[0];
  auto* futures = &rows[1];
  auto* final_ids = &ids[0];
  auto* future_ids = &ids[1];
  auto* eps_states = &eps[0];
  auto* eps_offsets = &eps[1];
  auto* eps_targets = &eps[2];

  const Unexpected<std::string> invalid(std::string("invalid TKF3 packed metadata"));
  if (final_ids->size() != s_count || future_ids->size() != s_count) return invalid;
  if (eps_offsets->size() != eps_states->size() + 1 || !valid_offsets(*eps_offsets, eps_targets->size())) {
    return invalid;
  }
  if (!strictly_ascending(*eps_states) || !all_below(*eps_states, s_count)) return invalid;
  if (!all_below(*eps_targets, s_count)) return invalid;
  if (!all_below(*final_ids, finals->size()) || !all_below(*future_ids, futures->size())) return invalid;
  for (const auto* rows : {&*finals, &*futures}) {
    for (const auto& row : *rows) {
      if (!strictly_ascending(row) || !all_below(row, n_terms)) return invalid;
    }
  }
  auto meta = std::make_shared<PackedTokenizerMetadata>();
  meta->state_count = s_count;
  for (const auto& row : *finals) {
    meta->finalizer_rows.push_back(base::BitSet::from_sparse_u32(n_terms, row));
    meta->finalizer_lists.push_back(row);
  }
  for (const auto& row : *futures) meta->future_rows.push_back(base::BitSet::from_sparse_u32(n_terms, row));
  meta->finalizer_row_ids = packed_row_ids_from_u32(std::move(*final_ids), finals->size());
  meta->future_row_ids = packed_row_ids_from_u32(std::move(*future_ids), futures->size());
  meta->epsilon_states = artifact_bytes::Table<std::uint32_t>(std::move(*eps_states));
  meta->epsilon_offsets = artifact_bytes::Table<std::uint32_t>(std::move(*eps_offsets));
  meta->epsilon_targets = artifact_bytes::Table<std::uint32_t>(std::move(*eps_targets));
  return std::shared_ptr<const PackedTokenizerMetadata>(std::move(meta));
}

// The transition targets: `t` state ids of `sw` bytes, each below `s`.
Expected<PackedRuntimeTargets, std::string> read_fast_targets(WireReader& r, std::uint32_t t, unsigned sw,
                                                              std::uint32_t s) {
  if (std::uint64_t{t} > UINT64_MAX / sw) return Unexpected(std::string("fast tokenizer target vector overflow"));
  const std::uint64_t target_len = std::uint64_t{t} * sw;
  if (r.pos > UINT64_MAX - target_len) return Unexpected(std::string("fast tokenizer target offset overflow"));
  if (r.left() < target_len) return Unexpected(std::string("truncated fast tokenizer targets"));
  if (!targets_below(r.at(), t, sw, s)) return Unexpected(std::string("fast tokenizer transition target out of range"));
  PackedRuntimeTargets targets;
  if (sw == 2) {
    if (r.backed()) {
      targets = PackedRuntimeTargets(Window<std::uint16_t>{r.backing(), r.window_start(), t});
    } else {
      std::vector<std::uint16_t> v(t);
      if (t != 0) std::memcpy(v.data(), r.at(), target_len);
      targets = PackedRuntimeTargets(artifact_bytes::Table<std::uint16_t>(std::move(v)));
    }
  } else if (r.backed()) {
    targets = PackedRuntimeTargets(Window<std::uint32_t>{r.backing(), r.window_start(), t});
  } else {
    std::vector<std::uint32_t> v(t);
    if (t != 0) std::memcpy(v.data(), r.at(), target_len);
    targets = PackedRuntimeTargets(artifact_bytes::Table<std::uint32_t>(std::move(v)));
  }
  r.pos += target_len;
  return targets;
}

struct FastCounts {
  std::uint32_t n, s, t, e, f, u;  // terminals, states, transitions, epsilon, finalizer and future items
  unsigned sw, tw;                 // state-id and terminal-id widths
};

struct FastDecodeTimes {
  Clock::time_point start;
  double groups_ms, transitions_ms;
};

// The epsilon, finalizer and future sections of "TKF1" and "TKF2", each
// per-state offsets and ids; the finalizer and future lists are deduplicated
// into rows.
Expected<std::shared_ptr<const PackedTokenizerMetadata>, std::string> read_fast_section_metadata(
    WireReader& r, const FastCounts& counts_of, bool profile, const FastDecodeTimes& times) {
  const auto [n, s, t, e, f, u, sw, tw] = counts_of;
  const auto [start, groups_ms, transitions_ms] = times;
  const Clock::time_point wire_start = Clock::now();
  std::vector<std::uint32_t> sections[3][2];
  const std::uint32_t counts[3] = {e, f, u};
  const unsigned widths[3] = {sw, tw, tw};
  for (int k = 0; k < 3; ++k) {
    auto offs = r.u32_vector(std::uint64_t{s} + 1);
    if (!offs) return Unexpected(std::move(offs.error()));
    if (!valid_offsets(*offs, counts[k])) return Unexpected(std::string("invalid fast tokenizer metadata offsets"));
    auto items = r.id_vector(counts[k], widths[k]);
    if (!items) return Unexpected(std::move(items.error()));
    sections[k][0] = std::move(*offs);
    sections[k][1] = std::move(*items);
  }
  if (r.pos != r.bytes().size()) return Unexpected(std::string("trailing bytes in fast tokenizer"));
  if (!all_below(sections[0][1], s)) return Unexpected(std::string("fast tokenizer epsilon target out of range"));
  if (!all_below(sections[1][1], n) || !all_below(sections[2][1], n)) {
    return Unexpected(std::string("fast tokenizer terminal id out of range"));
  }
  const double wire_ms = ms_since(wire_start);
  const Clock::time_point build_start = Clock::now();
  BuiltRows finals = dedup_section(sections[1][0], sections[1][1], n);
  BuiltRows futures = dedup_section(sections[2][0], sections[2][1], n);
  auto meta = std::make_shared<PackedTokenizerMetadata>();
  meta->state_count = s;
  const std::size_t final_row_count = finals.rows.size(), future_row_count = futures.rows.size();
  meta->finalizer_row_ids = packed_row_ids_from_u32(std::move(finals.ids), final_row_count);
  meta->finalizer_rows = std::move(finals.rows);
  meta->finalizer_lists = std::move(finals.lists);
  meta->future_row_ids = packed_row_ids_from_u32(std::move(futures.ids), future_row_count);
  meta->future_rows = std::move(futures.rows);
  std::vector<std::uint32_t> eps_states, eps_offsets{0};
  const std::vector<std::uint32_t>& eps = sections[0][0];
  for (std::uint32_t k = 0; k < s; ++k) {
    if (eps[k] == eps[k + 1]) continue;
    eps_states.push_back(k);
    eps_offsets.push_back(eps[k + 1]);
  }
  auto count_nonempty = [&](const std::vector<std::uint32_t>& offs) {
    std::uint64_t c = 0;
    for (std::uint32_t k = 0; k < s; ++k) c += offs[k] != offs[k + 1];
    return c;
  };
  const std::uint64_t eps_rows = eps_states.size();
  meta->epsilon_states = artifact_bytes::Table<std::uint32_t>(std::move(eps_states));
  meta->epsilon_offsets = artifact_bytes::Table<std::uint32_t>(std::move(eps_offsets));
  meta->epsilon_targets = artifact_bytes::Table<std::uint32_t>(std::move(sections[0][1]));
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][tokenizer_fast_decode] states=%u transitions=%u epsilon=%u epsilon_rows=%llu "
                 "finalizers=%u finalizer_rows=%llu futures=%u future_rows=%llu dfa_groups_ms=%.3f "
                 "transitions_ms=%.3f metadata_wire_ms=%.3f metadata_build_ms=%.3f total_ms=%.3f\n",
                 s, t, e, static_cast<unsigned long long>(eps_rows), f,
                 static_cast<unsigned long long>(count_nonempty(sections[1][0])), u,
                 static_cast<unsigned long long>(count_nonempty(sections[2][0])), groups_ms, transitions_ms, wire_ms,
                 ms_since(build_start), ms_since(start));
  }
  return std::shared_ptr<const PackedTokenizerMetadata>(std::move(meta));
}

}  // namespace

Expected<Tokenizer, std::string> from_fast_bytes_impl(std::span<const std::uint8_t> bytes,
                                                      const artifact_bytes::BackingRef& backing, std::uint64_t offset) {
  const bool profile = TokenizerSettings::read().profile_serialization;
  const Clock::time_point start = Clock::now();
  if (bytes.size() < 4) return Unexpected(std::string("invalid fast tokenizer header"));
  const std::string magic(reinterpret_cast<const char*>(bytes.data()), 4);
  if (magic == "TKS3") return from_huge_bytes(bytes, backing, offset);
  if (magic == "TKP1") return from_packed_bytes(bytes.subspan(4));
  if (magic == "TKS2") return from_segment_bytes(bytes);
  const bool v1 = magic == "TKF1", v3 = magic == "TKF3";
  if ((!v1 && !v3 && magic != "TKF2") || bytes.size() < 28) {
    return Unexpected(std::string("invalid fast tokenizer header"));
  }
  const auto [n, s, t, e, f, u] = tokenizer_wire_counts(bytes);
  WireReader r(bytes, backing, offset);
  r.pos = 28;
  if (s == 0) return Unexpected(std::string("fast tokenizer has no states"));
  unsigned sw = 4, tw = 4;
  std::uint8_t flags = 0;
  if (!v1) {
    static constexpr const char* kMissing[4] = {
        "truncated fast tokenizer state-id width", "truncated fast tokenizer terminal-id width",
        "truncated fast tokenizer flags", "truncated fast tokenizer reserved byte"};
    for (int k = 0; k < 4; ++k) {
      if (bytes.size() <= 28u + k) return Unexpected(std::string(kMissing[k]));
    }
    sw = bytes[28];
    tw = bytes[29];
    flags = bytes[30];
    const std::uint8_t reserved = bytes[31];
    const bool widths = (sw == 2 || sw == 4) && (tw == 2 || tw == 4);
    if (!widths || reserved != 0 || flags > (v3 ? 1 : 0)) {
      return Unexpected(std::string("invalid fast tokenizer id widths or flags"));
    }
    if (s > 65536 && sw == 2) return Unexpected(std::string("fast tokenizer u16 state ids cannot address all states"));
    if (n > 65536 && tw == 2) {
      return Unexpected(std::string("fast tokenizer u16 terminal ids cannot address all terminals"));
    }
    r.pos = kHeaderLen;
  }

  // Terminal byte sets; room is reserved only once the input holds them all.
  if (r.left() / 32 < n) return Unexpected(std::string("truncated fast tokenizer groups"));
  std::vector<base::U8Set> groups;
  groups.reserve(n);
  for (std::uint32_t g = 0; g < n; ++g) {
    groups.push_back(terminal_byte_set_from_bytes(r.at()));
    r.pos += 32;
  }
  const double groups_ms = ms_since(start);

  Expected<std::vector<std::uint32_t>, std::string> offsets = r.u32_vector(std::uint64_t{s} + 1);
  if (!offsets) return Unexpected(std::move(offsets.error()));
  if (!valid_offsets(*offsets, t)) return Unexpected(std::string("invalid fast tokenizer transition offsets"));
  if (r.left() < t) return Unexpected(std::string("truncated fast tokenizer transition bytes"));
  const std::uint8_t* trans_bytes = r.at();
  for (std::uint32_t k = 0; k < s; ++k) {
    const std::uint32_t a = (*offsets)[k], b = (*offsets)[k + 1];
    for (std::uint32_t i = a + 1; i < b; ++i) {
      if (trans_bytes[i - 1] >= trans_bytes[i]) {
        return Unexpected(std::string("fast tokenizer transition bytes are not ascending"));
      }
    }
  }
  PackedRuntimeBytes packed_bytes =
      r.backed() ? PackedRuntimeBytes(Window<std::uint8_t>{r.backing(), r.window_start(), t})
                 : PackedRuntimeBytes(artifact_bytes::Table<std::uint8_t>(std::vector<std::uint8_t>(trans_bytes, trans_bytes + t)));
  r.pos += t;
  Expected<PackedRuntimeTargets, std::string> targets = read_fast_targets(r, t, sw, s);
  if (!targets) return Unexpected(std::move(targets.error()));
  const double transitions_ms = ms_since(start) - groups_ms;

  std::shared_ptr<const PackedTokenizerMetadata> metadata;
  if (v3) {
    const Clock::time_point meta_start = Clock::now();
    auto read = read_tkf3_metadata(bytes.subspan(r.pos), s, n);
    if (!read) return Unexpected(std::move(read.error()));
    metadata = std::move(*read);
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][tokenizer_tkf3_decode] states=%u transitions=%u final_rows=%zu future_rows=%zu "
                   "metadata_ms=%.3f total_ms=%.3f\n",
                   s, t, metadata->finalizer_rows.size(), metadata->future_rows.size(), ms_since(meta_start),
                   ms_since(start));
    }
  } else {
    Expected<std::shared_ptr<const PackedTokenizerMetadata>, std::string> read = read_fast_section_metadata(
        r, FastCounts{n, s, t, e, f, u, sw, tw}, profile, FastDecodeTimes{start, groups_ms, transitions_ms});
    if (!read) return Unexpected(std::move(read.error()));
    metadata = std::move(*read);
  }

  std::vector<DFAState> states(1);
  states[0].finalizers = base::BitSet(n);
  states[0].possible_future_group_ids = base::BitSet(n);
  Tokenizer tokenizer = Tokenizer::from_parts(DFA::from_parts(std::move(states), std::move(groups)), n, nullptr);
  tokenizer.set_packed_runtime_transitions(std::make_shared<const PackedRuntimeTransitions>(
      artifact_bytes::Table<std::uint32_t>(std::move(*offsets)), std::move(packed_bytes), std::move(*targets)));
  tokenizer.set_packed_runtime_metadata(std::move(metadata));
  if (v3 && (flags & 1) != 0) tokenizer.preset_scalar_deterministic_dispatch(true);
  return tokenizer;
}

Expected<Tokenizer, std::string> from_fast_bytes(std::span<const std::uint8_t> bytes) {
  return from_fast_bytes_impl(bytes, nullptr, 0);
}

Expected<Tokenizer, std::string> from_fast_bytes_backed(std::span<const std::uint8_t> bytes,
                                                        artifact_bytes::BackingRef backing, std::uint64_t offset) {
  if (offset > UINT64_MAX - bytes.size()) return Unexpected(std::string("fast tokenizer backing range overflow"));
  if (backing == nullptr || backing->size() < offset + bytes.size()) {
    return Unexpected(std::string("fast tokenizer section is outside artifact backing"));
  }
  if (bytes.data() != backing->data() + offset) {
    return Unexpected(std::string("fast tokenizer section does not match artifact backing"));
  }
  return from_fast_bytes_impl(bytes, backing, offset);
}

}  // namespace quenlor::lexer
