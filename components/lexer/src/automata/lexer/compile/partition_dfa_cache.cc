// The partition DFA cache: a least-recently-used list under one mutex, and
// beside it the list positions by key hash. The hash comes from the road and
// the expressions (Settings compare, they do not hash: equal expressions
// under other settings are rare and share a bucket). A lookup compares the
// caller's expressions in place; only an insert copies them. Copies of DFAs
// are made outside the lock.
#include "automata/lexer/compile/partition_dfa_cache.h"

#include <algorithm>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

namespace quenlor::lexer {
namespace {

// Only small DFAs are kept: over 700 real JSON Schemas every partition DFA
// met again had fewer than 1,024 states (most fewer than 64), while copying
// a large one into the cache on every miss cost more than its rare hits saved.
constexpr std::size_t kPartitionDfaCacheMaxStates = 1024;

struct PartitionDfaKey {
  PartitionDfaRoad road;
  std::vector<Expr> exprs;
  Settings settings;
  std::size_t hash;
};

// A lookup's view of a key, so that a hit copies no expression.
struct PartitionDfaProbe {
  PartitionDfaRoad road;
  std::span<const Expr> exprs;
  const Settings& settings;
  std::size_t hash;

  bool matches(const PartitionDfaKey& key) const {
    return hash == key.hash && road == key.road && settings == key.settings &&
           std::equal(exprs.begin(), exprs.end(), key.exprs.begin(), key.exprs.end());
  }
};

struct PartitionDfaEntry {
  PartitionDfaKey key;
  std::shared_ptr<const DFA> dfa;
  std::uint64_t bytes;
};

std::uint64_t partition_bitset_bytes(const base::BitSet& set) { return set.len() > 64 ? 2 * ((set.len() + 63) / 64) * 8 : 0; }

std::uint64_t partition_dfa_bytes(const DFA& dfa) {
  std::uint64_t bytes = sizeof(DFA) + dfa.num_groups() * sizeof(base::U8Set);
  for (const DFAState& state : dfa.states()) {
    bytes += sizeof(DFAState) + state.transitions.size() * sizeof(CharTransition) +
             state.epsilon_targets.size() * sizeof(std::uint32_t) + partition_bitset_bytes(state.finalizers) +
             partition_bitset_bytes(state.possible_future_group_ids);
  }
  return bytes;
}

// The key's expressions with the DFAs they hold alive, each counted once.
std::uint64_t partition_expr_bytes(std::span<const Expr> exprs) {
  std::uint64_t bytes = 0;
  absl::flat_hash_set<const void*> seen;
  std::vector<const Expr*> stack;
  for (const Expr& expr : exprs) stack.push_back(&expr);
  while (!stack.empty()) {
    const Expr* expr = stack.back();
    stack.pop_back();
    bytes += sizeof(Expr);
    if (const auto* seq = expr->as<Expr::U8Seq>()) bytes += seq->bytes.size();
    if (const auto* node = expr->as<Expr::Dfa>()) {
      if (seen.insert(node->dfa.get()).second) bytes += partition_dfa_bytes(*node->dfa);
      continue;
    }
    if (const auto* node = expr->as<Expr::Shared>()) {
      if (!seen.insert(node->expr.get()).second) continue;
    }
    expr->push_children(stack);
  }
  return bytes;
}

bool partition_profiling(const Settings& s) {
  return s.profile_tokenizer_timing || s.profile_tokenizer_detail || s.profile_tokenizer_trace || s.profile_compile ||
         s.profile_l1_implementations || s.profile_synth_cert || s.profile_failed_component_exprs ||
         s.definition_physical_report || s.automata.profile_tokenizer_timing || s.residual.profile_tokenizer_timing;
}

class PartitionDfaStore {
 public:
  std::shared_ptr<const DFA> find(const PartitionDfaProbe& probe) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto bucket = index_.find(probe.hash); bucket != index_.end()) {
      for (const auto it : bucket->second) {
        if (!probe.matches(it->key)) continue;
        ++stats_.hits;
        order_.splice(order_.begin(), order_, it);
        return it->dfa;
      }
    }
    ++stats_.misses;
    return nullptr;
  }

  void insert(PartitionDfaKey key, std::shared_ptr<const DFA> dfa, std::uint64_t bytes, std::uint64_t max_bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::list<PartitionDfaEntry>::iterator>& bucket = index_[key.hash];
    const PartitionDfaProbe probe{key.road, key.exprs, key.settings, key.hash};
    for (const auto it : bucket) {
      if (probe.matches(it->key)) return;
    }
    order_.push_front(PartitionDfaEntry{std::move(key), std::move(dfa), bytes});
    bucket.push_back(order_.begin());
    stats_.bytes += bytes;
    while (stats_.bytes > max_bytes && !order_.empty()) erase_last();
    stats_.entries = order_.size();
  }

  PartitionDfaCacheStats stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    order_.clear();
    stats_ = {};
  }

 private:
  void erase_last() {
    const auto last = std::prev(order_.end());
    const auto bucket = index_.find(last->key.hash);
    std::erase(bucket->second, last);
    if (bucket->second.empty()) index_.erase(bucket);
    stats_.bytes -= last->bytes;
    order_.erase(last);
  }

  std::mutex mutex_;
  std::list<PartitionDfaEntry> order_;  // most recently used first
  absl::flat_hash_map<std::size_t, std::vector<std::list<PartitionDfaEntry>::iterator>> index_;  // by key hash
  PartitionDfaCacheStats stats_;
};

PartitionDfaStore& partition_dfa_store() {
  // Never destroyed: pool threads may still compile during static teardown.
  static PartitionDfaStore* const instance = new PartitionDfaStore();
  return *instance;
}

}  // namespace

DFA cached_partition_dfa(PartitionDfaRoad road, std::span<const Expr> exprs, const Settings& settings,
                         const std::function<DFA()>& build) {
  const std::uint64_t max_bytes = settings.partition_dfa_cache_max_bytes;
  if (max_bytes == 0 || partition_profiling(settings)) return build();
  std::size_t hash = absl::HashOf(static_cast<std::uint8_t>(road), exprs.size());
  for (const Expr& expr : exprs) hash = absl::HashOf(hash, expr);
  if (std::shared_ptr<const DFA> hit = partition_dfa_store().find(PartitionDfaProbe{road, exprs, settings, hash})) {
    return *hit;
  }
  DFA dfa = build();
  if (dfa.num_states() > kPartitionDfaCacheMaxStates) return dfa;
  const std::uint64_t bytes = partition_dfa_bytes(dfa) + partition_expr_bytes(exprs) + sizeof(PartitionDfaEntry);
  if (bytes <= max_bytes / 4) {
    partition_dfa_store().insert(
        PartitionDfaKey{road, std::vector<Expr>(exprs.begin(), exprs.end()), settings, hash},
        std::make_shared<const DFA>(dfa), bytes, max_bytes);
  }
  return dfa;
}

PartitionDfaCacheStats partition_dfa_cache_stats() { return partition_dfa_store().stats(); }

void clear_partition_dfa_cache() { partition_dfa_store().clear(); }

}  // namespace quenlor::lexer
