// Validation and conversion of a parser definition, and the two compile
// roads of a program: the dynamic engine walks the vocabulary at mask time
// around the template parser; FAST_RUNTIME precomputes a parser DWA
// (static_compile/compile.cc).
#include "template_parser/program.h"

#include <utility>

#include "compiler/tokenizer/tokenizer_build.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/lexer/regex.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/parser_backend/prepare.h"
#include "runtime/save/constraint_save.h"
#include "template_parser/json_reader.h"
#include "template_parser/static_compile/compile.h"

namespace quenlor::template_parser {

StackTemplate StackTemplate::identity() {
  StackTemplate t = reject();
  t.pop.states[0].accepting = true;
  return t;
}

StackTemplate StackTemplate::reject() {
  StackTemplate t;
  t.pop.states.resize(1);
  t.read.states.resize(1);
  t.push.states.resize(1);
  return t;
}

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::Pop: return "POP";
    case Phase::Read: return "READ";
    case Phase::Push: return "PUSH";
  }
  return "POP";
}

Result<finite_automata::DFA> phase_graph(const StackDfa& dfa, std::uint32_t stack_symbol_count, Phase phase,
                                         ConversionBudget& budget) {
  const std::string name = phase_name(phase);
  const auto fail = [](std::string message) { return Unexpected(Error::compilation(std::move(message))); };
  if (dfa.states.empty() || dfa.start >= dfa.states.size()) {
    return fail(name + " automaton has an invalid start or no states");
  }
  if (budget.states < dfa.states.size()) return fail("template state budget exceeded");
  budget.states -= dfa.states.size();
  std::vector<finite_automata::DFAState> states(dfa.states.size());
  for (std::size_t i = 0; i < dfa.states.size(); ++i) {
    const StackState& state = dfa.states[i];
    if (budget.transitions < state.transitions.size()) return fail("template edge budget exceeded");
    budget.transitions -= state.transitions.size();
    const std::string where = name + " state " + std::to_string(i) + ": ";
    for (const StackTransition& transition : state.transitions) {
      if (transition.target >= dfa.states.size()) return fail(where + "target out of range");
      std::int32_t label = kDefaultLabel;
      if (transition.label.kind == StackLabel::Kind::Symbol) {
        if (transition.label.symbol >= stack_symbol_count) return fail(where + "stack symbol out of range");
        label = static_cast<std::int32_t>(transition.label.symbol);
        if (phase == Phase::Push) label = static_cast<std::int32_t>(transition.label.symbol | 0x80000000u);
      } else if (phase != Phase::Pop) {
        return fail("DEFAULT is only valid in POP, not " + name);
      }
      if (!states[i].transitions.emplace(label, transition.target).second) {
        return fail(where + "duplicate transition label");
      }
    }
    states[i].is_accepting = state.accepting;
  }
  finite_automata::DFA out(std::move(states), dfa.start);
  if (!out.compute_is_acyclic()) return fail(name + " automaton must be acyclic");
  return out;
}

Result<CommitTemplateDfas> convert(const StackTemplate& stack_template, std::uint32_t stack_symbol_count,
                                   ConversionBudget& budget) {
  const auto links_fit = [](const StackLinks& links, std::size_t sources, std::size_t targets) {
    if (links.size() > sources) return false;
    for (const std::optional<std::uint32_t>& link : links) {
      if (link && *link >= targets) return false;
    }
    return true;
  };
  const std::size_t pops = stack_template.pop.states.size();
  const std::size_t reads = stack_template.read.states.size();
  const std::size_t pushes = stack_template.push.states.size();
  const auto out_of_range = [](const char* link) {
    return Unexpected(Error::compilation(std::string(link) + " epsilon link is out of range"));
  };
  if (!links_fit(stack_template.pop_to_read, pops, reads)) return out_of_range("POP-to-READ");
  if (!links_fit(stack_template.pop_to_push, pops, pushes)) return out_of_range("POP-to-PUSH");
  if (!links_fit(stack_template.read_to_push, reads, pushes)) return out_of_range("READ-to-PUSH");
  CommitTemplateDfas out;
  Result<finite_automata::DFA> pop = phase_graph(stack_template.pop, stack_symbol_count, Phase::Pop, budget);
  if (!pop) return Unexpected(std::move(pop.error()));
  Result<finite_automata::DFA> read = phase_graph(stack_template.read, stack_symbol_count, Phase::Read, budget);
  if (!read) return Unexpected(std::move(read.error()));
  Result<finite_automata::DFA> push = phase_graph(stack_template.push, stack_symbol_count, Phase::Push, budget);
  if (!push) return Unexpected(std::move(push.error()));
  out.pop = std::move(*pop);
  out.read = std::move(*read);
  out.push = std::move(*push);
  out.pop_to_read = stack_template.pop_to_read;
  out.pop_to_push = stack_template.pop_to_push;
  out.read_to_push = stack_template.read_to_push;
  return out;
}

