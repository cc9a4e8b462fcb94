#include "compiler/possible_matches/collect.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "compiler/possible_matches/collector.h"
#include "compiler/possible_matches/walk_tree.h"
#include "compiler/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/bounded_state_classes.h"
#include "quenlor/lexer/possible_matches.h"

namespace quenlor::compiler::possible_matches {
namespace {

using Mask = absl::InlinedVector<std::uint64_t, 2>;

std::vector<std::uint32_t> map_key(const std::vector<TerminalRangeGroup>& groups) {
  std::vector<std::uint32_t> key;
  for (const TerminalRangeGroup& g : groups) {
    key.push_back(static_cast<std::uint32_t>(g.terminals.size()));
    key.insert(key.end(), g.terminals.begin(), g.terminals.end());
    key.push_back(static_cast<std::uint32_t>(g.ranges.size()));
    for (const auto& [s, e] : g.ranges) {
      key.push_back(s);
      key.push_back(e);
    }
  }
  return key;
}

// Numbers distinct maps in order of first sight.
class MapInterner {
 public:
  std::uint32_t intern(IntervalMap map, std::vector<IntervalMap>& out) {
    auto [it, fresh] = ids_.try_emplace(map_key(*map), static_cast<std::uint32_t>(out.size()));
    if (fresh) out.push_back(std::move(map));
    return it->second;
  }

