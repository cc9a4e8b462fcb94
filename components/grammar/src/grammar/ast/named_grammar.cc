// The named grammar model: construction, iterative destruction, structural
// equality, the hash walk, and the whole-grammar queries.
//
// The hash walk feeds, per node, the variant index as a 64-bit word and then
// the payload in declaration order (texts as bytes plus 0xFF, byte strings
// and vectors length-first, bools as one byte, a LexerDfa as the DFA's
// cached structural hash), so that equal trees feed equal data to any
// hasher. Destruction moves children onto a local stack so that no tree,
// however deep, recurses in its destructor.
#include "quenlor/grammar/named_grammar.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "quenlor/grammar/expr_walk.h"
#include "quenlor/grammar/literal_bytes.h"
#include "quenlor/grammar/expr_nfa.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::grammar {

bool Quantifier::admits_zero() const {
  if (is<Optional>() || is<ZeroOrMore>()) return true;
  const Range* range = as<Range>();
  return range != nullptr && range->min == 0;
}

// ---- construction and destruction ----

GrammarExpr::GrammarExpr() : node_(Epsilon{}) {}
GrammarExpr::GrammarExpr(Node node) : node_(std::move(node)) {}
GrammarExpr::GrammarExpr(const GrammarExpr& other) : node_(other.node_) {}
GrammarExpr::GrammarExpr(GrammarExpr&& other) noexcept : node_(std::move(other.node_)) {}
GrammarExpr& GrammarExpr::operator=(const GrammarExpr& other) {
  if (this != &other) {
    GrammarExpr copy(other);
    *this = std::move(copy);
  }
  return *this;
}
GrammarExpr& GrammarExpr::operator=(GrammarExpr&& other) noexcept {
  if (this != &other) {
    // The old tree is released through the iterative destructor.
    GrammarExpr old(std::move(*this));
    node_ = std::move(other.node_);
  }
  return *this;
}

namespace {

template <typename T>
void take_box(Box<T>& box, std::vector<GrammarExpr>& out) {
  if (!box.empty()) out.push_back(std::move(box).take());
}

// Moves the children of `node` onto `out`, leaving it without owned trees.
// Returns false when the node had none to move.
bool move_children(GrammarExpr::Node& node, std::vector<GrammarExpr>& out) {
  return std::visit(
      [&](auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
          take_box(n.expr, out);
          return true;
        } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
          take_box(n.expr, out);
          return true;
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence> || std::is_same_v<T, GrammarExpr::Choice>) {
          if (n.items.empty()) return false;
          for (GrammarExpr& item : n.items) out.push_back(std::move(item));
          n.items.clear();
          return true;
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract> || std::is_same_v<T, GrammarExpr::Intersect>) {
          take_box(n.left, out);
          take_box(n.right, out);
          return true;
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          for (SeparatedItem& item : n.items) out.push_back(std::move(item.expr));
          n.items.clear();
          take_box(n.separator, out);
          return true;
        } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
          if (n.automaton.empty()) return false;
          for (GrammarExpr& symbol : n.automaton->symbols) out.push_back(std::move(symbol));
          n.automaton->symbols.clear();
          return true;
        } else {
          return false;
        }
      },
      node);
}

bool is_leaf(const GrammarExpr::Node& node) {
  switch (node.index()) {
    case 0: case 4: case 8: case 9: case 10: case 11: case 12: case 13:
      return true;
    default:
      return false;
  }
}

}  // namespace

GrammarExpr::~GrammarExpr() {
  if (is_leaf(node_)) return;
  std::vector<GrammarExpr> pending;
  if (!move_children(node_, pending)) return;
  while (!pending.empty()) {
    GrammarExpr next = std::move(pending.back());
    pending.pop_back();
    if (!is_leaf(next.node_)) move_children(next.node_, pending);
  }
}

