// Set operations on canonical lower nodes: union (`merge_lower`) and
// difference (`lower_difference`).
//
// Both walk pairs of nodes top down, the same value on both sides at once,
// as post-order computations with explicit stacks (no recursion however deep
// the stacks), memoised by the pair within one call. Since nodes are unique
// by content (lower_unique_table.h), the result of a pair does not depend on
// how or when it is computed; a cache of earlier results by pair therefore
// carries over from call to call. Parser steps lean on that: the step that
// grows a stack set by one level meets, level by level, the pairs the step
// before it met, and the cache turns those walks into lookups. The caches
// belong to the owner of the open scope (lower_set_caches.h), so what they
// keep alive goes with the state that filled them.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "gss/hash_mix.h"
#include "gss/lower_runs.h"
#include "gss/lower_unique_table.h"
#include "quenlor/glr/gss/admission_facts.h"
#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/glr/gss/lower.h"
#include "quenlor/glr/gss/lower_set_caches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

// Results of an operation on pairs of nodes, in a fixed number of slots: a
// newer pair takes the slot of an older one. A slot keeps its three nodes
// alive until it is reused, cleared or the cache goes. The slot array starts at
// `first_slots` and grows fourfold, keeping its entries, each time the
// stores since the last growth reach twice its size, up to kMaxSlots: an
// owner that unites little stays small, a long run reaches the full size
// within a few thousand stores. An owner's cache (`deep`) may grow past
// kMaxSlots to four slots per level of the deepest node it stored, up to
// kMaxDeepSlots: a step over an ambiguous stack of depth d meets about d
// pairs, and a cache smaller than that loses each of them before the next
// step asks again, so every step would walk the whole stack. A stack whose
// every level is a choice meets more pairs than its depth: a run of counts
// folded into one graph, over a stack where each level left one more
// choice open, meets again every few dozen steps pairs thousands of stores
// old, and past about 1,100 levels of it (16,384 slots) each fold walked
// the graph again, 100 ms a step. So a deep cache that thrashes may also
// grow fourfold at a time to kMaxThrashSlots, whatever its depth. It grows
// past kMaxSlots only while it thrashes: a ghost array (four bytes for
// each slot it would grow to) remembers a fingerprint of the pairs evicted
// lately, and a growth needs one store in kRestoreShare to be a pair
// evicted before and computed again; it then takes at once its size for
// the depth, or four times its size if that is no larger. A deep
// stack whose pairs never come back (a long chain) keeps kMaxSlots, and the
// nodes more slots would keep alive.
//
// Slots, ghosts and the order of a symmetric pair follow the nodes' stable
// keys, never their addresses: which pairs a request finds, and so the
// steps it counts against its budget, must not change with where the
// allocator put the nodes, or a refusal could come and go from run to run.
class PairCache {
 public:
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 14;
  static constexpr std::size_t kMaxDeepSlots = std::size_t{1} << 20;
  static constexpr std::size_t kMaxThrashSlots = std::size_t{1} << 18;
  static constexpr std::size_t kSlotsPerLevel = 4;
  static constexpr std::size_t kFirstOwnedSlots = std::size_t{1} << 8;
  static constexpr std::size_t kGhostsPerSlot = 2;
  static constexpr std::size_t kRestoreShare = 8;

