// Tokens lexed from every tokenizer state. A run of a non-empty token from
// state s reaches, after the token's first byte, some set of states; from
// there on it no longer depends on s. The first-step groups gather, per first
// byte, the states by the set they reach, so that a builder that lexes every
// token from every state runs the rest of a token once per group and hands
// the outcome to each state of the group.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/bounded_state_classes.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::lexer {
class Tokenizer;
}

namespace quenlor::terminal_dwa {

struct FirstStepGroup {
  lexer::StateList after;              // the set reached on the byte, never empty
  std::vector<std::uint32_t> states;   // the states reaching it, ascending
};

class FirstSteps {
 public:
  static constexpr std::uint32_t kNoGroup = 0xFFFFFFFFu;

  using After = std::function<lexer::StateList(std::uint32_t, std::uint8_t)>;

  // `after(s, b)`: the set state s reaches on byte b, empty when the run dies.
  // Every state below `num_states`, asked only for the bytes that begin some
  // token of `entries`. Groups of a byte are numbered by their first state.
  FirstSteps(std::uint32_t num_states, const vocab::VocabEntries& entries, const After& after);
  // The given states (ascending) over every byte.
  FirstSteps(std::span<const std::uint32_t> states, const After& after);
  // The given states (ascending), asked only for the bytes that begin tokens.
  FirstSteps(std::span<const std::uint32_t> states, const vocab::VocabEntries& entries, const After& after);

  std::span<const FirstStepGroup> groups(std::uint8_t byte) const { return groups_[byte]; }
  // The byte's column in `state_groups`, -1 when no token begins with it.
  std::int32_t column(std::uint8_t byte) const { return column_[byte]; }
  // Per column, the index of the state's group or kNoGroup.
  std::span<const std::uint32_t> state_groups(std::uint32_t state) const {
    return {group_of_.data() + std::size_t{state} * used_, used_};
  }
  // The index of state s's group for the byte, or kNoGroup when the run dies
  // (or no token begins with the byte).
  std::uint32_t group_of(std::uint32_t state, std::uint8_t byte) const {
    const std::int32_t column = column_[byte];
    return column < 0 ? kNoGroup : group_of_[std::size_t{state} * used_ + static_cast<std::uint32_t>(column)];
  }

 private:
  void build(std::span<const std::uint32_t> states, std::span<const std::uint8_t> bytes, std::uint32_t rows,
             const After& after);
  // The same from the tokenizer's flat table: a step from a state without
  // epsilon moves to another is one read; the others step the start sets.
  struct Flat {
    const lexer::Tokenizer* tokenizer;
    std::span<const std::uint32_t> table;
  };
  FirstSteps(std::span<const std::uint32_t> states, const vocab::VocabEntries& entries, Flat flat);
  void build_flat(std::span<const std::uint32_t> states, std::span<const std::uint8_t> bytes, std::uint32_t rows,
                  Flat flat);
  friend FirstSteps tokenizer_first_steps(const lexer::Tokenizer&, std::span<const std::uint32_t>,
                                          const vocab::VocabEntries&, std::span<const std::uint32_t>);

