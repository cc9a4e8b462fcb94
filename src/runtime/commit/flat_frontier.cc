// Flat stacks, the flat-frontier scratch and its pools, and the two commits
// that run on them: the flat-frontier commit and the direct-linear in-place
// commit; see flat_frontier.h and commit.h.
#include "runtime/commit/flat_frontier.h"

#include <algorithm>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/commit/commit.h"
#include "runtime/commit/record_states.h"
#include "runtime/commit/tokenizer_scan.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

// ---- Scratch.

bool FlatActionScratch::push(absl::InlinedVector<FlatStack, kStacks>& list, FlatStack stack) {
  if (std::find(list.begin(), list.end(), stack) != list.end()) return true;
  if (list.size() >= std::max(kStacks, list.capacity())) return false;
  list.push_back(std::move(stack));
  return true;
}

FlatFrontierScratch FlatFrontierScratch::with_reservation_policy(std::size_t spare_count,
                                                                 std::size_t branch_stack_capacity) {
  FlatFrontierScratch out;
  out.spare_gss.reserve(kPool);
  out.retired_gss.reserve(kPool);
  // Each spare owns its segment and run: spares built as one shared
  // hash-consed stack would each allocate on first use.
  const std::uint32_t bottom[1] = {0};
  for (std::size_t i = 0; i < std::min(spare_count, kPool); ++i) {
    out.spare_gss.push_back(glr::new_rewritable_single_stack(std::span<const std::uint32_t>(bottom),
                                                             glr::DisallowAlternatives()));
  }
  out.branches.resize(kBranches);
  for (FlatBranch& branch : out.branches) branch.stack.reserve(branch_stack_capacity);
  return out;
}

bool is_recyclable_gss(const ParserGss& graph) {
  const std::uint32_t one[1] = {0};
  return glr::can_replace_single_path_state_in_place(graph, std::span<const std::uint32_t>(one));
}

void FlatFrontierScratch::reclaim_retired_gss() {
  if (retired_gss.empty() || spare_gss.size() >= kPool) return;
  std::size_t kept = 0;
  for (ParserGss& graph : retired_gss) {
    if (spare_gss.size() < kPool && is_recyclable_gss(graph)) {
      spare_gss.push_back(std::move(graph));
    } else {
      retired_gss[kept++] = std::move(graph);
    }
  }
  retired_gss.resize(kept);
}

void FlatFrontierScratch::recycle(ParserGss graph) {
  if (is_recyclable_gss(graph)) {
    spare_gss.push_back(std::move(graph));
  } else {
    retired_gss.push_back(std::move(graph));
  }
}

bool FlatFrontierScratch::enqueue(std::uint64_t position, std::uint32_t tokenizer_state,
                                  std::span<const std::uint32_t> stack, glr::DisallowAlternatives acc) {
  for (std::size_t i = 0; i < branch_count; ++i) {
    FlatBranch& b = branches[i];
    if (b.position != position || b.tokenizer_state != tokenizer_state ||
        !std::equal(b.stack.begin(), b.stack.end(), stack.begin(), stack.end())) {
      continue;
    }
    if (!b.acc.subsumes(acc)) b.acc = b.acc.merge(acc);
    return true;
  }
  if (branch_count == kBranches) return false;
  FlatBranch& b = branches[branch_count];
  if (b.stack.capacity() < stack.size()) return false;
  b.stack.assign(stack.begin(), stack.end());
  b.acc = std::move(acc);
  b.position = position;
  b.tokenizer_state = tokenizer_state;
  b.processed = false;
  b.acc_advanced = false;
  ++branch_count;
  return true;
}

void FlatFrontierScratch::cache_continuation_decision(std::uint64_t position, std::uint32_t tokenizer_state,
                                                      std::uint32_t next_tokenizer_state, bool may_advance) {
  if (decision_count == kDecisions) return;
  continuation_decisions[decision_count++] = {position, tokenizer_state, next_tokenizer_state, may_advance};
}

const ContinuationDecision* FlatFrontierScratch::find_continuation_decision(std::uint64_t position,
                                                                            std::uint32_t tokenizer_state,
                                                                            std::uint32_t next_tokenizer_state) const {
  for (std::size_t i = 0; i < decision_count; ++i) {
    const ContinuationDecision& d = continuation_decisions[i];
    if (d.position == position && d.tokenizer_state == tokenizer_state && d.next_tokenizer_state == next_tokenizer_state) {
      return &d;
    }
  }
  return nullptr;
}

void FlatFrontierScratch::reset_frontier() {
  branch_count = 0;
  decision_count = 0;
  actions.pending_stacks.clear();
  actions.complete_stacks.clear();
}

}  // namespace quenlor::runtime