  PairCache(bool symmetric, std::size_t first_slots)
      : symmetric_(symmetric), deep_(first_slots == kFirstOwnedSlots), first_slots_(first_slots) {
    detail::rc_prepare_thread();
  }
  // What answers need, for a clone: the slots and the window's counts, not
  // the ghosts, which only decide a later growth (up to 4 MB on a deep
  // cache of the regular size); the copy's next window watches afresh.
  struct AnswersOf {};
  PairCache(AnswersOf, const PairCache& from)
      : symmetric_(from.symmetric_),
        deep_(from.deep_),
        first_slots_(from.first_slots_),
        deepest_(from.deepest_),
        stores_(from.stores_),
        restores_(from.restores_),
        slots_(from.slots_) {}
  LowerPtr find(const LowerPtr& a, const LowerPtr& b) const {
    if (slots_.empty()) return nullptr;
    const auto [x, y] = order(a, b);
    const Slot& slot = slots_[pair_hash(*x, *y) & (slots_.size() - 1)];
    return slot.a == *x && slot.b == *y ? slot.result : nullptr;
  }
  void store(const LowerPtr& a, const LowerPtr& b, const LowerPtr& result) {
    if (slots_.empty()) slots_.resize(first_slots_);
    const auto [x, y] = order(a, b);
    const std::size_t hash = pair_hash(*x, *y);
    Slot& slot = slots_[hash & (slots_.size() - 1)];
    if (!ghosts_.empty() && !(slot.a == *x && slot.b == *y)) note_eviction(slot, hash);
    slot = Slot{*x, *y, result};
    if (deep_) deepest_ = std::max<std::size_t>({deepest_, (*x)->depth, (*y)->depth});
    if (++stores_ >= 2 * slots_.size() && slots_.size() < max_slots()) {
      if (slots_.size() < kMaxSlots || restores_ * kRestoreShare >= stores_) {
        grow();
      } else {
        // Not thrashing over this window: watch the next one, remembering
        // as many evictions as the size it would grow to holds pairs.
        const std::size_t ghosts = std::max(kGhostsPerSlot * slots_.size(), next_size());
        if (ghosts_.size() < ghosts) ghosts_.assign(ghosts, 0);
        stores_ = 0;
        restores_ = 0;
      }
    }
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for (const Slot& slot : slots_) n += slot.a ? 1 : 0;
    return n;
  }
  std::size_t array_bytes() const {
    return slots_.capacity() * sizeof(Slot) + ghosts_.capacity() * sizeof(std::uint32_t);
  }
  bool regular_size() const { return slots_.size() <= kMaxSlots; }
  void clear() {
    std::vector<Slot>().swap(slots_);
    std::vector<std::uint32_t>().swap(ghosts_);
    stores_ = 0;
    restores_ = 0;
  }

 private:
  struct Slot {
    LowerPtr a, b, result;
  };
  // Two nodes of one key (a collision) keep their address order, which
  // leaves the pair's slot as it is.
  std::pair<const LowerPtr*, const LowerPtr*> order(const LowerPtr& a, const LowerPtr& b) const {
    const bool swap = symmetric_ && std::pair(b->stable_key, b.address()) < std::pair(a->stable_key, a.address());
    return swap ? std::pair(&b, &a) : std::pair(&a, &b);
  }
  static std::size_t pair_hash(const LowerPtr& x, const LowerPtr& y) {
    return static_cast<std::size_t>(hash_mix(hash_mix(0, x->stable_key), y->stable_key));
  }
  // Ghosts are indexed and fingerprinted by bits of the pair's hash that
  // its slot index does not use, so pairs that share a slot keep apart.
  std::uint32_t& ghost(std::size_t hash) { return ghosts_[(hash >> 40) & (ghosts_.size() - 1)]; }
  static std::uint32_t fingerprint(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 8) | 1; }
  // Counts the pair about to be stored (of `hash`) if it was evicted
  // before, and remembers the pair `slot` held, which it evicts.
  void note_eviction(const Slot& slot, std::size_t hash) {
    if (ghost(hash) == fingerprint(hash)) ++restores_;
    if (slot.a) {
      const std::size_t evicted = pair_hash(slot.a, slot.b);
      ghost(evicted) = fingerprint(evicted);
    }
  }
  std::size_t for_depth() const { return std::bit_ceil(deepest_ * kSlotsPerLevel); }
  std::size_t max_slots() const {
    if (!deep_) return kMaxSlots;
    return std::min(kMaxDeepSlots, std::max(kMaxThrashSlots, for_depth()));
  }
  // The size the next growth takes. A thrashing deep cache goes straight to
  // its size for the depth: each step short of it walks the whole stack
  // again.
  std::size_t next_size() const {
    const std::size_t size = slots_.size();
    return std::min(max_slots(), size < kMaxSlots ? 4 * size : std::max(4 * size, for_depth()));
  }
  void grow() {
    const std::size_t size = next_size();
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(size);
    for (Slot& slot : old) {
      if (slot.a) {
        Slot& to = slots_[pair_hash(slot.a, slot.b) & (slots_.size() - 1)];
        to = std::move(slot);
      }
    }
    stores_ = 0;
    restores_ = 0;
    if (slots_.size() == max_slots()) {
      // Nothing to watch for until a deeper node raises the bound.
      std::vector<std::uint32_t>().swap(ghosts_);
    } else if (!ghosts_.empty()) {
      ghosts_.assign(std::max(kGhostsPerSlot * slots_.size(), next_size()), 0);
    }
  }
  bool symmetric_;
  bool deep_;
  std::size_t first_slots_;
  std::size_t deepest_ = 0;
  std::size_t stores_ = 0;
  std::size_t restores_ = 0;  // stores since the last growth of pairs evicted before
  std::vector<Slot> slots_;
  // Past kMaxSlots in a deep cache: fingerprints of evicted pairs.
  std::vector<std::uint32_t> ghosts_;
};

}  // namespace

