#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "merge_common.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/dwa_merge/merge.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/fx_hash.h"
#include "quenlor/weight/scoped_cache.h"
#include "quenlor/weighted_automata/determinize.h"

namespace quenlor::dwa_merge {

using detail::Clock;
using detail::ms_since;

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct PairKey {
  std::uint32_t f;
  std::uint32_t s;
  Weight rf;
  Weight rs;
  friend bool operator==(const PairKey& a, const PairKey& b) {
    return a.f == b.f && a.s == b.s && a.rf == b.rf && a.rs == b.rs;
  }
};

// A pair looked up in place, its weights the caller's.
struct PairKeyView {
  std::uint32_t f;
  std::uint32_t s;
  const Weight* rf;
  const Weight* rs;
};

struct PairKeyHash {
  using is_transparent = void;
  static std::size_t of(std::uint32_t f, std::uint32_t s, const Weight& rf, const Weight& rs) {
    return weight::FxHasher().add(f).add(s).add(rf.structural_hash_cached()).add(rs.structural_hash_cached()).finish();
  }
  std::size_t operator()(const PairKey& k) const { return of(k.f, k.s, k.rf, k.rs); }
  std::size_t operator()(const PairKeyView& k) const { return of(k.f, k.s, *k.rf, *k.rs); }
};

// A pair by the identities of its weights. The walk keeps every weight it
// looks pairs up with alive (its memos' results, the full and the empty
// weight), so one identity keeps naming one weight.
struct PairIdentity {
  std::uint32_t f;
  std::uint32_t s;
  std::uintptr_t rf;
  std::uintptr_t rs;
  friend bool operator==(const PairIdentity&, const PairIdentity&) = default;
};

struct PairIdentityHash {
  std::size_t operator()(const PairIdentity& k) const {
    return weight::FxHasher().add(k.f).add(k.s).add(k.rf).add(k.rs).finish();
  }
};

struct PairKeyEq {
  using is_transparent = void;
  bool operator()(const PairKey& a, const PairKey& b) const { return a == b; }
  bool operator()(const PairKey& a, const PairKeyView& b) const {
    return a.f == b.f && a.s == b.s && a.rf == *b.rf && a.rs == *b.rs;
  }
  bool operator()(const PairKeyView& a, const PairKey& b) const { return (*this)(b, a); }
};

// Drops the edges of empty weight; the rows it changes go to `changed`
// first, as they were, when given. True when it dropped any.
bool drop_empty_transitions(DWA& dwa,
                            std::vector<std::pair<std::uint32_t, weighted_automata::DwaTransitionMap>>* changed) {
  bool dropped = false;
  dwa.invalidate_graph_caches();
  for (std::uint32_t s = 0; s < dwa.states.size(); ++s) {
    auto& st = dwa.states[s];
    if (st.transitions.len() == 0) continue;
    bool any_empty = false;
    auto entries = st.transitions.entries();
    while (auto e = entries.next()) any_empty = any_empty || e->weight->is_empty();
    if (!any_empty) continue;
    dropped = true;
    if (changed != nullptr) changed->emplace_back(s, st.transitions);
    auto& row = st.transitions.write();
    for (auto it = row.begin(); it != row.end();) it = it->second.weight.is_empty() ? row.erase(it) : std::next(it);
  }
  return dropped;
}

void put_back_rows(DWA& dwa, std::vector<std::pair<std::uint32_t, weighted_automata::DwaTransitionMap>> rows) {
  for (auto& [state, row] : rows) dwa.states[state].transitions = std::move(row);
  dwa.invalidate_graph_caches();
}

// The tuples of states read together, n states each (kNone for an input
// that stopped), interned in one arena: a tuple's id is its index there.
class TupleTable {
 public:
  explicit TupleTable(std::size_t n) : n_(n), ids_(0, Hash{this}, Eq{this}) {}

  std::size_t size() const { return ids_.size(); }
  const std::uint32_t* at(std::size_t id) const { return arena_.data() + id * n_; }
  std::uint32_t* candidate() { return arena_.data() + ids_.size() * n_; }
  // A blank next candidate (every input stopped), written through candidate().
  void open_candidate() {
    arena_.resize((ids_.size() + 1) * n_);
    std::fill(arena_.end() - static_cast<std::ptrdiff_t>(n_), arena_.end(), kNone);
  }
  // Keeps the candidate when it is new; true then.
  bool keep_candidate() { return ids_.insert(static_cast<std::uint32_t>(ids_.size())).second; }

 private:
  struct Hash {
    const TupleTable* table;
    std::size_t operator()(std::uint32_t id) const {
      weight::FxHasher h;
      const std::uint32_t* t = table->arena_.data() + std::size_t{id} * table->n_;
      for (std::size_t i = 0; i < table->n_; ++i) h.add(t[i]);
      return h.finish();
    }
  };
  struct Eq {
    const TupleTable* table;
    bool operator()(std::uint32_t a, std::uint32_t b) const {
      const std::uint32_t* base = table->arena_.data();
      return std::equal(base + std::size_t{a} * table->n_, base + (std::size_t{a} + 1) * table->n_,
                        base + std::size_t{b} * table->n_);
    }
  };

  std::size_t n_;
  std::vector<std::uint32_t> arena_;
  absl::flat_hash_set<std::uint32_t, Hash, Eq> ids_;
};

std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// The rows of one tuple's input states, read with their default edges as
// fallbacks for labels asked in ascending order, so that each row is walked
// once per tuple.
class AscendingRowReader {
 public:
  explicit AscendingRowReader(std::size_t n) : rows_(n), cursor_(n), fallback_(n) {}

