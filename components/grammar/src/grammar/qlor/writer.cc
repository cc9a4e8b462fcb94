// The QLOR writer: a named grammar back to legacy-dialect text.
//
// Expressions print at four binding levels (choice, sequence, postfix, atom)
// plus the operand level of `-` and `&`; a node printed at a tighter level
// than its own gets parentheses. The printer is a work stack of pending
// pieces (a fixed text, a quantifier suffix, or a node at a level), popped in
// order and appended to one string, so the nesting depth of a tree never
// reaches the call stack. Lexer groups are rebuilt from the partition maps;
// all orders come from sorted containers, never from hashing.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "quenlor/grammar/qlor_writer.h"

namespace quenlor::grammar {
namespace {

enum class Level { Choice, Sequence, Postfix, Atom, SetOperand };

struct Piece {
  enum class Kind { Text, Quantifier, Expr } kind;
  Level level = Level::Choice;
  std::string_view text;
  const GrammarExpr* expr = nullptr;
  const Quantifier* quantifier = nullptr;
};

class ExprPrinter {
 public:
  explicit ExprPrinter(std::string& out) : out_(out) {}

  void print(const GrammarExpr& expr, Level level) {
    stack_.push_back(expr_piece(expr, level));
    while (!stack_.empty()) {
      const Piece piece = stack_.back();
      stack_.pop_back();
      switch (piece.kind) {
        case Piece::Kind::Text:
          out_ += piece.text;
          break;
        case Piece::Kind::Quantifier:
          out_ += dump_quantifier(*piece.quantifier);
          break;
        case Piece::Kind::Expr:
          expand(*piece.expr, piece.level);
          break;
      }
    }
  }

 private:
  static Piece expr_piece(const GrammarExpr& expr, Level level) {
    return {Piece::Kind::Expr, level, {}, &expr, nullptr};
  }
  static Piece text_piece(std::string_view text) { return {Piece::Kind::Text, Level::Choice, text, nullptr, nullptr}; }
  static Piece quantifier_piece(const Quantifier& q) {
    return {Piece::Kind::Quantifier, Level::Choice, {}, nullptr, &q};
  }

  // Pieces are queued in reading order and pushed reversed once complete.
  void emit(std::vector<Piece>& pieces) {
    stack_.insert(stack_.end(), pieces.rbegin(), pieces.rend());
    pieces.clear();
  }

