// The packed tokenizer artifact: the densest record form of a tokenizer, the
// packed form of the tokenizer field and the body of the "TKP1" wire.
//
// Each state's set of transition bytes is an index into a table of distinct
// byte rows; its targets are one row of LEB128 integers, plain or as zigzag
// deltas when that is strictly shorter; epsilon targets, finalizers and
// futures are flat lists cut by per-state offset lists. The writer works
// from the tokenizer's materialized DFA, so compressed and packed segments
// travel as ordinary rows. The reader validates everything, copies every
// array and puts the transitions into an owned packed runtime table, not
// into the DFA's states.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

// Appends one target row: the mode byte (0 plain, 1 delta), then the items.
void encode_targets(std::span<const std::uint32_t> targets, std::vector<std::uint8_t>& out);
// Appends the `count` targets of one row; each must be below `bound`.
Expected<void, std::string> decode_targets_into(std::span<const std::uint8_t> row, std::uint64_t count,
                                                std::uint64_t bound, std::vector<std::uint32_t>& out);
// The head the compact and packed records open with: terminal count T,
// state count S, the T group byte sets (the count is checked apart, after the
// rest of the record is read).
struct TokenizerRecordHead {
  std::uint32_t terminals = 0;
  std::uint32_t states = 0;
  std::vector<base::U8Set> groups;
};
Expected<TokenizerRecordHead, std::string> read_tokenizer_record_head(base::RecordReader& in);
// "{what} has {n} group byte sets for {T} terminals" unless n is T.
Expected<void, std::string> check_group_count(const TokenizerRecordHead& head, std::string_view what);
// An offset list of n + 1 entries from 0, never decreasing, ending at `end`.
Expected<void, std::string> validate_offsets(std::span<const std::uint32_t> offsets, std::uint64_t n,
                                             std::uint64_t end, std::string_view label);
// The count as u32, else "{label} count exceeds u32".
Expected<std::uint32_t, std::string> offset_u32(std::uint64_t count, std::string_view label);

namespace packed_artifact_serde {
// Appends the 14-field record; fails when a count does not fit 32 bits.
Expected<bool, std::string> serialize(const Tokenizer& tokenizer, std::vector<std::uint8_t>& out);
Expected<Tokenizer, std::string> deserialize(base::RecordReader& in);
}  // namespace packed_artifact_serde

// "TKP1" followed by the record.
Expected<std::vector<std::uint8_t>, std::string> to_packed_bytes(const Tokenizer& tokenizer);
// Reads the bytes after the magic; bytes after the record are ignored.
Expected<Tokenizer, std::string> from_packed_bytes(std::span<const std::uint8_t> body);

}  // namespace quenlor::lexer
