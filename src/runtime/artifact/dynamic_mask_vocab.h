// The vocabulary-side record of the dynamic mask engine.
//
// One `DynamicMaskVocab` per model vocabulary holds the immutable vocabulary
// tables: the byte trie over canonical ids, the alias store mapping canonical
// ids back to original (model) token ids, and the lists derived from both
// (canonical lists, word masks, token markers, subtree lists, the bit set of
// all original ids). Each constraint works on its own run-time instance
// (`fresh_runtime_instance`), which shares those tables and starts the
// per-constraint lexer metadata empty.
//
// Ownership: every table is a `Table` or a shared pointer; tables are never
// changed in place, only replaced as a whole, so `clone` (and the copy
// constructor) copies handles and shares every element with its source.
// Queries only read and may run on any thread; the constructors and
// `materialize_pending_source` need the record to themselves.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/lexer/vocab_partition.h"
#include "quenlor/vocab/prefix_tree.h"
#include "runtime/artifact/dynamic_mask_cache.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/prepared_provers.h"
#include "runtime/artifact/slices/slice_trie.h"
#include "runtime/artifact/token_aliases.h"
#include "runtime/fast_transitions.h"
#include "runtime/storage.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {
class SharedLazyUnionCache;
class LazyUnionCacheGuard;
class SharedDenseSubset16Cache;
class SharedLexemeMemo;
struct DynamicDenseSubset16;
// A vocabulary's own caches of the dense walk, made with it; defined with
// their types (full_walk_dense/lazy_union_cache.cc, subset16.cc), as are the
// vocabulary members that reach them.
std::shared_ptr<SharedLazyUnionCache> new_shared_lazy_union_cache();
std::shared_ptr<SharedDenseSubset16Cache> new_shared_dense_subset16_cache();
std::shared_ptr<SharedLexemeMemo> new_shared_lexeme_memo();
}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense

namespace quenlor::lexer {
class Tokenizer;
}  // namespace quenlor::lexer

namespace quenlor::runtime {
struct DemandProofCaps;  // runtime/switches.h

// The cache ids of the compatibility-mode slices: the safe-string slice,
// whitespace, the optional-space word slice and the master slice.
inline constexpr std::uint32_t kSafeSliceCacheId = 0;
inline constexpr std::uint32_t kWhitespaceSliceCacheId = 3;
inline constexpr std::uint32_t kWordSliceCacheId = 64;
inline constexpr std::uint32_t kMasterSliceCacheId = 512;
}  // namespace quenlor::runtime

namespace quenlor::runtime::artifact {

struct DirectRegularTerminalSupport;
class DirectRegularRuntimeCaches;

// A deferred vocabulary: the prefix tree over canonical ids (token id c in
// the tree is canonical id c) and, per canonical id, its original ids.
struct DynamicMaskVocabSource {
  std::shared_ptr<const vocab::VocabPrefixTree> trie;
  std::shared_ptr<const AliasLists> token_aliases;
};

class DynamicMaskVocab {
 public:
  // The empty record: a root-only trie, an empty packed alias store, offset
  // arrays holding only 0, one zero node marker, nothing else.
  DynamicMaskVocab();
  // Defined once, in dynamic_mask_vocab.cc (inline, every user compiled its own).
  DynamicMaskVocab(const DynamicMaskVocab&);
  DynamicMaskVocab(DynamicMaskVocab&&) noexcept;
  DynamicMaskVocab& operator=(const DynamicMaskVocab&);
  DynamicMaskVocab& operator=(DynamicMaskVocab&&) noexcept;
  ~DynamicMaskVocab();

  // A copy sharing every table with this record.
  DynamicMaskVocab clone() const { return *this; }
  // A run-time instance for one constraint: shares the vocabulary tables,
  // keeps the compatibility-mode maximum, `grammar_quotiented` and the source
  // digest, is initialized without pending source, and starts everything
  // else empty. A record with a pending source is an internal invariant
  // violation: materialize it first.
  DynamicMaskVocab fresh_runtime_instance() const;

  // --- Constructors over a trie of canonical ids and its aliases. ---

