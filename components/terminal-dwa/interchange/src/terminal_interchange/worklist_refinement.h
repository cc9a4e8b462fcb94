// Worklist partition refinement shared by the support quotient and the
// paired refinement of a swap (see worklist_refinement.cc).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "quenlor/terminal_dwa/terminal_interchange/restricted_topology.h"

namespace quenlor::terminal_dwa::terminal_interchange {

// Per node its incoming (byte, source) transitions, by source then row
// order, in CSR form.
struct ReverseEdges {
  std::vector<std::uint64_t> offsets;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> edges;
};

// Of `copies` copies of the topology's states 0..D side by side: node
// c (D + 1) + s is state s of copy c.
ReverseEdges reverse_edges(const RestrictedTopology& topology, std::uint32_t copies);

// The coarsest transition-stable refinement of `cls` (ids below
// `classes`), node `dead` without transitions; returned as a colouring.
std::vector<std::uint32_t> refine_in_place(const ReverseEdges& reverse, std::vector<std::uint32_t> cls,
                                           std::uint32_t classes, std::uint32_t dead);
// The same partition by explicit member lists.
std::vector<std::uint32_t> refine_plainly(const ReverseEdges& reverse, std::vector<std::uint32_t> cls,
                                          std::uint32_t classes, std::uint32_t dead);

// Colours renumbered by first appearance over the nodes, with the first
// node of each.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> canonicalize(const std::vector<std::uint32_t>& cls);

}  // namespace quenlor::terminal_dwa::terminal_interchange
