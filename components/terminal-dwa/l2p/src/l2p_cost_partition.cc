// The L2P cost cut (see the header). Tokens are reduced to groups of equal
// terminal sets before the placement, so the greedy step costs groups x
// buckets set operations; a token's set depends only on which byte values
// it holds, so it is computed once per distinct byte set.
//
// The placement keeps the buckets that hold tokens in front: every empty
// bucket scores the same for a group and the lowest one wins, so empty
// buckets stay a suffix and only the first of them needs scoring.
#include "quenlor/terminal_dwa/l2p_cost_partition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l2p_settings.h"

namespace quenlor::terminal_dwa {
namespace {

using base::BitSet;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

double combine(L2pCostObjective objective, double a, double b) {
  return objective == L2pCostObjective::Max ? std::max(a, b) : a + b;
}

// Per byte value the terminals it can end and begin, as sets.
struct ByteIndexes {
  std::array<BitSet, 256> ends;
  std::array<BitSet, 256> starts;
};

ByteIndexes byte_indexes(const SharedClassifyBytesets& bytesets, std::uint32_t num_terminals) {
  QUENLOR_INVARIANT(bytesets.terminal_first_bytes.size() >= num_terminals &&
                        bytesets.terminal_last_bytes.size() >= num_terminals,
                    "the L2P cost cut needs the byte sets of every terminal");
  ByteIndexes out;
  for (std::size_t b = 0; b < 256; ++b) {
    out.ends[b] = BitSet(num_terminals);
    out.starts[b] = BitSet(num_terminals);
  }
  for (std::uint32_t t = 0; t < num_terminals; ++t) {
    for (base::U8SetIter it = bytesets.terminal_last_bytes[t].iter(); std::optional<std::uint8_t> b = it.next();) {
      out.ends[*b].set(t);
    }
    for (base::U8SetIter it = bytesets.terminal_first_bytes[t].iter(); std::optional<std::uint8_t> b = it.next();) {
      out.starts[*b].set(t);
    }
  }
  return out;
}

// P for the byte values of `present`: every t1 of E with an allowed
// follower in S, and those followers.
BitSet terminal_set(const base::U8Set& present, const ByteIndexes& indexes,
                    const std::vector<const BitSet*>& restricted_rows, const BitSet& restricted,
                    std::uint32_t num_terminals) {
  BitSet ends(num_terminals), starts(num_terminals);
  for (base::U8SetIter it = present.iter(); std::optional<std::uint8_t> b = it.next();) {
    ends.union_with(indexes.ends[*b]);
    starts.union_with(indexes.starts[*b]);
  }
  BitSet out(num_terminals);
  if (ends.is_empty() || starts.is_empty()) return out;
  const BitSet free_ends = ends.difference(restricted);
  if (!free_ends.is_empty()) {
    out.union_with(free_ends);
    out.union_with(starts);
  }
  const BitSet restricted_ends = ends.intersection(restricted);  // outlives the loop's range
  for (std::uint64_t t1 : restricted_ends.iter_ones()) {
    const BitSet allowed = starts.difference(*restricted_rows[t1]);
    if (allowed.is_empty()) continue;
    out.set(t1);
    out.union_with(allowed);
  }
  return out;
}

L2pTokenMap build_token_map(const vocab::Vocab& vocab, const SharedClassifyBytesets& bytesets,
                            const DisallowedFollows& disallowed, std::uint32_t num_terminals) {
  const ByteIndexes indexes = byte_indexes(bytesets, num_terminals);
  // Terminals whose followers are restricted: an entry with an empty set
  // restricts nothing.
  std::vector<const BitSet*> restricted_rows(num_terminals, nullptr);
  BitSet restricted(num_terminals);
  for (const auto& [t, row] : disallowed) {
    if (t < num_terminals && !row.is_empty()) {
      restricted_rows[t] = &row;
      restricted.set(t);
    }
  }
  L2pTokenMap map;
  map.token_ids.reserve(vocab.size());
  map.set_of.reserve(vocab.size());
  absl::flat_hash_map<std::array<std::uint64_t, 4>, std::uint32_t> by_bytes;
  absl::flat_hash_map<BitSet, std::uint32_t> by_set;
  vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
    const base::U8Set present = base::U8Set::from_bytes(bytes);
    const std::array<std::uint64_t, 4> key{static_cast<std::uint64_t>(present.lo()),
                                           static_cast<std::uint64_t>(present.lo() >> 64),
                                           static_cast<std::uint64_t>(present.hi()),
                                           static_cast<std::uint64_t>(present.hi() >> 64)};
    auto [slot, fresh] = by_bytes.try_emplace(key, 0);
    if (fresh) {
      BitSet set = terminal_set(present, indexes, restricted_rows, restricted, num_terminals);
      auto [group, new_set] = by_set.try_emplace(set, static_cast<std::uint32_t>(map.sets.size()));
      if (new_set) map.sets.push_back(std::move(set));
      slot->second = group->second;
    }
    map.token_ids.push_back(id);
    map.set_of.push_back(slot->second);
  });
  return map;
}

