// Growing a traced product by extra seed tuples.
//
// A breadth-first product holds only the tuples reachable from its start.
// Callers that need product states for other component-state tuples give
// them as seeds: each becomes a product state unless it exists already, and
// everything reachable from the new seeds is explored breadth-first with the
// product's own stepping. States that existed keep their ids, tuples and
// transitions; DFA and trace only grow.
#pragma once

#include <span>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/compile/product/product.h"

namespace quenlor::lexer {

// Adds the seeds (and what they reach) to the product DFA and its trace,
// which the caller holds exclusively. `group_exclusions` and
// `group_intersections` are the relations of the product's plan. A product
// of group 0 intersected with group 1 alone gets no transition on a class
// where one side dies. With the trace's single-visible-group flag set, the
// futures of the whole DFA are recomputed at the end. Raises
// CompilationResourceLimit beyond QUENLOR_LEXER_PRODUCT_MAX_STATES states,
// InternalInvariantViolation for an out-of-range coordinate or state.
void augment_product_dfa_from_seed_tuples(DFA& dfa, ProductBuildTrace& trace, std::span<const ProductTuple> seeds,
                                          const GroupRelation& group_exclusions,
                                          const GroupRelation& group_intersections);

// The same over class rows the caller computed for the trace's components
// (one entry per component, with `class_bytes` their byte classes). Rows of
// another kind than their component raise InternalInvariantViolation.
void augment_product_dfa_from_seed_tuples_with_rows(
    DFA& dfa, ProductBuildTrace& trace, std::span<const ProductTuple> seeds, const GroupRelation& group_exclusions,
    const GroupRelation& group_intersections, std::span<const std::vector<std::uint8_t>> class_bytes,
    std::span<const ProductComponentClassTransitions> class_rows);

}  // namespace quenlor::lexer
