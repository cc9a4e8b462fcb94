// Identical-nonterminal merging: nonterminals whose sets of right sides
// agree, up to nonterminals that are merged themselves, collapse into one
// representative.
//
// Candidates come from iterated 64-bit signatures (SipHash-1-3, zero key,
// summed over a nonterminal's flattened right sides), refined in dependency
// order until the classes are stable. The hash only proposes: every merge is
// verified exactly on sorted canonical right-side sets before anything is
// rewritten, so a collision can prevent a merge but never cause one.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "glr/analysis/flatten.h"
#include "glr/analysis/scc.h"
#include "glr/analysis/siphash.h"
#include "quenlor/base/topological_peel.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

using grammar::Rule;
using grammar::Symbol;
using Rhs = std::vector<Symbol>;

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kAllAlike = 0xFFFFFFFFFFFFFFFEULL;
constexpr std::uint32_t kNoIndex = static_cast<std::uint32_t>(-1);

// Successor lists in one array: node u's successors are
// `targets[first[u]]` up to `first[u + 1]`, in the order `each_edge` gave
// them. `each_edge(add)` calls add(u, v) for every edge, alike both times it
// is called; a bound grammar has hundreds of thousands of nodes, too many
// for a vector each.
struct Adjacency {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> targets;

  std::span<const std::uint32_t> of(std::size_t u) const {
    return std::span<const std::uint32_t>(targets.data() + first[u], first[u + 1] - first[u]);
  }
};

template <typename EachEdge>
Adjacency adjacency(std::size_t n, EachEdge each_edge) {
  Adjacency out;
  out.first.assign(n + 1, 0);
  each_edge([&](std::uint32_t u, std::uint32_t) { ++out.first[u + 1]; });
  for (std::size_t u = 0; u < n; ++u) out.first[u + 1] += out.first[u];
  out.targets.resize(out.first[n]);
  std::vector<std::uint32_t> fill(out.first.begin(), out.first.end() - 1);
  each_edge([&](std::uint32_t u, std::uint32_t v) { out.targets[fill[u]++] = v; });
  return out;
}

// Single-production nonterminals that neither lie on nor depend on a cycle
// of single productions (Kahn's count over their uses of each other), by id.
// `single[id]` is the one right side of a single production, or null.
std::vector<bool> expandable_single_productions(const std::vector<const Rhs*>& single) {
  const std::size_t ids = single.size();
  const Adjacency users = adjacency(ids, [&](auto add) {
    for (std::uint32_t x = 0; x < ids; ++x) {
      if (single[x] == nullptr) continue;
      for (const Symbol& s : *single[x]) {
        if (s.is_nonterminal() && s.id < ids && single[s.id] != nullptr) add(s.id, x);
      }
    }
  });
  // Ids that are no single production have no edges: they peel off and are
  // left out.
  std::vector<bool> out(ids, false);
  for (const std::uint32_t x : base::topological_order(ids, [&](std::size_t u, auto visit) {
         for (const std::uint32_t x : users.of(u)) visit(x);
       })) {
    if (single[x] != nullptr) out[x] = true;
  }
  return out;
}

// Dense class numbers in order of first appearance by ascending index.
std::vector<std::uint64_t> classes_of(const std::vector<std::uint64_t>& values, std::size_t& count) {
  absl::flat_hash_map<std::uint64_t, std::uint64_t> number;
  std::vector<std::uint64_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = number.try_emplace(values[i], number.size()).first->second;
  count = number.size();
  return out;
}

// Level of each index's strongly connected component in the dependency DAG
// (0 without outgoing component edges). Components come out sinks first,
// so their targets' levels are known.
std::vector<std::uint32_t> dependency_levels(const Adjacency& edges) {
  const std::size_t n = edges.first.size() - 1;
  const analysis::SccComponents scc =
      analysis::strongly_connected_components(n, [&edges](std::uint32_t v) { return edges.of(v); });
  const std::size_t components = scc.size.size();
  const Adjacency members = adjacency(components, [&](auto add) {
    for (std::uint32_t v = 0; v < n; ++v) add(scc.of_node[v], v);
  });
  std::vector<std::uint32_t> component_level(components, 0);
  for (std::uint32_t c = 0; c < components; ++c) {
    std::uint32_t level = 0;
    for (std::uint32_t m : members.of(c)) {
      for (std::uint32_t t : edges.of(m)) {
        if (scc.of_node[t] != c) level = std::max(level, component_level[scc.of_node[t]] + 1);
      }
    }
    component_level[c] = level;
  }
  std::vector<std::uint32_t> levels(n);
  for (std::size_t i = 0; i < n; ++i) levels[i] = component_level[scc.of_node[i]];
  return levels;
}

