// Exact terminal admission: which terminals some stack can take, decided by
// simulating the reductions a terminal triggers without building the
// successor.
//
// A work list holds graphs still to examine, each with the terminals still
// wanted of it. Per top state the action of each wanted terminal is read: an
// action that consumes the terminal (a shift, a stack effect that leaves a
// stack, an acceptance at the end of input) admits it and ends its
// exploration; a reduction builds the reduced graph and queues it for the
// terminals that need that reduction. Graphs are deduplicated by their
// stacks' values (the canonical lower node of the stacks, accumulators set
// aside), so each distinct graph is examined once per terminal (set form) or
// once (single form). Terminals already admitted are subtracted from every
// queued item. The walk of one top state visits the wanted terminals or the
// row's entries, whichever costs less.
#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "glr/parser/engine.h"
#include "quenlor/glr/gss/admission_facts.h"
#include "quenlor/glr/settings.h"

namespace quenlor::glr {
namespace {

using base::BitSet;

// A sorted row is walked rather than searched once the wanted terminals
// are more than this fraction of its entries.
constexpr std::size_t kSortedWalkRatio = 16;

bool advance_rows_usable(const GLRTable& table) { return table.advance.size() == table.num_states; }

ParserGss reduced_branch_graph(ReduceBranch& branch) {
  return (branch.replace ? branch.stacks.popn(1) : branch.stacks).push(branch.target);
}

// Stripped upper nodes, kept for one question: the graphs it queues share
// most of their upper levels with the graph they were reduced from.
using StripMemo = UpperNodeMemo<DisallowAlternatives, UpperPtr<UnitAcc>>;
constexpr std::size_t kStripEntriesPerLevel = 4;

// The stacks of a non-empty graph without their accumulators: lower nodes
// are unique by content, so graphs with the same stacks give the same node.
// Constant time under an interface top; a mixed top is stripped level by
// level down to its interfaces, through `memo` where the top is tall (a
// counted run's), so that each reduction of such a graph strips only the
// levels it changed instead of all of them.
LowerPtr stack_set(const ParserGss& graph, StripMemo& memo) {
  if (graph.top()->is_interface()) return graph.top()->interface().lower;
  const LeveledGSS<UnitAcc> bare = graph.apply_and_prune<UnitAcc>(
      [](const DisallowAlternatives&) { return std::optional<UnitAcc>(UnitAcc{}); }, memo, 0);
  return bare.top()->interface().lower;
}

// Graphs met so far, by their stack set (holding the node keeps its address).
template <typename V>
using StackSetMap = absl::flat_hash_map<std::uintptr_t, std::pair<LowerPtr, V>>;

// What action `a` of a top state does for the admission question: true when
// it takes the terminal now (at the end of input while `finishing`, only an
// acceptance); reductions go to `reduce(lhs, pop_len)`, and a stack-shift
// list is answered by `stack_shifts(a)` (none: it cannot tell).
template <typename Reduce, typename StackShifts>
std::optional<bool> admission_step(const Action& a, bool end, bool finishing, Reduce&& reduce,
                                   StackShifts&& stack_shifts) {
  switch (a.kind()) {
    case Action::kShift:
    case Action::kReplaceShifts:
    case Action::kSkip:
      return !finishing;
    case Action::kStackShifts:
    case Action::kGuardedStackShifts:
      if (finishing) return false;
      return stack_shifts(a);
    case Action::kReduce: {
      const auto& r = *a.as<action::Reduce>();
      reduce(r.lhs_nt, r.pop_len);
      return false;
    }
    case Action::kSplit: {
      const auto& split = *a.as<action::Split>();
      if ((end && split.accept) || (!finishing && split.shift)) return true;
      for (const ReducePair& r : split.reduces) reduce(r.lhs_nt, r.pop_len);
      return false;
    }
    case Action::kAccept:
      return end;
  }
  return false;
}

// The stack-shift answer for `admission_step` on a graph: whether the list
// leaves some stack of `isolated`.
auto graph_stack_shifts(const ParserGss& isolated) {
  return [&isolated](const Action& shifts) -> std::optional<bool> {
    if (shifts.kind() == Action::kStackShifts) {
      return !apply_stack_shifts(isolated, shifts.as<action::StackShifts>()->shifts).is_empty();
    }
    return stack_may_apply_guarded_shifts(isolated, shifts.as<action::GuardedStackShifts>()->shifts);
  };
}

// Both set-form questions: the admitted subset, or (with `first_only`)
// whether anything is admitted at all.
//
// Both read and extend the owner's admission facts (gss/admission_facts.h):
// an item whose stack set has known answers takes them and examines only
// the rest. When the walk ends, each item knows the terminals it led to an
// admission of (its own and its descendants'), and every terminal it
// examined that nothing admitted is refused there, since such a terminal
// was followed through every reduction (not so when the single form stopped
// at its first admission). Those facts are kept for the items near the
// frontier and for one in kFactStride down a chain: the next step's walk
// starts a level or so above this one's and, once it meets this walk's
// chain, reaches a remembered item within kFactStride reductions, so a
// step over a deep right-recursive stack costs a few levels instead of the
// whole depth.
class SetSimulation {
 public:
  SetSimulation(const GLRTable& table, std::size_t domain, bool first_only)
      : table_(table), admitted_(domain), first_only_(first_only), budget_(BudgetKind::Admission) {
    if (step_settings().admission_facts) facts_ = owner_admission_facts();
    if (facts_ != nullptr) tag_ = table_.identity();
  }

