// Where a sequence stands in its parse: for every tokenizer state the
// committed text can leave the lexer in, the graph of parser stacks alive
// there. The state, the commit code and both mask engines read it; it knows
// nothing of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/glr/parser/step.h"

namespace quenlor::runtime {

using ParserGss = glr::ParserGss;

// Merge of two stack graphs; an empty side gives the other side.
ParserGss merge_stack_graphs(const ParserGss& a, const ParserGss& b);
// `into = merge_stack_graphs(into, other)`, changing in place what only
// `into` holds (the commit's queues, which many graphs join one by one).
// With `across`, unions of pairs are looked up and kept there.
void merge_stack_graphs_into(ParserGss& into, const ParserGss& other,
                             glr::UpperUnionMemo<glr::DisallowAlternatives>* across = nullptr);

// Live parser stacks keyed by tokenizer state, sorted by state. Each state
// normally occurs once; code that appends directly restores that with
// `normalize_duplicate_keys`. Holds graph handles only.
class ParserStateMap {
 public:
  using Entry = std::pair<std::uint32_t, ParserGss>;
  using Entries = absl::InlinedVector<Entry, 64>;

  ParserStateMap() = default;
  ParserStateMap(const ParserStateMap&) = default;
  ParserStateMap& operator=(const ParserStateMap&) = default;
  // The moved-from map is empty (its seal, see `seal`, goes with the entries).
  ParserStateMap(ParserStateMap&& other) noexcept
      : entries_(std::move(other.entries_)), unordered_(other.unordered_), seal_(std::exchange(other.seal_, 0)) {
    other.entries_.clear();
    other.unordered_ = false;
  }
  ParserStateMap& operator=(ParserStateMap&& other) noexcept {
    if (this != &other) {
      entries_ = std::move(other.entries_);
      unordered_ = std::exchange(other.unordered_, false);
      seal_ = std::exchange(other.seal_, 0);
      other.entries_.clear();
    }
    return *this;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    unordered_ = false;
    seal_ = 0;
  }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }
  const Entries& entries() const { return entries_; }
  // Takes every entry out; the map is left empty.
  Entries take_entries();
  // Appends without keeping order or uniqueness; see the class comment.
  void push_back_unordered(std::uint32_t state, ParserGss stacks) {
    unordered_ = unordered_ || (!entries_.empty() && entries_.back().first >= state);
    seal_ = 0;
    entries_.emplace_back(state, std::move(stacks));
  }
  // Whether an append may have left two entries out of order or on one state.
  bool unordered() const { return unordered_; }
  // Takes `entries`, which the caller built ascending by state, each once.
  void adopt_ascending(Entries entries) {
    entries_ = std::move(entries);
    unordered_ = false;
    seal_ = 0;
  }
  // Room for `n` entries, so that appending them grows the storage once.
  void reserve(std::size_t n) { entries_.reserve(n); }

  // Stores `stacks` as the only graph under `state`; returns the previous
  // graph (several previous entries merged into it), if any.
  std::optional<ParserGss> insert(std::uint32_t state, ParserGss stacks);
  // Stores under `state` the merge of `stacks` with every graph already there.
  void merge_insert(std::uint32_t state, ParserGss stacks);
  // Re-inserts every entry with `merge_insert` when two adjacent entries share
  // a state; otherwise leaves the map alone.
  void normalize_duplicate_keys();
  template <typename P>
  void retain(P&& keep) {
    seal_ = 0;
    Entries kept;
    for (Entry& entry : entries_) {
      if (keep(static_cast<const Entry&>(entry))) kept.push_back(std::move(entry));
    }
    entries_ = std::move(kept);
  }
  // The graphs stored under `state`, in map order.
  std::vector<ParserGss> values_for_key(std::uint32_t state) const;
  std::vector<std::uint32_t> keys() const;
  std::vector<ParserGss> values() const;

  // A nonzero value naming the map's present entries, the same on every
  // copy of them and never given to other entries (process-wide): a reader
  // that kept it knows the map unchanged since without reading the entries.
  // Any change clears it; the next seal gives a new one.
  std::uint64_t seal();
  // The last seal while the entries stayed as they were, else 0.
  std::uint64_t sealed() const { return seal_; }

  // Structural equality: same states, equal graphs, same order.
  friend bool operator==(const ParserStateMap& a, const ParserStateMap& b);
  std::string debug_string() const;

 private:
  Entries entries_;
  // Some append left an entry not above the one before it: only then may
  // two entries share a state.
  bool unordered_ = false;
  std::uint64_t seal_ = 0;
};

}  // namespace quenlor::runtime
