// The weight component's environment switches; see switches.h.
#include "switches.h"

#include <cstdint>
#include <optional>
#include <string>

#include "quenlor/invariant/env.h"

namespace quenlor::weight {

Settings Settings::read() {
  Settings s;
  s.profile_serialization = env::present("QUENLOR_PROFILE_SERIALIZATION");
  const std::optional<std::string> mode = env::value("QUENLOR_EXPERIMENT_TOKEN_INTERSECTION", env::kExact);
  if (mode && *mode == "memo") {
    s.token_intersection = TokenIntersectionMode::kMemo;
  } else if (mode && *mode != "sweep") {
    s.token_intersection = TokenIntersectionMode::kPlain;
  }
  const std::uint64_t n = env::number("QUENLOR_WEIGHT_OP_MEMO_MAX_ENTRIES", 0, env::kUtf8);
  s.op_memo_max_entries = n == 0 ? WeightOpMemo::kDefaultMaxEntries : static_cast<std::size_t>(n);
  return s;
}

TokenIntersectionMode token_intersection_mode() {
  static const TokenIntersectionMode mode = Settings::read().token_intersection;
  return mode;
}

std::size_t weight_op_memo_max_entries() { return Settings::read().op_memo_max_entries; }

}  // namespace quenlor::weight
