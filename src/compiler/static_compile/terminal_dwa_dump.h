// The terminal-DWA experiment dump: on request, the union of a static
// compile's terminal-DWA families, determinized over one common id space,
// goes to a file with the terminal names and the two id maps, for tools that
// study the families outside the compiler. It observes the compile and
// changes nothing in it.
//
// File layout (integers little-endian):
//   "QLORTD1\0"; u32 name count, then per terminal (id order) u32 byte
//   length and the UTF-8 bytes; the tokenizer-state map, then the token map,
//   each as u32 count + internal id per original, u32 class count + per
//   class u32 member count and the members, u32 representative count + the
//   representatives; u64 byte length of the DWA, then the DWA in the plain
//   fixed-width record form (weighted_automata/dwa_serde.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::compiler {

// The dump's file bytes for a reconciled map and the union DWA.
std::vector<std::uint8_t> terminal_dwa_dump_bytes(const std::vector<std::string>& terminal_names,
                                                  const artifact::InternalIdMap& map,
                                                  const weighted_automata::DWA& dwa);

// The dump's setting: QUENLOR_EXPERIMENT_DUMP_TERMINAL_DWA, valid UTF-8,
// used exactly as set (not trimmed), read once per static compile; none when
// unset or not valid UTF-8.
std::optional<std::string> experiment_dump_terminal_dwa_path();

// With QUENLOR_EXPERIMENT_DUMP_TERMINAL_DWA set (valid UTF-8, used unchanged
// as the path) and at least one family present, writes the dump there
// (created or truncated, mode 0666 before the umask; no directory is made)
// and prints one "[quenlor/experiment][terminal_dwa_dump]" line. Every
// failure stops the compile with CompilationFailure: "terminal-DWA
// experiment dump union must determinize: …", "create terminal-DWA
// experiment dump: …" or "write terminal-DWA experiment dump: …".
void maybe_dump_terminal_dwa_experiment(const terminal_dwa::TerminalDwaFamilies& families,
                                        const std::vector<std::string>& terminal_names);

}  // namespace quenlor::compiler
