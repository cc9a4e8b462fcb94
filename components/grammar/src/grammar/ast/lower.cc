// The lowering driver: phases, numbering, and assembly of the flat grammar.
//
// Phases run in a fixed order: validation (nesting depth, automaton
// placement), setup (rule tables, the nullable-rule fixed point, ids of the
// named rules, which therefore own ids 0, 1, 2, ... in order of first
// appearance), rule lowering in source order, and the finish (start, ignore
// terminal, lexer partitions, deduplication that keeps first occurrences).
// Every output is in emission order or sorted; the hash maps of the
// `Lowerer` are only looked up. The first failure ends the call and drops
// the partial state.
#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_cat.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/grammar/expr_walk.h"
#include "grammar/ast/lowerer.h"
#include "grammar/switches.h"
#include "quenlor/base/utf8_lossy.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/table_growth.h"

namespace quenlor::grammar {

namespace detail {

namespace {

constexpr std::size_t kLargeGrammarNodes = 2048;

using Clock = std::chrono::steady_clock;
// Adds the name of every Ref below `expr` to `out`.
void collect_terminal_rule_refs(const GrammarExpr& expr, absl::flat_hash_set<std::string>& out) {
  for_each_ref_name(expr, [&](const std::string& name) { out.insert(name); });
}

struct RuleKey {
  const Rule* rule;
  bool operator==(const RuleKey& other) const { return *rule == *other.rule; }
  template <typename H>
  friend H AbslHashValue(H h, const RuleKey& key) {
    h = H::combine(std::move(h), key.rule->lhs);
    return H::combine_contiguous(std::move(h), key.rule->rhs.data(), key.rule->rhs.size());
  }
};

std::vector<Rule> dedup_rules_preserving_first_occurrence(std::vector<Rule> rules) {
  std::vector<Rule> out;
  out.reserve(rules.size());
  absl::flat_hash_set<RuleKey> seen;
  memory::make_room(seen, rules.size());
  for (Rule& rule : rules) {
    if (seen.contains(RuleKey{&rule})) continue;
    out.push_back(std::move(rule));
    seen.insert(RuleKey{&out.back()});
  }
  // Keys point into `out`, which never reallocated: it was reserved.
  return out;
}

// Drops every rule that names a nonterminal deriving no finite text or a
// terminal that matches nothing (`dead_terminals`, by id), and the rules of
// such nonterminals: the language is the same, but every road then sees
// only prefixes that can still be completed (a parser that keeps a dead
// alternative offers tokens no sentence continues with). A no-op when every
// nonterminal is productive, as lowered grammars almost always are.
std::vector<Rule> drop_unproductive_rules(std::vector<Rule> rules, const std::vector<bool>& dead_terminals) {
  const std::vector<bool> productive = productive_rules(rules, dead_terminals);
  const auto kept = static_cast<std::size_t>(std::count(productive.begin(), productive.end(), true));
  if (kept == rules.size()) return rules;
  std::vector<Rule> out;
  out.reserve(kept);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (productive[r]) out.push_back(std::move(rules[r]));
  }
  return out;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

struct DetailTimers {
  double named_exprs = 0, named_terminal = 0, nullable = 0, internal_names = 0, named_ids = 0, terminal_bodies = 0,
         terminal_rule = 0, expr_nfa_rule = 0, other_rule = 0, dedup = 0;
  std::uint64_t expr_nfa_rules = 0, expr_nfa_states = 0, expr_nfa_transitions = 0;
};

// The minimal DFAs of the automaton rule bodies that mode-4 emission would
// determinize anyway, by rule index.
absl::flat_hash_map<std::size_t, fa::DFA> precompute_expr_dfas(const NamedGrammar& grammar, const Settings& settings) {
  std::vector<std::pair<std::size_t, const ExprNFA*>> candidates;
  std::size_t work = 0;
  for (std::size_t i = 0; i < grammar.rules.size(); ++i) {
    const NamedRule& rule = grammar.rules[i];
    if (rule.is_terminal) continue;
    const auto* node = rule.expr.as<GrammarExpr::ExprNFA>();
    if (node == nullptr) continue;
    const ExprNFA& a = *node->automaton;
    if (a.emit_without_determinization) continue;
    if (a.from_minimized_dfa && a.minimized_dfa && a.minimized_dfa->compute_is_acyclic()) continue;
    candidates.emplace_back(i, &a);
    work += a.nfa.states.size();
    for (const fa::NFAState& s : a.nfa.states) work += s.transitions.size();
  }
  std::vector<fa::DFA> dfas(candidates.size());
  const DeterminizeSettings determinize = settings.determinize();
  if (determinize_expr_dfas_in_parallel(candidates.size(), work, settings)) {
    fork_safe::parallel_for(std::size_t{0}, candidates.size(),
                      [&](std::size_t k) { dfas[k] = candidates[k].second->determinize_and_minimize(determinize); });
  } else {
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      dfas[k] = candidates[k].second->determinize_and_minimize(determinize);
    }
  }
  absl::flat_hash_map<std::size_t, fa::DFA> out;
  for (std::size_t k = 0; k < candidates.size(); ++k) out.emplace(candidates[k].first, std::move(dfas[k]));
  return out;
}

// The working state of one lowering; the phases run in the order
// lower_impl calls them.
struct LoweringRun {
  const NamedGrammar& grammar;
  Lowerer l;
  bool detail_on = false;
  DetailTimers timers;
  absl::flat_hash_set<std::string> terminal_rule_refs;
  absl::flat_hash_map<std::size_t, fa::DFA> precomputed_dfas;

