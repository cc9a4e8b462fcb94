// Token signatures over a batch of analysis-DFA states, by token and by
// trie walk, and the scratch they work in.
//
// A token's signature for a batch hashes everything the lexer-to-parser
// build can observe when its bytes run from each batch state: the groups
// the run matches and the last position of each, the behaviour of the rest
// of the token when lexing restarts from the start state after each match
// (under the disallowed follows of the matched groups), and the future
// groups left at the end. Per state this is one 64-bit word; the signature
// folds the words in batch order (sig = sig * phi + word from
// kEmptyBatchSignature), so signatures of consecutive state ranges combine.
//
// `token_signature` walks one token; `trie_walk_chunk_signatures_from_prefix`
// walks a chunk of tokens as a trie (lexical order shares prefixes), keeping
// an undo log per depth. Both give bit-identical values.
//
// A `Scratch` belongs to one thread while leased: every procedure here
// leaves `last_pos` unset and `group_words`/`dirty` zero on the positions it
// touched, so a returned worker is clean for its next user. The pool hands
// out whole workers (scratch and trie-walk state) and takes them back when
// a lease ends, also on unwinding.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/base/bitset.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/field_table.h"
#include "quenlor/terminal_dwa/vocab_equivalence/analysis_dfa.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"

namespace quenlor::terminal_dwa::vocab_equiv {

inline constexpr std::uint64_t kEmptyBatchSignature = 0x165667B19E379F9Bull;
inline constexpr std::uint64_t kSignatureMultiplier = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint32_t kUnsetPosition = 0xFFFFFFFFu;

// kSignatureMultiplier^exponent mod 2^64.
std::uint64_t signature_multiplier_power(std::uint64_t exponent);

struct SuffixResult {
  bool ok = false;
  std::uint64_t final_state = kDeadState;
  absl::InlinedVector<std::pair<std::uint64_t, std::uint32_t>, 4> pairs;  // (group, absolute position)
  std::uint64_t hash = 0;
  std::uint64_t effective_final = kDeadState;  // final when ok, else dead
};

struct Scratch {
  Scratch(std::uint64_t batch_capacity, std::uint64_t num_groups);

  // Batch state.
  std::vector<std::uint64_t> cur;
  std::vector<std::uint32_t> live;
  std::vector<std::uint32_t> last_pos;     // B x G
  std::vector<std::uint64_t> group_words;  // B x max(1, W)
  std::vector<std::uint8_t> dirty;
  std::vector<std::uint64_t> dirty_bits;
  std::vector<std::uint64_t> completion_weights;
  // Group state.
  std::vector<std::uint32_t> group_marks;
  std::uint32_t seen_epoch = 1;
  std::vector<std::int32_t> suffix_last;
  absl::InlinedVector<std::uint64_t, 16> suffix_touched;
  std::uint64_t num_groups = 0;
  std::uint64_t num_group_words = 0;
  // Target state of one token: the groups of each target position are
  // kept per position (indexed 0..L), so no map order reaches a result.
  std::vector<std::uint32_t> target_positions;
  std::optional<std::uint32_t> single_target;
  absl::InlinedVector<std::uint64_t, 16> single_target_gids;
  std::vector<absl::InlinedVector<std::uint64_t, 4>> targets;
  // Which groups each position's list holds (word_stride() words a
  // position): a dirty state adds its groups to lists that may already
  // hold most of them, and a scan of the list would make that quadratic.
  std::vector<std::uint64_t> target_group_bits;
  bool targets_in_use = false;
  std::pair<std::optional<std::uint32_t>, std::uint64_t> single_target_result{std::nullopt, 0};
  // Suffix state of one token, indexed by position.
  std::vector<std::optional<SuffixResult>> suffix_results;
  std::vector<std::uint32_t> suffix_worklist;
  std::vector<std::optional<base::BitSet>> position_disallowed;
  // The dense road's reusable disallowed sets: a slot per position, valid
  // while its flag is set, and the single target's set; their capacity
  // persists across tokens.
  std::vector<base::BitSet> dense_disallowed_slots;
  std::vector<std::uint8_t> dense_slot_valid;
  base::BitSet single_target_disallowed;

  std::uint64_t batch_capacity() const { return dirty.size(); }
  std::size_t word_stride() const { return num_group_words == 0 ? 1 : num_group_words; }
  void advance_seen_epoch();
  // Entry i holds phi^(n-1-i); rebuilt only when n changes.
  void ensure_completion_weights(std::size_t n);
  // Grows the batch-sized arrays to `batch_capacity` (never shrinks).
  void grow(std::uint64_t batch_capacity);
};

struct DepthChangeLog {
  std::vector<std::uint32_t> live;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> state_changes;
  std::vector<std::pair<std::size_t, std::uint32_t>> observation_changes;
  std::vector<std::pair<std::size_t, std::uint64_t>> word_changes;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> dirty_changes;
  void clear();
};

struct TrieWalkState {
  std::vector<std::uint32_t> root_live;
  std::vector<DepthChangeLog> logs;
};

struct ScratchWorker {
  Scratch scratch;
  TrieWalkState trie;
};

class ScratchPool;

// A leased worker; returns it to its pool when the lease ends.
class ScratchLease {
 public:
  ScratchLease(std::unique_ptr<ScratchWorker> worker, std::shared_ptr<ScratchPool> pool)
      : worker_(std::move(worker)), pool_(std::move(pool)) {}
  ScratchLease(ScratchLease&&) = default;
  ScratchLease& operator=(ScratchLease&&) = delete;
  ScratchLease(const ScratchLease&) = delete;
  ~ScratchLease();
  // Stops with "scratch lease must hold its worker" when it holds none.
  ScratchWorker& worker_mut();

