// The packed tokenizer artifact and the "TKP1" wire; see packed_artifact.h.
//
// Record, in order: terminal count T, state count S, the T group byte sets,
// the distinct byte rows, S byte-row ids, target-row offsets and bytes, then
// epsilon, finalizer and future offsets and lists, then a segment list that
// this writer leaves empty. A target row is a mode byte and one LEB128 item
// per transition byte; the delta mode codes zigzag differences from the
// previous target and is chosen only when strictly shorter.
#include "quenlor/lexer/tokenizer/packed_artifact.h"

#include <chrono>
#include <cstring>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "quenlor/artifact_bytes/varint.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"
#include "quenlor/lexer/tokenizer/segment_record.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint64_t kPackedCountMax = std::numeric_limits<std::uint32_t>::max();

using artifact_bytes::put_var;
using artifact_bytes::unzigzag;
using artifact_bytes::zigzag;

// One LEB128 value of at most `max_bytes` bytes, the last of which may hold
// at most `last_max`.
enum class Leb { Ok, Truncated, Overflow };
Leb get_leb(std::span<const std::uint8_t> row, std::size_t& pos, unsigned max_bytes, std::uint8_t last_max,
            std::uint64_t& value) {
  value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos >= row.size()) return Leb::Truncated;
    const std::uint8_t b = row[pos++];
    if (i + 1 == max_bytes && b > last_max) return Leb::Overflow;
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return Leb::Ok;
  }
  return Leb::Overflow;
}

}  // namespace

void encode_targets(std::span<const std::uint32_t> targets, std::vector<std::uint8_t>& out) {
  const auto [plain, delta] = artifact_bytes::var_sequence_sizes(targets);
  const bool use_delta = !targets.empty() && delta < plain;
  out.push_back(use_delta ? 1 : 0);
  std::int64_t prev = 0;
  for (std::uint32_t t : targets) {
    if (use_delta) {
      put_var(out, zigzag(std::int64_t{t} - prev));
      prev = t;
    } else {
      put_var(out, t);
    }
  }
}

Expected<void, std::string> decode_targets_into(std::span<const std::uint8_t> row, std::uint64_t count,
                                                std::uint64_t bound, std::vector<std::uint32_t>& out) {
  if (row.empty()) return Unexpected(std::string("missing packed tokenizer target mode"));
  const std::uint8_t mode = row[0];
  if (mode > 1) return Unexpected(std::string("invalid packed tokenizer target mode"));
  const std::size_t first = out.size();
  std::size_t pos = 1;
  std::int64_t prev = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint64_t v = 0;
    if (mode == 0) {
      const Leb r = get_leb(row, pos, 5, 15, v);
      if (r == Leb::Truncated) return Unexpected(std::string("truncated packed tokenizer target"));
      if (r == Leb::Overflow) return Unexpected(std::string("overflowing packed tokenizer target"));
      out.push_back(static_cast<std::uint32_t>(v));
    } else {
      const Leb r = get_leb(row, pos, 10, 1, v);
      if (r == Leb::Truncated) return Unexpected(std::string("truncated packed tokenizer target delta"));
      if (r == Leb::Overflow) return Unexpected(std::string("overflowing packed tokenizer target delta"));
      std::int64_t sum;
      if (__builtin_add_overflow(prev, unzigzag(v), &sum)) {
        return Unexpected(std::string("overflowing packed tokenizer target"));
      }
      if (sum < 0 || sum > static_cast<std::int64_t>(kPackedCountMax)) {
        return Unexpected(std::string("invalid packed tokenizer target"));
      }
      prev = sum;
      out.push_back(static_cast<std::uint32_t>(sum));
    }
  }
  if (pos != row.size()) return Unexpected(std::string("trailing bytes in packed tokenizer target row"));
  for (std::size_t i = first; i < out.size(); ++i) {
    if (out[i] >= bound) return Unexpected(std::string("packed tokenizer transition target is out of range"));
  }
  return {};
}

Expected<TokenizerRecordHead, std::string> read_tokenizer_record_head(base::RecordReader& in) {
  auto t = in.u32();
  if (!t) return Unexpected(std::move(t.error()));
  auto s = in.u32();
  if (!s) return Unexpected(std::move(s.error()));
  auto groups = base::U8Set::read_records(in);
  if (!groups) return Unexpected(std::move(groups.error()));
  return TokenizerRecordHead{*t, *s, std::move(*groups)};
}

