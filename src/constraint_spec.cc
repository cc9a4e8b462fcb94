// The constraint specification, its builder and its static and dynamic
// compiles.
#include <algorithm>
#include <set>

#include "compiler/import/partition_import.h"
#include "compiler/pool.h"
#include "compiler/import/source_import.h"
#include "compiler/import/static_import.h"
#include "composition.h"
#include "quenlor/allocator.h"
#include "quenlor/constraint.h"
#include "quenlor/grammar/qlor.h"
#include "quenlor/grammar/token_id_limit.h"
#include "quenlor/invariant/memory_reserve.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/constraint/composition/placeholder_token_domain.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/dynamic_transfer/transfer_artifact.h"

namespace quenlor {
namespace {

const char* spec_kind_word(ConstraintSpecBuilder::Kind kind) {
  return kind == ConstraintSpecBuilder::Kind::Token ? "token" : "grammar";
}

// The token bindings as the QLOR front end takes them, ascending by name.
std::vector<grammar::ExternalTerminalBinding> terminal_bindings(
    const std::map<std::string, std::vector<std::uint32_t>, std::less<>>& bindings) {
  std::vector<grammar::ExternalTerminalBinding> tokens;
  tokens.reserve(bindings.size());
  for (const auto& [name, ids] : bindings) tokens.push_back({name, ids});
  return tokens;
}

}  // namespace

std::optional<Error> GrammarBinding::bind_target(const Vocab& vocab, std::string_view name) const {
  const Vocab* recorded = compiled->composition.late_bind_vocab.get();
  const bool fits = recorded != nullptr ? recorded->same_vocabulary(vocab)
                                        : runtime::token_bytes_match_vocab(*compiled, vocab);
  if (fits) return std::nullopt;
  return Error::compilation("external grammar " + debug_quote(name) + " was built for an incompatible vocabulary");
}

Result<ConstraintSpecBuilder> ConstraintSpec::builder(Grammar grammar, const Vocab& vocab) {
  ConstraintSpecBuilder builder(std::move(grammar), vocab);
  if (builder.grammar_.kind() == GrammarSourceKind::Qlor) {
    auto declarations = grammar::external_declarations(builder.grammar_.source());
    if (!declarations) return Unexpected(Error::grammar_parse(declarations.error().message()));
    builder.declared_tokens_.insert(declarations->terminal_names.begin(), declarations->terminal_names.end());
    builder.declared_grammars_.insert(declarations->subgrammar_names.begin(), declarations->subgrammar_names.end());
  }
  return builder;
}

std::optional<Error> ConstraintSpecBuilder::require_kind(std::string_view name, Kind kind) const {
  const auto& wanted = kind == Kind::Token ? declared_tokens_ : declared_grammars_;
  const auto& other = kind == Kind::Token ? declared_grammars_ : declared_tokens_;
  if (wanted.contains(name)) return std::nullopt;
  const Kind other_kind = kind == Kind::Token ? Kind::Grammar : Kind::Token;
  if (other.contains(name)) {
    return Error::compilation("external " + debug_quote(name) + " has kind " + spec_kind_word(other_kind) + ", not " +
                              spec_kind_word(kind));
  }
  return Error::compilation(std::string("no external ") + spec_kind_word(kind) + " named " + debug_quote(name) +
                            " is declared");
}

Result<ConstraintSpecBuilder> ConstraintSpecBuilder::bind_token(std::string_view name,
                                                                std::vector<std::uint32_t> ids) && {
  if (std::optional<Error> failure = require_kind(name, Kind::Token)) return Unexpected(std::move(*failure));
  if (token_bindings_.contains(name)) {
    return Unexpected(Error::compilation("external token " + debug_quote(name) + " was bound more than once"));
  }
  if (ids.empty()) {
    return Unexpected(
        Error::compilation("external token " + debug_quote(name) + " must bind at least one exact token ID"));
  }
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    return Unexpected(Error::compilation("external token " + debug_quote(name) + " contains a duplicate token ID"));
  }
  token_bindings_.emplace(std::string(name), std::move(ids));
  return std::move(*this);
}

Result<ConstraintSpecBuilder> ConstraintSpecBuilder::bind_grammar(
    std::string_view name, std::shared_ptr<const runtime::Constraint> constraint) && {
  if (std::optional<Error> failure = require_kind(name, Kind::Grammar)) return Unexpected(std::move(*failure));
  if (grammar_bindings_.contains(name)) {
    return Unexpected(Error::compilation("external grammar " + debug_quote(name) + " was bound more than once"));
  }
  GrammarBinding binding{std::move(constraint)};
  if (std::optional<Error> failure = binding.bind_target(*vocab_, name)) return Unexpected(std::move(*failure));
  grammar_bindings_.emplace(std::string(name), std::move(binding));
  return std::move(*this);
}