  // General constructor. With `master_slice_trie` (the partitioned trie of
  // the compatibility-mode master slice, over canonical ids) it also builds
  // the cumulative admitted-word rows when every canonical id has exactly one
  // class there; otherwise those rows stay empty.
  static DynamicMaskVocab from_alias_store_with_master_trie(std::shared_ptr<const DynamicMaskTrie> trie,
                                                            DynamicMaskAliasStore store,
                                                            const DynamicMaskTrie* master_slice_trie);
  // From canonical lists already laid out; the four derived products are
  // built in parallel from 4,096 aliases when the pool has several threads.
  static DynamicMaskVocab from_ordered_alias_parts(std::shared_ptr<const DynamicMaskTrie> trie,
                                                   DynamicMaskAliasStore store, Table<std::uint32_t> offsets,
                                                   Table<std::uint32_t> originals,
                                                   std::optional<Table<std::uint32_t>> all_original_token_words);
  // Offsets must start at 0, never decrease and end at the originals' length.
  static DynamicMaskVocab from_materialized_flat_ordered(std::shared_ptr<const DynamicMaskTrie> trie,
                                                         Table<std::uint32_t> offsets,
                                                         Table<std::uint32_t> originals);
  // Keeps the lists as an `Ordered` store, whose arrays are also the
  // canonical lists.
  static DynamicMaskVocab from_materialized_ordered_with_all_original_token_words(
      std::shared_ptr<const DynamicMaskTrie> trie, std::shared_ptr<const AliasLists> lists,
      std::optional<Table<std::uint32_t>> all_original_token_words);
  // A light record carrying only the trie and an `Ordered` store.
  static DynamicMaskVocab from_materialized_ordered_for_transfer(std::shared_ptr<const DynamicMaskTrie> trie,
                                                                 std::shared_ptr<const AliasLists> lists);
  // The empty record holding `source` until `materialize_pending_source`.
  static DynamicMaskVocab from_pending_source(DynamicMaskVocabSource source);

  // Builds the tables from the pending source and drops it; false when there
  // was none. On failure the source stays pending and nothing changes.
  bool materialize_pending_source();

  // --- Queries. ---

  // The original ids at or below trie node `node`, one contiguous run.
  std::span<const std::uint32_t> subtree_original_tokens(std::uint32_t node) const;
  // ORs the original ids named by a token marker into `mask` (bit id % 32 of
  // word id / 32). A word outside `mask` is an internal invariant violation:
  // the caller's mask must cover the vocabulary.
  void or_token_marker(std::span<std::uint32_t> mask, std::uint64_t marker) const;

  // The mask-tokenizer state for a full-lexer state: in residual or repeat
  // mode the projections' answer (a virtual state none answers is a broken
  // invariant), otherwise the quotient map (a state beyond it maps to itself).
  std::uint32_t mask_projection_state(std::uint32_t state) const;
  // The state the walk steps: the projection, through the determinization
  // map when one is installed.
  std::uint32_t mask_runtime_state(std::uint32_t state) const;
  // The same, none for a virtual state no projection answers (a record's
  // state may come from outside the states the walk steps).
  std::optional<std::uint32_t> find_mask_runtime_state(std::uint32_t state) const;

  // --- Mask tokenizer: the finite, epsilon-free tokenizer the walk steps
  // instead of the lexer, with the maps from lexer states to its states.

  // Source-state lists of the subset tokenizer's states, and their inverse.
  using SourceSubsets = std::vector<std::vector<std::uint32_t>>;
  using SourceSubsetIndex = absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t>;

