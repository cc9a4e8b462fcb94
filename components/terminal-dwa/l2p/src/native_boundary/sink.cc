// The native sink, its row post-processing and its finishing road; see
// sink.h. Both products are built lazily from the start rows, so
// unreachable combinations never exist; work lists are vectors walked by
// an index.
#include "quenlor/terminal_dwa/native_boundary/sink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "absl/container/flat_hash_map.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa::native_boundary {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::size_t kMaxSeedStates = 16383;
constexpr std::size_t kMaxSeeds = 16381;
constexpr std::uint64_t kMaxSinkEdges = 100000;
constexpr std::size_t kMaxProductStates = 100000;
constexpr std::uint64_t kMaxProductEdges = 1000000;
constexpr std::size_t kMaxAdmittedRows = 16384;
constexpr std::uint32_t kMaxTerminals = 65536;


template <typename F>
void for_each_edge(const Row& row, F&& f) {
  for (const Edge& e : row.epsilons) f(e);
  for (const auto& [label, list] : row.transitions) {
    for (const Edge& e : list) f(e);
  }
}

// Targets remapped, sorted by target (stably), equal targets joined left to right.
EdgeList normal_form(const EdgeList& list, const std::vector<std::uint32_t>& remap, Pool& pool) {
  EdgeList mapped;
  for (const auto& [t, term] : list) mapped.emplace_back(remap[t], term);
  std::stable_sort(mapped.begin(), mapped.end(), [](const Edge& a, const Edge& b) { return a.first < b.first; });
  EdgeList out;
  for (const Edge& e : mapped) {
    if (!out.empty() && out.back().first == e.first) {
      out.back().second = pool.join(out.back().second, e.second);
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// A lazily built product of the arena with a per-row context: `index`
// gives (row, context) its new row on first sight.
template <typename Index>
struct Product {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> work;
  std::vector<Row> rows;
  std::uint64_t edges = 0;
  Index index;
};

}  // namespace

std::string PostProfile::display() const {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer,
                "PostProfile { import_ms: %.3f, follows_ms: %.3f, prune_ms: %.3f, canonical_ms: %.3f, "
                "crossing_ms: %.3f, export_ms: %.3f, input_states: %llu, follow_states: %llu, pruned_states: %llu, "
                "canonical_states: %llu, output_states: %llu }",
                import_ms, follows_ms, prune_ms, canonical_ms, crossing_ms, export_ms,
                static_cast<unsigned long long>(input_states), static_cast<unsigned long long>(follow_states),
                static_cast<unsigned long long>(pruned_states), static_cast<unsigned long long>(canonical_states),
                static_cast<unsigned long long>(output_states));
  return buffer;
}

std::vector<std::size_t> topo(const std::vector<Row>& rows) {
  std::vector<std::uint64_t> indegree(rows.size(), 0);
  for (const Row& row : rows) for_each_edge(row, [&](const Edge& e) { ++indegree[e.first]; });
  std::vector<std::size_t> order;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (indegree[r] == 0) order.push_back(r);
  }
  for (std::size_t at = 0; at < order.size(); ++at) {
    for_each_edge(rows[order[at]], [&](const Edge& e) {
      if (--indegree[e.first] == 0) order.push_back(e.first);
    });
  }
  return order;
}

void retain(Arena& arena, std::span<const std::uint8_t> keep, bool drop_empty) {
  if (std::all_of(keep.begin(), keep.end(), [](std::uint8_t k) { return k != 0; })) return;
  std::vector<std::uint32_t> index(arena.rows.size(), kNone);
  std::uint32_t next = 0;
  for (std::size_t r = 0; r < arena.rows.size(); ++r) {
    if (keep[r]) index[r] = next++;
  }
  const auto filter = [&](const EdgeList& list) {
    EdgeList out;
    for (const auto& [t, term] : list) {
      if (index[t] != kNone && (!drop_empty || term != 0)) out.emplace_back(index[t], term);
    }
    return out;
  };
  std::vector<Row> rows;
  rows.reserve(next);
  for (std::size_t r = 0; r < arena.rows.size(); ++r) {
    if (!keep[r]) continue;
    Row& old = arena.rows[r];
    Row row;
    row.final = old.final;
    row.epsilons = filter(old.epsilons);
    for (auto& [label, list] : old.transitions) {
      EdgeList kept = filter(list);
      if (!kept.empty()) row.transitions.emplace_back(label, std::move(kept));
    }
    rows.push_back(std::move(row));
  }
  std::vector<std::uint32_t> start;
  for (std::uint32_t s : arena.start) {
    if (index[s] != kNone) start.push_back(index[s]);
  }
  arena.rows = std::move(rows);
  arena.start = std::move(start);
}

