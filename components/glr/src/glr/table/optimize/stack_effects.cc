// Run-time predecessors of states, the stack-effect search that turns a
// reduction chain into its net effect on the stack, and stack-shift
// predecessor canonicalization.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <map>
#include <set>
#include <span>

#include "glr/table/optimize/unit_inline.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::optimize {
namespace {

// The kept layers of one predecessor build hold about this many states
// (16 MiB) at most, whatever the table: past it no layer is kept.
constexpr std::uint64_t kMaxKeptLayerEntries = std::uint64_t{1} << 22;

void sort_unique_ids(StateList& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

void sort_unique_ids(std::vector<std::uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The moves of every state that the predecessor lists are made of, read off
// the table in one pass: the fixed point sweeps the rows several times, and
// most cells (reductions) move nothing. Per state, in row order: its pushing
// (or replacing) transitions, gotos last; and its stack shifts as (pop,
// pushes), guards left out, which only narrow when a shift applies, so the
// lists over-approximate, which is safe here.
struct StateMoves {
  struct Transition {
    std::uint32_t target;
    bool replace;
  };
  struct Shift {
    std::uint32_t pop;
    std::size_t first, size;  // pushes[first, first + size)
  };
  std::vector<std::size_t> transition_start, shift_start;  // per state, and one past the last
  std::vector<Transition> transitions;
  std::vector<Shift> shifts;
  std::vector<std::uint32_t> pushes;

  // Stack shifts only of states below `with_shifts`.
  StateMoves(const GLRTable& table, std::uint32_t n, std::uint32_t with_shifts) {
    transition_start.reserve(std::size_t{n} + 1);
    shift_start.reserve(std::size_t{n} + 1);
    auto add_shift = [&](std::uint32_t pop, const std::vector<std::uint32_t>& list) {
      shifts.push_back({pop, pushes.size(), list.size()});
      pushes.insert(pushes.end(), list.begin(), list.end());
    };
    for (std::uint32_t p = 0; p < n; ++p) {
      transition_start.push_back(transitions.size());
      shift_start.push_back(shifts.size());
      for (auto it = table.action[p].begin(); it != table.action[p].end(); ++it) {
        const Action& a = *(*it).second;
        if (const auto* shift = a.as<action::Shift>()) {
          transitions.push_back({shift->target, shift->replace});
        } else if (const auto* split = a.as<action::Split>()) {
          if (split->shift) transitions.push_back({split->shift->target, split->shift->replace});
        } else if (p >= with_shifts) {
          continue;
        } else if (const auto* stack = a.as<action::StackShifts>()) {
          for (const StackShift& s : stack->shifts) add_shift(s.pop, s.pushes);
        } else if (const auto* guarded = a.as<action::GuardedStackShifts>()) {
          for (const GuardedStackShift& g : guarded->shifts) add_shift(g.pop, g.pushes);
        } else if (const auto* replacing = a.as<action::ReplaceShifts>()) {
          for (std::uint32_t t : replacing->list()) {
            shifts.push_back({1, pushes.size(), 1});
            pushes.push_back(t);
          }
        }
      }
      for (const auto& [nt, target] : table.goto_[p]) transitions.push_back({target.target, target.replace});
    }
    transition_start.push_back(transitions.size());
    shift_start.push_back(shifts.size());
  }

  std::span<const Transition> transitions_of(std::uint32_t p) const {
    return {transitions.data() + transition_start[p], transitions.data() + transition_start[p + 1]};
  }
  std::span<const Shift> shifts_of(std::uint32_t p) const {
    return {shifts.data() + shift_start[p], shifts.data() + shift_start[p + 1]};
  }
  std::span<const std::uint32_t> pushes_of(const Shift& s) const { return {pushes.data() + s.first, s.size}; }
};

const Action* cell(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  if (state >= table.action.size()) fail_internal_invariant("stack-effect search: state out of range");
  return table.action[state].get(terminal);
}

const GotoTarget* goto_of(const GLRTable& table, std::uint32_t state, std::uint32_t nt) {
  if (state >= table.goto_.size()) fail_internal_invariant("stack-effect search: state out of range");
  return table.goto_[state].get(nt);
}

bool contains_sorted(const std::vector<std::uint32_t>& list, std::uint32_t x) {
  return std::binary_search(list.begin(), list.end(), x);
}

}  // namespace

// ---- predecessors ----

std::vector<StateList> build_runtime_state_predecessors(const GLRTable& table, std::uint32_t num_original,
                                                        const std::vector<StateList>& members, UnitInlineBudget* budget,
                                                        bool keep_layers) {
  const std::uint32_t n = table.num_states;
  if (members.size() < n || table.action.size() < n || table.goto_.size() < n) {
    fail_internal_invariant("runtime state predecessors: state out of range");
  }
  // Entries copied, merged or walked, handed to the budget in batches; once
  // it is spent the lists stand unfinished and the caller rolls back.
  std::uint64_t pending = 0;
  auto spent = [&](std::uint64_t units) {
    pending += units;
    if (budget == nullptr || pending < (1u << 16)) return false;
    const bool over = !budget->charge_work(pending);
    pending = 0;
    return over;
  };
  auto settle = [&] {
    if (budget != nullptr && pending != 0) budget->charge_work(pending);
    pending = 0;
    return budget != nullptr && budget->aborted();
  };
  const StateMoves moves(table, n, std::min(num_original, n));
  std::vector<StateList> preds(n);
  for (std::uint32_t p = 0; p < n; ++p) {
    for (const auto& [target, replace] : moves.transitions_of(p)) {
      if (replace) continue;
      if (target >= n) fail_internal_invariant("runtime state predecessors: target out of range");
      preds[target].insert(preds[target].end(), members[p].begin(), members[p].end());
      pending += 1 + members[p].size();
    }
    if (spent(1)) return preds;
  }
  // Adds the sorted, duplicate-free `below` to the target's list, which is
  // kept sorted and duplicate-free: one merge.
  StateList merged;
  // The clock ticks at every list that grows, and `grown_at` keeps each
  // list's last tick.
  std::uint64_t clock = 0;
  std::vector<std::uint64_t> grown_at(keep_layers ? n : 0, 0);
  auto add = [&](std::uint32_t target, const StateList& below) {
    if (target >= n) fail_internal_invariant("runtime state predecessors: target out of range");
    StateList& list = preds[target];
    pending += 1 + list.size() + below.size();
    if (std::includes(list.begin(), list.end(), below.begin(), below.end())) return false;
    merged.clear();
    std::set_union(list.begin(), list.end(), below.begin(), below.end(), std::back_inserter(merged));
    list.swap(merged);
    if (keep_layers) grown_at[target] = ++clock;
    return true;
  };
  // Stack shifts written by earlier iterations push too: each pushed state
  // lies on the one pushed before it, the first on whatever the pop leaves
  // on top. Leaving them out would drop the contexts of the reductions they
  // replaced, and a later iteration would then inline a cell as if its state
  // could only sit on the remaining predecessors. (The lists are sorted
  // once below.)
  for (std::uint32_t p = 0; p < num_original && p < n; ++p) {
    for (const StateMoves::Shift& shift : moves.shifts_of(p)) {
      const std::span<const std::uint32_t> pushes = moves.pushes_of(shift);
      for (std::size_t i = 1; i < pushes.size(); ++i) {
        if (pushes[i - 1] >= n || pushes[i] >= n) {
          fail_internal_invariant("runtime state predecessors: target out of range");
        }
        const StateList& below = members[pushes[i - 1]];
        preds[pushes[i]].insert(preds[pushes[i]].end(), below.begin(), below.end());
        pending += 1 + below.size();
      }
    }
    if (spent(1)) return preds;
  }
  for (StateList& list : preds) {
    sort_unique_ids(list);
    pending += 1 + list.size();
  }
  if (settle() || num_original == 0) return preds;
  // The least fixed point of monotone set equations, so the order in which
  // the contributions are taken does not change it. A state's many stack
  // shifts share their pop depths and first pushes (one per terminal cell):
  // each (pop, first push) is taken once per sweep, and the states `pop`
  // below p once per depth. A layer is reused after an add only when that
  // add changed nothing (the sweep then repeats), so the last sweep, which
  // changes nothing, checks the equations with every layer fresh.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shifts;  // (pop, first push)
  std::vector<std::pair<std::uint32_t, StateList>> layers;      // pop -> states that far below
  std::vector<std::uint8_t> seen(n, 0);
  // Most lists stop growing after the first sweeps, yet every sweep walks
  // every layer again. A layer is kept with the states whose lists it read
  // and the work it charged: while none of those lists has grown since, a
  // walk would give the same layer and charge the same work, so the kept
  // one stands in for it and the budget sees the same sums.
  struct KeptLayer {
    std::uint64_t at = 0;  // the clock when walked
    std::uint64_t charged = 0;
    std::vector<std::uint32_t> read;
    StateList layer;
  };
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, KeptLayer> kept;  // (p, pop)
  std::uint64_t kept_entries = 0;
  const auto still_stands = [&](const KeptLayer& k) {
    for (std::uint32_t s : k.read) {
      if (grown_at[s] > k.at) return false;
    }
    return true;
  };
  // The states `pop` entries below p (p itself for 0), over-approximated by
  // walking the lists as they stand; the sweeps reach the fixed point.
  const auto walk_layer = [&](std::uint32_t p, std::uint32_t pop, KeptLayer* keep) {
    StateList layer = members[p];
    sort_unique_ids(layer);
    for (std::uint32_t d = 0; d < pop && !layer.empty(); ++d) {
      // The union of the layer's lists, its duplicates dropped by a mark
      // before the one sort.
      StateList next;
      if (keep != nullptr) keep->read.insert(keep->read.end(), layer.begin(), layer.end());
      for (std::uint32_t s : layer) {
        pending += 1 + preds[s].size();
        for (std::uint32_t q : preds[s]) {
          if (q >= seen.size()) seen.resize(std::size_t{q} + 1, 0);
          if (!seen[q]) {
            seen[q] = 1;
            next.push_back(q);
          }
        }
      }
      for (std::uint32_t q : next) seen[q] = 0;
      std::sort(next.begin(), next.end());
      layer = std::move(next);
    }
    return layer;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint32_t p = 0; p < num_original && p < n; ++p) {
      const StateList copy = preds[p];
      for (const auto& [target, replace] : moves.transitions_of(p)) {
        if (replace) changed |= add(target, copy);
      }
      shifts.clear();
      for (const StateMoves::Shift& shift : moves.shifts_of(p)) {
        if (shift.size != 0) shifts.emplace_back(shift.pop, moves.pushes[shift.first]);
      }
      if (shifts.empty()) continue;
      std::sort(shifts.begin(), shifts.end());
      shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());
      layers.clear();
      bool fresh = true;
      for (const auto& [pop, first] : shifts) {
        if (!fresh || layers.empty() || layers.back().first != pop) {
          KeptLayer* keep = nullptr;
          const KeptLayer* reuse = nullptr;
          if (keep_layers && pop > 0) {
            auto [at, inserted] = kept.try_emplace(std::make_pair(p, pop));
            if (!inserted && still_stands(at->second)) {
              reuse = &at->second;
            } else {
              if (!inserted) kept_entries -= at->second.read.size() + at->second.layer.size();
              // Past its bound the memory goes back to walking.
              if (kept_entries > kMaxKeptLayerEntries) {
                kept.erase(at);
              } else {
                keep = &at->second;
                keep->read.clear();
                keep->at = clock;
                keep->charged = pending;
              }
            }
          }
          StateList layer;
          if (reuse != nullptr) {
            pending += reuse->charged;
            layer = reuse->layer;
          } else {
            layer = walk_layer(p, pop, keep);
          }
          if (keep != nullptr) {
            keep->charged = pending - keep->charged;
            keep->layer = layer;
            kept_entries += keep->read.size() + keep->layer.size();
          }
          layers.clear();
          layers.emplace_back(pop, std::move(layer));
          fresh = true;
        }
        if (add(first, layers.back().second)) {
          changed = true;
          fresh = false;
        }
      }
      if (spent(1)) return preds;
    }
  }
  settle();
  return preds;
}

