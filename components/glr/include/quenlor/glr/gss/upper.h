// The accumulator-carrying upper levels of the graph-structured stack.
//
// An `Upper` node is an `UpperBranch` (children: value -> child group of
// upper nodes keyed by depth, and `end_acc`, the accumulator of the stack
// that ends here, when one does) or an `Interface` (one accumulator `acc` for
// every stack through it, over one `Lower` node). Every stack carries one
// accumulator: that of the one `Interface` on its path, or the `end_acc`
// where it stops. `try_promote` keeps the canonical form: where all stacks
// through a branch could share one accumulator over accumulator-free
// children, one `Interface` holds them instead. As in the lower levels, a
// value has one child: children meeting under one value are merged.
//
// Ownership: as for lower nodes, upper nodes are immutable once built and
// shared by counted pointers; functions borrow their arguments and may return
// an argument itself. All code is generic over the accumulator type A, which
// provides copy, ==, hash(), merge() and subsumes().
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/glr/gss/lower.h"

namespace quenlor::glr {

template <typename A>
concept GssAccumulator = std::copyable<A> && requires(const A& a, const A& b) {
  { a.merge(b) } -> std::same_as<A>;
  { a.subsumes(b) } -> std::convertible_to<bool>;
  { a == b } -> std::convertible_to<bool>;
  { a.hash() } -> std::convertible_to<std::size_t>;
};

// The accumulator with a single value, for graphs whose paths carry nothing.
struct UnitAcc {
  UnitAcc merge(const UnitAcc&) const { return {}; }
  bool subsumes(const UnitAcc&) const { return true; }
  std::size_t hash() const { return 0; }
  friend bool operator==(const UnitAcc&, const UnitAcc&) { return true; }
};

enum class UpperKind : std::uint8_t { Branch, Interface };

template <typename A>
struct UpperBranchNode;
template <typename A>
struct InterfaceNode;

template <typename A>
struct UpperNode : RcCounted {
  UpperKind kind;

  bool is_branch() const { return kind == UpperKind::Branch; }
  bool is_interface() const { return kind == UpperKind::Interface; }
  const UpperBranchNode<A>& branch() const { return static_cast<const UpperBranchNode<A>&>(*this); }
  const InterfaceNode<A>& interface() const { return static_cast<const InterfaceNode<A>&>(*this); }
  static void rc_destroy(UpperNode* node) {
    if (node->is_branch()) {
      delete static_cast<UpperBranchNode<A>*>(node);
    } else {
      delete static_cast<InterfaceNode<A>*>(node);
    }
  }

