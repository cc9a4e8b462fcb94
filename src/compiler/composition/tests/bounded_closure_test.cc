// The bounded-closure certificate of call links, as a table, and the
// strict-static permit's depth across a throw.
#include "compiler/composition/bounded_closure.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/position/strict_static.h"

namespace quenlor::compiler {
namespace bounded_closure_test {

using glr::ScopedSubgrammarLink;

ScopedSubgrammarLink link(std::uint32_t parent, std::uint32_t child, bool nullable = false) {
  ScopedSubgrammarLink l;
  l.parent_component = parent;
  l.child_component = child;
  l.child_start_nullable = nullable;
  return l;
}

TEST(BoundedClosure, Certificates) {
  struct Case {
    const char* name;
    std::vector<ScopedSubgrammarLink> links;
    std::uint32_t depth;
  };
  for (const Case& c : std::vector<Case>{
           {"no links", {}, 0},
           {"one child", {link(0, 1)}, 1},
           {"two children side by side", {link(0, 1), link(0, 2)}, 1},
           {"a chain", {link(0, 1), link(1, 2), link(2, 3)}, 3},
           {"shared grandchild", {link(0, 1), link(0, 2), link(1, 3), link(2, 3)}, 2},
           {"chain listed backwards", {link(2, 3), link(1, 2), link(0, 1)}, 3},
           {"a component not reached from 0", {link(5, 6), link(6, 7)}, 2},
       }) {
    SCOPED_TRACE(c.name);
    auto certificate = certify_bounded_closure(c.links);
    ASSERT_TRUE(certificate.has_value()) << certificate.error();
    EXPECT_EQ(*certificate, (BoundedClosureCertificate{c.depth, 2 * c.depth}));
  }
}

TEST(BoundedClosure, Refusals) {
  const std::string cycle_tail =
      "; unbounded Entry/Return episodes need general C* support (use the Dynamic backend)";
  struct Case {
    const char* name;
    std::vector<ScopedSubgrammarLink> links;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"nullable child",
            {link(0, 1), link(1, 2, true)},
            "bounded closure unsupported: child component 2 is effectively nullable; silent Entry/Return episodes "
            "have no uniform bound (general C* support is future work; use the Dynamic backend)"},
           {"self call", {link(0, 1), link(1, 1)},
            "bounded closure unsupported: link-level control cycle through component 1" + cycle_tail},
           {"cycle through the parent", {link(0, 1), link(1, 2), link(2, 0)},
            "bounded closure unsupported: link-level control cycle through component 0" + cycle_tail},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(certify_bounded_closure(c.links).error(), c.error);
  }
}

TEST(StrictStaticPermit, DepthIsRestoredAfterAThrow) {
  EXPECT_EQ(runtime::strict_static_permit_depth(), 0u);
  try {
    runtime::permit_strict_static_dynamic([]() -> bool {
      EXPECT_EQ(runtime::strict_static_permit_depth(), 1u);
      runtime::permit_strict_static_dynamic([] { EXPECT_EQ(runtime::strict_static_permit_depth(), 2u); });
      throw std::runtime_error("fill failed");
    });
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runtime::strict_static_permit_depth(), 0u);
  EXPECT_TRUE(runtime::permit_strict_static_dynamic([] { return true; }));
}

}  // namespace bounded_closure_test
}  // namespace quenlor::compiler
