// The dynamic import roads: adapters, the end-token start rule, the
// start-alternative split and the per-alternative compile.
#include "compiler/import/source_import.h"

#include <chrono>
#include <memory>
#include <set>

#include <oneapi/tbb/parallel_invoke.h>

#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/pool.h"
#include "compiler/switches.h"
#include "compiler/vocab_partition/vocab_partition_compile.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/artifact/slices/slice_leftovers.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/grammar/ebnf.h"
#include "quenlor/grammar/expr_nfa.h"
#include "quenlor/grammar/factoring.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/grammar/right_linear.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/json_schema/json_schema.h"
#include "runtime/constraint/terminal_observation.h"
#include "runtime/dynamic_transfer/transfer_artifact.h"

namespace quenlor::compiler {
namespace {

using grammar::GrammarExpr;
using grammar::NamedGrammar;
using Clock = std::chrono::steady_clock;

constexpr const char* kEndTokenRule = "__quenlor_start_with_end_token";

Result<NamedGrammar> adapt(Expected<NamedGrammar, grammar::Error> parsed) {
  if (!parsed) return Unexpected(Error::grammar_parse(parsed.error().message()));
  return std::move(*parsed);
}

// Presence switch, read at each call.

// The automaton of a rule body that is an expression automaton.
grammar::ExprNFA* body_automaton(GrammarExpr& body) {
  auto* node = body.as<GrammarExpr::ExprNFA>();
  return node == nullptr ? nullptr : &*node->automaton;
}

Result<grammar::GrammarDef> lower_alternative(const NamedGrammar& alternative) {
  auto lowered = grammar::lower(alternative);
  if (!lowered) return Unexpected(Error::grammar_parse(lowered.error().message()));
  return std::move(*lowered);
}

}  // namespace

Error from_import_error(json_schema::ImportError error) {
  return error.kind == json_schema::ImportError::Kind::Compilation ? Error::compilation(std::move(error.message))
                                                                   : Error::grammar_parse(std::move(error.message));
}

Result<NamedGrammar> parse_json_schema_to_named_dynamic(std::string_view source) {
  // Large schema arrays and definition maps load in parallel: on the compile
  // pool, like the rest of the compile.
  auto imported =
      run_with_compile_thread_pool([&] { return json_schema::json_schema_to_named_for_runtime_dynamic(source, false); });
  if (!imported) return Unexpected(from_import_error(std::move(imported).error()));
  return std::move(*imported);
}

std::optional<Error> prepare_json_schema_named(NamedGrammar& grammar) {
  if (auto failure = json_schema::prepare_json_schema_named(grammar)) return from_import_error(std::move(*failure));
  return std::nullopt;
}

Result<NamedGrammar> parse_ebnf_to_named(std::string_view source) {
  return adapt(grammar::parse_ebnf_to_named(source));
}
Result<NamedGrammar> parse_lark_to_named(std::string_view source) {
  return adapt(grammar::parse_lark_to_named(source));
}
Result<NamedGrammar> parse_qlor_to_named(std::string_view source) { return adapt(grammar::from_qlor(source)); }

void append_end_token_choice(NamedGrammar& grammar, std::span<const std::uint32_t> end_tokens) {
  const std::set<std::uint32_t> tokens(end_tokens.begin(), end_tokens.end());
  if (tokens.empty()) return;
  std::set<std::string_view> names;
  for (const grammar::NamedRule& rule : grammar.rules) names.insert(rule.name);
  std::string name = kEndTokenRule;
  for (std::uint64_t counter = 2; names.contains(name); ++counter) {
    name = std::string(kEndTokenRule) + "_" + std::to_string(counter);
  }
  GrammarExpr end_item;
  if (tokens.size() == 1) {
    end_item = GrammarExpr::special_token(*tokens.begin());
  } else {
    std::vector<GrammarExpr> choices;
    for (std::uint32_t token : tokens) choices.push_back(GrammarExpr::special_token(token));
    end_item = GrammarExpr::choice(std::move(choices));
  }
  std::vector<GrammarExpr> body;
  body.push_back(GrammarExpr::ref(grammar.start));
  body.push_back(std::move(end_item));
  grammar.rules.push_back(grammar::NamedRule{name, GrammarExpr::sequence(std::move(body)), false, false});
  grammar.start = std::move(name);
}

Result<NamedAlternatives> dynamic_named_alternatives_from_named(NamedGrammar grammar, TransformFunction transform,
                                                                std::span<const std::uint32_t> end_tokens) {
  const bool profile = profile_dynamic_top();
  auto clock = Clock::now();
  grammar = grammar::factor_named_grammar(std::move(grammar));
  const double factor_ms = profile ? ms_since(clock) : 0;
  clock = Clock::now();
  if (transform != nullptr) {
    if (std::optional<Error> failure = transform(grammar)) return Unexpected(std::move(*failure));
  }
  const double transform_ms = profile ? ms_since(clock) : 0;
  clock = Clock::now();

  std::optional<std::size_t> start_rule;
  for (std::size_t i = 0; i < grammar.rules.size(); ++i) {
    if (!grammar.rules[i].is_terminal && grammar.rules[i].name == grammar.start) {
      start_rule = i;
      break;
    }
  }
  std::vector<GrammarExpr> start_alternatives;
  if (start_rule) {
    const auto* choice = grammar.rules[*start_rule].expr.as<GrammarExpr::Choice>();
    if (choice != nullptr && choice->items.size() >= 2) start_alternatives = choice->items;
  }
  bool has_region = false;
  for (grammar::NamedRule& rule : grammar.rules) {
    const grammar::ExprNFA* automaton = rule.is_terminal ? nullptr : body_automaton(rule.expr);
    if (automaton != nullptr && automaton->emit_without_determinization && !automaton->direct_regular) {
      has_region = true;
      break;
    }
  }

  NamedAlternatives alternatives;
  if (!start_alternatives.empty() && has_region) {
    for (GrammarExpr& alternative : start_alternatives) {
      NamedGrammar copy = grammar;
      const auto* ref = alternative.as<GrammarExpr::Ref>();
      const std::optional<std::string> target = ref ? std::optional<std::string>(ref->name) : std::nullopt;
      copy.rules[*start_rule].expr = std::move(alternative);
      if (target) {
        for (grammar::NamedRule& rule : copy.rules) {
          if (rule.is_terminal || rule.name != *target) continue;
          if (grammar::ExprNFA* automaton = body_automaton(rule.expr);
              automaton != nullptr && automaton->emit_without_determinization) {
            automaton->direct_regular = true;
            copy.start = rule.name;
          }
          break;
        }
      }
      grammar::retain_reachable_rules(copy);
      append_end_token_choice(copy, end_tokens);
      alternatives.push_back(std::move(copy));
    }
    if (profile) {
      diag::line("[quenlor/profile][dynamic_alternatives_top] factor_ms=%.3f transform_ms=%.3f "
                                     "extract_ms=%.3f alternatives=%zu embedded_region=true",
                                     factor_ms, transform_ms, ms_since(clock), alternatives.size());
    }
    return alternatives;
  }
  append_end_token_choice(grammar, end_tokens);
  alternatives.push_back(std::move(grammar));
  if (profile) {
    diag::line("[quenlor/profile][dynamic_alternatives_top] factor_ms=%.3f transform_ms=%.3f "
                                   "extract_ms=%.3f alternatives=1 embedded_region=false",
                                   factor_ms, transform_ms, ms_since(clock));
  }
  return alternatives;
}

Result<NamedAlternatives> dynamic_named_alternatives(std::string_view source, ParseFunction parse,
                                                     TransformFunction transform,
                                                     std::span<const std::uint32_t> end_tokens) {
  const bool profile = profile_dynamic_top();
  auto clock = Clock::now();
  Result<NamedGrammar> parsed = parse(source);
  if (!parsed) return Unexpected(std::move(parsed.error()));
  const double parse_ms = profile ? ms_since(clock) : 0;
  clock = Clock::now();
  Result<NamedAlternatives> alternatives =
      dynamic_named_alternatives_from_named(std::move(*parsed), transform, end_tokens);
  if (!alternatives) return alternatives;
  if (profile) {
    diag::line("[quenlor/profile][dynamic_import_top] parse_named_ms=%.3f alternatives_ms=%.3f",
                                   parse_ms, ms_since(clock));
  }
  return alternatives;
}

namespace {

// Lowers and compiles every alternative in order and joins them.
Result<runtime::DynamicConstraint> compile_alternatives(NamedAlternatives alternatives, const vocab::Vocab& vocab,
                                                        glr::GlrTableConstruction construction,
                                                        runtime::DynamicParserBackend backend, double& lower_ms,
                                                        double& compile_ms, bool profile) {
  std::vector<runtime::DynamicConstraint> compiled;
  for (const NamedGrammar& alternative : alternatives) {
    auto clock = Clock::now();
    Result<grammar::GrammarDef> lowered = lower_alternative(alternative);
    if (!lowered) return Unexpected(std::move(lowered.error()));
    if (profile) lower_ms += ms_since(clock);
    clock = Clock::now();
    Result<runtime::DynamicConstraint> one = catch_internal_invariant(
        [&] { return compile_dynamic_owned_impl(std::move(*lowered), vocab, construction, true, backend); });
    if (!one) return Unexpected(std::move(one.error()));
    if (profile) compile_ms += ms_since(clock);
    compiled.push_back(std::move(*one));
  }
  return runtime::DynamicConstraint::from_alternatives(std::move(compiled));
}

}  // namespace

Result<runtime::DynamicConstraint> compile_dynamic_from_source(std::string_view source, const vocab::Vocab& vocab,
                                                               glr::GlrTableConstruction construction,
                                                               ParseFunction parse, TransformFunction transform,
                                                               std::span<const std::uint32_t> end_tokens) {
  const runtime::DynamicParserBackend backend = runtime::ordinary_dynamic();
  const bool profile = profile_dynamic_top();
  const auto total = Clock::now();
  Result<NamedAlternatives> alternatives = dynamic_named_alternatives(source, parse, transform, end_tokens);
  if (!alternatives) return Unexpected(std::move(alternatives.error()));
  const double import_ms = profile ? ms_since(total) : 0;
  double lower_ms = 0;
  double compile_ms = 0;
  const auto wrap_clock = Clock::now();
  Result<runtime::DynamicConstraint> joined =
      compile_alternatives(std::move(*alternatives), vocab, construction, backend, lower_ms, compile_ms, profile);
  if (!joined) return joined;
  const double wrap_ms = profile ? std::max(0.0, ms_since(wrap_clock) - lower_ms - compile_ms) : 0;
  if (profile) {
    diag::line("[quenlor/profile][dynamic_top] import_ms=%.3f ast_lower_ms=%.3f compile_ms=%.3f "
                                   "wrap_ms=%.3f total_ms=%.3f",
                                   import_ms, lower_ms, compile_ms, wrap_ms, ms_since(total));
  }
  return joined;
}

namespace {

std::uint64_t saturating_ns(Clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The master provers of a tokenizer with residual coordinates, beside its
// terminal observation classes; true when the classes were built here.
bool prepare_residual_master_provers(runtime::Constraint& primary, const vocab::Vocab& vocab,
                                     const runtime::DynamicRebuildSettings& rebuild) {
  const auto start = Clock::now();
  const auto safe = runtime::compile_safe_slice();
  const auto whitespace = runtime::compile_whitespace_slice();
  const runtime::artifact::OrderedVocabTrieArtifacts artifacts =
      runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab).first;
  const base::U8Set safe_bytes = runtime::artifact::llg_safe_slice_token_bytes_for_artifacts(artifacts);
  const std::uint16_t max_safe_chars = runtime::artifact::llg_master_max_safe_chars_for_artifacts(artifacts);
  const bool build_classes = primary.dynamic_tables.dynamic_mask_vocab.terminal_observation_classes().empty() &&
                             runtime::dynamic_terminal_observation_classes_enabled(false, rebuild);
  const std::uint32_t states = primary.tokenizer->num_states();

  // The provers work on the vocabulary taken out; the classes read only the
  // constraint's grammar and tokenizer.
  runtime::artifact::DynamicMaskVocab mask_vocab = std::move(primary.dynamic_tables.dynamic_mask_vocab);
  primary.dynamic_tables.dynamic_mask_vocab = runtime::artifact::DynamicMaskVocab();
  std::optional<runtime::artifact::ResidualMasterProverCounts> counts;
  const runtime::artifact::PreparedMasterProverOptions prover_options =
      runtime::artifact::PreparedMasterProverOptions::from_env();
  double prover_ms = 0;
  std::optional<runtime::artifact::DynamicMaskVocab::TerminalObservationClasses> classes;
  run_with_compile_thread_pool([&] {
    fork_safe::parallel_invoke(
        [&] {
          const auto proving = Clock::now();
          counts = mask_vocab.prepare_master_provers_from_residual_coordinates(
              *primary.tokenizer, states, *safe, *whitespace, safe_bytes, max_safe_chars, prover_options);
          prover_ms = ms_since(proving);
        },
        [&] {
          if (build_classes) classes = runtime::build_dynamic_terminal_observation_classes(primary, rebuild);
        });
  });
  if (classes) mask_vocab.set_terminal_observation_classes(std::move(*classes));
  primary.dynamic_tables.dynamic_mask_vocab = std::move(mask_vocab);
  if (profile_direct_residual_master_provers()) {
    if (counts) {
      diag::line("[quenlor/profile][direct_residual_master_provers] entries=%llu product_pairs=%llu edges=%llu "
                 "max_safe_chars=%u elapsed_ms=%.3f",
                 static_cast<unsigned long long>(counts->entries),
                 static_cast<unsigned long long>(counts->product_pairs),
                 static_cast<unsigned long long>(counts->edges), static_cast<unsigned>(max_safe_chars), prover_ms);
    } else {
      diag::line("[quenlor/profile][direct_residual_master_provers] unavailable elapsed_ms=%.3f", ms_since(start));
    }
  }
  return build_classes;
}

// The parts of the dynamic-mask vocabulary the artifact carries, on the
// primary constraint of a compiled alternative.
void prepare_artifact_parts(runtime::DynamicConstraint& compiled, const vocab::Vocab& vocab) {
  runtime::Constraint& primary = compiled.constraint_mut(0);
  const runtime::DynamicRebuildSettings rebuild = runtime::DynamicRebuildSettings::read();
  bool classes_built = false;
  if (master_provers_for_artifact() && primary.tokenizer->terminal_residual_coordinates() != nullptr) {
    classes_built = prepare_residual_master_provers(primary, vocab, rebuild);
  }
  runtime::artifact::DynamicMaskVocab& mask_vocab = primary.dynamic_tables.dynamic_mask_vocab;
  if (!classes_built && mask_vocab.terminal_observation_classes().empty() &&
      runtime::dynamic_terminal_observation_classes_enabled(mask_vocab.grammar_quotiented(), rebuild)) {
    mask_vocab.set_terminal_observation_classes(runtime::build_dynamic_terminal_observation_classes(primary, rebuild));
  }
  // The saved form carries the residual runtimes' mask-time tokenizer.
  primary.prepare_dynamic_virtual_residual_mask_projections_for_artifact();
}

}  // namespace

Result<SerializedCompile> compile_dynamic_serialized_from_source_profiled(
    std::string_view source, const vocab::Vocab& vocab, glr::GlrTableConstruction construction, ParseFunction parse,
    TransformFunction transform, std::span<const std::uint32_t> end_tokens, bool vocab_partition) {
  const runtime::DynamicParserBackend backend = runtime::ordinary_dynamic();
  const auto call_start = Clock::now();
  const bool profile = profile_compile_summary() || profile_compile_top();
  Result<NamedAlternatives> alternatives = dynamic_named_alternatives(source, parse, transform, end_tokens);
  if (!alternatives) return Unexpected(std::move(alternatives.error()));
  const double import_ms = profile ? ms_since(call_start) : 0;
  const auto loop_start = Clock::now();
  double lower_ms = 0;

  std::vector<runtime::DynamicConstraint> compiled;
  compiled.reserve(alternatives->size());
  for (const NamedGrammar& alternative : *alternatives) {
    const auto lower_start = Clock::now();
    Result<grammar::GrammarDef> lowered = lower_alternative(alternative);
    if (!lowered) return Unexpected(std::move(lowered.error()));
    if (profile) lower_ms += ms_since(lower_start);
    Result<runtime::DynamicConstraint> one = catch_internal_invariant([&]() -> Result<runtime::DynamicConstraint> {
      Result<runtime::DynamicConstraint> built =
          vocab_partition ? compile_dynamic_owned_with_vocab_partition_impl(
                                std::move(*lowered), vocab, construction, PartitionCompileMode::Artifact, std::nullopt)
                          : compile_dynamic_owned_impl(std::move(*lowered), vocab, construction, false, backend);
      if (built) prepare_artifact_parts(*built, vocab);
      return built;
    });
    if (!one) return Unexpected(std::move(one.error()));
    compiled.push_back(std::move(*one));
  }
  const double loop_ms = profile ? ms_since(loop_start) : 0;
  const std::uint64_t compile_ns = saturating_ns(Clock::now() - call_start);

  const auto serialize_start = Clock::now();
  Result<std::vector<std::uint8_t>> bytes = catch_internal_invariant([&] {
    return runtime::dynamic_transfer::into_saved(runtime::DynamicConstraint::from_alternatives(std::move(compiled)));
  });
  if (!bytes) return Unexpected(std::move(bytes.error()));
  const std::uint64_t serialize_ns = saturating_ns(Clock::now() - serialize_start);
  if (profile) {
    diag::line(
        "[quenlor/profile][dynamic_serialized_source] vocab_partition=%s import_ms=%.3f lower_ms=%.3f "
        "compile_with_lower_ms=%.3f serialize_ms=%.3f bytes=%zu total_ms=%.3f",
        vocab_partition ? "true" : "false", import_ms, lower_ms, loop_ms, static_cast<double>(serialize_ns) / 1e6,
        bytes->size(), ms_since(call_start));
  }
  return SerializedCompile{std::move(*bytes), compile_ns, serialize_ns};
}

void compress_unbound_qlor(grammar::QlorWithExternalSubgrammars& parsed,
                           const std::vector<grammar::ExternalTerminalBinding>& token_bindings) {
  if (parsed.placeholders.empty() && token_bindings.empty()) grammar::compress_front_end_grammar(parsed.grammar);
}

void mark_slots(grammar::QlorWithExternalSubgrammars& parsed,
                const std::set<std::string, std::less<>>& without_sentence,
                const std::set<std::uint32_t>& open_tokens) {
  for (const grammar::ExternalSubgrammarPlaceholder& external : parsed.placeholders) {
    if (without_sentence.contains(external.name)) {
      parsed.grammar.unmatched_special_tokens.insert(external.token_id);
    } else {
      parsed.grammar.kept_special_tokens.insert(external.token_id);
    }
  }
  parsed.grammar.kept_special_tokens.insert(open_tokens.begin(), open_tokens.end());
}

Result<std::uint32_t> first_external_placeholder_token_id(const vocab::Vocab& vocab) {
  if (vocab.size() == 0) return 0u;
  const vocab::TokenId largest = vocab.max_token_id();
  if (largest != 0xFFFFFFFFu) return largest + 1;
  std::uint64_t counter = 0;
  for (vocab::TokenId id : vocab.entries().ids()) {
    if (id != counter) break;
    ++counter;
  }
  if (counter > 0xFFFFFFFFu) {
    return Unexpected(
        Error::compilation("every u32 token ID is occupied; no external-subgrammar placeholder is available"));
  }
  return static_cast<std::uint32_t>(counter);
}

Result<runtime::DynamicConstraint> compile_dynamic_qlor_with_open_subgrammars(
    const vocab::Vocab& vocab, std::string_view source,
    const std::vector<grammar::ExternalTerminalBinding>& token_bindings, runtime::DynamicParserBackend backend,
    const std::set<std::string, std::less<>>& without_sentence) {
  Result<std::uint32_t> first = first_external_placeholder_token_id(vocab);
  if (!first) return Unexpected(std::move(first.error()));
  auto parsed = grammar::from_qlor_with_bindings_and_external_subgrammars(source, *first, {}, token_bindings);
  if (!parsed) return Unexpected(Error::grammar_parse(parsed.error().message()));
  compress_unbound_qlor(*parsed, token_bindings);
  mark_slots(*parsed, without_sentence, {});
  Result<NamedAlternatives> alternatives =
      dynamic_named_alternatives_from_named(std::move(parsed->grammar), nullptr, {});
  if (!alternatives) return Unexpected(std::move(alternatives.error()));
  double lower_ms = 0;
  double compile_ms = 0;
  Result<runtime::DynamicConstraint> joined =
      compile_alternatives(std::move(*alternatives), vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                           backend, lower_ms, compile_ms, false);
  if (!joined) return joined;
  std::vector<std::pair<std::uint32_t, std::string>> late;
  for (const grammar::ExternalSubgrammarPlaceholder& placeholder : parsed->placeholders) {
    late.emplace_back(placeholder.token_id, placeholder.name);
  }
  if (std::optional<Error> failure = joined->attach_late_grammar_placeholders(late)) {
    return Unexpected(std::move(*failure));
  }
  return joined;
}

}  // namespace quenlor::compiler
