// The reference advance and the checks built on it: plain GLR semantics on
// one concrete stack at a time.
//
// Every stack of the input is queued with its accumulator; a queued stack
// whose top state reduces yields the reduced stack, queued again unless the
// map of stacks seen already covers it with its accumulator; every action
// that consumes the terminal puts its result into the finished map. The
// finished stacks rebuilt as one graph are what every road of the step must
// give. Nothing here shares code with the engine's roads beyond the table
// and the graph's enumeration, so the two can catch each other's faults.
#include <algorithm>
#include <string>

#include "glr/parser/engine.h"
#include "quenlor/glr/parser/reference.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

constexpr std::size_t kEnumerationLimit = 4096;

std::string record_debug_string(const TerminalsDisallowed& record) {
  std::string out = "{";
  bool first = true;
  for (const auto& [state, terminal] : record.pairs()) {
    out += (first ? "(" : ", (") + std::to_string(state) + ", " + std::to_string(terminal) + ")";
    first = false;
  }
  return out + "}";
}

// Alternatives are canonical: equal sets have one form.
bool accs_equivalent(const DisallowAlternatives& a, const DisallowAlternatives& b) { return a == b; }

void finish(ConcretePathMap& done, std::optional<ConcreteStack> stack, const DisallowAlternatives& acc) {
  if (stack) merge_concrete_path_accumulator(done, std::move(*stack), acc);
}

void check_forms(const GLRTable& table, const ParserGss& input, std::uint32_t terminal, const NormalForm& result,
                 const NormalForm& expected, const char* what) {
  if (normal_forms_equal(result, expected)) return;
  fail_internal_invariant(std::string("assertion `left == right` failed: ") + what + " for terminal " +
                          std::to_string(terminal) + ": construction=" + construction_name(table.construction) +
                          " before=" + normal_form_debug_string(normalized_concrete_stacks(input)) +
                          "\n  left: " + normal_form_debug_string(result) +
                          "\n right: " + normal_form_debug_string(expected));
}

}  // namespace

NormalForm enumerate_concrete_stacks(const ParserGss& stacks) {
  auto listed = stacks.to_stacks(kEnumerationLimit);
  if (!listed) fail_internal_invariant("stack enumeration exceeded explicit limit");
  return *std::move(listed);
}

NormalForm normalized_concrete_stacks(const ParserGss& stacks) {
  NormalForm form;
  for (auto& [values, acc] : enumerate_concrete_stacks(stacks)) {
    auto same = std::find_if(form.begin(), form.end(), [&](const auto& e) { return e.first == values; });
    if (same != form.end()) {
      same->second = same->second.merge(acc);
    } else {
      form.emplace_back(std::move(values), std::move(acc));
    }
  }
  std::stable_sort(form.begin(), form.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return form;
}

bool normal_forms_equal(const NormalForm& a, const NormalForm& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !accs_equivalent(a[i].second, b[i].second)) return false;
  }
  return true;
}

std::string normal_form_debug_string(const NormalForm& form) {
  std::string out = "[";
  for (std::size_t i = 0; i < form.size(); ++i) {
    for (const TerminalsDisallowed& record : form[i].second.records()) {
      out += (out.size() > 1 ? ", (" : "(") + debug_number_list(form[i].first) + ", " + record_debug_string(record) +
             ")";
    }
  }
  return out + "]";
}

std::optional<ConcreteStack> apply_concrete_stack_effect(std::span<const std::uint32_t> stack, std::uint32_t pop,
                                                         std::span<const std::uint32_t> pushes) {
  if (stack.size() < pop) return std::nullopt;
  ConcreteStack out;
  out.reserve(stack.size() - pop + pushes.size());
  out.insert(out.end(), stack.begin(), stack.end() - pop);
  out.insert(out.end(), pushes.begin(), pushes.end());
  return out;
}

bool merge_concrete_path_accumulator(ConcretePathMap& map, ConcreteStack stack, DisallowAlternatives acc) {
  auto [it, inserted] = map.try_emplace(std::move(stack), acc);
  if (inserted) return true;
  DisallowAlternatives joined = it->second.merge(acc);
  if (accs_equivalent(joined, it->second)) return false;
  it->second = std::move(joined);
  return true;
}

