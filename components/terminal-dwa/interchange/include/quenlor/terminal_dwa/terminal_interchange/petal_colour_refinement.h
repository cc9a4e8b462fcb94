// The colour refinement that puts a petal's classes in canonical order.
// Each class has a row of numbers; some entries (label slots) hold the
// current label of a class of the petal. A round writes the labels into the
// slots and gives every row the rank of its row among the distinct rows in
// ascending order; rounds run from all labels 0 until a round gives the
// labels it read, or m + 1 rounds for m rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quenlor::terminal_dwa::terminal_interchange {

// Slot `index` of row `row` holds the label of row `position`.
struct PetalLabelSlot {
  std::uint32_t row;
  std::uint32_t index;
  std::uint32_t position;
};

struct PetalRefinement {
  std::vector<std::uint64_t> labels;  // the last round's labels
  std::vector<std::uint64_t> read;    // the labels that round wrote into the slots
};

// The refinement on rows that parse by their prefix: wherever two rows agree
// on their first p entries, entry p is a slot in both or in neither, and both
// end there or neither does. Each round then ranks short keys (the rank of
// each run between slots, then the slot's label) instead of whole rows, with
// the same ranks. The rows are read, never changed; a slot's entry is ignored.
PetalRefinement refine_petal_labels(std::span<const std::vector<std::uint64_t>> rows,
                                    std::span<const PetalLabelSlot> slots);

}  // namespace quenlor::terminal_dwa::terminal_interchange
