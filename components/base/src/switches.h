// Environment switches of the base component.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default.
//
// Entries declared in public headers, defined with the others in
// switches.cc:
//   record_max_depth (record_depth.h), once:
//     QUENLOR_RECORD_MAX_DEPTH, number; 256. How deep stored records may
//     nest before a read refuses them.
#pragma once

#include "quenlor/base/record_depth.h"
