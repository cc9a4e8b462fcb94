#include "automata/lexer/tokenizer/subset_construction.h"

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer::subset_construction {

std::span<const std::uint32_t> closure_of(const SingletonEpsilonClosures& closures, std::uint32_t state) {
  const auto closure = closures.get(state);
  QUENLOR_INVARIANT(closure.has_value(), "singleton epsilon closure state out of range");
  return *closure;
}

std::pair<base::BitSet, base::BitSet> subset_metadata(const Tokenizer& source, std::span<const std::uint32_t> subset) {
  const std::uint32_t terminals = source.num_terminals();
  base::BitSet finalizers(terminals);
  base::BitSet futures(terminals);
  for (std::uint32_t member : subset) {
    for (std::uint64_t t : source.state_finalizers(member).iter()) {
      if (t < terminals) finalizers.set(t);
    }
    for (std::uint64_t t : source.state_futures(member).iter()) {
      if (t < terminals) futures.set(t);
    }
  }
  return {std::move(finalizers), std::move(futures)};
}

std::vector<std::uint32_t> representative_source_states(const std::vector<Subset>& subsets,
                                                        const SingletonEpsilonClosures& closures) {
  // Looked up only, never iterated: hash order cannot reach a result.
  absl::flat_hash_map<Subset, std::uint32_t> representatives;
  representatives.emplace(subsets[0], 0);
  for (std::size_t j = 0; j < closures.size(); ++j) {
    const std::span<const std::uint32_t> closure = closures[j];
    representatives.emplace(Subset(closure.begin(), closure.end()), static_cast<std::uint32_t>(j));
  }
  std::vector<std::uint32_t> source_states;
  source_states.reserve(subsets.size());
  for (const Subset& subset : subsets) {
    const auto found = representatives.find(subset);
    source_states.push_back(found == representatives.end() ? NO_TRANSITION : found->second);
  }
  return source_states;
}

}  // namespace quenlor::lexer::subset_construction
