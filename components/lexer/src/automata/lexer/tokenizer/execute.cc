// Running a byte string through the tokenizer from one state.
//
// The run keeps an epsilon-closed state set and steps it byte by byte; after
// every byte it records, per terminal accepted somewhere in the set, the
// width so far and the accepting states, dropping records of shorter widths.
// The result therefore holds each terminal's longest match only. A run from
// state 0 starts at the dispatch roots when the start state has them (they
// are already closed), which skips one closure per run. Reported matches are
// sorted by terminal and end state, so nothing depends on hash order.
#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

StateList Tokenizer::start_set(bool nonempty_input, std::uint32_t state) const {
  if (nonempty_input && state == 0) {
    if (std::optional<std::span<const std::uint32_t>> roots = deterministic_dispatch_roots()) {
      return StateList(roots->begin(), roots->end());
    }
  }
  const std::uint32_t one[1] = {state};
  return epsilon_closure_states(one);
}

TokenizerExecResult Tokenizer::execute_from_state(std::span<const std::uint8_t> bytes, std::uint32_t state) const {
  struct Longest {
    std::uint64_t width;
    StateList states;
  };
  absl::flat_hash_map<std::uint32_t, Longest> longest;
  StateList set = start_set(!bytes.empty(), state);
  const bool plain = is_plain_dfa();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // One epsilon-free state stepping to another: no set is rebuilt.
    if (plain && set.size() == 1 && !state_has_epsilon_transitions(set[0])) {
      const std::optional<std::uint32_t> next = step(set[0], bytes[i]);
      if (next && !state_has_epsilon_transitions(*next)) {
        set[0] = *next;
      } else {
        set = step_all(set, bytes[i]);
      }
    } else {
      set = step_all(set, bytes[i]);
    }
    if (set.empty()) break;
    const std::uint64_t width = i + 1;
    for (std::uint32_t s : set) {
      for (std::uint64_t t : state_finalizers(s).iter()) {
        auto [it, fresh] = longest.try_emplace(static_cast<std::uint32_t>(t), Longest{width, {}});
        Longest& entry = it->second;
        if (!fresh && entry.width < width) {
          entry.width = width;
          entry.states.clear();
        }
        // States arrive in increasing order within one width.
        if (entry.states.empty() || entry.states.back() != s) entry.states.push_back(s);
      }
    }
  }
  TokenizerExecResult result;
  for (const auto& [terminal, entry] : longest) {
    for (std::uint32_t s : entry.states) result.matches.push_back({terminal, entry.width, s});
  }
  std::sort(result.matches.begin(), result.matches.end(), [](const TokenizerMatch& a, const TokenizerMatch& b) {
    return a.id != b.id ? a.id < b.id : a.end_state < b.end_state;
  });
  result.end_states = std::move(set);
  return result;
}

TokenizerExecResult Tokenizer::execute_from_state(std::string_view bytes, std::uint32_t state) const {
  return execute_from_state(as_bytes(bytes), state);
}

StateList Tokenizer::execute_from_state_end_only(std::span<const std::uint8_t> bytes, std::uint32_t state) const {
  StateList set = start_set(!bytes.empty(), state);
  for (std::uint8_t b : bytes) {
    set = step_all(set, b);
    if (set.empty()) return set;
  }
  return set;
}

StateList Tokenizer::execute_from_state_end_only(std::string_view bytes, std::uint32_t state) const {
  return execute_from_state_end_only(as_bytes(bytes), state);
}

TokenizerExecSummary Tokenizer::execute_summary_from_state(std::span<const std::uint8_t> bytes,
                                                           std::uint32_t state) const {
  TokenizerExecSummary summary;
  StateList set = start_set(!bytes.empty(), state);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    set = step_all(set, bytes[i]);
    if (set.empty()) break;
    for (std::uint32_t s : set) {
      for (std::uint64_t t : state_finalizers(s).iter()) {
        auto it = std::find_if(summary.terminal_widths.begin(), summary.terminal_widths.end(),
                               [&](const auto& p) { return p.first == t; });
        if (it == summary.terminal_widths.end()) {
          summary.terminal_widths.emplace_back(static_cast<std::uint32_t>(t), i + 1);
        } else if (it->second < i + 1) {
          it->second = i + 1;
        }
      }
    }
  }
  std::sort(summary.terminal_widths.begin(), summary.terminal_widths.end());
  summary.end_states = std::move(set);
  return summary;
}

std::shared_ptr<const std::vector<StateList>> Tokenizer::initial_byte_frontiers() const {
  return initial_byte_frontiers_.get_or_init([this] {
    std::shared_ptr<const SingletonEpsilonClosures> closures = all_singleton_epsilon_closures();
    std::optional<std::span<const std::uint32_t>> start = closures->get(0);
    QUENLOR_INVARIANT(start.has_value(), "tokenizer reset state must have an epsilon closure");
    auto frontiers = std::make_shared<std::vector<StateList>>(256);
    for (int b = 0; b < 256; ++b) {
      StateList& out = (*frontiers)[b];
      for (std::uint32_t s : *start) {
        std::optional<std::uint32_t> t = step(s, static_cast<std::uint8_t>(b));
        if (!t) continue;
        if (std::optional<std::span<const std::uint32_t>> closure = closures->get(*t)) {
          out.insert(out.end(), closure->begin(), closure->end());
        } else {
          const std::uint32_t one[1] = {*t};
          StateList closed = epsilon_closure_states(one);
          out.insert(out.end(), closed.begin(), closed.end());
        }
      }
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return std::shared_ptr<const std::vector<StateList>>(std::move(frontiers));
  });
}

}  // namespace quenlor::lexer
