// Flat packed transitions for a large plain-DFA tokenizer: the rows of all
// states in three contiguous arrays that stepping consults before the DFA.
// The DFA keeps its rows, so materialization and the writers are unchanged.
#include <limits>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"

namespace quenlor::lexer {
namespace {

// Below this many states a DFA holds at most 256 * 3,906 = 999,936 rows'
// worth of transitions, under the transition bound.
constexpr std::size_t kMinCompactedStates = 3907;
constexpr std::uint64_t kMinCompactedTransitions = 1000000;

template <typename Target>
PackedRuntimeTargets pack_rows(const DFA& dfa, std::vector<std::uint32_t>& offsets, std::vector<std::uint8_t>& bytes,
                               std::uint64_t total) {
  std::vector<Target> targets;
  targets.reserve(total);
  for (const DFAState& state : dfa.states()) {
    for (const CharTransition& t : state.transitions) {
      bytes.push_back(t.byte);
      if constexpr (sizeof(Target) == 2) {
        QUENLOR_INVARIANT(t.target <= 0xFFFF, "u16-sized DFA must have u16 transition targets");
      }
      targets.push_back(static_cast<Target>(t.target));
    }
    QUENLOR_INVARIANT(bytes.size() <= std::numeric_limits<std::uint32_t>::max(),
                      "runtime tokenizer transition count must fit u32");
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
  }
  return PackedRuntimeTargets(artifact_bytes::Table<Target>(std::move(targets)));
}

}  // namespace

bool compact_large_fast_runtime(Tokenizer& tokenizer) {
  if (tokenizer.has_packed_runtime_transitions() || !tokenizer.compressed_transition_segments().empty()) return false;
  const DFA& dfa = tokenizer.dfa();
  if (dfa.num_states() < kMinCompactedStates) return false;
  const std::uint64_t total = dfa.transition_count();
  if (total < kMinCompactedTransitions) return false;
  std::vector<std::uint32_t> offsets;
  offsets.reserve(dfa.num_states() + 1);
  offsets.push_back(0);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(total);
  PackedRuntimeTargets targets = dfa.num_states() <= 65536 ? pack_rows<std::uint16_t>(dfa, offsets, bytes, total)
                                                           : pack_rows<std::uint32_t>(dfa, offsets, bytes, total);
  tokenizer.set_packed_runtime_transitions(std::make_shared<const PackedRuntimeTransitions>(
      artifact_bytes::Table<std::uint32_t>(std::move(offsets)),
      PackedRuntimeBytes(artifact_bytes::Table<std::uint8_t>(std::move(bytes))), std::move(targets)));
  return true;
}

}  // namespace quenlor::lexer
