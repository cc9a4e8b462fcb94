#include "compiler/possible_matches/collector.h"

#include <algorithm>
#include <array>
#include <optional>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "compiler/switches.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::possible_matches {
namespace {

using Node = vocab::VocabPrefixTreeNode;

// What one state does on an edge: whether it survives the edge, where it
// ends, and the terminals matched on the way (a terminal-set id).
struct Outcome {
  bool alive = false;
  std::uint32_t state = kNone;
  std::uint32_t terminals = 0;
};

struct NodeClasses {
  std::vector<std::uint32_t> state_classes;  // per active row
  std::vector<IntervalMap> class_maps;
};

// The transitions on the bytes of the tree's multi-byte edges alone, when
// they are few: a long edge's walk then reads rows of a few entries instead
// of 256, which stay in cache across the rows stepped together.
struct NarrowTransitions {
  static constexpr std::uint32_t kMaxBytes = 32;
  std::array<std::uint8_t, 256> column{};
  std::uint32_t width = 0;
  std::vector<std::uint32_t> next;  // state * width + column

  static std::optional<NarrowTransitions> build(const CollectorTables& tables, const Node& root) {
    vocab::PrefixTreeByteSet bytes;
    std::uint32_t count = 0;
    std::vector<const Node*> stack{&root};
    while (!stack.empty()) {
      const Node* node = stack.back();
      stack.pop_back();
      for (const Node& c : node->children) {
        const std::string_view edge = std::string_view(c.prefix).substr(node->prefix.size());
        if (edge.size() > 1) {
          for (const char b : edge) {
            if (bytes.contains(static_cast<std::uint8_t>(b))) continue;
            if (++count > kMaxBytes) return std::nullopt;
            bytes.insert(static_cast<std::uint8_t>(b));
          }
        }
        stack.push_back(&c);
      }
    }
    if (count == 0) return std::nullopt;
    NarrowTransitions out;
    std::vector<std::uint8_t> order;
    for (int b = 0; b < 256; ++b) {
      if (!bytes.contains(static_cast<std::uint8_t>(b))) continue;
      out.column[b] = static_cast<std::uint8_t>(order.size());
      order.push_back(static_cast<std::uint8_t>(b));
    }
    out.width = count;
    out.next.resize(std::size_t{tables.num_states} * count);
    for (std::size_t q = 0; q < tables.num_states; ++q) {
      for (std::uint32_t j = 0; j < count; ++j) out.next[q * count + j] = tables.transitions[q * 256 + order[j]];
    }
    return out;
  }
};

// Per-thread scratch: terminal sets, edge outcome memo, stamps.
class Context {
 public:
  Context(const CollectorTables& tables, bool sparse_rows, const NarrowTransitions* narrow)
      : tables_(tables), sparse_rows_(sparse_rows), narrow_(narrow), stamps_(tables.num_states, 0), index_(tables.num_states, 0) {
    sets_.intern_vec({});  // id 0: the empty set
    state_sets_.reserve(tables.num_states);
    for (const auto& list : tables.matched_terminals) state_sets_.push_back(sets_.intern_vec(list));
  }

  const CollectorTables& tables() const { return tables_; }
  bool sparse_rows() const { return sparse_rows_; }
  const NarrowTransitions* narrow() const { return narrow_; }
  std::uint32_t state_set(std::uint32_t s) const { return state_sets_[s]; }
  const std::vector<std::uint32_t>& set(std::uint32_t id) const { return sets_.sets()[id]; }

  Outcome outcome(std::string_view edge, std::uint32_t state) {
    auto [seg, fresh_seg] = segment_ids_.try_emplace(edge, static_cast<std::uint32_t>(segment_ids_.size()));
    (void)fresh_seg;
    auto [it, fresh] = memo_.try_emplace(std::make_pair(seg->second, state));
    if (!fresh) return it->second;
    Outcome o{true, state, 0};
    std::vector<std::uint32_t> acc;
    for (const char c : edge) {
      const std::uint32_t t = tables_.transitions[std::size_t{o.state} * 256 + static_cast<std::uint8_t>(c)];
      if (t == kNone) {
        o.alive = false;
        break;
      }
      o.state = t;
      const auto& m = tables_.matched_terminals[t];
      if (!m.empty()) {
        std::vector<std::uint32_t> merged;
        std::set_union(acc.begin(), acc.end(), m.begin(), m.end(), std::back_inserter(merged));
        acc = std::move(merged);
      }
    }
    o.terminals = sets_.intern_vec(std::move(acc));
    it->second = o;
    return o;
  }

