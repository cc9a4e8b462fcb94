// The automata that compute the masks of tokens crossing a component
// boundary of a composed constraint, in their stored form: the boundary
// parser, the boundary terminal trie and the trie's symbolic automaton.
//
// The boundary mask roads (runtime/state/boundary_mask.h) read them. The
// stored forms (composition_records.cc) are what a saved segmented
// constraint will carry.
// What a stored form leaves out (compact and recursive parser automata, the
// composed TSID coordinate, the trie's symbolic automaton) is absent after a
// read. Readers check counts and tags, not node indices: whoever walks a
// read trie or automaton checks its indices against its nodes first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::runtime {

// The boundary parser: its DWA over TSID labels, the TSID of each tokenizer
// state (0xFFFFFFFF: none), and the model tokens of each internal token.
// A shard compiled against a composition's template programs carries its
// parser-level automaton as `recursive_parser_dwa` (stack labels, weights
// over the shard's (TSID, token class) pairs) beside a trivial
// `parser_dwa`; `uses_composed_tsid_coordinate` says the TSIDs are the
// composed constraint's own rather than the shard's.
struct SegmentedBoundaryParser {
  weighted_automata::DWA parser_dwa;
  std::optional<weighted_automata::DWA> recursive_parser_dwa;
  bool uses_composed_tsid_coordinate = false;
  std::vector<std::uint32_t> tokenizer_state_to_tsid;
  std::vector<std::vector<std::uint32_t>> internal_token_to_originals;
  // The 64-token form of `parser_dwa`, read instead of it outside the
  // compact segmented runtime.
  std::optional<parser_dwa::finite_programs::SmallBoundaryDwa> compact_parser_dwa;
  void write_record(base::RecordWriter& out) const;
  static Expected<SegmentedBoundaryParser, std::string> read_record(base::RecordReader& in);
};

// A node of the boundary terminal trie: (terminal, child node) edges and the
// outputs the boundary walk reads at the node.
struct BoundaryTerminalTrieNode {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> children;
  std::vector<std::uint32_t> outputs;
  bool operator==(const BoundaryTerminalTrieNode&) const = default;
  void write_record(base::RecordWriter& out) const;
  static Expected<BoundaryTerminalTrieNode, std::string> read_record(base::RecordReader& in);
};

// The symbolic form of a boundary terminal trie: a weighted automaton over
// terminals with epsilon moves, its start nodes and a topological order of
// its nodes.
struct BoundaryTerminalNwaTransition {
  std::uint32_t terminal = 0;
  std::uint32_t target = 0;
  quenlor::weight::Weight weight;
  bool operator==(const BoundaryTerminalNwaTransition&) const = default;
  Expected<void, std::string> write_record(base::RecordWriter& out) const;
  static Expected<BoundaryTerminalNwaTransition, std::string> read_record(base::RecordReader& in);
};

struct BoundaryTerminalNwaNode {
  std::optional<weight::Weight> final_weight;
  std::vector<BoundaryTerminalNwaTransition> transitions;
  std::vector<std::pair<std::uint32_t, weight::Weight>> epsilons;
  bool operator==(const BoundaryTerminalNwaNode&) const = default;
  Expected<void, std::string> write_record(base::RecordWriter& out) const;
  static Expected<BoundaryTerminalNwaNode, std::string> read_record(base::RecordReader& in);
};

struct BoundaryTerminalNwa {
  std::vector<BoundaryTerminalNwaNode> nodes;
  std::vector<std::uint32_t> start_states;
  std::vector<std::uint32_t> topological_order;
  bool operator==(const BoundaryTerminalNwa&) const = default;
  // Weights are written in the form the thread's weight context selects;
  // a pooled write of a weight the context does not know fails.
  Expected<void, std::string> write_record(base::RecordWriter& out) const;
  static Expected<BoundaryTerminalNwa, std::string> read_record(base::RecordReader& in);
};

// The terminal trie of boundary shards walked terminal by terminal: nodes
// by index, the root node of each TSID, the TSID of each tokenizer state,
// the model tokens of each internal token, and optionally its symbolic
// automaton.
struct SegmentedBoundaryTerminalTrie {
  std::vector<BoundaryTerminalTrieNode> nodes;
  std::vector<std::uint32_t> root_by_tsid;
  std::vector<std::uint32_t> tokenizer_state_to_tsid;
  std::vector<std::vector<std::uint32_t>> internal_token_to_originals;
  // When present the walk follows it instead of the nodes.
  std::optional<BoundaryTerminalNwa> symbolic_nwa;
  bool operator==(const SegmentedBoundaryTerminalTrie&) const = default;
  void write_record(base::RecordWriter& out) const;
  static Expected<SegmentedBoundaryTerminalTrie, std::string> read_record(base::RecordReader& in);
};

}  // namespace quenlor::runtime
