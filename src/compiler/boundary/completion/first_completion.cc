// First-completion signatures of a scope's initial states over the token
// trie, with one shared trie, one interning of matched-terminal sets and a
// per-state memo of single-state classes.
#include "compiler/boundary/completion/first_completion.h"

#include <algorithm>
#include <map>

#include "runtime/prepared_completion/state_terminals.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::boundary_first_completion {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// The states reached at a trie node from one initial state: one state
// (`single` set, `states` empty) or an ascending list.
struct Frontier {
  std::uint32_t single = kNone;
  std::vector<std::uint32_t> states;
  std::size_t size() const { return single != kNone ? 1 : states.size(); }
};

Frontier frontier_of(std::vector<std::uint32_t> states) {
  Frontier f;
  if (states.size() == 1) {
    f.single = states[0];
  } else {
    f.states = std::move(states);
  }
  return f;
}

// Interned terminal sets: the terminals matched in a frontier, and the
// terminals it may still complete. Single-state frontiers are memoized.
class Classes {
 public:
  explicit Classes(std::uint32_t states) : matched_memo_(states, kNone), future_memo_(states, kNone) {
    index_.emplace(std::vector<std::uint32_t>{}, 0);
  }

  // The class of the terminals matched in the frontier; nothing past
  // kMaxClasses classes.
  std::optional<std::uint32_t> matched(const lexer::Tokenizer& tokenizer, const Frontier& f) {
    return of(tokenizer, f, matched_memo_, &boundary_state_terminals::matched_terminals);
  }
  // The class of the terminals the frontier may still complete.
  std::optional<std::uint32_t> future(const lexer::Tokenizer& tokenizer, const Frontier& f) {
    return of(tokenizer, f, future_memo_, &boundary_state_terminals::future_terminals);
  }

 private:
  using TerminalsOf = std::vector<std::uint32_t> (*)(const lexer::Tokenizer&, std::span<const std::uint32_t>);

  std::optional<std::uint32_t> of(const lexer::Tokenizer& tokenizer, const Frontier& f,
                                  std::vector<std::uint32_t>& memo, TerminalsOf terminals_of) {
    if (f.single != kNone) {
      std::uint32_t& slot = memo[f.single];
      if (slot == kNone) {
        const std::uint32_t one[1] = {f.single};
        const std::optional<std::uint32_t> c = intern(terminals_of(tokenizer, std::span<const std::uint32_t>(one)));
        if (!c) return std::nullopt;
        slot = *c;
      }
      return slot;
    }
    return intern(terminals_of(tokenizer, f.states));
  }

  // `terminals` ascending and distinct.
  std::optional<std::uint32_t> intern(std::vector<std::uint32_t> terminals) {
    if (auto it = index_.find(terminals); it != index_.end()) return it->second;
    if (index_.size() >= kMaxClasses) return std::nullopt;
    const auto id = static_cast<std::uint32_t>(index_.size());
    index_.emplace(std::move(terminals), id);
    return id;
  }

  std::map<std::vector<std::uint32_t>, std::uint32_t> index_;
  std::vector<std::uint32_t> matched_memo_;
  std::vector<std::uint32_t> future_memo_;
};

// One signature entry: a trie node, the class matched there, and at a
// token's last byte the class of the terminals still possible there.
struct Cell {
  std::uint32_t node = 0;
  std::uint32_t matched = 0;
  std::uint32_t future = 0;
  auto operator<=>(const Cell&) const = default;
};

}  // namespace

