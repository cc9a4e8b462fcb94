// The unique table of lower nodes: every lower node alive in the process is
// the only one with its content, so equal stack sets are one node wherever
// and whenever they are built.
//
// Lower levels are a deterministic trie of stacks (one child per value, runs
// as segments), so a stack set has exactly one canonical form and content
// equality is set equality. A node is registered when it is built and
// removed when its last reference goes; a build that meets an equal live node
// returns that node instead. Unions, pops and pushes of different steps then
// land on the nodes already in the graph, and the graph stays the size of
// its distinct suffix sets.
//
// Concurrency: the table is split into shards, each behind its own mutex.
// A node found with a count of zero is in its last release: it is not revived
// but replaced, and its release later leaves the newer entry alone. Nodes are
// freed outside the locks, since freeing one may release its children.
// Pointer values only key the table; no result ever depends on them.
#include "gss/lower_unique_table.h"

#include <array>
#include <mutex>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "absl/types/span.h"
#include "gss/hash_mix.h"
#include "gss/run_hash.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

bool same_content(const LowerNode& a, const LowerNode& b) {
  if (a.kind != b.kind || a.depth != b.depth) return false;
  if (a.is_segment()) {
    const SegmentNode& sa = a.segment();
    const SegmentNode& sb = b.segment();
    return sa.below == sb.below && sa.values == sb.values;
  }
  const GeneralNode& ga = a.general();
  const GeneralNode& gb = b.general();
  // Children are unique too: equal children are one pointer.
  return ga.is_end == gb.is_end &&
         children_maps_equal(ga.children, gb.children, [](const LowerPtr&, const LowerPtr&) { return false; });
}

// A segment's content without a node: looked up, never stored.
struct SegmentProbe {
  std::size_t hash;
  std::span<const std::uint32_t> values;
  const LowerNode* below;
};

// A run given as a prefix view of another run and a few values on top of it
// (bottom first), over `below`; likewise looked up only.
struct RunProbe {
  std::size_t hash;
  const DynStackVec* under;
  std::span<const std::uint32_t> top;
  const LowerNode* below;
};

bool holds_probe(const LowerNode& node, const RunProbe& probe) {
  if (!node.is_segment()) return false;
  const SegmentNode& seg = node.segment();
  const std::size_t n = probe.under->size();
  if (seg.below.get() != probe.below || seg.values.size() != n + probe.top.size()) return false;
  std::size_t i = probe.top.size();
  bool equal = true;
  if (i > 0) {
    seg.values.for_each_value_top_first([&](std::uint32_t v) { return (equal = probe.top[--i] == v) && i > 0; });
  }
  // Runs that share their chunks compare without reading them.
  return equal && seg.values.take(n) == *probe.under;
}

bool holds_probe(const LowerNode& node, const SegmentProbe& probe) {
  if (!node.is_segment()) return false;
  const SegmentNode& seg = node.segment();
  if (seg.below.get() != probe.below || seg.values.size() != probe.values.size()) return false;
  std::size_t i = probe.values.size();
  bool equal = true;
  seg.values.for_each_value_top_first([&](std::uint32_t v) { return equal = probe.values[--i] == v; });
  return equal;
}

struct NodeHash {
  using is_transparent = void;
  std::size_t operator()(const LowerNode* node) const { return node->content_hash; }
  std::size_t operator()(const SegmentProbe& probe) const { return probe.hash; }
  std::size_t operator()(const RunProbe& probe) const { return probe.hash; }
};
struct NodeEq {
  using is_transparent = void;
  bool operator()(const LowerNode* a, const LowerNode* b) const { return a == b || same_content(*a, *b); }
  bool operator()(const LowerNode* a, const SegmentProbe& b) const { return holds_probe(*a, b); }
  bool operator()(const SegmentProbe& a, const LowerNode* b) const { return holds_probe(*b, a); }
  bool operator()(const LowerNode* a, const RunProbe& b) const { return holds_probe(*a, b); }
  bool operator()(const RunProbe& a, const LowerNode* b) const { return holds_probe(*b, a); }
};

