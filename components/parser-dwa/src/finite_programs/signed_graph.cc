// Building the virtual signed graph of a finite template program: every
// index, range, label and size is checked here, so that the row view and
// the stages after it can trust the graph.
#include "quenlor/parser_dwa/finite_programs/signed_graph.h"

#include <limits>

#include "absl/strings/str_format.h"
#include "finite_programs/checked_add.h"

namespace quenlor::parser_dwa::finite_programs {

namespace {

bool label_allowed(std::int32_t label, std::uint32_t label_count) {
  if (label == kAnyLabel) return true;
  if (label >= 0) return static_cast<std::uint32_t>(label) < label_count;
  return pushed_symbol(label) < label_count;
}

}  // namespace

std::string VirtualGraphProfile::debug_text() const {
  return absl::StrFormat(
      "VirtualGraphProfile { logical_states: %d, logical_edges: %d, stored_template_states: %d, "
      "stored_template_edges: %d, instances: %d, port_edges: %d }",
      logical_states, logical_edges, stored_template_states, stored_template_edges, instances, port_edges);
}

bool VirtualSignedGraph::class_contains(std::int32_t label, std::uint32_t x) const {
  if (!pop_classes_ || label < 0) return false;
  const std::int64_t k = std::int64_t{label} - pop_classes_->alphabet();
  if (k < 0 || k >= static_cast<std::int64_t>(pop_classes_->class_count())) return false;
  return pop_classes_->contains(static_cast<std::size_t>(k), x);
}

std::optional<VirtualSignedGraph> VirtualSignedGraph::build(const FiniteTemplateProgram& program,
                                                            std::uint32_t label_count,
                                                            FastBoundaryWeightInterner& interner,
                                                            const FastBoundaryBudget& budget) {
  const std::uint64_t ports = program.port_finals.size();
  if (ports == 0 || label_count < 1 || label_count >= static_cast<std::uint32_t>(kAnyLabel) ||
      label_count > budget.max_states || ports > budget.max_states ||
      program.coefficients.size() > budget.max_weights) {
    return std::nullopt;
  }
  for (std::uint32_t s : program.starts) {
    if (s >= ports) return std::nullopt;
  }
  VirtualSignedGraph g;
  std::uint64_t template_states = 0;
  std::uint64_t entries = 0;
  g.templates_.reserve(program.templates.size());
  for (const weighted_automata::NWA* nwa : program.templates) {
    const auto& states = nwa->states();
    const std::uint64_t n = states.size();
    if (n < 1 || n > budget.max_states) return std::nullopt;
    for (std::uint32_t s : nwa->start_states()) {
      if (s >= n) return std::nullopt;
    }
    if (!add_checked(template_states, n) || template_states > budget.max_states) return std::nullopt;
    TemplateTopology t;
    t.rows.reserve(n);
    for (const auto& state : states) {
      const bool is_final = state.final_weight.has_value();
      if (!add_checked(entries, state.epsilons.size() + state.transitions.size() + (is_final ? 1 : 0))) {
        return std::nullopt;
      }
      for (const auto& [label, list] : state.transitions) {
        if (!add_checked(entries, list.size())) return std::nullopt;
      }
      if (entries > budget.max_transitions) return std::nullopt;
      TemplateStateRow row;
      row.is_final = is_final;
      row.epsilon_start = t.epsilon_targets.size();
      for (const auto& e : state.epsilons) {
        if (e.target >= n) return std::nullopt;
        t.epsilon_targets.push_back(e.target);
      }
      row.epsilon_end = t.epsilon_targets.size();
      row.edge_start = t.edges.size();
      std::uint64_t targets = 0;
      for (const auto& [label, list] : state.transitions) {
        if (!label_allowed(label, label_count)) return std::nullopt;
        TemplateEdgeGroup group;
        group.label = label;
        group.target_start = t.targets.size();
        for (const auto& e : list) {
          if (e.target >= n) return std::nullopt;
          t.targets.push_back(e.target);
        }
        group.target_end = t.targets.size();
        targets += list.size();
        t.edges.push_back(group);
      }
      row.edge_end = t.edges.size();
      t.edge_count += state.epsilons.size() + (is_final ? 1 : 0) + targets;
      if (t.edge_count > budget.max_transitions) return std::nullopt;
      t.rows.push_back(row);
    }
    t.starts = nwa->start_states();
    g.templates_.push_back(std::move(t));
  }
  std::uint64_t logical_states = ports;
  std::uint64_t logical_edges = 0;
  for (const TemplateInstance& inst : program.instances) {
    if (inst.template_index >= g.templates_.size() || inst.coefficient >= program.coefficients.size() ||
        inst.exit >= ports || inst.entry_begin > inst.entry_end || inst.entry_end > ports) {
      return std::nullopt;
    }
    const TemplateTopology& t = g.templates_[inst.template_index];
    std::uint64_t port_edges = 0;
    if (__builtin_mul_overflow(std::uint64_t{t.starts.size()}, std::uint64_t{inst.entry_end - inst.entry_begin},
                               &port_edges) ||
        !add_checked(logical_states, t.rows.size()) || !add_checked(logical_edges, t.edge_count) ||
        !add_checked(logical_edges, port_edges)) {
      return std::nullopt;
    }
    if (logical_states > budget.max_states || logical_states >= (std::uint64_t{1} << 32) ||
        logical_edges > budget.max_transitions) {
      return std::nullopt;
    }
  }
  std::vector<std::uint32_t> coefficient_ids;
  coefficient_ids.reserve(program.coefficients.size());
  SourceWeightCache cache;
  for (const weight::Weight& w : program.coefficients) {
    const std::optional<std::uint32_t> id = interner.source_weight_id(w, cache, nullptr);
    if (!id) return std::nullopt;
    coefficient_ids.push_back(*id);
  }
  g.explicit_states_.resize(ports);
  for (std::uint64_t p = 0; p < ports; ++p) {
    const std::optional<std::uint32_t>& fin = program.port_finals[p];
    if (fin) {
      if (*fin >= coefficient_ids.size()) return std::nullopt;
      g.explicit_states_[p].final_weight = coefficient_ids[*fin];
    }
  }
  g.state_instance_.assign(ports, 0xFFFFFFFFu);
  g.state_instance_.reserve(logical_states);
  std::uint64_t port_edge_total = 0;
  for (std::size_t i = 0; i < program.instances.size(); ++i) {
    const TemplateInstance& inst = program.instances[i];
    const TemplateTopology& t = g.templates_[inst.template_index];
    const auto base = static_cast<std::uint32_t>(g.state_instance_.size());
    g.instances_.push_back({inst.template_index, base, coefficient_ids[inst.coefficient], inst.exit});
    g.state_instance_.insert(g.state_instance_.end(), t.rows.size(), static_cast<std::uint32_t>(i));
    for (std::uint32_t p = inst.entry_begin; p < inst.entry_end; ++p) {
      for (std::uint32_t s : t.starts) g.explicit_states_[p].epsilons.emplace_back(base + s, kFullWeightId);
      port_edge_total += t.starts.size();
    }
  }
  if (!interner.check_budget(logical_states, logical_edges)) return std::nullopt;
  g.profile_.logical_states = logical_states;
  g.profile_.logical_edges = logical_edges;
  g.profile_.stored_template_states = template_states;
  for (const TemplateTopology& t : g.templates_) g.profile_.stored_template_edges += t.edge_count;
  g.profile_.instances = program.instances.size();
  g.profile_.port_edges = port_edge_total;
  g.label_count_ = label_count;
  std::optional<std::vector<std::uint32_t>> order = topological_order(g);
  if (!order) return std::nullopt;
  g.order_ = std::move(*order);
  return g;
}

std::optional<VirtualSignedGraph> VirtualSignedGraph::build_with_pop_classes(const FiniteTemplateProgram& program,
                                                                             std::uint32_t label_count,
                                                                             FastBoundaryWeightInterner& interner,
                                                                             const FastBoundaryBudget& budget,
                                                                             const PopLabelClasses& classes) {
  const std::uint64_t base = classes.alphabet();
  const std::uint64_t total = base + classes.class_count();
  if (total > std::numeric_limits<std::uint32_t>::max() || total != label_count) return std::nullopt;
  for (const weighted_automata::NWA* nwa : program.templates) {
    for (const auto& state : nwa->states()) {
      for (const auto& [label, list] : state.transitions) {
        if (is_push_label(label) && pushed_symbol(label) >= base) return std::nullopt;
      }
    }
  }
  std::optional<VirtualSignedGraph> g = build(program, label_count, interner, budget);
  if (!g) return std::nullopt;
  for (std::uint64_t l = base; l < label_count; ++l) g->pop_class_labels_.push_back(static_cast<std::int32_t>(l));
  g->pop_classes_ = std::make_shared<const PopLabelClasses>(classes);
  return g;
}

}  // namespace quenlor::parser_dwa::finite_programs
