// Commit: advancing a sequence's parser stacks by the bytes of a token.
//
// The general commit is a breadth-first scan over byte offsets. From every
// (tokenizer state, stack graph) pair the remaining bytes run through the
// tokenizer; each terminal completed at some width advances the stacks and
// restarts the lexer at that offset, and the stacks whose lexer is still
// inside a terminal at the end survive under the lexer's end state when the
// parser could take a terminal that may still complete there. Survivors merge
// per tokenizer state into the new `ParserStateMap`; none left rejects the
// commit. A terminal is taken only at its longest completion within the
// bytes; each path's accumulator holds alternative `TerminalsDisallowed`
// records of (lexer state, terminal) pairs whose longer completion in a later
// commit kills that record; a path dies with its last record.
//
// Everything here runs on the committing thread against one state's
// `CommitBuffers`; the constraint is only read. Stack graphs are shared
// handles and never mutated. Errors are texts; the state wraps them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/constraint/constraint.h"
#include "runtime/commit/commit_buffers.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/switches.h"

namespace quenlor::runtime::commit {

inline constexpr std::uint32_t kEndOfInputTerminal = 0xFFFFFFFF;
inline constexpr std::string_view kCommitRejected = "commit rejected: no valid parser states remain";
// A composed constraint in the scoped coordinate could not hand advanced
// stacks to their leaves' reset states.
inline constexpr std::string_view kResetRoutingFailed = "recursive tokenizer reset routing failed";

// The retained LR table; its absence is a broken compiled constraint.
const glr::GLRTable& lr_table(const Constraint& constraint);
// The terminal count of the parser, whichever form it has.
std::uint32_t parser_terminal_count(const Constraint& constraint);

// ---- One-terminal advance and admission.

// Every stack advanced by `terminal` (possibly the empty graph).
ParserGss advance_parser_stacks(const Constraint& constraint, const ParserGss& stacks, std::uint32_t terminal);
// A quick admission test, then the advance; none when nothing survives.
std::optional<ParserGss> advance_parser_stacks_if_possible(const Constraint& constraint, const ParserGss& stacks,
                                                           std::uint32_t terminal);
// The advance by the parser table alone (no cached shortcuts); none when
// nothing survives. For mask computation.
std::optional<ParserGss> advance_parser_stacks_table_exact(const Constraint& constraint, const ParserGss& stacks,
                                                           std::uint32_t terminal);
bool parser_may_advance_on(const Constraint& constraint, const ParserGss& stacks, std::uint32_t terminal);
bool parser_may_advance_on_any(const Constraint& constraint, const ParserGss& stacks, const base::BitSet& terminals);
// Whether the set holds the ignore terminal in force.
bool runtime_future_contains_ignore(const Constraint& constraint, const base::BitSet& terminals);
// Whether stacks whose lexer ends a commit in `end_state` are still alive:
// the lexer is at its reset point, or some terminal it can still complete
// is one the stacks admit (or the ignore terminal).
bool end_state_may_advance(const Constraint& constraint, const ParserGss& stacks, std::uint32_t end_state);

// ---- Exact admission for tables whose action presence is not enough.

// Whether the stacks advance on some terminal of the set, from the certain
// and possible rows alone: 0 no, 1 yes, 2 undecided.
std::uint8_t exact_simulation_prefilter_may_advance_on_any(const Constraint& constraint, const ParserGss& stacks,
                                                           const base::BitSet& terminals);
// The candidates the stacks really advance on; the step engine only sees the
// ones the rows leave undecided.
base::BitSet exact_simulation_prefiltered_admitted_terminals(const Constraint& constraint, const ParserGss& stacks,
                                                              const base::BitSet& candidates);
base::BitSet exact_admitted_terminals_for_candidates(const Constraint& constraint, const ParserGss& stacks,
                                                      const base::BitSet& candidates);

// ---- End-state liveness through the state's admission cache.

// The entry of `stacks` (found by top-node identity), created with sets of
// `bits` bits and evicting the oldest of eight when missing.
std::size_t admission_cache_entry_index(CommitBuffers& buffers, const ParserGss& stacks, std::uint64_t bits);
// When two or more end states need a parser answer: their future terminals
// admitted in one exact pass, remembered in the graph's entry; (true, entry).
std::pair<bool, std::size_t> cached_batched_end_state_admission(const Constraint& constraint, const ParserGss& stacks,
                                                                std::span<const std::uint32_t> end_states,
                                                                CommitBuffers& buffers);
bool end_state_may_advance_from_cache_entry(const Constraint& constraint, std::uint32_t end_state,
                                            const ParserAdmissionCacheEntry& entry);
bool cached_single_end_state_may_advance(const Constraint& constraint, const ParserGss& stacks,
                                         std::uint32_t end_state, CommitBuffers& buffers);
// The same answer through the buffers' liveness answers, which the general
// scan keeps from one scan to the next.
bool remembered_single_end_state_may_advance(const Constraint& constraint, const ParserGss& stacks,
                                             std::uint32_t end_state, CommitBuffers& buffers);
// `end_state_may_advance`, or, given the admitted terminals of a batch,
// whether the end state's future terminals meet them.
bool end_state_may_advance_with_batch(const Constraint& constraint, const ParserGss& stacks, std::uint32_t end_state,
                                      const std::optional<base::BitSet>& batch);
// The uncached batched form: none with fewer than two non-reset end states.
std::optional<base::BitSet> batched_end_state_admitted_terminals(const Constraint& constraint,
                                                                  const ParserGss& stacks,
                                                                  std::span<const std::uint32_t> end_states);
// Calls `keep(e)` for every end state in order whose stacks stay alive,
// asking the cache as the commit paths do; `across_scans` (the general scan)
// also asks and keeps the liveness answers.
template <typename F>
void for_each_live_end_state(const Constraint& constraint, const ParserGss& stacks,
                             std::span<const std::uint32_t> end_states, CommitBuffers& buffers, F&& keep,
                             bool across_scans = false) {
  const auto [batched, index] = cached_batched_end_state_admission(constraint, stacks, end_states, buffers);
  for (const std::uint32_t e : end_states) {
    const bool alive = batched ? end_state_may_advance_from_cache_entry(constraint, e, buffers.admission_cache[index])
                       : across_scans ? remembered_single_end_state_may_advance(constraint, stacks, e, buffers)
                                      : cached_single_end_state_may_advance(constraint, stacks, e, buffers);
    if (alive) keep(e);
  }
}

// ---- Matches the stacks can act on.

// The terminals a source graph can act on; none means every terminal.
struct ActionableTerminals {
  enum class Form : std::uint8_t { ParserStates, SingleState };
  Form form = Form::ParserStates;
  absl::InlinedVector<std::uint32_t, 8> states;  // top parser states; one for SingleState

