// Expression-to-NFA construction, the first step of compiling a terminal
// expression into a DFA (then condensation, subset construction and
// minimization).
//
// Each node kind appends a fragment between the given start and end states.
// Unbounded repeats get a loop state with a back edge; counted repeats are
// laid out by RepeatCompiler, which decomposes the counts into powers of two
// and shares equal (count, target) fragments through two memo tables, so
// body{0,n} costs O(n) body copies rather than O(n^2). Building only
// appends, so state numbering follows the order of the walk.
#include <bit>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/expr_nfa.h"

namespace quenlor::lexer {
namespace {

// The empty string is in the language. A counted repeat answers from its
// minimum alone; only the redundant shortcut edge of an unbounded loop
// depends on this answer.
bool expr_accepts_empty(const Expr& expr) {
  struct Visitor {
    bool operator()(const Expr::U8Seq& e) const { return e.bytes.empty(); }
    bool operator()(const Expr::U8Class&) const { return false; }
    bool operator()(const Expr::Dfa&) const { return self.is_nullable(); }
    bool operator()(const Expr::Intersect& e) const {
      return expr_accepts_empty(*e.expr) && expr_accepts_empty(*e.intersect);
    }
    bool operator()(const Expr::Seq& e) const {
      for (const Expr& item : e.items) {
        if (!expr_accepts_empty(item)) return false;
      }
      return true;
    }
    bool operator()(const Expr::Choice& e) const {
      for (const Expr& item : e.items) {
        if (expr_accepts_empty(item)) return true;
      }
      return false;
    }
    bool operator()(const Expr::Exclude& e) const {
      return expr_accepts_empty(*e.expr) && !expr_accepts_empty(*e.exclude);
    }
    bool operator()(const Expr::Repeat& e) const { return e.min == 0; }
    bool operator()(const Expr::Shared& e) const { return expr_accepts_empty(*e.expr); }
    bool operator()(const Expr::Epsilon&) const { return true; }
    const Expr& self;
  };
  return std::visit(Visitor{expr}, expr.node());
}

class Builder {
 public:
  Builder(NFA& nfa, std::uint64_t max_states) : nfa_(nfa), max_states_(max_states) {}

  std::uint32_t new_state() {
    if (nfa_.states.size() >= max_states_) {
      fail_compilation_resource_limit("lexer NFA construction exceeded " + std::to_string(max_states_) +
                                      " states (raise " + kLexerNfaMaxStatesVariable + ")");
    }
    nfa_.states.emplace_back();
    return static_cast<std::uint32_t>(nfa_.states.size() - 1);
  }
  void epsilon(std::uint32_t from, std::uint32_t to) { nfa_.states[from].epsilon_targets.push_back(to); }
  void edge(std::uint32_t from, U8Set label, std::uint32_t to) { nfa_.states[from].transitions.push_back({label, to}); }

  void append(const Expr& expr, std::uint32_t start, std::uint32_t end);
  void append_dfa(const DFA& dfa, std::uint32_t start, std::uint32_t end);

 private:
  void append_repeat(const Expr::Repeat& repeat, std::uint32_t start, std::uint32_t end);

  NFA& nfa_;
  std::uint64_t max_states_;
};

// Lays out counted copies of one body; lives for one repeat node.
class RepeatCompiler {
 public:
  RepeatCompiler(const Expr& body, Builder& builder) : body_(body), builder_(builder) {}

  // Entry of a fragment matching exactly n copies, ending in target.
  std::uint32_t compile_exact(std::uint64_t n, std::uint32_t target) {
    if (n == 0) return target;
    const std::uint64_t c = std::bit_floor(n);
    return compile_power(c, compile_exact(n - c, target));
  }

  // The same for n a power of two.
  std::uint32_t compile_power(std::uint64_t n, std::uint32_t target) {
    const std::pair<std::uint64_t, std::uint32_t> key{n, target};
    if (auto it = power_memo_.find(key); it != power_memo_.end()) return it->second;
    std::uint32_t entry;
    if (n == 1) {
      entry = builder_.new_state();
      builder_.append(body_, entry, target);
    } else {
      entry = compile_power(n >> 1, compile_power(n >> 1, target));
    }
    power_memo_.emplace(key, entry);
    return entry;
  }

  // Entry of a fragment matching 0 to n copies, ending in target.
  std::uint32_t compile_upto(std::uint64_t n, std::uint32_t target) {
    if (n == 0) return target;
    const std::pair<std::uint64_t, std::uint32_t> key{n, target};
    if (auto it = upto_memo_.find(key); it != upto_memo_.end()) return it->second;
    const std::uint32_t entry = builder_.new_state();
    const std::uint64_t g = std::bit_floor(n);
    const std::uint32_t fewer = compile_upto(g - 1, target);
    builder_.epsilon(entry, fewer);
    const std::uint32_t more = compile_power(g, compile_upto(n - g, target));
    builder_.epsilon(entry, more);
    upto_memo_.emplace(key, entry);
    return entry;
  }