// ---- canonicalization ----

bool goto_row_is_target_compatible_subset(const std::vector<GotoRow>& gotos, std::uint32_t a, std::uint32_t b) {
  if (a >= gotos.size() || b >= gotos.size()) fail_internal_invariant("goto row subset: state out of range");
  if (gotos[a].empty()) return false;
  for (const auto& [nt, target] : gotos[a]) {
    const GotoTarget* other = gotos[b].get(nt);
    if (other == nullptr || *other != target) return false;
  }
  return true;
}

void canonicalize_stack_shift_predecessors_by_goto_superset(const GLRTable& table, std::vector<StackShift>& shifts) {
  for (std::size_t i = 1; i < shifts.size(); ++i) {
    if (shifts[i].pushes.size() <= 1) continue;
    for (std::size_t j = 0; j + 1 < shifts[i].pushes.size(); ++j) {
      for (std::size_t k = 0; k < i; ++k) {
        const StackShift& a = shifts[i];
        const StackShift& b = shifts[k];
        if (a.pop != b.pop || a.pushes.size() != b.pushes.size()) continue;
        bool partner = true;
        for (std::size_t q = 0; q < a.pushes.size() && partner; ++q) partner = q == j || a.pushes[q] == b.pushes[q];
        if (!partner) continue;
        const std::uint32_t c = a.pushes[j];
        const std::uint32_t e = b.pushes[j];
        if (goto_row_is_target_compatible_subset(table.goto_, c, e)) {
          shifts[i].pushes[j] = e;
          break;
        }
        if (goto_row_is_target_compatible_subset(table.goto_, e, c)) {
          shifts[k].pushes[j] = c;
          break;
        }
      }
    }
  }
}

