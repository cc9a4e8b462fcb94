// Equality of two terminal DWAs over possibly different id maps, read in
// source coordinates (raw tokenizer states, original token ids).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/dwa_merge/types.h"

namespace quenlor::terminal_dwa::terminal_dwa_equivalence {

struct Mismatch {
  std::vector<std::int32_t> word;  // a label word the two weigh differently
  std::uint32_t raw_state = 0;     // a pair in exactly one of the two weights
  std::uint32_t token = 0;
  bool in_first = false;  // which side holds the pair
  std::string display() const;
};

// None when both give every label word the same (raw state, token) pairs.
std::optional<Mismatch> compare(const dwa_merge::LocalIdMapTerminalDwa& first,
                                 const dwa_merge::LocalIdMapTerminalDwa& second);

}  // namespace quenlor::terminal_dwa::terminal_dwa_equivalence