Result<ConstraintSpec> ConstraintSpecBuilder::build() && {
  for (const std::string& name : declared_tokens_) {
    if (!token_bindings_.contains(name)) {
      return Unexpected(Error::compilation("QLOR declares external token " + debug_quote(name) +
                                           ", but no exact-token binding was supplied"));
    }
  }
  ConstraintSpec spec(std::move(grammar_), *vocab_);
  for (const std::string& name : declared_grammars_) {
    if (!grammar_bindings_.contains(name)) spec.unbound_grammars_.push_back(name);
  }
  spec.token_bindings_ = std::move(token_bindings_);
  spec.grammar_bindings_ = std::move(grammar_bindings_);
  return spec;
}

std::vector<std::pair<std::string_view, std::span<const std::uint32_t>>> ConstraintSpec::token_binding_refs() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint32_t>>> refs;
  refs.reserve(token_bindings_.size());
  for (const auto& [name, ids] : token_bindings_) refs.emplace_back(name, ids);
  return refs;
}

Result<std::unique_ptr<runtime::DynamicConstraint>> ConstraintSpec::compile_dynamic_parent_boxed() const {
  Result<runtime::DynamicConstraint> compiled = Unexpected(Error::compilation(""));
  switch (grammar_.kind()) {
    case GrammarSourceKind::Ebnf:
    case GrammarSourceKind::Lark:
      compiled = compiler::compile_dynamic_from_source(
          grammar_.source(), *vocab_, glr::GlrTableConstruction::ExperimentalCoreMerged,
          grammar_.kind() == GrammarSourceKind::Ebnf ? compiler::parse_ebnf_to_named : compiler::parse_lark_to_named,
          nullptr, {});
      break;
    case GrammarSourceKind::JsonSchema:
      compiled = compiler::compile_dynamic_from_source(grammar_.source(), *vocab_, glr::GlrTableConstruction::Lalr,
                                                       compiler::parse_json_schema_to_named_dynamic,
                                                       compiler::prepare_json_schema_named, {});
      break;
    case GrammarSourceKind::Qlor:
      // Compiled children join native template parents only.
      compiled = compiler::compile_dynamic_qlor_with_open_subgrammars(
          *vocab_, grammar_.source(), terminal_bindings(token_bindings_),
          grammar_bindings_.empty() ? runtime::ordinary_dynamic() : runtime::DynamicParserBackend::TemplateDfa,
          slots_without_sentence());
      break;
  }
  if (!compiled) return Unexpected(std::move(compiled.error()));
  return std::make_unique<runtime::DynamicConstraint>(std::move(*compiled));
}

CompiledChildren compile_children(const ConstraintSpec& spec) {
  CompiledChildren children;
  children.reserve(spec.grammar_bindings().size());
  for (const auto& [name, binding] : spec.grammar_bindings()) {
    std::optional<runtime::Constraint> native = native_copy(*binding.compiled);
    children.emplace_back(name, native ? CompiledChild::owned(std::move(*native))
                                       : CompiledChild::borrowed(*binding.compiled));
  }
  return children;
}

Result<std::unique_ptr<runtime::DynamicConstraint>> ConstraintSpec::compile_dynamic_boxed() const {
  memory::rearm_reserve();
  using Boxed = Result<std::unique_ptr<runtime::DynamicConstraint>>;
  Boxed composed = catch_internal_invariant([&]() -> Boxed {
    if (grammar_bindings_.empty()) return compile_dynamic_parent_boxed();
    auto [parent, children] = compiler::run_with_compile_thread_pool([&] {
      return compiler::macro_join("spec_parent_and_children", [&] { return compile_dynamic_parent_boxed(); },
                                  [&] { return compile_children(*this); });
    });
    // The parent's own errors win over anything wrong with the children.
    if (!parent) return std::move(parent);
    Result<ChildList> prepared = prepare_compiled_children(std::move(children), *vocab_, true);
    if (!prepared) return Unexpected(std::move(prepared.error()));
    return compose_boxed_dynamic_parents(std::move(*parent), *prepared, *vocab_);
  });
  if (!composed) return composed;
  runtime::DynamicConstraint& result = **composed;
  result.set_external_vocab_artifact(nullptr);
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (result.constraint(i).composition.late_bind_vocab.get() != nullptr) continue;
    result.constraint_mut(i).composition.late_bind_vocab.get_or_init([&] { return *vocab_; });
  }
  // Saving after a compile is then a copy; unions that cannot be saved
  // (open grammar slots) stay without a cache.
  runtime::dynamic_transfer::cache_external_vocab_artifact_for_save(result);
  return composed;
}