  void run(const ParserGss& stacks, const BitSet& candidates) {
    for (std::uint32_t v : children_keys(*stacks.top())) enqueue_frontier(stacks.isolate(v), candidates);
    for (std::size_t next = 0; next < items_.size() && !(first_only_ && found_); ++next) {
      budget_.spend();
      BitSet remaining = first_only_ ? items_[next].wanted : items_[next].wanted.difference(admitted_);
      if (facts_ != nullptr && !remaining.is_empty()) remaining = take_known(next, std::move(remaining));
      ParserGss graph = std::move(items_[next].graph);
      if (remaining.is_empty()) continue;
      current_ = next;
      if (facts_ != nullptr) items_[next].examined = remaining;
      examine(graph, remaining);
    }
    if (facts_ != nullptr) learn();
  }

  const BitSet& admitted() const { return admitted_; }
  bool found() const { return found_; }

 private:
  static constexpr std::uint32_t kFrontier = std::numeric_limits<std::uint32_t>::max();
  // Items this close to the frontier keep their facts, and then one in
  // kFactStride reductions.
  static constexpr std::uint32_t kNearFrontier = 4;
  static constexpr std::uint32_t kFactStride = 64;

  struct Item {
    ParserGss graph;  // moved out when examined
    BitSet wanted;
    LowerPtr key;
    std::uint32_t parent;
    std::uint32_t depth;  // reductions from the frontier
    // With facts only: the terminals examined here, and those admitted
    // here or by the facts.
    BitSet examined;
    BitSet hits;
  };

  struct PendingReduce {
    std::uint32_t lhs_nt;
    std::uint32_t pop_len;
    BitSet terminals;
  };

  void enqueue_frontier(ParserGss graph, const BitSet& terminals) {
    if (graph.is_empty() || terminals.is_empty()) return;
    LowerPtr key = stack_set(graph, strips_);
    const std::uintptr_t address = key.address();
    const std::uint32_t parent = current_;
    const std::uint32_t depth = parent == kFrontier ? 0 : items_[parent].depth + 1;
    auto [it, inserted] = queued_.try_emplace(address, key, terminals);
    if (inserted) {
      items_.push_back(Item{std::move(graph), terminals, std::move(key), parent, depth, {}, {}});
      return;
    }
    BitSet fresh = terminals.difference(it->second.second);
    if (fresh.is_empty()) return;
    it->second.second.union_with(fresh);
    items_.push_back(Item{std::move(graph), std::move(fresh), std::move(key), parent, depth, {}, {}});
  }

