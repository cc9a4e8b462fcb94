// Nullability of grammar expressions and the non-empty forms that the
// separated-sequence lowering needs.
//
// A non-empty form of e is a symbol deriving exactly the non-empty strings
// of e (or nothing, when e has none). Named rules get one memoized
// non-empty nonterminal each, recorded before their body is lowered so that
// recursive references resolve to it; terminal-like expressions become a
// terminal whose lexer expression has the empty string removed. The flat
// grammar as a whole keeps its nullable nonterminals: only the symbols made
// here exclude the empty string.
#include <absl/container/flat_hash_map.h>
#include <absl/strings/str_cat.h>

#include <deque>

#include "grammar/ast/lowerer.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::grammar {

namespace detail {

namespace {

bool expr_nfa_is_nullable(const ExprNFA& a, const std::function<bool(const std::string&)>& rule_is_nullable,
                          PatternNullability* patterns) {
  const std::size_t n = a.nfa.states.size();
  std::vector<bool> visited(n, false);
  std::vector<std::optional<bool>> symbol_nullable(a.symbols.size());
  std::deque<fa::StateId> queue;
  auto push = [&](fa::StateId s) {
    if (s < n && !visited[s]) {
      visited[s] = true;
      queue.push_back(s);
    }
  };
  for (fa::StateId s : a.nfa.start_states) push(s);
  while (!queue.empty()) {
    const fa::StateId s = queue.front();
    queue.pop_front();
    const fa::NFAState& state = a.nfa.states[s];
    if (state.is_accepting) return true;
    for (fa::StateId t : state.epsilons) push(t);
    for (const auto& [label, targets] : state.transitions) {
      if (label < 0 || static_cast<std::size_t>(label) >= a.symbols.size()) continue;
      std::optional<bool>& known = symbol_nullable[static_cast<std::size_t>(label)];
      if (!known) {
        known = grammar_expr_is_nullable_with(a.symbols[static_cast<std::size_t>(label)], rule_is_nullable, patterns);
      }
      if (!*known) continue;
      for (fa::StateId t : targets) push(t);
    }
  }
  return false;
}

// The expression with the empty string removed.
lexer::Expr without_empty(lexer::Expr expr) {
  if (!expr.is_nullable()) return expr;
  return lexer::Expr::exclude(std::move(expr), lexer::Expr::epsilon()).optimize();
}

bool pattern_is_nullable(const std::string& pattern, bool utf8, PatternNullability* patterns) {
  if (patterns == nullptr) return lexer::parse_regex(pattern, utf8).is_nullable();
  std::string key = (utf8 ? "1" : "0") + pattern;
  if (auto it = patterns->find(key); it != patterns->end()) return it->second;
  const bool nullable = lexer::parse_regex(pattern, utf8).is_nullable();
  patterns->emplace(std::move(key), nullable);
  return nullable;
}

}  // namespace

bool grammar_expr_is_nullable_with(const GrammarExpr& x, const std::function<bool(const std::string&)>& rule_is_nullable,
                                   PatternNullability* patterns) {
  const auto nullable = [&](const GrammarExpr& child) {
    return grammar_expr_is_nullable_with(child, rule_is_nullable, patterns);
  };
  return std::visit(
      [&](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Ref>) {
          return rule_is_nullable(node.name);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
          return nullable(*node.expr);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
          for (const GrammarExpr& item : node.items) {
            if (!nullable(item)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
          for (const GrammarExpr& item : node.items) {
            if (nullable(item)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, GrammarExpr::Epsilon>) {
          return true;
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract>) {
          return nullable(*node.left) && !nullable(*node.right);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Intersect>) {
          return nullable(*node.left) && nullable(*node.right);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
          return node.quantifier.admits_zero() || nullable(*node.expr);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Literal>) {
          return node.bytes.empty();
        } else if constexpr (std::is_same_v<T, GrammarExpr::CharClass>) {
          return pattern_is_nullable((node.negated ? "[^" : "[") + node.body + "]", node.utf8, patterns);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Regex>) {
          return pattern_is_nullable(node.pattern, true, patterns);
        } else if constexpr (std::is_same_v<T, GrammarExpr::LexerDfa>) {
          return lexer::Expr::dfa(node.dfa).is_nullable();
        } else if constexpr (std::is_same_v<T, GrammarExpr::SpecialToken> || std::is_same_v<T, GrammarExpr::AnyByte>) {
          return false;
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          if (!node.allow_empty) return false;
          for (const SeparatedItem& item : node.items) {
            if (item.quantifier && item.quantifier->admits_zero()) continue;
            if (!nullable(item.expr)) return false;
          }
          return true;
        } else {
          static_assert(std::is_same_v<T, GrammarExpr::ExprNFA>);
          return expr_nfa_is_nullable(*node.automaton, rule_is_nullable, patterns);
        }
      },
      x.node());
}

bool Lowerer::is_nullable(const GrammarExpr& e) const {
  return grammar_expr_is_nullable_with(
      e,
      [this](const std::string& name) {
        auto it = nullable_rules.find(name);
        return it != nullable_rules.end() && it->second;
      },
      &pattern_nullability);
}

std::optional<Symbol> Lowerer::lower_nonnullable_expr_symbol(const GrammarExpr& e) {
  DepthGuard guard(depth);
  return std::visit(
      [&](const auto& node) -> std::optional<Symbol> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
          return lower_nonnullable_expr_symbol(*node.expr);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Ref>) {
          return lower_nonnullable_named_rule(node.name);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Epsilon>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, GrammarExpr::Literal> || std::is_same_v<T, GrammarExpr::Intersect> ||
                             std::is_same_v<T, GrammarExpr::SpecialToken> || std::is_same_v<T, GrammarExpr::CharClass> ||
                             std::is_same_v<T, GrammarExpr::Regex> || std::is_same_v<T, GrammarExpr::AnyByte>) {
          return nonnullable_terminal_symbol(e);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract>) {
          if (std::optional<GrammarExpr> rewritten = exact_nonterminal_subtraction_expr(e)) {
            return lower_nonnullable_expr_symbol(*rewritten);
          }
          return nonnullable_terminal_symbol(e);
        } else {
          if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
            if (node.quantifier.template is<Quantifier::Optional>()) return lower_nonnullable_expr_symbol(*node.expr);
          }
          const std::uint32_t n = fresh();
          emit_nonnullable_expr(n, e);
          return Symbol::nonterminal(n);
        }
      },
      e.node());
}

Symbol Lowerer::lower_nonnullable_named_rule(const std::string& name) {
  if (auto it = nonnullable_memo.find(name); it != nonnullable_memo.end()) return Symbol::nonterminal(it->second);
  auto body = rule_exprs.find(name);
  if (body == rule_exprs.end()) fail("unknown rule referenced from SeparatedSequence: " + name);
  DepthGuard guard(depth);
  auto kind = rule_is_terminal.find(name);
  const bool is_terminal = kind != rule_is_terminal.end() && kind->second;
  auto nullable = nullable_rules.find(name);
  const bool rule_nullable = nullable != nullable_rules.end() && nullable->second;
  if (!rule_nullable && !(is_terminal && internal_terminal_names.contains(name))) {
    return Symbol::nonterminal(nonterminal_id(name));
  }
  const std::uint32_t f = fresh();
  nonnullable_memo.emplace(name, f);
  if (!is_terminal) {
    emit_nonnullable_expr(f, *body->second);
  } else {
    lexer::Expr expr = without_empty(resolve_terminal_expr(&name, *body->second));
    if (!expr.as<lexer::Expr::Epsilon>()) {
      const std::uint32_t id = register_terminal_expr("__nonnullable_ref_" + name, std::move(expr));
      emit(f, {Symbol::terminal(id)});
    }
  }
  return Symbol::nonterminal(f);
}

std::optional<Symbol> Lowerer::nonnullable_terminal_symbol(const GrammarExpr& expr) {
  const GrammarExpr& e = expr.skip_groups();
  if (e.is<GrammarExpr::Subtract>() || e.is<GrammarExpr::Intersect>() || e.is<GrammarExpr::CharClass>() ||
      e.is<GrammarExpr::Regex>() || e.is<GrammarExpr::AnyByte>() || e.is<GrammarExpr::LexerDfa>()) {
    // A lexer DFA takes the same road as the other terminal-like variants.
    lexer::Expr converted = without_empty(convert_terminal_expr(e));
    // Only the empty string: there is no non-empty form.
    if (converted.as<lexer::Expr::Epsilon>()) return std::nullopt;
    return Symbol::terminal(
        register_terminal_expr(absl::StrCat("__nonnullable_terminal_", anonymous_nonterminal_count), std::move(converted)));
  }
  if (const auto* lit = e.as<GrammarExpr::Literal>()) {
    if (lit->bytes.empty()) return std::nullopt;
    return Symbol::terminal(literal_terminal_id(lit->bytes));
  }
  if (const auto* special = e.as<GrammarExpr::SpecialToken>()) {
    return Symbol::terminal(special_terminal_id(special_token_name(special->token_ids), special->token_ids));
  }
  return std::nullopt;
}

void Lowerer::emit_nonnullable_expr(std::uint32_t b, const GrammarExpr& e) {
  DepthGuard guard(depth);
  auto emit_terminal_form = [&] {
    if (std::optional<Symbol> s = nonnullable_terminal_symbol(e)) emit(b, {*s});
  };
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Ref>) {
          emit(b, {lower_nonnullable_named_rule(node.name)});
        } else if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
          emit_nonnullable_expr(b, *node.expr);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
          const auto& items = node.items;
          if (items.empty()) return;
          bool all_nullable = true;
          for (const GrammarExpr& item : items) all_nullable = all_nullable && is_nullable(item);
          std::vector<std::optional<Symbol>> ordinary(items.size());
          auto ordinary_symbol = [&](std::size_t i) {
            if (!ordinary[i]) ordinary[i] = lower_expr_terminalish(items[i]);
            return *ordinary[i];
          };
          if (!all_nullable) {
            std::vector<Symbol> rhs;
            for (std::size_t i = 0; i < items.size(); ++i) rhs.push_back(ordinary_symbol(i));
            emit(b, std::move(rhs));
            return;
          }
          for (std::size_t i = 0; i < items.size(); ++i) {
            const std::optional<Symbol> nn = lower_nonnullable_expr_symbol(items[i]);
            if (!nn) continue;
            std::vector<Symbol> rhs;
            for (std::size_t j = 0; j < items.size(); ++j) rhs.push_back(j == i ? *nn : ordinary_symbol(j));
            emit(b, std::move(rhs));
          }
        } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
          for (const GrammarExpr& alt : node.items) {
            if (node.items.size() > 1 && emission_may_recurse(alt)) {
              if (const std::optional<Symbol> s = lower_nonnullable_expr_symbol(alt)) emit(b, {*s});
            } else {
              emit_nonnullable_expr(b, alt);
            }
          }
        } else if constexpr (std::is_same_v<T, GrammarExpr::Epsilon>) {
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract>) {
          if (std::optional<GrammarExpr> rewritten = exact_nonterminal_subtraction_expr(e)) {
            emit_nonnullable_expr(b, *rewritten);
          } else {
            emit_terminal_form();
          }
        } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
          const Quantifier& q = node.quantifier;
          const GrammarExpr& child = *node.expr;
          if (q.template is<Quantifier::Optional>()) {
            emit_nonnullable_expr(b, child);
            return;
          }
          const auto* range = q.template as<Quantifier::Range>();
          if (range == nullptr || !range->max) {
            // One or more non-empty copies. For a nullable child this is also
            // the non-empty part of child{min,}: empty copies pad any count.
            if (range != nullptr && !is_nullable(child)) {
              if (!lower_nonnullable_expr_symbol(child)) return;
              emit_repeat_range(b, child, std::max<std::uint64_t>(range->min, 1), std::nullopt);
              return;
            }
            const std::optional<Symbol> s = lower_nonnullable_expr_symbol(child);
            if (!s) return;
            emit(b, {*s});
            emit(b, repeat_rhs(b, *s));
            return;
          }
          const std::optional<Symbol> s = lower_nonnullable_expr_symbol(child);
          if (!s) return;
          // A nullable child pads with empty copies, so its non-empty strings
          // need only one to max non-empty copies, whatever the minimum.
          const std::uint64_t lo = is_nullable(child) ? 1 : std::max<std::uint64_t>(range->min, 1);
          if (lo > *range->max) return;
          emit(b, {Symbol::nonterminal(repeat_range_nonterminal(*s, lo, *range->max, repeat_shape(settings)))});
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          emit(b, {lower_separated_sequence_inner(node.items, *node.separator, comma_sep_shape(settings)).first});
        } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
          const ExprNFA& a = *node.automaton;
          const fa::DFA d = a.determinize_and_minimize(settings.determinize());
          const std::size_t n = d.states.size();
          if (d.start_state >= n) {
            fail(absl::StrCat("ExprNFA start state ", d.start_state, " is out of range for ", n, " states"));
          }
          const std::vector<std::uint32_t> A = expr_nfa_state_nonterminals(n, d.start_state);
          const std::vector<std::uint32_t> N = expr_nfa_state_nonterminals(n, d.start_state);
          emit(A[d.start_state], {});
          std::vector<std::optional<Symbol>> ordinary(a.symbols.size());
          std::vector<std::optional<std::optional<Symbol>>> nonempty(a.symbols.size());
          for (std::size_t j = 0; j < n; ++j) {
            for (const auto& [label, w] : d.states[j].transitions) {
              if (w >= n) fail(absl::StrCat("ExprNFA transition from state ", j, " targets out-of-range state ", w));
              if (label < 0 || static_cast<std::size_t>(label) >= a.symbols.size()) {
                fail(absl::StrCat("ExprNFA transition label ", label, " is not a valid symbol index"));
              }
              const auto l = static_cast<std::size_t>(label);
              const GrammarExpr& x = a.symbols[l];
              if (!ordinary[l]) ordinary[l] = lower_expr_terminalish(x);
              if (is_nullable(x)) emit(A[w], {Symbol::nonterminal(A[j]), *ordinary[l]});
              if (!nonempty[l]) nonempty[l] = lower_nonnullable_expr_symbol(x);
              if (*nonempty[l]) emit(N[w], {Symbol::nonterminal(A[j]), **nonempty[l]});
              emit(N[w], {Symbol::nonterminal(N[j]), *ordinary[l]});
            }
          }
          for (std::size_t f = 0; f < n; ++f) {
            if (d.states[f].is_accepting) emit(b, {Symbol::nonterminal(N[f])});
          }
        } else {
          // Intersect, Literal, SpecialToken, CharClass, Regex, LexerDfa, AnyByte.
          emit_terminal_form();
        }
      },
      e.node());
}

}  // namespace detail

bool grammar_expr_is_nullable(const GrammarExpr& expr, const std::map<std::string, bool>& nullable_rules) {
  return detail::grammar_expr_is_nullable_with(expr, [&](const std::string& name) {
    auto it = nullable_rules.find(name);
    return it != nullable_rules.end() && it->second;
  });
}

}  // namespace quenlor::grammar