  LoweringRun(const NamedGrammar& grammar, const Settings& settings) : grammar(grammar) {
    l.settings = settings;
    l.unmatched_special_tokens = &grammar.unmatched_special_tokens;
  }

  template <typename F>
  void timed(double& slot, F&& work) {
    if (!detail_on) return work();
    const auto start = Clock::now();
    work();
    slot += ms_since(start);
  }

  // Trees deeper than the bound are refused before any recursive walk
  // touches them.
  void validate() const {
    for (const NamedRule& rule : grammar.rules) {
      if (grammar_expr_depth(rule.expr) > kMaxGrammarExprDepth) {
        fail(absl::StrCat("expression of rule ", rule.name, " nests deeper than ", kMaxGrammarExprDepth, " levels"));
      }
      validate_expr_nfa_placement(rule.expr, rule.name);
    }
  }

  void mark_nullable_rules() {
    for (const NamedRule& rule : grammar.rules) l.nullable_rules[rule.name] = false;
    for (bool changed = true; changed;) {
      changed = false;
      for (const NamedRule& rule : grammar.rules) {
        bool& entry = l.nullable_rules[rule.name];
        if (!entry && l.is_nullable(rule.expr)) {
          entry = true;
          changed = true;
        }
      }
    }
  }

  void setup(std::optional<std::map<std::string, lexer::Expr>> resolved) {
    detail_on = l.settings.profile_ast_lower_detail;
    l.max_rules = l.settings.lower_max_rules;
    std::size_t nodes = 0;
    for (const NamedRule& rule : grammar.rules) nodes += grammar_expr_node_count(rule.expr);
    l.large_grammar = nodes >= kLargeGrammarNodes;
    if (resolved) {
      for (auto& [name, expr] : *resolved) {
        l.resolved_terminal_depths[name] = lexer_expr_depth(expr);
        l.resolved_terminal_exprs[name] = std::make_shared<const lexer::Expr>(std::move(expr));
      }
      resolved.reset();
    }
    timed(timers.named_exprs, [&] {
      for (const NamedRule& rule : grammar.rules) l.rule_exprs[rule.name] = &rule.expr;
    });
    timed(timers.named_terminal, [&] {
      for (const NamedRule& rule : grammar.rules) l.rule_is_terminal[rule.name] = rule.is_terminal;
    });
    timed(timers.nullable, [&] { mark_nullable_rules(); });
    timed(timers.internal_names, [&] {
      for (const NamedRule& rule : grammar.rules) {
        if (rule.is_terminal && rule.is_internal) l.internal_terminal_names.insert(rule.name);
      }
    });
    timed(timers.named_ids, [&] {
      for (const NamedRule& rule : grammar.rules) {
        if (!(rule.is_terminal && rule.is_internal)) l.nonterminal_id(rule.name);
      }
    });
    timed(timers.terminal_bodies, [&] {
      for (const NamedRule& rule : grammar.rules) {
        if (rule.is_terminal) l.terminal_rule_exprs[rule.name] = &rule.expr;
      }
    });
    for (const NamedRule& rule : grammar.rules) {
      if (rule.is_terminal) collect_terminal_rule_refs(rule.expr, terminal_rule_refs);
    }
  }

