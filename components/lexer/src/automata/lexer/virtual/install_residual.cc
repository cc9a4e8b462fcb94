// Installing residual runtimes into a built tokenizer, all or nothing, and
// preparing their oracles ahead of the tokenizer.
//
// Every check and every runtime construction (on the data-parallel pool, one
// task per component, results kept in component order) happens before the
// tokenizer is touched, so a refusal leaves it exactly as it was. Then each
// component's root is appended to the DFA behind an epsilon edge from state
// 0, with no finalizers and the terminal among its futures when the
// expression can still match; state 0's futures gain those terminals too.
#include <set>

#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

std::optional<std::vector<PreparedVirtualResidualComponent>> prepare_virtual_residual_components(
    std::vector<std::pair<Expr, std::uint32_t>> components) {
  std::vector<std::optional<BoundedCodeIntersectionOracle>> oracles(components.size());
  fork_safe::parallel_for(std::size_t{0}, components.size(), [&](std::size_t i) {
    oracles[i] = BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(components[i].first, false);
  });
  std::vector<PreparedVirtualResidualComponent> out;
  out.reserve(components.size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (!oracles[i]) return std::nullopt;
    out.push_back({std::move(components[i].first), std::move(*oracles[i]), components[i].second});
  }
  return out;
}

bool Tokenizer::install_virtual_residual_components(std::vector<std::pair<Expr, std::uint32_t>> components,
                                                    bool preserve_oracle_coordinates) {
  return install_residual_runtimes(std::move(components), preserve_oracle_coordinates, {});
}

bool Tokenizer::install_prepared_virtual_residual_components(std::vector<PreparedVirtualResidualComponent> prepared) {
  std::vector<std::pair<Expr, std::uint32_t>> components;
  std::vector<std::optional<BoundedCodeIntersectionOracle>> oracles;
  for (PreparedVirtualResidualComponent& p : prepared) {
    components.emplace_back(std::move(p.expr), p.terminal);
    oracles.emplace_back(std::move(p.oracle));
  }
  return install_residual_runtimes(std::move(components), false, std::move(oracles));
}

bool Tokenizer::install_residual_runtimes(std::vector<std::pair<Expr, std::uint32_t>> components,
                                          bool preserve_oracle_coordinates,
                                          std::vector<std::optional<BoundedCodeIntersectionOracle>> oracles) {
  if (has_virtual_runtime() || components.empty()) return false;
  for (const auto& component : components) {
    if (component.second >= num_terminals_) return false;
  }
  std::set<std::uint32_t> seen;
  for (const auto& component : components) {
    if (!seen.insert(component.second).second) return false;
  }
  // The DFA needs a start state for the roots to hang from.
  const std::size_t physical = dfa_.num_states();
  const std::size_t count = components.size();
  const std::optional<std::uint32_t> first_dynamic = virtual_first_dynamic_state(physical, count);
  if (physical == 0 || !first_dynamic) return false;
  const auto first_root = static_cast<std::uint32_t>(physical);
  const std::uint32_t first_lazy = *first_dynamic;

  std::vector<std::uint32_t> roots(count);
  for (std::size_t i = 0; i < count; ++i) roots[i] = first_root + static_cast<std::uint32_t>(i);
  std::shared_ptr<VirtualStateAllocator> allocator = VirtualStateAllocator::for_installation(first_lazy);
  std::shared_ptr<VirtualRuntimeStateOwners> owners = VirtualRuntimeStateOwners::create(first_lazy, roots);
  if (!owners) return false;

  std::vector<std::shared_ptr<VirtualResidualRuntime>> runtimes(count);
  std::vector<base::U8Set> byte_sets(count);
  const auto build = [&](std::size_t i) {
    const auto index = static_cast<std::uint32_t>(i);
    byte_sets[i] = expr_u8set(components[i].first);
    ResidualRuntimeOptions options;
    options.preserve_oracle_coordinate = preserve_oracle_coordinates;
    options.allow_direct_coordinates = !preserve_oracle_coordinates;
    if (!oracles.empty()) options.oracle = std::move(oracles[i]);
    runtimes[i] = VirtualResidualRuntime::create(components[i].first, index, components[i].second, num_terminals_,
                                                 first_lazy, roots[i], allocator, owners, std::move(options));
  };
  // Prebuilt oracles leave only the cheap construction, done in order.
  if (oracles.empty()) {
    fork_safe::parallel_for(std::size_t{0}, count, build);
  } else {
    if (oracles.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) build(i);
  }
  for (const auto& runtime : runtimes) {
    if (!runtime) return false;
  }

  invalidate_derived_caches();
  dfa_.ensure_group_capacity(num_terminals_);
  for (std::size_t i = 0; i < count; ++i) {
    dfa_.set_group_u8set(components[i].second, byte_sets[i]);
    const std::uint32_t root = dfa_.add_state();
    QUENLOR_INVARIANT(root == roots[i], "residual root must follow the physical states");
    dfa_.add_epsilon_transition(0, root);
  }
  base::BitSet start_futures = dfa_.states()[0].possible_future_group_ids;
  std::vector<std::shared_ptr<const VirtualResidualRuntime>> installed;
  installed.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    base::BitSet futures(num_terminals_);
    if (runtimes[i]->root_has_future()) {
      futures.set(runtimes[i]->terminal());
      start_futures.set(runtimes[i]->terminal());
    }
    dfa_.overwrite_state_metadata(roots[i], base::BitSet(num_terminals_), std::move(futures));
    installed.push_back(std::move(runtimes[i]));
  }
  dfa_.overwrite_state_metadata(0, dfa_.states()[0].finalizers, std::move(start_futures));
  virtual_residuals_ = std::move(installed);
  invalidate_derived_caches();
  return true;
}

}  // namespace quenlor::lexer