 protected:
  explicit UpperNode(UpperKind k) : kind(k) {}
};

template <typename A>
using UpperPtr = Rc<UpperNode<A>>;
template <typename A>
using UpperGroup = CompactOrdMap<UpperPtr<A>>;
template <typename A>
using UpperChildren = CompactMap<UpperPtr<A>>;

template <typename A>
struct UpperBranchNode final : UpperNode<A> {
  UpperBranchNode() : UpperNode<A>(UpperKind::Branch) {}
  UpperChildren<A> children;
  std::optional<A> end_acc;
  std::uint32_t depth = 0;
};

template <typename A>
struct InterfaceNode final : UpperNode<A> {
  InterfaceNode(LowerPtr l, A a) : UpperNode<A>(UpperKind::Interface), acc(std::move(a)), lower(std::move(l)) {}
  A acc;
  LowerPtr lower;
};

template <typename A>
std::uint32_t upper_depth(const UpperNode<A>& node) {
  return node.is_branch() ? node.branch().depth : node.interface().lower->depth;
}

// A branch with no children and no end accumulator holds no stack.
template <typename A>
bool is_empty_branch(const UpperNode<A>& node) {
  return node.is_branch() && node.branch().children.empty() && !node.branch().end_acc;
}

// The nodes one step below `node`: `on_lower` gets an Interface's lower
// graph, `on_upper` every child of a branch.
template <typename A, typename OnUpper, typename OnLower>
void for_each_below(const UpperNode<A>& node, OnUpper&& on_upper, OnLower&& on_lower) {
  if (node.is_interface()) {
    on_lower(node.interface().lower);
    return;
  }
  for (const auto& [value, group] : node.branch().children) {
    for (const auto& [depth, child] : group) on_upper(child);
  }
}

template <typename A>
UpperPtr<A> new_branch(UpperChildren<A> children, std::optional<A> end_acc) {
  auto* node = new UpperBranchNode<A>();
  node->depth = max_depth_of_children(children);
  node->children = std::move(children);
  node->end_acc = std::move(end_acc);
  return UpperPtr<A>(node);
}

// A branch whose depth is given rather than computed (merged branches keep
// the greater operand depth).
template <typename A>
UpperPtr<A> new_branch_with_depth(UpperChildren<A> children, std::optional<A> end_acc, std::uint32_t depth) {
  auto* node = new UpperBranchNode<A>();
  node->depth = depth;
  node->children = std::move(children);
  node->end_acc = std::move(end_acc);
  return UpperPtr<A>(node);
}

template <typename A>
UpperPtr<A> new_interface(LowerPtr lower, A acc) {
  return UpperPtr<A>(new InterfaceNode<A>(std::move(lower), std::move(acc)));
}

// The empty branch (no stack) that this thread's empty graphs share, so that
// making one allocates nothing. One node per thread keeps its count off the
// other threads' cache lines; the thread lets go of it at its exit, and the
// node goes with its last holder. While the thread holds it, no other holder
// sees a count of one, so nothing changes it in place.
template <typename A>
UpperPtr<A> empty_upper() {
  struct Held {
    // The drain loop of this thread must outlive the hold (rc.h).
    Held() { detail::rc_prepare_thread(); }
    UpperPtr<A> node{new UpperBranchNode<A>()};
  };
  static thread_local const Held held;
  return held.node;
}

template <typename A>
UpperPtr<A> merge_upper(const UpperPtr<A>& a, const UpperPtr<A>& b);

template <typename A>
UpperGroup<A> single_upper_group(UpperPtr<A> child) {
  UpperGroup<A> group;
  const std::uint32_t depth = upper_depth(*child);
  group.insert(depth, std::move(child));
  return group;
}

// Adds `child` under `value`, merged with the child already there.
template <typename A>
void insert_upper_child(UpperChildren<A>& children, std::uint32_t value, UpperPtr<A> child) {
  if (const UpperGroup<A>* group = children.find(value)) {
    for (const auto& [depth, existing] : *group) child = merge_upper(existing, child);
  }
  children.insert(value, single_upper_group(std::move(child)));
}

// The canonical form of a freshly built branch; the node itself when no
// promotion applies.
template <typename A>
UpperPtr<A> try_promote(const UpperPtr<A>& node) {
  if (node->is_interface()) return node;
  const UpperBranchNode<A>& br = node->branch();
  const A* first = br.end_acc ? &*br.end_acc : nullptr;
  for (const auto& [value, group] : br.children) {
    for (const auto& [depth, child] : group) {
      if (child->is_branch()) return node;
    }
  }
  if (br.children.empty()) {
    if (br.end_acc) return new_interface<A>(new_end_lower(), *br.end_acc);
    return node;
  }
  for (const auto& [value, group] : br.children) {
    for (const auto& [depth, child] : group) {
      const A& acc = child->interface().acc;
      if (first == nullptr) {
        first = &acc;
      } else if (!(*first == acc)) {
        return node;
      }
    }
  }
  LowerChildren lower_map;
  for (const auto& [value, group] : br.children) {
    LowerGroup lower_group;
    for (const auto& [depth, child] : group) {
      const LowerPtr& lower = child->interface().lower;
      lower_group.insert(lower->depth, lower);
    }
    if (!lower_group.empty()) lower_map.insert(value, std::move(lower_group));
  }
  A acc = *first;
  return new_interface<A>(new_lower(std::move(lower_map), br.end_acc.has_value()), std::move(acc));
}

// The same stacks, with their accumulators, as an unpromoted branch.
// `make_interface` builds the child interfaces (a merge passes one that
// reuses equal ones, so that a child reached under several values stays one
// node and is merged once).
template <typename A, typename MakeInterface>
UpperPtr<A> interface_to_upperbranch(const InterfaceNode<A>& interface, MakeInterface&& make_interface) {
  const LowerNode& lower = *interface.lower;
  UpperChildren<A> children;
  std::optional<A> end_acc;
  if (lower.is_general()) {
    for (const auto& [value, group] : lower.general().children) {
      UpperGroup<A> upper_group;
      for (const auto& [depth, child] : group) upper_group.insert(depth, make_interface(child, interface.acc));
      if (!upper_group.empty()) children.insert(value, std::move(upper_group));
    }
    if (lower.general().is_end) end_acc = interface.acc;
  } else {
    LowerPtr rest = segment_rest_arc(lower);
    UpperGroup<A> upper_group;
    const std::uint32_t depth = rest->depth;
    upper_group.insert(depth, make_interface(std::move(rest), interface.acc));
    children.insert(segment_top_value(lower), std::move(upper_group));
  }
  return new_branch<A>(std::move(children), std::move(end_acc));
}

template <typename A>
UpperPtr<A> interface_to_upperbranch(const InterfaceNode<A>& interface) {
  return interface_to_upperbranch(interface, [](LowerPtr lower, const A& acc) { return new_interface<A>(std::move(lower), acc); });
}

// The entries of this scan and the last, by key, of a memo that one holder
// keeps across scans: an entry found or stored in a scan is kept for the
// next one, the rest go at `end_scan`. At most `entries_per_scan` entries,
// and at most `weight_per_scan` of their weights (what the holder says each
// holds), are stored a scan.
template <typename K, typename E>
class ScanGenerations {
 public:
  static constexpr std::size_t kEntriesPerScan = 4096;

