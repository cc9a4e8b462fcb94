// The stored form of a constraint's boundary trigger, and the compressed
// stored form of a tokenizer's terminal expressions; both ride inside the
// dynamic transfer artifact.
//
// Trigger wire, a u32 variant index and its fields: 0 `Tokens` (no payload,
// the trigger without tokens), 1 `Exact` (u64 count, u32 token ids: the
// token-list trigger), 2 `CommitTemplateDfas` (a DWA record: the automaton
// trigger). The wire names follow the stored format; the in-memory trigger
// keeps its own.
//
// Terminal expressions: one zstd frame (level 1) whose content is the
// expression list record (u64 count, then the expressions). Decoding
// inflates into a buffer capped by QUENLOR_ARTIFACT_MAX_DECOMPRESSED_BYTES
// (default 1 GiB, read once per load by the caller), so a forged frame cannot
// exhaust memory; going past it raises a resource limit. Bytes after the
// last expression are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/base/record.h"
#include "runtime/constraint/composition/composition_records.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_transfer {

struct TriggerWireTokens {};
struct TriggerWireExact {
  std::vector<std::uint32_t> ids;  // stored order
};
struct TriggerWireCommitTemplateDfas {
  std::shared_ptr<const weighted_automata::DWA> dwa;
};
using BoundaryTriggerWire = std::variant<TriggerWireTokens, TriggerWireExact, TriggerWireCommitTemplateDfas>;

BoundaryTriggerWire trigger_wire_from_trigger(const BoundaryTrigger& trigger);
// Sorts and deduplicates the ids of the token-list form.
BoundaryTrigger trigger_from_wire(BoundaryTriggerWire wire);

void write_trigger_wire(const BoundaryTriggerWire& wire, base::RecordWriter& out);
std::size_t trigger_wire_size(const BoundaryTriggerWire& wire);
// Failures are decoder texts (the DWA record's among them); `unsupported`
// is never set by a trigger this build reads.
Expected<BoundaryTriggerWire, std::string> read_trigger_wire(base::RecordReader& in, bool& unsupported);

// The decompression cap of SerializationSettings, for the composition
// metadata's inflations, which have no load of their own to read it at.
std::uint64_t max_decompressed_bytes();

Expected<std::vector<std::uint8_t>, std::string> encode_terminal_exprs(std::span<const lexer::Expr> exprs);
// Decoder texts as errors; inflating past `max_bytes` raises a resource
// limit.
Expected<std::vector<lexer::Expr>, std::string> decode_terminal_exprs(std::span<const std::uint8_t> bytes,
                                                                       std::uint64_t max_bytes);
// Level-1 zstd compression of `bytes` in one shot.
Expected<std::vector<std::uint8_t>, std::string> zstd_compress(std::span<const std::uint8_t> bytes);

}  // namespace quenlor::runtime::dynamic_transfer