void enqueue_concrete_reduction(const std::vector<GotoRow>& gotos, std::span<const std::uint32_t> stack,
                                const DisallowAlternatives& acc, std::uint32_t lhs_nt, std::uint32_t pop_len,
                                ConcretePathMap& map, std::deque<ConcreteStack>& queue) {
  if (stack.size() <= pop_len) return;
  const auto kept = stack.first(stack.size() - pop_len);
  const std::uint32_t exposed = kept.back();
  if (exposed >= gotos.size()) return;
  const GotoTarget* go = gotos[exposed].get(lhs_nt);
  if (go == nullptr) return;
  const std::uint32_t target[] = {go->target};
  auto reduced = apply_concrete_stack_effect(kept, go->replace ? 1 : 0, target);
  if (!reduced) return;
  if (merge_concrete_path_accumulator(map, *reduced, acc)) queue.push_back(std::move(*reduced));
}

ParserGss concrete_reference_advance(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal) {
  WorkBudget budget(BudgetKind::Advance);
  ConcretePathMap seen;
  std::deque<ConcreteStack> queue;
  ConcretePathMap done;
  for (auto& [values, acc] : enumerate_concrete_stacks(stacks)) {
    if (merge_concrete_path_accumulator(seen, values, std::move(acc))) queue.push_back(std::move(values));
  }
  while (!queue.empty()) {
    budget.spend();
    const ConcreteStack v = std::move(queue.front());
    queue.pop_front();
    auto found = seen.find(v);
    if (found == seen.end() || v.empty()) continue;
    const DisallowAlternatives acc = found->second;
    const std::uint32_t s = v.back();
    if (s >= table.action.size()) continue;
    const Action* action = table.action[s].get(terminal);
    if (action == nullptr) continue;
    auto reduce = [&](std::uint32_t lhs_nt, std::uint32_t pop_len) {
      enqueue_concrete_reduction(table.goto_, v, acc, lhs_nt, pop_len, seen, queue);
    };
    auto shift = [&](std::uint32_t target, bool replace) {
      const std::uint32_t pushed[] = {target};
      finish(done, apply_concrete_stack_effect(v, replace ? 1 : 0, pushed), acc);
    };
    switch (action->kind()) {
      case Action::kShift: {
        const auto& s_ = *action->as<action::Shift>();
        shift(s_.target, s_.replace);
        break;
      }
      case Action::kStackShifts:
        for (const StackShift& e : action->as<action::StackShifts>()->shifts) {
          finish(done, apply_concrete_stack_effect(v, e.pop, e.pushes), acc);
        }
        break;
      case Action::kGuardedStackShifts:
        for (const GuardedStackShift& e : action->as<action::GuardedStackShifts>()->shifts) {
          // Entries with guards out of depth order, or popping above their
          // deepest guard, apply nowhere.
          const bool holds = guarded_entry_holds(e, [&](std::uint32_t depth) -> std::optional<std::uint32_t> {
            if (depth >= v.size()) return std::nullopt;
            return v[v.size() - 1 - depth];
          });
          if (holds) finish(done, apply_concrete_stack_effect(v, e.pop, e.pushes), acc);
        }
        break;
      case Action::kReduce: {
        const auto& r = *action->as<action::Reduce>();
        reduce(r.lhs_nt, r.pop_len);
        break;
      }
      case Action::kSplit: {
        const auto& split = *action->as<action::Split>();
        if (split.shift) {
          const bool forwarded = table.forwarded_shifts.contains({s, terminal});
          shift(split.shift->target, split.shift->replace && !forwarded);
        }
        for (const ReducePair& r : split.reduces) reduce(r.lhs_nt, r.pop_len);
        break;
      }
      case Action::kAccept:
        break;
      case Action::kReplaceShifts:
        for (std::uint32_t target : action->as<action::ReplaceShifts>()->list()) shift(target, true);
        break;
      case Action::kSkip:
        finish(done, v, acc);
        break;
    }
  }
  std::vector<ParserGss::Stack> finished(done.begin(), done.end());
  return ParserGss::from_stacks(finished);
}

void assert_advance_matches_concrete_reference(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal,
                                               const ParserGss& result) {
  check_forms(table, stacks, terminal, normalized_concrete_stacks(result),
              normalized_concrete_stacks(concrete_reference_advance(table, stacks, terminal)),
              "parser fast-path advance mismatch");
}

void assert_advance_distributes_over_concrete_paths(const GLRTable& table, const ParserGss& stacks,
                                                    std::uint32_t terminal, const ParserGss& result) {
  const NormalForm listed = enumerate_concrete_stacks(stacks);
  if (listed.size() < 2) return;
  ParserGss united;
  for (const auto& [values, acc] : listed) {
    merge_into(united, advance_stacks_core(table, ParserGss::from_single_stack(values, acc), terminal));
  }
  check_forms(table, stacks, terminal, normalized_concrete_stacks(result), normalized_concrete_stacks(united),
              "parser advance is not distributive over GSS path union");
}

}  // namespace quenlor::glr
