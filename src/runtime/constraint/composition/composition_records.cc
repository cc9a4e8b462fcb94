// The stored forms of the composition records: the grammar summary, the
// overlay's per-part vectors and the automata of component boundaries.
//
// Each record is its written fields in declaration order: u32 and u64
// little-endian, a bool one byte 0 or 1, an optional value a tag byte 0 or 1
// before it, a sequence a u64 count before its items, a BitSet its record
// form, a DWA and a weight their own records. Readers throw
// `RecordReadError` inside and return its message at the record's edge.
// Every count is checked against the bytes left, at the least size of its
// items, before anything is reserved; nesting is fixed, so no read recurses
// on the input's say.
#include "runtime/constraint/composition/composition_records.h"
#include "runtime/constraint/composition/boundary_records.h"

#include <span>

#include "quenlor/weight/weight_serde.h"
#include "quenlor/weighted_automata/dwa_serde.h"
#include "runtime/artifact/record_io.h"

namespace quenlor::runtime {
namespace {

namespace record_io = artifact::record_io;
using base::RecordReader;
using base::RecordWriter;

// The least sizes of items: a sequence is at least its count, a BitSet
// record its two counts, a weight its pooled index.
constexpr std::size_t kSequenceBytes = 8;
constexpr std::size_t kBitSetBytes = 16;
constexpr std::size_t kWeightBytes = 4;

void write_bools(RecordWriter& out, const std::vector<bool>& values) {
  out.u64(values.size());
  for (bool value : values) out.u8(value ? 1 : 0);
}

std::vector<bool> read_bools(RecordReader& in) {
  std::vector<bool> values(record_io::read_count(in, 1));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = record_io::read_bool(in);
  return values;
}

void write_bitset(RecordWriter& out, const base::BitSet& set) { set.write_record(out); }
base::BitSet read_bitset(RecordReader& in) { return record_io::take(base::BitSet::read_record(in)); }

// A pooled weight the thread's context does not hold.
struct RecordWriteError {
  std::string message;
};

void put_weight(RecordWriter& out, const weight::Weight& w) {
  auto written = weight::write_weight(out, w);
  if (!written) throw RecordWriteError{std::move(written.error())};
}
weight::Weight get_weight(RecordReader& in) { return record_io::take(weight::read_weight(in)); }

// Sequences of records: the count, then each item's own record.
template <typename T, typename Write>
void write_items(RecordWriter& out, const std::vector<T>& items, Write&& write) {
  out.u64(items.size());
  for (const T& item : items) write(item);
}

template <typename T, typename Read>
std::vector<T> read_items(RecordReader& in, std::size_t min_item_bytes, Read&& read) {
  const std::size_t count = record_io::read_count(in, min_item_bytes);
  std::vector<T> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) items.push_back(read());
  return items;
}

// A writer that can fail (a pooled weight outside its context) appends
// nothing: the record goes to a scratch buffer first.
template <typename F>
Expected<void, std::string> write_or_nothing(RecordWriter& out, F&& write) {
  std::vector<std::uint8_t> scratch;
  RecordWriter buffered(scratch);
  try {
    write(buffered);
  } catch (RecordWriteError& error) {
    return Unexpected(std::move(error.message));
  }
  for (std::uint8_t byte : scratch) out.u8(byte);
  return {};
}

void write_transition(RecordWriter& out, const BoundaryTerminalNwaTransition& t) {
  out.u32(t.terminal);
  out.u32(t.target);
  put_weight(out, t.weight);
}

BoundaryTerminalNwaTransition read_transition(RecordReader& in) {
  BoundaryTerminalNwaTransition t;
  t.terminal = record_io::read_u32(in);
  t.target = record_io::read_u32(in);
  t.weight = get_weight(in);
  return t;
}

void write_nwa_node(RecordWriter& out, const BoundaryTerminalNwaNode& node) {
  out.u8(node.final_weight ? 1 : 0);
  if (node.final_weight) put_weight(out, *node.final_weight);
  write_items(out, node.transitions, [&](const BoundaryTerminalNwaTransition& t) { write_transition(out, t); });
  write_items(out, node.epsilons, [&](const std::pair<std::uint32_t, weight::Weight>& e) {
    out.u32(e.first);
    put_weight(out, e.second);
  });
}

BoundaryTerminalNwaNode read_nwa_node(RecordReader& in) {
  BoundaryTerminalNwaNode node;
  if (record_io::read_option_tag(in)) node.final_weight = get_weight(in);
  node.transitions = read_items<BoundaryTerminalNwaTransition>(in, 8 + kWeightBytes, [&] { return read_transition(in); });
  node.epsilons = read_items<std::pair<std::uint32_t, weight::Weight>>(in, 4 + kWeightBytes, [&] {
    const std::uint32_t target = record_io::read_u32(in);
    return std::pair{target, get_weight(in)};
  });
  return node;
}

void write_trie_node(RecordWriter& out, const BoundaryTerminalTrieNode& node) {
  write_items(out, node.children, [&](const std::pair<std::uint32_t, std::uint32_t>& edge) {
    out.u32(edge.first);
    out.u32(edge.second);
  });
  record_io::write_u32s(out, node.outputs);
}

BoundaryTerminalTrieNode read_trie_node(RecordReader& in) {
  BoundaryTerminalTrieNode node;
  node.children = read_items<std::pair<std::uint32_t, std::uint32_t>>(in, 8, [&] {
    const std::uint32_t terminal = record_io::read_u32(in);
    return std::pair{terminal, record_io::read_u32(in)};
  });
  node.outputs = record_io::read_u32s(in);
  return node;
}

}  // namespace