std::optional<Action> stack_shift_action(std::vector<StackShift> shifts) {
  std::sort(shifts.begin(), shifts.end());
  shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());
  if (shifts.empty()) return std::nullopt;
  if (shifts.size() == 1 && shifts[0].pushes.size() == 1 && shifts[0].pop <= 1) {
    return Action::shift(shifts[0].pushes[0], shifts[0].pop == 1);
  }
  return Action::stack_shifts(std::move(shifts));
}

void canonicalize_stack_shift_predecessors_except(GLRTable& table, const base::BitSet& excepted,
                                                  const Settings& settings) {
  if (settings.stack_shift_canonicalization_disabled) return;
  const bool complete_advance = table.advance.size() == table.num_states;
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    std::vector<std::uint32_t> keys;
    for (auto [t, a] : table.action[s]) keys.push_back(t);
    for (std::uint32_t t : keys) {
      if (t != kEndOfInput && excepted.get(t)) continue;
      const Action* a = table.action[s].get(t);
      const auto* shifts = a ? a->as<action::StackShifts>() : nullptr;
      if (shifts == nullptr) continue;
      std::vector<StackShift> list = shifts->shifts;
      canonicalize_stack_shift_predecessors_by_goto_superset(table, list);
      if (std::optional<Action> rewritten = stack_shift_action(std::move(list))) {
        table.action[s].insert(t, std::move(*rewritten));
      } else {
        table.action[s].remove(t);
        if (complete_advance) {
          if (t == kEndOfInput) {
            table.advance[s].clear(table.num_terminals);
          } else if (t < table.num_terminals) {
            table.advance[s].clear(t);
          }
        }
      }
    }
  }
}