  ScanGenerations() = default;
  // A holder whose scans meet more entries than the default keeps more.
  explicit ScanGenerations(std::size_t entries_per_scan) : cap_(entries_per_scan) {}
  ScanGenerations(std::size_t entries_per_scan, std::size_t weight_per_scan)
      : cap_(entries_per_scan), weight_cap_(weight_per_scan) {}

  // The entry under `k` that `accept` takes, or null; valid until the next
  // store.
  template <typename Accept>
  E* find(const K& k, const Accept& accept) {
    if (auto it = current_.find(k); it != current_.end()) return accept(it->second.entry) ? &it->second.entry : nullptr;
    auto it = last_.find(k);
    if (it == last_.end() || !accept(it->second.entry)) return nullptr;
    // Found in the last scan: kept for the next one.
    if (!has_room(it->second.weight)) return &it->second.entry;
    current_weight_ += it->second.weight;
    last_weight_ -= it->second.weight;
    Slot& moved = current_.insert_or_assign(k, std::move(it->second)).first->second;
    last_.erase(it);
    return &moved.entry;
  }
  void store(const K& k, E entry, std::size_t weight = 1) {
    if (!has_room(weight)) return;
    auto [it, inserted] = current_.try_emplace(k, Slot{std::move(entry), weight});
    if (!inserted) {
      current_weight_ -= it->second.weight;
      it->second = Slot{std::move(entry), weight};
    }
    current_weight_ += weight;
  }
  // At most `entries` and `weight` stored a scan from the next store on.
  void limit(std::size_t entries, std::size_t weight) {
    cap_ = entries;
    weight_cap_ = weight;
  }
  void end_scan() {
    std::swap(current_, last_);
    current_.clear();
    last_weight_ = current_weight_;
    current_weight_ = 0;
  }
  void clear() {
    current_.clear();
    last_.clear();
    current_weight_ = last_weight_ = 0;
  }
  std::size_t size() const { return current_.size() + last_.size(); }
  // The weights of the entries held.
  std::size_t weight() const { return current_weight_ + last_weight_; }

 private:
  struct Slot {
    E entry;
    std::size_t weight;
  };
  bool has_room(std::size_t weight) const {
    return current_.size() < cap_ && weight <= weight_cap_ - std::min(current_weight_, weight_cap_);
  }
  std::size_t cap_ = kEntriesPerScan;
  std::size_t weight_cap_ = std::numeric_limits<std::size_t>::max();
  std::size_t current_weight_ = 0;
  std::size_t last_weight_ = 0;
  absl::flat_hash_map<K, Slot> current_, last_;
};

// Unions of upper-node pairs kept across calls by the one holder that
// makes them again and again: a commit unites each count's stacks into its
// queues, and a counted run past its bound gives, one level down, the pairs
// the last commit met (lower nodes are unique, so the same stacks are the
// same nodes). A side is known by its node when it is a branch and by its
// lower node and accumulator when it is an interface, so an interface built
// afresh over the same stacks still finds its entry. A hit returns the node
// the union would build, so results are the same with or without the memo;
// the memo holds what it returns, so the in-place unions (which count on a
// node's sole holder) leave those nodes alone. Only branch results are
// kept: the levels that a chain of shared tops repeats. Kept by scan (see
// ScanGenerations).
//
// Bounded by the levels its results hold and by the unions its scans
// make. A result is a union the live graph need not share (the queue keeps
// only the last of a run of unions), so an entry holds about as many nodes
// as its result is deep: an entry weighs that depth plus kEntryLevels for
// itself, and at most `levels_per_scan` are stored a scan, however deep
// the graphs. A scan keeps at most kEntriesPerArrival entries for each
// graph its holder unites into a queue (`arrivals`), and at least
// kEntriesPerScan: a counted run meets one pair a count, and a few levels
// under each, so its memo grows with the counts rather than overflowing a
// fixed size. An idle holder keeps at most two scans' worth. Owned by its
// holder, never shared.
template <typename A>
class UpperUnionMemo {
 public:
  // Levels kept a scan by default: several thousand unions of graphs a
  // thousand levels deep (a counted run of as many tokens).
  static constexpr std::size_t kLevelsPerScan = std::size_t{1} << 22;
  // What an entry weighs beyond its result's depth: its key, sides and slot.
  static constexpr std::size_t kEntryLevels = 8;
  static constexpr std::size_t kEntriesPerScan = ScanGenerations<int, int>::kEntriesPerScan;
  static constexpr std::size_t kEntriesPerArrival = 4;