// The last chain ladder an owner built (lower_chain_ladder): the roots of
// one run's count walks share it, each taking its own height.
struct ChainLadder {
  LowerPtr root;
  std::uint32_t frame = 0;
  bool fits = false;
  std::vector<LowerPtr> levels;  // levels[i]: {R E^j : j = 0..i}
};

struct LowerSetCaches::Impl {
  explicit Impl(std::size_t first_slots) : unions(true, first_slots), differences(false, first_slots) {}
  // The pairs, ladder and admission facts of `from`, which the caller holds;
  // the facts are shared (AdmissionFacts::share), which changes how `from`
  // holds its own but nothing either reads.
  struct CopyOf {};
  Impl(CopyOf, Impl& from)
      : unions(PairCache::AnswersOf{}, from.unions),
        differences(PairCache::AnswersOf{}, from.differences),
        admission_facts(shared_facts(from)),
        ladder(from.ladder) {}
  // The admission facts of `from` alone, with pair caches of their first size.
  struct FactsOf {};
  Impl(FactsOf, Impl& from) : Impl(PairCache::kFirstOwnedSlots) { admission_facts = shared_facts(from); }
  static std::unique_ptr<AdmissionFacts> shared_facts(Impl& from) {
    if (!from.admission_facts || from.admission_facts->entries() == 0) return nullptr;
    return std::make_unique<AdmissionFacts>(from.admission_facts->share());
  }
  PairCache unions;
  PairCache differences;
  std::unique_ptr<AdmissionFacts> admission_facts;  // made on first use
  ChainLadder ladder;
  // Free, held by an open scope, or left to that scope by an owner that
  // went while it held them (the scope then frees them).
  enum Claim : std::uint8_t { kFree, kHeld, kLeft };
  std::atomic<std::uint8_t> claim{kFree};
};

namespace {

// Calls outside any scope: the thread's own, at full size from the start.
thread_local LowerSetCaches::Impl thread_default_caches(PairCache::kMaxSlots);
thread_local LowerSetCaches::Impl* open_scope_caches = nullptr;

LowerSetCaches::Impl& current_caches() {
  return open_scope_caches != nullptr ? *open_scope_caches : thread_default_caches;
}

// The per-call memo by ordered pair; holding the nodes keeps their addresses
// from being reused while the call runs.
struct PairMemo {
  struct Entry {
    LowerPtr a, b, result;
  };
  absl::flat_hash_map<std::pair<std::uintptr_t, std::uintptr_t>, Entry> entries;

  const LowerPtr* find(const LowerPtr& a, const LowerPtr& b) const {
    auto it = entries.find(std::pair(a.address(), b.address()));
    return it == entries.end() ? nullptr : &it->second.result;
  }
  void store(const LowerPtr& a, const LowerPtr& b, const LowerPtr& result) {
    entries.insert_or_assign(std::pair(a.address(), b.address()), Entry{a, b, result});
  }
};

// merge_lower as a post-order computation over pairs of nodes, memoised by
// the pair so that shared sub-graphs are merged once. Children of one value
// always meet: the union of v.X and v.Y is v.(X u Y), whatever the depths of
// X and Y.
struct MergeLowerOps {
  struct Task {
    LowerPtr a, b;
  };
  struct Ctx {
    bool run_over_child = false;  // else: rebuild a General from `children`
    LowerChildren children;
    bool is_end = false;
    std::size_t run = 0;          // the common top run's length
    LowerPtr left_under, right_under;  // what lies under it on each side
    std::vector<std::uint32_t> slots;  // values whose child is a subtask result
  };
  using Result = LowerPtr;
  // Shorter runs compare in a few blocks, cheaper than the two lookups of
  // union_from_smaller_pair.
  static constexpr std::size_t kLongRun = 64;
  PairCache& cache;
  PairMemo memo;

