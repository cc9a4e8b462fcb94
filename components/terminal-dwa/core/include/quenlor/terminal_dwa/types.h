// Values shared by the terminal-DWA builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlor::terminal_dwa {

// A colour per terminal id; terminals that never act in one parse-table row
// may share a colour. Colours are 0..num_colors-1.
struct TerminalColoring {
  std::vector<std::uint32_t> colors;
  std::size_t num_colors = 0;

  // Terminal t gets colour t.
  static TerminalColoring identity(std::uint32_t num_terminals);

  bool operator==(const TerminalColoring&) const = default;
};

}  // namespace quenlor::terminal_dwa