  // The state of the subset tokenizer standing for the union of the subsets
  // of `states` (states of that tokenizer); none when that union was never
  // one of its states (or none a walk may start from), or a state is out of
  // range.
  std::optional<std::uint32_t> mask_projection_state_for_projection_states(std::span<const std::uint32_t> states) const;
  // The state of the subset tokenizer standing for the union of the
  // closures of lexer states `states` (in `lexer`, or in the mask tokenizer
  // after projection when a determinization sits on top of it); none when
  // no state stands for it, or the one that does lies too near the
  // determinization's horizon for a walk to start there.
  std::optional<std::uint32_t> mask_runtime_state_for_source_states(const lexer::Tokenizer& lexer,
                                                                    std::span<const std::uint32_t> states) const;
  // Determinizes the tokenizer in use (the mask tokenizer, else `lexer`)
  // from every state up to `horizon` bytes when it has epsilon moves, and
  // rebuilds the walk's flat rows. Past the caps (65,536 states, 16,777,216
  // examined transitions) nothing changes: the walk keeps the general road.
  void prepare_mask_execution(const lexer::Tokenizer& lexer, std::size_t horizon);
  // Installs a quotient mask tokenizer (with its flat rows) and the map from
  // lexer states to its states; clears the determinization and the subsets.
  void set_mask_tokenizer_quotient(lexer::Tokenizer tokenizer, Table<std::uint32_t> full_to_mask);
  // Installs the subset lists and their inverse (a list seen twice keeps its
  // last index); a count other than the subset tokenizer's state count
  // installs empty fields, so every subset lookup answers none. With
  // `roots` (one flag per state) the inverse holds only the flagged states:
  // those a walk may start from, since lookups hand their answer to the
  // walk as a root. Empty `roots` flags every state.
  void set_mask_tokenizer_source_subsets(SourceSubsets subsets, std::vector<bool> roots = {});
  // Installs residual mode: `tokenizer` is the mask-time tokenizer of a
  // lexer with residual runtimes, each runtime's states projected into it by
  // its entry of `projections` (runtime order). Clears the quotient map, the
  // determinization and the subsets, as installing a quotient does.
  void set_virtual_residuals_mask_projection(lexer::Tokenizer tokenizer,
                                             std::vector<lexer::VirtualResidualMaskProjection> projections);
  // Residual mode's projections, shared by copies; null outside it.
  using ResidualProjections = std::vector<lexer::VirtualResidualMaskProjection>;
  const std::shared_ptr<const ResidualProjections>& virtual_residual_projections() const noexcept {
    return virtual_residual_projections_;
  }
  // Installs repeat mode: as residual mode, for a lexer whose virtual
  // runtimes are one repeat family (a unit repeat or repeat intersections).
  void set_virtual_repeats_mask_projection(lexer::Tokenizer tokenizer, lexer::VirtualRepeatMaskProjections projections);
  // Repeat mode's projections, shared by copies; null outside it.
  const std::shared_ptr<const lexer::VirtualRepeatMaskProjections>& virtual_repeat_projections() const noexcept {
    return virtual_repeat_projections_;
  }
  // Shares `other`'s mask tokenizers, maps, subsets, flat rows, residual
  // projections, observation classes and quotients (the run-time quotient
  // cells themselves).
  void inherit_dynamic_lexer_metadata_from(const DynamicMaskVocab& other);

  const std::shared_ptr<const lexer::Tokenizer>& mask_tokenizer() const noexcept { return mask_tokenizer_; }
  const std::shared_ptr<const lexer::Tokenizer>& mask_determinized_tokenizer() const noexcept {
    return mask_determinized_tokenizer_;
  }
  // The tokenizer the walk steps: the determinized one, else the mask
  // tokenizer, else null (the lexer itself).
  const lexer::Tokenizer* walk_tokenizer() const noexcept {
    if (mask_determinized_tokenizer_) return mask_determinized_tokenizer_.get();
    return mask_tokenizer_.get();
  }
  // Null when empty.
  const std::shared_ptr<const SourceSubsets>& mask_state_source_subsets() const noexcept {
    return mask_state_source_subsets_;
  }
  const std::shared_ptr<const SourceSubsetIndex>& mask_source_subset_to_state() const noexcept {
    return mask_source_subset_to_state_;
  }

  // Flat rows of a tokenizer for the walk: none with virtual runtimes or
  // epsilon moves; `Flat16` below 32,768 states, `Flat32` up to 65,536,
  // none beyond.
  template <FullWalkTokenizer T>
  static std::optional<FastTokenizerTransitions> build_full_walk_fast_transitions(const T& tokenizer) {
    if (tokenizer.has_virtual_runtime() || tokenizer.has_epsilon_transitions()) return std::nullopt;
    const std::uint32_t n = tokenizer.num_states();
    if (n < 32768) return flat16_for(tokenizer);
    if (n <= 65536) return flat32_for(tokenizer);
    return std::nullopt;
  }

  // --- Fields. ---