GrammarExpr GrammarExpr::ref(std::string name) { return GrammarExpr(Ref{std::move(name)}); }
GrammarExpr GrammarExpr::group(GrammarExpr child) { return GrammarExpr(Group{Box<GrammarExpr>(std::move(child))}); }
GrammarExpr GrammarExpr::sequence(std::vector<GrammarExpr> items) { return GrammarExpr(Sequence{std::move(items)}); }
GrammarExpr GrammarExpr::choice(std::vector<GrammarExpr> items) { return GrammarExpr(Choice{std::move(items)}); }
GrammarExpr GrammarExpr::epsilon() { return GrammarExpr(Epsilon{}); }
GrammarExpr GrammarExpr::subtract(GrammarExpr left, GrammarExpr right) {
  return GrammarExpr(Subtract{Box<GrammarExpr>(std::move(left)), Box<GrammarExpr>(std::move(right))});
}
GrammarExpr GrammarExpr::intersect(GrammarExpr left, GrammarExpr right) {
  return GrammarExpr(Intersect{Box<GrammarExpr>(std::move(left)), Box<GrammarExpr>(std::move(right))});
}
GrammarExpr GrammarExpr::repeat(GrammarExpr child, Quantifier quantifier) {
  return GrammarExpr(Repeat{Box<GrammarExpr>(std::move(child)), quantifier});
}
GrammarExpr GrammarExpr::literal(std::string bytes) { return GrammarExpr(Literal{std::move(bytes)}); }
GrammarExpr GrammarExpr::special_token(std::uint32_t token_id) { return GrammarExpr(SpecialToken{{token_id}}); }
GrammarExpr GrammarExpr::special_tokens(std::vector<std::uint32_t> token_ids) {
  return GrammarExpr(SpecialToken{std::move(token_ids)});
}
GrammarExpr GrammarExpr::char_class(std::string body, bool negated, bool utf8) {
  return GrammarExpr(CharClass{std::move(body), negated, utf8});
}
GrammarExpr GrammarExpr::regex(std::string pattern) { return GrammarExpr(Regex{std::move(pattern)}); }
GrammarExpr GrammarExpr::lexer_dfa(std::shared_ptr<const lexer::DFA> dfa) { return GrammarExpr(LexerDfa{std::move(dfa)}); }
GrammarExpr GrammarExpr::any_byte() { return GrammarExpr(AnyByte{}); }
GrammarExpr GrammarExpr::separated_sequence(std::vector<SeparatedItem> items, GrammarExpr separator, bool allow_empty) {
  return GrammarExpr(SeparatedSequence{std::move(items), Box<GrammarExpr>(std::move(separator)), allow_empty});
}
GrammarExpr GrammarExpr::expr_nfa(grammar::ExprNFA automaton) {
  return GrammarExpr(ExprNFA{Box<grammar::ExprNFA>(std::move(automaton))});
}

const GrammarExpr& GrammarExpr::skip_groups() const {
  const GrammarExpr* e = this;
  while (const Group* g = e->as<Group>()) e = &*g->expr;
  return *e;
}

// ---- equality ----

bool GrammarExpr::operator==(const GrammarExpr& other) const {
  if (node_.index() != other.node_.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(other.node_);
        if constexpr (std::is_same_v<T, Ref>) {
          return a.name == b.name;
        } else if constexpr (std::is_same_v<T, Group>) {
          return *a.expr == *b.expr;
        } else if constexpr (std::is_same_v<T, Sequence> || std::is_same_v<T, Choice>) {
          return a.items == b.items;
        } else if constexpr (std::is_same_v<T, Epsilon> || std::is_same_v<T, AnyByte>) {
          return true;
        } else if constexpr (std::is_same_v<T, Subtract> || std::is_same_v<T, Intersect>) {
          return *a.left == *b.left && *a.right == *b.right;
        } else if constexpr (std::is_same_v<T, Repeat>) {
          return *a.expr == *b.expr && a.quantifier == b.quantifier;
        } else if constexpr (std::is_same_v<T, Literal>) {
          return a.bytes == b.bytes;
        } else if constexpr (std::is_same_v<T, SpecialToken>) {
          return a.token_ids == b.token_ids;
        } else if constexpr (std::is_same_v<T, CharClass>) {
          return a.body == b.body && a.negated == b.negated && a.utf8 == b.utf8;
        } else if constexpr (std::is_same_v<T, Regex>) {
          return a.pattern == b.pattern;
        } else if constexpr (std::is_same_v<T, LexerDfa>) {
          if (a.dfa == b.dfa) return true;
          if (a.dfa == nullptr || b.dfa == nullptr) return false;
          return *a.dfa == *b.dfa;
        } else if constexpr (std::is_same_v<T, SeparatedSequence>) {
          return a.allow_empty == b.allow_empty && a.items == b.items && *a.separator == *b.separator;
        } else {
          static_assert(std::is_same_v<T, ExprNFA>);
          return *a.automaton == *b.automaton;
        }
      },
      node_);
}

// ---- hashing ----

namespace {

struct Feeder {
  GrammarExpr::HashSink sink;
  void* context;
  void u64(std::uint64_t v) const { sink(context, &v, sizeof v); }
  void u32(std::uint32_t v) const { sink(context, &v, sizeof v); }
  void byte(std::uint8_t v) const { sink(context, &v, 1); }
  void text(const std::string& s) const {
    if (!s.empty()) sink(context, s.data(), s.size());
    byte(0xFF);
  }
  void bytes(const std::string& s) const {
    u64(s.size());
    if (!s.empty()) sink(context, s.data(), s.size());
  }
  void quantifier(const Quantifier& q) const {
    u64(q.index());
    if (const Quantifier::Range* r = q.as<Quantifier::Range>()) {
      u64(r->min);
      u64(r->max.has_value() ? 1 : 0);
      if (r->max) u64(*r->max);
    }
  }
};

}  // namespace

