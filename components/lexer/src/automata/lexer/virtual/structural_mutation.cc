// Writing a packed tokenizer's per-state metadata back into its plain DFA.
//
// Packed metadata tables (the tokenizer's own and its segments') answer for
// the finalizers, futures and epsilon edges of the states they cover before
// the DFA does, so an edit of the DFA's metadata would not show. Builders that
// change a tokenizer's structure (a mask-time tokenizer built on a copy of
// its source) first copy the tables into the DFA and drop them; the DFA alone
// then describes the metadata. Transition tables are left as they are.
#include <algorithm>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

void Tokenizer::materialize_runtime_metadata_for_structural_mutation() {
  const std::shared_ptr<const PackedTokenizerMetadata> table = std::move(packed_runtime_metadata_);
  const std::shared_ptr<const std::vector<PackedTokenizerMetadataSegment>> segments =
      std::move(packed_runtime_metadata_segments_);
  packed_runtime_metadata_ = nullptr;
  packed_runtime_metadata_segments_ = nullptr;
  invalidate_derived_caches();
  // Local state `local` of `m` is state offset + local; its epsilon targets
  // are local too. A state the DFA does not have keeps nothing.
  const auto copy_state = [&](const PackedTokenizerMetadata& m, std::uint32_t offset, std::uint32_t local,
                              const char* covers) {
    const base::BitSet* finalizers = m.finalizers(local);
    const base::BitSet* futures = m.futures(local);
    QUENLOR_INVARIANT(finalizers != nullptr && futures != nullptr, covers);
    const std::uint64_t state = std::uint64_t{offset} + local;
    if (state >= dfa_.num_states()) return;
    const auto g = static_cast<std::uint32_t>(state);
    dfa_.overwrite_state_metadata(g, *finalizers, *futures);
    for (const std::uint32_t u : m.epsilon_targets_of(local)) {
      const std::uint64_t target = std::uint64_t{offset} + u;
      QUENLOR_INVARIANT(target <= 0xFFFFFFFFu, "packed tokenizer epsilon target overflow");
      const std::vector<std::uint32_t>& existing = dfa_.states()[g].epsilon_targets;
      if (std::find(existing.begin(), existing.end(), target) == existing.end()) {
        dfa_.add_epsilon_transition(g, static_cast<std::uint32_t>(target));
      }
    }
  };
  if (table != nullptr) {
    while (dfa_.num_states() < table->state_count) dfa_.add_state();
    for (std::uint32_t i = 0; i < table->state_count; ++i) {
      copy_state(*table, 0, i, "packed tokenizer metadata covers every state");
    }
  }
  if (segments != nullptr) {
    for (const PackedTokenizerMetadataSegment& segment : *segments) {
      for (std::uint32_t j = 0; j < segment.metadata->state_count; ++j) {
        copy_state(*segment.metadata, segment.state_offset, j, "packed tokenizer metadata segment covers every state");
      }
    }
  }
  invalidate_derived_caches();
}

void Tokenizer::set_packed_runtime_metadata_segments(
    std::shared_ptr<const std::vector<PackedTokenizerMetadataSegment>> segments) {
  packed_runtime_metadata_segments_ = std::move(segments);
  invalidate_derived_caches();
}

}  // namespace quenlor::lexer
