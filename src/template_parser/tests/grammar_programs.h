// The test-side converter from a grammar's template-parser commit programs
// to a parser definition, and a JSON writer for definitions.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/constraint/constraint.h"
#include "template_parser/definition.h"
#include "template_parser/program.h"

namespace quenlor::template_parser::grammar_programs {

inline StackDfa stack_dfa(const finite_automata::DFA& dfa, bool push) {
  StackDfa out;
  out.start = dfa.start_state;
  for (const finite_automata::DFAState& state : dfa.states) {
    StackState s;
    s.accepting = state.is_accepting;
    for (const auto& [label, target] : state.transitions) {
      StackLabel l = label == kDefaultLabel ? StackLabel::any_other()
                                            : StackLabel::of_symbol(push ? static_cast<std::uint32_t>(label) & 0x7FFFFFFFu
                                                                         : static_cast<std::uint32_t>(label));
      s.transitions.push_back({l, target});
    }
    out.states.push_back(std::move(s));
  }
  // A phase the grammar's program leaves empty is one dead state here (the
  // format wants a start state); no link can lead into it.
  if (out.states.empty()) out.states.emplace_back();
  return out;
}

inline StackTemplate stack_template(const CommitTemplateDfas& program) {
  return {stack_dfa(program.pop, false), stack_dfa(program.read, false), stack_dfa(program.push, true),
          program.pop_to_read,           program.pop_to_push,            program.read_to_push};
}

inline ParserDefinition definition_of(const runtime::Constraint& grammar) {
  const runtime::TemplateParser& parser = *grammar.template_parser;
  ParserDefinition d;
  d.stack_symbol_count = parser.state_count;
  for (std::uint32_t t = 0; t < parser.terminal_count; ++t) {
    const auto& program = t < grammar.template_dfas_by_terminal.size() ? grammar.template_dfas_by_terminal[t] : nullptr;
    // The ignored terminal never reaches the parser: the program's own
    // ignored terminal must be the identity.
    const bool ignored = grammar.ignore_terminal == t;
    d.terminals.push_back(program && !ignored ? stack_template(*program) : StackTemplate::identity());
  }
  d.completion = stack_template(*parser.completion_template);
  return d;
}

inline void write_dfa(std::string& out, const StackDfa& dfa) {
  out += "{\"start\":" + std::to_string(dfa.start) + ",\"states\":[";
  for (std::size_t i = 0; i < dfa.states.size(); ++i) {
    out += i ? ",{" : "{";
    out += std::string("\"accepting\":") + (dfa.states[i].accepting ? "true" : "false") + ",\"transitions\":[";
    for (std::size_t k = 0; k < dfa.states[i].transitions.size(); ++k) {
      const StackTransition& t = dfa.states[i].transitions[k];
      out += k ? "," : "";
      out += t.label.kind == StackLabel::Kind::Default ? std::string("[\"Default\",")
                                                        : "[{\"Symbol\":" + std::to_string(t.label.symbol) + "},";
      out += std::to_string(t.target) + "]";
    }
    out += "]}";
  }
  out += "]}";
}

inline void write_links(std::string& out, const StackLinks& links) {
  out += "[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    out += i ? "," : "";
    out += links[i] ? std::to_string(*links[i]) : "null";
  }
  out += "]";
}

inline void write_template(std::string& out, const StackTemplate& t) {
  out += "{\"pop\":";
  write_dfa(out, t.pop);
  out += ",\"read\":";
  write_dfa(out, t.read);
  out += ",\"push\":";
  write_dfa(out, t.push);
  out += ",\"pop_to_read\":";
  write_links(out, t.pop_to_read);
  out += ",\"pop_to_push\":";
  write_links(out, t.pop_to_push);
  out += ",\"read_to_push\":";
  write_links(out, t.read_to_push);
  out += "}";
}

inline std::string definition_json(const ParserDefinition& d) {
  std::string out = "{\"stack_symbol_count\":" + std::to_string(d.stack_symbol_count) + ",\"terminals\":[";
  for (std::size_t i = 0; i < d.terminals.size(); ++i) {
    out += i ? "," : "";
    write_template(out, d.terminals[i]);
  }
  out += "],\"completion\":";
  write_template(out, d.completion);
  out += "}";
  return out;
}

}  // namespace quenlor::template_parser::grammar_programs