  static std::optional<ActionableTerminals> from_gss(const Constraint& constraint, const ParserGss& stacks);
};
bool is_actionable_terminal(const std::optional<ActionableTerminals>& actionable, const Constraint& constraint,
                            std::uint32_t terminal);

struct NormalizedMatch {
  std::size_t width = 0;
  std::uint32_t terminal = 0;
  bool is_ignore = false;
};
// The matches to act on, in input order, one per (width, terminal); ignore
// matches always stay.
absl::InlinedVector<NormalizedMatch, 16> collect_unique_actionable_matches(
    const Constraint& constraint, const std::optional<ActionableTerminals>& actionable,
    std::optional<std::uint32_t> ignore_terminal, std::span<const lexer::TokenizerMatch> matches);

// ---- Future-terminal accumulators.

// Adds (s, terminal) to every path for each end state s from which the lexer
// can still complete `terminal`.
ParserGss apply_future_terminal_disallow_for_states(const Constraint& constraint,
                                                    std::span<const std::uint32_t> end_states,
                                                    std::uint32_t terminal, const ParserGss& stacks);
// The same rule for one path's accumulator.
glr::DisallowAlternatives apply_future_terminal_disallow_to_accumulator(const Constraint& constraint,
                                                                       std::span<const std::uint32_t> end_states,
                                                                       std::uint32_t terminal,
                                                                       const glr::DisallowAlternatives& acc);
// A scan already made from one tokenizer state, reused for that state's group.
struct CachedScan {
  std::uint32_t state = 0;
  std::span<const std::uint32_t> end_states;
  std::span<const lexer::TokenizerMatch> matches;
};
// One record carried over `bytes`; none when a recorded terminal completes
// again (the record dies).
std::optional<glr::TerminalsDisallowed> advance_terminals_disallowed_over_bytes(
    const Constraint& constraint, const glr::TerminalsDisallowed& acc, std::span<const std::uint8_t> bytes,
    const std::optional<CachedScan>& cached);
// Every path's accumulator carried over `bytes`; dying paths removed. With
// `buffers`, a deep graph's branch results are taken from and kept in its
// memo for `state` and these bytes.
ParserGss prune_single_initial_state_for_parts(const Constraint& constraint, const ParserGss& stacks,
                                               std::uint32_t state, std::span<const std::uint8_t> bytes,
                                               std::span<const std::uint32_t> end_states,
                                               std::span<const lexer::TokenizerMatch> matches,
                                               CommitBuffers* buffers = nullptr);
// The special-token rule for one record: none when `terminal` is
// recorded for `source_state`; else the source group moved to `end_state`
// (empty without one).
std::optional<glr::TerminalsDisallowed> prune_single_initial_state_for_terminal(
    const glr::TerminalsDisallowed& acc, std::uint32_t source_state, std::uint32_t terminal,
    std::optional<std::uint32_t> end_state);

// One record stepped byte by byte on the fast transition table, for graphs
// whose paths all carry it and a tokenizer without epsilon transitions (with
// them: none). `bytes` is not empty.
std::optional<glr::TerminalsDisallowed> advance_uniform_disallowed_interest_only(const Constraint& constraint,
                                                                                 const glr::TerminalsDisallowed& acc,
                                                                                 std::span<const std::uint8_t> bytes);
// One record of graphs waiting at `source_state`, given the scan from there:
// none when an actionable completed terminal is recorded for that state;
// else that state's terminals moved to every end state, other groups dropped.
std::optional<glr::TerminalsDisallowed> prune_uniform_accumulator_for_parts(
    const Constraint& constraint, const std::optional<ActionableTerminals>& actionable,
    const glr::TerminalsDisallowed& acc, std::uint32_t source_state, std::span<const std::uint32_t> end_states,
    std::span<const lexer::TokenizerMatch> matches);

// The distinct guarded accumulators of a graph, for one joint advance: at
// most eight; a ninth sets `overflow` and stops the collection.
struct BatchedAccumulators {
  static constexpr std::size_t kMax = 8;
  absl::InlinedVector<glr::DisallowAlternatives, kMax> accs;
  bool overflow = false;
};
BatchedAccumulators collect_batched_accumulators(const ParserGss& stacks);
// Every path's accumulator replaced by the successor stored for the equal
// collected one (`successors[i]` for `batch.accs[i]`); unguarded paths stay,
// a missing or absent successor removes the path.
ParserGss apply_batched_accumulator_successors(const ParserGss& stacks, const BatchedAccumulators& batch,
                                               std::span<const std::optional<glr::DisallowAlternatives>> successors);

// ---- Memoised advance and the per-offset queues.

using StateGraphs = CommitBuffers::StateGraphs;
using OffsetQueues = std::map<std::size_t, StateGraphs>;

// One source graph's advances by terminal; a scan's matches name few
// terminals, so a short list without allocation serves.
using AdvancesByTerminal = absl::InlinedVector<std::pair<std::uint32_t, ParserGss>, 4>;
// `advance_parser_stacks` through the state's advance memo, plus the accumulator
// update with the scan's end states; none when nothing survives. The caller
// empties `advance_memo_by_terminal` when it moves to another source graph.
std::optional<ParserGss> advance_terminal_match(
    const Constraint& constraint, const ParserGss& stacks, std::uint32_t terminal,
    const lexer::TokenizerExecResult& scan, CommitBuffers& buffers,
    AdvancesByTerminal& advance_memo_by_terminal);
// Adds `stacks` under `state`, merging with what is there (looking up and
// keeping unions of pairs in `across` when given).
void merge_parser_state(StateGraphs& map, std::uint32_t state, ParserGss stacks,
                        glr::UpperUnionMemo<glr::DisallowAlternatives>* across = nullptr);

// Sorts `keys` by `less`, not keeping the order of equal keys. Keys that
// interleave a few ascending runs, as a counted run's arrivals do (the
// restart state's between the next count states'), are dealt into piles
// and merged in linear time; any others are sorted. `piles` and `scratch`
// are the caller's storage.
template <typename T, typename Less>
void sort_by_piles(std::vector<T>& keys, std::vector<std::uint8_t>& piles, std::vector<T>& scratch, Less less) {
  constexpr std::size_t kPiles = 4;
  std::array<std::size_t, kPiles> last{};  // each pile's last key
  std::array<std::size_t, kPiles + 1> start{};
  std::size_t used = 0;
  piles.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t p = 0;
    while (p < used && less(keys[i], keys[last[p]])) ++p;
    if (p == kPiles) {
      std::sort(keys.begin(), keys.end(), less);
      return;
    }
    if (p == used) ++used;
    last[p] = i;
    piles[i] = static_cast<std::uint8_t>(p);
    ++start[p + 1];
  }
  if (used <= 1) return;
  for (std::size_t p = 0; p < used; ++p) start[p + 1] += start[p];
  scratch.resize(keys.size());
  std::array<std::size_t, kPiles> at{};
  for (std::size_t p = 0; p < used; ++p) at[p] = start[p];
  for (std::size_t i = 0; i < keys.size(); ++i) scratch[at[piles[i]]++] = std::move(keys[i]);
  for (std::size_t p = 1; p < used; ++p) {
    std::inplace_merge(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(start[p]),
                       scratch.begin() + static_cast<std::ptrdiff_t>(start[p + 1]), less);
  }
  keys.swap(scratch);
}

