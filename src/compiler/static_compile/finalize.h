// The static compile's finalization: after the compile graph has ended, its
// three results become one `Constraint` for the static engine. It completes
// the deferred possible matches of a single-terminal language, takes the
// shared artifacts back, reconciles the terminal families (or the parser
// DWA) with the possible matches into one id space and compacts it as the
// possible-matches mode asks, maps tokenizer states, prepares the template
// parser, assembles the record, adds the packed DWA and the prebuilt
// token-mask caches, and rebuilds the runtime caches. Runs on the thread of
// the compile body, which prepares the template parser beside the runtime
// fields.
#pragma once

#include <absl/container/btree_map.h>

#include "compiler/static_compile/driver.h"
#include "compiler/switches.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler {

// The parser DWA gets its packed run-time form from this many states up.
inline constexpr std::size_t kPackedParserDwaMinStates = 384;

// An ordered map's entries as the static tables' btree map.
template <typename Map>
auto to_btree(const Map& map) {
  absl::btree_map<typename Map::key_type, typename Map::mapped_type> out;
  for (const auto& [key, value] : map) out.emplace(key, value);
  return out;
}

// Consumes the graph's outputs; fills the finalization's fields of
// `profile` and the ones it derives from the graph's times. Stops with the
// fixed messages of a broken hand-over ("tokenizer references outlived
// compile DAG", "terminal reconciliation mode retains templates", "source
// compiler must produce a finite template parser before Constraint
// materialization", "direct packed-runtime DWA construction should
// succeed", ...).
runtime::Constraint finalize_static_compile(DagOutputs outputs, const DagInputs& inputs,
                                            CompilePhaseProfile& profile);

}  // namespace quenlor::compiler
