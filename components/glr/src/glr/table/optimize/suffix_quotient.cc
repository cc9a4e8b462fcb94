// Recognizer suffix quotient for legacy tables: a group of stack-shift
// alternatives that pop the same entries under the same guards but push
// different state sequences becomes one push of a suffix state, a new state
// standing for "the stack ends with one of these sequences". The table is
// only a recognizer, so the derivation those sequences would record is not
// needed. A suffix state's rows come from simulating every alternative and
// are quotiented the same way, so suffix states may nest and refer to each
// other in cycles.
//
// Every construction is transactional: one that fails (a limit, a cycle in
// the simulation, an accept beside stack effects, or a row that would keep
// several unguarded stack shifts, plain or beside guarded ones) leaves the
// table as it was and is not retried; the cell that asked for it keeps its
// alternatives.
#include <algorithm>
#include <map>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "glr/table/optimize/optimize.h"
#include "glr/table/optimize/unit_inline.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::optimize {
namespace {

using Alternative = std::vector<std::uint32_t>;
using Alternatives = std::vector<Alternative>;

void normalize_effects(std::vector<GuardedStackShift>& effects) {
  for (GuardedStackShift& e : effects) {
    for (StackShiftGuard& g : e.guards) {
      std::sort(g.states.begin(), g.states.end());
      g.states.erase(std::unique(g.states.begin(), g.states.end()), g.states.end());
    }
    std::erase_if(e.guards, [](const StackShiftGuard& g) { return g.states.empty(); });
    std::stable_sort(e.guards.begin(), e.guards.end(),
                     [](const StackShiftGuard& a, const StackShiftGuard& b) { return a.pop < b.pop; });
    e.guards.erase(std::unique(e.guards.begin(), e.guards.end()), e.guards.end());
  }
  std::stable_sort(effects.begin(), effects.end());
  effects.erase(std::unique(effects.begin(), effects.end()), effects.end());
}

// Whether the cell keeps two or more stack shifts that apply without a guard:
// plain stack shifts, or unguarded ones beside guarded ones. Such a cell stays
// nondeterministic, so quotienting it would only add states.
bool has_several_unguarded_shifts(const Action& a) {
  if (const auto* s = a.as<action::StackShifts>()) return s->shifts.size() >= 2;
  if (const auto* g = a.as<action::GuardedStackShifts>()) {
    return std::count_if(g->shifts.begin(), g->shifts.end(),
                         [](const GuardedStackShift& x) { return x.guards.empty(); }) >= 2;
  }
  return false;
}

bool has_multi_stack_shifts(const ActionRow& row) {
  for (auto [t, a] : row) {
    if (has_several_unguarded_shifts(*a)) return true;
  }
  return false;
}

class SuffixQuotient {
 public:
  SuffixQuotient(GLRTable& table, const SuffixQuotientLimits& limits)
      : table_(table),
        max_states_(limits.max_states),
        max_alts_(limits.max_alts),
        max_width_(limits.max_width),
        max_depth_(limits.max_depth),
        max_visits_(limits.max_visits),
        max_effect_depth_(limits.max_effect_depth) {}

  std::uint64_t created() const { return created_; }

  std::optional<Action> normalize_action(const Action& a) {
    std::vector<GuardedStackShift> effects;
    if (const auto* s = a.as<action::StackShifts>()) {
      for (const StackShift& x : s->shifts) effects.push_back({{}, x.pop, x.pushes});
    } else if (const auto* g = a.as<action::GuardedStackShifts>()) {
      effects = g->shifts;
    } else if (const auto* split = a.as<action::Split>()) {
      if (split->shift && split->reduces.empty() && !split->accept) {
        return Action::shift(split->shift->target, split->shift->replace);
      }
      return std::nullopt;
    } else {
      return std::nullopt;
    }
    std::optional<Action> r = quotient_effect_groups(std::move(effects));
    if (r && has_several_unguarded_shifts(*r)) return std::nullopt;
    return r;
  }

