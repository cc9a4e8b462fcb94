// Internal pieces of the Lark front end shared by its parser, its
// normalization and their tests.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar::lark {

// The name of every `Ref` in `expr`, duplicates kept, in the order of a
// stack walk that visits the members pushed last first.
std::vector<std::string> lark_ref_names(const GrammarExpr& expr);

// The terminal rules of a grammar and the terminal references between them.
struct LarkTerminalGraphIndex {
  absl::flat_hash_set<std::string> terminals;
  absl::flat_hash_map<std::string, const NamedRule*> rules;  // later definitions win
  absl::flat_hash_map<std::string, std::vector<std::string>> edges;  // sorted, distinct

  // Borrows `grammar`, which must outlive the index.
  explicit LarkTerminalGraphIndex(const NamedGrammar& grammar);
};

// The terminal rules reachable from `root` through the index's edges, the
// root included.
std::set<std::string> reachable_lark_terminal_rules(const LarkTerminalGraphIndex& index, const std::string& root);

// Graphs with at least this many reachable terminal rules are offered to
// right-linear compression and compiled into one lexer DFA.
inline constexpr std::size_t kMinCompressedTerminalGraph = 32;

// Right-linear compression as the Lark front end calls it: of one terminal
// graph's temporary grammar, and of the whole grammar read.
bool compress_terminal_graph_grammar(NamedGrammar& grammar, std::size_t min_parser_rules);

}  // namespace quenlor::grammar::lark
