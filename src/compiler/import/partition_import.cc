// The partitioned dynamic import and the bounded-template import.
#include "compiler/import/partition_import.h"

#include <utility>
#include <vector>

#include "compiler/boundary/candidates/summary.h"
#include "compiler/import/factored_lowering.h"
#include "compiler/grammar/transforms.h"
#include "compiler/pool.h"
#include "compiler/static_compile/pm_mode.h"
#include "compiler/switches.h"
#include "compiler/vocab_partition/vocab_partition_compile.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/json_schema/json_schema.h"

namespace quenlor::compiler {
namespace {

using runtime::DynamicConstraint;

// Every alternative of the source lowered and handed to `compile_one`
// (flat grammar → compiled alternative or error), in order.
template <typename F>
Result<std::vector<DynamicConstraint>> compile_each_alternative(std::string_view source, ParseFunction parse,
                                                                TransformFunction transform, F&& compile_one) {
  Result<NamedAlternatives> alternatives = dynamic_named_alternatives(source, parse, transform, {});
  if (!alternatives) return Unexpected(std::move(alternatives.error()));
  std::vector<DynamicConstraint> compiled;
  for (const grammar::NamedGrammar& alternative : *alternatives) {
    auto lowered = grammar::lower(alternative);
    if (!lowered) return Unexpected(Error::grammar_parse(lowered.error().message()));
    Result<DynamicConstraint> one = compile_one(std::move(*lowered));
    if (!one) return Unexpected(std::move(one.error()));
    compiled.push_back(std::move(*one));
  }
  return compiled;
}

}  // namespace

Result<grammar::NamedGrammar> parse_json_schema_to_named_dynamic_vocab_partition(std::string_view source) {
  auto imported =
      run_with_compile_thread_pool([&] { return json_schema::json_schema_to_named_for_runtime_dynamic(source, true); });
  if (imported) return std::move(*imported);
  json_schema::ImportError error = std::move(imported).error();
  return Unexpected(error.kind == json_schema::ImportError::Kind::Compilation
                        ? Error::compilation(std::move(error.message))
                        : Error::grammar_parse(std::move(error.message)));
}

Result<DynamicConstraint> compile_dynamic_from_source_with_vocab_partition(std::string_view source,
                                                                          const vocab::Vocab& vocab,
                                                                          glr::GlrTableConstruction construction,
                                                                          ParseFunction parse,
                                                                          TransformFunction transform) {
  Result<std::vector<DynamicConstraint>> compiled =
      compile_each_alternative(source, parse, transform, [&](grammar::GrammarDef lowered) {
        return compile_dynamic_owned_with_vocab_partition_impl(std::move(lowered), vocab, construction,
                                                               PartitionCompileMode::Runtime, std::nullopt);
      });
  if (!compiled) return Unexpected(std::move(compiled.error()));
  return DynamicConstraint::from_alternatives(std::move(*compiled));
}

Result<DynamicConstraint> compile_bounded_template_from_source(std::string_view source, const vocab::Vocab& vocab,
                                                               glr::GlrTableConstruction construction,
                                                               ParseFunction parse, TransformFunction transform) {
  const TransformSettings transform_settings = TransformSettings::read();
  const bool grammar_summary_disabled = StaticCompileSettings::read().composition_grammar_summary_disabled;
  const bool profile = profile_compile_summary();
  Result<std::vector<DynamicConstraint>> compiled =
      compile_each_alternative(source, parse, transform, [&](grammar::GrammarDef lowered) {
        // Measured before the transforms, which remove empty productions.
        const ImportPhase measuring("bounded_source_start_nullable", profile);
        const bool nullable = lowered.start_is_nullable();
        measuring.end();
        // Right recursion turned left: the template compiler refuses
        // reduction cycles.
        grammar::GrammarDef prepared = transforms::prepare_grammar_transforms_only(std::move(lowered), transform_settings);
        Result<DynamicConstraint> one = compile_dynamic_owned_with_vocab_partition_impl(
            std::move(prepared), vocab, construction, PartitionCompileMode::BoundedTemplate, nullable);
        if (!one) return one;
        const ImportPhase marking("bounded_set_start_nullable", profile);
        one->set_external_vocab_artifact(nullptr);
        one->constraints_mut(
            [&](runtime::Constraint& constraint) { constraint.set_composition_start_nullable(nullable); });
        marking.end();
        return one;
      });
  if (!compiled) return Unexpected(std::move(compiled.error()));

  const ImportPhase joining("bounded_join_alternatives", profile);
  DynamicConstraint joined = DynamicConstraint::from_alternatives(std::move(*compiled));
  joined.set_external_vocab_artifact(nullptr);
  joining.end();

  for (std::size_t i = 0; i < joined.size(); ++i) {
    // What can cross out of this constraint, kept for the compositions it
    // may join; computed while the retained rules are still at hand.
    const ImportPhase persisting("bounded_persist_boundary_summary", profile);
    runtime::Constraint& constraint = joined.constraint_mut(i);
    // Which terminals end the grammar and which may follow which, as the
    // static road keeps them: without it every terminal would count as a
    // way out of the component, and on a large vocabulary most tokens
    // would be boundary candidates, more than the exact trigger codes.
    // The compile made the summary from its table's analysis when it built
    // a table; a table shell's grammar is analysed here.
    const std::optional<grammar::GrammarDef>& rules = joined.composition_grammar(i);
    std::optional<runtime::CompositionGrammarSummary> made = joined.take_composition_grammar_summary(i);
    if (rules && !constraint.composition.composition_grammar_summary && !grammar_summary_disabled) {
      constraint.composition.composition_grammar_summary =
          made ? std::move(*made)
               : composition_grammar_summary_from_analysis(glr::AnalyzedGrammar::from_grammar_def(*rules));
    }
    boundary_candidates::persist_boundary_candidate_summary(constraint, vocab);
    persisting.end();
    const ImportPhase installing("bounded_install_template_parser", profile);
    if (std::optional<Error> failure = joined.constraint_mut(i).install_template_parser_in_coordinate(false)) {
      return Unexpected(std::move(*failure));
    }
    installing.end();
  }
  return joined;
}

}  // namespace quenlor::compiler
