// Constructors, run-time instances and queries of `DynamicMaskVocab`.
//
// Every constructor starts from the empty record and fills the vocabulary
// tables from a trie over canonical ids and an alias store; the derived lists
// come from the pure builders of token_aliases.h. The compatibility-mode
// master table is computed here because it fuses with the word-mask pass:
// each canonical id takes the class of the master-slice group it sits under
// (level in bits 0-14, flag in bit 15), and row 2L of the admitted words
// holds the originals of levels 1..L, row 2L+1 the same plus every flagged
// token.
#include "runtime/artifact/dynamic_mask_vocab.h"

#include <algorithm>
#include <string>
#include <utility>

#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/direct_regular_caches.h"
#include "runtime/artifact/direct_regular_support.h"

namespace quenlor::runtime::artifact {
namespace {

// The compatibility-mode master table, when the master slice classifies
// every canonical id exactly once.
struct MasterTable {
  CanonicalOriginalWordMasks word_masks;
  std::vector<std::vector<std::uint32_t>> admitted_words;
  std::uint16_t max_level = 0;
};

std::optional<MasterTable> build_master_table(const DynamicMaskTrie& master, const CanonicalOriginalTokens& canonical) {
  const std::size_t n = canonical.offsets.empty() ? 0 : canonical.offsets.size() - 1;
  constexpr std::uint32_t kUnassigned = 0xFFFFFFFF;  // above every u16 class
  std::vector<std::uint32_t> classes(n, kUnassigned);
  const DynamicMaskTrieNode& root = master.nodes[0];
  if (root.token_id) {
    if (*root.token_id >= n) return std::nullopt;
    classes[*root.token_id] = 0;
  }
  const std::span<const DynamicMaskTrieEdge> root_edges = master.children(0);
  for (std::size_t i = 0; i < root_edges.size(); ++i) {
    if (i >= master.root_layout_classes.size()) return std::nullopt;
    const std::uint16_t edge_class = master.root_layout_classes[i];
    const DynamicMaskTrieNode& child = master.nodes[root_edges[i].child];
    for (std::uint32_t k = child.subtree_token_start; k < child.subtree_token_end; ++k) {
      const std::uint32_t c = master.subtree_tokens[k];
      if (c >= n) return std::nullopt;
      if (classes[c] != kUnassigned && classes[c] != edge_class) return std::nullopt;
      classes[c] = edge_class;
    }
  }
  std::uint16_t max_level = 0;
  for (std::uint32_t value : classes) {
    if (value == kUnassigned) return std::nullopt;
    max_level = std::max<std::uint16_t>(max_level, value & 0x7FFF);
  }

  const std::span<const std::uint32_t> originals = canonical.originals.span();
  const std::size_t words =
      originals.empty() ? 0 : std::size_t{*std::max_element(originals.begin(), originals.end())} / 32 + 1;
  std::vector<std::vector<std::uint32_t>> level_sets(std::size_t{max_level} + 1, std::vector<std::uint32_t>(words, 0));
  std::vector<std::uint32_t> flag_set(words, 0);
  for (std::size_t c = 0; c < n; ++c) {
    QUENLOR_INVARIANT(canonical.offsets[c] <= canonical.offsets[c + 1] && canonical.offsets[c + 1] <= originals.size(),
                      "canonical offsets of token " + std::to_string(c) + " run past the originals");
    const std::uint32_t level = classes[c] & 0x7FFF;
    const bool flagged = (classes[c] & 0x8000) != 0;
    for (std::uint32_t k = canonical.offsets[c]; k < canonical.offsets[c + 1]; ++k) {
      const std::uint32_t id = originals[k];
      const std::uint32_t bit = std::uint32_t{1} << (id % 32);
      if (level != 0) level_sets[level][id / 32] |= bit;
      if (flagged) flag_set[id / 32] |= bit;
    }
  }

  MasterTable table;
  table.word_masks = build_canonical_original_word_masks(canonical);
  table.max_level = max_level;
  std::vector<std::uint32_t> running(words, 0);
  table.admitted_words.reserve(2 * (std::size_t{max_level} + 1));
  for (std::size_t level = 0; level <= max_level; ++level) {
    if (level > 0) {
      for (std::size_t w = 0; w < words; ++w) running[w] |= level_sets[level][w];
    }
    table.admitted_words.push_back(running);
    std::vector<std::uint32_t> with_flagged = running;
    for (std::size_t w = 0; w < words; ++w) with_flagged[w] |= flag_set[w];
    table.admitted_words.push_back(std::move(with_flagged));
  }
  return table;
}

bool is_identity(std::span<const std::uint32_t> values) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (values[k] != k) return false;
  }
  return true;
}

}  // namespace

