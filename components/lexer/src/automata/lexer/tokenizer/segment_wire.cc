// The "TKS2" writer and reader; see segment_wire.h.
//
// Header (36 bytes): magic, N, S, T, E, F, U as u32, L as u64 (the length of
// the segment list). Then 32 bytes per terminal byte set; S + 1 transition
// offsets (covered states add 0), T bytes, T targets; S + 1 offsets and the
// ids of each of the epsilon, finalizer and future sections; the segment
// list. State ids take 2 bytes up to 65,536 states, terminal ids 2 bytes up
// to 65,536 terminals, else 4.
#include "quenlor/lexer/tokenizer/segment_wire.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"
#include "quenlor/lexer/tokenizer/segment_record.h"

namespace quenlor::lexer {
namespace {

using artifact_bytes::load_le;

constexpr std::uint64_t kTks2HeaderLen = 36;
constexpr std::uint64_t kTks2CountMax = std::numeric_limits<std::uint32_t>::max();

unsigned tks2_id_width(std::uint64_t count) { return count <= 65536 ? 2 : 4; }

void tks2_put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

void tks2_put_id(std::vector<std::uint8_t>& out, std::uint32_t v, unsigned width) {
  if (width == 2) {
    const auto narrow = static_cast<std::uint16_t>(v);
    std::uint8_t b[2];
    std::memcpy(b, &narrow, 2);
    out.insert(out.end(), b, b + 2);
  } else {
    tks2_put_u32(out, v);
  }
}

bool tks2_has_packed_part(const Tokenizer& t) {
  return !t.packed_compressed_transition_segments().empty() || t.has_packed_runtime_transitions() ||
         t.packed_runtime_metadata() != nullptr;
}

// The plain tokenizer of a packed one: packed segments back in compressed
// form beside the compressed ones, packed rows and metadata spelled out.
Tokenizer tks2_plain_form(const Tokenizer& t) {
  std::vector<CompressedTransitionSegment> segments(t.compressed_transition_segments().begin(),
                                                    t.compressed_transition_segments().end());
  for (const PackedCompressedTransitionSegment& segment : t.packed_compressed_transition_segments()) {
    segments.push_back(segment.to_compressed_segment());
  }
  std::sort(segments.begin(), segments.end(),
            [](const auto& a, const auto& b) { return a.state_offset < b.state_offset; });
  return Tokenizer::from_parts_with_compressed_transitions(t.materialized_noncompressed_dfa(), t.num_terminals(),
                                                           nullptr, std::move(segments));
}

// Reads forward through the input; every read checks its end first.
class Tks2Reader {
 public:
  explicit Tks2Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t pos = kTks2HeaderLen;

