// Growing an Abseil hash table so that a failed allocation leaves it whole.
//
// The installed Abseil's tables record their new capacity before they
// allocate for it (every growth goes through the same resize: insert, reserve
// and rehash alike). When that allocation fails, the table is left with the
// new capacity over its old arrays, and its destructor, run by the unwinding,
// walks past them and frees garbage. A table constructed with a bucket count
// has no such window: if its first allocation fails, the constructor throws
// and no destructor runs. `make_room` grows a table that way: it builds the
// larger table first and moves the elements across only once it stands, so a
// failed allocation leaves the table as it was.
//
// The memory reserve covers growth of up to about 32 MiB; call `make_room`
// before inserting into a table that outside input can grow past that, or
// whose growth must survive an allocation failure anyway. It reads the
// table's room from its size and capacity, which is exact for a table that
// never erases (an erased slot keeps its place until the table regrows), so
// use it on insert-only tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <type_traits>

#include "absl/container/internal/raw_hash_set.h"

namespace quenlor::memory {

// Ensures `table` takes `more` new elements without growing. When it must
// grow, it gets the capacity its own growth would give it (at least double;
// on an empty table, what reserve(more) gives), and an allocation failure
// throws with `table` unchanged.
template <typename Table>
void make_room(Table& table, std::size_t more = 1) {
  namespace internal = absl::container_internal;
  const std::size_t capacity = table.capacity();
  const std::size_t wanted = table.size() + more;
  if (more == 0 || (capacity != 0 && wanted <= internal::CapacityToGrowth(capacity))) return;
  static_assert(std::is_nothrow_move_constructible_v<typename Table::node_type>);
  const std::size_t grown_capacity =
      std::max(capacity == 0 ? std::size_t{1} : capacity * 2 + 1,
               internal::NormalizeCapacity(internal::GrowthToLowerboundCapacity(wanted)));
  Table grown(grown_capacity, table.hash_function(), table.key_eq(), table.get_allocator());
  // Moving a node allocates nothing, and `grown` has room for every one.
  for (auto it = table.begin(); it != table.end();) grown.insert(table.extract(it++));
  table.swap(grown);
}

}  // namespace quenlor::memory
