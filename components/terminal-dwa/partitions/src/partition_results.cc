#include "quenlor/terminal_dwa/partition_results.h"

#include <algorithm>

namespace quenlor::terminal_dwa {

std::optional<std::uint32_t> TerminalDwaFamilies::max_original_token_id() const {
  std::optional<std::uint32_t> best;
  for (const std::optional<MappedTerminalAutomaton>* family : {&l1, &l2p, &split_l1}) {
    if (!*family) continue;
    const std::vector<std::uint32_t>& forward = (*family)->id_map.vocab_tokens.original_to_internal;
    for (std::size_t i = forward.size(); i-- > 0;) {
      if (forward[i] == artifact::kUnmapped) continue;
      best = std::max(best.value_or(0), static_cast<std::uint32_t>(i));
      break;
    }
  }
  return best;
}

std::vector<MappedTerminalAutomaton> TerminalDwaFamilies::into_vec() && {
  std::vector<MappedTerminalAutomaton> out;
  for (std::optional<MappedTerminalAutomaton>* family : {&l1, &l2p, &split_l1}) {
    if (*family) out.push_back(std::move(**family));
  }
  return out;
}

}  // namespace quenlor::terminal_dwa