 private:
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids_;
};

std::vector<std::pair<std::uint32_t, std::vector<RankRange>>> per_terminal_of(const std::vector<TerminalRangeGroup>& map) {
  std::map<std::uint32_t, std::vector<RankRange>> by_terminal;
  for (const TerminalRangeGroup& g : map) {
    for (std::uint32_t t : g.terminals) {
      std::vector<RankRange>& dst = by_terminal[t];
      dst.insert(dst.end(), g.ranges.begin(), g.ranges.end());
    }
  }
  return {std::make_move_iterator(by_terminal.begin()), std::make_move_iterator(by_terminal.end())};
}

// ---- The grouped walk.

struct WalkView {
  std::uint32_t words = 1;               // mask width in 64-bit words
  std::vector<std::uint32_t> next;       // state * 256 + byte -> view state or kNone
  std::vector<std::uint64_t> accept;     // state * words
  std::vector<std::uint64_t> future;     // state * words; empty when unused
  std::vector<std::uint8_t> end;         // no future terminal at all
  std::vector<vocab::PrefixTreeByteSet> self_loop;
};

struct WalkGroup {
  absl::InlinedVector<std::uint32_t, 4> origins;
  Mask mask;
  std::uint32_t state = 0;
};

bool mask_meets(const Mask& m, const std::uint64_t* other, std::uint32_t words) {
  for (std::uint32_t w = 0; w < words; ++w) {
    if (m[w] & other[w]) return true;
  }
  return false;
}

bool mask_zero(const Mask& m) {
  for (std::uint64_t w : m) {
    if (w) return false;
  }
  return true;
}

// Fills `table` (root * n + demand index -> rank ranges) for every group
// root. Groups sharing (state, remaining mask) at a node merge, so the work
// per node is bounded by distinct pairs, not by roots; tree depth lives on
// an explicit stack.
template <typename Walk>
void grouped_walk(const Walk& walk, std::vector<WalkGroup> groups, const WalkView& view, std::uint32_t n,
                  std::vector<std::vector<RankRange>>& table) {
  struct Frame {
    typename Walk::Node node;
    std::vector<WalkGroup> groups;
  };
  std::vector<Frame> stack;
  stack.push_back({walk.root(), std::move(groups)});
  const std::uint32_t words = view.words;
  const bool with_future = !view.future.empty();
  absl::flat_hash_map<std::pair<std::uint32_t, Mask>, std::size_t> index;
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    const std::size_t children = walk.child_count(frame.node);
    for (std::size_t i = 0; i < children; ++i) {
      const auto [edge, child] = walk.child(frame.node, i);
      index.clear();
      std::vector<WalkGroup> out;
      std::vector<RankRange> ranks;
      bool ranks_ready = false;
      for (const WalkGroup& g : frame.groups) {
        Mask m = g.mask;
        std::uint32_t s = g.state;
        if (with_future && !mask_meets(m, &view.future[std::size_t{s} * words], words)) continue;
        Mask matched(words, 0);
        bool stopped = false;
        for (const char c : edge) {
          const std::uint32_t t = view.next[std::size_t{s} * 256 + static_cast<std::uint8_t>(c)];
          if (t == kNone) {
            stopped = true;
            break;
          }
          const std::uint64_t* acc = &view.accept[std::size_t{t} * words];
          for (std::uint32_t w = 0; w < words; ++w) {
            matched[w] |= acc[w] & m[w];
            m[w] &= ~acc[w];
          }
          if (mask_zero(m)) break;
          if (with_future && !mask_meets(m, &view.future[std::size_t{t} * words], words)) {
            stopped = true;
            break;
          }
          s = t;
        }
        if (!mask_zero(matched)) {
          if (!ranks_ready) {
            ranks = walk.ranges(child);
            ranks_ready = true;
          }
          for (std::uint32_t w = 0; w < words; ++w) {
            for (std::uint64_t bits = matched[w]; bits; bits &= bits - 1) {
              const std::uint32_t k = w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
              for (std::uint32_t o : g.origins) {
                std::vector<RankRange>& dst = table[std::size_t{o} * n + k];
                dst.insert(dst.end(), ranks.begin(), ranks.end());
              }
            }
          }
        }
        if (stopped || mask_zero(m) || view.end[s]) continue;
        if (loops_on_all_bytes_below(walk.bytes_below(child), view.self_loop[s])) continue;
        if (with_future && !mask_meets(m, &view.future[std::size_t{s} * words], words)) continue;
        auto [it, fresh] = index.try_emplace(std::make_pair(s, m), out.size());
        if (fresh) {
          out.push_back({g.origins, std::move(m), s});
        } else {
          auto& origins = out[it->second].origins;
          origins.insert(origins.end(), g.origins.begin(), g.origins.end());
        }
      }
      if (!out.empty()) stack.push_back({child, std::move(out)});
    }
  }
}

std::vector<std::uint32_t> demanded_list(const DelayedTerminalDemand& demand) {
  return demand.terminals.to_u32_vec();
}

void fill_masks(std::vector<std::uint64_t>& dst, std::size_t at, std::uint32_t words,
                std::span<const std::uint32_t> terminals, const std::vector<std::uint32_t>& demand_index) {
  for (std::uint32_t t : terminals) {
    if (t < demand_index.size() && demand_index[t] != kNone) {
      const std::uint32_t k = demand_index[t];
      dst[at * words + k / 64] |= std::uint64_t{1} << (k % 64);
    }
  }
}

// Classes of the per-root range table: one canonical map per root.
ClassAssignment classes_from_table(const lexer::Tokenizer& tokenizer, const std::vector<std::uint32_t>& roots,
                                   const std::vector<std::uint32_t>& demanded,
                                   std::vector<std::vector<RankRange>>& table) {
  ClassAssignment out;
  out.state_classes.assign(tokenizer.num_states(), kNone);
  MapInterner interner;
  const std::size_t n = demanded.size();
  for (std::size_t i = 0; i < roots.size(); ++i) {
    std::vector<std::pair<std::uint32_t, std::vector<RankRange>>> per_terminal;
    for (std::size_t k = 0; k < n; ++k) {
      if (!table[i * n + k].empty()) per_terminal.emplace_back(demanded[k], std::move(table[i * n + k]));
    }
    out.state_classes[roots[i]] = interner.intern(canonical_interval_map(std::move(per_terminal)), out.class_maps);
  }
  return out;
}

// One group per root (its view state, every demanded terminal pending),
// walked together; the empty-string token counts for what a root matches.
template <typename Walk>
ClassAssignment walk_roots(const lexer::Tokenizer& tokenizer, const std::vector<std::uint32_t>& roots,
                           const std::vector<std::uint32_t>& root_states, const WalkView& view, const Walk& walk,
                           const std::vector<std::uint32_t>& demanded) {
  const auto n = static_cast<std::uint32_t>(demanded.size());
  const std::uint32_t words = view.words;
  std::vector<std::vector<RankRange>> table(roots.size() * n);
  std::vector<WalkGroup> groups;
  Mask all(words, 0);
  for (std::uint32_t k = 0; k < n; ++k) all[k / 64] |= std::uint64_t{1} << (k % 64);
  const std::optional<std::uint32_t> empty_token = walk.token(walk.root());
  for (std::uint32_t i = 0; i < roots.size(); ++i) {
    const std::uint32_t d = root_states[i];
    if (empty_token) {
      const std::uint32_t e = *empty_token;
      for (std::uint32_t k = 0; k < n; ++k) {
        if ((view.accept[std::size_t{d} * words + k / 64] >> (k % 64)) & 1) table[i * n + k].emplace_back(e, e);
      }
    }
    groups.push_back({{i}, all, d});
  }
  grouped_walk(walk, std::move(groups), view, n, table);
  return classes_from_table(tokenizer, roots, demanded, table);
}

// The raw tokenizer's relevant states as the view (no epsilon closures: the
// grouped roads on the raw tokenizer serve epsilon-free tokenizers and
// scalar dispatch, whose query states read bytes directly).
template <typename Walk>
ClassAssignment grouped_raw(const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand,
                            const std::vector<std::uint32_t>& roots, const Walk& walk,
                            const std::vector<std::uint32_t>& demanded) {
  const std::uint32_t num_states = tokenizer.num_states();
  const auto n = static_cast<std::uint32_t>(demanded.size());
  std::vector<std::uint32_t> demand_index(tokenizer.num_terminals(), kNone);
  for (std::uint32_t k = 0; k < n; ++k) demand_index[demanded[k]] = k;
  std::vector<std::uint32_t> dense(num_states, kNone);
  std::vector<std::uint32_t> relevant;
  for (std::uint32_t s = 0; s < num_states; ++s) {
    if (demand.relevant[s]) {
      dense[s] = static_cast<std::uint32_t>(relevant.size());
      relevant.push_back(s);
    }
  }
  WalkView view;
  view.words = (n + 63) / 64;
  const std::size_t count = relevant.size();
  view.next.assign(count * 256, kNone);
  view.accept.assign(count * view.words, 0);
  view.end.assign(count, 0);
  view.self_loop.assign(count, {});
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t s = relevant[i];
    lexer::TokenizerTransitionsIter it = tokenizer.transitions_from(s);
    while (const auto tr = it.next()) {
      if (tr->target < num_states && dense[tr->target] != kNone) view.next[i * 256 + tr->byte] = dense[tr->target];
      if (tr->target == s) view.self_loop[i].insert(tr->byte);
    }
    fill_masks(view.accept, i, view.words, tokenizer.matched_terminals_slice(s), demand_index);
    view.end[i] = tokenizer.is_end(s) ? 1 : 0;
  }
  std::vector<std::uint32_t> root_states;
  for (std::uint32_t q : roots) {
    QUENLOR_INVARIANT(dense[q] != kNone, "possible matches: query state is not relevant");
    root_states.push_back(dense[q]);
  }
  return walk_roots(tokenizer, roots, root_states, view, walk, demanded);
}

