#include "runtime/position/strict_static.h"

#include <string>

#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/constraint.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
namespace {
thread_local std::uint32_t permit_depth = 0;

}  // namespace

void strict_static_switch_trap(std::string_view name) {
  if (!strict_static_trap_dynamic()) return;
  fail_internal_invariant("QUENLOR_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback '" + std::string(name) +
                          "' fired on a strict-static path");
}

StrictStaticPermit::StrictStaticPermit() { ++permit_depth; }
StrictStaticPermit::~StrictStaticPermit() {
  if (permit_depth > 0) --permit_depth;
}

std::uint32_t strict_static_permit_depth() { return permit_depth; }

void strict_static_trap(const Constraint& constraint, std::string_view name) {
  // A composition on the static backend still serves its masks through the
  // dynamic engine by design: that is no fallback.
  if (constraint.runtime_backend != ConstraintRuntimeBackend::Static || constraint.mask_engine() == MaskEngine::Dynamic ||
      permit_depth > 0) {
    return;
  }
  strict_static_switch_trap(name);
}

void strict_static_boundary_trap(const Constraint& constraint, std::string_view name) {
  if (constraint.runtime_backend == ConstraintRuntimeBackend::Dynamic || permit_depth > 0) return;
  strict_static_switch_trap(name);
}

}  // namespace quenlor::runtime