std::optional<FirstRefinement> prepare(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                       const terminal_dwa::scope::BoundaryAnalysisScope& scope,
                                       std::span<const std::uint32_t> table) {
  const std::uint32_t n = tokenizer.num_states();
  const std::vector<bool>& support = *scope.initial_domain.mask;
  if (n == 0 || n > kMaxStates || !scope.crossing_only || !tokenizer.virtual_residuals().empty()) return std::nullopt;
  if (vocab.size() == 0 || vocab.size() > kMaxTokens || support.size() != n) return std::nullopt;
  if (table.size() != std::uint64_t{n} * 256) return std::nullopt;

  // The token trie: children by byte, ids in creation order.
  std::vector<std::map<std::uint8_t, std::uint32_t>> trie(1);
  std::vector<bool> token_end(1, false);
  for (std::size_t i = 0; i < vocab.entries().size(); ++i) {
    const std::string_view bytes = vocab.entries().bytes_at(i);
    if (bytes.empty()) return std::nullopt;
    std::uint32_t node = 0;
    for (char ch : bytes) {
      const auto byte = static_cast<std::uint8_t>(ch);
      auto it = trie[node].find(byte);
      if (it != trie[node].end()) {
        node = it->second;
        continue;
      }
      if (trie.size() >= kMaxTrieNodes) return std::nullopt;
      const auto child = static_cast<std::uint32_t>(trie.size());
      trie[node].emplace(byte, child);
      trie.emplace_back();
      token_end.push_back(false);
      node = child;
    }
    token_end[node] = true;
  }

  FirstRefinement out;
  out.prefixes = trie.size();
  out.representative.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) out.representative[s] = s;
  out.kept.assign(n, false);
  Classes classes(n);
  std::map<std::vector<Cell>, std::uint32_t> first_of;

  for (std::uint32_t s = 0; s < n; ++s) {
    if (!support[s]) continue;
    ++out.before;
    std::vector<std::uint32_t> closure = tokenizer.singleton_epsilon_closure(s);
    if (boundary_state_terminals::reaches_foreign(tokenizer, closure, *scope.ownership, scope.start_component)) {
      out.kept[s] = true;
      ++out.after;
      continue;
    }
    std::vector<Cell> signature;
    std::vector<std::pair<std::uint32_t, Frontier>> stack;
    stack.emplace_back(0, frontier_of(std::move(closure)));
    while (!stack.empty()) {
      auto [node, f] = std::move(stack.back());
      stack.pop_back();
      const std::optional<std::uint32_t> matched = classes.matched(tokenizer, f);
      if (!matched) return std::nullopt;
      // A token that ends here reads its last terminal as one still in
      // progress: two states alike only when those agree too.
      std::optional<std::uint32_t> future = 0;
      if (token_end[node]) future = classes.future(tokenizer, f);
      if (!future) return std::nullopt;
      if (*matched != 0 || *future != 0) signature.push_back({node, *matched, *future});
      for (auto it = trie[node].rbegin(); it != trie[node].rend(); ++it) {
        const auto [byte, child] = *it;
        out.steps += f.size();
        if (out.steps > kMaxSteps) return std::nullopt;
        Frontier next;
        if (f.single != kNone && !tokenizer.state_has_epsilon_transitions(f.single)) {
          const std::uint64_t cell = std::uint64_t{f.single} * 256 + byte;
          QUENLOR_INVARIANT(cell < table.size(), "first-completion table cell beyond the table");
          const std::uint32_t t = table[cell];
          if (t == kNone) continue;
          if (tokenizer.state_has_epsilon_transitions(t)) {
            next.states = tokenizer.singleton_epsilon_closure(t);
          } else {
            next.single = t;
          }
        } else {
          const std::uint32_t one[1] = {f.single};
          const lexer::StateList targets = f.single != kNone ? tokenizer.step_all(one, byte)
                                                             : tokenizer.step_all(f.states, byte);
          if (targets.empty()) continue;
          next = frontier_of(std::vector<std::uint32_t>(targets.begin(), targets.end()));
        }
        stack.emplace_back(child, std::move(next));
      }
    }
    std::sort(signature.begin(), signature.end());
    out.cells += signature.size();
    if (out.cells > kMaxCells) return std::nullopt;
    auto [it, fresh] = first_of.try_emplace(std::move(signature), s);
    if (fresh) {
      out.kept[s] = true;
      ++out.after;
    } else {
      out.representative[s] = it->second;
    }
  }
  return out;
}

}  // namespace quenlor::compiler::boundary_first_completion
