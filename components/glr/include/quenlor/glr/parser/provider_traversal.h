// The GLR step of a composed parser, generic over a parser action provider
// (provider.h): advancing every stack by one provider symbol, the control
// closure over entries, finishes and control terminals, and the admission
// queries.
//
// `advance_provider_traversal` works in waves like the plain step: each top
// state's stacks are isolated, its provided action is applied (shifts and
// stack effects build the result, reductions feed the next wave) until a
// wave reduces nothing. A plain `Reduce` on a lone flat stack first tries the
// reduction prefix, which follows the chain reduce-goto-...-shift without
// building nodes. In accept mode nothing is shifted: the call only tells
// whether an accept action is reachable through reductions, closing the
// reduced stacks over control symbols between waves and visiting a stack
// configuration once. Pops deeper than a stack drop that stack, as in the
// plain step, so a provider over one table steps exactly like that table.
//
// Limits: waves count against QUENLOR_GLR_MAX_ADVANCE_STEPS; the control
// closure stops with a resource-limit error past its work budget or past one
// million nodes. Nothing here keeps state between calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/semantic_key.h"
#include "quenlor/glr/gss/virtual_stack.h"
#include "quenlor/glr/parser/provider.h"
#include "quenlor/glr/parser/step_support.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {

// The work budget every caller passes to the control closure.
inline constexpr std::uint64_t kProviderControlClosureBudget = 16'000'000;
inline constexpr std::size_t kProviderControlClosureMaxNodes = 1'000'000;
inline constexpr std::uint32_t kProviderReductionPrefixBudget = 64;

struct ProviderAdvance {
  ParserGss stacks;  // normal mode: the stacks that consumed the symbol; accept mode: empty
  bool accepted = false;
};

template <typename P>
ParserGss close_provider_control_stacks_budgeted(const P& provider, const ParserGss& stacks, std::uint64_t budget);
template <typename P>
ProviderAdvance advance_provider_traversal(const P& provider, ParserGss stacks, const typename P::Symbol& symbol,
                                           bool accept_only);

// ---- Reduction prefix and guarded shifts.

namespace provider_prefix {
struct Advanced {
  ParserGss stacks;
};
struct Resume {
  ParserGss stacks;
};
struct Fallback {};
}  // namespace provider_prefix
using ReductionPrefixOutcome = std::variant<provider_prefix::Advanced, provider_prefix::Resume, provider_prefix::Fallback>;

// One flat stack through a chain of single reductions up to the move that
// consumes the symbol. Charges one unit per call and one per reduction.
// Fallback: nothing decided, the caller takes the stack it started from;
// Resume (resume mode, after a reduction): the reduced stack, symbol not yet
// consumed.
template <bool kResume, typename P>
ReductionPrefixOutcome try_provider_reduction_prefix_impl(const P& provider, ParserVStack stack,
                                                          const typename P::Symbol& symbol, ProvidedAction first,
                                                          std::uint32_t& budget) {
  using namespace provider_prefix;
  if (budget == 0) return Fallback{};
  --budget;
  if (!stack.value_at_depth(0)) return Fallback{};
  bool reduced = false;
  auto stop = [&]() -> ReductionPrefixOutcome {
    if (kResume && reduced) return Resume{std::move(stack).into_gss()};
    return Fallback{};
  };
  auto advanced = [&]() -> ReductionPrefixOutcome { return Advanced{std::move(stack).into_gss()}; };
  ProvidedAction current = std::move(first);
  while (true) {
    if (!current.control_shifts.empty()) return stop();
    if (std::holds_alternative<provided::Skip>(current.kind)) return advanced();
    if (const auto* entry = std::get_if<provided::Entry>(&current.kind)) {
      if (entry->replace && (stack.visible_depth() < 1 || stack.pop(1) != 0)) return Fallback{};
      stack.push(entry->return_state);
      stack.push(entry->child_start);
      return advanced();
    }
    if (const auto* finish = std::get_if<provided::Finish>(&current.kind)) {
      if (finish->pop > stack.visible_depth()) return stop();
      if (stack.pop(finish->pop) != 0) return stop();
      return advanced();
    }
    const auto& table = std::get<provided::Table>(current.kind);
    const Action& action = *table.action;
    if (const auto* shift = action.as<action::Shift>()) {
      const std::optional<std::uint32_t> target = provider.scope_state(table.component, shift->target);
      if (!target) return Advanced{ParserGss()};
      if (shift->replace) {
        if (!stack.replace_top(*target)) return Fallback{};
      } else {
        stack.push(*target);
      }
      return advanced();
    }
    if (action.kind() == Action::kSkip) return advanced();
    const auto* reduce = action.as<action::Reduce>();
    if (reduce == nullptr) return stop();
    if (stack.visible_depth() <= reduce->pop_len) return stop();
    if (stack.pop(reduce->pop_len) != 0) return Fallback{};
    const std::optional<std::uint32_t> exposed = stack.value_at_depth(0);
    if (!exposed) return Fallback{};
    const std::optional<GotoTarget> go = provider.goto_target(table.component, *exposed, reduce->lhs_nt);
    if (!go) return Advanced{ParserGss()};
    if (go->replace) {
      if (!stack.replace_top(go->target)) return Fallback{};
    } else {
      stack.push(go->target);
    }
    reduced = true;
    if (budget == 0) return stop();
    --budget;
    std::optional<ProvidedAction> next = provider.action(go->target, symbol);
    if (!next) return Advanced{ParserGss()};
    current = std::move(*next);
  }
}