  std::uint32_t segment(std::string_view edge) {
    return segment_ids_.try_emplace(edge, static_cast<std::uint32_t>(segment_ids_.size())).first->second;
  }

  // The outcomes of every active row on one edge of the segment `seg`. A
  // one-byte edge is a table lookup and skips the memo. A longer edge steps
  // all rows the memo does not hold one byte at a time together, so the
  // table reads of different rows do not wait on each other as one row's
  // walk does; a row merges a state's terminals only when they differ from
  // the set it merged last (merging the same set again changes nothing).
  void edge_outcomes(std::uint32_t seg, std::string_view edge, const std::vector<std::uint32_t>& active,
                     std::vector<Outcome>& out) {
    out.assign(active.size(), Outcome{});
    if (edge.size() == 1) {
      const auto b = static_cast<std::uint8_t>(edge[0]);
      for (std::size_t r = 0; r < active.size(); ++r) {
        const std::uint32_t t = tables_.transitions[std::size_t{active[r]} * 256 + b];
        out[r] = t == kNone ? Outcome{false, active[r], 0} : Outcome{true, t, state_sets_[t]};
      }
      return;
    }
    std::vector<std::uint32_t> walking;
    for (std::size_t r = 0; r < active.size(); ++r) {
      if (const auto it = memo_.find(std::make_pair(seg, active[r])); it != memo_.end()) {
        out[r] = it->second;
      } else {
        out[r] = {true, active[r], 0};
        walking.push_back(static_cast<std::uint32_t>(r));
      }
    }
    const std::vector<std::uint32_t> walked = walking;
    last_merged_.assign(active.size(), 0);
    // Every byte of a multi-byte edge has a narrow column.
    const std::uint32_t* next = narrow_ ? narrow_->next.data() : tables_.transitions.data();
    const std::size_t width = narrow_ ? narrow_->width : 256;
    for (const char c : edge) {
      if (walking.empty()) break;
      const std::size_t b = narrow_ ? narrow_->column[static_cast<std::uint8_t>(c)] : static_cast<std::uint8_t>(c);
      std::size_t kept = 0;
      for (const std::uint32_t r : walking) {
        Outcome& o = out[r];
        const std::uint32_t t = next[std::size_t{o.state} * width + b];
        if (t == kNone) {
          o.alive = false;
          continue;
        }
        o.state = t;
        const std::uint32_t set = state_sets_[t];
        if (set != 0 && set != last_merged_[r]) {
          o.terminals = union_of(o.terminals, set);
          last_merged_[r] = set;
        }
        walking[kept++] = r;
      }
      walking.resize(kept);
    }
    for (const std::uint32_t r : walked) memo_.emplace(std::make_pair(seg, active[r]), out[r]);
  }

  // The id of the union of two interned sets.
  std::uint32_t union_of(std::uint32_t a, std::uint32_t b) {
    if (a == 0 || a == b) return b;
    auto [it, fresh] = unions_.try_emplace(std::make_pair(a, b), 0);
    if (!fresh) return it->second;
    const std::vector<std::uint32_t>& x = sets_.sets()[a];
    const std::vector<std::uint32_t>& y = sets_.sets()[b];
    std::vector<std::uint32_t> merged;
    std::set_union(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(merged));
    const std::uint32_t id = sets_.intern_vec(std::move(merged));
    unions_[std::make_pair(a, b)] = id;
    return id;
  }

  // Marks a fresh child list; `place` gives a state's row in it.
  void new_child() {
    if (++stamp_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      stamp_ = 1;
    }
  }
  std::uint32_t place(std::uint32_t state, std::vector<std::uint32_t>& list) {
    if (stamps_[state] != stamp_) {
      stamps_[state] = stamp_;
      index_[state] = static_cast<std::uint32_t>(list.size());
      list.push_back(state);
    }
    return index_[state];
  }