// The left sides as dense indexes in ascending id order, and each index's
// distinct right sides in ascending order (what a set of them iterates), as
// the slice of `sides` from `first_side[i]` to `first_side[i + 1]`.
struct IndexedRules {
  std::vector<std::uint32_t> index_of;  // by id, kNoIndex for none
  std::vector<std::uint32_t> ids;       // by index
  std::vector<std::uint32_t> first_side;
  std::vector<const Rhs*> sides;
};

IndexedRules index_rules(std::span<const Rule> rules) {
  IndexedRules out;
  std::uint32_t largest_lhs = 0;
  for (const Rule& r : rules) largest_lhs = std::max(largest_lhs, r.lhs);
  std::vector<std::uint32_t>& index_of = out.index_of;
  index_of.assign(static_cast<std::size_t>(largest_lhs) + 1, kNoIndex);
  for (const Rule& r : rules) index_of[r.lhs] = 0;
  for (std::size_t id = 0; id < index_of.size(); ++id) {
    if (index_of[id] == kNoIndex) continue;
    index_of[id] = static_cast<std::uint32_t>(out.ids.size());
    out.ids.push_back(static_cast<std::uint32_t>(id));
  }
  const std::size_t n = out.ids.size();
  std::vector<std::uint32_t>& first_side = out.first_side;
  first_side.assign(n + 1, 0);
  for (const Rule& r : rules) ++first_side[index_of[r.lhs] + 1];
  for (std::size_t i = 0; i < n; ++i) first_side[i + 1] += first_side[i];
  std::vector<const Rhs*>& sides = out.sides;
  sides.resize(rules.size());
  {
    std::vector<std::uint32_t> fill(first_side.begin(), first_side.end() - 1);
    for (const Rule& r : rules) sides[fill[index_of[r.lhs]]++] = &r.rhs;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto begin = sides.begin() + first_side[i], end = sides.begin() + first_side[i + 1];
    std::sort(begin, end, [](const Rhs* a, const Rhs* b) { return *a < *b; });
    first_side[i] = static_cast<std::uint32_t>(kept);
    for (auto it = begin; it != end; ++it) {
      if (it == begin || **it != **(it - 1)) sides[kept++] = *it;
    }
  }
  first_side[n] = static_cast<std::uint32_t>(kept);
  sides.resize(kept);
  return out;
}

// The indexes by ascending level of their dependencies (ties by index): the
// order a refinement pass reads them, each after what it names.
std::vector<std::uint32_t> refinement_order(const IndexedRules& indexed) {
  const std::size_t n = indexed.ids.size();
  const Adjacency edges = adjacency(n, [&](auto add) {
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint32_t k = indexed.first_side[i]; k < indexed.first_side[i + 1]; ++k) {
        for (const Symbol& s : *indexed.sides[k]) {
          const std::uint32_t j =
              s.is_nonterminal() && s.id < indexed.index_of.size() ? indexed.index_of[s.id] : kNoIndex;
          if (j != kNoIndex && j != i) add(i, j);
        }
      }
    }
  });
  const std::vector<std::uint32_t> levels = dependency_levels(edges);
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return levels[a] < levels[b]; });
  return order;
}