  void lower_terminal_rule(const NamedRule& rule) {
    const GrammarExpr& body = rule.expr;
    if (const auto* special = body.as<GrammarExpr::SpecialToken>()) {
      if (rule.is_internal) fail(absl::StrCat("internal terminal ", rule.name, " cannot be a special LLM token"));
      const std::uint32_t n = l.nonterminal_id(rule.name);
      const std::uint32_t t = l.special_terminal_id(rule.name, special->token_ids);
      l.emit(n, {Symbol::terminal(t)});
      return;
    }
    lexer::Expr expr;
    if (auto it = l.resolved_terminal_exprs.find(rule.name); it != l.resolved_terminal_exprs.end()) {
      expr = *it->second;
    } else {
      expr = l.resolve_terminal_expr(&rule.name, body);
      if (terminal_rule_refs.contains(rule.name)) {
        l.resolved_terminal_depths[rule.name] = lexer_expr_depth(expr);
        l.resolved_terminal_exprs[rule.name] = std::make_shared<const lexer::Expr>(expr);
      }
    }
    if (rule.is_internal) return;
    const std::uint32_t n = l.nonterminal_id(rule.name);
    const std::uint32_t t = l.register_terminal_expr(rule.name, std::move(expr));
    l.emit(n, {Symbol::terminal(t)});
  }

  std::vector<Symbol> terminalish_all(const std::vector<GrammarExpr>& items) {
    std::vector<Symbol> rhs;
    rhs.reserve(items.size());
    for (const GrammarExpr& item : items) rhs.push_back(l.lower_expr_terminalish(item));
    return rhs;
  }

  void lower_expr_nfa_rule(std::uint32_t n, std::size_t rule_index, const GrammarExpr::ExprNFA& node) {
    const ExprNFA& a = *node.automaton;
    if (detail_on) {
      ++timers.expr_nfa_rules;
      timers.expr_nfa_states += a.nfa.states.size();
      for (const fa::NFAState& s : a.nfa.states) {
        for (const auto& entry : s.transitions) timers.expr_nfa_transitions += entry.second.size();
      }
    }
    if (auto it = precomputed_dfas.find(rule_index); it != precomputed_dfas.end()) {
      l.emit_expr_dfa_leftlinear(n, a, it->second);
    } else {
      l.emit_expr_nfa(n, a);
    }
  }

