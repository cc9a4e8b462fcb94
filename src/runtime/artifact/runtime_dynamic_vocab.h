// The run-time dynamic-mask vocabulary of a model vocabulary.
//
// A vocabulary is turned once into its ordered form (distinct byte strings in
// byte order; the position of a string is its rank, which serves as canonical
// id) and the prefix tree over the ranks. These trie artifacts live in the
// vocabulary's derived-data cache, so every compile against the same `Vocab`
// shares them, and they carry once-cells for the expensive products built on
// first need: the prepared `DynamicMaskVocab` and its compatibility-mode
// extension. Callers receive fresh run-time instances, which share the
// prepared tables and own their per-constraint metadata.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/base/u8set.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/vocab/prefix_tree.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "quenlor/fork_safe/once_value.h"

namespace quenlor::runtime::artifact {

struct OrderedVocab {
  // Distinct byte strings in ascending byte order (a proper prefix first).
  std::vector<std::string> token_bytes;
  // Per rank, the original ids spelling that string, ascending.
  std::shared_ptr<const AliasLists> token_groups;
  // Per original id below `vocab_size` its rank, 0xFFFFFFFF for an id that
  // spells nothing: `token_groups` inverted, so that a pass over the
  // vocabulary reads one array instead of a list per rank. Null for a
  // vocabulary whose ids are sparse (the array would span the id range).
  std::shared_ptr<const std::vector<std::uint32_t>> token_ranks;
  // Largest id + 1; 0 for an empty vocabulary.
  std::uint64_t vocab_size = 0;
};

using SharedDynamicMaskVocab = std::shared_ptr<const DynamicMaskVocab>;

using PrefixTreeCell = fork_safe::OnceValue<std::shared_ptr<const vocab::VocabPrefixTree>>;

// Copies share everything, the cells included.
struct OrderedVocabTrieArtifacts {
  std::shared_ptr<const OrderedVocab> ordered_vocab;
  // Over `token_bytes`, with the rank as token id; read through
  // `prefix_tree()`. The mask trie is laid out from the ordered vocabulary,
  // so a vocabulary whose compiles walk no tree never builds it.
  std::shared_ptr<PrefixTreeCell> prefix_tree_cell;
  std::shared_ptr<fork_safe::OnceValue<SharedDynamicMaskVocab>> prepared_dynamic_vocab;
  std::shared_ptr<fork_safe::OnceValue<SharedDynamicMaskVocab>> prepared_dynamic_vocab_with_llg;
  // The bytes of the safe-string slice's tokens, and their largest
  // character count.
  std::shared_ptr<fork_safe::OnceValue<base::U8Set>> llg_safe_slice_bytes;
  std::shared_ptr<fork_safe::OnceValue<std::uint16_t>> llg_master_max_safe_chars;

  // The prefix tree, built here on first need (a concurrent first need
  // waits for the one build).
  const vocab::VocabPrefixTree& prefix_tree() const;

