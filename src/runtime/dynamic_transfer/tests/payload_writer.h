// Test-only writer of the "QNLDYN" payload records, versions 1 to 20, from
// a compiled `DynamicConstraint`'s parts. No build writes these versions;
// the tests need them to check the reader against the constraint it came
// from. Each field is written in stored order, as the reader expects it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/constraint/dynamic_constraint.h"

namespace quenlor::runtime::dynamic_transfer::test_writer {

using Bytes = std::vector<std::uint8_t>;

struct WriterOptions {
  // Versions 1 and 2: the legacy end-of-sequence field.
  std::optional<std::uint32_t> vocab_eos_token;
  // Versions 18 and 20: store the primary's dynamic-mask vocabulary.
  bool shared_vocab = false;
  // Version 20, by alternative index: a whole constraint artifact.
  std::map<std::size_t, Bytes> recursive_artifacts;
  // By alternative index: the token-byte map as written, in this order
  // (repeats allowed), instead of the constraint's own.
  std::map<std::size_t, std::vector<std::pair<std::uint32_t, std::string>>> token_bytes;
  // Overrides the option tag of `terminal_exprs` (written with no value).
  std::optional<std::uint8_t> terminal_exprs_tag;
  // By alternative index: the late grammar slots written instead.
  std::map<std::size_t, std::vector<LateGrammarSlot>> late_grammar_slots;
};

// The payload record of `version` (1, 2, 9 to 18, 20). Single-record
// versions write the primary only.
Bytes write_payload(const DynamicConstraint& dc, std::uint16_t version, const WriterOptions& options = {});
// The 18-byte "QNLDYN" prefix and the payload.
Bytes frame(std::uint16_t version, const Bytes& payload);
inline Bytes write_artifact(const DynamicConstraint& dc, std::uint16_t version, const WriterOptions& options = {}) {
  return frame(version, write_payload(dc, version, options));
}

// Versions this build reads from payload records.
inline constexpr std::uint16_t kRecordVersions[] = {1, 2, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20};

}  // namespace quenlor::runtime::dynamic_transfer::test_writer