void coreachable(Arena& arena) {
  const std::size_t n = arena.rows.size();
  std::vector<std::uint8_t> mark(n, 0);
  std::vector<std::uint32_t> work;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (arena.rows[r].final && *arena.rows[r].final != 0) {
      mark[r] = 1;
      work.push_back(r);
    }
  }
  std::vector<std::vector<std::uint32_t>> reverse(n);
  for (std::uint32_t r = 0; r < n; ++r) {
    for_each_edge(arena.rows[r], [&](const Edge& e) {
      if (e.second != 0) reverse[e.first].push_back(r);
    });
  }
  for (std::size_t at = 0; at < work.size(); ++at) {
    for (std::uint32_t source : reverse[work[at]]) {
      if (!mark[source]) {
        mark[source] = 1;
        work.push_back(source);
      }
    }
  }
  retain(arena, mark, true);
}

bool canonicalize(Arena& arena, Pool& pool) {
  {
    std::vector<std::uint8_t> mark(arena.rows.size(), 0);
    std::vector<std::uint32_t> work = arena.start;
    for (std::uint32_t s : work) mark[s] = 1;
    for (std::size_t at = 0; at < work.size(); ++at) {
      for_each_edge(arena.rows[work[at]], [&](const Edge& e) {
        if (!mark[e.first]) {
          mark[e.first] = 1;
          work.push_back(e.first);
        }
      });
    }
    retain(arena, mark, false);
  }
  const std::vector<std::size_t> order = topo(arena.rows);
  if (order.size() != arena.rows.size()) return false;
  std::vector<std::uint32_t> remap(arena.rows.size(), kNone);
  std::vector<Row> rows;
  absl::flat_hash_map<Row, std::uint32_t> table;
  std::size_t merges = 0;
  for (std::size_t k = order.size(); k-- > 0;) {
    const Row& old = arena.rows[order[k]];
    Row candidate;
    for (const auto& [label, list] : old.transitions) {
      EdgeList normal = normal_form(list, remap, pool);
      if (!normal.empty()) candidate.transitions.emplace_back(label, std::move(normal));
    }
    candidate.final = old.final;
    candidate.epsilons = normal_form(old.epsilons, remap, pool);
    if (const auto it = table.find(candidate); it != table.end()) {
      remap[order[k]] = it->second;
      ++merges;
      continue;
    }
    const auto id = static_cast<std::uint32_t>(rows.size());
    table.emplace(candidate, id);
    rows.push_back(std::move(candidate));
    remap[order[k]] = id;
  }
  if (pool.overflow()) return false;
  if (merges == 0) return true;
  std::vector<std::uint32_t> start;
  for (std::uint32_t s : arena.start) {
    if (std::find(start.begin(), start.end(), remap[s]) == start.end()) start.push_back(remap[s]);
  }
  arena.rows = std::move(rows);
  arena.start = std::move(start);
  return true;
}

bool reads_three_labels(const weighted_automata::NWA& seed) {
  const weighted_automata::NwaStates& states = seed.states();
  const std::size_t n = states.size();
  // Per state the last level that holds it; a level is the states reached
  // after that many labels, closed under epsilon edges.
  std::vector<std::uint32_t> level_of(n, kNone);
  std::vector<std::uint32_t> level;
  const auto reach = [&](std::uint32_t s, std::uint32_t k) {
    if (level_of[s] == k) return;
    level_of[s] = k;
    level.push_back(s);
  };
  for (std::uint32_t s : seed.start_states()) {
    if (s >= n) return true;
    reach(s, 0);
  }
  std::vector<std::uint32_t> next;
  for (std::uint32_t k = 0;; ++k) {
    for (std::size_t at = 0; at < level.size(); ++at) {
      for (const weighted_automata::NwaEdge& e : states[level[at]].epsilons) {
        if (e.target >= n) return true;
        reach(e.target, k);
      }
    }
    if (level.empty()) return false;
    if (k == 3) return true;
    next.clear();
    for (std::uint32_t s : level) {
      for (const auto& [label, list] : states[s].transitions) {
        for (const weighted_automata::NwaEdge& e : list) {
          if (e.target >= n) return true;
          next.push_back(e.target);
        }
      }
    }
    level.clear();
    for (std::uint32_t s : next) reach(s, k + 1);
  }
}

