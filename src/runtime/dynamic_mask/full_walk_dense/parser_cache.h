// The dense walk's parser cache: parser positions as small node ids, and
// everything the walk asks about a node more than once.
//
// A branch of the dense walk pairs a lexer state with a parser position, a
// whole set of GLR stacks. The shared node store of walk_parser_nodes.h
// turns each stack set the walk meets into a node id and keeps per node its
// admitted terminals and the child per terminal (kNoChild: rejected); this
// cache adds the memoised token-boundary answer per lexer state (byte rows,
// or the compact slots of boundary_cache.h over wide domains), the
// admitted set's single member, and the semantic interner. Two quick answers
// need no admitted set: a terminal without an action in the node's single
// top row is rejected, and a lexer state whose futures meet that row's
// unconditional terminals can certainly end a token (dense_rows.h).
//
// Node ids follow creation order. Roots share a node only when they hold
// the same stack object; from 32 nodes on (with acceleration on) a new
// stack set equal in content to an earlier node's becomes that node, within
// the semantic interner's fixed budgets, after which nodes are plain again;
// sets deeper than kDenseParserSemanticMaxDepth stay plain.
// None of this changes an answer, only how often it is computed.
//
// One cache per kernel call, on the caller's thread; nodes are only added.
// Stack sets are shared and immutable, so a node holds a shared copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/glr/gss/leveled_gss.h"
#include "quenlor/glr/gss/semantic_key.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/base/bitset.h"
#include "runtime/dynamic_mask/full_walk_dense/boundary_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_rows.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/walk_parser_nodes.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// Semantic keys exist for GLR stack graphs only; other stacks never merge.
template <typename Stack>
struct DenseSemanticKeys {
  static constexpr bool kAvailable = false;
  struct Interner {};
};
template <glr::GssAccumulator A>
struct DenseSemanticKeys<glr::LeveledGSS<A>> {
  static constexpr bool kAvailable = true;
  using Interner = glr::GssSemanticKeyInterner<A>;
};

// The process switches a cache keeps are the request's
// FullWalkParserCacheOptions (runtime/switches.h).

// Byte rows per node up to this many lexer states; the compact memo above.
inline constexpr std::uint32_t kDenseBoundaryMaxDomain = 152;
// Semantic interning and the traversal shortcut start at this node count.
inline constexpr std::size_t kDenseParserSemanticFrom = 32;
// Stack sets deeper than this are not interned: a key walks every level the
// interner has not seen by address, and a walk under a long nested run makes
// a fresh popped copy of that run per byte, so keying would cost its depth
// for every node. Equal sets have equal depths, so a deep set never misses
// an interned twin.
inline constexpr std::uint32_t kDenseParserSemanticMaxDepth = 256;

// What the boundary memo holds, for the kernel's storage profile lines.
struct FullWalkBoundaryStorage {
  // The compact store: 16 slots per node when it exists (else 0), its size
  // counted as the store plus 152 bytes per node, and its promoted rows.
  std::uint64_t direct_slots = 0;
  std::uint64_t direct_bytes = 0;
  std::uint64_t adaptive_dense_rows = 0;
  // The byte rows: nodes, rows allocated, their bytes, and nodes x domain
  // (saturating), what byte rows for every node would cost.
  std::uint64_t nodes = 0;
  std::uint64_t allocated_rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t eager_bytes = 0;
};

// What the dense walk keeps per parser node beside the shared fields.
struct DenseParserNodeMemo {
  // 1 when the node's admitted set holds exactly one terminal, `admitted_first`.
  std::uint32_t admitted_single = 0;
  std::uint32_t admitted_first = 0;
};

template <DenseWalkConstraint C>
class FullWalkParserCache {
 public:
  using Stack = typename C::Stack;
  using Nodes = WalkParserNodes<C, DenseParserNodeMemo>;
  using Node = typename Nodes::Node;

  // Profile-only counters; they move only when `profile()` is set.
  struct Counters {
    std::uint64_t boundary_calls = 0;
    std::uint64_t boundary_misses = 0;
    std::uint64_t parser_advance_calls = 0;
    std::uint64_t parser_advance_misses = 0;
    std::uint64_t inadmissible_finalizers = 0;
  };

