#include "runtime/save/segmented_runtime_record.h"

#include <algorithm>
#include <memory>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/weighted_automata/dwa_serde.h"
#include "runtime/artifact/record_io.h"
#include "runtime/save/constraint_save.h"

namespace quenlor::runtime::save {
namespace {

namespace record_io = artifact::record_io;
using base::RecordReader;
using base::RecordWriter;
using Variant = SegmentedRuntimeRecord::Variant;

// ---- Shared pieces.

void put_optional_u32s(RecordWriter& out, const std::shared_ptr<const std::vector<std::uint32_t>>& values) {
  out.u8(values ? 1 : 0);
  if (values) record_io::write_u32s(out, *values);
}
std::optional<std::vector<std::uint32_t>> get_optional_u32s(RecordReader& in) {
  if (!record_io::read_option_tag(in)) return std::nullopt;
  return record_io::read_u32s(in);
}

void put_body(RecordWriter& out, std::span<const std::uint8_t> bytes) { out.u8s(bytes); }
std::vector<std::uint8_t> get_body(RecordReader& in) {
  const std::uint64_t len = record_io::read_u64(in);
  const auto bytes = record_io::take(in.bytes(len));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void put_aliases(RecordWriter& out, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& aliases) {
  out.u64(aliases.size());
  for (const auto& [outer, local] : aliases) {
    out.u32(outer);
    out.u32(local);
  }
}
std::vector<std::pair<std::uint32_t, std::uint32_t>> get_aliases(RecordReader& in) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> aliases(record_io::read_count(in, 8));
  for (auto& [outer, local] : aliases) {
    outer = record_io::read_u32(in);
    local = record_io::read_u32(in);
  }
  return aliases;
}

using Link = glr::ScopedSubgrammarLink;
using LinkRecord = record_io::FixedRecord<&Link::parent_component, &Link::slot_terminal, &Link::child_component,
                                          &Link::child_start, &Link::return_pop, &Link::child_start_nullable>;
std::vector<Link> get_links(RecordReader& in) {
  std::vector<Link> links(record_io::read_count(in, LinkRecord::kBytes));
  for (Link& link : links) link = LinkRecord::read<Link>(in);
  return links;
}
void put_links(RecordWriter& out, const std::vector<Link>& links) {
  out.u64(links.size());
  for (const auto& link : links) LinkRecord::write(out, link);
}

void put_boundary_parser(RecordWriter& out, const weighted_automata::DWA& dwa, const SegmentedBoundaryParser& parser) {
  weighted_automata::write_dwa_record(out, dwa);
  out.u8(parser.uses_composed_tsid_coordinate ? 1 : 0);
  record_io::write_u32s(out, parser.tokenizer_state_to_tsid);
  record_io::write_u32_lists(out, parser.internal_token_to_originals);
}
BoundaryParserRecord get_boundary_parser(RecordReader& in) {
  BoundaryParserRecord parser;
  parser.dwa = record_io::take(weighted_automata::read_dwa_record(in));
  parser.uses_composed_tsid_coordinate = record_io::read_bool(in);
  parser.tokenizer_state_to_tsid = record_io::read_u32s(in);
  parser.internal_token_to_originals = record_io::read_u32_lists(in);
  return parser;
}

// The flat form's boundary parser: the compact automaton expanded when
// there is one.
void put_flat_boundary_parser(RecordWriter& out, const SegmentedBoundaryParser& parser) {
  if (parser.compact_parser_dwa) {
    put_boundary_parser(out, parser.compact_parser_dwa->to_generic_dwa(), parser);
  } else {
    put_boundary_parser(out, parser.parser_dwa, parser);
  }
}

void put_boundary_trie(RecordWriter& out, const SegmentedBoundaryTerminalTrie& trie) {
  trie.write_record(out);
  out.u8(trie.symbolic_nwa ? 1 : 0);
  if (trie.symbolic_nwa) {
    const Expected<void, std::string> written = trie.symbolic_nwa->write_record(out);
    QUENLOR_INVARIANT(written.has_value(), "constraint runtime metadata serialization should succeed");
  }
}
SegmentedBoundaryTerminalTrie get_boundary_trie(RecordReader& in) {
  SegmentedBoundaryTerminalTrie trie = record_io::take(SegmentedBoundaryTerminalTrie::read_record(in));
  if (record_io::read_option_tag(in)) trie.symbolic_nwa = record_io::take(BoundaryTerminalNwa::read_record(in));
  return trie;
}

// ---- Components: the fields both forms share.

void put_component(RecordWriter& out, const SegmentedParserComponent& component, std::uint32_t outer_terminals,
                   const std::optional<vocab::VocabDigest>& external_vocab) {
  put_body(out, save_component_body(*component.constraint, external_vocab));
  out.u32(component.tokenizer_state_offset);
  out.u32(component.terminal_offset);
  put_aliases(out, component.global_terminal_aliases);
  out.u64(0);  // local TSIDs in the composed coordinate: not kept by this build
  serialized_component_root_entry_terminals(component, outer_terminals).write_record(out);
  record_io::write_optional_u32(out, component.root_disallowed_terminal);
}

void get_component(RecordReader& in, ComponentRecord& c) {
  c.body = get_body(in);
  c.tokenizer_state_offset = record_io::read_u32(in);
  c.terminal_offset = record_io::read_u32(in);
  c.global_terminal_aliases = get_aliases(in);
  c.local_tsid_to_global_tsids = record_io::read_u32_lists(in);
  c.root_entry_terminals = record_io::take(base::BitSet::read_record(in));
  c.root_disallowed_terminal = record_io::read_optional_u32(in);
}

// ---- The flat form.

void put_flat_shard(RecordWriter& out, const SegmentedBoundaryShard* shard, const SegmentedBoundaryBackend& backend) {
  if (shard != nullptr) {
    out.u32(1);
    out.u32(shard->start_component);
    shard->start_parser_states.write_record(out);
    out.u8(shard->accepts_empty_stack ? 1 : 0);
    put_optional_u32s(out, shard->candidate_tokens);
  } else {
    out.u32(0);
    out.u8(0);
  }
  if (const auto* parser = std::get_if<BoundaryBackendStaticParser>(&backend)) {
    out.u32(0);
    put_flat_boundary_parser(out, *parser->parser);
  } else if (const auto* trie = std::get_if<BoundaryBackendDynamicTerminalTrie>(&backend)) {
    out.u32(1);
    put_boundary_trie(out, *trie->trie);
  } else {
    out.u32(2);
  }
}

void put_flat_record(const Constraint& constraint, const StaticDynamicOverlayMetadata& overlay, RecordWriter& out,
                     const std::optional<vocab::VocabDigest>& external_vocab) {
  out.u8(0);   // the outer parser DWA: the constraint's own
  out.u64(0);  // its domain labels
  const std::uint32_t outer_terminals = parser_terminal_count(constraint);
  out.u64(overlay.segmented_parser_components.size());
  for (const SegmentedParserComponent& component : overlay.segmented_parser_components) {
    put_component(out, component, outer_terminals, external_vocab);
    record_io::write_u32s(out, component.global_to_local_parser_state);
  }
  put_links(out, overlay.segmented_parser_links);
  out.u64(0);  // per-component parser-state offsets: not kept by this build
  out.u8(overlay.segmented_mask_authoritative ? 1 : 0);
  out.u64(0);  // union root dispatch: not kept by this build
  if (!overlay.segmented_boundary_shards.empty()) {
    out.u64(overlay.segmented_boundary_shards.size());
    for (const SegmentedBoundaryShard& shard : overlay.segmented_boundary_shards) {
      put_flat_shard(out, &shard, shard.backend);
    }
    return;
  }
  const std::size_t made_up = (overlay.segmented_boundary_parser ? 1 : 0) + (overlay.segmented_boundary_terminal_trie ? 1 : 0);
  out.u64(made_up);
  if (overlay.segmented_boundary_parser) {
    put_flat_shard(out, nullptr, BoundaryBackendStaticParser{overlay.segmented_boundary_parser});
  }
  if (overlay.segmented_boundary_terminal_trie) {
    put_flat_shard(out, nullptr, BoundaryBackendDynamicTerminalTrie{overlay.segmented_boundary_terminal_trie});
  }
}

FlatSegmentedRecord get_flat_record(RecordReader& in) {
  FlatSegmentedRecord out;
  if (record_io::read_option_tag(in)) out.parser_dwa = record_io::take(weighted_automata::read_dwa_record(in));
  out.parser_state_domain_labels = record_io::read_u32s(in);
  // A component is at least its body count, two offsets, three counts, a
  // bit set and an option tag.
  const std::size_t components = record_io::read_count(in, 8 + 8 + 8 + 8 + 16 + 1 + 8);
  out.components.reserve(components);
  for (std::size_t i = 0; i < components; ++i) {
    FlatComponentRecord c;
    get_component(in, c);
    c.global_to_local_parser_state = record_io::read_u32s(in);
    out.components.push_back(std::move(c));
  }
  out.links = get_links(in);
  out.segmented_parser_state_offsets = record_io::read_u32s(in);
  out.segmented_mask_authoritative = record_io::read_bool(in);
  out.root_dispatch = record_io::read_u32s(in);
  const std::size_t shards = record_io::read_count(in, 4 + 1 + 4);
  out.shards.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) {
    FlatShardRecord shard;
    if (record_io::read_variant(in, 2) == 1) {
      FlatShardRecord::Scope scope;
      scope.start_component = record_io::read_u32(in);
      scope.start_parser_states = record_io::take(base::BitSet::read_record(in));
      scope.accepts_empty_stack = record_io::read_bool(in);
      shard.scope = std::move(scope);
    }
    shard.candidate_tokens = get_optional_u32s(in);
    const std::uint32_t backend = record_io::read_variant(in, 3);
    if (backend == 0) shard.parser = get_boundary_parser(in);
    if (backend == 1) shard.trie = get_boundary_trie(in);
    out.shards.push_back(std::move(shard));
  }
  return out;
}

// ---- The recursive form.

// The compatibility relation of a composition whose boundaries are all
// direct: one row [0] per state of the composed tokenizer.
std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> compatibility_tsid_relation(std::uint32_t states) {
  return std::make_shared<const std::vector<std::vector<std::uint32_t>>>(states, std::vector<std::uint32_t>{0});
}

void put_recursive_record(const Constraint& constraint, const StaticDynamicOverlayMetadata& overlay, RecordWriter& out,
                          const std::optional<vocab::VocabDigest>& external_vocab) {
  const auto layout = constraint.build_recursive_parser_layout_root_expanded();
  QUENLOR_INVARIANT(layout.has_value() && *layout != nullptr,
                    "validated recursive runtime must derive its parser layout before serialization");
  // This build keeps no LR compiler table beside a composed parser: every
  // composition is a template program.
  QUENLOR_INVARIANT(constraint.template_parser != nullptr, "LR recursive runtime must retain its compiler table blob");
  const auto* held = overlay.recursive_tokenizer_internal_tsids.get();
  std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> relation = held != nullptr ? *held : nullptr;
  if (relation == nullptr) {
    const bool all_direct = std::all_of(
        overlay.segmented_parser_components.begin(), overlay.segmented_parser_components.end(),
        [](const SegmentedParserComponent& c) {
          return c.boundary && std::holds_alternative<BoundaryBackendDynamicDirect>(c.boundary->backend);
        });
    QUENLOR_INVARIANT(all_direct && !overlay.segmented_parser_components.empty(),
                      "recursive runtime must retain its scoped tokenizer TSID relation");
    // Later saves reuse the relation the first one set.
    relation = overlay.recursive_tokenizer_internal_tsids.get_or_init(
        [&] { return compatibility_tsid_relation((*layout)->total_tokenizer_states); });
  }
  const std::uint32_t outer_terminals = parser_terminal_count(constraint);
  out.u64(overlay.segmented_parser_components.size());
  for (const SegmentedParserComponent& component : overlay.segmented_parser_components) {
    put_component(out, component, outer_terminals, external_vocab);
  }
  put_links(out, overlay.segmented_parser_links);
  out.u64(0);  // the compiler table: none beside a template program
  record_io::write_u32_lists(out, *relation);
  out.u8(1);  // mask-authoritative: the form requires it
  out.u64(overlay.segmented_boundary_shards.size());
  for (const SegmentedBoundaryShard& shard : overlay.segmented_boundary_shards) {
    out.u32(shard.start_component);
    out.u8(shard.accepts_empty_stack ? 1 : 0);
    put_optional_u32s(out, shard.candidate_tokens);
    if (const auto* parser = std::get_if<BoundaryBackendStaticParser>(&shard.backend)) {
      QUENLOR_INVARIANT(parser->parser->recursive_parser_dwa.has_value(),
                        "recursive static boundary must carry its recursive parser-coordinate DWA");
      out.u32(0);
      put_boundary_parser(out, *parser->parser->recursive_parser_dwa, *parser->parser);
    } else {
      QUENLOR_INVARIANT(std::holds_alternative<BoundaryBackendDynamicDirect>(shard.backend),
                        "internal error: entered unreachable code: recursive provider-native runtime cannot carry a "
                        "terminal-trie boundary");
      out.u32(1);
    }
  }
}

RecursiveSegmentedRecord get_recursive_record(RecordReader& in) {
  RecursiveSegmentedRecord out;
  const std::size_t components = record_io::read_count(in, 8 + 8 + 8 + 8 + 16 + 1);
  out.components.reserve(components);
  for (std::size_t i = 0; i < components; ++i) {
    RecursiveComponentRecord c;
    get_component(in, c);
    out.components.push_back(std::move(c));
  }
  out.links = get_links(in);
  out.compiler_table = get_body(in);
  out.tokenizer_internal_tsids = record_io::read_u32_lists(in);
  out.segmented_mask_authoritative = record_io::read_bool(in);
  const std::size_t shards = record_io::read_count(in, 4 + 1 + 1 + 4);
  out.shards.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) {
    RecursiveShardRecord shard;
    shard.start_component = record_io::read_u32(in);
    shard.accepts_empty_stack = record_io::read_bool(in);
    shard.candidate_tokens = get_optional_u32s(in);
    if (record_io::read_variant(in, 2) == 0) shard.parser = get_boundary_parser(in);
    out.shards.push_back(std::move(shard));
  }
  return out;
}