  // `remaining` of item `at` less what the facts already know of its
  // stack set; the known admissions count as found here.
  BitSet take_known(std::size_t at, BitSet remaining) {
    const AdmissionFacts::Known* known = facts_->find(tag_, admitted_.len(), items_[at].key);
    if (known == nullptr) return remaining;
    const BitSet taken = remaining.intersection(known->admitted);
    if (!taken.is_empty()) {
      admitted_.union_with(taken);
      found_ = true;
      hit(at).union_with(taken);
    }
    return remaining.difference(known->admitted).difference(known->refused);
  }

  BitSet& hit(std::size_t at) {
    BitSet& hits = items_[at].hits;
    if (hits.len() == 0) hits = BitSet(admitted_.len());
    return hits;
  }

  // Hands each item's admissions to its parent (parents come first), then
  // keeps the facts of the items the policy above names.
  void learn() {
    // A walk that stopped at its first admission left terminals unexamined.
    const bool refusals_known = !(first_only_ && found_);
    for (std::size_t i = items_.size(); i-- > 0;) {
      const Item& item = items_[i];
      if (item.parent != kFrontier && item.hits.len() != 0) hit(item.parent).union_with(item.hits);
    }
    for (const Item& item : items_) {
      if (item.depth >= kNearFrontier && item.depth % kFactStride != 0) continue;
      const bool any_hits = item.hits.len() != 0 && !item.hits.is_empty();
      const BitSet refused =
          refusals_known && item.examined.len() != 0 ? item.examined.difference(admitted_) : BitSet();
      const bool any_refused = refused.len() != 0 && !refused.is_empty();
      if (!any_hits && !any_refused) continue;
      AdmissionFacts::Known& known = facts_->at(tag_, admitted_.len(), item.key);
      if (any_hits) known.admitted.union_with(item.hits);
      if (any_refused) known.refused.union_with(refused);
    }
  }

  void enqueue_reduce(const ParserGss& isolated, std::uint32_t lhs_nt, std::uint32_t pop_len, const BitSet& terminals) {
    for (ReduceBranch& branch : reduce_branches_from_isolated(table_.goto_, isolated, lhs_nt, pop_len)) {
      enqueue_frontier(reduced_branch_graph(branch), terminals);
    }
  }

  void add_pending(std::uint32_t lhs_nt, std::uint32_t pop_len, std::uint32_t id) {
    for (PendingReduce& p : pending_) {
      if (p.lhs_nt == lhs_nt && p.pop_len == pop_len) {
        p.terminals.set(id);
        return;
      }
    }
    pending_.push_back(PendingReduce{lhs_nt, pop_len, BitSet(admitted_.len())});
    pending_.back().terminals.set(id);
  }

  // Whether action `a` of the top state consumes terminal `id` (column
  // `column`) now; reductions are recorded for later.
  bool consumes(const ParserGss& isolated, std::uint32_t column, std::uint32_t id, const Action& a) {
    const auto pend = [&](std::uint32_t lhs_nt, std::uint32_t pop_len) { add_pending(lhs_nt, pop_len, id); };
    return *admission_step(a, column == kEndOfInput, false, pend, graph_stack_shifts(isolated));
  }

  void test(const ParserGss& isolated, std::uint32_t column, std::uint32_t id, const Action& a) {
    if (!consumes(isolated, column, id, a)) return;
    admitted_.set(id);
    found_ = true;
    if (facts_ != nullptr) hit(current_).set(id);
  }