void CompositionGrammarSummary::write_record(RecordWriter& out) const {
  write_items(out, allowed_follows, [&](const base::BitSet& set) { write_bitset(out, set); });
  write_bitset(out, root_first);
  write_bitset(out, root_last);
  out.u8(root_nullable ? 1 : 0);
}

Expected<CompositionGrammarSummary, std::string> CompositionGrammarSummary::read_record(RecordReader& in) {
  return record_io::read_at_edge([&] {
    CompositionGrammarSummary summary;
    summary.allowed_follows = read_items<base::BitSet>(in, kBitSetBytes, [&] { return read_bitset(in); });
    summary.root_first = read_bitset(in);
    summary.root_last = read_bitset(in);
    summary.root_nullable = record_io::read_bool(in);
    return summary;
  });
}

void StaticDynamicOverlayMetadata::write_record(RecordWriter& out) const {
  record_io::write_u32s(out, terminal_offsets);
  record_io::write_u32s(out, tokenizer_state_offsets);
  write_bools(out, repair_terminals);
  write_bools(out, non_parent_only_parser_states);
}

Expected<StaticDynamicOverlayMetadata, std::string> StaticDynamicOverlayMetadata::read_record(RecordReader& in) {
  return record_io::read_at_edge([&] {
    StaticDynamicOverlayMetadata overlay;
    overlay.terminal_offsets = record_io::read_u32s(in);
    overlay.tokenizer_state_offsets = record_io::read_u32s(in);
    overlay.repair_terminals = read_bools(in);
    overlay.non_parent_only_parser_states = read_bools(in);
    return overlay;
  });
}

void SegmentedBoundaryParser::write_record(RecordWriter& out) const {
  weighted_automata::write_dwa_record(out, parser_dwa);
  record_io::write_u32s(out, tokenizer_state_to_tsid);
  record_io::write_u32_lists(out, internal_token_to_originals);
}

Expected<SegmentedBoundaryParser, std::string> SegmentedBoundaryParser::read_record(RecordReader& in) {
  return record_io::read_at_edge([&] {
    SegmentedBoundaryParser parser;
    parser.parser_dwa = record_io::take(weighted_automata::read_dwa_record(in));
    parser.tokenizer_state_to_tsid = record_io::read_u32s(in);
    parser.internal_token_to_originals = record_io::read_u32_lists(in);
    return parser;
  });
}