// Whether every merged index's canonical right sides (flattened, ids
// mapped, sorted and distinct) equal its class representative's: the hash
// only proposes merges.
template <typename MapId, typename IndexFor>
bool merges_verify(const std::vector<std::vector<Rhs>>& flattened, const std::vector<std::uint32_t>& ids,
                   const std::vector<std::uint64_t>& classes, std::size_t count, MapId map_id, IndexFor index_for) {
  auto canonical = [&](std::uint32_t i) {
    std::vector<Rhs> out = flattened[i];
    for (Rhs& rhs : out) {
      for (Symbol& s : rhs) {
        if (s.is_nonterminal()) s.id = map_id(s.id);
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  std::vector<std::optional<std::vector<Rhs>>> representative_sets(count);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint32_t rep = map_id(ids[i]);
    if (rep == ids[i]) continue;
    std::optional<std::vector<Rhs>>& set = representative_sets[classes[i]];
    if (!set) set = canonical(index_for(rep));
    if (canonical(static_cast<std::uint32_t>(i)) != *set) return false;
  }
  return true;
}

// The rules with every nonterminal mapped, in order, each kept at its first
// appearance and reflexive unit rules dropped; the set holds indexes into
// `out`, hashed and compared by the rule there.
template <typename MapId>
std::vector<Rule> rewrite_rules(std::span<const Rule> rules, MapId map_id) {
  std::vector<Rule> out;
  out.reserve(rules.size());
  const auto hash = [&out](std::size_t at) { return absl::HashOf(out[at].lhs, out[at].rhs); };
  const auto same = [&out](std::size_t a, std::size_t b) { return out[a] == out[b]; };
  absl::flat_hash_set<std::size_t, decltype(hash), decltype(same)> seen(0, hash, same);
  seen.reserve(rules.size());
  for (const Rule& r : rules) {
    Rule& mapped = out.emplace_back(Rule{map_id(r.lhs), r.rhs});
    for (Symbol& s : mapped.rhs) {
      if (s.is_nonterminal()) s.id = map_id(s.id);
    }
    const bool reflexive = mapped.rhs.size() == 1 && mapped.rhs[0] == Symbol::nonterminal(mapped.lhs);
    if (reflexive || !seen.insert(out.size() - 1).second) out.pop_back();
  }
  return out;
}

}  // namespace

std::vector<Rule> merge_identical_nonterminals(std::span<const Rule> rules, std::uint32_t start) {
  return merge_identical_nonterminals(rules, start, kMergeMaxFlattenedSymbolsDefault);
}

std::vector<Rule> merge_identical_nonterminals(std::span<const Rule> rules, std::uint32_t start,
                                               std::uint64_t max_flattened_symbols) {
  // Everything below is indexed by id or by dense index: a bound grammar has
  // hundreds of thousands of single-production nonterminals, and trees of
  // maps and sets keyed by them made up most of the merge.
  const auto unchanged = [&rules] { return std::vector<Rule>(rules.begin(), rules.end()); };
  if (rules.empty()) return unchanged();
  const IndexedRules indexed = index_rules(rules);
  const std::size_t n = indexed.ids.size();
  if (n <= 1) return unchanged();
  const std::vector<std::uint32_t>& index_of = indexed.index_of;
  const std::vector<std::uint32_t>& ids = indexed.ids;
  const std::vector<std::uint32_t>& first_side = indexed.first_side;
  const std::vector<const Rhs*>& sides = indexed.sides;
  auto index_for = [&](std::uint32_t id) { return id < index_of.size() ? index_of[id] : kNoIndex; };
  auto sides_of = [&](std::size_t i) {
    return std::span<const Rhs* const>(sides.data() + first_side[i], first_side[i + 1] - first_side[i]);
  };

  std::vector<const Rhs*> single(index_of.size(), nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    if (first_side[i + 1] - first_side[i] == 1) single[ids[i]] = sides[first_side[i]];
  }
  const std::vector<bool> expandable = expandable_single_productions(single);
  const auto definition = [&](std::uint32_t nt) -> const Rhs* {
    return nt < expandable.size() && expandable[nt] ? single[nt] : nullptr;
  };
  detail::RhsFlattener flattener(definition, detail::DenseMemo(expandable.size()));
  std::vector<std::vector<Rhs>> flattened(n);
  std::uint64_t held = 0;
  for (std::size_t i = 0; i < n; ++i) {
    flattened[i].reserve(sides_of(i).size());
    for (const Rhs* rhs : sides_of(i)) {
      held += flattened[i].emplace_back(flattener.flatten(*rhs)).size();
      if (held + flattener.memo().held_symbols() > max_flattened_symbols) {
        fail_compilation_resource_limit("identical-nonterminal merging would hold more than " +
                                            std::to_string(max_flattened_symbols) + " flattened symbols for " +
                                            std::to_string(rules.size()) + " rules (" + kMergeMaxFlattenedSymbolsVar +
                                            ")",
                                        {kMergeMaxFlattenedSymbolsVar});
      }
    }
  }

  // Signature of index i; `value` gives a referenced nonterminal's current
  // value, or nothing for the initial hash (raw ids).
  // The encoding is written through a cursor into a buffer sized for the
  // longest symbol (a tag and eight bytes): flattened lists run to thousands
  // of symbols and are encoded again on every pass.
  std::vector<std::uint8_t> bytes;
  auto rhs_hash = [&](std::size_t i, const Rhs& rhs, const std::vector<std::uint64_t>* value) {
    if (bytes.size() < 9 * rhs.size()) bytes.resize(9 * rhs.size());
    std::uint8_t* at = bytes.data();
    auto put = [&](std::uint8_t tag, std::uint64_t v, int width) {
      *at++ = tag;
      for (int b = 0; b < width; ++b) *at++ = static_cast<std::uint8_t>(v >> (8 * b));
    };
    for (const Symbol& s : rhs) {
      if (s.is_terminal()) {
        put(0, s.id, 4);
      } else if (s.id == ids[i]) {
        put(1, ~std::uint64_t{0}, 8);
      } else if (const std::uint32_t j = index_for(s.id); j != kNoIndex && value != nullptr) {
        put(1, (*value)[j], 8);
      } else {
        put(2, s.id, 4);
      }
    }
    return detail::siphash13(std::span<const std::uint8_t>(bytes.data(), at)) * kGolden;
  };
  // A right side naming no other nonterminal with rules hashes alike on
  // every pass: its share of the sum is kept in `fixed`, and only the right
  // sides listed in `varying` are encoded again.
  std::vector<std::uint64_t> fixed(n, 0);
  std::vector<std::uint32_t> first_varying(n + 1, 0);
  std::vector<const Rhs*> varying;
  auto signature = [&](std::size_t i, const std::vector<std::uint64_t>* value) {
    std::uint64_t sum = fixed[i];
    for (std::uint32_t k = first_varying[i]; k < first_varying[i + 1]; ++k) sum += rhs_hash(i, *varying[k], value);
    return sum;
  };

  std::vector<std::uint64_t> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    first_varying[i] = static_cast<std::uint32_t>(varying.size());
    std::uint64_t sum = 0;
    for (const Rhs& rhs : flattened[i]) {
      const std::uint64_t h = rhs_hash(i, rhs, nullptr);
      sum += h;
      const bool names_another = std::any_of(rhs.begin(), rhs.end(), [&](const Symbol& s) {
        return s.is_nonterminal() && s.id != ids[i] && index_for(s.id) != kNoIndex;
      });
      if (names_another) {
        varying.push_back(&rhs);
      } else {
        fixed[i] += h;
      }
    }
    values[i] = sum;
  }
  first_varying[n] = static_cast<std::uint32_t>(varying.size());
  std::size_t count = 0;
  classes_of(values, count);
  if (count == n) return unchanged();

  std::vector<std::uint64_t> alike(n, kAllAlike);
  for (std::size_t i = 0; i < n; ++i) values[i] = signature(i, &alike);
  std::vector<std::uint64_t> classes = classes_of(values, count);
  if (count == n) return unchanged();

  // When no flattened right side names another nonterminal, every signature
  // is its fixed part whatever the values, so the partition above is
  // already stable: a pass would give it again (a bound power set flattens
  // to terminals only, and its dependency order alone cost tens of ms).
  if (!varying.empty()) {
    const std::vector<std::uint32_t> order = refinement_order(indexed);

    // Each pass refines the partition or leaves it as it is, so n + 1
    // passes always suffice.
    values = classes;
    bool stable = false;
    for (std::size_t pass = 0; pass <= n && !stable; ++pass) {
      std::vector<std::uint64_t> signatures(n);
      for (std::uint32_t i : order) values[i] = signatures[i] = signature(i, &values);
      std::vector<std::uint64_t> next = classes_of(signatures, count);
      stable = next == classes;
      if (!stable && count == n) return unchanged();
      classes = std::move(next);
      values = classes;
    }
    if (!stable) return unchanged();
  }

  // Classes are dense numbers: the start represents its own, every other
  // class its first member by ascending id.
  std::vector<std::uint32_t> representative(count, kNoIndex);
  const std::uint32_t start_index = index_for(start);
  if (start_index != kNoIndex) representative[classes[start_index]] = start;
  for (std::size_t i = 0; i < n; ++i) {
    if (representative[classes[i]] == kNoIndex) representative[classes[i]] = ids[i];
  }
  // By id: the representative of a merged nonterminal, the id itself
  // otherwise.
  std::vector<std::uint32_t> merged_to(index_of.size());
  bool any_merged = false;
  for (std::uint32_t id = 0; id < merged_to.size(); ++id) merged_to[id] = id;
  for (std::size_t i = 0; i < n; ++i) {
    merged_to[ids[i]] = representative[classes[i]];
    any_merged = any_merged || merged_to[ids[i]] != ids[i];
  }
  if (!any_merged) return unchanged();
  auto map_id = [&](std::uint32_t id) { return id < merged_to.size() ? merged_to[id] : id; };

  if (!merges_verify(flattened, ids, classes, count, map_id, index_for)) return unchanged();
  return rewrite_rules(rules, map_id);
}

}  // namespace quenlor::glr