  std::array<std::vector<FirstStepGroup>, 256> groups_;
  std::array<std::int32_t, 256> column_{};  // dense index of the bytes asked, -1 for the others
  std::uint32_t used_ = 0;
  std::vector<std::uint32_t> group_of_;     // state-major, one column per byte asked
};

// The tokenizer's own `after`: state s's start set (its run on the empty
// string), then byte b. The first steps ask state by state, byte by byte, so
// the start set of the state last asked is kept and each is read once.
FirstSteps::After step_after_start_set(const lexer::Tokenizer& tokenizer);

// The first steps of `step_after_start_set` from the given states
// (ascending), asked only for the bytes that begin tokens. Where `flat` (the
// tokenizer's table, state * 256 + byte) covers every state and there is no
// virtual runtime, a state without epsilon moves is its own start set, and a
// byte taking it to another such state reaches that state alone: the table
// answers the step by one read, without building a set.
FirstSteps tokenizer_first_steps(const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> states,
                                 const vocab::VocabEntries& entries, std::span<const std::uint32_t> flat);

// After a token's first byte, a run from a lone state (one that never meets
// an epsilon move ahead) stays one state. A builder that observes only
// `label(s)` of the states it passes (0: what a dead run shows) gets the same
// outcome for the rest of a token of n + 1 bytes from any two lone states of
// one class for length n. States that are not lone each keep a class of
// their own. Refined over the bytes `entries` hold after their first, up to
// the longest; none with virtual runtimes.
std::optional<lexer::BoundedStateClasses> lone_state_classes(const lexer::Tokenizer& tokenizer,
                                                             const vocab::VocabEntries& entries,
                                                             const std::function<std::uint32_t(std::uint32_t)>& label);

// The same classes over the states a walk from `roots` can reach (the lone
// after-states of a build's first steps), so that a partition's few tokens
// do not refine the whole tokenizer. Only states so reached may be asked.
// Steps read `flat` (state * 256 + byte, the tokenizer's own table) when it
// covers every state, else the tokenizer.
class ReachableLoneStateClasses {
 public:
  ReachableLoneStateClasses(lexer::BoundedStateClasses classes, std::vector<std::uint32_t> states,
                            std::vector<std::uint32_t> rank)
      : classes_(std::move(classes)), states_(std::move(states)), rank_(std::move(rank)) {}
  std::uint32_t representative(std::uint32_t state, std::size_t length) const {
    return states_[classes_.representative(rank_[state], length)];
  }

 private:
  lexer::BoundedStateClasses classes_;  // over ranks in `states_`
  std::vector<std::uint32_t> states_;   // ascending
  std::vector<std::uint32_t> rank_;     // per tokenizer state
};
std::optional<ReachableLoneStateClasses> lone_state_classes(const lexer::Tokenizer& tokenizer,
                                                            const vocab::VocabEntries& entries,
                                                            const std::function<std::uint32_t(std::uint32_t)>& label,
                                                            std::span<const std::uint32_t> roots,
                                                            std::span<const std::uint32_t> flat = {});

// One outcome per (token, first-step group of its first byte), token-major.
struct GroupOutcomes {
  std::vector<std::size_t> offset;   // per token: where its outcomes start
  std::vector<std::int32_t> column;  // per token: its first byte's column, -1 for the empty token
  std::vector<std::uint32_t> values;

  // The outcome of token k from the state whose groups are given, or
  // `none` when the token is empty or the run dies on its first byte.
  std::uint32_t of(std::span<const std::uint32_t> state_groups, std::size_t k, std::uint32_t none) const {
    if (column[k] < 0) return none;
    const std::uint32_t g = state_groups[static_cast<std::size_t>(column[k])];
    return g == FirstSteps::kNoGroup ? none : values[offset[k] + g];
  }
};

// Fills the table: `start(k)` before token k's first outcome, `outcome(k, g)`
// the rest of token k run from group g. Groups whose lone after-state the
// rest of the token cannot tell apart by `classes` (may be null) share one
// outcome.
template <typename Start, typename Outcome, typename Classes>
GroupOutcomes group_outcomes(const FirstSteps& steps, const vocab::VocabEntries& entries,
                             const Classes* classes, std::uint32_t num_states, Start&& start,
                             Outcome&& outcome) {
  GroupOutcomes out;
  out.offset.assign(entries.size(), 0);
  out.column.assign(entries.size(), -1);
  std::vector<std::size_t> stamp(classes != nullptr ? num_states : 0, 0);  // token index + 1 per representative
  std::vector<std::uint32_t> shared(stamp.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    out.offset[k] = out.values.size();
    const std::string_view w = entries.bytes_at(k);
    if (w.empty()) continue;
    const auto b = static_cast<std::uint8_t>(w[0]);
    out.column[k] = steps.column(b);
    start(k);
    const std::span<const FirstStepGroup> groups = steps.groups(b);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (classes == nullptr || groups[g].after.size() != 1) {
        out.values.push_back(outcome(k, g));
        continue;
      }
      const std::uint32_t rep = classes->representative(groups[g].after[0], w.size() - 1);
      if (stamp[rep] != k + 1) stamp[rep] = k + 1, shared[rep] = outcome(k, g);
      out.values.push_back(shared[rep]);
    }
  }
  return out;
}

}  // namespace quenlor::terminal_dwa
