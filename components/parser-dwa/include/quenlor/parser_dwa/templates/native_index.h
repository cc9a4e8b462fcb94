// The read-only index the native template road works from: per terminal its
// acting states and a compact sparse action signature, per state the goto
// entries leading into it, the end-of-input states, and the action groups
// (terminals with identical columns, characterized and compiled once).
//
// The index borrows its table and must not outlive it. All operations are
// const and may run on several threads at once.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quenlor/glr/table/glr_table.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/templates/characterization.h"
#include "quenlor/parser_dwa/templates/characterize.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/parser_dwa/templates/native_program.h"

namespace quenlor::parser_dwa::templates {

// (state, action id, forwarded): cell (state, t) holds the action with that
// id; ids are equal exactly when the actions are equal by value. A
// forwarded-shift pair without an action of its own has id kNoAction.
struct NativeSignatureEntry {
  static constexpr std::uint32_t kNoAction = 0xFFFFFFFF;
  std::uint32_t state = 0;
  std::uint32_t action_id = 0;
  bool forwarded = false;
  friend auto operator<=>(const NativeSignatureEntry&, const NativeSignatureEntry&) = default;
};

// "terminal {} template compilation failed: {}; refusing table fallback".
struct NativeCompileError {
  std::string message;
  std::uint32_t terminal = 0;
  std::string text() const;
};

struct NativeCompiledGroup {
  std::vector<std::uint32_t> terminals;  // ascending
  std::shared_ptr<const CommitTemplateDfas> program;
};
struct NativeCompiledSelection {
  std::vector<NativeCompiledGroup> groups;  // by smallest terminal
  std::size_t action_group_count = 0;
  std::size_t program_count = 0;
};
using NativeCompileFn =
    std::function<Expected<std::shared_ptr<const CommitTemplateDfas>, std::string>(const TerminalCharacterization&)>;

// End of input on a table embedded as a child, characterized for one
// transfer before an index of the same table and settings exists.
struct FinishAhead {
  FinishTransfer transfer;
  Expected<FinishCharacterization, std::string> finish;
};

class NativeTableIndex {
 public:
  // Errors: "selected template mask must cover the terminal domain",
  // "compiler table contains rows outside its state coordinate", "too many
  // distinct compiler actions", "forwarded shift lies outside the compiler
  // state coordinate", "compiler GOTO from state {} targets missing state {}".
  static Expected<NativeTableIndex, std::string> create(const glr::GLRTable& table, std::vector<bool> selected);
  // The same under the caller's template table.
  static Expected<NativeTableIndex, std::string> create(const glr::GLRTable& table, std::vector<bool> selected,
                                                        const Settings& settings);
  // The template settings read when the index was made, for the compiler
  // that runs beside it.
  const Settings& settings() const { return settings_; }

  // Selected terminals grouped by signature, ascending, ordered by first
  // member; singletons under QUENLOR_DISABLE_CHARACTERIZATION_QUOTIENT.
  std::vector<std::vector<std::uint32_t>> action_groups() const;
  // Groups whose first members' columns are equal but for the state every
  // shift goes to: plain shifts and reductions only, none forwarded. The
  // first group of each is its representative; single groups are left out.
  struct ShiftFamily {
    std::size_t representative = 0;
    std::uint32_t shifted = 0;
    std::vector<std::pair<std::size_t, std::uint32_t>> members;  // (group, the state it shifts to)
  };
  // `groups` are those of `action_groups`.
  std::vector<ShiftFamily> shift_families(const std::vector<std::vector<std::uint32_t>>& groups) const;
  // Raises InternalInvariantViolation when the indexed signature of `terminal`
  // differs from the table.
  void validate_sparse_signature(std::uint32_t terminal) const;
  // 1 when a standalone child's root goto replaces its start state, else 2.
  Expected<std::uint32_t, std::string> canonical_return_pop() const;

  // The characterization of one terminal, or of end of input completing a
  // standalone parse.
  Expected<TerminalCharacterization, std::string> characterize(std::uint32_t terminal) const;
  Expected<TerminalCharacterization, std::string> completion() const;
  // End of input on this table embedded as a child. Errors are those of
  // characterize_finish_transfer, the table checks before any walk.
  Expected<FinishCharacterization, std::string> finish(const FinishTransfer& transfer) const;
  // `finish` hands back `ahead`'s answer for its transfer instead of walking
  // again; it must come from this index's table and settings.
  void adopt_finish(std::shared_ptr<const FinishAhead> ahead) { finish_ahead_ = std::move(ahead); }

  // One program per distinct characterization of the selected terminals,
  // shared by every terminal that has it; groups run in parallel unless
  // QUENLOR_DISABLE_MACRO_PARALLELISM. Among failures the smallest terminal
  // is reported, whatever the thread timing.
  Expected<NativeCompiledSelection, NativeCompileError> compile_selected(const NativeCompileFn& compile) const;
  // The same with `compiler`'s programs, and with the same results fewer
  // walks: terminals whose columns differ only in the one state they shift
  // to (keywords, say) are characterized and determinized once, each other
  // member's program split from that DFA with the shifted state renamed.
  // Off under QUENLOR_DISABLE_SHIFT_TARGET_SHARING and the validations.
  Expected<NativeCompiledSelection, NativeCompileError> compile_selected(const ProgramCompiler& compiler) const;

  const glr::GLRTable& table() const { return *table_; }
  const std::vector<bool>& selected() const { return selected_; }
  const std::vector<std::uint32_t>& states_by_terminal(std::uint32_t t) const { return states_by_terminal_[t]; }
  const std::vector<NativeSignatureEntry>& signature(std::uint32_t t) const { return signatures_[t]; }
  const std::vector<GotoPredecessor>& goto_predecessors(std::uint32_t s) const { return goto_predecessors_[s]; }
  const std::vector<std::uint32_t>& eof_states() const { return eof_states_; }
  const std::vector<std::uint32_t>& eof_accept_states() const { return eof_accept_states_; }
  const std::set<std::uint32_t>& classic_terminals() const { return classic_terminals_; }
  std::uint64_t unique_actions() const { return unique_actions_; }
  std::uint64_t logical_actions() const { return logical_actions_; }

 private:
  explicit NativeTableIndex(const glr::GLRTable& table) : table_(&table) {}
  // Fills the per-terminal lists, end-of-input states, goto predecessors and
  // action counts from the table's rows, and clears `classic` for terminals
  // with a non-classic action; the first of `create`'s row errors, or none.
  std::optional<std::string> read_rows(const std::vector<bool>& selected, std::vector<bool>& classic);
  Expected<NativeCompiledSelection, NativeCompileError> compile_groups(const NativeCompileFn& compile,
                                                                       const ProgramCompiler* shared) const;

  const glr::GLRTable* table_;
  std::vector<bool> selected_;
  std::vector<std::vector<std::uint32_t>> states_by_terminal_;
  std::vector<std::vector<NativeSignatureEntry>> signatures_;
  std::vector<std::vector<GotoPredecessor>> goto_predecessors_;
  std::vector<std::uint32_t> eof_states_, eof_accept_states_;
  std::set<std::uint32_t> classic_terminals_;
  std::uint64_t unique_actions_ = 0;
  std::uint64_t logical_actions_ = 0;
  // The table engine's index, which the characterizations walk.
  std::shared_ptr<const CharacterizationIndex> walk_index_;
  // The template settings, read where the index is created.
  Settings settings_;
  std::shared_ptr<const FinishAhead> finish_ahead_;
};

}  // namespace quenlor::parser_dwa::templates
