// Lark normalization: reference and cycle checks, and the fate of each
// terminal rule.
//
// Terminal rules may reference other terminal rules to any depth. The roots
// are the terminals the parser will see (the start, the ignore terminal,
// partitioned terminals, and those referenced from parser rules); every
// other terminal rule becomes internal. A root whose terminal graph is large
// is offered to right-linear compression and, when compressed, compiled into
// one lexer DFA that replaces its body; terminal rules used only inside
// compiled graphs, and those no root reaches, are dropped. Every order that
// reaches the result comes from rule order or from sorted names.
#include <algorithm>
#include <cctype>
#include <map>

#include "quenlor/grammar/expr_walk.h"
#include "grammar/ast/lowerer.h"
#include "grammar/switches.h"
#include "import/front_end_text.h"
#include "import/lark/lark_internal.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/grammar/right_linear.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::grammar {
namespace lark {

std::vector<std::string> lark_ref_names(const GrammarExpr& expr) {
  std::vector<std::string> names;
  for_each_ref_name(expr, [&](const std::string& name) { names.push_back(name); });
  return names;
}

LarkTerminalGraphIndex::LarkTerminalGraphIndex(const NamedGrammar& grammar) : terminals(grammar.terminal_names_set()) {
  for (const NamedRule& rule : grammar.rules) {
    if (rule.is_terminal) rules[rule.name] = &rule;
  }
  for (const auto& [name, rule] : rules) {
    std::vector<std::string> out;
    for (std::string& ref : lark_ref_names(rule->expr)) {
      if (terminals.contains(ref)) out.push_back(std::move(ref));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    edges.emplace(name, std::move(out));
  }
}

std::set<std::string> reachable_lark_terminal_rules(const LarkTerminalGraphIndex& index, const std::string& root) {
  return text::reachable_names(root, index.edges);
}

namespace {

struct NormalizeFailure {
  std::string message;
};
[[noreturn]] void fail_normalize(std::string message) { throw NormalizeFailure{std::move(message)}; }

void check_references(const NamedGrammar& grammar, const absl::flat_hash_set<std::string>& terminals) {
  absl::flat_hash_set<std::string> defined;
  for (const NamedRule& rule : grammar.rules) defined.insert(rule.name);
  for (const NamedRule& rule : grammar.rules) {
    const bool terminal = terminals.contains(rule.name);
    for (const std::string& ref : lark_ref_names(rule.expr)) {
      if (terminal) {
        if (!defined.contains(ref)) fail_normalize("terminal rule " + rule.name + " references undefined rule " + ref);
        if (!terminals.contains(ref)) fail_normalize("terminal rule " + rule.name + " references nonterminal " + ref);
      } else if (!defined.contains(ref)) {
        fail_normalize("unknown Lark rule reference " + ref);
      }
    }
  }
}

void validate_lark_terminal_acyclic(const NamedGrammar& grammar, const absl::flat_hash_set<std::string>& terminals) {
  std::map<std::string, const GrammarExpr*> bodies;  // later definitions win
  for (const NamedRule& rule : grammar.rules) {
    if (terminals.contains(rule.name)) bodies[rule.name] = &rule.expr;
  }
  enum class Mark { None, OnPath, Done };
  std::map<std::string, Mark> marks;
  for (const auto& [first, body] : bodies) {
    if (marks[first] == Mark::Done) continue;
    std::vector<std::pair<std::string, bool>> stack{{first, false}};
    while (!stack.empty()) {
      auto [name, leaving] = std::move(stack.back());
      stack.pop_back();
      Mark& mark = marks[name];
      if (leaving) {
        mark = Mark::Done;
        continue;
      }
      if (mark == Mark::Done) continue;
      if (mark == Mark::OnPath) fail_normalize("cyclic Lark terminal definition involving " + name);
      mark = Mark::OnPath;
      stack.emplace_back(name, true);
      auto it = bodies.find(name);
      if (it == bodies.end()) continue;
      std::vector<std::string> children;
      for (std::string& ref : lark_ref_names(*it->second)) {
        if (terminals.contains(ref) && (children.empty() || children.back() != ref)) children.push_back(std::move(ref));
      }
      for (std::string& child : children) stack.emplace_back(std::move(child), false);
    }
  }
}

// The lexer DFA for a root whose graph compression accepted, or nothing when
// compression declined.
std::optional<std::shared_ptr<const lexer::DFA>> compile_terminal_graph(const NamedGrammar& working,
                                                                       const LarkTerminalGraphIndex& index,
                                                                       const std::string& root,
                                                                       const std::set<std::string>& reachable) {
  NamedGrammar temporary;
  for (const std::string& name : reachable) {
    auto rule = index.rules.find(name);
    if (rule == index.rules.end()) fail_normalize("internal error resolving Lark terminal graph rule " + name);
    auto edges = index.edges.find(name);
    const bool leaf = edges == index.edges.end() || edges->second.empty();
    temporary.rules.push_back(NamedRule{name, rule->second->expr, leaf, false});
  }
  temporary.start = root;
  if (!compress_terminal_graph_grammar(temporary, kMinCompressedTerminalGraph)) return std::nullopt;

  const ExprNFA* automaton = nullptr;
  for (const NamedRule& rule : temporary.rules) {
    if (rule.name == root && !rule.is_terminal) {
      if (const auto* nfa = rule.expr.as<GrammarExpr::ExprNFA>()) automaton = &*nfa->automaton;
      break;
    }
  }
  if (!automaton) fail_normalize("internal error compressing Lark terminal graph rooted at " + root);
  auto labels = resolve_terminal_subexpressions(working, automaton->symbols);
  if (!labels) fail_normalize(std::move(labels.error()));
  auto dfa = detail::compile_expression_labeled_nfa(automaton->nfa, *labels);
  if (!dfa) fail_normalize(std::move(dfa.error()));
  return std::move(*dfa);
}

NamedGrammar normalize(NamedGrammar grammar) {
  const absl::flat_hash_set<std::string> terminals = grammar.terminal_names_set();
  check_references(grammar, terminals);
  validate_lark_terminal_acyclic(grammar, terminals);

  if (terminals.contains(grammar.start)) {
    grammar.rules.insert(grammar.rules.begin(), NamedRule{"start", GrammarExpr::ref(grammar.start), true, false});
    grammar.start = "start";
  }
  grammar.catch_all_lexer_partition.reset();
  grammar.literal_lexer_partitions.clear();

  const NamedGrammar snapshot = grammar;
  const LarkTerminalGraphIndex index(snapshot);

  std::set<std::string> roots;
  if (index.terminals.contains(snapshot.start)) roots.insert(snapshot.start);
  if (snapshot.ignore) roots.insert(*snapshot.ignore);
  for (const auto& [name, partition] : snapshot.terminal_lexer_partitions) roots.insert(name);
  for (const NamedRule& rule : snapshot.rules) {
    if (rule.is_terminal) continue;
    for (std::string& ref : lark_ref_names(rule.expr)) {
      if (index.terminals.contains(ref)) roots.insert(std::move(ref));
    }
  }

  std::map<std::string, std::shared_ptr<const lexer::DFA>> compiled;
  std::set<std::string> keep;
  for (const std::string& root : roots) {
    std::set<std::string> reachable = reachable_lark_terminal_rules(index, root);
    if (reachable.size() >= kMinCompressedTerminalGraph) {
      if (auto dfa = compile_terminal_graph(snapshot, index, root, reachable)) {
        compiled.emplace(root, std::move(*dfa));
        continue;
      }
    }
    keep.insert(reachable.begin(), reachable.end());
  }

  for (NamedRule& rule : grammar.rules) {
    if (!rule.is_terminal) continue;
    rule.is_internal = !roots.contains(rule.name);
    if (auto it = compiled.find(rule.name); it != compiled.end()) rule.expr = GrammarExpr::lexer_dfa(it->second);
  }
  std::erase_if(grammar.rules, [&](const NamedRule& rule) {
    return rule.is_terminal && !roots.contains(rule.name) && !keep.contains(rule.name);
  });

  if (!compiled.empty() && detail::Settings::read().profile_compile_present) {
    std::size_t states = 0;
    for (const auto& [name, dfa] : compiled) states += dfa->num_states();
    diag::line("[quenlor/profile][lark_terminal_graph] roots=%zu compiled=%zu dfa_states=%zu",
               roots.size(), compiled.size(), states);
  }
  return grammar;
}

}  // namespace
}  // namespace lark

Expected<NamedGrammar, std::string> normalize_lark_named(NamedGrammar grammar) {
  try {
    return lark::normalize(std::move(grammar));
  } catch (lark::NormalizeFailure& failure) {
    return Unexpected(std::move(failure.message));
  }
}

Expected<NamedGrammar, Error> parse_lark_to_named(std::string_view text) {
  auto grammar = parse_lark_to_named_uncompressed(text);
  if (!grammar) return grammar;
  compress_front_end_grammar(*grammar);
  return grammar;
}

}  // namespace quenlor::grammar