// The graphs that one offset of the scan sends to (offset, tokenizer state)
// pairs, held until the offset is done and then merged into their queues
// shallowest graph first. Many entries can feed one pair with stack sets
// that nest by depth (a counted terminal ending after every count): merged
// deepest first, each union builds a set no earlier commit held and walks
// the whole run; merged shallowest first, each union meets, level by level,
// the pairs the union before it met, and the lower levels' union cache
// turns the walk into lookups. The union does not depend on the order, and
// graphs of equal depth keep their order of arrival. Such entries often
// carry one accumulator between them (a counted terminal's stacks after its
// guards agree): each of them would still walk the queue graph's upper
// levels from the top, so the interfaces of one accumulator are first
// united through their lower nodes (interned, with a union cache across
// calls) and meet the queue's graph once. Given a fold memo, the unions
// take what the last scan's runs hold where their nodes repeat (see
// FoldMemo), and the unions into the queues what the last scan's held
// where their pairs repeat (see glr::UpperUnionMemo).
class StagedMerges {
 public:
  // Through `scratch` (kept by the caller, left holding no graph) or its
  // own.
  explicit StagedMerges(FoldMemo* memo = nullptr, glr::UpperUnionMemo<glr::DisallowAlternatives>* unions = nullptr,
                        StagedMergeScratch* scratch = nullptr)
      : memo_(memo), unions_(unions), s_(scratch != nullptr ? scratch : &own_) {
    s_->reset();
  }
  // A scan that raised drops its arrivals here rather than at the state's
  // next commit: they may be the graphs a resource limit stopped.
  ~StagedMerges() { s_->reset(); }
  StagedMerges(const StagedMerges&) = delete;
  StagedMerges& operator=(const StagedMerges&) = delete;
  void add(std::size_t target, std::uint32_t state, ParserGss stacks);
  // Merges every held graph into `pending` (target `n`) or its offset's
  // queue, and forgets them.
  void flush(OffsetQueues& offset_queues, StateGraphs& pending, std::size_t n);