DynamicMaskVocab::DynamicMaskVocab()
    : trie_(std::make_shared<const DynamicMaskTrie>()),
      canonical_{Table<std::uint32_t>(std::vector<std::uint32_t>{0}), Table<std::uint32_t>()},
      word_masks_{Table<std::uint32_t>(std::vector<std::uint32_t>{0}), Table<WordBits>()},
      node_token_markers_(std::vector<std::uint64_t>{0}),
      subtree_{Table<std::uint32_t>(std::vector<std::uint32_t>{0}), Table<std::uint32_t>()},
      direct_regular_caches_(std::make_shared<DirectRegularRuntimeCaches>()),
      lazy_union_cache_(dynamic_mask::full_walk_dense::new_shared_lazy_union_cache()),
      dense_subset16_cache_(dynamic_mask::full_walk_dense::new_shared_dense_subset16_cache()),
      lexeme_memo_(dynamic_mask::full_walk_dense::new_shared_lexeme_memo()) {}

DynamicMaskVocab DynamicMaskVocab::fresh_runtime_instance() const {
  // An instance marked initialized over tables that were never built would
  // answer every mask with no tokens.
  QUENLOR_INVARIANT(!pending_source_, "fresh run-time instance of a vocabulary whose tables are still pending");
  DynamicMaskVocab fresh;
  fresh.trie_ = trie_;
  fresh.token_aliases_ = token_aliases_;
  fresh.canonical_ = canonical_;
  fresh.word_masks_ = word_masks_;
  fresh.node_token_markers_ = node_token_markers_;
  fresh.full_walk_token_markers_ = full_walk_token_markers_;
  fresh.subtree_ = subtree_;
  fresh.dead_subtree_skips_ = dead_subtree_skips_;
  fresh.all_original_token_words_ = all_original_token_words_;
  fresh.llg_master_admitted_words_ = llg_master_admitted_words_;
  fresh.llg_slices_ = llg_slices_;
  fresh.llg_master_max_safe_chars_ = llg_master_max_safe_chars_;
  fresh.grammar_quotiented_ = grammar_quotiented_;
  fresh.source_vocab_digest_ = source_vocab_digest_;
  fresh.initialized_ = true;
  return fresh;
}

DynamicMaskVocab DynamicMaskVocab::from_alias_store_with_master_trie(std::shared_ptr<const DynamicMaskTrie> trie,
                                                                     DynamicMaskAliasStore store,
                                                                     const DynamicMaskTrie* master_slice_trie) {
  QUENLOR_INVARIANT(trie != nullptr && !trie->nodes.empty(), "dynamic mask vocabulary needs a trie with a root");
  DynamicMaskVocab vocab;
  vocab.canonical_ = flatten_canonical_original_tokens(store);
  std::optional<MasterTable> master;
  if (master_slice_trie != nullptr && !master_slice_trie->nodes.empty()) {
    master = build_master_table(*master_slice_trie, vocab.canonical_);
  }
  if (master) {
    vocab.word_masks_ = std::move(master->word_masks);
    vocab.llg_master_admitted_words_ = Table<std::vector<std::uint32_t>>(std::move(master->admitted_words));
    vocab.llg_master_max_safe_chars_ = master->max_level;
  } else {
    vocab.word_masks_ = build_canonical_original_word_masks(vocab.canonical_);
  }
  vocab.node_token_markers_ = build_node_token_markers(*trie, vocab.canonical_);
  vocab.full_walk_token_markers_ = build_full_walk_token_markers(*trie, vocab.node_token_markers_);
  vocab.subtree_ = flatten_subtree_original_tokens(*trie, vocab.canonical_);
  vocab.dead_subtree_skips_ = build_dead_subtree_skips(*trie, vocab.subtree_.offsets);
  vocab.all_original_token_words_ = build_all_original_token_words(vocab.subtree_.originals.span());
  vocab.trie_ = std::move(trie);
  vocab.token_aliases_ = std::move(store);
  vocab.initialized_ = true;
  return vocab;
}