  // Row `i` for the next labels, or none.
  void open(std::size_t i, const weighted_automata::DwaRowMap* row) {
    rows_[i] = row;
    fallback_[i] = kNone;
    if (row == nullptr) return;
    cursor_[i] = row->begin();
    if (auto d = row->find(kParserDefaultLabel); d != row->end()) fallback_[i] = d->second.target;
  }
  // Row `i` as `dwa`'s state `state` (none for kNone); returns it.
  const weighted_automata::DwaRowMap* open_state(std::size_t i, const DWA& dwa, std::uint32_t state) {
    if (state == kNone) {
      open(i, nullptr);
      return nullptr;
    }
    QUENLOR_INVARIANT(state < dwa.states.size(), "parser-family merge: state id out of range");
    open(i, &dwa.states[state].transitions.view());
    return rows_[i];
  }
  bool is_open(std::size_t i) const { return rows_[i] != nullptr; }
  std::uint32_t fallback(std::size_t i) const { return fallback_[i]; }
  // Row `i`'s target on `label`: its own edge's, else its default's, else none.
  std::uint32_t target(std::size_t i, std::int32_t label) {
    auto& it = cursor_[i];
    while (it != rows_[i]->end() && it->first < label) ++it;
    return it != rows_[i]->end() && it->first == label ? it->second.target : fallback_[i];
  }

 private:
  absl::InlinedVector<const weighted_automata::DwaRowMap*, 4> rows_;
  absl::InlinedVector<weighted_automata::DwaRowMap::const_iterator, 4> cursor_;
  absl::InlinedVector<std::uint32_t, 4> fallback_;
};

bool has_default_edge(const DWA& dwa) {
  return std::any_of(dwa.states.begin(), dwa.states.end(), [](const weighted_automata::DWAState& st) {
    return st.transitions.len() != 0 && st.transitions.view().contains(kParserDefaultLabel);
  });
}

// The unions drop an edge whose weight the path has spent, which under a
// default is not the same as no edge: the default would then serve the
// symbol. Walks `merged` beside the inputs it unites (read with their
// defaults as fallbacks) and, where a merged state with a default lacks a
// symbol some input state read with it has an edge of its own for, adds an
// edge for that symbol into a dead state, so that it still blocks the
// default. Defaults must have been spelled out (every input state with a
// default has an edge for each symbol the states read with it name).
void block_spent_own_edges(DWA& merged, const std::vector<const DWA*>& inputs, std::uint64_t budget) {
  const auto defaulted = [](const DWA* d) { return has_default_edge(*d); };
  if (merged.states.empty() || std::none_of(inputs.begin(), inputs.end(), defaulted)) return;
  const std::size_t n = inputs.size();
  // A merged state followed by the input states read with it.
  TupleTable tuples(n + 1);
  auto visit = [&] {
    const std::uint32_t* t = tuples.candidate();
    if (std::all_of(t + 1, t + n + 1, [](std::uint32_t s) { return s == kNone; })) return;
    if (!tuples.keep_candidate()) return;
    detail::check_product_budget(tuples.size(), budget, "parser-family blocking edges");
  };
  tuples.open_candidate();
  tuples.candidate()[0] = merged.start_state;
  for (std::size_t i = 0; i < n; ++i) tuples.candidate()[i + 1] = inputs[i]->states.empty() ? kNone : inputs[i]->start_state;
  visit();
  absl::btree_set<std::pair<std::uint32_t, std::int32_t>> blocked;
  AscendingRowReader reader(n);
  for (std::size_t at = 0; at < tuples.size(); ++at) {
    const std::uint32_t state = tuples.at(at)[0];
    QUENLOR_INVARIANT(state < merged.states.size(), "parser-family blocking edges: merged state out of range");
    const weighted_automata::DwaRowMap& row = merged.states[state].transitions.view();
    const bool row_defaults = row.contains(kParserDefaultLabel);
    for (std::size_t i = 0; i < n; ++i) {
      const weighted_automata::DwaRowMap* theirs = reader.open_state(i, *inputs[i], tuples.at(at)[i + 1]);
      if (theirs == nullptr || !row_defaults) continue;
      // Both rows ascend: one pass finds their labels the merged row lacks.
      auto mine = row.begin();
      for (const auto& [label, arc] : *theirs) {
        if (label == kParserDefaultLabel) continue;
        while (mine != row.end() && mine->first < label) ++mine;
        if (mine == row.end() || mine->first != label) blocked.emplace(state, label);
      }
    }
    for (const auto& [label, arc] : row) {
      tuples.open_candidate();
      std::uint32_t* next = tuples.candidate();
      next[0] = arc.target;
      for (std::size_t i = 0; i < n; ++i) {
        if (reader.is_open(i)) next[i + 1] = reader.target(i, label);
      }
      visit();
    }
  }
  if (blocked.empty()) return;
  const std::uint32_t dead = merged.add_state();
  for (const auto& [state, label] : blocked) merged.add_transition(state, label, dead, Weight::all());
  merged.invalidate_graph_caches();
}

}  // namespace