  const std::shared_ptr<const DynamicMaskTrie>& trie() const noexcept { return trie_; }
  const DynamicMaskAliasStore& token_aliases() const noexcept { return token_aliases_; }
  const Table<std::uint32_t>& canonical_original_token_offsets() const noexcept { return canonical_.offsets; }
  const Table<std::uint32_t>& canonical_original_tokens() const noexcept { return canonical_.originals; }
  const Table<std::uint32_t>& canonical_original_word_offsets() const noexcept { return word_masks_.offsets; }
  const Table<WordBits>& canonical_original_word_masks() const noexcept { return word_masks_.pairs; }
  const Table<std::uint64_t>& node_token_markers() const noexcept { return node_token_markers_; }
  const Table<std::uint64_t>& full_walk_token_markers() const noexcept { return full_walk_token_markers_; }
  const Table<std::uint32_t>& subtree_original_token_offsets() const noexcept { return subtree_.offsets; }
  const Table<std::uint32_t>& subtree_original_tokens() const noexcept { return subtree_.originals; }
  // Per walk edge of the trie, its dead-subtree skip (token_aliases.h);
  // empty on a record built without subtree lists.
  const Table<DeadSubtreeSkip>& dead_subtree_skips() const noexcept { return dead_subtree_skips_; }
  const Table<std::uint32_t>& all_original_token_words() const noexcept { return all_original_token_words_; }
  // Row 2k: originals of master-slice tokens of levels 1..k; row 2k+1: the
  // same plus the flagged tokens.
  const Table<std::vector<std::uint32_t>>& llg_master_admitted_words() const noexcept {
    return llg_master_admitted_words_;
  }
  // The reads below build a deferred master slice first (once for every
  // copy of the record); a failing build reaches the caller and the next
  // read builds again.
  const Table<std::uint32_t>& llg_master_residual_ops() const;
  // The compatibility-mode slices walked outside the main trie (cache id 0
  // the safe-string slice, 3 whitespace, 512 the master slice); empty when
  // none are installed.
  std::span<const std::shared_ptr<const DynamicMaskSliceTrie>> llg_slice_leftovers() const;
  // The first installed slice with this cache id, or null; only the
  // master slice's id builds it.
  const DynamicMaskSliceTrie* llg_slice(std::uint32_t cache_id) const;
  // Whether a slice of this id is installed, building nothing.
  bool has_llg_slice(std::uint32_t cache_id) const noexcept;
  // Whether any slice is installed, building nothing.
  bool has_llg_slices() const noexcept { return llg_slices_ && !llg_slices_->empty(); }
  // Whether the master slice is still to be built.
  bool llg_master_slice_deferred() const noexcept { return llg_slices_ && !llg_slices_->built(); }

  // --- Compatibility-mode tables (exclusive access). ---

  // Builds each slice's markers and subtree lists against this record's
  // canonical lists, installs the list in input order, then rebuilds the
  // master residual op counts. A slice given as a deferred trie gets all of
  // that on its first read instead, against the lists and the
  // `grammar_quotiented` flag of the record at this call.
  void set_llg_slice_leftovers(std::vector<DynamicMaskSliceInput> inputs);
  void set_llg_master_admitted_words(std::uint16_t max_safe_chars, std::vector<std::vector<std::uint32_t>> rows);
  // Shares `other`'s slices except the master slice, its admitted words and
  // safe-character bound; the residual op counts become empty.
  void inherit_llg_vocab_acceleration_without_master_from(const DynamicMaskVocab& other);
  std::uint16_t llg_master_max_safe_chars() const noexcept { return llg_master_max_safe_chars_; }
  const std::optional<DynamicMaskVocabSource>& pending_source() const noexcept { return pending_source_; }
  bool initialized() const noexcept { return initialized_; }
  bool grammar_quotiented() const noexcept { return grammar_quotiented_; }
  const std::optional<std::array<std::uint8_t, 32>>& source_vocab_digest() const noexcept {
    return source_vocab_digest_;
  }
  const Table<std::uint32_t>& mask_projection_to_determinized() const noexcept {
    return mask_projection_to_determinized_;
  }
  const std::optional<FastTokenizerTransitions>& mask_tokenizer_fast_transitions() const noexcept {
    return mask_tokenizer_fast_transitions_;
  }
  const Table<std::uint32_t>& full_to_mask_state() const noexcept { return full_to_mask_state_; }
  // Per chosen terminal (ascending), the observation class of every
  // tokenizer state; 0 = no class. Equal non-zero classes observe the
  // terminal alike, so they may share a cached mask.
  using TerminalObservationClasses =
      std::vector<std::pair<std::uint32_t, std::shared_ptr<const std::vector<std::uint32_t>>>>;
  const TerminalObservationClasses& terminal_observation_classes() const noexcept {
    return terminal_observation_classes_;
  }
  // Sorts by terminal and keeps one entry per terminal.
  void set_terminal_observation_classes(TerminalObservationClasses classes);
  // Owned copy, in order, for saving.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> terminal_observation_classes_for_artifact() const;