std::optional<std::vector<std::uint32_t>> component_prefix(std::span<const std::uint32_t> components,
                                                           std::uint32_t terminal_count) {
  if (components.size() < terminal_count) return std::nullopt;
  return std::vector<std::uint32_t>(components.begin(), components.begin() + terminal_count);
}

std::optional<NativeSink> NativeSink::from_seed(const weighted_automata::NWA& seed, std::uint32_t tsid_count,
                                                const NativeSwitches& switches) {
  if (tsid_count == 0 || !switches.policy_supported) return std::nullopt;
  NativeSink sink(Pool(PoolKind::kPipeline, switches.bulk_algebra), tsid_count, switches);
  const weighted_automata::NwaStates& states = seed.states();
  const std::size_t n = states.size();
  if (n < 1 || n > kMaxSeedStates) return std::nullopt;
  for (std::uint32_t s : seed.start_states()) {
    if (s >= n) return std::nullopt;
  }
  std::uint64_t total = 0;
  sink.arena_.rows.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const weighted_automata::NWAState& st = states[i];
    Row& row = sink.arena_.rows[i];
    if (st.final_weight) {
      const std::optional<std::uint32_t> f = sink.pool_.import(*st.final_weight);
      if (!f) return std::nullopt;
      row.final = *f;
    }
    const auto edge = [&](const weighted_automata::NwaEdge& e) -> std::optional<Edge> {
      if (e.target >= n) return std::nullopt;
      const std::optional<std::uint32_t> term = sink.pool_.import(e.weight);
      if (!term) return std::nullopt;
      return Edge{e.target, *term};
    };
    for (const auto& e : st.epsilons) {
      const std::optional<Edge> made = edge(e);
      if (!made) return std::nullopt;
      row.epsilons.push_back(*made);
    }
    std::uint64_t targets = 0;
    for (const auto& [label, list] : st.transitions) {
      if (label < 0) return std::nullopt;
      EdgeList out;
      for (const auto& e : list) {
        const std::optional<Edge> made = edge(e);
        if (!made) return std::nullopt;
        out.push_back(*made);
      }
      targets += out.size();
      row.transitions.emplace_back(label, std::move(out));
    }
    total += row.epsilons.size() + targets;
    if (total > kMaxSinkEdges || sink.pool_.overflow()) return std::nullopt;
  }
  sink.arena_.start = seed.start_states();
  if (topo(sink.arena_.rows).size() != n) return std::nullopt;
  std::size_t full_finals = 0;
  for (const Row& row : sink.arena_.rows) {
    bool full_edge = false;
    for_each_edge(row, [&](const Edge& e) { full_edge = full_edge || e.second == 1; });
    if (full_edge) return std::nullopt;
    if (row.final && *row.final == 1) {
      if (!row.transitions.empty() || !row.epsilons.empty()) return std::nullopt;
      ++full_finals;
    }
  }
  if (full_finals != 1) return std::nullopt;
  sink.edges_ = total;
  return sink;
}

std::optional<NativeSink> NativeSink::from_ordered_singleton_seeds(std::uint32_t tsid_count, std::uint32_t max_token,
                                                                   std::span<const std::uint32_t> seeds,
                                                                   const NativeSwitches& switches) {
  if (tsid_count == 0 || max_token > kMaxToken || seeds.size() > kMaxSeeds || !switches.policy_supported) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (seeds[i] >= tsid_count || (i > 0 && seeds[i] <= seeds[i - 1])) return std::nullopt;
  }
  NativeSink sink(Pool(PoolKind::kPipeline, switches.bulk_algebra), tsid_count, switches);
  TokenBits all;
  for (std::uint32_t t = 0; t <= max_token; ++t) all.set(t);
  const std::uint32_t bits = sink.pool_.intern_bits(all);
  sink.arena_.rows.resize(2 + seeds.size());
  sink.arena_.rows[0].final = 1;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    Runs runs;
    emit(runs, seeds[i], seeds[i], bits);
    sink.arena_.rows[1].epsilons.emplace_back(static_cast<std::uint32_t>(2 + i), sink.pool_.intern(std::move(runs)));
  }
  if (sink.pool_.overflow()) return std::nullopt;
  sink.arena_.start = {1};
  sink.edges_ = seeds.size();
  return sink;
}