  // One node per distinct root stack object, `root_nodes()` in root order.
  // `domain`: every lexer state the walk's table can name is below it.
  static FullWalkParserCache from_roots(const C& constraint, std::span<const DynamicBranch<Stack>> roots,
                                        std::uint32_t domain, bool profile, FullWalkParserCacheOptions options) {
    FullWalkParserCache cache;
    cache.domain_ = domain;
    if (options.compact_boundary_rows && domain > kDenseBoundaryMaxDomain) cache.boundary_direct_.emplace(domain);
    cache.row_liveness_ = options.row_liveness;
    cache.acceleration_ = options.acceleration;
    cache.profile_ = profile;
    cache.lines_ = diag::Sink::when(profile);
    cache.nodes_.join_roots(constraint, roots,
                            [&](const DynamicBranch<Stack>& root) { return cache.push_parser_stacks(root.stacks); });
    cache.shortcut_ = cache.acceleration_ && (roots.size() > 1 || cache.nodes_.size() >= kDenseParserSemanticFrom);
    return cache;
  }

  // Always a new node.
  std::uint32_t push_parser_stacks(Stack stacks) {
    const std::uint32_t id = nodes_.push(std::move(stacks));
    if (boundary_direct_) {
      boundary_rows_.emplace_back();
      boundary_direct_->push_node();
    } else {
      boundary_rows_.emplace_back(domain_, 0);
    }
    if (acceleration_ && nodes_.size() >= kDenseParserSemanticFrom) shortcut_ = true;
    return id;
  }

  // A new node, or the earlier node holding the same stacks (see above).
  std::uint32_t intern_parser_stacks(Stack stacks) {
    if constexpr (!DenseSemanticKeys<Stack>::kAvailable) {
      return push_parser_stacks(std::move(stacks));
    } else {
      if (!acceleration_ || nodes_.size() < kDenseParserSemanticFrom) return push_parser_stacks(std::move(stacks));
      if (!canonical_) {
        canonical_ = std::make_unique<Canonical>();
        for (std::uint32_t k = 0; k < nodes_.size(); ++k) {
          if (nodes_[k].stacks.max_depth() > kDenseParserSemanticMaxDepth) continue;
          const std::uint32_t key = canonical_->interner.key(nodes_[k].stacks);
          if (canonical_->interner.is_exhausted()) break;
          canonical_->node_by_key.try_emplace(key, k);
        }
      }
      if (canonical_->interner.is_exhausted() || stacks.max_depth() > kDenseParserSemanticMaxDepth) {
        return push_parser_stacks(std::move(stacks));
      }
      const std::uint32_t key = canonical_->interner.key(stacks);
      if (canonical_->interner.is_exhausted()) return push_parser_stacks(std::move(stacks));
      if (auto it = canonical_->node_by_key.find(key); it != canonical_->node_by_key.end()) {
        ++canonical_->hits;
        return it->second;
      }
      const std::uint32_t id = push_parser_stacks(std::move(stacks));
      canonical_->node_by_key.emplace(key, id);
      return id;
    }
  }

  // The terminals the node admits, computed on first call.
  const base::BitSet& admitted(const C& constraint, std::uint32_t id) {
    return nodes_.admitted(id, [&](Node& n) {
      const auto start = profile_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
      base::BitSet set = constraint.parser_admission(n.stacks);
      const std::uint64_t count = set.count_ones();
      n.extra.admitted_single = count == 1 ? 1 : 0;
      n.extra.admitted_first = count == 1 ? static_cast<std::uint32_t>(*set.iter_ones().begin()) : 0;
      if (profile_) {
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        lines_.line("[quenlor/profile][parser_admitted] node=%u count=%llu elapsed_ms=%.3f", id,
                    static_cast<unsigned long long>(count), elapsed.count());
      }
      return set;
    });
  }

  // The child node after `terminal`, or kNoChild. Includes the admission
  // pre-test (a terminal outside an admitted set already known is refused
  // without a lookup), so callers do not repeat it. The ignore terminal
  // leaves the node where it is and is recorded nowhere.
  std::uint32_t advance(const C& constraint, std::uint32_t id, std::uint32_t terminal) {
    Node& n = node(id);
    const std::optional<std::uint32_t> ignore = constraint.ignore_terminal();
    const bool ignored = ignore && *ignore == terminal;
    if (!ignored && n.admitted && !n.admitted->contains(terminal)) {
      if (profile_) ++counters_.inadmissible_finalizers;
      return kNoChild;
    }
    if (profile_) ++counters_.parser_advance_calls;
    if (ignored) return id;
    return nodes_.child(
        constraint, id, terminal, [&](const Node& at) { return row_rejects(constraint, at, terminal); },
        [&](std::optional<Stack> next) {
          if (profile_) ++counters_.parser_advance_misses;
          return next ? intern_parser_stacks(std::move(*next)) : kNoChild;
        });
  }

