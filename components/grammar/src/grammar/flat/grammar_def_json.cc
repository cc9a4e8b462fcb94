// Reads a GrammarDef from its JSON form; see grammar_record.h.
//
// Every failure names where it happened: a missing field the end of its
// object, a duplicate field or a bad map key the end of that key, anything
// else the end of the offending value.
#include <algorithm>
#include <array>
#include <initializer_list>

#include "quenlor/base/json_value.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/grammar/grammar_record.h"

namespace quenlor::grammar {
namespace {

using base::json::Value;
using Kind = Value::Kind;

struct Failure {
  std::string message;
  std::size_t offset;
};

template <typename T>
using Result = Expected<T, Failure>;

Unexpected<Failure> fail(std::string message, std::size_t offset) { return Unexpected(Failure{std::move(message), offset}); }
Unexpected<Failure> fail_type(const Value& v, std::string_view expected) {
  return fail(base::json::invalid_type(v, expected), v.end);
}

Result<std::uint64_t> integer(const Value& v, std::uint64_t max, std::string_view type) {
  if (v.kind != Kind::Number || v.text.find_first_of(".eE") != std::string::npos) return fail_type(v, type);
  auto n = base::json::unsigned_integer(v, max, type);
  if (!n) return fail("invalid value: integer `" + v.text + "`, expected " + std::string(type), v.end);
  return static_cast<std::uint64_t>(*n);
}

Result<std::uint32_t> u32(const Value& v) {
  auto n = integer(v, 0xFFFFFFFFu, "u32");
  if (!n) return Unexpected(std::move(n.error()));
  return static_cast<std::uint32_t>(*n);
}

Result<bool> boolean(const Value& v) {
  if (v.kind != Kind::Bool) return fail_type(v, "a boolean");
  return v.boolean;
}

Result<std::string> string(const Value& v) {
  if (v.kind != Kind::String) return fail_type(v, "a string");
  return v.text;
}

template <typename T, typename F>
Result<std::vector<T>> sequence(const Value& v, F&& item) {
  if (v.kind != Kind::Array) return fail_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const Value& element : v.items) {
    auto x = item(element);
    if (!x) return Unexpected(std::move(x.error()));
    out.push_back(std::move(*x));
  }
  return out;
}

// Map keys are decimal numbers written as strings; a repeated key keeps the
// later value.
template <typename T, typename F>
Result<std::map<std::uint32_t, T>> numbered_map(const Value& v, F&& value) {
  if (v.kind != Kind::Object) return fail_type(v, "a map");
  std::map<std::uint32_t, T> out;
  for (const auto& [key, member] : v.members) {
    const bool digits = !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
    std::uint64_t id = 0;
    bool fits = digits && key.size() <= 10;
    if (fits) {
      id = std::stoull(key);
      fits = id <= 0xFFFFFFFFu;
    }
    if (!fits) return fail("invalid value: expected key to be a number in quotes", member.key_end);
    auto x = value(member);
    if (!x) return Unexpected(std::move(x.error()));
    out[static_cast<std::uint32_t>(id)] = std::move(*x);
  }
  return out;
}

// The fields of a struct: an object (other keys skipped, none repeated, the
// first `required` present) or an array holding them in order, of which
// the first `required` are needed.
Result<std::vector<const Value*>> fields(const Value& v, std::string_view name, std::initializer_list<std::string_view> names,
                                         std::size_t required) {
  std::vector<const Value*> out(names.size(), nullptr);
  if (v.kind == Kind::Array) {
    if (v.items.size() < required) {
      return fail("invalid length " + std::to_string(v.items.size()) + ", expected " + std::string(name) + " with " +
                      std::to_string(names.size()) + " elements",
                  v.end);
    }
    if (v.items.size() > names.size()) return fail("trailing elements in " + std::string(name), v.end);
    for (std::size_t i = 0; i < v.items.size(); ++i) out[i] = &v.items[i];
    return out;
  }
  if (v.kind != Kind::Object) return fail_type(v, name);
  for (const auto& [key, member] : v.members) {
    auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end()) continue;
    const Value*& slot = out[static_cast<std::size_t>(it - names.begin())];
    if (slot) return fail("duplicate field `" + key + "`", member.key_end);
    slot = &member;
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (!out[i]) return fail("missing field `" + std::string(names.begin()[i]) + "`", v.end);
  }
  return out;
}

