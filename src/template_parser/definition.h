// The text form of a parser program, as read from JSON: per terminal a
// stack template of three small acyclic phase automata (POP, READ, PUSH)
// joined by epsilon links from an earlier phase to a later one, and a
// completion template for the end of the input. Stack symbols are
// 0 .. stack_symbol_count - 1; symbol 0 is the initial stack symbol.
//
// These records are plain values straight from the reader: nothing is
// validated here (`ParserProgram::create` does that). Equality is
// structural, field by field, in the order given.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quenlor::template_parser {

struct StackLabel {
  enum class Kind : std::uint8_t { Symbol, Default };
  Kind kind = Kind::Symbol;
  std::uint32_t symbol = 0;  // only for Symbol

  static StackLabel of_symbol(std::uint32_t s) { return {Kind::Symbol, s}; }
  static StackLabel any_other() { return {Kind::Default, 0}; }
  friend bool operator==(const StackLabel&, const StackLabel&) = default;
};

struct StackTransition {
  StackLabel label;
  std::uint32_t target = 0;
  friend bool operator==(const StackTransition&, const StackTransition&) = default;
};

struct StackState {
  bool accepting = false;
  std::vector<StackTransition> transitions;
  friend bool operator==(const StackState&, const StackState&) = default;
};

struct StackDfa {
  std::uint32_t start = 0;
  std::vector<StackState> states;
  friend bool operator==(const StackDfa&, const StackDfa&) = default;
};

using StackLinks = std::vector<std::optional<std::uint32_t>>;

struct StackTemplate {
  StackDfa pop;
  StackDfa read;
  StackDfa push;
  StackLinks pop_to_read;
  StackLinks pop_to_push;
  StackLinks read_to_push;

  // One state per phase, no transitions, no links; only the POP state
  // accepts: the stack is left unchanged.
  static StackTemplate identity();
  // The same shape with no accepting state: it never completes.
  static StackTemplate reject();
  friend bool operator==(const StackTemplate&, const StackTemplate&) = default;
};

struct ParserDefinition {
  std::uint32_t stack_symbol_count = 0;
  std::vector<StackTemplate> terminals;  // terminal ids are the positions
  StackTemplate completion;
  friend bool operator==(const ParserDefinition&, const ParserDefinition&) = default;
};

}  // namespace quenlor::template_parser