 private:
  std::optional<Action> quotient_effect_groups(std::vector<GuardedStackShift> effects) {
    normalize_effects(effects);
    if (effects.empty()) return std::nullopt;
    std::map<std::pair<std::vector<StackShiftGuard>, std::uint32_t>, Alternatives> groups;
    for (GuardedStackShift& e : effects) groups[{e.guards, e.pop}].push_back(std::move(e.pushes));
    std::vector<GuardedStackShift> out;
    for (auto& [key, pushes] : groups) {
      std::sort(pushes.begin(), pushes.end());
      pushes.erase(std::unique(pushes.begin(), pushes.end()), pushes.end());
      const bool any_empty = std::any_of(pushes.begin(), pushes.end(), [](const Alternative& p) { return p.empty(); });
      if (pushes.size() >= 2 && !any_empty) {
        if (std::optional<std::uint32_t> q = ensure_suffix_state(pushes)) {
          out.push_back({key.first, key.second, {*q}});
          continue;
        }
      }
      for (Alternative& p : pushes) out.push_back({key.first, key.second, std::move(p)});
    }
    normalize_effects(out);
    const bool guarded = std::any_of(out.begin(), out.end(), [](const GuardedStackShift& e) { return !e.guards.empty(); });
    if (guarded) return Action::guarded_stack_shifts(std::move(out));
    std::vector<StackShift> shifts;
    for (GuardedStackShift& e : out) shifts.push_back({e.pop, std::move(e.pushes)});
    return stack_shift_action(std::move(shifts));
  }

  std::optional<std::uint32_t> ensure_suffix_state(Alternatives alts) {
    std::sort(alts.begin(), alts.end());
    alts.erase(std::unique(alts.begin(), alts.end()), alts.end());
    if (alts.empty() || alts.size() > max_alts_) return std::nullopt;
    for (const Alternative& a : alts) {
      if (a.empty() || a.size() > max_width_) return std::nullopt;
    }
    if (alts.size() == 1 && alts[0].size() == 1) return alts[0][0];
    if (auto it = cache_.find(alts); it != cache_.end()) return it->second;
    if (failed_.contains(alts)) return std::nullopt;
    if (created_ >= max_states_ || depth_ >= max_depth_) return std::nullopt;

    const std::uint32_t q = table_.num_states;
    const std::size_t old_advance = table_.advance.size();
    const bool in_step = old_advance == q;
    const std::uint64_t created_before = created_;
    table_.num_states += 1;
    table_.action.emplace_back();
    table_.goto_.emplace_back();
    if (in_step) table_.advance.push_back(action_presence_row(ActionRow(), table_.num_terminals));
    ++created_;
    cache_[alts] = q;
    ++depth_;
    std::optional<std::pair<ActionRow, GotoRow>> rows = build_rows(alts);
    --depth_;
    if (!rows || has_multi_stack_shifts(rows->first)) {
      absl::erase_if(cache_, [&](const auto& entry) { return entry.second >= q; });
      table_.action.resize(q);
      table_.goto_.resize(q);
      if (in_step) table_.advance.resize(old_advance);
      table_.num_states = q;
      created_ = created_before;
      failed_.insert(std::move(alts));
      return std::nullopt;
    }
    table_.action[q] = std::move(rows->first);
    table_.goto_[q] = std::move(rows->second);
    if (in_step) table_.advance[q] = action_presence_row(table_.action[q], table_.num_terminals);
    return q;
  }