// Epsilon-closed configurations (of relevant states) reachable from the
// query states' closures; every byte step is one table lookup in the walk.
template <typename Walk>
std::optional<ClassAssignment> grouped_powerset(const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand,
                                                const std::vector<std::uint32_t>& roots, const Walk& walk,
                                                const std::vector<std::uint32_t>& demanded,
                                                const std::optional<std::vector<std::uint8_t>>& byte_classes,
                                                const PossibleMatchesSettings& settings) {
  const auto n = static_cast<std::uint32_t>(demanded.size());
  const std::uint32_t words = (n + 63) / 64;
  const std::uint64_t limit = settings.nfa_powerset_max_configurations;
  std::vector<std::uint32_t> demand_index(tokenizer.num_terminals(), kNone);
  for (std::uint32_t k = 0; k < n; ++k) demand_index[demanded[k]] = k;
  std::vector<lexer::StateList> configs;
  absl::flat_hash_map<lexer::StateList, std::uint32_t> config_ids;
  bool exhausted = false;
  auto keep_relevant = [&](lexer::StateList list) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](std::uint32_t s) { return !demand.relevant[s]; }),
               list.end());
    return list;
  };
  auto intern = [&](lexer::StateList list) -> std::uint32_t {
    if (list.empty()) return kNone;
    auto [it, fresh] = config_ids.try_emplace(list, static_cast<std::uint32_t>(configs.size()));
    if (fresh) {
      if (configs.size() >= limit) {
        exhausted = true;
        config_ids.erase(it);
        return kNone;
      }
      configs.push_back(std::move(list));
    }
    return it->second;
  };
  std::vector<std::uint32_t> root_configs;
  for (std::uint32_t q : roots) {
    lexer::StateList start = keep_relevant(tokenizer.epsilon_closure_states(std::span<const std::uint32_t>(&q, 1)));
    QUENLOR_INVARIANT(!start.empty(), "NFA PM query state closure keeps no relevant state");
    root_configs.push_back(intern(std::move(start)));
    if (exhausted) return std::nullopt;
  }
  WalkView view;
  view.words = words;
  for (std::size_t c = 0; c < configs.size() && !exhausted; ++c) {
    view.next.resize((c + 1) * 256, kNone);
    std::array<bool, 256> live{};
    for (std::uint32_t s : configs[c]) {
      lexer::TokenizerTransitionsIter it = tokenizer.transitions_from(s);
      while (const auto tr = it.next()) live[tr->byte] = true;
    }
    std::array<std::uint32_t, 256> by_class;
    by_class.fill(kNone - 1);
    for (int b = 0; b < 256 && !exhausted; ++b) {
      if (!live[b]) continue;
      const std::uint32_t klass = byte_classes && byte_classes->size() == 256 ? (*byte_classes)[b] : b;
      std::uint32_t target;
      if (by_class[klass] != kNone - 1) {
        target = by_class[klass];
      } else {
        const lexer::StateList stepped =
            keep_relevant(tokenizer.step_all(configs[c], static_cast<std::uint8_t>(b)));
        target = intern(stepped);
        by_class[klass] = target;
      }
      view.next[c * 256 + b] = target;
    }
  }
  if (exhausted) return std::nullopt;
  const std::size_t count = configs.size();
  view.accept.assign(count * words, 0);
  view.future.assign(count * words, 0);
  view.end.assign(count, 0);
  view.self_loop.assign(count, {});
  for (std::size_t c = 0; c < count; ++c) {
    bool any_future = false;
    for (std::uint32_t s : configs[c]) {
      fill_masks(view.accept, c, words, tokenizer.matched_terminals_slice(s), demand_index);
      const base::BitSet& futures = tokenizer.state_futures(s);
      any_future = any_future || !futures.is_empty();
      for (std::uint64_t t : futures.iter_ones()) {
        if (t < demand_index.size() && demand_index[t] != kNone) {
          view.future[c * words + demand_index[t] / 64] |= std::uint64_t{1} << (demand_index[t] % 64);
        }
      }
    }
    view.end[c] = any_future ? 0 : 1;
    for (int b = 0; b < 256; ++b) {
      if (view.next[c * 256 + b] == c) view.self_loop[c].insert(static_cast<std::uint8_t>(b));
    }
  }
  // The view's distinct root configurations, in first-seen order.
  std::vector<std::uint32_t> view_roots;
  for (std::uint32_t c : root_configs) {
    if (std::find(view_roots.begin(), view_roots.end(), c) == view_roots.end()) view_roots.push_back(c);
  }
  auto by_collector = [&] {
    CollectorTables tables;
    tables.num_states = static_cast<std::uint32_t>(count);
    tables.matched_terminals.resize(count);
    for (std::size_t c = 0; c < count; ++c) {
      for (std::uint32_t k = 0; k < n; ++k) {
        if ((view.accept[c * words + k / 64] >> (k % 64)) & 1) tables.matched_terminals[c].push_back(demanded[k]);
      }
    }
    tables.end_flags = view.end;
    tables.transitions = view.next;
    tables.self_loop_bytes = view.self_loop;
    const ClassAssignment by_config =
        collect_interval_trie_classes(tables, walk.general_tree(), view_roots, settings);
    ClassAssignment out;
    out.state_classes.assign(tokenizer.num_states(), kNone);
    for (std::size_t i = 0; i < roots.size(); ++i) out.state_classes[roots[i]] = by_config.state_classes[root_configs[i]];
    out.class_maps = by_config.class_maps;
    return out;
  };
  const bool batched = n <= 128 && settings.powerset_batched_demand &&
                       view_roots.size() <= settings.powerset_batched_max_states;
  if (!batched) return by_collector();
  if (!settings.powerset_future_demand_prune) view.future.clear();
  ClassAssignment walked = walk_roots(tokenizer, roots, root_configs, view, walk, demanded);
  if (settings.powerset_batched_strict_reference) {
    const auto start = std::chrono::steady_clock::now();
    const ClassAssignment reference = by_collector();
    for (std::size_t i = 0; i < roots.size(); ++i) {
      const std::uint32_t a = walked.state_classes[roots[i]], b = reference.state_classes[roots[i]];
      const bool same = a != kNone && b != kNone &&
                        *canonical_interval_map(per_terminal_of(*walked.class_maps[a])) ==
                            *canonical_interval_map(per_terminal_of(*reference.class_maps[b]));
      QUENLOR_INVARIANT(same, "powerset batched-demand possible matches differ at view state " +
                                  std::to_string(root_configs[i]));
    }
    std::fprintf(stderr, "[quenlor/profile][pm_powerset_batched_strict_reference] states=%zu differs=false compare_ms=%.3f\n",
                 view_roots.size(),
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return walked;
}

// ---- One memoised walk per query state.

// Classes of deterministic states that no word up to the longest token's
// length tells apart (by the terminals they match and whether they end), so
// equivalent states are walked once. States with epsilon edges keep labels
// of their own: their closure is not what a single row steps.
template <typename Walk>
lexer::BoundedStateClasses bounded_state_classes(const lexer::Tokenizer& tokenizer, const Walk& walk) {
  const std::uint32_t n = tokenizer.num_states();
  std::map<std::pair<std::vector<std::uint32_t>, bool>, std::uint32_t> ids{{{{}, false}, 0}};
  std::vector<std::uint32_t> labels(n);
  std::uint32_t next_own = 0;
  for (std::uint32_t q = 0; q < n; ++q) {
    if (tokenizer.state_has_epsilon_transitions(q)) {
      labels[q] = std::numeric_limits<std::uint32_t>::max() - next_own++;
      continue;
    }
    const std::span<const std::uint32_t> matched = tokenizer.matched_terminals_slice(q);
    std::vector<std::uint32_t> key(matched.begin(), matched.end());
    std::sort(key.begin(), key.end());
    labels[q] = ids.try_emplace({std::move(key), tokenizer.is_end(q)}, static_cast<std::uint32_t>(ids.size()))
                    .first->second;
  }
  std::vector<std::uint8_t> bytes;
  const vocab::PrefixTreeByteSet below = walk.bytes_below(walk.root());
  for (int b = 0; b < 256; ++b) {
    if (below.contains(static_cast<std::uint8_t>(b))) bytes.push_back(static_cast<std::uint8_t>(b));
  }
  return lexer::BoundedStateClasses(
      labels, 0, [&](std::uint32_t q, std::uint8_t b) { return tokenizer.get_transition(q, b); }, bytes,
      walk.height(walk.root()), std::uint64_t{1} << 26);
}

template <typename Walk>
ClassAssignment sparse_root(const lexer::Tokenizer& tokenizer, const std::vector<std::uint32_t>& roots,
                            const Walk& walk, const PossibleMatchesSettings& settings) {
  using Trie = ComputerTrie<Walk>;
  ClassAssignment out;
  out.state_classes.assign(tokenizer.num_states(), kNone);
  MapInterner interner;
  const Trie trie{walk};
  const std::size_t height = walk.height(walk.root());
  const bool deterministic = !tokenizer.has_epsilon_transitions() || tokenizer.has_scalar_deterministic_dispatch();
  std::optional<lexer::BoundedStateClasses> classes;
  std::vector<std::uint32_t> canonical;
  if (deterministic) {
    classes.emplace(bounded_state_classes(tokenizer, walk));
    canonical.resize(tokenizer.num_states());
    for (std::uint32_t q = 0; q < canonical.size(); ++q) canonical[q] = classes->representative(q, height);
  }
  const std::optional<std::span<const std::uint32_t>> map =
      deterministic ? std::optional<std::span<const std::uint32_t>>(canonical) : std::nullopt;
  // Below each node the classes of its own height fold more states than the
  // root's: a bounded counter far from its limit reads short words alike.
  auto computer = deterministic && !settings.height_classes_disabled
                      ? lexer::PossibleMatchesComputer<Trie>::new_with_height_classes(tokenizer, trie, map, *classes)
                      : lexer::PossibleMatchesComputer<Trie>::new_with_canonical_state(tokenizer, trie, map);
  for (std::uint32_t q : roots) {
    // Equivalent roots answer alike: asking for the canonical one lets the
    // memo answer the rest.
    const std::uint32_t asked = q < canonical.size() ? canonical[q] : q;
    const lexer::SharedPossibleMatches answer = computer.possible_matches_for_node(walk.root(), asked);
    std::vector<std::pair<std::uint32_t, std::vector<RankRange>>> per_terminal(answer->begin(), answer->end());
    out.state_classes[q] = interner.intern(canonical_interval_map(std::move(per_terminal)), out.class_maps);
  }
  return out;
}

}  // namespace