  void lower_nonterminal_rule(std::size_t rule_index) {
    const NamedRule& rule = grammar.rules[rule_index];
    const GrammarExpr& body = rule.expr;
    const std::uint32_t n = l.nonterminal_id(rule.name);
    std::visit(
        [&](const auto& node) {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
            l.emit(n, terminalish_all(node.items));
          } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
            // Counted first: the literals are copied only for a choice that folds.
            const auto literal_count = static_cast<std::size_t>(std::count_if(
                node.items.begin(), node.items.end(), [](const GrammarExpr& alt) { return plain_literal_bytes(alt); }));
            const bool folded = l.folds_literal_choice(literal_count);
            if (folded) {
              std::vector<std::string> literals;
              literals.reserve(literal_count);
              for (const GrammarExpr& alt : node.items) {
                if (const std::string* bytes = plain_literal_bytes(alt)) literals.push_back(*bytes);
              }
              l.try_emit_shared_literal_choice_subset(n, std::move(literals));
            }
            for (const GrammarExpr& alt : node.items) {
              if (folded && plain_literal_bytes(alt) != nullptr) continue;
              if (const auto* seq = alt.as<GrammarExpr::Sequence>()) {
                l.emit(n, terminalish_all(seq->items));
              } else {
                l.emit(n, {l.lower_expr_terminalish(alt)});
              }
            }
          } else if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
            l.emit(n, {l.lower_expr_terminalish(*node.expr)});
          } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
            l.emit_repeat(n, node, Lowerer::RepeatParts::kTerminalish);
          } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
            lower_expr_nfa_rule(n, rule_index, node);
          } else {
            l.emit(n, {l.lower_expr_terminalish(body)});
          }
        },
        body.node());
  }

  void lower_rules() {
    detail_on = l.settings.profile_ast_lower_detail;
    for (std::size_t rule_index = 0; rule_index < grammar.rules.size(); ++rule_index) {
      const NamedRule& rule = grammar.rules[rule_index];
      const GrammarExpr& body = rule.expr;
      double* slot = rule.is_terminal                  ? &timers.terminal_rule
                     : body.is<GrammarExpr::ExprNFA>() ? &timers.expr_nfa_rule
                                                       : &timers.other_rule;
      timed(*slot, [&] {
        if (rule.is_terminal) {
          lower_terminal_rule(rule);
        } else {
          lower_nonterminal_rule(rule_index);
        }
      });
    }
  }

  void assign_lexer_partitions(GrammarDef& def) const {
    for (const auto& [name, partition] : grammar.terminal_lexer_partitions) {
      auto it = l.terminal_ids_by_name.find(name);
      if (it == l.terminal_ids_by_name.end()) {
        fail(absl::StrCat("lexer group references unknown or non-emitting terminal '", name, "'"));
      }
      auto [slot, inserted] = def.lexer_partitions.emplace(it->second, partition);
      if (!inserted && slot->second != partition) {
        fail(absl::StrCat("terminal '", name, "' is assigned to both lexer groups '", slot->second, "' and '",
                          partition, "'"));
      }
    }
    for (const auto& [bytes, partition] : grammar.literal_lexer_partitions) {
      for (const Terminal& t : l.terminals) {
        const auto* lit = t.as<Terminal::Literal>();
        if (lit == nullptr || lit->bytes != bytes) continue;
        auto [slot, inserted] = def.lexer_partitions.emplace(lit->id, partition);
        if (!inserted && slot->second != partition) {
          fail(absl::StrCat("anonymous literal ", debug_quote(base::utf8_lossy(bytes)),
                            " is assigned to both lexer groups '", slot->second, "' and '", partition, "'"));
        }
      }
    }
    if (grammar.catch_all_lexer_partition) {
      for (std::uint32_t id = 0; id < l.terminals.size(); ++id) {
        def.lexer_partitions.emplace(id, *grammar.catch_all_lexer_partition);
      }
    }
  }

  void finish(GrammarDef& def) {
    auto start = l.nonterminal_ids.find(grammar.start);
    if (start == l.nonterminal_ids.end()) fail(absl::StrCat("undefined start rule: ", grammar.start));
    def.start = start->second;
    for (const auto& [name, id] : l.nonterminal_ids) {
      if (!starts_with(name, "__")) def.nonterminal_names.emplace(id, name);
    }
    if (grammar.ignore) {
      if (auto it = l.terminal_ids_by_name.find(*grammar.ignore); it != l.terminal_ids_by_name.end()) {
        for (const Terminal& t : l.terminals) {
          if (t.as<Terminal::SpecialToken>() != nullptr && t.id() == it->second) {
            fail("a special LLM token terminal cannot be the ignore terminal");
          }
        }
        def.ignore_terminal = it->second;
      }
    }
    assign_lexer_partitions(def);
    timed(timers.dedup, [&] { def.rules = dedup_rules_preserving_first_occurrence(std::move(l.rules)); });
    def.rules = drop_unproductive_rules(std::move(def.rules), l.terminals_matching_nothing());
    def.kept_special_tokens = grammar.kept_special_tokens;
  }

  void detail_line() const {
    diag::line("[quenlor/profile][grammar_ast_lower_detail] named_exprs_ms=%.3f named_terminal_ms=%.3f "
               "nullable_ms=%.3f internal_names_ms=%.3f named_ids_ms=%.3f terminal_bodies_ms=%.3f "
               "terminal_rule_ms=%.3f expr_nfa_rule_ms=%.3f other_rule_ms=%.3f dedup_ms=%.3f expr_nfa_rules=%llu "
               "expr_nfa_states=%llu expr_nfa_transitions=%llu",
               timers.named_exprs, timers.named_terminal, timers.nullable, timers.internal_names, timers.named_ids,
               timers.terminal_bodies, timers.terminal_rule, timers.expr_nfa_rule, timers.other_rule, timers.dedup,
               static_cast<unsigned long long>(timers.expr_nfa_rules),
               static_cast<unsigned long long>(timers.expr_nfa_states),
               static_cast<unsigned long long>(timers.expr_nfa_transitions));
  }

  void hand_over(GrammarDef& def) {
    for (const NamedRule& rule : grammar.rules) {
      if (rule.is_terminal && starts_with(rule.name, "json_string_complex_pattern_")) {
        def.requires_global_terminal_observation = true;
      }
    }
    def.terminals = std::move(l.terminals);
    def.terminal_names = std::move(l.terminal_names);
    def.direct_regular_automaton = std::move(l.direct_regular_automaton);
  }
};

