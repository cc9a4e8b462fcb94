// The residual kernel of the projected L1 front.
//
// The partition's tokenizer is projected, per terminal filter (active
// terminals whose states coincide), onto a deterministic machine over the
// input byte classes: a state is (filter, set of tokenizer states inside
// the filter) and a string either survives from a state or dies. That
// machine is explored from one root per (raw state, filter), minimised, and
// every distinct token string is read backwards through it with reverse
// subsets: the roots a string survives from give its token class, and raw
// states whose roots accept the same token classes per filter share a
// tokenizer-state class. The sparse rows (terminal, token class) of the
// state classes become the id maps and the two-state L1 DWA. A few short
// strings are instead read forward from the roots (l1_forward_walk.cc).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/base/heap.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/terminal_dwa/l1_projected.h"

namespace quenlor::terminal_dwa::l1::projected {

// (column, target): one edge of a machine over byte classes; at most one
// edge per column and state. Packed into five bytes: a large machine's edges
// are the largest memory of its build, and a pair would pad each to eight.
// Compared as the pair it replaces, column first. The target is a bit-field
// so that no reference or pointer to its unaligned bytes can be formed: a
// reference binds to a copy instead.
struct [[gnu::packed]] Edge {
  std::uint8_t first;
  std::uint32_t second : 32;
  friend bool operator==(const Edge& a, const Edge& b) {
    return a.first == b.first && std::uint32_t{a.second} == std::uint32_t{b.second};
  }
  friend bool operator<(const Edge& a, const Edge& b) {
    return a.first != b.first ? a.first < b.first : std::uint32_t{a.second} < std::uint32_t{b.second};
  }
  template <typename H>
  friend H AbslHashValue(H h, const Edge& e) {
    return H::combine(std::move(h), e.first, std::uint32_t{e.second});
  }
};
static_assert(sizeof(Edge) == 5);
using EdgeLists = std::vector<std::vector<Edge>>;

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Edge storage that the lanes of one machine share: chunks are cut one
// after another from its blocks, all freed with the last lane. The first
// 1 MiB comes from the heap in 64 KiB blocks, as small machines' chunks
// always did; past it, 2 MiB blocks are mapped on their own, aligned and
// marked for huge pages. A large machine's edges are the largest memory of
// its build (over a hundred MiB) and live only as long as the build: taken
// from the heap, they stayed resident after it in the arena of whichever
// pool thread ran it, where only that thread's later work could reuse them,
// so builds on other threads grew the process instead. Mapped, they go back
// to the system with the machine, and the next large build faults them in
// afresh: one fault per 2 MiB where the system grants huge pages, else one
// per page. A block that cannot be mapped comes from the heap, through the
// allocation-failure reserve.
class EdgeBlocks {
 public:
  EdgeBlocks() = default;
  EdgeBlocks(const EdgeBlocks&) = delete;
  EdgeBlocks& operator=(const EdgeBlocks&) = delete;
  // A chunk of `want` edges, or the rest of the current block when that is
  // shorter but holds at least `need` (`need` <= `want` <= a heap block).
  std::span<Edge> take(std::size_t need, std::size_t want);

 private:
  static constexpr std::size_t kHeapBlockEdges = (std::size_t{64} << 10) / sizeof(Edge);
  static constexpr std::size_t kHeapBlocks = 16;
  static constexpr std::size_t kMappedBlockBytes = std::size_t{1} << 21;
  struct FreeBlock {
    std::size_t edges = 0;
    bool mapped = false;
    void operator()(Edge* block) const;
  };
  void next_block();
  std::vector<std::unique_ptr<Edge, FreeBlock>> blocks_;
  Edge* fill_ = nullptr;
  Edge* end_ = nullptr;
};

// A machine's edges, row by row: state s's edges, ascending by column, are
// `rows[s]`. Rows are appended in state order into chunks (a row never
// straddles two) that double from 512 to 8192 edges, so a machine of a few
// hundred thousand states costs a few thousand allocations, not one per
// state, a machine of a few states only one small chunk, and the chunks come
// from the heap and go back to it as the small lists did (one array grown to
// a hundred megabytes would be fresh pages on every build); a machine's
// lanes cut theirs from shared EdgeBlocks instead. Chunks never move, so
// rows are read through a pointer each; the rows are move-only.
class EdgeRows {
 public:
  EdgeRows() = default;
  // Lists convert whole (small machines and tests build them so).
  EdgeRows(const EdgeLists& lists);  // NOLINT
  // Rows whose chunks are cut from `blocks`, which they keep alive.
  explicit EdgeRows(std::shared_ptr<EdgeBlocks> blocks) : blocks_(std::move(blocks)) {}