DynamicMaskVocab DynamicMaskVocab::from_ordered_alias_parts(
    std::shared_ptr<const DynamicMaskTrie> trie, DynamicMaskAliasStore store, Table<std::uint32_t> offsets,
    Table<std::uint32_t> originals, std::optional<Table<std::uint32_t>> all_original_token_words) {
  QUENLOR_INVARIANT(trie != nullptr && !trie->nodes.empty(), "dynamic mask vocabulary needs a trie with a root");
  DynamicMaskVocab vocab;
  vocab.canonical_ = {std::move(offsets), std::move(originals)};
  const CanonicalOriginalTokens& canonical = vocab.canonical_;

  const auto word_masks = [&] { vocab.word_masks_ = build_canonical_original_word_masks_sorted(canonical); };
  const auto markers = [&] {
    vocab.node_token_markers_ = build_node_token_markers(*trie, canonical);
    vocab.full_walk_token_markers_ = build_full_walk_token_markers(*trie, vocab.node_token_markers_);
  };
  const auto subtree = [&] {
    // Canonical ids in trie preorder: the canonical lists are the subtree
    // lists, shared rather than copied.
    const std::size_t n = canonical.offsets.empty() ? 0 : canonical.offsets.size() - 1;
    if (trie->subtree_tokens.size() == n && is_identity(trie->subtree_tokens.span())) {
      vocab.subtree_ = {canonical.offsets, canonical.originals};
    } else {
      vocab.subtree_ = flatten_subtree_original_tokens(*trie, canonical);
    }
    vocab.dead_subtree_skips_ = build_dead_subtree_skips(*trie, vocab.subtree_.offsets);
  };
  const auto all_words = [&] {
    vocab.all_original_token_words_ = all_original_token_words
                                           ? std::move(*all_original_token_words)
                                           : build_all_original_token_words(canonical.originals.span());
  };
  if (canonical.originals.size() >= 4096 && fork_safe::max_concurrency() > 1) {
    // Uncancelled: a skipped part would leave its tables empty.
    fork_safe::uncancelled([&] {
      fork_safe::parallel_invoke([&] { fork_safe::parallel_invoke(word_masks, markers); },
                                 [&] { fork_safe::parallel_invoke(subtree, all_words); });
    });
  } else {
    word_masks();
    markers();
    subtree();
    all_words();
  }
  vocab.trie_ = std::move(trie);
  vocab.token_aliases_ = std::move(store);
  vocab.initialized_ = true;
  return vocab;
}

DynamicMaskVocab DynamicMaskVocab::from_materialized_flat_ordered(std::shared_ptr<const DynamicMaskTrie> trie,
                                                                  Table<std::uint32_t> offsets,
                                                                  Table<std::uint32_t> originals) {
  QUENLOR_INVARIANT(!offsets.empty(), "canonical offsets are empty");
  QUENLOR_INVARIANT(offsets.front() == 0, "canonical offsets do not start at 0");
  QUENLOR_INVARIANT(offsets.back() == originals.size(), "canonical offsets do not end at the originals' length");
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    QUENLOR_INVARIANT(offsets[i - 1] <= offsets[i], "canonical offsets decrease at entry " + std::to_string(i));
  }
  DynamicMaskAliasStore store(DynamicMaskAliasStore::Flat{offsets, originals});
  return from_ordered_alias_parts(std::move(trie), std::move(store), std::move(offsets), std::move(originals),
                                  std::nullopt);
}

