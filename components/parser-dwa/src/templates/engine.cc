// The symbolic run of one terminal over a stack of which only a few entries
// are known, and the nonterminal continuations: for every goto edge u -N-> v
// into a state v acting on the terminal, what the terminal does once N has
// been produced on top of u. Continuations depend only on those edges, so
// they are computed once per terminal, not per reduction reaching them.
#include <absl/container/flat_hash_map.h>
#include <absl/strings/str_cat.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"
#include "templates/engine.h"

namespace quenlor::parser_dwa::templates {

using glr::Action;

const Action* action_of(const glr::GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  if (state >= table.action.size()) return nullptr;
  return table.action[state].get(terminal);
}

const glr::GotoTarget* goto_of(const glr::GLRTable& table, std::uint32_t state, std::uint32_t nonterminal) {
  if (state >= table.goto_.size()) return nullptr;
  return table.goto_[state].get(nonterminal);
}

RelationConfig identity_config(std::uint32_t state) { return {{StackMatcher::state(state)}, {state}}; }

RelationConfig apply_goto_to_relation_config(const RelationConfig& c, std::size_t i, std::uint32_t target,
                                             bool replace) {
  RelationConfig next{c.pop, std::vector<std::uint32_t>(c.stack.begin(), c.stack.begin() + i + 1)};
  if (replace) {
    next.stack.back() = target;
  } else {
    next.stack.push_back(target);
  }
  return next;
}

std::optional<StackMatcher> states_matcher(std::vector<std::uint32_t> states) {
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  if (states.empty()) return std::nullopt;
  if (states.size() == 1) return StackMatcher::state(states.front());
  return StackMatcher::of_states(states);
}

void CharacterizationBudget::charge(std::uint64_t n) const {
  if (words.fetch_add(n, std::memory_order_relaxed) + n > max_words) [[unlikely]] {
    fail_compilation_resource_limit(absl::StrCat("terminal characterization would hold more than ", max_words,
                                                 " stack entries (raise ", kCharacterizationMaxWordsVariable,
                                                 " to allow more)"), {kCharacterizationMaxWordsVariable});
  }
}

void Run::offer(RelationConfig c) {
  if (seen.size() >= budget.max_configs) [[unlikely]] {
    fail_compilation_resource_limit(absl::StrCat("terminal characterization: one run would exceed ",
                                                 budget.max_configs, " stack configurations (raise ",
                                                 kCharacterizationMaxConfigsVariable, " to allow more)"),
                                    {kCharacterizationMaxConfigsVariable});
  }
  const std::uint64_t size = c.pop.size() + c.stack.size() + 1;
  if (seen.insert(c).second) {
    // The seen set and the queue each hold a copy.
    budget.charge(2 * size);
    queue.push_back(std::move(c));
  }
}

void Run::emit_stack_effect(const RelationConfig& c, std::uint32_t pop, const std::vector<std::uint32_t>& pushes,
                            const std::vector<glr::StackShiftGuard>& guards) {
  const std::size_t k = c.stack.size(), m0 = c.pop.size();
  PopPattern m = c.pop;
  bool revealed = false;
  std::optional<std::uint32_t> previous;
  for (const glr::StackShiftGuard& g : guards) {
    if ((previous && g.pop < *previous) || g.pop > pop || g.states.empty()) return;
    previous = g.pop;
    if (g.pop < k) {
      if (!std::binary_search(g.states.begin(), g.states.end(), c.stack[k - 1 - g.pop])) return;
    } else {
      const std::size_t j = m0 + g.pop - k;
      if (m.size() < j + 1) m.resize(j + 1);
      StackMatcher& at = m[j];
      if (at.kind == StackMatcher::kAny) {
        at = *states_matcher(g.states);
      } else {
        std::vector<std::uint32_t> both;
        std::set_intersection(at.states.begin(), at.states.end(), g.states.begin(), g.states.end(),
                              std::back_inserter(both));
        auto refined = states_matcher(std::move(both));
        if (!refined) return;
        at = std::move(*refined);
      }
    }
    if (g.pop == pop) revealed = true;
  }
  if (pop > k && m.size() < m0 + (pop - k)) m.resize(m0 + (pop - k));
  auto record = [&](PopPattern p, std::vector<std::uint32_t> out_pushes) {
    budget.charge(p.size() + out_pushes.size() + 1);
    if (mode.continuation) {
      out.nt_escapes.push_back(NtEscape{mode.source, std::move(p), std::move(out_pushes)});
    } else {
      out.escapes.push_back(InitialEscape{std::move(p), std::move(out_pushes)});
    }
  };
  if (pop < k) {
    std::vector<std::uint32_t> kept(c.stack.begin(), c.stack.end() - pop);
    kept.insert(kept.end(), pushes.begin(), pushes.end());
    record(std::move(m), std::move(kept));
    return;
  }
  if (!revealed) {
    record(std::move(m), pushes);
    return;
  }
  const std::size_t j = m0 + pop - k;
  if (m.size() < j + 1) m.resize(j + 1);
  QUENLOR_INVARIANT(m[j].kind != StackMatcher::kAny,
                    "internal error: entered unreachable code: revealed guard should have constrained matcher to a "
                    "finite state set");
  const StackMatcher::States candidates = m[j].states;
  for (std::uint32_t w : candidates) {
    PopPattern p = m;
    p[j] = StackMatcher::state(w);
    std::vector<std::uint32_t> out_pushes{w};
    out_pushes.insert(out_pushes.end(), pushes.begin(), pushes.end());
    record(std::move(p), std::move(out_pushes));
  }
}

void Run::process_reduce(const RelationConfig& c, std::uint32_t nonterminal, std::uint32_t pop_len) {
  const std::size_t k = c.stack.size();
  std::size_t i = 0;
  if (pop_len == 0) {
    if (k == 0) return;
    i = k - 1;
  } else if (pop_len >= k) {
    PopPattern p = c.pop;
    p.resize(p.size() + (pop_len - k));
    budget.charge(p.size() + 1);
    if (mode.continuation) {
      out.nt_rereduces.push_back(NtRereduce{mode.source, std::move(p), nonterminal});
    } else {
      out.reduces.push_back(InitialReduce{std::move(p), nonterminal});
    }
    return;
  } else {
    i = k - 1 - pop_len;
  }
  const glr::GotoTarget* g = goto_of(table, c.stack[i], nonterminal);
  if (g == nullptr) return;
  offer(apply_goto_to_relation_config(c, i, g->target, g->replace));
}

void Run::process_action(const RelationConfig& c, const Action& action, std::uint32_t extra_pop) {
  static const std::vector<glr::StackShiftGuard> kNoGuards;
  switch (action.kind()) {
    case Action::kShift: {
      const auto& s = *action.as<glr::action::Shift>();
      emit_stack_effect(c, s.replace ? 1 : 0, {s.target}, kNoGuards);
      break;
    }
    case Action::kStackShifts:
      for (const glr::StackShift& e : action.as<glr::action::StackShifts>()->shifts) {
        emit_stack_effect(c, e.pop, e.pushes, kNoGuards);
      }
      break;
    case Action::kGuardedStackShifts:
      for (const glr::GuardedStackShift& e : action.as<glr::action::GuardedStackShifts>()->shifts) {
        emit_stack_effect(c, e.pop, e.pushes, e.guards);
      }
      break;
    case Action::kReduce: {
      const auto& r = *action.as<glr::action::Reduce>();
      process_reduce(c, r.lhs_nt, extra_pop + r.pop_len);
      break;
    }
    case Action::kSplit: {
      const auto& split = *action.as<glr::action::Split>();
      if (split.shift) emit_stack_effect(c, split.shift->replace ? 1 : 0, {split.shift->target}, kNoGuards);
      for (const glr::ReducePair& r : split.reduces) process_reduce(c, r.lhs_nt, extra_pop + r.pop_len);
      break;
    }
    case Action::kAccept:
      break;
    case Action::kReplaceShifts:
      for (std::uint32_t s : action.as<glr::action::ReplaceShifts>()->list()) emit_stack_effect(c, 1, {s}, kNoGuards);
      break;
    case Action::kSkip:
      emit_stack_effect(c, 0, {}, kNoGuards);
      break;
  }
}

void Run::drain(std::uint32_t terminal) {
  while (!queue.empty()) {
    const RelationConfig c = std::move(queue.front());
    queue.pop_front();
    if (c.stack.empty()) continue;
    if (const Action* a = action_of(table, c.stack.back(), terminal)) process_action(c, *a, 0);
  }
}

void Run::finish_step(const RelationConfig& c) {
  static const std::vector<glr::StackShiftGuard> kNoGuards;
  const std::uint32_t top = c.stack.back();
  if (const Action* a = action_of(table, top, glr::kEndOfInput)) {
    if (a->kind() == Action::kAccept) {
      emit_stack_effect(c, finish->return_pop, {}, kNoGuards);
    } else {
      process_action(c, *a, 0);
    }
  }
  if (finish->nullable_child_start == top) emit_stack_effect(c, 1, {}, kNoGuards);
}

void Run::drain_finish() {
  while (!queue.empty()) {
    const RelationConfig c = std::move(queue.front());
    queue.pop_front();
    if (!c.stack.empty()) finish_step(c);
  }
}

void characterize_initial_actions_for_terminal(const glr::GLRTable& table, const CharacterizationIndex& index,
                                               std::uint32_t terminal, CharacterizationOutput& out,
                                               const CharacterizationBudget& budget) {
  if (terminal >= index.states_by_terminal.size()) return;
  const std::vector<std::uint32_t>& states = index.states_by_terminal[terminal];
  const std::vector<const Action*>& actions = index.actions_by_terminal[terminal];
  // The acting states' runs share one seen set and queue, emptied between
  // them: a terminal acting in thousands of states would otherwise allocate
  // both afresh for each.
  Run run{table, {}, out, budget};
  for (std::size_t i = 0; i < states.size(); ++i) {
    const std::uint32_t s = states[i];
    const Action* a = actions[i];
    if (a == nullptr) continue;
    run.seen.clear();
    RelationConfig c = identity_config(s);
    run.seen.insert(c);
    // A forwarded shift keeps the entry below the shift: the state's own
    // reductions pop one entry more.
    const std::uint32_t extra = table.forwarded_shifts.contains({s, terminal}) ? 1 : 0;
    run.process_action(c, *a, extra);
    run.drain(terminal);
  }
}

// ---- continuations ----

namespace {

enum class SeedKind : std::uint8_t { Stacked, Replaced, Dead, InProgress };
struct SeedResolution {
  SeedKind kind = SeedKind::Stacked;
  std::uint32_t state = 0;
};

std::uint64_t pair_key(std::uint32_t u, std::uint32_t s) { return (std::uint64_t{u} << 32) | s; }

bool is_unit_reduce(const Action* a) {
  const auto* r = a ? a->as<glr::action::Reduce>() : nullptr;
  return r != nullptr && r->pop_len == 1;
}

struct ContinuationWorker {
  const glr::GLRTable& table;
  std::uint32_t terminal;
  CharacterizationOutput& out;
  const CharacterizationBudget& budget;
  absl::flat_hash_map<std::uint64_t, SeedResolution> memo = {};

