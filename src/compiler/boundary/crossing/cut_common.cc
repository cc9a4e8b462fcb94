// The cut walks' shared joins and end test: see compiler/boundary/crossing/cut_common.h.
#include "compiler/boundary/crossing/cut_common.h"

#include <algorithm>

namespace quenlor::compiler::boundary_cut_common {

bool propagate(boundary_token_support::FollowMasks& masks, Pair transfer, bool crossed_side, Pair& cut) {
  if (!crossed_side) {
    const std::optional<std::uint32_t> own = masks.join(cut.own, transfer.own);
    const std::optional<std::uint32_t> foreign = masks.join(cut.foreign, transfer.foreign);
    if (!own || !foreign) return false;
    cut = {*own, *foreign};
    return true;
  }
  const std::optional<std::uint32_t> both = masks.join(transfer.own, transfer.foreign);
  if (!both) return false;
  const std::optional<std::uint32_t> foreign = masks.join(cut.foreign, *both);
  if (!foreign) return false;
  cut.foreign = *foreign;
  return true;
}

bool endpoint(const Observation& o, const Words& mask, const Words& foreign, bool crossed_side) {
  const std::size_t k = std::min({o.matched.size(), mask.size(), foreign.size()});
  for (std::size_t i = 0; i < k; ++i) {
    std::uint64_t w = mask[i] & (o.matched[i] | o.future[i]);
    if (!crossed_side) w &= foreign[i];
    if (w) return true;
  }
  return false;
}

}  // namespace quenlor::compiler::boundary_cut_common