DynamicMaskVocab DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
    std::shared_ptr<const DynamicMaskTrie> trie, std::shared_ptr<const AliasLists> lists,
    std::optional<Table<std::uint32_t>> all_original_token_words) {
  DynamicMaskAliasStore store(DynamicMaskAliasStore::Ordered{std::move(lists)});
  CanonicalOriginalTokens canonical = flatten_canonical_original_tokens(store);
  return from_ordered_alias_parts(std::move(trie), std::move(store), std::move(canonical.offsets),
                                  std::move(canonical.originals), std::move(all_original_token_words));
}

DynamicMaskVocab DynamicMaskVocab::from_materialized_ordered_for_transfer(std::shared_ptr<const DynamicMaskTrie> trie,
                                                                          std::shared_ptr<const AliasLists> lists) {
  DynamicMaskVocab vocab;
  vocab.trie_ = std::move(trie);
  vocab.token_aliases_ = DynamicMaskAliasStore(DynamicMaskAliasStore::Ordered{std::move(lists)});
  vocab.initialized_ = true;
  return vocab;
}

DynamicMaskVocab DynamicMaskVocab::from_pending_source(DynamicMaskVocabSource source) {
  QUENLOR_INVARIANT(source.trie != nullptr && source.token_aliases != nullptr,
                    "dynamic mask vocabulary source needs a prefix tree and alias lists");
  DynamicMaskVocab vocab;
  vocab.pending_source_ = std::move(source);
  return vocab;
}

bool DynamicMaskVocab::materialize_pending_source() {
  if (!pending_source_) return false;
  const DynamicMaskVocabSource& source = *pending_source_;
  // Everything is built aside and installed at the end, so a failure leaves
  // the record (and its pending source) as it was.
  auto trie = std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_vocab_prefix_tree(*source.trie));
  DynamicMaskAliasStore store(DynamicMaskAliasStore::Ordered{source.token_aliases});
  CanonicalOriginalTokens canonical = flatten_canonical_original_tokens(store);
  CanonicalOriginalWordMasks word_masks = build_canonical_original_word_masks(canonical);
  Table<std::uint64_t> node_markers = build_node_token_markers(*trie, canonical);
  Table<std::uint64_t> full_walk_markers = build_full_walk_token_markers(*trie, node_markers);
  SubtreeOriginalTokens subtree = flatten_subtree_original_tokens(*trie, canonical);
  Table<DeadSubtreeSkip> skips = build_dead_subtree_skips(*trie, subtree.offsets);
  Table<std::uint32_t> all_words = build_all_original_token_words(subtree.originals.span());

  pending_source_.reset();
  trie_ = std::move(trie);
  token_aliases_ = std::move(store);
  canonical_ = std::move(canonical);
  word_masks_ = std::move(word_masks);
  node_token_markers_ = std::move(node_markers);
  full_walk_token_markers_ = std::move(full_walk_markers);
  subtree_ = std::move(subtree);
  dead_subtree_skips_ = std::move(skips);
  all_original_token_words_ = std::move(all_words);
  initialized_ = true;
  return true;
}

std::span<const std::uint32_t> DynamicMaskVocab::subtree_original_tokens(std::uint32_t node) const {
  QUENLOR_INVARIANT(node < trie_->nodes.size(), "trie node " + std::to_string(node) + " out of range of " +
                                                    std::to_string(trie_->nodes.size()) + " nodes");
  const DynamicMaskTrieNode& n = trie_->nodes[node];
  QUENLOR_INVARIANT(n.subtree_token_end < subtree_.offsets.size() && n.subtree_token_start <= n.subtree_token_end,
                    "subtree token range of trie node " + std::to_string(node) + " out of range");
  const std::uint32_t start = subtree_.offsets[n.subtree_token_start];
  const std::uint32_t end = subtree_.offsets[n.subtree_token_end];
  QUENLOR_INVARIANT(start <= end && end <= subtree_.originals.size(),
                    "subtree offsets of trie node " + std::to_string(node) + " run past the originals");
  return subtree_.originals.span().subspan(start, end - start);
}

