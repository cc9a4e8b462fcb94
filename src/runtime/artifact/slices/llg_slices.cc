// The compatibility-mode slice tables of `DynamicMaskVocab`: installing
// slices, the master slice's residual op counts, and inheriting the tables
// from another record.
#include <algorithm>
#include <limits>
#include <utility>

#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/slices/slice_trie.h"

namespace quenlor::runtime::artifact {

const base::U8Set& DynamicMaskSliceTrie::first_bytes() const {
  return first_bytes_.get_or_init([&] {
    base::U8Set out;
    if (!dfa || dfa->num_states() == 0) return out;
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t target = dfa->step(0, static_cast<std::uint8_t>(b));
      if (target < dfa->num_states() && dfa->can_reach_accepting[target]) out.insert(static_cast<std::uint8_t>(b));
    }
    return out;
  });
}

const DynamicMaskSliceTrie* DynamicMaskVocab::llg_slice(std::uint32_t cache_id) const noexcept {
  for (const std::shared_ptr<const DynamicMaskSliceTrie>& slice : llg_slice_leftovers()) {
    if (slice->cache_id == cache_id) return slice.get();
  }
  return nullptr;
}

void DynamicMaskVocab::set_llg_slice_leftovers(std::vector<DynamicMaskSliceInput> inputs) {
  auto list = std::make_shared<DynamicMaskSliceList>();
  list->reserve(inputs.size());
  for (DynamicMaskSliceInput& input : inputs) {
    auto slice = std::make_shared<DynamicMaskSliceTrie>();
    const Table<std::uint64_t> node_markers = build_node_token_markers(*input.trie, canonical_);
    slice->full_walk_token_markers = build_full_walk_token_markers(*input.trie, node_markers);
    SubtreeOriginalTokens subtree = flatten_subtree_original_tokens(*input.trie, canonical_);
    slice->dead_subtree_skips = build_dead_subtree_skips(*input.trie, subtree.offsets);
    slice->subtree_original_token_offsets = std::move(subtree.offsets);
    slice->subtree_original_tokens = std::move(subtree.originals);
    slice->cache_id = input.cache_id;
    slice->dfa = std::move(input.dfa);
    slice->trie = std::move(input.trie);
    slice->slice_original_token_words = std::move(input.slice_original_token_words);
    slice->slice_token_bytes = input.slice_token_bytes;
    slice->slice_max_token_byte_len = input.slice_max_token_byte_len;
    list->push_back(std::move(slice));
  }
  llg_slice_leftovers_ = std::move(list);
  rebuild_llg_master_residual_ops_from_master_trie();
}

void DynamicMaskVocab::set_llg_master_admitted_words(std::uint16_t max_safe_chars,
                                                     std::vector<std::vector<std::uint32_t>> rows) {
  llg_master_max_safe_chars_ = max_safe_chars;
  llg_master_admitted_words_ = Table<std::vector<std::uint32_t>>(std::move(rows));
}

void DynamicMaskVocab::rebuild_llg_master_residual_ops_from_master_trie() {
  const DynamicMaskSliceTrie* master = grammar_quotiented_ ? nullptr : llg_slice(kMasterSliceCacheId);
  if (master == nullptr) {
    llg_master_residual_ops_ = Table<std::uint32_t>();
    return;
  }
  const DynamicMaskTrie& trie = *master->trie;
  const std::size_t root_children = trie.nodes.empty() ? 0 : trie.nodes[0].child_len;
  const std::size_t paired = std::min(root_children, trie.root_layout_classes.size());
  std::uint16_t largest = 0;
  for (std::size_t k = 0; k < paired; ++k) largest = std::max<std::uint16_t>(largest, trie.root_layout_classes[k] & 0x7FFF);

  // Ops below each root edge, in walk order; none when the root edges and
  // the class entries do not pair up one to one.
  std::vector<std::uint64_t> group_ops;
  bool pairs_up = true;
  for (std::size_t i = 0; i < trie.walk_edges.size(); ++i) {
    const DynamicMaskTrieWalkEdge& edge = trie.walk_edges[i];
    if (edge.parent_depth != 0) continue;
    if (group_ops.size() >= trie.root_layout_classes.size() || edge.subtree_end >= trie.full_walk_edge_op_starts.size() ||
        i >= trie.full_walk_edge_op_starts.size()) {
      pairs_up = false;
      break;
    }
    const std::uint32_t from = trie.full_walk_edge_op_starts[i];
    const std::uint32_t to = trie.full_walk_edge_op_starts[edge.subtree_end];
    group_ops.push_back(to > from ? to - from : 0);
  }
  if (group_ops.size() != trie.root_layout_classes.size()) pairs_up = false;

  const auto saturating_add = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  };
  const auto clamp32 = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  std::vector<std::uint32_t> ops;
  ops.reserve(2 * (std::size_t{largest} + 1));
  for (std::uint32_t j = 0; j <= largest; ++j) {
    std::uint64_t ordinary = trie.full_walk_ops.size();
    std::uint64_t residual = trie.full_walk_ops.size();
    if (pairs_up) {
      ordinary = residual = 0;
      for (std::size_t k = 0; k < group_ops.size(); ++k) {
        const std::uint16_t entry = trie.root_layout_classes[k];
        const std::uint32_t cls = entry & 0x7FFF;
        const bool within = cls >= 1 && cls <= j;
        ordinary = saturating_add(ordinary, within ? 1 : group_ops[k]);
        residual = saturating_add(residual, within || (entry & 0x8000) != 0 ? 1 : group_ops[k]);
      }
    }
    ops.push_back(clamp32(ordinary));
    ops.push_back(clamp32(residual));
  }
  llg_master_residual_ops_ = Table<std::uint32_t>(std::move(ops));
}

void DynamicMaskVocab::inherit_llg_vocab_acceleration_without_master_from(const DynamicMaskVocab& other) {
  auto list = std::make_shared<DynamicMaskSliceList>();
  for (const std::shared_ptr<const DynamicMaskSliceTrie>& slice : other.llg_slice_leftovers()) {
    if (slice->cache_id != kMasterSliceCacheId) list->push_back(slice);
  }
  llg_slice_leftovers_ = std::move(list);
  llg_master_admitted_words_ = other.llg_master_admitted_words_;
  llg_master_residual_ops_ = Table<std::uint32_t>();
  llg_master_max_safe_chars_ = other.llg_master_max_safe_chars_;
}

}  // namespace quenlor::runtime::artifact
