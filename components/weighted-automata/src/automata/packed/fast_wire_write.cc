// Fast wire writers of the runtime DWA: choosing the form, exact lengths,
// the direct writers of "DWF8" and "DWF7" and the "DWF2" fallback.
//
// A form is chosen from what the automaton holds: its owned narrow store as
// "DWF8"; large automata kept as u16 range pairs as "DWF7", whose pools are
// the in-memory records byte for byte; "DWF5"/"DWF6" when every value fits
// the narrow widths (fast_wire_narrow.cc); otherwise "DWF2", token sets as
// LEB128 chunk records and everything else 32 bits wide. Every buffer is
// sized exactly before the first byte is written; bulk sections are queued
// as copy jobs and run together, on the pool when it has two threads. A
// backed automaton is written by copying its section.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "automata/packed/fast_wire_encode.h"
#include "automata/switches.h"
#include "oneapi/tbb/parallel_for.h"
#include "quenlor/artifact_bytes/varint.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::weighted_automata {

static_assert(sizeof(PackedRuntimeWeight) == 12 && sizeof(PackedRuntimeRow) == 12 && sizeof(PackedRuntimeState) == 8 &&
              sizeof(PackedRuntimeTokenSetSpan) == 12 && sizeof(std::array<std::uint32_t, 2>) == 8);

namespace fast_wire {

std::optional<std::vector<std::uint8_t>> encode_token_set_chunk(const PackedRuntimeDwa& dwa, std::uint32_t first,
                                                            std::uint32_t end, bool strict) {
  std::vector<std::uint8_t> body;
  artifact_bytes::put_var_u32(body, end - first);
  for (std::uint32_t id = first; id < end; ++id) {
    auto view = dwa.token_set(id);
    if (!view) {
      QUENLOR_INVARIANT(!strict, "packed runtime token-set id is valid");
      return std::nullopt;
    }
    std::uint64_t count = 0;
    view->for_each_range([&](std::uint32_t, std::uint32_t) { ++count; });
    if (count > 0xFFFFFFFFu) {
      QUENLOR_INVARIANT(!strict, "packed runtime token set range count fits u32");
      return std::nullopt;
    }
    artifact_bytes::put_var_u32(body, static_cast<std::uint32_t>(count));
    std::uint64_t next = 0;
    view->for_each_range([&](std::uint32_t s, std::uint32_t e) {
      artifact_bytes::put_var_u32(body, static_cast<std::uint32_t>(s - next));
      artifact_bytes::put_var_u32(body, e - s);
      next = std::uint64_t{e} + 1;
    });
  }
  body.shrink_to_fit();
  return body;
}

std::optional<std::vector<std::vector<std::uint8_t>>> encode_token_chunks(const PackedRuntimeDwa& dwa,
                                                                          std::size_t sets, bool strict) {
  const std::uint32_t chunks = chunk_count(sets);
  std::vector<std::optional<std::vector<std::uint8_t>>> built(chunks);
  auto one = [&](std::uint32_t c) {
    const std::size_t first = std::size_t{c} * kTokenSetChunkSize;
    const std::size_t end = std::min(sets, first + kTokenSetChunkSize);
    built[c] = encode_token_set_chunk(dwa, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end), strict);
  };
  if (chunks >= kParallelChunksFrom && pool_is_parallel()) {
    fork_safe::parallel_for(std::uint32_t{0}, chunks, one);
  } else {
    for (std::uint32_t c = 0; c < chunks; ++c) {
      one(c);
      if (!built[c]) return std::nullopt;
    }
  }
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(chunks);
  for (auto& b : built) {
    if (!b) return std::nullopt;
    out.push_back(std::move(*b));
  }
  return out;
}

void run_copy_job(const CopyJob& job) {
  if (job.len != 0) std::memcpy(job.dest, job.src, job.len);
}

void run_copy_jobs(absl::Span<const CopyJob> jobs) {
  if (jobs.size() >= 2 && pool_is_parallel()) {
    fork_safe::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t i) { run_copy_job(jobs[i]); });
    return;
  }
  for (const CopyJob& j : jobs) run_copy_job(j);
}

}  // namespace fast_wire

