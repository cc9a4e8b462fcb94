#include "compiler/structural_pair_acceptance.h"

#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler {

bool structural_pair_accepted(std::uint64_t full, std::uint64_t synthesized, bool allow_large) {
  // full >= k * synthesized exactly as floor(full / k) >= synthesized: no
  // product to overflow.
  const bool large_gain = full >= synthesized && full - synthesized >= 10'000 && full / 2 >= synthesized &&
                          (synthesized <= 100'000 || allow_large);
  return (synthesized < full && synthesized <= 20'000) || large_gain ||
         (synthesized <= 250'000 && full / 8 >= synthesized);
}

TokenQuotient token_quotient_of(const terminal_dwa::CertifiedFullToSynthesizedStateMap& state_map,
                                std::uint32_t synthesized_states) {
  constexpr std::uint32_t kUnseen = 0xFFFFFFFFu;
  std::vector<std::uint32_t> class_of(synthesized_states, kUnseen);
  std::vector<std::uint32_t> forward;
  forward.reserve(state_map.full_to_synthesized.size());
  std::uint32_t classes = 0;
  for (const std::uint32_t s : state_map.full_to_synthesized) {
    QUENLOR_INVARIANT(s < synthesized_states, "certified synthesized state is in range");
    if (class_of[s] == kUnseen) class_of[s] = classes++;
    forward.push_back(class_of[s]);
  }
  return {artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), classes), classes};
}

}  // namespace quenlor::compiler