  UpperUnionMemo() : UpperUnionMemo(kLevelsPerScan) {}
  explicit UpperUnionMemo(std::size_t levels_per_scan)
      : levels_per_scan_(levels_per_scan), entries_(kEntriesPerScan, levels_per_scan) {}
  void limit_levels(std::size_t levels_per_scan) {
    levels_per_scan_ = levels_per_scan;
    limit_entries();
  }
  // `count` more graphs united into queues this scan.
  void arrivals(std::size_t count) {
    arrivals_ += count;
    limit_entries();
  }

  // The union remembered for the pair, or null; valid until the next store.
  const UpperPtr<A>* find(const UpperPtr<A>& a, const UpperPtr<A>& b) { return find(side(a), side(b)); }
  const UpperPtr<A>* find_interfaces(const LowerPtr& la, const A& a, const LowerPtr& lb, const A& b) {
    return find(Side{la, nullptr, &a}, Side{lb, nullptr, &b});
  }
  void store(const UpperPtr<A>& a, const UpperPtr<A>& b, const UpperPtr<A>& result) {
    store(side(a), side(b), result);
  }
  void store_interfaces(const LowerPtr& la, const A& a, const LowerPtr& lb, const A& b, const UpperPtr<A>& result) {
    store(Side{la, nullptr, &a}, Side{lb, nullptr, &b}, result);
  }
  // This scan's entries become the last scan's; the last scan's unused
  // ones go.
  void end_scan() {
    entries_.end_scan();
    arrivals_ = 0;
    limit_entries();
  }
  std::size_t size() const { return entries_.size(); }
  // The levels this scan's and the last scan's entries weigh.
  std::size_t held_levels() const { return entries_.weight(); }

 private:
  void limit_entries() {
    const std::size_t per_arrivals =
        arrivals_ > SIZE_MAX / kEntriesPerArrival ? SIZE_MAX : arrivals_ * kEntriesPerArrival;
    entries_.limit(std::max(kEntriesPerScan, per_arrivals), levels_per_scan_);
  }

  // A side as it is looked up: a branch node, or a lower node with the
  // interface's accumulator.
  struct Side {
    LowerPtr lower;
    const UpperPtr<A>* branch = nullptr;
    const A* acc = nullptr;
  };
  // A side as it is held: the branch node, or the lower node and a copy of
  // the accumulator.
  struct HeldSide {
    UpperPtr<A> branch;
    LowerPtr lower;
    std::optional<A> acc;
    bool matches(const Side& s) const {
      return s.branch != nullptr ? branch == *s.branch : !branch && lower == s.lower && *acc == *s.acc;
    }
  };
  struct Entry {
    HeldSide a, b;
    UpperPtr<A> result;
  };
  using Key = std::tuple<std::uintptr_t, std::size_t, std::uintptr_t, std::size_t>;

  static Side side(const UpperPtr<A>& node) {
    if (node->is_branch()) return Side{nullptr, &node, nullptr};
    return Side{node->interface().lower, nullptr, &node->interface().acc};
  }
  static std::pair<std::uintptr_t, std::size_t> key_part(const Side& s) {
    if (s.branch != nullptr) return {s.branch->address(), 0};
    return {s.lower.address(), s.acc->hash() | 1};
  }
  static Key key(const Side& a, const Side& b) {
    const auto [x, hx] = key_part(a);
    const auto [y, hy] = key_part(b);
    return Key{x, hx, y, hy};
  }
  // The entry holds a branch side itself, so that its address is not
  // reused while the entry stands.
  static HeldSide hold(const Side& s) {
    if (s.branch != nullptr) return HeldSide{*s.branch, nullptr, std::nullopt};
    return HeldSide{nullptr, s.lower, *s.acc};
  }

  const UpperPtr<A>* find(const Side& a, const Side& b) {
    const Entry* hit =
        entries_.find(key(a, b), [&](const Entry& e) { return e.a.matches(a) && e.b.matches(b); });
    return hit != nullptr ? &hit->result : nullptr;
  }
  void store(const Side& a, const Side& b, const UpperPtr<A>& result) {
    // Interfaces are cheap to rebuild, and one held here could not be
    // rewritten in place by the commit that meets it as a state's graph.
    if (result->is_interface()) return;
    entries_.store(key(a, b), Entry{hold(a), hold(b), result}, std::size_t{upper_depth(*result)} + kEntryLevels);
  }

