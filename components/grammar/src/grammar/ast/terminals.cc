// Terminal lowering: creating flat terminals with dense ids, and turning
// terminal-rule bodies into lexer expressions.
//
// Terminals are deduplicated at creation: literals and patterns by their
// pattern key ("{pattern}:{utf8}"), special tokens by token id, lexer
// expressions by a deterministic 64-bit hash with structural comparison on
// collisions. A terminal's id is its index in `terminals`.
// `grammar_expr_to_expr` resolves references between terminal rules into
// shared sub-expressions, each terminal rule converted once per lowering;
// a reference met again while its own body is being converted is a cycle.
// Converted trees are bounded in depth (following shared nodes too) so that
// every later recursive pass over lexer expressions stays within the stack.
#include <absl/container/flat_hash_map.h>
#include <absl/strings/str_cat.h>

#include "grammar/ast/lowerer.h"
#include "quenlor/base/utf8_lossy.h"
#include "quenlor/grammar/token_id_limit.h"
#include "quenlor/invariant/table_growth.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/base/u8set.h"

namespace quenlor::grammar {

std::string regex_escape_byte(std::uint8_t b) {
  static constexpr std::string_view kSpecial = "$()*+.?[\\]^{|}";
  switch (b) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '"': return "\\\"";
    default: break;
  }
  if (kSpecial.find(static_cast<char>(b)) != std::string_view::npos) return std::string{'\\', static_cast<char>(b)};
  if (b < 0x20 || b > 0x7E) {
    static const char* hex = "0123456789abcdef";
    return std::string{'\\', 'x', hex[b >> 4], hex[b & 0xF]};
  }
  return std::string(1, static_cast<char>(b));
}

namespace detail {

namespace {

std::string regex_escape(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += regex_escape_byte(static_cast<std::uint8_t>(c));
  return out;
}

std::string class_pattern(const GrammarExpr::CharClass& c) {
  return (c.negated ? "[^" : "[") + c.body + "]";
}

struct Converted {
  lexer::Expr expr;
  std::size_t depth;  // nesting depth of `expr`, shared nodes followed
};

Converted convert(const GrammarExpr& x, TerminalResolution& r);

Converted convert_list(const std::vector<GrammarExpr>& items, TerminalResolution& r, bool choice) {
  std::vector<lexer::Expr> out;
  out.reserve(items.size());
  std::size_t depth = 0;
  for (const GrammarExpr& item : items) {
    Converted c = convert(item, r);
    depth = std::max(depth, c.depth);
    out.push_back(std::move(c.expr));
  }
  if (out.size() == 1) return {std::move(out.front()), depth};
  return {choice ? lexer::Expr::choice(std::move(out)) : lexer::Expr::seq(std::move(out)), depth + 1};
}

Converted convert(const GrammarExpr& x, TerminalResolution& r) {
  DepthGuard guard(r.depth);
  Converted result = std::visit(
      [&](const auto& node) -> Converted {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
          return convert(*node.expr, r);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
          return convert_list(node.items, r, false);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
          return convert_list(node.items, r, true);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Epsilon>) {
          return {lexer::Expr::epsilon(), 1};
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract> || std::is_same_v<T, GrammarExpr::Intersect>) {
          Converted left = convert(*node.left, r);
          Converted right = convert(*node.right, r);
          const std::size_t depth = std::max(left.depth, right.depth) + 1;
          if constexpr (std::is_same_v<T, GrammarExpr::Subtract>) {
            return {lexer::Expr::exclude(std::move(left.expr), std::move(right.expr)), depth};
          } else {
            return {lexer::Expr::intersect(std::move(left.expr), std::move(right.expr)), depth};
          }
        } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
          // Nested counted repeats fold as the grammar rules' do: unfolded,
          // each level multiplies the copies the lexer lays out.
          Quantifier q = node.quantifier;
          bool none = false;
          Converted child = convert(fold_nested_repeats(*node.expr, q, &none), r);
          std::uint64_t min = 0;
          std::optional<std::uint64_t> max;
          if (q.template is<Quantifier::Optional>()) {
            max = 1;
          } else if (q.template is<Quantifier::OneOrMore>()) {
            min = 1;
          } else if (const auto* range = q.template as<Quantifier::Range>()) {
            min = range->min;
            max = range->max;
          }
          if (none) {
            return {lexer::Expr::repeat(lexer::Expr::repeat(std::move(child.expr), min, max), 0, 1), child.depth + 2};
          }
          return {lexer::Expr::repeat(std::move(child.expr), min, max), child.depth + 1};
        } else if constexpr (std::is_same_v<T, GrammarExpr::Literal>) {
          return {lexer::Expr::u8seq(node.bytes), 1};
        } else if constexpr (std::is_same_v<T, GrammarExpr::SpecialToken>) {
          fail(absl::StrCat(special_token_name(node.token_ids), " cannot be composed inside a byte terminal expression"));
        } else if constexpr (std::is_same_v<T, GrammarExpr::CharClass>) {
          lexer::Expr e = lexer::parse_regex(class_pattern(node), node.utf8);
          const std::size_t depth = lexer_expr_depth(e);
          return {std::move(e), depth};
        } else if constexpr (std::is_same_v<T, GrammarExpr::Regex>) {
          lexer::Expr e = lexer::parse_regex(node.pattern, true);
          const std::size_t depth = lexer_expr_depth(e);
          return {std::move(e), depth};
        } else if constexpr (std::is_same_v<T, GrammarExpr::LexerDfa>) {
          return {lexer::Expr::dfa(node.dfa), 1};
        } else if constexpr (std::is_same_v<T, GrammarExpr::AnyByte>) {
          return {lexer::Expr::u8class(base::U8Set::from_range(0, 255)), 1};
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          fail("GrammarExpr::SeparatedSequence cannot appear inside a terminal rule");
        } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
          const ExprNFA& a = *node.automaton;
          std::vector<lexer::Expr> labels;
          labels.reserve(a.symbols.size());
          for (const GrammarExpr& symbol : a.symbols) labels.push_back(convert(symbol, r).expr);
          auto dfa = compile_expression_labeled_nfa(a.nfa, labels);
          if (!dfa) fail(std::move(dfa.error()));
          return {lexer::Expr::dfa(std::move(*dfa)), 1};
        } else {
          static_assert(std::is_same_v<T, GrammarExpr::Ref>);
          if (auto it = r.resolved.find(node.name); it != r.resolved.end()) {
            auto d = r.resolved_depths.find(node.name);
            const std::size_t depth = d != r.resolved_depths.end() ? d->second : lexer_expr_depth(*it->second);
            return {lexer::Expr(lexer::Expr::Shared{it->second}), depth + 1};
          }
          auto body = r.bodies.find(node.name);
          if (body == r.bodies.end()) {
            fail("unresolved Ref(" + node.name + ") in terminal body \xE2\x80\x94 not found in terminal rules");
          }
          if (!r.visited.insert(node.name).second) fail("cycle detected in terminal rule references: " + node.name);
          Converted c = convert(*body->second, r);
          auto shared = std::make_shared<const lexer::Expr>(std::move(c.expr));
          r.resolved[node.name] = shared;
          r.resolved_depths[node.name] = c.depth;
          r.visited.erase(node.name);
          return {lexer::Expr(lexer::Expr::Shared{std::move(shared)}), c.depth + 1};
        }
      },
      x.node());
  if (result.depth > kMaxLoweringDepth) fail_too_deep();
  return result;
}

}  // namespace