struct Bucket {
  std::optional<BitSet> common;
  std::optional<BitSet> all;  // the union
  std::vector<vocab::TokenId> token_ids;
  double cost = 0;
};

std::uint64_t measured(L2pCostFn fn, const std::optional<BitSet>& common, const std::optional<BitSet>& all) {
  const std::optional<BitSet>& set = fn == L2pCostFn::UnionSize ? all : common;
  return set ? set->count_ones() : 0;
}

}  // namespace

const base::BitSet* L2pTokenMap::find(vocab::TokenId id) const {
  const auto it = std::lower_bound(token_ids.begin(), token_ids.end(), id);
  if (it == token_ids.end() || *it != id) return nullptr;
  return &sets[set_of[static_cast<std::size_t>(it - token_ids.begin())]];
}

double l2p_bucket_cost(L2pCostFn fn, std::uint64_t terminals, std::uint64_t tokens) {
  if (terminals == 0 || tokens == 0) return 0.0;
  const double c = static_cast<double>(terminals);
  const double n = static_cast<double>(tokens);
  switch (fn) {
    case L2pCostFn::Size:
    case L2pCostFn::UnionSize: return c * n;
    case L2pCostFn::SizeLog: return c * std::log(n);
    case L2pCostFn::LogLog: return std::log(c) * std::log(n);
  }
  return c * n;
}

double l2p_objective(L2pCostObjective objective, std::span<const double> costs) {
  double out = 0.0;
  for (double cost : costs) out = combine(objective, out, cost);
  return out;
}

