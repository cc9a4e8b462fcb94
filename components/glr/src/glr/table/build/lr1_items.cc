// Canonical LR(1) item sets and their transition maps, the input of the
// legacy and core-merged constructions.
//
// Items carry `stack_depth` as in the LR(0) automaton: a successor kernel
// without an item that has just passed its rule's first symbol is reached by
// a `replace` transition and its items pop one entry fewer. States are built
// breadth-first, one frontier at a time: the successors of all frontier
// states are computed in parallel, then interned on the calling thread in
// frontier order, so state numbering never depends on scheduling. Closures
// propagate lookaheads as deltas; two optimisations (reusing a known state
// whose kernel matches before closing, and an emission cache per closure)
// skip work without changing the result. Both the state count and the total
// item count are bounded by resource limits.
#include <atomic>
#include <chrono>
#include <algorithm>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "absl/container/flat_hash_map.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/settings.h"
#include "glr/table/build/builders.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"

namespace quenlor::glr::build {
namespace {

using Clock = std::chrono::steady_clock;
using grammar::Symbol;

struct LR1Successor {
  Symbol symbol;
  std::optional<std::uint32_t> existing_state;
  std::shared_ptr<const Lr1ItemSet> closed_items;
  std::uint64_t closed_fingerprint = 0;
  std::uint64_t kernel_fingerprint = 0;
  bool replace = false;
  std::uint64_t work = 0;  // items built, compared or closed for this successor
};

// States by fingerprint, each fingerprint's states in the order they were
// added. Almost every fingerprint names one state, so the states chain
// through one array by state instead of a vector each.
class StateIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // Each state is added under one fingerprint at most.
  void add(std::uint64_t fingerprint, std::uint32_t state) {
    if (state >= next_.size()) next_.resize(std::size_t{state} + 1, kUnlisted);
    QUENLOR_INVARIANT(next_[state] == kUnlisted, "LR(1) state index: a state added twice");
    next_[state] = kNone;
    auto [it, fresh] = ends_.try_emplace(fingerprint, state, state);
    if (!fresh) {
      next_[it->second.second] = state;
      it->second.second = state;
    }
  }
  bool contains(std::uint32_t state) const { return state < next_.size() && next_[state] != kUnlisted; }
  // The first state under `fingerprint`, or kNone; `next` walks on.
  std::uint32_t first(std::uint64_t fingerprint) const {
    const auto it = ends_.find(fingerprint);
    return it == ends_.end() ? kNone : it->second.first;
  }
  std::uint32_t next(std::uint32_t state) const { return next_[state]; }