  std::size_t size() const { return row_.size(); }
  bool empty() const { return row_.empty(); }
  std::size_t edge_count() const { return edge_count_; }
  // The most edges of one row, 0 without rows.
  std::size_t max_row() const { return length_.empty() ? 0 : *std::max_element(length_.begin(), length_.end()); }
  std::span<const Edge> operator[](std::size_t s) const { return {row_[s], length_[s]}; }
  // Row s to relabel its targets in place.
  std::span<Edge> mutable_row(std::size_t s) { return {row_[s], length_[s]}; }
  // Brings row s's pointer and length into the cache.
  void prefetch_index(std::size_t s) const {
    __builtin_prefetch(&row_[s]);
    __builtin_prefetch(&length_[s]);
  }
  // Appends an edge to the open row (the next state's).
  void push(Edge e) {
    if (fill_ == chunk_end_) next_chunk();
    std::construct_at(fill_++, e);
  }
  // Closes the open row.
  void end_row();
  void add_row(std::span<const Edge> row) {
    for (const Edge& e : row) push(e);
    end_row();
  }
  void reserve_rows(std::size_t rows) {
    row_.reserve(rows);
    length_.reserve(rows);
  }

 private:
  // A row holds at most one edge per column, so it fits the first chunk.
  static constexpr std::size_t kFirstChunkEdges = 512;
  static constexpr std::size_t kChunkEdges = 8192;
  // Chunks are raw storage: an edge is made where it is pushed.
  struct FreeChunk {
    std::size_t edges = 0;
    void operator()(Edge* chunk) const { std::allocator<Edge>().deallocate(chunk, edges); }
  };
  // A new chunk, the open row's edges moved to its start.
  void next_chunk();
  std::shared_ptr<EdgeBlocks> blocks_;  // where the chunks are cut; none: owned in chunks_
  std::vector<std::unique_ptr<Edge, FreeChunk>> chunks_;
  std::size_t chunk_edges_ = 0;        // the last chunk's size as asked
  std::vector<Edge*> row_;             // per row its first edge (null when empty)
  std::vector<std::uint16_t> length_;  // per row
  Edge* open_ = nullptr;       // the open row's first edge
  Edge* fill_ = nullptr;       // where the next edge goes
  Edge* chunk_end_ = nullptr;  // the end of the last chunk
  std::size_t edge_count_ = 0;
};

// The quotient of a partial deterministic machine: every minimiser returns
// this.
struct Minimized {
  std::vector<std::uint32_t> class_of;              // per input state
  std::vector<std::vector<std::uint32_t>> columns;  // columns[a][class]: target class or kNone
  std::array<std::uint8_t, 256> byte_to_column{};   // filled for the input bytes only
  std::size_t class_count = 0;
  std::size_t rounds = 0;
};

// Hopcroft refinement of the seed partition (one block without seeds):
// states share a class when they carry one seed and every string either
// dies from both or leads both to one seed. Seeds must be dense; a seed
// without a state fails "non-empty DFA block". `input_bytes` holds the
// representative byte of every column.
Minimized minimize_seeded(const EdgeRows& edges, std::span<const std::uint8_t> input_bytes,
                          const std::vector<std::uint32_t>* seeds, const L1Settings& settings);

// The working lists of `minimize_seeded`, kept by a caller that minimises
// machine after machine, so that a call allocates for its result alone.
// Only their capacity carries from one call to the next.
struct SeededScratch {
  std::vector<std::uint32_t> ids, live, rev_offset, column_at, fill, column_start, count, touched_count,
      touched_end, touched_sources, grouped, touched_blocks, representatives;
  std::vector<Edge> reverse;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_column;
  // Every block's members in one pool: block b's from members_at[b].first,
  // members_at[b].second of them.
  std::vector<std::uint32_t> member_pool;
  std::vector<std::pair<std::size_t, std::size_t>> members_at;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> worklist;
  std::vector<std::uint8_t> queued;
};
Minimized minimize_seeded(const EdgeRows& edges, std::span<const std::uint8_t> input_bytes,
                          const std::vector<std::uint32_t>* seeds, const L1Settings& settings,
                          SeededScratch& scratch);

struct GroupedStats {
  std::size_t local_states = 0;
  std::size_t local_rounds = 0;
  double local_ms = 0;
  double local_max_group_ms = 0;
  double global_ms = 0;
  std::size_t dag_groups = 0;
  std::size_t dag_states = 0;
  std::size_t hopcroft_groups = 0;
  std::size_t hopcroft_states = 0;
};
// A machine whose edges never leave their seed group, kept group by group:
// lane g holds the rows of group g's states in state order, each target
// named by its rank in its group. The expansion writes its rows so, and the
// grouped minimiser reads a group in place instead of gathering its rows
// from all over the machine. `group_rows` and `rank_targets` check every
// edge as they rank it, so the minimiser takes the ranks as they are.
struct GroupedRows {
  GroupedRows() = default;
  // `groups` empty lanes whose chunks share one EdgeBlocks.
  explicit GroupedRows(std::size_t groups);
  std::vector<EdgeRows> lanes;          // per group
  std::vector<std::uint32_t> group_of;  // per state
  std::vector<std::uint32_t> rank;      // per state, in its group
  std::size_t edge_count() const;
  std::size_t max_row() const;
};
// The same machine group by group; fails "projected edge leaves its filter
// group" when an edge does.
GroupedRows group_rows(const EdgeRows& edges, std::span<const std::uint32_t> seeds);
// Fills the groups and ranks of `rows`, whose lanes' targets are still
// states (`group_of` per state), and turns the targets into ranks; fails as
// `group_rows` does.
void rank_targets(GroupedRows& rows, std::span<const std::uint32_t> group_of);

// Each seed group (no edge leaves its group) minimised on its own, then one
// unseeded pass over the quotient: the classes of `minimize_seeded` without
// seeds, numbered differently. Switches: QUENLOR_L1_PROJECTED_GROUPED_SEEDED,
// _DAG_MINIMIZE, _SCC_MINIMIZE.
std::pair<Minimized, GroupedStats> minimize_grouped(const EdgeRows& edges, std::span<const std::uint32_t> seeds,
                                                    std::span<const std::uint8_t> input_bytes,
                                                    const L1Settings& settings);
// The same over rows already grouped, with the seeds their groups (the
// grouped-seeded switch needs the first form).
std::pair<Minimized, GroupedStats> minimize_grouped(const GroupedRows& rows, std::span<const std::uint8_t> input_bytes,
                                                    const L1Settings& settings);

// `minimize_grouped` one group at a time: each group is minimised as it is
// added (its edges never leave it), keeping only its classes and its
// quotient rows, so a caller may drop a group's rows once added; `finish`
// runs the global pass, after which `class_of` names a group's state's
// class. `scc_on` chooses the reducer for groups of 128 states on.
class GroupedMinimizer {
 public:
  GroupedMinimizer(std::span<const std::uint8_t> input_bytes, const L1Settings& settings, bool scc_on);
  void add_group(const EdgeRows& lane);
  std::pair<Minimized, GroupedStats> finish();
  std::uint32_t class_of(std::size_t group, std::uint32_t rank) const;

