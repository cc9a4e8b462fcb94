#include "composition.h"

#include <algorithm>
#include <utility>

#include "compiler/boundary_trigger.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/parser_backend/embedding.h"

namespace quenlor {
namespace {

Error lr_backed_refusal() { return Error::compilation(kLrBackedComposition); }

bool names_a_slot(const runtime::Constraint& parent, const ChildList& children) {
  return std::any_of(children.begin(), children.end(), [&](const auto& child) {
    return std::any_of(parent.late_grammar_slots.begin(), parent.late_grammar_slots.end(),
                       [&](const runtime::LateGrammarSlot& slot) { return slot.name == child.first; });
  });
}

}  // namespace

const runtime::Constraint* CompiledChild::borrowed_constraint() const {
  const auto* borrowed = std::get_if<const runtime::Constraint*>(&value_);
  return borrowed != nullptr ? *borrowed : nullptr;
}

std::vector<runtime::Constraint> CompiledChild::into_constraints() && {
  std::vector<runtime::Constraint> constraints;
  if (const runtime::Constraint* borrowed = borrowed_constraint()) {
    constraints.push_back(*borrowed);
  } else {
    constraints.push_back(std::move(std::get<runtime::Constraint>(value_)));
  }
  return constraints;
}

bool is_native_template_component(const runtime::Constraint& constraint) {
  return constraint.template_parser != nullptr && !constraint.table.table.has_value();
}

// Composition overlays (whose links and components also answer these two)
// come with composition itself; a compiled constraint carries none.
bool requires_dynamic_boundary(const runtime::Constraint& constraint) {
  return constraint.tokenizer->has_virtual_runtime();
}

bool retains_dynamic_component(const runtime::Constraint& constraint) {
  return constraint.runtime_backend == runtime::ConstraintRuntimeBackend::Dynamic;
}

Expected<bool, std::string> composition_start_nullable(const runtime::Constraint& constraint) {
  return constraint.composition_start_nullable();
}

Result<bool> select_supported_boundary(const runtime::Constraint& parent, const ChildList& children) {
  const bool all_native = is_native_template_component(parent) &&
                          std::all_of(children.begin(), children.end(),
                                      [](const auto& child) { return is_native_template_component(*child.second); });
  if (!all_native) return Unexpected(lr_backed_refusal());
  if (requires_dynamic_boundary(parent)) return true;
  for (const auto& [name, child] : children) {
    Expected<bool, std::string> nullable = composition_start_nullable(*child);
    if (!nullable) return Unexpected(Error::compilation(std::move(nullable.error())));
    if (*nullable || requires_dynamic_boundary(*child)) return true;
  }
  return false;
}

Result<runtime::Constraint> collapse_dynamic_alternatives(std::vector<runtime::Constraint> alternatives,
                                                          const Vocab&, bool) {
  if (alternatives.empty()) return Unexpected(Error::compilation("external grammar realization has no alternatives"));
  QUENLOR_INVARIANT(alternatives.size() == 1,
                    "collapsing several dynamic alternatives needs the static QLOR compile of native components");
  return std::move(alternatives.front());
}

Result<ChildList> prepare_compiled_children(CompiledChildren children, const Vocab& vocab, bool dynamic_boundary) {
  ChildList prepared;
  prepared.reserve(children.size());
  for (auto& [name, child] : children) {
    std::vector<runtime::Constraint> constraints = std::move(child).into_constraints();
    if (!std::all_of(constraints.begin(), constraints.end(), is_native_template_component)) {
      return Unexpected(lr_backed_refusal());
    }
    Result<runtime::Constraint> collapsed =
        collapse_dynamic_alternatives(std::move(constraints), vocab, dynamic_boundary);
    if (!collapsed) return Unexpected(std::move(collapsed.error()));
    collapsed->end_tokens = runtime::Table<std::uint32_t>(std::vector<std::uint32_t>{});
    // A compiled constraint defers no composition metadata, full or
    // link-only, so one decoder serves both boundaries.
    if (std::optional<std::string> failure =
            compiler::materialize_composition_link_metadata_for_compilation(*collapsed)) {
      return Unexpected(Error::compilation(std::move(*failure)));
    }
    prepared.emplace_back(name, std::make_shared<const runtime::Constraint>(std::move(*collapsed)));
  }
  return prepared;
}

Result<runtime::Constraint> compose_named_children(runtime::Constraint parent, const ChildList& children,
                                                   const Vocab&, bool) {
  QUENLOR_INVARIANT(parent.template_parser == nullptr,
                    "linking compiled children into a native template parent is not built");
  if (names_a_slot(parent, children)) return Unexpected(lr_backed_refusal());
  return parent;
}

Result<std::unique_ptr<runtime::DynamicConstraint>> compose_boxed_dynamic_parents(
    std::unique_ptr<runtime::DynamicConstraint> parent, const ChildList& children, const Vocab& vocab) {
  std::vector<runtime::Constraint> alternatives = std::move(*parent).into_constraints();
  parent.reset();
  std::vector<runtime::Constraint> composed;
  composed.reserve(alternatives.size());
  for (runtime::Constraint& alternative : alternatives) {
    Result<runtime::Constraint> joined = compose_named_children(std::move(alternative), children, vocab, true);
    if (!joined) return Unexpected(std::move(joined.error()));
    composed.push_back(std::move(*joined));
  }
  return std::make_unique<runtime::DynamicConstraint>(
      runtime::DynamicConstraint::from_constraints(std::move(composed)));
}

std::optional<Error> apply_final_boundary_trigger(runtime::Constraint& constraint, std::uint8_t request) {
  const auto exact = static_cast<std::uint8_t>(BoundaryTriggerDetail::Exact);
  if (request == exact && constraint.template_parser == nullptr) {
    return Error::compilation(
        "Exact boundary triggers require native template components; retained-LR Dynamic is unsupported");
  }
  std::optional<std::string> failure;
  if (request == static_cast<std::uint8_t>(BoundaryTriggerDetail::Tokens)) {
    failure = compiler::build_boundary_token_trigger(constraint);
  } else if (request == exact) {
    failure = compiler::build_exact_boundary_trigger(constraint);
  }
  if (failure) return Error::compilation(std::move(*failure));
  return std::nullopt;
}

Result<runtime::Constraint> compile_exact_token_adapter(const Vocab&, std::span<const std::uint32_t> ids) {
  if (ids.empty()) return Unexpected(Error::compilation("exact-token binding must contain at least one token ID"));
  fail_internal_invariant("compiling an exact-token adapter needs the static compile of native components");
}

}  // namespace quenlor