  // Terminal-projected quotients: a complete installed list, or a list built
  // at run time once for a candidate set. The run-time cells are shared by
  // copies, so a build done through one copy serves them all.
  using ProjectedQuotientList =
      std::vector<std::pair<std::uint32_t, std::shared_ptr<const lexer::TerminalProjectedQuotient>>>;
  struct RuntimeProjectedQuotients {
    fork_safe::Mutex mutex;
    bool initialized = false;
    std::shared_ptr<const ProjectedQuotientList> list;
    // The candidates a bounded list lacks, most of them past its state
    // limit, ascending; each may get one larger build on demand, kept here
    // (null until built or when the build gave up).
    std::vector<std::uint32_t> lacking;
    std::map<std::uint32_t, std::shared_ptr<const lexer::TerminalProjectedQuotient>> lacking_built;
    std::uint64_t lacking_built_states = 0;  // summed over lacking_built
  };
  struct RuntimeProjectedQuotientCache {
    fork_safe::Mutex mutex;
    // Per terminal; null records a build that gave up.
    std::map<std::uint32_t, std::shared_ptr<const lexer::TerminalProjectedQuotient>> entries;
  };
  const ProjectedQuotientList& projected_terminal_quotients() const noexcept { return projected_terminal_quotients_; }
  // Deep copies of the installed list, in order, for saving; quotients built
  // at run time are not saved.
  lexer::TerminalQuotientList projected_terminal_quotients_for_artifact() const;
  bool projected_terminal_quotients_prepared() const noexcept { return projected_terminal_quotients_prepared_; }
  // Installs a complete list (ascending, one entry per terminal) and starts
  // new run-time cells, so copies holding the old ones keep them; empties
  // the quotient memos.
  void set_projected_terminal_quotients(lexer::TerminalQuotientList list);
  // Builds the run-time list at most once per cell: the terminals whose byte
  // alphabet covers `slice_bytes`, bounded by `max_states` states and 256
  // times as many edges when given. Nothing once a list is installed.
  void prepare_runtime_projected_terminal_quotients(const lexer::Tokenizer& tokenizer, const base::U8Set& slice_bytes,
                                                    std::optional<std::uint64_t> max_states) const;
  // Builds the quotient of one terminal into the per-terminal cache, within
  // the request's demand-proof `caps`; a build that gives up is recorded
  // and never retried by this cache. Nothing once a list is installed.
  // Once the run-time list is built, only a candidate it lacks is built,
  // within `caps.lacking_states`, unless `caps.lacking` is off.
  void prepare_runtime_projected_terminal_quotient(const lexer::Tokenizer& tokenizer, std::uint32_t terminal,
                                                   const DemandProofCaps& caps) const;
  // The run-time list; null until built.
  std::shared_ptr<const ProjectedQuotientList> runtime_projected_terminal_quotients() const;
  // Whether some quotient is available: installed, in the run-time list or
  // in the per-terminal cache.
  bool projected_terminal_quotient_available() const;
  // The quotient of `terminal` when it covers lexer state `state`: from the
  // installed list once one is installed, else from the run-time list (or
  // the build of a candidate it lacks) once built, else from the
  // per-terminal cache.
  std::shared_ptr<const lexer::TerminalProjectedQuotient> projected_terminal_quotient(std::uint32_t terminal,
                                                                                      std::uint32_t state) const;
  // Whether every string of a slice keeps `terminal` alive from `state`:
  // 0 no, 1 yes, 2 unknown (no covering quotient; nothing is memoised
  // then). A product search past its step cap is memoised as no. `key`
  // names the slice (30 bits) in the memo. With `refute_bounded`, a state
  // whose live strings are bounded, under a slice with a live cycle, is no
  // without the search (the same answer).
  std::uint8_t projected_terminal_slice_contained(std::uint32_t terminal, std::uint32_t state, std::uint32_t key,
                                                  const lexer::VocabPartitionDfa& slice,
                                                  bool refute_bounded) const;
  // The walk kernels' own slice answers, in the same memo under another
  // tag: 0 or 1 when stored, else 2.
  std::uint8_t cached_direct_slice_contained(std::uint32_t terminal, std::uint32_t state, std::uint32_t key) const;
  void cache_direct_slice_contained(std::uint32_t terminal, std::uint32_t state, std::uint32_t key,
                                    bool contained) const;
  // The repeat radius of `terminal` over a slice from `state` through its
  // quotient (quotient_radii.h), memoised per (terminal, state, key, cap)
  // until quotients are installed again; an exhausted budget is not.
  std::optional<std::uint32_t> projected_terminal_slice_repeat_radius(std::uint32_t terminal, std::uint32_t state,
                                                                      std::uint32_t key,
                                                                      const lexer::VocabPartitionDfa& slice,
                                                                      std::uint32_t cap, std::uint64_t budget) const;
  // The same radius over the full tokenizer, stepping it byte by byte
  // (quotient_radii.h), memoised per (terminal, state, key, cap, budget) for
  // the life of the instance: an abandoned search is memoised as 0, so only
  // a larger budget searches again. None for the preconditions alone.
  std::optional<std::uint32_t> raw_terminal_slice_repeat_radius(const lexer::Tokenizer& tokenizer,
                                                                std::uint32_t terminal, std::uint32_t state,
                                                                std::uint32_t key,
                                                                const lexer::VocabPartitionDfa& slice,
                                                                std::uint32_t cap, std::size_t budget) const;
  // Memo of the raw radius, shared by copies; never emptied, as the
  // tokenizer and slices of an instance do not change.
  struct RawRadiusMemo {
    fork_safe::Mutex mutex;
    absl::flat_hash_map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::size_t>,
                        std::uint32_t>
        radius;
  };
  // Memos over the quotients, shared by copies and emptied in place when
  // quotients are installed.
  struct ProjectedQuotientMemos {
    fork_safe::Mutex partition_mutex;
    // (terminal, state, tag | key) -> contained.
    absl::flat_hash_map<std::array<std::uint32_t, 3>, bool> partition;
    fork_safe::Mutex radius_mutex;
    // (terminal, state, key, cap) -> radius.
    absl::flat_hash_map<std::array<std::uint32_t, 4>, std::uint32_t> radius;
    fork_safe::Mutex bounded_mutex;
    // Quotient -> quotient_live_lengths_bounded of it, the quotient held so
    // that its address names it alone: one entry per quotient containment
    // was asked of, emptied with the memos above.
    absl::flat_hash_map<const lexer::TerminalProjectedQuotient*,
                        std::pair<std::shared_ptr<const lexer::TerminalProjectedQuotient>,
                                  std::shared_ptr<const std::vector<std::uint8_t>>>>
        bounded;
  };