struct Shard {
  fork_safe::Mutex mutex;
  absl::flat_hash_set<LowerNode*, NodeHash, NodeEq> nodes;
};

constexpr std::size_t kShards = 64;

// Never destroyed: nodes released during process exit still unregister.
std::array<Shard, kShards>& shards() {
  static auto* table = new std::array<Shard, kShards>();
  return *table;
}

Shard& shard_of_hash(std::size_t hash) { return shards()[(hash >> 7) % kShards]; }
Shard& shard_of(const LowerNode& node) { return shard_of_hash(node.content_hash); }

void delete_node(LowerNode* node) {
  if (node->is_general()) {
    delete static_cast<GeneralNode*>(node);
  } else {
    delete static_cast<SegmentNode*>(node);
  }
}

}  // namespace

std::size_t lower_content_hash(const LowerNode& node) {
  if (node.is_segment()) {
    const SegmentNode& seg = node.segment();
    return absl::HashOf(true, seg.below.address(), seg.values.size(), seg.run_hash);
  }
  const GeneralNode& g = node.general();
  absl::InlinedVector<std::uintptr_t, 16> parts;
  parts.push_back(g.is_end ? 1 : 0);
  for (const auto& [value, group] : g.children) {
    parts.push_back(value);
    for (const auto& [depth, child] : group) parts.push_back(child.address());
  }
  return absl::HashOf(false, absl::Span<const std::uintptr_t>(parts.data(), parts.size()));
}

