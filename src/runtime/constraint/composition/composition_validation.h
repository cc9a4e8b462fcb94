// Whether an installed composed template parser still agrees with its
// constraint's composition layout: its parser coordinate (states, outer
// terminals, the first control view) is the recursive layout's, the overlay
// keeps no packed LR table, and every segmented component is itself
// table-free and valid. Run after composing and after installing.
#pragma once

#include <optional>
#include <string>

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

// None when valid, else the first failure: "missing template parser",
// "standalone template parser has unsupported composition machinery",
// "missing template composition layout", the layout's own error, "template
// composition programs use a different parser coordinate", "missing
// composition overlay", "template composition contains an LR-backed
// component". Components are checked parent first, depth first, each
// shared component once, with an explicit stack.
std::optional<std::string> validate_template_composition_layout(const Constraint& constraint);

}  // namespace quenlor::runtime