 private:
  static constexpr std::uint32_t kUnlisted = 0xFFFFFFFEu;
  absl::flat_hash_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> ends_;  // first, last
  std::vector<std::uint32_t> next_;
};

struct BuildContext {
  const AnalyzedGrammar& grammar;
  const std::vector<RuleSuffixFirst>& suffixes;
  bool preclosure_reuse;
  bool emission_cache;
  std::uint64_t max_work;
  std::atomic<std::uint64_t>& work;  // all frontiers so far, this one in progress
  const std::vector<std::shared_ptr<const Lr1ItemSet>>& states;
  const StateIndex& kernel_index;
  fork_safe::PerThread<ClosureScratch>& scratch;
};

// Steps C to E for one (symbol, kernel) pair. `kernel` is the caller's
// scratch: most kernels match a known state, so only a new state takes it.
LR1Successor expand_lr1_state(const BuildContext& ctx, const Symbol& symbol, Lr1ItemSet& kernel) {
  LR1Successor out;
  out.symbol = symbol;
  out.work = kernel.size();
  out.replace = std::none_of(kernel.begin(), kernel.end(), [](const auto& e) { return e.first.dot == 1; });
  if (out.replace) {
    for (auto& [core, look] : kernel) core.stack_depth = core.stack_depth == 0 ? 0 : core.stack_depth - 1;
    std::sort(kernel.begin(), kernel.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Lr1ItemSet merged;
    for (auto& e : kernel) {
      if (!merged.empty() && merged.back().first == e.first) {
        merged.back().second.union_with(e.second);
      } else {
        merged.push_back(std::move(e));
      }
    }
    kernel = std::move(merged);
  }
  if (ctx.preclosure_reuse) {
    out.kernel_fingerprint = lr1_item_set_fingerprint(kernel);
    for (std::uint32_t candidate = ctx.kernel_index.first(out.kernel_fingerprint); candidate != StateIndex::kNone;
         candidate = ctx.kernel_index.next(candidate)) {
      out.work += ctx.states[candidate]->size();
      if (lr1_kernel_matches_closed_state(kernel, *ctx.states[candidate])) {
        out.existing_state = candidate;
        return out;
      }
    }
  }
  auto closed = std::make_shared<const Lr1ItemSet>(
      lr1_closure(std::move(kernel), ctx.grammar, ctx.suffixes, ctx.emission_cache, &out.work, ctx.scratch.local()));
  out.closed_fingerprint = lr1_item_set_fingerprint(*closed);
  out.closed_items = std::move(closed);
  return out;
}

// Step B: the successors of one closed state, in ascending symbol order.
std::vector<LR1Successor> successors_of(const BuildContext& ctx, const Lr1ItemSet& closed) {
  ctx.work.fetch_add(closed.size(), std::memory_order_relaxed);
  // Items by the symbol after their dot, each kernel's items in the closed
  // set's ascending order: a counting sort over the few distinct symbols.
  ClosureScratch& scratch = ctx.scratch.local();
  const std::uint32_t terminals = ctx.grammar.num_terminals;
  // One slot per terminal, one for the end of input (which a right-hand side
  // may name), then one per nonterminal.
  scratch.group_of_symbol.resize(std::size_t{terminals} + 1 + ctx.grammar.num_nonterminals, ClosureScratch::kNone);
  auto slot = [&](const Symbol& x) -> std::uint32_t& {
    if (!x.is_terminal()) {
      QUENLOR_INVARIANT(x.id < ctx.grammar.num_nonterminals, "LR(1) successor over an unknown nonterminal");
      return scratch.group_of_symbol[std::size_t{terminals} + 1 + x.id];
    }
    if (x.id == kEndOfInput) return scratch.group_of_symbol[terminals];
    QUENLOR_INVARIANT(x.id < terminals, "LR(1) successor over an unknown terminal");
    return scratch.group_of_symbol[x.id];
  };
  auto& symbols = scratch.symbols;
  auto& group_size = scratch.group_size;
  symbols.clear();
  group_size.clear();
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const LR1ItemCore& core = closed[i].first;
    const auto& rhs = ctx.grammar.rules[core.rule].rhs;
    if (core.dot >= rhs.size()) continue;
    std::uint32_t& group = slot(rhs[core.dot]);
    if (group == ClosureScratch::kNone) {
      group = static_cast<std::uint32_t>(symbols.size());
      symbols.push_back(rhs[core.dot]);
      group_size.push_back(0);
    }
    ++group_size[group];
  }
  // Groups renumbered in symbol order; `group_size` becomes each group's
  // start in `after`.
  auto& ranked = scratch.ranked_symbols;
  ranked.assign(symbols.begin(), symbols.end());
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::pair<Symbol, std::uint32_t>> after;
  std::uint32_t start = 0;
  for (const Symbol& x : ranked) {
    const std::uint32_t old = slot(x);
    const std::uint32_t size = group_size[old];
    group_size[old] = start;
    start += size;
  }
  after.resize(start);
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const LR1ItemCore& core = closed[i].first;
    const auto& rhs = ctx.grammar.rules[core.rule].rhs;
    if (core.dot >= rhs.size()) continue;
    after[group_size[slot(rhs[core.dot])]++] = {rhs[core.dot], static_cast<std::uint32_t>(i)};
  }
  for (const Symbol& x : symbols) slot(x) = ClosureScratch::kNone;
  std::vector<LR1Successor> out;
  Lr1ItemSet kernel;
  for (std::size_t begin = 0; begin < after.size();) {
    std::size_t end = begin + 1;
    while (end < after.size() && after[end].first == after[begin].first) ++end;
    kernel.clear();
    for (std::size_t k = begin; k < end; ++k) {
      const auto& [core, look] = closed[after[k].second];
      kernel.emplace_back(LR1ItemCore{core.rule, core.dot + 1, core.stack_depth}, look);
    }
    out.push_back(expand_lr1_state(ctx, after[begin].first, kernel));
    begin = end;
    // The sum over a whole frontier does not depend on scheduling, so a worker
    // that sees the shared count pass the bound may stop: the check after the
    // frontier would fail all the same.
    if (ctx.work.fetch_add(out.back().work, std::memory_order_relaxed) + out.back().work > ctx.max_work) break;
  }
  return out;
}

