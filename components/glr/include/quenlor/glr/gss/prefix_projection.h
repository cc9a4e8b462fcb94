// Top-prefix projection: every stack of a graph re-expressed through a
// caller's translation of values, read from the top down and cut at the
// first value without a translation.
//
// A stack x1 (top) .. xm with accumulator a becomes y1 .. yk with a, where
// y1..yk translate x1..xk and x(k+1) has no translation (or k = m); a stack
// with k = 0 is dropped. Stacks cut on the edges leaving one branch end at
// the rebuilt branch, whose end accumulator joins them all. The segmented
// mask roads use it to see the top parts of a composition's stacks in one
// component's parser states.
//
// Work: the graph is indexed once (every shared node one record, children
// before parents), each record rebuilt once, so shared nodes stay shared;
// the translation runs once per distinct value, in the order the rebuild
// first needs it. Every lower node is rebuilt: the values change.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quenlor/glr/gss/indexed_dag.h"
#include "quenlor/glr/gss/leveled_gss.h"

namespace quenlor::glr {
namespace prefix_projection {

// Joins `incoming` into `slot`: nothing for an absent incoming, a copy into
// an empty slot, else the accumulator merge.
template <GssAccumulator A>
void merge_acc(std::optional<A>& slot, const std::optional<A>& incoming) {
  if (!incoming) return;
  if (!slot) {
    slot = *incoming;
  } else {
    slot = slot->merge(*incoming);
  }
}

}  // namespace prefix_projection

// `translate(u32) -> std::optional<u32>`. The result holds the non-empty
// translated top prefixes. A graph whose stacks all lose every value comes
// back empty, except under a top Interface: that gives an Interface over a
// node holding no stack (no stack either, but not the empty-graph form).
template <GssAccumulator A, typename F>
LeveledGSS<A> map_nonempty_top_prefixes(const LeveledGSS<A>& graph, F&& translate) {
  using Node = IndexedLeveledGssNode<A>;
  const LeveledGSS<A> one[] = {graph};
  IndexedDagScratch<A> scratch;
  IndexedLeveledGss<A> indexed = indexed_dag_many_reusing<A>(one, scratch);
  const std::size_t n = indexed.nodes.size();
  std::vector<LowerPtr> lower(n);
  std::vector<UpperPtr<A>> upper(n);
  std::vector<std::optional<A>> summary(n);
  absl::flat_hash_map<std::uint32_t, std::optional<std::uint32_t>> memo;
  auto mapped = [&](std::uint32_t v) -> std::optional<std::uint32_t> {
    if (auto it = memo.find(v); it != memo.end()) return it->second;
    std::optional<std::uint32_t> t = translate(v);
    memo.emplace(v, t);
    return t;
  };
  const LowerPtr end_node = new_end_lower();
  // The top branch's rebuilt children before promotion: its cut stacks
  // have an empty prefix and are dropped, whatever form promotion gives.
  std::optional<UpperChildren<A>> top_children;

  for (std::size_t id = 0; id < n; ++id) {
    const Node& record = indexed.nodes[id];
    if (auto* g = std::get_if<typename Node::General>(&record.data)) {
      LowerChildren children;
      bool mark = g->is_end;
      for (const auto& [v, c] : g->children) {
        if (!lower.at(c)) continue;
        const std::optional<std::uint32_t> t = mapped(v);
        if (!t) {
          mark = true;  // the stacks through c are cut here
          continue;
        }
        LowerPtr child = lower[c];
        if (const LowerGroup* group = children.find(*t)) child = merge_lower(lower_group_child(*group), child);
        children.insert(*t, single_lower_group(std::move(child)));
      }
      if (mark || !children.empty()) lower[id] = new_lower_precanonicalized(std::move(children), mark);
    } else if (auto* s = std::get_if<typename Node::Segment>(&record.data)) {
      if (!lower.at(s->below)) continue;
      std::vector<std::uint32_t> run;
      run.reserve(s->values.size());
      bool cut = false;
      for (auto it = s->values.rbegin(); it != s->values.rend(); ++it) {
        const std::optional<std::uint32_t> t = mapped(*it);
        if (!t) {
          cut = true;
          break;
        }
        run.push_back(*t);
      }
      std::reverse(run.begin(), run.end());
      LowerPtr base = cut ? end_node : lower[s->below];
      lower[id] = run.empty() ? std::move(base) : new_segment(DynStackVec::from_vec(run), std::move(base));
    } else if (auto* i = std::get_if<typename Node::Interface>(&record.data)) {
      if (!lower.at(i->lower)) continue;
      upper[id] = try_promote(new_interface<A>(lower[i->lower], i->acc));
      summary[id] = i->acc;
    } else {
      auto& b = std::get<typename Node::Branch>(record.data);
      std::optional<A> joined = b.end_acc;
      std::optional<A> end = b.end_acc;
      UpperChildren<A> children;
      for (const auto& [v, c] : b.children) {
        prefix_projection::merge_acc(joined, summary.at(c));
        const std::optional<std::uint32_t> t = mapped(v);
        if (!t) {
          prefix_projection::merge_acc(end, summary[c]);
          continue;
        }
        if (upper[c]) insert_upper_child(children, *t, upper[c]);
      }
      if (id == indexed.root) {
        // The root's own node is never read: the result comes from its children.
        top_children = std::move(children);
        continue;
      }
      if (end || !children.empty()) upper[id] = try_promote(new_branch<A>(std::move(children), std::move(end)));
      summary[id] = std::move(joined);
    }
  }

  // The stacks with an empty prefix end at the top itself (or at the lower
  // node of a top Interface): they are dropped.
  if (top_children) {
    if (top_children->empty()) return LeveledGSS<A>();
    return LeveledGSS<A>(try_promote(new_branch<A>(std::move(*top_children), std::nullopt)));
  }
  const UpperPtr<A> top = n == 0 ? UpperPtr<A>() : std::move(upper.at(indexed.root));
  if (!top) return LeveledGSS<A>();
  const InterfaceNode<A>& iface = top->interface();
  LowerPtr l = iface.lower;
  if (l->is_general()) l = new_lower_precanonicalized(l->general().children, false);
  return LeveledGSS<A>(try_promote(new_interface<A>(std::move(l), iface.acc)));
}

}  // namespace quenlor::glr
