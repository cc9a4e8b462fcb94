// Helpers shared by the merge roads.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/dwa_merge/global_id_map.h"
#include "quenlor/dwa_merge/token_remap.h"
#include "quenlor/dwa_merge/types.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/weighted_automata/equivalence.h"
#include "quenlor/dwa_merge/settings.h"

namespace quenlor::dwa_merge::detail {

using Clock = std::chrono::steady_clock;

using ::quenlor::ms_since;

// Accumulates a phase's time only while `on`.
class PhaseTimer {
 public:
  PhaseTimer(bool on, double& sink) : on_(on), sink_(sink), start_(on ? Clock::now() : Clock::time_point{}) {}
  ~PhaseTimer() {
    if (on_) sink_ += ms_since(start_);
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  bool on_;
  double& sink_;
  Clock::time_point start_;
};

inline void spell_out_deferred_tokens(std::vector<LocalIdMapTerminalDwa>& inputs) {
  for (auto& in : inputs) in.id_map.materialize_deferred_vocab_singletons();
}

inline IdMapRefs id_map_refs(const std::vector<LocalIdMapTerminalDwa>& inputs) {
  IdMapRefs refs;
  for (const auto& in : inputs) refs.push_back(&in.id_map);
  return refs;
}

// build_unified_global_id_map_fast with the settings of the merge that
// calls it. A proven-disjoint merge that no longer reads its inputs' token
// lists may hand the inputs over as `donors` (the maps of `inputs`,
// writable): the layout then moves each class's members instead of copying
// them, and leaves those lists empty.
FastUnifiedGlobalIdMap build_unified_global_id_map_fast(const IdMapRefs& inputs, std::size_t num_raw_tsids,
                                                        std::uint32_t max_original_token_id,
                                                        std::optional<std::size_t> source, bool proven_disjoint,
                                                        const Settings& settings,
                                                        std::span<InternalIdMap* const> donors = {});

// Raises the resource limit when a product is about to pass `budget`.
void check_product_budget(std::size_t states, std::uint64_t budget, const char* construction);

// "[1, 2]", or "None" for no word.
std::string debug_word(const std::optional<weighted_automata::Word>& word);

// Stops with `differs_prefix` + the word when the two DWAs differ, with
// `error_message` when the test refuses them.
void check_equivalent(const DWA& left, const DWA& right, const std::string& error_message,
                      const std::string& differs_prefix);

// The token remap of an input: the offset form when its direct map is
// consecutive, else a table from the direct map or from the global map.
TokenRemap token_remap_for_input(const InternalIdMap& local, const InternalIdMap& global,
                                 const std::vector<DirectTokenMap>* direct, std::size_t k);

}  // namespace quenlor::dwa_merge::detail
