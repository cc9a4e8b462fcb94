// Exact alternative subtraction as a named-grammar pass before lowering.
//
// Every site A - B whose left side names a nonterminal rule A (the meaning
// the lowering gives it: A's top-level alternatives minus those equal, after
// canonicalization, to an alternative B names) becomes a reference to a
// generated result rule. Alternatives that every site of A removes or keeps
// alike share one partition rule; results cover their remaining partitions
// with segment-tree node rules shared between all results of A, and equal
// sites share one result. Generated rules are internal nonterminal rules
// named "__exact_sub_{A}_part", "_tree" and "_result" (A with every
// character other than an ASCII letter or digit made "_"), made unique with
// "_1", "_2", ... and appended in the order they are made. Unlike the
// lowering, a right-hand reference to a terminal rule subtracts that rule's
// alternatives.
#pragma once

#include <cstddef>

#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::grammar {

struct ExactSubtractionCounts {
  std::size_t sites = 0;            // sites found, equal ones included
  std::size_t generated_rules = 0;  // partition, tree and result rules
};

// Rewrites `grammar` in place; a grammar without sites is left unchanged. On
// an error the grammar may be partly rewritten and is to be discarded.
Expected<ExactSubtractionCounts, Error> lower_exact_subtractions(NamedGrammar& grammar);

}  // namespace quenlor::grammar
