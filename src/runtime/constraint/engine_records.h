// The parts of a compiled constraint that not every reader needs, each a
// record of its own beside the core (constraint.h): the static engine's
// tables, the dynamic engine's tables, the composition data and the saved
// form. Each record keeps the plan made over it beside what it plans: the
// static rungs with the static tables, the kernel road with the dynamic
// vocabulary. An engine reads the core and its own record.
//
// Ownership is the constraint's: fields held through `std::shared_ptr`
// share their pointee between copies of the record, read-only; everything
// else is owned and copied deeply. A lazily filled cell is the only thing
// written after the constraint is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/base/record.h"
#include "quenlor/finite_automata/dfa.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/deferred_exprs.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/direct_regular_caches.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/composition/composition_records.h"
#include "runtime/constraint/mask_plan.h"
#include "runtime/constraint/token_masks/token_mask_caches.h"
#include "runtime/once_cell.h"
#include "runtime/storage.h"

namespace quenlor::vocab {
class PackedOriginalTokenMap;
}  // namespace quenlor::vocab
namespace quenlor::runtime::static_mask {
struct StaticMaskTables;
}  // namespace quenlor::runtime::static_mask
namespace quenlor::parser_dwa::templates {
class KeptCharacterizations;
}  // namespace quenlor::parser_dwa::templates

namespace quenlor::runtime {

// An open sub-grammar slot that linking binds: its name and placeholder
// terminal.
struct LateGrammarSlot {
  std::string name;
  std::uint32_t terminal_id = 0;
  bool operator==(const LateGrammarSlot&) const = default;
  void write_record(base::RecordWriter& out) const;
  static Expected<LateGrammarSlot, std::string> read_record(base::RecordReader& in);
};

// Per terminal id (ascending), token ids or (fused, suffix) token pairs.
using ScopedIgnoreOnlyTokens = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
using ScopedIgnorePrefixFusions =
    std::vector<std::pair<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>>;

// The static engine's record: the token spaces and mask tables its roads
// read, and the rungs planned over them.
struct StaticEngineTables {
  // ---- Token spaces and mask tables.
  bool possible_matches_complete = false;
  std::vector<std::vector<std::uint32_t>> terminal_live_states;
  // Per skip terminal of a composed constraint under the experimental exact
  // overlay, its only-tokens and (fused, suffix) pairs
  // (static_mask/tables/scoped_ignore_tokens.h); recomputed by every rebuild.
  ScopedIgnoreOnlyTokens scoped_ignore_only_tokens;
  ScopedIgnorePrefixFusions scoped_ignore_prefix_fusions;
  std::vector<std::uint32_t> state_to_internal_tsid;
  std::vector<std::uint32_t> state_internal_tsid_offsets;
  std::vector<std::uint32_t> state_internal_tsids;
  std::optional<std::uint32_t> runtime_source_state_offset;
  // Product state p stands for the source states
  // runtime_product_source_states[offsets[p] .. offsets[p + 1]).
  std::vector<std::uint32_t> runtime_product_source_offsets;
  std::vector<std::uint32_t> runtime_product_source_states;
  std::vector<std::uint32_t> runtime_product_exact_source_states;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> runtime_product_state_by_source_subset;
  std::vector<std::uint32_t> original_token_to_internal;
  // A loaded constraint's map read in place from its artifact; it answers
  // for ids past the owned map. Read both only through token_space.h.
  std::shared_ptr<const vocab::PackedOriginalTokenMap> packed_original_token_to_internal;
  std::vector<std::vector<std::uint32_t>> internal_token_to_tokens;
  CopyableOnceCell<std::vector<std::vector<std::uint32_t>>> deferred_internal_token_to_tokens;
  std::vector<std::vector<SparseMaskEntry>> internal_token_buf_masks;
  // The same masks flat, as a load reads them in place: internal token t
  // owns entries offsets[t] .. offsets[t + 1] of the artifact's entries.
  // When set the per-token lists above are empty.
  std::vector<std::uint32_t> internal_token_buf_offsets;
  std::optional<artifact_bytes::Window<PackedInternalTokenBufMask>> backed_internal_token_buf_flat;
  // Grouped and aggregated expansion caches derived from the entries above.
  TokenMaskCaches token_mask_caches;