  std::optional<std::pair<ActionRow, GotoRow>> build_rows(const Alternatives& alts) {
    std::vector<std::uint32_t> terminals, nonterminals;
    for (const Alternative& a : alts) {
      for (auto [t, x] : table_.action[a.back()]) terminals.push_back(t);
      for (const auto& [nt, g] : table_.goto_[a.back()]) nonterminals.push_back(nt);
    }
    std::sort(terminals.begin(), terminals.end());
    terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
    std::sort(nonterminals.begin(), nonterminals.end());
    nonterminals.erase(std::unique(nonterminals.begin(), nonterminals.end()), nonterminals.end());

    ActionRow row;
    for (std::uint32_t w : terminals) {
      std::vector<GuardedStackShift> effects;
      std::size_t accepts = 0;
      for (const Alternative& a : alts) {
        const Action* act = table_.action[a.back()].get(w);
        if (act == nullptr) continue;
        // Copied: building nested suffix states may grow the row lists.
        const Action copy = *act;
        if (!collect(w, a.back(), copy, StackEffectFrame{1, {a.begin(), a.end()}, {}}, effects, accepts)) return std::nullopt;
      }
      if (accepts > 0) {
        if (!effects.empty()) return std::nullopt;
        row.insert(w, Action::accept());
        continue;
      }
      if (effects.empty()) continue;
      std::optional<Action> cell = quotient_effect_groups(std::move(effects));
      if (!cell) return std::nullopt;
      row.insert(w, std::move(*cell));
    }
    GotoRow gotos;
    for (std::uint32_t nt : nonterminals) {
      Alternatives next;
      for (const Alternative& a : alts) {
        const GotoTarget* g = table_.goto_[a.back()].get(nt);
        if (g == nullptr) continue;
        Alternative b = a;
        if (g->replace) {
          b.back() = g->target;
        } else {
          b.push_back(g->target);
        }
        next.push_back(std::move(b));
      }
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      if (next.empty()) continue;
      std::uint32_t target;
      if (next.size() == 1 && next[0].size() == 1) {
        target = next[0][0];
      } else if (std::optional<std::uint32_t> q = ensure_suffix_state(std::move(next))) {
        target = *q;
      } else {
        return std::nullopt;
      }
      gotos.insert(nt, GotoTarget{target, true});
    }
    return std::make_pair(std::move(row), std::move(gotos));
  }