Result<runtime::DynamicConstraint> ConstraintSpec::compile_dynamic() const {
  Result<std::unique_ptr<runtime::DynamicConstraint>> boxed = compile_dynamic_boxed();
  if (!boxed) return Unexpected(std::move(boxed.error()));
  return std::move(**boxed);
}

Result<std::shared_ptr<const runtime::DynamicConstraint>> compile_dynamic_shared(const ConstraintSpec& spec) {
  allocator::ResidentGrowthScope resident;
  Result<std::unique_ptr<runtime::DynamicConstraint>> boxed =
      memory::naming_allocation_stage("the dynamic compile", [&] { return spec.compile_dynamic_boxed(); });
  if (!boxed) return Unexpected(std::move(boxed.error()));
  return allocator::share_releasing(std::move(*boxed), resident.close());
}

std::set<std::string, std::less<>> ConstraintSpec::slots_without_sentence() const {
  std::set<std::string, std::less<>> names = grammars_without_sentence_;
  for (const auto& [name, binding] : grammar_bindings_) {
    if (has_no_sentence(*binding.compiled)) names.insert(name);
  }
  return names;
}

std::set<std::uint32_t> ConstraintSpec::open_token_ids() const {
  std::set<std::uint32_t> ids;
  for (const auto& [name, id] : open_token_placeholders_) ids.insert(id);
  return ids;
}

Result<std::unique_ptr<runtime::Constraint>> ConstraintSpec::compile_static_parent_boxed() const {
  Result<runtime::Constraint> compiled = Unexpected(Error::compilation(""));
  switch (grammar_.kind()) {
    case GrammarSourceKind::Ebnf:
    case GrammarSourceKind::Lark: {
      const bool ebnf = grammar_.kind() == GrammarSourceKind::Ebnf;
      compiled = compiler::compile_from_source(grammar_.source(), *vocab_, ebnf ? "ebnf" : "lark",
                                               glr::GlrTableConstruction::ExperimentalCoreMerged,
                                               ebnf ? compiler::parse_ebnf_to_named : compiler::parse_lark_to_named,
                                               nullptr, {});
      break;
    }
    case GrammarSourceKind::JsonSchema:
      compiled = compiler::compile_json_schema_static(grammar_.source(), *vocab_, {});
      break;
    case GrammarSourceKind::Qlor:
      compiled = compiler::compile_static_qlor_with_open_subgrammars(*vocab_, grammar_.source(), {},
                                                                    terminal_bindings(token_bindings_),
                                                                    slots_without_sentence(), open_token_ids());
      break;
  }
  if (!compiled) return Unexpected(std::move(compiled.error()));
  return std::make_unique<runtime::Constraint>(std::move(*compiled));
}

std::optional<Error> ConstraintSpec::register_open_token_placeholders(runtime::Constraint& parent) const {
  for (const auto& [name, placeholder] : open_token_placeholders_) {
    std::set<std::uint32_t> terminals;
    for (const runtime::SpecialTokenTerminal& special : parent.special_token_terminals) {
      if (special.token_id == placeholder) terminals.insert(special.terminal_id);
    }
    // A grammar that never names this token carries no terminal for it.
    if (terminals.empty()) continue;
    if (terminals.size() != 1) {
      return Error::compilation("compiled external token " + debug_quote(name) +
                                " did not resolve to exactly one component-local terminal");
    }
    parent.composition.late_grammar_slots.push_back({name, *terminals.begin()});
  }
  if (open_token_placeholders_.empty()) return std::nullopt;
  // The runtime tables were built without these slots.
  parent.saved.serialized_artifact_cache = nullptr;
  if (runtime::sanitize_late_grammar_placeholder_token_domain(parent)) parent.rebuild_runtime_caches_impl();
  return std::nullopt;
}

Result<std::unique_ptr<runtime::Constraint>> ConstraintSpec::compile_static_with_trigger_boxed() const {
  Result<std::unique_ptr<runtime::Constraint>> compiled = compile_static_parent_boxed();
  if (!compiled) return compiled;
  if (std::optional<Error> failure = register_open_token_placeholders(**compiled)) {
    return Unexpected(std::move(*failure));
  }
  return compiled;
}