  void joined(const std::vector<GrammarExpr>& items, Level level, std::string_view separator) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) pieces.push_back(text_piece(separator));
      pieces.push_back(expr_piece(items[i], level));
    }
    emit(pieces);
  }

  void parenthesized(const GrammarExpr& expr, Level inner) {
    std::vector<Piece> pieces{text_piece("("), expr_piece(expr, inner), text_piece(")")};
    emit(pieces);
  }

  // "left - right", a right-hand choice spread into " - " parts.
  void subtract(const GrammarExpr::Subtract& node) {
    std::vector<Piece> pieces{expr_piece(*node.left, Level::SetOperand), text_piece(" - ")};
    const auto* alternatives = node.right->as<GrammarExpr::Choice>();
    if (alternatives != nullptr && !alternatives->items.empty()) {
      for (std::size_t i = 0; i < alternatives->items.size(); ++i) {
        if (i > 0) pieces.push_back(text_piece(" - "));
        pieces.push_back(expr_piece(alternatives->items[i], Level::SetOperand));
      }
    } else {
      pieces.push_back(expr_piece(*node.right, Level::SetOperand));
    }
    emit(pieces);
  }

  void intersect(const GrammarExpr::Intersect& node) {
    std::vector<Piece> pieces{expr_piece(*node.left, Level::SetOperand), text_piece(" & "),
                              expr_piece(*node.right, Level::SetOperand)};
    emit(pieces);
  }

  void expand(const GrammarExpr& expr, Level level) {
    switch (level) {
      case Level::Choice:
        if (const auto* choice = expr.as<GrammarExpr::Choice>()) {
          joined(choice->items, Level::Sequence, " | ");
        } else if (const auto* node = expr.as<GrammarExpr::Subtract>()) {
          subtract(*node);
        } else if (const auto* node = expr.as<GrammarExpr::Intersect>()) {
          intersect(*node);
        } else {
          stack_.push_back(expr_piece(expr, Level::Sequence));
        }
        return;
      case Level::Sequence:
        if (const auto* sequence = expr.as<GrammarExpr::Sequence>()) {
          joined(sequence->items, Level::Postfix, " ");
        } else {
          stack_.push_back(expr_piece(expr, Level::Postfix));
        }
        return;
      case Level::Postfix:
        if (const auto* repeat = expr.as<GrammarExpr::Repeat>()) {
          std::vector<Piece> pieces{expr_piece(*repeat->expr, Level::Atom), quantifier_piece(repeat->quantifier)};
          emit(pieces);
        } else {
          stack_.push_back(expr_piece(expr, Level::Atom));
        }
        return;
      case Level::SetOperand:
        if (expr.is<GrammarExpr::Choice>() || expr.is<GrammarExpr::Subtract>() || expr.is<GrammarExpr::Intersect>()) {
          parenthesized(expr, Level::Choice);
        } else {
          stack_.push_back(expr_piece(expr, Level::Choice));
        }
        return;
      case Level::Atom:
        atom(expr);
        return;
    }
  }

  void atom(const GrammarExpr& expr) {
    std::visit(
        [&](const auto& node) {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, GrammarExpr::Ref>) {
            out_ += node.name;
          } else if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
            parenthesized(*node.expr, Level::Choice);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence> || std::is_same_v<T, GrammarExpr::Choice> ||
                               std::is_same_v<T, GrammarExpr::Subtract> || std::is_same_v<T, GrammarExpr::Intersect>) {
            parenthesized(expr, Level::Choice);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Epsilon>) {
            out_ += "eps";
          } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
            parenthesized(expr, Level::Postfix);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Literal>) {
            out_ += format_literal(node.bytes);
          } else if constexpr (std::is_same_v<T, GrammarExpr::SpecialToken>) {
            // The model allows several ids; QLOR spells one per atom, so a
            // set prints as the choice of its ids.
            if (node.token_ids.size() == 1) {
              out_ += "@token(" + std::to_string(node.token_ids[0]) + ")";
            } else {
              out_ += "(";
              for (std::size_t i = 0; i < node.token_ids.size(); ++i) {
                if (i > 0) out_ += " | ";
                out_ += "@token(" + std::to_string(node.token_ids[i]) + ")";
              }
              out_ += ")";
            }
          } else if constexpr (std::is_same_v<T, GrammarExpr::CharClass>) {
            out_ += '[';
            if (node.negated) out_ += '^';
            out_ += node.body;
            out_ += ']';
            if (node.utf8) out_ += "/utf8";
          } else if constexpr (std::is_same_v<T, GrammarExpr::Regex>) {
            out_ += '/';
            for (char c : node.pattern) {
              if (c == '/') out_ += '\\';
              out_ += c;
            }
            out_ += '/';
          } else if constexpr (std::is_same_v<T, GrammarExpr::LexerDfa>) {
            out_ += "LexerDfa";
          } else if constexpr (std::is_same_v<T, GrammarExpr::AnyByte>) {
            out_ += '.';
          } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
            std::vector<Piece> pieces{expr_piece(*node.separator, Level::Atom),
                                      text_piece(node.allow_empty ? " ~ ( " : " ~+ ( ")};
            for (std::size_t i = 0; i < node.items.size(); ++i) {
              if (i > 0) pieces.push_back(text_piece(" "));
              pieces.push_back(expr_piece(node.items[i].expr, Level::Atom));
              if (node.items[i].quantifier) pieces.push_back(quantifier_piece(*node.items[i].quantifier));
            }
            pieces.push_back(text_piece(" )"));
            emit(pieces);
          } else {
            static_assert(std::is_same_v<T, GrammarExpr::ExprNFA>);
            out_ += "ExprNFA(states=" + std::to_string(node.automaton->nfa.states.size()) +
                    ", symbols=" + std::to_string(node.automaton->symbols.size()) + ")";
          }
        },
        expr.node());
  }

  std::string& out_;
  std::vector<Piece> stack_;
};

void append_expr(std::string& out, const GrammarExpr& expr) { ExprPrinter(out).print(expr, Level::Choice); }

bool is_empty_symbol(const GrammarExpr& symbol) {
  const GrammarExpr& bare = symbol.skip_groups();
  if (bare.is<GrammarExpr::Epsilon>()) return true;
  const auto* sequence = bare.as<GrammarExpr::Sequence>();
  return sequence != nullptr && sequence->items.empty();
}

void append_joined(std::string& out, const std::vector<std::string>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
}

}  // namespace

std::string escape_bytes_for_delimiter(std::string_view bytes, char delimiter) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (c == delimiter) {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte <= 0x7E) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string format_literal(std::string_view bytes) { return "\"" + escape_bytes_for_delimiter(bytes, '"') + "\""; }

std::string dump_quantifier(const Quantifier& quantifier) {
  if (quantifier.is<Quantifier::Optional>()) return "?";
  if (quantifier.is<Quantifier::ZeroOrMore>()) return "*";
  if (quantifier.is<Quantifier::OneOrMore>()) return "+";
  const auto& range = *quantifier.as<Quantifier::Range>();
  std::string out = "{" + std::to_string(range.min);
  if (!range.max) {
    out += ",";
  } else if (*range.max != range.min) {
    out += "," + std::to_string(*range.max);
  }
  return out + "}";
}

