// Records a compiled constraint carries for composition with other
// constraints: the grammar summary composition reads, the boundary trigger
// and the slot of the native template-program parser.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "quenlor/lexer/bitset.h"
#include "runtime/parser_backend/template_parser.h"

namespace quenlor::weighted_automata {
class DWA;
}  // namespace quenlor::weighted_automata

namespace quenlor::runtime {

// What composition needs to know of a grammar: per terminal the terminals
// allowed right after it, the terminals that can start and end the root, and
// whether the root derives the empty text.
struct CompositionGrammarSummary {
  std::vector<lexer::BitSet> allowed_follows;
  lexer::BitSet root_first;
  lexer::BitSet root_last;
  bool root_nullable = false;
};

// The tokens inside which control can pass to another component while more
// bytes of the same token follow.
struct BoundaryTriggerNone {};
// Model token ids, ascending, no duplicates.
struct BoundaryTriggerTokens {
  std::shared_ptr<const std::vector<std::uint32_t>> ids;
};
struct BoundaryTriggerExact {
  std::shared_ptr<const weighted_automata::DWA> dwa;
};
using BoundaryTrigger = std::variant<BoundaryTriggerNone, BoundaryTriggerTokens, BoundaryTriggerExact>;

// The native template-program parser.
using parser_backend::TemplateParser;

}  // namespace quenlor::runtime