  // Prepared master provers (prepared_provers.h): replaced as a whole, empty
  // in a fresh run-time instance.
  const PreparedMasterProverTables& prepared_master_provers() const noexcept { return prepared_master_provers_; }
  void set_prepared_master_provers(PreparedMasterProverTables tables) { prepared_master_provers_ = std::move(tables); }
  // Whether every token of the slot's slice keeps `terminal` alive from
  // lexer state `source`: true or false when the tables answer, none when
  // they hold nothing for the question. Never fails.
  std::optional<bool> prepared_master_proof_result(std::uint32_t source, std::uint32_t slot,
                                                   std::uint32_t terminal) const;
  // Proves every source state of every terminal with a quotient at once and
  // replaces the prover rows (and, with `options.safe_radii`, the safe-radius
  // rows, else empties them); empties the coverage rows. Without both slices
  // nothing changes; without quotients or states all tables become empty.
  // A batched answer differing from the per-source test under
  // `options.verify` is an internal invariant failure.
  PreparedMasterProverReport prepare_master_provers_all_sources(const lexer::Tokenizer& tokenizer,
                                                                const PreparedMasterProverOptions& options);
  // Proves the safe-string and whitespace slices (`safe`, `whitespace`)
  // against every terminal DFA of the tokenizer's residual coordinates and
  // replaces all ten tables: prover and coverage rows for the sources below
  // both `states` and the coordinates' rows, safe radii capped at
  // `max_safe_chars` (none when 0), and the terminals whose safe proof and
  // radii were both computed. Only terminals whose alphabet holds every byte
  // of `safe_token_bytes` (the bytes of the vocabulary's safe-slice tokens)
  // are proved. None, and nothing changed, without residual coordinates;
  // nothing changed either for 0 states or coordinates of no row.
  // Deterministic whatever the pool's width; runs on the caller's pool.
  std::optional<ResidualMasterProverCounts> prepare_master_provers_from_residual_coordinates(
      const lexer::Tokenizer& tokenizer, std::uint32_t states, const lexer::VocabPartitionDfa& safe,
      const lexer::VocabPartitionDfa& whitespace, const base::U8Set& safe_token_bytes,
      std::uint16_t max_safe_chars, const PreparedMasterProverOptions& options);

