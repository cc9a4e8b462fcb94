// `Grammar::compile_with`: the road choice, the dynamic road and the
// specification road; and `compile_shared`, its result shared.
#include <absl/strings/str_cat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "compiler/boundary/candidates/summary.h"
#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/dynamic_compile/table_handover.h"
#include "compiler/import/partition_import.h"
#include "compiler/import/source_import.h"
#include "compiler/switches.h"
#include "composition.h"
#include "quenlor/allocator.h"
#include "quenlor/constraint.h"
#include "quenlor/grammar.h"
#include "quenlor/grammar/factoring.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/grammar/token_id_limit.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/unlinked.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/parser_backend/switches.h"
#include "runtime/save/composition_metadata.h"
#include "runtime/save/constraint_save.h"
#include "switches.h"
#include "quenlor/grammar/literal_bytes.h"

namespace quenlor {
namespace {

// The static engine's token masks address words with 16 bits: body token
// ids from 65,536 * 32 on cannot be set in them.
constexpr TokenId kStaticMaxTokenId = 65536u * 32 - 1;

std::optional<Error> token_ids_over_limit(const Vocab& vocab, std::span<const TokenId> end_tokens) {
  // The entry ids ascend, so the largest alone decides (and names the same
  // id): a warm compile would otherwise scan the whole vocabulary.
  const std::span<const TokenId> ids = vocab.entries().ids();
  if (std::optional<std::string> over = grammar::request_token_ids_over_limit(
          ids.empty() ? ids : ids.last(1), vocab.exact_only_token_ids(), end_tokens)) {
    return Error::resource_limit(std::move(*over), {grammar::kVocabMaxTokenIdVariable});
  }
  return std::nullopt;
}

// A refusal by a resource limit whose variables are all unset: the default
// bounds, not ones the caller chose.
bool refused_at_a_default_limit(const Error& error) {
  if (!error.is_resource_limit()) return false;
  const SetVariables set = SetVariables::read();
  return std::none_of(error.limit_variables().begin(), error.limit_variables().end(),
                      [&](const std::string& name) { return set.contains(name); });
}

// The static roads and BALANCED build a tokenizer state per literal byte,
// each with a full row in their tables (about 4 KiB per byte in all): long
// literals and pattern chains past the bound are refused before any is built. A
// literal holds no more bytes than its source text, so a shorter text is
// never parsed here.
std::optional<Error> long_literals_over_static_limit(const Grammar& grammar, const Vocab& vocab) {
  const std::uint64_t limit = ApiSettings::read().static_max_literal_bytes;
  if (grammar.source().size() <= limit) return std::nullopt;
  Result<grammar::NamedGrammar> named = grammar.resolve_dynamic_source(vocab, false);
  // A source that does not parse is reported by the road itself.
  if (!named) return std::nullopt;
  return static_literal_bound_refusal(grammar::long_literal_bytes(*named, kStaticLongLiteralBytes), limit,
                                      "; FAST_BUILD compiles them");
}

}  // namespace

std::optional<Error> static_literal_bound_refusal(std::uint64_t bytes, std::uint64_t limit, std::string_view advice) {
  if (bytes <= limit) return std::nullopt;
  std::string message = absl::StrCat("the grammar's literals and patterns of ", kStaticLongLiteralBytes,
                                     " bytes or more hold ", bytes, " bytes, above the static engine's limit ", limit,
                                     " (QUENLOR_STATIC_MAX_LITERAL_BYTES)");
  message.append(advice);
  return Error::resource_limit(std::move(message), {"QUENLOR_STATIC_MAX_LITERAL_BYTES"});
}

namespace {

// Template-parser constraints on the dynamic engine; below, beside the
// dynamic road. `union_declined`: the alternatives compiled, but joining
// them was refused.
Result<runtime::Constraint> compile_bounded_template_road(const Grammar& grammar, const Vocab& vocab,
                                                          const BuildOptions& options, bool& union_declined);

// A template parser its own save would refuse is refused here, so that no
// compile hands out a constraint that cannot be saved. FAST_BUILD's road
// keeps no template parser unless the dynamic engine is asked for one, and
// only then is it no way out.
const char* load_budget_advice(const BuildOptions& options) {
  const bool fast_build_saves = options.optimization != Optimization::FastBuild &&
                                runtime::ordinary_dynamic() == runtime::DynamicParserBackend::Ordinary;
  return fast_build_saves ? "; compile with Optimization.FAST_BUILD" : "";
}

std::optional<Error> template_parser_over_load_budget(const runtime::Constraint& constraint,
                                                      const BuildOptions& options) {
  return runtime::save::template_parser_save_refusal(constraint, load_budget_advice(options));
}

// A refusal by the template parser's load budget (on the bound road, raised
// by the unlinked compile or the link).
bool refused_at_template_artifact_budget(const Error& error) {
  return std::any_of(error.limit_variables().begin(), error.limit_variables().end(), [](const std::string& name) {
    return name == runtime::parser_backend::kTemplateArtifactMaxStatesVariable ||
           name == runtime::parser_backend::kTemplateArtifactMaxEdgesVariable;
  });
}

// A resource limit's message with `advice` at its end.
Error with_advice(const Error& error, std::string_view advice) {
  const std::string_view prefix = "resource limit exceeded: ";
  std::string message = error.message();
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  message.append(advice);
  return Error::resource_limit(std::move(message), error.limit_variables());
}

// The load budget's refusal raised while the root's parser was prepared,
// before finish_root could check it, ends as finish_root's would.
Error with_load_budget_advice(Error error, const BuildOptions& options) {
  if (!refused_at_template_artifact_budget(error) || error.message().find("FAST_BUILD") != std::string::npos) {
    return error;
  }
  return with_advice(error, load_budget_advice(options));
}

// The options that concern the finished root: no open grammar slot may
// remain, its template parser must fit a load, then the boundary trigger
// and the end tokens.
Result<runtime::Constraint> finish_root(runtime::Constraint constraint, const BuildOptions& options) {
  if (!constraint.composition.late_grammar_slots.empty()) {
    return Unexpected(Error::compilation("external grammar " + debug_quote(constraint.composition.late_grammar_slots.front().name) +
                                         " is still unbound"));
  }
  if (std::optional<Error> over = template_parser_over_load_budget(constraint, options)) {
    return Unexpected(std::move(*over));
  }
  if (std::optional<Error> failure = apply_final_boundary_trigger(constraint, options.boundary_trigger)) {
    return Unexpected(std::move(*failure));
  }
  return runtime::Constraint::with_end_tokens(std::move(constraint), options.end_tokens);
}

// AUTO's answer to a static road's resource-limit refusal.
template <class DynamicRoad>
Result<runtime::Constraint> auto_after_static_refusal(Result<runtime::Constraint> compiled, DynamicRoad dynamic_road) {
  // AUTO serves a grammar past the static engine's default limits on
  // FAST_BUILD's road, whose masks it gives; a limit the caller set, or a
  // refusal of that road too, stands. A limit the caller set names the road
  // that compiles the grammar, when it does.
  const bool caller_limit = !refused_at_a_default_limit(compiled.error());
  if (caller_limit && compiled.error().message().find("FAST_BUILD") != std::string::npos) return compiled;
  memory::rearm_reserve();
  Result<runtime::Constraint> dynamic = catch_internal_invariant(dynamic_road);
  if (!dynamic) return compiled;
  if (!caller_limit) return dynamic;
  return Unexpected(with_advice(compiled.error(), "; compile with Optimization.FAST_BUILD"));
}

// Encoding residual runtimes, or large kept parser templates, is a save's
// largest cost: such constraints are serialized once, here, and later saves
// copy the bytes. The end tokens live in the root wrapper, outside the
// cached body. Any failure to encode leaves no cache: the compile itself
// succeeded, and a save encodes again and reports the failure to the caller
// who asked for it.
void cache_large_body_for_save(runtime::Constraint& constraint) {
  const bool residual = constraint.tokenizer != nullptr && !constraint.tokenizer->virtual_residuals().empty();
  if (!residual && !runtime::save::composition_templates_warrant_save_cache(constraint)) return;
  if (retains_dynamic_component(constraint)) return;
  try {
    runtime::save::cache_serialized_artifact_for_save(constraint);
  } catch (const std::exception&) {
  }
}

// FAST_BUILD's road. `handed_table`: the GLR table of AUTO's refused static
// attempt, which the dynamic core takes when it is this road's table too.
Result<runtime::Constraint> compile_dynamic_road(const Grammar& g, const Vocab& vocab, const BuildOptions& options,
                                                 std::shared_ptr<const compiler::HandedGlrTable> handed_table) {
  const bool profile = compiler::profile_compile_summary();
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto lap = [last = started]() mutable {
    const auto now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - last).count();
    last = now;
    return ms;
  };
  Result<grammar::NamedGrammar> named = g.resolve_dynamic_source(vocab, false);
  if (!named) return Unexpected(std::move(named.error()));
  const double source_ms = lap();
  grammar::NamedGrammar factored = grammar::factor_named_grammar(std::move(*named));
  const bool json_schema = g.kind() == GrammarSourceKind::JsonSchema;
  if (json_schema) {
    if (std::optional<Error> failure = compiler::prepare_json_schema_named(factored)) {
      return Unexpected(std::move(*failure));
    }
  }
  const double factor_ms = lap();
  auto lowered = grammar::lower(factored);
  if (!lowered) return Unexpected(Error::grammar_parse(lowered.error().message()));
  const double lower_ms = lap();
  // Schema grammars take LALR tables; every other source the merged cores.
  const glr::GlrTableConstruction construction =
      json_schema ? glr::GlrTableConstruction::Lalr : glr::GlrTableConstruction::ExperimentalCoreMerged;
  // Only FAST_BUILD itself keeps lexer DFAs across compiles: AUTO and
  // BALANCED come here for the odd grammar their own roads refuse.
  const bool kept_lexer_dfas = options.optimization == Optimization::FastBuild;
  Result<runtime::DynamicConstraint> compiled = memory::naming_allocation_stage("the dynamic compile", [&] {
    return compiler::compile_dynamic_owned_impl(std::move(*lowered), vocab, construction, true,
                                                runtime::ordinary_dynamic(), true, kept_lexer_dfas, false,
                                                std::move(handed_table));
  });
  if (!compiled) return Unexpected(std::move(compiled.error()));
  const double core_ms = lap();
  // One alternative is taken over rather than copied: its tables are as
  // large as the grammar.
  runtime::Constraint constraint =
      compiled->size() == 1 ? std::move(*compiled).into_constraint() : compiled->primary();
  if (constraint.composition.late_bind_vocab.get() == nullptr) {
    constraint.composition.late_bind_vocab.get_or_init([&] { return vocab; });
  }
  Result<runtime::Constraint> finished = finish_root(std::move(constraint), options);
  if (profile) {
    const double finish_ms = lap();
    diag::line("[quenlor/profile][dynamic_road] source_ms=%.3f factor_ms=%.3f lower_ms=%.3f core_ms=%.3f "
               "finish_ms=%.3f total_ms=%.3f",
               source_ms, factor_ms, lower_ms, core_ms, finish_ms,
               std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  return finished;
}

}  // namespace

Result<runtime::Constraint> Grammar::compile_with(const Vocab& vocab, BuildOptions options) const {
  if (std::optional<Error> over = token_ids_over_limit(vocab, options.end_tokens)) return Unexpected(std::move(*over));
  const bool bound = !bindings_.empty();
  if (options.optimization == Optimization::FastBuild) {
    // Deep compile code raises broken invariants and exceeded limits; the
    // entry hands them back as errors.
    memory::rearm_reserve();
    return catch_internal_invariant([&] { return compile_dynamic_road(*this, vocab, options, nullptr); });
  }
  if (options.optimization == Optimization::Balanced && !bound) {
    memory::rearm_reserve();
    return catch_internal_invariant([&]() -> Result<runtime::Constraint> {
      if (std::optional<Error> over = long_literals_over_static_limit(*this, vocab)) return Unexpected(std::move(*over));
      bool union_declined = false;
      Result<runtime::Constraint> compiled = catch_internal_invariant(
          [&] { return compile_bounded_template_road(*this, vocab, options, union_declined); });
      if (!compiled) compiled = Unexpected(with_load_budget_advice(std::move(compiled.error()), options));
      if (compiled || !union_declined) return compiled;
      // A union the linker cannot join is served by FAST_BUILD's road,
      // whose masks it was to give.
      memory::rearm_reserve();
      return compile_dynamic_road(*this, vocab, options, nullptr);
    });
  }
  if (bound) {
    // Compiled unlinked with fresh options; the link applies the caller's.
    memory::rearm_reserve();
    Result<runtime::Constraint> linked = catch_internal_invariant([&]() -> Result<runtime::Constraint> {
      Result<UnlinkedConstraint> unlinked = compile_unlinked_with(vocab, BuildOptions{});
      if (!unlinked) return Unexpected(std::move(unlinked.error()));
      return unlinked->link_with(options);
    });
    // A template parser past its load budget is AUTO's to serve on
    // FAST_BUILD's road; the bound road's other refusals stand.
    if (linked || options.optimization != Optimization::Auto || !refused_at_template_artifact_budget(linked.error())) {
      return linked;
    }
    return auto_after_static_refusal(std::move(linked), [&] { return compile_dynamic_road(*this, vocab, options, nullptr); });
  }
  // AUTO's second try may take the GLR table its static attempt built.
  std::optional<compiler::GlrTableHandover> handover;
  if (options.optimization == Optimization::Auto) handover.emplace();
  // Deep compile code raises broken invariants and exceeded limits; the
  // entry hands them back as errors.
  Result<runtime::Constraint> compiled = catch_internal_invariant([&]() -> Result<runtime::Constraint> {
    if (std::optional<Error> over = long_literals_over_static_limit(*this, vocab)) return Unexpected(std::move(*over));
    return compile_specification_road(vocab, options);
  });
  if (compiled || options.optimization != Optimization::Auto || !compiled.error().is_resource_limit()) {
    return compiled;
  }
  std::shared_ptr<const compiler::HandedGlrTable> handed = handover->take();
  handover.reset();
  return auto_after_static_refusal(std::move(compiled), [&] {
    return compile_dynamic_road(*this, vocab, options, std::move(handed));
  });
}

Result<std::shared_ptr<const runtime::Constraint>> compile_shared(const Grammar& grammar, const Vocab& vocab,
                                                                  BuildOptions options) {
  allocator::ResidentGrowthScope resident;
  // A stage not named further in is the compile's.
  Result<runtime::Constraint> compiled =
      memory::naming_allocation_stage("the compile", [&] { return grammar.compile_with(vocab, std::move(options)); });
  if (!compiled) return Unexpected(std::move(compiled.error()));
  auto owned = std::make_unique<const runtime::Constraint>(std::move(*compiled));
  const auto prime_start = std::chrono::steady_clock::now();
  memory::naming_allocation_stage("the first mask", [&] { runtime::dynamic_mask::prime_dynamic_start_mask(*owned); });
  if (compiler::profile_compile_summary()) {
    diag::line("[quenlor/profile][compile_shared] prime_ms=%.3f",
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - prime_start).count());
  }
  return allocator::share_releasing(std::move(owned), resident.close());
}

Result<runtime::Constraint> Grammar::compile_specification_road(const Vocab& vocab, const BuildOptions& options) const {
  if (vocab.size() != 0 && vocab.max_token_id() > kStaticMaxTokenId) {
    return Unexpected(Error::compilation("vocabulary token ID " + std::to_string(vocab.max_token_id()) +
                                         " exceeds the static engine's largest token ID " +
                                         std::to_string(kStaticMaxTokenId) +
                                         "; compile with Optimization.FAST_BUILD or BALANCED"));
  }
  Result<ConstraintSpecBuilder> builder = ConstraintSpec::builder(Grammar(kind_, source_), vocab);
  if (!builder) return Unexpected(std::move(builder.error()));
  Result<ConstraintSpec> spec = std::move(*builder).build();
  if (!spec) return Unexpected(std::move(spec.error()));
  if (!spec->unbound_grammars().empty()) {
    return Unexpected(Error::compilation("external grammar " + debug_quote(spec->unbound_grammars().front()) +
                                         " is unbound; compile_unlinked() if a reusable pre-link artifact is "
                                         "intended"));
  }
  Result<std::unique_ptr<runtime::Constraint>> compiled = spec->compile_boxed();
  if (!compiled) return Unexpected(with_load_budget_advice(std::move(compiled.error()), options));
  runtime::Constraint& constraint = **compiled;
  // What can cross out of this constraint, kept for the compositions it
  // may join.
  compiler::boundary_candidates::persist_boundary_candidate_summary(constraint, vocab);
  // The compile's finalisation installs the template parser; this finds it
  // and keeps it.
  if (std::optional<Error> failure = constraint.install_template_parser_from_compile()) {
    return Unexpected(std::move(*failure));
  }
  Result<runtime::Constraint> finished = finish_root(std::move(constraint), options);
  if (finished) cache_large_body_for_save(*finished);
  return finished;
}

namespace {

Result<runtime::Constraint> compile_bounded_template_road(const Grammar& grammar, const Vocab& vocab,
                                                          const BuildOptions& options, bool& union_declined) {
  Result<runtime::DynamicConstraint> compiled = Unexpected(Error::compilation(""));
  const auto grammar_text = [&](compiler::ParseFunction parse) {
    return compiler::compile_bounded_template_from_source(
        grammar.source(), vocab, glr::GlrTableConstruction::ExperimentalCoreMerged, parse, nullptr);
  };
  switch (grammar.kind()) {
    case GrammarSourceKind::Ebnf:
      compiled = grammar_text(compiler::parse_ebnf_to_named);
      break;
    case GrammarSourceKind::Lark:
      compiled = grammar_text(compiler::parse_lark_to_named);
      break;
    case GrammarSourceKind::Qlor:
      compiled = grammar_text(compiler::parse_qlor_to_named);
      break;
    case GrammarSourceKind::JsonSchema:
      compiled = compiler::compile_bounded_template_from_source(
          grammar.source(), vocab, glr::GlrTableConstruction::Lalr,
          compiler::parse_json_schema_to_named_dynamic_vocab_partition, compiler::prepare_json_schema_named);
      break;
  }
  if (!compiled) return Unexpected(std::move(compiled.error()));
  if (compiled->size() == 1) return finish_root(std::move(*compiled).into_constraint(), options);
  // Several start alternatives are joined under a generated parent that
  // chooses one of them; the boundary at its start stays dynamic.
  Result<runtime::Constraint> collapsed =
      collapse_dynamic_alternatives(std::move(*compiled).into_constraints(), vocab, true);
  if (!collapsed) {
    union_declined = collapsed.error().kind() == ErrorKind::Compilation;
    return Unexpected(std::move(collapsed.error()));
  }
  return finish_root(std::move(*collapsed), options);
}

}  // namespace

}  // namespace quenlor
