#include "runtime/save/dynamic_vocab_artifact.h"

#include "quenlor/lexer/tokenizer/fast_wire.h"

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa_wire.h"

namespace quenlor::runtime::save {

void write_vocab_partition_dfa_record(const lexer::VocabPartitionDfa& dfa, base::RecordWriter& out) {
  dfa.write_record(out);
}

void write_slice_trie_record(const artifact::DynamicMaskSliceTrie& slice, base::RecordWriter& out) {
  QUENLOR_INVARIANT(slice.dfa != nullptr && slice.trie != nullptr, "a vocabulary slice holds its DFA and trie");
  out.u32(slice.cache_id);
  write_vocab_partition_dfa_record(*slice.dfa, out);
  slice.trie->write_record(out);
  out.u64(slice.full_walk_token_markers.size());
  for (std::uint64_t m : slice.full_walk_token_markers) out.u64(m);
  write_u32s(slice.subtree_original_token_offsets.span(), out);
  write_u32s(slice.subtree_original_tokens.span(), out);
  write_u32s(slice.slice_original_token_words.span(), out);
  slice.slice_token_bytes.write_record(out);
  out.u32(slice.slice_max_token_byte_len);
}

void write_tokenizer_record(const lexer::Tokenizer& tokenizer, base::RecordWriter& out) {
  const bool segmented =
      !tokenizer.compressed_transition_segments().empty() || !tokenizer.packed_compressed_transition_segments().empty();
  const lexer::DFA materialized = segmented ? tokenizer.materialized_dfa() : lexer::DFA();
  auto written = lexer::write_dfa_record(segmented ? materialized : tokenizer.dfa(), out);
  QUENLOR_INVARIANT(written.has_value(), "mask tokenizer serialization should succeed: " +
                                             (written ? std::string() : written.error()));
  out.u32(tokenizer.num_terminals());
}

void DynamicMaskVocabArtifactRef::write_record(base::RecordWriter& out) const {
  QUENLOR_INVARIANT(trie != nullptr && token_aliases != nullptr, "a vocabulary artifact holds its trie and aliases");
  trie->write_record(out);
  token_aliases->write_record(out);
  out.u64(slice_tries.size());
  for (const auto& slice : slice_tries) write_slice_trie_record(*slice, out);
  out.u8(mask_tokenizer != nullptr ? 1 : 0);
  if (mask_tokenizer != nullptr) write_tokenizer_record(*mask_tokenizer, out);
  write_u32s(full_to_mask_state, out);
  out.u8(grammar_quotiented ? 1 : 0);
  out.u8(source_vocab_digest ? 1 : 0);
  if (source_vocab_digest) {
    for (std::uint8_t b : *source_vocab_digest) out.u8(b);
  }
}

std::optional<DynamicMaskVocabArtifactRef> dynamic_vocab_artifact(const artifact::DynamicMaskVocab& vocab,
                                                                  bool with_quotient) {
  if (!vocab.initialized() || vocab.pending_source()) return std::nullopt;
  DynamicMaskVocabArtifactRef out;
  out.trie = vocab.trie().get();
  out.token_aliases = &vocab.token_aliases();
  out.slice_tries = vocab.llg_slice_leftovers();
  // Residual and repeat modes keep their mask tokenizer elsewhere; only the
  // quotient travels here.
  const bool quotient_mode = vocab.virtual_residual_projections() == nullptr && vocab.virtual_repeat_projections() == nullptr;
  if (with_quotient && quotient_mode && vocab.mask_tokenizer() != nullptr) {
    out.mask_tokenizer = vocab.mask_tokenizer().get();
    out.full_to_mask_state = vocab.full_to_mask_state().span();
  }
  out.grammar_quotiented = vocab.grammar_quotiented();
  out.source_vocab_digest = vocab.source_vocab_digest();
  return out;
}

std::optional<DynamicMaskVocabArtifactRef> template_external_dynamic_vocab_artifact(
    const artifact::DynamicMaskVocab& vocab) {
  if (!vocab.grammar_quotiented()) return std::nullopt;
  std::optional<DynamicMaskVocabArtifactRef> out = dynamic_vocab_artifact(vocab, true);
  if (out) out->slice_tries = {};
  return out;
}

}  // namespace quenlor::runtime::save