  // Whether node `id` can take something lexer state `state` may still
  // produce, from the node's single top row: 0 no, 1 yes, 2 undecided
  // (also whenever the node's admitted set is already known).
  template <DenseWalkTable T>
  std::uint8_t row_future_allowed(const C& constraint, T& table, std::uint32_t id, std::uint32_t state) {
    if (!row_liveness_) return 2;
    const Node& n = node(id);
    if (n.admitted || !DenseRowAccess<C>::eligible(constraint)) return 2;
    const std::optional<std::uint32_t> row = DenseRowAccess<C>::single_top_row(constraint, n.stacks);
    if (!row) return 2;
    const std::optional<DenseRowSets> sets = DenseRowAccess<C>::row_sets(constraint, *row);
    if (!sets) return 2;
    if (table.future_intersects(state, *sets->unconditional)) return 1;
    return table.future_intersects(state, *sets->possible) ? 2 : 0;
  }

  // The memoised token-boundary answer: whether a token unfinished in
  // `state` may still end in a terminal node `id` takes, or in the ignore
  // terminal.
  template <DenseWalkTable T>
  [[gnu::always_inline]] bool boundary_allowed(const C& constraint, T& table, std::uint32_t id, std::uint32_t state) {
    QUENLOR_INVARIANT(id < nodes_.size() && state < domain_,
                      "boundary test of node " + std::to_string(id) + " and state " + std::to_string(state) +
                          " outside the dense parser cache");
    if (profile_) ++counters_.boundary_calls;
    const std::uint8_t known = boundary_answer(id, state);
    if (known != 0) [[likely]] return known == 2;
    return boundary_allowed_miss(constraint, table, id, state);
  }

  // The answer of a (node, state) the memo does not hold yet.
  template <DenseWalkTable T>
  [[gnu::noinline]] bool boundary_allowed_miss(const C& constraint, T& table, std::uint32_t id, std::uint32_t state) {
    if (profile_) ++counters_.boundary_misses;
    const std::uint8_t quick = row_future_allowed(constraint, table, id, state);
    bool allowed = quick == 1;
    if (quick == 2) {
      admitted(constraint, id);
      const Node& n = nodes_[id];
      if (n.extra.admitted_single != 0) {
        allowed = table.future_contains(state, n.extra.admitted_first);
      } else {
        QUENLOR_INVARIANT(n.admitted.has_value(), "admitted set populated above");
        allowed = table.future_intersects(state, *n.admitted);
      }
    }
    if (const std::optional<std::uint32_t> ignore = constraint.ignore_terminal()) {
      if (table.future_contains(state, *ignore)) allowed = true;
    }
    set_boundary_answer(id, state, allowed ? 2 : 1);
    return allowed;
  }

  // 0 unknown, 1 no boundary reachable, 2 reachable. `id` and `state` must
  // be in range.
  std::uint8_t boundary_answer(std::uint32_t id, std::uint32_t state) const {
    if (boundary_direct_) return boundary_direct_->get(id, state);
    return boundary_rows_[id][state];
  }
  void set_boundary_answer(std::uint32_t id, std::uint32_t state, std::uint8_t answer) {
    if (boundary_direct_) {
      boundary_direct_->set(id, state, answer);
    } else {
      boundary_rows_[id][state] = answer;
    }
  }

  // Turns the compact memo into byte rows for good (the hot lane reads
  // rows only); nodes made later get byte rows too. No-op once done.
  void expand_boundary_direct() {
    if (!boundary_direct_) return;
    FullWalkBoundaryDirectCache direct = std::move(*boundary_direct_);
    boundary_direct_.reset();
    std::move(direct).expand_into(boundary_rows_, domain_);
  }