  using SortKey = StagedMergeScratch::SortKey;
  // Orders `keys` by SortKey; `piles` and `scratch` are storage.
  static void sort_keys(std::vector<SortKey>& keys, std::vector<std::uint8_t>& piles, std::vector<SortKey>& scratch);

 private:
  using Arrival = StagedMergeScratch::Arrival;
  using FoldUnion = StagedMergeScratch::FoldUnion;
  // Unites the interfaces of one accumulator among arrivals [begin, end) of
  // one pair through their lower nodes, before any of them meets the
  // queue's graph.
  void fold_equal_accumulators(std::size_t begin, std::size_t end);
  // Orders the arrivals by their SortKey.
  void sort_arrivals();
  // Fewer arrivals are sorted as they are: their keys would cost more.
  static constexpr std::size_t kKeyedSortFrom = 32;
  // A pair fed by fewer graphs merges them as they are: the fold only pays
  // where many arrive.
  static constexpr std::size_t kFoldArrivalsFrom = 3;
  FoldMemo* memo_ = nullptr;
  // Unions into the queues kept across scans (see UpperUnionMemo), if any.
  glr::UpperUnionMemo<glr::DisallowAlternatives>* unions_ = nullptr;
  StagedMergeScratch own_;
  StagedMergeScratch* s_;
};

