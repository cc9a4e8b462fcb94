#include "quenlor/terminal_dwa/partition_results.h"

#include <algorithm>

#include "quenlor/invariant/invariant.h"
#include "quenlor/weighted_automata/determinize.h"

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

std::vector<artifact::MappedArtifact<weighted_automata::DWA>> TerminalDwaFamilies::into_dwas(
    const char* cyclic_failure) && {
  std::vector<artifact::MappedArtifact<weighted_automata::DWA>> dwas;
  for (MappedTerminalAutomaton& family : std::move(*this).into_vec()) {
    if (weighted_automata::DWA* dwa = family.artifact.as_dwa_mut()) {
      dwas.push_back({std::move(*dwa), std::move(family.id_map)});
      continue;
    }
    auto determinized = weighted_automata::determinize(*family.artifact.as_nwa());
    if (!determinized) fail_internal_invariant(cyclic_failure);
    dwas.push_back({std::move(*determinized), std::move(family.id_map)});
  }
  return dwas;
}

}  // namespace quenlor::terminal_dwa
