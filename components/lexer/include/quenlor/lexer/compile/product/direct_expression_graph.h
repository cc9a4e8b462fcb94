// Graphs whose edges read whole sub-expressions, determinized straight into
// one single-group DFA (group 0: the whole graph matches here).
//
// Every expression is compiled once into a component DFA; the subset
// construction then runs over configurations (component, component state,
// set of graph edges on whose behalf the component is in that state), over
// byte classes that every component respects. A component used on many
// edges thus costs one configuration per component state, not one per
// occurrence. The result is minimized before classes become bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::lexer {

struct DirectExpressionGraphNode {
  std::vector<std::uint32_t> epsilons;
  // Ascending label -> targets (duplicates allowed); labels are read as
  // signed, a negative one is refused.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> labelled;
  bool accepting = false;
};

struct DirectExpressionGraphEdge {
  std::vector<std::uint32_t> targets;  // sorted, unique
  std::uint32_t component = 0;
  std::uint32_t first_config = 0;
};

struct DirectReadyExpansion {
  std::vector<std::uint32_t> ready_configs;
  bool accepting = false;
};

using ComponentClassTransitions = std::vector<std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>>>;

// Per component and state, (class, target) for every class whose first byte
// has a transition, in class order.
ComponentClassTransitions direct_expression_graph_class_transitions(std::span<const DFA> components,
                                                                    std::span<const std::vector<std::uint8_t>> classes);

// Per node: the configurations ready to read once the graph is at the node
// (through epsilon edges and components that accept the empty string), and
// whether the graph accepts there.
std::vector<DirectReadyExpansion> direct_expression_graph_ready_expansions(
    std::span<const DirectExpressionGraphNode> nodes, std::span<const std::vector<std::uint32_t>> outgoing,
    std::span<const DirectExpressionGraphEdge> edges, std::span<const DFA> components,
    const ComponentClassTransitions& class_transitions);

// The graph road of the expression-labelled NFA compile: the DFA, an error
// text for a malformed graph, or none when the graph belongs on the byte
// road (a component with no state or an epsilon edge, no labelled edge).
// Reads the lexer's settings once, for the label compiles and the graph.
using DirectGraphResult = std::variant<std::monostate, DFA, std::string>;
DirectGraphResult try_compile_expression_labeled_graph_direct(std::span<const DirectExpressionGraphNode> nodes,
                                                             std::span<const std::uint32_t> starts,
                                                             std::span<const Expr> exprs);

}  // namespace quenlor::lexer