std::string dump_nt_expr_with_flavor(const GrammarExpr& expr) {
  std::string out;
  append_expr(out, expr);
  return out;
}

std::string dump_expr_nfa(const ExprNFA& automaton) {
  const auto& states = automaton.nfa.states;
  auto label = [&](std::size_t state) -> std::string {
    if (automaton.state_names && state < automaton.state_names->size()) return (*automaton.state_names)[state];
    return std::to_string(state);
  };
  std::vector<std::string> starts;
  for (fa::StateId s : automaton.nfa.start_states) starts.push_back(label(s));
  std::vector<std::string> accepting;
  for (std::size_t s = 0; s < states.size(); ++s) {
    if (states[s].is_accepting) accepting.push_back(label(s));
  }
  std::string out = "  start ";
  append_joined(out, starts);
  out += ";\n  accept ";
  append_joined(out, accepting);
  out += ";\n\n";
  for (std::size_t s = 0; s < states.size(); ++s) {
    const std::string from = label(s);
    for (fa::StateId target : states[s].epsilons) out += "  " + from + " --> " + label(target) + ";\n";
    for (const auto& [edge, targets] : states[s].transitions) {
      const bool valid = edge >= 0 && static_cast<std::size_t>(edge) < automaton.symbols.size();
      for (fa::StateId target : targets) {
        out += "  " + from;
        if (!valid) {
          out += " -- /*invalid-symbol-" + std::to_string(edge) + "*/ eps -->";
        } else if (is_empty_symbol(automaton.symbols[static_cast<std::size_t>(edge)])) {
          out += " -->";
        } else {
          out += " -- ";
          append_expr(out, automaton.symbols[static_cast<std::size_t>(edge)]);
          out += " -->";
        }
        out += " " + label(target) + ";\n";
      }
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> lexer_groups_for_dump(const NamedGrammar& grammar) {
  const std::set<std::string> anonymous = grammar.emitted_anonymous_literals();
  const auto& literal_groups = grammar.literal_lexer_partitions;

  // The group whose anonymous literals shrink to "@literals", if any.
  std::optional<std::string> chosen;
  const bool all_grouped =
      !anonymous.empty() && !literal_groups.empty() &&
      std::all_of(anonymous.begin(), anonymous.end(), [&](const std::string& l) { return literal_groups.contains(l); });
  if (all_grouped) {
    std::map<std::string, std::size_t> counts;  // group -> anonymous literals it holds
    for (const std::string& literal : anonymous) ++counts[literal_groups.at(literal)];
    std::tuple<bool, std::size_t> best{false, 0};
    for (const auto& [group, count] : counts) {
      // Ascending names: a later group must beat the key strictly.
      const std::tuple<bool, std::size_t> key{group.find("literal") != std::string::npos, count};
      if (!chosen || key > best) {
        chosen = group;
        best = key;
      }
    }
  }

  std::map<std::string, std::vector<std::string>> members;
  for (const auto& [terminal, group] : grammar.terminal_lexer_partitions) members[group].push_back(terminal);
  for (const auto& [literal, group] : literal_groups) {
    if (chosen && group == *chosen && anonymous.contains(literal)) continue;
    members[group].push_back(format_literal(literal));
  }
  if (chosen) members[*chosen].push_back("@literals");
  if (grammar.catch_all_lexer_partition) members[*grammar.catch_all_lexer_partition].push_back("*");

  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (auto& [group, list] : members) {
    std::sort(list.begin(), list.end());
    groups.emplace_back(group, std::move(list));
  }
  return groups;
}

std::string to_qlor(const NamedGrammar& grammar) {
  std::string out = "start " + grammar.start + ";\n";
  if (grammar.ignore) out += "ignore " + *grammar.ignore + ";\n";
  for (const auto& [group, list] : lexer_groups_for_dump(grammar)) {
    out += "lexer group " + group + " ::= ";
    append_joined(out, list);
    out += ";\n";
  }
  out += "\n";
  for (const NamedRule& rule : grammar.rules) {
    const char* keyword = !rule.is_terminal ? "nt" : rule.is_internal ? "internal t" : "t";
    if (const auto* automaton = rule.expr.as<GrammarExpr::ExprNFA>()) {
      if (rule.is_terminal) {
        out += std::string(keyword) + " " + rule.name + " ::= fa {\n";
      } else {
        out += "fa " + rule.name + " ::= {\n";
      }
      out += dump_expr_nfa(*automaton->automaton);
      out += "};\n";
    } else {
      out += std::string(keyword) + " " + rule.name + " ::= ";
      append_expr(out, rule.expr);
      out += ";\n";
    }
  }
  return out;
}

}  // namespace quenlor::grammar