// Stages stacks that completed a terminal at offset `target` (the end of
// the input when `target` is the input's length) under the lexer's restart
// state.
bool queue_parser_reset_state(const Constraint& constraint, StagedMerges& staged, std::size_t target,
                              ParserGss stacks);
bool queue_parser_ignored_reset_state(const Constraint& constraint, StagedMerges& staged, std::size_t target,
                                      ParserGss stacks);
// The new map from the stacks alive at the end (emptied); graphs fused,
// empty ones dropped.
ParserStateMap finalize_pending_state(StateGraphs& pending);
// Per tokenizer state, ascending, its distinct stacks (bottom first, sorted).
// None when some graph holds more than 4096 stacks.
std::optional<std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>>> final_stacks(
    const ParserStateMap& map);

// ---- Single-top actions.

// The stacks after `action`, the table's cell for their single top state
// `top` and `terminal`, applied without the step engine; none declines (the
// shape is not one handled here) and the caller advances in general.
std::optional<ParserGss> apply_single_top_action_fast(const Constraint& constraint, const ParserGss& stacks,
                                                      std::uint32_t top, std::uint32_t terminal,
                                                      const glr::Action& action);
// With `eager` (the commit's QUENLOR_EXPERIMENT_EAGER_INVARIANT_REDUCTIONS),
// a composed constraint's retained-table stacks take, across the map, the
// reductions every admissible terminal would trigger (the stacks then step
// as before); any other constraint keeps the map as it is. Called after a
// token commits.
void maybe_normalize_lookahead_invariant_reductions(const Constraint& constraint, ParserStateMap& map, bool eager);

// ---- Specialised commit paths. Each completes (success or the rejection
// text) or declines with the map untouched.

enum class PathOutcome : std::uint8_t { Declined, Committed, Rejected };

// One entry whose bytes complete exactly one terminal the stacks take, at
// the last byte: one advance instead of the scan. `scan` is the small scan
// of all the bytes from the entry's tokenizer state.
PathOutcome commit_bytes_fast_path(const Constraint& constraint, ParserStateMap& map,
                                   std::span<const std::uint8_t> bytes, std::uint32_t start,
                                   const lexer::TokenizerExecResult& scan);

// One stack graph walking the bytes terminal by terminal while each step has
// exactly one admissible completion and no longer reading may go on.
struct LinearFastPathResult {
  enum class Kind : std::uint8_t { Declined, Committed, Rejected, Continue };
  Kind kind = Kind::Declined;
  ParserGss stacks;       // Committed, Continue: under the initial tokenizer state
  std::size_t consumed = 0;  // Continue: bytes taken, at least one
};
LinearFastPathResult commit_bytes_linear_fast_path(const Constraint& constraint, ParserGss stacks,
                                                   std::span<const std::uint8_t> bytes,
                                                   lexer::TokenizerExecResult scan);

// One step of the direct-linear walk, read byte by byte on the fast
// transition table and the terminals the parser can act on: the terminal
// ends for certain (`Ended`), the bytes ran out inside it (`Exhausted`, with
// the lexer state after the last byte), or two readings compete or none
// exists (`Undecided`). The longest completion of the one candidate wins.
struct DirectLinearStep {
  enum class Kind : std::uint8_t { Undecided, Ended, Exhausted };
  Kind kind = Kind::Undecided;
  std::uint32_t tokenizer_state = 0;  // Exhausted
  std::uint32_t terminal = 0;
  std::size_t width = 0;
  bool ignore = false;
};
// `top`: the stacks' single top state when known; otherwise the actionable
// terminals come from `stacks`.
DirectLinearStep choose_direct_linear_step(const Constraint& constraint, const ParserGss& stacks,
                                           std::span<const std::uint8_t> bytes, std::uint32_t from,
                                           std::optional<std::uint32_t> top);
