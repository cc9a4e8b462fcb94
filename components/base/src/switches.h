// Environment switches of the base component.
//
// Each field names its variable, its value rule (quenlor/invariant/env.h)
// and its default.
#pragma once

#include <cstdint>

#include "quenlor/base/record_depth.h"

namespace quenlor::base {

// The base component's switches, read by Settings::read() where a read of
// stored records starts (record_max_depth, record_depth.h, is its field) and
// once per process where the private heap serves its first block (heap.h).
struct Settings {
  // QUENLOR_RECORD_MAX_DEPTH, number; 256. How deep stored records may nest
  // before a read refuses them.
  std::uint64_t record_max_depth = 256;
  // QUENLOR_DISABLE_PRIVATE_HEAP, set and not falsy (Unicode); off. The
  // private heap's containers allocate through operator new rather than
  // mimalloc, for the whole process.
  bool private_heap_disabled = false;

  // The only place the component reads the environment.
  static Settings read();
};

}  // namespace quenlor::base
