#include "runtime/stack_support/domain.h"

#include <algorithm>

namespace quenlor::compiler::boundary_stack_support {

namespace {

// Adds the epsilon closure of `seeds` to `set`, depth first on an explicit
// stack, each node entered once.
void close(const StackDomain& domain, std::vector<std::uint32_t> pending, std::set<std::uint32_t>& set) {
  while (!pending.empty()) {
    const std::uint32_t n = pending.back();
    pending.pop_back();
    if (!set.insert(n).second) continue;
    for (const std::uint32_t e : domain.nodes[n].epsilon) {
      if (!set.contains(e)) pending.push_back(e);
    }
  }
}

}  // namespace

Expected<void, std::string> StackDomain::validate() const {
  if (alphabet == 0 || nodes.empty() || start >= nodes.size()) return Unexpected(std::string("invalid domain header"));
  const auto inside = [&](std::uint32_t n) { return n < nodes.size(); };
  for (const Node& node : nodes) {
    if (!node.transitions.empty() && node.transitions.rbegin()->first >= alphabet) {
      return Unexpected(std::string("domain label outside alphabet"));
    }
    bool targets = std::all_of(node.epsilon.begin(), node.epsilon.end(), inside);
    for (const auto& [label, to] : node.transitions) targets = targets && std::all_of(to.begin(), to.end(), inside);
    if (!targets) return Unexpected(std::string("domain transition outside state set"));
  }
  return {};
}

bool StackDomain::accepts(std::span<const std::uint32_t> word) const {
  std::set<std::uint32_t> current;
  close(*this, {start}, current);
  for (const std::uint32_t x : word) {
    std::vector<std::uint32_t> targets;
    for (const std::uint32_t n : current) {
      if (auto it = nodes[n].transitions.find(x); it != nodes[n].transitions.end()) {
        targets.insert(targets.end(), it->second.begin(), it->second.end());
      }
    }
    current.clear();
    close(*this, std::move(targets), current);
  }
  return std::any_of(current.begin(), current.end(), [&](std::uint32_t n) { return nodes[n].accepting; });
}

std::vector<bool> StackDomain::coaccessible() const {
  std::vector<std::vector<std::uint32_t>> predecessors(nodes.size());
  for (std::uint32_t n = 0; n < nodes.size(); ++n) {
    for (const std::uint32_t e : nodes[n].epsilon) predecessors[e].push_back(n);
    for (const auto& [label, to] : nodes[n].transitions) {
      for (const std::uint32_t t : to) predecessors[t].push_back(n);
    }
  }
  std::vector<bool> marked(nodes.size());
  std::vector<std::uint32_t> pending;
  for (std::uint32_t n = 0; n < nodes.size(); ++n) {
    if (nodes[n].accepting) {
      marked[n] = true;
      pending.push_back(n);
    }
  }
  while (!pending.empty()) {
    const std::uint32_t n = pending.back();
    pending.pop_back();
    for (const std::uint32_t p : predecessors[n]) {
      if (!marked[p]) {
        marked[p] = true;
        pending.push_back(p);
      }
    }
  }
  return marked;
}

}  // namespace quenlor::compiler::boundary_stack_support
