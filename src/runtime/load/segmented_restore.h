// Restoring a loaded composed constraint's component arrangement from the
// segmented-runtime field of its runtime section: the component bodies are
// loaded (in parallel, each a whole body load of its own), every stored
// index is checked against the outer and component domains, and the result
// is installed into the constraint's composition overlay.
//
// A failed restore fails the load; the constraint is then discarded, so a
// partly installed overlay is never handed out. Errors are Serialization
// errors with fixed texts; errors of the component loads pass unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/weight/weight.h"
#include "runtime/constraint/constraint.h"
#include "runtime/save/segmented_runtime_record.h"

namespace quenlor::runtime::load {

// Where a body loads: `depth` is its nesting level (0 for the artifact's
// own body; component bodies load at depth + 1, at most
// QUENLOR_COMPOSED_LOAD_MAX_DEPTH); `warm` the caller's vocabulary, from
// which a component whose token bytes are its takes its mask vocabulary, so
// that the parts of one load share one.
struct BodyNesting {
  std::uint32_t depth = 0;
  const vocab::Vocab* warm = nullptr;
};

// Dispatch by variant: the flat form, the recursive one (with its static
// observation installed for variant 3, still to be validated: its TSID
// groups come with the static tables), variant 2 refused. `tsids` is the
// constraint's internal TSID count, which bounds the stored tokenizer-state
// relation.
std::optional<Error> restore_segmented_runtime(Constraint& constraint, save::SegmentedRuntimeRecord record,
                                               BodyNesting nesting, std::uint32_t tsids);

// Installs a recursive composition's tokenizer-state relation (per scoped
// tokenizer state its internal TSIDs) into the overlay's once-set cell, each
// row sorted and deduplicated. Refused (the text returned): an empty row, a
// TSID at or past `tsids`, a relation other than one already held.
std::optional<std::string> install_recursive_tokenizer_internal_tsids(StaticDynamicOverlayMetadata& overlay,
                                                                      std::vector<std::vector<std::uint32_t>> relation,
                                                                      std::uint32_t tsids);

// Whether a weight lies inside a boundary domain: the empty and the full
// weight always; any other when its TSID ranges end below `tsids` and its
// token ranges below `tokens`.
bool weight_within_boundary_domain(const weight::Weight& weight, std::uint32_t tsids, std::uint32_t tokens);

// The checks of a stored boundary parser against the outer constraint (its
// tokenizer and internal TSIDs), then the parser.
Result<SegmentedBoundaryParser> restore_boundary_parser_v23(const Constraint& outer, save::BoundaryParserRecord record);
// The checks of a stored boundary terminal trie (node, TSID, token-class
// and NWA indices, the NWA acyclic in its stored order).
Result<SegmentedBoundaryTerminalTrie> restore_boundary_terminal_trie_v22(SegmentedBoundaryTerminalTrie trie,
                                                                         std::uint32_t outer_terminals);

// A component body at the given nesting (the load entry for nested bodies;
// constraint_load.cc).
Result<Constraint> load_component_body(std::vector<std::uint8_t> body, BodyNesting nesting);

}  // namespace quenlor::runtime::load