Result<std::unique_ptr<runtime::Constraint>> ConstraintSpec::compile_boxed() const {
  memory::rearm_reserve();
  Result<std::unique_ptr<runtime::Constraint>> compiled = compile_static_with_trigger_boxed();
  // A parent with open slots keeps the tokens that fill each terminal whole.
  if (compiled && !(*compiled)->composition.late_grammar_slots.empty()) (*compiled)->ensure_composition_reset_tokens_by_terminal();
  return compiled;
}

namespace {

// The vocabulary's ids against QUENLOR_VOCAB_MAX_TOKEN_ID, before any table
// they size is built.
std::optional<Error> vocab_token_ids_over_limit(const Vocab& vocab) {
  if (std::optional<std::string> over =
          grammar::request_token_ids_over_limit(vocab.entries().ids(), vocab.exact_only_token_ids(), {})) {
    return Error::resource_limit(std::move(*over), {grammar::kVocabMaxTokenIdVariable});
  }
  return std::nullopt;
}

}  // namespace

Result<runtime::DynamicConstraint> compile_dynamic_constraint(const Grammar& grammar, const Vocab& vocab) {
  if (std::optional<Error> over = vocab_token_ids_over_limit(vocab)) return Unexpected(std::move(*over));
  if (!grammar.bindings().empty()) {
    return Unexpected(Error::compilation(
        "a description with bound values cannot be compiled into a DynamicConstraint; bind exact tokens "
        "through the specification builder, or compile with Grammar.compile"));
  }
  Result<ConstraintSpecBuilder> builder = ConstraintSpec::builder(Grammar(grammar.kind(), grammar.source()), vocab);
  if (!builder) return Unexpected(std::move(builder.error()));
  Result<ConstraintSpec> spec = std::move(*builder).build();
  if (!spec) return Unexpected(std::move(spec.error()));
  return spec->compile_dynamic();
}

Result<runtime::DynamicConstraint> compile_dynamic_constraint_with_vocab_partition(const Grammar& grammar,
                                                                                   const Vocab& vocab) {
  if (!grammar.bindings().empty()) {
    return Unexpected(Error::compilation(
        "compile_with_vocab_partition does not yet compile source-level bound subgrammars; compile the "
        "components first and bind the compiled constraints"));
  }
  if (std::optional<Error> over = vocab_token_ids_over_limit(vocab)) return Unexpected(std::move(*over));
  memory::rearm_reserve();
  return catch_internal_invariant([&]() -> Result<runtime::DynamicConstraint> {
    const auto grammar_text = [&](compiler::ParseFunction parse) {
      return compiler::compile_dynamic_from_source_with_vocab_partition(
          grammar.source(), vocab, glr::GlrTableConstruction::ExperimentalCoreMerged, parse, nullptr);
    };
    switch (grammar.kind()) {
      case GrammarSourceKind::Ebnf:
        return grammar_text(compiler::parse_ebnf_to_named);
      case GrammarSourceKind::Lark:
        return grammar_text(compiler::parse_lark_to_named);
      case GrammarSourceKind::Qlor:
        return grammar_text(compiler::parse_qlor_to_named);
      case GrammarSourceKind::JsonSchema:
        break;
    }
    return compiler::compile_dynamic_from_source_with_vocab_partition(
        grammar.source(), vocab, glr::GlrTableConstruction::Lalr,
        compiler::parse_json_schema_to_named_dynamic_vocab_partition, compiler::prepare_json_schema_named);
  });
}

namespace {

Result<std::shared_ptr<const runtime::DynamicConstraint>> shared(Result<runtime::DynamicConstraint> compiled,
                                                                  allocator::ResidentGrowthScope& resident) {
  if (!compiled) return Unexpected(std::move(compiled.error()));
  auto owned = std::make_unique<const runtime::DynamicConstraint>(std::move(*compiled));
  return allocator::share_releasing(std::move(owned), resident.close());
}

}  // namespace

Result<std::shared_ptr<const runtime::DynamicConstraint>> compile_dynamic_shared(const Grammar& grammar,
                                                                                 const Vocab& vocab) {
  allocator::ResidentGrowthScope resident;
  return shared(memory::naming_allocation_stage("the dynamic compile",
                                                [&] { return compile_dynamic_constraint(grammar, vocab); }),
                resident);
}

Result<std::shared_ptr<const runtime::DynamicConstraint>> compile_dynamic_with_vocab_partition_shared(
    const Grammar& grammar, const Vocab& vocab) {
  allocator::ResidentGrowthScope resident;
  return shared(memory::naming_allocation_stage(
                    "the dynamic compile", [&] { return compile_dynamic_constraint_with_vocab_partition(grammar, vocab); }),
                resident);
}

}  // namespace quenlor
