// What one state's dynamic masks keep from mask to mask. A mask splits each
// of the state's stack graphs into one part per disallowed-terminal
// accumulator (`partition_by_accumulator_at_most`), which walks every level
// of the graph. A commit past a count bound pushes a level over the stacks
// the last commit left, so the next mask's graphs share their lower levels
// with the last one's: the memos keep, for branch nodes of graphs at least
// kRememberedDepth deep, the node's distinct accumulators (`accs`) and the
// part of one accumulator under it (`parts`, tagged by the accumulator's
// index in `tagged`). A hit returns what the partition built from the same
// immutable node for the same accumulator; each entry holds its node, so
// its address is not reused while the entry stands.
//
// Bounds: kept by scan (one mask), at most kEntriesPerMask stored a mask and
// only nodes within kLevelsKept levels of their graph's top, so a state
// holds at most 2 x 16,384 entries in each memo and kTaggedAccs tagged
// accumulators; a graph that needs more tags drops them with the parts kept
// under them, and numbering starts afresh; `blocked` holds at most
// BlockedRecords::kWordsKept words; `root_masks` at most
// RootMasks::kWordsKept words between masks and 2 x RootMasks::kKeysMet keys
// met. Owned by one state, never shared with a
// clone, used by one mask at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quenlor/glr/gss/distinct_accumulators.h"
#include "quenlor/glr/parser/step.h"

namespace quenlor::runtime::dynamic_mask {

using AccumulatorParts = std::vector<std::pair<glr::LeveledGSS<glr::UnitAcc>, glr::DisallowAlternatives>>;

// The tokens each record met blocks (null: none), as the vocabulary's
// blocked-mask cache answered them, at most kWordsKept words (256 KiB) in
// all, an entry counted as one word more than its mask: past that they are
// dropped and asked again.
class BlockedRecords {
 public:
  using Mask = std::shared_ptr<const std::vector<std::uint32_t>>;
  static constexpr std::size_t kWordsKept = std::size_t{1} << 16;

  const Mask* find(const glr::TerminalsDisallowed& record) const {
    auto it = masks_.find(record);
    return it == masks_.end() ? nullptr : &it->second;
  }
  void keep(const glr::TerminalsDisallowed& record, Mask mask) {
    const std::size_t words = (mask ? mask->size() : 0) + 1;
    if (words_ + words > kWordsKept) {
      masks_.clear();
      words_ = 0;
    }
    words_ += words;
    masks_.emplace(record, std::move(mask));
  }

 private:
  absl::flat_hash_map<glr::TerminalsDisallowed, Mask> masks_;
  std::size_t words_ = 0;
};

// The mask of one unguarded root walked alone, kept from mask to mask for a
// stack graph that did not change: a long counted run keeps each start's
// graph while its lexeme grows, one root each, and so their masks. Keyed by
// the committed graph's top and the root's mask state (the root's mask is
// the walk of that graph's stacks from that state's configuration); each
// entry holds its graph, so its address is not reused while the entry
// stands. A mask is kept as its nonzero words with their indices: a root
// allows few tokens, and a large vocabulary's masks would fill the room
// after a few hundred roots. A mask keeps the entries it used or made and
// drops the others, at most kWordsKept words in all (an entry counted two
// words per nonzero word and one more); past that it keeps no more. During
// a mask the last one's entries stand beside them.
//
// Walking a root alone forgoes what the joint walk shares between roots
// (parser nodes and their admitted terminals), so only a root whose key the
// last mask met too is walked alone and kept; beside a guarded root, where
// the dispatch walks roots one by one anyway, every keepable root is. Roots
// whose lexeme state moves at every token (overlapping keywords) meet new
// keys at every mask and stay in the joint walk. The keys met are held with
// their graphs, at most kKeysMet per mask.
class RootMasks {
 public:
  static constexpr std::size_t kWordsKept = std::size_t{1} << 20;
  static constexpr std::size_t kKeysMet = std::size_t{1} << 16;

  // Starts a mask. A mask that raised before its end is ended here, so
  // masks that keep raising still hold at most twice kWordsKept.
  void begin_mask() {
    if (open_) end_mask();
    ++mask_;
    words_ = 0;
    open_ = true;
  }
  // A mask's nonzero words, each with its index.
  using Words = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

