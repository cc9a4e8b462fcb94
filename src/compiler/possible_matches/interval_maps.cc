#include "compiler/possible_matches/interval_maps.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace quenlor::compiler::possible_matches {
namespace {

// Whether `start` continues a range ending at `end` (overlap or adjacency).
bool continues(std::uint32_t end, std::uint32_t start) {
  return end == std::numeric_limits<std::uint32_t>::max() || start <= end + 1;
}

}  // namespace

void normalize_token_ranges(std::vector<RankRange>& ranges) {
  if (ranges.size() <= 1) return;
  std::sort(ranges.begin(), ranges.end());
  std::size_t out = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (continues(ranges[out].second, ranges[i].first)) {
      ranges[out].second = std::max(ranges[out].second, ranges[i].second);
    } else {
      ranges[++out] = ranges[i];
    }
  }
  ranges.resize(out + 1);
}

void IntervalMapBuilder::append_ranges(const std::vector<std::uint32_t>& terminals,
                                       const std::vector<RankRange>& ranges) {
  if (terminals.empty() || ranges.empty()) return;
  auto [it, fresh] = group_index_.try_emplace(terminals, groups_.size());
  if (fresh) groups_.push_back({terminals, {}});
  std::vector<RankRange>& own = groups_[it->second].ranges;
  for (const auto& [start, end] : ranges) {
    if (end < start) continue;
    if (!own.empty() && continues(own.back().second, start)) {
      own.back().second = std::max(own.back().second, end);
    } else {
      own.push_back({start, end});
    }
  }
}

IntervalMap IntervalMapBuilder::finish() && {
  std::erase_if(groups_, [](const TerminalRangeGroup& g) { return g.ranges.empty(); });
  std::sort(groups_.begin(), groups_.end(),
            [](const TerminalRangeGroup& a, const TerminalRangeGroup& b) { return a.terminals < b.terminals; });
  group_index_.clear();
  return std::make_shared<const std::vector<TerminalRangeGroup>>(std::move(groups_));
}

std::uint32_t TerminalSetInterner::intern_vec(std::vector<std::uint32_t> terminals) {
  std::sort(terminals.begin(), terminals.end());
  terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
  const auto id = static_cast<std::uint32_t>(sets_.size());
  auto [it, fresh] = set_ids_.try_emplace(terminals, id);
  if (!fresh) return it->second;
  sets_.push_back(std::move(terminals));
  return id;
}

std::uint32_t TerminalSetInterner::intern_mask(std::uint64_t low, std::uint64_t high) {
  if (auto it = mask_ids_.find(std::pair{low, high}); it != mask_ids_.end()) return it->second;
  std::vector<std::uint32_t> terminals;
  for (std::uint64_t bits = low; bits != 0; bits &= bits - 1) terminals.push_back(std::countr_zero(bits));
  for (std::uint64_t bits = high; bits != 0; bits &= bits - 1) terminals.push_back(64 + std::countr_zero(bits));
  const std::uint32_t id = intern_vec(std::move(terminals));
  mask_ids_.emplace(std::pair{low, high}, id);
  return id;
}

}  // namespace quenlor::compiler::possible_matches