 private:
  std::span<const std::uint8_t> input_bytes_;
  const L1Settings& settings_;
  bool dag_on_, scc_on_, profile_;
  GroupedStats stats_;
  std::vector<std::uint32_t> local_class_;  // group g's states' classes from lane_start_[g]
  std::vector<std::size_t> lane_start_;
  std::vector<std::uint32_t> class_start_;  // group g's classes are numbered from here
  std::size_t class_count_ = 0;
  EdgeRows quotient_;
  std::vector<std::uint32_t> global_class_;
  // The acyclic pass's working lists, reused from group to group.
  std::vector<std::size_t> incoming_;
  std::vector<std::uint32_t> order_, dag_class_;
  absl::flat_hash_map<std::vector<Edge>, std::uint32_t> ids_;
  std::vector<Edge> signature_;
  std::vector<std::uint32_t> representatives_;
  SeededScratch seeded_;
};

// Sound (not always minimal) classes of one group, solved component by
// component from the sinks up.
struct SccDagClasses {
  std::vector<std::uint32_t> class_of;
  std::vector<std::uint32_t> representatives;
  std::size_t cyclic_sccs = 0;
  std::size_t cyclic_states = 0;
};
SccDagClasses minimize_scc_dag(const EdgeRows& rows, const L1Settings& settings);

// The strongly connected components of a group's edges (self-loops aside),
// numbered and ordered as the two-pass decomposition leaves them: numbered in
// descending finish of their last member in a depth-first search from the
// states in id order, members in the order of a predecessor search from that
// member. The reducer's class numbers follow this order. Fails "SCC-DAG
// target outside the group" on an edge past the rows.
struct SccComponents {
  std::vector<std::uint32_t> component_of;
  // Component c's members: members[member_offsets[c] .. member_offsets[c + 1]).
  std::vector<std::uint32_t> member_offsets;
  std::vector<std::uint32_t> members;
};
SccComponents scc_components(const EdgeRows& rows);

// One refinement pass of the residual union minimiser: a row's fingerprint
// under the current classes, and fingerprints numbered by first appearance.
std::uint64_t residual_row_fingerprint(std::span<const Edge> row, std::span<const std::uint32_t> classes);
std::vector<std::uint32_t> number_fingerprints(std::span<const std::uint64_t> fingerprints);
// Moore refinement of the direct machine by row fingerprints; the classes of
// `minimize_seeded` without seeds.
Minimized minimize_direct_residual_union(const EdgeRows& edges, std::span<const std::uint8_t> input_bytes);

// Sets of minimised states as bit sets, interned, with memoised preimages:
// prepending symbol a to set S gives the states whose edge on a lands in S.
// Set 0 is the full set.
class ReverseSubsets {
 public:
  ReverseSubsets(const std::vector<std::vector<std::uint32_t>>& columns, std::size_t universe, bool source_scan);
  std::uint32_t intern(std::span<const std::uint64_t> words);
  // A memoised preimage is one table read here; a new one is computed out
  // of line.
  std::uint32_t prepend_symbol(std::uint32_t set, std::size_t symbol) {
    const std::size_t slot = std::size_t{set} * columns_.size() + symbol;
    if (set < count_ && symbol < columns_.size() && transitions_[slot] != kUnknownSet) {
      return transitions_[slot];
    }
    return compute_prepend(set, symbol);
  }
  // The set of each node of a tree whose nodes come after their parents
  // (node 0 the root, set 0): a node's set is its parent's with the column
  // `column_of[edge_byte[node]]` prepended. A byte whose column is out of
  // range fails as `prepend_symbol` fails.
  std::vector<std::uint32_t> prepend_tree(std::span<const std::uint32_t> parent,
                                          std::span<const std::uint8_t> edge_byte,
                                          const std::array<std::uint8_t, 256>& column_of);
  // The set of each string: its bytes' columns prepended from the last
  // byte to the first, starting from set 0.
  std::vector<std::uint32_t> prepend_strings(std::span<const std::string_view> strings,
                                             const std::array<std::uint8_t, 256>& column_of);
  std::span<const std::uint64_t> set(std::uint32_t id) const {
    return std::span<const std::uint64_t>(pool_).subspan(std::size_t{id} * words_, words_);
  }
  std::size_t num_sets() const { return count_; }
  std::size_t symbol_count() const { return columns_.size(); }
  std::uint64_t reverse_transitions = 0;
  std::uint64_t reverse_target_visits = 0;
  std::uint64_t reverse_predecessor_visits = 0;