void BoundaryTerminalTrieNode::write_record(RecordWriter& out) const { write_trie_node(out, *this); }

Expected<BoundaryTerminalTrieNode, std::string> BoundaryTerminalTrieNode::read_record(RecordReader& in) {
  return record_io::read_at_edge([&] { return read_trie_node(in); });
}

void SegmentedBoundaryTerminalTrie::write_record(RecordWriter& out) const {
  write_items(out, nodes, [&](const BoundaryTerminalTrieNode& node) { write_trie_node(out, node); });
  record_io::write_u32s(out, root_by_tsid);
  record_io::write_u32s(out, tokenizer_state_to_tsid);
  record_io::write_u32_lists(out, internal_token_to_originals);
}

Expected<SegmentedBoundaryTerminalTrie, std::string> SegmentedBoundaryTerminalTrie::read_record(RecordReader& in) {
  return record_io::read_at_edge([&] {
    SegmentedBoundaryTerminalTrie trie;
    trie.nodes = read_items<BoundaryTerminalTrieNode>(in, 2 * kSequenceBytes, [&] { return read_trie_node(in); });
    trie.root_by_tsid = record_io::read_u32s(in);
    trie.tokenizer_state_to_tsid = record_io::read_u32s(in);
    trie.internal_token_to_originals = record_io::read_u32_lists(in);
    return trie;
  });
}

Expected<void, std::string> BoundaryTerminalNwaTransition::write_record(RecordWriter& out) const {
  return write_or_nothing(out, [&](RecordWriter& w) { write_transition(w, *this); });
}

Expected<BoundaryTerminalNwaTransition, std::string> BoundaryTerminalNwaTransition::read_record(RecordReader& in) {
  return record_io::read_at_edge([&] { return read_transition(in); });
}

Expected<void, std::string> BoundaryTerminalNwaNode::write_record(RecordWriter& out) const {
  return write_or_nothing(out, [&](RecordWriter& w) { write_nwa_node(w, *this); });
}

Expected<BoundaryTerminalNwaNode, std::string> BoundaryTerminalNwaNode::read_record(RecordReader& in) {
  return record_io::read_at_edge([&] { return read_nwa_node(in); });
}

Expected<void, std::string> BoundaryTerminalNwa::write_record(RecordWriter& out) const {
  return write_or_nothing(out, [&](RecordWriter& w) {
    write_items(w, nodes, [&](const BoundaryTerminalNwaNode& node) { write_nwa_node(w, node); });
    record_io::write_u32s(w, start_states);
    record_io::write_u32s(w, topological_order);
  });
}

Expected<BoundaryTerminalNwa, std::string> BoundaryTerminalNwa::read_record(RecordReader& in) {
  return record_io::read_at_edge([&] {
    BoundaryTerminalNwa nwa;
    // A node is at least its option tag and two counts.
    nwa.nodes = read_items<BoundaryTerminalNwaNode>(in, 1 + 2 * kSequenceBytes, [&] { return read_nwa_node(in); });
    nwa.start_states = record_io::read_u32s(in);
    nwa.topological_order = record_io::read_u32s(in);
    return nwa;
  });
}

StaticDynamicOverlayMetadata::StaticDynamicOverlayMetadata(const StaticDynamicOverlayMetadata&) = default;
StaticDynamicOverlayMetadata::StaticDynamicOverlayMetadata(StaticDynamicOverlayMetadata&&) noexcept = default;
StaticDynamicOverlayMetadata& StaticDynamicOverlayMetadata::operator=(const StaticDynamicOverlayMetadata&) = default;
StaticDynamicOverlayMetadata& StaticDynamicOverlayMetadata::operator=(StaticDynamicOverlayMetadata&&) noexcept = default;
StaticDynamicOverlayMetadata::~StaticDynamicOverlayMetadata() = default;

}  // namespace quenlor::runtime