  // The next n bytes of `width`-byte elements, or the message.
  Expected<const std::uint8_t*, std::string> take(std::uint64_t n, unsigned width, const char* truncated) {
    if (n > (std::numeric_limits<std::uint64_t>::max() - pos) / width) {
      return Unexpected(std::string("compressed tokenizer offset overflow"));
    }
    if (bytes_.size() - pos < n * width || pos > bytes_.size()) return Unexpected(std::string(truncated));
    const std::uint8_t* at = bytes_.data() + pos;
    pos += n * width;
    return at;
  }
  Expected<std::vector<std::uint32_t>, std::string> offsets(std::uint64_t n) {
    auto at = take(n, 4, "truncated compressed tokenizer vector");
    if (!at) return Unexpected(std::move(at.error()));
    std::vector<std::uint32_t> out(n);
    if (n != 0) std::memcpy(out.data(), *at, 4 * n);
    return out;
  }
  Expected<std::vector<std::uint32_t>, std::string> ids(std::uint64_t n, unsigned width) {
    auto at = take(n, width, "truncated compressed tokenizer ids");
    if (!at) return Unexpected(std::move(at.error()));
    std::vector<std::uint32_t> out(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      out[i] = width == 2 ? load_le<std::uint16_t>(*at + 2 * i) : load_le<std::uint32_t>(*at + 4 * i);
    }
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

Expected<void, std::string> tks2_check_offsets(std::span<const std::uint32_t> offsets, std::uint64_t total,
                                          const char* label) {
  const bool ok = !offsets.empty() && offsets.front() == 0 && offsets.back() == total &&
                  std::is_sorted(offsets.begin(), offsets.end());
  if (!ok) return Unexpected("invalid compressed tokenizer " + std::string(label) + " offsets");
  return {};
}

}  // namespace

std::array<std::uint32_t, 6> tokenizer_wire_counts(std::span<const std::uint8_t> bytes) {
  std::array<std::uint32_t, 6> counts;
  for (std::size_t k = 0; k < counts.size(); ++k) counts[k] = load_le<std::uint32_t>(bytes.data() + 4 + 4 * k);
  return counts;
}

std::array<std::uint8_t, 32> terminal_byte_set_bytes(const base::U8Set& set) {
  std::array<std::uint8_t, 32> bytes;
  const unsigned __int128 lo = set.lo(), hi = set.hi();
  std::memcpy(bytes.data(), &lo, 16);
  std::memcpy(bytes.data() + 16, &hi, 16);
  return bytes;
}

base::U8Set terminal_byte_set_from_bytes(const std::uint8_t* at) {
  unsigned __int128 lo, hi;
  std::memcpy(&lo, at, 16);
  std::memcpy(&hi, at + 16, 16);
  return base::U8Set(lo, hi);
}

Expected<std::vector<std::uint8_t>, std::string> to_segment_bytes(const Tokenizer& tokenizer) {
  if (tks2_has_packed_part(tokenizer)) return to_segment_bytes(tks2_plain_form(tokenizer));
  const DFA& dfa = tokenizer.dfa();
  const std::uint64_t s = dfa.num_states();
  std::vector<bool> covered(s, false);
  for (const CompressedTransitionSegment& segment : tokenizer.compressed_transition_segments()) {
    QUENLOR_INVARIANT(segment.state_offset <= s, "compressed segment starts beyond the tokenizer's states");
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{segment.state_offset} + segment.state_count, s);
    std::fill(covered.begin() + segment.state_offset, covered.begin() + static_cast<std::ptrdiff_t>(end), true);
  }
  std::uint64_t t = 0, e = 0, f = 0, u = 0;
  for (std::uint64_t k = 0; k < s; ++k) {
    const DFAState& state = dfa.states()[k];
    if (!covered[k]) t += state.transitions.size();
    e += state.epsilon_targets.size();
    f += state.finalizers.count_ones();
    u += state.possible_future_group_ids.count_ones();
  }
  const std::uint32_t n = tokenizer.num_terminals();
  if (s > kTks2CountMax || t > kTks2CountMax || e > kTks2CountMax || f > kTks2CountMax || u > kTks2CountMax) {
    return Unexpected(std::string("tokenizer exceeds the segmented layout's 32-bit counts"));
  }
  QUENLOR_INVARIANT(dfa.num_groups() >= n, "segmented tokenizer writer needs a byte set for every terminal");
  const unsigned sw = tks2_id_width(s), tw = tks2_id_width(n);
  const std::span<const CompressedTransitionSegment> segments = tokenizer.compressed_transition_segments();
  const std::uint64_t l = compressed_segment_list_size(segments);
  std::vector<std::uint8_t> out;
  out.reserve(52 + 16 * s + 32 * std::uint64_t{n} + t + sw * (t + e) + tw * (f + u) + l);
  out.insert(out.end(), {'T', 'K', 'S', '2'});
  for (std::uint64_t v : {std::uint64_t{n}, s, t, e, f, u}) tks2_put_u32(out, static_cast<std::uint32_t>(v));
  std::uint8_t len[8];
  std::memcpy(len, &l, 8);
  out.insert(out.end(), len, len + 8);
  for (std::uint32_t g = 0; g < n; ++g) {
    const std::array<std::uint8_t, 32> bytes = terminal_byte_set_bytes(dfa.group_id_to_u8set()[g]);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  const std::span<const DFAState> states = dfa.states();
  auto offsets = [&](auto count) {
    std::uint64_t total = 0;
    tks2_put_u32(out, 0);
    for (std::uint64_t k = 0; k < s; ++k) {
      total += count(k);
      tks2_put_u32(out, static_cast<std::uint32_t>(total));
    }
  };
  offsets([&](std::uint64_t k) { return covered[k] ? 0 : states[k].transitions.size(); });
  for (std::uint64_t k = 0; k < s; ++k) {
    if (covered[k]) continue;
    for (const CharTransition& tr : states[k].transitions) out.push_back(tr.byte);
  }
  for (std::uint64_t k = 0; k < s; ++k) {
    if (covered[k]) continue;
    for (const CharTransition& tr : states[k].transitions) tks2_put_id(out, tr.target, sw);
  }
  offsets([&](std::uint64_t k) { return states[k].epsilon_targets.size(); });
  for (const DFAState& state : states) {
    for (std::uint32_t target : state.epsilon_targets) tks2_put_id(out, target, sw);
  }
  offsets([&](std::uint64_t k) { return states[k].finalizers.count_ones(); });
  for (const DFAState& state : states) {
    for (std::uint64_t id : state.finalizers.iter()) tks2_put_id(out, static_cast<std::uint32_t>(id), tw);
  }
  offsets([&](std::uint64_t k) { return states[k].possible_future_group_ids.count_ones(); });
  for (const DFAState& state : states) {
    for (std::uint64_t id : state.possible_future_group_ids.iter()) tks2_put_id(out, static_cast<std::uint32_t>(id), tw);
  }
  base::RecordWriter w(out);
  write_compressed_segment_list(segments, w);
  return out;
}

Expected<Tokenizer, std::string> from_segment_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 35) return Unexpected(std::string("invalid compressed tokenizer header"));
  const auto [n, s, t, e, f, u] = tokenizer_wire_counts(bytes);
  const std::uint64_t l = load_le<std::uint64_t>(bytes.data() + 28);
  if (s == 0) return Unexpected(std::string("compressed tokenizer has no states"));
  const unsigned sw = tks2_id_width(s), tw = tks2_id_width(n);
  Tks2Reader r(bytes);
  auto group_bytes = r.take(n, 32, "truncated compressed tokenizer groups");
  if (!group_bytes) return Unexpected(std::move(group_bytes.error()));
  std::vector<base::U8Set> groups;
  groups.reserve(n);
  for (std::uint32_t g = 0; g < n; ++g) groups.push_back(terminal_byte_set_from_bytes(*group_bytes + 32 * std::uint64_t{g}));

