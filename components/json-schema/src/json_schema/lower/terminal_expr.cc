// Small analyses and rewrites of terminal expressions used around the schema
// lowering: byte-length bounds and short-text match ends of lexer
// expressions, the simplification every terminal body gets before it is
// resolved, and the raw-regex questions of expression-NFA symbols.
//
// All of them are pure except the hoisting, which adds terminal rules to its
// Lowerer. The recursive walks follow trees the lowering built itself, whose
// depth the schema reader's nesting bound limits.
#include <algorithm>
#include <limits>
#include <utility>

#include "json_schema/lower/lower.h"
#include "json_schema/string/saturating.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::json_schema {
namespace {

using lexer::Expr;
using Ends = std::vector<std::size_t>;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

void insert_sorted(Ends& set, const Ends& more) {
  Ends merged;
  merged.reserve(set.size() + more.size());
  std::set_union(set.begin(), set.end(), more.begin(), more.end(), std::back_inserter(merged));
  set = std::move(merged);
}

// The ends of `expr` from every position of `from`, merged.
std::optional<Ends> ends_from_all(const Expr& expr, std::string_view text, const Ends& from) {
  Ends out;
  for (std::size_t p : from) {
    std::optional<Ends> e = expr_match_ends_small(expr, text, p);
    if (!e) return std::nullopt;
    insert_sorted(out, *e);
  }
  return out;
}

// A one-character pattern that means its own byte, or a backslash before a
// punctuation character: the literal it stands for.
std::optional<std::string> literal_of_trivial_pattern(const std::string& p) {
  auto printable = [](unsigned char c) { return c >= 0x20 && c <= 0x7E; };
  if (p.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(p[0]);
    const bool in_range = (c >= 0x20 && c <= 'z') || c == '~';
    if (in_range && std::string_view("$()*+.?[\\]^").find(static_cast<char>(c)) == std::string_view::npos) {
      return p;
    }
    return std::nullopt;
  }
  if (p.size() == 2 && p[0] == '\\') {
    const unsigned char c = static_cast<unsigned char>(p[1]);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (printable(c) && !alnum) return p.substr(1);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// One walk for both byte-length bounds: literals, classes and epsilon have
// their own length; `Bound` says how a DFA, an intersection, a sequence, a
// choice and a repeat combine the bounds of their parts, and which value a
// sequence or a choice keeps whatever follows (the rest is not walked).
template <typename Bound>
typename Bound::Value byte_len_bound(const Expr& expr) {
  using Value = typename Bound::Value;
  return std::visit(
      [](const auto& n) -> Value {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::U8Seq>) {
          return n.bytes.size();
        } else if constexpr (std::is_same_v<N, Expr::U8Class>) {
          return 1;
        } else if constexpr (std::is_same_v<N, Expr::Epsilon>) {
          return 0;
        } else if constexpr (std::is_same_v<N, Expr::Dfa>) {
          return Bound::dfa(n);
        } else if constexpr (std::is_same_v<N, Expr::Intersect>) {
          return Bound::both(byte_len_bound<Bound>(*n.expr), byte_len_bound<Bound>(*n.intersect));
        } else if constexpr (std::is_same_v<N, Expr::Seq>) {
          Value sum = 0;
          for (std::size_t i = 0; i < n.items.size() && !Bound::then_settled(sum); ++i) {
            sum = Bound::then(sum, byte_len_bound<Bound>(n.items[i]));
          }
          return sum;
        } else if constexpr (std::is_same_v<N, Expr::Choice>) {
          if (n.items.empty()) return 0;
          Value best = byte_len_bound<Bound>(n.items.front());
          for (std::size_t i = 1; i < n.items.size() && !Bound::either_settled(best); ++i) {
            best = Bound::either(best, byte_len_bound<Bound>(n.items[i]));
          }
          return best;
        } else if constexpr (std::is_same_v<N, Expr::Repeat>) {
          return Bound::repeat(byte_len_bound<Bound>(*n.expr), n);
        } else {
          static_assert(std::is_same_v<N, Expr::Exclude> || std::is_same_v<N, Expr::Shared>);
          return byte_len_bound<Bound>(*n.expr);
        }
      },
      expr.node());
}

// From above; none is unbounded (a DFA counts as unbounded).
struct MaxByteLen {
  using Value = std::optional<std::uint64_t>;
  static Value dfa(const Expr::Dfa&) { return std::nullopt; }
  static Value both(Value a, Value b) { return a && b ? Value(std::min(*a, *b)) : a ? a : b; }
  static Value then(Value a, Value b) {
    std::uint64_t sum = 0;
    if (!a || !b || __builtin_add_overflow(*a, *b, &sum)) return std::nullopt;
    return sum;
  }
  static Value either(Value a, Value b) { return a && b ? Value(std::max(*a, *b)) : std::nullopt; }
  static bool then_settled(const Value& v) { return !v; }
  static bool either_settled(const Value& v) { return !v; }
  static Value repeat(Value inner, const Expr::Repeat& n) {
    if (!inner) return std::nullopt;
    if (!n.max) return *inner == 0 ? Value(0) : std::nullopt;
    return checked_mul(*inner, *n.max);
  }
};

// From below; a sum or product past 64 bits saturates.
struct MinByteLen {
  using Value = std::uint64_t;
  static Value dfa(const Expr::Dfa& n) { return n.dfa->min_match_byte_len().value_or(0); }
  static Value both(Value a, Value b) { return std::max(a, b); }
  static Value then(Value a, Value b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kMaxU64 : sum;
  }
  static Value either(Value a, Value b) { return std::min(a, b); }
  static bool then_settled(Value v) { return v == kMaxU64; }
  static bool either_settled(Value v) { return v == 0; }
  static Value repeat(Value inner, const Expr::Repeat& n) { return checked_mul(inner, n.min).value_or(kMaxU64); }
};

}  // namespace

std::optional<std::uint64_t> expr_max_byte_len(const Expr& expr) { return byte_len_bound<MaxByteLen>(expr); }

std::uint64_t expr_min_byte_len(const Expr& expr) { return byte_len_bound<MinByteLen>(expr); }

std::optional<Ends> expr_match_ends_small(const Expr& expr, std::string_view text, std::size_t start) {
  return std::visit(
      [&](const auto& n) -> std::optional<Ends> {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Shared>) {
          return expr_match_ends_small(*n.expr, text, start);
        } else if constexpr (std::is_same_v<N, Expr::U8Seq>) {
          const std::size_t len = n.bytes.size();
          if (start > text.size() || text.size() - start < len) return Ends{};
          if (!std::equal(n.bytes.begin(), n.bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(start),
                          [](std::uint8_t a, char b) { return a == static_cast<unsigned char>(b); })) {
            return Ends{};
          }
          return Ends{start + len};
        } else if constexpr (std::is_same_v<N, Expr::U8Class>) {
          if (start < text.size() && n.set.contains(static_cast<std::uint8_t>(text[start]))) return Ends{start + 1};
          return Ends{};
        } else if constexpr (std::is_same_v<N, Expr::Dfa>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<N, Expr::Intersect> || std::is_same_v<N, Expr::Exclude>) {
          const Expr& first = *n.expr;
          const Expr& second = [&]() -> const Expr& {
            if constexpr (std::is_same_v<N, Expr::Intersect>) {
              return *n.intersect;
            } else {
              return *n.exclude;
            }
          }();
          const auto a = expr_match_ends_small(first, text, start);
          if (!a) return std::nullopt;
          const auto b = expr_match_ends_small(second, text, start);
          if (!b) return std::nullopt;
          Ends out;
          if constexpr (std::is_same_v<N, Expr::Intersect>) {
            std::set_intersection(a->begin(), a->end(), b->begin(), b->end(), std::back_inserter(out));
          } else {
            std::set_difference(a->begin(), a->end(), b->begin(), b->end(), std::back_inserter(out));
          }
          return out;
        } else if constexpr (std::is_same_v<N, Expr::Seq>) {
          Ends current{start};
          for (const Expr& item : n.items) {
            auto next = ends_from_all(item, text, current);
            if (!next) return std::nullopt;
            current = std::move(*next);
            if (current.empty()) return Ends{};
          }
          return current;
        } else if constexpr (std::is_same_v<N, Expr::Choice>) {
          Ends out;
          for (const Expr& item : n.items) {
            auto e = expr_match_ends_small(item, text, start);
            if (!e) return std::nullopt;
            insert_sorted(out, *e);
          }
          return out;
        } else if constexpr (std::is_same_v<N, Expr::Repeat>) {
          const std::uint64_t inner_min = expr_min_byte_len(*n.expr);
          if (inner_min == 0 && !n.max) return std::nullopt;
          const std::size_t remaining = start <= text.size() ? text.size() - start : 0;
          const std::uint64_t iterations = n.max ? *n.max : remaining / inner_min;
          Ends result = n.min == 0 ? Ends{start} : Ends{};
          Ends current{start};
          for (std::uint64_t k = 1; k <= iterations; ++k) {
            auto next = ends_from_all(*n.expr, text, current);
            if (!next) return std::nullopt;
            // A nullable body keeps every position, so the sets only grow;
            // once they stop growing, all further iterations give the same.
            const bool stable = *next == current;
            current = std::move(*next);
            if (current.empty()) break;
            if (k >= n.min) insert_sorted(result, current);
            if (stable) {
              if (k < n.min && iterations >= n.min) insert_sorted(result, current);
              break;
            }
          }
          return result;
        } else {
          static_assert(std::is_same_v<N, Expr::Epsilon>);
          return Ends{start};
        }
      },
      expr.node());
}