  void examine(const ParserGss& graph, const BitSet& wanted) {
    const std::uint32_t n = table_.num_terminals;
    const bool rows = advance_rows_usable(table_);
    for (std::uint32_t s : children_keys(*graph.top())) {
      if (first_only_ && found_) return;
      if (!table_.advance_row_intersects(s, wanted)) continue;
      const ParserGss isolated = graph.isolate(s);
      if (s < table_.action.size() && !wanted.is_empty()) {
        const ActionRow& row = table_.action[s];
        auto in_advance_row = [&](std::uint32_t id) { return s < table_.advance.size() && table_.advance[s].contains(id); };
        // A sorted row yields the wanted terminals in the set's own order
        // (ascending, the end of input last), so walking it tests the same
        // terminals in the same order as a lookup each; a lookup costs a
        // binary search, the walk one step per entry.
        const std::size_t count = wanted.count_ones();
        const bool sorted = row.sparse() != nullptr && row.sparse()->form() == ActionRow::Sparse::Form::Sorted;
        if (sorted ? count * kSortedWalkRatio < row.entry_count() : count < row.entry_count()) {
          for (std::uint64_t id64 : wanted.iter_ones()) {
            if (id64 > n) continue;
            const auto id = static_cast<std::uint32_t>(id64);
            const std::uint32_t column = id == n ? kEndOfInput : id;
            if (rows && !in_advance_row(id)) continue;
            if (const Action* a = row.get(column)) test(isolated, column, id, *a);
            if (first_only_ && found_) return;
          }
        } else {
          for (auto [terminal, a] : row) {
            if (terminal != kEndOfInput && terminal >= n) continue;
            const std::uint32_t id = terminal == kEndOfInput ? n : terminal;
            if (id >= wanted.len() || !wanted.contains(id)) continue;
            if (rows && !in_advance_row(id)) continue;
            test(isolated, terminal, id, *a);
            if (first_only_ && found_) return;
          }
        }
      }
      for (PendingReduce& p : pending_) {
        const BitSet terminals = first_only_ ? p.terminals : p.terminals.difference(admitted_);
        if (!terminals.is_empty()) enqueue_reduce(isolated, p.lhs_nt, p.pop_len, terminals);
      }
      pending_.clear();
    }
  }