  std::size_t levels_per_scan_;
  std::size_t arrivals_ = 0;
  ScanGenerations<Key, Entry> entries_;
};

// Graphs whose top is a branch at least this deep keep the results of
// their maps across calls (UpperNodeMemo): a counted run past its bound
// keeps a tall top that the next commit's graph, and the next mask's, share
// one level down. Shallow graphs cost less to walk than to remember.
inline constexpr std::uint32_t kRememberedUpperDepth = 64;
template <typename A>
bool remembers_maps(const UpperNode<A>& top) {
  return top.is_branch() && top.branch().depth >= kRememberedUpperDepth;
}

// Results of one function over upper nodes kept across calls by their
// holder, by node and a tag the holder gives (what else the function reads):
// the maps of a graph whose levels the next commit shares. The holder keeps
// one memo per function; each entry holds its node, so the address is not
// reused while the entry stands, and the node, held, is never changed in
// place. Kept by scan (see ScanGenerations), at most `entries_per_scan`
// stored a scan.
//
// A holder may keep only the nodes within `levels_kept` levels of the top
// of the graph it maps: a graph met cold is walked bottom up, so a full
// scan would keep its lowest levels and drop the top ones, which are all
// the next scan meets over a graph a few levels taller.
template <typename A, typename R>
class UpperNodeMemo {
 public:
  static constexpr std::size_t kEntriesPerScan = ScanGenerations<int, int>::kEntriesPerScan;

  UpperNodeMemo() = default;
  explicit UpperNodeMemo(std::size_t entries_per_scan) : entries_(entries_per_scan) {}
  UpperNodeMemo(std::size_t entries_per_scan, std::uint32_t levels_kept)
      : entries_(entries_per_scan), levels_kept_(levels_kept) {}

  // Whether a node `depth` deep in a graph whose top is `top_depth` deep is
  // kept.
  bool keeps(std::uint32_t depth, std::uint32_t top_depth) const {
    return std::uint64_t{depth} + levels_kept_ >= top_depth;
  }

  // The result kept for (node, tag), or null; valid until the next store.
  const R* find(const UpperPtr<A>& node, std::uint64_t tag) {
    const auto* hit = entries_.find(Key{node.address(), tag}, [](const auto&) { return true; });
    return hit != nullptr ? &hit->second : nullptr;
  }
  void store(const UpperPtr<A>& node, std::uint64_t tag, R result) {
    entries_.store(Key{node.address(), tag}, std::pair(node, std::move(result)));
  }
  void end_scan() { entries_.end_scan(); }
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  using Key = std::pair<std::uintptr_t, std::uint64_t>;
  ScanGenerations<Key, std::pair<UpperPtr<A>, R>> entries_;
  std::uint32_t levels_kept_ = std::numeric_limits<std::uint32_t>::max();
};

namespace detail {

// merge_upper as a post-order computation over pairs of nodes, memoised by
// the pair.
template <typename A>
struct MergeUpperOps {
  struct Task {
    UpperPtr<A> a, b;
  };
  enum class Mode : std::uint8_t { Branches, Forward, Prefix };
  struct Ctx {
    Mode mode = Mode::Branches;
    UpperChildren<A> children;
    std::optional<A> end_acc;
    std::uint32_t depth = 0;
    std::vector<std::uint32_t> slots;  // values whose child is a subtask result
    absl::InlinedVector<std::uint32_t, 8> prefix;
    // With a memo across calls, the lower nodes of both sides under the
    // first prefix values: [k - 1] under k of them.
    absl::InlinedVector<std::pair<LowerPtr, LowerPtr>, 4> under_prefix;
  };
  using Result = UpperPtr<A>;
  struct Memo {
    UpperPtr<A> a, b, result;
  };
  absl::flat_hash_map<std::pair<std::uintptr_t, std::uintptr_t>, Memo> memo;
  // Interfaces made while lifting interfaces to branches, by (lower node,
  // accumulator hash); reused when the accumulators are equal.
  absl::flat_hash_map<std::pair<std::uintptr_t, std::size_t>, UpperPtr<A>> lifted;
  // Unions kept across calls, for pairs with an interface side; none when
  // the caller keeps none.
  UpperUnionMemo<A>* across = nullptr;
  // Levels under the top of a shared prefix whose pairs are looked up and
  // kept in `across`: a counted run that pushes one value under an
  // unchanged top a commit meets the last commit's pair two levels down.
  static constexpr std::size_t kPrefixLevelsKept = 4;