Expected<void, std::string> check_group_count(const TokenizerRecordHead& head, std::string_view what) {
  if (head.groups.size() == head.terminals) return {};
  return Unexpected(std::string(what) + " has " + std::to_string(head.groups.size()) + " group byte sets for " +
                    std::to_string(head.terminals) + " terminals");
}

Expected<void, std::string> validate_offsets(std::span<const std::uint32_t> offsets, std::uint64_t n,
                                             std::uint64_t end, std::string_view label) {
  const std::uint64_t want = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
  const std::string name(label);
  if (offsets.size() != want) {
    return Unexpected(name + " offsets have length " + std::to_string(offsets.size()) + ", expected " +
                      std::to_string(want));
  }
  if (offsets.front() != 0) return Unexpected(name + " offsets do not start at zero");
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return Unexpected(name + " offsets are not monotonic");
  }
  if (offsets.back() != end) {
    return Unexpected(name + " offsets end at Some(" + std::to_string(offsets.back()) + "), expected " +
                      std::to_string(end));
  }
  return {};
}

// The "TRW1" raw form of a DFA's transitions (magic, S, transition count,
// 0, S saturating running totals, then byte and u32 target per transition),
// which the packed form is measured against; built only for its profile
// line and dropped.
std::vector<std::uint8_t> raw_candidate(const DFA& dfa, std::uint64_t& transitions) {
  transitions = 0;
  for (const DFAState& state : dfa.states()) transitions += state.transitions.size();
  const auto sat = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); };
  std::vector<std::uint8_t> out;
  out.reserve(16 + 4 * dfa.num_states() + 5 * transitions);
  base::RecordWriter w(out);
  for (const char c : {'T', 'R', 'W', '1'}) w.u8(static_cast<std::uint8_t>(c));
  w.u32(sat(dfa.num_states()));
  w.u32(sat(transitions));
  w.u32(0);
  std::uint64_t running = 0;
  for (const DFAState& state : dfa.states()) {
    running += state.transitions.size();
    w.u32(sat(running));
  }
  for (const DFAState& state : dfa.states()) {
    for (const CharTransition& t : state.transitions) {
      w.u8(t.byte);
      w.u32(t.target);
    }
  }
  return out;
}

Expected<std::uint32_t, std::string> offset_u32(std::uint64_t count, std::string_view label) {
  if (count > kPackedCountMax) return Unexpected(std::string(label) + " count exceeds u32");
  return static_cast<std::uint32_t>(count);
}

