// Grammar sources into dynamic constraints over the vocabulary partition:
// the partitioned dynamic import and the bounded-template import.
//
// Both split the source into start alternatives as the dynamic import does,
// lower each and compile it with the partitioned dynamic compile
// (vocab_partition_compile.h), then join the alternatives in order. The
// bounded-template road builds template-parser constraints: it runs the
// compile in its bounded-template mode, records each alternative's start
// nullability as measured on the lowered grammar, and prints its stages as
// import phases. Neither takes end tokens. Everything runs on the calling
// thread apart from the compile's own pools; failures come back as errors
// (front-end and lowering failures of kind GrammarParse), broken invariants
// raise.
#pragma once

#include <string_view>

#include "compiler/import/source_import.h"
#include "quenlor/error.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/dynamic_constraint.h"

namespace quenlor::compiler {

// JSON Schema text lowered for the partitioned roads.
Result<grammar::NamedGrammar> parse_json_schema_to_named_dynamic_vocab_partition(std::string_view source);

// Every alternative compiled in the run-time mode.
Result<runtime::DynamicConstraint> compile_dynamic_from_source_with_vocab_partition(
    std::string_view source, const vocab::Vocab& vocab, glr::GlrTableConstruction construction, ParseFunction parse,
    TransformFunction transform);

// Every alternative compiled in the bounded-template mode, each constraint
// with a template parser installed. Under QUENLOR_PROFILE_COMPILE_SUMMARY
// the phases "bounded_source_start_nullable" and "bounded_set_start_nullable"
// print per alternative, "bounded_join_alternatives" once, then
// "bounded_persist_boundary_summary" and "bounded_install_template_parser"
// per constraint.
Result<runtime::DynamicConstraint> compile_bounded_template_from_source(std::string_view source,
                                                                        const vocab::Vocab& vocab,
                                                                        glr::GlrTableConstruction construction,
                                                                        ParseFunction parse,
                                                                        TransformFunction transform);

}  // namespace quenlor::compiler
