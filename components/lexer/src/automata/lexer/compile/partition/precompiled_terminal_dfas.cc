// A partitioned tokenizer from terminals already compiled to DFAs, with
// terminal residual coordinates.
//
// A partition of several terminals is the breadth-first product of its
// distinct DFAs, so each product coordinate is one terminal DFA, stepped
// state for state: the coordinate states of a product state's tuple are
// directly the residual states of the terminals on that coordinate. Equal
// DFAs (same pointer or equal content) are walked once and fanned out to
// their terminals afterwards. Nothing is recompiled.
#include <map>

#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/tokenizer/residual_coordinates.h"
#include "quenlor/lexer/compile/partition/residual_tokenizers.h"

namespace quenlor::lexer {
namespace {

struct ComponentWithCoordinates {
  std::vector<std::uint64_t> terminals;
  DFA dfa;
  std::vector<ResidualRow> rows;
};

struct DfaKey {
  const std::shared_ptr<const DFA>* dfa;
  bool operator==(const DfaKey& other) const { return *dfa == *other.dfa || **dfa == **other.dfa; }
  template <typename H>
  friend H AbslHashValue(H h, const DfaKey& key) {
    return H::combine(std::move(h), (*key.dfa)->structural_hash());
  }
};

std::optional<ComponentWithCoordinates> single_terminal(std::uint64_t t, const std::shared_ptr<const DFA>& dfa) {
  ComponentWithCoordinates out{{t}, DFA(*dfa), {}};
  out.rows.reserve(dfa->num_states());
  for (std::uint32_t s = 0; s < dfa->num_states(); ++s) out.rows.push_back({{static_cast<std::uint32_t>(t), s}});
  return out;
}

std::optional<ComponentWithCoordinates> several_terminals(std::span<const std::uint64_t> terminals,
                                                          std::span<const std::shared_ptr<const DFA>> dfas,
                                                          bool profile) {
  absl::flat_hash_map<DfaKey, std::uint32_t> index_of;
  std::vector<std::shared_ptr<const DFA>> unique;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> members;  // (position, terminal)
  for (std::uint32_t i = 0; i < terminals.size(); ++i) {
    const std::shared_ptr<const DFA>& dfa = dfas[terminals[i]];
    auto [it, inserted] = index_of.try_emplace(DfaKey{&dfa}, static_cast<std::uint32_t>(unique.size()));
    if (inserted) {
      unique.push_back(dfa);
      members.emplace_back();
    }
    members[it->second].emplace_back(i, terminals[i]);
  }
  if (profile) {
    diag::line("[quenlor/profile][precompiled_terminal_dfa_dedup] terminals=%zu unique=%zu saved=%zu",
               terminals.size(), unique.size(), terminals.size() - unique.size());
  }

  std::vector<Expr> group_exprs;
  group_exprs.reserve(unique.size());
  for (const auto& dfa : unique) group_exprs.push_back(Expr::dfa(dfa));
  ProductDfaResult product =
      build_product_dfa(group_exprs, std::nullopt, unique.size(), {}, {}, true, false, false);
  if (!product.trace || product.trace->components.size() != unique.size()) return std::nullopt;
  // A coordinate must step its terminal DFA state for state; a DFA the
  // product had to recompile (several groups, epsilon edges) would not.
  for (std::size_t u = 0; u < unique.size(); ++u) {
    const auto* dfa = std::get_if<ProductComponent::Dfa>(&product.trace->components[u].node());
    if (!dfa || dfa->dfa != unique[u]) return std::nullopt;
  }

  DFA& dfa = product.dfa;
  const std::uint64_t k = terminals.size();
  dfa.ensure_group_capacity(static_cast<std::uint32_t>(k));
  auto spread = [&](const base::BitSet& over_unique) {
    base::BitSet out(k);
    for (std::uint64_t u : over_unique.iter_ones()) {
      if (u < members.size()) {
        for (const auto& [i, t] : members[u]) out.set(i);
      }
    }
    return out;
  };
  for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
    const DFAState& state = dfa.states()[s];
    base::BitSet finalizers = spread(state.finalizers);
    base::BitSet futures = spread(state.possible_future_group_ids);
    dfa.overwrite_state_metadata(s, std::move(finalizers), std::move(futures));
  }
  for (std::uint32_t i = 0; i < k; ++i) {
    const auto groups = dfas[terminals[i]]->group_id_to_u8set();
    QUENLOR_INVARIANT(!groups.empty(), "a precompiled terminal DFA has no group 0");
    dfa.set_group_u8set(i, groups[0]);
  }