  auto trans_offsets = r.offsets(std::uint64_t{s} + 1);
  if (!trans_offsets) return Unexpected(std::move(trans_offsets.error()));
  if (auto ok = tks2_check_offsets(*trans_offsets, t, "transition"); !ok) return Unexpected(std::move(ok.error()));
  auto trans_bytes = r.take(t, 1, "truncated compressed tokenizer transition bytes");
  if (!trans_bytes) return Unexpected(std::string("truncated compressed tokenizer transition bytes"));
  auto targets = r.ids(t, sw);
  if (!targets) return Unexpected(std::move(targets.error()));
  for (std::uint32_t target : *targets) {
    if (target >= s) return Unexpected(std::string("compressed tokenizer transition target is out of range"));
  }
  struct Section {
    std::vector<std::uint32_t> offsets, items;
  };
  Section sections[3];
  const std::uint32_t totals[3] = {e, f, u};
  const unsigned widths[3] = {sw, tw, tw};
  const char* labels[3] = {"epsilon", "finalizer", "future"};
  for (int k = 0; k < 3; ++k) {
    auto offs = r.offsets(std::uint64_t{s} + 1);
    if (!offs) return Unexpected(std::move(offs.error()));
    if (auto ok = tks2_check_offsets(*offs, totals[k], labels[k]); !ok) return Unexpected(std::move(ok.error()));
    auto items = r.ids(totals[k], widths[k]);
    if (!items) return Unexpected(std::move(items.error()));
    if (k == 0) {
      for (std::uint32_t target : *items) {
        if (target >= s) return Unexpected(std::string("compressed tokenizer epsilon target is out of range"));
      }
    }
    sections[k] = Section{std::move(*offs), std::move(*items)};
  }
  for (int k = 1; k < 3; ++k) {
    for (std::uint32_t id : sections[k].items) {
      if (id >= n) return Unexpected(std::string("compressed tokenizer terminal id is out of range"));
    }
  }
  if (l > std::numeric_limits<std::uint64_t>::max() - r.pos) {
    return Unexpected(std::string("compressed tokenizer segment length overflow"));
  }
  if (r.pos + l > bytes.size()) return Unexpected(std::string("truncated compressed tokenizer segments"));
  if (r.pos + l < bytes.size()) return Unexpected(std::string("trailing bytes in compressed tokenizer"));
  base::RecordReader list_reader(bytes.subspan(r.pos, l));
  auto segments = read_compressed_segment_list(list_reader);
  if (!segments) return Unexpected(std::move(segments.error()));
  std::uint64_t previous_end = 0;
  for (const CompressedTransitionSegment& segment : *segments) {
    const std::uint64_t end = std::uint64_t{segment.state_offset} + segment.state_count;
    if (segment.state_offset < previous_end || end > s ||
        segment.row_offsets.size() != std::uint64_t{segment.state_count} + 1) {
      return Unexpected(std::string("invalid compressed tokenizer segment state range"));
    }
    previous_end = end;
  }
  if (auto rows = validate_segment_rows(*segments); !rows) return Unexpected(std::move(rows.error()));

  DFA dfa = DFA::new_from_sparse_metadata(std::move(groups), sections[0].offsets, sections[0].items,
                                          sections[1].offsets, sections[1].items, sections[2].offsets,
                                          sections[2].items);
  const std::vector<std::uint32_t>& offs = *trans_offsets;
  for (std::uint32_t k = 0; k < s; ++k) {
    if (offs[k] == offs[k + 1]) continue;
    std::vector<CharTransition> row;
    row.reserve(offs[k + 1] - offs[k]);
    for (std::uint32_t i = offs[k]; i < offs[k + 1]; ++i) row.push_back({(*trans_bytes)[i], (*targets)[i]});
    dfa.set_transitions_from_sorted_entries(k, std::move(row));
  }
  return Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), n, nullptr, std::move(*segments));
}

}  // namespace quenlor::lexer