  const GLRTable& table_;
  BitSet admitted_;
  bool first_only_;
  bool found_ = false;
  WorkBudget budget_;
  AdmissionFacts* facts_ = nullptr;
  std::uint64_t tag_ = 0;
  // Every item queued, in queue order; `current_` is the one examined.
  std::vector<Item> items_;
  std::uint32_t current_ = kFrontier;
  StackSetMap<BitSet> queued_;
  StripMemo strips_;
  absl::InlinedVector<PendingReduce, 8> pending_;
};

}  // namespace

BitSet exact_admission_admissible_terminals(const GLRTable& table, const ParserGss& stacks, const BitSet& candidates) {
  SetSimulation sim(table, candidates.len(), false);
  if (!candidates.is_empty()) sim.run(stacks, candidates);
  return sim.admitted();
}

bool exact_admission_may_advance_on_any(const GLRTable& table, const ParserGss& stacks, const BitSet& terminals) {
  if (terminals.is_empty()) return false;
  SetSimulation sim(table, terminals.len(), true);
  sim.run(stacks, terminals);
  return sim.found();
}

namespace {

// The action of top state `s` on the terminal, or none (the advance rows
// filter first when the table has them).
const Action* admission_action(const GLRTable& table, std::uint32_t s, std::uint32_t terminal) {
  const bool end = terminal == kEndOfInput;
  if (advance_rows_usable(table) && (!(end || terminal < table.num_terminals) || s >= table.advance.size() ||
                                     !table.advance[s].contains(end ? table.num_terminals : terminal))) {
    return nullptr;
  }
  return s < table.action.size() ? table.action[s].get(terminal) : nullptr;
}

// The values of a graph that is one stack held in one segment (bottom
// first), the common shape of a deep deterministic parse; none otherwise.
const DynStackVec* single_segment_stack(const ParserGss& stacks) {
  const UpperNode<DisallowAlternatives>& top = *stacks.top();
  if (!top.is_interface()) return nullptr;
  const LowerNode& lower = *top.interface().lower;
  if (!lower.is_segment()) return nullptr;
  const LowerNode& below = *lower.segment().below;
  if (!below.is_general() || !below.general().is_end || !below.general().children.empty()) return nullptr;
  return &lower.segment().values;
}

// A configuration of the flat road: the first `base` values of the stack
// plus a private overlay of pushed states.
struct FlatConfig {
  std::size_t base;
  EndOfInputMemo::Pushed overlay;
  std::size_t size() const { return base + overlay.size(); }
};

// Entries kept per memo; beyond it nothing new is remembered.
constexpr std::size_t kMemoEntryCap = std::size_t{1} << 20;
// Of a long reduction chain, the memo keeps the first configuration and those
// whose base is a multiple of this: a later walk meets one within this many
// steps, and a chain down a deep stack costs a few bytes per level.
constexpr std::size_t kMemoBaseStride = 64;

// Makes the memo describe `values`: the answers over the unchanged bottom
// part stay, the rest go. Runs share their chunks with the stack they grew
// from, so finding the unchanged part reads only the chunks that differ.
void refresh_memo(EndOfInputMemo& memo, const DynStackVec& values) {
  const std::size_t same = common_bottom_run(memo.stack, values);
  for (auto it = memo.by_base.upper_bound(same); it != memo.by_base.end();) {
    memo.entries -= it->second.size();
    it = memo.by_base.erase(it);
  }
  memo.stack = values;
}

std::optional<bool> memo_answer(const EndOfInputMemo& memo, const FlatConfig& config) {
  auto it = memo.by_base.find(config.base);
  if (it == memo.by_base.end()) return std::nullopt;
  for (const auto& [pushed, answer] : it->second) {
    if (pushed == config.overlay) return answer;
  }
  return std::nullopt;
}

void remember(EndOfInputMemo& memo, std::span<const FlatConfig> chain, bool answer) {
  for (const FlatConfig& config : chain) {
    if (memo.entries >= kMemoEntryCap) return;
    if (memo_answer(memo, config).has_value()) continue;
    memo.by_base[config.base].emplace_back(config.overlay, answer);
    ++memo.entries;
  }
}

// The admission question on one stack held as flat values, simulated
// without building graphs, so each reduction costs O(1) however deep the
// stack is. Gives the general simulation's answer; none when an action needs
// the graph form (stack-shift lists, asked only when not finishing).
// `reader.at(i)` reads the stack's i-th value of `size`; a memo must
// describe the stack already.
template <typename Reader, typename ActionOf>
std::optional<bool> flat_stack_may_advance_on(const GLRTable& table, std::size_t size, Reader& reader,
                                              std::uint32_t terminal, bool finishing, const ActionOf& action_of,
                                              EndOfInputMemo* memo) {
  using Config = FlatConfig;
  // A top without an action ends the walk before it needs any storage.
  if (memo == nullptr && (size == 0 || action_of(reader.at(size - 1)) == nullptr)) return false;
  WorkBudget budget(BudgetKind::Admission);
  // Answers remembered for configurations over the unchanged bottom part.
  // Every configuration met before the walk first forks leads to all later
  // ones, so each has the walk's final answer; those are remembered.
  std::vector<Config> chain;
  bool forked = false;
  const auto finish = [&](bool answer) {
    if (memo != nullptr) remember(*memo, chain, answer);
    return answer;
  };
  const bool end = terminal == kEndOfInput;
  // First in, first out from `head`; a walk that is one chain holds one
  // entry at a time, which the inline slots hold without allocating.
  absl::InlinedVector<Config, 2> queue;
  std::size_t head = 0;
  queue.push_back(Config{size, {}});
  // A reduction cycle meets a configuration again. While the walk is one
  // chain, a cycle first repeats a (size, top) mark, which costs no
  // allocation; whole configurations are keyed from then on.
  // Marks are compared with one saved mark that moves at powers of two
  // (Brent's cycle finding): a cycle is found within a few rounds of it, and
  // a long chain down a deep stack keeps no set of marks.
  std::pair<std::size_t, std::uint32_t> saved_mark{~std::size_t{0}, 0};
  std::size_t mark_power = 1, mark_run = 0;
  const auto mark_repeats = [&](std::pair<std::size_t, std::uint32_t> mark) {
    if (mark == saved_mark) return true;
    if (++mark_run == mark_power) {
      saved_mark = mark;
      mark_power *= 2;
      mark_run = 0;
    }
    return false;
  };
  absl::flat_hash_set<std::vector<std::uint32_t>> seen;
  bool keyed = false;
  const auto key_of = [](const Config& c) {
    std::vector<std::uint32_t> key{static_cast<std::uint32_t>(c.base), static_cast<std::uint32_t>(c.base >> 32)};
    key.insert(key.end(), c.overlay.begin(), c.overlay.end());
    return key;
  };
  const auto top_of = [&](const Config& c) { return c.overlay.empty() ? reader.at(c.base - 1) : c.overlay.back(); };
  const auto pop = [](Config& c, std::size_t n) {
    const std::size_t from_overlay = std::min(n, c.overlay.size());
    c.overlay.resize(c.overlay.size() - from_overlay);
    c.base -= n - from_overlay;
  };
  while (head < queue.size()) {
    Config config = std::move(queue[head++]);
    // Entries taken leave once they are most of it, so a long walk keeps
    // what a deque would, within a factor of two.
    if (head == queue.size() || (head > 64 && head * 2 > queue.size())) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    budget.spend();
    if (config.size() == 0) continue;
    if (memo != nullptr) {
      if (const std::optional<bool> known = memo_answer(*memo, config)) {
        if (*known || !forked) return finish(*known);
        continue;  // a branch known to end without acceptance
      }
    }
    if (memo != nullptr && !forked && (chain.empty() || config.base % kMemoBaseStride == 0)) chain.push_back(config);
    const Action* a = action_of(top_of(config));
    if (a == nullptr) continue;
    auto reduce = [&](std::uint32_t lhs_nt, std::uint32_t pop_len) {
      // Popping the whole stack leaves no state to go to.
      if (config.size() <= pop_len) return;
      Config next = config;
      pop(next, pop_len);
      const std::uint32_t exposed = top_of(next);
      const GotoTarget* go = exposed < table.goto_.size() ? table.goto_[exposed].get(lhs_nt) : nullptr;
      if (go == nullptr) return;
      if (go->replace) pop(next, 1);
      next.overlay.push_back(go->target);
      if (!action_of(go->target)) return;
      if (head < queue.size()) forked = true;
      if (!keyed && (forked || mark_repeats({next.size(), go->target}))) keyed = true;
      if (keyed && !seen.insert(key_of(next)).second) return;
      queue.push_back(std::move(next));
    };
    const std::optional<bool> taken =
        admission_step(*a, end, finishing, reduce, [](const Action&) { return std::optional<bool>(); });
    if (taken == true) return finish(true);
    if (!taken.has_value()) return std::nullopt;
  }
  return finish(false);
}

}  // namespace

bool exact_admission_may_advance_on_mode(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal,
                                         bool finishing, EndOfInputMemo* memo) {
  if (const DynStackVec* flat = single_segment_stack(stacks)) {
    const auto action_of = [&](std::uint32_t s) { return admission_action(table, s, terminal); };
    // The memo holds answers to the end-of-input acceptance question only.
    EndOfInputMemo* used = terminal == kEndOfInput && finishing ? memo : nullptr;
    if (used != nullptr) refresh_memo(*used, *flat);
    DynStackVecReader reader(*flat);
    if (std::optional<bool> answer =
            flat_stack_may_advance_on(table, flat->size(), reader, terminal, finishing, action_of, used)) {
      return *answer;
    }
  }
  return exact_admission_may_advance_on_graph_mode(table, stacks, terminal, finishing);
}

namespace {

// A stack held as plain values, bottom first.
struct SpanReader {
  std::span<const std::uint32_t> values;
  std::uint32_t at(std::size_t i) const { return values[i]; }
};

std::optional<bool> flat_admits(const GLRTable& table, std::span<const std::uint32_t> stack, std::uint32_t terminal,
                                bool finishing) {
  SpanReader reader{stack};
  const auto action_of = [&](std::uint32_t s) { return admission_action(table, s, terminal); };
  return flat_stack_may_advance_on(table, stack.size(), reader, terminal, finishing, action_of, nullptr);
}

}  // namespace

std::optional<bool> flat_stack_admits_any(const GLRTable& table, std::span<const std::uint32_t> stack,
                                          const BitSet& terminals) {
  if (stack.empty()) return false;
  const std::uint32_t top = stack.back();
  if (table.admission_policy != AdmissionPolicy::ExactSimulation) return table.advance_row_intersects(top, terminals);
  if (!table.advance_row_intersects(top, terminals)) return false;
  if (table.unconditional_advance.size() >= table.num_states && table.advance.size() >= table.num_states &&
      top < table.num_states && !table.unconditional_advance[top].is_disjoint(terminals)) {
    return true;
  }
  bool unknown = false;
  for (const std::uint64_t t : terminals.iter_ones()) {
    const std::uint32_t terminal = t == table.num_terminals ? kEndOfInput : static_cast<std::uint32_t>(t);
    const std::optional<bool> answer = flat_admits(table, stack, terminal, false);
    if (answer == true) return true;
    unknown = unknown || !answer.has_value();
  }
  if (unknown) return std::nullopt;
  return false;
}

std::optional<bool> flat_stack_finished(const GLRTable& table, std::span<const std::uint32_t> stack) {
  if (stack.empty()) return false;
  if (table.embedded_start_nullable() && stack.size() == 1 && stack.front() == 0) return true;
  return flat_admits(table, stack, kEndOfInput, true);
}

bool exact_admission_may_advance_on_graph_mode(const GLRTable& table, const ParserGss& stacks,
                                               std::uint32_t terminal, bool finishing) {
  WorkBudget budget(BudgetKind::Admission);
  StackSetMap<bool> seen;
  // Room for the graph's levels and a few new ones per reduction queued: a
  // counted run's graph, deeper than the default room, would otherwise keep
  // its lowest levels only and leave each reduction to strip the rest again.
  // Held for this question alone, its entries are graphs' nodes it walks.
  const std::size_t levels = stacks.is_empty() ? 0 : upper_depth(*stacks.top());
  StripMemo strips(std::max(StripMemo::kEntriesPerScan, kStripEntriesPerLevel * levels));
  std::deque<ParserGss> queue;
  const bool end = terminal == kEndOfInput;
  const auto action_of = [&](std::uint32_t s) { return admission_action(table, s, terminal); };
  auto enqueue = [&](ParserGss graph) {
    if (graph.is_empty()) return;
    // A graph whose tops cannot act on the terminal adds nothing.
    const auto tops = children_keys(*graph.top());
    if (std::none_of(tops.begin(), tops.end(), [&](std::uint32_t s) { return action_of(s) != nullptr; })) return;
    LowerPtr key = stack_set(graph, strips);
    const std::uintptr_t address = key.address();
    if (seen.try_emplace(address, std::move(key), true).second) queue.push_back(std::move(graph));
  };
  for (std::uint32_t v : children_keys(*stacks.top())) enqueue(stacks.isolate(v));
  while (!queue.empty()) {
    const ParserGss graph = std::move(queue.front());
    queue.pop_front();
    budget.spend();
    for (std::uint32_t s : children_keys(*graph.top())) {
      const Action* a = action_of(s);
      if (a == nullptr) continue;
      const ParserGss isolated = graph.isolate(s);
      auto reduce = [&](std::uint32_t lhs_nt, std::uint32_t pop_len) {
        for (ReduceBranch& branch : reduce_branches_from_isolated(table.goto_, isolated, lhs_nt, pop_len)) {
          enqueue(reduced_branch_graph(branch));
        }
      };
      if (*admission_step(*a, end, finishing, reduce, graph_stack_shifts(isolated))) return true;
    }
  }
  return false;
}

}  // namespace quenlor::glr