  // ---- The static mask roads' tables.
  // Everything the static roads read (the parser DWA and its lookups, TSIDs,
  // seed tables, dense and output rows), built once by the runtime-cache
  // rebuild and then shared read-only by every copy of the record. Absent
  // until built; a Static constraint without it cannot compute masks.
  std::shared_ptr<const static_mask::StaticMaskTables> static_mask_tables;
  // The rungs planned over these tables when the record was finished.
  StaticRungsPlan rungs_plan;
};

// The dynamic engine's record: its vocabulary and the kernel road planned
// over it.
struct DynamicEngineTables {
  artifact::DynamicMaskVocab dynamic_mask_vocab;
  // The run-time vocabulary when the eager one cannot serve (see
  // `Constraint::dynamic_mask_vocab_for_runtime`) with its kernel plan;
  // filled on first use.
  struct RuntimeMaskVocab {
    artifact::DynamicMaskVocab vocab;
    MaskKernelPlan plan;
  };
  CopyableOnceCell<RuntimeMaskVocab> lazy_dynamic_mask_vocab;
  // The kernel road of the eager vocabulary, decided when the record is
  // finished (compiled, loaded or rebuilt).
  MaskKernelPlan kernel_plan;
  // Frequent frontiers of the sparse direct-regular runtime (none, one or
  // two), by the dynamic rebuild (direct_regular_runtime.h).
  std::vector<artifact::DirectRegularDynamicHotFrontier> direct_regular_dynamic_hot_frontiers;
};

// What composition and linking read and write: the late-bound slots, the
// overlay of a composed constraint and what a later composition reuses.
struct CompositionData {
  std::vector<LateGrammarSlot> late_grammar_slots;
  CopyableOnceCell<vocab::Vocab> late_bind_vocab;
  bool composition_link_metadata_materialized = false;
  // A loaded constraint's composition metadata section, kept undecoded (a
  // window into its artifact) until a composition or link needs its fields
  // (save/composition_metadata.h).
  struct DeferredCompositionMetadataBytes {
    std::shared_ptr<const std::vector<std::uint8_t>> buffer;
    std::size_t start = 0;
    std::size_t len = 0;
    std::span<const std::uint8_t> bytes() const { return std::span<const std::uint8_t>(*buffer).subspan(start, len); }
  };
  std::optional<DeferredCompositionMetadataBytes> deferred_composition_metadata_blob;
  std::optional<CompositionGrammarSummary> composition_grammar_summary;
  BoundaryTrigger boundary_trigger;
  // A composed constraint's components, offsets and links (link_compose.h).
  std::optional<StaticDynamicOverlayMetadata> static_dynamic_overlay;
  // Per tokenizer terminal, the model tokens (ascending) whose whole byte
  // string is one match of it from the tokenizer's start.
  std::vector<std::vector<std::uint32_t>> composition_reset_tokens_by_terminal;
  // Per terminal, the parser template automaton and characterization the
  // static compile kept for a later recompilation; nothing masks with them.
  // They travel in the composition metadata's cache part. Copies of the
  // record share the lists; absent = empty.
  std::shared_ptr<const std::vector<std::optional<finite_automata::DFA>>> composition_parser_templates_by_terminal;
  std::shared_ptr<const parser_dwa::templates::KeptCharacterizations> composition_parser_characterizations_by_terminal;
  // Filled once (compiler/boundary/candidates/summary.h); only a holder of the record
  // alone replaces it.
  CopyableOnceCell<BoundaryCandidateSummary> boundary_candidate_summary;
};

// The saved form a save reuses.
struct SavedFormCache {
  // A complete saved body of this very constraint, returned by later saves
  // whose version it fits; never written into an artifact. Whatever changes
  // the body (a new boundary trigger) drops it.
  std::shared_ptr<const std::vector<std::uint8_t>> serialized_artifact_cache;
  // A loaded constraint's terminal expressions as the record it read, in
  // its artifact, decoded on first use. The tokenizer defers to it too,
  // unless the load needed the list at once (virtual runtimes); a save
  // writes the bytes back as long as the tokenizer's expressions are these.
  std::shared_ptr<const lexer::DeferredTerminalExprs> saved_terminal_exprs;
};

}  // namespace quenlor::runtime
