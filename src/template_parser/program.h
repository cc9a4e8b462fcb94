// `ParserProgram`: a validated parser definition, converted once into the
// per-terminal commit templates (three phase DFAs and their links) and the
// runtime template parser, then compiled against any number of vocabularies
// with one lexer pattern per terminal.
//
// Ownership: immutable after `create`; the parser and the template list are
// shared by reference with every constraint compiled from the program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "compiler/template_automata/lexical_context.h"
#include "quenlor/error.h"
#include "quenlor/grammar.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/parser_program.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/template_parser.h"
#include "template_parser/definition.h"

namespace quenlor::template_parser {

using parser_dwa::templates::CommitTemplateDfas;
using SharedTemplates = std::shared_ptr<const std::vector<std::shared_ptr<const CommitTemplateDfas>>>;
using FastTemplates = std::vector<std::shared_ptr<const runtime::template_advance::FastCommitTemplateDfas>>;

// The POP `Default` label of an encoded phase automaton.
inline constexpr std::int32_t kDefaultLabel = 0x7FFFFFFE;
// The largest stack symbol count: labels 0x7FFFFFFD.. never name a symbol.
inline constexpr std::uint32_t kMaxStackSymbolCount = 0x7FFFFFFD;
// Budgets of one definition, shared by all its templates.
inline constexpr std::uint64_t kDefinitionStateBudget = 1'000'000;
inline constexpr std::uint64_t kDefinitionTransitionBudget = 4'000'000;

// What one definition's conversions may still create.
struct ConversionBudget {
  std::uint64_t states = kDefinitionStateBudget;
  std::uint64_t transitions = kDefinitionTransitionBudget;
};

enum class Phase : std::uint8_t { Pop, Read, Push };
const char* phase_name(Phase phase);

// One phase automaton checked and encoded (PUSH labels with the top bit
// set, POP `Default` as kDefaultLabel); charges the budget.
Result<finite_automata::DFA> phase_graph(const StackDfa& dfa, std::uint32_t stack_symbol_count, Phase phase,
                                         ConversionBudget& budget);
// The links checked, then the three phases; charges the budget.
Result<CommitTemplateDfas> convert(const StackTemplate& stack_template, std::uint32_t stack_symbol_count,
                                   ConversionBudget& budget);

class ParserProgram {
 public:
  // Validates and converts the definition; every failure is a compilation
  // error.
  static Result<std::shared_ptr<const ParserProgram>> create(ParserDefinition definition);

  const std::shared_ptr<const runtime::TemplateParser>& parser() const { return parser_; }
  const SharedTemplates& templates() const { return templates_; }
  const FastTemplates& fast_templates() const { return fast_; }
  const std::set<std::uint32_t>& identity_terminals() const { return identity_terminals_; }
  std::uint32_t stack_symbol_count() const { return parser_->state_count; }
  std::uint32_t terminal_count() const { return parser_->terminal_count; }

  // Compiles with the lexer side against a vocabulary.
  Result<runtime::Constraint> compile_with(const LexerDefinition& lexer, const vocab::Vocab& vocab,
                                           const BuildOptions& options) const;
  // The unfinalized template-only constraint (no LR table) around the
  // program's parser and templates, on the dynamic engine: the tokenizer,
  // the names and the ignore terminal, the vocabulary's token bytes and the
  // prepared dynamic-mask views. The caller rebuilds its runtime caches.
  runtime::Constraint assemble(lexer::Tokenizer tokenizer, std::vector<std::string> names,
                               std::optional<std::uint32_t> ignore_terminal,
                               std::vector<runtime::SpecialTokenTerminal> special_token_terminals,
                               const vocab::Vocab& vocab, runtime::artifact::DynamicMaskVocab views) const;
  // The road by optimization, for a tokenizer built from the patterns.
  Result<runtime::Constraint> compile_tokenizer(lexer::Tokenizer tokenizer, std::vector<std::string> names,
                                                std::optional<std::uint32_t> ignore_terminal,
                                                std::vector<runtime::SpecialTokenTerminal> special_token_terminals,
                                                const vocab::Vocab& vocab, const BuildOptions& options) const;

 private:
  std::shared_ptr<const runtime::TemplateParser> parser_;
  SharedTemplates templates_;
  FastTemplates fast_;
  std::set<std::uint32_t> identity_terminals_;
};

using compiler::template_automata::terminal_names;

}  // namespace quenlor::template_parser
