// Sections where a static constraint may use the dynamic mask engine.
//
// With QUENLOR_STRICT_STATIC_TRAP_DYNAMIC set, a dynamic fill of a Static
// constraint is a stop, except inside a permit: code that deliberately asks
// the dynamic engine (the equivalence check) holds one for the call. The
// depth is per thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace quenlor::runtime {

struct Constraint;

class StrictStaticPermit {
 public:
  StrictStaticPermit();
  ~StrictStaticPermit();
  StrictStaticPermit(const StrictStaticPermit&) = delete;
  StrictStaticPermit& operator=(const StrictStaticPermit&) = delete;
};

std::uint32_t strict_static_permit_depth();

// Runs `work` inside a permit: the depth is one higher for its duration and
// back where it was afterwards, also when `work` throws.
template <class F>
decltype(auto) permit_strict_static_dynamic(F&& work) {
  const StrictStaticPermit permit;
  return work();
}

// Stops with "QUENLOR_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback
// '<name>' fired on a strict-static path" when the constraint is Static, no
// permit is held and the switch is set (read at each call).
void strict_static_trap(const Constraint& constraint, std::string_view name);
// The same stop for the boundary shard roads, which exempt only Dynamic
// constraints and permits: a composition's boundary roads are static ones
// even while its masks keep the dynamic road.
void strict_static_boundary_trap(const Constraint& constraint, std::string_view name);
// The same stop whenever the switch is set, with no exemption: the composed
// mask dispatcher's decline of an authoritative segmented road.
void strict_static_switch_trap(std::string_view name);

}  // namespace quenlor::runtime