  // ORs the kept mask of `graph` in `mask_state` into `into`; false when
  // none is kept.
  bool take(const glr::ParserGss& graph, std::uint32_t mask_state, std::span<std::uint32_t> into) {
    auto it = entries_.find(Key(graph.top().get(), mask_state));
    if (it == entries_.end()) return false;
    Entry& entry = it->second;
    for (const auto& [j, word] : entry.words) {
      if (j < into.size()) into[j] |= word;
    }
    if (words_ + cost(entry.words) <= kWordsKept) {
      words_ += cost(entry.words);
      entry.used = mask_;
    }
    return true;
  }
  // Whether the last mask met a root of `graph` in `mask_state`; either way
  // this mask's meeting is noted for the next one.
  bool met_before(const glr::ParserGss& graph, std::uint32_t mask_state) {
    const Key key(graph.top().get(), mask_state);
    if (met_.size() < kKeysMet) met_.try_emplace(key, graph);
    return met_last_.contains(key);
  }
  void keep(const glr::ParserGss& graph, std::uint32_t mask_state, Words words) {
    if (words_ + cost(words) > kWordsKept) return;
    words_ += cost(words);
    entries_.insert_or_assign(Key(graph.top().get(), mask_state), Entry{graph, std::move(words), mask_});
  }
  // Drops the entries this mask neither used nor made.
  void end_mask() {
    absl::erase_if(entries_, [&](const auto& entry) { return entry.second.used != mask_; });
    met_last_ = std::move(met_);
    met_.clear();
    open_ = false;
  }
  // The words the entries hold, each counted as in the bound.
  std::size_t words_held() const {
    std::size_t words = 0;
    for (const auto& [key, entry] : entries_) words += cost(entry.words);
    return words;
  }

 private:
  static std::size_t cost(const Words& words) { return 2 * words.size() + 1; }

  struct Entry {
    glr::ParserGss graph;
    Words words;
    std::uint64_t used = 0;  // the last mask that used or made it
  };
  using Key = std::pair<const void*, std::uint32_t>;
  absl::flat_hash_map<Key, Entry> entries_;
  // Keys of keepable roots the last mask met and this one has met.
  absl::flat_hash_map<Key, glr::ParserGss> met_last_, met_;
  std::uint64_t mask_ = 0;
  std::size_t words_ = 0;  // used or made by this mask
  bool open_ = false;      // begun and not ended
};

struct PartitionMemos {
  // As the queue walk's memos: shallower graphs cost less to partition
  // than to remember.
  static constexpr std::uint32_t kRememberedDepth = 64;
  static constexpr std::size_t kEntriesPerMask = 16384;
  static constexpr std::uint32_t kLevelsKept = 1024;
  // Distinct accumulators kept under a node; a graph with more is split by
  // the tokens its accumulators block instead (see the entry).
  static constexpr std::size_t kKeptAccs = 8;
  using Accs = glr::KeptAccumulators<glr::DisallowAlternatives, kKeptAccs>;
  glr::UpperNodeMemo<glr::DisallowAlternatives, Accs> accs{kEntriesPerMask, kLevelsKept};
  glr::UpperNodeMemo<glr::DisallowAlternatives, glr::UpperPtr<glr::UnitAcc>> parts{kEntriesPerMask, kLevelsKept};
  // Never reordered: a tag stands for one accumulator while any part kept
  // under it does (both go together).
  static constexpr std::size_t kTaggedAccs = 64;
  static_assert(kKeptAccs <= kTaggedAccs, "a graph's accumulators fit the tags once restarted");
  std::vector<glr::DisallowAlternatives> tagged;
  // The blocked tokens of the records of graphs with more than kKeptAccs
  // accumulators (their parts follow blocked tokens, not accumulators).
  BlockedRecords blocked;
  // Those graphs' parts under branch nodes of graphs at least
  // kRememberedDepth deep, tagged by the index of the part's blocked words
  // in `blocked_tags` (empty words: nothing blocked). A node's accumulators
  // and what their records block never change, so a part kept for a node
  // and tag is the part of any later graph through that node. Never
  // reordered; at most kBlockedTags of them and BlockedRecords::kWordsKept
  // words in all, then dropped with the parts.
  static constexpr std::size_t kBlockedTags = 64;
  glr::UpperNodeMemo<glr::DisallowAlternatives, glr::UpperPtr<glr::UnitAcc>> blocked_parts{kEntriesPerMask,
                                                                                            kLevelsKept};
  std::vector<std::vector<std::uint32_t>> blocked_tags;

  // Masks of unguarded roots of graphs that did not change, for a state of
  // at least kManyStates tokenizer states (fewer walk their roots together).
  static constexpr std::size_t kManyStates = 8;
  RootMasks root_masks;

  void end_scan() {
    accs.end_scan();
    parts.end_scan();
    blocked_parts.end_scan();
  }
};

// `graph.partition_by_accumulator_at_most` without bounds, the same parts
// in the same order, through the memos; none when the graph is too shallow
// to keep or has more than kKeptAccs accumulators (the caller then
// partitions it itself). Defined with the dynamic mask entry, its one
// user.
std::optional<AccumulatorParts> remembered_partition(const glr::ParserGss& graph, PartitionMemos& memos);

}  // namespace quenlor::runtime::dynamic_mask