void DynamicMaskVocab::or_token_marker(std::span<std::uint32_t> mask, std::uint64_t marker) const {
  if (marker == 0) return;
  const auto set = [&mask](std::uint64_t word, std::uint32_t bits) {
    QUENLOR_INVARIANT(word < mask.size(), "token marker word " + std::to_string(word) + " outside a mask of " +
                                              std::to_string(mask.size()) + " words");
    mask[word] |= bits;
  };
  if ((marker & kMarkerPairsFlag) == 0) {
    set(marker >> 32, static_cast<std::uint32_t>(marker));
    return;
  }
  const std::uint64_t c = (marker & 0xFFFFFFFF) - 1;
  QUENLOR_INVARIANT(c + 1 < word_masks_.offsets.size(),
                    "token marker names canonical token " + std::to_string(c) + " without word masks");
  const std::uint32_t start = word_masks_.offsets[c];
  const std::uint32_t end = word_masks_.offsets[c + 1];
  QUENLOR_INVARIANT(start <= end && end <= word_masks_.pairs.size(), "canonical word mask offsets out of range");
  for (std::uint32_t k = start; k < end; ++k) set(word_masks_.pairs[k].word, word_masks_.pairs[k].bits);
}

std::uint32_t DynamicMaskVocab::mask_projection_state(std::uint32_t state) const {
  if (virtual_residual_projections_) {
    return lexer::residual_mask_projection_state(*virtual_residual_projections_, state);
  }
  if (virtual_repeat_projections_) return lexer::repeat_mask_projection_state(*virtual_repeat_projections_, state);
  return state < full_to_mask_state_.size() ? full_to_mask_state_[state] : state;
}

std::uint32_t DynamicMaskVocab::mask_runtime_state(std::uint32_t state) const {
  const std::uint32_t projected = mask_projection_state(state);
  return projected < mask_projection_to_determinized_.size() ? mask_projection_to_determinized_[projected] : projected;
}

std::optional<std::uint32_t> DynamicMaskVocab::find_mask_runtime_state(std::uint32_t state) const {
  std::optional<std::uint32_t> projected;
  if (virtual_residual_projections_) {
    projected = lexer::find_residual_mask_projection_state(*virtual_residual_projections_, state);
  } else if (virtual_repeat_projections_) {
    projected = lexer::find_repeat_mask_projection_state(*virtual_repeat_projections_, state);
  } else {
    projected = mask_projection_state(state);
  }
  if (!projected) return std::nullopt;
  return *projected < mask_projection_to_determinized_.size() ? mask_projection_to_determinized_[*projected]
                                                              : *projected;
}

std::size_t DynamicMaskVocab::table_bytes() const {
  std::size_t admitted = 0;
  for (const std::vector<std::uint32_t>& row : llg_master_admitted_words_) admitted += row.size() * 4;
  const bool subtree_shared = subtree_.offsets.shares_storage_with(canonical_.offsets) &&
                              subtree_.originals.shares_storage_with(canonical_.originals);
  const std::size_t subtree_bytes = subtree_shared ? 0 : subtree_.offsets.byte_size() + subtree_.originals.byte_size();
  return trie_->table_bytes() + canonical_.offsets.byte_size() + canonical_.originals.byte_size() +
         word_masks_.offsets.byte_size() + word_masks_.pairs.byte_size() + node_token_markers_.byte_size() +
         full_walk_token_markers_.byte_size() + subtree_bytes + dead_subtree_skips_.byte_size() +
         all_original_token_words_.byte_size() + admitted +
         (llg_slices_ && llg_slices_->built() ? llg_slices_->master_residual_ops().byte_size() : 0) +
         prepared_master_provers_.byte_size() +
         full_to_mask_state_.byte_size() + mask_projection_to_determinized_.byte_size() + mask_tokenizer_bytes();
}

DynamicMaskVocab::DynamicMaskVocab(const DynamicMaskVocab&) = default;
DynamicMaskVocab::DynamicMaskVocab(DynamicMaskVocab&&) noexcept = default;
DynamicMaskVocab& DynamicMaskVocab::operator=(const DynamicMaskVocab&) = default;
DynamicMaskVocab& DynamicMaskVocab::operator=(DynamicMaskVocab&&) noexcept = default;
DynamicMaskVocab::~DynamicMaskVocab() = default;

}  // namespace quenlor::runtime::artifact
