// The process-wide unique table of lower nodes (lower_unique_table.cc): the
// constructors of lower.cc hand every node they build to `intern_lower`, and
// a node's last release goes through `release_interned_lower`.
#pragma once

#include <cstddef>

#include "quenlor/glr/gss/lower.h"

namespace quenlor::glr {

// Hash of what the node holds: run and `below` for a segment; end flag,
// values and child pointers for a General node.
std::size_t lower_content_hash(const LowerNode& node);
// Takes a node just built (no reference yet, children final) and returns the
// live node of the same content: an older one, else this one, registered.
// The fresh node is freed when an older one is returned.
LowerPtr intern_lower(LowerNode* fresh);
// Unregisters a node whose count reached zero, then frees it.
void release_interned_lower(LowerNode* node);
// Nodes registered now.
std::size_t interned_lower_count();

}  // namespace quenlor::glr
