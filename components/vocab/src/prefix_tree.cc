// Building and querying the compressed byte trie of a token list.
//
// The build takes tokens in strictly ascending byte order and makes one pass
// per tree level: at a given depth, consecutive entries that agree on the byte
// at that depth form one child; the child's prefix is the common prefix of the
// run's first and last entries, and a run entry of exactly that length is the
// child's token. Sorted input makes every run contiguous and puts children in
// edge order, so no hashing is involved and the result depends only on the
// input. Levels are handled with an explicit stack of frames, one per open
// node, so a long token chain costs heap, not call stack; destruction of a
// deep tree is iterative for the same reason. A large list builds the root's
// children side by side: each first-byte run is a subtree of its own, so
// the pieces join in run order into the tree a single pass makes.
#include "quenlor/vocab/prefix_tree.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "quenlor/base/utf8_lossy.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::vocab {

// ---------------------------------------------------------------------------
// IdRangeSet

IdRangeSet IdRangeSet::from_ranges(std::vector<IdRange> ranges) {
  const auto before = [](const IdRange& a, const IdRange& b) {
    return a.first != b.first ? a.first < b.first : a.last < b.last;
  };
  // A tree over byte-ordered ids hands its children's ranges in order: one
  // look instead of a sort at every node.
  if (!std::is_sorted(ranges.begin(), ranges.end(), before)) std::sort(ranges.begin(), ranges.end(), before);
  IdRangeSet set;
  for (const IdRange& range : ranges) {
    QUENLOR_INVARIANT(range.first <= range.last, "id range with first above last");
    if (!set.ranges_.empty()) {
      IdRange& open = set.ranges_.back();
      // Overlapping or adjacent ranges merge; `range.first > open.last` in the
      // second test, so `range.first - 1` cannot wrap.
      if (range.first <= open.last || range.first - 1 == open.last) {
        open.last = std::max(open.last, range.last);
        continue;
      }
    }
    set.ranges_.push_back(range);
  }
  for (const IdRange& range : set.ranges_) set.count_ += range.last - range.first + 1;
  return set;
}

bool IdRangeSet::contains(std::size_t id) const noexcept {
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), id,
                                [](std::size_t value, const IdRange& range) { return value < range.first; });
  return after != ranges_.begin() && std::prev(after)->last >= id;
}

// ---------------------------------------------------------------------------
// Node lifetime

namespace {

// Moves every descendant of `children` into a flat work list and destroys the
// nodes one by one, each with no children left, so the call stack stays flat.
void dismantle(std::vector<VocabPrefixTreeNode>& children) noexcept {
  if (children.empty()) return;
  try {
    std::vector<VocabPrefixTreeNode> pending = std::move(children);
    children.clear();
    while (!pending.empty()) {
      VocabPrefixTreeNode node = std::move(pending.back());
      pending.pop_back();
      for (VocabPrefixTreeNode& child : node.children) pending.push_back(std::move(child));
      node.children.clear();
    }
  } catch (...) {
    // Out of memory for the work list: the remaining nodes are released by
    // the ordinary recursive destructors, which is safe for all but
    // pathologically deep trees.
  }
}

}  // namespace

VocabPrefixTreeNode& VocabPrefixTreeNode::operator=(VocabPrefixTreeNode&& other) noexcept {
  if (this != &other) {
    dismantle(children);
    token_id = other.token_id;
    has_token = other.has_token;
    prefix = std::move(other.prefix);
    reachable_token_ids = std::move(other.reachable_token_ids);
    children = std::move(other.children);
    bytes_below = other.bytes_below;
    height = other.height;
  }
  return *this;
}

VocabPrefixTreeNode::~VocabPrefixTreeNode() { dismantle(children); }

// ---------------------------------------------------------------------------
// Build

