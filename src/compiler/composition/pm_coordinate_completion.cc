// Possible-match coordinate completion: see pm_coordinate_completion.h.
#include "compiler/composition/pm_coordinate_completion.h"

#include <algorithm>
#include <span>
#include <vector>

namespace quenlor::compiler {
namespace {

using artifact::kUnmapped;

// Maps every source id (ascending), unmapped ones to one fresh class.
Result<artifact::ManyToOneIdMap> completed(std::vector<std::uint32_t> list, const std::vector<std::uint32_t>& sources) {
  std::uint64_t next = 0;
  for (std::uint32_t entry : list) {
    if (entry != kUnmapped) next = std::max<std::uint64_t>(next, std::uint64_t{entry} + 1);
  }
  if (next > 0xFFFFFFFFu) return Unexpected(Error::compilation("PM class overflow"));
  bool fresh = false;
  for (std::uint32_t s : sources) {
    if (s >= list.size()) return Unexpected(Error::compilation("PM source coordinate is incomplete"));
    if (list[s] == kUnmapped) {
      list[s] = static_cast<std::uint32_t>(next);
      fresh = true;
    }
  }
  const std::uint64_t classes = next + (fresh ? 1 : 0);
  if (classes > 0xFFFFFFFFu) return Unexpected(Error::compilation("PM class overflow"));
  return artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(list),
                                                                               static_cast<std::uint32_t>(classes));
}

}  // namespace

Result<CompletedPossibleMatches> complete_possible_match_coordinate(const CompletedPossibleMatches& matches,
                                                                   std::uint32_t state_count,
                                                                   const vocab::Vocab& vocab) {
  CompletedPossibleMatches out = matches;
  out.id_map.materialize_deferred_vocab_singletons();
  std::vector<std::uint32_t> states = out.id_map.tokenizer_states.original_to_internal;
  if (states.size() < state_count) states.resize(state_count, kUnmapped);
  std::vector<std::uint32_t> state_sources(state_count);
  for (std::uint32_t s = 0; s < state_count; ++s) state_sources[s] = s;

  std::vector<std::uint32_t> tokens = out.id_map.vocab_tokens.original_to_internal;
  std::vector<std::uint32_t> token_sources;
  vocab.for_each([&](std::uint32_t id, std::string_view) { token_sources.push_back(id); });
  tokens.resize(token_sources.empty() ? 0 : std::size_t{token_sources.back()} + 1, kUnmapped);

  Result<artifact::ManyToOneIdMap> state_map = completed(std::move(states), state_sources);
  if (!state_map) return Unexpected(std::move(state_map.error()));
  Result<artifact::ManyToOneIdMap> token_map = completed(std::move(tokens), token_sources);
  if (!token_map) return Unexpected(std::move(token_map.error()));
  out.id_map.tokenizer_states = std::move(*state_map);
  out.id_map.vocab_tokens = std::move(*token_map);
  return out;
}

}  // namespace quenlor::compiler