Result<std::shared_ptr<const ParserProgram>> ParserProgram::create(ParserDefinition definition) {
  const auto fail = [](const char* message) { return Unexpected(Error::compilation(message)); };
  const std::uint64_t c = definition.stack_symbol_count;
  const std::uint64_t n = definition.terminals.size();
  if (c == 0 || c > kMaxStackSymbolCount) {
    return fail("stack alphabet must include initial symbol 0 and exclude reserved label values");
  }
  if (n >= (std::uint64_t{1} << 32)) return fail("too many terminals");
  if (c * (n + 1) > 16'000'000) {
    return fail("template top-certificate construction exceeds 16 million symbol/terminal pairs");
  }
  const std::uint64_t words = 16 * ((n + 64) / 64);
  if ((64 + words) * c > 268'435'456) return fail("template admission certificate budget exceeds 256 MiB");

  std::set<std::uint32_t> identity;
  const StackTemplate identity_template = StackTemplate::identity();
  for (std::size_t i = 0; i < definition.terminals.size(); ++i) {
    if (definition.terminals[i] == identity_template) identity.insert(static_cast<std::uint32_t>(i));
  }

  ConversionBudget budget;
  auto templates = std::make_shared<std::vector<std::shared_ptr<const CommitTemplateDfas>>>();
  templates->reserve(definition.terminals.size());
  for (StackTemplate& stack_template : definition.terminals) {
    Result<CommitTemplateDfas> converted = convert(stack_template, static_cast<std::uint32_t>(c), budget);
    if (!converted) return Unexpected(std::move(converted.error()));
    templates->push_back(std::make_shared<const CommitTemplateDfas>(std::move(*converted)));
    stack_template = StackTemplate();
  }
  Result<CommitTemplateDfas> completion = convert(definition.completion, static_cast<std::uint32_t>(c), budget);
  if (!completion) return Unexpected(std::move(completion.error()));
  definition = ParserDefinition();

  Expected<runtime::parser_backend::CompiledParser, Error> compiled =
      runtime::parser_backend::compile_parser_with_fast_forms(static_cast<std::uint32_t>(c),
                                                              static_cast<std::uint32_t>(n), {}, *templates,
                                                              std::move(*completion));
  if (!compiled) return Unexpected(std::move(compiled.error()));
  auto program = std::make_shared<ParserProgram>();
  program->parser_ = std::make_shared<const runtime::TemplateParser>(std::move(compiled->parser));
  program->fast_ = std::move(compiled->fast);
  program->templates_ = std::move(templates);
  program->identity_terminals_ = std::move(identity);
  return std::shared_ptr<const ParserProgram>(std::move(program));
}

Result<runtime::Constraint> ParserProgram::compile_with(const LexerDefinition& lexer, const vocab::Vocab& vocab,
                                                        const BuildOptions& options) const {
  const auto fail = [](std::string message) { return Unexpected(Error::compilation(std::move(message))); };
  if (lexer.patterns.size() != terminal_count()) return fail("lexer and parser terminal counts must agree exactly");
  if (lexer.ignore_terminal && !identity_terminals_.contains(*lexer.ignore_terminal)) {
    return fail("ignored terminal must exist and use StackTemplate::identity()");
  }
  std::vector<lexer::Expr> exprs;
  exprs.reserve(lexer.patterns.size());
  for (std::size_t i = 0; i < lexer.patterns.size(); ++i) {
    const TerminalPattern& pattern = lexer.patterns[i];
    if (pattern.kind == TerminalPattern::Kind::Literal) {
      exprs.push_back(lexer::Expr::u8seq(pattern.text));
    } else {
      if (Expected<void, std::string> valid = lexer::validate_regular_regex(pattern.text); !valid) {
        return fail(std::move(valid.error()));
      }
      exprs.push_back(lexer::parse_regex(pattern.text, pattern.utf8));
    }
    if (exprs.back().is_nullable()) {
      return fail("terminal " + std::to_string(i) + ": is nullable; data-only lexer terminals must consume bytes");
    }
  }
  std::vector<std::string> names = terminal_names(terminal_count());
  lexer::Tokenizer tokenizer = compiler::build_tokenizer_from_exprs(exprs, std::span<const std::string>(names),
                                                                    compiler::TokenizerSettings::read());
  return compile_tokenizer(std::move(tokenizer), std::move(names), lexer.ignore_terminal, {}, vocab, options);
}

