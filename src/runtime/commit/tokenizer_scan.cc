// The reusable and small tokenizer scans; see tokenizer_scan.h.
#include "runtime/commit/tokenizer_scan.h"

#include <algorithm>
#include <vector>

#include "runtime/commit/scoped_commit.h"
#include "runtime/fast_transitions.h"

namespace quenlor::runtime::commit {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFF;

std::uint32_t step(const Constraint& constraint, std::uint32_t state, std::uint8_t byte) {
  const std::int32_t next = transition(constraint.tokenizer_fast_transitions, *constraint.tokenizer, state, byte);
  return next < 0 ? kNone : static_cast<std::uint32_t>(next);
}

// Appends the epsilon closure of `state` to `out`; false when it would pass
// `capacity` entries.
bool append_closure(const lexer::Tokenizer& tokenizer, std::uint32_t state, std::vector<std::uint32_t>& out,
                    std::size_t capacity) {
  const auto append = [&](std::span<const std::uint32_t> closure) {
    if (out.size() + closure.size() > capacity) return false;
    out.insert(out.end(), closure.begin(), closure.end());
    return true;
  };
  if (std::shared_ptr<const lexer::SingletonEpsilonClosures> table = tokenizer.cached_singleton_epsilon_closures()) {
    if (std::optional<std::span<const std::uint32_t>> closure = table->get(state)) return append(*closure);
  }
  if (tokenizer.state_has_epsilon_transitions(state)) {
    const std::vector<std::uint32_t> closure = tokenizer.singleton_epsilon_closure(state);
    return append(closure);
  }
  const std::uint32_t single[1] = {state};
  return append(single);
}

// Records the completions of the states in `scratch.states` at width `w`.
bool record_matches(const lexer::Tokenizer& tokenizer, std::uint64_t w, ReusableTokenizerExecScratch& scratch) {
  auto& matches = scratch.matches;
  for (const std::uint32_t s : scratch.states) {
    for (const std::uint32_t t : tokenizer.matched_terminals_iter(s)) {
      const auto it = std::find_if(matches.begin(), matches.end(), [&](const auto& m) { return m.id == t; });
      if (it != matches.end() && it->width == w) continue;
      // A longer completion moves the terminal to the end: the list stays
      // ordered by width.
      std::erase_if(matches, [&](const auto& m) { return m.id == t; });
      if (matches.size() >= scratch.capacity) return false;
      matches.push_back(lexer::TokenizerMatch{t, w, s});
    }
  }
  return true;
}

// One byte applied to `scratch.states`; false on overflow.
bool byte_step(const Constraint& constraint, std::uint8_t byte, ReusableTokenizerExecScratch& scratch) {
  scratch.next_states.clear();
  for (const std::uint32_t s : scratch.states) {
    const std::uint32_t target = step(constraint, s, byte);
    if (target == kNone) continue;
    if (!append_closure(*constraint.tokenizer, target, scratch.next_states, scratch.capacity)) return false;
  }
  std::sort(scratch.next_states.begin(), scratch.next_states.end());
  scratch.next_states.erase(std::unique(scratch.next_states.begin(), scratch.next_states.end()),
                            scratch.next_states.end());
  std::swap(scratch.states, scratch.next_states);
  return true;
}

bool run_bytes(const Constraint& constraint, std::span<const std::uint8_t> bytes, std::size_t from,
               ReusableTokenizerExecScratch& scratch) {
  for (std::size_t i = from; i < bytes.size(); ++i) {
    if (!byte_step(constraint, bytes[i], scratch)) return false;
    if (scratch.states.empty()) return true;  // the run died; earlier matches stand
    if (!record_matches(*constraint.tokenizer, i + 1, scratch)) return false;
  }
  return true;
}

}  // namespace

bool execute_tokenizer_reusable(const Constraint& constraint, std::span<const std::uint8_t> bytes,
                                std::uint32_t start, ReusableTokenizerExecScratch& scratch) {
  if (uses_scoped_state_coordinate(constraint)) return execute_scoped_tokenizer_reusable(constraint, bytes, start, scratch);
  const lexer::Tokenizer& tokenizer = *constraint.tokenizer;
  scratch.states.clear();
  scratch.matches.clear();
  if (append_closure(tokenizer, start, scratch.states, scratch.capacity)) return run_bytes(constraint, bytes, 0, scratch);
  // The closure is too large: only the initial state can start from its
  // precomputed first-byte frontier.
  if (bytes.empty() || start != initial_tokenizer_state(constraint)) return false;
  scratch.states.clear();
  const std::shared_ptr<const std::vector<lexer::StateList>> frontiers = tokenizer.initial_byte_frontiers();
  QUENLOR_INVARIANT(frontiers != nullptr && frontiers->size() == 256, "initial byte frontier table must cover every byte");
  const lexer::StateList& frontier = (*frontiers)[bytes[0]];
  if (frontier.size() > scratch.capacity) return false;
  scratch.states.assign(frontier.begin(), frontier.end());
  if (frontier.empty()) return true;
  for (const std::uint32_t s : frontier) {
    for (const std::uint32_t t : tokenizer.matched_terminals_iter(s)) {
      if (scratch.matches.size() >= scratch.capacity) return false;
      scratch.matches.push_back(lexer::TokenizerMatch{t, 1, s});
    }
  }
  return run_bytes(constraint, bytes, 1, scratch);
}

bool execute_tokenizer_reusable_from_states(const Constraint& constraint, std::span<const std::uint8_t> bytes,
                                            std::span<const std::uint32_t> starts,
                                            ReusableTokenizerExecScratch& scratch) {
  if (starts.size() == 1) return execute_tokenizer_reusable(constraint, bytes, starts[0], scratch);
  // Scoped starts may lie in several leaves, each with its own tokenizer.
  if (uses_scoped_state_coordinate(constraint)) return false;
  scratch.states.clear();
  scratch.matches.clear();
  for (const std::uint32_t s : starts) {
    if (!append_closure(*constraint.tokenizer, s, scratch.states, scratch.capacity)) return false;
  }
  std::sort(scratch.states.begin(), scratch.states.end());
  scratch.states.erase(std::unique(scratch.states.begin(), scratch.states.end()), scratch.states.end());
  return run_bytes(constraint, bytes, 0, scratch);
}

lexer::TokenizerExecResult execute_tokenizer_from_state_small(const Constraint& constraint,
                                                              std::span<const std::uint8_t> bytes,
                                                              std::uint32_t start) {
  if (uses_scoped_state_coordinate(constraint)) return execute_scoped_tokenizer_small(constraint, bytes, start);
  if (constraint.tokenizer_has_epsilon_transitions) return constraint.tokenizer->execute_from_state(bytes, start);
  lexer::TokenizerExecResult result;
  result.matches.reserve(8);
  std::uint32_t state = start;
  std::uint64_t consumed = 0;
  for (const std::uint8_t byte : bytes) {
    state = step(constraint, state, byte);
    if (state == kNone) return result;  // died: matches so far, no end state
    ++consumed;
    for (const std::uint32_t t : constraint.tokenizer->matched_terminals_iter(state)) {
      const auto it = std::find_if(result.matches.begin(), result.matches.end(), [&](const auto& m) { return m.id == t; });
      if (it == result.matches.end()) {
        result.matches.push_back(lexer::TokenizerMatch{t, consumed, state});
      } else {
        it->width = consumed;
        it->end_state = state;
      }
    }
  }
  result.end_states.push_back(state);
  return result;
}

}  // namespace quenlor::runtime::commit
