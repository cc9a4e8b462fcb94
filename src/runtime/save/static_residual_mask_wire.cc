// Writing, reading and restoring the static residual mask wire (see the
// header for the layout). The reader takes outside bytes: every length is
// checked against the wire before anything is copied or allocated, the
// component ranges against the mask tokenizer's state count, and the sparse
// maps entry by entry; the restore then checks the projections against the
// rebuilt runtimes.
#include "runtime/save/static_residual_mask_wire.h"

#include <cstring>
#include <utility>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/lexer/tokenizer/huge_wire.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/lexer/tokenizer/segment_wire.h"

namespace quenlor::runtime::save {
namespace residual_wire {

using artifact_bytes::load_le;
using artifact_bytes::store_le_at;

constexpr std::uint32_t kUnmapped = 0xFFFFFFFFu;
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kSrm3DescriptorBytes = 56;
constexpr std::size_t kSrm2DescriptorBytes = 48;

struct Descriptor {
  std::uint32_t terminal = 0;
  std::uint32_t state_offset = 0;
  std::uint64_t dense_len = 0;   // N
  std::uint64_t mapped_len = 0;  // L ("SRM3")
  std::uint64_t oracle_len = 0;
  std::uint64_t expr_len = 0;
  std::uint64_t mask_max = 0;
  std::uint64_t crossed_boundaries = 0;
};

template <typename T>
void put(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le_at<T>(out.data() + at, value);
}

bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b; }

}  // namespace residual_wire

Expected<std::vector<std::uint8_t>, std::string> encode_static_virtual_residual_mask_wire_with_fallback(
    const lexer::Tokenizer& tokenizer, const std::vector<lexer::Expr>* retained,
    const lexer::Tokenizer& mask_tokenizer, std::span<const lexer::VirtualResidualMaskProjection> projections) {
  using namespace residual_wire;
  std::vector<std::uint8_t> mask_wire;
  if (mask_tokenizer.compressed_transition_segments().empty() &&
      mask_tokenizer.packed_compressed_transition_segments().empty()) {
    mask_wire = lexer::to_fast_bytes_with_packed_metadata(mask_tokenizer);
  } else if (std::optional<std::vector<std::uint8_t>> huge = lexer::build_huge_bytes(mask_tokenizer)) {
    mask_wire = std::move(*huge);
  } else {
    Expected<std::vector<std::uint8_t>, std::string> segmented = lexer::to_segment_bytes(mask_tokenizer);
    if (!segmented) return Unexpected(std::move(segmented.error()));
    mask_wire = std::move(*segmented);
  }
  const std::vector<lexer::Expr>* exprs = tokenizer.exprs() ? tokenizer.exprs().get() : retained;
  QUENLOR_INVARIANT(exprs != nullptr, "residual constraint retains terminal expressions for wire encoding");

  struct Part {
    Descriptor d;
    std::span<const std::uint32_t> map;
    std::vector<std::uint8_t> oracle;
    std::vector<std::uint8_t> expr;
  };
  std::vector<Part> parts;
  parts.reserve(projections.size());
  std::uint64_t payload = 0;
  for (const lexer::VirtualResidualMaskProjection& p : projections) {
    lexer::VirtualResidualMaskProjectionWireParts wire = p.artifact_wire_parts();
    Part part;
    part.d.terminal = wire.terminal;
    part.d.state_offset = wire.state_offset;
    part.map = wire.local_to_mask_state;
    part.oracle = std::move(wire.oracle_bytes);
    QUENLOR_INVARIANT(part.d.terminal < exprs->size(), "residual projection terminal expression exists");
    base::RecordWriter w(part.expr);
    QUENLOR_INVARIANT(lexer::write_expr_record((*exprs)[part.d.terminal], w).has_value(),
                      "residual runtime expression serialization should succeed");
    part.d.dense_len = part.map.size();
    for (const std::uint32_t state : part.map) part.d.mapped_len += state != kUnmapped ? 1 : 0;
    part.d.oracle_len = part.oracle.size();
    part.d.expr_len = part.expr.size();
    part.d.mask_max = wire.mask_max;
    part.d.crossed_boundaries = wire.crossed_boundaries;
    payload += 8 * part.d.mapped_len + part.d.oracle_len + part.d.expr_len;
    parts.push_back(std::move(part));
  }

  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + kSrm3DescriptorBytes * parts.size() + mask_wire.size() + payload);
  out.insert(out.end(), {'S', 'R', 'M', '3'});
  put<std::uint32_t>(out, static_cast<std::uint32_t>(parts.size()));
  put<std::uint64_t>(out, mask_wire.size());
  for (const Part& part : parts) {
    put<std::uint32_t>(out, part.d.terminal);
    put<std::uint32_t>(out, part.d.state_offset);
    put<std::uint64_t>(out, part.d.dense_len);
    put<std::uint64_t>(out, part.d.mapped_len);
    put<std::uint64_t>(out, part.d.oracle_len);
    put<std::uint64_t>(out, part.d.expr_len);
    put<std::uint64_t>(out, part.d.mask_max);
    put<std::uint64_t>(out, part.d.crossed_boundaries);
  }
  out.insert(out.end(), mask_wire.begin(), mask_wire.end());
  for (const Part& part : parts) {
    for (std::size_t i = 0; i < part.map.size(); ++i) {
      if (part.map[i] == kUnmapped) continue;
      put<std::uint32_t>(out, static_cast<std::uint32_t>(i));
      put<std::uint32_t>(out, part.map[i]);
    }
    out.insert(out.end(), part.oracle.begin(), part.oracle.end());
    out.insert(out.end(), part.expr.begin(), part.expr.end());
  }
  return out;
}

