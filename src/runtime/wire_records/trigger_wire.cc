#include "runtime/wire_records/trigger_wire.h"

#include <zstd.h>

#include <algorithm>

#include "runtime/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/weighted_automata/dwa_serde.h"

namespace quenlor::runtime::dynamic_transfer {

BoundaryTriggerWire trigger_wire_from_trigger(const BoundaryTrigger& trigger) {
  if (const auto* tokens = std::get_if<BoundaryTriggerTokens>(&trigger)) {
    return TriggerWireExact{tokens->ids ? *tokens->ids : std::vector<std::uint32_t>{}};
  }
  if (const auto* exact = std::get_if<BoundaryTriggerExact>(&trigger)) return TriggerWireCommitTemplateDfas{exact->dwa};
  return TriggerWireTokens{};
}

BoundaryTrigger trigger_from_wire(BoundaryTriggerWire wire) {
  if (auto* exact = std::get_if<TriggerWireExact>(&wire)) {
    std::vector<std::uint32_t> ids = std::move(exact->ids);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ids.shrink_to_fit();
    return BoundaryTriggerTokens{std::make_shared<const std::vector<std::uint32_t>>(std::move(ids))};
  }
  if (auto* dfas = std::get_if<TriggerWireCommitTemplateDfas>(&wire)) return BoundaryTriggerExact{std::move(dfas->dwa)};
  return BoundaryTriggerNone{};
}

void write_trigger_wire(const BoundaryTriggerWire& wire, base::RecordWriter& out) {
  out.u32(static_cast<std::uint32_t>(wire.index()));
  if (const auto* exact = std::get_if<TriggerWireExact>(&wire)) {
    out.u64(exact->ids.size());
    for (std::uint32_t id : exact->ids) out.u32(id);
  } else if (const auto* automaton = std::get_if<TriggerWireCommitTemplateDfas>(&wire)) {
    QUENLOR_INVARIANT(automaton->dwa != nullptr, "boundary trigger automaton");
    weighted_automata::write_dwa_record(out, *automaton->dwa);
  }
}

std::size_t trigger_wire_size(const BoundaryTriggerWire& wire) {
  if (const auto* exact = std::get_if<TriggerWireExact>(&wire)) return 4 + 8 + 4 * exact->ids.size();
  if (const auto* automaton = std::get_if<TriggerWireCommitTemplateDfas>(&wire)) {
    QUENLOR_INVARIANT(automaton->dwa != nullptr, "boundary trigger automaton");
    return 4 + weighted_automata::dwa_record_size(*automaton->dwa);
  }
  return 4;
}

Expected<BoundaryTriggerWire, std::string> read_trigger_wire(base::RecordReader& in, bool& unsupported) {
  unsupported = false;
  auto index = in.u32();
  if (!index) return Unexpected(std::move(index.error()));
  switch (*index) {
    case 0:
      return BoundaryTriggerWire{TriggerWireTokens{}};
    case 1: {
      auto count = in.count(4);
      if (!count) return Unexpected(std::move(count.error()));
      TriggerWireExact exact;
      exact.ids.resize(static_cast<std::size_t>(*count));
      for (std::uint32_t& id : exact.ids) id = *in.u32();
      return BoundaryTriggerWire{std::move(exact)};
    }
    case 2: {
      auto dwa = weighted_automata::read_dwa_record(in);
      if (!dwa) return Unexpected(std::move(dwa.error()));
      return BoundaryTriggerWire{
          TriggerWireCommitTemplateDfas{std::make_shared<const weighted_automata::DWA>(std::move(*dwa))}};
    }
    default:
      return Unexpected("invalid value: integer `" + std::to_string(*index) + "`, expected variant index 0 <= i < 3");
  }
}

Expected<std::vector<std::uint8_t>, std::string> zstd_compress(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1);
  if (ZSTD_isError(n)) return Unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

Expected<std::vector<std::uint8_t>, std::string> encode_terminal_exprs(std::span<const lexer::Expr> exprs) {
  std::vector<std::uint8_t> plain;
  plain.reserve(lexer::exprs_record_size(exprs));
  base::RecordWriter out(plain);
  if (Expected<void, std::string> written = lexer::write_exprs_record(exprs, out); !written) {
    return Unexpected(std::move(written.error()));
  }
  return zstd_compress(plain);
}

namespace {

// The whole input as zstd frames, inflated into at most `cap` bytes.
Expected<std::vector<std::uint8_t>, std::string> zstd_inflate(std::span<const std::uint8_t> bytes, std::uint64_t cap) {
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (ctx == nullptr) return Unexpected(std::string("zstd decompression context could not be created"));
  std::vector<std::uint8_t> out;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  const std::size_t step = ZSTD_DStreamOutSize();
  std::size_t last = 1;
  while (in.pos < in.size || last != 0) {
    if (out.size() >= cap) {
      fail_compilation_resource_limit("terminal expressions inflate beyond " + std::string(kMaxDecompressedBytesVar) +
                                      "=" + std::to_string(cap) + " bytes", {kMaxDecompressedBytesVar});
    }
    const std::size_t at = out.size();
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(step, cap - at));
    out.resize(at + room);
    ZSTD_outBuffer sink{out.data() + at, room, 0};
    const std::size_t before_in = in.pos;
    last = ZSTD_decompressStream(ctx.get(), &sink, &in);
    if (ZSTD_isError(last)) return Unexpected(std::string(ZSTD_getErrorName(last)));
    out.resize(at + sink.pos);
    if (sink.pos == 0 && in.pos == before_in && in.pos == in.size && last != 0) {
      return Unexpected(std::string("Unknown frame descriptor"));
    }
    if (in.pos == in.size && last != 0 && sink.pos < room) {
      // The input ended inside a frame.
      return Unexpected(std::string("Data corruption detected"));
    }
  }
  return out;
}

}  // namespace

std::uint64_t max_decompressed_bytes() { return SerializationSettings::read().max_decompressed_bytes; }

Expected<std::vector<lexer::Expr>, std::string> decode_terminal_exprs(std::span<const std::uint8_t> bytes,
                                                                       std::uint64_t max_bytes) {
  Expected<std::vector<std::uint8_t>, std::string> plain = zstd_inflate(bytes, max_bytes);
  if (!plain) return Unexpected(std::move(plain.error()));
  base::RecordReader in(*plain);
  return lexer::read_exprs_record(in);
}

}  // namespace quenlor::runtime::dynamic_transfer