namespace quenlor::runtime::commit {
namespace {

// Flat stacks stay within the graph's depth limit too, so that a stack
// that would pass it is left to the graph, which reports it.
std::size_t flat_capacity() {
  return static_cast<std::size_t>(std::min<std::uint64_t>(kFlatStackStates, glr::gss_max_stack_depth()));
}

bool is_many(const glr::DisallowAlternatives& acc) {
  return std::any_of(acc.records().begin(), acc.records().end(), [](const glr::TerminalsDisallowed& r) {
    return r.kind() == glr::TerminalsDisallowed::Kind::Many;
  });
}

// Removes the top `pop` states and pushes `pushes`; No when the stack is too
// short, Unknown past the flat bound.
FlatOutcome pop_push(FlatStack& stack, std::size_t pop, std::span<const std::uint32_t> pushes) {
  if (pop > stack.size()) return FlatOutcome::No;
  if (stack.size() - pop + pushes.size() > flat_capacity()) return FlatOutcome::Unknown;
  stack.resize(stack.size() - pop);
  stack.insert(stack.end(), pushes.begin(), pushes.end());
  return FlatOutcome::Yes;
}

bool guards_hold(const FlatStack& stack, const glr::GuardedStackShift& shift) {
  for (const glr::StackShiftGuard& guard : shift.guards) {
    if (guard.pop >= stack.size()) return false;
    const std::uint32_t v = stack[stack.size() - 1 - guard.pop];
    if (!std::binary_search(guard.states.begin(), guard.states.end(), v)) return false;
  }
  return true;
}

}  // namespace

FlatOutcome apply_flat_shift(FlatStack& stack, std::uint32_t state, bool replace) {
  if (replace) {
    if (stack.empty()) return FlatOutcome::Unknown;
    stack.back() = state;
    return FlatOutcome::Yes;
  }
  if (stack.size() >= flat_capacity()) return FlatOutcome::Unknown;
  stack.push_back(state);
  return FlatOutcome::Yes;
}

FlatOutcome apply_flat_reduce(const Constraint& constraint, FlatStack& stack, std::uint32_t lhs,
                              std::uint32_t pop_len) {
  if (stack.size() <= pop_len) return FlatOutcome::No;
  stack.resize(stack.size() - pop_len);
  const glr::GLRTable& table = lr_table(constraint);
  if (stack.back() >= table.goto_.size()) return FlatOutcome::Unknown;
  const glr::GotoTarget* target = table.goto_[stack.back()].get(lhs);
  if (target == nullptr) return FlatOutcome::Unknown;
  return apply_flat_shift(stack, target->target, target->replace);
}

FlatOutcome apply_flat_stack_effect(FlatStack& stack, std::uint32_t pop, std::span<const std::uint32_t> pushes) {
  return pop_push(stack, pop, pushes);
}

FlatOutcome apply_terminal_to_flat_stacks(const Constraint& constraint, std::uint32_t terminal,
                                          std::span<const std::uint32_t> stack, FlatActionScratch& scratch) {
  constexpr std::size_t kActions = 256;
  if (stack.empty() || stack.size() > kFlatStackStates) return FlatOutcome::Unknown;
  const glr::GLRTable& table = lr_table(constraint);
  scratch.pending_stacks.clear();
  scratch.complete_stacks.clear();
  scratch.pending_stacks.emplace_back(stack.begin(), stack.end());
  std::size_t actions = 0;
  // Applies `outcome`'s stack to a list: No drops it, Unknown or a full list
  // stops everything.
  const auto place = [](FlatOutcome outcome, FlatStack s, bool pending, FlatActionScratch& into) {
    if (outcome == FlatOutcome::No) return true;
    if (outcome == FlatOutcome::Unknown) return false;
    return pending ? into.push_pending(std::move(s)) : into.push_complete(std::move(s));
  };
  while (!scratch.pending_stacks.empty()) {
    FlatStack current = std::move(scratch.pending_stacks.back());
    scratch.pending_stacks.pop_back();
    if (actions == kActions) return FlatOutcome::Unknown;
    if (current.empty()) return FlatOutcome::Unknown;
    const std::uint32_t top = current.back();
    if (top >= table.action.size()) return FlatOutcome::Unknown;
    const glr::Action* action = table.action[top].get(terminal);
    if (action == nullptr) return FlatOutcome::Unknown;
    ++actions;
    bool ok = true;
    if (const auto* shift = action->as<glr::action::Shift>()) {
      const FlatOutcome r = apply_flat_shift(current, shift->target, shift->replace);
      ok = place(r, std::move(current), false, scratch);
    } else if (const auto* shifts = action->as<glr::action::StackShifts>()) {
      for (const glr::StackShift& s : shifts->shifts) {
        FlatStack copy = current;
        const FlatOutcome r = pop_push(copy, s.pop, s.pushes);
        if (!(ok = place(r, std::move(copy), false, scratch))) break;
      }
    } else if (const auto* guarded = action->as<glr::action::GuardedStackShifts>()) {
      for (const glr::GuardedStackShift& s : guarded->shifts) {
        if (!guards_hold(current, s)) continue;
        FlatStack copy = current;
        const FlatOutcome r = pop_push(copy, s.pop, s.pushes);
        if (!(ok = place(r, std::move(copy), false, scratch))) break;
      }
    } else if (const auto* reduce = action->as<glr::action::Reduce>()) {
      const FlatOutcome r = apply_flat_reduce(constraint, current, reduce->lhs_nt, reduce->pop_len);
      ok = place(r, std::move(current), true, scratch);
    } else if (const auto* split = action->as<glr::action::Split>()) {
      if (split->accept) return FlatOutcome::Unknown;
      if (split->shift.has_value()) {
        FlatStack copy = current;
        const FlatOutcome r = apply_flat_shift(copy, split->shift->target, split->shift->replace);
        ok = place(r, std::move(copy), false, scratch);
      }
      for (std::size_t i = 0; ok && i < split->reduces.size(); ++i) {
        FlatStack copy = current;
        const FlatOutcome r = apply_flat_reduce(constraint, copy, split->reduces[i].lhs_nt, split->reduces[i].pop_len);
        ok = place(r, std::move(copy), true, scratch);
      }
    } else if (const auto* replace = action->as<glr::action::ReplaceShifts>()) {
      for (const std::uint32_t s : replace->list()) {
        FlatStack copy = current;
        const std::uint32_t push[1] = {s};
        const FlatOutcome r = pop_push(copy, 1, push);
        if (!(ok = place(r, std::move(copy), false, scratch))) break;
      }
    } else if (action->as<glr::action::Skip>() != nullptr) {
      ok = place(FlatOutcome::Yes, std::move(current), false, scratch);
    } else {
      return FlatOutcome::Unknown;  // Accept
    }
    if (!ok) return FlatOutcome::Unknown;
  }
  return scratch.complete_stacks.empty() ? FlatOutcome::No : FlatOutcome::Yes;
}

FlatOutcome flat_stack_may_advance_on_any(const Constraint& constraint, std::span<const std::uint32_t> stack,
                                          const base::BitSet& terminals, FlatActionScratch& scratch) {
  if (stack.empty()) return FlatOutcome::Unknown;
  if (runtime_future_contains_ignore(constraint, terminals)) return FlatOutcome::Yes;
  const glr::GLRTable& table = lr_table(constraint);
  if (table.admission_policy == glr::AdmissionPolicy::RowPresenceExact) {
    return constraint.parser_advance_row_intersects(stack.back(), terminals) ? FlatOutcome::Yes : FlatOutcome::No;
  }
  bool unknown = false;
  for (const std::uint64_t x : terminals.iter_ones()) {
    const FlatOutcome r = apply_terminal_to_flat_stacks(constraint, static_cast<std::uint32_t>(x), stack, scratch);
    if (r == FlatOutcome::Yes) return r;
    unknown = unknown || r == FlatOutcome::Unknown;
  }
  return unknown ? FlatOutcome::Unknown : FlatOutcome::No;
}

FlatOutcome flat_frontier_group_may_advance_on_any(const Constraint& constraint, std::span<const FlatBranch> branches,
                                                   std::uint64_t position, std::uint32_t tokenizer_state,
                                                   const base::BitSet& terminals, FlatActionScratch& scratch) {
  bool unknown = false;
  for (const FlatBranch& b : branches) {
    if (b.position != position || b.tokenizer_state != tokenizer_state) continue;
    const FlatOutcome r = flat_stack_may_advance_on_any(constraint, b.stack, terminals, scratch);
    if (r == FlatOutcome::Yes) return r;
    unknown = unknown || r == FlatOutcome::Unknown;
  }
  return unknown ? FlatOutcome::Unknown : FlatOutcome::No;
}

// ---- Write-backs.

namespace {

bool strictly_increasing(std::span<const std::uint32_t> keys) {
  return std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end();
}

std::pair<std::size_t, std::size_t> recyclable_split(const ParserStateMap& map) {
  std::size_t r = 0;
  for (const auto& entry : map) r += is_recyclable_gss(entry.second) ? 1 : 0;
  return {r, map.size() - r};
}

// The last spare that can hold a stack of `len` states, searched from the
// end of the pool.
std::optional<std::size_t> find_spare(const FlatFrontierScratch& scratch, std::span<const std::uint32_t> stack) {
  for (std::size_t i = scratch.spare_gss.size(); i-- > 0;) {
    if (glr::can_replace_single_path_state_in_place(scratch.spare_gss[i], stack)) return i;
  }
  return std::nullopt;
}

ParserGss swap_remove(std::vector<ParserGss>& pool, std::size_t i) {
  std::swap(pool[i], pool.back());
  ParserGss out = std::move(pool.back());
  pool.pop_back();
  return out;
}

void install_entries(FlatFrontierScratch& scratch, ParserStateMap& map, ParserStateMap::Entries entries) {
  ParserStateMap::Entries old = map.take_entries();
  for (auto& [key, graph] : entries) map.push_back_unordered(key, std::move(graph));
  scratch.recycle_old_entries(old);
}

}  // namespace

bool replace_state_with_uniform_stack_keys(FlatFrontierScratch& scratch, ParserStateMap& map,
                                           std::span<const std::uint32_t> keys, std::span<const std::uint32_t> stack,
                                           const glr::DisallowAlternatives& acc) {
  constexpr std::size_t kPool = FlatFrontierScratch::kPool;
  if (keys.empty() || keys.size() > 64 || !strictly_increasing(keys) || scratch.spare_gss.size() < keys.size()) {
    return false;
  }
  const auto [r, x] = recyclable_split(map);
  if (scratch.spare_gss.size() - keys.size() + r > kPool || scratch.retired_gss.size() + x > kPool) return false;
  ParserStateMap::Entries entries;
  for (const std::uint32_t key : keys) {
    const std::optional<std::size_t> i = find_spare(scratch, stack);
    if (!i.has_value()) {
      for (auto& entry : entries) scratch.spare_gss.push_back(std::move(entry.second));
      return false;
    }
    entries.emplace_back(key, swap_remove(scratch.spare_gss, *i));
  }
  for (auto& entry : entries) {
    QUENLOR_INVARIANT(glr::try_replace_single_path_state_in_place(entry.second, stack, acc),
                      "uniform spare was validated before mutation");
  }
  install_entries(scratch, map, std::move(entries));
  return true;
}

bool replace_state_with_shared_uniform_stack_keys(FlatFrontierScratch& scratch, ParserStateMap& map,
                                                  std::span<const std::uint32_t> keys,
                                                  std::span<const std::uint32_t> stack,
                                                  const glr::DisallowAlternatives& acc) {
  constexpr std::size_t kPool = FlatFrontierScratch::kPool;
  if (keys.empty() || !strictly_increasing(keys)) return false;
  const auto [r, x] = recyclable_split(map);
  const std::size_t spares = scratch.spare_gss.size();
  if (spares + r - (spares > 0 ? 1 : 0) > kPool || x + scratch.retired_gss.size() > kPool) return false;
  scratch.reclaim_retired_gss();
  const std::optional<std::size_t> i = find_spare(scratch, stack);
  if (!i.has_value()) return false;
  ParserGss shared = swap_remove(scratch.spare_gss, *i);
  if (!glr::try_replace_single_path_state_in_place(shared, stack, acc)) {
    scratch.spare_gss.push_back(std::move(shared));
    return false;
  }
  ParserStateMap::Entries entries;
  for (const std::uint32_t key : keys) entries.emplace_back(key, shared);
  install_entries(scratch, map, std::move(entries));
  return true;
}


// ---- The flat-frontier commit.

namespace {

constexpr std::size_t kFlatMatches = 16;

// Prints the decline line to `lines` and declines.
InPlaceScan flat_decline(diag::Sink lines, const char* reason) {
  lines.line("[quenlor/debug][commit_path] flat_frontier_decline reason=%s", reason);
  return InPlaceScan{InPlaceScan::Kind::Declined, reason};
}

// Every record with (e, x) for each end state e whose lexer can still
// complete x; none when a record would leave the inline forms.
std::optional<glr::DisallowAlternatives> with_future_disallow(const Constraint& constraint,
                                                              const glr::DisallowAlternatives& acc,
                                                              std::span<const std::uint32_t> end_states,
                                                              std::uint32_t x) {
  bool inline_only = true;
  std::optional<glr::DisallowAlternatives> out = acc.map_records([&](const glr::TerminalsDisallowed& record) {
    std::optional<glr::TerminalsDisallowed> next = record;
    for (const std::uint32_t e : end_states) {
      if (!next.has_value() || !constraint.tokenizer->state_futures(e).contains(x)) continue;
      next = next->try_with_insert_inline(record_state(constraint, e, x), x);
    }
    inline_only = inline_only && next.has_value();
    return next;
  });
  if (!inline_only) return std::nullopt;
  return out;
}

}  // namespace

InPlaceScan flat_frontier_scan(const Constraint& constraint, const ParserStateMap& map,
                               std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  using Kind = InPlaceScan::Kind;
  const std::size_t n = bytes.size();
  const diag::Sink lines = buffers.path_lines;
  if (map.size() > FlatFrontierScratch::kBranches) return InPlaceScan{};
  FlatFrontierScratch& scratch = buffers.flat_scratch(constraint);
  scratch.reclaim_retired_gss();
  if (map.empty()) return flat_decline(lines, "input-shape");
  scratch.reset_frontier();
  std::vector<std::uint32_t>& buffer = buffers.flat_stack_buffer;
  for (const auto& [state, graph] : map) {
    if (!graph.copy_single_path_stack_into(buffer)) return flat_decline(lines, "input-not-single-path");
    std::optional<glr::DisallowAlternatives> acc = graph.single_path_acc();
    if (!acc.has_value()) return flat_decline(lines, "missing-single-acc");
    if (!scratch.enqueue(0, state, buffer, std::move(*acc))) return flat_decline(lines, "initial-enqueue");
  }
  const std::uint32_t reset = initial_tokenizer_state(constraint);
  ReusableTokenizerExecScratch& scan = buffers.scan_a;
  std::vector<FlatBranch>& branches = scratch.branches;
  for (std::uint64_t p = 0; p < n; ++p) {
    for (std::size_t i = 0; i < scratch.branch_count; ++i) {
      if (branches[i].processed || branches[i].position != p) continue;
      const std::uint32_t from = branches[i].tokenizer_state;
      if (branches[i].stack.size() > buffer.capacity()) return flat_decline(lines, "copy-capacity");
      buffer.assign(branches[i].stack.begin(), branches[i].stack.end());
      branches[i].processed = true;
      if (!execute_tokenizer_reusable(constraint, bytes.subspan(p), from, scan) || scan.matches.size() > kFlatMatches) {
        return flat_decline(lines, "tokenizer-scratch-or-matches");
      }
      if (buffer.empty()) return InPlaceScan{};
      if (p == 0 && !branches[i].acc_advanced) {
        const CachedScan cached{from, scan.states, scan.matches};
        for (std::size_t j = 0; j < scratch.branch_count; ++j) {
          FlatBranch& other = branches[j];
          if (other.position != 0 || other.tokenizer_state != from || other.acc_advanced) continue;
          if (is_many(other.acc)) return flat_decline(lines, "prune-acc-promotion");
          std::optional<glr::DisallowAlternatives> next = other.acc.map_records([&](const glr::TerminalsDisallowed& r) {
            return advance_terminals_disallowed_over_bytes(constraint, r, bytes, cached);
          });
          other.acc_advanced = true;
          if (!next.has_value()) {
            other.position = FlatBranch::kRemoved;
            other.processed = true;
            continue;
          }
          if (is_many(*next)) return flat_decline(lines, "prune-acc-promotion");
          other.acc = std::move(*next);
        }
        if (branches[i].position == FlatBranch::kRemoved) continue;
      }
      const glr::DisallowAlternatives acc = branches[i].acc;
      std::optional<ActionableTerminals> actionable = ActionableTerminals{ActionableTerminals::Form::SingleState, {}};
      actionable->states.push_back(buffer.back());
      for (const NormalizedMatch& m :
           collect_unique_actionable_matches(constraint, actionable, constraint.ignore_terminal, scan.matches)) {
        if (m.width == 0 || p + m.width > n) return flat_decline(lines, "invalid-match-width");
        if (m.is_ignore) {
          if (!scratch.enqueue(p + m.width, reset, buffer, acc)) return flat_decline(lines, "ignored-enqueue");
          continue;
        }
        const FlatOutcome r = apply_terminal_to_flat_stacks(constraint, m.terminal, buffer, scratch.actions);
        if (r == FlatOutcome::Unknown) return flat_decline(lines, "parser-action-capacity");
        if (r == FlatOutcome::No) continue;
        std::optional<glr::DisallowAlternatives> advanced = with_future_disallow(constraint, acc, scan.states, m.terminal);
        if (!advanced.has_value()) return InPlaceScan{};
        for (const FlatStack& s : scratch.actions.complete_stacks) {
          if (!scratch.enqueue(p + m.width, reset, s, *advanced)) return flat_decline(lines, "advanced-enqueue");
        }
      }
      for (std::size_t k = 0; k < scan.states.size(); ++k) {
        const std::uint32_t e = scan.states[k];
        if (e == reset) {
          if (!scratch.enqueue(n, reset, buffer, acc)) return flat_decline(lines, "continuation-enqueue");
          continue;
        }
        const base::BitSet& futures = constraint.tokenizer->state_futures(e);
        std::size_t group = 0;
        std::size_t only = 0;
        for (std::size_t j = 0; j < scratch.branch_count; ++j) {
          if (branches[j].position == p && branches[j].tokenizer_state == from) {
            ++group;
            only = j;
          }
        }
        FlatOutcome may = FlatOutcome::No;
        if (group == 0) return flat_decline(lines, "missing-continuation-group");
        if (group == 1) {
          may = flat_stack_may_advance_on_any(constraint, branches[only].stack, futures, scratch.actions);
        } else if (const ContinuationDecision* d = scratch.find_continuation_decision(p, from, e)) {
          may = d->may_advance ? FlatOutcome::Yes : FlatOutcome::No;
        } else {
          if (p == 0) {
            for (std::size_t j = 0; j < scratch.branch_count; ++j) {
              if (branches[j].position == 0 && branches[j].tokenizer_state == from && !branches[j].acc.is_unguarded()) {
                return flat_decline(lines, "initial-continuation-group-needs-pruning");
              }
            }
          }
          may = flat_frontier_group_may_advance_on_any(
              constraint, std::span(branches).first(scratch.branch_count), p, from, futures, scratch.actions);
          if (may != FlatOutcome::Unknown) scratch.cache_continuation_decision(p, from, e, may == FlatOutcome::Yes);
        }
        if (may == FlatOutcome::Unknown) return flat_decline(lines, "continuation-admission-ambiguous");
        if (may == FlatOutcome::Yes && !scratch.enqueue(n, e, buffer, acc)) {
          return flat_decline(lines, "continuation-enqueue");
        }
      }
    }
  }
  const bool any = std::any_of(branches.begin(), branches.begin() + scratch.branch_count,
                               [&](const FlatBranch& b) { return b.position == n; });
  return InPlaceScan{any ? Kind::Final : Kind::Rejected, nullptr};
}

// Whether some spare or recyclable graph of the map can be rewritten at all.
bool write_back_possible(const FlatFrontierScratch& scratch, const ParserStateMap& map) {
  return !scratch.spare_gss.empty() ||
         std::any_of(map.begin(), map.end(), [](const auto& entry) { return is_recyclable_gss(entry.second); });
}

PathOutcome try_commit_flat_frontier_in_place(const Constraint& constraint, ParserStateMap& map,
                                              std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  const diag::Sink lines = buffers.path_lines;
  // Without a graph to write into, the walk would only be thrown away.
  if (!map.empty() && map.size() <= FlatFrontierScratch::kBranches &&
      !write_back_possible(buffers.flat_scratch(constraint), map)) {
    (void)flat_decline(lines, "gss-pool-shared-or-shape");
    return PathOutcome::Declined;
  }
  const InPlaceScan scan = flat_frontier_scan(constraint, map, bytes, buffers);
  if (scan.kind == InPlaceScan::Kind::Declined) return PathOutcome::Declined;
  if (scan.kind == InPlaceScan::Kind::Rejected) return PathOutcome::Rejected;
  FlatFrontierScratch& scratch = buffers.flat_scratch(constraint);
  const std::uint64_t n = bytes.size();
  absl::InlinedVector<std::uint32_t, FlatFrontierScratch::kBranches> finals;
  for (std::uint32_t i = 0; i < scratch.branch_count; ++i) {
    if (scratch.branches[i].position == n) finals.push_back(i);
  }
  const auto& branches = scratch.branches;
  std::sort(finals.begin(), finals.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (branches[a].tokenizer_state != branches[b].tokenizer_state) {
      return branches[a].tokenizer_state < branches[b].tokenizer_state;
    }
    return branches[a].stack < branches[b].stack;
  });
  // Candidates: the spares, then the map's recyclable graphs. Spares are
  // tried from the end of the pool, where graphs come back: their runs have
  // been rewritten before and take the new stack without allocating.
  const std::size_t k = finals.size();
  const std::size_t s = scratch.spare_gss.size();
  const auto [r, x] = recyclable_split(map);
  if (s + r < k || s + r - k > FlatFrontierScratch::kPool || x + scratch.retired_gss.size() > FlatFrontierScratch::kPool) {
    (void)flat_decline(lines, "gss-pool-capacity");
    return PathOutcome::Declined;
  }
  constexpr std::size_t kCandidates = FlatFrontierScratch::kPool + FlatFrontierScratch::kBranches;
  absl::InlinedVector<const ParserGss*, kCandidates> candidates;
  for (const ParserGss& spare : scratch.spare_gss) candidates.push_back(&spare);
  for (const auto& entry : map) {
    if (is_recyclable_gss(entry.second)) candidates.push_back(&entry.second);
  }
  absl::InlinedVector<std::uint32_t, FlatFrontierScratch::kBranches> by_length(finals.begin(), finals.end());
  // Longest first, ties in sorted order; std::sort, since a stable sort
  // takes a heap buffer.
  std::sort(by_length.begin(), by_length.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::size_t la = branches[a].stack.size();
    const std::size_t lb = branches[b].stack.size();
    if (la != lb) return la > lb;
    return std::find(finals.begin(), finals.end(), a) < std::find(finals.begin(), finals.end(), b);
  });
  absl::InlinedVector<bool, kCandidates> taken(candidates.size(), false);
  absl::InlinedVector<std::int32_t, FlatFrontierScratch::kBranches> assigned(scratch.branch_count, -1);
  const auto candidate_at = [&](std::size_t i) { return i < s ? s - 1 - i : i; };
  for (const std::uint32_t b : by_length) {
    std::size_t i = 0;
    while (i < candidates.size() &&
           (taken[candidate_at(i)] ||
            !glr::can_replace_single_path_state_in_place(*candidates[candidate_at(i)], std::span(branches[b].stack)))) {
      ++i;
    }
    const std::size_t c = candidate_at(i);
    if (i == candidates.size()) {
      (void)flat_decline(lines, "gss-pool-shared-or-shape");
      return PathOutcome::Declined;
    }
    taken[c] = true;
    assigned[b] = static_cast<std::int32_t>(c);
  }
  // Mutation: nothing above changed the map or the pools.
  ParserStateMap::Entries old = map.take_entries();
  absl::InlinedVector<std::optional<ParserGss>, kCandidates> slots;
  for (ParserGss& spare : scratch.spare_gss) slots.emplace_back(std::move(spare));
  scratch.spare_gss.clear();
  for (auto& entry : old) {
    if (is_recyclable_gss(entry.second)) {
      slots.emplace_back(std::move(entry.second));
    } else {
      scratch.retired_gss.push_back(std::move(entry.second));
    }
  }
  for (const std::uint32_t b : finals) {
    std::optional<ParserGss>& slot = slots[static_cast<std::size_t>(assigned[b])];
    QUENLOR_INVARIANT(slot.has_value(), "prevalidated flat-frontier GSS assignment must remain available");
    QUENLOR_INVARIANT(glr::try_replace_single_path_state_in_place(*slot, std::span(branches[b].stack), branches[b].acc),
                      "flat-frontier spare was validated before mutation");
    map.push_back_unordered(branches[b].tokenizer_state, std::move(*slot));
    slot.reset();
  }
  for (std::optional<ParserGss>& slot : slots) {
    if (slot.has_value()) scratch.spare_gss.push_back(std::move(*slot));
  }
  return PathOutcome::Committed;
}