// The linear walk without tokenizer results: each step from
// `choose_direct_linear_step`, plain shifts and single stack effects applied
// to a flat view of the stack. `start` is the entry's tokenizer state.
LinearFastPathResult commit_bytes_direct_linear_fast_path(const Constraint& constraint, ParserGss stacks,
                                                          std::span<const std::uint8_t> bytes, std::uint32_t start);
// One entry at the initial tokenizer state whose whole input is one
// terminal its single top shifts plainly: the shift is written onto the
// entry's own top segment (its root held by the map alone) and the entry
// keeps its key. False, with the map unchanged, for any other shape.
bool try_direct_linear_step_in_place(const Constraint& constraint, ParserStateMap& map,
                                     std::span<const std::uint8_t> bytes);

// At most two entries whose bytes are one whole terminal or lie inside one:
// each entry advances by at most that terminal, with no restart inside.
PathOutcome commit_bytes_full_width(const Constraint& constraint, ParserStateMap& map,
                                    std::span<const std::uint8_t> bytes);

// Bytes that complete nothing the stacks could take only move the lexer:
// the stacks are re-keyed under the end states where they stay alive. One
// entry, or 2 to 64 entries; every stack with empty accumulators only.
PathOutcome try_commit_single_state_lexer_only(const Constraint& constraint, ParserStateMap& map,
                                               std::span<const std::uint8_t> bytes, CommitBuffers& buffers);
PathOutcome try_commit_multi_state_lexer_only(const Constraint& constraint, ParserStateMap& map,
                                              std::span<const std::uint8_t> bytes, CommitBuffers& buffers);

// A short input (at most 16 bytes) over at most 8 entries: the general scan
// with every queue in inline storage, equal-width pure shifts advanced
// together, graph-sharing states scanned in one run, and end states admitted
// from the certain and possible rows where the table allows. The stacks
// alive at the end are split per accumulator (two to four of them) under
// their tokenizer state.
PathOutcome commit_bytes_small_queue_fast_path(const Constraint& constraint, ParserStateMap& map,
                                               std::span<const std::uint8_t> bytes, CommitBuffers& buffers);

// ---- The language simulation (language_queue.cc).
//
// A short input over a small map committed on interned stack languages of
// the template runtime (accumulators set aside per language) instead of on
// stack graphs; only the survivors are rebuilt as graphs. Equal language
// ids are equal stack sets, id 0 the empty one.

struct SmallLanguageParserState {
  glr::DisallowAlternatives acc;
  std::uint32_t tokenizer_state = 0;
  std::uint32_t language = 0;
};
using SmallLanguageStates = absl::InlinedVector<SmallLanguageParserState, 16>;
// A language list never holds more states than this.
inline constexpr std::size_t kLanguageListStates = 32;
inline constexpr std::size_t kLanguageSimulationBytes = 8;
inline constexpr std::size_t kLanguageSimulationEntries = 8;

// Merges (tokenizer state, language, acc) into the list: an equal
// (tokenizer state, acc) takes the union of both languages. False when the
// list would hold a 33rd state or the runtime is spent (the caller declines).
bool merge_small_language_parser_state(template_advance::TemplateAdvanceRuntime& runtime,
                                       SmallLanguageStates& list, std::uint32_t tokenizer_state,
                                       std::uint32_t language, glr::DisallowAlternatives acc);
// The top states of a language as actionable terminals; none for no top.
std::optional<ActionableTerminals> actionable_terminals_from_language(
    const template_advance::TemplateAdvanceRuntime& runtime, std::uint32_t language);
// The map's stack-graph nodes summed, saturating at 48.
std::size_t language_queue_node_count_at_most(const ParserStateMap& map);
// Whether every graph is at most 512 levels deep.
bool language_queue_input_is_bounded(const ParserStateMap& map);