L2pCostPartition partition_vocab_by_l2p_cost_with_token_map(const vocab::Vocab& vocab,
                                                            const SharedClassifyBytesets& bytesets,
                                                            const DisallowedFollows& disallowed,
                                                            std::uint32_t num_terminals, std::uint64_t partitions,
                                                            L2pCostFn fn, L2pCostObjective objective) {
  const std::uint64_t k = std::max<std::uint64_t>(1, partitions);
  const std::uint64_t limit = L2pSettings::read().cost_max_partitions;
  if (k > limit) {
    fail_compilation_resource_limit("the L2P cost cut asks for " + std::to_string(k) +
                                    " partitions, more than QUENLOR_L2P_COST_MAX_PARTITIONS=" + std::to_string(limit),
                                    {"QUENLOR_L2P_COST_MAX_PARTITIONS"});
  }
  L2pTokenMap map = build_token_map(vocab, bytesets, disallowed, num_terminals);

  // Groups: one per distinct set, numbered by first token, tokens ascending.
  std::vector<std::vector<vocab::TokenId>> group_tokens(map.sets.size());
  for (std::size_t i = 0; i < map.token_ids.size(); ++i) group_tokens[map.set_of[i]].push_back(map.token_ids[i]);
  std::vector<std::uint32_t> order(map.sets.size());
  std::iota(order.begin(), order.end(), 0u);
  std::vector<std::uint64_t> sizes(map.sets.size());
  for (std::size_t g = 0; g < sizes.size(); ++g) sizes[g] = map.sets[g].count_ones();
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::uint64_t wa = saturating_mul(sizes[a], group_tokens[a].size());
    const std::uint64_t wb = saturating_mul(sizes[b], group_tokens[b].size());
    if (wa != wb) return wa > wb;
    if (sizes[a] != sizes[b]) return sizes[a] > sizes[b];
    return group_tokens[a].size() > group_tokens[b].size();
  });

  std::vector<Bucket> buckets(static_cast<std::size_t>(k));
  std::size_t used = 0;  // buckets [0, used) hold tokens, the rest are empty
  std::vector<double> prefix, suffix;
  for (std::uint32_t g : order) {
    const BitSet& set = map.sets[g];
    const std::uint64_t m = group_tokens[g].size();
    // The objective with bucket i's cost replaced is the objective of the
    // others, prefix[i] combined with suffix[i + 1], and the new cost.
    prefix.assign(used + 1, 0.0);
    for (std::size_t i = 0; i < used; ++i) prefix[i + 1] = combine(objective, prefix[i], buckets[i].cost);
    suffix.assign(used + 1, 0.0);
    for (std::size_t i = used; i-- > 0;) suffix[i] = combine(objective, buckets[i].cost, suffix[i + 1]);
    const std::size_t candidates = std::min<std::size_t>(used + 1, buckets.size());
    std::size_t best = 0;
    double best_objective = std::numeric_limits<double>::infinity();
    double best_cost = std::numeric_limits<double>::infinity();
    std::uint64_t best_a = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t best_n = std::numeric_limits<std::uint64_t>::max();
    std::optional<BitSet> best_common, best_all;
    for (std::size_t i = 0; i < candidates; ++i) {
      const Bucket& bucket = buckets[i];
      BitSet common = bucket.common ? bucket.common->intersection(set) : set;
      BitSet all = bucket.all ? bucket.all->union_(set) : set;
      const std::uint64_t a = common.count_ones();
      const std::uint64_t n = bucket.token_ids.size() + m;
      const double cost = l2p_bucket_cost(fn, fn == L2pCostFn::UnionSize ? all.count_ones() : a, n);
      const double others = i < used ? combine(objective, prefix[i], suffix[i + 1]) : prefix[used];
      const double score = combine(objective, others, cost);
      const bool better =
          score != best_objective
              ? score < best_objective
              : (cost != best_cost ? cost < best_cost : (a != best_a ? a < best_a : n < best_n));
      if (better) {
        best = i;
        best_objective = score;
        best_cost = cost;
        best_a = a;
        best_n = n;
        best_common = std::move(common);
        best_all = std::move(all);
      }
    }
    Bucket& chosen = buckets[best];
    chosen.common = std::move(best_common);
    chosen.all = std::move(best_all);
    chosen.token_ids.insert(chosen.token_ids.end(), group_tokens[g].begin(), group_tokens[g].end());
    chosen.cost = best_cost;
    if (best == used) ++used;
  }

  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const Bucket& a, const Bucket& b) { return a.token_ids.size() > b.token_ids.size(); });
  L2pCostPartition out;
  out.partitions.reserve(buckets.size());
  for (Bucket& bucket : buckets) {
    out.estimated_costs.push_back(
        l2p_bucket_cost(fn, measured(fn, bucket.common, bucket.all), bucket.token_ids.size()));
    out.estimated_l2p_terminals.push_back(bucket.common ? bucket.common->count_ones() : 0);
    out.partitions.push_back(std::move(bucket.token_ids));
  }
  out.objective_score = l2p_objective(objective, out.estimated_costs);
  out.token_map = std::move(map);
  return out;
}

L2pCostPartition partition_vocab_by_l2p_cost(const vocab::Vocab& vocab, const SharedClassifyBytesets& bytesets,
                                             const DisallowedFollows& disallowed, std::uint32_t num_terminals,
                                             std::uint64_t partitions, L2pCostFn fn, L2pCostObjective objective) {
  L2pCostPartition out =
      partition_vocab_by_l2p_cost_with_token_map(vocab, bytesets, disallowed, num_terminals, partitions, fn, objective);
  out.token_map.reset();
  return out;
}

L2pObjectiveEstimate estimate_l2p_objective_for_token_partitions(
    std::span<const std::vector<vocab::TokenId>> partitions, const L2pTokenMap& token_map, L2pCostFn fn,
    L2pCostObjective objective) {
  L2pObjectiveEstimate out;
  out.estimated_costs.reserve(partitions.size());
  out.estimated_l2p_terminals.reserve(partitions.size());
  for (const std::vector<vocab::TokenId>& ids : partitions) {
    std::optional<BitSet> common, all;
    for (vocab::TokenId id : ids) {
      const BitSet* set = token_map.find(id);
      if (set == nullptr) continue;
      if (common) {
        common->intersect_with(*set);
        all->union_with(*set);
      } else {
        common = *set;
        all = *set;
      }
    }
    out.estimated_costs.push_back(l2p_bucket_cost(fn, measured(fn, common, all), ids.size()));
    out.estimated_l2p_terminals.push_back(common ? common->count_ones() : 0);
  }
  out.objective_score = l2p_objective(objective, out.estimated_costs);
  return out;
}

}  // namespace quenlor::terminal_dwa
