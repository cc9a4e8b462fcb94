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
// Sets the node's content_hash and stable_key from what it holds now.
void key_lower_content(LowerNode& node);
// Takes a node just built (no reference yet, children final) and returns the
// live node of the same content: an older one, else this one, registered.
// The fresh node is freed when an older one is returned.
LowerPtr intern_lower(LowerNode* fresh);
// Unregisters a node whose count reached zero, then frees it.
void release_interned_lower(LowerNode* node);
// The live segment over `seg.below` whose run is seg's run without the value
// `d` places under its top (d = 0: the top; d <= kMaxTopOfProbe), if one
// exists; the empty run gives `seg.below`. It builds nothing, and runs that
// share their chunks compare without reading them.
inline constexpr std::size_t kMaxTopOfProbe = 2;
LowerPtr find_live_segment_without(const SegmentNode& seg, std::size_t d);
// Nodes registered now.
std::size_t interned_lower_count();

}  // namespace quenlor::glr
