// The token space shared by the components of a composition: the common
// refinement of the components' internal-token partitions, restricted to the
// parent's tokens. A coordinate is one class of that refinement; every
// component's internal token is a union of coordinates.
//
// Three roads give the same kind of result: the identity (some component has
// no explicit partition: one coordinate per parent token), the pair road (one
// child: the parent's groups bucketed by the child's classes) and the general
// road (tokens keyed by their classes in every other component). Runs on the
// caller's thread; keeps no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler {

struct DirectComponentTokenCoordinates {
  std::vector<std::uint32_t> original_to_coordinate;  // 0xFFFFFFFF: none
  std::vector<std::vector<std::uint32_t>> coordinate_to_tokens;
  std::vector<std::uint32_t> coordinate_representative;
  // Per component, per internal token: its coordinates, ascending.
  std::vector<std::vector<std::vector<std::uint32_t>>> component_class_to_coordinates;
  bool identity = false;
  bool operator==(const DirectComponentTokenCoordinates&) const = default;
};

// `components` (the composed parent first, never empty) are only read;
// `tokens` are the parent's token ids, ascending. Errors: "composed parent
// has no explicit internal-token partition", "component {} token class {}
// lies outside its internal token domain". QUENLOR_DISABLE_TOKEN_COORD_*
// change the pair road's work, never its result.
Expected<DirectComponentTokenCoordinates, std::string> build_direct_component_token_coordinates(
    std::span<const runtime::Constraint* const> components, std::span<const std::uint32_t> tokens);

}  // namespace quenlor::compiler
