// Vocabulary slices of the compatibility mode: a slice DFA, a partitioned
// trie over the slice's canonical tokens and the slice-level token lists.
//
// A slice record is immutable once installed, apart from its first-byte set,
// which is computed on first use; records are shared between vocabulary
// copies and read from any thread.
#pragma once

#include <cstdint>
#include <memory>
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

}  // namespace quenlor::runtime::artifact