 private:
  const Expr& body_;
  Builder& builder_;
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t> power_memo_;
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t> upto_memo_;
};

void Builder::append(const Expr& expr, std::uint32_t start, std::uint32_t end) {
  const Expr* node = &expr;
  while (const auto* shared = node->as<Expr::Shared>()) node = shared->expr.get();

  if (const auto* seq = node->as<Expr::U8Seq>()) {
    const auto& bytes = seq->bytes;
    if (bytes.empty()) return epsilon(start, end);
    std::uint32_t current = start;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::uint32_t target = i + 1 == bytes.size() ? end : new_state();
      U8Set label;
      label.insert(bytes[i]);
      edge(current, label, target);
      current = target;
    }
  } else if (const auto* cls = node->as<Expr::U8Class>()) {
    edge(start, cls->set, end);
  } else if (const auto* dfa = node->as<Expr::Dfa>()) {
    append_dfa(*dfa->dfa, start, end);
  } else if (node->as<Expr::Intersect>()) {
    fail_internal_invariant(
        "internal error: entered unreachable code: nested Expr::Intersect must be lowered before NFA compilation");
  } else if (const auto* parts = node->as<Expr::Seq>()) {
    if (parts->items.empty()) return epsilon(start, end);
    std::uint32_t current = start;
    for (std::size_t i = 0; i < parts->items.size(); ++i) {
      const std::uint32_t target = i + 1 == parts->items.size() ? end : new_state();
      append(parts->items[i], current, target);
      current = target;
    }
  } else if (const auto* choice = node->as<Expr::Choice>()) {
    // An empty choice stands for the empty string here.
    if (choice->items.empty()) return epsilon(start, end);
    for (const Expr& item : choice->items) append(item, start, end);
  } else if (node->as<Expr::Exclude>()) {
    fail_internal_invariant(
        "internal error: entered unreachable code: nested Expr::Exclude must be lowered before NFA compilation");
  } else if (const auto* repeat = node->as<Expr::Repeat>()) {
    append_repeat(*repeat, start, end);
  } else {
    epsilon(start, end);
  }
}

void Builder::append_repeat(const Expr::Repeat& repeat, std::uint32_t start, std::uint32_t end) {
  const Expr& body = *repeat.expr;
  if (repeat.max) {
    if (*repeat.max < repeat.min) return;
    RepeatCompiler compiler(body, *this);
    const std::uint32_t optional_part = compiler.compile_upto(*repeat.max - repeat.min, end);
    epsilon(start, compiler.compile_exact(repeat.min, optional_part));
    return;
  }
  std::uint32_t loop;
  if (repeat.min > 0) {
    std::uint32_t current = start;
    for (std::uint64_t i = 0; i < repeat.min; ++i) {
      const std::uint32_t next = new_state();
      append(body, current, next);
      current = next;
    }
    loop = current;
  } else {
    loop = new_state();
    epsilon(start, loop);
  }
  epsilon(loop, end);
  const std::uint32_t again = new_state();
  append(body, loop, again);
  epsilon(again, loop);
  if (expr_accepts_empty(body)) epsilon(again, end);
}

void Builder::append_dfa(const DFA& dfa, std::uint32_t start, std::uint32_t end) {
  QUENLOR_INVARIANT(dfa.num_states() > 0, "DFA leaf without states");
  const std::uint32_t first = static_cast<std::uint32_t>(nfa_.states.size());
  for (std::size_t i = 0; i < dfa.num_states(); ++i) new_state();
  epsilon(start, first);
  std::span<const DFAState> states = dfa.states();
  for (std::size_t i = 0; i < states.size(); ++i) {
    for (const CharTransition& t : states[i].transitions) {
      QUENLOR_INVARIANT(t.target < states.size(), "DFA leaf transition target out of range");
      U8Set label;
      label.insert(t.byte);
      edge(first + static_cast<std::uint32_t>(i), label, first + t.target);
    }
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!states[i].finalizers.is_empty()) epsilon(first + static_cast<std::uint32_t>(i), end);
  }
}

std::uint64_t nfa_max_states() { return env::number(kLexerNfaMaxStatesVariable, kDefaultLexerNfaMaxStates); }

void check_endpoints(const NFA& nfa, std::uint32_t start, std::uint32_t end) {
  QUENLOR_INVARIANT(start < nfa.states.size() && end < nfa.states.size(), "NFA fragment endpoints out of range");
}

}  // namespace

void append_compiled_expr(const Expr& expr, NFA& nfa, std::uint32_t start, std::uint32_t end) {
  check_endpoints(nfa, start, end);
  Builder builder(nfa, nfa_max_states());
  builder.append(expr, start, end);
}

void append_dfa_expr(const DFA& dfa, NFA& nfa, std::uint32_t start, std::uint32_t end) {
  check_endpoints(nfa, start, end);
  Builder builder(nfa, nfa_max_states());
  builder.append_dfa(dfa, start, end);
}

}  // namespace quenlor::lexer