  // The interface over (lower, acc): the one made before when its
  // accumulator is equal, else a new one (remembered if the slot is free).
  UpperPtr<A> interface_for(LowerPtr lower, const A& acc) {
    UpperPtr<A>& slot = lifted[std::pair(lower.address(), acc.hash())];
    if (slot && slot->interface().lower == lower && slot->interface().acc == acc) return slot;
    UpperPtr<A> made = new_interface<A>(std::move(lower), acc);
    if (!slot) slot = made;
    return made;
  }

  UpperPtr<A> lift(const InterfaceNode<A>& interface) {
    return interface_to_upperbranch(
        interface, [this](LowerPtr lower, const A& acc) { return interface_for(std::move(lower), acc); });
  }

  std::optional<Result> enter(const Task& t, Ctx& ctx, std::vector<Task>& subtasks) {
    if (t.a == t.b) return t.a;
    if (auto it = memo.find(std::pair(t.a.address(), t.b.address())); it != memo.end()) return it->second.result;
    if (across != nullptr && (t.a->is_interface() || t.b->is_interface())) {
      if (const UpperPtr<A>* hit = across->find(t.a, t.b)) return *hit;
    }
    const UpperNode<A>& a = *t.a;
    const UpperNode<A>& b = *t.b;
    if (a.is_branch() && b.is_branch()) return enter_branches(t, a.branch(), b.branch(), ctx, subtasks);
    if (a.is_branch()) {
      UpperPtr<A> converted = lift(b.interface());
      return enter_branches(t, a.branch(), converted->branch(), ctx, subtasks);
    }
    if (b.is_branch()) {
      UpperPtr<A> converted = lift(a.interface());
      return enter_branches(t, b.branch(), converted->branch(), ctx, subtasks);
    }
    const InterfaceNode<A>& l = a.interface();
    const InterfaceNode<A>& r = b.interface();
    if (l.lower == r.lower) {
      if (r.acc.subsumes(l.acc)) return remember(t, t.b);
      if (l.acc.subsumes(r.acc)) return remember(t, t.a);
      return remember(t, new_interface<A>(l.lower, l.acc.merge(r.acc)));
    }
    if (l.acc == r.acc) return remember(t, new_interface<A>(merge_lower(l.lower, r.lower), l.acc.merge(r.acc)));
    if (across != nullptr) {
      if (std::optional<Result> known = known_under_prefix(t, l, r, ctx)) return known;
    }
    SharedPrefix shared = shared_nonempty_deterministic_prefix(l.lower, r.lower);
    if (shared.prefix.empty()) {
      ctx.mode = Mode::Forward;
      subtasks.push_back({lift(l), lift(r)});
      return std::nullopt;
    }
    ctx.mode = Mode::Prefix;
    ctx.prefix = std::move(shared.prefix);
    if (across != nullptr) {
      // known_under_prefix asked these levels and found none: they are
      // listed only for over_prefix to store under.
      LowerPtr x = l.lower, y = r.lower;
      for (std::size_t k = 1; k < ctx.prefix.size() && k <= kPrefixLevelsKept; ++k) {
        x = nonempty_deterministic_top_step(x)->second;
        y = nonempty_deterministic_top_step(y)->second;
        ctx.under_prefix.emplace_back(x, y);
      }
    }
    subtasks.push_back(
        {new_interface<A>(std::move(shared.left_rest), l.acc), new_interface<A>(std::move(shared.right_rest), r.acc)});
    return std::nullopt;
  }

  // The union of two interfaces found in `across` under one of their first
  // kPrefixLevelsKept shared top values, without reading the whole shared
  // prefix first: a deep comb makes that prefix as
  // long as the stacks, and the pair sits a level or two down.
  std::optional<Result> known_under_prefix(const Task& t, const InterfaceNode<A>& l, const InterfaceNode<A>& r,
                                           Ctx& ctx) {
    UnderPrefix found = find_under_prefix(l, r, *across);
    if (found.hit == nullptr) return std::nullopt;
    UpperPtr<A> below = *found.hit;
    ctx.prefix = std::move(found.top);
    ctx.under_prefix = std::move(found.under);
    return remember(t, over_prefix(ctx, std::move(below), l.acc, r.acc));
  }

