#include "compiler/composition/template_boundary.h"

#include <algorithm>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/composition/link_compose.h"
#include "runtime/parser_backend/composition.h"

namespace quenlor::compiler::template_boundary {
namespace {

using runtime::BoundaryBackendDynamicDirect;
using runtime::BoundaryBackendDynamicTerminalTrie;
using runtime::BoundaryBackendStaticParser;
using runtime::Constraint;
using runtime::SegmentedParserComponent;

bool is_direct(const SegmentedParserComponent& component) {
  return component.boundary && std::holds_alternative<BoundaryBackendDynamicDirect>(component.boundary->backend);
}

// A boundary no static installation can serve.
bool blocks_installation(const SegmentedParserComponent& component) {
  if (!component.boundary) return false;
  const runtime::SegmentedBoundaryBackend& backend = component.boundary->backend;
  if (std::holds_alternative<BoundaryBackendDynamicTerminalTrie>(backend)) return true;
  if (const auto* parser = std::get_if<BoundaryBackendStaticParser>(&backend)) {
    return parser->parser == nullptr || !parser->parser->recursive_parser_dwa.has_value();
  }
  return false;
}

bool composed(const Constraint& constraint) {
  QUENLOR_INVARIANT(constraint.template_parser != nullptr, "composition component lacks a template parser");
  return constraint.template_parser->composition != nullptr;
}

}  // namespace

bool needs_static_boundaries(const Constraint& constraint) {
  // A constraint needs them when it passes the gates and runs dynamic or has
  // a direct boundary, or when a child does that passes its own gates down
  // the path. Nesting is one level per compose call: walked with an explicit
  // stack, each shared child once.
  const auto passes_gates = [](const Constraint& c) {
    if (!c.composition.static_dynamic_overlay) return false;
    const runtime::StaticDynamicOverlayMetadata& overlay = *c.composition.static_dynamic_overlay;
    const std::vector<SegmentedParserComponent>& components = overlay.segmented_parser_components;
    if (components.empty()) return false;
    if (std::any_of(components.begin(), components.end(), blocks_installation)) return false;
    return overlay.segmented_mask_authoritative && !overlay.segmented_parser_links.empty();
  };
  std::vector<const Constraint*> stack = {&constraint};
  absl::flat_hash_set<const Constraint*> seen = {&constraint};
  while (!stack.empty()) {
    const Constraint& c = *stack.back();
    stack.pop_back();
    if (!passes_gates(c)) continue;
    if (c.runtime_backend == runtime::ConstraintRuntimeBackend::Dynamic) return true;
    const std::vector<SegmentedParserComponent>& components = c.composition.static_dynamic_overlay->segmented_parser_components;
    if (std::any_of(components.begin(), components.end(), is_direct)) return true;
    for (const SegmentedParserComponent& component : components) {
      const Constraint* child = component.constraint.get();
      if (child != nullptr && seen.insert(child).second) stack.push_back(child);
    }
  }
  return false;
}

std::shared_ptr<const std::vector<std::uint32_t>> prepared_root_call_candidates(const Constraint& constraint) {
  if (!constraint.composition.static_dynamic_overlay) return nullptr;
  const runtime::StaticDynamicOverlayMetadata& overlay = *constraint.composition.static_dynamic_overlay;
  const std::vector<SegmentedParserComponent>& components = overlay.segmented_parser_components;
  const bool all_flat = std::all_of(components.begin(), components.end(), [](const SegmentedParserComponent& c) {
    return c.constraint != nullptr && c.constraint->template_parser != nullptr &&
           c.constraint->template_parser->composition == nullptr;
  });
  if (!all_flat) return nullptr;
  const auto& links = overlay.segmented_parser_links;
  if (std::any_of(links.begin(), links.end(), [](const glr::ScopedSubgrammarLink& l) { return l.child_start_nullable; })) {
    return nullptr;
  }
  if (components.empty() || !is_direct(components[0])) return nullptr;
  const runtime::SegmentedBoundaryShard& root = *components[0].boundary;
  if (root.start_component != 0) return nullptr;
  return root.candidate_tokens;
}

Expected<bool, Error> retain_same_owner_paths(const Constraint& constraint, std::uint32_t component,
                                              bool closure_certified, ScopedFollowRows rows) {
  if (!closure_certified) return true;
  if (component == 0) return false;
  QUENLOR_INVARIANT(constraint.composition.static_dynamic_overlay.has_value(), "same-owner test needs a composition overlay");
  const runtime::StaticDynamicOverlayMetadata& overlay = *constraint.composition.static_dynamic_overlay;
  const std::vector<SegmentedParserComponent>& components = overlay.segmented_parser_components;
  QUENLOR_INVARIANT(component < components.size() && components[0].constraint && components[component].constraint,
                    "same-owner test names a component the overlay lacks");
  const Constraint& root = *components[0].constraint;
  if (composed(root) || composed(*components[component].constraint)) return true;

  std::vector<std::uint32_t> slots;
  for (const glr::ScopedSubgrammarLink& link : overlay.segmented_parser_links) {
    if (link.parent_component == 0 && link.child_component == component) slots.push_back(link.slot_terminal);
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  if (slots.empty()) return true;

  std::vector<runtime::parser_backend::ScopedProgram> programs;
  programs.reserve(slots.size());
  for (const std::uint32_t slot : slots) programs.push_back(runtime::link::terminal_view(root, slot));
  Expected<std::vector<std::vector<std::uint32_t>>, std::string> disallowed =
      rows(programs, programs.size(), template_follow_support::kSameOwnerFollowBudget);
  if (!disallowed) return Unexpected(Error::compilation(std::move(disallowed).error()));
  // A row that does not exclude exactly every slot program lets some slot
  // program be followed directly by one of the same call.
  if (disallowed->size() != programs.size()) return true;
  return std::any_of(disallowed->begin(), disallowed->end(),
                     [&](const std::vector<std::uint32_t>& row) { return row.size() != programs.size(); });
}

}  // namespace quenlor::compiler::template_boundary
