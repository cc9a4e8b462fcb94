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

#include "absl/container/flat_hash_map.h"
#include "quenlor/weight/token_union.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weight {

struct ScopedWeightOpEntry {
  std::weak_ptr<const TsidMap> first;
  std::weak_ptr<const TsidMap> second;
  Weight result;
  // Both operands alive and the very objects a and b.
  bool matches(const Weight& a, const Weight& b) const;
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

}  // namespace quenlor::weight