// Nanoseconds of the simulation's phases, when the caller profiles.
struct LanguageSimulationProfile {
  std::uint64_t canonicalize_ns = 0;
  std::uint64_t evaluate_ns = 0;
  std::uint64_t continuation_reconstruct_ns = 0;
  std::uint64_t continuation_check_ns = 0;
};
struct LanguageSimulation {
  enum class Kind : std::uint8_t { Declined, States, Rejected };
  Kind kind = Kind::Declined;
  SmallLanguageStates states;  // States: the survivors, in merge order
};
// At most 8 bytes over 1 to 8 entries; `runtime` must have begun this
// commit. Declines on any bound, a spent runtime or a terminal the runtime
// cannot advance.
LanguageSimulation simulate_language_commit(const Constraint& constraint, const ParserStateMap& map,
                                            std::span<const std::uint8_t> bytes,
                                            ReusableTokenizerExecScratch& scratch,
                                            template_advance::TemplateAdvanceRuntime& runtime,
                                            LanguageSimulationProfile* profile);
// Short tokens (2 to 8 bytes) that lex at two widths over at most two
// entries whose stacks are highly ambiguous (3 top values, 32 paths, 48
// nodes): the simulation, then one rebuild. Never rejects: a commit that
// kills every stack declines and the general commit answers.
PathOutcome commit_bytes_language_small_queue_fast_path(const Constraint& constraint, ParserStateMap& map,
                                                        std::span<const std::uint8_t> bytes,
                                                        CommitBuffers& buffers);

// ---- Flat stacks and the in-place commits (flat_frontier.cc).

// One terminal, shift or goto applied to a flat stack; see flat_frontier.h.
FlatOutcome apply_flat_shift(FlatStack& stack, std::uint32_t state, bool replace);
FlatOutcome apply_flat_reduce(const Constraint& constraint, FlatStack& stack, std::uint32_t lhs, std::uint32_t pop_len);
FlatOutcome apply_flat_stack_effect(FlatStack& stack, std::uint32_t pop, std::span<const std::uint32_t> pushes);
// Yes: the distinct results are the scratch's complete stacks. A missing
// action is Unknown, not No: the flat form does not decide a stack's death.
FlatOutcome apply_terminal_to_flat_stacks(const Constraint& constraint, std::uint32_t terminal,
                                          std::span<const std::uint32_t> stack, FlatActionScratch& scratch);
FlatOutcome flat_stack_may_advance_on_any(const Constraint& constraint, std::span<const std::uint32_t> stack,
                                          const base::BitSet& terminals, FlatActionScratch& scratch);
// Over the branches at (position, tokenizer_state): the first Yes wins, an
// Unknown turns a final No into Unknown.
FlatOutcome flat_frontier_group_may_advance_on_any(const Constraint& constraint, std::span<const FlatBranch> branches,
                                                   std::uint64_t position, std::uint32_t tokenizer_state,
                                                   const base::BitSet& terminals, FlatActionScratch& scratch);
// The map becomes `keys` (strictly increasing) each with the stack in a
// rewritten spare of its own, or all sharing one; false leaves map and pools
// as they were.
bool replace_state_with_uniform_stack_keys(FlatFrontierScratch& scratch, ParserStateMap& map,
                                           std::span<const std::uint32_t> keys, std::span<const std::uint32_t> stack,
                                           const glr::DisallowAlternatives& acc);
bool replace_state_with_shared_uniform_stack_keys(FlatFrontierScratch& scratch, ParserStateMap& map,
                                                  std::span<const std::uint32_t> keys,
                                                  std::span<const std::uint32_t> stack,
                                                  const glr::DisallowAlternatives& acc);

// The walk of an in-place commit before its write-back: declined (with the
// reason of the flat-frontier decline line, if any), rejected, or final.
struct InPlaceScan {
  enum class Kind : std::uint8_t { Declined, Rejected, Final };
  Kind kind = Kind::Declined;
  const char* reason = nullptr;
};
// The general scan on flat stacks in the scratch's branch table, for maps of
// single paths (at most 128); Final: the branches at the last offset.
InPlaceScan flat_frontier_scan(const Constraint& constraint, const ParserStateMap& map,
                               std::span<const std::uint8_t> bytes, CommitBuffers& buffers);
// One single-path entry without guards followed terminal by terminal while
// each restart has at most one completion; Final: `stack` under each of
// `keys`.
InPlaceScan direct_linear_in_place_scan(const Constraint& constraint, const ParserStateMap& map,
                                        std::span<const std::uint8_t> bytes, CommitBuffers& buffers,
                                        FlatStack& stack, absl::InlinedVector<std::uint32_t, 64>& keys);
