// The bounded-closure certificate of a composition's call links: how deep
// Entry/Return episodes can nest without input. A static boundary needs the
// bound; a nullable child start or a cycle of links has none, and those
// compositions stay on the dynamic road.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "quenlor/glr/parser/provider.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::compiler {

struct BoundedClosureCertificate {
  std::uint32_t depth = 0;         // the longest chain of links from any component
  std::uint32_t control_depth = 0;  // 2 x depth: an Entry and a Return per link
  bool operator==(const BoundedClosureCertificate&) const = default;
};

// Errors: the nullable-child and control-cycle refusals (naming the
// component), "link nesting depth overflow", "control-closure depth
// overflow". The walk keeps its path on an explicit stack.
Expected<BoundedClosureCertificate, std::string> certify_bounded_closure(
    std::span<const glr::ScopedSubgrammarLink> links);

}  // namespace quenlor::compiler