// ---- frame operations ----

void frame_pop(StackEffectFrame& frame, std::uint32_t n) {
  if (n <= frame.pushes.size()) {
    frame.pushes.resize(frame.pushes.size() - n);
  } else {
    frame.pop += n - static_cast<std::uint32_t>(frame.pushes.size());
    frame.pushes.clear();
  }
}

void frame_apply(StackEffectFrame& frame, std::uint32_t target, bool replace) {
  if (!replace) {
    frame.pushes.push_back(target);
  } else if (!frame.pushes.empty()) {
    frame.pushes.back() = target;
  } else {
    frame.pop += 1;
    frame.pushes = {target};
  }
}

void frame_stack_shift(StackEffectFrame& frame, const StackShift& shift) {
  frame_pop(frame, shift.pop);
  frame.pushes.insert(frame.pushes.end(), shift.pushes.begin(), shift.pushes.end());
}

bool add_guard_to_frame(StackEffectFrame& frame, std::uint32_t depth, std::vector<std::uint32_t> states) {
  sort_unique_ids(states);
  if (states.empty()) return false;
  for (StackShiftGuard& g : frame.guards) {
    if (g.pop != depth) continue;
    std::erase_if(g.states, [&](std::uint32_t s) { return !contains_sorted(states, s); });
    return !g.states.empty();
  }
  // At most one guard per depth: the new one goes after every shallower one.
  const auto at = std::upper_bound(frame.guards.begin(), frame.guards.end(), depth,
                                   [](std::uint32_t d, const StackShiftGuard& g) { return d < g.pop; });
  frame.guards.insert(at, StackShiftGuard{depth, std::move(states)});
  return true;
}

ComposeOutcome compose_guarded_shift_with_frame(StackEffectFrame& frame, const GuardedStackShift& g) {
  const std::uint32_t length = static_cast<std::uint32_t>(frame.pushes.size());
  std::uint32_t deepest = 0;
  for (const StackShiftGuard& guard : g.guards) {
    if (guard.states.empty()) return ComposeOutcome::Incompatible;
    deepest = std::max(deepest, guard.pop);
    if (guard.pop < length) {
      if (!contains_sorted(guard.states, frame.pushes[length - 1 - guard.pop])) return ComposeOutcome::Incompatible;
    } else if (!add_guard_to_frame(frame, frame.pop + (guard.pop - length), guard.states)) {
      return ComposeOutcome::Incompatible;
    }
  }
  if (!g.guards.empty() && g.pop < deepest) return ComposeOutcome::Unsupported;
  frame_pop(frame, g.pop);
  frame.pushes.insert(frame.pushes.end(), g.pushes.begin(), g.pushes.end());
  return ComposeOutcome::Composed;
}

