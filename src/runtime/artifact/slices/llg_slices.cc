// The compatibility-mode slice tables of `DynamicMaskVocab`: installing
// slices, the master slice's residual op counts, and inheriting the tables
// from another record.
#include <algorithm>
#include <limits>
#include <utility>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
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

namespace {

// The record of one built slice, its markers and subtree lists made against
// `canonical`.
std::shared_ptr<const DynamicMaskSliceTrie> slice_record(DynamicMaskSliceInput input,
                                                         const CanonicalOriginalTokens& canonical) {
  auto slice = std::make_shared<DynamicMaskSliceTrie>();
  const Table<std::uint64_t> node_markers = build_node_token_markers(*input.trie, canonical);
  slice->full_walk_token_markers = build_full_walk_token_markers(*input.trie, node_markers);
  SubtreeOriginalTokens subtree = flatten_subtree_original_tokens(*input.trie, canonical);
  slice->dead_subtree_skips = build_dead_subtree_skips(*input.trie, subtree.offsets);
  slice->subtree_original_token_offsets = std::move(subtree.offsets);
  slice->subtree_original_tokens = std::move(subtree.originals);
  slice->cache_id = input.cache_id;
  slice->dfa = std::move(input.dfa);
  slice->trie = std::move(input.trie);
  slice->slice_original_token_words = std::move(input.slice_original_token_words);
  slice->slice_token_bytes = input.slice_token_bytes;
  slice->slice_max_token_byte_len = input.slice_max_token_byte_len;
  return slice;
}

// Pairs (ordinary ops, residual ops) per safe radius 0..L of the master
// slice; empty without one.
Table<std::uint32_t> master_residual_ops_of(const DynamicMaskSliceTrie* master) {
  if (master == nullptr) return Table<std::uint32_t>();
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
  return Table<std::uint32_t>(std::move(ops));
}

const DynamicMaskSliceTrie* first_with_id(const DynamicMaskSliceList& list, std::uint32_t cache_id) {
  for (const std::shared_ptr<const DynamicMaskSliceTrie>& slice : list) {
    if (slice->cache_id == cache_id) return slice.get();
  }
  return nullptr;
}

}  // namespace

DynamicMaskSliceSet::DynamicMaskSliceSet(DynamicMaskSliceList eager, Table<std::uint32_t> master_residual_ops)
    : eager_(std::move(eager)) {
  (void)full_.get_or_init([&] { return Full{eager_, std::move(master_residual_ops)}; });
}

DynamicMaskSliceSet::DynamicMaskSliceSet(DynamicMaskSliceList eager, std::size_t at, DynamicMaskSliceInput deferred,
                                         BuildDeferred build)
    : eager_(std::move(eager)), at_(at), deferred_id_(deferred.cache_id) {
  QUENLOR_INVARIANT(at_ <= eager_.size(), "deferred slice placed past the slice list");
  pending_.store(new Pending{std::move(deferred), std::move(build)}, std::memory_order_release);
}

DynamicMaskSliceSet::~DynamicMaskSliceSet() { delete pending_.load(std::memory_order_acquire); }

const DynamicMaskSliceSet::Full& DynamicMaskSliceSet::full() const {
  const Full& made = full_.get_or_init([&] {
    // The build reads a copy of the inputs, so that a failed build leaves
    // them for the next read.
    const Pending* pending = pending_.load(std::memory_order_acquire);
    QUENLOR_INVARIANT(pending != nullptr, "deferred slice inputs freed before their build was published");
    Deferred built = pending->build(pending->input);
    Full out;
    out.all = eager_;
    out.all.insert(out.all.begin() + static_cast<std::ptrdiff_t>(at_), std::move(built.slice));
    out.master_residual_ops = std::move(built.master_residual_ops);
    return out;
  });
  // Published: no maker reads the inputs again.
  if (pending_.load(std::memory_order_relaxed) != nullptr) {
    delete pending_.exchange(nullptr, std::memory_order_acq_rel);
  }
  return made;
}

const DynamicMaskSliceList& DynamicMaskSliceSet::all() const { return full().all; }

const Table<std::uint32_t>& DynamicMaskSliceSet::master_residual_ops() const { return full().master_residual_ops; }

const DynamicMaskSliceTrie* DynamicMaskSliceSet::find(std::uint32_t cache_id) const {
  if (deferred_id_ == cache_id) return first_with_id(all(), cache_id);
  return first_with_id(eager_, cache_id);
}

