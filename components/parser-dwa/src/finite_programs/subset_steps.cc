// Subset steps of the small-boundary determinization (see the header): the
// compaction of contributions, the two caches, the weighted epsilon closure
// and the creation of deterministic states in a fixed order.
#include "quenlor/parser_dwa/finite_programs/subset_steps.h"

#include <algorithm>

#include "quenlor/invariant/invariant.h"

namespace quenlor::parser_dwa::finite_programs {

namespace {

const FastBoundaryNwaState& nwa_state(absl::Span<const FastBoundaryNwaState> nwa, std::uint32_t s) {
  QUENLOR_INVARIANT(s < nwa.size(), "subset step NWA state out of range");
  return nwa[s];
}

}  // namespace

std::uint32_t fast_boundary_singleton_state(std::uint32_t s, SubsetRun& run, std::uint32_t w) {
  QUENLOR_INVARIANT(s < run.singleton_ids.size(), "singleton id out of range");
  if (run.singleton_ids[s] != kNoSingleton) return run.singleton_ids[s];
  const auto id = static_cast<std::uint32_t>(run.states.size());
  SubsetKey key{{s, w}};
  run.subset_map.emplace(key, id);
  run.singleton_ids[s] = id;
  run.states.emplace_back();
  run.supports.push_back({s});
  run.worklist.emplace_back(id, std::move(key));
  return id;
}

SubsetKey fast_boundary_epsilon_closure(absl::Span<const FastBoundaryNwaState> nwa,
                                        FastBoundaryWeightInterner& interner,
                                        absl::Span<const std::pair<std::uint32_t, std::uint32_t>> seeds,
                                        EpsilonClosureScratch& scratch) {
  return *weighted_epsilon_closure(
      interner, seeds, scratch, [&](std::uint32_t s) -> const FastBoundaryNwaState& { return nwa_state(nwa, s); },
      [&](std::uint32_t h, std::uint32_t g) { return interner.is_subset(g, h); }, [](std::size_t) { return true; });
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> fast_boundary_process_contribs(
    Contributions& contribs, absl::Span<const FastBoundaryNwaState> nwa, FastBoundaryWeightInterner& interner,
    SubsetRun& run) {
  if (contribs.empty()) return std::nullopt;
  compact_contributions(contribs, [&](std::uint32_t x, std::uint32_t y) { return interner.union_of(x, y); });
  const bool single = contribs.size() == 1;
  if (single && nwa_state(nwa, contribs[0].first).epsilons.empty()) {
    return std::pair{fast_boundary_singleton_state(contribs[0].first, run, kFullWeightId), contribs[0].second};
  }
  if (single) {
    if (const auto hit = run.single_cache.find(contribs[0]); hit != run.single_cache.end()) return hit->second;
  } else if (const auto hit = run.multi_cache.find(contribs); hit != run.multi_cache.end()) {
    return hit->second;
  }
  std::uint32_t total = kEmptyWeightId;
  for (const auto& [s, w] : contribs) total = interner.union_of(total, w);
  if (total == kEmptyWeightId) return std::nullopt;
  SubsetKey closure = fast_boundary_epsilon_closure(nwa, interner, contribs, run.scratch);
  if (closure.empty()) return std::nullopt;
  std::pair<std::uint32_t, std::uint32_t> answer;
  if (closure.size() == 1) {
    answer = {fast_boundary_singleton_state(closure[0].first, run, kFullWeightId), closure[0].second};
  } else {
    const auto found = run.subset_map.find(closure);
    std::uint32_t target;
    if (found != run.subset_map.end()) {
      target = found->second;
    } else {
      target = static_cast<std::uint32_t>(run.states.size());
      run.subset_map.emplace(closure, target);
      std::vector<std::uint32_t> members;
      members.reserve(closure.size());
      for (const auto& [t, v] : closure) members.push_back(t);
      run.supports.push_back(std::move(members));
      run.states.emplace_back();
      run.worklist.emplace_back(target, std::move(closure));
    }
    // The edge carries the contributions' union; the subset keeps its own
    // weights.
    answer = {target, total};
  }
  if (single) {
    run.single_cache.emplace(contribs[0], answer);
  } else if (contribs.capacity() > 128) {
    run.multi_cache.emplace(std::move(contribs), answer);
    contribs.clear();
  } else {
    run.multi_cache.emplace(contribs, answer);
  }
  return answer;
}

}  // namespace quenlor::parser_dwa::finite_programs