GrammarDef lower_impl(const NamedGrammar& grammar, std::optional<std::map<std::string, lexer::Expr>> resolved) {
  const Settings settings = Settings::read();
  const bool profile = settings.profile_compile_present;
  double validate_ms = 0, setup_ms = 0, rule_lowering_ms = 0, finish_ms = 0;
  LoweringRun run(grammar, settings);

  auto phase = Clock::now();
  run.validate();
  validate_ms = ms_since(phase);

  phase = Clock::now();
  run.setup(std::move(resolved));
  setup_ms = ms_since(phase);

  // Automaton bodies that need determinizing are determinized ahead of
  // time, on the compile pool when the work is large. Results are keyed by
  // rule index, so the order of completion never shows.
  run.precomputed_dfas = precompute_expr_dfas(grammar, settings);

  phase = Clock::now();
  run.lower_rules();
  rule_lowering_ms = ms_since(phase);

  phase = Clock::now();
  GrammarDef def;
  run.finish(def);
  finish_ms = ms_since(phase);

  if (profile) {
    std::size_t terminal_rules = 0;
    for (const NamedRule& rule : grammar.rules) terminal_rules += rule.is_terminal ? 1 : 0;
    diag::line("[quenlor/profile][grammar_ast_lower] named_rules=%zu terminals=%zu generated_rules=%zu "
               "validate_ms=%.3f setup_ms=%.3f rule_lowering_ms=%.3f finish_ms=%.3f",
               grammar.rules.size(), terminal_rules, def.rules.size(), validate_ms, setup_ms, rule_lowering_ms,
               finish_ms);
  }
  if (run.detail_on) run.detail_line();
  run.hand_over(def);
  return def;
}

}  // namespace

void fail(std::string message) { throw LoweringFailure{std::move(message)}; }

void fail_too_deep() {
  fail_compilation_resource_limit(
      absl::StrCat("grammar lowering recursion deeper than ", kMaxLoweringDepth, " levels"));
}