 private:
  static constexpr std::uint32_t kUnknownSet = 0xFFFFFFFEu;
  std::uint32_t compute_prepend(std::uint32_t set, std::size_t symbol);
  bool names_columns(const std::array<std::uint8_t, 256>& column_of) const;

  struct Column {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> sources;
    std::vector<std::uint64_t> domain;
    std::vector<std::uint64_t> image;
    std::size_t image_len = 0;
  };
  std::vector<Column> columns_;
  const std::vector<std::vector<std::uint32_t>>& source_columns_;
  // The sets' words end to end, set i at i * words_: a set costs no
  // allocation of its own, and a preimage is built in `scratch_`.
  std::vector<std::uint64_t> pool_;
  std::size_t count_ = 0;
  std::vector<std::uint64_t> scratch_;
  std::vector<std::uint32_t> transitions_;
  struct Index;
  std::shared_ptr<Index> index_;
  std::size_t universe_;
  std::size_t words_;
  bool source_scan_;
};

// The reversed distinct strings as a trie, nodes numbered by depth (a
// node's parent comes before it); the root is node 0.
ReverseVocabTrie build_reverse_vocab_trie(std::span<const std::string_view> strings, const L1Settings& settings);

// Per raw state, its (filter, projected state) roots ascending by filter.
struct SparseRoots {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  std::vector<std::uint32_t> offsets{0};
  // `same_as[r]`, where set (not kNone), names an earlier row that row r
  // repeats; row r itself is then left empty.
  static SparseRoots from_rows(std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> rows,
                               std::span<const std::uint32_t> same_as = {});
  std::span<const std::pair<std::uint32_t, std::uint32_t>> row(std::uint32_t r) const {
    return {entries.data() + offsets[r], entries.data() + offsets[r + 1]};
  }
};

// The sizes of the configurations behind a machine's states: how many are
// singletons, their members in all and the most in one.
struct ConfigSizes {
  std::size_t singletons = 0;
  std::uint64_t total_states = 0;
  std::size_t max_states = 0;
  void add(std::size_t members) {
    singletons += members == 1;
    total_states += members;
    max_states = std::max(max_states, members);
  }
};

// What laying root rows read: the states of the raw states' closures and the
// (state, filter) memberships met in them.
struct RootCounts {
  std::uint64_t closure_states = 0;
  std::uint64_t memberships = 0;
};

// A member set of the projected machine, ascending; its sets are a large
// machine's many small blocks, so they live on the private heap.
using MemberList = base::heap::Vector<std::uint32_t>;

// The projected subset machine, built lazily. A one-member state steps
// through the flat table and the roots of its target, which is exact because
// every target's row is the one `root_sparse_row` gives.
class Projected {
 public:
  // `dense_rows`: root rows stepped into are spread over the filters and
  // singletons interned in a table (below kDenseRowsMaxCells); the same
  // states and steps either way. `signatures`, when given, are every raw
  // state's active-terminal signature (collect_active_terminal_signature).
  // `first`, when given, names per raw state the state a step into it lands
  // on instead (a RawQuotient's; it must outlive the machine).
  explicit Projected(const BuildContext& context, bool dense_rows = true,
                     std::vector<std::vector<std::uint32_t>> signatures = {},
                     std::span<const std::uint32_t> first = {});
  std::uint32_t intern_singleton(std::uint32_t filter, std::uint32_t state);
  // `members` ascending, distinct and inside the filter.
  std::uint32_t intern_filtered(std::uint32_t filter, MemberList members);
  std::uint32_t intern(std::uint32_t filter, MemberList members);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> root_sparse_row(std::uint32_t raw);
  // `roots` is this machine's roots table, the same on every call. A
  // singleton stepping into a laid row that is its raw state's singletons
  // (most steps of a large machine) is two table reads, here.
  std::uint32_t step(std::uint32_t state, std::uint8_t byte, const SparseRoots& roots) {
    return step(row_step(state), state, byte, roots);
  }
  // What that read needs of a state, looked up once for all its bytes:
  // its member's flat row and its filter, or no row for the general step.
  struct RowStep {
    const std::uint32_t* flat = nullptr;
    std::size_t filter = 0;
    std::size_t width = 0;
  };
  RowStep row_step(std::uint32_t state) const {
    if (!dense_rows_on_ || state >= single_.size() || single_[state] == kNone) return {};
    return {context_.flat.data() + std::size_t{single_[state]} * 256, filter_[state], filters_.size()};
  }
  // The step of `state`, whose `row_step` is `at`.
  std::uint32_t step(const RowStep& at, std::uint32_t state, std::uint8_t byte, const SparseRoots& roots) {
    if (at.flat != nullptr) {
      const std::uint32_t t = landing(at.flat[byte]);
      if (t == lexer::NO_TRANSITION) return kNone;
      if (dense_row_at_[t] == kSingletonRow) return singleton_dense_[std::size_t{t} * at.width + at.filter];
    }
    return step_general(state, byte, roots);
  }
  // Which roots-table rows are their raw state's own (the others copy a
  // class representative's row, or are empty outside a binding domain);
  // steps into other states read their own row, worked out once. Unset:
  // every step works its row out.
  void set_own_rows(std::vector<std::uint8_t> own) { own_row_ = std::move(own); }

