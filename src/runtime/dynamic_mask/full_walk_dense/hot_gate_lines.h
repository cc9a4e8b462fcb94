// The dense hot gate's profile and diagnostic lines: which lane the gate
// selected and in which form, and the root-range envelope it checked. The
// gate hands each line's values to one of these and keeps no text or print
// state of its own; every line goes into the request's sink, so a null sink
// prints nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlor/invariant/diagnostics.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// "[quenlor/profile][dense_hot_selection]": whether the one-root step could
// take the lane (`would_hot`), whether it did, and the root range's op span
// against the threshold.
void print_dense_hot_selection(const diag::Sink& lines, std::uint64_t generation, std::uint32_t root_lexer,
                               std::optional<std::uint64_t> range_span, std::uint64_t threshold, bool would_hot,
                               bool selected_hot, bool e_active);

// "[quenlor/profile][dense_hot_selection_choice]": the lane's form, by name.
void print_dense_hot_choice(const diag::Sink& lines, std::uint64_t generation, bool e_active, const char* selection);

// What the root-range line reports: the checked envelope of a bounded lane.
struct RootRangeLine {
  std::uint64_t generation = 0;
  std::uint32_t root_lexer = 0;
  const char* table = "unnamed";  // the table type's name
  std::uint32_t op_start = 0;
  std::uint32_t op_end = 0;
  std::uint64_t marker_start = 0;
  std::uint8_t certified = 0;
  std::uint64_t walk_ops = 0;
};

// "[quenlor/root_range_assert]", after the envelope's checks pass: at every
// walk whose generation is `chosen`, and otherwise the first time in the
// process only (one process-wide flag, claimed by atomic exchange).
void print_root_range(const diag::Sink& lines, const RootRangeLine& line, std::optional<std::uint64_t> chosen);
// Lets the next root-range line outside the chosen generation print again,
// as at the process's start; for tests.
void forget_root_range_line_for_testing();

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