namespace {

using Entry = VocabPrefixTree::Entry;

// Fills the derived fields of `node` from its token and its finished children.
void finish_node(VocabPrefixTreeNode& node, std::vector<VocabPrefixTreeNode> children) {
  node.children = std::move(children);
  std::size_t range_count = node.has_token ? 1 : 0;
  for (const VocabPrefixTreeNode& child : node.children) range_count += child.reachable_token_ids.ranges().size();
  std::vector<IdRange> ranges;
  ranges.reserve(range_count);
  if (node.has_token) ranges.push_back({node.token_id, node.token_id});
  for (const VocabPrefixTreeNode& child : node.children) {
    auto child_ranges = child.reachable_token_ids.ranges();
    ranges.insert(ranges.end(), child_ranges.begin(), child_ranges.end());
    node.bytes_below.insert_all(child.bytes_below);
    for (std::size_t i = node.prefix.size(); i < child.prefix.size(); ++i) {
      node.bytes_below.insert(static_cast<std::uint8_t>(child.prefix[i]));
    }
    const auto edge = static_cast<std::uint32_t>(child.prefix.size() - node.prefix.size());
    node.height = std::max(node.height, child.height + edge);
  }
  node.reachable_token_ids = IdRangeSet::from_ranges(std::move(ranges));
}

std::size_t common_prefix_length(std::string_view a, std::string_view b, std::size_t from) {
  std::size_t limit = std::min(a.size(), b.size());
  std::size_t i = from;
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

void check_strictly_ascending(std::span<const Entry> entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    QUENLOR_INVARIANT(entries[i - 1].second < entries[i].second,
                      "vocabulary prefix tree entries are not in strictly ascending byte order at entry " +
                          std::to_string(i));
  }
}

// One open node: the entries below it at `depth`, how far they are consumed,
// the children finished so far, and the node itself (unused at the bottom
// frame, whose children are the result).
struct Frame {
  std::span<const Entry> entries;
  std::size_t depth = 0;
  std::size_t next = 0;
  std::vector<VocabPrefixTreeNode> built;
  VocabPrefixTreeNode node;
};

// Children of one node; the entries are known to satisfy the preconditions.
std::vector<VocabPrefixTreeNode> build_levels(std::span<const Entry> entries, std::size_t depth) {
  std::vector<Frame> stack;
  stack.push_back(Frame{entries, depth, 0, {}, {}});
  while (true) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      if (stack.size() == 1) return std::move(frame.built);
      Frame done = std::move(frame);
      stack.pop_back();
      finish_node(done.node, std::move(done.built));
      stack.back().built.push_back(std::move(done.node));
      continue;
    }

    const std::size_t start = frame.next;
    const std::string_view first = frame.entries[start].second;
    const char edge_byte = first[frame.depth];
    std::size_t end = start + 1;
    while (end < frame.entries.size() && frame.entries[end].second[frame.depth] == edge_byte) ++end;
    frame.next = end;

    // Sorted input: the first and last entries of the run bound the prefix
    // that all of the run shares.
    const std::size_t length = common_prefix_length(first, frame.entries[end - 1].second, frame.depth + 1);
    VocabPrefixTreeNode node;
    node.prefix.assign(first.substr(0, length));
    std::size_t below = start;
    if (first.size() == length) {
      node.has_token = true;
      node.token_id = frame.entries[start].first;
      ++below;
    }
    if (below == end) {
      finish_node(node, {});
      frame.built.push_back(std::move(node));
    } else {
      std::span<const Entry> run = frame.entries.subspan(below, end - below);
      stack.push_back(Frame{run, length, 0, {}, std::move(node)});  // `frame` is stale from here
    }
  }
}

// Below this many entries the root's runs are built on the calling thread.
constexpr std::size_t kParallelRootMinEntries = 4096;

// The root's children: `entries` as for `build_levels` at depth 0.
std::vector<VocabPrefixTreeNode> build_root_children(std::span<const Entry> entries) {
  if (entries.size() < kParallelRootMinEntries || fork_safe::max_concurrency() <= 1) {
    return build_levels(entries, 0);
  }
  std::vector<std::span<const Entry>> runs;
  for (std::size_t start = 0; start < entries.size();) {
    const char edge_byte = entries[start].second[0];
    std::size_t end = start + 1;
    while (end < entries.size() && entries[end].second[0] == edge_byte) ++end;
    runs.push_back(entries.subspan(start, end - start));
    start = end;
  }
  std::vector<VocabPrefixTreeNode> children(runs.size());
  // Uncancelled: a skipped run would leave an empty child in the tree.
  fork_safe::uncancelled([&] {
    fork_safe::parallel_for(std::size_t{0}, runs.size(), [&](std::size_t i) {
      std::vector<VocabPrefixTreeNode> one = build_levels(runs[i], 0);  // a run shares its first byte: one child
      children[i] = std::move(one.front());
    });
  });
  return children;
}

}  // namespace

std::vector<VocabPrefixTreeNode> VocabPrefixTree::build_children(std::span<const Entry> entries,
                                                                 std::size_t depth) {
  check_strictly_ascending(entries);
  if (entries.empty()) return {};
  // Strictly ascending, so the whole list shares the prefix of its first and
  // last entries; every entry longer than `depth` then follows from the first.
  QUENLOR_INVARIANT(entries.front().second.size() > depth,
                    "vocabulary prefix tree entry is not longer than its depth");
  QUENLOR_INVARIANT(common_prefix_length(entries.front().second, entries.back().second, 0) >= depth,
                    "vocabulary prefix tree entries do not share their leading bytes");
  return build_levels(entries, depth);
}