std::optional<std::string> direct_terminal_ref(const GrammarExpr& expr, const std::set<std::string>& terminals) {
  const auto* ref = expr.skip_groups().as<GrammarExpr::Ref>();
  if (ref && terminals.contains(ref->name)) return ref->name;
  return std::nullopt;
}

GrammarExpr simplify_terminal_expr(GrammarExpr expr) {
  using G = GrammarExpr;
  if (auto* re = expr.as<G::Regex>()) {
    if (auto literal = literal_of_trivial_pattern(re->pattern)) return G::literal(std::move(*literal));
    return expr;
  }
  if (auto* s = expr.as<G::Sequence>()) {
    std::vector<G> items;
    for (G& item : s->items) {
      G simplified = simplify_terminal_expr(std::move(item));
      if (auto* inner = simplified.as<G::Sequence>()) {
        for (G& x : inner->items) items.push_back(std::move(x));
      } else {
        items.push_back(std::move(simplified));
      }
    }
    std::vector<G> out;
    for (G& item : items) {
      if (item.is<G::Epsilon>()) continue;
      if (const auto* l = item.as<G::Literal>()) {
        if (!out.empty() && out.back().is<G::Literal>()) {
          out.back().as<G::Literal>()->bytes += l->bytes;
          continue;
        }
      }
      out.push_back(std::move(item));
    }
    std::erase_if(out, [](const G& item) {
      const auto* l = item.as<G::Literal>();
      return l && l->bytes.empty();
    });
    if (out.empty()) return G::epsilon();
    if (out.size() == 1) return std::move(out[0]);
    return G::sequence(std::move(out));
  }
  if (auto* c = expr.as<G::Choice>()) {
    std::vector<G> items;
    for (G& item : c->items) items.push_back(simplify_terminal_expr(std::move(item)));
    return choice(std::move(items));
  }
  if (auto* g = expr.as<G::Group>()) {
    return G::group(simplify_terminal_expr(std::move(g->expr).take()));
  }
  if (auto* sub = expr.as<G::Subtract>()) {
    return G::subtract(simplify_terminal_expr(std::move(sub->left).take()),
                       simplify_terminal_expr(std::move(sub->right).take()));
  }
  if (auto* in = expr.as<G::Intersect>()) {
    return G::intersect(simplify_terminal_expr(std::move(in->left).take()),
                        simplify_terminal_expr(std::move(in->right).take()));
  }
  if (auto* rep = expr.as<G::Repeat>()) {
    return G::repeat(simplify_terminal_expr(std::move(rep->expr).take()), rep->quantifier);
  }
  if (auto* ss = expr.as<G::SeparatedSequence>()) {
    for (grammar::SeparatedItem& item : ss->items) item.expr = simplify_terminal_expr(std::move(item.expr));
    return G::separated_sequence(std::move(ss->items), simplify_terminal_expr(std::move(ss->separator).take()),
                                 ss->allow_empty);
  }
  return expr;
}

