// The payload records of the "QNLDYN" container, versions 1 to 20: the
// runtime parts of one compiled constraint per alternative (GLR table,
// tokenizer, token bytes and small metadata), in the fixed-width
// little-endian record encoding, field by field in stored order.
//
// No build writes these versions any more; this file only reads them. Every
// older single-alternative form (versions 1, 2, 9 to 12) decodes straight
// into the current one, `DynamicConstraintPayloadV2`, with the fields it
// lacks left absent; the oldest form's `vocab_eos_token` is kept beside it
// so that the assembly can refuse it. The multi-alternative forms (13 to 18,
// 20) decode into one `DynamicPayloadAlternative` per element, whose fields
// of later versions stay empty in earlier ones.
//
// A list count is never trusted: at most 1 MiB worth of elements is
// reserved before the first element is read, so a forged count fails at the
// end of input. Decoding stops after the record; bytes behind it are
// ignored. Compressed terminal expressions inflate under the caller's cap
// (QUENLOR_ARTIFACT_MAX_DECOMPRESSED_BYTES, read once per load).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/wire_records/trigger_wire.h"
#include "runtime/load/vocab_index.h"

namespace quenlor::runtime::dynamic_transfer {

// The current single-alternative record; what every older one migrates to.
struct DynamicConstraintPayloadV2 {
  glr::GLRTable table;
  std::vector<std::string> terminal_display_names;
  lexer::Tokenizer tokenizer;
  std::optional<std::uint32_t> ignore_terminal;
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;
  // Shared and immutable: the assembly hands this very map to the constraint.
  std::shared_ptr<const vocab::VocabEntries> token_bytes;
  std::optional<lexer::Expr> ignore_expr;
  // Decompressed while the record is decoded.
  std::optional<std::vector<lexer::Expr>> terminal_exprs;
  std::vector<SpecialTokenTerminal> special_token_terminals;
};

using ObservationClasses = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;

// One element of the list payloads (versions 10 to 18 and 20). Fields that
// the element's version does not store stay empty.
struct DynamicPayloadAlternative {
  DynamicConstraintPayloadV2 payload;
  std::vector<LateGrammarSlot> late_grammar_slots;                                // 14, 16 and later
  std::vector<lexer::VirtualTokenizerRuntimeMetadata> virtual_runtime_metadata;  // 15 and later
  ObservationClasses terminal_observation_classes;                               // 17 and later
  lexer::TerminalQuotientList projected_terminal_quotients;                      // 20
  BoundaryTriggerWire boundary_trigger;                                          // 20
  std::optional<std::vector<std::uint8_t>> recursive_artifact;                   // 20
};

// A decoded payload of any version from 1 to 20.
struct DynamicPayload {
  std::uint16_t version = 0;
  // One element for versions 1, 2 and 9; the list otherwise, maybe empty.
  std::vector<DynamicPayloadAlternative> alternatives;
  // Versions 1 and 2 only.
  std::optional<std::uint32_t> vocab_eos_token;
  // Versions 18 and 20: the dynamic-mask vocabulary shared by all
  // alternatives.
  std::optional<load::StoredVocabIndex> dynamic_mask_vocab;
};

// The payload record of `version` (1, 2, 9 to 18 or 20) from the start of
// `payload`; the decoder's description of the first fault otherwise.
Expected<DynamicPayload, std::string> read_dynamic_payload(std::span<const std::uint8_t> payload,
                                                           std::uint16_t version, std::uint64_t max_decompressed);

// Most a list decoder reserves before its first element is read.
inline constexpr std::size_t kMaxListReserveBytes = std::size_t{1} << 20;

}  // namespace quenlor::runtime::dynamic_transfer
