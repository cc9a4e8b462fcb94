// Appending direct-mask components (alias groups) to a tokenizer.
//
// Each group's component is copied once after the tokenizer's states, its
// group 0 mapped to the primary terminal; the other terminals of the group
// take the same byte set and are marked wherever the primary is. State 0
// reaches each copy's entry by an epsilon edge. When no edge leads back
// into state 0, appending cannot change any existing state's futures but
// state 0's, which then only gains the groups' terminals (incremental mode);
// otherwise the futures of the whole DFA are recomputed (full mode).
#include "quenlor/lexer/virtual/direct_mask_components.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/lexer/settings.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;

bool start_has_incoming_edges(const DFA& dfa) {
  for (const DFAState& state : dfa.states()) {
    for (const CharTransition& t : state.transitions) {
      if (t.target == 0) return true;
    }
    if (std::find(state.epsilon_targets.begin(), state.epsilon_targets.end(), 0u) != state.epsilon_targets.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<TerminalResidualCoordinates> replace_terminal_alias_groups_with_appended_dfas(
    const TerminalResidualCoordinates& table,
    const std::vector<std::pair<std::vector<std::uint32_t>, std::shared_ptr<const DFA>>>& groups) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  const std::size_t terminal_count = table.terminal_dfas ? table.terminal_dfas->size() : 0;
  std::vector<bool> replaced(terminal_count, false);
  std::uint64_t appended_rows = 0;
  std::uint64_t appended_entries = 0;
  for (const auto& [terminals, component] : groups) {
    for (const std::uint32_t t : terminals) {
      if (t >= terminal_count || replaced[t]) return std::nullopt;
      replaced[t] = true;
    }
    appended_rows += component->num_states();
    appended_entries += std::uint64_t{component->num_states()} * terminals.size();
    if (appended_rows > kU32 || appended_entries > kU32) return std::nullopt;
  }

  auto offsets = std::make_shared<std::vector<std::uint32_t>>();
  auto entries = std::make_shared<std::vector<std::pair<std::uint32_t, std::uint32_t>>>();
  offsets->reserve(table.row_count() + appended_rows + 1);
  offsets->push_back(0);
  const auto close_row = [&] {
    if (entries->size() > kU32) return false;
    offsets->push_back(static_cast<std::uint32_t>(entries->size()));
    return true;
  };
  for (std::size_t state = 0; state < table.row_count(); ++state) {
    for (const auto& entry : table.row(state)) {
      if (entry.first >= terminal_count || !replaced[entry.first]) entries->push_back(entry);
    }
    if (!close_row()) return std::nullopt;
  }
  for (const auto& [terminals, component] : groups) {
    for (std::uint32_t s = 0; s < component->num_states(); ++s) {
      for (const std::uint32_t t : terminals) entries->emplace_back(t, s);
      if (!close_row()) return std::nullopt;
    }
  }

  auto dfas = std::make_shared<std::vector<std::shared_ptr<const DFA>>>(*table.terminal_dfas);
  auto group_ids = std::make_shared<std::vector<std::uint32_t>>(
      table.terminal_groups ? *table.terminal_groups : std::vector<std::uint32_t>(terminal_count, 0));
  group_ids->resize(terminal_count, 0);
  auto certificates = std::make_shared<std::vector<std::shared_ptr<const TerminalExclusionCertificate>>>(
      table.exclusion_certificates ? *table.exclusion_certificates
                                   : std::vector<std::shared_ptr<const TerminalExclusionCertificate>>());
  certificates->resize(terminal_count);
  for (const auto& [terminals, component] : groups) {
    for (const std::uint32_t t : terminals) {
      (*dfas)[t] = component;
      (*group_ids)[t] = 0;
      (*certificates)[t] = nullptr;
    }
  }
  TerminalResidualCoordinates out;
  out.offsets = std::move(offsets);
  out.entries = std::move(entries);
  out.terminal_dfas = std::move(dfas);
  out.terminal_groups = std::move(group_ids);
  out.exclusion_certificates = std::move(certificates);
  return out;
}

bool install_direct_mask_component_alias_groups(Tokenizer& tokenizer, std::vector<DirectMaskAliasGroup> groups) {
  const ResidualSettings settings = ResidualSettings::read();
  if (groups.empty()) return true;
  const bool profile = settings.profile_tokenizer_timing;
  const Clock::time_point total_start = Clock::now();
  std::size_t components = 0;
  std::size_t appended_states = 0;
  for (const DirectMaskAliasGroup& g : groups) {
    components += g.terminals.size();
    appended_states += g.component ? g.component->num_states() : 0;
  }

  DFA& dfa = tokenizer.dfa_mut();
  dfa.states_mut().reserve(dfa.num_states() + appended_states);
  Clock::time_point step = Clock::now();
  const bool incoming = start_has_incoming_edges(dfa);
  const double incoming_ms = ms_since(step);
  std::optional<base::BitSet> start_futures;
  if (!incoming && dfa.num_states() > 0) start_futures = dfa.states()[0].possible_future_group_ids;

  step = Clock::now();
  const std::uint32_t terminal_count = tokenizer.num_terminals();
  std::vector<std::pair<std::vector<std::uint32_t>, std::shared_ptr<const DFA>>> appended;
  for (const DirectMaskAliasGroup& g : groups) {
    if (!g.component || g.terminals.empty() || g.entry >= g.component->num_states()) continue;
    if (std::any_of(g.terminals.begin(), g.terminals.end(), [&](std::uint32_t t) { return t >= terminal_count; })) {
      continue;
    }
    const std::size_t p = dfa.num_states();
    if (p > std::numeric_limits<std::uint32_t>::max()) continue;
    const std::uint32_t primary = g.terminals.front();
    const std::uint64_t global[1] = {primary};
    if (dfa.append_rebased_component_ref(*g.component, global) != p) continue;
    const auto base = static_cast<std::uint32_t>(p);
    const auto end = static_cast<std::uint32_t>(dfa.num_states());
    if (g.terminals.size() > 1) {
      const base::U8Set bytes = dfa.group_id_to_u8set()[primary];
      std::vector<DFAState>& states = dfa.states_mut();
      for (std::size_t i = 1; i < g.terminals.size(); ++i) {
        const std::uint32_t t = g.terminals[i];
        dfa.set_group_u8set(t, bytes);
        for (std::uint32_t s = base; s < end; ++s) {
          if (states[s].finalizers.contains(primary)) states[s].finalizers.set(t);
          if (states[s].possible_future_group_ids.contains(primary)) states[s].possible_future_group_ids.set(t);
        }
      }
    }
    dfa.add_epsilon_transition(0, base + g.entry);
    if (start_futures && g.component->states()[g.entry].possible_future_group_ids.contains(0)) {
      for (const std::uint32_t t : g.terminals) start_futures->set(t);
    }
    if (tokenizer.terminal_residual_coordinates()) appended.emplace_back(g.terminals, g.component);
  }
  const double append_ms = ms_since(step);

  step = Clock::now();
  if (const auto& table = tokenizer.terminal_residual_coordinates()) {
    std::optional<TerminalResidualCoordinates> updated = replace_terminal_alias_groups_with_appended_dfas(*table, appended);
    if (!updated) return false;
    tokenizer.set_terminal_residual_coordinates(std::move(*updated));
  }
  const double coordinates_ms = ms_since(step);

  step = Clock::now();
  DFA& target = tokenizer.dfa_mut();
  if (start_futures) {
    target.set_possible_future_group_ids(0, std::move(*start_futures));
  } else {
    target.recompute_possible_futures();
  }
  const double futures_ms = ms_since(step);
  tokenizer.invalidate_derived_caches();
  if (profile) {
    diag::line(
        "[quenlor/profile][direct_mask_install] components=%zu physical_components=%zu appended_states=%zu "
        "future_mode=%s start_has_incoming=%s incoming_scan_ms=%.3f append_ms=%.3f coordinates_ms=%.3f "
        "futures_ms=%.3f total_ms=%.3f",
        components, groups.size(), appended_states, incoming ? "full" : "incremental", incoming ? "true" : "false",
        incoming_ms, append_ms, coordinates_ms, futures_ms, ms_since(total_start));
  }
  return true;
}

bool install_direct_mask_components_shared(
    Tokenizer& tokenizer, std::vector<std::tuple<std::shared_ptr<const DFA>, std::uint32_t, std::uint32_t>> components) {
  std::vector<DirectMaskAliasGroup> groups;
  groups.reserve(components.size());
  for (auto& [component, entry, terminal] : components) groups.push_back({std::move(component), entry, {terminal}});
  return install_direct_mask_component_alias_groups(tokenizer, std::move(groups));
}

}  // namespace quenlor::lexer