std::uint32_t NativeSink::event_term(std::uint32_t last_tsid, bool has_tokens, const TokenBits& tokens) {
  if (!has_tokens) {
    pool_.set_overflow();
    return 0;
  }
  if (tokens.empty()) return 0;
  if (last_tsid != tsid_count_ - 1) {
    pool_.set_overflow();
    return 0;
  }
  const std::uint32_t b = pool_.intern_bits(tokens);
  if (b == 0) return 0;
  Runs runs;
  emit(runs, 0, last_tsid, b);
  return pool_.intern(std::move(runs));
}

std::uint32_t NativeSink::add_row() {
  if (arena_.rows.size() >= kMaxProductStates) {
    pool_.set_overflow();
    return 0;
  }
  arena_.rows.emplace_back();
  return static_cast<std::uint32_t>(arena_.rows.size() - 1);
}

bool NativeSink::refuse_event(std::uint32_t row, std::uint32_t target) {
  if (edges_ >= kMaxSinkEdges || row >= arena_.rows.size() || target >= arena_.rows.size()) {
    pool_.set_overflow();
    return true;
  }
  return false;
}

void NativeSink::append_transition(std::uint32_t row, std::int32_t label, std::uint32_t target,
                                   std::uint32_t last_tsid, bool has_tokens, const TokenBits& tokens) {
  if (label < 0) {
    pool_.set_overflow();
    return;
  }
  if (refuse_event(row, target)) return;
  const std::uint32_t term = event_term(last_tsid, has_tokens, tokens);
  auto& transitions = arena_.rows[row].transitions;
  const auto it = std::lower_bound(transitions.begin(), transitions.end(), label,
                                   [](const auto& entry, std::int32_t l) { return entry.first < l; });
  if (it != transitions.end() && it->first == label) {
    it->second.emplace_back(target, term);
  } else {
    transitions.insert(it, {label, EdgeList{{target, term}}});
  }
  ++edges_;
}

void NativeSink::append_epsilon(std::uint32_t row, std::uint32_t target, std::uint32_t last_tsid, bool has_tokens,
                                const TokenBits& tokens) {
  if (refuse_event(row, target)) return;
  const std::uint32_t term = event_term(last_tsid, has_tokens, tokens);
  arena_.rows[row].epsilons.emplace_back(target, term);
  ++edges_;
}

std::optional<weighted_automata::NWA> NativeSink::export_raw() {
  if (pool_.overflow()) return std::nullopt;
  std::vector<weighted_automata::NWAState> states(arena_.rows.size());
  for (std::size_t r = 0; r < arena_.rows.size(); ++r) {
    const Row& row = arena_.rows[r];
    weighted_automata::NWAState& st = states[r];
    for (const auto& [t, term] : row.epsilons) st.epsilons.push_back({t, pool_.export_term(term)});
    if (row.final) st.final_weight = pool_.export_term(*row.final);
    for (const auto& [label, list] : row.transitions) {
      weighted_automata::NwaEdges& out = st.transitions[label];
      for (const auto& [t, term] : list) out.push_back({t, pool_.export_term(term)});
    }
  }
  return weighted_automata::NWA(std::move(states), arena_.start);
}