void normalize_guarded_effects(std::vector<GuardedStackShift>& effects) {
  for (GuardedStackShift& e : effects) {
    for (StackShiftGuard& g : e.guards) sort_unique_ids(g.states);
    std::stable_sort(e.guards.begin(), e.guards.end(),
                     [](const StackShiftGuard& a, const StackShiftGuard& b) { return a.pop < b.pop; });
    e.guards.erase(std::unique(e.guards.begin(), e.guards.end()), e.guards.end());
  }
  std::erase_if(effects, [](const GuardedStackShift& e) { return e.pushes.empty(); });
  std::sort(effects.begin(), effects.end());
  effects.erase(std::unique(effects.begin(), effects.end()), effects.end());
}

namespace {

// The ascending, distinct union of the lists of `layer` into `out`. Layers
// deep in a chain unite thousands of overlapping lists: marked on a bit per
// state and read back in order, they need no sort of every entry.
void union_of_lists(const std::vector<StateList>& lists, std::span<const std::uint32_t> layer,
                    std::vector<std::uint32_t>& out, std::vector<std::uint64_t>& marks) {
  std::size_t entries = 0;
  for (std::uint32_t s : layer) entries += lists[s].size();
  if (entries * 8 < lists.size()) {
    for (std::uint32_t s : layer) out.insert(out.end(), lists[s].begin(), lists[s].end());
    sort_unique_ids(out);
    return;
  }
  marks.assign((lists.size() + 63) / 64, 0);
  std::size_t top = 0;
  for (std::uint32_t s : layer) {
    for (std::uint32_t q : lists[s]) {
      if (q >= lists.size()) {
        // Not a state: left to the sort, which keeps it as it is.
        out.push_back(q);
        continue;
      }
      marks[q / 64] |= std::uint64_t{1} << (q % 64);
      top = std::max<std::size_t>(top, q / 64 + 1);
    }
  }
  std::vector<std::uint32_t> outside;
  outside.swap(out);
  for (std::size_t w = 0; w < top; ++w) {
    for (std::uint64_t bits = marks[w]; bits != 0; bits &= bits - 1) {
      out.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    }
  }
  if (!outside.empty()) {
    sort_unique_ids(outside);
    out.insert(out.end(), outside.begin(), outside.end());
  }
}

}  // namespace

const std::vector<std::uint32_t>* states_at_depth(const std::vector<StateList>& predecessors, std::uint32_t origin,
                                                  std::uint32_t depth, DepthMemo& memo, UnitInlineBudget& budget) {
  const auto key = std::make_pair(origin, depth);
  if (auto it = memo.find(key); it != memo.end()) return it->second ? &*it->second : nullptr;
  // Resume from the deepest layer already known for this origin; the visits
  // of the layers skipped that way are still charged one by one, so the
  // counters come out as if every layer had been walked from the origin.
  std::uint32_t step = 0;
  std::vector<std::uint32_t> layer{origin};
  for (std::uint32_t d = depth - 1; d > 0 && depth > 0; --d) {
    auto it = memo.find(std::make_pair(origin, d));
    if (it == memo.end() || !it->second) continue;
    for (; step < d; ++step) {
      if (!budget.tick()) return nullptr;
    }
    layer = *it->second;
    break;
  }
  std::vector<std::uint32_t> next;
  std::vector<std::uint64_t> marks;
  for (; step < depth; ++step) {
    if (!budget.tick()) return nullptr;
    next.clear();
    for (std::uint32_t s : layer) {
      if (s >= predecessors.size()) return nullptr;
    }
    if (layer.size() == 1) {
      // One list is already ascending and distinct.
      next.assign(predecessors[layer[0]].begin(), predecessors[layer[0]].end());
    } else {
      union_of_lists(predecessors, layer, next, marks);
    }
    layer.swap(next);
    if (layer.empty()) {
      memo[key] = std::nullopt;
      return nullptr;
    }
  }
  auto& stored = memo[key];
  stored = std::move(layer);
  return &*stored;
}

// ---- the search ----

