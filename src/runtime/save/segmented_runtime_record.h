// The saved form of a composed constraint's component arrangement: the
// optional segmented-runtime field of the runtime section.
//
// Two record forms exist. The recursive one (variants 0 and 3) serves
// compositions that run as one segmented parser: every component is a whole
// body of its own (a composed component carries its own arrangement inside),
// with the links, the compiler table, the tokenizer-state relation and the
// boundary shards. The flat V24 one (variant 1) serves every other overlay,
// with per-state projections, a root dispatch and boundary automata of its
// own kind. Variant 2 is read and never written (its restore refuses it).
//
// Writers read the constraint only (the save of the recursive form may fill
// the overlay's once-set tokenizer-state relation with the compatibility
// one). Readers raise `artifact::record_io::RecordReadError` on the first
// malformed value, inside the runtime section reader that catches it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/glr/parser/provider.h"
#include "quenlor/base/bitset.h"
#include "quenlor/base/record.h"
#include "quenlor/weighted_automata/dwa.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/constraint.h"
#include "runtime/static_observation/static_observation.h"

namespace quenlor::runtime::save {

// A boundary parser as stored: its automaton, the coordinate flag, the
// private tokenizer-state map and the model tokens of each internal token.
struct BoundaryParserRecord {
  weighted_automata::DWA dwa;
  bool uses_composed_tsid_coordinate = false;
  std::vector<std::uint32_t> tokenizer_state_to_tsid;
  std::vector<std::vector<std::uint32_t>> internal_token_to_originals;
};

// The fields both forms store per component: a whole body of the component
// with its vocabulary, its offsets, terminal aliases, its TSIDs in the
// composed coordinate, the outer terminals it covers and the terminal it
// refuses at its start.
struct ComponentRecord {
  std::vector<std::uint8_t> body;
  std::uint32_t tokenizer_state_offset = 0;
  std::uint32_t terminal_offset = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> global_terminal_aliases;
  std::vector<std::vector<std::uint32_t>> local_tsid_to_global_tsids;
  base::BitSet root_entry_terminals;
  std::optional<std::uint32_t> root_disallowed_terminal;
};
using RecursiveComponentRecord = ComponentRecord;
// The flat form adds the component's parser state per outer one.
struct FlatComponentRecord : ComponentRecord {
  std::vector<std::uint32_t> global_to_local_parser_state;
};

struct FlatShardRecord {
  // Present for a component-scoped shard.
  struct Scope {
    std::uint32_t start_component = 0;
    base::BitSet start_parser_states;
    bool accepts_empty_stack = false;
  };
  std::optional<Scope> scope;
  std::optional<std::vector<std::uint32_t>> candidate_tokens;
  // Exactly one of the two, or neither for a direct shard.
  std::optional<BoundaryParserRecord> parser;
  std::optional<SegmentedBoundaryTerminalTrie> trie;
};

struct FlatSegmentedRecord {
  std::optional<weighted_automata::DWA> parser_dwa;
  std::vector<std::uint32_t> parser_state_domain_labels;
  std::vector<FlatComponentRecord> components;
  std::vector<glr::ScopedSubgrammarLink> links;
  std::vector<std::uint32_t> segmented_parser_state_offsets;
  bool segmented_mask_authoritative = false;
  std::vector<std::uint32_t> root_dispatch;
  std::vector<FlatShardRecord> shards;
};

struct RecursiveShardRecord {
  std::uint32_t start_component = 0;
  bool accepts_empty_stack = false;
  std::optional<std::vector<std::uint32_t>> candidate_tokens;
  std::optional<BoundaryParserRecord> parser;  // none: a direct shard
};

struct RecursiveSegmentedRecord {
  std::vector<RecursiveComponentRecord> components;
  std::vector<glr::ScopedSubgrammarLink> links;
  std::vector<std::uint8_t> compiler_table;
  std::vector<std::vector<std::uint32_t>> tokenizer_internal_tsids;
  bool segmented_mask_authoritative = false;
  std::vector<RecursiveShardRecord> shards;
};

struct SegmentedRuntimeRecord {
  enum class Variant : std::uint32_t { Recursive = 0, Flat = 1, LegacyObservation = 2, WithObservation = 3 };
  Variant variant = Variant::Recursive;
  std::optional<RecursiveSegmentedRecord> recursive;  // variants 0, 2, 3
  std::optional<FlatSegmentedRecord> flat;            // variant 1
  std::optional<static_observation::RecursiveStaticObservation> observation;  // variant 3
};

// The field as the runtime record holds it: the option tag, then the
// variant and its payload. A constraint without an overlay (or whose overlay
// has no components and no boundary data) writes the tag 0. The component
// bodies are save_component_body's, against the constraint's own vocabulary
// when `external_vocab` (its body leaves that vocabulary out). Broken
// invariants of a compiled or loaded constraint stop the save with their
// texts ("validated recursive runtime must derive its parser layout before
// serialization", "recursive runtime must retain its scoped tokenizer TSID
// relation", "recursive static boundary must carry its recursive
// parser-coordinate DWA", the LR-access stop).
void write_segmented_runtime_field(const Constraint& constraint, base::RecordWriter& out, bool external_vocab);

// The field back; none for the tag 0.
std::optional<SegmentedRuntimeRecord> read_segmented_runtime_field(base::RecordReader& in);

// The outer terminals a component covers, [terminal_offset, + its terminal
// count) cut at the outer count, in a set of the outer count's length.
base::BitSet serialized_component_root_entry_terminals(const SegmentedParserComponent& component,
                                                        std::uint32_t outer_terminals);

// The terminal count of a constraint's parser: its template parser's, else
// its LR table's; none without either.
std::optional<std::uint32_t> parser_terminal_count_if_any(const Constraint& constraint);
// The same, with the LR-access stop for a constraint with neither parser.
std::uint32_t parser_terminal_count(const Constraint& constraint);

}  // namespace quenlor::runtime::save
