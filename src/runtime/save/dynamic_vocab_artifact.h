// The stored form of a dynamic-mask vocabulary: its trie, alias store, slice
// tries, the optional quotient mask tokenizer with its state map, the
// grammar-quotiented flag and the source vocabulary digest, written as one
// record without framing of its own (the enclosing section frames it).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quenlor/base/record.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/vocab_partition.h"
#include "runtime/artifact/dynamic_mask_vocab.h"

namespace quenlor::runtime::save {

// A count, then each value as a u32 record.
template <typename T>
void write_u32s(std::span<const T> values, base::RecordWriter& out) {
  out.u64(values.size());
  for (T v : values) out.u32(v);
}

// What the record holds, borrowed from the vocabulary it was taken from.
struct DynamicMaskVocabArtifactRef {
  const artifact::DynamicMaskTrie* trie = nullptr;
  const artifact::DynamicMaskAliasStore* token_aliases = nullptr;
  std::span<const std::shared_ptr<const artifact::DynamicMaskSliceTrie>> slice_tries;
  const lexer::Tokenizer* mask_tokenizer = nullptr;  // absent: no quotient stored
  std::span<const std::uint32_t> full_to_mask_state;
  bool grammar_quotiented = false;
  std::optional<std::array<std::uint8_t, 32>> source_vocab_digest;

  void write_record(base::RecordWriter& out) const;
};

// Absent for a vocabulary never built or still holding a pending source.
// `with_quotient` stores the quotient mask tokenizer when one is installed.
std::optional<DynamicMaskVocabArtifactRef> dynamic_vocab_artifact(const artifact::DynamicMaskVocab& vocab,
                                                                  bool with_quotient);
// The form saved with a template-parser constraint whose vocabulary stays
// outside the artifact: absent unless the vocabulary is grammar-quotiented;
// then with the quotient and without slice tries.
std::optional<DynamicMaskVocabArtifactRef> template_external_dynamic_vocab_artifact(
    const artifact::DynamicMaskVocab& vocab);

// Record forms of the pieces no other record writes: the slice DFA (byte
// classes as 256 bytes, the class count as u64, then the transition,
// accepting and can-reach lists) and the tokenizer as a plain field (its
// DFA, with compressed rows expanded, and its terminal count).
void write_vocab_partition_dfa_record(const lexer::VocabPartitionDfa& dfa, base::RecordWriter& out);
void write_slice_trie_record(const artifact::DynamicMaskSliceTrie& slice, base::RecordWriter& out);
void write_tokenizer_record(const lexer::Tokenizer& tokenizer, base::RecordWriter& out);

}  // namespace quenlor::runtime::save