  // Fresh cells over `ordered_vocab` and the tree cell given (shared, so
  // that a tree built for one holder serves every holder of the cell).
  static OrderedVocabTrieArtifacts create(std::shared_ptr<const OrderedVocab> ordered_vocab,
                                          std::shared_ptr<PrefixTreeCell> prefix_tree);
  // A cell holding `tree` already; null makes an empty one.
  static std::shared_ptr<PrefixTreeCell> prefix_tree_cell_of(std::shared_ptr<const vocab::VocabPrefixTree> tree);
};

enum class OrderedVocabCacheStatus { disabled = 0, hit = 1, miss = 2 };

struct OrderedVocabCacheProfile {
  std::uint64_t probe_ns = 0;
  std::uint64_t verify_ns = 0;
  std::uint64_t ordered_vocab_ns = 0;
  std::uint64_t vocab_prefix_tree_ns = 0;
  std::uint64_t cache_entries = 0;
  std::uint64_t capacity = 0;
  OrderedVocabCacheStatus status = OrderedVocabCacheStatus::disabled;
};

// A bare token map: id -> bytes (the reduced vocabularies of token
// equivalence exist only in this form).
using TokenMap = std::map<std::uint32_t, std::string>;

OrderedVocab build_ordered_vocab(const vocab::Vocab& vocab);
OrderedVocab build_ordered_vocab(const TokenMap& tokens);
// With the sort the settings do not choose: the bucketed one or the whole
// parallel sort (the same sequence).
OrderedVocab build_ordered_vocab(const TokenMap& tokens, bool bucketed_sort);
vocab::VocabPrefixTree build_ordered_vocab_prefix_tree(const std::vector<std::string>& token_bytes);
// The ordered vocabulary and its prefix tree built afresh, with the time
// of each build written to `profile`.
OrderedVocabTrieArtifacts build_ordered_vocab_trie_artifacts(const vocab::Vocab& vocab,
                                                             OrderedVocabCacheProfile& profile);
OrderedVocabTrieArtifacts build_ordered_vocab_trie_artifacts(const TokenMap& tokens, OrderedVocabCacheProfile& profile);

// The artifacts of `vocab`, from its derived-data cache when caching is
// active (QUENLOR_PM_ORDERED_VOCAB_CACHE not off and a capacity above 0),
// otherwise built afresh.
std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts_for_vocab(
    const vocab::Vocab& vocab);
// The same, with the artifacts' prepared vocabulary with slice tables made
// too: the slices of a large vocabulary are built beside its trie, and with
// `with_prefix_tree` (for a caller that walks the tree next) the prefix tree
// beside both. The master slice's trie is left to its first reader unless
// `master_now` (for a caller that reads it next) or
// QUENLOR_DISABLE_DEFERRED_MASTER_SLICE_TRIE; the first preparation of a
// vocabulary decides for every later caller.
std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts_with_llg_vocab(
    const vocab::Vocab& vocab, bool with_prefix_tree = false, bool master_now = false);
// Whether that call would find them in the cache rather than build them.
bool ordered_vocab_trie_artifacts_cached(const vocab::Vocab& vocab);
// The artifacts the cache holds for `vocab` once built; none otherwise
// (never built here).
std::optional<OrderedVocabTrieArtifacts> cached_ordered_vocab_trie_artifacts(const vocab::Vocab& vocab);

// The artifacts of a bare token map, through a small process-wide cache
// keyed by content (count, total bytes, a content hash, largest id) and
// verified byte for byte; least recently used entries leave first once
// QUENLOR_PM_ORDERED_VOCAB_CACHE_CAPACITY entries are held. A hit shares the
// entry's cells; a miss hands out its own cells over the same tree.
std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts(
    const TokenMap& tokens);

// Empties that cache, for tests that count its entries.
void forget_ordered_vocab_cache_for_testing();

// The cache key's content hash of a bare token map.
std::uint64_t ordered_vocab_content_hash(const TokenMap& tokens);

// A probe's profile before it runs: the cache's capacity.
OrderedVocabCacheProfile new_ordered_vocab_cache_profile(std::uint64_t capacity);
// The profile line, into `lines`: the compile that probed decides whether
// its profile prints, so the probe itself reads no switch.
void emit_ordered_vocab_cache_profile(const OrderedVocabCacheProfile& profile, const diag::Sink& lines);
std::string ordered_vocab_cache_profile_line(const OrderedVocabCacheProfile& profile);

// Ids of the tokens with a proper prefix ending in a byte of `bytes`, from
// the artifacts already cached for `vocab` (never built here); nothing when
// caching is off, nothing is cached, or more than max(count / 4, 64) ids (or
// walk units) would be needed. With `from_mask_trie` the walk reads the
// prefix tree when some other walk built it and the mask trie is not
// prepared, else the mask trie (prepared here if need be); without, it reads
// the prefix tree, building it.
std::optional<std::vector<std::uint32_t>> prepared_proper_prefix_byte_candidates(
    const vocab::Vocab& vocab, const vocab::PrefixTreeByteSet& bytes, bool from_mask_trie);
// The prefix tree's `token_ids_with_proper_prefix_byte` over a mask trie of
// ranks: the same ids in any order (the caller sorts); the budget is
// counted per node and edge as there, so a label split into a chain may
// spend a unit more.
std::optional<std::vector<std::size_t>> mask_trie_ranks_with_proper_prefix_byte(const DynamicMaskTrie& trie,
                                                                              const vocab::PrefixTreeByteSet& bytes,
                                                                              std::size_t limit);

// Cell initialisers: the plain prepared vocabulary, and the one extended
// with the compatibility-mode slice tables (the word slice unless
// QUENLOR_DISABLE_DIRECT_RESIDUAL_WORD_SLICE is present).
SharedDynamicMaskVocab prepared_runtime_dynamic_vocab(const OrderedVocabTrieArtifacts& artifacts);
SharedDynamicMaskVocab prepared_runtime_dynamic_vocab_with_llg(const OrderedVocabTrieArtifacts& artifacts);

// The vocabulary's prepared vocabulary with its slice tables, built on
// first use and kept with its per-vocabulary artifacts; the dynamic engine
// reads the master slice at once, so a vocabulary first prepared here gets
// it beside the trie.
SharedDynamicMaskVocab prepared_llg_dynamic_vocab(const vocab::Vocab& vocab);
// A fresh run-time instance of the vocabulary's prepared vocabulary with
// its slice tables.
DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const vocab::Vocab& vocab);
// A fresh run-time instance of the vocabulary's plain prepared vocabulary
// (no slice tables): the mask vocabulary of a composed constraint, whose
// walks never take a slice.
DynamicMaskVocab runtime_dynamic_vocab_for_recursive_provider(const vocab::Vocab& vocab);

// The two small cells, filled on first use.
base::U8Set llg_safe_slice_token_bytes_for_artifacts(const OrderedVocabTrieArtifacts& artifacts);
std::uint16_t llg_master_max_safe_chars_for_artifacts(const OrderedVocabTrieArtifacts& artifacts);

}  // namespace quenlor::runtime::artifact
