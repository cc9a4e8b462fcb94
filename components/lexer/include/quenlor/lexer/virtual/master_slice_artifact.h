// The stored form of a residual runtime's slice caches: the body boundary
// future table of its bounded-code oracle (one row of pattern states per
// number of completed body words) and the answers of its slice-atom queries
// for the dynamic mask engine's vocabulary slices, with a compact copy of
// the oracle's description. A loaded runtime gets them back without
// computing them again.
//
// Producing takes a runtime whose table is built (none otherwise); the
// cache entries are written in key order, so equal caches give equal
// bytes. Restoring checks the record against the runtime's oracle (shape,
// word counts, rows within n bits, pattern states below n) and replaces the
// table and both caches at once, or leaves them all as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "quenlor/base/record.h"
#include "quenlor/lexer/virtual/residual_artifacts.h"

namespace quenlor::lexer {

class Tokenizer;

struct VirtualResidualMasterSliceArtifact {
  struct PatternTargets {
    std::uint64_t key = 0;
    std::uint32_t pattern_state = 0;
    std::optional<std::vector<std::uint64_t>> words;
    bool operator==(const PatternTargets&) const = default;
  };

  std::uint32_t terminal = 0;
  std::uint32_t root_state = 0;
  CompactResidualDfaArtifact pattern;
  CompactResidualDfaArtifact body;
  std::vector<bool> body_productive;
  std::vector<std::uint8_t> prefix;
  std::vector<std::uint8_t> suffix;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  base::BitSet suffix_accepting;
  std::uint32_t pattern_states = 0;  // n
  std::uint32_t rows = 0;            // max + 1
  std::vector<std::uint64_t> words;  // row-major, ceil(n / 64) words per row
  std::vector<std::pair<std::uint64_t, bool>> body_exact;
  std::vector<PatternTargets> pattern_targets;

  // The fields in order: vectors as a u64 count and their elements (a bool
  // one byte), the bit set as its word count, words and bit length, a
  // present target row as tag 1, its word count and words.
  void write_record(base::RecordWriter& out) const;
  static Expected<VirtualResidualMasterSliceArtifact, std::string> read_record(base::RecordReader& in);
  std::size_t record_size() const;
  bool operator==(const VirtualResidualMasterSliceArtifact&) const = default;
};

// A u64 count, then the records.
void write_master_slice_artifacts(const std::vector<VirtualResidualMasterSliceArtifact>& list, base::RecordWriter& out);
Expected<std::vector<VirtualResidualMasterSliceArtifact>, std::string> read_master_slice_artifacts(base::RecordReader& in);
std::size_t master_slice_artifacts_size(const std::vector<VirtualResidualMasterSliceArtifact>& list);

// The records of the tokenizer's residual runtimes, in runtime order;
// runtimes without one are skipped.
std::vector<VirtualResidualMasterSliceArtifact> virtual_residual_master_slice_artifacts(const Tokenizer& tokenizer);
// Each record goes to the residual runtime of its terminal and root; the
// first failure's text otherwise ("virtual residual master-slice artifact
// references unknown runtime" for a record no runtime owns).
std::optional<std::string> restore_virtual_residual_master_slice_artifacts(
    const Tokenizer& tokenizer, std::vector<VirtualResidualMasterSliceArtifact> artifacts);

}  // namespace quenlor::lexer
