#include "runtime/static_mask/tables/live_states.h"

#include <algorithm>

namespace quenlor::runtime::static_mask {

std::vector<std::vector<std::uint32_t>> compute_terminal_live_states(const lexer::Tokenizer& tokenizer) {
  const std::uint32_t terminals = tokenizer.num_terminals();
  std::vector<std::vector<std::uint32_t>> live(terminals);
  if (terminals == 0) return live;
  const auto closures = tokenizer.all_singleton_epsilon_closures();
  const std::uint32_t states = tokenizer.num_states();
  for (std::uint32_t s = 0; s < states; ++s) {
    for (std::uint32_t c : closures->index(s)) {
      for (std::uint32_t t : tokenizer.matched_terminals_iter(c)) {
        if (t < terminals) live[t].push_back(s);
      }
      for (std::uint32_t t : tokenizer.possible_future_terminals_iter(c)) {
        if (t < terminals) live[t].push_back(s);
      }
    }
  }
  for (auto& list : live) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return live;
}

void ensure_terminal_live_states(const lexer::Tokenizer& tokenizer, std::vector<std::vector<std::uint32_t>>& live) {
  if (live.size() == tokenizer.num_terminals()) return;
  live = compute_terminal_live_states(tokenizer);
}

}  // namespace quenlor::runtime::static_mask
