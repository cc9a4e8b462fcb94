// The stored form of a dynamic-mask vocabulary's prepared master provers:
// the ten tables of `PreparedMasterProverTables` as record lists (u64 count,
// then u32 elements; the safe-radius entries as u32 terminal and u16 radius),
// with no framing of its own. Reading checks only the encoding; the restore
// validates the content against the tokenizer's state count before
// installing, so a forged artifact can never make a prover index past its
// rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/prepared_provers.h"

namespace quenlor::runtime::dynamic_transfer {

template <typename T>
using ArtifactList = std::vector<T>;

struct PreparedMasterProofArtifact : artifact::MasterProverLists<ArtifactList> {
  bool empty() const;
  std::size_t record_size() const;
  void write_record(base::RecordWriter& out) const;
  static Expected<PreparedMasterProofArtifact, std::string> read_record(base::RecordReader& in);
};

// The record form of a u32 list (u64 count, then the values), shared by the
// transfer records.
void write_u32_list(std::span<const std::uint32_t> values, base::RecordWriter& out);
Expected<std::vector<std::uint32_t>, std::string> read_u32_list(base::RecordReader& in);

PreparedMasterProofArtifact prepared_master_proof_artifact(const artifact::DynamicMaskVocab& vocab);
// The first broken rule's message; the vocabulary is unchanged on failure.
std::optional<std::string> validate_prepared_master_proof_artifact(const PreparedMasterProofArtifact& proofs,
                                                                   std::uint64_t state_count);
std::optional<std::string> restore_prepared_master_proof_artifact(artifact::DynamicMaskVocab& vocab,
                                                                  PreparedMasterProofArtifact proofs,
                                                                  std::uint64_t state_count);

}  // namespace quenlor::runtime::dynamic_transfer
