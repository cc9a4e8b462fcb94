// The composition metadata section of a constraint body: what a loaded
// constraint needs to take part in a later composition or link, and nothing
// masking needs.
//
// Written as "CMS5": magic, u32 flags (bit 0 link part compressed, bit 1
// cache part compressed), the link part's decoded and stored u64 lengths,
// the cache part's, then both parts. The link part holds the per-terminal
// reset tokens, the unbound grammar placeholders (none in this build), the
// grammar summary, the boundary trigger and the boundary candidate summary;
// the cache part the per-terminal parser templates and characterizations.
// A part of 65,536 bytes or more is one zstd frame
// (level 1) when that is shorter. Also read: "CMS4" (no summary) and "CMS3"
// (no trigger either), the single-record forms "CMP1"/"CMP2" and their
// compressed twins "CMZ1"/"CMZ2", and the empty section (no metadata). A
// "CMS6" envelope around any of them is split off first.
//
// A load only validates the section and keeps its bytes; the fields are
// installed when a composition or link asks for them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/templates/characterization.h"
#include "runtime/constraint/composition/boundary_summary_record.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::save {

struct CompositionLinkMetadata {
  std::vector<std::vector<std::uint32_t>> reset_tokens_by_terminal;
  // Ascending by name.
  std::vector<std::pair<std::string, std::uint32_t>> unbound_grammar_placeholders;
  std::optional<CompositionGrammarSummary> grammar_summary;
  BoundaryTrigger trigger;
  BoundaryCandidateSummaryWire summary{BoundaryCandidateSummaryWire::Unknown{
      static_cast<std::uint8_t>(SummaryUnavailable::LegacyArtifact)}};
};

struct CompositionCacheMetadata {
  std::vector<std::optional<finite_automata::DFA>> parser_templates_by_terminal;
  parser_dwa::templates::KeptCharacterizations parser_characterizations_by_terminal;
};

struct CompositionMetadata {
  CompositionLinkMetadata link;
  CompositionCacheMetadata cache;
};

// One part of the split form as stored.
struct CompositionMetadataPart {
  std::span<const std::uint8_t> stored;
  std::uint64_t decoded_len = 0;
  bool compressed = false;
};
struct OwnedCompositionMetadataPart {
  std::vector<std::uint8_t> stored;
  std::uint64_t decoded_len = 0;
  bool compressed = false;
};

// Records of 65,536 bytes or more are compressed when that is shorter.
OwnedCompositionMetadataPart encode_composition_metadata_part(std::vector<std::uint8_t> record);
std::vector<std::uint8_t> assemble_composition_metadata_split(const CompositionMetadataPart& link,
                                                              const CompositionMetadataPart& cache);
// The two parts of a "CMS3".."CMS5" section, not decompressed.
Expected<std::pair<CompositionMetadataPart, CompositionMetadataPart>, std::string> split_composition_metadata_parts(
    std::span<const std::uint8_t> section);
// The record bytes of one part: the stored bytes when raw, else inflated.
Expected<std::vector<std::uint8_t>, std::string> decode_composition_metadata_part(const CompositionMetadataPart& part);

// The structural checks a load runs before it keeps the bytes.
Expected<void, std::string> validate_composition_metadata_wire(std::span<const std::uint8_t> section);
Expected<CompositionMetadata, std::string> decode_composition_metadata(std::span<const std::uint8_t> section);
// The link fields only: a split form's cache part is neither inflated nor
// read.
Expected<CompositionLinkMetadata, std::string> decode_composition_link_metadata(std::span<const std::uint8_t> section);

// The records as the constraint's fields give them.
std::vector<std::uint8_t> composition_link_record(const Constraint& constraint);
std::vector<std::uint8_t> composition_cache_record(const CompositionCacheMetadata& cache);

// Kept composition templates whose state counts, added in terminal order,
// reach this many: the compile serializes the body once, for later saves.
inline constexpr std::uint64_t kCompositionTemplateSaveCacheStates = 100'000;
bool composition_templates_warrant_save_cache(const Constraint& constraint);

// The section a save writes: the kept bytes again when nothing was
// materialized; the link part rewritten (the kept cache part carried over
// as stored) after a link materialization; else the constraint's fields,
// or nothing when it has no composition data at all; wrapped in a "CMS6"
// envelope with the boundary completion index's wire when the index was
// certified against the constraint's effective tokenizer (an empty section
// cannot carry one: a broken invariant).
std::vector<std::uint8_t> encode_composition_metadata_for_save(const Constraint& constraint);

// Installs every field from the kept bytes and drops them.
Expected<void, std::string> materialize_composition_metadata_for_compilation(Constraint& constraint);
// Installs the link fields and keeps the bytes (the cache part stays
// deferred).
Expected<void, std::string> materialize_composition_link_metadata_for_compilation(Constraint& constraint);
// The summary the constraint holds, else the one its kept bytes describe
// (nothing is stored), else none.
Expected<std::optional<BoundaryCandidateSummary>, std::string> retained_boundary_candidate_summary_for_compilation(
    const Constraint& constraint);

}  // namespace quenlor::runtime::save