namespace {

// What a product walk does with a label's edges: lead them to `context`,
// drop them, or give the product up.
struct LabelStep {
  enum Kind : std::uint8_t { Take, Drop, Fail } kind = Take;
  std::uint32_t context = 0;
};

// Builds the product of the arena with a context from `start_context`:
// `index_of(row, context)` numbers a pair on first sight (queueing it),
// `keeps_final(context)` says whether a row stays final there and
// `step(context, label)` what its label edges do. Epsilons keep the context.
// False past the product limits or on a failed step; the arena changes only
// on success.
template <typename Index, typename IndexOf, typename KeepsFinal, typename Step>
bool walk_product(Arena& arena, Product<Index>& p, const IndexOf& index_of, std::uint32_t start_context,
                  const KeepsFinal& keeps_final, const Step& step) {
  std::vector<std::uint32_t> start;
  for (std::uint32_t s : arena.start) start.push_back(index_of(s, start_context));
  for (std::size_t at = 0;; ++at) {
    if (p.work.size() > kMaxProductStates || p.edges > kMaxProductEdges) return false;
    if (at >= p.work.size()) break;
    const auto [s, c] = p.work[at];
    const Row& old = arena.rows[s];
    Row row;
    if (keeps_final(c)) row.final = old.final;
    for (const auto& [t, term] : old.epsilons) {
      row.epsilons.emplace_back(index_of(t, c), term);
      ++p.edges;
    }
    for (const auto& [a, list] : old.transitions) {
      const LabelStep next = step(c, a);
      if (next.kind == LabelStep::Fail) return false;
      if (next.kind == LabelStep::Drop) continue;
      EdgeList mapped;
      for (const auto& [t, term] : list) {
        mapped.emplace_back(index_of(t, next.context), term);
        ++p.edges;
      }
      row.transitions.emplace_back(a, std::move(mapped));
    }
    p.rows[at] = std::move(row);
  }
  arena.rows = std::move(p.rows);
  arena.start = std::move(start);
  return true;
}

// The follow product: rows paired with the last terminal read, edges the
// restricted follow relation forbids dropped. False: past the product
// limits.
bool follow_product(Arena& arena, const FinishInputs& in) {
  const auto transparent = [&](std::int32_t a) {
    return (in.ignored_terminal && a >= 0 && static_cast<std::uint32_t>(a) == *in.ignored_terminal) ||
           (in.transparent_terminals != nullptr && a >= 0 && in.transparent_terminals->contains(a));
  };
  std::vector<const base::BitSet*> follows(in.terminal_count, nullptr);
  bool any_follow = false;
  if (in.disallowed_follows != nullptr) {
    for (const auto& [t, set] : *in.disallowed_follows) {
      if (t < in.terminal_count && !set.is_zero()) {
        follows[t] = &set;
        any_follow = true;
      }
    }
  }
  if (!any_follow) return true;
  Product<absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>> p;
  const auto index_of = [&](std::uint32_t s, std::uint32_t c) {
    const auto [it, fresh] = p.index.try_emplace(std::pair{s, c}, static_cast<std::uint32_t>(p.rows.size()));
    if (fresh) {
      p.rows.emplace_back();
      p.work.emplace_back(s, c);
    }
    return it->second;
  };
  return walk_product(
      arena, p, index_of, kNone, [](std::uint32_t) { return true; },
      [&](std::uint32_t c, std::int32_t a) -> LabelStep {
        const auto ua = static_cast<std::uint32_t>(a);
        if (transparent(a)) return {LabelStep::Take, c};
        if (c == kNone) return {LabelStep::Take, ua < in.terminal_count ? ua : kNone};
        if (ua >= in.terminal_count) return {LabelStep::Take, kNone};
        if (follows[c] != nullptr && follows[c]->contains(ua)) return {LabelStep::Drop};
        return {LabelStep::Take, ua};
      });
}

// Crossing product: a path counts once it read a terminal of another
// component. False: past the product limits, or a label outside the
// terminals on a path that has not crossed.
bool crossing_product(Arena& arena, const FinishInputs& in) {
  if (arena.rows.size() > kMaxProductStates) return false;
  Product<std::vector<std::uint32_t>> p;
  p.index.assign(2 * arena.rows.size(), kNone);
  const auto index_of = [&](std::uint32_t s, std::uint32_t crossed) {
    std::uint32_t& slot = p.index[2 * std::size_t{s} + crossed];
    if (slot == kNone) {
      slot = static_cast<std::uint32_t>(p.rows.size());
      p.rows.emplace_back();
      p.work.emplace_back(s, crossed);
    }
    return slot;
  };
  return walk_product(
      arena, p, index_of, 0, [](std::uint32_t crossed) { return crossed == 1; },
      [&](std::uint32_t crossed, std::int32_t a) -> LabelStep {
        if (crossed == 1) return {LabelStep::Take, 1};
        if (a < 0 || static_cast<std::uint32_t>(a) >= in.terminal_count) return {LabelStep::Fail};
        return {LabelStep::Take, in.terminal_components[a] != in.start_component ? 1u : 0u};
      });
}

// Whether the longest accepted path has at least three labels (false for
// a cycle).
bool long_enough(const Arena& arena) {
  const std::vector<std::size_t> order = topo(arena.rows);
  if (order.size() != arena.rows.size()) return false;
  std::vector<std::optional<std::uint64_t>> depth(arena.rows.size());
  for (std::size_t k = order.size(); k-- > 0;) {
    const Row& row = arena.rows[order[k]];
    std::optional<std::uint64_t> d;
    const auto candidate = [&](std::uint64_t v) { d = d ? std::max(*d, v) : v; };
    if (row.final && *row.final != 0) candidate(0);
    for (const auto& [t, term] : row.epsilons) {
      if (depth[t]) candidate(*depth[t]);
    }
    for (const auto& [a, list] : row.transitions) {
      for (const auto& [t, term] : list) {
        if (depth[t]) candidate(*depth[t] + 1);
      }
    }
    depth[order[k]] = d;
  }
  std::optional<std::uint64_t> longest;
  for (std::uint32_t s : arena.start) {
    if (depth[s]) longest = longest ? std::max(*longest, *depth[s]) : *depth[s];
  }
  return longest && *longest >= 3;
}

// Whether some labelled edge enters a row with epsilon edges.
bool labels_enter_epsilon_rows(const Arena& arena) {
  for (const Row& row : arena.rows) {
    for (const auto& [a, list] : row.transitions) {
      for (const auto& [t, term] : list) {
        if (!arena.rows[t].epsilons.empty()) return true;
      }
    }
  }
  return false;
}

// The arena's rows as the determiniser's states, edges grouped by term.
std::vector<State> imported_states(const Arena& arena) {
  std::vector<State> states(arena.rows.size());
  for (std::size_t r = 0; r < arena.rows.size(); ++r) {
    const Row& row = arena.rows[r];
    State& st = states[r];
    for (const auto& [a, list] : row.transitions) {
      for (const auto& [t, term] : list) {
        auto g = std::find_if(st.groups.begin(), st.groups.end(), [&](const SourceGroup& x) { return x.term == term; });
        if (g == st.groups.end()) g = st.groups.insert(st.groups.end(), SourceGroup{{}, term});
        g->edges.push_back({a, t, list.size() == 1});
      }
    }
    st.epsilons.assign(row.epsilons.begin(), row.epsilons.end());
    st.final = row.final.value_or(0);
  }
  return states;
}

}  // namespace

