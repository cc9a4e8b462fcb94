// The dynamic compile over a vocabulary partition: one flat grammar (one
// alternative) becomes a `DynamicConstraint` whose mask vocabulary holds one
// entry per token class of the grammar's partition instead of one per token.
//
// Two lanes run side by side under one macro join on the compile pool: the
// core lane is the ordinary dynamic compile on the template-DFA backend,
// without its run-time finalisation (its whole-vocabulary mask vocabulary
// would be thrown away); the quotient lane computes the partition and the
// partition's mask vocabulary. The driver then swaps the partition's
// vocabulary in, finalises the run time and installs template parsers
// prepared by the core lane. Masks equal the unpartitioned compile's: the
// classes only group tokens the grammar cannot tell apart.
//
// The grammar is consumed (the quotient lane works on a copy); the
// vocabulary is read and shared with the result.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/parser_backend/prepared_parser.h"

namespace quenlor::compiler {

// What the caller does with the constraint next.
enum class PartitionCompileMode : std::uint8_t {
  // Saved at once: no run-time finalisation; the LR table (or table shell)
  // stays for whoever finalises.
  Artifact = 0,
  // Run as it is: finalised on the LR road (alternatives with a table shell
  // get their template parser), and the transfer artifact of constraints
  // above the small-size thresholds cached for a later save.
  Runtime = 1,
  // A template-parser constraint: finalised, with template parsers prepared
  // in the core lane and installed at the end.
  BoundedTemplate = 2,
};

// `start_nullable` is the source grammar's start nullability when the
// caller measured it before transforming the grammar (the bounded-template
// road); in that mode it marks every installed template parser. Otherwise
// the given grammar's nullability marks the template parsers that
// alternatives with a table shell get in the run-time mode, since a shell
// cannot carry it. Errors, in the order met: the core
// compile's, a template-parser preparation's, the partition mask
// vocabulary's (a Compilation error), an installation's. Broken invariants
// and resource limits raise; callers catch them.
// QUENLOR_PROFILE_COMPILE_SUMMARY prints the
// "[quenlor/profile][dynamic_vocab_partition_compile]" line.
Result<runtime::DynamicConstraint> compile_dynamic_owned_with_vocab_partition_impl(
    grammar::GrammarDef grammar, const vocab::Vocab& vocab, glr::GlrTableConstruction construction,
    PartitionCompileMode mode, std::optional<bool> start_nullable);

// One entry per alternative of `compiled`, primary first; an empty entry
// leaves its alternative as it is.
using PreparedParsers = std::vector<std::optional<runtime::parser_backend::PreparedTemplateParser>>;

// Installs `prepared` on the alternatives of `compiled` in order, dropping
// the cached transfer artifact first. A list longer than the alternatives is
// the Compilation error "dynamic alternative count changed during parser
// preparation", a shorter one "unexpected dynamic alternative after parser
// preparation"; an installation's own error comes back as it is.
std::optional<Error> install_prepared_template_parsers(runtime::DynamicConstraint& compiled,
                                                       PreparedParsers prepared);

// Canonical tokens of a mask vocabulary: its canonical offsets less one, or
// the canonical ids of its alias store when it has no offsets.
std::size_t canonical_token_count(const runtime::artifact::DynamicMaskVocab& vocab);

}  // namespace quenlor::compiler