void spell_out_defaults_read_together(const std::vector<DWA*>& dwas, const Settings& settings) {
  if (dwas.size() < 2 || std::none_of(dwas.begin(), dwas.end(), [](const DWA* d) { return has_default_edge(*d); })) {
    return;
  }
  const std::size_t n = dwas.size();
  const std::uint64_t budget = settings.product_state_budget;
  // The tuples of states read together, by label words, breadth-first with
  // labels ascending and the default last. Copies go to the default's own
  // target, so they change neither the tuples nor the steps.
  TupleTable tuples(n);
  // Once at most one input is still reading, nothing is read together any more.
  auto visit = [&] {
    const std::uint32_t* t = tuples.candidate();
    if (std::count_if(t, t + n, [](std::uint32_t s) { return s != kNone; }) < 2) return;
    if (!tuples.keep_candidate()) return;
    detail::check_product_budget(tuples.size(), budget, "parser-family default spelling");
  };
  tuples.open_candidate();
  for (std::size_t i = 0; i < n; ++i) {
    QUENLOR_INVARIANT(dwas[i]->start_state < dwas[i]->states.size(), "parser-family merge: start state out of range");
    tuples.candidate()[i] = dwas[i]->start_state;
  }
  visit();
  AscendingRowReader reader(n);
  std::vector<std::int32_t> labels;
  for (std::size_t at = 0; at < tuples.size(); ++at) {
    labels.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const weighted_automata::DwaRowMap* row = reader.open_state(i, *dwas[i], tuples.at(at)[i]);
      if (row == nullptr) continue;
      for (const auto& [label, arc] : *row) {
        if (label != kParserDefaultLabel) labels.push_back(label);
      }
    }
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    for (const std::int32_t label : labels) {
      tuples.open_candidate();
      std::uint32_t* next = tuples.candidate();
      for (std::size_t i = 0; i < n; ++i) {
        if (reader.is_open(i)) next[i] = reader.target(i, label);
      }
      visit();
    }
    tuples.open_candidate();
    for (std::size_t i = 0; i < n; ++i) tuples.candidate()[i] = reader.fallback(i);
    visit();
  }
  // The labels a state with a default must read on its own: a copied label
  // is one more label for every state read together with it, so states with
  // defaults that share a tuple end with one set, the labels of every state
  // in a tuple with any of them (the least fixed point of that rule).
  // Nodes are (input, state), numbered input after input.
  std::vector<std::uint32_t> offset(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) offset[i + 1] = offset[i] + static_cast<std::uint32_t>(dwas[i]->states.size());
  auto has_default = [&](std::size_t i, std::uint32_t state) {
    return dwas[i]->states[state].transitions.view().contains(kParserDefaultLabel);
  };
  std::vector<std::uint32_t> parent(offset[n]);
  for (std::uint32_t v = 0; v < parent.size(); ++v) parent[v] = v;
  std::vector<bool> defaulted(offset[n], false);
  for (std::size_t at = 0; at < tuples.size(); ++at) {
    std::uint32_t first = kNone;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t state = tuples.at(at)[i];
      if (state == kNone || !has_default(i, state)) continue;
      const std::uint32_t node = offset[i] + state;
      defaulted[node] = true;
      if (first == kNone) {
        first = node;
        continue;
      }
      const std::uint32_t a = find_root(parent, first);
      const std::uint32_t b = find_root(parent, node);
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }
  // (root, node): every state of a tuple that holds a state with a default.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> members;
  for (std::size_t at = 0; at < tuples.size(); ++at) {
    std::uint32_t root = kNone;
    for (std::size_t i = 0; i < n && root == kNone; ++i) {
      const std::uint32_t state = tuples.at(at)[i];
      if (state != kNone && defaulted[offset[i] + state]) root = find_root(parent, offset[i] + state);
    }
    if (root == kNone) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t state = tuples.at(at)[i];
      if (state != kNone) members.emplace_back(root, offset[i] + state);
    }
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  auto row_of = [&](std::uint32_t node) -> const weighted_automata::DwaRowMap& {
    const std::size_t i = static_cast<std::size_t>(std::upper_bound(offset.begin(), offset.end(), node) - offset.begin()) - 1;
    return dwas[i]->states[node - offset[i]].transitions.view();
  };
  // Per root, its labels, ascending.
  absl::flat_hash_map<std::uint32_t, std::vector<std::int32_t>> root_labels;
  absl::flat_hash_set<std::int32_t> seen_labels;
  for (std::size_t lo = 0; lo < members.size();) {
    const std::uint32_t root = members[lo].first;
    std::size_t hi = lo;
    seen_labels.clear();
    std::vector<std::int32_t>& out = root_labels[root];
    for (; hi < members.size() && members[hi].first == root; ++hi) {
      for (const auto& [label, arc] : row_of(members[hi].second)) {
        if (label != kParserDefaultLabel && seen_labels.insert(label).second) out.push_back(label);
      }
    }
    std::sort(out.begin(), out.end());
    lo = hi;
  }
  std::vector<std::int32_t> missing;
  for (std::size_t i = 0; i < n; ++i) {
    bool touched = false;
    for (std::uint32_t state = 0; state < dwas[i]->states.size(); ++state) {
      const std::uint32_t node = offset[i] + state;
      if (!defaulted[node]) continue;
      const std::vector<std::int32_t>& want = root_labels.at(find_root(parent, node));
      const weighted_automata::DwaRowMap& view = dwas[i]->states[state].transitions.view();
      // Both ascend: one pass finds the wanted labels the row lacks.
      missing.clear();
      auto have = view.begin();
      for (const std::int32_t label : want) {
        while (have != view.end() && have->first < label) ++have;
        if (have == view.end() || have->first != label) missing.push_back(label);
      }
      if (missing.empty()) continue;
      weighted_automata::DwaRowMap& row = dwas[i]->states[state].transitions.write();
      const weighted_automata::DwaArc arc = row.at(kParserDefaultLabel);
      for (const std::int32_t label : missing) row.emplace(label, arc);
      touched = true;
    }
    if (touched) dwas[i]->invalidate_graph_caches();
  }
}