  std::size_t num_states() const { return filter_.size(); }
  std::size_t num_filters() const { return filters_.size(); }
  // Cells of the singleton table filled so far: none before the first
  // singleton or row read.
  std::size_t singleton_table_cells() const { return singleton_dense_.size(); }
  std::uint32_t filter_of_state(std::uint32_t state) const { return filter_[state]; }
  std::size_t member_count(std::uint32_t state) const;
  const std::vector<std::uint32_t>& active_terminals() const { return active_terminals_; }
  const std::vector<std::uint32_t>& filter_of_active() const { return filter_of_active_; }
  const std::vector<std::uint32_t>& signature(std::uint32_t raw) const { return signatures_[raw]; }
  const lexer::SingletonEpsilonClosures& closures() const { return *closures_; }
  // A closure's raw states grouped by the filters of their terminals (one
  // group per filter, each ascending and distinct); adds the memberships
  // met to `counts`.
  base::heap::Vector<MemberList> members_by_filter(std::span<const std::uint32_t> closure,
                                                            RootCounts& counts) const;
  RootCounts root_counts;

 private:
  bool in_filter(std::uint32_t filter, std::uint32_t state) const {
    return (filters_[filter][state >> 6] >> (state & 63)) & 1;
  }
  // The state a step into raw state t lands on.
  std::uint32_t landing(std::uint32_t t) const {
    return first_.empty() || t == lexer::NO_TRANSITION ? t : first_[t];
  }
  const BuildContext context_;
  std::vector<std::vector<std::uint32_t>> signatures_;
  std::span<const std::uint32_t> first_;
  std::vector<std::vector<std::uint64_t>> filters_;
  std::vector<std::uint32_t> active_terminals_;
  std::vector<std::uint32_t> filter_of_active_;
  std::vector<std::uint32_t> filter_of_terminal_;
  std::vector<std::uint32_t> filter_;  // per state
  std::vector<std::uint32_t> single_;  // per state: its one member, or kNone
  std::vector<std::shared_ptr<const MemberList>> members_;
  std::shared_ptr<const lexer::SingletonEpsilonClosures> closures_;
  // Without epsilon moves or a virtual runtime a member set steps by flat
  // table reads alone.
  bool flat_steps_ = false;
  // Epsilon moves but no virtual runtime: a set steps through the flat
  // table and the singleton closures.
  bool closure_steps_ = false;
  std::span<const std::pair<std::uint32_t, std::uint32_t>> row_of(std::uint32_t raw, const SparseRoots& roots);
  std::uint32_t row_target(std::uint32_t raw, std::uint32_t filter, const SparseRoots& roots);
  std::vector<std::uint8_t> own_row_;
  std::vector<std::shared_ptr<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>> own_rows_;
  // A singleton's step lands on a raw state's row entry for its filter:
  // each row stepped into is spread once over every filter (a row may hold
  // hundreds, and the search was most of a step), and singletons are
  // interned in a table of raw states times filters (all of it filled), not
  // a hash map. A raw state whose epsilon closure is itself has, once its
  // row is laid, the row of its singletons: it reads that table. Only the
  // rows of wider closures get cells of their own. Both tables together
  // stay below kDenseRowsMaxCells cells (32 MiB), else the rows are
  // searched; both go with the build.
  static constexpr std::size_t kDenseRowsMaxCells = std::size_t{1} << 23;
  bool dense_rows_on_ = true;  // the switch is on and the table fits the bound
  // Per raw state: kNone before its row is read, kSingletonRow when it reads
  // the singleton table, else the offset of its own cells in dense_cells_.
  static constexpr std::uint32_t kSingletonRow = 0xFFFFFFFEu;
  std::vector<std::uint32_t> dense_row_at_;
  std::vector<std::uint32_t> singleton_dense_;  // raw state * filters + filter: its singleton, or kNone
  std::vector<std::uint32_t> dense_cells_;  // row cells of wider closures: their state per filter, or kNone
  std::uint32_t lay_dense_row(std::uint32_t raw, const SparseRoots& roots);
  void ensure_dense_tables();
  std::uint32_t step_general(std::uint32_t state, std::uint8_t byte, const SparseRoots& roots);
  struct Maps;
  std::shared_ptr<Maps> maps_;
};

// The machine `Projected` expands, laid filter lane by filter lane straight
// from the flat table (l1_filter_lanes.cc): the same states, edges and roots
// with each lane's states numbered in its own order, the grouped
// minimiser's form, each lane minimised as it is laid. For a tokenizer
// without a virtual runtime and without merged raw states. The constructor
// lays the roots as the expansion does (with a state domain, each raw state
// its class representative's row, and the rows the expansion's steps would
// lay); `lay` the lanes and their minimisation (the grouped minimiser's
// classes), false once the states pass `limit`, where the expansion would
// fail on the domain, or where a step meets a row not laid.
class FilterLanes {
 public:
  FilterLanes(const BuildContext& context, const Projected& machine, std::span<const std::uint8_t> representatives);
  bool lay(std::uint64_t limit, const L1Settings& settings);
  std::uint64_t root_states = 0;  // the states the roots name
  std::uint64_t states = 0;       // after `lay`
  RootCounts root_counts;
  ConfigSizes configs;
  std::size_t edges = 0, max_row = 0;
  std::pair<Minimized, GroupedStats> minimized;  // class_of per state
  std::vector<std::uint32_t> filter_of;          // per state
  SparseRoots roots;