  // Meets `right` with the child of `value` already in `ctx.children`: a
  // subtask when both exist and differ.
  static void meet(Ctx& ctx, std::vector<Task>& subtasks, std::uint32_t value, LowerPtr right) {
    const LowerGroup* group = ctx.children.find(value);
    if (group == nullptr) {
      ctx.children.insert(value, single_lower_group(std::move(right)));
      return;
    }
    LowerPtr left = lower_group_child(*group);
    if (left == right) return;
    ctx.slots.push_back(value);
    subtasks.push_back({std::move(left), std::move(right)});
  }

  // Two long runs whose top values agree: w.v.X and w.v.Y, w the top d
  // values (d <= kMaxTopOfProbe), v the next. Their union is w.v over the
  // union of X and Y, which is the union of w.X and w.Y with v put back
  // under w. That smaller pair is looked up before the runs are compared: a
  // parser step that pushed one value onto both sides (d = 0), or slid one
  // under a common top (d = 1, a run of shifts under a reduced top), meets
  // the pair an earlier step merged, and the cache answers without reading
  // the runs, which would cost their whole length. A pair can be in a cache
  // only while its nodes are alive, so they are looked up, not built. Null
  // when nothing is known.
  LowerPtr union_from_smaller_pair(const SegmentNode& sa, const SegmentNode& sb) const {
    if (sa.values.size() < kLongRun || sb.values.size() < kLongRun) return nullptr;
    std::array<std::uint32_t, kMaxTopOfProbe + 1> top_a{}, top_b{};  // top first
    read_top(sa.values, top_a);
    read_top(sb.values, top_b);
    for (std::size_t d = 0; d < top_a.size() && top_a[d] == top_b[d]; ++d) {
      const LowerPtr x = find_live_segment_without(sa, d);
      if (!x) continue;
      const LowerPtr y = find_live_segment_without(sb, d);
      if (!y) continue;
      const LowerPtr* in_call = memo.find(x, y);
      LowerPtr under = in_call != nullptr ? *in_call : cache.find(x, y);
      if (under) return put_under_top(under, std::span<const std::uint32_t>(top_a.data(), d + 1));
    }
    return nullptr;
  }

  template <std::size_t N>
  static void read_top(const DynStackVec& values, std::array<std::uint32_t, N>& top) {
    std::size_t i = 0;
    values.for_each_value_top_first([&](std::uint32_t v) { return (top[i++] = v, i < N); });
  }

  // `node` (whose top values are w = `top` without its last entry) with that
  // last entry put under w; `top` is top first.
  static LowerPtr put_under_top(const LowerPtr& node, std::span<const std::uint32_t> top) {
    const std::size_t d = top.size() - 1;
    if (d == 0) return new_segment(DynStackVec::unit(top[0]), node);
    QUENLOR_INVARIANT(node->is_segment() && node->segment().values.size() >= d,
                      "merge_lower: a union lost its common top");
    const SegmentNode& seg = node->segment();
    DynStackVec values = seg.values.take(seg.values.size() - d);
    for (std::size_t i = d + 1; i-- > 0;) values.push(top[i]);
    return new_segment(std::move(values), seg.below);
  }