namespace {

// Where the direct product stops: once `counted + product states` reaches
// `max_states` it raises the product budget's error, or, with `give_up`,
// returns nothing.
struct ProductLimit {
  std::uint64_t max_states;
  std::size_t counted;
  bool give_up;
};

// The product's own states, ids from `base` on, and its start.
struct ProductStates {
  std::vector<weighted_automata::DWAState> states;
  std::uint32_t start = kNone;
  // Whether some input edge was left out because its path weight was spent.
  bool spent = false;
};

// One edge of a product row, weighed, before its target pair is numbered.
// The weights are the walk's memo entries (null for none): they live as
// long as the walk.
struct WeighedEdge {
  std::int32_t label;
  std::uint32_t tf, ts;
  const Weight* qf;
  const Weight* qs;
  const Weight* weight;  // the union of the two, or the one present
};

struct WeighedRow {
  std::optional<Weight> final_weight;
  std::vector<WeighedEdge> edges;
  bool spent = false;
};

using weight::PinnedWeightOps;

// The union of the two sides' weights where both are present, else the one
// present, else none.
const Weight* union_of_present(const Weight* a, const Weight* b, PinnedWeightOps& ops) {
  if (a && b) return &ops.union_with(*a, *b);
  return a ? a : b;
}

// The weights of pair `key`'s row: the labels of both states in ascending
// order, each side's edge weight cut to its path weight. An edge of empty
// weight reads as no edge.
WeighedRow weigh_row(const DWA& first, const DWA& second, const PairKey& key, PinnedWeightOps& ops) {
  auto state_of = [](const DWA& d, std::uint32_t id) -> const weighted_automata::DWAState* {
    if (id == kNone) return nullptr;
    QUENLOR_INVARIANT(id < d.states.size(), "direct two-DWA union: state id out of range");
    return &d.states[id];
  };
  const auto* fs = state_of(first, key.f);
  const auto* ss = state_of(second, key.s);
  WeighedRow out;
  // A side's path weight cut by a weight of its state, or none when empty.
  auto cut = [&](const Weight& path, const Weight& w) -> const Weight* {
    const Weight& x = ops.intersection(path, w);
    return x.is_empty() ? nullptr : &x;
  };
  const Weight* a = fs && fs->final_weight ? cut(key.rf, *fs->final_weight) : nullptr;
  const Weight* b = ss && ss->final_weight ? cut(key.rs, *ss->final_weight) : nullptr;
  if (const Weight* f = union_of_present(a, b, ops)) out.final_weight = *f;
  weighted_automata::DwaTransitionEntries fe, se;
  if (fs) fe = fs->transitions.entries();
  if (ss) se = ss->transitions.entries();
  std::optional<weighted_automata::DwaEntry> fcur, scur;
  if (fs) fcur = fe.next();
  if (ss) scur = se.next();
  while (fcur || scur) {
    std::int32_t label;
    if (fcur && scur) {
      label = std::min(fcur->label, scur->label);
    } else {
      label = fcur ? fcur->label : scur->label;
    }
    WeighedEdge edge{label, kNone, kNone, nullptr, nullptr, nullptr};
    if (fcur && fcur->label == label) {
      edge.qf = cut(key.rf, *fcur->weight);
      edge.tf = fcur->target;
      out.spent = out.spent || edge.qf == nullptr;
      fcur = fe.next();
    }
    if (scur && scur->label == label) {
      edge.qs = cut(key.rs, *scur->weight);
      edge.ts = scur->target;
      out.spent = out.spent || edge.qs == nullptr;
      scur = se.next();
    }
    edge.weight = union_of_present(edge.qf, edge.qs, ops);
    if (edge.weight != nullptr) out.edges.push_back(edge);
  }
  return out;
}

// Explores the product of `first` and `second` breadth-first, labels
// ascending on both sides. A pair (f, s, rf, rs) is a state of each input
// (or none) with the weight its path left there. With `normalize`, an edge
// only one input has enters that input's own state (the first's ids as
// they are, the second's after the first's), which the caller then keeps;
// otherwise it enters a pair with an empty side, and every state of the
// result is a pair. Nothing when the limit says to give up.
//
// The pairs go wave by wave: a wave's rows are weighed (on the pool's
// threads when the wave is at least `parallel_wave` wide), then numbered
// in queue order, so the new pairs get the ids, and meet the limit, in the
// order a one-by-one breadth-first walk gives them.
std::optional<ProductStates> explore_product(const DWA& first, const DWA& second, bool normalize, std::uint32_t base,
                                             const ProductLimit& limit, std::uint64_t parallel_wave) {
  const auto n_f = static_cast<std::uint32_t>(first.states.size());
  // One memo per thread for this walk: the edges point at its results.
  fork_safe::PerThread<PinnedWeightOps> caches;
  absl::flat_hash_map<PairKey, std::uint32_t, PairKeyHash, PairKeyEq> table;
  // In front of `table`: most lookups meet weights seen before, which an
  // identity names without hashing their contents.
  absl::flat_hash_map<PairIdentity, std::uint32_t, PairIdentityHash> by_identity;
  ProductStates out;
  std::vector<weighted_automata::DWAState>& product = out.states;
  std::vector<std::pair<PairKey, std::uint32_t>> wave, next;
  bool over = false;
  auto intern_pair = [&](const PairKeyView& key) {
    if (over) return kNone;
    const PairIdentity identity{key.f, key.s, key.rf->ptr_key(), key.rs->ptr_key()};
    if (auto it = by_identity.find(identity); it != by_identity.end()) return it->second;
    if (auto it = table.find(key); it != table.end()) {
      by_identity.emplace(identity, it->second);
      return it->second;
    }
    if (limit.give_up && limit.counted + product.size() >= limit.max_states) {
      over = true;
      return kNone;
    }
    detail::check_product_budget(limit.counted + product.size(), limit.max_states, "direct two-DWA union");
    const auto id = base + static_cast<std::uint32_t>(product.size());
    PairKey owned{key.f, key.s, *key.rf, *key.rs};
    table.emplace(owned, id);
    by_identity.emplace(identity, id);
    product.emplace_back();
    next.emplace_back(std::move(owned), id);
    return id;
  };
  const Weight all = Weight::all();
  const Weight empty = Weight::empty();
  out.start = intern_pair({first.start_state, second.start_state, &all, &all});
  const bool pool = fork_safe::max_concurrency() > 1;
  std::vector<WeighedRow> rows;
  while (!next.empty() && !over) {
    wave.swap(next);
    next.clear();
    rows.assign(wave.size(), WeighedRow{});
    if (pool && wave.size() >= parallel_wave) {
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, wave.size()), [&](const tbb::blocked_range<std::size_t>& r) {
        PinnedWeightOps& ops = caches.local();
        for (std::size_t i = r.begin(); i < r.end(); ++i) rows[i] = weigh_row(first, second, wave[i].first, ops);
      });
    } else {
      PinnedWeightOps& ops = caches.local();
      for (std::size_t i = 0; i < wave.size(); ++i) rows[i] = weigh_row(first, second, wave[i].first, ops);
    }
    for (std::size_t i = 0; i < wave.size() && !over; ++i) {
      const std::uint32_t id = wave[i].second;
      QUENLOR_INVARIANT(id - base < product.size(), "direct two-DWA union: product id out of range");
      weighted_automata::DWAState built;
      out.spent = out.spent || rows[i].spent;
      built.final_weight = std::move(rows[i].final_weight);
      weighted_automata::DwaRowMap row;
      // The labels come ascending, each once.
      for (const WeighedEdge& edge : rows[i].edges) {
        std::uint32_t target;
        if (edge.qf && edge.qs) {
          target = intern_pair({edge.tf, edge.ts, edge.qf, edge.qs});
        } else if (edge.qf) {
          target = normalize ? edge.tf : intern_pair({edge.tf, kNone, edge.qf, &empty});
        } else {
          target = normalize ? n_f + edge.ts : intern_pair({kNone, edge.ts, &empty, edge.qs});
        }
        row.emplace_hint(row.end(), edge.label, weighted_automata::DwaArc{target, *edge.weight});
      }
      built.transitions = weighted_automata::DwaTransitionMap(std::move(row));
      product[id - base] = std::move(built);
    }
  }
  if (over) return std::nullopt;
  return out;
}