const char* pm_strategy_name(PmStrategy strategy) {
  switch (strategy) {
    case PmStrategy::batched_demand: return "batched_demand";
    case PmStrategy::nfa_powerset: return "nfa_powerset";
    case PmStrategy::sparse_root: return "sparse_root";
    case PmStrategy::general: return "general";
  }
  return "general";
}

DelayedTerminalDemand delayed_terminal_demand(const lexer::Tokenizer& tokenizer) {
  DelayedTerminalDemand demand;
  const std::uint32_t n = tokenizer.num_states();
  demand.terminals = base::BitSet(tokenizer.num_terminals());
  for (std::uint32_t s = 0; s < n; ++s) {
    const base::BitSet both = tokenizer.state_finalizers(s).intersection(tokenizer.state_futures(s));
    if (!both.is_empty()) {
      demand.terminals.union_with(both);
      ++demand.accepting_future_states;
    }
  }
  demand.relevant.assign(n, false);
  demand.query.assign(n, false);
  if (demand.terminals.is_empty()) return demand;
  for (std::uint32_t s = 0; s < n; ++s) {
    const bool f = !tokenizer.state_futures(s).is_disjoint(demand.terminals);
    const bool m = !tokenizer.state_finalizers(s).is_disjoint(demand.terminals);
    demand.query[s] = f;
    demand.relevant[s] = f || m;
  }
  return demand;
}