  std::optional<Result> enter(const Task& t, Ctx& ctx, std::vector<Task>& subtasks) {
    if (t.a == t.b) return t.a;
    if (const LowerPtr* known = memo.find(t.a, t.b)) return *known;
    if (LowerPtr known = cache.find(t.a, t.b)) return remember(t, std::move(known));
    const LowerNode& a = *t.a;
    const LowerNode& b = *t.b;
    if (a.is_segment() && b.is_segment()) {
      const SegmentNode& sa = a.segment();
      const SegmentNode& sb = b.segment();
      if (LowerPtr known = union_from_smaller_pair(sa, sb)) return remember(t, std::move(known));
      const std::size_t p = common_top_run(sa.values, sb.values);
      if (p == 0) {
        LowerChildren children;
        children.insert(sa.values.top(), single_lower_group(segment_rest_arc(a)));
        children.insert(sb.values.top(), single_lower_group(segment_rest_arc(b)));
        return remember(t, new_lower(std::move(children), false));
      }
      // A common top run: merge what lies under it, then put the run back on
      // top (which joins it to a segment result).
      ctx.run_over_child = true;
      ctx.run = p;
      ctx.left_under = segment_prefix(sa, sa.values.size() - p);
      ctx.right_under = segment_prefix(sb, sb.values.size() - p);
      subtasks.push_back({ctx.left_under, ctx.right_under});
      return std::nullopt;
    }
    if (a.is_general() && b.is_general()) {
      const GeneralNode& ga = a.general();
      const GeneralNode& gb = b.general();
      ctx.is_end = ga.is_end || gb.is_end;
      ctx.children = ga.children;
      if (!ga.children.shares_storage_with(gb.children)) {
        for (const auto& [value, right_group] : gb.children) meet(ctx, subtasks, value, lower_group_child(right_group));
      }
    } else {
      const bool a_general = a.is_general();
      const GeneralNode& g = a_general ? a.general() : b.general();
      const LowerNode& s = a_general ? b : a;
      ctx.is_end = g.is_end;
      ctx.children = g.children;
      meet(ctx, subtasks, segment_top_value(s), segment_rest_arc(s));
    }
    if (subtasks.empty()) return remember(t, new_lower(std::move(ctx.children), ctx.is_end));
    return std::nullopt;
  }

  Result exit(const Task& t, Ctx& ctx, std::span<Result> results) {
    if (ctx.run_over_child) {
      // One side's stacks under the run hold the other's: that side is the
      // union, and its run need not be copied.
      if (results[0] == ctx.left_under) return remember(t, t.a);
      if (results[0] == ctx.right_under) return remember(t, t.b);
      return remember(t, new_segment(shared_top_run(t.a->segment().values, t.b->segment().values, ctx.run),
                                     std::move(results[0])));
    }
    for (std::size_t i = 0; i < ctx.slots.size(); ++i) {
      ctx.children.insert(ctx.slots[i], single_lower_group(std::move(results[i])));
    }
    return remember(t, new_lower(std::move(ctx.children), ctx.is_end));
  }

  LowerPtr remember(const Task& t, LowerPtr result) {
    cache.store(t.a, t.b, result);
    memo.store(t.a, t.b, result);
    return result;
  }
};

// lower_difference as a post-order computation over pairs (a, b): the
// stacks of a that are not stacks of b. Only the values both sides share are
// walked; a child of a under a value b lacks is kept whole.
struct DifferenceOps {
  struct Task {
    LowerPtr a, b;
  };
  struct Ctx {
    bool run_over_child = false;  // else: rebuild a General from `children`
    DynStackVec run;
    LowerChildren children;  // a's children outside `slots`
    bool is_end = false;
    std::vector<std::uint32_t> slots;  // values whose child is a subtask result
  };
  using Result = LowerPtr;
  PairCache& cache;
  PairMemo memo;

  static bool empty(const LowerNode& node) { return lower_holds_no_stack(node); }