bool expr_contains_raw_regex(const GrammarExpr& expr) {
  using G = GrammarExpr;
  if (expr.is<G::Regex>()) return true;
  if (const auto* g = expr.as<G::Group>()) return expr_contains_raw_regex(*g->expr);
  if (const auto* s = expr.as<G::Sequence>()) {
    return std::any_of(s->items.begin(), s->items.end(), [](const G& e) { return expr_contains_raw_regex(e); });
  }
  if (const auto* c = expr.as<G::Choice>()) {
    return std::any_of(c->items.begin(), c->items.end(), [](const G& e) { return expr_contains_raw_regex(e); });
  }
  if (const auto* sub = expr.as<G::Subtract>()) {
    return expr_contains_raw_regex(*sub->left) || expr_contains_raw_regex(*sub->right);
  }
  if (const auto* in = expr.as<G::Intersect>()) {
    return expr_contains_raw_regex(*in->left) || expr_contains_raw_regex(*in->right);
  }
  if (const auto* rep = expr.as<G::Repeat>()) return expr_contains_raw_regex(*rep->expr);
  if (const auto* ss = expr.as<G::SeparatedSequence>()) {
    return expr_contains_raw_regex(*ss->separator) ||
           std::any_of(ss->items.begin(), ss->items.end(),
                       [](const grammar::SeparatedItem& i) { return expr_contains_raw_regex(i.expr); });
  }
  if (const auto* nfa = expr.as<G::ExprNFA>()) {
    return std::any_of(nfa->automaton->symbols.begin(), nfa->automaton->symbols.end(),
                       [](const G& e) { return expr_contains_raw_regex(e); });
  }
  return false;
}