 private:
  const CollectorTables& tables_;
  bool sparse_rows_ = true;
  const NarrowTransitions* narrow_ = nullptr;
  TerminalSetInterner sets_;
  std::vector<std::uint32_t> state_sets_;
  absl::flat_hash_map<std::string_view, std::uint32_t> segment_ids_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, Outcome> memo_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> unions_;
  std::vector<std::uint32_t> last_merged_;
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> stamps_, index_;
};

// A parent row whose outcome on a child edge matched something or goes on
// into the child; every other row matched nothing there and stops.
struct Entry {
  std::uint32_t row = 0;
  std::uint32_t terminals = 0;
  std::uint32_t child_row = kNone;
};

struct Child {
  const Node* node = nullptr;
  // Dense rows: one outcome and child row (or kNone) per parent row.
  std::vector<Outcome> outcomes;
  std::vector<std::uint32_t> parent_rows;
  // Sparse rows: the entries in parent row order.
  std::vector<Entry> entries;
  std::vector<std::uint32_t> states;       // the child's active list
  std::vector<RankRange> ranges;
  NodeClasses classes;
};

std::vector<Child> pending_children_dense(Context& ctx, const Node& node, const std::vector<std::uint32_t>& active) {
  const CollectorTables& t = ctx.tables();
  std::vector<Child> children;
  children.reserve(node.children.size());
  for (const Node& c : node.children) {
    QUENLOR_INVARIANT(c.prefix.size() >= node.prefix.size(), "possible matches: child prefix shorter than its parent");
    Child child;
    child.node = &c;
    const std::string_view edge = std::string_view(c.prefix).substr(node.prefix.size());
    child.outcomes.reserve(active.size());
    child.parent_rows.assign(active.size(), kNone);
    ctx.new_child();
    for (std::size_t r = 0; r < active.size(); ++r) {
      const Outcome o = ctx.outcome(edge, active[r]);
      child.outcomes.push_back(o);
      if (c.bytes_below.empty() || !o.alive || t.end_flags[o.state] || loops_on_all_bytes_below(c.bytes_below, t.self_loop_bytes[o.state])) {
        continue;
      }
      child.parent_rows[r] = ctx.place(o.state, child.states);
    }
    child.ranges = node_rank_ranges(c);
    children.push_back(std::move(child));
  }
  return children;
}

std::vector<Child> pending_children_sparse(Context& ctx, const Node& node, const std::vector<std::uint32_t>& active) {
  const CollectorTables& t = ctx.tables();
  std::vector<Child> children;
  children.reserve(node.children.size());
  std::vector<Outcome> outcomes;
  for (const Node& c : node.children) {
    QUENLOR_INVARIANT(c.prefix.size() >= node.prefix.size(), "possible matches: child prefix shorter than its parent");
    Child child;
    child.node = &c;
    const std::string_view edge = std::string_view(c.prefix).substr(node.prefix.size());
    ctx.edge_outcomes(ctx.segment(edge), edge, active, outcomes);
    ctx.new_child();
    for (std::size_t r = 0; r < active.size(); ++r) {
      const Outcome o = outcomes[r];
      std::uint32_t child_row = kNone;
      if (!c.bytes_below.empty() && o.alive && !t.end_flags[o.state] &&
          !loops_on_all_bytes_below(c.bytes_below, t.self_loop_bytes[o.state])) {
        child_row = ctx.place(o.state, child.states);
      }
      if (o.terminals != 0 || child_row != kNone) {
        child.entries.push_back({static_cast<std::uint32_t>(r), o.terminals, child_row});
      }
    }
    child.ranges = node_rank_ranges(c);
    children.push_back(std::move(child));
  }
  return children;
}

std::vector<Child> pending_children(Context& ctx, const Node& node, const std::vector<std::uint32_t>& active) {
  return ctx.sparse_rows() ? pending_children_sparse(ctx, node, active) : pending_children_dense(ctx, node, active);
}

// Rows with equal signatures (own matches when the node is a token, then
// what `sign` appends) share a class; one map per class from its first row,
// its edges' ranges appended by `append`.
template <typename Sign, typename Append>
NodeClasses classes_by_signature(Context& ctx, const Node& node, const std::vector<std::uint32_t>& active, Sign sign,
                                 Append append) {
  NodeClasses out;
  out.state_classes.assign(active.size(), 0);
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::vector<std::size_t> representatives;
  std::vector<std::uint32_t> signature;
  for (std::size_t r = 0; r < active.size(); ++r) {
    signature.clear();
    signature.push_back(node.has_token ? ctx.state_set(active[r]) : 0);
    sign(r, signature);
    auto [it, fresh] = ids.try_emplace(signature, static_cast<std::uint32_t>(representatives.size()));
    if (fresh) representatives.push_back(r);
    out.state_classes[r] = it->second;
  }
  for (const std::size_t r : representatives) {
    IntervalMapBuilder builder;
    if (node.has_token) {
      const auto u = static_cast<std::uint32_t>(node.token_id);
      builder.append_ranges(ctx.set(ctx.state_set(active[r])), {{u, u}});
    }
    append(r, builder);
    out.class_maps.push_back(std::move(builder).finish());
  }
  return out;
}

void append_edge(Context& ctx, const Child& c, std::uint32_t terminals, std::uint32_t child_class,
                 IntervalMapBuilder& builder) {
  builder.append_ranges(ctx.set(terminals), c.ranges);
  if (child_class == kNone) return;
  for (const TerminalRangeGroup& g : *c.classes.class_maps[child_class]) builder.append_ranges(g.terminals, g.ranges);
}

// Dense rows sign with the (edge terminals, child class) of every child.
NodeClasses classify_dense(Context& ctx, const Node& node, const std::vector<std::uint32_t>& active,
                           const std::vector<Child>& children) {
  auto child_class = [&](const Child& c, std::size_t r) {
    return c.parent_rows[r] == kNone ? kNone : c.classes.state_classes[c.parent_rows[r]];
  };
  return classes_by_signature(
      ctx, node, active,
      [&](std::size_t r, std::vector<std::uint32_t>& signature) {
        for (const Child& c : children) {
          signature.push_back(c.outcomes[r].terminals);
          signature.push_back(child_class(c, r));
        }
      },
      [&](std::size_t r, IntervalMapBuilder& builder) {
        for (const Child& c : children) append_edge(ctx, c, c.outcomes[r].terminals, child_class(c, r), builder);
      });
}

// Sparse rows sign with the dense signature less its (empty set, kNone)
// pairs, each kept pair led by its child's index: equal exactly when the
// dense ones are, and as long as the row's live edges.
NodeClasses classify_sparse(Context& ctx, const Node& node, const std::vector<std::uint32_t>& active,
                            const std::vector<Child>& children) {
  struct Cell {
    std::uint32_t child, terminals, child_class;
  };
  const std::size_t rows = active.size();
  std::vector<std::uint32_t> begin(rows + 1, 0);
  for (const Child& c : children) {
    for (const Entry& e : c.entries) ++begin[e.row + 1];
  }
  for (std::size_t r = 0; r < rows; ++r) begin[r + 1] += begin[r];
  std::vector<Cell> cells(begin[rows]);
  std::vector<std::uint32_t> fill(begin.begin(), begin.end() - 1);
  for (std::uint32_t i = 0; i < children.size(); ++i) {
    const Child& c = children[i];
    for (const Entry& e : c.entries) {
      const std::uint32_t cls = e.child_row == kNone ? kNone : c.classes.state_classes[e.child_row];
      cells[fill[e.row]++] = {i, e.terminals, cls};
    }
  }
  return classes_by_signature(
      ctx, node, active,
      [&](std::size_t r, std::vector<std::uint32_t>& signature) {
        for (std::uint32_t k = begin[r]; k < begin[r + 1]; ++k) {
          signature.push_back(cells[k].child);
          signature.push_back(cells[k].terminals);
          signature.push_back(cells[k].child_class);
        }
      },
      [&](std::size_t r, IntervalMapBuilder& builder) {
        for (std::uint32_t k = begin[r]; k < begin[r + 1]; ++k) {
          append_edge(ctx, children[cells[k].child], cells[k].terminals, cells[k].child_class, builder);
        }
      });
}

NodeClasses classify(Context& ctx, const Node& node, const std::vector<std::uint32_t>& active,
                     const std::vector<Child>& children) {
  return ctx.sparse_rows() ? classify_sparse(ctx, node, active, children) : classify_dense(ctx, node, active, children);
}

// The whole subtree on one thread, depth first on an explicit stack.
NodeClasses build_serial(Context& ctx, const Node& root, std::vector<std::uint32_t> root_active) {
  struct Frame {
    const Node* node;
    std::vector<std::uint32_t> active;
    std::vector<Child> children;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](const Node* node, std::vector<std::uint32_t> active) {
    Frame f{node, std::move(active), {}, 0};
    f.children = pending_children(ctx, *node, f.active);
    stack.push_back(std::move(f));
  };
  open(&root, std::move(root_active));
  NodeClasses result;
  while (!stack.empty()) {
    Frame& f = stack.back();
    while (f.next < f.children.size() && f.children[f.next].states.empty()) ++f.next;
    if (f.next < f.children.size()) {
      Child& c = f.children[f.next];
      open(c.node, c.states);  // invalidates f
      continue;
    }
    NodeClasses done = classify(ctx, *f.node, f.active, f.children);
    stack.pop_back();
    if (stack.empty()) {
      result = std::move(done);
    } else {
      Frame& parent = stack.back();
      parent.children[parent.next++].classes = std::move(done);
    }
  }
  return result;
}

NodeClasses build_node(Context& ctx, const Node& node, const std::vector<std::uint32_t>& active, std::uint8_t depth,
                       std::uint64_t min_active) {
  if (depth == 0 || node.children.size() < 4 || active.size() < min_active ||
      fork_safe::max_concurrency() < 2) {
    return build_serial(ctx, node, active);
  }
  std::vector<Child> children = pending_children(ctx, node, active);
  const CollectorTables& tables = ctx.tables();
  // Workers keep their own scratch; child maps carry explicit terminal
  // lists, so nothing interned crosses threads.
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, children.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    Context worker(tables, ctx.sparse_rows(), ctx.narrow());
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      if (children[i].states.empty()) continue;
      children[i].classes = build_node(worker, *children[i].node, children[i].states,
                                       static_cast<std::uint8_t>(depth - 1), min_active);
    }
  });
  return classify(ctx, node, active, children);
}

}  // namespace

