// Readers of the sections of a saved body: the parser DWA, the "C22" core
// record (and its "C21"/"C20"/"C19" headers), the "R35" runtime record and
// the "IBM1"/"IBM2" buffer masks.
//
// Each reader returns a plain message on failure; the load reports it as the
// Serialization error. Forms whose engines this build lacks are refused with
// "{} cannot be loaded by this build" instead of being misread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"
#include "runtime/constraint/constraint.h"
#include "runtime/wire_records/template_proofs.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/load/vocab_index.h"
#include "runtime/save/body_container.h"
#include "runtime/save/segmented_runtime_record.h"
#include "runtime/save/static_residual_mask_wire.h"

namespace quenlor::runtime::load {

using save::ByteView;

// The parser DWA section: "DWF3".."DWF8" read in place in the backing,
// "DWF1"/"DWF2" and "DWP6" (anything else) decoded into owned tables.
Expected<std::shared_ptr<const weighted_automata::PackedRuntimeDwa>, std::string> decode_dwa_section(
    ByteView section, const artifact_bytes::BackingRef& backing);

// The dynamic-mask vocabulary record (trie, classes, slice tries with
// their DFAs checked in range, quotient, flags), as the runtime section and
// the older dynamic payloads store it.
Expected<StoredVocabIndex, std::string> read_stored_vocab_index(base::RecordReader& in);

struct DecodedCore {
  Constraint skeleton;  // record fields filled, large parts still placeholders
  std::vector<std::uint32_t> parser_state_domain_labels;
  // The terminal expressions' record, in the section, left undecoded; an
  // older core holds it inline and gives the list read in passing too.
  std::optional<ByteView> terminal_exprs_bytes;  // absent when E = 0
  std::shared_ptr<const std::vector<lexer::Expr>> terminal_exprs;
  // The keys of the four non-DWA weight maps (their weights still empty),
  // the pool id of each weight in the canonical order, and the stored
  // internal tokenizer-state inverse when the record kept one.
  std::shared_ptr<static_mask::StaticMaskTables> tables;
  std::vector<std::uint32_t> weight_ids;
  std::optional<std::vector<std::vector<std::uint32_t>>> internal_tsid_to_states;
  // Where the body digest's 32 bytes start in the section, when the base
  // record closes with the digest tail (absent in older saves).
  std::optional<std::size_t> body_digest_at;
};
// `weight_count` is the pool's size: every stored id must name a weight.
Expected<DecodedCore, std::string> decode_core_section(ByteView section, std::uint32_t weight_count);

struct DecodedRuntime {
  std::vector<std::vector<std::uint32_t>> terminal_live_states;
  // The stored dynamic-mask vocabulary's trie, classes and slice tries.
  std::optional<StoredVocabIndex> vocab_index;
  std::optional<dynamic_transfer::TemplateDynamicProofs> proofs;
  // The packed parser DWA's dense token-set rows, flat; both empty when
  // none were saved.
  std::vector<std::uint32_t> dense_mask_token_set_ids;
  std::vector<std::uint64_t> dense_mask_rows;
  // The tokenizer's virtual runtimes as saved (empty when it had none).
  std::vector<lexer::VirtualTokenizerRuntimeMetadata> virtual_runtimes;
  // The static residual mask wire, located in the backing (absent when the
  // section has none).
  std::optional<save::DecodedStaticVirtualResidualMask> static_residual_mask;
  // A composed constraint's component arrangement, restored after the
  // constraint is assembled (segmented_restore.h).
  std::optional<save::SegmentedRuntimeRecord> segmented;
};
// `section` lies inside `backing`.
Expected<DecodedRuntime, std::string> decode_runtime_section(ByteView section,
                                                           const artifact_bytes::BackingRef& backing = nullptr);

// "IBM2" stays in place: its offsets and a window over its entries. "IBM1"
// is widened into per-token lists.
struct DecodedBufMasks {
  std::vector<std::vector<SparseMaskEntry>> rows;
  std::vector<std::uint32_t> offsets;
  std::optional<artifact_bytes::Window<PackedInternalTokenBufMask>> flat;
};
// None for an empty section. `section` lies inside `backing`; without one,
// the window is over a copy of the section.
Expected<std::optional<DecodedBufMasks>, std::string> decode_internal_token_buf_masks(
    ByteView section, artifact_bytes::BackingRef backing = nullptr);

// Labels are read as i32: 2147483647 marks a state without a label, every
// other label is at least the parser-state count `states` and never the
// parser DWA's wildcard 2147483646.
std::optional<std::string> check_domain_labels(std::span<const std::uint32_t> labels, std::uint32_t states);

}  // namespace quenlor::runtime::load