void GrammarExpr::feed_hash_words(HashSink sink, void* context) const {
  const Feeder f{sink, context};
  f.u64(node_.index());
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Ref>) {
          f.text(a.name);
        } else if constexpr (std::is_same_v<T, Group>) {
          a.expr->feed_hash_words(sink, context);
        } else if constexpr (std::is_same_v<T, Sequence> || std::is_same_v<T, Choice>) {
          f.u64(a.items.size());
          for (const GrammarExpr& item : a.items) item.feed_hash_words(sink, context);
        } else if constexpr (std::is_same_v<T, Subtract> || std::is_same_v<T, Intersect>) {
          a.left->feed_hash_words(sink, context);
          a.right->feed_hash_words(sink, context);
        } else if constexpr (std::is_same_v<T, Repeat>) {
          a.expr->feed_hash_words(sink, context);
          f.quantifier(a.quantifier);
        } else if constexpr (std::is_same_v<T, Literal>) {
          f.bytes(a.bytes);
        } else if constexpr (std::is_same_v<T, SpecialToken>) {
          // One id hashes as it always has; a set adds its size and the rest.
          f.u32(a.token_ids.front());
          if (a.token_ids.size() > 1) {
            f.u32(static_cast<std::uint32_t>(a.token_ids.size()));
            for (std::size_t i = 1; i < a.token_ids.size(); ++i) f.u32(a.token_ids[i]);
          }
        } else if constexpr (std::is_same_v<T, CharClass>) {
          f.text(a.body);
          f.byte(a.negated ? 1 : 0);
          f.byte(a.utf8 ? 1 : 0);
        } else if constexpr (std::is_same_v<T, Regex>) {
          f.text(a.pattern);
        } else if constexpr (std::is_same_v<T, LexerDfa>) {
          f.u64(a.dfa ? a.dfa->structural_hash() : 0);
        } else if constexpr (std::is_same_v<T, SeparatedSequence>) {
          f.u64(a.items.size());
          for (const SeparatedItem& item : a.items) {
            item.expr.feed_hash_words(sink, context);
            f.u64(item.quantifier.has_value() ? 1 : 0);
            if (item.quantifier) f.quantifier(*item.quantifier);
          }
          a.separator->feed_hash_words(sink, context);
          f.byte(a.allow_empty ? 1 : 0);
        } else if constexpr (std::is_same_v<T, ExprNFA>) {
          a.automaton->feed_hash_words(sink, context);
        }
      },
      node_);
}

namespace {

// Multiply-rotate mixing over 8-byte little-endian chunks; deterministic
// across processes.
struct FastHasher {
  std::uint64_t state = 0x243F6A8885A308D3ull;
  void mix(std::uint64_t word) {
    state = (state ^ word) * 0x9E3779B97F4A7C15ull;
    state = (state << 29) | (state >> 35);
  }
  void feed(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      mix(w);
      p += 8;
      size -= 8;
    }
    if (size > 0) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, size);
      mix(w ^ (std::uint64_t{size} << 56));
    }
  }
};

}  // namespace

std::uint64_t GrammarExpr::fast_hash() const {
  FastHasher h;
  feed_hash_words([](void* ctx, const void* data, std::size_t size) { static_cast<FastHasher*>(ctx)->feed(data, size); },
                  &h);
  return h.state * 0xFF51AFD7ED558CCDull;
}

std::size_t grammar_expr_depth(const GrammarExpr& expr, std::size_t limit) {
  std::vector<std::pair<const GrammarExpr*, std::size_t>> stack{{&expr, 1}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    auto [e, depth] = stack.back();
    stack.pop_back();
    if (depth > deepest) deepest = depth;
    if (deepest > limit) return limit + 1;
    for_each_child(*e, true, [&](const GrammarExpr& child) { stack.emplace_back(&child, depth + 1); });
  }
  return deepest;
}

// ---- whole-grammar queries ----

void NamedGrammar::set_literal_lexer_partition(const std::string& partition, std::set<std::string> literals) {
  for (const std::string& literal : literals) literal_lexer_partitions[literal] = partition;
}

absl::flat_hash_set<std::string> NamedGrammar::terminal_names_set() const {
  absl::flat_hash_set<std::string> names;
  for (const NamedRule& rule : rules) {
    if (rule.is_terminal) names.insert(rule.name);
  }
  return names;
}