  ComponentWithCoordinates out{{terminals.begin(), terminals.end()}, std::move(dfa), {}};
  out.rows.resize(out.dfa.num_states());
  for (std::uint32_t s = 0; s < out.dfa.num_states(); ++s) {
    ResidualRow& row = out.rows[s];
    for (const auto& [u, q] : product.trace->tuples.tuple(s)) {
      for (const auto& [i, t] : members[u]) row.emplace_back(static_cast<std::uint32_t>(t), q);
    }
    std::sort(row.begin(), row.end());
  }
  return out;
}

}  // namespace

std::optional<Tokenizer> build_partitioned_tokenizer_from_precompiled_terminal_dfas(
    std::span<const Expr> terminal_dfa_exprs, std::span<const std::uint32_t> partition_ids,
    std::shared_ptr<const std::vector<Expr>> terminal_exprs) {
  const std::size_t n = terminal_dfa_exprs.size();
  if (partition_ids.size() != n || !terminal_exprs || terminal_exprs->size() != n) return std::nullopt;
  std::vector<std::shared_ptr<const DFA>> dfas;
  dfas.reserve(n);
  for (const Expr& e : terminal_dfa_exprs) {
    const auto* leaf = e.as<Expr::Dfa>();
    if (!leaf) return std::nullopt;
    dfas.push_back(leaf->dfa);
  }
  std::map<std::uint32_t, std::vector<std::uint64_t>> partitions;
  for (std::size_t t = 0; t < n; ++t) partitions[partition_ids[t]].push_back(t);
  const std::vector<std::vector<std::uint64_t>> ordered = [&] {
    std::vector<std::vector<std::uint64_t>> out;
    for (auto& [id, terminals] : partitions) out.push_back(std::move(terminals));
    return out;
  }();

  const bool profile = Settings::read().profile_l1_implementations;
  std::vector<std::optional<ComponentWithCoordinates>> components(ordered.size());
  fork_safe::parallel_for(std::size_t{0}, ordered.size(), [&](std::size_t p) {
    const auto& terminals = ordered[p];
    components[p] = terminals.size() == 1 ? single_terminal(terminals[0], dfas[terminals[0]])
                                          : several_terminals(terminals, dfas, profile);
  });

  std::size_t total_states = 1;
  for (const auto& component : components) {
    if (!component) return std::nullopt;
    total_states += component->dfa.num_states();
  }
  DFA root(1);
  root.ensure_group_capacity(static_cast<std::uint32_t>(n));
  root.reserve_states(total_states);
  base::BitSet root_futures(n);
  std::vector<ResidualRow> rows(1);
  rows.reserve(total_states);
  for (auto& component : components) {
    QUENLOR_INVARIANT(component->dfa.num_states() > 0, "a lexer component has no start state");
    for (std::uint64_t g : component->dfa.states()[0].possible_future_group_ids.iter_ones()) {
      QUENLOR_INVARIANT(g < component->terminals.size(), "a lexer component group has no terminal");
      root_futures.set(component->terminals[g]);
    }
    const std::uint32_t base = root.append_rebased_component(std::move(component->dfa), component->terminals);
    QUENLOR_INVARIANT(base == rows.size(), "coordinate rows follow the component states");
    root.add_epsilon_transition(0, base);
    for (ResidualRow& row : component->rows) rows.push_back(std::move(row));
  }
  root.set_possible_future_group_ids(0, std::move(root_futures));

  Tokenizer tokenizer = Regex{std::move(root)}.into_tokenizer(static_cast<std::uint32_t>(n), std::move(terminal_exprs));
  tokenizer.set_terminal_residual_coordinates(TerminalResidualCoordinates::from_rows_and_dfas(rows, std::move(dfas)));
  return tokenizer;
}

}  // namespace quenlor::lexer
