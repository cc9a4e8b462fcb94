#include "runtime/constraint/composition/composition_validation.h"

#include <vector>

#include <absl/container/flat_hash_set.h>

#include "runtime/parser_backend/composition.h"

namespace quenlor::runtime {
namespace {

// One constraint's own checks; its components are the caller's to visit.
std::optional<std::string> validate_one(const Constraint& constraint) {
  const parser_backend::TemplateParser* parser = constraint.template_parser.get();
  if (parser == nullptr) return "missing template parser";
  if (parser->composition == nullptr) {
    if (!constraint.composition.static_dynamic_overlay) return std::nullopt;
    return "standalone template parser has unsupported composition machinery";
  }
  if (!constraint.uses_compact_segmented_parser_runtime()) return "missing template composition layout";
  auto layout = constraint.build_recursive_parser_layout_root_expanded();
  if (!layout) return std::move(layout.error());
  if ((*layout)->total_states != parser->state_count || (*layout)->outer_terminal_count != parser->terminal_count ||
      (*layout)->total_leaf_terminals != parser->composition->control_start) {
    return "template composition programs use a different parser coordinate";
  }
  // This build keeps no packed LR compiler table on the overlay, so there
  // is none to refuse.
  for (const SegmentedParserComponent& component : constraint.composition.static_dynamic_overlay->segmented_parser_components) {
    const Constraint* part = component.constraint.get();
    if (part == nullptr || part->table.table.has_value() || part->template_parser == nullptr) {
      return "template composition contains an LR-backed component";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_template_composition_layout(const Constraint& constraint) {
  std::vector<const Constraint*> pending{&constraint};
  absl::flat_hash_set<const Constraint*> seen{&constraint};
  while (!pending.empty()) {
    const Constraint* next = pending.back();
    pending.pop_back();
    if (auto failure = validate_one(*next)) return failure;
    if (!next->composition.static_dynamic_overlay || next->template_parser->composition == nullptr) continue;
    const auto& components = next->composition.static_dynamic_overlay->segmented_parser_components;
    // Reversed, so the parent's first component is checked first.
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
      if (seen.insert(it->constraint.get()).second) pending.push_back(it->constraint.get());
    }
  }
  return std::nullopt;
}

}  // namespace quenlor::runtime
