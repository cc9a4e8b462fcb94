// A job-scoped cache of weight operations.
//
// A caller that runs the same operations on the same interned operands many
// times (one determinisation, one parser-automaton build) owns one of these
// for the span of the job. Results are keyed by operand identity, held
// strongly so they stay reusable for the whole job, with weak references to
// the operands so no other weight can take an operand's address while its
// entry exists. It also keeps the multiway union's token-union cache across
// the job's calls. Unlike the per-thread memos it has no capacity and no
// generation; it is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "absl/types/span.h"
#include "quenlor/weight/token_union.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weight {

struct ScopedWeightOpEntry {
  std::weak_ptr<const TsidMap> first;
  std::weak_ptr<const TsidMap> second;
  Weight result;
  // Whether the entry still answers for its key, the operands' map
  // addresses. No operand needs comparing: a lookup comes from live weights,
  // and no live map can sit at a dead operand's address while this entry's
  // weak reference keeps that map's block (made with its control block)
  // allocated. The check guards a map ever allocated apart from its control
  // block, whose address a newcomer could take once it dies.
  bool operands_alive() const;
};

class ScopedWeightOpCache {
 public:
  Weight union_with(const Weight& a, const Weight& b);
  Weight intersection(const Weight& a, const Weight& b);
  Weight difference(const Weight& a, const Weight& b);
  // `Weight::union_all` with this cache's two-way union and token-union cache.
  template <typename Range>
  Weight union_all(const Range& weights) {
    WeightRefs refs;
    if (!detail::collect_union_inputs(weights, refs)) return Weight::all();
    return union_all_collected(refs);
  }

  std::size_t union_entries() const { return unions_.size(); }
  std::size_t intersection_entries() const { return intersections_.size(); }
  std::size_t difference_entries() const { return differences_.size(); }
  const TokenUnionCache& token_unions() const { return token_unions_; }

 private:
  using Key = std::pair<std::uintptr_t, std::uintptr_t>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  using Table = absl::flat_hash_map<Key, ScopedWeightOpEntry, KeyHash>;
  // `first` and `second` in key order; `compute` runs on a miss.
  template <typename F>
  static Weight cached(Table& table, const Weight& first, const Weight& second, F&& compute);
  Weight union_all_collected(WeightRefs& refs);

  Table unions_;
  Table intersections_;
  Table differences_;
  TokenUnionCache token_unions_;
};

// A job's weight operations memoised by operand identity, for loops that
// meet the same few operands millions of times. An entry holds its
// operands, so while it lives no other weight can take their addresses and
// a hit needs no liveness check; a miss asks the job's cache (or, for
// `union_all`, `Weight::union_all`), so each result is the very weight the
// unmemoised call gives. One per thread and job; the pair results stay
// where they are until the memo dies, and like the job cache it holds one
// entry per distinct operand pair met.
class PinnedWeightOps {
 public:
  const Weight& intersection(const Weight& a, const Weight& b);
  const Weight& union_with(const Weight& a, const Weight& b);
  // `Weight::union_all` of the weights in this order, valid until the next
  // call. The remembered lists are bounded by count and by their operands
  // together (each operand held costs a weight handle and an address, 24
  // bytes: about 6 MiB at the operand cap, beside the lists' own nodes); a
  // list that would pass either cap starts the memo over, and one longer
  // than the operand cap alone is answered without being remembered.
  const Weight& union_all(absl::Span<const Weight* const> weights);
  static constexpr std::size_t kMaxLists = 1 << 14;
  static constexpr std::size_t kMaxListOperands = 1 << 18;
  // Operands held by the remembered lists.
  std::size_t list_operands() const { return list_operands_; }

 private:
  struct Entry {
    Weight a, b, result;
  };
  using Key = std::pair<std::uintptr_t, std::uintptr_t>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  using Table = absl::node_hash_map<Key, Entry, KeyHash>;
  struct ListEntry {
    std::vector<Weight> operands;
    Weight result;
  };
  // Operand identities, looked up in place from the caller's weights.
  struct ListHash {
    using is_transparent = void;
    std::size_t operator()(const std::vector<std::uintptr_t>& k) const;
    std::size_t operator()(absl::Span<const Weight* const> k) const;
  };
  struct ListEq {
    using is_transparent = void;
    bool operator()(const std::vector<std::uintptr_t>& a, const std::vector<std::uintptr_t>& b) const { return a == b; }
    bool operator()(const std::vector<std::uintptr_t>& a, absl::Span<const Weight* const> b) const;
    bool operator()(absl::Span<const Weight* const> a, const std::vector<std::uintptr_t>& b) const { return (*this)(b, a); }
  };
  template <typename F>
  static const Weight& memo(Table& table, const Weight& a, const Weight& b, F&& compute);

  ScopedWeightOpCache ops_;
  Table intersections_;
  Table unions_;
  absl::node_hash_map<std::vector<std::uintptr_t>, ListEntry, ListHash, ListEq> lists_;
  std::size_t list_operands_ = 0;
  // The answer to the last list too long to remember.
  Weight unremembered_;
};

}  // namespace quenlor::weight
