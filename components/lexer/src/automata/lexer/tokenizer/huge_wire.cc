// The "TKS3" writer and reader and the packed segment build; see huge_wire.h.
//
// Header (52 bytes): magic, N, S, R, X (u32), the total transition count
// (u64), G, FR, UR, ES, ET (u32), the finalizer and future row-id widths,
// the scalar-dispatch flag and a reserved 0. Sections: N byte sets of 32
// bytes; R + 1 residual offsets, X bytes, X u32 targets; FR then UR metadata
// rows of ceil(N / 64) u64 words; S finalizer and S future row ids; ES
// epsilon states, ES + 1 offsets, ET targets. Then G segment records: a
// 28-byte header (offset, state count, expanded count, rows, entries,
// overflow count as u32; class count u16; row-id width; 0), 256 byte
// classes, the row ids, rows + 1 row offsets, the entry classes, i16
// deltas, the overflow indices and i32 overflow deltas. Segments start at R,
// follow each other without gaps and end at S.
#include "quenlor/lexer/tokenizer/huge_wire.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>

#include <absl/container/flat_hash_map.h>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"

namespace quenlor::lexer {
namespace {

using artifact_bytes::load_le;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTks3HeaderLen = 52;
constexpr std::uint64_t kTks3CountMax = std::numeric_limits<std::uint32_t>::max();

unsigned tks3_row_id_width(std::uint64_t rows) { return rows <= 256 ? 1 : rows <= 65536 ? 2 : 4; }

template <typename T>
void tks3_put(std::vector<std::uint8_t>& out, T v) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}

// The packed metadata of every DFA state: finalizer and future rows
// deduplicated by members in order of first use, sparse epsilon lists.
std::optional<PackedTokenizerMetadata> dedup_metadata(const DFA& dfa, std::uint32_t num_terminals) {
  PackedTokenizerMetadata meta;
  const std::uint64_t s = dfa.num_states();
  if (s > kTks3CountMax) return std::nullopt;
  meta.state_count = static_cast<std::uint32_t>(s);
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> fin_index, fut_index;
  std::vector<std::uint32_t> fin_ids, fut_ids, eps_states, eps_offsets{0}, eps_targets;
  fin_ids.reserve(s);
  fut_ids.reserve(s);
  auto members = [](const base::BitSet& set) {
    std::vector<std::uint32_t> out;
    for (std::uint64_t t : set.iter()) out.push_back(static_cast<std::uint32_t>(t));
    return out;
  };
  for (std::uint64_t k = 0; k < s; ++k) {
    const DFAState& state = dfa.states()[k];
    std::vector<std::uint32_t> fin = members(state.finalizers);
    auto [fi, fresh_fin] = fin_index.try_emplace(fin, static_cast<std::uint32_t>(meta.finalizer_rows.size()));
    if (fresh_fin) {
      if (meta.finalizer_rows.size() >= kTks3CountMax) return std::nullopt;
      meta.finalizer_rows.push_back(base::BitSet::from_sparse_u32(num_terminals, fin));
      meta.finalizer_lists.push_back(std::move(fin));
    }
    fin_ids.push_back(fi->second);
    std::vector<std::uint32_t> fut = members(state.possible_future_group_ids);
    auto [ui, fresh_fut] = fut_index.try_emplace(std::move(fut), static_cast<std::uint32_t>(meta.future_rows.size()));
    if (fresh_fut) {
      if (meta.future_rows.size() >= kTks3CountMax) return std::nullopt;
      meta.future_rows.push_back(base::BitSet::from_sparse_u32(num_terminals, ui->first));
    }
    fut_ids.push_back(ui->second);
    if (!state.epsilon_targets.empty()) {
      eps_states.push_back(static_cast<std::uint32_t>(k));
      eps_targets.insert(eps_targets.end(), state.epsilon_targets.begin(), state.epsilon_targets.end());
      if (eps_targets.size() > kTks3CountMax) return std::nullopt;
      eps_offsets.push_back(static_cast<std::uint32_t>(eps_targets.size()));
    }
  }
  const std::size_t fin_rows = meta.finalizer_rows.size(), fut_rows = meta.future_rows.size();
  meta.finalizer_row_ids = packed_row_ids_from_u32(std::move(fin_ids), fin_rows);
  meta.future_row_ids = packed_row_ids_from_u32(std::move(fut_ids), fut_rows);
  meta.epsilon_states = artifact_bytes::Table<std::uint32_t>(std::move(eps_states));
  meta.epsilon_offsets = artifact_bytes::Table<std::uint32_t>(std::move(eps_offsets));
  meta.epsilon_targets = artifact_bytes::Table<std::uint32_t>(std::move(eps_targets));
  return meta;
}

PackedCompressedTransitionSegment packed_segment(const CompressedTransitionSegment& segment, PackedSegmentBuild build) {
  PackedCompressedTransitionSegment out;
  out.state_offset = segment.state_offset;
  out.state_count = segment.state_count;
  out.byte_to_class = PackedRuntimeBytes(segment.byte_to_class);
  out.class_members = segment.class_members;
  out.expanded_transition_count = segment.expanded_transition_count;
  const std::size_t rows = build.row_offsets.size() - 1;
  out.row_ids = packed_row_ids_from_u32(std::move(build.row_ids), rows);
  out.row_offsets = artifact_bytes::Table<std::uint32_t>(std::move(build.row_offsets));
  out.classes = PackedRuntimeBytes(artifact_bytes::Table<std::uint8_t>(std::move(build.classes)));
  out.deltas = PackedI16Values(artifact_bytes::Table<std::int16_t>(std::move(build.deltas)));
  out.overflow_indices = artifact_bytes::Table<std::uint32_t>(std::move(build.overflow_indices));
  out.overflow_deltas = artifact_bytes::Table<std::int32_t>(std::move(build.overflow_deltas));
  return out;
}

// Segments covering one run from their first offset to `end`, without gaps.
template <typename Segment>
bool contiguous_to(std::span<const Segment> segments, std::uint64_t end) {
  if (segments.empty()) return false;
  std::uint64_t next = segments.front().state_offset;
  for (const Segment& segment : segments) {
    if (segment.state_offset != next) return false;
    next += segment.state_count;
  }
  return next == end;
}

// The residual rows 0..R-1 rebased to start at 0, from the packed table when
// there is one, else from the DFA.
struct ResidualRows {
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> targets;
};

std::optional<ResidualRows> residual_rows(const Tokenizer& t, std::uint32_t r) {
  ResidualRows out;
  const auto& packed = t.packed_runtime_transitions();
  if (packed != nullptr) {
    if (packed->byte_offsets().size() != std::uint64_t{r} + 1) return std::nullopt;
    const std::optional<std::span<const std::uint8_t>> bytes = packed->bytes().bytes();
    if (!bytes) return std::nullopt;
    for (std::uint32_t s = 0; s < r; ++s) {
      const std::uint32_t a = packed->byte_offsets()[s], b = packed->byte_offsets()[s + 1];
      if (b < a || b > bytes->size() || b > packed->targets().size()) return std::nullopt;
      for (std::uint32_t i = a; i < b; ++i) {
        out.bytes.push_back((*bytes)[i]);
        out.targets.push_back(*packed->targets().get(i));
      }
      if (out.bytes.size() > kTks3CountMax) return std::nullopt;
      out.offsets.push_back(static_cast<std::uint32_t>(out.bytes.size()));
    }
    return out;
  }
  QUENLOR_INVARIANT(r <= t.dfa().num_states(), "huge tokenizer segments start beyond the DFA");
  for (std::uint32_t s = 0; s < r; ++s) {
    for (const CharTransition& tr : t.dfa().transitions(s)) {
      out.bytes.push_back(tr.byte);
      out.targets.push_back(tr.target);
    }
    if (out.bytes.size() > kTks3CountMax) return std::nullopt;
    out.offsets.push_back(static_cast<std::uint32_t>(out.bytes.size()));
  }
  return out;
}

// Writes a tokenizer in the packed shape given by its metadata and packed
// segments (its own, or built from its compressed segments).
std::optional<std::vector<std::uint8_t>> write_huge(const Tokenizer& t, const PackedTokenizerMetadata& meta,
                                                    std::span<const PackedCompressedTransitionSegment> segments) {
  const std::uint64_t s = meta.state_count;
  if (s < t.dfa().num_states() || meta.finalizer_row_ids.size() != s || meta.future_row_ids.size() != s) {
    return std::nullopt;
  }
  if (!contiguous_to(segments, s)) return std::nullopt;
  const std::uint32_t r = segments.front().state_offset;
  std::optional<ResidualRows> residual = residual_rows(t, r);
  if (!residual) return std::nullopt;
  const std::uint32_t n = t.num_terminals();
  const std::uint64_t fr = meta.finalizer_rows.size(), ur = meta.future_rows.size();
  const std::uint64_t es = meta.epsilon_states.size(), et = meta.epsilon_targets.size();
  const std::uint64_t x = residual->bytes.size();
  std::uint64_t total = x;
  for (const PackedCompressedTransitionSegment& segment : segments) {
    if (segment.byte_to_class.size() != 256 || segment.row_offsets.empty() || !segment.class_members ||
        segment.class_members->size() == 0 || segment.class_members->size() > 255 ||
        segment.expanded_transition_count > kTks3CountMax || segment.row_count() > kTks3CountMax ||
        segment.classes.size() > kTks3CountMax || segment.overflow_indices.size() > kTks3CountMax) {
      return std::nullopt;
    }
    total += segment.expanded_transition_count;
  }
  if (fr > kTks3CountMax || ur > kTks3CountMax || es > kTks3CountMax || et > kTks3CountMax || segments.size() > kTks3CountMax) return std::nullopt;
  if (t.dfa().num_groups() < n) return std::nullopt;
  const unsigned wf = tks3_row_id_width(fr), wu = tks3_row_id_width(ur);
  const std::uint64_t words = (std::uint64_t{n} + 63) / 64;

  std::vector<std::uint8_t> out;
  out.insert(out.end(), {'T', 'K', 'S', '3'});
  tks3_put<std::uint32_t>(out, n);
  tks3_put<std::uint32_t>(out, static_cast<std::uint32_t>(s));
  tks3_put<std::uint32_t>(out, r);
  tks3_put<std::uint32_t>(out, static_cast<std::uint32_t>(x));
  tks3_put<std::uint64_t>(out, total);
  for (std::uint64_t v : {std::uint64_t{segments.size()}, fr, ur, es, et}) tks3_put<std::uint32_t>(out, static_cast<std::uint32_t>(v));
  out.push_back(static_cast<std::uint8_t>(wf));
  out.push_back(static_cast<std::uint8_t>(wu));
  out.push_back(t.cached_scalar_deterministic_dispatch().value_or(false) ? 1 : 0);
  out.push_back(0);
  for (std::uint32_t g = 0; g < n; ++g) {
    const base::U8Set set = t.dfa().group_id_to_u8set()[g];
    tks3_put<unsigned __int128>(out, set.lo());
    tks3_put<unsigned __int128>(out, set.hi());
  }
  for (std::uint32_t o : residual->offsets) tks3_put<std::uint32_t>(out, o);
  out.insert(out.end(), residual->bytes.begin(), residual->bytes.end());
  for (std::uint32_t target : residual->targets) tks3_put<std::uint32_t>(out, target);
  for (const auto* rows : {&meta.finalizer_rows, &meta.future_rows}) {
    for (const base::BitSet& row : *rows) {
      for (std::uint64_t w = 0; w < words; ++w) tks3_put<std::uint64_t>(out, row.word(w));
    }
  }
  write_packed_row_ids_any(meta.finalizer_row_ids, out, wf);
  write_packed_row_ids_any(meta.future_row_ids, out, wu);
  for (const auto* list : {&meta.epsilon_states, &meta.epsilon_offsets, &meta.epsilon_targets}) {
    for (std::uint32_t v : *list) tks3_put<std::uint32_t>(out, v);
  }
  for (const PackedCompressedTransitionSegment& segment : segments) {
    const std::uint64_t rows = segment.row_count();
    const unsigned w = tks3_row_id_width(rows);
    tks3_put<std::uint32_t>(out, segment.state_offset);
    tks3_put<std::uint32_t>(out, segment.state_count);
    tks3_put<std::uint32_t>(out, static_cast<std::uint32_t>(segment.expanded_transition_count));
    tks3_put<std::uint32_t>(out, static_cast<std::uint32_t>(rows));
    tks3_put<std::uint32_t>(out, static_cast<std::uint32_t>(segment.classes.size()));
    tks3_put<std::uint32_t>(out, static_cast<std::uint32_t>(segment.overflow_indices.size()));
    tks3_put<std::uint16_t>(out, static_cast<std::uint16_t>(segment.class_members->size()));
    out.push_back(static_cast<std::uint8_t>(w));
    out.push_back(0);
    const std::optional<std::span<const std::uint8_t>> map = segment.byte_to_class.bytes();
    const std::optional<std::span<const std::uint8_t>> classes = segment.classes.bytes();
    QUENLOR_INVARIANT(map && classes, "packed segment tables must lie inside their backing");
    out.insert(out.end(), map->begin(), map->end());
    write_packed_row_ids_any(segment.row_ids, out, w);
    for (std::uint32_t o : segment.row_offsets) tks3_put<std::uint32_t>(out, o);
    out.insert(out.end(), classes->begin(), classes->end());
    if (std::optional<std::span<const std::uint8_t>> raw = segment.deltas.backed_le_bytes()) {
      out.insert(out.end(), raw->begin(), raw->end());
    } else {
      for (std::uint64_t i = 0; i < segment.deltas.size(); ++i) {
        const std::optional<std::int16_t> d = segment.deltas.get(i);
        QUENLOR_INVARIANT(d.has_value(), "packed delta row must cover every entry");
        tks3_put<std::int16_t>(out, *d);
      }
    }
    for (std::uint32_t i : segment.overflow_indices) tks3_put<std::uint32_t>(out, i);
    for (std::int32_t d : segment.overflow_deltas) tks3_put<std::int32_t>(out, d);
  }
  return out;
}

// The packed shape of a tokenizer with compressed segments: packed metadata
// of every DFA state and one packed segment per compressed one.
struct PackedShape {
  PackedTokenizerMetadata metadata;
  std::vector<PackedCompressedTransitionSegment> segments;
};

std::optional<PackedShape> pack_compressed(const Tokenizer& t) {
  PackedShape shape;
  for (const CompressedTransitionSegment& segment : t.compressed_transition_segments()) {
    std::optional<PackedSegmentBuild> build = packed_segment_build(segment);
    if (!build) return std::nullopt;
    shape.segments.push_back(packed_segment(segment, std::move(*build)));
  }
  std::optional<PackedTokenizerMetadata> meta = dedup_metadata(t.dfa(), t.num_terminals());
  if (!meta) return std::nullopt;
  shape.metadata = std::move(*meta);
  return shape;
}

}  // namespace