GrammarExpr Lowerer::hoist_raw_regexes_out_of_expr_nfa_symbol(GrammarExpr expr) {
  using G = GrammarExpr;
  if (expr.is<G::Regex>()) {
    std::string name = fresh_rule_name("json_fa_regex_symbol");
    add_terminal_rule(name, std::move(expr));
    return r(std::move(name));
  }
  if (auto* g = expr.as<G::Group>()) return G::group(hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(g->expr).take()));
  if (auto* s = expr.as<G::Sequence>()) {
    for (G& item : s->items) item = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(item));
    return expr;
  }
  if (auto* c = expr.as<G::Choice>()) {
    for (G& item : c->items) item = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(item));
    return expr;
  }
  if (auto* sub = expr.as<G::Subtract>()) {
    G left = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(sub->left).take());
    return G::subtract(std::move(left), hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(sub->right).take()));
  }
  if (auto* in = expr.as<G::Intersect>()) {
    G left = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(in->left).take());
    return G::intersect(std::move(left), hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(in->right).take()));
  }
  if (auto* rep = expr.as<G::Repeat>()) {
    return G::repeat(hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(rep->expr).take()), rep->quantifier);
  }
  if (auto* ss = expr.as<G::SeparatedSequence>()) {
    for (grammar::SeparatedItem& item : ss->items) item.expr = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(item.expr));
    G separator = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(ss->separator).take());
    return G::separated_sequence(std::move(ss->items), std::move(separator), ss->allow_empty);
  }
  if (auto* nfa = expr.as<G::ExprNFA>()) {
    grammar::ExprNFA& automaton = *nfa->automaton;
    bool had_regex = false;
    for (G& symbol : automaton.symbols) {
      had_regex = had_regex || expr_contains_raw_regex(symbol);
      symbol = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(symbol));
    }
    // The cached minimal DFA labels the old symbols' language; it survives
    // only when no symbol changed.
    if (had_regex || !automaton.from_minimized_dfa) {
      automaton.minimized_dfa.reset();
      automaton.from_minimized_dfa = false;
    }
    return expr;
  }
  return expr;
}

GrammarExpr quoted_repeated_char_rule_expr(const std::string& rule) {
  return GrammarExpr::sequence({GrammarExpr::literal("\""),
                                GrammarExpr::repeat(GrammarExpr::ref(rule), grammar::Quantifier::zero_or_more()),
                                GrammarExpr::literal("\"")});
}

}  // namespace quenlor::json_schema
