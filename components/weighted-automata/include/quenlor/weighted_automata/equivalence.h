// Exact equivalence of two acyclic weighted DWAs.
//
// A breadth-first walk over the product of both automata carries each
// side's path weight; product states with equal states and equal weights
// are visited once. The first product state whose two final parts differ
// yields a shortest distinguishing word (labels expanded in ascending order
// decide between words of one length). The walk is bounded by
// QUENLOR_DWA_EQUIVALENCE_MAX_PRODUCT_STATES (read once; default
// 20,000,000), beyond which it raises a resource limit.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/error.h"

namespace quenlor::weighted_automata {

using Word = std::vector<std::int32_t>;

// None when both give every word the same weight; else a word on which they
// differ (possibly the empty word). Fails on a cyclic input.
Expected<std::optional<Word>, Error> find_difference(const DWA& left, const DWA& right);

}  // namespace quenlor::weighted_automata