// The closure's item {r, 0, |rhs r|} for rule r, added with an empty
// lookahead over `bits` terminals on first use; true when it was added.
std::pair<std::uint32_t, bool> added_item(const AnalyzedGrammar& g, ClosureScratch& scratch, std::uint32_t r,
                                          std::size_t bits) {
  std::uint32_t& at = scratch.item_of_rule[r];
  if (at != ClosureScratch::kNone) return {at, false};
  at = static_cast<std::uint32_t>(scratch.items.size());
  scratch.touched_rules.push_back(r);
  scratch.items.emplace_back(LR1ItemCore{r, 0, static_cast<std::uint32_t>(g.rules[r].rhs.size())},
                             base::BitSet(bits));
  return {at, true};
}

// Step A's queue over lookahead sets of any width.
void close_in_sets(const AnalyzedGrammar& g, const std::vector<RuleSuffixFirst>& suffixes, bool emission_cache,
                   ClosureScratch& scratch, std::uint64_t& visits) {
  Lr1ItemSet& grown = scratch.items;
  auto& queue = scratch.queue;
  queue.clear();
  for (std::size_t i = 0; i < grown.size(); ++i) queue.emplace_back(i, grown[i].second);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t index = queue[head].first;
    base::BitSet look = std::move(queue[head].second);
    ++visits;
    const LR1ItemCore core = grown[index].first;
    const auto& rhs = g.rules[core.rule].rhs;
    if (core.dot >= rhs.size() || rhs[core.dot].is_terminal()) continue;
    const std::uint32_t b = rhs[core.dot].id;
    base::BitSet offered = suffixes[core.rule].first[core.dot + 1];
    if (suffixes[core.rule].nullable[core.dot + 1]) offered.union_with(look);
    const auto rules = g.rules_of(b);
    if (emission_cache && rules.size() >= 2) {
      std::uint32_t& slot = scratch.emitted_of[b];
      if (slot == ClosureScratch::kNone) {
        slot = static_cast<std::uint32_t>(scratch.emitted.size());
        scratch.emitted.push_back(offered);
        scratch.touched_nonterminals.push_back(b);
      } else if (!scratch.emitted[slot].union_with_changed(offered)) {
        continue;
      }
    }
    visits += rules.size();
    for (std::uint32_t r : rules) {
      const std::uint32_t at = added_item(g, scratch, r, offered.len()).first;
      base::BitSet delta = grown[at].second.union_with_delta(offered);
      if (!delta.is_empty()) queue.emplace_back(at, std::move(delta));
    }
  }
}

// The same queue when every lookahead set is one word (at most 63
// terminals): the words are unioned in place and copied into the items'
// sets once at the end, so a visit allocates and copies no set. Visits are
// counted as in `close_in_sets`, so the work bound refuses at the same count.
void close_in_one_word(const AnalyzedGrammar& g, const std::vector<RuleSuffixFirst>& suffixes, bool emission_cache,
                       std::uint64_t bits, ClosureScratch& scratch, std::uint64_t& visits) {
  Lr1ItemSet& grown = scratch.items;
  auto& look = scratch.words;
  auto& queue = scratch.word_queue;
  auto& emitted = scratch.emitted_words;
  look.clear();
  queue.clear();
  emitted.clear();
  for (std::size_t i = 0; i < grown.size(); ++i) {
    look.push_back(grown[i].second.word(0));
    queue.emplace_back(static_cast<std::uint32_t>(i), look.back());
  }
  auto& heads = scratch.rule_heads;
  if (heads.size() != g.rules.size()) {
    heads.assign(g.rules.size(), {});
    for (std::size_t r = 0; r < g.rules.size(); ++r) {
      const auto& rhs = g.rules[r].rhs;
      if (rhs.empty() || rhs[0].is_terminal()) continue;
      heads[r] = {suffixes[r].first[1].word(0), rhs[0].id, suffixes[r].nullable[1] != 0};
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const auto [index, delta] = queue[head];
    ++visits;
    const LR1ItemCore core = grown[index].first;
    std::uint32_t b;
    std::uint64_t offered;
    if (core.dot == 0) {
      const ClosureScratch::RuleHead& h = heads[core.rule];
      if (h.nonterminal == ClosureScratch::kNone) continue;
      b = h.nonterminal;
      offered = h.first_after;
      if (h.nullable_after) offered |= delta;
    } else {
      const auto& rhs = g.rules[core.rule].rhs;
      if (core.dot >= rhs.size() || rhs[core.dot].is_terminal()) continue;
      b = rhs[core.dot].id;
      offered = suffixes[core.rule].first[core.dot + 1].word(0);
      if (suffixes[core.rule].nullable[core.dot + 1]) offered |= delta;
    }
    const auto rules = g.rules_of(b);
    if (emission_cache && rules.size() >= 2) {
      std::uint32_t& slot = scratch.emitted_of[b];
      if (slot == ClosureScratch::kNone) {
        slot = static_cast<std::uint32_t>(emitted.size());
        emitted.push_back(offered);
        scratch.touched_nonterminals.push_back(b);
      } else if ((offered & ~emitted[slot]) == 0) {
        continue;
      } else {
        emitted[slot] |= offered;
      }
    }
    visits += rules.size();
    for (std::uint32_t r : rules) {
      const auto [at, fresh] = added_item(g, scratch, r, bits);
      if (fresh) look.push_back(0);
      const std::uint64_t add = offered & ~look[at];
      if (add != 0) {
        look[at] |= add;
        queue.emplace_back(at, add);
      }
    }
  }
  for (std::size_t i = 0; i < grown.size(); ++i) {
    if (grown[i].second.word(0) == look[i]) continue;
    auto set = base::BitSet::from_dense_words(bits, std::span<const std::uint64_t>(&look[i], 1));
    QUENLOR_INVARIANT(set.has_value(), "LR(1) lookahead word outside its domain");
    grown[i].second = std::move(*set);
  }
}

}  // namespace