bool DynamicMaskSliceSet::has(std::uint32_t cache_id) const noexcept {
  return deferred_id_ == cache_id || first_with_id(eager_, cache_id) != nullptr;
}

std::span<const std::shared_ptr<const DynamicMaskSliceTrie>> DynamicMaskVocab::llg_slice_leftovers() const {
  if (!llg_slices_) return {};
  return llg_slices_->all();
}

const DynamicMaskSliceTrie* DynamicMaskVocab::llg_slice(std::uint32_t cache_id) const {
  return llg_slices_ ? llg_slices_->find(cache_id) : nullptr;
}

bool DynamicMaskVocab::has_llg_slice(std::uint32_t cache_id) const noexcept {
  return llg_slices_ && llg_slices_->has(cache_id);
}

const Table<std::uint32_t>& DynamicMaskVocab::llg_master_residual_ops() const {
  static const Table<std::uint32_t> kNone;
  return llg_slices_ ? llg_slices_->master_residual_ops() : kNone;
}

void DynamicMaskVocab::set_llg_slice_leftovers(std::vector<DynamicMaskSliceInput> inputs) {
  DynamicMaskSliceList eager;
  eager.reserve(inputs.size());
  std::optional<std::size_t> at;
  std::optional<DynamicMaskSliceInput> deferred;
  for (DynamicMaskSliceInput& input : inputs) {
    if (input.deferred_trie) {
      QUENLOR_INVARIANT(!deferred, "at most one slice of a list is deferred");
      at = eager.size();
      deferred.emplace(std::move(input));
      continue;
    }
    eager.push_back(slice_record(std::move(input), canonical_));
  }
  const bool quotiented = grammar_quotiented_;
  if (!deferred) {
    const Table<std::uint32_t> ops =
        master_residual_ops_of(quotiented ? nullptr : first_with_id(eager, kMasterSliceCacheId));
    llg_slices_ = std::make_shared<const DynamicMaskSliceSet>(std::move(eager), ops);
    return;
  }
  // Only the master slice is deferred, and only one of its id is
  // installed: the counts then read the deferred slice.
  QUENLOR_INVARIANT(deferred->cache_id == kMasterSliceCacheId && first_with_id(eager, kMasterSliceCacheId) == nullptr,
                    "only a list's one master slice is deferred");
  auto build = [canonical = canonical_, quotiented](DynamicMaskSliceInput input) -> DynamicMaskSliceSet::Deferred {
    // Isolated: this runs under a once-flag, so a waiting thread must not
    // take an outer task that reads the same slice. Uncancelled: a trie
    // cut short by a cancelled caller would be kept for every later read.
    DynamicMaskSliceSet::Deferred out;
    fork_safe::isolate([&] {
      fork_safe::uncancelled([&] {
        const std::function<std::shared_ptr<const DynamicMaskTrie>()> make = std::move(input.deferred_trie);
        input.trie = make();
        out.slice = slice_record(std::move(input), canonical);
        out.master_residual_ops = master_residual_ops_of(quotiented ? nullptr : out.slice.get());
      });
    });
    return out;
  };
  llg_slices_ = std::make_shared<const DynamicMaskSliceSet>(std::move(eager), *at, std::move(*deferred), std::move(build));
}

void DynamicMaskVocab::set_llg_master_admitted_words(std::uint16_t max_safe_chars,
                                                     std::vector<std::vector<std::uint32_t>> rows) {
  llg_master_max_safe_chars_ = max_safe_chars;
  llg_master_admitted_words_ = Table<std::vector<std::uint32_t>>(std::move(rows));
}

void DynamicMaskVocab::inherit_llg_vocab_acceleration_without_master_from(const DynamicMaskVocab& other) {
  // Read from the slices built at install, so that a deferred master is
  // not built only to be left out.
  DynamicMaskSliceList list;
  if (other.llg_slices_) {
    for (const std::shared_ptr<const DynamicMaskSliceTrie>& slice : other.llg_slices_->eager()) {
      if (slice->cache_id != kMasterSliceCacheId) list.push_back(slice);
    }
  }
  llg_slices_ = std::make_shared<const DynamicMaskSliceSet>(std::move(list), Table<std::uint32_t>());
  llg_master_admitted_words_ = other.llg_master_admitted_words_;
  llg_master_max_safe_chars_ = other.llg_master_max_safe_chars_;
}

}  // namespace quenlor::runtime::artifact