// ---- The direct-linear in-place commit.

namespace {

std::string flat_list(std::span<const std::uint32_t> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

}  // namespace

InPlaceScan direct_linear_in_place_scan(const Constraint& constraint, const ParserStateMap& map,
                                        std::span<const std::uint8_t> bytes, CommitBuffers& buffers,
                                        FlatStack& stack, absl::InlinedVector<std::uint32_t, 64>& keys) {
  using Kind = InPlaceScan::Kind;
  const std::size_t n = bytes.size();
  const diag::Sink lines = buffers.path_lines;
  const bool debug = lines.on();
  FlatFrontierScratch& scratch = buffers.flat_scratch(constraint);
  const auto& [t0, graph] = *map.begin();
  const std::optional<glr::DisallowAlternatives> acc = graph.single_path_acc();
  if (!acc.has_value() || !acc->is_unguarded()) return InPlaceScan{};
  std::vector<std::uint32_t>& path = buffers.path_buffer;
  if (!graph.copy_single_path_stack_into(path) || path.size() > kFlatStackStates) return InPlaceScan{};
  stack.assign(path.begin(), path.end());
  ReusableTokenizerExecScratch& scan = buffers.scan_a;
  const std::uint32_t reset = initial_tokenizer_state(constraint);
  std::size_t o = 0;
  std::uint32_t t = t0;
  while (true) {
    if (!execute_tokenizer_reusable(constraint, bytes.subspan(o), t, scan) || stack.empty()) return InPlaceScan{};
    std::optional<ActionableTerminals> actionable = ActionableTerminals{ActionableTerminals::Form::SingleState, {}};
    actionable->states.push_back(stack.back());
    const absl::InlinedVector<NormalizedMatch, 16> matches =
        collect_unique_actionable_matches(constraint, actionable, constraint.ignore_terminal, scan.matches);
    if (debug) {
      std::string raw = "[", normalized = "[";
      for (const lexer::TokenizerMatch& m : scan.matches) {
        raw += (raw.size() > 1 ? ", " : "") + std::string("TokenizerMatch { id: ") + std::to_string(m.id) +
               ", width: " + std::to_string(m.width) + " }";
      }
      for (const NormalizedMatch& m : matches) {
        normalized += (normalized.size() > 1 ? ", " : "") + std::string("(") + std::to_string(m.terminal) + ", " +
                      std::to_string(m.width) + ", " + (m.is_ignore ? "true" : "false") + ")";
      }
      raw += "]";
      normalized += "]";
      lines.line("[quenlor/debug][direct_linear_step] offset=%zu tokenizer_state=%u stack=%s raw_matches=%s "
                 "normalized=%s end_states=%s",
                 o, t, flat_list(stack).c_str(), raw.c_str(), normalized.c_str(), flat_list(scan.states).c_str());
    }
    if (matches.size() > 1) return InPlaceScan{};
    keys.clear();
    if (scan.states.size() > 16) {
      const ParserGss temp = ParserGss::from_single_stack(std::vector<std::uint32_t>(stack.begin(), stack.end()),
                                                          glr::DisallowAlternatives());
      const std::optional<base::BitSet> batch = batched_end_state_admitted_terminals(constraint, temp, scan.states);
      for (const std::uint32_t e : scan.states) {
        if (end_state_may_advance_with_batch(constraint, temp, e, batch)) keys.push_back(e);
      }
    } else {
      for (const std::uint32_t e : scan.states) {
        if (e == reset) {
          keys.push_back(e);
          continue;
        }
        const FlatOutcome may =
            flat_stack_may_advance_on_any(constraint, stack, constraint.tokenizer->state_futures(e), scratch.actions);
        if (may == FlatOutcome::Unknown) return InPlaceScan{};
        if (may == FlatOutcome::Yes) keys.push_back(e);
      }
    }
    if (matches.empty()) return InPlaceScan{keys.empty() ? Kind::Rejected : Kind::Final, nullptr};
    const NormalizedMatch m = matches.front();
    if (!keys.empty() || m.width == 0 || o + m.width > n || m.is_ignore) return InPlaceScan{};
    for (const std::uint32_t e : scan.states) {
      if (constraint.tokenizer->state_futures(e).contains(m.terminal)) return InPlaceScan{};
    }
    const std::uint32_t top = stack.back();
    const FlatOutcome r = apply_terminal_to_flat_stacks(constraint, m.terminal, stack, scratch.actions);
    if (debug) {
      const glr::GLRTable& table = lr_table(constraint);
      const glr::Action* action = top < table.action.size() ? table.action[top].get(m.terminal) : nullptr;
      std::string complete = "[";
      for (const FlatStack& s : scratch.actions.complete_stacks) complete += (complete.size() > 1 ? ", " : "") + flat_list(s);
      complete += "]";
      const std::string shown = action != nullptr ? "Some(" + action->debug_string() + ")" : "None";
      lines.line("[quenlor/debug][direct_linear_apply] terminal=%u top_before=Some(%u) table_action=%s applied=%s "
                 "complete=%s",
                 m.terminal, top, shown.c_str(),
                 r == FlatOutcome::Unknown ? "None" : (r == FlatOutcome::Yes ? "Some(true)" : "Some(false)"),
                 complete.c_str());
    }
    if (r == FlatOutcome::No) return InPlaceScan{Kind::Rejected, nullptr};
    if (r == FlatOutcome::Unknown || scratch.actions.complete_stacks.size() != 1) return InPlaceScan{};
    stack = scratch.actions.complete_stacks.front();
    o += m.width;
    t = reset;
    if (o == n) {
      keys.assign(1, reset);
      return InPlaceScan{Kind::Final, nullptr};
    }
  }
}

PathOutcome try_commit_direct_linear_in_place(const Constraint& constraint, ParserStateMap& map,
                                              std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  if (map.size() != 1) return PathOutcome::Declined;
  FlatFrontierScratch& scratch = buffers.flat_scratch(constraint);
  // The write-back needs a spare; without one the walk would only be
  // thrown away.
  if (scratch.spare_gss.empty()) return PathOutcome::Declined;
  FlatStack stack;
  absl::InlinedVector<std::uint32_t, 64> keys;
  const InPlaceScan scan = direct_linear_in_place_scan(constraint, map, bytes, buffers, stack, keys);
  if (scan.kind == InPlaceScan::Kind::Declined) return PathOutcome::Declined;
  if (scan.kind == InPlaceScan::Kind::Rejected) return PathOutcome::Rejected;
  if (!replace_state_with_shared_uniform_stack_keys(scratch, map, keys, stack, glr::DisallowAlternatives())) {
    return PathOutcome::Declined;
  }
  return PathOutcome::Committed;
}

}  // namespace quenlor::runtime::commit
