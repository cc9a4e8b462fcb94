// The id lists the map tests write their expectations in.
#pragma once

#include <cstdint>
#include <vector>

#include "quenlor/artifact/equiv_types.h"

namespace quenlor::artifact::testing {

// An original id that no internal id stands for.
inline constexpr std::uint32_t U = kUnmapped;
using Ids = std::vector<std::uint32_t>;
using Classes = std::vector<Ids>;

}  // namespace quenlor::artifact::testing