  void set_grammar_quotiented(bool value) noexcept { grammar_quotiented_ = value; }
  // Installs (or clears) the walk's flat rows of the dispatch tokenizer.
  void set_mask_tokenizer_fast_transitions(std::optional<FastTokenizerTransitions> table) {
    mask_tokenizer_fast_transitions_ = std::move(table);
  }
  void set_source_vocab_digest(std::optional<std::array<std::uint8_t, 32>> digest) noexcept {
    source_vocab_digest_ = digest;
  }

  // --- Run-time caches: shared by copies, new and empty in a fresh run-time
  // instance. Filling them never changes a result.

  const std::shared_ptr<DynamicMaskCache>& mask_cache() const noexcept { return mask_cache_; }
  const std::shared_ptr<PendingGuardBlockedMaskCache>& pending_guard_blocked_mask_cache() const noexcept {
    return pending_guard_blocked_mask_cache_;
  }
  // The lazy-union store of the dense walk (full_walk_dense/lazy_union_cache.h).
  const std::shared_ptr<dynamic_mask::full_walk_dense::SharedLazyUnionCache>& lazy_union_cache() const noexcept {
    return lazy_union_cache_;
  }
  // Its lock without waiting: none while another thread holds it.
  std::optional<dynamic_mask::full_walk_dense::LazyUnionCacheGuard> try_lock_lazy_union_cache() const;
  // Its lock, waiting for it.
  dynamic_mask::full_walk_dense::LazyUnionCacheGuard lock_lazy_union_cache() const;
  // The dense subset tables of the dense walk (full_walk_dense/subset16.h).
  const std::shared_ptr<dynamic_mask::full_walk_dense::SharedDenseSubset16Cache>& dense_subset16_cache() const noexcept {
    return dense_subset16_cache_;
  }
  // The dense walk's within-lexeme memo (full_walk_dense/lexeme_memo.h).
  const std::shared_ptr<dynamic_mask::full_walk_dense::SharedLexemeMemo>& lexeme_memo() const noexcept {
    return lexeme_memo_;
  }
  // Stores `table` under `key` (sorted) and answers the stored table (an
  // equal key stored first wins); the cache empties itself first when the
  // store would pass `max_bytes` (the request's budget).
  std::shared_ptr<const dynamic_mask::full_walk_dense::DynamicDenseSubset16> cache_dense_subset16(
      std::vector<std::uint32_t> key, dynamic_mask::full_walk_dense::DynamicDenseSubset16 table,
      std::uint64_t max_bytes) const;
  std::shared_ptr<const dynamic_mask::full_walk_dense::DynamicDenseSubset16> cached_dense_subset16(
      std::span<const std::uint32_t> key) const;
  // A stored table with a subset state of exactly `subset`, and that state.
  std::optional<std::pair<std::shared_ptr<const dynamic_mask::full_walk_dense::DynamicDenseSubset16>, std::uint32_t>>
  cached_dense_subset16_state_for_subset(std::span<const std::uint32_t> subset) const;
  // The direct-regular runtime's frontier cache
  // (direct_regular_caches.h).
  const std::shared_ptr<DirectRegularRuntimeCaches>& direct_regular_caches() const noexcept {
    return direct_regular_caches_;
  }
  // The terminal support of the constraint's direct-regular automaton,
  // installed by the runtime-cache rebuild; null when none was built.
  const std::shared_ptr<const DirectRegularTerminalSupport>& direct_regular_terminal_support() const noexcept {
    return direct_regular_terminal_support_;
  }
  void set_direct_regular_terminal_support(std::shared_ptr<const DirectRegularTerminalSupport> support) {
    direct_regular_terminal_support_ = std::move(support);
  }
  // Builder step: caps the result cache's slots (clamped to 1..4,096); an
  // internal invariant failure once the cache holds an entry.
  static DynamicMaskVocab with_mask_cache_entry_cap(DynamicMaskVocab vocab, std::size_t cap) {
    vocab.mask_cache_->set_entry_cap(cap);
    return vocab;
  }

