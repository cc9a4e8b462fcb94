// Bounded refinement of the tokenizer's states (horizon_classes.h).
#include "runtime/dynamic_mask/horizon_classes.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>

namespace quenlor::runtime::dynamic_mask {
namespace {

using Key = std::vector<std::uint64_t>;

// Numbers `key` in `ids` (a new key takes the next number).
std::uint32_t number_of(absl::flat_hash_map<Key, std::uint32_t>& ids, const Key& key) {
  const auto [it, added] = ids.try_emplace(key, static_cast<std::uint32_t>(ids.size()));
  return it->second;
}

}  // namespace

std::optional<HorizonClasses> horizon_classes(const lexer::Tokenizer& tokenizer, std::uint64_t horizon,
                                              std::uint64_t max_work) {
  if (horizon == 0) return std::nullopt;
  const std::uint32_t n = tokenizer.num_states();
  const std::uint64_t per_round = std::uint64_t{n} + tokenizer.transition_count();
  // Known before the first round: no tokenizer is read past the bound. A
  // round holds a key per state, so the bound counts at least 16 rounds:
  // it caps the states as well.
  if (per_round * std::max<std::uint64_t>(std::min<std::uint64_t>(horizon, n), 16) > max_work) return std::nullopt;
  // Round 0 keys a state by its terminal sets, two words per 64 terminals:
  // many terminals make those keys, not the rounds, the larger part.
  const std::uint64_t set_words = (std::uint64_t{tokenizer.num_terminals()} + 63) / 64;
  if (std::uint64_t{n} * (3 + 2 * set_words) > max_work) return std::nullopt;
  // Class 0 of a round stays unused: a lone state's key starts with its
  // number + 1, a plain state's with 0.
  std::vector<std::uint8_t> lone(n, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    lone[s] = s == 0 || tokenizer.state_has_epsilon_transitions(s) || tokenizer.state_is_virtual_runtime(s);
  }
  std::vector<std::uint32_t> of_state(n);
  absl::flat_hash_map<Key, std::uint32_t> ids;
  Key key;
  // Round 0: what a state shows where it stands.
  for (std::uint32_t s = 0; s < n; ++s) {
    key.assign(1, lone[s] ? std::uint64_t{s} + 1 : 0);
    if (lone[s]) {
      of_state[s] = number_of(ids, key);
      continue;
    }
    const base::BitSet& finalizers = tokenizer.state_finalizers(s);
    const base::BitSet& futures = tokenizer.state_futures(s);
    key.push_back(finalizers.word_count());
    for (std::size_t k = 0; k < finalizers.word_count(); ++k) key.push_back(finalizers.word(k));
    key.push_back(futures.word_count());
    for (std::size_t k = 0; k < futures.word_count(); ++k) key.push_back(futures.word(k));
    of_state[s] = number_of(ids, key);
  }
  std::size_t classes = ids.size();
  std::vector<std::uint32_t> next(n);
  std::vector<std::uint64_t> moves;
  // Round r tells apart states that differ within r bytes; a round that
  // splits no class leaves every later round the same.
  for (std::uint64_t round = 0; round < horizon && classes < n; ++round) {
    ids.clear();
    for (std::uint32_t s = 0; s < n; ++s) {
      moves.clear();
      if (lone[s]) {
        key.assign(1, of_state[s]);
        next[s] = number_of(ids, key);
        continue;
      }
      // A move into a runtime's state names that state itself: equal only
      // where both rows lead to the very same state.
      tokenizer.transitions_from(s).for_each_remaining([&](std::uint8_t byte, std::uint32_t target) {
        moves.push_back((std::uint64_t{byte} << 33) |
                        (target < n ? of_state[target] : (std::uint64_t{1} << 32) | target));
      });
      // A set per byte: the order and repeats of an NFA's rows say nothing.
      std::sort(moves.begin(), moves.end());
      moves.erase(std::unique(moves.begin(), moves.end()), moves.end());
      key.assign(1, of_state[s]);
      key.insert(key.end(), moves.begin(), moves.end());
      next[s] = number_of(ids, key);
    }
    const std::size_t split = ids.size();
    of_state.swap(next);
    if (split == classes) break;
    classes = split;
  }
  return HorizonClasses{tokenizer.identity(), horizon, std::move(of_state)};
}

}  // namespace quenlor::runtime::dynamic_mask
