// Augmenting a traced product from seed tuples.
//
// The seeds are added in order through add_product_tuple_state, so a seed
// that is already a product state keeps its id and is not explored again.
// New states are dequeued first-in first-out and stepped like the
// breadth-first product steps them: every live coordinate on its class rows,
// one successor tuple per touched class, classes taken in first-touch order.
// A DFA-backed coordinate also drops out on a target that can no longer
// accept; a virtual repeat steps by copy arithmetic on its body rows and is
// never unrolled. Each new state gets its transitions exactly once, when it
// is dequeued; nothing else in the DFA changes, except the futures of a
// single-visible-group product, recomputed once the queue is empty.
#include <algorithm>
#include <deque>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/product/product_augment.h"

namespace quenlor::lexer {

void augment_product_dfa_from_seed_tuples(DFA& dfa, ProductBuildTrace& trace, std::span<const ProductTuple> seeds,
                                          const GroupRelation& group_exclusions,
                                          const GroupRelation& group_intersections) {
  const ProductByteClasses classes = compute_product_equivalence_classes(trace.components);
  const std::vector<ProductComponentClassTransitions> rows =
      build_product_class_transitions(trace.components, classes.byte_to_class);
  augment_product_dfa_from_seed_tuples_with_rows(dfa, trace, seeds, group_exclusions, group_intersections,
                                                 classes.class_bytes, rows);
}

void augment_product_dfa_from_seed_tuples_with_rows(
    DFA& dfa, ProductBuildTrace& trace, std::span<const ProductTuple> seeds, const GroupRelation& group_exclusions,
    const GroupRelation& group_intersections, std::span<const std::vector<std::uint8_t>> class_bytes,
    std::span<const ProductComponentClassTransitions> class_rows) {
  const std::uint64_t max_states = Settings::read().product_max_states;
  const std::vector<ProductComponent>& components = trace.components;
  QUENLOR_INVARIANT(class_rows.size() == components.size(), "augmented product needs class rows per component");
  std::vector<std::optional<std::uint32_t>> dead;
  dead.reserve(components.size());
  for (const ProductComponent& c : components) dead.push_back(c.dead_state());

  std::deque<std::pair<std::uint32_t, ProductTuple>> queue;
  for (const ProductTuple& seed : seeds) {
    auto [id, is_new] = add_product_tuple_state(dfa, trace, seed, group_exclusions, group_intersections, max_states);
    if (is_new) queue.emplace_back(id, seed);
  }

  // Group 0 intersected with group 1 and nothing else: a class on which one
  // side dies gives no state at all.
  const bool binary_intersection = components.size() == 2 && group_exclusions.empty() &&
                                   group_intersections.size() == 1 && group_intersections.begin()->first == 0 &&
                                   group_intersections.begin()->second.contains(1);

  const std::size_t class_count = class_bytes.size();
  std::vector<ProductTuple> successors(class_count);
  std::vector<bool> touched(class_count, false);
  std::vector<std::uint8_t> touched_list;
  const auto touch = [&](std::uint8_t cls) {
    QUENLOR_INVARIANT(cls < class_count, "product class out of range");
    if (!touched[cls]) {
      touched[cls] = true;
      touched_list.push_back(cls);
    }
  };
  while (!queue.empty()) {
    const auto [s, tuple] = std::move(queue.front());
    queue.pop_front();
    for (const auto& [k, q] : tuple) {
      QUENLOR_INVARIANT(k < components.size(), "product coordinate out of range");
      const ProductComponent::Node& node = components[k].node();
      const auto& kind = class_rows[k].rows;
      const bool aligned =
          std::holds_alternative<ProductComponentClassTransitions::Dfa>(kind)
              ? components[k].dfa_backing() != nullptr
              : (std::holds_alternative<ProductComponentClassTransitions::FixedSequence>(kind)
                     ? std::holds_alternative<ProductComponent::FixedSequence>(node)
                     : std::holds_alternative<ProductComponent::VirtualRepeat>(node));
      if (!aligned) {
        fail_internal_invariant(
            "internal error: entered unreachable code: component and transition representations must align");
      }
      const std::vector<ClassRow>& rows = class_rows[k].any_rows();
      if (const auto* repeat = std::get_if<ProductComponent::VirtualRepeat>(&node)) {
        const std::uint32_t body_states = static_cast<std::uint32_t>(repeat->body->num_states());
        QUENLOR_INVARIANT(body_states > 0, "virtual repeat body has no state");
        QUENLOR_INVARIANT(rows.size() == body_states, "virtual repeat rows cover its body");
        const auto body_accepts = [&](std::uint32_t b) {
          const base::BitSet& f = repeat->body->states()[b].finalizers;
          return f.len() > 0 && f.contains(0);
        };
        const std::uint32_t copy = q / body_states;
        if (copy >= repeat->max) continue;
        const std::uint32_t b = q - copy * body_states;
        if (body_accepts(b)) continue;
        for (const ClassEntry& e : rows[b]) {
          touch(e.cls);
          if (dead[k] && e.target == *dead[k]) continue;
          QUENLOR_INVARIANT(e.target < body_states, "virtual repeat body state out of range");
          successors[e.cls].emplace_back(
              k, body_accepts(e.target) ? (copy + 1) * body_states : copy * body_states + e.target);
        }
        continue;
      }
      QUENLOR_INVARIANT(q < rows.size(), "product component state out of range");
      const bool fixed = std::holds_alternative<ProductComponent::FixedSequence>(node);
      for (const ClassEntry& e : rows[q]) {
        touch(e.cls);
        if (!fixed) {
          if (dead[k] && e.target == *dead[k]) continue;
          const auto [accepting, has_future] = product_component_state_flags(components[k], e.target);
          if (!accepting && !has_future) continue;
        }
        successors[e.cls].emplace_back(k, e.target);
      }
    }
    std::vector<CharTransition> transitions;
    for (std::uint8_t cls : touched_list) {
      ProductTuple& next = successors[cls];
      if (!binary_intersection || next.size() == 2) {
        auto [id, is_new] = add_product_tuple_state(dfa, trace, next, group_exclusions, group_intersections,
                                                    max_states);
        if (is_new) queue.emplace_back(id, next);
        for (std::uint8_t byte : class_bytes[cls]) transitions.push_back({byte, id});
      }
      next.clear();
      touched[cls] = false;
    }
    touched_list.clear();
    std::sort(transitions.begin(), transitions.end(),
              [](const CharTransition& a, const CharTransition& b) { return a.byte < b.byte; });
    dfa.set_transitions_from_sorted_entries(s, std::move(transitions));
  }
  if (trace.direct_single_visible_group) dfa.recompute_possible_futures();
}

}  // namespace quenlor::lexer
