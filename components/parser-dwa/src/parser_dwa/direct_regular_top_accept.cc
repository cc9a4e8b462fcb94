// The sparse product of a terminal automaton with the direct-regular
// automaton, read for per-parser-state acceptance parts. Product state
// t * (R + 1) + k pairs terminal state t with slot k (0: the table's start,
// r + 1: regular state r); every edge is an epsilon edge, so the finality
// fixpoint alone carries the terminal finals back to the start states.
#include "quenlor/parser_dwa/direct_regular_top_accept.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_nwa.h"
#include "quenlor/parser_dwa/resolve_negatives.h"
#include "quenlor/parser_dwa/switches.h"

namespace quenlor::parser_dwa {

std::optional<DirectRegularTopAcceptParts> try_build_direct_regular_parser_top_accept_parts(
    const TerminalAutomaton& automaton, const glr::AnalyzedGrammar& analysis, const glr::GLRTable& table) {
  const Settings settings = Settings::read();
  const auto started = std::chrono::steady_clock::now();
  if (!analysis.direct_regular_automaton) return std::nullopt;
  const grammar::DirectRegularAutomaton& regular = *analysis.direct_regular_automaton;
  if (table.admission_policy != glr::AdmissionPolicy::RowPresenceExact || table.num_states == 0) return std::nullopt;
  const std::uint64_t r = regular.states.size();
  if (r == 0 || regular.start_states.empty()) return std::nullopt;
  const std::uint64_t t_count = automaton.num_states();
  if (t_count == 0 || r + 1 != table.num_states) return std::nullopt;
  const std::uint64_t slots = r + 1;
  // Below 2^32 states; the first test keeps the product from overflowing.
  if (t_count > (std::uint64_t{1} << 32) / slots || t_count * slots >= (std::uint64_t{1} << 32)) return std::nullopt;
  const std::uint64_t max_states = settings.direct_regular_product_max_states;
  if (t_count * slots > max_states) {
    fail_compilation_resource_limit("direct-regular acceptance product would exceed " + std::to_string(max_states) +
                                    " states (" + kDirectRegularProductMaxStatesVariable + ")",
                                    {kDirectRegularProductMaxStatesVariable});
  }
  const std::uint32_t terminal_count = analysis.num_terminals;
  const auto id = [slots](std::uint64_t t, std::uint64_t k) { return static_cast<std::uint32_t>(t * slots + k); };

  // Regular moves first: any inconsistency leaves nothing half-built.
  // Terminal -> (source slot, target slots ascending).
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>> moves;
  for (std::uint32_t s : regular.start_states) {
    if (s >= r) return std::nullopt;
  }
  for (std::uint64_t q = 0; q < r; ++q) {
    for (std::uint32_t e : regular.states[q].epsilons) {
      if (e >= r) return std::nullopt;
    }
    for (const auto& [terminal, targets] : regular.states[q].transitions) {
      if (terminal >= terminal_count || targets.empty()) return std::nullopt;
      std::vector<std::uint32_t> target_slots;
      for (std::uint32_t target : targets) {
        if (target >= r) return std::nullopt;
        target_slots.push_back(target + 1);
      }
      std::sort(target_slots.begin(), target_slots.end());
      target_slots.erase(std::unique(target_slots.begin(), target_slots.end()), target_slots.end());
      moves[terminal].emplace_back(static_cast<std::uint32_t>(q + 1), std::move(target_slots));
    }
  }
  // Terminal edges by target, checked before the product is built.
  std::vector<std::map<std::uint32_t, OutgoingMap>> groups(t_count);
  for (std::uint64_t t = 0; t < t_count; ++t) {
    groups[t] = group_terminal_edges_by_target(automaton, terminal_count, static_cast<std::uint32_t>(t));
    for (const auto& [target, bundle] : groups[t]) {
      if (target >= t_count) return std::nullopt;
    }
  }

  std::vector<weighted_automata::NWAState> states(t_count * slots);
  const NWA* as_nwa = automaton.as_nwa();
  const DWA* as_dwa = automaton.as_dwa();
  for (std::uint64_t t = 0; t < t_count; ++t) {
    const std::optional<Weight>& final_weight =
        as_dwa != nullptr ? as_dwa->states[t].final_weight : as_nwa->states()[t].final_weight;
    if (final_weight && !final_weight->is_empty()) {
      for (std::uint64_t k = 0; k < slots; ++k) states[id(t, k)].final_weight = *final_weight;
    }
    if (as_nwa != nullptr) {
      for (const auto& edge : as_nwa->states()[t].epsilons) {
        if (edge.weight.is_empty() || edge.target >= t_count) continue;
        for (std::uint64_t k = 0; k < slots; ++k) {
          states[id(t, k)].epsilons.push_back({id(edge.target, k), edge.weight});
        }
      }
    }
    const Weight all = Weight::all();
    for (std::uint32_t s : regular.start_states) states[id(t, 0)].epsilons.push_back({id(t, s + 1), all});
    for (std::uint64_t q = 0; q < r; ++q) {
      for (std::uint32_t e : regular.states[q].epsilons) states[id(t, q + 1)].epsilons.push_back({id(t, e + 1), all});
    }
    for (const auto& [target, bundle] : groups[t]) {
      for (const auto& [terminal, w] : bundle) {
        if (w.is_empty()) continue;
        auto found = moves.find(terminal);
        if (found == moves.end()) continue;
        for (const auto& [source_slot, target_slots] : found->second) {
          for (std::uint32_t slot : target_slots) states[id(t, source_slot)].epsilons.push_back({id(target, slot), w});
        }
      }
    }
  }
  NWA product(std::move(states), {});
  resolve_negatives::apply_finality_fixpoint(product, settings.resolve);

  DirectRegularTopAcceptParts parts;
  const std::vector<std::uint32_t> starts = automaton.start_states();
  for (std::uint64_t k = 0; k < slots; ++k) {
    std::vector<Weight> list;
    for (std::uint32_t s : starts) {
      if (s >= t_count) continue;
      const auto& final_weight = product.states()[id(s, k)].final_weight;
      if (final_weight && !final_weight->is_empty()) list.push_back(*final_weight);
    }
    if (!list.empty()) parts.emplace(static_cast<std::int32_t>(k), std::move(list));
  }

  if (settings.compile_profile_enabled) {
    std::size_t part_refs = 0;
    absl::flat_hash_set<std::uintptr_t> unique;
    for (const auto& [k, list] : parts) {
      part_refs += list.size();
      for (const Weight& w : list) unique.insert(w.ptr_key());
    }
    const double total_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr,
                 "[quenlor/profile][direct_regular_parser_sparse_product] terminal_states=%llu parser_states=%llu "
                 "product_states=%llu product_edges=%zu labels=%zu part_refs=%zu unique_weights=%zu total_ms=%.3f\n",
                 static_cast<unsigned long long>(t_count), static_cast<unsigned long long>(slots),
                 static_cast<unsigned long long>(t_count * slots), product.num_transitions(), parts.size(), part_refs,
                 unique.size(), total_ms);
  }
  return parts;
}

}  // namespace quenlor::parser_dwa