bool overlay_has_boundary_data(const StaticDynamicOverlayMetadata& overlay) {
  return !overlay.segmented_boundary_shards.empty() || overlay.segmented_boundary_parser != nullptr ||
         overlay.segmented_boundary_terminal_trie != nullptr;
}

}  // namespace

std::optional<std::uint32_t> parser_terminal_count_if_any(const Constraint& constraint) {
  if (constraint.template_parser) return constraint.template_parser->terminal_count;
  if (constraint.table.table) return constraint.table.table->num_terminals;
  return std::nullopt;
}

std::uint32_t parser_terminal_count(const Constraint& constraint) {
  if (const std::optional<std::uint32_t> count = parser_terminal_count_if_any(constraint)) return *count;
  return constraint.retained_table().num_terminals;
}

base::BitSet serialized_component_root_entry_terminals(const SegmentedParserComponent& component,
                                                        std::uint32_t outer_terminals) {
  base::BitSet set(outer_terminals);
  const std::uint64_t end =
      std::min<std::uint64_t>(std::uint64_t{component.terminal_offset} + parser_terminal_count(*component.constraint),
                              outer_terminals);
  for (std::uint64_t t = component.terminal_offset; t < end; ++t) set.set(static_cast<std::size_t>(t));
  return set;
}

void write_segmented_runtime_field(const Constraint& constraint, RecordWriter& out, bool external_vocab) {
  const std::optional<StaticDynamicOverlayMetadata>& overlay = constraint.composition.static_dynamic_overlay;
  if (!overlay || (overlay->segmented_parser_components.empty() && !overlay_has_boundary_data(*overlay))) {
    out.u8(0);
    return;
  }
  out.u8(1);
  const std::optional<vocab::VocabDigest> parts_vocab =
      external_vocab && !overlay->segmented_parser_components.empty() ? std::optional(artifact_vocab_digest(constraint))
                                                                        : std::nullopt;
  if (overlay->segmented_parser_components.empty() || !constraint.uses_compact_segmented_parser_runtime()) {
    out.u32(static_cast<std::uint32_t>(Variant::Flat));
    put_flat_record(constraint, *overlay, out, parts_vocab);
    return;
  }
  const bool observed = overlay->recursive_static_observation != nullptr;
  out.u32(static_cast<std::uint32_t>(observed ? Variant::WithObservation : Variant::Recursive));
  put_recursive_record(constraint, *overlay, out, parts_vocab);
  if (observed) overlay->recursive_static_observation->write_record(out);
}

std::optional<SegmentedRuntimeRecord> read_segmented_runtime_field(RecordReader& in) {
  if (!record_io::read_option_tag(in)) return std::nullopt;
  SegmentedRuntimeRecord record;
  record.variant = static_cast<Variant>(record_io::read_variant(in, 4));
  switch (record.variant) {
    case Variant::Flat:
      record.flat = get_flat_record(in);
      break;
    case Variant::Recursive:
      record.recursive = get_recursive_record(in);
      break;
    case Variant::LegacyObservation:
      record.recursive = get_recursive_record(in);
      (void)record_io::take(static_observation::LegacyRecursiveStaticObservation::read_record(in));
      break;
    case Variant::WithObservation:
      record.recursive = get_recursive_record(in);
      record.observation = record_io::take(static_observation::RecursiveStaticObservation::read_record(in));
      break;
  }
  return record;
}

}  // namespace quenlor::runtime::save