std::uint32_t Lowerer::nonterminal_id(const std::string& name) {
  auto [it, inserted] = nonterminal_ids.emplace(name, next_nonterminal);
  if (inserted) {
    if (next_nonterminal == std::numeric_limits<std::uint32_t>::max()) {
      fail_compilation_resource_limit("grammar lowering ran out of 32-bit nonterminal ids");
    }
    ++next_nonterminal;
  }
  return it->second;
}

std::uint32_t Lowerer::fresh() {
  if (next_nonterminal == std::numeric_limits<std::uint32_t>::max()) {
    fail_compilation_resource_limit("grammar lowering ran out of 32-bit nonterminal ids");
  }
  ++anonymous_nonterminal_count;
  return next_nonterminal++;
}

void Lowerer::emit(std::uint32_t lhs, std::vector<Symbol> rhs) {
  if (rules.size() >= max_rules) {
    fail_compilation_resource_limit(absl::StrCat("grammar lowering would emit more than ", max_rules,
                                                 " rules (raise ", kMaxRulesVariable, " to allow more)"),
                                    {kMaxRulesVariable});
  }
  rules.push_back(Rule{lhs, std::move(rhs)});
}

std::vector<bool> Lowerer::terminals_matching_nothing() const {
  std::size_t n = 0;
  for (const Terminal& t : terminals) n = std::max<std::size_t>(n, std::size_t{t.id()} + 1);
  std::vector<bool> dead(n, false);
  for (const Terminal& t : terminals) {
    bool unmatched = false;
    if (const auto* special = t.as<Terminal::SpecialToken>()) {
      unmatched = unmatched_special_tokens != nullptr && !unmatched_special_tokens->empty() &&
                  std::all_of(special->token_ids.begin(), special->token_ids.end(),
                              [&](std::uint32_t id) { return unmatched_special_tokens->contains(id); });
    } else {
      unmatched = t.matches_nothing();
    }
    if (unmatched) dead[t.id()] = true;
  }
  return dead;
}

bool determinize_expr_dfas_in_parallel(std::size_t candidates, std::size_t work, const Settings& settings) {
  if (fork_safe::max_concurrency() < 2) return false;
  return candidates >= settings.expr_dfa_parallel_min_candidates || work >= settings.expr_dfa_parallel_min_work;
}

void validate_expr_nfa_placement(const GrammarExpr& expr, const std::string& rule_name) {
  std::vector<std::pair<const GrammarExpr*, bool>> stack{{&expr, true}};
  while (!stack.empty()) {
    auto [e, top] = stack.back();
    stack.pop_back();
    if (e->is<GrammarExpr::ExprNFA>()) {
      if (!top) fail("GrammarExpr::ExprNFA must be the complete expression of a named rule; found nested in " + rule_name);
      continue;
    }
    // Pushed in reverse so that children are checked in source order.
    std::vector<const GrammarExpr*> children;
    for_each_child(*e, false, [&](const GrammarExpr& child) { children.push_back(&child); });
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, false);
  }
}

}  // namespace detail

std::size_t grammar_expr_node_count(const GrammarExpr& expr) {
  std::size_t count = 0;
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    ++count;
    for_each_child(*e, false, [&](const GrammarExpr& child) { stack.push_back(&child); });
  }
  return count;
}

Expected<GrammarDef, Error> lower(const NamedGrammar& grammar) {
  try {
    return detail::lower_impl(grammar, std::nullopt);
  } catch (detail::LoweringFailure& failure) {
    return Unexpected(Error::grammar_parse(std::move(failure.message)));
  }
}

Expected<GrammarDef, Error> lower_with_resolved_terminal_exprs(const NamedGrammar& grammar,
                                                               std::map<std::string, lexer::Expr> resolved) {
  try {
    return detail::lower_impl(grammar, std::move(resolved));
  } catch (detail::LoweringFailure& failure) {
    return Unexpected(Error::grammar_parse(std::move(failure.message)));
  }
}

}  // namespace quenlor::grammar
