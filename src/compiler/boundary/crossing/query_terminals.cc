// The query terminal support: a byte-trie walk over the distinct token byte
// strings with one state list per byte, the reset states appended to every
// list once instead of tracking each restart position.
#include "compiler/boundary/crossing/query_terminals.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "compiler/boundary/crossing/token_support.h"

namespace quenlor::compiler::boundary_query_terminals {

std::optional<QueryTerminalSupport> query_support(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                  const std::vector<bool>& initial) {
  const std::uint32_t terminals = tokenizer.num_terminals();
  const std::uint32_t n = tokenizer.num_states();
  if (terminals == 0 || n > kMaxStates || initial.size() != n || !tokenizer.virtual_residuals().empty()) {
    return std::nullopt;
  }
  const lexer::StateList resets = boundary_token_support::sorted_reset_states(tokenizer);
  for (std::uint32_t r : resets) {
    for (std::uint32_t s : tokenizer.singleton_epsilon_closure(r)) {
      if (!tokenizer.matched_terminals_slice(s).empty()) return std::nullopt;
    }
  }
  // A token past the byte budget fails the budget, so no length bound of its own.
  const std::optional<std::vector<std::string_view>> strings =
      boundary_token_support::sorted_token_strings(vocab, boundary_token_support::kMaxTokenBytes);
  if (!strings) return std::nullopt;
  const std::vector<std::string_view>& tokens = *strings;

  QueryTerminalSupport out;
  out.terminals.assign(terminals, false);
  auto mark = [&](std::uint32_t t) {
    if (t >= terminals) return false;
    out.terminals[t] = true;
    return true;
  };
  lexer::StateList roots;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (initial[s]) roots.push_back(s);
  }
  {
    lexer::StateList merged;
    std::set_union(roots.begin(), roots.end(), resets.begin(), resets.end(), std::back_inserter(merged));
    roots = std::move(merged);
  }
  for (std::uint32_t root : roots) {
    for (std::uint32_t s : tokenizer.singleton_epsilon_closure(root)) {
      for (std::uint32_t t : tokenizer.matched_terminals_slice(s)) {
        if (!mark(t)) return std::nullopt;
      }
    }
  }
  std::vector<lexer::StateList> stack{roots};
  std::uint64_t live = roots.size();
  std::string_view previous;
  for (std::string_view bytes : tokens) {
    const std::size_t p = boundary_token_support::common_prefix(bytes, previous);
    while (stack.size() > p + 1) {
      live -= stack.back().size();
      stack.pop_back();
    }
    for (std::size_t i = p; i < bytes.size(); ++i) {
      const lexer::StateList& top = stack.back();
      if (out.work + top.size() > kMaxWork) return std::nullopt;
      out.work += top.size();
      lexer::StateList next = tokenizer.step_all(top, static_cast<std::uint8_t>(bytes[i]));
      const bool last = i + 1 == bytes.size();
      for (std::uint32_t s : next) {
        if (s >= n) return std::nullopt;
        for (std::uint32_t t : tokenizer.matched_terminals_slice(s)) {
          if (!mark(t)) return std::nullopt;
        }
        if (last) {
          for (std::uint64_t t : tokenizer.state_futures(s).iter_ones()) {
            if (!mark(static_cast<std::uint32_t>(t))) return std::nullopt;
          }
        }
      }
      lexer::StateList merged;
      std::set_union(next.begin(), next.end(), resets.begin(), resets.end(), std::back_inserter(merged));
      live += merged.size();
      if (live > kMaxLiveStates) return std::nullopt;
      stack.push_back(std::move(merged));
    }
    previous = bytes;
  }
  return out;
}

}  // namespace quenlor::compiler::boundary_query_terminals