lexer::Expr grammar_expr_to_expr(const GrammarExpr& x, TerminalResolution& resolution) {
  return convert(x, resolution).expr;
}

namespace {

// The i-th child of `e` (the target of a shared node is its only child), or
// none past the last.
const lexer::Expr* child_at(const lexer::Expr& e, std::size_t i) {
  using E = lexer::Expr;
  if (const auto* seq = e.as<E::Seq>()) return i < seq->items.size() ? &seq->items[i] : nullptr;
  if (const auto* choice = e.as<E::Choice>()) return i < choice->items.size() ? &choice->items[i] : nullptr;
  if (const auto* inter = e.as<E::Intersect>()) return i == 0 ? &*inter->expr : i == 1 ? &*inter->intersect : nullptr;
  if (const auto* excl = e.as<E::Exclude>()) return i == 0 ? &*excl->expr : i == 1 ? &*excl->exclude : nullptr;
  if (const auto* repeat = e.as<E::Repeat>()) return i == 0 ? &*repeat->expr : nullptr;
  if (const auto* shared = e.as<E::Shared>()) return i == 0 ? shared->expr.get() : nullptr;
  return nullptr;
}

}  // namespace

std::size_t lexer_expr_depth(const lexer::Expr& expr) {
  // Post-order on an explicit stack, each frame holding its deepest child so
  // far; a shared target is measured once (keyed by address, which only
  // affects the work, not the result). Unshared nodes are met once each.
  struct Frame {
    const lexer::Expr* expr;
    std::size_t next;
    std::size_t deepest;
  };
  absl::flat_hash_map<const lexer::Expr*, std::size_t> shared_depth;
  std::vector<Frame> stack{{&expr, 0, 0}};
  while (true) {
    Frame& frame = stack.back();
    if (const lexer::Expr* child = child_at(*frame.expr, frame.next)) {
      ++frame.next;
      if (frame.expr->as<lexer::Expr::Shared>()) {
        if (auto it = shared_depth.find(child); it != shared_depth.end()) {
          frame.deepest = std::max(frame.deepest, it->second);
          continue;
        }
      }
      stack.push_back({child, 0, 0});
      continue;
    }
    const std::size_t depth = frame.deepest + 1;
    const lexer::Expr* done = frame.expr;
    stack.pop_back();
    if (stack.empty()) return depth;
    Frame& parent = stack.back();
    if (parent.expr->as<lexer::Expr::Shared>()) shared_depth.emplace(done, depth);
    parent.deepest = std::max(parent.deepest, depth);
  }
}