namespace {

// What lower_content_hash hashes, with each child's stable key in place of
// its address.
std::uint32_t lower_stable_key(const LowerNode& node) {
  std::uint64_t h = 0;
  if (node.is_segment()) {
    const SegmentNode& seg = node.segment();
    h = hash_mix(hash_mix(hash_mix(1, seg.below ? seg.below->stable_key : 0), seg.values.size()), seg.run_hash);
  } else {
    const GeneralNode& g = node.general();
    h = hash_mix(2, g.is_end ? 1 : 0);
    for (const auto& [value, group] : g.children) {
      h = hash_mix(h, value);
      for (const auto& [depth, child] : group) h = hash_mix(hash_mix(h, depth), child->stable_key);
    }
  }
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

void key_lower_content(LowerNode& node) {
  node.content_hash = lower_content_hash(node);
  node.stable_key = lower_stable_key(node);
}

LowerPtr intern_lower(LowerNode* fresh) {
  key_lower_content(*fresh);
  Shard& shard = shard_of(*fresh);
  LowerPtr found;
  {
    std::lock_guard<fork_safe::Mutex> lock(shard.mutex);
    auto it = shard.nodes.find(fresh);
    if (it == shard.nodes.end()) {
      shard.nodes.insert(fresh);
      return LowerPtr(fresh);
    }
    found = LowerPtr::try_retain(*it);
    if (!found) {
      shard.nodes.erase(it);
      shard.nodes.insert(fresh);
      return LowerPtr(fresh);
    }
  }
  delete_node(fresh);
  return found;
}

void release_interned_lower(LowerNode* node) {
  {
    Shard& shard = shard_of(*node);
    std::lock_guard<fork_safe::Mutex> lock(shard.mutex);
    auto it = shard.nodes.find(node);
    if (it != shard.nodes.end() && *it == node) shard.nodes.erase(it);
  }
  delete_node(node);
}

namespace {

// Puts a node that left the table back under its (new) content, or hands
// `slot` the live node already holding that content: equal nodes are one.
void reenter_lower(LowerPtr& slot) {
  LowerNode& node = *slot;
  key_lower_content(node);
  LowerPtr found;
  {
    Shard& shard = shard_of(node);
    std::lock_guard<fork_safe::Mutex> lock(shard.mutex);
    auto it = shard.nodes.find(&node);
    if (it != shard.nodes.end()) found = LowerPtr::try_retain(*it);
    if (!found) {
      if (it != shard.nodes.end()) shard.nodes.erase(it);
      shard.nodes.insert(&node);
      return;
    }
  }
  slot = std::move(found);
}

}  // namespace

bool try_rewrite_segment_in_place(LowerPtr& slot, std::span<const std::uint32_t> values) {
  if (values.empty() || !slot.unique() || !slot->is_segment()) return false;
  auto& seg = static_cast<SegmentNode&>(*slot);
  check_stack_depth(std::uint64_t{seg.below->depth} + values.size());
  {
    // Under the shard lock nobody can take the node from the table, so a
    // count of one means this slot is its only holder; once out of the
    // table nobody else can reach it.
    Shard& shard = shard_of(seg);
    std::lock_guard<fork_safe::Mutex> lock(shard.mutex);
    if (seg.rc_count() != 1) return false;
    auto it = shard.nodes.find(&seg);
    if (it != shard.nodes.end() && *it == &seg) shard.nodes.erase(it);
  }
  // The rest cache shares the run; it is only a cache, built again on demand.
  if (LowerNode* cached = seg.rest.exchange(nullptr, std::memory_order_acq_rel)) LowerPtr::adopt(cached).reset();
  if (!seg.values.can_overwrite(values.size())) {
    reenter_lower(slot);
    return false;
  }
  seg.values.overwrite(values);
  seg.run_hash = seg.values.hash();
  seg.run_len = values.size();
  seg.depth = seg.below->depth + static_cast<std::uint32_t>(values.size());
  reenter_lower(slot);
  return true;
}

namespace {

// The live node a probe names, if any: looked up, never built.
template <typename Probe>
LowerPtr find_live(const Probe& probe) {
  Shard& shard = shard_of_hash(probe.hash);
  std::lock_guard<fork_safe::Mutex> lock(shard.mutex);
  const auto it = shard.nodes.find(probe);
  return it == shard.nodes.end() ? LowerPtr() : LowerPtr::try_retain(*it);
}

}  // namespace

LowerPtr find_live_segment(std::span<const std::uint32_t> values, const LowerPtr& below) {
  if (values.empty() || below->is_segment()) return LowerPtr();
  const SegmentProbe probe{absl::HashOf(true, below.address(), values.size(), run_hash::of(values)), values,
                           below.get()};
  return find_live(probe);
}

LowerPtr find_live_segment_without(const SegmentNode& seg, std::size_t d) {
  const std::size_t size = seg.values.size();
  QUENLOR_INVARIANT(d < size && d <= kMaxTopOfProbe, "find_live_segment_without: no such value");
  if (size == 1) return seg.below;
  std::array<std::uint32_t, kMaxTopOfProbe> top{};
  std::size_t i = d;
  if (i > 0) seg.values.for_each_value_top_first([&](std::uint32_t v) { return (top[--i] = v, i > 0); });
  const DynStackVec under = seg.values.take(size - d - 1);
  std::uint64_t run = under.hash();
  for (std::size_t j = 0; j < d; ++j) {
    run = run_hash::add(run_hash::mul(run, run_hash::kBase), std::uint64_t{top[j]} + 1);
  }
  // The key lower_content_hash gives the node of that content.
  const RunProbe probe{absl::HashOf(true, seg.below.address(), size - 1, run), &under,
                       std::span<const std::uint32_t>(top.data(), d), seg.below.get()};
  return find_live(probe);
}

std::size_t interned_lower_count() {
  std::size_t n = 0;
  for (Shard& shard : shards()) {
    std::lock_guard<fork_safe::Mutex> lock(shard.mutex);
    n += shard.nodes.size();
  }
  return n;
}

}  // namespace quenlor::glr