Lr1ItemSet lr1_closure(Lr1ItemSet items, const AnalyzedGrammar& g, const std::vector<RuleSuffixFirst>& suffixes,
                       bool emission_cache, std::uint64_t* work) {
  ClosureScratch scratch;
  return lr1_closure(std::move(items), g, suffixes, emission_cache, work, scratch);
}

Lr1ItemSet lr1_closure(Lr1ItemSet items, const AnalyzedGrammar& g, const std::vector<RuleSuffixFirst>& suffixes,
                       bool emission_cache, std::uint64_t* work, ClosureScratch& scratch) {
  // A closure only ever adds {r, 0, |rhs r|}, so those items are found by rule;
  // kernel items of any other shape can never be added again.
  scratch.item_of_rule.resize(g.rules.size(), ClosureScratch::kNone);
  scratch.emitted_of.resize(g.num_nonterminals, ClosureScratch::kNone);
  // The closure grows in the worker's own vector; the result is copied out
  // at its exact size, since every closed state is kept until the end.
  Lr1ItemSet& grown = scratch.items;
  grown.clear();
  for (auto& e : items) grown.push_back(std::move(e));
  items.clear();
  const std::size_t kernel_size = grown.size();
  std::uint64_t visits = 0;
  for (std::size_t i = 0; i < grown.size(); ++i) {
    const LR1ItemCore& core = grown[i].first;
    if (core.dot == 0 && core.stack_depth == g.rules[core.rule].rhs.size() &&
        scratch.item_of_rule[core.rule] == ClosureScratch::kNone) {
      scratch.item_of_rule[core.rule] = static_cast<std::uint32_t>(i);
      scratch.touched_rules.push_back(core.rule);
    }
  }
  const std::uint64_t bits = std::uint64_t{g.num_terminals} + 1;
  const bool one_word = bits <= 64 && std::all_of(grown.begin(), grown.end(), [&](const auto& e) {
    return e.second.len() == bits;
  });
  if (one_word) {
    close_in_one_word(g, suffixes, emission_cache, bits, scratch, visits);
  } else {
    close_in_sets(g, suffixes, emission_cache, scratch, visits);
  }
  for (std::uint32_t b : scratch.touched_nonterminals) scratch.emitted_of[b] = ClosureScratch::kNone;
  scratch.touched_nonterminals.clear();
  scratch.emitted.clear();
  scratch.queue.clear();
  // Key order without sorting the items: every added item is {r, 0, |rhs r|},
  // one per rule and never equal to a kernel item (those are registered by
  // rule above), so the added items in key order are their rules ascending,
  // and the closed set is that run merged with the kernel's own order.
  // When the added items cover a good part of the rules, reading the rule
  // table in order finds them faster than sorting their rules would.
  auto& order = scratch.order;
  order.clear();
  const std::size_t added = grown.size() - kernel_size;
  if (added * 16 >= g.rules.size()) {
    for (std::uint32_t at : scratch.item_of_rule) {
      if (at != ClosureScratch::kNone && at >= kernel_size) order.push_back(at);
    }
  } else {
    for (std::size_t i = kernel_size; i < grown.size(); ++i) order.push_back(grown[i].first.rule);
    std::sort(order.begin(), order.end());
    for (std::uint32_t& r : order) r = scratch.item_of_rule[r];
  }
  for (std::uint32_t r : scratch.touched_rules) scratch.item_of_rule[r] = ClosureScratch::kNone;
  scratch.touched_rules.clear();
  auto& kernel_order = scratch.kernel_order;
  kernel_order.resize(kernel_size);
  for (std::size_t i = 0; i < kernel_size; ++i) kernel_order[i] = static_cast<std::uint32_t>(i);
  auto by_core = [&](std::uint32_t a, std::uint32_t b) { return grown[a].first < grown[b].first; };
  if (!std::is_sorted(kernel_order.begin(), kernel_order.end(), by_core)) {
    std::sort(kernel_order.begin(), kernel_order.end(), by_core);
  }
  Lr1ItemSet closed;
  closed.reserve(grown.size());
  std::size_t from_kernel = 0, from_added = 0;
  while (from_kernel < kernel_order.size() || from_added < order.size()) {
    const bool kernel_next = from_added == order.size() || (from_kernel < kernel_order.size() &&
                                                            by_core(kernel_order[from_kernel], order[from_added]));
    closed.push_back(std::move(grown[kernel_next ? kernel_order[from_kernel++] : order[from_added++]]));
  }
  grown.clear();
  if (work != nullptr) *work += visits + closed.size();
  return closed;
}