bool loops_on_all_bytes_below(const vocab::PrefixTreeByteSet& below, const vocab::PrefixTreeByteSet& loops) {
  for (int i = 0; i < 4; ++i) {
    if (below.words[i] & ~loops.words[i]) return false;
  }
  return true;
}

std::vector<RankRange> node_rank_ranges(const vocab::VocabPrefixTreeNode& node) {
  std::vector<RankRange> out;
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  for (const vocab::IdRange& range : node.reachable_token_ids.ranges()) {
    if (range.first > kMax) break;
    out.emplace_back(static_cast<std::uint32_t>(range.first), static_cast<std::uint32_t>(std::min(range.last, kMax)));
  }
  normalize_token_ranges(out);
  return out;
}

CollectorTables CollectorTables::from_tokenizer(const lexer::Tokenizer& tokenizer) {
  CollectorTables t;
  t.num_states = tokenizer.num_states();
  t.matched_terminals.resize(t.num_states);
  t.end_flags.assign(t.num_states, 0);
  t.transitions.assign(std::size_t{t.num_states} * 256, kNone);
  t.self_loop_bytes.assign(t.num_states, {});
  for (std::uint32_t s = 0; s < t.num_states; ++s) {
    const auto m = tokenizer.matched_terminals_slice(s);
    t.matched_terminals[s].assign(m.begin(), m.end());
    t.end_flags[s] = tokenizer.is_end(s) ? 1 : 0;
    lexer::TokenizerTransitionsIter it = tokenizer.transitions_from(s);
    while (const auto tr = it.next()) {
      if (tr->target >= t.num_states) continue;
      t.transitions[std::size_t{s} * 256 + tr->byte] = tr->target;
      if (tr->target == s) t.self_loop_bytes[s].insert(tr->byte);
    }
  }
  return t;
}

ClassAssignment collect_interval_trie_classes(const CollectorTables& tables, const vocab::VocabPrefixTree& tree,
                                              const std::vector<std::uint32_t>& root_states,
                                              const PossibleMatchesSettings& settings) {
  ClassAssignment out;
  out.state_classes.assign(tables.num_states, kNone);
  if (root_states.empty()) return out;
  const bool sparse_rows = !settings.collector_sparse_rows_disabled;
  const std::optional<NarrowTransitions> narrow =
      sparse_rows ? NarrowTransitions::build(tables, tree.root) : std::nullopt;
  Context ctx(tables, sparse_rows, narrow ? &*narrow : nullptr);
  NodeClasses root = build_node(ctx, tree.root, root_states, settings.root_parallel_depth,
                               settings.parallel_min_active_states);
  for (std::size_t j = 0; j < root_states.size() && j < root.state_classes.size(); ++j) {
    if (root_states[j] < tables.num_states) out.state_classes[root_states[j]] = root.state_classes[j];
  }
  out.class_maps = std::move(root.class_maps);
  return out;
}

}  // namespace quenlor::compiler::possible_matches