  // Follows unit reductions from s with u below it until a state that does
  // something else; a chain that comes back to itself is dead.
  SeedResolution resolve(std::uint32_t u, std::uint32_t s) {
    std::vector<std::uint32_t> chain;
    SeedResolution result;
    while (true) {
      if (auto hit = memo.find(pair_key(u, s)); hit != memo.end()) {
        result = hit->second.kind == SeedKind::InProgress ? SeedResolution{SeedKind::Dead, 0} : hit->second;
        break;
      }
      if (memo.size() >= kUnitChainMemoEntries) {
        result = {SeedKind::Stacked, s};
        break;
      }
      memo[pair_key(u, s)] = {SeedKind::InProgress, 0};
      chain.push_back(s);
      const Action* a = action_of(table, s, terminal);
      if (!is_unit_reduce(a)) {
        result = {SeedKind::Stacked, s};
        break;
      }
      const glr::GotoTarget* g = goto_of(table, u, a->as<glr::action::Reduce>()->lhs_nt);
      if (g == nullptr) {
        result = {SeedKind::Dead, 0};
        break;
      }
      if (g->replace) {
        result = {SeedKind::Replaced, g->target};
        break;
      }
      s = g->target;
    }
    for (std::uint32_t c : chain) memo[pair_key(u, c)] = result;
    return result;
  }