// The guarded shifts of one component (local states) on every stack.
template <typename P>
ParserGss apply_provider_guarded_stack_shifts(const P& provider, std::uint32_t component, ParserGss stacks,
                                              std::span<const GuardedStackShift> shifts) {
  // A guard names local states: the stacks kept are those whose top is
  // one of them in this component's scope.
  const auto keep_scoped = [&](const ParserGss& current, const StackShiftGuard& guard) {
    ParserGss kept;
    for (std::uint32_t local : guard.states) {
      if (const auto global = provider.scope_state(component, local)) merge_into(kept, current.isolate(*global));
    }
    return kept;
  };
  ParserGss result;
  for (const GuardedStackShift& shift : shifts) {
    if (std::optional<ParserGss> base = guarded_shift_base(stacks, shift, keep_scoped)) {
      merge_into(result, provider_push_local_states(provider, component, std::move(*base), shift.pushes));
    }
  }
  return result;
}

// ---- The traversal.

// Which short cuts a traversal takes; `advance_provider_traversal` fills it
// from the switches, tests give every combination.
struct ProviderPolicy {
  bool reduction_prefix = false;  // normal mode only
  bool resume = false;            // the prefix hands back reduced stacks
  bool light_start = true;        // a lone top without an action is refused at once
};

namespace provider_detail {

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The one shift a table action makes outside guarded shifts, as (pop,
// component-local states); `f` is called per shift in order.
template <typename F>
void for_each_table_shift(const provided::Table& table, F&& f) {
  const Action& action = *table.action;
  switch (action.kind()) {
    case Action::kShift: {
      const auto& shift = *action.as<action::Shift>();
      const std::uint32_t target[] = {shift.target};
      f(shift.replace ? 1u : 0u, std::span<const std::uint32_t>(target));
      break;
    }
    case Action::kStackShifts:
      for (const StackShift& e : action.as<action::StackShifts>()->shifts) f(e.pop, std::span<const std::uint32_t>(e.pushes));
      break;
    case Action::kSplit:
      if (const auto& shift = action.as<action::Split>()->shift) {
        const std::uint32_t target[] = {shift->target};
        f(shift->replace && !table.forwarded ? 1u : 0u, std::span<const std::uint32_t>(target));
      }
      break;
    case Action::kReplaceShifts:
      for (std::uint32_t e : action.as<action::ReplaceShifts>()->list()) f(1u, std::span<const std::uint32_t>(&e, 1));
      break;
    case Action::kSkip:
      f(0u, std::span<const std::uint32_t>());
      break;
    default:
      break;
  }
}

}  // namespace provider_detail

template <typename P>
ProviderAdvance advance_provider_traversal_with_policy(const P& provider, ParserGss stacks,
                                                       const typename P::Symbol& symbol, bool accept_only,
                                                       ProviderPolicy policy) {
  static_assert(!P::kHasRelation, "providers with a relation answer the traversal themselves");
  ProviderAdvance out;
  std::optional<std::pair<std::uint32_t, ProvidedAction>> memo;
  if (policy.light_start) {
    if (const std::optional<std::uint32_t> top = stacks.single_top_value()) {
      std::optional<ProvidedAction> first = provider.action(*top, symbol);
      if (!first) return out;
      memo.emplace(*top, std::move(*first));
    }
  }
  const bool gate = policy.reduction_prefix && !accept_only && stacks.top()->is_interface() &&
                    stacks.all_accs_satisfy([](const DisallowAlternatives& acc) { return acc.is_unguarded(); });
  std::uint32_t prefix_budget = kProviderReductionPrefixBudget;
  std::optional<GssSemanticKeyInterner<DisallowAlternatives>> interner;
  absl::flat_hash_set<std::uint32_t> seen;  // membership only
  WorkBudget waves(BudgetKind::Advance);
  ParserGss current = std::move(stacks);
  while (true) {
    waves.spend();
    ParserGss next;
    for (const std::uint32_t s : children_keys(*current.top())) {
      std::optional<ProvidedAction> action;
      if (memo && memo->first == s) {
        action = std::move(memo->second);
        memo.reset();
      } else {
        action = provider.action(s, symbol);
      }
      if (!action) continue;
      const ParserGss iso = current.isolate(s);
      const auto* table = std::get_if<provided::Table>(&action->kind);
      if (gate && prefix_budget != 0 && action->control_shifts.empty() && table != nullptr &&
          table->action->kind() == Action::kReduce) {
        if (std::optional<ParserVStack> flat = iso.try_virtual_stack()) {
          ReductionPrefixOutcome outcome =
              policy.resume ? try_provider_reduction_prefix_impl<true>(provider, std::move(*flat), symbol, *action,
                                                                       prefix_budget)
                            : try_provider_reduction_prefix_impl<false>(provider, std::move(*flat), symbol, *action,
                                                                        prefix_budget);
          if (auto* done = std::get_if<provider_prefix::Advanced>(&outcome)) {
            merge_into(out.stacks, std::move(done->stacks));
            continue;
          }
          if (auto* resumed = std::get_if<provider_prefix::Resume>(&outcome)) {
            merge_into(next, std::move(resumed->stacks));
            continue;
          }
        }
      }
      if (!accept_only) {
        for (const StackShift& e : action->control_shifts) {
          merge_into(out.stacks, push_states(pop_exactly(iso, e.pop), e.pushes));
        }
        if (const auto* entry = std::get_if<provided::Entry>(&action->kind)) {
          merge_into(out.stacks, pop_exactly(iso, entry->replace ? 1 : 0).push(entry->return_state).push(entry->child_start));
        } else if (std::holds_alternative<provided::Skip>(action->kind)) {
          merge_into(out.stacks, iso);
        } else if (const auto* finish = std::get_if<provided::Finish>(&action->kind)) {
          merge_into(out.stacks, pop_exactly(iso, finish->pop));
        }
      }
      if (table == nullptr) continue;
      const Action& cell = *table->action;
      const auto* split = cell.as<action::Split>();
      if (cell.kind() == Action::kAccept || (split != nullptr && split->accept)) {
        out.accepted = true;
        if (accept_only) return out;
      }
      if (!accept_only) {
        if (const auto* guarded = cell.as<action::GuardedStackShifts>()) {
          merge_into(out.stacks, apply_provider_guarded_stack_shifts(provider, table->component, iso, guarded->shifts));
        } else {
          provider_detail::for_each_table_shift(*table, [&](std::uint32_t pop, std::span<const std::uint32_t> states) {
            merge_into(out.stacks, provider_push_local_states(provider, table->component, pop_exactly(iso, pop), states));
          });
        }
      }
      auto reduce = [&](std::uint32_t lhs_nt, std::uint32_t pop_len) {
        for (auto& [exposed, sources] : reduce_sources_from_isolated(iso, pop_len)) {
          const std::optional<GotoTarget> go = provider.goto_target(table->component, exposed, lhs_nt);
          if (!go) continue;
          ParserGss reduced = (go->replace ? sources.popn(1) : sources).push(go->target);
          if (accept_only) {
            if (reduced.is_empty()) continue;
            if (!interner) {
              using Interner = GssSemanticKeyInterner<DisallowAlternatives>;
              interner.emplace(Interner::with_budget(Interner::kUnlimited, Interner::kUnlimited, Interner::kUnlimited));
            }
            if (!seen.insert(interner->key(reduced)).second) continue;
          }
          merge_into(next, std::move(reduced));
        }
      };
      if (const auto* r = cell.as<action::Reduce>()) reduce(r->lhs_nt, r->pop_len);
      if (split != nullptr) {
        for (const ReducePair& r : split->reduces) reduce(r.lhs_nt, r.pop_len);
      }
    }
    if (next.is_empty()) return out;
    current = accept_only ? close_provider_control_stacks_budgeted(provider, next, kProviderControlClosureBudget)
                          : std::move(next);
  }
}

// The entry: the policy from the switches (the prefix only in normal mode);
// a provider with a relation runs its relation instead, and in accept mode
// answers the end-of-input admission of the closed stacks.
template <typename P>
ProviderAdvance advance_provider_traversal(const P& provider, ParserGss stacks, const typename P::Symbol& symbol,
                                           bool accept_only) {
  if constexpr (P::kHasRelation) {
    if (!accept_only) return ProviderAdvance{provider.advance_relation(stacks, symbol), false};
    return ProviderAdvance{ParserGss(),
                           symbol == kEndOfInput && provider.closed_admission(stacks, symbol).value_or(false)};
  } else {
    ProviderPolicy policy;
    policy.light_start = provider_light_start_enabled();
    if (!accept_only && provider_reduction_prefix_enabled()) {
      policy.reduction_prefix = true;
      policy.resume = provider_resume_reductions_enabled();
    }
    return advance_provider_traversal_with_policy(provider, std::move(stacks), symbol, accept_only, policy);
  }
}

// ---- Control closure.

// Every stack reachable by control symbols, the input's included. Each pass
// advances only the stacks the pass before reached, once per distinct
// symbol; its cost, symbols x tops x (depth + 1), is charged before it runs.
// Past the budget, or past one million nodes (counted every sixteenth
// pass), raises CompilationResourceLimit and returns nothing.
template <typename P>
ParserGss close_provider_control_stacks_budgeted(const P& provider, const ParserGss& stacks, std::uint64_t budget) {
  using Symbol = typename P::Symbol;
  if (stacks.is_empty()) return stacks;
  ParserGss accumulated = stacks;
  ParserGss frontier = stacks;
  ControlSymbols<Symbol> offered;
  ControlSymbols<Symbol> distinct;
  for (std::uint64_t pass = 0;; ++pass) {
    offered.clear();
    distinct.clear();
    const auto tops = children_keys(*frontier.top());
    for (const std::uint32_t s : tops) provider.control_symbols(s, offered);
    for (const Symbol& symbol : offered) {
      if (std::find(distinct.begin(), distinct.end(), symbol) == distinct.end()) distinct.push_back(symbol);
    }
    if (distinct.empty()) return accumulated;
    const std::uint64_t cost = provider_detail::saturating_mul(
        provider_detail::saturating_mul(distinct.size(), std::max<std::uint64_t>(tops.size(), 1)),
        std::uint64_t{frontier.max_depth()} + 1);
    if (cost > budget) {
      fail_compilation_resource_limit("parser control closure exceeded its work budget; no partial closure was returned");
    }
    budget -= cost;
    if (pass % 16 == 0 && accumulated.node_count_at_most(kProviderControlClosureMaxNodes + 1) >
                              kProviderControlClosureMaxNodes) {
      fail_compilation_resource_limit(
          "parser control closure exceeded one million GSS nodes; no partial closure was returned");
    }
    ParserGss added;
    for (const Symbol& symbol : distinct) {
      if constexpr (P::kHasRelation) {
        merge_into(added, provider.advance_relation(frontier, symbol));
      } else {
        merge_into(added, advance_provider_traversal(provider, frontier, symbol, false).stacks);
      }
    }
    if (added.is_empty()) return accumulated;
    ParserGss merged = accumulated.merge(added);
    if (merged == accumulated) return accumulated;
    frontier = std::move(added);
    accumulated = std::move(merged);
  }
}

template <typename P>
ParserGss close_provider_control_stacks(const P& provider, const ParserGss& stacks) {
  return close_provider_control_stacks_budgeted(provider, stacks, kProviderControlClosureBudget);
}

// ---- Admission queries. Each closes the stacks once and tests its symbols
// on the closed graph; a pure push or skip in some top decides without a
// traversal.

template <typename P>
bool provider_closed_symbol_may_advance(const P& provider, const ParserGss& closed,
                                        std::span<const std::uint32_t> tops, const typename P::Symbol& symbol) {
  if constexpr (P::kHasRelation) {
    if (symbol == kEndOfInput) return false;
    return provider.closed_admission(closed, symbol).value_or(false);
  } else {
    if (tops.empty()) return false;
    bool answered = false;
    for (const std::uint32_t s : tops) {
      const std::optional<ProvidedAction> action = provider.action(s, symbol);
      if (!action) continue;
      answered = true;
      if (!action->control_shifts.empty()) continue;
      if (std::holds_alternative<provided::Skip>(action->kind)) return true;
      const auto* table = std::get_if<provided::Table>(&action->kind);
      if (table == nullptr) continue;
      auto scope_all = [&](std::span<const std::uint32_t> states) {
        return std::all_of(states.begin(), states.end(),
                           [&](std::uint32_t q) { return provider.scope_state(table->component, q).has_value(); });
      };
      const Action& cell = *table->action;
      if (const auto* shift = cell.as<action::Shift>()) {
        if (!shift->replace && scope_all(std::span<const std::uint32_t>(&shift->target, 1))) return true;
      } else if (const auto* shifts = cell.as<action::StackShifts>()) {
        for (const StackShift& e : shifts->shifts) {
          if (e.pop == 0 && !e.pushes.empty() && scope_all(e.pushes)) return true;
        }
      } else if (const auto* split = cell.as<action::Split>()) {
        if (split->shift && !split->shift->replace && scope_all(std::span<const std::uint32_t>(&split->shift->target, 1))) {
          return true;
        }
      }
    }
    if (!answered) return false;
    return !advance_provider_traversal(provider, closed, symbol, false).stacks.is_empty();
  }
}

template <typename P>
bool stack_may_advance_on_any_with_provider(const P& provider, const ParserGss& stacks,
                                            std::span<const typename P::Symbol> symbols) {
  if (stacks.is_empty()) return false;
  const ParserGss closed = close_provider_control_stacks(provider, stacks);
  const auto tops = children_keys(*closed.top());
  for (const auto& symbol : symbols) {
    if (provider_closed_symbol_may_advance(provider, closed, tops, symbol)) return true;
  }
  return false;
}

template <typename P>
bool stack_may_advance_on_with_provider(const P& provider, const ParserGss& stacks, const typename P::Symbol& symbol) {
  return stack_may_advance_on_any_with_provider(provider, stacks, std::span<const typename P::Symbol>(&symbol, 1));
}

// Candidates are (value, symbol) pairs in the caller's order; a value may
// come with several symbols.
template <typename P, typename Candidates, typename Pred>
auto find_admitted_symbol_with_provider(const P& provider, const ParserGss& stacks, const Candidates& candidates,
                                        Pred&& accepts) -> std::optional<std::decay_t<decltype(std::begin(candidates)->first)>> {
  if (stacks.is_empty()) return std::nullopt;
  const ParserGss closed = close_provider_control_stacks(provider, stacks);
  const auto tops = children_keys(*closed.top());
  for (const auto& [value, symbol] : candidates) {
    if (provider_closed_symbol_may_advance(provider, closed, tops, symbol) && accepts(value)) return value;
  }
  return std::nullopt;
}

template <typename P, typename Candidates, typename F>
void for_each_admitted_symbol_with_provider(const P& provider, const ParserGss& stacks, const Candidates& candidates,
                                            F&& f) {
  if (stacks.is_empty()) return;
  const ParserGss closed = close_provider_control_stacks(provider, stacks);
  const auto tops = children_keys(*closed.top());
  for (const auto& [value, symbol] : candidates) {
    if (provider_closed_symbol_may_advance(provider, closed, tops, symbol)) f(value);
  }
}

}  // namespace quenlor::glr
