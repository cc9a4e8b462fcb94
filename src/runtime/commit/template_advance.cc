#include "runtime/commit/template_advance.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "quenlor/glr/gss/upper.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/commit/template_validation.h"

namespace quenlor::runtime::template_advance {

using finite_automata::DFA;
using finite_automata::DFAState;

namespace {

// A walk with this many items waiting hands over to the phase DAG.
constexpr std::size_t kPhaseDagFanOut = 8;

[[noreturn]] void non_push_label(std::int64_t label, std::uint32_t state) {
  fail_internal_invariant("commit template push DFA contains non-push label " + std::to_string(label) + " at state " +
                          std::to_string(state));
}

absl::InlinedVector<std::uint32_t, 8> sorted_tops(const ParserGss& graph) {
  absl::InlinedVector<std::uint32_t, 8> tops = glr::children_keys(*graph.top());
  std::sort(tops.begin(), tops.end());
  tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
  return tops;
}

using VisitKey = std::tuple<Phase, std::uint32_t, std::uintptr_t>;

}  // namespace

ParserGss advance_with_template(const CommitTemplateDfas& program, ParserGss graph,
                                const FastCommitTemplateDfas* prepared) {
  const bool interface = graph.top()->is_interface();
  WorkItems work;
  ParserGss output;
  std::optional<std::pair<WorkItems, ParserGss>> started;
  if (prepared != nullptr && prepared->input_cursor) started = prepared->input_cursor->apply(program, graph);
  if (started) {
    output = std::move(started->second);
    for (auto it = started->first.rbegin(); it != started->first.rend(); ++it) work.push_back(std::move(*it));
  } else {
    work.push_back({Phase::Pop, program.pop.start_state, std::move(graph)});
  }
  absl::flat_hash_map<VisitKey, ParserGss> visited;
  while (!work.empty()) {
    WorkItem item = std::move(work.back());
    work.pop_back();
    if (item.graph.is_empty()) continue;
    if (interface && prepared != nullptr && prepared->phase_dag && work.size() >= kPhaseDagFanOut) {
      work.push_back(std::move(item));
      return prepared->phase_dag->apply(program, std::span<WorkItem>(work.data(), work.size()), std::move(output));
    }
    const VisitKey key{item.phase, item.state, item.graph.top().address()};
    if (!visited.try_emplace(key, item.graph).second) continue;
    const std::uint32_t s = item.state;
    const ParserGss& g = item.graph;
    switch (item.phase) {
      case Phase::Pop: {
        const DFAState* state = state_of(program.pop, s);
        if (state == nullptr) break;
        if (state->is_accepting) merge_into(output, g);
        const auto target_for = [&](std::uint32_t top) {
          auto target = exact_target(*state, top);
          return target ? target : default_target(*state);
        };
        if (interface) {
          if (const auto single = glr::single_child_key_without_empty(*g.top())) {
            if (const auto target = target_for(*single)) work.push_back({Phase::Pop, *target, g.popn(1)});
          } else {
            for (const std::uint32_t top : glr::children_keys(*g.top())) {
              const auto target = target_for(top);
              if (!target) continue;
              ParserGss popped = g.pop_top_value(top);
              if (!popped.is_empty()) work.push_back({Phase::Pop, *target, std::move(popped)});
            }
          }
        } else {
          const auto tops = sorted_tops(g);
          for (const std::uint32_t top : tops) {
            const auto target = exact_target(*state, top);
            if (!target) continue;
            ParserGss popped = g.pop_top_value(top);
            if (!popped.is_empty()) work.push_back({Phase::Pop, *target, std::move(popped)});
          }
          if (const auto fallback = default_target(*state)) {
            for (const std::uint32_t top : tops) {
              if (exact_target(*state, top)) continue;
              ParserGss popped = g.pop_top_value(top);
              if (!popped.is_empty()) work.push_back({Phase::Pop, *fallback, std::move(popped)});
            }
          }
        }
        if (const auto r = link_of(program.pop_to_read, s)) work.push_back({Phase::Read, *r, g});
        if (const auto p = link_of(program.pop_to_push, s)) work.push_back({Phase::Push, *p, g});
        break;
      }
      case Phase::Read: {
        const DFAState* state = state_of(program.read, s);
        if (state == nullptr) break;
        if (state->is_accepting) merge_into(output, g);
        const auto single = interface ? glr::single_child_key_without_empty(*g.top()) : std::nullopt;
        if (single) {
          if (const auto target = exact_target(*state, *single)) work.push_back({Phase::Read, *target, g});
        } else {
          const auto tops = interface ? glr::children_keys(*g.top()) : sorted_tops(g);
          for (const std::uint32_t top : tops) {
            const auto target = exact_target(*state, top);
            if (!target) continue;
            ParserGss kept = g.isolate(top);
            if (!kept.is_empty()) work.push_back({Phase::Read, *target, std::move(kept)});
          }
        }
        if (const auto p = link_of(program.read_to_push, s)) work.push_back({Phase::Push, *p, g});
        break;
      }
      case Phase::Push: {
        if (prepared != nullptr && interface) {
          if (s < prepared->push_suffixes.size() && prepared->push_suffixes[s]) {
            if (auto pushed = prepared->push_suffixes[s]->apply(g)) {
              merge_into(output, *pushed);
              break;
            }
          }
          if (prepared->push_dag) {
            if (auto pushed = prepared->push_dag->apply(s, g)) {
              merge_into(output, *pushed);
              break;
            }
          }
        }
        const DFAState* state = state_of(program.push, s);
        if (state == nullptr) break;
        if (state->is_accepting) merge_into(output, g);
        for (const auto& [label, target] : state->transitions) {
          if (label >= 0) non_push_label(label, s);
          work.push_back({Phase::Push, target, g.push(pushed_symbol(label))});
        }
        break;
      }
    }
  }
  return output;
}

std::optional<ParserGss> advance_stacks_template_dfa(
    std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
    std::span<const std::shared_ptr<const FastCommitTemplateDfas>> fast, const ParserGss& graph,
    std::uint32_t terminal, bool validate) {
  if (terminal >= templates.size() || !templates[terminal]) return std::nullopt;
  const FastCommitTemplateDfas* prepared = terminal < fast.size() ? fast[terminal].get() : nullptr;
  std::optional<ParserGss> shifted;
  if (prepared != nullptr) shifted = apply_read_shift(prepared->read_shift.get(), graph);
  ParserGss result = shifted ? std::move(*shifted) : advance_with_template(*templates[terminal], graph, prepared);
  if (validate) validate_template_output(*templates[terminal], graph, result, terminal);
  return result;
}

// ---- Language runtime.

void TemplateAdvanceRuntime::begin_commit() {
  interner_ = glr::GssSemanticKeyInterner<DisallowAlternatives>::with_budget(kInternerNodes, kInternerMemo,
                                                                             kInternerUnions);
  memo_.clear();
  memo_.reserve(256);
  component_cache_.clear();
  template_memo_entries = template_calls = template_memo_hits = template_products_started = 0;
  product_budget_ = kProductBudget;
  failed_ = false;
}

std::uint32_t TemplateAdvanceRuntime::unite(std::uint32_t a, std::uint32_t b) {
  if (stopped()) return 0;
  const std::uint32_t u = interner_.union_ids(a, b);
  if (interner_.is_exhausted()) {
    failed_ = true;
    return 0;
  }
  return u;
}

std::uint32_t TemplateAdvanceRuntime::cons(std::uint32_t value, std::uint32_t below) {
  if (stopped() || below == 0) return 0;
  const std::uint32_t k = interner_.intern_node(false, {{value, below}});
  if (interner_.is_exhausted()) {
    failed_ = true;
    return 0;
  }
  return k;
}

std::optional<TemplateAdvanceRuntime::Components> TemplateAdvanceRuntime::language_components_from_gss(
    const ParserGss& graph) {
  if (const auto it = component_cache_.find(graph.top().address()); it != component_cache_.end()) {
    return it->second.second;
  }
  if (stopped()) return std::nullopt;
  Components components;
  if (auto acc = graph.uniform_accumulator()) {
    components.emplace_back(interner_.key(graph), std::move(*acc));
  } else {
    auto parts = graph.partition_by_accumulator_at_most(kMaxAccumulators, kMaxPartitionNodes);
    if (!parts) return std::nullopt;
    for (auto& [part, acc] : *parts) {
      const ParserGss whole = part.template apply<DisallowAlternatives>([&](const auto&) { return acc; });
      components.emplace_back(interner_.key(whole), acc);
    }
  }
  if (interner_.is_exhausted()) {
    failed_ = true;
    return std::nullopt;
  }
  component_cache_.insert_or_assign(graph.top().address(), std::pair(graph, components));
  return components;
}

std::optional<std::uint32_t> TemplateAdvanceRuntime::advance_language(
    std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
    std::span<const std::shared_ptr<const FastCommitTemplateDfas>> fast, std::uint32_t terminal,
    std::uint32_t language) {
  if (stopped()) return std::nullopt;
  if (terminal >= templates.size() || !templates[terminal]) return std::nullopt;
  std::optional<FastCommitTemplateDfas> temporary;
  const FastCommitTemplateDfas* program = terminal < fast.size() ? fast[terminal].get() : nullptr;
  if (program == nullptr) {
    temporary = FastCommitTemplateDfas::from_template(*templates[terminal]);
    program = &*temporary;
  }
  const std::uint32_t result = evaluate(*program, terminal, Phase::Pop, program->pop.start_state, language);
  if (stopped()) return std::nullopt;
  return result;
}

absl::InlinedVector<std::uint32_t, 8> TemplateAdvanceRuntime::language_top_states(std::uint32_t language) const {
  absl::InlinedVector<std::uint32_t, 8> tops;
  for (const auto& [value, below] : interner_.node(language).children) tops.push_back(value);
  return tops;
}

// Recursion depth is bounded by the product budget: every frame below the
// first starts one product.
std::uint32_t TemplateAdvanceRuntime::evaluate(const FastCommitTemplateDfas& program, std::uint32_t terminal,
                                               Phase phase, std::uint32_t state, std::uint32_t language) {
  if (language == 0 || stopped()) return 0;
  ++template_calls;
  if (language < memo_.size()) {
    for (const TemplateMemoEntry& entry : memo_[language]) {
      if (entry.terminal == terminal && entry.phase == phase && entry.state == state) {
        ++template_memo_hits;
        return entry.result;
      }
    }
  }
  if (template_products_started >= product_budget_) {
    failed_ = true;
    return 0;
  }
  ++template_products_started;

  const FastTemplateDfaState* q = program.automaton(phase).state(state);
  if (q == nullptr) return 0;
  std::uint32_t result = q->is_accepting ? language : 0;
  if (phase == Phase::Push) {
    for (const auto& [label, target] : q->transitions.entries_in_order()) {
      if (label >= 0) non_push_label(label, state);
      result = unite(result, evaluate(program, terminal, Phase::Push, target, cons(pushed_symbol(label), language)));
    }
  } else {
    // Successor languages grouped by target in first-seen order.
    absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 8> groups;
    const auto entries = interner_.node(language).children;
    for (const auto& [value, below] : entries) {
      const auto label = value_label(value);
      std::optional<std::uint32_t> target = label ? q->transitions.find(*label) : std::nullopt;
      if (!target && phase == Phase::Pop) target = q->default_target;
      if (!target) continue;
      const std::uint32_t carried = phase == Phase::Pop ? below : cons(value, below);
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *target; });
      if (group == groups.end()) {
        groups.emplace_back(*target, carried);
      } else {
        group->second = unite(group->second, carried);
      }
    }
    for (const auto& [target, carried] : groups) result = unite(result, evaluate(program, terminal, phase, target, carried));
    const auto link = [&](const std::vector<std::optional<std::uint32_t>>& links) {
      return state < links.size() ? links[state] : std::nullopt;
    };
    if (phase == Phase::Pop) {
      if (const auto r = link(program.pop_to_read)) {
        result = unite(result, evaluate(program, terminal, Phase::Read, *r, language));
      }
      if (const auto p = link(program.pop_to_push)) {
        result = unite(result, evaluate(program, terminal, Phase::Push, *p, language));
      }
    } else if (const auto p = link(program.read_to_push)) {
      result = unite(result, evaluate(program, terminal, Phase::Push, *p, language));
    }
  }
  if (stopped()) return 0;
  if (memo_.size() <= language) memo_.resize(language + 1);
  memo_[language].push_back(TemplateMemoEntry{terminal, state, result, phase});
  ++template_memo_entries;
  return result;
}

}  // namespace quenlor::runtime::template_advance
