// The vocabulary every state-renumbering pass shares: remapping the targets
// of each action kind and of goto rows through a state map, comparing two
// states' rows exactly or modulo a map, and 64-bit row fingerprints that
// agree with those comparisons (entries combined order-independently, so a
// row's storage order never matters). Fingerprints only pick candidates;
// every merge is confirmed by a full comparison.
#include <algorithm>

#include "glr/table/optimize/optimize.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::optimize {
namespace {

std::uint32_t mapped(const StateMap& map, std::uint32_t s) {
  QUENLOR_INVARIANT(s < map.size(), "state " + std::to_string(s) + " out of range of a state map of " +
                                        std::to_string(map.size()) + " states");
  return map[s];
}

void sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::vector<StackShift> normalized_remapped_stack_shifts(const std::vector<StackShift>& shifts, const StateMap& map) {
  std::vector<StackShift> out = shifts;
  for (StackShift& s : out) {
    for (std::uint32_t& p : s.pushes) p = mapped(map, p);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void combine(std::uint64_t& sum, std::uint64_t& x, std::uint64_t e) {
  sum += e;
  x ^= std::rotl(e, static_cast<int>(e >> 58));
}

bool advance_equal(const base::BitSet* a, const base::BitSet* b) {
  if ((a == nullptr) != (b == nullptr)) return false;
  return a == nullptr || *a == *b;
}

template <typename ActionHash, typename GotoHash>
std::uint64_t fingerprint(const ActionRow& action, const GotoRow& gotos, const base::BitSet* advance,
                          ActionHash&& action_hash, GotoHash&& goto_hash) {
  std::uint64_t sa = 0, xa = 0, sg = 0, xg = 0, na = 0, ng = 0;
  for (auto [t, a] : action) {
    combine(sa, xa, action_hash(mix(0, t), *a));
    ++na;
  }
  for (const auto& [n, g] : gotos) {
    combine(sg, xg, goto_hash(n, g));
    ++ng;
  }
  std::uint64_t h = mix(0, na);
  h = mix(h, sa);
  h = mix(h, xa ^ (na * kPhi));
  h = mix(h, ng);
  h = mix(h, sg);
  h = mix(h, xg ^ (ng * kPhi));
  if (advance != nullptr) {
    h = mix(h, advance->words().size());
    for (std::uint64_t w : advance->words()) h = mix(h, w);
    h = mix(h, advance->len());
  }
  return h;
}

}  // namespace

Action remap_action_targets(const Action& a, const StateMap& map) {
  Action out = a;
  remap_action_targets_in_place(out, map);
  return out;
}

void remap_action_targets_in_place(Action& a, const StateMap& map) {
  switch (a.kind()) {
    case Action::kShift: {
      auto* s = a.as<action::Shift>();
      s->target = mapped(map, s->target);
      return;
    }
    case Action::kStackShifts: {
      auto* s = a.as<action::StackShifts>();
      s->shifts = normalized_remapped_stack_shifts(s->shifts, map);
      return;
    }
    case Action::kGuardedStackShifts:
      for (GuardedStackShift& shift : a.as<action::GuardedStackShifts>()->shifts) {
        for (StackShiftGuard& guard : shift.guards) {
          for (std::uint32_t& x : guard.states) x = mapped(map, x);
          sort_unique(guard.states);
        }
        for (std::uint32_t& p : shift.pushes) p = mapped(map, p);
      }
      return;
    case Action::kSplit: {
      auto* s = a.as<action::Split>();
      if (s->shift) s->shift->target = mapped(map, s->shift->target);
      return;
    }
    case Action::kReplaceShifts: {
      std::vector<std::uint32_t> states = a.as<action::ReplaceShifts>()->list();
      for (std::uint32_t& x : states) x = mapped(map, x);
      sort_unique(states);
      a = Action::replace_shifts(std::move(states));
      return;
    }
    default:
      return;
  }
}

void remap_action_row_targets_in_place(ActionRow& row, const StateMap& map) {
  row.for_each_value_mut([&](Action& a) { remap_action_targets_in_place(a, map); });
}

void remap_goto_row_targets_in_place(GotoRow& row, const StateMap& map) {
  row.for_each_mut([&](std::uint32_t, GotoTarget& g) { g.target = mapped(map, g.target); });
}

bool rows_equal(const ActionRow& action_a, const GotoRow& goto_a, const base::BitSet* advance_a,
                const ActionRow& action_b, const GotoRow& goto_b, const base::BitSet* advance_b) {
  if (!advance_equal(advance_a, advance_b)) return false;
  if (action_a.entry_count() != action_b.entry_count() || goto_a.size() != goto_b.size()) return false;
  for (auto [t, a] : action_a) {
    const Action* b = action_b.get(t);
    if (b == nullptr || !(*a == *b)) return false;
  }
  for (const auto& [n, g] : goto_a) {
    const GotoTarget* other = goto_b.get(n);
    if (other == nullptr || !(*other == g)) return false;
  }
  return true;
}

bool rows_equal_after_remap(const ActionRow& action_a, const GotoRow& goto_a, const base::BitSet* advance_a,
                            const ActionRow& action_b, const GotoRow& goto_b, const base::BitSet* advance_b,
                            const StateMap& map) {
  if (!advance_equal(advance_a, advance_b)) return false;
  if (action_a.entry_count() != action_b.entry_count() || goto_a.size() != goto_b.size()) return false;
  for (auto [t, a] : action_a) {
    const Action* b = action_b.get(t);
    if (b == nullptr || a->kind() != b->kind()) return false;
    switch (a->kind()) {
      case Action::kShift: {
        const auto* x = a->as<action::Shift>();
        const auto* y = b->as<action::Shift>();
        if (x->replace != y->replace || mapped(map, x->target) != mapped(map, y->target)) return false;
        break;
      }
      case Action::kStackShifts: {
        const auto x = normalized_remapped_stack_shifts(a->as<action::StackShifts>()->shifts, map);
        const auto y = normalized_remapped_stack_shifts(b->as<action::StackShifts>()->shifts, map);
        if (x != y) return false;
        break;
      }
      case Action::kGuardedStackShifts:
      case Action::kReplaceShifts:
        if (!(remap_action_targets(*a, map) == remap_action_targets(*b, map))) return false;
        break;
      case Action::kReduce:
        if (!(*a == *b)) return false;
        break;
      case Action::kSplit: {
        const auto* x = a->as<action::Split>();
        const auto* y = b->as<action::Split>();
        if (x->shift.has_value() != y->shift.has_value()) return false;
        if (x->shift && (x->shift->replace != y->shift->replace ||
                         mapped(map, x->shift->target) != mapped(map, y->shift->target))) {
          return false;
        }
        if (x->reduces != y->reduces || x->accept != y->accept) return false;
        break;
      }
      default:
        break;
    }
  }
  for (const auto& [n, g] : goto_a) {
    const GotoTarget* other = goto_b.get(n);
    if (other == nullptr || other->replace != g.replace || mapped(map, other->target) != mapped(map, g.target)) {
      return false;
    }
  }
  return true;
}

std::uint64_t row_fingerprint(const ActionRow& action, const GotoRow& gotos, const base::BitSet* advance) {
  return fingerprint(
      action, gotos, advance, [](std::uint64_t h, const Action& a) { return a.hash(h); },
      [](std::uint32_t n, const GotoTarget& g) { return mix(mix(mix(0, n), g.target), g.replace); });
}

std::uint64_t remapped_row_fingerprint(const ActionRow& action, const GotoRow& gotos, const base::BitSet* advance,
                                       const StateMap& map) {
  auto action_hash = [&](std::uint64_t h, const Action& a) -> std::uint64_t {
    std::uint64_t v = 0;
    switch (a.kind()) {
      case Action::kShift: {
        const auto* s = a.as<action::Shift>();
        v = mix(mix(0, mapped(map, s->target)), s->replace);
        break;
      }
      case Action::kReduce: {
        const auto* r = a.as<action::Reduce>();
        v = mix(mix(mix(0, 1), r->lhs_nt), r->pop_len);
        break;
      }
      case Action::kSplit: {
        const auto* s = a.as<action::Split>();
        v = mix(0, 2);
        if (s->shift) {
          v = mix(mix(mix(v, 1), mapped(map, s->shift->target)), s->shift->replace);
        } else {
          v = mix(v, 0);
        }
        v = mix(v, s->reduces.size());
        for (const ReducePair& r : s->reduces) v = mix(mix(v, r.lhs_nt), r.pop_len);
        v = mix(v, s->accept);
        break;
      }
      case Action::kAccept:
        v = mix(0, 3);
        break;
      case Action::kSkip:
        v = mix(0, 7);
        break;
      case Action::kStackShifts: {
        const auto list = normalized_remapped_stack_shifts(a.as<action::StackShifts>()->shifts, map);
        v = mix(mix(0, 4), list.size());
        for (const StackShift& s : list) {
          v = mix(mix(v, s.pop), s.pushes.size());
          for (std::uint32_t p : s.pushes) v = mix(v, p);
        }
        break;
      }
      default:
        v = remap_action_targets(a, map).hash(0);
        break;
    }
    return mix(h, v);
  };
  auto goto_hash = [&](std::uint32_t n, const GotoTarget& g) {
    return mix(mix(mix(0, n), mapped(map, g.target)), g.replace);
  };
  return fingerprint(action, gotos, advance, action_hash, goto_hash);
}

}  // namespace quenlor::glr::optimize