namespace wire_writer {

using Clock = std::chrono::steady_clock;
using namespace fast_wire;

constexpr std::size_t kDwf7JobBytes = std::size_t{1} << 20;
constexpr std::size_t kDwf8SplitBytes = std::size_t{4} << 20;

std::size_t total_geometry_ranges(const PackedRuntimeDwa& p) {
  std::size_t q = 0;
  for (const auto& g : p.geometries) q = sat_add(q, g.size());
  return q;
}

// Rows read from pooled "DWP6" rows name their label, target and weight-id
// sequences apart, so the three pools can hold different numbers of spans,
// while the wire's readers take one span count for all three. The shorter
// lists are written padded with empty spans that no row names.
std::size_t wire_span_count(const PackedRuntimeDwa& p) {
  return std::max({p.label_pool.spans.size(), p.target_pool.spans.size(), p.weight_id_pool.spans.size()});
}

// The eleven 32-bit sections that close "DWF2", "DWF3" and "DWF7".
std::size_t wide_tail_len(const PackedRuntimeDwa& p) {
  std::size_t n = 4 * 11;
  n = sat_add(n, sat_mul(4, p.geometries.size()));
  n = sat_add(n, sat_mul(8, total_geometry_ranges(p)));
  n = sat_add(n, sat_mul(12, p.weights.size()));
  n = sat_add(n, sat_mul(4, p.weight_token_ids.size()));
  n = sat_add(n, sat_mul(4, p.label_pool.values.size()));
  n = sat_add(n, sat_mul(4, p.target_pool.values.size()));
  n = sat_add(n, sat_mul(4, p.weight_id_pool.values.size()));
  n = sat_add(n, sat_mul(24, wire_span_count(p)));
  n = sat_add(n, sat_mul(12, p.rows.size()));
  n = sat_add(n, sat_mul(8, p.states.size()));
  return n;
}

std::size_t u16_pair_count(const PackedRuntimeDwa& p) {
  return p.flat_token_ranges_u16 ? p.flat_token_ranges_u16->size() / 2 : 0;
}

bool prefers_runtime_shaped(const PackedRuntimeDwa& p) {
  return !p.backed && p.flat_token_ranges_u16 && p.flat_token_spans &&
         (p.states.size() > 19999 || u16_pair_count(p) > 262143);
}

bool runtime_shaped_eligible(const PackedRuntimeDwa& p) {
  if (!prefers_runtime_shaped(p)) return false;
  const std::size_t spans = p.flat_token_spans->size();
  if (p.owned_narrow) return spans == p.owned_narrow->token_spans.size();
  if (p.materialized_token_sets) return spans == p.materialized_token_sets->size();
  return true;
}

bool owned_narrow_eligible(const PackedRuntimeDwa& p) {
  return !p.backed && p.owned_narrow &&
         p.owned_narrow->token_spans.size() == p.owned_narrow->token_range_overflow_starts.size();
}

// Writes fields front to back into a buffer of known length.
class SliceWriter {
 public:
  explicit SliceWriter(absl::Span<std::uint8_t> out) : out_(out) {}
  void le(std::uint32_t v, int bytes) {
    store_le_bytes(out_.data() + at_, v, bytes);
    at_ += bytes;
  }
  void u32(std::size_t v) { le(static_cast<std::uint32_t>(v), 4); }
  void magic(const char* m) {
    std::memcpy(out_.data() + at_, m, 4);
    at_ += 4;
  }
  // Reserves `len` bytes for a copy job from `src`.
  void queue(std::vector<CopyJob>& jobs, const void* src, std::size_t len, std::size_t piece) {
    const auto* s = static_cast<const std::uint8_t*>(src);
    for (std::size_t done = 0; done < len;) {
      const std::size_t n = std::min(piece, len - done);
      jobs.push_back({out_.data() + at_ + done, s + done, n});
      done += n;
    }
    at_ += len;
  }
  std::size_t at() const { return at_; }

