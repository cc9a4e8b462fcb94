// Exact observation partition of the tokenizer's states for one terminal.
//
// Two states share a class when every byte string leads both to the same
// answers about the terminal (does it match, can it still complete). The
// scalar road explores the terminal's dispatch component and refines it with
// Hopcroft; the set road explores projected state sets and refines them
// Moore-style. Both are bounded by a state count and a work budget.
#include <algorithm>
#include <array>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "automata/lexer/minimize.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"

namespace quenlor::lexer {
namespace {

std::uint8_t observation_of(const Tokenizer& tokenizer, std::uint32_t state, std::uint32_t terminal) {
  return static_cast<std::uint8_t>((tokenizer.state_finalizers(state).contains(terminal) ? 2 : 0) +
                                   (tokenizer.state_futures(state).contains(terminal) ? 1 : 0));
}

std::optional<TerminalObservationPartition> scalar_road(const Tokenizer& tokenizer, std::uint32_t terminal,
                                                        std::uint32_t root, std::size_t max_states,
                                                        std::uint64_t work_budget) {
  const std::uint32_t physical = tokenizer.num_states();
  if (root >= physical) return std::nullopt;
  std::vector<std::uint32_t> local(physical, NO_QUOTIENT_STATE);
  std::vector<std::uint32_t> discovered{root};
  local[root] = 0;
  std::vector<DFAState> rows;
  std::vector<std::uint8_t> observations;
  std::uint64_t work = 0;
  // The discovery list doubles as the FIFO queue.
  for (std::size_t head = 0; head < discovered.size(); ++head) {
    if (discovered.size() > max_states) return std::nullopt;
    const std::uint32_t u = discovered[head];
    observations.push_back(observation_of(tokenizer, u, terminal));
    std::vector<CharTransition> edges;
    TokenizerTransitionsIter it = tokenizer.transitions_from(u);
    while (std::optional<CharTransition> c = it.next()) {
      if (work != UINT64_MAX) ++work;
      if (work > work_budget) return std::nullopt;
      const std::uint32_t v = c->target;
      if (v >= physical || !state_live_for_terminal(tokenizer, v, terminal)) continue;
      if (local[v] == NO_QUOTIENT_STATE) {
        if (discovered.size() >= NO_QUOTIENT_STATE) return std::nullopt;
        local[v] = static_cast<std::uint32_t>(discovered.size());
        discovered.push_back(v);
      }
      edges.push_back(CharTransition{c->byte, local[v]});
    }
    DFAState row;
    row.transitions = CharTransitions(std::move(edges));
    rows.push_back(std::move(row));
  }
  const std::vector<std::uint32_t> blocks = hopcroft_projected_observation_partition(rows, observations);
  TerminalObservationPartition out;
  out.classes.assign(physical, 0);
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < discovered.size(); ++i) {
    out.classes[discovered[i]] = blocks[i];
    largest = std::max(largest, blocks[i]);
  }
  // Live states outside the component keep a class of their own.
  std::uint32_t next = largest == UINT32_MAX ? largest : largest + 1;
  for (std::uint32_t s = 0; s < physical; ++s) {
    if (out.classes[s] != 0 || !state_live_for_terminal(tokenizer, s, terminal)) continue;
    out.classes[s] = next;
    if (next != UINT32_MAX) ++next;
  }
  out.explored = discovered.size();
  return out;
}

struct SetInterner {
  std::vector<std::vector<std::uint32_t>> sets;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::size_t max_states;