  Node& node(std::uint32_t id) { return nodes_.node(id); }
  const Node& node(std::uint32_t id) const { return nodes_.node(id); }
  std::size_t node_count() const noexcept { return nodes_.size(); }
  std::span<const std::uint32_t> root_nodes() const noexcept { return nodes_.root_nodes(); }
  std::uint32_t domain() const noexcept { return domain_; }
  const Counters& counters() const noexcept { return counters_; }
  bool profile() const noexcept { return profile_; }
  bool acceleration() const noexcept { return acceleration_; }
  bool row_liveness() const noexcept { return row_liveness_; }
  // The traversal's shortcut switch; the kernel's set-up may recompute it.
  bool shortcut() const noexcept { return shortcut_; }
  void set_shortcut(bool on) noexcept { shortcut_ = on; }
  const std::vector<std::vector<std::uint8_t>>& boundary_rows() const noexcept { return boundary_rows_; }
  const FullWalkBoundaryDirectCache* boundary_direct() const noexcept {
    return boundary_direct_ ? &*boundary_direct_ : nullptr;
  }
  FullWalkBoundaryStorage boundary_storage() const noexcept {
    FullWalkBoundaryStorage out;
    if (boundary_direct_) {
      out.direct_slots = FullWalkBoundaryDirectCache::kSlots;
      out.direct_bytes = sizeof(FullWalkBoundaryDirectCache) + 152 * boundary_direct_->node_count();
      out.adaptive_dense_rows = boundary_direct_->promoted_rows();
    }
    out.nodes = nodes_.size();
    for (const std::vector<std::uint8_t>& row : boundary_rows_) {
      if (row.empty()) continue;
      ++out.allocated_rows;
      out.bytes += row.size();
    }
    const std::uint64_t nodes = nodes_.size();
    out.eager_bytes = domain_ != 0 && nodes > UINT64_MAX / domain_ ? UINT64_MAX : nodes * domain_;
    return out;
  }
  // Stack sets answered by an earlier node through semantic interning.
  std::uint64_t canonical_hits() const noexcept { return canonical_ ? canonical_->hits : 0; }

 private:
  struct Canonical {
    typename DenseSemanticKeys<Stack>::Interner interner = make_interner();
    absl::flat_hash_map<std::uint32_t, std::uint32_t> node_by_key;
    std::uint64_t hits = 0;

    static typename DenseSemanticKeys<Stack>::Interner make_interner() {
      if constexpr (DenseSemanticKeys<Stack>::kAvailable) {
        return DenseSemanticKeys<Stack>::Interner::with_budget(16384, 8192, 16384);
      } else {
        return {};
      }
    }
  };

  // The direct row test: the node's single top row has no action for it.
  static bool row_rejects(const C& constraint, const Node& n, std::uint32_t terminal) {
    if (!DenseRowAccess<C>::eligible(constraint)) return false;
    const std::optional<std::uint32_t> row = DenseRowAccess<C>::single_top_row(constraint, n.stacks);
    return row && DenseRowAccess<C>::row_rejects(constraint, terminal, *row);
  }

  Nodes nodes_;
  std::vector<std::vector<std::uint8_t>> boundary_rows_;
  std::optional<FullWalkBoundaryDirectCache> boundary_direct_;
  std::uint32_t domain_ = 0;
  std::unique_ptr<Canonical> canonical_;
  Counters counters_;
  bool row_liveness_ = true;
  bool acceleration_ = true;
  bool shortcut_ = false;
  bool profile_ = false;
  // The profile lines' sink: null unless `profile_`.
  diag::Sink lines_;
};

// Liveness of one branch: the reset state is always live
// (nothing consulted); otherwise the memoised boundary test.
template <DenseWalkConstraint C, DenseWalkTable T>
bool branch_is_live(FullWalkParserCache<C>& cache, const C& constraint, T& table, std::uint32_t reset_state,
                    const FullWalkBranch& branch) {
  if (branch.lexer == reset_state) return true;
  return cache.boundary_allowed(constraint, table, branch.parser, branch.lexer);
}

// Whether some branch is live, in order, stopping at the first.
template <DenseWalkConstraint C, DenseWalkTable T>
bool frontier_is_live(std::span<const FullWalkBranch> branches, FullWalkParserCache<C>& cache, const C& constraint,
                      T& table, std::uint32_t reset_state) {
  for (const FullWalkBranch& b : branches) {
    if (branch_is_live(cache, constraint, table, reset_state, b)) return true;
  }
  return false;
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