 private:
  absl::Span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

// Appends the wide tail; the three phase times go to the profile line.
struct TailTimes {
  double geometry_weight_ms = 0, pools_ms = 0, rows_states_ms = 0;
};
template <typename T>
void append_table_section(std::vector<std::uint8_t>& out, const SharedTable<T>& table) {
  append_le_bytes(out, static_cast<std::uint32_t>(table.size()), 4);
  append_raw(out, table.data(), table.byte_size());
}
void append_span_section(std::vector<std::uint8_t>& out, const SharedTable<std::array<std::uint32_t, 2>>& spans,
                         std::size_t count) {
  append_le_bytes(out, static_cast<std::uint32_t>(count), 4);
  append_raw(out, spans.data(), spans.byte_size());
  out.resize(out.size() + (count - spans.size()) * 8, 0);
}
TailTimes append_wide_tail(const PackedRuntimeDwa& p, std::vector<std::uint8_t>& out) {
  TailTimes t;
  auto clock = Clock::now();
  append_le_bytes(out, static_cast<std::uint32_t>(p.geometries.size()), 4);
  for (const auto& g : p.geometries) {
    append_le_bytes(out, static_cast<std::uint32_t>(g.size()), 4);
    append_raw(out, g.data(), g.size() * 8);
  }
  append_table_section(out, p.weights);
  append_table_section(out, p.weight_token_ids);
  t.geometry_weight_ms = ms_since(clock);
  clock = Clock::now();
  const std::size_t spans = wire_span_count(p);
  append_table_section(out, p.label_pool.values);
  append_span_section(out, p.label_pool.spans, spans);
  append_table_section(out, p.target_pool.values);
  append_span_section(out, p.target_pool.spans, spans);
  append_table_section(out, p.weight_id_pool.values);
  append_span_section(out, p.weight_id_pool.spans, spans);
  t.pools_ms = ms_since(clock);
  clock = Clock::now();
  append_table_section(out, p.rows);
  append_table_section(out, p.states);
  t.rows_states_ms = ms_since(clock);
  return t;
}

// Maxima for the layout profile line; a maximum over nothing is 0.
struct TokenTotals {
  std::size_t ranges = 0;
  std::uint32_t max = 0;
};
TokenTotals token_totals(const PackedRuntimeDwa& p) {
  TokenTotals t;
  auto see = [&](std::uint32_t end) {
    ++t.ranges;
    t.max = std::max(t.max, end);
  };
  if (p.materialized_token_sets) {
    for (const auto& s : *p.materialized_token_sets) {
      if (s == nullptr) continue;
      for (const weight::U32Range& r : s->ranges()) see(r.end);
    }
  } else if (p.flat_token_ranges) {
    for (const RangeU32& r : *p.flat_token_ranges) see(r[1]);
  } else {
    for (const PackedRuntimeTokenSetChunk& c : p.token_set_chunks) {
      for (const RangeU32& r : c.ranges) see(r[1]);
    }
  }
  return t;
}

std::uint32_t geometry_max(const PackedRuntimeDwa& p) {
  std::uint32_t m = 0;
  for (const auto& g : p.geometries) {
    for (const auto& r : g) m = std::max({m, r[0], r[1]});
  }
  return m;
}

template <typename T>
T table_max(const SharedTable<T>& t) {
  T m = 0;
  for (const T& v : t) m = std::max(m, v);
  return m;
}

struct SpanMaxima {
  std::uint32_t start = 0, len = 0;
};
SpanMaxima span_maxima(const SharedTable<std::array<std::uint32_t, 2>>& spans) {
  SpanMaxima m;
  for (const auto& s : spans) {
    m.start = std::max(m.start, s[0]);
    m.len = std::max(m.len, s[1]);
  }
  return m;
}

void print_layout_line(const PackedRuntimeDwa& p) {
  const TokenTotals tokens = token_totals(p);
  std::int32_t label_min = 0, label_max = 0;
  for (std::size_t i = 0; i < p.label_pool.values.size(); ++i) {
    const std::int32_t l = p.label_pool.values[i];
    label_min = i == 0 ? l : std::min(label_min, l);
    label_max = i == 0 ? l : std::max(label_max, l);
  }
  std::uint32_t row_field_max = 0, state_row_max = 0, state_final_max = 0;
  for (const PackedRuntimeRow& r : p.rows) row_field_max = std::max({row_field_max, r.labels, r.targets, r.weights});
  for (const PackedRuntimeState& s : p.states) {
    state_row_max = std::max(state_row_max, s.row);
    if (s.final_weight != kNoFinalWeight) state_final_max = std::max(state_final_max, s.final_weight);
  }
  const SpanMaxima ls = span_maxima(p.label_pool.spans), ts = span_maxima(p.target_pool.spans),
                   ws = span_maxima(p.weight_id_pool.spans);
  std::fprintf(stderr,
               "[quenlor/profile][packed_runtime_dwa_layout] token_sets=%zu token_ranges=%zu token_max=%u "
               "geometries=%zu geometry_ranges=%zu geometry_max=%u weights=%zu weight_token_ids=%zu "
               "weight_token_id_max=%u label_values=%zu label_min=%d label_max=%d label_spans=%zu "
               "label_span_start_max=%u label_span_len_max=%u target_values=%zu target_max=%u target_spans=%zu "
               "target_span_start_max=%u target_span_len_max=%u weight_values=%zu weight_value_max=%u "
               "weight_spans=%zu weight_span_start_max=%u weight_span_len_max=%u rows=%zu row_field_max=%u "
               "states=%zu state_row_max=%u state_final_max=%u\n",
               p.token_set_count(), tokens.ranges, tokens.max, p.geometries.size(), total_geometry_ranges(p),
               geometry_max(p), p.weights.size(), p.weight_token_ids.size(), table_max(p.weight_token_ids),
               p.label_pool.values.size(), label_min, label_max, p.label_pool.spans.size(), ls.start, ls.len,
               p.target_pool.values.size(), table_max(p.target_pool.values), p.target_pool.spans.size(), ts.start,
               ts.len, p.weight_id_pool.values.size(), table_max(p.weight_id_pool.values),
               p.weight_id_pool.spans.size(), ws.start, ws.len, p.rows.size(), row_field_max, p.states.size(),
               state_row_max, state_final_max);
}

void print_append_layout_line(const PackedRuntimeDwa& p) {
  const auto direct = p.direct_fast_wire_len();
  const std::string direct_text = direct ? "Some(" + std::to_string(*direct) + ")" : "None";
  std::fprintf(stderr,
               "[quenlor/profile][packed_runtime_dwa_append_layout] states=%zu token_sets=%zu token_ranges_u16=%zu "
               "prefer_runtime_shaped=%s direct_len=%s\n",
               p.states.size(), p.token_set_count(), u16_pair_count(p), prefers_runtime_shaped(p) ? "true" : "false",
               direct_text.c_str());
}

// Ranges of token sets [1024 c, 1024 (c + 1)) as the views give them.
std::uint32_t token_set_chunk_range_count(const PackedRuntimeDwa& p, std::size_t sets, std::uint32_t c) {
  std::uint64_t sum = 0;
  const std::size_t end = std::min(sets, (std::size_t{c} + 1) * kTokenSetChunkSize);
  for (std::size_t id = std::size_t{c} * kTokenSetChunkSize; id < end; ++id) {
    auto view = p.token_set(static_cast<std::uint32_t>(id));
    QUENLOR_INVARIANT(view.has_value(), "packed runtime token-set id is valid");
    view->for_each_range([&](std::uint32_t, std::uint32_t) { ++sum; });
  }
  QUENLOR_INVARIANT(sum <= 0xFFFFFFFFu, "packed runtime token chunk range count fits u32");
  return static_cast<std::uint32_t>(sum);
}

// One "DWF2" chunk record into a slot of exactly 12 + body length bytes.
void write_token_chunk_record(std::uint8_t* slot, std::uint32_t range_count, const std::vector<std::uint8_t>& body) {
  std::size_t pos = 0;
  std::uint32_t set_count = 0;
  QUENLOR_INVARIANT(artifact_bytes::take_var_u32(body, pos, set_count) == artifact_bytes::VarRead::Ok,
                    "cached packed runtime token chunk has valid set count");
  store_le_bytes(slot, static_cast<std::uint32_t>(body.size()), 4);
  store_le_bytes(slot + 4, set_count, 4);
  store_le_bytes(slot + 8, range_count, 4);
  std::memcpy(slot + 12, body.data(), body.size());
}

std::span<const std::uint8_t> backed_section(const PackedRuntimeDwa& p) {
  auto bytes = p.backed->section_bytes();
  QUENLOR_INVARIANT(bytes.has_value(), "backed DWA section lies inside its backing");
  return std::span<const std::uint8_t>(bytes->data(), bytes->size());
}

}  // namespace wire_writer

std::optional<std::size_t> PackedRuntimeDwa::runtime_shaped_fast_wire_len() const {
  using namespace wire_writer;
  if (!runtime_shaped_eligible(*this)) return std::nullopt;
  std::size_t n = 16;
  n = sat_add(n, sat_mul(12, flat_token_spans->size()));
  n = sat_add(n, sat_mul(4, u16_pair_count(*this)));
  return sat_add(n, wide_tail_len(*this));
}

std::optional<std::size_t> PackedRuntimeDwa::owned_narrow_fast_wire_len() const {
  using namespace wire_writer;
  if (!owned_narrow_eligible(*this)) return std::nullopt;
  const OwnedNarrowPackedRuntimeDwa& n = *owned_narrow;
  std::size_t len = 16;
  len = sat_add(len, sat_mul(8, n.token_spans.size()));
  len = sat_add(len, sat_mul(2, n.token_ranges.size()));
  len = sat_add(len, sat_add(4, sat_mul(2, n.token_range_overflows.size())));
  len = sat_add(len, sat_add(4, sat_add(sat_mul(2, geometries.size()), sat_mul(4, total_geometry_ranges(*this)))));
  len = sat_add(len, sat_add(4, n.weights.size()));
  len = sat_add(len, sat_add(4, sat_mul(2, n.weight_token_ids.size())));
  len = sat_add(len, sat_add(4, n.transitions.size()));
  len = sat_add(len, sat_add(4, sat_mul(4, n.spans.size())));
  return sat_add(len, sat_add(4, n.states.size()));
}

std::size_t PackedRuntimeDwa::fast_wire_len_for_chunks(absl::Span<const std::vector<std::uint8_t>> chunks) const {
  using namespace wire_writer;
  std::size_t n = 12;
  for (const auto& c : chunks) n = sat_add(n, sat_add(12, c.size()));
  return sat_add(n, wide_tail_len(*this));
}

std::optional<std::size_t> PackedRuntimeDwa::fast_wire_len() const {
  using namespace wire_writer;
  if (backed) return backed->section_len;
  if (auto n = owned_narrow_fast_wire_len()) return n;
  return runtime_shaped_fast_wire_len();
}

std::optional<std::size_t> PackedRuntimeDwa::direct_fast_wire_len() const {
  using namespace wire_writer;
  if (auto n = owned_narrow_fast_wire_len()) return n;
  return runtime_shaped_fast_wire_len();
}

bool PackedRuntimeDwa::write_direct_fast_wire_bytes(absl::Span<std::uint8_t> out) const {
  using namespace wire_writer;
  return owned_narrow ? write_owned_narrow_fast_wire_bytes(out) : write_runtime_shaped_fast_wire_bytes(out);
}

bool PackedRuntimeDwa::write_owned_narrow_fast_wire_bytes(absl::Span<std::uint8_t> out) const {
  using namespace wire_writer;
  const auto len = owned_narrow_fast_wire_len();
  if (!len || *len != out.size()) return false;
  const OwnedNarrowPackedRuntimeDwa& n = *owned_narrow;
  const std::size_t t = n.token_spans.size();
  if (n.token_ranges.size() > 0x7FFFFFFFu || n.token_range_overflows.size() > 0xFFFFFFFFu) return false;
  SliceWriter w(out);
  std::vector<CopyJob> jobs;
  jobs.reserve(7);
  auto queue = [&](const void* src, std::size_t bytes) {
    // Sections of 4 MiB or more go as two halves, the first rounded up.
    if (bytes < kDwf8SplitBytes) return w.queue(jobs, src, bytes, bytes);
    w.queue(jobs, src, bytes, (bytes + 1) / 2);
  };
  w.magic("DWF8");
  w.u32(start_state);
  w.u32(t);
  w.u32(2 * n.token_ranges.size());
  for (const PackedRuntimeTokenSetSpan& s : n.token_spans) w.le(s.start, 3);
  for (std::uint32_t o : n.token_range_overflow_starts) w.le(o, 3);
  for (const PackedRuntimeTokenSetSpan& s : n.token_spans) w.le(s.word_spans, 2);
  queue(n.token_ranges.data(), n.token_ranges.byte_size());
  w.u32(n.token_range_overflows.size());
  queue(n.token_range_overflows.data(), n.token_range_overflows.byte_size());
  w.u32(geometries.size());
  for (const Geometry& g : geometries) {
    // The narrow store is built only when every geometry fits u16 fields.
    QUENLOR_INVARIANT(g.size() <= 0xFFFF, "owned narrow geometry fits u16 ranges");
    w.le(static_cast<std::uint32_t>(g.size()), 2);
    for (const auto& r : g) {
      QUENLOR_INVARIANT(r[0] <= 0xFFFF && r[1] <= 0xFFFF, "owned narrow geometry fits u16 TSIDs");
      w.le(r[0], 2);
      w.le(r[1], 2);
    }
  }
  w.u32(n.weights.size() / 6);
  queue(n.weights.data(), n.weights.size());
  w.u32(n.weight_token_ids.size());
  queue(n.weight_token_ids.data(), n.weight_token_ids.byte_size());
  w.u32(n.transitions.size() / 7);
  queue(n.transitions.data(), n.transitions.size());
  w.u32(n.spans.size());
  queue(n.spans.data(), n.spans.byte_size());
  w.u32(n.states.size() / 4);
  queue(n.states.data(), n.states.size());
  QUENLOR_INVARIANT(w.at() == out.size(), "DWF8 length matches its sections");
  run_copy_jobs(jobs);
  return true;
}

bool PackedRuntimeDwa::write_runtime_shaped_fast_wire_bytes(absl::Span<std::uint8_t> out) const {
  using namespace wire_writer;
  const auto len = runtime_shaped_fast_wire_len();
  if (!len || *len != out.size()) return false;
  SliceWriter w(out);
  std::vector<CopyJob> jobs;
  jobs.reserve(64);
  auto queue = [&](const void* src, std::size_t bytes) { w.queue(jobs, src, bytes, kDwf7JobBytes); };
  auto section = [&](const auto& table) {
    w.u32(table.size());
    queue(table.data(), table.byte_size());
  };
  w.magic("DWF7");
  w.u32(start_state);
  w.u32(flat_token_spans->size());
  w.u32(u16_pair_count(*this));
  queue(flat_token_spans->data(), flat_token_spans->byte_size());
  queue(flat_token_ranges_u16->data(), u16_pair_count(*this) * 4);
  w.u32(geometries.size());
  for (const Geometry& g : geometries) {
    w.u32(g.size());
    for (const auto& r : g) {
      w.le(r[0], 4);
      w.le(r[1], 4);
    }
  }
  section(weights);
  section(weight_token_ids);
  const std::size_t span_count = wire_span_count(*this);
  auto span_section = [&](const auto& spans) {
    w.u32(span_count);
    queue(spans.data(), spans.byte_size());
    for (std::size_t k = 2 * spans.size(); k < 2 * span_count; ++k) w.le(0, 4);
  };
  section(label_pool.values);
  span_section(label_pool.spans);
  section(target_pool.values);
  span_section(target_pool.spans);
  section(weight_id_pool.values);
  span_section(weight_id_pool.spans);
  section(rows);
  section(states);
  QUENLOR_INVARIANT(w.at() == out.size(), "DWF7 length matches its sections");
  run_copy_jobs(jobs);
  return true;
}

std::pair<bool, std::size_t> PackedRuntimeDwa::try_append_runtime_shaped_fast_wire_bytes(
    std::vector<std::uint8_t>& out, std::size_t tail_room) const {
  using namespace wire_writer;
  const auto len = runtime_shaped_fast_wire_len();
  if (!len) return {false, 0};
  const std::size_t at = out.size();
  out.reserve(at + *len + tail_room);
  out.resize(at + *len);
  const bool ok = write_runtime_shaped_fast_wire_bytes(absl::MakeSpan(out.data() + at, *len));
  if (!ok) out.resize(at);
  return {ok, ok ? *len : 0};
}

std::vector<std::uint8_t> PackedRuntimeDwa::fast_wire_bytes() const {
  using namespace wire_writer;
  if (backed) {
    const auto section = backed_section(*this);
    return std::vector<std::uint8_t>(section.begin(), section.end());
  }
  if (PackedSettings::read().profile_layout) print_layout_line(*this);
  if (owned_narrow_eligible(*this)) {
    std::vector<std::uint8_t> out(*owned_narrow_fast_wire_len(), 0);
    if (write_owned_narrow_fast_wire_bytes(absl::MakeSpan(out))) return out;
  } else if (prefers_runtime_shaped(*this)) {
    if (runtime_shaped_eligible(*this)) {
      std::vector<std::uint8_t> out;
      out.reserve(*runtime_shaped_fast_wire_len());
      if (try_append_runtime_shaped_fast_wire_bytes(out).first) return out;
    }
  } else {
    std::vector<std::uint8_t> out;
    if (try_append_narrow_backed_fast_wire_bytes(out)) return out;
  }
  std::vector<std::uint8_t> out;
  append_fast_wire_bytes(out);
  return out;
}

void PackedRuntimeDwa::append_fast_wire_bytes(std::vector<std::uint8_t>& out, std::size_t tail_room) const {
  using namespace wire_writer;
  if (backed) {
    const auto section = backed_section(*this);
    out.reserve(out.size() + section.size() + tail_room);
    out.insert(out.end(), section.begin(), section.end());
    return;
  }
  const PackedSettings settings = PackedSettings::read();
  const bool profile = settings.profile_fast_wire;
  if (settings.profile_layout) print_append_layout_line(*this);
  const auto t_total = Clock::now();
  const std::size_t before = out.size();
  if (auto [appended, n] = try_append_runtime_shaped_fast_wire_bytes(out, tail_room); appended) {
    if (profile) {
      std::fprintf(stderr, "[quenlor/profile][packed_runtime_dwa_fast_wire_emit] format=DWF7 total_ms=%.3f bytes=%zu\n",
                   ms_since(t_total), n);
    }
    return;
  }
  if (auto n = try_append_narrow_backed_fast_wire_bytes(out, tail_room)) {
    if (profile) {
      const bool dwf6 = std::memcmp(out.data() + before, "DWF6", 4) == 0;
      std::fprintf(stderr, "[quenlor/profile][packed_runtime_dwa_fast_wire_emit] format=%s total_ms=%.3f bytes=%zu\n",
                   dwf6 ? "DWF6" : "DWF5", ms_since(t_total), *n);
    }
    return;
  }
  const std::size_t sets = token_set_count();
  std::vector<std::vector<std::uint8_t>> chunks = *encode_token_chunks(*this, sets, true);
  const std::uint32_t c_total = chunk_count(sets);
  std::vector<std::uint32_t> range_counts(c_total, 0);
  for (std::uint32_t c = 0; c < c_total; ++c) range_counts[c] = token_set_chunk_range_count(*this, sets, c);
  out.reserve(before + fast_wire_len_for_chunks(chunks) + tail_room);
  out.insert(out.end(), {'D', 'W', 'F', '2'});
  append_le_bytes(out, start_state, 4);
  append_le_bytes(out, c_total, 4);

  auto t = Clock::now();
  std::vector<std::size_t> slot(c_total + 1, out.size());
  for (std::uint32_t c = 0; c < c_total; ++c) slot[c + 1] = slot[c] + 12 + chunks[c].size();
  out.resize(slot[c_total], 0);
  auto fill = [&](std::uint32_t c) { write_token_chunk_record(out.data() + slot[c], range_counts[c], chunks[c]); };
  if (c_total >= kParallelChunksFrom && pool_is_parallel()) {
    fork_safe::parallel_for(std::uint32_t{0}, c_total, fill);
  } else {
    for (std::uint32_t c = 0; c < c_total; ++c) fill(c);
  }
  const double token_ms = ms_since(t);
  const TailTimes tail = append_wide_tail(*this, out);
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][packed_runtime_dwa_fast_wire_emit] token_ms=%.3f geometry_weight_ms=%.3f "
                 "pools_ms=%.3f rows_states_ms=%.3f total_ms=%.3f bytes=%zu\n",
                 token_ms, tail.geometry_weight_ms, tail.pools_ms, tail.rows_states_ms, ms_since(t_total), out.size());
  }
}

}  // namespace quenlor::weighted_automata