  // 0 for the empty set; none when the set would be one too many.
  std::optional<std::uint32_t> intern(std::vector<std::uint32_t> set) {
    if (set.empty()) return 0;
    if (auto it = ids.find(set); it != ids.end()) return it->second;
    if (sets.size() >= max_states || sets.size() + 1 >= NO_QUOTIENT_STATE) return std::nullopt;
    const auto id = static_cast<std::uint32_t>(sets.size() + 1);
    ids.emplace(set, id);
    sets.push_back(std::move(set));
    return id;
  }
};

std::optional<TerminalObservationPartition> set_road(const Tokenizer& tokenizer, std::uint32_t terminal,
                                                     std::size_t max_states, std::uint64_t work_budget) {
  const std::uint32_t physical = tokenizer.num_states();
  SetInterner interner{{}, {}, max_states};
  std::vector<std::uint32_t> start_ids(physical, 0);
  for (std::uint32_t m = 0; m < physical; ++m) {
    const std::uint32_t one[1] = {m};
    std::optional<std::uint32_t> id = interner.intern(terminal_projected_epsilon_closure(tokenizer, one, terminal));
    if (!id) return std::nullopt;
    start_ids[m] = *id;
  }
  std::vector<std::uint8_t> observations;
  std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> rows;
  std::uint64_t work = 0;
  for (std::size_t i = 0; i < interner.sets.size(); ++i) {
    const std::vector<std::uint32_t> set = interner.sets[i];  // copy: the list grows below
    std::uint8_t obs = 0;
    base::U8Set bytes;
    for (std::uint32_t s : set) {
      obs |= observation_of(tokenizer, s, terminal);
      TokenizerTransitionsIter it = tokenizer.transitions_from(s);
      while (std::optional<CharTransition> c = it.next()) bytes.insert(c->byte);
    }
    observations.push_back(obs);
    std::vector<std::pair<std::uint8_t, std::uint32_t>> row;
    for (std::size_t b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      if (!bytes.contains(byte)) continue;
      std::optional<std::vector<std::uint32_t>> next =
          terminal_projected_step(tokenizer, set, terminal, byte, work, work_budget);
      if (!next) return std::nullopt;
      std::optional<std::uint32_t> id = interner.intern(std::move(*next));
      if (!id) return std::nullopt;
      if (*id != 0) row.emplace_back(byte, *id);
    }
    rows.push_back(std::move(row));
  }
  const std::size_t n = interner.sets.size();
  std::vector<std::uint32_t> current(observations.begin(), observations.end());
  std::size_t passes = 0;
  using Signature = std::pair<std::uint8_t, std::vector<std::pair<std::uint8_t, std::uint32_t>>>;
  while (true) {
    ++passes;
    absl::flat_hash_map<Signature, std::uint32_t> by_signature;
    std::vector<std::uint32_t> fresh(n);
    for (std::size_t i = 0; i < n; ++i) {
      Signature sig{observations[i], {}};
      sig.second.reserve(rows[i].size());
      for (const auto& [byte, target] : rows[i]) sig.second.emplace_back(byte, current[target - 1]);
      const auto [it, inserted] = by_signature.try_emplace(std::move(sig), static_cast<std::uint32_t>(by_signature.size() + 1));
      fresh[i] = it->second;
    }
    // Stop once the new classes only rename the old ones.
    absl::flat_hash_map<std::uint32_t, std::uint32_t> forward;
    absl::flat_hash_map<std::uint32_t, std::uint32_t> backward;
    bool renaming = true;
    for (std::size_t i = 0; i < n && renaming; ++i) {
      const auto [f, f_new] = forward.try_emplace(current[i], fresh[i]);
      const auto [g, g_new] = backward.try_emplace(fresh[i], current[i]);
      renaming = f->second == fresh[i] && g->second == current[i];
    }
    current = std::move(fresh);
    if (renaming) break;
  }
  TerminalObservationPartition out;
  out.classes.assign(physical, 0);
  for (std::uint32_t m = 0; m < physical; ++m) {
    if (start_ids[m] != 0) out.classes[m] = current[start_ids[m] - 1];
  }
  out.explored = n;
  out.passes = passes;
  return out;
}

}  // namespace

std::optional<TerminalObservationPartition> exact_terminal_observation_partition(const Tokenizer& tokenizer,
                                                                                 std::uint32_t terminal,
                                                                                 std::size_t max_states,
                                                                                 std::uint64_t work_budget) {
  if (tokenizer.has_virtual_runtime() || terminal >= tokenizer.num_terminals() || max_states == 0 ||
      work_budget == 0) {
    return std::nullopt;
  }
  if (std::optional<std::uint32_t> root = tokenizer.terminal_scalar_dispatch_root(terminal)) {
    return scalar_road(tokenizer, terminal, *root, max_states, work_budget);
  }
  return set_road(tokenizer, terminal, max_states, work_budget);
}

}  // namespace quenlor::lexer