Expected<DecodedStaticVirtualResidualMask, std::string> decode_static_virtual_residual_mask_wire(
    std::span<const std::uint8_t> wire, artifact_bytes::BackingRef backing) {
  using namespace residual_wire;
  using Fail = Unexpected<std::string>;
  const std::uint64_t n = wire.size();
  if (n < kHeaderBytes) return Fail(std::string("invalid static residual mask wire header"));
  const bool srm3 = std::memcmp(wire.data(), "SRM3", 4) == 0;
  if (!srm3 && std::memcmp(wire.data(), "SRM2", 4) != 0) {
    return Fail(std::string("invalid static residual mask wire header"));
  }
  const std::uint64_t k = load_le<std::uint32_t>(wire.data() + 4);
  const std::uint64_t t = load_le<std::uint64_t>(wire.data() + 8);
  const std::uint64_t d = srm3 ? kSrm3DescriptorBytes : kSrm2DescriptorBytes;
  const std::uint64_t a = kHeaderBytes + d * k;  // k < 2^32: no overflow
  if (n < a) return Fail(std::string("truncated static residual descriptors"));
  std::vector<Descriptor> descriptors(k);
  for (std::uint64_t i = 0; i < k; ++i) {
    const std::uint8_t* at = wire.data() + kHeaderBytes + d * i;
    Descriptor& desc = descriptors[i];
    desc.terminal = load_le<std::uint32_t>(at);
    desc.state_offset = load_le<std::uint32_t>(at + 4);
    desc.dense_len = load_le<std::uint64_t>(at + 8);
    const std::uint8_t* rest = at + 16;
    if (srm3) {
      desc.mapped_len = load_le<std::uint64_t>(at + 16);
      rest = at + 24;
      if (desc.mapped_len > desc.dense_len) return Fail(std::string("static residual live map length exceeds dense length"));
    }
    desc.oracle_len = load_le<std::uint64_t>(rest);
    desc.expr_len = load_le<std::uint64_t>(rest + 8);
    desc.mask_max = load_le<std::uint64_t>(rest + 16);
    desc.crossed_boundaries = load_le<std::uint64_t>(rest + 24);
  }
  if (add_overflows(a, t)) return Fail(std::string("static residual tokenizer range overflow"));
  if (n < a + t) return Fail(std::string("truncated static residual tokenizer"));
  std::uint32_t mask_states = 0;
  if (srm3) {
    const std::uint8_t* tokenizer = wire.data() + a;
    const auto magic = [&](const char* m) { return std::memcmp(tokenizer, m, 4) == 0; };
    if (t < 12 || !(magic("TKF2") || magic("TKF3") || magic("TKS2") || magic("TKS3"))) {
      return Fail(std::string("SRM3 requires a supported mask tokenizer wire"));
    }
    mask_states = load_le<std::uint32_t>(tokenizer + 8);
    for (std::uint64_t i = 0; i < k; ++i) {
      const std::uint32_t next = i + 1 < k ? descriptors[i + 1].state_offset : mask_states;
      if (!(descriptors[i].state_offset < next && next <= mask_states)) {
        return Fail(std::string("invalid static residual projection component range"));
      }
    }
  }
  if (backing == nullptr || wire.data() < backing->data()) {
    return Fail(std::string("static residual section does not belong to artifact backing"));
  }
  const std::uint64_t wire_start = static_cast<std::uint64_t>(wire.data() - backing->data());
  if (add_overflows(a, wire_start)) return Fail(std::string("static residual tokenizer backing offset overflow"));

  DecodedStaticVirtualResidualMask out;
  out.tokenizer_offset = a + wire_start;
  out.tokenizer_len = t;
  out.projections.reserve(k);
  std::uint64_t p = a + t;
  for (std::uint64_t i = 0; i < k; ++i) {
    const Descriptor& desc = descriptors[i];
    if (desc.dense_len > kStaticResidualMaxMapLength) {
      return Fail("static residual projection map length " + std::to_string(desc.dense_len) + " exceeds " +
                  std::to_string(kStaticResidualMaxMapLength));
    }
    lexer::VirtualResidualMaskProjectionArtifact artifact;
    artifact.terminal = desc.terminal;
    artifact.state_offset = desc.state_offset;
    artifact.mask_max = desc.mask_max;
    artifact.crossed_boundaries = desc.crossed_boundaries;
    if (srm3) {
      const std::uint32_t next = i + 1 < k ? descriptors[i + 1].state_offset : mask_states;
      const std::uint32_t width = next - desc.state_offset;
      if (desc.mapped_len > (UINT64_MAX >> 3)) return Fail(std::string("static residual sparse map byte length overflow"));
      const std::uint64_t bytes = 8 * desc.mapped_len;
      if (add_overflows(p, bytes)) return Fail(std::string("static residual sparse map range overflow"));
      if (p + bytes > n) return Fail(std::string("truncated static residual sparse projection map"));
      artifact.local_to_mask_state.assign(desc.dense_len, kUnmapped);
      std::optional<std::uint32_t> previous;
      for (std::uint64_t j = 0; j < desc.mapped_len; ++j) {
        const std::uint32_t local = load_le<std::uint32_t>(wire.data() + p + 8 * j);
        const std::uint32_t state = load_le<std::uint32_t>(wire.data() + p + 8 * j + 4);
        if (local >= desc.dense_len || (previous && local <= *previous) || state == kUnmapped || state >= width) {
          return Fail(std::string("invalid static residual sparse projection entry"));
        }
        artifact.local_to_mask_state[local] = state;
        previous = local;
      }
      artifact.checked_component_width = width;
      p += bytes;
    } else {
      // dense_len <= the map bound: 4 * dense_len cannot overflow.
      if (add_overflows(p, 4 * desc.dense_len) || p + 4 * desc.dense_len > n) {
        return Fail(std::string("truncated static residual projection map"));
      }
      artifact.local_to_mask_state.resize(desc.dense_len);
      for (std::uint64_t j = 0; j < desc.dense_len; ++j) {
        artifact.local_to_mask_state[j] = load_le<std::uint32_t>(wire.data() + p + 4 * j);
      }
      p += 4 * desc.dense_len;
    }
    if (add_overflows(p, desc.oracle_len)) return Fail(std::string("static residual oracle range overflow"));
    if (p + desc.oracle_len > n) return Fail(std::string("truncated static residual oracle"));
    artifact.oracle_bytes.assign(wire.begin() + p, wire.begin() + p + desc.oracle_len);
    p += desc.oracle_len;
    if (add_overflows(p, desc.expr_len)) return Fail(std::string("static residual expression range overflow"));
    if (p + desc.expr_len > n) return Fail(std::string("truncated static residual expression"));
    artifact.expr_bytes.assign(wire.begin() + p, wire.begin() + p + desc.expr_len);
    p += desc.expr_len;
    out.projections.push_back(std::move(artifact));
  }
  if (p != n) return Fail(std::string("trailing bytes in static residual mask wire"));
  out.backing = std::move(backing);
  return out;
}

std::optional<std::string> DecodedStaticVirtualResidualMask::restore_projections(const lexer::Tokenizer& tokenizer,
                                                                                 artifact::DynamicMaskVocab& vocab) && {
  if (residual_wire::add_overflows(tokenizer_offset, tokenizer_len)) {
    return std::string("static residual tokenizer range overflow");
  }
  if (backing == nullptr || backing->size() < tokenizer_offset + tokenizer_len) {
    return std::string("static residual tokenizer is outside artifact backing");
  }
  const std::span<const std::uint8_t> bytes =
      backing->bytes().subspan(static_cast<std::size_t>(tokenizer_offset), static_cast<std::size_t>(tokenizer_len));
  Expected<lexer::Tokenizer, std::string> mask = lexer::from_fast_bytes_backed(bytes, backing, tokenizer_offset);
  if (!mask) return std::move(mask.error());
  auto restored = tokenizer.restore_compiled_virtual_residual_mask_projections(*mask, std::move(projections));
  if (!restored) return std::move(restored.error());
  vocab.set_virtual_residuals_mask_projection(std::move(*mask), std::move(*restored));
  return std::nullopt;
}

}  // namespace quenlor::runtime::save