namespace {

struct ReduceOutcome {
  enum Kind : std::uint8_t { Frames, Dead, Abort } kind = Dead;
  std::vector<StackEffectFrame> frames;
  bool origin_dependent = false;
};

ReduceOutcome apply_reduce_to_frame(const GLRTable& table, const std::vector<StateList>& predecessors,
                                    std::uint32_t origin, StackEffectFrame frame, std::uint32_t lhs_nt,
                                    std::uint32_t pop_len, DepthMemo& memo, UnitInlineBudget& budget) {
  ReduceOutcome out;
  auto single = [&](std::uint32_t top, bool dependent) {
    const GotoTarget* g = goto_of(table, top, lhs_nt);
    if (g == nullptr) return ReduceOutcome{};
    frame_apply(frame, g->target, g->replace);
    ReduceOutcome r;
    r.kind = ReduceOutcome::Frames;
    r.frames.push_back(std::move(frame));
    r.origin_dependent = dependent;
    return r;
  };
  if (pop_len < frame.pushes.size()) {
    frame_pop(frame, pop_len);
    return single(frame.pushes.back(), false);
  }
  frame_pop(frame, pop_len);
  const std::uint32_t depth = frame.pop;
  const std::vector<std::uint32_t>* candidates = states_at_depth(predecessors, origin, depth, memo, budget);
  if (candidates == nullptr) {
    out.kind = ReduceOutcome::Abort;
    return out;
  }
  if (candidates->size() == 1) return single((*candidates)[0], true);
  // Candidates grouped by goto (target ascending, plain before replacing);
  // the candidates come ascending, so each group's list is ascending too.
  struct Entry {
    std::uint32_t target;
    bool replace;
    std::uint32_t state;
    auto operator<=>(const Entry&) const = default;
  };
  std::vector<Entry> entries;
  entries.reserve(candidates->size());
  std::size_t missing = 0;
  for (std::uint32_t c : *candidates) {
    const GotoTarget* g = goto_of(table, c, lhs_nt);
    if (g == nullptr) {
      ++missing;
    } else {
      entries.push_back({g->target, g->replace, c});
    }
  }
  if (entries.empty()) return out;
  std::sort(entries.begin(), entries.end());
  std::size_t groups = 1;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    groups += entries[i].target != entries[i - 1].target || entries[i].replace != entries[i - 1].replace;
  }
  const bool guard = missing > 0 || groups > 1;
  std::vector<std::uint32_t> states;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    states.clear();
    while (j < entries.size() && entries[j].target == entries[i].target && entries[j].replace == entries[i].replace) {
      states.push_back(entries[j++].state);
    }
    StackEffectFrame copy = frame;
    if (!guard || add_guard_to_frame(copy, depth, states)) {
      frame_apply(copy, entries[i].target, entries[i].replace);
      out.frames.push_back(std::move(copy));
    }
    i = j;
  }
  if (out.frames.empty()) return out;
  std::sort(out.frames.begin(), out.frames.end());
  out.frames.erase(std::unique(out.frames.begin(), out.frames.end()), out.frames.end());
  out.kind = ReduceOutcome::Frames;
  out.origin_dependent = true;
  return out;
}

GuardedStackShift effect_of(StackEffectFrame frame) {
  return GuardedStackShift{std::move(frame.guards), frame.pop, {frame.pushes.begin(), frame.pushes.end()}};
}

// One pending step of the search: entering a call (with the cell it reads
// first, when it follows a goto) or leaving the innermost open call. A
// table cell's action is borrowed (the table is only read during the
// search); only the parts of a split are built and owned.
struct SearchStep {
  bool leave = false;
  std::uint32_t state = 0;
  const Action* action = nullptr;
  std::optional<Action> owned;
  StackEffectFrame frame;
  std::optional<Cell> read;
};

// The visit keys of the calls still open, innermost last, with a set of
// their positions for the repeat test (keys are hashed once, compared in full).
class VisitPath {
 public:
  // False when an open call has the same key.
  bool enter(StackEffectVisitKey key) {
    const std::size_t hash = absl::HashOf(key);
    keys_.push_back({hash, std::move(key)});
    if (open_.insert(keys_.size() - 1).second) return true;
    keys_.pop_back();
    return false;
  }
  const StackEffectFrame& top_frame() const { return keys_.back().key.frame; }
  void leave() {
    open_.erase(keys_.size() - 1);
    keys_.pop_back();
  }

 private:
  struct Entry {
    std::size_t hash;
    StackEffectVisitKey key;
  };
  struct Hash {
    const std::vector<Entry>* keys;
    std::size_t operator()(std::size_t i) const { return (*keys)[i].hash; }
  };
  struct Eq {
    const std::vector<Entry>* keys;
    bool operator()(std::size_t a, std::size_t b) const {
      return (*keys)[a].hash == (*keys)[b].hash && (*keys)[a].key == (*keys)[b].key;
    }
  };
  std::vector<Entry> keys_;
  absl::flat_hash_set<std::size_t, Hash, Eq> open_{0, Hash{&keys_}, Eq{&keys_}};
};

