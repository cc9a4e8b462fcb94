// Whether two search patterns can match the same text: both matching somewhere
// in one string, as two patternProperties names both claiming one key.
#pragma once

#include <cstdint>

#include "pattern/search.h"

namespace quenlor::json_schema::pattern {

enum class Intersection : std::uint8_t {
  Empty,         // no text matches both
  NonEmpty,      // some text matches both
  Undetermined,  // the exploration reached its state limit first
};

// Explores the product of the two search automata breadth-first; a product
// state is the pair of live NFA state sets with what the assertions need to
// know of the previous character. `max_states` bounds the product states
// created.
Intersection search_intersection(const SearchRegex& a, const SearchRegex& b, std::uint64_t max_states);

}  // namespace quenlor::json_schema::pattern
