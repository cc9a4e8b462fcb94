// Joining compiled children to their parents, and the guards in front of it.
//
// A parent keeps one late grammar slot per external grammar it declares;
// each compiled child binds into the slots carrying its name. Only native
// template components (a template parser and no retained LR table) compose:
// every other constraint is LR-backed and refused with
// kLrBackedComposition. A composed constraint composes again: its overlay
// (components and links) answers the boundary questions below.
//
// Calling order: compile the children; fix `dynamic_boundary` (by
// `select_supported_boundary` or the caller's own rule); turn the compiled
// children into a child list with `prepare_compiled_children`; join with
// `compose_named_children` or `compose_boxed_dynamic_parents`; apply the
// final boundary trigger last. All refusals are Compilation errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/error.h"
#include "quenlor/vocabulary.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/constraint/composition/link_compose.h"

namespace quenlor {

inline constexpr const char* kLrBackedComposition =
    "compiled grammar composition requires native template components; LR-backed components are unsupported";

// A compiled child on its way to composition: borrowed from a grammar
// binding (copied only by `into_constraints`), or owned.
class CompiledChild {
 public:
  static CompiledChild borrowed(const runtime::Constraint& constraint) { return CompiledChild(&constraint); }
  static CompiledChild owned(runtime::Constraint constraint) { return CompiledChild(std::move(constraint)); }
  // The borrowed constraint, or null for an owned child.
  const runtime::Constraint* borrowed_constraint() const;
  std::vector<runtime::Constraint> into_constraints() &&;

 private:
  explicit CompiledChild(std::variant<const runtime::Constraint*, runtime::Constraint> value)
      : value_(std::move(value)) {}
  std::variant<const runtime::Constraint*, runtime::Constraint> value_;
};

using CompiledChildren = std::vector<std::pair<std::string, CompiledChild>>;
// Prepared children: (name, shared constraint), in the order given.
using ChildList = std::vector<std::pair<std::string, std::shared_ptr<const runtime::Constraint>>>;

// The specification's grammar bindings in ascending name order, borrowed;
// one that keeps its LR table is a native copy where the template compiler
// takes it.
CompiledChildren compile_children(const ConstraintSpec& spec);

bool is_native_template_component(const runtime::Constraint& constraint);
// The constraint's kept grammar has a root that derives no finite text;
// false when it keeps no grammar.
bool has_no_sentence(const runtime::Constraint& constraint);
// A constraint that keeps its LR table (a FAST_BUILD compile on the
// ordinary backend) as a copy whose template parser is prepared from that
// table, as a compile on the template backend installs it; nothing for any
// other constraint, or where the template compiler refuses the table (the
// composition then meets its own refusal).
std::optional<runtime::Constraint> native_copy(const runtime::Constraint& constraint);
// The boundary to this constraint must be decided at mask time: its
// tokenizer has a virtual runtime, whose states exist only once reached, or
// a link of its composition (at any depth) enters a child whose start is
// nullable, so a call may end before it reads a byte.
bool requires_dynamic_boundary(const runtime::Constraint& constraint);
// The constraint (or a component of it, at any depth) runs on the dynamic
// engine.
bool retains_dynamic_component(const runtime::Constraint& constraint);

// The `dynamic_boundary` flag for composing `children` into `parent`.
Result<bool> select_supported_boundary(const runtime::Constraint& parent, const ChildList& children);
// Each child's constraints collapsed into one, end tokens cleared and its
// composition metadata decoded; the first failure stops the walk.
Result<ChildList> prepare_compiled_children(CompiledChildren children, const Vocab& vocab, bool dynamic_boundary);
// An LR-backed parent comes back unchanged when no child names one of its
// slots, and is refused when one does. A native parent is linked with the
// children that name its slots, and its static boundaries are installed
// unless `dynamic_boundary`; link errors come back unchanged.
Result<runtime::Constraint> compose_named_children(runtime::Constraint parent, const ChildList& children,
                                                   const Vocab& vocab, bool dynamic_boundary);
// Every alternative of `parent`, in order, composed with a dynamic boundary.
Result<std::unique_ptr<runtime::DynamicConstraint>> compose_boxed_dynamic_parents(
    std::unique_ptr<runtime::DynamicConstraint> parent, const ChildList& children, const Vocab& vocab);
// One compiled child handed to the driver: the borrowed constraint and the
// parent terminals that stand for it (`placeholder_terminal` first).
struct CompiledSubgrammarInput {
  const runtime::Constraint* constraint = nullptr;
  std::uint32_t placeholder_terminal = 0;
  std::vector<std::uint32_t> extra_placeholder_terminals;
};
struct ComposedConstraint {
  runtime::Constraint constraint;
  std::vector<std::uint32_t> terminal_offsets;  // per component, parent first
};
// The composition driver. The parent is consumed; children are read, and
// `shared_components` (when given) are the very constraints the children
// borrow, shared into the result instead of copied. Errors are plain texts
// (callers wrap them as Compilation errors); an LR-backed parent or child
// and a parser without composition grammar metadata are invariant failures.
// Unless `skip_boundary_install`, the static boundaries are installed; a
// composition they cannot be built for keeps its exact path.
Expected<ComposedConstraint, std::string> compose_constraints_owned_parent_impl(
    runtime::Constraint parent, std::span<const CompiledSubgrammarInput> children,
    std::optional<std::span<const std::shared_ptr<const runtime::Constraint>>> shared_components,
    bool skip_boundary_install, const Vocab& vocab);
Expected<ComposedConstraint, std::string> compose_constraints_owned_parent_segmented_shared(
    runtime::Constraint parent, std::span<const CompiledSubgrammarInput> children,
    std::span<const std::shared_ptr<const runtime::Constraint>> shared_components, const Vocab& vocab,
    bool skip_boundary_install);
// Children bound at the parent terminals whose display names equal their
// names ("parent has no subgrammar placeholder terminal {}", "parent
// placeholder terminal {} was supplied more than once"), then the shared
// driver. The parent is consumed.
Result<runtime::Constraint> compose_compiled_subgrammars_shared(runtime::Constraint parent, const ChildList& children,
                                                                const Vocab& vocab);

// The template linker over materialised components: the parent and the
// children (each a native template component, end tokens cleared) linked,
// each component's candidate tokens attached, and with
// `install_static_boundaries` the static boundaries installed (a
// composition they cannot be built for keeps its exact path).
Result<runtime::Constraint> link_template_components(runtime::Constraint parent, runtime::link::NamedChildren children,
                                                     const Vocab& vocab, bool install_static_boundaries);

// Request NONE (or not given), TOKENS or EXACT, as the build-option byte.
std::optional<Error> apply_final_boundary_trigger(runtime::Constraint& constraint, std::uint8_t request);
// One alternative comes back unchanged; none is refused; two or more are
// composed under a generated static parent that chooses one of them (open
// slots from inside an alternative lose their "alternative_k." prefix).
Result<runtime::Constraint> collapse_dynamic_alternatives(std::vector<runtime::Constraint> alternatives,
                                                          const Vocab& vocab, bool dynamic_boundary);
// A child that accepts exactly one of the given tokens, compiled statically
// (repeated ids stay repeated alternatives).
Result<runtime::Constraint> compile_exact_token_adapter(const Vocab& vocab, std::span<const std::uint32_t> ids);

}  // namespace quenlor
