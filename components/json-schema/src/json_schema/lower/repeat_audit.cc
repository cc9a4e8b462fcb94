// Single-byte sets are computed per distinct terminal: on short texts for
// terminals of at most 16 bytes, otherwise by stepping the terminal's own
// tokenizer on one byte at a time.
#include "json_schema/lower/repeat_audit.h"

#include <optional>
#include <span>
#include <variant>

#include "json_schema/lower/lower.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::Quantifier;

// Unbounded, or at least ten copies: the repeats worth a warning.
bool is_wide_repeat(const Quantifier& q) {
  if (q.is<Quantifier::ZeroOrMore>() || q.is<Quantifier::OneOrMore>()) return true;
  const auto* range = q.as<Quantifier::Range>();
  return range && (!range->max || *range->max >= 10);
}

bool is_problematic(std::uint8_t b) {
  return b == ' ' || b == '\t' || b == '\r' || b == '\n' || (b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) ||
         (b >= 0x5B && b <= 0x60) || (b >= 0x7B && b <= 0x7E);
}

bool is_alphanumeric(std::uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

std::string format_repeat(const Quantifier& q) {
  if (q.is<Quantifier::ZeroOrMore>()) return "*";
  if (q.is<Quantifier::OneOrMore>()) return "+";
  if (q.is<Quantifier::Optional>()) return "?";
  const auto& range = *q.as<Quantifier::Range>();
  return "{" + std::to_string(range.min) + "," + (range.max ? std::to_string(*range.max) : "") + "}";
}

// On short texts: b is single-byte when the text b matches and no run of k
// copies (2 <= k <= max_len) does. None when an evaluation is undecided.
std::optional<std::vector<bool>> single_bytes_by_texts(const lexer::Expr& expr, std::uint64_t max_len) {
  std::vector<bool> set(256, false);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    auto one = expr_match_ends_small(expr, std::string(1, c), 0);
    if (!one) return std::nullopt;
    if (std::find(one->begin(), one->end(), 1u) == one->end()) continue;
    bool single = true;
    for (std::uint64_t k = 2; k <= max_len && single; ++k) {
      auto run = expr_match_ends_small(expr, std::string(k, c), 0);
      if (!run) return std::nullopt;
      single = std::find(run->begin(), run->end(), k) == run->end();
    }
    set[b] = single;
  }
  return set;
}

// On the terminal's tokenizer: b is single-byte when one step on b matches
// and the walk on further b's never matches again before it ends or cycles.
std::vector<bool> single_bytes_by_tokenizer(const lexer::Expr& expr) {
  lexer::Tokenizer tokenizer =
      std::move(lexer::build_regex(std::span<const lexer::Expr>(&expr, 1))).into_tokenizer(1, nullptr);
  std::vector<std::uint32_t> visited(tokenizer.num_states(), 0);
  std::uint32_t generation = 0;
  std::vector<bool> set(256, false);
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    std::optional<std::uint32_t> state = tokenizer.step(0, byte);
    if (!state || !tokenizer.matched_terminal_bitset(*state).contains(0)) continue;
    if (generation == UINT32_MAX) {
      std::fill(visited.begin(), visited.end(), 0);
      generation = 0;
    }
    ++generation;
    bool single = true;
    for (std::uint32_t at = *state;;) {
      if (at < visited.size()) visited[at] = generation;
      const std::optional<std::uint32_t> next = tokenizer.step(at, byte);
      if (!next) break;
      if (tokenizer.matched_terminal_bitset(*next).contains(0)) {
        single = false;
        break;
      }
      if (*next < visited.size() && visited[*next] == generation) break;
      at = *next;
    }
    set[b] = single;
  }
  return set;
}

std::vector<bool> single_byte_set(const lexer::Expr& expr) {
  if (expr_min_byte_len(expr) != 1) return std::vector<bool>(256, false);
  if (std::optional<std::uint64_t> max_len = expr_max_byte_len(expr); max_len && *max_len <= 16) {
    if (auto set = single_bytes_by_texts(expr, *max_len)) return std::move(*set);
  }
  return single_bytes_by_tokenizer(expr);
}

}  // namespace