std::uint64_t lr1_item_set_fingerprint(const Lr1ItemSet& items) {
  std::uint64_t h = mix(0, items.size());
  for (const auto& [core, look] : items) {
    h = mix(mix(mix(h, core.rule), core.dot), core.stack_depth);
    h = mix(h, look.len());
    look.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) { h = mix(mix(h, k), w); });
  }
  return h;
}

bool lr1_kernel_matches_closed_state(const Lr1ItemSet& kernel, const Lr1ItemSet& closed) {
  std::size_t k = 0;
  for (const auto& [core, look] : closed) {
    if (core.dot == 0) continue;
    if (k >= kernel.size() || !(kernel[k].first == core) || !(kernel[k].second == look)) return false;
    ++k;
  }
  return k == kernel.size();
}

std::vector<Item> lr1_core_key(const Lr1ItemSet& items) {
  std::vector<Item> key;
  key.reserve(items.size());
  for (const auto& [core, look] : items) {
    if (key.empty() || !(key.back() == core)) key.push_back(core);
  }
  return key;
}

Lr1ItemSets build_lr1_item_sets(const AnalyzedGrammar& g, const Settings& settings) {
  const bool preclosure_reuse = settings.lr1_preclosure_reuse;
  const bool emission_cache = settings.lr1_emission_cache;
  const bool profile = settings.profile_compile;
  const std::uint64_t max_states = settings.lr1_item_sets_max_states;
  const std::uint64_t max_items = settings.lr1_item_sets_max_items;
  const std::uint64_t max_work = settings.lr1_item_sets_max_work;
  if (g.rules.size() > settings.lr1_item_sets_max_rules) {
    fail_compilation_resource_limit("canonical LR(1) item sets refuse a grammar of " +
                                        std::to_string(g.rules.size()) + " rules, above the limit " +
                                        std::to_string(settings.lr1_item_sets_max_rules) + " (" + kLr1MaxRulesVar + ")",
                                    {kLr1MaxRulesVar});
  }
  const std::vector<RuleSuffixFirst> suffixes = rule_suffix_first_sets(g);
  const std::uint64_t bits = static_cast<std::uint64_t>(g.num_terminals) + 1;

  std::vector<std::shared_ptr<const Lr1ItemSet>> states;
  std::vector<TransitionMap> transitions;
  StateIndex closed_index;
  // A state's kernel is its items past a dot (a closure adds only items
  // before one), so each state is listed under one kernel fingerprint.
  StateIndex kernel_index;
  std::uint64_t total_items = 0;
  auto admit = [&](std::shared_ptr<const Lr1ItemSet> set, std::uint64_t fingerprint) {
    const auto id = static_cast<std::uint32_t>(states.size());
    total_items += set->size();
    memory::throw_if_memory_exhausted();
    if (states.size() + 1 > max_states) {
      fail_compilation_resource_limit("canonical LR(1) item sets exceed " + std::to_string(max_states) + " states (" +
                                      kLr1MaxStatesVar + ")", {kLr1MaxStatesVar});
    }
    if (total_items > max_items) {
      fail_compilation_resource_limit("canonical LR(1) item sets exceed " + std::to_string(max_items) + " items (" +
                                      kLr1MaxItemsVar + ")", {kLr1MaxItemsVar});
    }
    closed_index.add(fingerprint, id);
    states.push_back(std::move(set));
    transitions.emplace_back();
    return id;
  };

  base::BitSet end_of_input(bits);
  end_of_input.set(g.num_terminals);
  Lr1ItemSet start{{LR1ItemCore{0, 0, static_cast<std::uint32_t>(g.rules[0].rhs.size())}, end_of_input}};
  std::uint64_t initial_work = 0;
  auto state0 = std::make_shared<const Lr1ItemSet>(lr1_closure(std::move(start), g, suffixes, emission_cache, &initial_work));
  std::atomic<std::uint64_t> work = initial_work;
  admit(state0, lr1_item_set_fingerprint(*state0));
  state0.reset();

  fork_safe::PerThread<ClosureScratch> scratch;
  std::vector<std::uint32_t> frontier{0};
  std::size_t successors = 0, reuses = 0, existing = 0, created = 0;
  double expand_ms = 0, intern_ms = 0;
  while (!frontier.empty()) {
    Clock::time_point t;
    if (profile) t = Clock::now();
    const BuildContext ctx{g, suffixes, preclosure_reuse, emission_cache, max_work, work, states, kernel_index, scratch};
    std::vector<std::vector<LR1Successor>> results(frontier.size());
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, frontier.size()),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) {
                          if (work.load(std::memory_order_relaxed) > max_work) return;
                          results[i] = successors_of(ctx, *states[frontier[i]]);
                        }
                      });
    if (work.load() > max_work) {
      fail_compilation_resource_limit("canonical LR(1) item sets exceed " + std::to_string(max_work) +
                                      " item visits (" + kLr1MaxWorkVar + ")", {kLr1MaxWorkVar});
    }
    if (profile) {
      expand_ms += std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      t = Clock::now();
    }
    std::vector<std::uint32_t> next;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const std::uint32_t source = frontier[i];
      transitions[source].reserve(results[i].size());
      for (LR1Successor& succ : results[i]) {
        ++successors;
        std::uint32_t target;
        if (succ.existing_state) {
          target = *succ.existing_state;
          ++reuses;
          ++existing;
        } else {
          QUENLOR_INVARIANT(succ.closed_items != nullptr, "non-preclosed LR1 successor must retain closed items");
          std::optional<std::uint32_t> found;
          for (std::uint32_t candidate = closed_index.first(succ.closed_fingerprint); candidate != StateIndex::kNone;
               candidate = closed_index.next(candidate)) {
            if (*states[candidate] == *succ.closed_items) {
              found = candidate;
              break;
            }
          }
          if (found) {
            target = *found;
            ++existing;
          } else {
            target = admit(std::move(succ.closed_items), succ.closed_fingerprint);
            ++created;
            next.push_back(target);
          }
          succ.closed_items.reset();
        }
        if (preclosure_reuse && !kernel_index.contains(target)) kernel_index.add(succ.kernel_fingerprint, target);
        transitions[source].append(succ.symbol, TransitionRecord{target, succ.replace, false});
      }
    }
    if (profile) intern_ms += std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    frontier = std::move(next);
  }
  if (profile) {
    diag::line("[quenlor/profile][lr1_item_sets] states=%zu successors=%zu preclosure_reuses=%zu "
               "existing_successors=%zu new_successors=%zu expand_ms=%.3f intern_ms=%.3f item_visits=%llu cached_emissions=%s",
               states.size(), successors, reuses, existing, created, expand_ms, intern_ms,
               static_cast<unsigned long long>(work.load()),
               emission_cache ? "true" : "false");
  }
  Lr1ItemSets out;
  out.sets.reserve(states.size());
  for (auto& shared : states) {
    QUENLOR_INVARIANT(shared.use_count() == 1, "canonical item set still shared");
    out.sets.push_back(std::move(const_cast<Lr1ItemSet&>(*shared)));
    shared.reset();
  }
  out.transitions = std::move(transitions);
  return out;
}

}  // namespace quenlor::glr::build
