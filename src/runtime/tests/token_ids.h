// Ids the token-map tests write.
#pragma once

#include <cstdint>

namespace quenlor::runtime::testing {

// A token that no internal token stands for.
inline constexpr std::uint32_t kNone = 0xFFFFFFFF;

}  // namespace quenlor::runtime::testing
