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
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "glr/analysis/scc.h"
#include "glr/analysis/siphash.h"
#include "quenlor/base/topological_peel.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/analysis/normalize.h"

namespace quenlor::glr {
namespace {

using grammar::Rule;
using grammar::Symbol;
using Rhs = std::vector<Symbol>;

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kAllAlike = 0xFFFFFFFFFFFFFFFEULL;
constexpr std::uint32_t kNoIndex = static_cast<std::uint32_t>(-1);

// Single-production nonterminals that neither lie on nor depend on a cycle
// of single productions (Kahn's count over their uses of each other). The
// counts sit in arrays by id: a bound grammar has tens of thousands of
// single productions, and trees of maps made this a tenth of the merge.
std::set<std::uint32_t> expandable_single_productions(const std::map<std::uint32_t, Rhs>& single) {
  if (single.empty()) return {};
  const std::size_t ids = static_cast<std::size_t>(single.rbegin()->first) + 1;
  std::vector<bool> is_single(ids, false);
  for (const auto& [x, rhs] : single) is_single[x] = true;
  std::vector<std::vector<std::uint32_t>> users(ids);
  for (const auto& [x, rhs] : single) {
    for (const Symbol& s : rhs) {
      if (s.is_nonterminal() && s.id < ids && is_single[s.id]) users[s.id].push_back(x);
    }
  }
  // Ids that are no single production have no edges: they peel off and are
  // left out.
  std::set<std::uint32_t> out;
  for (const std::uint32_t x : base::topological_order(ids, [&](std::size_t u, auto visit) {
         for (const std::uint32_t x : users[u]) visit(x);
       })) {
    if (is_single[x]) out.insert(x);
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
std::vector<std::uint32_t> dependency_levels(const std::vector<std::vector<std::uint32_t>>& edges) {
  const analysis::SccComponents scc = analysis::strongly_connected_components(edges);
  std::vector<std::vector<std::uint32_t>> members(scc.size.size());
  for (std::uint32_t v = 0; v < edges.size(); ++v) members[scc.of_node[v]].push_back(v);
  std::vector<std::uint32_t> component_level(scc.size.size(), 0);
  for (std::uint32_t c = 0; c < members.size(); ++c) {
    std::uint32_t level = 0;
    for (std::uint32_t m : members[c]) {
      for (std::uint32_t t : edges[m]) {
        if (scc.of_node[t] != c) level = std::max(level, component_level[scc.of_node[t]] + 1);
      }
    }
    component_level[c] = level;
  }
  std::vector<std::uint32_t> levels(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) levels[i] = component_level[scc.of_node[i]];
  return levels;
}

}  // namespace

std::vector<Rule> merge_identical_nonterminals(std::span<const Rule> rules, std::uint32_t start) {
  const std::vector<Rule> unchanged(rules.begin(), rules.end());
  std::map<std::uint32_t, std::set<Rhs>> rhs_sets;
  for (const Rule& r : rules) rhs_sets[r.lhs].insert(r.rhs);
  if (rhs_sets.size() <= 1) return unchanged;

  std::vector<std::uint32_t> ids;
  for (const auto& [id, unused] : rhs_sets) ids.push_back(id);
  const std::size_t n = ids.size();
  std::vector<std::uint32_t> index_of(static_cast<std::size_t>(ids.back()) + 1, kNoIndex);
  for (std::size_t i = 0; i < n; ++i) index_of[ids[i]] = static_cast<std::uint32_t>(i);
  auto index_for = [&](std::uint32_t id) { return id < index_of.size() ? index_of[id] : kNoIndex; };

  std::map<std::uint32_t, Rhs> single;
  for (const auto& [id, set] : rhs_sets) {
    if (set.size() == 1) single.emplace(id, *set.begin());
  }
  const std::set<std::uint32_t> expandable = expandable_single_productions(single);
  FlattenMemo memo;
  std::vector<std::vector<Rhs>> flattened(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const Rhs& rhs : rhs_sets[ids[i]]) flattened[i].push_back(flatten_rhs_symbols(rhs, single, expandable, memo));
  }

  // Signature of index i; `value` gives a referenced nonterminal's current
  // value, or nothing for the initial hash (raw ids).
  // The encoding is written through a cursor into a buffer sized for the
  // longest symbol (a tag and eight bytes): flattened lists run to thousands
  // of symbols and are encoded again on every pass.
  std::vector<std::uint8_t> bytes;
  auto signature = [&](std::size_t i, const std::vector<std::uint64_t>* value) {
    std::uint64_t sum = 0;
    for (const Rhs& rhs : flattened[i]) {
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
      sum += detail::siphash13(std::span<const std::uint8_t>(bytes.data(), at)) * kGolden;
    }
    return sum;
  };

  std::vector<std::uint64_t> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = signature(i, nullptr);
  std::size_t count = 0;
  classes_of(values, count);
  if (count == n) return unchanged;

  std::vector<std::uint64_t> alike(n, kAllAlike);
  for (std::size_t i = 0; i < n; ++i) values[i] = signature(i, &alike);
  std::vector<std::uint64_t> classes = classes_of(values, count);
  if (count == n) return unchanged;

  std::vector<std::vector<std::uint32_t>> edges(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const Rhs& rhs : rhs_sets[ids[i]]) {
      for (const Symbol& s : rhs) {
        const std::uint32_t j = s.is_nonterminal() ? index_for(s.id) : kNoIndex;
        if (j != kNoIndex && j != i) edges[i].push_back(j);
      }
    }
  }
  const std::vector<std::uint32_t> levels = dependency_levels(edges);
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return levels[a] < levels[b]; });

  // Each pass refines the partition or leaves it as it is, so n + 1 passes
  // always suffice.
  values = classes;
  bool stable = false;
  for (std::size_t pass = 0; pass <= n && !stable; ++pass) {
    std::vector<std::uint64_t> signatures(n);
    for (std::uint32_t i : order) values[i] = signatures[i] = signature(i, &values);
    std::vector<std::uint64_t> next = classes_of(signatures, count);
    stable = next == classes;
    if (!stable && count == n) return unchanged;
    classes = std::move(next);
    values = classes;
  }
  if (!stable) return unchanged;

  std::map<std::uint64_t, std::uint32_t> representative;
  const std::uint32_t start_index = index_for(start);
  if (start_index != kNoIndex) representative[classes[start_index]] = start;
  for (std::size_t i = 0; i < n; ++i) representative.try_emplace(classes[i], ids[i]);
  std::map<std::uint32_t, std::uint32_t> merged;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t rep = representative.at(classes[i]);
    if (rep != ids[i]) merged.emplace(ids[i], rep);
  }
  if (merged.empty()) return unchanged;
  auto map_id = [&](std::uint32_t id) {
    const auto it = merged.find(id);
    return it == merged.end() ? id : it->second;
  };

  // Exact verification on canonical sets.
  auto canonical = [&](std::uint32_t i) {
    std::vector<Rhs> out = flattened[i];
    for (Rhs& rhs : out) {
      for (Symbol& s : rhs) {
        if (s.is_nonterminal() && index_for(s.id) != kNoIndex) s.id = map_id(s.id);
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  std::map<std::uint32_t, std::vector<Rhs>> representative_sets;
  for (const auto& [id, rep] : merged) {
    auto it = representative_sets.find(rep);
    if (it == representative_sets.end()) it = representative_sets.emplace(rep, canonical(index_for(rep))).first;
    if (canonical(index_for(id)) != it->second) return unchanged;
  }

  std::vector<Rule> out;
  absl::flat_hash_set<std::pair<std::uint32_t, Rhs>> seen;
  for (const Rule& r : rules) {
    Rule mapped{map_id(r.lhs), r.rhs};
    for (Symbol& s : mapped.rhs) {
      if (s.is_nonterminal()) s.id = map_id(s.id);
    }
    if (mapped.rhs.size() == 1 && mapped.rhs[0] == Symbol::nonterminal(mapped.lhs)) continue;
    if (seen.insert({mapped.lhs, mapped.rhs}).second) out.push_back(std::move(mapped));
  }
  return out;
}

}  // namespace quenlor::glr