// An externally tagged enum: {"Variant": payload}. Returns the variant's
// position and its payload.
Result<std::pair<std::size_t, const Value*>> tagged(const Value& v, std::string_view name,
                                                    std::span<const std::string_view> variants,
                                                    std::string_view expected_variants, std::string_view unit_expected) {
  if (v.kind == Kind::String) {
    if (std::find(variants.begin(), variants.end(), v.text) == variants.end()) {
      return fail("unknown variant `" + v.text + "`, expected " + std::string(expected_variants), v.end);
    }
    return fail("invalid type: unit variant, expected " + std::string(unit_expected), v.end);
  }
  if (v.kind != Kind::Object || v.members.empty()) return fail_type(v, "enum " + std::string(name));
  const auto& [key, payload] = v.members.front();
  auto it = std::find(variants.begin(), variants.end(), key);
  if (it == variants.end()) {
    return fail("unknown variant `" + key + "`, expected " + std::string(expected_variants), payload.key_end);
  }
  if (v.members.size() > 1) return fail("expected `}` after the variant of enum " + std::string(name), v.members[1].second.key_end);
  return std::pair<std::size_t, const Value*>(static_cast<std::size_t>(it - variants.begin()), &payload);
}

constexpr std::array<std::string_view, 2> SYMBOL_VARIANTS = {"Terminal", "Nonterminal"};
constexpr std::array<std::string_view, 4> TERMINAL_VARIANTS = {"Literal", "Pattern", "Expr", "SpecialToken"};

Result<Symbol> symbol(const Value& v) {
  auto t = tagged(v, "Symbol", SYMBOL_VARIANTS, "`Terminal` or `Nonterminal`", "newtype variant");
  if (!t) return Unexpected(std::move(t.error()));
  auto id = u32(*t->second);
  if (!id) return Unexpected(std::move(id.error()));
  return t->first == 0 ? Symbol::terminal(*id) : Symbol::nonterminal(*id);
}

Result<Rule> rule(const Value& v) {
  auto f = fields(v, "struct Rule", {"lhs", "rhs"}, 2);
  if (!f) return Unexpected(std::move(f.error()));
  auto lhs = u32(*(*f)[0]);
  if (!lhs) return Unexpected(std::move(lhs.error()));
  auto rhs = sequence<Symbol>(*(*f)[1], symbol);
  if (!rhs) return Unexpected(std::move(rhs.error()));
  return Rule{*lhs, std::move(*rhs)};
}

Result<Terminal> terminal(const Value& v) {
  auto t = tagged(v, "Terminal", TERMINAL_VARIANTS, "one of `Literal`, `Pattern`, `Expr`, `SpecialToken`",
                  "struct variant");
  if (!t) return Unexpected(std::move(t.error()));
  const Value& body = *t->second;
  const std::string name = "struct variant Terminal::" + std::string(TERMINAL_VARIANTS[t->first]);
  auto f = t->first == 0   ? fields(body, name, {"id", "bytes"}, 2)
           : t->first == 1 ? fields(body, name, {"id", "pattern", "utf8"}, 3)
           : t->first == 2 ? fields(body, name, {"id", "expr"}, 2)
                           : fields(body, name, {"id", "token_id"}, 2);
  if (!f) return Unexpected(std::move(f.error()));
  auto id = u32(*(*f)[0]);
  if (!id) return Unexpected(std::move(id.error()));
  switch (t->first) {
    case 0: {
      auto bytes = sequence<char>(*(*f)[1], [](const Value& b) -> Result<char> {
        auto n = integer(b, 0xFF, "u8");
        if (!n) return Unexpected(std::move(n.error()));
        return static_cast<char>(*n);
      });
      if (!bytes) return Unexpected(std::move(bytes.error()));
      return Terminal::literal(*id, std::string(bytes->begin(), bytes->end()));
    }
    case 1: {
      auto pattern = string(*(*f)[1]);
      if (!pattern) return Unexpected(std::move(pattern.error()));
      auto utf8 = boolean(*(*f)[2]);
      if (!utf8) return Unexpected(std::move(utf8.error()));
      return Terminal::pattern(*id, std::move(*pattern), *utf8);
    }
    case 2: {
      auto expr = lexer::json::read_expr(*(*f)[1]);
      if (!expr) return fail(std::move(expr.error()), (*f)[1]->end);
      return Terminal::expr(*id, std::move(*expr));
    }
    default: {
      auto token = u32(*(*f)[1]);
      if (!token) return Unexpected(std::move(token.error()));
      return Terminal::special_token(*id, *token);
    }
  }
}

Result<std::vector<std::uint32_t>> u32_list(const Value& v) { return sequence<std::uint32_t>(v, u32); }

