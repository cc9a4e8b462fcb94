// Decoding a list of independent item bodies, in order or as a parallel map
// on the data-parallel pool (callers link oneTBB).
//
// Results keep item order. In parallel, workers stop starting new items after
// the first failure and the first message recorded wins; in order, the first
// faulty item's message does. Either way the result is the same when at most
// one item is faulty.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/types/span.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/expected.h"

namespace quenlor {

template <typename T, typename Item, typename F>
Expected<std::vector<T>, std::string> decode_items_in_order(absl::Span<const Item> items, bool parallel, F&& decode) {
  std::vector<T> out(items.size());
  if (!parallel) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto v = decode(items[i]);
      if (!v) return Unexpected(std::move(v.error()));
      out[i] = std::move(*v);
    }
    return out;
  }
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<std::string> error;
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, items.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      if (failed.load(std::memory_order_relaxed)) return;
      auto v = decode(items[i]);
      if (!v) {
        std::lock_guard lock(mu);
        if (!error) error = std::move(v.error());
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      out[i] = std::move(*v);
    }
  });
  if (error) return Unexpected(std::move(*error));
  return out;
}

}  // namespace quenlor