  std::optional<Result> enter(const Task& t, Ctx& ctx, std::vector<Task>& subtasks) {
    if (t.a == t.b) return new_empty_lower();
    if (empty(*t.a) || empty(*t.b)) return t.a;
    if (const LowerPtr* known = memo.find(t.a, t.b)) return *known;
    if (LowerPtr known = cache.find(t.a, t.b)) return remember(t, std::move(known));
    const LowerNode& a = *t.a;
    const LowerNode& b = *t.b;
    if (a.is_segment()) {
      const SegmentNode& sa = a.segment();
      std::size_t p = 1;  // a's top values b follows as well
      LowerPtr under_b;
      if (b.is_segment()) {
        const SegmentNode& sb = b.segment();
        p = common_top_run(sa.values, sb.values);
        if (p == 0) return remember(t, t.a);
        ctx.run = shared_top_run(sa.values, sb.values, p);
        under_b = segment_prefix(sb, sb.values.size() - p);
      } else {
        const LowerGroup* group = b.general().children.find(sa.values.top());
        if (group == nullptr) return remember(t, t.a);
        ctx.run = top_run(sa.values, p);
        under_b = lower_group_child(*group);
      }
      ctx.run_over_child = true;
      subtasks.push_back({segment_prefix(sa, sa.values.size() - p), std::move(under_b)});
      return std::nullopt;
    }
    const GeneralNode& ga = a.general();
    ctx.is_end = ga.is_end && !(b.is_general() && b.general().is_end);
    for (const auto& [value, group] : ga.children) {
      LowerPtr other;
      if (b.is_segment()) {
        if (segment_top_value(b) == value) other = segment_rest_arc(b);
      } else if (const LowerGroup* match = b.general().children.find(value)) {
        other = lower_group_child(*match);
      }
      if (!other) {
        ctx.children.insert(value, group);
        continue;
      }
      ctx.slots.push_back(value);
      subtasks.push_back({lower_group_child(group), std::move(other)});
    }
    if (subtasks.empty()) return remember(t, rebuild(ctx));
    return std::nullopt;
  }

  Result exit(const Task& t, Ctx& ctx, std::span<Result> results) {
    if (ctx.run_over_child) {
      if (empty(*results[0])) return remember(t, new_empty_lower());
      return remember(t, new_segment(std::move(ctx.run), std::move(results[0])));
    }
    for (std::size_t i = 0; i < ctx.slots.size(); ++i) {
      if (!empty(*results[i])) ctx.children.insert(ctx.slots[i], single_lower_group(std::move(results[i])));
    }
    return remember(t, rebuild(ctx));
  }

  static LowerPtr rebuild(Ctx& ctx) {
    if (ctx.children.empty() && !ctx.is_end) return new_empty_lower();
    return new_lower(std::move(ctx.children), ctx.is_end);
  }

  LowerPtr remember(const Task& t, LowerPtr result) {
    cache.store(t.a, t.b, result);
    memo.store(t.a, t.b, result);
    return result;
  }
};

}  // namespace

LowerPtr merge_lower(const LowerPtr& a, const LowerPtr& b) {
  if (a == b) return a;
  MergeLowerOps ops{current_caches().unions, {}};
  return detail::run_post_order(ops, MergeLowerOps::Task{a, b}, "merge_lower");
}

LowerPtr lower_difference(const LowerPtr& a, const LowerPtr& b) {
  DifferenceOps ops{current_caches().differences, {}};
  return detail::run_post_order(ops, DifferenceOps::Task{a, b}, "lower_difference");
}

LowerPtr lower_chain_ladder(const LowerPtr& root, std::uint32_t frame, std::size_t n) {
  ChainLadder here;
  ChainLadder& ladder = open_scope_caches != nullptr ? open_scope_caches->ladder : here;
  if (!(ladder.root == root) || ladder.frame != frame) {
    // Decided before the ladder is kept: a fit check that raises (an
    // operation past its step limit) must not leave this root kept as fitting.
    bool fits = true;
    const auto [children, is_end, depth] = lower_into_parts(root);
    (void)is_end;
    (void)depth;
    if (const LowerGroup* group = children.find(frame)) {
      fits = lower_holds_no_stack(*lower_difference(lower_group_child(*group), root));
    }
    ladder = ChainLadder{root, frame, fits, {root}};
  }
  if (!ladder.fits) return LowerPtr();
  if (ladder.levels.size() <= n) {
    auto [children, is_end, depth] = lower_into_parts(root);
    (void)depth;
    ladder.levels.reserve(n + 1);
    while (ladder.levels.size() <= n) {
      LowerChildren next = children;
      next.insert(frame, single_lower_group(ladder.levels.back()));
      ladder.levels.push_back(new_lower_precanonicalized(std::move(next), is_end));
    }
  }
  return ladder.levels[n];
}

AdmissionFacts* owner_admission_facts() {
  if (open_scope_caches == nullptr) return nullptr;
  if (!open_scope_caches->admission_facts) open_scope_caches->admission_facts = std::make_unique<AdmissionFacts>();
  return open_scope_caches->admission_facts.get();
}

void clear_lower_set_caches() {
  thread_default_caches.unions.clear();
  thread_default_caches.differences.clear();
}