// One block of a state list: its states, what its own targets need added
// to become ids of the whole list, and whether its states may be moved out
// (else they are copied and the block stays as it was).
struct StateBlock {
  std::vector<weighted_automata::DWAState>* states;
  std::uint32_t target_offset;
  bool movable;
};

// The states of `blocks`, numbered block after block, reachable from
// `start`, renumbered in that order.
DWA keep_reachable(std::initializer_list<StateBlock> blocks, std::uint32_t start) {
  std::vector<std::uint32_t> begin;
  std::uint32_t total = 0;
  for (const StateBlock& b : blocks) {
    begin.push_back(total);
    total += static_cast<std::uint32_t>(b.states->size());
  }
  auto block_of = [&](std::uint32_t id) {
    return static_cast<std::size_t>(std::upper_bound(begin.begin(), begin.end(), id) - begin.begin()) - 1;
  };
  std::vector<bool> seen(total, false);
  std::deque<std::uint32_t> bfs{start};
  seen[start] = true;
  while (!bfs.empty()) {
    const std::uint32_t s = bfs.front();
    bfs.pop_front();
    const std::size_t k = block_of(s);
    const StateBlock& b = blocks.begin()[k];
    auto entries = (*b.states)[s - begin[k]].transitions.entries();
    while (auto e = entries.next()) {
      const std::uint32_t target = e->target + b.target_offset;
      QUENLOR_INVARIANT(target < total, "direct two-DWA union: target out of range");
      if (!seen[target]) {
        seen[target] = true;
        bfs.push_back(target);
      }
    }
  }
  std::vector<std::uint32_t> renumber(total, kNone);
  std::uint32_t kept = 0;
  for (std::uint32_t s = 0; s < total; ++s) {
    if (seen[s]) renumber[s] = kept++;
  }
  DWA out;
  out.states.clear();
  out.states.reserve(kept);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const StateBlock& b = blocks.begin()[k];
    for (std::uint32_t local = 0; local < b.states->size(); ++local) {
      if (!seen[begin[k] + local]) continue;
      auto& from = (*b.states)[local];
      out.states.push_back(b.movable ? std::move(from) : from);
      auto& st = out.states.back();
      if (st.transitions.len() == 0) continue;
      for (auto& [label, arc] : st.transitions.write()) arc.target = renumber[arc.target + b.target_offset];
    }
  }
  out.start_state = renumber[start];
  out.invalidate_graph_caches();
  return out;
}