namespace packed_artifact_serde {

Expected<bool, std::string> serialize(const Tokenizer& tokenizer, std::vector<std::uint8_t>& out) {
  using Clock = std::chrono::steady_clock;
  const TokenizerSettings settings = TokenizerSettings::read();
  const bool profile = settings.profile_serialization;
  const Clock::time_point start = Clock::now();
  const WrittenDfa written = written_dfa(tokenizer);
  const DFA& dfa = written.get();
  const std::uint64_t s = dfa.num_states();
  if (settings.profile_tokenizer_raw) {
    const Clock::time_point raw_start = Clock::now();
    std::uint64_t transitions = 0;
    const std::size_t bytes = raw_candidate(dfa, transitions).size();
    diag::line("[quenlor/profile][tokenizer_raw_candidate] states=%llu transitions=%llu bytes=%zu ms=%.3f",
               static_cast<unsigned long long>(s), static_cast<unsigned long long>(transitions), bytes,
               ms_since(raw_start));
  }
  if (s > kPackedCountMax) return Unexpected(std::string("tokenizer state count exceeds u32"));
  std::vector<std::string> rows;
  absl::flat_hash_map<std::string, std::uint32_t> row_index;
  std::vector<std::uint32_t> row_ids, target_offsets{0}, eps_offsets{0}, eps, fin_offsets{0}, fin, fut_offsets{0},
      fut;
  std::vector<std::uint8_t> targets;
  row_ids.reserve(s);
  std::vector<std::uint32_t> state_targets;
  for (const DFAState& state : dfa.states()) {
    std::string row;
    state_targets.clear();
    for (const CharTransition& t : state.transitions) {
      row.push_back(static_cast<char>(t.byte));
      state_targets.push_back(t.target);
    }
    auto [it, fresh] = row_index.try_emplace(row, static_cast<std::uint32_t>(rows.size()));
    if (fresh) {
      if (rows.size() > kPackedCountMax) return Unexpected(std::string("tokenizer byte row count exceeds u32"));
      rows.push_back(std::move(row));
    }
    row_ids.push_back(it->second);
    encode_targets(state_targets, targets);
    auto at = offset_u32(targets.size(), "tokenizer target byte");
    if (!at) return Unexpected(std::move(at.error()));
    target_offsets.push_back(*at);
    eps.insert(eps.end(), state.epsilon_targets.begin(), state.epsilon_targets.end());
    auto e = offset_u32(eps.size(), "tokenizer epsilon transition");
    if (!e) return Unexpected(std::move(e.error()));
    eps_offsets.push_back(*e);
    for (std::uint64_t t : state.finalizers.iter()) fin.push_back(static_cast<std::uint32_t>(t));
    auto f = offset_u32(fin.size(), "tokenizer finalizer");
    if (!f) return Unexpected(std::move(f.error()));
    fin_offsets.push_back(*f);
    for (std::uint64_t t : state.possible_future_group_ids.iter()) fut.push_back(static_cast<std::uint32_t>(t));
    auto u = offset_u32(fut.size(), "tokenizer future");
    if (!u) return Unexpected(std::move(u.error()));
    fut_offsets.push_back(*u);
  }
  base::RecordWriter w(out);
  w.u32(tokenizer.num_terminals());
  w.u32(static_cast<std::uint32_t>(s));
  base::U8Set::write_records(dfa.group_id_to_u8set(), w);
  w.u64(rows.size());
  for (const std::string& row : rows) {
    w.u64(row.size());
    for (char b : row) w.u8(static_cast<std::uint8_t>(b));
  }
  w.u32s(row_ids);
  w.u32s(target_offsets);
  w.u64(targets.size());
  out.insert(out.end(), targets.begin(), targets.end());
  w.u32s(eps_offsets);
  w.u32s(eps);
  w.u32s(fin_offsets);
  w.u32s(fin);
  w.u32s(fut_offsets);
  w.u32s(fut);
  w.u64(0);  // segments travel as ordinary rows
  if (profile) {
    diag::line("[quenlor/profile][tokenizer_encode] states=%llu transition_rows=%zu target_bytes=%zu ms=%.3f",
               static_cast<unsigned long long>(s), rows.size(), targets.size(), ms_since(start));
  }
  return true;
}

Expected<Tokenizer, std::string> deserialize(base::RecordReader& in) {
  using Clock = std::chrono::steady_clock;
  const bool profile = TokenizerSettings::read().profile_serialization;
  const Clock::time_point start = Clock::now();
  auto head = read_tokenizer_record_head(in);
  if (!head) return Unexpected(std::move(head.error()));
  const std::uint32_t t = head->terminals, s = head->states;
  auto read_rows = read_byte_lists(in);
  if (!read_rows) return Unexpected(std::move(read_rows.error()));
  const std::vector<std::vector<std::uint8_t>> rows = std::move(*read_rows);
  std::vector<std::uint32_t> lists[9];  // row ids, target offsets, then three (offsets, items) pairs
  std::vector<std::uint8_t> targets;
  for (int k = 0; k < 9; ++k) {
    if (k == 2) {
      auto read = in.u8s();
      if (!read) return Unexpected(std::move(read.error()));
      targets = std::move(*read);
      continue;
    }
    auto read = in.u32s();
    if (!read) return Unexpected(std::move(read.error()));
    lists[k] = std::move(*read);
  }
  auto segments = read_compressed_segment_list(in);
  if (!segments) return Unexpected(std::move(segments.error()));
  const double artifact_ms = ms_since(start);
  const std::vector<std::uint32_t>& row_ids = lists[0];
  const std::vector<std::uint32_t>& target_offsets = lists[1];
  const std::vector<std::uint32_t>& eps_offsets = lists[3];
  const std::vector<std::uint32_t>& eps = lists[4];
  const std::vector<std::uint32_t>& fin_offsets = lists[5];
  const std::vector<std::uint32_t>& fin = lists[6];
  const std::vector<std::uint32_t>& fut_offsets = lists[7];
  const std::vector<std::uint32_t>& fut = lists[8];

  if (auto ok = check_group_count(*head, "packed tokenizer"); !ok) return Unexpected(std::move(ok.error()));
  if (row_ids.size() != s) return Unexpected(std::string("packed tokenizer byte-row id count differs from state count"));
  struct Cut {
    const std::vector<std::uint32_t>* offsets;
    std::uint64_t end;
    const char* label;
  };
  for (const Cut& c : {Cut{&target_offsets, targets.size(), "transition target"}, Cut{&eps_offsets, eps.size(), "epsilon"},
                       Cut{&fin_offsets, fin.size(), "finalizer"}, Cut{&fut_offsets, fut.size(), "future"}}) {
    auto valid = validate_offsets(*c.offsets, s, c.end, c.label);
    if (!valid) return Unexpected(std::move(valid.error()));
  }
  for (std::uint32_t e : eps) {
    if (e >= s) return Unexpected(std::string("packed tokenizer epsilon target is out of range"));
  }
  for (const auto* list : {&fin, &fut}) {
    for (std::uint32_t id : *list) {
      if (id >= t) return Unexpected(std::string("packed tokenizer terminal is out of range"));
    }
  }
  for (const auto& row : rows) {
    for (std::size_t i = 1; i < row.size(); ++i) {
      if (row[i - 1] >= row[i]) return Unexpected(std::string("packed tokenizer byte row is not sorted unique"));
    }
  }
  const Clock::time_point transitions_start = Clock::now();
  std::uint64_t total = 0;
  for (std::uint32_t id : row_ids) {
    if (id >= rows.size()) return Unexpected(std::string("packed tokenizer byte-row id is out of range"));
    if (__builtin_add_overflow(total, rows[id].size(), &total)) {
      return Unexpected(std::string("packed tokenizer target count overflow"));
    }
  }
  double transitions_ms = ms_since(transitions_start);
  auto ranges = validate_segment_ranges(*segments, s);
  if (!ranges) return Unexpected(std::move(ranges.error()));
  auto segment_rows = validate_segment_rows(*segments);
  if (!segment_rows) return Unexpected(std::move(segment_rows.error()));
  const Clock::time_point runtime_start = Clock::now();

  std::vector<std::uint32_t> byte_offsets;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> decoded;
  byte_offsets.reserve(std::size_t{s} + 1);
  bytes.reserve(total);
  decoded.reserve(total);
  byte_offsets.push_back(0);
  for (std::uint32_t i = 0; i < s; ++i) {
    const std::vector<std::uint8_t>& row = rows[row_ids[i]];
    bytes.insert(bytes.end(), row.begin(), row.end());
    if (bytes.size() > kPackedCountMax) return Unexpected(std::string("packed tokenizer runtime byte count exceeds u32"));
    byte_offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
    const std::span<const std::uint8_t> cut(targets.data() + target_offsets[i], target_offsets[i + 1] - target_offsets[i]);
    auto ok = decode_targets_into(cut, row.size(), s, decoded);
    if (!ok) return Unexpected(std::move(ok.error()));
    if (decoded.size() > kPackedCountMax) return Unexpected(std::string("packed tokenizer runtime target count exceeds u32"));
  }
  transitions_ms += ms_since(runtime_start);
  const Clock::time_point dfa_start = Clock::now();
  DFA dfa = DFA::new_from_sparse_metadata(std::move(head->groups), eps_offsets, eps, fin_offsets, fin, fut_offsets, fut);
  Tokenizer tokenizer = Tokenizer::from_parts(std::move(dfa), t, nullptr);
  tokenizer.set_packed_runtime_transitions(std::make_shared<const PackedRuntimeTransitions>(
      artifact_bytes::Table<std::uint32_t>(std::move(byte_offsets)),
      PackedRuntimeBytes(artifact_bytes::Table<std::uint8_t>(std::move(bytes))),
      PackedRuntimeTargets(artifact_bytes::Table<std::uint32_t>(std::move(decoded)))));
  tokenizer.set_compressed_transition_segments(std::move(*segments));
  if (profile) {
    diag::line("[quenlor/profile][tokenizer_decode] states=%u artifact_ms=%.3f transitions_ms=%.3f dfa_ms=%.3f "
               "total_ms=%.3f",
               s, artifact_ms, transitions_ms, ms_since(dfa_start), ms_since(start));
  }
  return tokenizer;
}

}  // namespace packed_artifact_serde

Expected<std::vector<std::uint8_t>, std::string> to_packed_bytes(const Tokenizer& tokenizer) {
  std::vector<std::uint8_t> out{'T', 'K', 'P', '1'};
  auto written = packed_artifact_serde::serialize(tokenizer, out);
  if (!written) return Unexpected(std::move(written.error()));
  return out;
}

Expected<Tokenizer, std::string> from_packed_bytes(std::span<const std::uint8_t> body) {
  base::RecordReader in(body);
  return packed_artifact_serde::deserialize(in);
}

}  // namespace quenlor::lexer