// The two scans written back into rewritten pool graphs.
PathOutcome try_commit_flat_frontier_in_place(const Constraint& constraint, ParserStateMap& map,
                                              std::span<const std::uint8_t> bytes, CommitBuffers& buffers);
PathOutcome try_commit_direct_linear_in_place(const Constraint& constraint, ParserStateMap& map,
                                              std::span<const std::uint8_t> bytes, CommitBuffers& buffers);

// ---- Commit cores.

// The byte driver: every specialised road declines here, so it is the
// general scan. On an error the map's content is not relied upon.
// The general scan alone: no specialised road, no no-op test. The commit
// the oracles hold the driver to.
Expected<void, std::string> commit_bytes_general(const Constraint& constraint, ParserStateMap& map,
                                                 std::span<const std::uint8_t> bytes, CommitBuffers& buffers);
Expected<void, std::string> commit_bytes_impl_inner(const Constraint& constraint, ParserStateMap& map,
                                                    std::span<const std::uint8_t> bytes, CommitBuffers& buffers);
Expected<void, std::string> commit_bytes_impl(const Constraint& constraint, ParserStateMap& map,
                                              std::span<const std::uint8_t> bytes, CommitBuffers& buffers);
// One model token: its byte path and its special-token path; the token
// survives when either does.
Expected<void, std::string> commit_token_impl(const Constraint& constraint, ParserStateMap& map,
                                              CommitBuffers& buffers, std::uint32_t token_id);

// ---- Commit oracles (debugging switches).


// Per tokenizer state ascending, its stacks (bottom first) each with its
// accumulator records as sorted (tokenizer state, terminal) lists; stacks
// sorted. Entries sharing a tokenizer state are combined. None when a graph
// holds more than 100,000 stacks.
struct CanonicalStack {
  std::vector<std::uint32_t> values;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> records;
  friend auto operator<=>(const CanonicalStack&, const CanonicalStack&) = default;
};
using CanonicalCommitState = std::vector<std::pair<std::uint32_t, std::vector<CanonicalStack>>>;
std::optional<CanonicalCommitState> canonical_commit_state_for_equivalence_assert(const ParserStateMap& map);
std::string canonical_commit_state_debug(const std::optional<CanonicalCommitState>& state);

// `commit_token_impl` with its own scratch and the general scan for the
// token's bytes.
Expected<void, std::string> commit_token_no_fast_path_reference(const Constraint& constraint, ParserStateMap& map,
                                                                std::uint32_t token_id);
// Throwaway token commits on copies of `map`, to warm `buffers`.
void prime_initial_commits(const Constraint& constraint, const ParserStateMap& map, CommitBuffers& buffers,
                           std::span<const std::uint32_t> token_ids);

// ---- Special tokens.

// The merge of every advance of the map's reset-state stacks by a terminal
// bound to `token_id`; none when nothing advances. The map is not changed.
std::optional<ParserGss> advance_special_token_paths(const Constraint& constraint, const ParserStateMap& map,
                                                     std::uint32_t token_id);
// Whether some reset-state stack of the map takes the special-token
// terminal `terminal` (as `advance_special_token_paths` would).
bool special_terminal_advances(const Constraint& constraint, const ParserStateMap& map, std::uint32_t terminal);
// The same question of a map in the constraint's own coordinate, where a
// scoped composition has one reset state per leaf: the stacks the token
// commit's special path would advance.
bool special_terminal_advances_at_own_resets(const Constraint& constraint, const ParserStateMap& map,
                                             std::uint32_t terminal);
Expected<void, std::string> merge_special_token_paths(const Constraint& constraint, ParserStateMap& map,
                                                      const std::optional<ParserGss>& stacks);

// ---- Token lookup.

std::optional<std::string_view> token_bytes_for_id(const Constraint& constraint, std::uint32_t token_id);
// Whether a special-token pair binds `token_id` to a terminal that is not an
// unlinked sub-grammar placeholder.
bool has_usable_special_token(const Constraint& constraint, std::uint32_t token_id);
// b"..." with ASCII escapes.
std::string format_token_bytes(std::span<const std::uint8_t> bytes);
std::string format_optional_token_bytes(std::optional<std::span<const std::uint8_t>> bytes);

}  // namespace quenlor::runtime::commit