std::vector<std::uint32_t> pm_query_states(const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand) {
  const auto roots = tokenizer.deterministic_dispatch_roots();
  std::vector<std::uint32_t> out;
  for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
    if (demand.query[s] && !(roots && s == 0)) out.push_back(s);
  }
  if (roots && !demand.query.empty() && demand.query[0]) {
    for (std::uint32_t r : *roots) {
      if (r < demand.relevant.size() && demand.relevant[r]) out.push_back(r);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

PmStrategy choose_pm_strategy(const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand,
                              std::size_t query_state_count, const PossibleMatchesSettings& settings) {
  const bool eps = tokenizer.has_epsilon_transitions();
  const bool scalar = tokenizer.has_scalar_deterministic_dispatch();
  const std::uint64_t n = demand.terminals.count_ones();
  std::uint64_t relevant = 0;
  for (bool r : demand.relevant) relevant += r ? 1 : 0;
  const bool raw_walk = scalar || !eps;
  bool powerset = false;
  if (eps && !scalar) {
    if (const std::optional<bool> set = settings.nfa_powerset_collect) {
      powerset = *set;
    } else {
      powerset = relevant <= 12000 || (relevant <= 65536 && n <= 256);
    }
  }
  bool sparse = true;
  if (raw_walk) {
    sparse = settings.sparse_root_collect && query_state_count <= settings.sparse_root_max_states &&
             n <= settings.sparse_root_max_terminals;
  }
  // The grouped walk carries only the demanded terminals and merges roots
  // that meet in one (state, pending terminals) pair, where the memoised
  // per-state walk answers for every terminal of every state it reaches:
  // on the raw walk it is the faster road, with the same classes.
  bool batched = false;
  if (raw_walk) batched = settings.batched_demand_collect.value_or(true);
  // The batched road keeps demand masks of 128 bits; above that a large
  // grammar would never compile, so the choice passes it by.
  if (batched && n <= 128) return PmStrategy::batched_demand;
  if (powerset) return PmStrategy::nfa_powerset;
  if (sparse) return PmStrategy::sparse_root;
  return PmStrategy::general;
}

namespace {

template <typename Walk>
std::optional<ClassAssignment> run_road(const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand,
                                        const std::vector<std::uint32_t>& query_states, const Walk& walk,
                                        PmStrategy strategy, const std::optional<std::vector<std::uint8_t>>& byte_classes,
                                        const PossibleMatchesSettings& settings) {
  const std::vector<std::uint32_t> demanded = demanded_list(demand);
  switch (strategy) {
    case PmStrategy::batched_demand: {
      QUENLOR_INVARIANT(!demanded.empty() && demanded.size() <= 128,
                        "assertion failed: !demanded_terminals.is_empty() && demanded_terminals.len() <= 128");
      const auto start = std::chrono::steady_clock::now();
      ClassAssignment out = grouped_raw(tokenizer, demand, query_states, walk, demanded);
      if (settings.profile_compile) {
        std::fprintf(stderr, "[quenlor/profile][trie_build_batched_demand] states=%zu terminals=%zu classes=%zu ms=%.3f\n",
                     query_states.size(), demanded.size(), out.class_maps.size(),
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      return out;
    }
    case PmStrategy::general:
      return collect_interval_trie_classes(CollectorTables::from_tokenizer(tokenizer), walk.general_tree(), query_states,
                                           settings);
    case PmStrategy::nfa_powerset:
      return grouped_powerset(tokenizer, demand, query_states, walk, demanded, byte_classes, settings);
    case PmStrategy::sparse_root:
      if (settings.profile_compile) {
        std::fprintf(stderr, "[quenlor/profile][trie_build_sparse_root] states=%zu terminals=%zu max_states=%llu max_terminals=%llu\n",
                     query_states.size(), demanded.size(), static_cast<unsigned long long>(settings.sparse_root_max_states),
                     static_cast<unsigned long long>(settings.sparse_root_max_terminals));
      }
      return sparse_root(tokenizer, query_states, walk, settings);
  }
  return std::nullopt;
}

}  // namespace

std::vector<RankRange> PrefixTreeWalk::ranges(Node node) const { return node_rank_ranges(*node); }

std::optional<ClassAssignment> run_pm_strategy(const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand,
                                               const std::vector<std::uint32_t>& query_states,
                                               const vocab::VocabPrefixTree& tree, PmStrategy strategy,
                                               const std::optional<std::vector<std::uint8_t>>& byte_classes,
                                               const PossibleMatchesSettings& settings) {
  return run_road(tokenizer, demand, query_states, PrefixTreeWalk{tree}, strategy, byte_classes, settings);
}

std::optional<ClassAssignment> run_pm_strategy(const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand,
                                               const std::vector<std::uint32_t>& query_states,
                                               const MaskTrieWalk& trie, PmStrategy strategy,
                                               const std::optional<std::vector<std::uint8_t>>& byte_classes,
                                               const PossibleMatchesSettings& settings) {
  return run_road(tokenizer, demand, query_states, trie, strategy, byte_classes, settings);
}

IntervalMap canonical_interval_map(std::vector<std::pair<std::uint32_t, std::vector<RankRange>>> per_terminal) {
  std::map<std::vector<RankRange>, std::vector<std::uint32_t>> by_ranges;
  for (auto& [terminal, ranges] : per_terminal) {
    normalize_token_ranges(ranges);
    if (!ranges.empty()) by_ranges[std::move(ranges)].push_back(terminal);
  }
  std::vector<TerminalRangeGroup> groups;
  groups.reserve(by_ranges.size());
  for (auto& [ranges, terminals] : by_ranges) {
    std::sort(terminals.begin(), terminals.end());
    terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
    groups.push_back({std::move(terminals), ranges});
  }
  std::sort(groups.begin(), groups.end(), [](const TerminalRangeGroup& a, const TerminalRangeGroup& b) {
    return std::tie(a.terminals, a.ranges) < std::tie(b.terminals, b.ranges);
  });
  return std::make_shared<const std::vector<TerminalRangeGroup>>(std::move(groups));
}

namespace {

template <typename Walk>
ClassAssignment collect_classes(const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand,
                                const Walk& walk, PmStrategy strategy,
                                const std::optional<std::vector<std::uint8_t>>& byte_classes,
                                const PossibleMatchesSettings& settings) {
  const std::vector<std::uint32_t> query_states = pm_query_states(tokenizer, demand);
  std::optional<ClassAssignment> got = run_road(tokenizer, demand, query_states, walk, strategy, byte_classes, settings);
  if (!got) got = run_road(tokenizer, demand, query_states, walk, PmStrategy::sparse_root, byte_classes, settings);
  ClassAssignment assignment = std::move(*got);

  // State 0 under dispatch roots: the per-terminal union of its roots.
  const auto roots = tokenizer.deterministic_dispatch_roots();
  if (roots && !demand.query.empty() && demand.query[0]) {
    std::vector<bool> visited(assignment.class_maps.size(), false);
    std::map<std::uint32_t, std::vector<RankRange>> by_terminal;
    for (std::uint32_t r : *roots) {
      const std::uint32_t c = r < assignment.state_classes.size() ? assignment.state_classes[r] : kNone;
      if (c == kNone || visited[c]) continue;
      visited[c] = true;
      for (const TerminalRangeGroup& g : *assignment.class_maps[c]) {
        for (std::uint32_t t : g.terminals) {
          std::vector<RankRange>& dst = by_terminal[t];
          dst.insert(dst.end(), g.ranges.begin(), g.ranges.end());
        }
      }
    }
    IntervalMap joined = canonical_interval_map({std::make_move_iterator(by_terminal.begin()),
                                                 std::make_move_iterator(by_terminal.end())});
    std::uint32_t id = kNone;
    for (std::uint32_t c = 0; c < assignment.class_maps.size(); ++c) {
      if (*assignment.class_maps[c] == *joined) {
        id = c;
        break;
      }
    }
    if (id == kNone) {
      id = static_cast<std::uint32_t>(assignment.class_maps.size());
      assignment.class_maps.push_back(std::move(joined));
    }
    assignment.state_classes[0] = id;
    for (std::uint32_t r : *roots) {
      if (r < demand.query.size() && !demand.query[r]) assignment.state_classes[r] = kNone;
    }
  }

  // Demanded terminals only; classes that become equal merge.
  std::vector<std::uint32_t> renumber(assignment.class_maps.size(), kNone);
  std::vector<IntervalMap> filtered;
  MapInterner interner;
  for (std::uint32_t c = 0; c < assignment.class_maps.size(); ++c) {
    auto per_terminal = per_terminal_of(*assignment.class_maps[c]);
    std::erase_if(per_terminal, [&](const auto& entry) { return !demand.terminals.contains(entry.first); });
    renumber[c] = interner.intern(canonical_interval_map(std::move(per_terminal)), filtered);
  }
  for (std::uint32_t& c : assignment.state_classes) {
    if (c != kNone) c = renumber[c];
  }
  assignment.class_maps = std::move(filtered);
  return assignment;
}

}  // namespace

ClassAssignment collect_possible_match_classes(const lexer::Tokenizer& tokenizer,
                                               const DelayedTerminalDemand& demand,
                                               const vocab::VocabPrefixTree& tree, PmStrategy strategy,
                                               const std::optional<std::vector<std::uint8_t>>& byte_classes,
                                               const PossibleMatchesSettings& settings) {
  return collect_classes(tokenizer, demand, PrefixTreeWalk{tree}, strategy, byte_classes, settings);
}

ClassAssignment collect_possible_match_classes(const lexer::Tokenizer& tokenizer,
                                               const DelayedTerminalDemand& demand, const MaskTrieWalk& trie,
                                               PmStrategy strategy,
                                               const std::optional<std::vector<std::uint8_t>>& byte_classes,
                                               const PossibleMatchesSettings& settings) {
  return collect_classes(tokenizer, demand, trie, strategy, byte_classes, settings);
}

}  // namespace quenlor::compiler::possible_matches
