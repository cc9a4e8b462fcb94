// The compact tokenizer artifact: the record form in which the dynamic
// constraint's transfer metadata stores a tokenizer.
//
// Every transition stays a plain (byte, target) pair of the tokenizer's own
// DFA, per-state lists are cut by offset lists, and compressed segments are
// kept as records, not expanded. Reading puts the transitions back into the
// DFA's states; the tokenizer then steps through its DFA and segments.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer::compact_artifact_serde {

// Appends the 13-field record; fails when a running count exceeds u32.
Expected<bool, std::string> serialize(const Tokenizer& tokenizer, std::vector<std::uint8_t>& out);
// The exact length `serialize` appends, without writing.
Expected<std::size_t, std::string> serialized_size(const Tokenizer& tokenizer);
Expected<Tokenizer, std::string> deserialize(base::RecordReader& in);

}  // namespace quenlor::lexer::compact_artifact_serde
