// A finite template program seen as one signed graph, without copying its
// templates.
//
// States 0..ports-1 are the program's ports; each instance then owns a
// block of logical states, one per state of its template, from its `base`.
// Each template is stored once (`TemplateTopology`); a row of an instance
// state is read from the template with the instance's offset and weight
// applied, so memory follows the templates and the instance list, not the
// logical size. Labels carry the stack operation in their sign (model.h).
//
// Rows enumerate, in this order: labelled edges ascending by signed label,
// each with its (target, weight id) pairs; then the epsilon pairs (template
// epsilons, then for an accepting template state the return edge to the
// instance's exit port; then, in an overlay, the extra epsilons). Every
// consumer (topological order, terminal default states, cancellation,
// positive resolution) works through this one row type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/parser_dwa/pop_classes.h"

namespace quenlor::parser_dwa::finite_programs {

struct TemplateStateRow {
  std::uint64_t epsilon_start = 0, epsilon_end = 0;
  std::uint64_t edge_start = 0, edge_end = 0;
  bool is_final = false;
};

struct TemplateEdgeGroup {
  std::uint64_t target_start = 0, target_end = 0;
  std::int32_t label = 0;
};

struct TemplateTopology {
  std::vector<TemplateStateRow> rows;
  std::vector<std::uint32_t> epsilon_targets;
  std::vector<TemplateEdgeGroup> edges;  // per state ascending by label
  std::vector<std::uint32_t> targets;
  std::vector<std::uint32_t> starts;
  // Edges of one copy: epsilons, return edges and labelled targets.
  std::uint64_t edge_count = 0;
};

struct VirtualInstance {
  std::uint64_t template_index = 0;
  std::uint32_t base = 0;
  std::uint32_t weight = 0;
  std::uint32_t exit = 0;
};

struct VirtualGraphProfile {
  std::uint64_t logical_states = 0;
  std::uint64_t logical_edges = 0;
  std::uint64_t stored_template_states = 0;
  std::uint64_t stored_template_edges = 0;
  std::uint64_t instances = 0;
  std::uint64_t port_edges = 0;
  std::string debug_text() const;
};

using WeightedPair = std::pair<std::uint32_t, std::uint32_t>;

// The view of one state's row: an explicit state (kind 2) or an instance
// state with (kind 1) or without (kind 0) a return edge; optionally with
// extra epsilon pairs after its own.
class VirtualRow {
 public:
  static VirtualRow explicit_row(const FastBoundaryNwaState& state) {
    VirtualRow r;
    r.kind_ = 2;
    r.explicit_ = &state;
    return r;
  }
  static VirtualRow instance_row(const TemplateTopology& t, const TemplateStateRow& row, const VirtualInstance& inst) {
    VirtualRow r;
    r.kind_ = row.is_final ? 1 : 0;
    r.topology_ = &t;
    r.row_ = &row;
    r.base_ = inst.base;
    r.weight_ = inst.weight;
    r.exit_ = inst.exit;
    return r;
  }
  VirtualRow with_extra(absl::Span<const WeightedPair> extra) const {
    VirtualRow r = *this;
    r.extra_ = extra;
    return r;
  }

  int kind() const { return kind_; }
  std::size_t edge_count() const {
    return kind_ == 2 ? explicit_->transitions.size() : static_cast<std::size_t>(row_->edge_end - row_->edge_start);
  }
  std::int32_t label(std::size_t i) const {
    return kind_ == 2 ? explicit_->transitions[i].first : topology_->edges[row_->edge_start + i].label;
  }
  // Pairs of edge i; an instance of weight 0 yields one (0, 0) for a
  // non-empty group.
  std::size_t pair_count(std::size_t i) const {
    if (kind_ == 2) return explicit_->transitions[i].second.size();
    const TemplateEdgeGroup& g = topology_->edges[row_->edge_start + i];
    const std::size_t n = g.target_end - g.target_start;
    return weight_ == 0 ? (n > 0 ? 1 : 0) : n;
  }
  template <typename F>
  void for_each_pair(std::size_t i, F&& f) const {
    if (kind_ == 2) {
      for (const auto& [t, w] : explicit_->transitions[i].second) f(t, w);
      return;
    }
    const TemplateEdgeGroup& g = topology_->edges[row_->edge_start + i];
    if (weight_ == 0) {
      if (g.target_end > g.target_start) f(0u, 0u);
      return;
    }
    for (std::uint64_t k = g.target_start; k < g.target_end; ++k) f(base_ + topology_->targets[k], weight_);
  }
  std::size_t epsilon_count() const {
    const std::size_t own = kind_ == 2 ? explicit_->epsilons.size()
                                       : static_cast<std::size_t>(row_->epsilon_end - row_->epsilon_start) + kind_;
    return own + extra_.size();
  }
  template <typename F>
  void for_each_epsilon(F&& f) const {
    if (kind_ == 2) {
      for (const auto& [t, w] : explicit_->epsilons) f(t, w);
    } else {
      for (std::uint64_t k = row_->epsilon_start; k < row_->epsilon_end; ++k) {
        f(base_ + topology_->epsilon_targets[k], weight_);
      }
      if (kind_ == 1) {
        QUENLOR_INVARIANT(row_->is_final, "present-final epsilon");
        f(exit_, weight_);
      }
    }
    for (const auto& [t, w] : extra_) f(t, w);
  }
  // Binary search over the ascending labels.
  std::optional<std::size_t> find_label(std::int32_t label) const {
    std::size_t lo = 0, hi = edge_count();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const std::int32_t l = this->label(mid);
      if (l == label) return mid;
      if (l < label) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return std::nullopt;
  }

