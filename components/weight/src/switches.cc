// The weight component's environment switches; see switches.h.
#include "switches.h"

#include <cstdint>
#include <optional>
#include <string>

#include "quenlor/invariant/env.h"
#include "quenlor/weight/op_memo.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weight {

bool profile_serialization() { return env::present("QUENLOR_PROFILE_SERIALIZATION"); }

TokenIntersectionMode token_intersection_mode() {
  static const TokenIntersectionMode mode = [] {
    const std::optional<std::string> v = env::value("QUENLOR_EXPERIMENT_TOKEN_INTERSECTION", env::kExact);
    if (!v || *v == "sweep") return TokenIntersectionMode::kSweep;
    if (*v == "memo") return TokenIntersectionMode::kMemo;
    return TokenIntersectionMode::kPlain;
  }();
  return mode;
}

std::size_t weight_op_memo_max_entries() {
  static const std::size_t value = [] {
    const std::uint64_t n = env::number("QUENLOR_WEIGHT_OP_MEMO_MAX_ENTRIES", 0, env::kUtf8);
    return n == 0 ? WeightOpMemo::kDefaultMaxEntries : static_cast<std::size_t>(n);
  }();
  return value;
}

}  // namespace quenlor::weight