std::optional<Finished> NativeSink::finish(const FinishInputs& in) && {
  if (pool_.overflow() || in.terminal_count > kMaxTerminals || in.terminal_components.size() != in.terminal_count) {
    return std::nullopt;
  }
  const Clock::time_point begin = Clock::now();
  PostProfile post;
  post.input_states = arena_.rows.size();

  if (!follow_product(arena_, in)) return std::nullopt;
  post.follows_ms = elapsed_ms(begin);
  post.follow_states = arena_.rows.size();

  coreachable(arena_);
  post.prune_ms = elapsed_ms(begin);
  post.pruned_states = arena_.rows.size();

  if (arena_.rows.size() >= 2 && !canonicalize(arena_, pool_)) return std::nullopt;
  post.canonical_ms = elapsed_ms(begin);
  post.canonical_states = arena_.rows.size();

  if (!crossing_product(arena_, in)) return std::nullopt;
  coreachable(arena_);
  post.crossing_ms = elapsed_ms(begin);
  post.output_states = arena_.rows.size();
  if (pool_.overflow()) return std::nullopt;

  // The longest accepted path must have at least three labels.
  if (!long_enough(arena_)) return std::nullopt;

  if (!switches_.policy_supported || arena_.rows.empty() || arena_.start.empty() ||
      arena_.rows.size() >= kMaxAdmittedRows) {
    return std::nullopt;
  }
  if (labels_enter_epsilon_rows(arena_)) return std::nullopt;

  const Clock::time_point export_begin = Clock::now();
  std::vector<State> states = imported_states(arena_);
  const double import_ms = elapsed_ms(export_begin);
  std::optional<Determinized> core =
      run_imported(std::move(states), arena_.start, std::move(pool_), true, import_ms, switches_);
  if (!core) return std::nullopt;
  return Finished{std::move(core->dwa), post, core->profile};
}

}  // namespace quenlor::terminal_dwa::native_boundary
