// The bounded-closure certificate: the longest chain of call links from each
// component, memoised, found by a depth-first walk on an explicit stack;
// meeting a component again on the current path is a cycle.
#include "compiler/composition/bounded_closure.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace quenlor::compiler {

Expected<BoundedClosureCertificate, std::string> certify_bounded_closure(
    std::span<const glr::ScopedSubgrammarLink> links) {
  for (const glr::ScopedSubgrammarLink& link : links) {
    if (link.child_start_nullable) {
      return Unexpected("bounded closure unsupported: child component " + std::to_string(link.child_component) +
                        " is effectively nullable; silent Entry/Return episodes have no uniform bound (general C* "
                        "support is future work; use the Dynamic backend)");
    }
  }
  std::set<std::uint32_t> components{0};
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;  // in link order
  for (const glr::ScopedSubgrammarLink& link : links) {
    components.insert(link.parent_component);
    components.insert(link.child_component);
    children[link.parent_component].push_back(link.child_component);
  }
  std::map<std::uint32_t, std::uint32_t> longest;
  struct Frame {
    std::uint32_t component;
    std::size_t next = 0;
    std::uint32_t best = 0;
  };
  for (std::uint32_t root : components) {
    if (longest.contains(root)) continue;
    std::vector<Frame> path{{root}};
    std::set<std::uint32_t> on_path{root};
    while (!path.empty()) {
      Frame& top = path.back();
      const auto edges = children.find(top.component);
      if (edges != children.end() && top.next < edges->second.size()) {
        const std::uint32_t child = edges->second[top.next];
        if (const auto known = longest.find(child); known != longest.end()) {
          if (known->second == 0xFFFFFFFFu) return Unexpected(std::string("link nesting depth overflow"));
          top.best = std::max(top.best, known->second + 1);
          ++top.next;
        } else if (on_path.contains(child)) {
          return Unexpected("bounded closure unsupported: link-level control cycle through component " +
                            std::to_string(child) +
                            "; unbounded Entry/Return episodes need general C* support (use the Dynamic backend)");
        } else {
          on_path.insert(child);
          path.push_back({child});
        }
        continue;
      }
      // Every link of the top is walked: its chain length is final and
      // extends its caller's chain by one.
      const std::uint32_t length = top.best;
      longest[top.component] = length;
      on_path.erase(top.component);
      path.pop_back();
      if (path.empty()) break;
      if (length == 0xFFFFFFFFu) return Unexpected(std::string("link nesting depth overflow"));
      path.back().best = std::max(path.back().best, length + 1);
      ++path.back().next;
    }
  }
  std::uint32_t depth = 0;
  for (const auto& [component, length] : longest) depth = std::max(depth, length);
  if (depth >= 0x80000000u) return Unexpected(std::string("control-closure depth overflow"));
  return BoundedClosureCertificate{depth, 2 * depth};
}

}  // namespace quenlor::compiler