void collect_repeated_terminal_sites(const std::string& nonterminal, const GrammarExpr& body,
                                     const std::set<std::string>& terminals, std::vector<RepeatedTerminalSite>& sites) {
  // A task walks an expression; with a quantifier it first checks whether
  // the expression, repeated by it, is a site. Children are pushed in
  // reverse so the walk order is the expression's reading order.
  struct Task {
    const GrammarExpr* expr;
    const Quantifier* repeat;
  };
  std::vector<Task> stack{{&body, nullptr}};
  while (!stack.empty()) {
    const Task task = stack.back();
    stack.pop_back();
    const GrammarExpr& e = *task.expr;
    if (task.repeat && is_wide_repeat(*task.repeat)) {
      if (std::optional<std::string> terminal = direct_terminal_ref(e, terminals)) {
        sites.push_back({*task.repeat, nonterminal, std::move(*terminal)});
      }
    }
    auto push_all = [&](const std::vector<GrammarExpr>& items) {
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back({&*it, nullptr});
    };
    if (const auto* g = e.as<GrammarExpr::Group>()) {
      stack.push_back({&*g->expr, nullptr});
    } else if (const auto* s = e.as<GrammarExpr::Sequence>()) {
      push_all(s->items);
    } else if (const auto* c = e.as<GrammarExpr::Choice>()) {
      push_all(c->items);
    } else if (const auto* sub = e.as<GrammarExpr::Subtract>()) {
      stack.push_back({&*sub->right, nullptr});
      stack.push_back({&*sub->left, nullptr});
    } else if (const auto* in = e.as<GrammarExpr::Intersect>()) {
      stack.push_back({&*in->right, nullptr});
      stack.push_back({&*in->left, nullptr});
    } else if (const auto* rep = e.as<GrammarExpr::Repeat>()) {
      stack.push_back({&*rep->expr, &rep->quantifier});
    } else if (const auto* sep = e.as<GrammarExpr::SeparatedSequence>()) {
      for (auto it = sep->items.rbegin(); it != sep->items.rend(); ++it) {
        stack.push_back({&it->expr, it->quantifier ? &*it->quantifier : nullptr});
      }
      stack.push_back({&*sep->separator, nullptr});
    } else if (const auto* nfa = e.as<GrammarExpr::ExprNFA>()) {
      push_all(nfa->automaton->symbols);
    }
  }
}

std::vector<RepeatedSingleByteTerminalHazard> find_repeated_single_byte_terminal_hazards(
    const grammar::NamedGrammar& grammar, const std::map<std::string, lexer::Expr>& resolved) {
  std::set<std::string> terminals;
  for (const grammar::NamedRule& rule : grammar.rules) {
    if (rule.is_terminal && !rule.is_internal) terminals.insert(rule.name);
  }
  std::vector<RepeatedTerminalSite> sites;
  for (const grammar::NamedRule& rule : grammar.rules) {
    if (!rule.is_terminal) collect_repeated_terminal_sites(rule.name, rule.expr, terminals, sites);
  }
  if (sites.empty()) return {};

  struct Bytes {
    std::vector<std::uint8_t> alphanumeric, problematic;
  };
  std::map<std::string, Bytes> hazardous;
  std::set<std::string> repeated;
  for (const RepeatedTerminalSite& site : sites) repeated.insert(site.terminal);
  for (const std::string& terminal : repeated) {
    auto expr = resolved.find(terminal);
    if (expr == resolved.end()) continue;
    const std::vector<bool> set = single_byte_set(expr->second);
    Bytes bytes;
    for (int b = 0; b < 256; ++b) {
      if (!set[b]) continue;
      if (is_alphanumeric(static_cast<std::uint8_t>(b))) bytes.alphanumeric.push_back(static_cast<std::uint8_t>(b));
      if (is_problematic(static_cast<std::uint8_t>(b))) bytes.problematic.push_back(static_cast<std::uint8_t>(b));
    }
    if (bytes.alphanumeric.size() >= 10 || !bytes.problematic.empty()) hazardous.emplace(terminal, std::move(bytes));
  }

  std::vector<RepeatedSingleByteTerminalHazard> hazards;
  for (RepeatedTerminalSite& site : sites) {
    auto found = hazardous.find(site.terminal);
    if (found == hazardous.end()) continue;
    hazards.push_back({std::move(site.repeat), std::move(site.nonterminal), std::move(site.terminal),
                       found->second.alphanumeric, found->second.problematic});
  }
  return hazards;
}

std::string format_warning_bytes(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b > 0x7E) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::string repeated_single_byte_terminal_warning(const RepeatedSingleByteTerminalHazard& hazard) {
  return "[quenlor/warn][json_schema_repeated_single_byte_terminal] nonterminal=" + debug_quote(hazard.nonterminal) +
         " terminal=" + debug_quote(hazard.terminal) + " repeat=" + format_repeat(hazard.repeat) +
         " alphanumeric_single_byte_count=" + std::to_string(hazard.alphanumeric_bytes.size()) +
         " alphanumeric_bytes=" + debug_quote(format_warning_bytes(hazard.alphanumeric_bytes)) +
         " problematic_bytes=" + debug_quote(format_warning_bytes(hazard.problematic_bytes)) +
         " warning=\"repeating a single-byte-like terminal at grammar level can create pathological token-internal "
         "terminal paths; prefer a wider terminal or grammar-level chunking\"";
}

}  // namespace quenlor::json_schema