 private:
  std::unique_ptr<ScratchWorker> worker_;
  std::shared_ptr<ScratchPool> pool_;
};

// Idle workers of one driver call, shared by its parallel jobs; released
// with the last reference. Only the pop and the push are locked.
class ScratchPool : public std::enable_shared_from_this<ScratchPool> {
 public:
  static std::shared_ptr<ScratchPool> create() { return std::shared_ptr<ScratchPool>(new ScratchPool()); }
  // The most recently returned worker, grown to (B, G) or rebuilt when its
  // group count differs; a new worker when none is idle.
  ScratchLease checkout(std::uint64_t batch_capacity, std::uint64_t num_groups);
  // (allocations, reuses).
  std::pair<std::uint64_t, std::uint64_t> stats() const;
  void give_back(std::unique_ptr<ScratchWorker> worker);

 private:
  ScratchPool() = default;
  fork_safe::Mutex mutex_;
  std::vector<std::unique_ptr<ScratchWorker>> idle_;
  std::atomic<std::uint64_t> allocations_{0};
  std::atomic<std::uint64_t> reuses_{0};
};

// The signature of one token over `batch` (every entry a DFA state), walked
// in sub-batches of `step` states (step 0 with a nonempty batch is an
// invariant stop); leaves the scratch clean.
std::uint64_t token_signature(const Dfa& dfa, std::string_view token, std::span<const std::uint64_t> batch,
                              std::uint64_t step, Scratch& scratch);
// The per-state words of one token; `out` must hold the batch.
void compute_token_state_observation_words(const Dfa& dfa, std::string_view token, std::span<const std::uint64_t> batch,
                                           std::uint64_t step, Scratch& scratch, std::span<std::uint64_t> out);

struct TrieWalkChunkStats {
  double dfs_step_ms = 0;
  double collect_targets_ms = 0;
  double single_target_suffix_ms = 0;
  double multi_target_suffix_ms = 0;
  double finish_signature_ms = 0;
  std::uint64_t dfs_steps = 0;
  std::uint64_t dfs_steps_without_new_dirty = 0;
  std::uint64_t dfs_states_visited = 0;
  std::uint64_t dfs_dead_transitions = 0;
  std::uint64_t dfs_dead_without_new_dirty = 0;
  std::uint64_t dfs_new_dirty_groups = 0;
  std::uint64_t dfs_new_dirty_states = 0;
  std::uint64_t dfs_noop_self_loops = 0;
  std::uint64_t clean_tokens = 0;
  std::uint64_t dirty_tokens = 0;
  std::uint64_t single_target_tokens = 0;
  std::uint64_t multi_target_tokens = 0;
  std::uint64_t total_targets = 0;

  void add(const TrieWalkChunkStats& other);
};

// The stats' fields in the order of the analysis's profile line; add()
// sums them all.
using TrieWalkChunkStatsFields = fields::FieldList<&TrieWalkChunkStats::dfs_step_ms,
    &TrieWalkChunkStats::collect_targets_ms, &TrieWalkChunkStats::single_target_suffix_ms,
    &TrieWalkChunkStats::multi_target_suffix_ms, &TrieWalkChunkStats::finish_signature_ms,
    &TrieWalkChunkStats::dfs_steps, &TrieWalkChunkStats::dfs_steps_without_new_dirty,
    &TrieWalkChunkStats::dfs_states_visited, &TrieWalkChunkStats::dfs_dead_transitions,
    &TrieWalkChunkStats::dfs_dead_without_new_dirty, &TrieWalkChunkStats::dfs_new_dirty_groups,
    &TrieWalkChunkStats::dfs_new_dirty_states, &TrieWalkChunkStats::dfs_noop_self_loops,
    &TrieWalkChunkStats::clean_tokens, &TrieWalkChunkStats::dirty_tokens, &TrieWalkChunkStats::single_target_tokens,
    &TrieWalkChunkStats::multi_target_tokens, &TrieWalkChunkStats::total_targets>;

// (token, signature) for the chunk's tokens in chunk order. `batch` holds
// the states after the first `prefix_length` bytes of every chunk token
// (dead entries allowed when that is above 0); each chunk token must be at
// least that long. Stats stay zero unless `profile`.
std::pair<std::vector<std::pair<std::uint32_t, std::uint64_t>>, TrieWalkChunkStats>
trie_walk_chunk_signatures_from_prefix(const Dfa& dfa, std::span<const std::string> tokens,
                                       std::span<const std::uint32_t> chunk, std::span<const std::uint64_t> batch,
                                       std::size_t prefix_length, ScratchWorker& worker, bool profile,
                                       const VocabEquivalenceSettings& settings);
// As above, but per token the sum over the (non-empty) batch of weights[i] * (word i -
// the dead code) mod 2^64: a signature is linear in its words, so batches
// given their positions' weights add up to the signature of their union.
std::pair<std::vector<std::pair<std::uint32_t, std::uint64_t>>, TrieWalkChunkStats>
trie_walk_chunk_weighted_words_from_prefix(const Dfa& dfa, std::span<const std::string> tokens,
                                           std::span<const std::uint32_t> chunk, std::span<const std::uint64_t> batch,
                                           std::span<const std::uint64_t> weights, std::size_t prefix_length,
                                           ScratchWorker& worker, bool profile,
                                           const VocabEquivalenceSettings& settings);

}  // namespace quenlor::terminal_dwa::vocab_equiv