 private:
  // A lane's states as they are met: a narrow member (one whose closure is
  // itself) by its raw state, any other by its members.
  struct Lane {
    std::vector<std::uint32_t> items;
    base::heap::Vector<MemberList> sets;
    absl::flat_hash_map<MemberList, std::uint32_t, absl::Hash<MemberList>, std::equal_to<MemberList>,
                        base::heap::Allocator<std::pair<const MemberList, std::uint32_t>>>
        set_ids;
  };
  bool wide(std::uint32_t s) const;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> own_row(std::uint32_t r);
  std::uint32_t intern_member(std::uint32_t f, std::uint32_t at);
  std::uint32_t singleton_raw(std::uint32_t f, std::uint32_t id) const;
  void lay_met_rows(const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>& rows,
                    const artifact::ManyToOneIdMap& domain);
  std::uint32_t intern(std::uint32_t f, const MemberList& members, std::span<const std::uint32_t> position);
  const BuildContext& context_;
  const Projected& machine_;
  std::span<const std::uint8_t> representatives_;
  bool ready_ = false;  // false: a domain the expansion refuses
  std::vector<std::uint8_t> wide_;  // per raw state: its closure is more than itself
  bool all_laid_ = false;             // every raw state's row is laid (no domain)
  std::vector<std::uint8_t> stepped_;  // per raw state: its singletons' steps meet laid rows only
  std::vector<std::uint32_t> filter_of_terminal_;
  std::vector<std::uint32_t> state_offsets_;   // raw state s's filters: state_filters_[offsets[s] .. offsets[s + 1])
  std::vector<std::uint32_t> state_filters_;
  std::vector<std::uint32_t> state_member_;    // per state_filters_ entry: its member position
  std::vector<std::uint32_t> member_offsets_;  // per filter
  std::vector<std::uint32_t> members_;         // filter by filter, ascending
  std::vector<std::uint32_t> local_;           // per member position: its lane state, or kNone
  std::vector<Lane> lanes_;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> rows_;  // per raw state, lane-local states
};

// The residual of one terminal in its DFA: the states where it is matched or
// still possible, numbered in state order, minimised below 5,000
// transitions. Columns index `input_bytes`; `byte_to_column` is 255 for
// other bytes.
struct DirectLocalResidual {
  std::vector<std::uint32_t> state_map;  // per DFA state; kNone outside
  EdgeLists transitions;
  double elapsed_ms = 0;
};
DirectLocalResidual build_direct_local_residual(const lexer::DFA& dfa, std::uint32_t terminal,
                                                std::span<const std::uint8_t> input_bytes,
                                                const std::array<std::uint8_t, 256>& byte_to_column,
                                                const L1Settings& settings);

// The fully expanded machine assembled from one local residual per terminal
// filter, with its roots; nothing when the tokenizer is not a plain
// epsilon-free DFA over its raw states.
struct DirectMachine {
  EdgeRows edges;
  std::vector<std::uint32_t> filter_of;  // per state
  SparseRoots roots;
  std::vector<std::uint32_t> active_terminals;
  std::vector<std::uint32_t> filter_of_active;
  std::size_t num_filters = 0;
};
std::optional<DirectMachine> build_direct_terminal_residual_machine(const BuildContext& context,
                                                                    std::span<const std::uint8_t> representatives,
                                                                    const L1Settings& settings);

// The finite-switch threshold of the residual kernel, by partition label
// and vocabulary size; none for "single_terminal_global" and for a
// sub-vocabulary with a prepared order.
std::optional<std::uint64_t> residual_finite_switch_states(const BuildContext& context, const L1Settings& settings);
// The active-signature lengths of the seed states summed, stopping once
// above `limit`: (sum, exceeded).
std::pair<std::uint64_t, bool> projected_root_membership_precheck(const BuildContext& context, std::uint64_t limit);
// False with a prepared identity order; else
// QUENLOR_L1_SMALL_PREPARED_VOCAB_MAX_TOKENIZER_STATES (4000) against the
// tokenizer's state count.
bool small_prepared_vocab_enabled(const lexer::Tokenizer& tokenizer, const L1IdentityVocabOrder* prepared,
                                  const L1Settings& settings);
bool preordered_vocab_map_enabled(const lexer::Tokenizer& tokenizer, const L1IdentityVocabOrder* prepared,
                                  const L1Settings& settings);

// The forward road for a few short strings (l1_forward_walk.cc): the
// steps of one root's walk over `strings` (bytes past each string's common
// prefix with the one before it; the count stops once above `cap`), and
// every string's token signature over
// `root_states`, numbered by first string, as the reverse sets give it.
// The walk makes machine states as it steps; `steps` counts the new steps.
struct ForwardSignatures {
  std::vector<std::uint32_t> token_signature;
  std::vector<std::vector<std::uint32_t>> signature_roots;
  std::uint64_t steps = 0;
};
std::uint64_t forward_walk_steps(std::span<const std::string_view> strings, std::uint64_t cap);
// The bytes each string shares with the one before it (0 for the first).
std::vector<std::uint32_t> common_prefixes(std::span<const std::string_view> strings);
// Reads every string from `root` in order, stepping only past the prefix it
// shares with the one before it (`shared`, from common_prefixes):
// `step(item, byte)` gives the next item, or none when the run dies, and
// `lives(j, item)` hears of each string j whose run lives, with its last
// item. `path` is scratch.
template <typename Item, typename Step, typename Lives>
void walk_strings(std::span<const std::string_view> strings, std::span<const std::uint32_t> shared, Item root,
                  std::vector<Item>& path, Step&& step, Lives&& lives) {
  path.assign(1, root);
  // Whether the byte after the last item of `path` killed the run.
  bool died = false;
  for (std::size_t j = 0; j < strings.size(); ++j) {
    const std::string_view w = strings[j];
    // A death inside the shared prefix kills this string too.
    if (died && path.size() <= shared[j]) continue;
    path.resize(std::min<std::size_t>(path.size(), std::size_t{shared[j]} + 1));
    died = false;
    for (std::size_t d = path.size() - 1; d < w.size(); ++d) {
      const std::optional<Item> next = step(path.back(), static_cast<std::uint8_t>(w[d]));
      if (!next) {
        died = true;
        break;
      }
      path.push_back(*next);
    }
    if (!died) lives(j, path.back());
  }
}
ForwardSignatures forward_walk_signatures(Projected& machine, const SparseRoots& roots, const ByteClasses& classes,
                                          std::span<const std::uint8_t> bytes,
                                          std::span<const std::uint32_t> root_states,
                                          std::span<const std::string_view> strings);

// The road for few short strings over a tokenizer without a virtual
// runtime (l1_raw_walk.cc): every string read from every raw state with a
// signature, keeping the terminals of every signature along the run. Nothing
// when the road is off (QUENLOR_L1_RESIDUAL_RAW_WALK), when a byte of
// `byte_classes` (the classes' representatives) or an epsilon move gains a
// terminal (with epsilon moves, or for states merged before the walk), when
// it would not pay against the general road's expansion over those classes
// (unless that switch is set), when its token classes keep more cells than
// QUENLOR_L1_RESIDUAL_RAW_WALK_MAX_CELLS or the general road's edges, or
// when the general road would pass QUENLOR_L1_SINGLE_MAX_STATES. Its
// classes and rows are the general road's.
struct RawWalk {
  std::vector<std::uint32_t> token_signature;  // per string: its token class, numbered by first string
  std::uint32_t token_classes = 0;
  std::vector<std::uint32_t> state_map;     // per raw state: its class, numbered by first raw state
  std::vector<std::uint32_t> class_walked;  // per state class: its walked state, or kNone for an empty row
  std::size_t walked = 0;
  std::vector<std::uint32_t> cells;               // token class k, walked state i: cells[k * walked + i]
  std::vector<std::vector<std::uint32_t>> sets;   // per cell: its terminals ascending; 0 is empty
  std::uint64_t steps = 0;
};
std::optional<RawWalk> raw_walk(const BuildContext& context, std::span<const std::string_view> strings,
                                std::span<const std::uint8_t> byte_classes, const L1Settings& settings);
// Per terminal, the (row, token classes) pairs of rows whose state class is
// `row_class[row]`, as the general road's sparse rows give them.
common::PerTerminalRows raw_walk_rows(const RawWalk& walk, std::span<const std::uint32_t> row_class,
                                      std::uint32_t num_terminals);

// The raw states merged for the general road's expansion
// (l1_raw_quotient.cc): states that carry one signature and step on every
// byte class into merged states again share a class; states of wider
// closures and their members keep their own. `first` names each state's
// class by its first state. Nothing when the road is off (QUENLOR_L1_RESIDUAL_RAW_QUOTIENT),
// below QUENLOR_L1_RESIDUAL_RAW_QUOTIENT_MIN_ROOTS root memberships (unless
// set), when merging keeps more than half the roots (unless set), with a
// virtual runtime, or where the general road's machine could pass
// QUENLOR_L1_SINGLE_MAX_STATES.
struct RawQuotient {
  std::shared_ptr<const std::vector<std::uint32_t>> first;  // per raw state
  std::size_t classes = 0;
};
// `signature`: every raw state's active-terminal signature.
std::optional<RawQuotient> raw_state_quotient(const BuildContext& context, std::span<const std::uint8_t> byte_classes,
                                              std::span<const std::vector<std::uint32_t>> signature,
                                              const L1Settings& settings);

// Which kernel handed the partition over, so that a partition runs a
// bounded number of kernels: the finite kernel out of budget passes to the
// residual kernel without the switch, and a residual kernel past
// QUENLOR_L1_SINGLE_MAX_STATES after it runs the finite kernel unbounded.
enum class Handover : std::uint8_t { None, FromFinite };
// The residual kernel; with `allow_switch`, partitions with many roots go to
// the finite kernel (residual_finite_switch_states).
std::optional<LocalIdMapTerminalDwa> build_binary_impl(BuildContext context, bool allow_switch,
                                                       const L1Settings& settings,
                                                       Handover handover = Handover::None);
// Partitions whose distinct strings are all one byte long: one scanner
// step per (start configuration, byte class).
std::optional<LocalIdMapTerminalDwa> build_one_byte(const BuildContext& context,
                                                    const common::TokenGroups& groups,
                                                    std::span<const std::string_view> strings,
                                                    std::chrono::steady_clock::time_point start,
                                                    const L1Settings& settings);

// The vocabulary-only road: the token map of the kernel the front chooses
// (tokens that behave alike share a class; classes numbered by their first
// token id, which represents them), the kernel's name and the timings in
// milliseconds. Preparation is whatever of the total the scan and the
// compaction leave.
struct ProjectedVocabEquivalence {
  artifact::ManyToOneIdMap map;
  std::string_view kernel;
  double prep_ms = 0, scan_ms = 0, compact_ms = 0, total_ms = 0;
};
std::optional<ProjectedVocabEquivalence> build_projected_vocab_equivalence(const BuildContext& context);
// The same with the room's settings as the caller read them.
std::optional<ProjectedVocabEquivalence> build_projected_vocab_equivalence(const BuildContext& context,
                                                                          const L1Settings& settings);

}  // namespace quenlor::terminal_dwa::l1::projected
