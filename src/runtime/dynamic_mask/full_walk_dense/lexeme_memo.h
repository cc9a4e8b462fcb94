// Within-lexeme memo of the dense walk: what a single unguarded root
// decides before any lexeme ends, kept per (tokenizer states, terminals its
// parser node admits, ignore terminal).
//
// Along a token whose bytes never reach a cell that matches a terminal, the
// walk holds one branch, the root's lexer with the root's parser node, and
// decides the token by whether that lexer can still produce a terminal the
// node admits: the answer depends on the key alone, not on the stacks under
// the node. A walk that meets a key for the second time records, in one
// lexer-only pass over the trie's op stream, the maximal edges whose whole
// subtrees never meet a matching cell (`starts`, ascending first ops), their
// tokens (`pure`, mask words) and those the walk just allowed (`allowed`).
// Later walks with the key jump over those subtrees and take their bits
// from the entry: the same mask, walking only the tokens that reach a
// lexeme end. Dead subtrees are left to the walk, which prunes them at once;
// a key whose subtrees hold under a quarter of the ops keeps an empty entry
// (the walk stays as it was, and the pass is not made again).
//
// Bounds: the entries hold at most `max_words` u32 words (the request's
// QUENLOR_DYNAMIC_LEXEME_MEMO_MAX_WORDS), an entry counted as its three
// lists and one word more; a store past that empties the memo first, and
// an entry larger than the bound is kept empty (its key walks whole). At
// most kKeysMet keys of at most kKeyWordsMet words in all (and as many slow
// tokenizer-state sets) are remembered before their set is emptied: a key is
// as wide as the node's admitted terminals, so a count alone bounds nothing.
// The
// memo belongs to one constraint's run-time vocabulary and goes with it.
// Entries are immutable once stored; callers keep them after unlocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "quenlor/fork_safe/mutex.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"
#include "runtime/dynamic_mask/hot_lane_steps.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

struct LexemeMemoEntry {
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> pure;
  std::vector<std::uint32_t> allowed;
  std::uint64_t words() const { return starts.size() + pure.size() + allowed.size() + 1; }
};

class SharedLexemeMemo {
 public:
  static constexpr std::size_t kKeysMet = std::size_t{1} << 14;
  static constexpr std::size_t kKeyWordsMet = std::size_t{1} << 18;
  using Key = std::vector<std::uint32_t>;
  using Entry = std::shared_ptr<const LexemeMemoEntry>;

  Entry find(const Key& key) const;
  // Whether a walk from these tokenizer states (a key's first part) was
  // once slow; marks them.
  bool slow_states(const Key& states) const;
  void mark_slow_states(const Key& states);
  // Whether `key` was met before; either way it counts as met now.
  bool meet(const Key& key);
  void store(Key key, LexemeMemoEntry entry, std::uint64_t max_words);
  std::uint64_t words() const;

 private:
  mutable fork_safe::Mutex mutex_;
  absl::flat_hash_map<Key, Entry> entries_;
  absl::flat_hash_set<Key> met_;
  absl::flat_hash_set<Key> slow_;
  std::uint64_t words_ = 0;
  std::size_t met_words_ = 0;
  std::size_t slow_words_ = 0;
};

// The entry of a root whose walk wrote `mask` over `trie` (the vocabulary's
// own) from table state `root`; empty `starts` when no subtree qualifies.
// One pass over the op stream, stepping `table` alone, with no recursion.
template <typename Table>
LexemeMemoEntry lexeme_memo_entry(const artifact::DynamicMaskVocab& vocab, const artifact::DynamicMaskTrie& trie,
                                  Table& table, std::uint32_t root, std::span<const std::uint32_t> mask) {
  struct Open {
    std::uint32_t op;
    std::uint16_t depth;
    bool impure;
    bool dead;
    std::size_t recorded;  // `starts` when the edge opened: its subtree's records follow
  };
  LexemeMemoEntry entry;
  const auto& ops = trie.full_walk_ops;
  const bool root_has_token = !trie.nodes.empty() && trie.nodes[0].token_id.has_value();
  std::vector<std::uint32_t> code(std::size_t{trie.full_walk_max_parent_depth} + 2, 0);
  code[0] = root;
  std::vector<Open> open;
  // A closed edge without a matching cell below it stands for its
  // subtree's records; a dead one is left to the walk.
  const auto close_to = [&](std::uint16_t depth) {
    while (!open.empty() && open.back().depth >= depth) {
      const Open e = open.back();
      open.pop_back();
      if (e.impure) continue;
      entry.starts.resize(e.recorded);
      if (!e.dead) entry.starts.push_back(e.op);
    }
  };
  std::uint32_t cur = root;
  for (std::size_t k = 0; k < ops.size();) {
    const artifact::DynamicMaskTrieFullWalkOp op = ops[k];
    const std::uint16_t d = op.parent_depth();
    if (op.first_of_edge()) {
      close_to(d);
      open.push_back({static_cast<std::uint32_t>(k), d, false, false, entry.starts.size()});
      cur = code[d];
    }
    if (op.consumes_byte()) {
      const std::uint32_t c = table.cell(cur, op.byte());
      if (c == kNoCell || cell_accepting(c)) {
        if (c != kNoCell) {
          for (auto it = open.rbegin(); it != open.rend() && !it->impure; ++it) it->impure = true;
        } else {
          open.back().dead = true;
        }
        k = trie_edge_subtree(trie, k, root_has_token).op_end;
        continue;
      }
      cur = cell_target(c);
    }
    if (op.last_of_edge()) code[std::size_t{d} + 1] = cur;
    ++k;
  }
  close_to(0);
  // A walk jumping over less than a quarter of the ops would lose more by
  // leaving the hot lane than it saves: kept empty.
  std::uint64_t saved = 0;
  for (const std::uint32_t k : entry.starts) saved += trie_edge_subtree(trie, k, root_has_token).op_end - k;
  if (4 * saved < ops.size()) entry.starts.clear();
  if (entry.starts.empty()) return entry;
  entry.pure.assign(mask.size(), 0);
  for (const std::uint32_t k : entry.starts) {
    const std::uint32_t child = trie.walk_edges[trie.full_walk_op_edges[k]].child;
    for (const std::uint32_t id : vocab.subtree_original_tokens(child)) {
      if (id / 32 < entry.pure.size()) entry.pure[id / 32] |= std::uint32_t{1} << (id % 32);
    }
  }
  entry.allowed.resize(mask.size());
  for (std::size_t j = 0; j < mask.size(); ++j) entry.allowed[j] = mask[j] & entry.pure[j];
  return entry;
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