// The product union without normalisation: every state is a pair, so the
// inputs are only read, in place, and stay as they are.
std::optional<DWA> product_union_in_place(const DWA& first, const DWA& second, const ProductLimit& limit,
                                          const Settings& settings) {
  std::optional<ProductStates> product = explore_product(first, second, false, 0, limit, settings.product_parallel_wave);
  if (!product) return std::nullopt;
  DWA out = keep_reachable({{&product->states, 0, true}}, product->start);
  block_spent_own_edges(out, {&first, &second}, settings.product_state_budget);
  return out;
}

// The product union with normalisation: the inputs' own states join the
// result, after their edges of empty weight are dropped. The blocking walk
// reads the inputs as they came, so the rows the drop changes are put back
// once the reachable own states are copied out.
//
// When no input edge was dropped, neither here nor by a spent path weight
// in the product, the walk has nothing to find: with defaults spelled out,
// the inputs' states read with a product pair are the pair's own, and
// those read with an own state are that state and stopped inputs, so every
// merged row holds the labels of the input states read with it.
DWA normalized_product_union(DWA first, DWA second, const ProductLimit& limit, const Settings& settings) {
  const bool defaults = has_default_edge(first) || has_default_edge(second);
  std::vector<std::pair<std::uint32_t, weighted_automata::DwaTransitionMap>> first_rows, second_rows;
  const bool dropped_first = drop_empty_transitions(first, defaults ? &first_rows : nullptr);
  const bool dropped_second = drop_empty_transitions(second, defaults ? &second_rows : nullptr);
  const auto n_f = static_cast<std::uint32_t>(first.states.size());
  const auto n_s = static_cast<std::uint32_t>(second.states.size());
  ProductStates product = *explore_product(first, second, true, n_f + n_s, limit, settings.product_parallel_wave);
  DWA out = keep_reachable({{&first.states, 0, !defaults}, {&second.states, n_f, !defaults}, {&product.states, 0, true}},
                           product.start);
  const bool walk = settings.full_blocking_walk || dropped_first || dropped_second || product.spent ||
                    first.states.empty() || second.states.empty();
  if (defaults && walk) {
    put_back_rows(first, std::move(first_rows));
    put_back_rows(second, std::move(second_rows));
    block_spent_own_edges(out, {&first, &second}, settings.product_state_budget);
  } else if (defaults) {
    // The walk would meet one tuple per merged state, and its budget there.
    detail::check_product_budget(out.states.size(), settings.product_state_budget, "parser-family blocking edges");
  }
  return out;
}

}  // namespace

DWA union_two_parser_dwas_direct(DWA first, DWA second) {
  return union_two_parser_dwas_direct(std::move(first), std::move(second), Settings::read());
}

DWA union_two_parser_dwas_direct(DWA first, DWA second, const Settings& settings) {
  const std::size_t inputs = first.states.size() + second.states.size();
  const bool normalize = weighted_automata::normalize_direct_singletons_enabled(inputs);
  const std::uint64_t budget = settings.product_state_budget;
  detail::check_product_budget(inputs, budget, "direct two-DWA union");
  const ProductLimit limit{budget, inputs, false};
  if (!normalize) return *product_union_in_place(first, second, limit, settings);
  return normalized_product_union(std::move(first), std::move(second), limit, settings);
}

