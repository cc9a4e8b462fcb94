// The "no state" id and the unbounded count of the lexer's compile and
// virtual passes.
#pragma once

#include <cstdint>
#include <limits>

namespace quenlor::lexer {

inline constexpr std::uint32_t kNone = 0xFFFFFFFF;
inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace quenlor::lexer
