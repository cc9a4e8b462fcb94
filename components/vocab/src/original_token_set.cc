#include "quenlor/vocab/original_token_set.h"

#include "quenlor/invariant/invariant.h"

namespace quenlor::vocab {

OriginalTokenSet OriginalTokenSet::from_sorted_unique(std::vector<std::uint32_t> ids, std::uint32_t max_id) {
  if (ids.empty()) return OriginalTokenSet();
  QUENLOR_INVARIANT(ids.back() <= max_id, "original token set id above the vocabulary's largest id");
  const std::uint64_t words = (static_cast<std::uint64_t>(max_id) + 64) / 64;
  if (3 * words < ids.size()) {
    return OriginalTokenSet(Dense{std::make_shared<const base::BitSet>(
        base::BitSet::from_sparse_u32(static_cast<std::uint64_t>(max_id) + 1, ids))});
  }
  ids.shrink_to_fit();
  return OriginalTokenSet(Sparse{std::make_shared<const std::vector<std::uint32_t>>(std::move(ids))});
}

std::vector<std::uint32_t> OriginalTokenSet::listed_ids() const {
  if (const auto* sparse = std::get_if<Sparse>(&form_)) return *sparse->ids;
  std::vector<std::uint32_t> out;
  if (const auto* dense = std::get_if<Dense>(&form_)) {
    for (const std::uint64_t id : dense->bits->iter_ones()) out.push_back(static_cast<std::uint32_t>(id));
  }
  return out;
}

}  // namespace quenlor::vocab
