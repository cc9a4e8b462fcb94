// The symbolic run shared by every characterization: a configuration holds
// what the run requires of the entries it consumed (`pop`, top first) and
// what stands in their place now (`stack`, bottom first). Reductions that
// stay inside the known entries are followed with the goto rows; one that
// pops past them ends as a reduce record, a shift ends as an escape record.
#pragma once

#include <atomic>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <deque>

#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/characterize.h"

namespace quenlor::parser_dwa::templates {

struct RelationConfig {
  PopPattern pop;
  std::vector<std::uint32_t> stack;
  friend bool operator==(const RelationConfig&, const RelationConfig&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const RelationConfig& c) {
    h = H::combine(std::move(h), c.pop.size(), c.stack);
    for (const StackMatcher& m : c.pop) h = H::combine(std::move(h), m.kind, m.states);
    return h;
  }
};

// Initial mode records escapes and reduces; continuation mode, after a goto
// on `source`, records nonterminal escapes and re-reductions.
struct RunMode {
  bool continuation = false;
  std::uint32_t source = 0;
};

// What one characterization may hold: configurations per run, and stack
// entries over all its runs and records together (a long nullable sequence
// gives each of many runs long stacks, so a per-run count alone does not
// bound memory). Shared by the parallel chunks of a terminal.
struct CharacterizationBudget {
  // Empty reductions whose gotos loop can grow the known stack without end.
  std::uint64_t max_configs;
  // Settings::characterization_max_words.
  std::uint64_t max_words = kDefaultCharacterizationMaxWords;
  mutable std::atomic<std::uint64_t> words{0};

  // Counts `n` more entries; past the bound raises CompilationResourceLimit.
  void charge(std::uint64_t n) const;
};

struct Run {
  const glr::GLRTable& table;
  RunMode mode;
  CharacterizationOutput& out;
  const CharacterizationBudget& budget;
  absl::flat_hash_set<RelationConfig> seen = {};
  std::deque<RelationConfig> queue = {};
  // End of input on a child table: Accept returns to the parent and the
  // nullable start may end the child.
  const FinishTransfer* finish = nullptr;

  // Queues `c` unless it was seen.
  void offer(RelationConfig c);
  void emit_stack_effect(const RelationConfig& c, std::uint32_t pop, const std::vector<std::uint32_t>& pushes,
                         const std::vector<glr::StackShiftGuard>& guards);
  void process_reduce(const RelationConfig& c, std::uint32_t nonterminal, std::uint32_t pop_len);
  void process_action(const RelationConfig& c, const glr::Action& action, std::uint32_t extra_pop);
  // Reductions do not consume the terminal: each queued configuration is
  // run with it again.
  void drain(std::uint32_t terminal);
  // End of input under `finish` on one configuration, then on the queue.
  void finish_step(const RelationConfig& c);
  void drain_finish();
};

RelationConfig identity_config(std::uint32_t state);
RelationConfig apply_goto_to_relation_config(const RelationConfig& c, std::size_t i, std::uint32_t target,
                                             bool replace);
std::optional<StackMatcher> states_matcher(std::vector<std::uint32_t> states);
const glr::Action* action_of(const glr::GLRTable& table, std::uint32_t state, std::uint32_t terminal);
const glr::GotoTarget* goto_of(const glr::GLRTable& table, std::uint32_t state, std::uint32_t nonterminal);

void characterize_initial_actions_for_terminal(const glr::GLRTable& table, const CharacterizationIndex& index,
                                               std::uint32_t terminal, CharacterizationOutput& out,
                                               const CharacterizationBudget& budget);

// Top states at or above which the continuations run in chunks.
inline constexpr std::size_t kContinuationParallelTopStates = 256;
inline constexpr std::size_t kContinuationChunk = 64;
inline constexpr std::size_t kUnitChainMemoEntries = 16384;

void characterize_nt_continuations_for_terminal(const glr::GLRTable& table, const CharacterizationIndex& index,
                                                std::uint32_t terminal, CharacterizationOutput& out,
                                                const CharacterizationBudget& budget);
void characterize_nt_continuations_for_top_states(const glr::GLRTable& table,
                                                  const std::vector<std::vector<GotoPredecessor>>& predecessors,
                                                  std::uint32_t terminal, const std::vector<std::uint32_t>& top_states,
                                                  CharacterizationOutput& out, const CharacterizationBudget& budget);
// Whether a top state with this action and this many goto predecessors
// gets the index of its unit reductions by nonterminal.
bool wants_unit_seed_index(const glr::Action* action, std::size_t predecessor_count);

}  // namespace quenlor::parser_dwa::templates
