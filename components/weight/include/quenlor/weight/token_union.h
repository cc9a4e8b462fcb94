// Token-set union and the multiway union of many weights.
//
// `shared_token_union` unites two shared token sets, answering with an
// operand's own handle when the union equals it, and memoises the rest per
// thread. The multiway union gathers every entry of every input weight,
// merges them by TSID start and unites, over each elementary TSID segment, the
// token sets of the entries covering it: in one flat rescan below 64 entries,
// in an incremental sweep over a sorted active multiset from 64 on. Unions
// of three or more sets go through a `TokenUnionCache` keyed by the exact
// list of contributing set identities. Inputs must not be full.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/types/span.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weight {

// The interned a ∪ b; an operand's own handle when the union equals it (the
// second one when both do).
SharedTokenSet shared_token_union(const SharedTokenSet& a, const SharedTokenSet& b);

// Unions of three or more token sets, keyed by their identities in ascending
// order. Each entry keeps weak references to its key's sets so that their
// addresses are not reused while the cache lives. Used by one thread at a time;
// entries are dropped only with the cache.
//
// A key's hash is the sum of its identities' `hash_term`s, so a caller whose
// list gains and loses one set at a time keeps the hash as it goes.
class TokenUnionCache {
 public:
  static std::uint64_t hash_term(std::uintptr_t id);
  static std::uint64_t hash_of(absl::Span<const std::uintptr_t> key);
  // Null when absent; `hash` is `hash_of(key)`.
  SharedTokenSet find(absl::Span<const std::uintptr_t> key, std::uint64_t hash);
  void insert(absl::Span<const SharedTokenSet* const> sets, absl::Span<const std::uintptr_t> key,
              SharedTokenSet value);
  std::size_t size() const { return entries_.size(); }
  std::uint64_t hits() const { return hits_; }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(absl::Span<const std::uintptr_t> key) const;
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(absl::Span<const std::uintptr_t> a, absl::Span<const std::uintptr_t> b) const {
      return a == b;
    }
  };
  struct Entry {
    SharedTokenSet value;
    std::vector<std::weak_ptr<const TokenSet>> keys_alive;
  };
  absl::flat_hash_map<std::vector<std::uintptr_t>, Entry, KeyHash, KeyEq> entries_;
  std::uint64_t hits_ = 0;
};

// The union of a list of sets given in ascending identity without repeats:
// null for none, the set itself for one, `shared_token_union` for two, the
// cache for three or more.
SharedTokenSet union_active_token_sets(absl::Span<const SharedTokenSet* const> sets, TokenUnionCache& cache);
// The same with the sets' identities and their key hash already at hand.
SharedTokenSet union_active_token_sets(absl::Span<const SharedTokenSet* const> sets,
                                       absl::Span<const std::uintptr_t> ids, std::uint64_t hash,
                                       TokenUnionCache& cache);

// The union of the weights (none full; empty and repeated ones allowed).
// `coalesce` first merges the TSID ranges of each token set when a large
// list repeats few sets, which pays off for the minimiser's rebuilt weights.
Weight union_all_multiway(absl::Span<const Weight* const> weights);
Weight union_all_multiway_impl(absl::Span<const Weight* const> weights, bool coalesce);
Weight union_all_multiway_with_token_cache(absl::Span<const Weight* const> weights, TokenUnionCache& cache);
Weight union_all_multiway_impl_with_token_cache(absl::Span<const Weight* const> weights, bool coalesce,
                                                TokenUnionCache& cache);

// The steps of the multiway union, exposed so that they can be checked
// against each other. Both sweeps take entries sorted by start.
using EntryList = std::vector<WeightRangeEntry>;
// Replaces `entries` with one entry per merged TSID range of each set when
// that shrinks a list of 2048 or more entries at least 32-fold; returns
// whether it did.
bool coalesce_repeated_token_body_ranges(EntryList& entries);
Weight union_all_multiway_rescan_with_cache(absl::Span<const WeightRangeEntry> sorted, TokenUnionCache& cache);
Weight union_all_multiway_incremental_with_cache(absl::Span<const WeightRangeEntry> sorted, TokenUnionCache& cache);

}  // namespace quenlor::weight
