// A small nondeterministic automaton over stack symbols describing a set of
// stack words, read from the top of the stack downwards. Read-only once
// built; nothing is shared between domains.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"

namespace quenlor::compiler::boundary_stack_support {

struct StackDomain {
  struct Node {
    std::map<std::uint32_t, std::set<std::uint32_t>> transitions;  // label -> non-empty targets
    std::set<std::uint32_t> epsilon;
    bool accepting = false;
    friend bool operator==(const Node&, const Node&) = default;
  };

  std::vector<Node> nodes;
  std::uint32_t start = 0;
  std::uint32_t alphabet = 0;

  // "invalid domain header", then per node in order "domain label outside
  // alphabet" and "domain transition outside state set" (epsilon targets
  // before labelled ones).
  Expected<void, std::string> validate() const;
  // `word` top first; only for validated domains.
  bool accepts(std::span<const std::uint32_t> word) const;
  // Per node: an accepting node is reachable from it.
  std::vector<bool> coaccessible() const;

  friend bool operator==(const StackDomain&, const StackDomain&) = default;
};

}  // namespace quenlor::compiler::boundary_stack_support