namespace {

// The owner's side of letting its caches go: freed now, unless a scope holds
// them, which then frees them as it closes. Without this a state dropped or
// overwritten during its own call would leave that scope writing freed
// memory.
void release_owned(LowerSetCaches::Impl* impl) noexcept {
  if (impl == nullptr) return;
  std::uint8_t held = LowerSetCaches::Impl::kHeld;
  if (impl->claim.compare_exchange_strong(held, LowerSetCaches::Impl::kLeft, std::memory_order_acq_rel)) return;
  delete impl;
}

}  // namespace

LowerSetCaches::~LowerSetCaches() { release_owned(impl_.load(std::memory_order_acquire)); }

LowerSetCaches::LowerSetCaches(LowerSetCaches&& other) noexcept
    : impl_(other.impl_.exchange(nullptr, std::memory_order_acq_rel)) {}

LowerSetCaches& LowerSetCaches::operator=(LowerSetCaches&& other) noexcept {
  if (this != &other) {
    release_owned(impl_.exchange(other.impl_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_acq_rel));
  }
  return *this;
}

std::size_t LowerSetCaches::entries() const {
  const Impl* impl = impl_.load(std::memory_order_acquire);
  return impl != nullptr ? impl->unions.entries() + impl->differences.entries() : 0;
}

std::size_t LowerSetCaches::admission_fact_entries() const {
  const Impl* impl = impl_.load(std::memory_order_acquire);
  return impl != nullptr && impl->admission_facts ? impl->admission_facts->entries() : 0;
}

std::size_t LowerSetCaches::array_bytes() const {
  const Impl* impl = impl_.load(std::memory_order_acquire);
  return impl != nullptr ? impl->unions.array_bytes() + impl->differences.array_bytes() : 0;
}

LowerSetCaches LowerSetCaches::copy_for_clone() const {
  LowerSetCaches out;
  Impl* impl = impl_.load(std::memory_order_acquire);
  if (impl == nullptr) return out;
  std::uint8_t free = Impl::kFree;
  if (!impl->claim.compare_exchange_strong(free, Impl::kHeld, std::memory_order_acquire)) return out;
  // Given back however the copy ends; the owner is alive (the caller reads
  // it), so nothing can have left them to this claim.
  struct Release {
    Impl* impl;
    ~Release() { impl->claim.store(Impl::kFree, std::memory_order_release); }
  } release{impl};
  if (impl->unions.regular_size() && impl->differences.regular_size()) {
    out.impl_.store(new Impl(Impl::CopyOf{}, *impl), std::memory_order_release);
  } else if (impl->admission_facts && impl->admission_facts->entries() != 0) {
    out.impl_.store(new Impl(Impl::FactsOf{}, *impl), std::memory_order_release);
  }
  return out;
}

LowerSetCacheScope::LowerSetCacheScope(LowerSetCaches& caches) {
  if (open_scope_caches != nullptr) return;
  LowerSetCaches::Impl* impl = caches.impl_.load(std::memory_order_acquire);
  if (impl == nullptr) {
    // The first claim makes them; of two threads making them at once, one
    // keeps its own.
    auto made = std::make_unique<LowerSetCaches::Impl>(PairCache::kFirstOwnedSlots);
    if (caches.impl_.compare_exchange_strong(impl, made.get(), std::memory_order_acq_rel)) impl = made.release();
  }
  std::uint8_t free = LowerSetCaches::Impl::kFree;
  if (impl->claim.compare_exchange_strong(free, LowerSetCaches::Impl::kHeld, std::memory_order_acquire)) {
    held_ = impl;
    open_scope_caches = impl;
  } else {
    spare_ = std::make_unique<LowerSetCaches::Impl>(PairCache::kFirstOwnedSlots);
    open_scope_caches = spare_.get();
  }
}

LowerSetCacheScope::~LowerSetCacheScope() {
  if (held_ == nullptr && spare_ == nullptr) return;
  open_scope_caches = nullptr;
  if (held_ != nullptr && held_->claim.exchange(LowerSetCaches::Impl::kFree, std::memory_order_acq_rel) ==
                              LowerSetCaches::Impl::kLeft) {
    delete held_;
  }
}

}  // namespace quenlor::glr