  // What known_under_prefix looks up: the union kept (null: none; valid
  // until the next store), the shared values above it, top first, and the
  // lower nodes of both sides under each of them.
  struct UnderPrefix {
    const UpperPtr<A>* hit = nullptr;
    absl::InlinedVector<std::uint32_t, 8> top;
    decltype(Ctx::under_prefix) under;
  };
  static UnderPrefix find_under_prefix(const InterfaceNode<A>& l, const InterfaceNode<A>& r,
                                       UpperUnionMemo<A>& across) {
    UnderPrefix found;
    LowerPtr x = l.lower, y = r.lower;
    auto sx = nonempty_deterministic_top_step(x), sy = nonempty_deterministic_top_step(y);
    while (sx && sy && sx->first == sy->first && found.top.size() < kPrefixLevelsKept) {
      found.top.push_back(sx->first);
      x = std::move(sx->second);
      y = std::move(sy->second);
      sx = nonempty_deterministic_top_step(x);
      sy = nonempty_deterministic_top_step(y);
      // A level is looked up only when the prefix goes on below it.
      if (!sx || !sy || sx->first != sy->first) return {};
      found.under.emplace_back(x, y);
      if ((found.hit = across.find_interfaces(x, l.acc, y, r.acc)) != nullptr) return found;
    }
    return {};
  }

  std::optional<Result> enter_branches(const Task& t, const UpperBranchNode<A>& l, const UpperBranchNode<A>& r,
                                       Ctx& ctx, std::vector<Task>& subtasks) {
    ctx.mode = Mode::Branches;
    if (l.end_acc && r.end_acc) {
      ctx.end_acc = l.end_acc->merge(*r.end_acc);
    } else if (l.end_acc) {
      ctx.end_acc = l.end_acc;
    } else {
      ctx.end_acc = r.end_acc;
    }
    ctx.depth = l.depth > r.depth ? l.depth : r.depth;
    ctx.children = l.children;
    if (!l.children.shares_storage_with(r.children)) {
      for (const auto& [value, right_group] : r.children) {
        const UpperGroup<A>* left_group = ctx.children.find(value);
        if (left_group == nullptr) {
          ctx.children.insert(value, right_group);
          continue;
        }
        UpperPtr<A> left_child = group_child(*left_group);
        UpperPtr<A> right_child = group_child(right_group);
        if (left_child == right_child) continue;
        ctx.slots.push_back(value);
        subtasks.push_back({std::move(left_child), std::move(right_child)});
      }
    }
    if (subtasks.empty()) return remember(t, finish_branches(ctx));
    return std::nullopt;
  }

  // The one child of a group; one handed in with several is merged first.
  static UpperPtr<A> group_child(const UpperGroup<A>& group) {
    UpperPtr<A> merged;
    for (const auto& [depth, child] : group) merged = merged ? merge_upper(merged, child) : child;
    return merged;
  }

  Result finish_branches(Ctx& ctx) {
    return try_promote(new_branch_with_depth<A>(std::move(ctx.children), std::move(ctx.end_acc), ctx.depth));
  }

  Result exit(const Task& t, Ctx& ctx, std::span<Result> results) {
    switch (ctx.mode) {
      case Mode::Forward:
        return remember(t, std::move(results[0]));
      case Mode::Prefix:
        return remember(t, over_prefix(ctx, std::move(results[0]), t.a->interface().acc, t.b->interface().acc));
      case Mode::Branches:
        break;
    }
    for (std::size_t i = 0; i < ctx.slots.size(); ++i) {
      ctx.children.insert(ctx.slots[i], single_upper_group(std::move(results[i])));
    }
    return remember(t, finish_branches(ctx));
  }

  // The union of two interfaces (accumulators `left` and `right`) that share
  // `ctx.prefix` from the top, given the union of what lies under it.
  UpperPtr<A> over_prefix(Ctx& ctx, UpperPtr<A> node, const A& left, const A& right) {
    if (node->is_interface()) {
      // Promoting level by level would put one value at a time on the
      // lower node; the run goes on in one piece instead.
      std::vector<std::uint32_t> run(ctx.prefix.rbegin(), ctx.prefix.rend());
      const InterfaceNode<A>& inner = node->interface();
      return new_interface<A>(new_segment(DynStackVec::from_vec(std::move(run)), inner.lower), inner.acc);
    }
    // Over a branch nothing promotes: one branch level per prefix value.
    for (std::size_t i = ctx.prefix.size(); i-- > 0;) {
      UpperChildren<A> children;
      insert_upper_child(children, ctx.prefix[i], std::move(node));
      node = new_branch<A>(std::move(children), std::nullopt);
      // `node` is now the union of the pair under i prefix values.
      if (i >= 1 && i <= ctx.under_prefix.size()) {
        const auto& [x, y] = ctx.under_prefix[i - 1];
        across->store_interfaces(x, left, y, right, node);
      }
    }
    return node;
  }