  // A reduction popping fewer than the known entries leads anywhere only
  // when the state it uncovers has a goto on its nonterminal.
  bool reduce_is_live(std::uint32_t pop_len, std::size_t known, std::uint32_t u, std::uint32_t s,
                      std::uint32_t nt) const {
    if (pop_len >= known) return true;
    const std::uint32_t uncovered = known == 1 ? s : (pop_len == 0 ? s : u);
    return goto_of(table, uncovered, nt) != nullptr;
  }

  bool pruned(const Action& e, std::size_t known, std::uint32_t u, std::uint32_t s) const {
    if (const auto* r = e.as<glr::action::Reduce>()) return !reduce_is_live(r->pop_len, known, u, s, r->lhs_nt);
    if (const auto* split = e.as<glr::action::Split>()) {
      if (split->shift) return false;
      return std::none_of(split->reduces.begin(), split->reduces.end(), [&](const glr::ReducePair& r) {
        return reduce_is_live(r.pop_len, known, u, s, r.lhs_nt);
      });
    }
    return false;
  }

  void top_state(std::uint32_t v, const std::vector<GotoPredecessor>& preds) {
    const Action* a = action_of(table, v, terminal);
    // Unit reductions of a large Split by nonterminal, so that a predecessor
    // tries only those its goto row can continue.
    std::optional<absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>>> seeds;
    std::vector<std::uint32_t> other_positions;
    if (wants_unit_seed_index(a, preds.size())) {
      seeds.emplace();
      const auto& reduces = a->as<glr::action::Split>()->reduces;
      for (std::uint32_t p = 0; p < reduces.size(); ++p) {
        if (reduces[p].pop_len == 1) {
          (*seeds)[reduces[p].lhs_nt].push_back(p);
        } else {
          other_positions.push_back(p);
        }
      }
    }
    for (const GotoPredecessor& pred : preds) {
      SeedResolution res{pred.replace ? SeedKind::Replaced : SeedKind::Stacked, v};
      if (a != nullptr && !pred.replace && is_unit_reduce(a)) res = resolve(pred.source, v);
      if (res.kind == SeedKind::Dead) continue;
      const std::uint32_t s = res.state;
      const Action* e = action_of(table, s, terminal);
      if (e == nullptr || e->kind() == Action::kAccept) continue;
      const std::size_t known = res.kind == SeedKind::Replaced ? 1 : 2;
      if (pruned(*e, known, pred.source, s)) continue;
      RelationConfig c{{StackMatcher::state(pred.source)}, {}};
      if (known == 2) c.stack.push_back(pred.source);
      c.stack.push_back(s);
      Run run{table, {true, pred.nonterminal}, out, budget};
      run.seen.insert(c);
      if (seeds && known == 2 && s == v) {
        const auto& split = *a->as<glr::action::Split>();
        std::vector<std::uint32_t> positions = other_positions;
        if (pred.source < table.goto_.size()) {
          for (const auto& [nt, _] : table.goto_[pred.source]) {
            if (auto it = seeds->find(nt); it != seeds->end()) {
              positions.insert(positions.end(), it->second.begin(), it->second.end());
            }
          }
        }
        std::sort(positions.begin(), positions.end());
        std::vector<glr::ReducePair> reduces;
        for (std::uint32_t p : positions) reduces.push_back(split.reduces[p]);
        run.process_action(c, Action::split(split.shift, std::move(reduces), split.accept), 0);
      } else {
        run.queue.push_back(std::move(c));
      }
      run.drain(terminal);
    }
  }
};

}  // namespace

bool wants_unit_seed_index(const Action* action, std::size_t predecessor_count) {
  if (action == nullptr || predecessor_count < 4) return false;
  const auto* split = action->as<glr::action::Split>();
  if (split == nullptr || split->reduces.size() < 16) return false;
  const std::size_t n = split->reduces.size();
  const std::size_t units = std::count_if(split->reduces.begin(), split->reduces.end(),
                                          [](const glr::ReducePair& r) { return r.pop_len == 1; });
  return units >= 16 && units >= n - n / 4;
}

void characterize_nt_continuations_for_top_states(const glr::GLRTable& table,
                                                  const std::vector<std::vector<GotoPredecessor>>& predecessors,
                                                  std::uint32_t terminal, const std::vector<std::uint32_t>& top_states,
                                                  CharacterizationOutput& out, const CharacterizationBudget& budget) {
  ContinuationWorker worker{table, terminal, out, budget};
  for (std::uint32_t v : top_states) {
    if (v < predecessors.size()) worker.top_state(v, predecessors[v]);
  }
}

void characterize_nt_continuations_for_terminal(const glr::GLRTable& table, const CharacterizationIndex& index,
                                                std::uint32_t terminal, CharacterizationOutput& out,
                                                const CharacterizationBudget& budget) {
  if (terminal >= index.states_by_terminal.size()) return;
  const std::vector<std::uint32_t>& tops = index.states_by_terminal[terminal];
  if (tops.size() < kContinuationParallelTopStates) {
    characterize_nt_continuations_for_top_states(table, index.goto_predecessors, terminal, tops, out, budget);
    return;
  }
  const std::size_t chunks = (tops.size() + kContinuationChunk - 1) / kContinuationChunk;
  std::vector<CharacterizationOutput> parts(chunks);
  fork_safe::parallel_for(std::size_t{0}, chunks, [&](std::size_t i) {
    const auto begin = tops.begin() + i * kContinuationChunk;
    const auto end = tops.begin() + std::min(tops.size(), (i + 1) * kContinuationChunk);
    characterize_nt_continuations_for_top_states(table, index.goto_predecessors, terminal, {begin, end}, parts[i],
                                                 budget);
  });
  for (CharacterizationOutput& part : parts) out.merge(std::move(part));
}

}  // namespace quenlor::parser_dwa::templates
