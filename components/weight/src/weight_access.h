// Private access to `Weight`'s wrapping constructor and to the per-thread
// counters that `weight_cache_stats` reports.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "quenlor/weight/weight.h"

namespace quenlor::weight {

struct WeightAccess {
  static Weight wrap(std::shared_ptr<const TsidMap> map) { return Weight(std::move(map)); }
};

struct CurrentThreadMemoCounts {
  std::uint64_t weight_ops;
  std::uint64_t token_set_ops;
  std::uint64_t public_intersections;
};
CurrentThreadMemoCounts current_thread_memo_counts();
std::uint64_t current_thread_weight_hash_count();

}  // namespace quenlor::weight