std::optional<PackedSegmentBuild> packed_segment_build(const CompressedTransitionSegment& segment) {
  const std::uint32_t k = segment.state_count;
  if (k >= (1u << 31) || !segment.class_members || segment.class_members->size() >= 256) return std::nullopt;
  PackedSegmentBuild out;
  out.row_ids.resize(k);
  out.row_offsets.push_back(0);
  // Rows by a hash of their relative entries; candidates are confirmed by
  // comparing with the row of their first state.
  absl::flat_hash_map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> by_signature;
  const auto& classes = segment.entries.classes;
  const auto& targets = segment.entries.targets;
  for (std::uint32_t l = 0; l < k; ++l) {
    const std::uint32_t begin = segment.row_offsets[l], end = segment.row_offsets[l + 1];
    std::uint64_t h = 1469598103934665603ull ^ (end - begin);
    for (std::uint32_t p = begin; p < end; ++p) {
      const std::int64_t d = std::int64_t{targets[p]} - l;
      h = (h ^ classes[p]) * 1099511628211ull;
      h = (h ^ static_cast<std::uint64_t>(d)) * 1099511628211ull;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>>& candidates = by_signature[h];
    bool found = false;
    for (const auto& [row, m] : candidates) {
      const std::uint32_t mb = segment.row_offsets[m], me = segment.row_offsets[m + 1];
      if (me - mb != end - begin) continue;
      bool same = true;
      for (std::uint32_t i = 0; i < end - begin && same; ++i) {
        same = classes[mb + i] == classes[begin + i] &&
               std::int64_t{targets[mb + i]} - m == std::int64_t{targets[begin + i]} - l;
      }
      if (same) {
        out.row_ids[l] = row;
        found = true;
        break;
      }
    }
    if (found) continue;
    const std::uint64_t row = out.row_offsets.size() - 1;
    if (row > kTks3CountMax) return std::nullopt;
    for (std::uint32_t p = begin; p < end; ++p) {
      const std::int64_t d = std::int64_t{targets[p]} - l;
      if (d < std::numeric_limits<std::int32_t>::min() || d > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
      }
      if (out.classes.size() >= kTks3CountMax) return std::nullopt;
      if (d > -32768 && d <= 32767) {
        out.deltas.push_back(static_cast<std::int16_t>(d));
      } else {
        out.deltas.push_back(PackedCompressedTransitionSegment::kOverflowMarker);
        out.overflow_indices.push_back(static_cast<std::uint32_t>(out.classes.size()));
        out.overflow_deltas.push_back(static_cast<std::int32_t>(d));
      }
      out.classes.push_back(classes[p]);
    }
    out.row_offsets.push_back(static_cast<std::uint32_t>(out.classes.size()));
    candidates.emplace_back(static_cast<std::uint32_t>(row), l);
    out.row_ids[l] = static_cast<std::uint32_t>(row);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> build_huge_bytes(const Tokenizer& tokenizer) {
  if (!tokenizer.compressed_transition_segments().empty()) {
    if (tokenizer.has_packed_runtime_transitions() || tokenizer.packed_runtime_metadata() != nullptr ||
        !tokenizer.packed_compressed_transition_segments().empty() ||
        !contiguous_to(tokenizer.compressed_transition_segments(), tokenizer.dfa().num_states())) {
      return std::nullopt;
    }
    std::optional<PackedShape> shape = pack_compressed(tokenizer);
    if (!shape) return std::nullopt;
    return write_huge(tokenizer, shape->metadata, shape->segments);
  }
  if (tokenizer.packed_runtime_metadata() == nullptr || tokenizer.packed_compressed_transition_segments().empty()) {
    return std::nullopt;
  }
  return write_huge(tokenizer, *tokenizer.packed_runtime_metadata(), tokenizer.packed_compressed_transition_segments());
}

bool compact_large_runtime(Tokenizer& tokenizer) {
  const std::span<const CompressedTransitionSegment> segments = tokenizer.compressed_transition_segments();
  if (segments.empty() || tokenizer.packed_runtime_metadata() != nullptr ||
      !tokenizer.packed_compressed_transition_segments().empty() || tokenizer.num_terminals() > 128) {
    return false;
  }
  std::uint64_t covered = 0;
  for (const CompressedTransitionSegment& segment : segments) covered += segment.state_count;
  if (covered < 100000) return false;
  std::optional<PackedShape> shape = pack_compressed(tokenizer);
  if (!shape) return false;
  tokenizer.set_packed_runtime_metadata(std::make_shared<const PackedTokenizerMetadata>(std::move(shape->metadata)));
  tokenizer.set_packed_compressed_transition_segments(std::move(shape->segments));
  tokenizer.set_compressed_transition_segments({});
  return true;
}

// ---- Reader.

namespace {

class HugeReader {
 public:
  HugeReader(std::span<const std::uint8_t> bytes, const artifact_bytes::BackingRef& backing, std::uint64_t base)
      : bytes_(bytes), backing_(backing), base_(base) {}
  std::uint64_t pos = kTks3HeaderLen;
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  const artifact_bytes::BackingRef& backing() const { return backing_; }
  std::uint64_t base() const { return base_; }

  // n elements of `width` bytes, or the message for an end past the input.
  Expected<const std::uint8_t*, std::string> take(std::uint64_t n, unsigned width, const char* truncated) {
    if (n > (std::numeric_limits<std::uint64_t>::max() - pos) / width) {
      return Unexpected(std::string("giant tokenizer offset overflow"));
    }
    if (n * width > bytes_.size() - pos) return Unexpected(std::string(truncated));
    const std::uint8_t* at = bytes_.data() + pos;
    pos += n * width;
    return at;
  }
  Expected<std::uint32_t, std::string> u32() {
    auto at = take(1, 4, "truncated giant tokenizer");
    if (!at) return Unexpected(std::move(at.error()));
    return load_le<std::uint32_t>(*at);
  }
  Expected<std::vector<std::uint32_t>, std::string> u32_vec(std::uint64_t n) {
    if (n >= (std::uint64_t{1} << 62)) return Unexpected(std::string("giant vector overflow"));
    auto at = take(n, 4, "truncated giant tokenizer vector");
    if (!at) return Unexpected(std::move(at.error()));
    std::vector<std::uint32_t> out(n);
    if (n != 0) std::memcpy(out.data(), *at, 4 * n);
    return out;
  }
  // n bytes as a window of the backing, or copied.
  PackedRuntimeBytes byte_table(const std::uint8_t* at, std::uint64_t n) const {
    if (backing_ != nullptr) {
      return PackedRuntimeBytes(artifact_bytes::Window<std::uint8_t>{backing_, base_ + (at - bytes_.data()), n});
    }
    return PackedRuntimeBytes(artifact_bytes::Table<std::uint8_t>(std::vector<std::uint8_t>(at, at + n)));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  const artifact_bytes::BackingRef& backing_;
  std::uint64_t base_;
};

bool tks3_offsets_valid(std::span<const std::uint32_t> offsets, std::uint64_t last) {
  return !offsets.empty() && offsets.front() == 0 && offsets.back() == last &&
         std::is_sorted(offsets.begin(), offsets.end());
}

// Per row, the smallest and largest delta; every marker entry must match
// the next overflow record and every overflow record must be used. Owned and
// backed deltas are checked alike, so that both roads accept the same bytes.
Expected<void, std::string> delta_extremes(const PackedCompressedTransitionSegment& seg, std::vector<std::int32_t>& lo,
                                           std::vector<std::int32_t>& hi) {
  const std::uint64_t rows = seg.row_count();
  lo.assign(rows, 0);
  hi.assign(rows, 0);
  const std::uint64_t o = seg.overflow_indices.size();
  std::uint64_t c = 0;
  for (std::uint64_t row = 0; row < rows; ++row) {
    bool first = true;
    for (std::uint64_t i = seg.row_offsets[row]; i < seg.row_offsets[row + 1]; ++i) {
      const std::optional<std::int16_t> raw = seg.deltas.get(i);
      if (!raw) return Unexpected(std::string("invalid giant tokenizer row delta"));
      std::int32_t d;
      if (*raw != PackedCompressedTransitionSegment::kOverflowMarker) {
        if (c < o && seg.overflow_indices[c] == i) return Unexpected(std::string("invalid giant tokenizer overflow table"));
        d = *raw;
      } else {
        if (c >= o) return Unexpected(std::string("missing giant tokenizer overflow record"));
        if (seg.overflow_indices[c] != i) return Unexpected(std::string("invalid giant tokenizer overflow table"));
        if (c >= seg.overflow_deltas.size()) return Unexpected(std::string("missing giant tokenizer overflow delta"));
        d = seg.overflow_deltas[c++];
      }
      lo[row] = first ? d : std::min(lo[row], d);
      hi[row] = first ? d : std::max(hi[row], d);
      first = false;
    }
  }
  if (c != o) return Unexpected(std::string("unused giant tokenizer overflow record"));
  return {};
}

Expected<PackedCompressedTransitionSegment, std::string> read_segment(HugeReader& r, std::uint32_t expected_offset,
                                                                       bool profile) {
  const Clock::time_point segment_start = Clock::now();
  std::uint32_t head[6];
  for (std::uint32_t& v : head) {
    auto read = r.u32();
    if (!read) return Unexpected(std::move(read.error()));
    v = *read;
  }
  auto class_count_at = r.take(1, 2, "truncated giant segment class count");
  if (!class_count_at) return Unexpected(std::move(class_count_at.error()));
  const std::uint16_t class_count = load_le<std::uint16_t>(*class_count_at);
  auto width_at = r.take(2, 1, "truncated giant segment row width");
  if (!width_at) return Unexpected(std::move(width_at.error()));
  const std::uint8_t w = (*width_at)[0], reserved = (*width_at)[1];
  const auto [offset, k, expanded, rows, m, o] = std::tuple(head[0], head[1], head[2], head[3], head[4], head[5]);
  if (offset != expected_offset || k == 0 || class_count == 0 || class_count > 255 || reserved != 0 ||
      (w != 1 && w != 2 && w != 4)) {
    return Unexpected(std::string("invalid giant tokenizer segment header"));
  }
  if (std::uint64_t{offset} + k > kTks3CountMax) return Unexpected(std::string("giant tokenizer state range overflow"));
  PackedCompressedTransitionSegment seg;
  seg.state_offset = offset;
  seg.state_count = k;
  seg.expanded_transition_count = expanded;
  auto map_at = r.take(256, 1, "truncated giant tokenizer byte classes");
  if (!map_at) return Unexpected(std::move(map_at.error()));
  for (unsigned b = 0; b < 256; ++b) {
    if ((*map_at)[b] != 255 && (*map_at)[b] >= class_count) {
      return Unexpected(std::string("giant tokenizer byte class out of range"));
    }
  }
  seg.byte_to_class = r.byte_table(*map_at, 256);
  auto row_ids = read_packed_row_ids(r.bytes(), r.pos, k, w, r.backing(), r.base());
  if (!row_ids) return Unexpected(std::move(row_ids.error()));
  seg.row_ids = std::move(*row_ids);
  auto row_offsets = r.u32_vec(std::uint64_t{rows} + 1);
  if (!row_offsets) return Unexpected(std::move(row_offsets.error()));
  if (!tks3_offsets_valid(*row_offsets, m)) return Unexpected(std::string("invalid giant tokenizer transition dictionary offsets"));
  seg.row_offsets = artifact_bytes::Table<std::uint32_t>(std::move(*row_offsets));
  auto classes_at = r.take(m, 1, "truncated giant tokenizer transition classes");
  if (!classes_at) return Unexpected(std::string("truncated giant tokenizer transition classes"));
  for (std::uint64_t i = 0; i < m; ++i) {
    if ((*classes_at)[i] >= class_count) return Unexpected(std::string("giant tokenizer transition class out of range"));
  }
  seg.classes = r.byte_table(*classes_at, m);
  auto deltas_at = r.take(m, 2, "truncated giant tokenizer deltas");
  if (!deltas_at) return Unexpected(std::string("truncated giant tokenizer deltas"));
  if (r.backing() != nullptr) {
    seg.deltas = PackedI16Values(
        artifact_bytes::Window<std::int16_t>{r.backing(), r.base() + (*deltas_at - r.bytes().data()), m});
  } else {
    std::vector<std::int16_t> deltas(m);
    if (m != 0) std::memcpy(deltas.data(), *deltas_at, 2 * std::uint64_t{m});
    seg.deltas = PackedI16Values(artifact_bytes::Table<std::int16_t>(std::move(deltas)));
  }
  auto overflow_indices = r.u32_vec(o);
  if (!overflow_indices) return Unexpected(std::move(overflow_indices.error()));
  auto overflow_deltas = r.u32_vec(o);
  if (!overflow_deltas) return Unexpected(std::move(overflow_deltas.error()));
  seg.overflow_indices = artifact_bytes::Table<std::uint32_t>(std::move(*overflow_indices));
  std::vector<std::int32_t> signed_deltas(overflow_deltas->begin(), overflow_deltas->end());
  seg.overflow_deltas = artifact_bytes::Table<std::int32_t>(std::move(signed_deltas));
  std::vector<std::vector<std::uint8_t>> members(class_count);
  for (unsigned b = 0; b < 256; ++b) {
    if ((*map_at)[b] != 255) members[(*map_at)[b]].push_back(static_cast<std::uint8_t>(b));
  }
  seg.class_members = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(members));
  std::vector<std::int32_t> lo, hi;
  Clock::time_point step = Clock::now();
  if (auto ok = delta_extremes(seg, lo, hi); !ok) return Unexpected(std::move(ok.error()));
  if (profile) diag::line("[quenlor/profile][tks3] segment=%u delta_extrema_ms=%.3f", offset, ms_since(step));
  step = Clock::now();
  for (std::uint32_t i = 0; i < k; ++i) {
    const std::optional<std::uint32_t> row = seg.row_ids.get(i);
    if (!row || *row >= rows || std::int64_t{i} + lo[*row] < 0 || std::int64_t{i} + hi[*row] >= k) {
      return Unexpected(std::string("giant tokenizer transition row or target out of range"));
    }
  }
  if (profile) {
    diag::line("[quenlor/profile][tks3] segment=%u row_ids_validate_ms=%.3f", offset, ms_since(step));
    diag::line("[quenlor/profile][tks3] segment=%u total_segment_ms=%.3f", offset, ms_since(segment_start));
  }
  return seg;
}

}  // namespace

Expected<Tokenizer, std::string> from_huge_bytes(std::span<const std::uint8_t> bytes,
                                                 const artifact_bytes::BackingRef& backing, std::uint64_t offset) {
  const bool profile = TokenizerSettings::read().profile_serialization;
  if (bytes.size() < kTks3HeaderLen || std::memcmp(bytes.data(), "TKS3", 4) != 0) {
    return Unexpected(std::string("invalid giant tokenizer header"));
  }
  const std::uint32_t n = load_le<std::uint32_t>(bytes.data() + 4);
  const std::uint32_t s = load_le<std::uint32_t>(bytes.data() + 8);
  const std::uint32_t r_count = load_le<std::uint32_t>(bytes.data() + 12);
  const std::uint32_t x = load_le<std::uint32_t>(bytes.data() + 16);
  const std::uint64_t total = load_le<std::uint64_t>(bytes.data() + 20);
  const std::uint32_t g = load_le<std::uint32_t>(bytes.data() + 28);
  const std::uint32_t fr = load_le<std::uint32_t>(bytes.data() + 32);
  const std::uint32_t ur = load_le<std::uint32_t>(bytes.data() + 36);
  const std::uint32_t es = load_le<std::uint32_t>(bytes.data() + 40);
  const std::uint32_t et = load_le<std::uint32_t>(bytes.data() + 44);
  const std::uint8_t wf = bytes[48], wu = bytes[49], flag = bytes[50], reserved = bytes[51];
  auto width_ok = [](std::uint8_t w) { return w == 1 || w == 2 || w == 4; };
  if (!width_ok(wf) || !width_ok(wu) || flag > 1 || reserved != 0) {
    return Unexpected(std::string("invalid giant tokenizer row-id widths"));
  }
  if (s == 0 || r_count > s) return Unexpected(std::string("invalid giant tokenizer dimensions"));
  HugeReader r(bytes, backing, offset);
  auto groups_at = r.take(n, 32, "truncated giant tokenizer groups");
  if (!groups_at) return Unexpected(std::move(groups_at.error()));
  std::vector<base::U8Set> groups;
  groups.reserve(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    groups.emplace_back(load_le<unsigned __int128>(*groups_at + 32 * std::uint64_t{k}),
                        load_le<unsigned __int128>(*groups_at + 32 * std::uint64_t{k} + 16));
  }
  auto residual_offsets = r.u32_vec(std::uint64_t{r_count} + 1);
  if (!residual_offsets) return Unexpected(std::move(residual_offsets.error()));
  if (!tks3_offsets_valid(*residual_offsets, x)) return Unexpected(std::string("invalid giant tokenizer residual offsets"));
  auto residual_bytes_at = r.take(x, 1, "truncated giant tokenizer residual bytes");
  if (!residual_bytes_at) return Unexpected(std::move(residual_bytes_at.error()));
  std::vector<std::uint8_t> residual_bytes(*residual_bytes_at, *residual_bytes_at + x);
  auto residual_targets = r.u32_vec(x);
  if (!residual_targets) return Unexpected(std::move(residual_targets.error()));
  for (std::uint32_t t : *residual_targets) {
    if (t >= s) return Unexpected(std::string("giant tokenizer residual target out of range"));
  }
  const std::uint64_t words = (std::uint64_t{n} + 63) / 64;
  auto meta = std::make_shared<PackedTokenizerMetadata>();
  meta->state_count = s;
  // Rows are deduplicated over the states, so neither kind outnumbers them;
  // the rows and both row-id lists must fit in what remains before any row
  // is made (rows of no terminals take no bytes).
  if (fr > s || ur > s) return Unexpected(std::string("giant tokenizer metadata rows outnumber the states"));
  if (8 * words * (std::uint64_t{fr} + ur) + (std::uint64_t{wf} + wu) * s > bytes.size() - r.pos) {
    return Unexpected(std::string("truncated giant tokenizer metadata"));
  }
  for (auto [count, rows] : {std::pair{fr, &meta->finalizer_rows}, std::pair{ur, &meta->future_rows}}) {
    auto at = r.take(std::uint64_t{count} * words, 8, "truncated giant tokenizer metadata");
    if (!at) return Unexpected(std::move(at.error()));
    rows->reserve(count);
    std::vector<std::uint64_t> row(words);
    for (std::uint32_t k = 0; k < count; ++k) {
      if (words != 0) std::memcpy(row.data(), *at + 8 * words * k, 8 * words);
      std::optional<base::BitSet> set = base::BitSet::from_dense_words(n, row);
      if (!set) return Unexpected(std::string("invalid giant tokenizer metadata row"));
      rows->push_back(std::move(*set));
    }
  }
  auto fin_ids = read_packed_row_ids(bytes, r.pos, s, wf, backing, offset);
  if (!fin_ids) return Unexpected(std::move(fin_ids.error()));
  auto fut_ids = read_packed_row_ids(bytes, r.pos, s, wu, backing, offset);
  if (!fut_ids) return Unexpected(std::move(fut_ids.error()));
  const Clock::time_point ids_start = Clock::now();
  if (!fin_ids->all_lt(fr) || !fut_ids->all_lt(ur)) {
    return Unexpected(std::string("giant tokenizer metadata row id out of range"));
  }
  if (profile) diag::line("[quenlor/profile][tks3] meta_ids_validate_ms=%.3f", ms_since(ids_start));
  auto eps_states = r.u32_vec(es);
  if (!eps_states) return Unexpected(std::move(eps_states.error()));
  auto eps_offsets = r.u32_vec(std::uint64_t{es} + 1);
  if (!eps_offsets) return Unexpected(std::move(eps_offsets.error()));
  auto eps_targets = r.u32_vec(et);
  if (!eps_targets) return Unexpected(std::move(eps_targets.error()));
  const bool eps_ok = tks3_offsets_valid(*eps_offsets, et) &&
                      std::adjacent_find(eps_states->begin(), eps_states->end(),
                                         [](std::uint32_t a, std::uint32_t b) { return a >= b; }) == eps_states->end() &&
                      std::all_of(eps_states->begin(), eps_states->end(), [&](std::uint32_t v) { return v < s; }) &&
                      std::all_of(eps_targets->begin(), eps_targets->end(), [&](std::uint32_t v) { return v < s; });
  if (!eps_ok) return Unexpected(std::string("invalid giant tokenizer epsilon metadata"));
  meta->finalizer_row_ids = std::move(*fin_ids);
  meta->future_row_ids = std::move(*fut_ids);
  for (const base::BitSet& row : meta->finalizer_rows) {
    std::vector<std::uint32_t> list;
    for (std::uint64_t t : row.iter()) list.push_back(static_cast<std::uint32_t>(t));
    meta->finalizer_lists.push_back(std::move(list));
  }
  meta->epsilon_states = artifact_bytes::Table<std::uint32_t>(std::move(*eps_states));
  meta->epsilon_offsets = artifact_bytes::Table<std::uint32_t>(std::move(*eps_offsets));
  meta->epsilon_targets = artifact_bytes::Table<std::uint32_t>(std::move(*eps_targets));

  std::vector<PackedCompressedTransitionSegment> segments;
  std::uint32_t next = r_count;
  std::uint64_t expanded = 0;
  for (std::uint32_t k = 0; k < g; ++k) {
    auto segment = read_segment(r, next, profile);
    if (!segment) return Unexpected(std::move(segment.error()));
    next = segment->state_offset + segment->state_count;
    expanded += segment->expanded_transition_count;
    segments.push_back(std::move(*segment));
  }
  if (next != s || std::uint64_t{x} + expanded != total || r.pos != bytes.size()) {
    return Unexpected(std::string("invalid giant tokenizer coverage or trailing bytes"));
  }

  DFA dfa(r_count);
  dfa.ensure_group_capacity(n);
  for (std::uint32_t k = 0; k < n; ++k) dfa.set_group_u8set(k, groups[k]);
  for (std::uint32_t k = 0; k < r_count; ++k) {
    dfa.overwrite_state_metadata(k, *meta->finalizers(k), *meta->futures(k));
    for (std::uint32_t target : meta->epsilon_targets_of(k)) dfa.add_epsilon_transition(k, target);
  }
  Tokenizer tokenizer = Tokenizer::from_parts(std::move(dfa), n, nullptr);
  tokenizer.set_packed_runtime_transitions(std::make_shared<const PackedRuntimeTransitions>(
      artifact_bytes::Table<std::uint32_t>(std::move(*residual_offsets)),
      PackedRuntimeBytes(artifact_bytes::Table<std::uint8_t>(std::move(residual_bytes))),
      PackedRuntimeTargets(artifact_bytes::Table<std::uint32_t>(std::move(*residual_targets)))));
  tokenizer.set_packed_runtime_metadata(std::move(meta));
  tokenizer.set_packed_compressed_transition_segments(std::move(segments));
  tokenizer.preset_transition_count(total);
  if (flag == 1) tokenizer.preset_scalar_deterministic_dispatch(true);
  return tokenizer;
}

}  // namespace quenlor::lexer