// A depth-first search on an explicit stack: a chain of reductions can be as
// long as the visit limit allows, which no call stack should have to hold.
// Steps run in the order a recursive search would take them, so visits,
// depth-memo entries and reads come out the same; any call that gives up
// ends the whole search.
//
// A chain that can reach any stack depth (E -> E + E on "+", a chain of
// empty reductions) never repeats a visit key, since every step down adds a
// new depth to the frame. A frame popping or pushing more than
// `max_effect_depth` entries therefore gives up on this cell alone: the
// budget is not charged for it, so the rest of the pass goes on.
std::optional<StackEffectResult> stack_effects_for_action(const GLRTable& table,
                                                          const std::vector<StateList>& predecessors,
                                                          std::uint32_t origin, std::uint32_t terminal,
                                                          std::uint32_t state, const Action& action,
                                                          StackEffectFrame frame, DepthMemo& memo,
                                                          std::vector<ReadRecord>& reads, UnitInlineBudget& budget,
                                                          std::uint32_t max_effect_depth) {
  StackEffectResult result;
  VisitPath path;
  std::vector<SearchStep> stack;
  stack.push_back({false, state, &action, std::nullopt, std::move(frame), std::nullopt});
  std::vector<SearchStep> children;
  while (!stack.empty()) {
    SearchStep step = std::move(stack.back());
    stack.pop_back();
    if (step.leave) {
      path.leave();
      continue;
    }
    if (step.read) reads.push_back({{origin, terminal}, *step.read});
    if (step.frame.pop > max_effect_depth || step.frame.pushes.size() > max_effect_depth) return std::nullopt;
    if (!budget.tick()) return std::nullopt;
    const Action& act = step.owned ? *step.owned : *step.action;
    if (!path.enter({step.state, terminal, static_cast<std::uint8_t>(act.kind()), std::move(step.frame)})) {
      return std::nullopt;
    }
    const StackEffectFrame& f = path.top_frame();
    children.clear();
    switch (act.kind()) {
      case Action::kShift: {
        const auto& s = *act.as<action::Shift>();
        const bool replace = s.replace && !table.forwarded_shifts.contains({step.state, terminal});
        StackEffectFrame copy = f;
        frame_apply(copy, s.target, replace);
        result.effects.push_back(effect_of(std::move(copy)));
        break;
      }
      case Action::kStackShifts:
        for (const StackShift& s : act.as<action::StackShifts>()->shifts) {
          StackEffectFrame copy = f;
          frame_stack_shift(copy, s);
          result.effects.push_back(effect_of(std::move(copy)));
        }
        break;
      case Action::kGuardedStackShifts:
        for (const GuardedStackShift& g : act.as<action::GuardedStackShifts>()->shifts) {
          StackEffectFrame copy = f;
          const ComposeOutcome c = compose_guarded_shift_with_frame(copy, g);
          if (c == ComposeOutcome::Unsupported) return std::nullopt;
          if (c == ComposeOutcome::Composed) result.effects.push_back(effect_of(std::move(copy)));
        }
        break;
      case Action::kReduce: {
        const auto& r = *act.as<action::Reduce>();
        ReduceOutcome reduced = apply_reduce_to_frame(table, predecessors, origin, f, r.lhs_nt, r.pop_len, memo, budget);
        if (reduced.kind == ReduceOutcome::Abort) return std::nullopt;
        if (reduced.kind == ReduceOutcome::Dead) break;
        result.origin_dependent |= reduced.origin_dependent;
        for (StackEffectFrame& next_frame : reduced.frames) {
          const std::uint32_t top = next_frame.pushes.back();
          const Action* next = cell(table, top, terminal);
          if (next == nullptr) continue;
          children.push_back({false, top, next, std::nullopt, std::move(next_frame), Cell{top, terminal}});
        }
        break;
      }
      case Action::kSplit: {
        const auto& s = *act.as<action::Split>();
        if (s.accept) return std::nullopt;
        if (s.shift) {
          children.push_back(
              {false, step.state, nullptr, Action::shift(s.shift->target, s.shift->replace), f, std::nullopt});
        }
        for (const ReducePair& p : s.reduces) {
          children.push_back({false, step.state, nullptr, Action::reduce(p.lhs_nt, p.pop_len), f, std::nullopt});
        }
        break;
      }
      case Action::kAccept:
        return std::nullopt;
      case Action::kReplaceShifts:
        for (std::uint32_t t : act.as<action::ReplaceShifts>()->list()) {
          StackEffectFrame copy = f;
          frame_apply(copy, t, true);
          result.effects.push_back(effect_of(std::move(copy)));
        }
        break;
      case Action::kSkip:
        result.effects.push_back(effect_of(f));
        break;
    }
    stack.push_back({true, 0, nullptr, std::nullopt, {}, std::nullopt});
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  std::sort(result.effects.begin(), result.effects.end());
  result.effects.erase(std::unique(result.effects.begin(), result.effects.end()), result.effects.end());
  return result;
}

}  // namespace

