// Expression-to-NFA construction, the first step of compiling a terminal
// expression into a DFA (then condensation, subset construction and
// minimization).
//
// Each node kind appends a fragment between the given start and end states.
// Unbounded repeats get a loop state with a back edge; counted repeats with a
// maximum of 32 or more whose body is a repeat base embed the layered repeat
// DFA, the others are laid out by RepeatCompiler (powers of two, memoized
// (count, target) fragments; see bounded_repeat.h). An empty choice is the
// empty language and lays nothing. Building only appends, so state
// numbering follows the order of the walk.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/repeat/bounded_repeat.h"
#include "quenlor/lexer/compile/expr/expr_nfa.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"

namespace quenlor::lexer {

void fail_lexer_nfa_state_limit(std::uint64_t limit) {
  fail_compilation_resource_limit("lexer NFA construction exceeded " + std::to_string(limit) + " states (raise " +
                                      kLexerNfaMaxStatesVariable + ")",
                                  {kLexerNfaMaxStatesVariable});
}

namespace {

class Builder {
 public:
  Builder(NFA& nfa, const AutomatonSettings& settings)
      : nfa_(nfa), settings_(settings), max_states_(settings.nfa_max_states) {}

  std::uint32_t new_state() {
    if (nfa_.states.size() >= max_states_) fail_too_many_states();
    nfa_.states.emplace_back();
    return static_cast<std::uint32_t>(nfa_.states.size() - 1);
  }
  void epsilon(std::uint32_t from, std::uint32_t to) { nfa_.states[from].epsilon_targets.push_back(to); }
  void edge(std::uint32_t from, base::U8Set label, std::uint32_t to) { nfa_.states[from].transitions.push_back({label, to}); }

  void append(const Expr& expr, std::uint32_t start, std::uint32_t end);
  void append_dfa(const DFA& dfa, std::uint32_t start, std::uint32_t end);

 private:
  void append_repeat(const Expr::Repeat& repeat, std::uint32_t start, std::uint32_t end);
  std::uint64_t remaining_states() const {
    return max_states_ - std::min<std::uint64_t>(max_states_, nfa_.states.size());
  }
  [[noreturn]] void fail_too_many_states() const { fail_lexer_nfa_state_limit(max_states_); }

  NFA& nfa_;
  const AutomatonSettings& settings_;
  std::uint64_t max_states_;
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
      base::U8Set label;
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
    // No alternatives: the empty language, so nothing is laid.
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
    const std::uint64_t max = *repeat.max;
    if (max < repeat.min) return;
    if (max >= kLayeredRepeatMinMax) {
      if (std::shared_ptr<const DFA> base = cached_direct_bounded_repeat_base_dfa_unconditionally(body, nullptr, settings_)) {
        if (std::optional<DFA> layered = build_bounded_repeat_dfa_from_base(*base, repeat.min, max, settings_)) {
          return append_dfa(*layered, start, end);
        }
      }
    }
    // The copies below take at least a state each, `max` of them in all: a
    // count past the bound refuses before any is laid (a folded nest's
    // counts run to 2^64 - 1).
    if (max > remaining_states()) fail_too_many_states();
    RepeatCompiler compiler(body, nfa_, settings_);
    const std::uint32_t optional_part = compiler.compile_upto(*repeat.max - repeat.min, end);
    epsilon(start, compiler.compile_exact(repeat.min, optional_part));
    return;
  }
  std::uint32_t loop;
  if (repeat.min > 0) {
    // Each copy takes a state of its own: a minimum past the bound refuses
    // before the copies are laid (a folded nest's minimum runs to 2^64 - 1).
    if (repeat.min > remaining_states()) fail_too_many_states();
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
  // One edge per (state, target) with all its bytes: a per-byte edge would
  // split the determinizer's byte classes down to single bytes. Edges keep
  // the order of their targets' first bytes.
  constexpr std::uint32_t kNoSlot = UINT32_MAX;
  std::vector<std::uint32_t> slot_of_target(states.size(), kNoSlot);
  std::vector<std::uint32_t> targets;
  std::vector<base::U8Set> labels;
  for (std::size_t i = 0; i < states.size(); ++i) {
    targets.clear();
    labels.clear();
    for (const CharTransition& t : states[i].transitions) {
      QUENLOR_INVARIANT(t.target < states.size(), "DFA leaf transition target out of range");
      std::uint32_t& slot = slot_of_target[t.target];
      if (slot == kNoSlot) {
        slot = static_cast<std::uint32_t>(targets.size());
        targets.push_back(t.target);
        labels.emplace_back();
      }
      labels[slot].insert(t.byte);
    }
    for (std::size_t k = 0; k < targets.size(); ++k) {
      edge(first + static_cast<std::uint32_t>(i), labels[k], first + targets[k]);
      slot_of_target[targets[k]] = kNoSlot;
    }
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!states[i].finalizers.is_empty()) epsilon(first + static_cast<std::uint32_t>(i), end);
  }
}


void check_endpoints(const NFA& nfa, std::uint32_t start, std::uint32_t end) {
  QUENLOR_INVARIANT(start < nfa.states.size() && end < nfa.states.size(), "NFA fragment endpoints out of range");
}

}  // namespace

void append_compiled_expr(const Expr& expr, NFA& nfa, std::uint32_t start, std::uint32_t end) {
  append_compiled_expr(expr, nfa, start, end, AutomatonSettings::read());
}

void append_compiled_expr(const Expr& expr, NFA& nfa, std::uint32_t start, std::uint32_t end,
                          const AutomatonSettings& settings) {
  check_endpoints(nfa, start, end);
  Builder builder(nfa, settings);
  builder.append(expr, start, end);
}

void append_dfa_expr(const DFA& dfa, NFA& nfa, std::uint32_t start, std::uint32_t end,
                     const AutomatonSettings& settings) {
  check_endpoints(nfa, start, end);
  Builder builder(nfa, settings);
  builder.append_dfa(dfa, start, end);
}

}  // namespace quenlor::lexer