  UpperPtr<A> remember(const Task& t, UpperPtr<A> result) {
    memo.insert_or_assign(std::pair(t.a.address(), t.b.address()), Memo{t.a, t.b, result});
    if (across != nullptr && (t.a->is_interface() || t.b->is_interface())) across->store(t.a, t.b, result);
    return result;
  }
};

}  // namespace detail

// Union of two upper nodes; accumulators meet through merge() where stacks
// coincide.
template <typename A>
UpperPtr<A> merge_upper(const UpperPtr<A>& a, const UpperPtr<A>& b) {
  if (a == b) return a;
  detail::MergeUpperOps<A> ops;
  return detail::run_post_order(ops, typename detail::MergeUpperOps<A>::Task{a, b}, "merge_upper");
}

// The same union, looking up and keeping unions of pairs in `across`.
template <typename A>
UpperPtr<A> merge_upper(const UpperPtr<A>& a, const UpperPtr<A>& b, UpperUnionMemo<A>& across) {
  if (a == b) return a;
  detail::MergeUpperOps<A> ops;
  ops.across = &across;
  return detail::run_post_order(ops, typename detail::MergeUpperOps<A>::Task{a, b}, "merge_upper");
}

// Whether merge_upper(a, b, across) of two interfaces over different stacks
// and accumulators finds its answer in `across` at once, without walking
// the levels under them.
template <typename A>
bool interface_union_known(const InterfaceNode<A>& a, const InterfaceNode<A>& b, UpperUnionMemo<A>& across) {
  if (across.find_interfaces(a.lower, a.acc, b.lower, b.acc) != nullptr) return true;
  return detail::MergeUpperOps<A>::find_under_prefix(a, b, across).hit != nullptr;
}

// Structural equality with pointer short cuts (no recursion).
template <typename A>
bool upper_equal(const UpperNode<A>& a, const UpperNode<A>& b) {
  using Pair = std::pair<const UpperNode<A>*, const UpperNode<A>*>;
  std::vector<Pair> work{{&a, &b}};
  absl::flat_hash_set<Pair> seen;
  std::size_t steps = 0;
  auto push = [&](const UpperPtr<A>& x, const UpperPtr<A>& y) {
    if (x == y) return true;
    if (steps > 64 && !seen.insert(Pair(x.get(), y.get())).second) return true;
    work.emplace_back(x.get(), y.get());
    return true;
  };
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    ++steps;
    if (x == y) continue;
    if (x->kind != y->kind) return false;
    if (x->is_interface()) {
      const InterfaceNode<A>& ix = x->interface();
      const InterfaceNode<A>& iy = y->interface();
      if (!(ix.acc == iy.acc)) return false;
      if (!(ix.lower == iy.lower) && !lower_equal(*ix.lower, *iy.lower)) return false;
    } else {
      const UpperBranchNode<A>& bx = x->branch();
      const UpperBranchNode<A>& by = y->branch();
      if (bx.depth != by.depth || bx.end_acc.has_value() != by.end_acc.has_value()) return false;
      if (bx.end_acc && !(*bx.end_acc == *by.end_acc)) return false;
      if (!children_maps_equal(bx.children, by.children, push)) return false;
    }
  }
  return true;
}

// The top values of a node: a branch's keys, a General's keys under an
// Interface, or a segment's top value.
template <typename A>
absl::InlinedVector<std::uint32_t, 8> children_keys(const UpperNode<A>& node) {
  absl::InlinedVector<std::uint32_t, 8> keys;
  if (node.is_branch()) {
    for (const auto& entry : node.branch().children) keys.push_back(entry.first);
  } else if (const LowerNode& lower = *node.interface().lower; lower.is_general()) {
    for (const auto& entry : lower.general().children) keys.push_back(entry.first);
  } else {
    keys.push_back(segment_top_value(lower));
  }
  return keys;
}

template <typename A>
std::optional<std::uint32_t> single_child_key(const UpperNode<A>& node) {
  if (node.is_branch()) {
    const auto& children = node.branch().children;
    if (children.size() == 1) return children.front().first;
    return std::nullopt;
  }
  const LowerNode& lower = *node.interface().lower;
  if (lower.is_segment()) return segment_top_value(lower);
  if (lower.general().children.size() == 1) return lower.general().children.front().first;
  return std::nullopt;
}

template <typename A>
std::optional<std::uint32_t> single_child_key_without_empty(const UpperNode<A>& node) {
  if (node.is_branch() && node.branch().end_acc) return std::nullopt;
  if (node.is_interface()) {
    const LowerNode& lower = *node.interface().lower;
    if (lower.is_general() && lower.general().is_end) return std::nullopt;
  }
  return single_child_key(node);
}

}  // namespace quenlor::glr
