// Vocabulary slices of the compatibility mode: a slice DFA, a partitioned
// trie over the slice's canonical tokens and the slice-level token lists.
//
// A slice record is immutable once installed, apart from its first-byte set,
// which is computed on first use; records are shared between vocabulary
// copies and read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quenlor/base/u8set.h"
#include "quenlor/lexer/vocab_partition.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/token_aliases.h"
#include "runtime/once_cell.h"
#include "runtime/storage.h"

namespace quenlor::runtime::artifact {

// What a slice builder hands to `DynamicMaskVocab::set_llg_slice_leftovers`.
struct DynamicMaskSliceInput {
  std::uint32_t cache_id = 0;
  std::shared_ptr<const lexer::VocabPartitionDfa> dfa;
  std::shared_ptr<const DynamicMaskTrie> trie;  // over canonical ids
  Table<std::uint32_t> slice_original_token_words;
  base::U8Set slice_token_bytes;
  std::uint32_t slice_max_token_byte_len = 0;
  // Instead of `trie`: what builds it, on the slice's first read (one slice
  // of a list at most).
  std::function<std::shared_ptr<const DynamicMaskTrie>()> deferred_trie;
};

struct DynamicMaskSliceTrie {
  std::uint32_t cache_id = 0;
  std::shared_ptr<const lexer::VocabPartitionDfa> dfa;
  std::shared_ptr<const DynamicMaskTrie> trie;
  Table<std::uint64_t> full_walk_token_markers;
  Table<std::uint32_t> subtree_original_token_offsets;
  Table<std::uint32_t> subtree_original_tokens;
  // Per walk edge of `trie`, its dead-subtree skip over the lists above.
  Table<DeadSubtreeSkip> dead_subtree_skips;
  Table<std::uint32_t> slice_original_token_words;
  base::U8Set slice_token_bytes;
  std::uint32_t slice_max_token_byte_len = 0;

  // The bytes that can begin a string of the slice language: those whose
  // start transition reaches a state from which acceptance is reachable.
  const base::U8Set& first_bytes() const;

 private:
  CopyableOnceCell<base::U8Set> first_bytes_;
};

using DynamicMaskSliceList = std::vector<std::shared_ptr<const DynamicMaskSliceTrie>>;

// The installed slices of a vocabulary record, shared by its copies. One
// slice may be deferred: its trie, its lists and the master residual op
// counts are then built on the first read that needs them, once for all
// copies. A build that throws leaves nothing, and the next read builds
// again; what the build reads is dropped once it is done, and the whole set
// with the last record holding it.
class DynamicMaskSliceSet {
 public:
  // What the deferred build gives: the slice, and the master residual op
  // counts of the whole list.
  struct Deferred {
    std::shared_ptr<const DynamicMaskSliceTrie> slice;
    Table<std::uint32_t> master_residual_ops;
  };
  using BuildDeferred = std::function<Deferred(DynamicMaskSliceInput)>;

  // Every slice already built: `eager` in install order.
  DynamicMaskSliceSet(DynamicMaskSliceList eager, Table<std::uint32_t> master_residual_ops);
  // `deferred` sits at position `at` of the install order, among `eager`.
  DynamicMaskSliceSet(DynamicMaskSliceList eager, std::size_t at, DynamicMaskSliceInput deferred, BuildDeferred build);
  ~DynamicMaskSliceSet();
  DynamicMaskSliceSet(const DynamicMaskSliceSet&) = delete;
  DynamicMaskSliceSet& operator=(const DynamicMaskSliceSet&) = delete;

  // Every slice in install order; builds the deferred one.
  const DynamicMaskSliceList& all() const;
  // The first slice with this id, building the deferred slice only when it
  // is the one asked for; null when none has it.
  const DynamicMaskSliceTrie* find(std::uint32_t cache_id) const;
  // The slices built at install, deferred one left out, in install order.
  const DynamicMaskSliceList& eager() const noexcept { return eager_; }
  const Table<std::uint32_t>& master_residual_ops() const;
  // Whether a slice of this id is installed, without building any.
  bool has(std::uint32_t cache_id) const noexcept;
  // Whether no slice is installed, without building any.
  bool empty() const noexcept { return eager_.empty() && !deferred_id_; }
  // Whether nothing is left to build.
  bool built() const noexcept { return !deferred_id_ || full_.is_filled(); }

 private:
  struct Full {
    DynamicMaskSliceList all;
    Table<std::uint32_t> master_residual_ops;
  };
  const Full& full() const;

  struct Pending {
    DynamicMaskSliceInput input;
    BuildDeferred build;
  };

  DynamicMaskSliceList eager_;
  std::size_t at_ = 0;
  std::optional<std::uint32_t> deferred_id_;
  // The build's inputs, owned; freed by the first read after the build is
  // published, by one exchange, so that a fork cut off mid-build leaves the
  // child whole inputs to build again, and one cut off mid-free only a leak.
  mutable std::atomic<Pending*> pending_{nullptr};
  fork_safe::OnceValue<Full> full_;
};

}  // namespace quenlor::runtime::artifact