StackInlineAttempt try_inline_action_to_stack_shifts_detailed(const GLRTable& table,
                                                              const std::vector<StateList>& predecessors,
                                                              std::uint32_t origin, std::uint32_t terminal,
                                                              const Action& action, DepthMemo& memo,
                                                              std::vector<ReadRecord>& reads, UnitInlineBudget& budget,
                                                              const StackInlineSettings& settings) {
  const auto* reduce = action.as<action::Reduce>();
  const auto* split = action.as<action::Split>();
  if (!reduce && !(split && !split->accept && !split->reduces.empty())) {
    return {StackInlineOutcome::UnsupportedAction, std::nullopt};
  }
  std::optional<StackEffectResult> found =
      stack_effects_for_action(table, predecessors, origin, terminal, origin, action, StackEffectFrame{}, memo, reads,
                               budget, settings.max_effect_depth);
  if (!found) return {StackInlineOutcome::Aborted, std::nullopt};
  std::vector<GuardedStackShift>& effects = found->effects;
  if (found->origin_dependent && reduce && reduce->pop_len == 1 && !effects.empty() &&
      std::all_of(effects.begin(), effects.end(), [](const GuardedStackShift& e) { return e.pushes.size() == 1; })) {
    return {StackInlineOutcome::TrivialUnitGoto, std::nullopt};
  }
  if (effects.empty()) return {StackInlineOutcome::NoEffects, std::nullopt};
  normalize_guarded_effects(effects);
  if (effects.empty()) return {StackInlineOutcome::Rejected, std::nullopt};
  const bool guarded =
      std::any_of(effects.begin(), effects.end(), [](const GuardedStackShift& e) { return !e.guards.empty(); });
  if (guarded && table.construction == GlrTableConstruction::ExperimentalCoreMerged) {
    return {StackInlineOutcome::Rejected, std::nullopt};
  }
  if (!guarded) {
    std::vector<StackShift> shifts;
    shifts.reserve(effects.size());
    for (GuardedStackShift& e : effects) shifts.push_back({e.pop, std::move(e.pushes)});
    if (settings.canonicalize) canonicalize_stack_shift_predecessors_by_goto_superset(table, shifts);
    std::optional<Action> a = stack_shift_action(std::move(shifts));
    if (!a) return {StackInlineOutcome::Rejected, std::nullopt};
    return {StackInlineOutcome::Inlined, std::move(a)};
  }
  if (settings.max_guarded_effects != 0 && effects.size() > settings.max_guarded_effects) {
    return {StackInlineOutcome::Rejected, std::nullopt};
  }
  return {StackInlineOutcome::Inlined, Action::guarded_stack_shifts(std::move(effects))};
}

bool is_trivial_origin_dependent_one_push(const GLRTable& table, const std::vector<StateList>& predecessors,
                                          std::uint32_t origin, std::uint32_t terminal, const Action& action,
                                          std::vector<ReadRecord>& reads) {
  const auto* reduce = action.as<action::Reduce>();
  if (!reduce || reduce->pop_len != 1) return false;
  if (origin >= predecessors.size()) fail_internal_invariant("trivial one-push test: origin out of range");
  bool any = false;
  for (std::uint32_t p : predecessors[origin]) {
    const GotoTarget* g = goto_of(table, p, reduce->lhs_nt);
    if (g == nullptr) continue;
    const Action* a = cell(table, g->target, terminal);
    if (a == nullptr) continue;
    reads.push_back({{origin, terminal}, {g->target, terminal}});
    const action::Shift* shift = a->as<action::Shift>();
    bool replace_shift = shift && shift->replace;
    if (const auto* split = a->as<action::Split>()) {
      replace_shift = split->shift && split->shift->replace && split->reduces.empty() && !split->accept;
    }
    if (!replace_shift || table.forwarded_shifts.contains({g->target, terminal})) return false;
    any = true;
  }
  return any;
}

}  // namespace quenlor::glr::optimize
