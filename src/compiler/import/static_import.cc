// The static import road: lowering, the static compile under the invariant
// catch, the JSON Schema adapter and the QLOR road with open subgrammars.
#include "compiler/import/static_import.h"

#include <chrono>
#include <memory>

#include "compiler/import/factored_lowering.h"
#include "compiler/pool.h"
#include "compiler/import/source_import.h"
#include "compiler/static_compile/static_compile.h"
#include "compiler/switches.h"
#include "quenlor/grammar/factoring.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/compile_failure.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/json_schema/json_schema.h"
#include "runtime/constraint/composition/placeholder_token_domain.h"

namespace quenlor::compiler {
namespace {

using Clock = std::chrono::steady_clock;

// The compile of a lowered grammar, shared by both static roads; the
// profiling choice is made by the caller's road at its own point.
Result<runtime::Constraint> compile_lowered(grammar::GrammarDef lowered, const vocab::Vocab& vocab,
                                            std::string_view label, glr::GlrTableConstruction construction,
                                            bool profiled, double import_ms) {
  std::optional<CompilePhaseProfile> profile;
  Result<runtime::Constraint> compiled = catch_internal_invariant([&]() -> Result<runtime::Constraint> {
    // A compile stopped from outside the grammar's reach (a diagnostic file
    // that cannot be written) is a compilation error of its own message.
    try {
      if (!profiled) return compile_owned_with_table_construction(std::move(lowered), vocab, construction);
      auto [constraint, phases] =
          compile_owned_profiled_with_table_construction(std::move(lowered), vocab, construction);
      profile = phases;
      return std::move(constraint);
    } catch (CompilationFailure& failure) {
      return Unexpected(Error::compilation(failure.take_message()));
    }
  });
  if (!compiled) return compiled;
  if (profile) emit_compile_profile_summary(label, import_ms, *profile);
  return compiled;
}

}  // namespace

Result<runtime::Constraint> compile_from_source(std::string_view source, const vocab::Vocab& vocab,
                                                std::string_view label, glr::GlrTableConstruction construction,
                                                ParseFunction parse, TransformFunction transform,
                                                std::span<const std::uint32_t> end_tokens) {
  const bool summary = profile_compile_summary();
  const ImportPhase whole("compile_from_source", summary);
  const bool profiled = summary || profile_compile_top();
  const auto started = Clock::now();
  Result<grammar::GrammarDef> lowered = lower_factored_named_grammar(source, parse, transform, end_tokens);
  const double import_ms = ms_since(started);
  if (!lowered) return Unexpected(std::move(lowered.error()));
  Result<runtime::Constraint> compiled =
      compile_lowered(std::move(*lowered), vocab, label, construction, profiled, import_ms);
  if (!compiled) return compiled;
  whole.end();
  return compiled;
}

Result<runtime::Constraint> compile_from_named_grammar(grammar::NamedGrammar grammar, const vocab::Vocab& vocab,
                                                       std::string_view label,
                                                       glr::GlrTableConstruction construction,
                                                       std::span<const std::uint32_t> end_tokens) {
  const auto started = Clock::now();
  grammar::NamedGrammar factored = grammar::factor_named_grammar(std::move(grammar));
  append_end_token_choice(factored, end_tokens);
  auto lowered = grammar::lower(factored);
  const double import_ms = ms_since(started);
  if (!lowered) return Unexpected(Error::grammar_parse(lowered.error().message()));
  const bool profiled = profile_compile_summary() || profile_compile_top();
  return compile_lowered(std::move(*lowered), vocab, label, construction, profiled, import_ms);
}

Result<grammar::NamedGrammar> parse_json_schema_to_named(std::string_view source) {
  const bool top = profile_dynamic_top();
  const bool summary = profile_compile_summary();
  const ImportPhase reading("parse_json", summary);
  const auto read_started = Clock::now();
  auto document = json_schema::read_json_schema_text(source);
  if (!document) return Unexpected(from_import_error(std::move(document).error()));
  const double read_ms = ms_since(read_started);
  reading.end();

  const ImportPhase converting("schema_to_named_grammar", summary);
  const auto convert_started = Clock::now();
  // Large schema arrays and definition maps lower in parallel: on the compile
  // pool, like the rest of the compile.
  auto named = run_with_compile_thread_pool([&] { return json_schema::json_schema_document_to_named(**document); });
  const double convert_ms = ms_since(convert_started);
  converting.end();
  if (top) {
    diag::line("[quenlor/profile][json_parse_top] parse_json_ms=%.3f schema_to_named_ms=%.3f", read_ms, convert_ms);
  }
  if (!named) return Unexpected(from_import_error(std::move(named).error()));
  return std::move(*named);
}

Result<runtime::Constraint> compile_json_schema_static(std::string_view source, const vocab::Vocab& vocab,
                                                       std::span<const std::uint32_t> end_tokens) {
  auto job = [&] {
    return compile_from_source(source, vocab, "json_schema", glr::GlrTableConstruction::LegacyRowBisim,
                               parse_json_schema_to_named, prepare_json_schema_named, end_tokens);
  };
  if (!ti_parallel_whole_compile()) return job();
  return run_on_pool(TI_CERTIFICATION_POOL, job);
}

Result<runtime::Constraint> compile_static_qlor_with_open_subgrammars(
    const vocab::Vocab& vocab, std::string_view source, std::span<const std::uint32_t> end_tokens,
    const std::vector<grammar::ExternalTerminalBinding>& token_bindings,
    const std::set<std::string, std::less<>>& without_sentence, const std::set<std::uint32_t>& open_tokens) {
  Result<std::uint32_t> first = first_external_placeholder_token_id(vocab);
  if (!first) return Unexpected(std::move(first.error()));
  auto parsed = grammar::from_qlor_with_bindings_and_external_subgrammars(source, *first, end_tokens, token_bindings);
  if (!parsed) return Unexpected(Error::grammar_parse(parsed.error().message()));
  compress_unbound_qlor(*parsed, token_bindings);
  mark_slots(*parsed, without_sentence, open_tokens);
  Result<runtime::Constraint> compiled = compile_from_named_grammar(
      std::move(parsed->grammar), vocab, "qlor", glr::GlrTableConstruction::ExperimentalCoreMerged, end_tokens);
  if (!compiled) return compiled;
  for (const grammar::ExternalSubgrammarPlaceholder& external : parsed->placeholders) {
    const auto linkers = runtime::special_token_pairs_of(compiled->special_token_terminals, external.token_id);
    // Open slots keep their terminals through compaction; a slot bound to a
    // child with no sentence goes with the alternatives through it.
    if (linkers.empty()) continue;
    if (linkers.size() > 1) {
      return Unexpected(Error::compilation("compiled QLOR external subgrammar " + debug_quote(external.name) +
                                           " has multiple hidden linker terminals"));
    }
    compiled->composition.late_grammar_slots.push_back(runtime::LateGrammarSlot{external.name, linkers.front().terminal_id});
  }
  // The slots' placeholder tokens stand for grammars not bound yet: no mask
  // may offer them.
  if (runtime::sanitize_late_grammar_placeholder_token_domain(*compiled)) compiled->rebuild_runtime_caches_impl();
  return compiled;
}

}  // namespace quenlor::compiler