  // Bytes of the tables this record holds (a table shared between two of its
  // fields counted once; the alias store's own lists not counted), for size
  // reports.
  std::size_t table_bytes() const;

 private:
  // The share of table_bytes held by the mask tokenizer: its tokenizers'
  // states, flat rows and subset lists.
  std::size_t mask_tokenizer_bytes() const;
  // Whether the quotient, which covers `state`, bounds the live strings
  // from it (quotient_live_lengths_bounded, memoised per quotient).
  bool live_lengths_bounded(const std::shared_ptr<const lexer::TerminalProjectedQuotient>& quotient,
                            std::uint32_t state) const;

  // Vocabulary tables, shared by fresh run-time instances.
  std::shared_ptr<const DynamicMaskTrie> trie_;
  DynamicMaskAliasStore token_aliases_;
  CanonicalOriginalTokens canonical_;
  CanonicalOriginalWordMasks word_masks_;
  Table<std::uint64_t> node_token_markers_;
  Table<std::uint64_t> full_walk_token_markers_;
  SubtreeOriginalTokens subtree_;
  Table<DeadSubtreeSkip> dead_subtree_skips_;
  Table<std::uint32_t> all_original_token_words_;
  Table<std::vector<std::uint32_t>> llg_master_admitted_words_;
  // The slices and the master residual op counts.
  std::shared_ptr<const DynamicMaskSliceSet> llg_slices_;
  std::uint16_t llg_master_max_safe_chars_ = 0;
  // Record state.
  std::optional<DynamicMaskVocabSource> pending_source_;
  bool initialized_ = false;
  bool grammar_quotiented_ = false;
  std::optional<std::array<std::uint8_t, 32>> source_vocab_digest_;
  // Per-constraint lexer metadata (quotient mode).
  Table<std::uint32_t> mask_projection_to_determinized_;
  std::optional<FastTokenizerTransitions> mask_tokenizer_fast_transitions_;
  Table<std::uint32_t> full_to_mask_state_;
  std::shared_ptr<const ResidualProjections> virtual_residual_projections_;
  std::shared_ptr<const lexer::VirtualRepeatMaskProjections> virtual_repeat_projections_;
  TerminalObservationClasses terminal_observation_classes_;
  ProjectedQuotientList projected_terminal_quotients_;
  bool projected_terminal_quotients_prepared_ = false;
  std::shared_ptr<RuntimeProjectedQuotients> runtime_projected_terminal_quotients_ =
      std::make_shared<RuntimeProjectedQuotients>();
  std::shared_ptr<RuntimeProjectedQuotientCache> runtime_projected_terminal_quotient_cache_ =
      std::make_shared<RuntimeProjectedQuotientCache>();
  std::shared_ptr<ProjectedQuotientMemos> projected_quotient_memos_ = std::make_shared<ProjectedQuotientMemos>();
  PreparedMasterProverTables prepared_master_provers_;
  std::shared_ptr<RawRadiusMemo> raw_terminal_radius_memo_ = std::make_shared<RawRadiusMemo>();
  std::shared_ptr<const lexer::Tokenizer> mask_tokenizer_;
  std::shared_ptr<const lexer::Tokenizer> mask_determinized_tokenizer_;
  std::shared_ptr<const SourceSubsets> mask_state_source_subsets_;
  std::shared_ptr<const SourceSubsetIndex> mask_source_subset_to_state_;
  // Run-time caches.
  std::shared_ptr<DynamicMaskCache> mask_cache_ = std::make_shared<DynamicMaskCache>();
  std::shared_ptr<PendingGuardBlockedMaskCache> pending_guard_blocked_mask_cache_ =
      std::make_shared<PendingGuardBlockedMaskCache>();
  std::shared_ptr<const DirectRegularTerminalSupport> direct_regular_terminal_support_;
  // Made by the default constructor (the type is complete only in the .cc).
  std::shared_ptr<DirectRegularRuntimeCaches> direct_regular_caches_;
  std::shared_ptr<dynamic_mask::full_walk_dense::SharedLazyUnionCache> lazy_union_cache_;
  std::shared_ptr<dynamic_mask::full_walk_dense::SharedDenseSubset16Cache> dense_subset16_cache_;
  std::shared_ptr<dynamic_mask::full_walk_dense::SharedLexemeMemo> lexeme_memo_;
};

}  // namespace quenlor::runtime::artifact
