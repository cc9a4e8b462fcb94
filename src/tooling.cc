// The tooling entry points: each forwards to the runtime, the compile
// pipeline, the weight interners or the JSON Schema front end.
#include "quenlor/tooling.h"

#include "composition.h"
#include "switches.h"
#include "compiler/pool.h"
#include "compiler/import/source_import.h"
#include "compiler/static_compile/static_compile.h"
#include "compiler/switches.h"
#include "compiler/vocab_partition/vocab_prepare.h"
#include "quenlor/grammar/factoring.h"
#include "quenlor/grammar/grammar_record.h"
#include "quenlor/grammar/literal_bytes.h"
#include "quenlor/grammar/qlor_writer.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/json_schema/json_schema.h"
#include "quenlor/json_schema/shape_counts.h"
#include "quenlor/weight/intern.h"
#include "runtime/commit/profile.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/template_parser.h"
#include "runtime/state/dynamic_constraint_state.h"
#include "runtime/load/vocab_binding.h"
#include "runtime/state/state_tooling.h"

namespace quenlor::tooling {

ParserBackend parser_backend(const runtime::Constraint& constraint) {
  return constraint.template_parser ? ParserBackend::TemplateDfa : ParserBackend::LrTable;
}

std::uint32_t num_parser_states(const runtime::Constraint& constraint) {
  if (constraint.template_parser) return constraint.template_parser->state_count;
  return constraint.retained_table().num_states;
}

const std::vector<std::string>& terminal_display_names(const runtime::Constraint& constraint) {
  return constraint.terminal_display_names;
}

std::size_t parser_path_count(const runtime::ConstraintState& state, std::size_t limit) {
  return runtime::parser_path_count(state.parser_states(), limit);
}

std::size_t parser_root_count(const runtime::ConstraintState& state) {
  return runtime::parser_root_count(state.parser_states());
}

std::size_t parser_upper_node_count(const runtime::ConstraintState& state) {
  return runtime::parser_upper_node_count(state.parser_states());
}

StackListing debug_parser_stacks(const runtime::ConstraintState& state) {
  return runtime::debug_parser_stacks(state.parser_states());
}

std::span<const char* const> mask_fill_profile_names() { return runtime::kMaskFillProfileNames; }

Expected<MaskFillProfile, std::string> fill_mask_profiled(const runtime::ConstraintState& state,
                                                          std::span<std::uint32_t> mask) {
  return runtime::fill_mask_profiled(state, mask);
}

Expected<std::uint64_t, std::string> fill_mask_timed_ns(const runtime::ConstraintState& state,
                                                        std::span<std::uint32_t> mask) {
  return runtime::fill_mask_timed_ns(state, mask);
}

Expected<std::uint64_t, std::string> commit_token_timed_ns(runtime::ConstraintState& state, std::uint32_t token_id) {
  return runtime::commit_token_timed_ns(state, token_id);
}

std::span<const char* const> commit_profile_names() { return runtime::commit::kCommitProfileNames; }

Expected<CommitProfile, std::string> commit_token_profiled(runtime::ConstraintState& state, std::uint32_t token_id) {
  return runtime::commit_token_profiled(state, token_id);
}

Expected<CommitProfile, std::string> commit_token_profiled(runtime::DynamicConstraintState& state,
                                                           std::uint32_t token_id) {
  using Live = std::vector<runtime::ConstraintState>;
  return state.with_alternatives([&](Live& live) -> Expected<CommitProfile, std::string> {
    if (live.size() != 1) {
      return Unexpected("profiled dynamic commit requires exactly one alternative (have " +
                        std::to_string(live.size()) + ")");
    }
    return runtime::commit_token_profiled(live.front(), token_id);
  });
}

Expected<PerAdvanceCommit, std::string> commit_token_per_advance(runtime::ConstraintState& state,
                                                                 std::uint32_t token_id) {
  return runtime::commit_token_per_advance(state, token_id);
}

void clear_stale_weights() { weight::clear_stale_weights(); }

void clear_weight_op_caches() {
  weight::raise_weight_op_memo_generation();
  weight::raise_weight_hash_memo_generation();
}

std::vector<std::pair<const char*, std::uint64_t>> compiler_cache_stats(const Vocab* vocab) {
  const weight::WeightCacheStats s = weight::weight_cache_stats();
  return {
      {"token_set_entries", s.token_set_entries},
      {"live_token_set_entries", s.live_token_set_entries},
      {"weight_buckets", s.weight_buckets},
      {"weight_entries", s.weight_entries},
      {"live_weight_entries", s.live_weight_entries},
      {"current_thread_weight_ops", s.current_thread_weight_ops},
      {"current_thread_token_set_ops", s.current_thread_token_set_ops},
      {"current_thread_public_intersections", s.current_thread_public_intersections},
      {"current_thread_weight_hashes", s.current_thread_weight_hashes},
      {"weight_op_generation", s.weight_op_generation},
      {"weight_hash_generation", s.weight_hash_generation},
      {"vocab_artifacts", vocab != nullptr ? vocab->compiler_cache_entry_count() : 0},
  };
}

void prepare_for_compile(const Vocab& vocab) { compiler::prepare_vocab_for_compile(vocab); }

void prepare_for_dynamic_compile(const Vocab& vocab) { compiler::prepare_vocab_for_dynamic_compile(vocab); }

namespace {

Result<SerializedCompile> compile_serialized(std::string_view source, const Vocab& vocab,
                                             std::span<const std::uint32_t> end_tokens, bool vocab_partition,
                                             compiler::ParseFunction parse, bool json_schema) {
  // Schema grammars take LALR tables, as on the public dynamic road.
  Result<compiler::SerializedCompile> compiled = compiler::compile_dynamic_serialized_from_source_profiled(
      source, vocab,
      json_schema ? glr::GlrTableConstruction::Lalr : glr::GlrTableConstruction::ExperimentalCoreMerged, parse,
      json_schema ? &compiler::prepare_json_schema_named : nullptr, end_tokens, vocab_partition);
  if (!compiled) return Unexpected(std::move(compiled.error()));
  return SerializedCompile{std::move(compiled->bytes), compiled->compile_ns, compiled->serialize_ns};
}

Result<std::vector<std::uint8_t>> bytes_of(Result<SerializedCompile> compiled) {
  if (!compiled) return Unexpected(std::move(compiled.error()));
  return std::move(compiled->bytes);
}

}  // namespace

Result<SerializedCompile> compile_ebnf_serialized_profiled_with_end_tokens(std::string_view source,
                                                                           const Vocab& vocab,
                                                                           std::span<const std::uint32_t> end_tokens,
                                                                           bool vocab_partition) {
  return compile_serialized(source, vocab, end_tokens, vocab_partition, &compiler::parse_ebnf_to_named, false);
}

Result<SerializedCompile> compile_qlor_serialized_profiled_with_end_tokens(std::string_view source,
                                                                           const Vocab& vocab,
                                                                           std::span<const std::uint32_t> end_tokens,
                                                                           bool vocab_partition) {
  return compile_serialized(source, vocab, end_tokens, vocab_partition, &compiler::parse_qlor_to_named, false);
}

Result<SerializedCompile> compile_lark_serialized_profiled_with_end_tokens(std::string_view source,
                                                                           const Vocab& vocab,
                                                                           std::span<const std::uint32_t> end_tokens,
                                                                           bool vocab_partition) {
  return compile_serialized(source, vocab, end_tokens, vocab_partition, &compiler::parse_lark_to_named, false);
}

Result<SerializedCompile> compile_json_schema_serialized_profiled_with_end_tokens(
    std::string_view schema, const Vocab& vocab, std::span<const std::uint32_t> end_tokens, bool vocab_partition) {
  return compile_serialized(schema, vocab, end_tokens, vocab_partition,
                            &compiler::parse_json_schema_to_named_dynamic, true);
}

Result<std::vector<std::uint8_t>> compile_ebnf_serialized_with_end_tokens(std::string_view source, const Vocab& vocab,
                                                                          std::span<const std::uint32_t> end_tokens) {
  return bytes_of(compile_ebnf_serialized_profiled_with_end_tokens(source, vocab, end_tokens, false));
}

Result<std::vector<std::uint8_t>> compile_qlor_serialized_with_end_tokens(std::string_view source, const Vocab& vocab,
                                                                          std::span<const std::uint32_t> end_tokens) {
  return bytes_of(compile_qlor_serialized_profiled_with_end_tokens(source, vocab, end_tokens, false));
}

Result<std::vector<std::uint8_t>> compile_lark_serialized_with_end_tokens(std::string_view source, const Vocab& vocab,
                                                                          std::span<const std::uint32_t> end_tokens) {
  return bytes_of(compile_lark_serialized_profiled_with_end_tokens(source, vocab, end_tokens, false));
}

Result<std::vector<std::uint8_t>> compile_json_schema_serialized_with_end_tokens(
    std::string_view schema, const Vocab& vocab, std::span<const std::uint32_t> end_tokens) {
  return bytes_of(compile_json_schema_serialized_profiled_with_end_tokens(schema, vocab, end_tokens, false));
}

Result<std::shared_ptr<const runtime::Constraint>> compile_grammar_def_json(std::string_view json,
                                                                           const Vocab& vocab) {
  Expected<grammar::GrammarDef, std::string> definition = grammar::grammar_def_from_json(json);
  if (!definition) return Unexpected(Error::grammar_parse("invalid GrammarDef JSON: " + definition.error()));
  // This road is the static compile alone: its literal bound holds here as on
  // the static roads of the text front ends, before a state per byte is built.
  if (std::optional<Error> refused = static_literal_bound_refusal(
          grammar::long_literal_bytes(*definition, kStaticLongLiteralBytes),
          ApiSettings::read().static_max_literal_bytes, "")) {
    return Unexpected(std::move(*refused));
  }
  memory::rearm_reserve();
  return catch_internal_invariant([&]() -> Result<std::shared_ptr<const runtime::Constraint>> {
    auto job = [&] {
      return compiler::compile_owned_with_table_construction(std::move(*definition), vocab,
                                                             glr::GlrTableConstruction::ExperimentalCoreMerged);
    };
    runtime::Constraint compiled =
        compiler::ti_parallel_whole_compile() ? compiler::run_on_pool(compiler::TI_CERTIFICATION_POOL, job) : job();
    return std::make_shared<const runtime::Constraint>(std::move(compiled));
  });
}

Expected<std::shared_ptr<const runtime::Constraint>, std::string> compose_compiled_subgrammars(
    const runtime::Constraint& parent,
    const std::vector<std::pair<std::string, std::shared_ptr<const runtime::Constraint>>>& children,
    const Vocab& vocab) {
  runtime::Constraint copy = parent;
  if (std::optional<std::string> refused = runtime::load::bind_vocab_exact(copy, vocab)) return Unexpected(std::move(*refused));
  // Components that keep their LR tables join as native copies.
  if (std::optional<runtime::Constraint> native = native_copy(copy)) copy = std::move(*native);
  ChildList joined(children);
  for (auto& [name, child] : joined) {
    if (std::optional<runtime::Constraint> native = native_copy(*child)) {
      child = std::make_shared<const runtime::Constraint>(std::move(*native));
    }
  }
  Result<runtime::Constraint> composed =
      catch_internal_invariant([&] { return compose_compiled_subgrammars_shared(std::move(copy), joined, vocab); });
  if (!composed) return Unexpected(composed.error().display());
  return std::make_shared<const runtime::Constraint>(std::move(*composed));
}

Result<std::string> dump_json_schema_grammar_qlor(std::string_view schema_json) {
  const auto refused = [](json_schema::ImportError error) { return Error::grammar_parse(std::move(error.message)); };
  auto document = json_schema::read_json_schema_text(schema_json);
  if (!document) return Unexpected(refused(std::move(document).error()));
  auto named = json_schema::json_schema_document_to_named(**document);
  if (!named) return Unexpected(refused(std::move(named).error()));
  grammar::NamedGrammar factored = grammar::factor_named_grammar(std::move(*named));
  if (std::optional<json_schema::ImportError> failure = json_schema::prepare_json_schema_named_for_dump(factored)) {
    return Unexpected(refused(std::move(*failure)));
  }
  return grammar::to_qlor(factored);
}

Expected<std::array<std::uint64_t, 11>, std::string> auto_json_schema_shape_counts(std::string_view text) {
  return json_schema::auto_shape_counts(text);
}

}  // namespace quenlor::tooling