 private:
  int kind_ = 2;
  const FastBoundaryNwaState* explicit_ = nullptr;
  const TemplateTopology* topology_ = nullptr;
  const TemplateStateRow* row_ = nullptr;
  std::uint32_t base_ = 0, weight_ = 0, exit_ = 0;
  absl::Span<const WeightedPair> extra_;
};

class VirtualSignedGraph {
 public:
  // Nothing when the program's indices, ranges, labels or sizes fail the
  // checks, a coefficient does not convert, the budget is spent or the graph
  // has a cycle. `budget` is the run's budget record (its values, not the
  // interner's copy).
  static std::optional<VirtualSignedGraph> build(const FiniteTemplateProgram& program, std::uint32_t label_count,
                                                 FastBoundaryWeightInterner& interner,
                                                 const FastBoundaryBudget& budget);
  // The same with POP classes: label_count must be alphabet + classes, and
  // no template may PUSH a class label.
  static std::optional<VirtualSignedGraph> build_with_pop_classes(const FiniteTemplateProgram& program,
                                                                  std::uint32_t label_count,
                                                                  FastBoundaryWeightInterner& interner,
                                                                  const FastBoundaryBudget& budget,
                                                                  const PopLabelClasses& classes);

  std::size_t state_count() const { return state_instance_.size(); }
  VirtualRow row(std::uint32_t s) const {
    QUENLOR_INVARIANT(s < state_instance_.size(), "virtual signed graph state out of range");
    const std::uint32_t i = state_instance_[s];
    if (i == 0xFFFFFFFFu) return VirtualRow::explicit_row(explicit_states_[s]);
    const VirtualInstance& inst = instances_[i];
    const TemplateTopology& t = templates_[inst.template_index];
    return VirtualRow::instance_row(t, t.rows[s - inst.base], inst);
  }
  std::uint32_t final_weight(std::uint32_t s) const {
    return state_instance_[s] == 0xFFFFFFFFu ? explicit_states_[s].final_weight : 0;
  }
  // Whether class label `label` (alphabet + i) contains symbol x.
  bool class_contains(std::int32_t label, std::uint32_t x) const;

  const std::vector<TemplateTopology>& templates() const { return templates_; }
  const std::vector<VirtualInstance>& instances() const { return instances_; }
  const std::vector<FastBoundaryNwaState>& explicit_states() const { return explicit_states_; }
  const std::vector<std::uint32_t>& state_instance() const { return state_instance_; }
  const std::vector<std::int32_t>& pop_class_labels() const { return pop_class_labels_; }
  const PopLabelClasses* pop_classes() const { return pop_classes_.get(); }
  const VirtualGraphProfile& profile() const { return profile_; }
  std::uint32_t label_count() const { return label_count_; }
  const std::vector<std::uint32_t>& order() const { return order_; }

 private:
  std::vector<TemplateTopology> templates_;
  std::vector<VirtualInstance> instances_;
  std::vector<FastBoundaryNwaState> explicit_states_;
  std::vector<std::uint32_t> state_instance_;
  std::vector<std::int32_t> pop_class_labels_;
  std::shared_ptr<const PopLabelClasses> pop_classes_;
  VirtualGraphProfile profile_;
  std::uint32_t label_count_ = 0;
  std::vector<std::uint32_t> order_;
};

// A list of states as a graph (its rows are explicit rows).
class StateListGraph {
 public:
  explicit StateListGraph(absl::Span<const FastBoundaryNwaState> states) : states_(states) {}
  std::size_t state_count() const { return states_.size(); }
  VirtualRow row(std::uint32_t s) const {
    QUENLOR_INVARIANT(s < states_.size(), "state list row out of range");
    return VirtualRow::explicit_row(states_[s]);
  }
  std::uint32_t final_weight(std::uint32_t s) const { return states_[s].final_weight; }
  // No POP classes.
  const std::vector<std::int32_t>& pop_class_labels() const { return no_labels_; }
  const PopLabelClasses* pop_classes() const { return nullptr; }
  bool class_contains(std::int32_t, std::uint32_t) const { return false; }

 private:
  absl::Span<const FastBoundaryNwaState> states_;
  std::vector<std::int32_t> no_labels_;
};

// A graph with extra epsilon pairs per state after its own.
template <typename Base>
class EpsilonOverlay {
 public:
  EpsilonOverlay(const Base& base, const std::vector<std::vector<WeightedPair>>& extra) : base_(base), extra_(extra) {}
  std::size_t state_count() const { return base_.state_count(); }
  VirtualRow row(std::uint32_t s) const { return base_.row(s).with_extra(extra_[s]); }
  std::uint32_t final_weight(std::uint32_t s) const { return base_.final_weight(s); }
  const Base& base() const { return base_; }