// Hundreds of thousands of terminals grow these tables past the allocation
// reserve, so they grow through make_room.
std::uint32_t Lowerer::terminal_id(const std::string& name, const std::string& pattern, bool utf8) {
  std::string key = absl::StrCat(pattern, ":", utf8 ? "true" : "false");
  memory::make_room(terminal_ids_by_name);
  if (auto it = pattern_terminal_ids.find(key); it != pattern_terminal_ids.end()) {
    terminal_ids_by_name[name] = it->second;
    return it->second;
  }
  const auto id = static_cast<std::uint32_t>(terminals.size());
  memory::make_room(pattern_terminal_ids);
  pattern_terminal_ids.emplace(std::move(key), id);
  terminal_names[id] = name;
  terminal_ids_by_name[name] = id;
  if (!utf8 && regex_escape(name) == pattern) {
    terminals.push_back(Terminal::literal(id, name));
  } else {
    terminals.push_back(Terminal::pattern(id, pattern, utf8));
  }
  return id;
}

std::uint32_t Lowerer::literal_terminal_id(const std::string& bytes) {
  if (auto it = literal_terminals.find(bytes); it != literal_terminals.end()) {
    const auto& [id, name] = it->second;
    memory::make_room(terminal_ids_by_name);
    terminal_ids_by_name[name] = id;
    return id;
  }
  std::string name = base::utf8_lossy(bytes);
  const std::uint32_t id = terminal_id(name, regex_escape(bytes), false);
  memory::make_room(literal_terminals);
  literal_terminals.emplace(bytes, std::make_pair(id, std::move(name)));
  return id;
}

std::uint32_t Lowerer::special_terminal_id(const std::string& name, const std::vector<std::uint32_t>& token_ids) {
  if (auto it = special_terminal_ids.find(token_ids); it != special_terminal_ids.end()) {
    terminal_ids_by_name[name] = it->second;
    return it->second;
  }
  // A new special token set: its ids size the token masks like the
  // vocabulary's own.
  if (std::optional<std::string> over = token_id_over_limit(token_ids, "special token ID", settings.vocab_max_token_id)) {
    fail(std::move(*over));
  }
  const auto id = static_cast<std::uint32_t>(terminals.size());
  special_terminal_ids.emplace(token_ids, id);
  terminal_names[id] = name;
  terminal_ids_by_name[name] = id;
  terminals.push_back(Terminal::special_tokens(id, token_ids));
  return id;
}

std::uint32_t Lowerer::register_terminal_expr(const std::string& name, lexer::Expr expr) {
  const std::uint64_t hash = expr.stable_hash();
  std::vector<std::uint32_t>& bucket = expr_terminal_ids[hash];
  for (std::uint32_t id : bucket) {
    if (id >= terminals.size()) continue;
    const auto* existing = terminals[id].as<Terminal::Expr>();
    if (existing != nullptr && existing->expr == expr) {
      terminal_ids_by_name[name] = id;
      return id;
    }
  }
  const auto id = static_cast<std::uint32_t>(terminals.size());
  terminal_names[id] = name;
  terminal_ids_by_name[name] = id;
  terminals.push_back(Terminal::expr(id, std::move(expr)));
  bucket.push_back(id);
  return id;
}

lexer::Expr Lowerer::resolve_terminal_expr(const std::string* name, const GrammarExpr& body) {
  TerminalResolution r{terminal_rule_exprs, resolved_terminal_exprs, resolved_terminal_depths, {}};
  if (name != nullptr) r.visited.insert(*name);
  return grammar_expr_to_expr(body, r);
}

lexer::Expr Lowerer::convert_terminal_expr(const GrammarExpr& x) { return resolve_terminal_expr(nullptr, x); }

