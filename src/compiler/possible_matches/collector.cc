#include "compiler/possible_matches/collector.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "compiler/switches.h"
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

// Per-thread scratch: terminal sets, edge outcome memo, stamps.
class Context {
 public:
  explicit Context(const CollectorTables& tables) : tables_(tables), stamps_(tables.num_states, 0), index_(tables.num_states, 0) {
    sets_.intern_vec({});  // id 0: the empty set
    state_sets_.reserve(tables.num_states);
    for (const auto& list : tables.matched_terminals) state_sets_.push_back(sets_.intern_vec(list));
  }

  const CollectorTables& tables() const { return tables_; }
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
  TerminalSetInterner sets_;
  std::vector<std::uint32_t> state_sets_;
  absl::flat_hash_map<std::string_view, std::uint32_t> segment_ids_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, Outcome> memo_;
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> stamps_, index_;
};

struct Child {
  const Node* node = nullptr;
  std::vector<Outcome> outcomes;           // per parent row
  std::vector<std::uint32_t> parent_rows;  // per parent row: row in the child, or kNone
  std::vector<std::uint32_t> states;       // the child's active list
  std::vector<RankRange> ranges;
  NodeClasses classes;
};

std::vector<Child> pending_children(Context& ctx, const Node& node, const std::vector<std::uint32_t>& active) {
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

// Rows with equal signatures (own matches when the node is a token, then
// per child the edge's terminals and the child class) share a class; one
// map per class from its first row.
NodeClasses classify(Context& ctx, const Node& node, const std::vector<std::uint32_t>& active,
                     const std::vector<Child>& children) {
  NodeClasses out;
  out.state_classes.assign(active.size(), 0);
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::vector<std::size_t> representatives;
  std::vector<std::uint32_t> signature;
  auto child_class = [&](const Child& c, std::size_t r) {
    return c.parent_rows[r] == kNone ? kNone : c.classes.state_classes[c.parent_rows[r]];
  };
  for (std::size_t r = 0; r < active.size(); ++r) {
    signature.clear();
    signature.push_back(node.has_token ? ctx.state_set(active[r]) : 0);
    for (const Child& c : children) {
      signature.push_back(c.outcomes[r].terminals);
      signature.push_back(child_class(c, r));
    }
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
    for (const Child& c : children) {
      builder.append_ranges(ctx.set(c.outcomes[r].terminals), c.ranges);
      const std::uint32_t cc = child_class(c, r);
      if (cc == kNone) continue;
      for (const TerminalRangeGroup& g : *c.classes.class_maps[cc]) builder.append_ranges(g.terminals, g.ranges);
    }
    out.class_maps.push_back(std::move(builder).finish());
  }
  return out;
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
      tbb::this_task_arena::max_concurrency() < 2) {
    return build_serial(ctx, node, active);
  }
  std::vector<Child> children = pending_children(ctx, node, active);
  const CollectorTables& tables = ctx.tables();
  // Workers keep their own scratch; child maps carry explicit terminal
  // lists, so nothing interned crosses threads.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, children.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    Context worker(tables);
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
                                              const std::vector<std::uint32_t>& root_states) {
  ClassAssignment out;
  out.state_classes.assign(tables.num_states, kNone);
  if (root_states.empty()) return out;
  Context ctx(tables);
  NodeClasses root = build_node(ctx, tree.root, root_states, pm_root_parallel_depth(), pm_parallel_min_active_states());
  for (std::size_t j = 0; j < root_states.size() && j < root.state_classes.size(); ++j) {
    if (root_states[j] < tables.num_states) out.state_classes[root_states[j]] = root.state_classes[j];
  }
  out.class_maps = std::move(root.class_maps);
  return out;
}

}  // namespace quenlor::compiler::possible_matches