  // The frames reachable from state s under action a on terminal w, appended
  // as effects. A depth-first walk on an explicit stack; a visit key seen
  // again on the current path, or more visits than the limit, fails. So does
  // a frame popping or pushing more than the effect-depth limit: a chain that
  // reduces ever deeper below the known entries never repeats a key, and the
  // open keys would otherwise grow with the square of the visits.
  bool collect(std::uint32_t w, std::uint32_t s, const Action& a, StackEffectFrame frame,
               std::vector<GuardedStackShift>& effects, std::size_t& accepts) {
    struct Step {
      bool leave = false;
      std::uint32_t state = 0;
      std::optional<Action> action;
      StackEffectFrame frame;
    };
    std::vector<StackEffectVisitKey> path;
    absl::flat_hash_set<StackEffectVisitKey> open;
    std::vector<Step> stack;
    stack.push_back({false, s, a, std::move(frame)});
    std::vector<Step> children;
    std::uint64_t visits = 0;
    while (!stack.empty()) {
      Step step = std::move(stack.back());
      stack.pop_back();
      if (step.leave) {
        open.erase(path.back());
        path.pop_back();
        continue;
      }
      if (++visits > max_visits_) return false;
      if (step.frame.pop > max_effect_depth_ || step.frame.pushes.size() > max_effect_depth_) return false;
      const Action& act = *step.action;
      StackEffectVisitKey key{step.state, w, static_cast<std::uint8_t>(act.kind()), step.frame};
      if (!open.insert(key).second) return false;
      path.push_back(std::move(key));
      StackEffectFrame& f = step.frame;
      children.clear();
      auto effect = [&](StackEffectFrame x) {
        effects.push_back(GuardedStackShift{std::move(x.guards), x.pop, {x.pushes.begin(), x.pushes.end()}});
      };
      switch (act.kind()) {
        case Action::kShift: {
          const auto& sh = *act.as<action::Shift>();
          frame_apply(f, sh.target, sh.replace && !table_.forwarded_shifts.contains({step.state, w}));
          effect(std::move(f));
          break;
        }
        case Action::kStackShifts:
          for (const StackShift& x : act.as<action::StackShifts>()->shifts) {
            StackEffectFrame copy = f;
            frame_stack_shift(copy, x);
            effect(std::move(copy));
          }
          break;
        case Action::kGuardedStackShifts:
          for (const GuardedStackShift& g : act.as<action::GuardedStackShifts>()->shifts) {
            StackEffectFrame copy = f;
            const ComposeOutcome c = compose_guarded_shift_with_frame(copy, g);
            if (c == ComposeOutcome::Unsupported) return false;
            if (c == ComposeOutcome::Composed) effect(std::move(copy));
          }
          break;
        case Action::kReduce: {
          const auto& r = *act.as<action::Reduce>();
          std::vector<StackEffectFrame> frames;
          if (r.pop_len < f.pushes.size()) {
            frame_pop(f, r.pop_len);
            if (const GotoTarget* g = table_.goto_[f.pushes.back()].get(r.lhs_nt)) {
              frame_apply(f, g->target, g->replace);
              frames.push_back(std::move(f));
            }
          } else {
            frame_pop(f, r.pop_len);
            const std::uint32_t depth = f.pop;
            for (std::uint32_t c = 0; c < table_.num_states; ++c) {
              const GotoTarget* g = table_.goto_[c].get(r.lhs_nt);
              if (g == nullptr) continue;
              StackEffectFrame copy = f;
              if (!add_guard_to_frame(copy, depth, {c})) continue;
              frame_apply(copy, g->target, g->replace);
              frames.push_back(std::move(copy));
            }
          }
          std::sort(frames.begin(), frames.end());
          frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
          for (StackEffectFrame& x : frames) {
            const std::uint32_t top = x.pushes.back();
            const Action* next = table_.action[top].get(w);
            if (next == nullptr) continue;
            children.push_back({false, top, *next, std::move(x)});
          }
          break;
        }
        case Action::kSplit: {
          const auto& sp = *act.as<action::Split>();
          if (sp.accept) ++accepts;
          if (sp.shift) children.push_back({false, step.state, Action::shift(sp.shift->target, sp.shift->replace), f});
          for (const ReducePair& p : sp.reduces) {
            children.push_back({false, step.state, Action::reduce(p.lhs_nt, p.pop_len), f});
          }
          break;
        }
        case Action::kAccept:
          ++accepts;
          break;
        case Action::kReplaceShifts:
          for (std::uint32_t t : act.as<action::ReplaceShifts>()->list()) {
            StackEffectFrame copy = f;
            frame_apply(copy, t, true);
            effect(std::move(copy));
          }
          break;
        case Action::kSkip:
          effect(std::move(f));
          break;
      }
      stack.push_back({true, 0, std::nullopt, {}});
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
    return true;
  }

  GLRTable& table_;
  std::uint64_t max_states_, max_alts_, max_width_, max_depth_, max_visits_, max_effect_depth_;
  std::uint64_t depth_ = 0, created_ = 0;
  absl::flat_hash_map<Alternatives, std::uint32_t> cache_;
  absl::flat_hash_set<Alternatives> failed_;
};

}  // namespace

void quotient_recognizer_stack_suffixes_except(GLRTable& table, const base::BitSet& excepted,
                                               const Settings& settings) {
  if (settings.recognizer_suffix_quotient_disabled) return;
  SuffixQuotient quotient(table, settings.suffix_quotient);
  const std::uint32_t n = table.num_states;
  bool changed = false;
  std::vector<std::uint32_t> keys;
  for (std::uint32_t i = 0; i < n; ++i) {
    keys.clear();
    for (auto [t, a] : table.action[i]) keys.push_back(t);
    for (std::uint32_t w : keys) {
      if (w != kEndOfInput && excepted.get(w)) continue;
      const Action a = *table.action[i].get(w);
      std::optional<Action> r = quotient.normalize_action(a);
      if (!r || *r == a) continue;
      table.action[i].insert(w, std::move(*r));
      changed = true;
    }
  }
  if (!changed && quotient.created() == 0) return;
  table.extend_advance_rows_from_actions();
  table.validate_structure("recognizer suffix quotient before prune");
  prune_unreachable_states_impl(table, false);
  merge_identical_rows(table, settings);
  table.validate_structure("recognizer suffix quotient after merge");
}

}  // namespace quenlor::glr::optimize
