// GLRTable: the parse table of the GLR parser.
//
// Per state an action row (terminal -> `Action`) and a goto row (nonterminal
// -> target), the grammar's rules and nonterminal names, the policies that
// describe how the table was built and how the run time admits terminals,
// and three structures derived from the action rows: the advance rows (which
// terminals have any action; stored), the unconditional advance rows and the
// guarded-shift index (never stored, rebuilt after loading).
//
// Ownership: the table owns all its rows, rules, names and sets. One owner
// builds and rewrites it during compilation; afterwards it is immutable and
// shared by reference between the compiled constraint and its users, and any
// number of threads may query it.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "quenlor/glr/table/action.h"
#include "quenlor/glr/table/action_row.h"
#include "quenlor/glr/table/int_map.h"
#include "quenlor/glr/table/sparse_row.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "quenlor/base/record.h"

namespace quenlor::glr {

enum class GlrTableConstruction : std::uint8_t { LegacyRowBisim = 0, Lalr = 1, ExperimentalCoreMerged = 2 };
enum class AdmissionPolicy : std::uint8_t { RowPresenceExact = 0, ExactSimulation = 1 };

const char* construction_name(GlrTableConstruction construction);

struct DirectRegularWideFrontierDescriptor {
  std::uint32_t source_state = 0;
  std::uint32_t terminal = 0;
  std::vector<std::uint32_t> target_states;
  friend bool operator==(const DirectRegularWideFrontierDescriptor&,
                         const DirectRegularWideFrontierDescriptor&) = default;
};

// Index of one `GuardedStackShifts` cell, so the parser step can pick the
// applicable shifts by counting guard hits instead of testing every guard.
struct GuardedShiftCellIndex {
  std::vector<std::uint32_t> guard_pops;  // distinct guard depths, ascending
  // Key (depth << 32 | state) -> positions of the shifts with a guard at that
  // depth admitting that state, one occurrence per (guard, state).
  IntMap<std::uint64_t, std::vector<std::uint32_t>> by_guard_key;
  std::vector<std::uint16_t> guard_counts;  // guards per shift
  std::vector<std::uint32_t> unguarded_indices;
  static std::uint64_t key(std::uint32_t pop, std::uint32_t state) {
    return (static_cast<std::uint64_t>(pop) << 32) | state;
  }
};

// (state, terminal) pairs; kept ordered so every walk over them is reproducible.
using ForwardedShifts = absl::btree_set<std::pair<std::uint32_t, std::uint32_t>>;

enum class AmbiguityKind : std::uint8_t { SplitCell, SeveralStackShifts, OverlappingGuardedStackShifts };
struct ActionAmbiguity {
  AmbiguityKind kind;
  std::size_t count;
  friend bool operator==(const ActionAmbiguity&, const ActionAmbiguity&) = default;
};

class GLRTable {
 public:
  // Copies, moves and the destructor are defined once, in glr_table.cc: defined
  // implicitly, every unit using the table compiled its own copy of them.
  GLRTable() = default;
  GLRTable(const GLRTable&);
  GLRTable(GLRTable&&) noexcept;
  GLRTable& operator=(const GLRTable&);
  GLRTable& operator=(GLRTable&&) noexcept;
  ~GLRTable();

  std::vector<ActionRow> action;
  std::vector<GotoRow> goto_;  // `goto` in the record; the word is reserved here
  std::uint32_t num_states = 0;
  std::uint32_t num_terminals = 0;
  std::uint32_t num_rules = 0;
  std::vector<grammar::Rule> rules;
  std::vector<std::string> nonterminal_display_names;
  GlrTableConstruction construction = GlrTableConstruction::LegacyRowBisim;
  AdmissionPolicy admission_policy = AdmissionPolicy::RowPresenceExact;
  std::vector<base::BitSet> advance;
  std::vector<base::BitSet> unconditional_advance;
  ForwardedShifts forwarded_shifts;
  std::set<std::uint32_t> control_terminals;
  std::set<std::uint32_t> skip_terminals;
  std::vector<IntMap<std::uint32_t, GuardedShiftCellIndex>> guarded_shift_index;
  std::vector<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontiers;

  // Raises InternalInvariantViolation with "{label}: ..." on the first
  // violated row count or out-of-range target.
  void validate_structure(const std::string& label) const;
  bool has_ambiguity() const;
  // Default-form compression of every row (parallel on larger tables).
  void compress_default_action_rows();

  void rebuild_advance_rows_from_actions();
  void extend_advance_rows_from_actions();
  void rebuild_unconditional_advance_rows();
  bool has_guarded_stack_shifts() const;
  void rebuild_guarded_shift_index();
  // Whether state `s` has an action for some member of `q` (advance-row
  // numbering: terminal t is bit t, the end of input bit num_terminals).
  bool advance_row_intersects(std::uint32_t s, const base::BitSet& q) const;

  // The composition markers on the augmented start's display name
  // (table/compose.h). A table without rules or without that name has none,
  // and setting leaves it alone; setting twice is setting once.
  bool embedded_start_nullable() const;
  void set_embedded_start_nullable(bool nullable);
  // The ids after the last end-token-ids marker; pieces that are not a u32
  // decimal (optional "+") are skipped, duplicates kept.
  std::vector<std::uint32_t> embedded_end_token_ids() const;

  // The plain record form (14 fields; the derived unconditional rows and
  // guarded-shift index are left out and come back empty).
  void write_plain(base::RecordWriter& out) const;
  std::vector<std::uint8_t> to_plain_bytes() const;
  static Expected<GLRTable, std::string> read_plain(base::RecordReader& in);

  // Builds the table of a flat grammar. The first entry may return the
  // direct-regular compact table; the executable one never does.
  static GLRTable build_with_default_construction(const grammar::GrammarDef& grammar,
                                                  GlrTableConstruction construction);
  static GLRTable build_executable_with_default_construction(const grammar::GrammarDef& grammar,
                                                             GlrTableConstruction construction);

  // A number that names this table to caches kept past one call (the
  // admission facts, gss/admission_facts.h): given on the first ask, never
  // given to another table of the process; a copy, or a table assigned
  // to, gets a new one. Asked only of a finished table, which no one changes.
  std::uint64_t identity() const;

 private:
  struct Identity {
    Identity() = default;
    Identity(const Identity&) noexcept {}
    Identity& operator=(const Identity&) noexcept {
      id.store(0, std::memory_order_relaxed);
      return *this;
    }
    mutable std::atomic<std::uint64_t> id{0};
  };
  Identity identity_;
};

std::optional<ActionAmbiguity> action_ambiguity(const Action& action);
// Depth -> allowed states after intersecting the guards at each depth;
// nothing when some guard (or depth) admits no state.
std::optional<std::map<std::uint32_t, std::set<std::uint32_t>>> guarded_stack_shift_constraints(
    const std::vector<StackShiftGuard>& guards);
// False exactly when QUENLOR_DISABLE_DEFAULT_ACTION_ROWS is a truthy value.
bool default_action_rows_enabled();

base::BitSet action_presence_row(const ActionRow& row, std::uint32_t num_terminals);
std::vector<base::BitSet> action_presence_rows(const std::vector<ActionRow>& rows, std::uint32_t num_terminals);

}  // namespace quenlor::glr