Symbol Lowerer::lower_expr_terminalish(const GrammarExpr& expr) {
  const GrammarExpr& x = expr.skip_groups();
  auto generated_expr_terminal = [&] {
    lexer::Expr converted = convert_terminal_expr(x);
    return Symbol::terminal(register_terminal_expr(absl::StrCat("__terminal_expr_", anonymous_nonterminal_count),
                                                   std::move(converted)));
  };
  return std::visit(
      [&](const auto& node) -> Symbol {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Ref>) {
          if (!rule_exprs.contains(node.name)) fail("unknown rule referenced from nonterminal context: " + node.name);
          if (internal_terminal_names.contains(node.name)) {
            fail("internal-only terminal " + node.name + " referenced from nonterminal context");
          }
          return Symbol::nonterminal(nonterminal_id(node.name));
        } else if constexpr (std::is_same_v<T, GrammarExpr::Epsilon>) {
          const std::uint32_t e = fresh();
          emit(e, {});
          return Symbol::nonterminal(e);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract> || std::is_same_v<T, GrammarExpr::Intersect>) {
          if (std::optional<GrammarExpr> rewritten = exact_nonterminal_subtraction_expr(x)) return lower_expr(*rewritten);
          return generated_expr_terminal();
        } else if constexpr (std::is_same_v<T, GrammarExpr::LexerDfa>) {
          return generated_expr_terminal();
        } else if constexpr (std::is_same_v<T, GrammarExpr::Literal>) {
          return Symbol::terminal(literal_terminal_id(node.bytes));
        } else if constexpr (std::is_same_v<T, GrammarExpr::SpecialToken>) {
          return Symbol::terminal(special_terminal_id(special_token_name(node.token_ids), node.token_ids));
        } else if constexpr (std::is_same_v<T, GrammarExpr::CharClass>) {
          const std::string p = class_pattern(node);
          return Symbol::terminal(terminal_id(p, p, node.utf8));
        } else if constexpr (std::is_same_v<T, GrammarExpr::Regex>) {
          return Symbol::terminal(terminal_id(node.pattern, node.pattern, true));
        } else if constexpr (std::is_same_v<T, GrammarExpr::AnyByte>) {
          return Symbol::terminal(terminal_id(".", ".", false));
        } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
          fail("GrammarExpr::ExprNFA must be the complete expression of a named rule");
        } else {
          // Group is skipped above; Sequence, Choice, Repeat and
          // SeparatedSequence get a nonterminal of their own.
          return lower_expr(x);
        }
      },
      x.node());
}

}  // namespace detail

namespace {

// What every resolution over one grammar shares: the terminal rules' bodies
// and the terminals resolved so far, with their depths.
struct TerminalMemo {
  absl::flat_hash_map<std::string, const GrammarExpr*> bodies;
  absl::flat_hash_map<std::string, detail::SharedExpr> resolved;
  absl::flat_hash_map<std::string, std::size_t> depths;

  explicit TerminalMemo(const NamedGrammar& grammar) {
    for (const NamedRule& rule : grammar.rules) {
      if (rule.is_terminal) bodies[rule.name] = &rule.expr;
    }
  }
  detail::TerminalResolution resolution() { return detail::TerminalResolution{bodies, resolved, depths, {}}; }
};

// `resolve()`'s value, or the message of the lowering failure it raised.
template <typename Resolve>
auto lowering_result(const Resolve& resolve) -> Expected<decltype(resolve()), std::string> {
  try {
    return resolve();
  } catch (detail::LoweringFailure& failure) {
    return Unexpected(std::move(failure.message));
  }
}

}  // namespace

Expected<std::map<std::string, lexer::Expr>, std::string> resolved_named_terminal_exprs(const NamedGrammar& grammar) {
  return lowering_result([&] {
    TerminalMemo memo(grammar);
    std::map<std::string, lexer::Expr> result;
    for (const NamedRule& rule : grammar.rules) {
      if (!rule.is_terminal || rule.is_internal || rule.expr.is<GrammarExpr::SpecialToken>()) continue;
      if (grammar_expr_depth(rule.expr) > kMaxGrammarExprDepth) detail::fail_too_deep();
      lexer::Expr expr;
      if (auto it = memo.resolved.find(rule.name); it != memo.resolved.end()) {
        expr = *it->second;
      } else {
        detail::TerminalResolution r = memo.resolution();
        r.visited.insert(rule.name);
        expr = detail::grammar_expr_to_expr(rule.expr, r);
        memo.depths[rule.name] = detail::lexer_expr_depth(expr);
        memo.resolved[rule.name] = std::make_shared<const lexer::Expr>(expr);
      }
      result.insert_or_assign(rule.name, std::move(expr));
    }
    return result;
  });
}

Expected<std::vector<lexer::Expr>, std::string> resolve_terminal_subexpressions(const NamedGrammar& grammar,
                                                                              const std::vector<GrammarExpr>& exprs) {
  return lowering_result([&] {
    TerminalMemo memo(grammar);
    std::vector<lexer::Expr> out;
    out.reserve(exprs.size());
    for (const GrammarExpr& expr : exprs) {
      if (grammar_expr_depth(expr) > kMaxGrammarExprDepth) detail::fail_too_deep();
      detail::TerminalResolution r = memo.resolution();
      out.push_back(detail::grammar_expr_to_expr(expr, r));
    }
    return out;
  });
}

}  // namespace quenlor::grammar
