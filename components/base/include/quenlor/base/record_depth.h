// How deep stored records may nest before a read refuses them, for readers
// that walk nested records on a stack of their own.
#pragma once

#include <cstdint>

namespace quenlor::base {

// QUENLOR_RECORD_MAX_DEPTH, number; 256. Read at each call, where a nested
// record is entered.
std::uint64_t record_max_depth();

}  // namespace quenlor::base