VocabPrefixTree VocabPrefixTree::build_presorted(std::span<const Entry> entries) {
  check_strictly_ascending(entries);
  VocabPrefixTree tree;
  if (entries.empty()) return tree;
  for (const Entry& entry : entries) tree.max_token_id = std::max(tree.max_token_id, entry.first);
  std::size_t start = 0;
  if (entries.front().second.empty()) {
    tree.root.has_token = true;
    tree.root.token_id = entries.front().first;
    tree.has_empty_string_token = true;
    start = 1;
  }
  finish_node(tree.root, build_root_children(entries.subspan(start)));
  return tree;
}

VocabPrefixTree VocabPrefixTree::build_owned(std::vector<OwnedEntry> entries) {
  // Stable, so among equal byte strings the one given last is kept.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const OwnedEntry& a, const OwnedEntry& b) { return a.second < b.second; });
  std::vector<Entry> views;
  views.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i].second == entries[i + 1].second) continue;
    views.emplace_back(entries[i].first, entries[i].second);
  }
  return build_presorted(views);
}

// ---------------------------------------------------------------------------
// Proper-prefix query

std::optional<std::vector<std::size_t>> VocabPrefixTree::token_ids_with_proper_prefix_byte(
    const PrefixTreeByteSet& bytes, std::size_t limit) const {
  std::vector<std::size_t> result;
  if (bytes.empty()) return result;

  struct Matched {
    const VocabPrefixTreeNode* node;
    bool leave_out_token;
  };
  std::vector<const VocabPrefixTreeNode*> stack{&root};
  std::vector<Matched> matched;
  std::size_t budget = limit;
  while (!stack.empty()) {
    if (budget == 0) return std::nullopt;
    const VocabPrefixTreeNode* node = stack.back();
    stack.pop_back();
    --budget;
    if (!node->bytes_below.intersects(bytes)) continue;
    for (const VocabPrefixTreeChild child : node->child_edges()) {
      if (budget == 0) return std::nullopt;
      --budget;
      std::size_t hit = 0;
      while (hit < child.edge.size() && !bytes.contains(static_cast<std::uint8_t>(child.edge[hit]))) ++hit;
      if (hit == child.edge.size()) {
        if (child.node->bytes_below.intersects(bytes)) stack.push_back(child.node);
        continue;
      }
      // Every token below the child holds the byte before its last byte,
      // except the child's own token when the byte ends the edge.
      const bool leave_out = hit + 1 == child.edge.size() && child.node->has_token;
      const std::size_t taken = child.node->reachable_token_ids.size() - (leave_out ? 1 : 0);
      if (taken > budget) return std::nullopt;
      budget -= taken;
      if (taken > 0) matched.push_back({child.node, leave_out});
    }
  }

  for (const Matched& m : matched) {
    m.node->reachable_token_ids.for_each([&](std::size_t id) {
      if (!(m.leave_out_token && id == m.node->token_id)) result.push_back(id);
    });
  }
  return result;
}

// ---------------------------------------------------------------------------
// Debug forms

namespace {

// `text` (valid UTF-8) between double quotes as debug_quote writes it, the
// C1 control characters (U+0080..U+009F) escaped too.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c == '\0') {
      out += "\\0";
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) < 0xA0) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<std::uint8_t>(text[++i]));
      out += buf;
    } else {
      append_debug_escaped(out, c);
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string format_bytes(std::string_view bytes) {
  constexpr std::size_t kShown = 10;
  std::string out;
  base::append_utf8_lossy(out, bytes.substr(0, kShown));
  if (bytes.size() > kShown) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string VocabPrefixTreeNode::debug_string() const {
  std::string out = "VocabPrefixTreeNode { token_id: " + std::to_string(token_id);
  out += ", has_token: ";
  out += has_token ? "true" : "false";
  out += ", prefix_length: " + std::to_string(prefix.size());
  out += ", prefix: " + quoted(format_bytes(prefix));
  out += ", reachable_token_ids: " + quoted(std::to_string(reachable_token_ids.size()) + " items");
  out += ", children: [";
  bool first = true;
  for (const VocabPrefixTreeChild child : child_edges()) {
    if (!first) out += ", ";
    first = false;
    out += quoted(format_bytes(child.edge));
  }
  out += "] }";
  return out;
}

std::string VocabPrefixTree::debug_string() const {
  std::string out = "VocabPrefixTree { root: " + root.debug_string();
  out += ", max_token_id: " + std::to_string(max_token_id);
  out += ", has_empty_string_token: ";
  out += has_empty_string_token ? "true" : "false";
  out += " }";
  return out;
}

}  // namespace quenlor::vocab
