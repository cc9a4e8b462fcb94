// Whether two parser DWAs yield the same mask on every stack over raw
// parser-state ids below a domain. A stack's mask is the union over its
// top-first prefixes of the weight accepted at the end of that prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::parser_dwa {

struct ParserMaskDifference {
  std::vector<std::uint32_t> stack_top_first;
  weight::Weight left_mask;
  weight::Weight right_mask;
};

struct ParserMaskComparison {
  std::optional<ParserMaskDifference> difference;
  std::uint64_t pairs = 0;
  std::uint64_t branches = 0;
};

// Breadth-first over state pairs, each carrying the part of the (TSID,
// token) universe still undecided; the difference reported is on a shortest
// distinguishing stack. `budget` bounds both the distinct pairs and the
// regions visited. Labels may only be the default label or below `domain`.
Expected<ParserMaskComparison, std::string> compare_parser_mask_prefix_languages(const weighted_automata::DWA& left,
                                                                                 const weighted_automata::DWA& right,
                                                                                 std::uint32_t domain,
                                                                                 std::uint64_t budget);

// The mask of `stack_top_first`: defaults serve labels without their own edge.
weight::Weight evaluate_prefix_mask(const weighted_automata::DWA& dwa,
                                    const std::vector<std::uint32_t>& stack_top_first);

}  // namespace quenlor::parser_dwa