std::set<std::string> NamedGrammar::emitted_anonymous_literals() const {
  std::set<std::string> literals;
  std::vector<const GrammarExpr*> stack;
  for (const NamedRule& rule : rules) {
    if (rule.is_terminal) continue;
    stack.push_back(&rule.expr);
    while (!stack.empty()) {
      const GrammarExpr* e = stack.back();
      stack.pop_back();
      if (const auto* lit = e->as<GrammarExpr::Literal>()) {
        if (!lit->bytes.empty()) literals.insert(lit->bytes);
        continue;
      }
      // Operands of subtraction and intersection are lexer-level languages,
      // not emitted literals.
      if (e->is<GrammarExpr::Subtract>() || e->is<GrammarExpr::Intersect>()) continue;
      for_each_child(*e, true, [&](const GrammarExpr& child) { stack.push_back(&child); });
    }
  }
  return literals;
}

// ---- errors ----

std::string Error::to_string() const { return "Grammar parse error: " + message_; }

std::string Error::debug_string() const { return "GrammarParse(" + debug_quote(message_) + ")"; }

namespace {

// The atoms in a pattern's runs of at least `min_atoms` unrepeated atoms,
// read from its text: such a run is a chain of a tokenizer state per atom,
// like a literal's bytes. A pattern's length is not its state count: an
// alternation of short words shares its states as short literals do, and a
// class is one atom however many members it lists. Alternatives, groups and
// repeated atoms end a run, so what is counted is surely a chain.
std::uint64_t long_pattern_runs(std::string_view pattern, std::size_t min_atoms) {
  std::uint64_t total = 0, run = 0;
  const auto end_run = [&] {
    if (run >= min_atoms) total += run;
    run = 0;
  };
  std::size_t i = 0;
  const std::size_t n = pattern.size();
  while (i < n) {
    const char c = pattern[i];
    if (c == '|' || c == '(' || c == ')') {
      end_run();
      ++i;
      continue;
    }
    if (c == '^' || c == '$') {
      ++i;
      continue;
    }
    const bool counted = c == '{' && i + 1 < n && (std::isdigit(static_cast<unsigned char>(pattern[i + 1])) != 0 ||
                                                   pattern[i + 1] == ',');
    if (c == '*' || c == '+' || c == '?' || counted) {
      // The atom before a quantifier repeats: it is no part of a chain.
      if (run > 0) --run;
      end_run();
      if (counted) {
        const std::size_t close = pattern.find('}', i);
        i = close == std::string_view::npos ? n : close + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '[') {
      // One atom: skip to the closing bracket, past escapes.
      std::size_t j = i + 1;
      while (j < n && pattern[j] != ']') j += pattern[j] == '\\' ? 2 : 1;
      i = j + 1;
    } else if (c == '\\') {
      const auto unicode = lexer::decode_unicode_escape(pattern, i);
      i = unicode ? unicode->second : i + 2;
    } else {
      ++i;
    }
    ++run;
  }
  end_run();
  return total;
}

}  // namespace

std::uint64_t long_literal_bytes(const NamedGrammar& grammar, std::size_t min_bytes) {
  std::uint64_t total = 0;
  // An explicit stack: rule bodies nest as deep as their text.
  std::vector<const GrammarExpr*> pending;
  for (const NamedRule& rule : grammar.rules) pending.push_back(&rule.expr);
  while (!pending.empty()) {
    const GrammarExpr& e = *pending.back();
    pending.pop_back();
    if (const auto* literal = std::get_if<GrammarExpr::Literal>(&e.node())) {
      if (literal->bytes.size() >= min_bytes) total += literal->bytes.size();
    }
    if (const auto* regex = std::get_if<GrammarExpr::Regex>(&e.node())) {
      total += long_pattern_runs(regex->pattern, min_bytes);
    }
    for_each_child(e, /*include_nfa_symbols=*/true, [&](const GrammarExpr& child) { pending.push_back(&child); });
  }
  return total;
}

std::uint64_t long_literal_bytes(const GrammarDef& grammar, std::size_t min_bytes) {
  std::uint64_t total = 0;
  std::vector<const lexer::Expr*> pending;
  for (const Terminal& terminal : grammar.terminals) {
    if (const auto* literal = terminal.as<Terminal::Literal>()) {
      if (literal->bytes.size() >= min_bytes) total += literal->bytes.size();
    } else if (const auto* pattern = terminal.as<Terminal::Pattern>()) {
      total += long_pattern_runs(pattern->pattern, min_bytes);
    } else if (const auto* expr = terminal.as<Terminal::Expr>()) {
      pending.push_back(&expr->expr);
    }
  }
  while (!pending.empty()) {
    const lexer::Expr& e = *pending.back();
    pending.pop_back();
    if (const auto* seq = e.as<lexer::Expr::U8Seq>(); seq != nullptr && seq->bytes.size() >= min_bytes) {
      total += seq->bytes.size();
    }
    e.push_children(pending);
  }
  return total;
}

}  // namespace quenlor::grammar