namespace {

bool is_immediate(const DWA& dwa) { return immediate_dwa_accepting_edges(dwa).has_value(); }

DWA exact_union_all(const std::vector<const DWA*>& dwas, const char* failure, const Settings& settings) {
  NWA united;
  std::vector<std::uint32_t> starts;
  for (const DWA* dwa : dwas) starts = united.union_in_place(dwa->to_nwa(), starts);
  united.set_start_states(std::move(starts));
  auto det = weighted_automata::determinize(united);
  if (!det) fail_internal_invariant(std::string(failure) + ": " + det.error().message());
  DWA out = std::move(det).value();
  block_spent_own_edges(out, dwas, settings.product_state_budget);
  return out;
}

DWA exact_union(const DWA& first, const DWA& second, const char* failure, const Settings& settings) {
  return exact_union_all({&first, &second}, failure, settings);
}

MappedArtifact<TopAcceptOverlay> overlay_of(MappedArtifact<DWA> family) {
  auto edges = immediate_dwa_accepting_edges(family.artifact);
  QUENLOR_INVARIANT(edges.has_value(), "immediate parser shape was checked above");
  MappedArtifact<TopAcceptOverlay> out{{}, std::move(family.id_map)};
  for (auto& [label, w] : *edges) out.artifact[label] = std::move(w);
  return out;
}

// The two-family union's roads: the exact union (determinization of the
// NWA union), the same construction run as a product, and the direct union
// (one-sided edges enter the inputs' own states under normalisation).
enum class Road { kExact, kExactProduct, kDirect };

// The exact union determinizes the disjoint NWA union of two DWAs. Each of
// its subsets holds at most one state of each input, with that path's
// weight, so it is the product pair (f, s, rf, rs) of the direct union
// without normalisation: members with an empty weight dropped on both
// sides, a transition weight that is the union of the two contributions,
// a final weight that is the union of (path weight ∩ final weight), and
// states numbered breadth-first with labels ascending on both roads. The
// product therefore gives the same automaton wherever the determinization
// runs at all: both inputs have states and neither has a cycle (it refuses
// a cyclic NWA, and the product must then stop as it does).
bool same_as_exact_union(const DWA& first, const DWA& second) {
  return !first.states.empty() && !second.states.empty() && first.is_acyclic() && second.is_acyclic();
}

MappedArtifact<DWA> merge_two_parser_dwas(std::vector<MappedArtifact<DWA>> inputs, const Settings& settings) {
  const bool profile = settings.profile;
  const auto t0 = Clock::now();
  const bool imm0 = is_immediate(inputs[0].artifact);
  const bool imm1 = is_immediate(inputs[1].artifact);
  const auto t1 = Clock::now();
  InternalIdMap map;
  DWA first, second;
  if (imm0 != imm1) {
    const std::size_t base = imm0 ? 1 : 0;
    auto pair = artifact::pair_forced_common(std::move(inputs[base]), std::move(inputs[1 - base]));
    map = std::move(pair.id_map);
    first = std::move(imm0 ? pair.right : pair.left);
    second = std::move(imm0 ? pair.left : pair.right);
  } else {
    auto joined = artifact::reconcile_vec(std::move(inputs));
    QUENLOR_INVARIANT(joined.artifact.size() >= 1, "two parser DWAs have a left input");
    QUENLOR_INVARIANT(joined.artifact.size() == 2, "two parser DWAs have a right input");
    map = std::move(joined.id_map);
    first = std::move(joined.artifact[0]);
    second = std::move(joined.artifact[1]);
  }
  const double reconcile_ms = ms_since(t1);
  const std::size_t total_states = first.states.size() + second.states.size();
  const bool normalize = weighted_automata::normalize_direct_singletons_enabled(total_states);
  const bool big = total_states >= kDirectTwoParserUnionMinStates && normalize;
  Road road = Road::kExact;
  if (!settings.direct_two_parser_union_disabled) {
    if (big || settings.direct_two_parser_union_forced) {
      road = Road::kDirect;
    } else if (!normalize && same_as_exact_union(first, second)) {
      road = Road::kExactProduct;
    }
  }
  std::optional<DWA> reference;
  if (road != Road::kExact && settings.direct_two_parser_union_validated) {
    reference = exact_union(first, second, "parser-family reference NWA union must determinize", settings);
  }
  DWA merged;
  const auto tu = Clock::now();
  if (road == Road::kExactProduct) {
    std::optional<DWA> product =
        product_union_in_place(first, second, {weighted_automata::weighted_determinize_max_states(), 0, true}, settings);
    // Past the determinization's state limit the exact union runs, to stop
    // as it does.
    if (product) {
      merged = std::move(*product);
    } else {
      road = Road::kExact;
    }
  }
  if (road == Road::kExact) merged = exact_union(first, second, "parser-family NWA union must determinize", settings);
  if (road == Road::kDirect) merged = union_two_parser_dwas_direct(std::move(first), std::move(second), settings);
  const double union_ms = ms_since(tu);
  if (reference) {
    detail::check_equivalent(merged, *reference, "direct parser-family union equivalence check failed",
                             "direct parser-family union differs from generic union on labels ");
  }
  if (profile) {
    static constexpr const char* kRoadNames[] = {"exact_raw_union", "exact_product", "direct_two_dwa"};
    diag::line(
        "[quenlor/profile][parser_dwa_merge] inputs=2 mode=%s reconcile_ms=%.3f union_ms=%.3f states=%zu "
        "transitions=%zu total_ms=%.3f",
        kRoadNames[static_cast<int>(road)], reconcile_ms, union_ms, merged.states.size(), merged.num_transitions(),
        ms_since(t0));
  }
  return {std::move(merged), std::move(map)};
}

}  // namespace

MappedArtifact<DWA> merge_mapped_parser_dwas(std::vector<MappedArtifact<DWA>> inputs, std::uint32_t num_raw_tsids,
                                             std::uint32_t max_original_token_id) {
  return merge_mapped_parser_dwas(std::move(inputs), num_raw_tsids, max_original_token_id, Settings::read());
}

MappedArtifact<DWA> merge_mapped_parser_dwas(std::vector<MappedArtifact<DWA>> inputs, std::uint32_t num_raw_tsids,
                                             std::uint32_t max_original_token_id, const Settings& settings) {
  QUENLOR_INVARIANT(!inputs.empty(), "merge_mapped_parser_dwas called with empty inputs");
  if (inputs.size() == 1) return std::move(inputs.front());
  {
    std::vector<DWA*> dwas;
    for (auto& in : inputs) dwas.push_back(&in.artifact);
    const auto ts = Clock::now();
    spell_out_defaults_read_together(dwas, settings);
    if (settings.profile) diag::line("[quenlor/profile][parser_default_spelling] inputs=%zu ms=%.3f", dwas.size(), ms_since(ts));
  }
  if (inputs.size() == 2) return merge_two_parser_dwas(std::move(inputs), settings);
  std::vector<LocalIdMapTerminalDwa> records;
  for (auto& in : inputs) records.push_back(LocalIdMapTerminalDwa::from_mapped(std::move(in)));
  detail::spell_out_deferred_tokens(records);
  const auto t = Clock::now();
  UnifiedGlobalIdMap global =
      build_unified_global_id_map(detail::id_map_refs(records), num_raw_tsids, max_original_token_id);
  const auto* direct = global.direct_token_maps ? &*global.direct_token_maps : nullptr;
  if (auto dwa = try_merge_disjoint_token_domain_dwas(records, global.map, direct, max_original_token_id, settings)) {
    if (settings.profile) {
      diag::line("[quenlor/profile][parser_dwa_merge] inputs=%zu mode=direct_disjoint states=%zu transitions=%zu "
                 "total_ms=%.3f",
                 records.size(), dwa->states.size(), dwa->num_transitions(), ms_since(t));
    }
    return {std::move(*dwa), std::move(global.map)};
  }
  std::vector<MappedArtifact<DWA>> back;
  for (auto& r : records) back.push_back(std::move(r).into_mapped());
  if (std::any_of(back.begin(), back.end(), [](const auto& in) { return has_default_edge(in.artifact); })) {
    // The terminal-DWA merge minimises by weights, and may drop an edge
    // whose weight is spent on its path; under a default such an edge still
    // keeps its symbol from the default. The exact union keeps every edge.
    auto joined = artifact::reconcile_vec(std::move(back));
    std::vector<const DWA*> dwas;
    for (const DWA& dwa : joined.artifact) dwas.push_back(&dwa);
    return {exact_union_all(dwas, "parser-family NWA union must determinize", settings), std::move(joined.id_map)};
  }
  return merge_mapped_dwas(std::move(back), num_raw_tsids, max_original_token_id);
}