 private:
  const Base& base_;
  const std::vector<std::vector<WeightedPair>>& extra_;
};

// A graph whose final weights are replaced.
template <typename Base>
class FinalizedGraph {
 public:
  FinalizedGraph(const Base& base, const std::vector<std::uint32_t>& finals) : base_(base), finals_(finals) {}
  std::size_t state_count() const { return base_.state_count(); }
  VirtualRow row(std::uint32_t s) const { return base_.row(s); }
  std::uint32_t final_weight(std::uint32_t s) const { return finals_[s]; }

 private:
  const Base& base_;
  const std::vector<std::uint32_t>& finals_;
};

// Kahn's order over the pairs of non-zero weight (labelled edges first,
// then epsilons); nothing on a cycle, a target out of range or an overflow.
template <typename Graph>
std::optional<std::vector<std::uint32_t>> topological_order(const Graph& g) {
  const std::size_t n = g.state_count();
  std::vector<std::uint64_t> indegree(n, 0);
  bool bad = false;
  auto for_each_live = [&](const VirtualRow& row, auto&& f) {
    for (std::size_t i = 0; i < row.edge_count(); ++i) {
      row.for_each_pair(i, [&](std::uint32_t t, std::uint32_t w) {
        if (t >= n) bad = true;
        if (!bad && w != 0) f(t);
      });
    }
    row.for_each_epsilon([&](std::uint32_t t, std::uint32_t w) {
      if (t >= n) bad = true;
      if (!bad && w != 0) f(t);
    });
  };
  for (std::uint32_t u = 0; u < n && !bad; ++u) {
    for_each_live(g.row(u), [&](std::uint32_t t) {
      if (indegree[t] == ~std::uint64_t{0}) bad = true;
      else ++indegree[t];
    });
  }
  if (bad) return std::nullopt;
  std::vector<std::uint32_t> queue;
  queue.reserve(n);
  for (std::uint32_t u = 0; u < n; ++u) {
    if (indegree[u] == 0) queue.push_back(u);
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for_each_live(g.row(queue[head]), [&](std::uint32_t t) {
      if (--indegree[t] == 0) queue.push_back(t);
    });
  }
  if (queue.size() != n) return std::nullopt;
  return queue;
}

// The states that accept and whose every way onward is an ANY edge inside
// their final weight into another such state (PUSH edges do not count);
// their continuation is covered by their acceptance.
template <typename Graph>
std::vector<bool> terminal_default_states(const Graph& g, const FastBoundaryWeightInterner& interner) {
  const std::size_t n = g.state_count();
  std::vector<bool> terminal(n, false);
  std::vector<std::uint32_t> queue;
  auto epsilon_pairs = [](const VirtualRow& row) { return row.epsilon_count() > 0; };
  for (std::uint32_t s = 0; s < n; ++s) {
    const VirtualRow row = g.row(s);
    if (g.final_weight(s) == 0 || epsilon_pairs(row)) continue;
    bool blocked = false;
    for (std::size_t i = 0; i < row.edge_count() && !blocked; ++i) {
      if (row.label(i) >= 0 && row.pair_count(i) > 0) blocked = true;
    }
    if (!blocked) {
      terminal[s] = true;
      queue.push_back(s);
    }
  }
  constexpr std::uint64_t kUnset = ~std::uint64_t{0};
  std::vector<std::uint64_t> pending(n, kUnset);
  std::vector<std::vector<std::uint32_t>> waiting(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    if (terminal[j]) continue;
    const VirtualRow row = g.row(j);
    const std::uint32_t fin = g.final_weight(j);
    if (fin == 0 || epsilon_pairs(row)) continue;
    bool blocked = false;
    for (std::size_t i = 0; i < row.edge_count() && !blocked; ++i) {
      if (row.label(i) >= 0 && row.label(i) != kAnyLabel && row.pair_count(i) > 0) blocked = true;
    }
    if (blocked) continue;
    const std::optional<std::size_t> any = row.find_label(kAnyLabel);
    if (!any) {
      terminal[j] = true;
      queue.push_back(j);
      continue;
    }
    bool inside = true;
    row.for_each_pair(*any, [&](std::uint32_t, std::uint32_t w) { inside = inside && interner.is_subset(w, fin); });
    if (!inside) continue;
    std::uint64_t count = 0;
    row.for_each_pair(*any, [&](std::uint32_t t, std::uint32_t) {
      if (t >= n) {
        ++count;
      } else if (!terminal[t]) {
        ++count;
        waiting[t].push_back(j);
      }
    });
    pending[j] = count;
    if (count == 0) {
      terminal[j] = true;
      queue.push_back(j);
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (std::uint32_t j : waiting[queue[head]]) {
      if (terminal[j] || pending[j] == 0 || pending[j] == kUnset) continue;
      if (--pending[j] == 0) {
        terminal[j] = true;
        queue.push_back(j);
      }
    }
  }
  return terminal;
}

}  // namespace quenlor::parser_dwa::finite_programs