Result<DirectRegularAutomaton> direct_regular(const Value& v) {
  auto f = fields(v, "struct DirectRegularAutomaton", {"states", "start_states"}, 2);
  if (!f) return Unexpected(std::move(f.error()));
  auto states = sequence<DirectRegularState>(*(*f)[0], [](const Value& s) -> Result<DirectRegularState> {
    auto g = fields(s, "struct DirectRegularState", {"is_accepting", "transitions", "epsilons"}, 3);
    if (!g) return Unexpected(std::move(g.error()));
    auto accepting = boolean(*(*g)[0]);
    if (!accepting) return Unexpected(std::move(accepting.error()));
    auto transitions = numbered_map<std::vector<std::uint32_t>>(*(*g)[1], u32_list);
    if (!transitions) return Unexpected(std::move(transitions.error()));
    auto epsilons = u32_list(*(*g)[2]);
    if (!epsilons) return Unexpected(std::move(epsilons.error()));
    return DirectRegularState{*accepting, std::move(*transitions), std::move(*epsilons)};
  });
  if (!states) return Unexpected(std::move(states.error()));
  auto starts = u32_list(*(*f)[1]);
  if (!starts) return Unexpected(std::move(starts.error()));
  DirectRegularAutomaton automaton{std::move(*states), std::move(*starts)};
  // Later stages index states by these numbers.
  const std::size_t n = automaton.states.size();
  auto in_range = [n](const std::vector<std::uint32_t>& ids) {
    return std::all_of(ids.begin(), ids.end(), [n](std::uint32_t id) { return id < n; });
  };
  bool ok = in_range(automaton.start_states);
  for (const DirectRegularState& s : automaton.states) {
    ok = ok && in_range(s.epsilons);
    for (const auto& [label, targets] : s.transitions) ok = ok && in_range(targets);
  }
  if (!ok) return fail("direct-regular automaton names a state beyond its " + std::to_string(n) + " states", v.end);
  return automaton;
}

Result<GrammarDef> grammar_def(const Value& v) {
  auto f = fields(v, "struct GrammarDef",
                  {"rules", "start", "terminals", "nonterminal_names", "terminal_names", "ignore_terminal",
                   "lexer_partitions", "residual_isolation_classes", "requires_global_terminal_observation",
                   "direct_regular_automaton"},
                  3);
  if (!f) return Unexpected(std::move(f.error()));
  const std::vector<const Value*>& x = *f;
  GrammarDef def;
  auto rules = sequence<Rule>(*x[0], rule);
  if (!rules) return Unexpected(std::move(rules.error()));
  def.rules = std::move(*rules);
  auto start = u32(*x[1]);
  if (!start) return Unexpected(std::move(start.error()));
  def.start = *start;
  auto terminals = sequence<Terminal>(*x[2], terminal);
  if (!terminals) return Unexpected(std::move(terminals.error()));
  def.terminals = std::move(*terminals);
  for (auto [index, target] : {std::pair{3, &def.nonterminal_names}, {4, &def.terminal_names}, {6, &def.lexer_partitions}}) {
    if (!x[index]) continue;
    auto names = numbered_map<std::string>(*x[index], string);
    if (!names) return Unexpected(std::move(names.error()));
    *target = std::move(*names);
  }
  if (x[5] && x[5]->kind != Kind::Null) {
    auto ignore = u32(*x[5]);
    if (!ignore) return Unexpected(std::move(ignore.error()));
    def.ignore_terminal = *ignore;
  }
  if (x[7]) {
    auto classes = numbered_map<std::uint32_t>(*x[7], u32);
    if (!classes) return Unexpected(std::move(classes.error()));
    def.residual_isolation_classes = std::move(*classes);
  }
  if (x[8]) {
    auto flag = boolean(*x[8]);
    if (!flag) return Unexpected(std::move(flag.error()));
    def.requires_global_terminal_observation = *flag;
  }
  if (x[9] && x[9]->kind != Kind::Null) {
    auto automaton = direct_regular(*x[9]);
    if (!automaton) return Unexpected(std::move(automaton.error()));
    def.direct_regular_automaton = std::move(*automaton);
  }
  return def;
}

}  // namespace

Expected<GrammarDef, std::string> grammar_def_from_json(std::string_view text) {
  auto doc = base::json::parse_located(text);
  if (!doc) return Unexpected(std::move(doc.error()));
  auto def = grammar_def(*doc);
  if (!def) return Unexpected(def.error().message + base::json::location(text, def.error().offset));
  return std::move(*def);
}

}  // namespace quenlor::grammar