MappedArtifact<std::pair<DWA, TopAcceptOverlay>> merge_mapped_parser_dwas_with_top_accept(
    std::vector<MappedArtifact<DWA>> inputs, std::uint32_t num_raw_tsids, std::uint32_t max_original_token_id) {
  return merge_mapped_parser_dwas_with_top_accept(std::move(inputs), num_raw_tsids, max_original_token_id,
                                                  Settings::read());
}

MappedArtifact<std::pair<DWA, TopAcceptOverlay>> merge_mapped_parser_dwas_with_top_accept(
    std::vector<MappedArtifact<DWA>> inputs, std::uint32_t num_raw_tsids, std::uint32_t max_original_token_id,
    const Settings& settings) {
  using Result = MappedArtifact<std::pair<DWA, TopAcceptOverlay>>;
  QUENLOR_INVARIANT(!inputs.empty(), "merge_mapped_parser_dwas_with_top_accept called with empty inputs");
  auto plain = [&](std::vector<MappedArtifact<DWA>> in) {
    auto merged = merge_mapped_parser_dwas(std::move(in), num_raw_tsids, max_original_token_id, settings);
    return Result{{std::move(merged.artifact), {}}, std::move(merged.id_map)};
  };
  if (inputs.size() == 1) return plain(std::move(inputs));
  const bool profile = settings.profile;
  const auto t0 = Clock::now();
  std::vector<bool> immediate;
  for (const auto& in : inputs) immediate.push_back(is_immediate(in.artifact));
  const auto m = static_cast<std::size_t>(std::count(immediate.begin(), immediate.end(), true));
  if (inputs.size() == 2) {
    if (m == 0) return plain(std::move(inputs));
    const std::size_t over = immediate[0] ? 0 : 1;
    auto overlay = overlay_of(std::move(inputs[over]));
    auto pair = artifact::pair_forced_common(std::move(inputs[1 - over]), std::move(overlay));
    if (profile) {
      diag::line("[quenlor/profile][parser_dwa_merge] inputs=2 mode=top_accept_overlay overlay_labels=%zu states=%zu "
                 "transitions=%zu total_ms=%.3f",
                 pair.right.size(), pair.left.states.size(), pair.left.num_transitions(), ms_since(t0));
    }
    return {{std::move(pair.left), std::move(pair.right)}, std::move(pair.id_map)};
  }
  if (m == 0 || m == inputs.size()) return plain(std::move(inputs));
  const std::size_t n = inputs.size();
  std::vector<MappedArtifact<DWA>> primary;
  std::optional<MappedArtifact<TopAcceptOverlay>> overlay;
  for (std::size_t i = 0; i < n; ++i) {
    if (!immediate[i]) {
      primary.push_back(std::move(inputs[i]));
      continue;
    }
    auto next = overlay_of(std::move(inputs[i]));
    if (!overlay) {
      overlay = std::move(next);
      continue;
    }
    auto pair = artifact::pair_forced_common(std::move(*overlay), std::move(next));
    unite_with_default_fallback(pair.left, pair.right, [](Weight& into, const Weight& w) { into = into.union_with(w); });
    overlay = MappedArtifact<TopAcceptOverlay>{std::move(pair.left), std::move(pair.id_map)};
  }
  QUENLOR_INVARIANT(overlay.has_value(), "at least one immediate parser family was counted");
  MappedArtifact<DWA> base = primary.size() == 1
                                 ? std::move(primary.front())
                                 : merge_mapped_parser_dwas(std::move(primary), num_raw_tsids, max_original_token_id, settings);
  auto pair = artifact::pair_forced_common(std::move(base), std::move(*overlay));
  if (profile) {
    diag::line("[quenlor/profile][parser_dwa_merge] inputs=%zu mode=multi_top_accept_overlay overlay_families=%zu "
               "primary_families=%zu overlay_labels=%zu states=%zu transitions=%zu total_ms=%.3f",
               n, m, n - m, pair.right.size(), pair.left.states.size(), pair.left.num_transitions(), ms_since(t0));
  }
  return {{std::move(pair.left), std::move(pair.right)}, std::move(pair.id_map)};
}

}  // namespace quenlor::dwa_merge