runtime::Constraint ParserProgram::assemble(lexer::Tokenizer tokenizer, std::vector<std::string> names,
                                            std::optional<std::uint32_t> ignore_terminal,
                                            std::vector<runtime::SpecialTokenTerminal> special_token_terminals,
                                            const vocab::Vocab& vocab, runtime::artifact::DynamicMaskVocab views) const {
  runtime::DynamicRuntimeParts parts;
  const auto& exprs = tokenizer.exprs();
  if (ignore_terminal && exprs != nullptr && *ignore_terminal < exprs->size()) {
    parts.ignore_expr = (*exprs)[*ignore_terminal];
  }
  if (exprs != nullptr) parts.terminal_exprs = std::make_shared<const std::vector<lexer::Expr>>(*exprs);
  parts.tokenizer = std::move(tokenizer);
  parts.terminal_display_names = std::move(names);
  parts.ignore_terminal = ignore_terminal;
  parts.special_token_terminals = std::move(special_token_terminals);
  parts.token_bytes = vocab.shared_entries();
  runtime::Constraint c = runtime::constraint_from_runtime_parts(std::move(parts), std::move(views), &vocab);
  c.composition.late_bind_vocab.get_or_init([&] { return vocab; });
  c.template_dfas_by_terminal = *templates_;
  c.fast_template_dfas_by_terminal = fast_;
  c.template_parser = parser_;
  return c;
}

Result<runtime::Constraint> ParserProgram::compile_tokenizer(
    lexer::Tokenizer tokenizer, std::vector<std::string> names, std::optional<std::uint32_t> ignore_terminal,
    std::vector<runtime::SpecialTokenTerminal> special_token_terminals, const vocab::Vocab& vocab,
    const BuildOptions& options) const {
  Result<runtime::Constraint> built = Unexpected(Error::compilation(""));
  switch (options.optimization) {
    case Optimization::FastBuild:
      return Unexpected(
          Error::compilation("FastBuild ordinary Dynamic does not accept a custom native parser; use Balanced"));
    case Optimization::FastRuntime:
      built = catch_internal_invariant([&] {
        return static_compile::compile(*this, std::move(tokenizer), ignore_terminal, vocab,
                                       std::move(special_token_terminals));
      });
      break;
    case Optimization::Auto:
    case Optimization::Balanced: {
      runtime::Constraint c =
          assemble(std::move(tokenizer), std::move(names), ignore_terminal, std::move(special_token_terminals), vocab,
                   runtime::artifact::runtime_dynamic_vocab_for_vocab(vocab));
      built = catch_internal_invariant([&]() -> Result<runtime::Constraint> {
        c.rebuild_dynamic_runtime_caches();
        return std::move(c);
      });
      break;
    }
  }
  if (!built) return built;
  // No road hands out a parser its own save would refuse; FAST_BUILD takes
  // no program, so there is no road to name.
  if (std::optional<Error> over = runtime::save::template_parser_save_refusal(*built, "")) {
    return Unexpected(std::move(*over));
  }
  return runtime::Constraint::with_end_tokens(std::move(*built), options.end_tokens);
}

Expected<std::shared_ptr<const ParserProgram>, std::string> read_parser_program(std::string_view json) {
  Expected<ParserDefinition, std::string> definition = read_parser_definition(json);
  if (!definition) return Unexpected(std::move(definition.error()));
  Result<std::shared_ptr<const ParserProgram>> program = ParserProgram::create(std::move(*definition));
  if (!program) return Unexpected(program.error().display());
  return std::move(*program);
}

std::size_t terminal_count(const ParserProgram& program) { return program.terminal_count(); }

Result<std::shared_ptr<const runtime::Constraint>> compile_parser_program(const ParserProgram& program,
                                                                         LexerDefinition lexer, const Vocab& vocab,
                                                                         BuildOptions options) {
  memory::rearm_reserve();
  Result<runtime::Constraint> compiled =
      catch_internal_invariant([&] { return program.compile_with(lexer, vocab, options); });
  if (!compiled) return Unexpected(std::move(compiled.error()));
  auto shared = std::make_shared<const runtime::Constraint>(std::move(*compiled));
  runtime::dynamic_mask::prime_dynamic_start_mask(*shared);
  return shared;
}

}  // namespace quenlor::template_parser
