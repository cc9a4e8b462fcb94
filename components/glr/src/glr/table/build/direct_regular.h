// Direct-regular parse tables: a grammar that carries a direct-regular
// automaton (terminal edges plus epsilon edges, no rules) gets its table read
// straight off the automaton. Table state 0 is the start (every start state
// with its epsilon closure), table state i + 1 is automaton state i with its
// closure. A shift replaces the top state, so at run time the stack's
// alternatives are the automaton's current state set.
//
// Rows come from one of two roads that build identical rows: the DAG road
// (epsilon edges acyclic: each row is built once from its epsilon
// successors' finished rows) and the closure road (each state's closure
// walked anew, in parallel). Bad automata make the builder decline; it
// never reports an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "quenlor/glr/settings.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/table/glr_table.h"

namespace quenlor::glr::build {

using SharedTargets = std::shared_ptr<const std::vector<std::uint32_t>>;

// Hashes and compares shared target lists by content, so equal lists intern
// to one object.
struct SharedTargetsHash {
  using is_transparent = void;
  std::size_t operator()(const SharedTargets& s) const { return (*this)(*s); }
  std::size_t operator()(const std::vector<std::uint32_t>& v) const;
};
struct SharedTargetsEq {
  using is_transparent = void;
  static const std::vector<std::uint32_t>& get(const SharedTargets& s) { return *s; }
  static const std::vector<std::uint32_t>& get(const std::vector<std::uint32_t>& v) { return v; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return get(a) == get(b);
  }
};
using TargetListSet = absl::flat_hash_set<SharedTargets, SharedTargetsHash, SharedTargetsEq>;

// Returns the interned list equal to `scratch`, adding a copy when new.
SharedTargets intern_target_list(TargetListSet& set, const std::vector<std::uint32_t>& scratch);

// The widest shift-like entry of a row: (terminal, number of targets).
using WidestTerminal = std::optional<std::pair<std::uint32_t, std::size_t>>;

struct DirectRegularRow {
  ActionRow row;
  base::BitSet presence;  // T + 1 bits: terminals with an entry, bit T = accepts
  WidestTerminal widest;
};

struct DirectRegularActionInterner {
  std::vector<std::uint32_t> scratch;
  TargetListSet lists;

  // `scratch` sorted ascending without duplicates: nothing when empty,
  // Shift(x, true) for one element, else ReplaceShifts of the interned list.
  std::optional<Action> action_from_sorted_scratch();
};

struct DirectRegularClosureWorkspace {
  std::vector<std::uint32_t> stamps;  // one per automaton state
  std::uint32_t stamp = 0;
  std::vector<std::uint32_t> stack;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (terminal, target + 1)
  std::vector<std::uint32_t> scratch;
  TargetListSet lists;

  explicit DirectRegularClosureWorkspace(std::size_t states, std::uint32_t initial_stamp = 0)
      : stamps(states, 0), stamp(initial_stamp) {}
  // The targets of pairs [start, end) as an interned list; a bad range is an
  // internal invariant violation.
  SharedTargets intern_replace_targets(std::size_t start, std::size_t end);
};

// The row of the closure of `seeds`; nothing when the closure meets a state
// id >= N or a terminal id >= T. `advance_stamp` is false only for the
// builder's own first use of a fresh stamp.
std::optional<DirectRegularRow> direct_regular_closure_row(const grammar::DirectRegularAutomaton& automaton,
                                                           std::uint32_t num_terminals,
                                                           const std::vector<std::uint32_t>& seeds,
                                                           DirectRegularClosureWorkspace& workspace,
                                                           bool advance_stamp);

// Appends (key, action), keeping the presence set and the widest terminal
// current; callers append in ascending key order.
void push_direct_regular_row_entry(std::vector<std::pair<std::uint32_t, Action>>& entries, base::BitSet& presence,
                                   WidestTerminal& widest, std::uint32_t num_terminals, std::uint32_t key,
                                   Action action);

// Key-by-key union of two rows: equal actions stay, shift-like ones unite
// their targets; nothing when some key holds conflicting actions.
std::optional<DirectRegularRow> merge_direct_regular_rows(const DirectRegularRow& a, const DirectRegularRow& b,
                                                          std::uint32_t num_terminals,
                                                          DirectRegularActionInterner& interner);

struct DirectRegularDagRows {
  std::vector<DirectRegularRow> state_rows;  // row of automaton state i = table state i + 1
  DirectRegularRow start_row;
};
// Nothing when the road gives up (an epsilon cycle, a bad id, a failed
// merge); giving up is not a decline.
std::optional<DirectRegularDagRows> direct_regular_dag_rows(const grammar::DirectRegularAutomaton& automaton,
                                                            std::uint32_t num_terminals);

inline constexpr std::size_t kWideFrontierThreshold = 64;

std::optional<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontier_descriptor(std::uint32_t source,
                                                                                          std::uint32_t terminal,
                                                                                          const ActionRow& row);

struct WideFrontierCandidate {
  std::uint32_t state = 0;
  std::uint32_t terminal = 0;
  std::size_t width = 0;
};
// Descriptors for the candidates of the greatest width when it is at least
// 64; `rows[k]` is the row of table state k.
std::vector<DirectRegularWideFrontierDescriptor> select_wide_frontier_descriptors(
    const std::vector<WideFrontierCandidate>& candidates, const std::vector<const ActionRow*>& rows);

// A table of `states` + 1 states over the automaton's numbering, with empty
// goto rows and neither action rows nor presence sets yet.
GLRTable direct_regular_table_shell(std::size_t states, std::uint32_t num_terminals);

// The table of the grammar's direct-regular automaton, or nothing.
std::optional<GLRTable> try_build_direct_regular_table(const AnalyzedGrammar& grammar, const Settings& settings);

// The same numbering, presence sets and wide-frontier descriptors without
// action rows; nothing for a missing or bad automaton or an epsilon cycle.
std::optional<GLRTable> try_build_compact_direct_regular_table(const AnalyzedGrammar& grammar,
                                                               const Settings& settings);

// Canonical subsets of 0..n-1: a complete binary tree over 64-bit words
// whose nodes are hash-consed per level, so equal sets have equal ids and
// unions of pairs met before are memoised. Single-threaded; ids stay valid.
class DirectRegularPersistentTargetSets {
 public:
  struct Node {
    bool leaf = true;
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::uint32_t count = 0;
    std::uint64_t bits = 0;
  };

  explicit DirectRegularPersistentTargetSets(std::size_t universe);

  std::uint32_t levels() const { return levels_; }
  std::uint32_t empty_root(std::uint32_t level) const { return empty_[level]; }
  const std::vector<Node>& nodes() const { return nodes_; }
  std::size_t memo_size(std::uint32_t level) const { return unions_[level].size(); }

  std::uint32_t intern_leaf(std::uint64_t bits);
  std::uint32_t intern_branch(std::uint32_t level, std::uint32_t left, std::uint32_t right);
  std::uint32_t set_union(std::uint32_t level, std::uint32_t a, std::uint32_t b);
  std::vector<std::uint32_t> materialize(std::uint32_t root) const;

 private:
  using IdPair = std::pair<std::uint32_t, std::uint32_t>;
  std::uint32_t append(Node node);

  std::uint32_t levels_ = 0;
  std::vector<Node> nodes_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> leaves_;
  std::vector<absl::flat_hash_map<IdPair, std::uint32_t>> branches_;
  std::vector<absl::flat_hash_map<IdPair, std::uint32_t>> unions_;
  std::vector<std::uint32_t> empty_;
};

}  // namespace quenlor::glr::build
