// Parallel loops whose small instances stay on the calling thread.
//
// Handing a loop to oneTBB wakes the arena's sleeping workers; each then
// spins looking for more work before it sleeps again. For a loop of a few
// microseconds that spinning costs more CPU than the loop itself, and the
// spinning threads share cores with the caller. So a loop whose estimated
// work is below `kSmallWorkNs` runs its items in order on the calling thread.
//
// The estimate is the loop's size only (items x an estimated cost per item),
// never the thread count or a timing: where an item runs never shows in a
// result, a state number or stored bytes, since the loops given here already
// give the same result whatever thread runs which item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"

namespace quenlor::base {

// About 50 microseconds of work: below it a worker's wake-up and spin cost
// more than what a second thread could take over.
inline constexpr std::uint64_t kSmallWorkNs = 50'000;

// Whether `items` items of about `ns_per_item` nanoseconds each make a small
// loop (saturating: a huge product is never small).
constexpr bool is_small_work(std::uint64_t items, std::uint64_t ns_per_item) {
  if (items <= 1) return true;
  return ns_per_item == 0 || items <= kSmallWorkNs / ns_per_item;
}

// `body(range)` over [begin, end) split with `grain`: one call over the whole
// range on the calling thread when the loop is small, else oneTBB's loop.
template <typename Body>
void parallel_for_unless_small(std::size_t begin, std::size_t end, std::size_t grain, std::uint64_t ns_per_item,
                               Body&& body) {
  if (begin >= end) return;
  const tbb::blocked_range<std::size_t> all(begin, end, grain);
  if (is_small_work(end - begin, ns_per_item)) {
    body(all);
    return;
  }
  fork_safe::parallel_for(all, std::forward<Body>(body));
}

}  // namespace quenlor::base
