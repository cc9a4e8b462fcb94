// The rows of the L2P reference's label trie: per trie node and TSID, the
// tokens whose readings from that TSID have a word through the node (or
// ending there). Every (TSID, token) pair reads one word list, so a node's
// rows follow from the lists with a word there: nodes on the same lists'
// words share their rows, and per TSID the tokens reading one list move
// together. The rows are therefore spread per (TSID, list, node class)
// rather than per (TSID, token, word, label), and each distinct token set is
// kept once. Row contents and order are those of the pairs themselves:
// ascending TSIDs, ascending tokens.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::l2p_reference {

// Token sets numbered by content: equal sets share one number.
class TokenSetPool {
 public:
  std::uint32_t intern(std::span<const std::uint32_t> tokens);
  const std::vector<std::uint32_t>& tokens(std::uint32_t id) const { return sets_[id]; }
  std::size_t size() const { return sets_.size(); }
  // Every set as a weight's shared set, by number.
  std::vector<weight::SharedTokenSet> shared() const;

 private:
  absl::flat_hash_map<std::string, std::uint32_t> ids_;
  std::vector<std::vector<std::uint32_t>> sets_;
};

// One row: a TSID and its tokens, as a pool set.
struct NodeRow {
  std::uint32_t tsid = 0;
  std::uint32_t set = 0;
};

// Rows collected flat and bucketed once by their owner (a node class), so
// no per-owner list grows; an owner's rows keep the order they were added.
class OwnerRows {
 public:
  void add(std::uint32_t owner, NodeRow row) { added_.push_back({owner, row}); }
  // Buckets the rows by owner (stably); `owners` is their count.
  void finish(std::size_t owners);
  std::span<const NodeRow> of(std::uint32_t owner) const {
    return std::span<const NodeRow>(rows_).subspan(offsets_[owner], offsets_[owner + 1] - offsets_[owner]);
  }

 private:
  std::vector<std::pair<std::uint32_t, NodeRow>> added_;
  std::vector<std::size_t> offsets_;
  std::vector<NodeRow> rows_;
};

// Per list some values, spelt flat: each list is filled in one go, the
// lists in any order, so no per-list vector is allocated.
class FlatLists {
 public:
  explicit FlatLists(std::size_t lists = 0) : range_(lists, {0, 0}) {}
  std::size_t size() const { return range_.size(); }
  // Starts list l, empty; it takes the values added until the next start.
  void start(std::size_t l) {
    range_[l] = {values_.size(), values_.size()};
    open_ = l;
  }
  void add(std::uint32_t value) {
    values_.push_back(value);
    range_[open_].second = values_.size();
  }
  std::span<const std::uint32_t> of(std::size_t l) const {
    return std::span<const std::uint32_t>(values_).subspan(range_[l].first, range_[l].second - range_[l].first);
  }

 private:
  std::vector<std::uint32_t> values_;
  std::vector<std::pair<std::size_t, std::size_t>> range_;
  std::size_t open_ = 0;
};

// The coarsest partition of the nodes that no list's node set splits: two
// nodes share a class exactly when the same lists hold them. Classes are
// numbered by their first node; `of_list.of(l)` holds list l's classes,
// each once, in the order of its nodes.
struct NodeClasses {
  std::vector<std::uint32_t> of;
  std::uint32_t count = 0;
  FlatLists of_list;
};

// `lists.of(l)`: the nodes (distinct, below `nodes`) of list l.
NodeClasses node_classes(std::size_t nodes, const FlatLists& lists);

// Spreads one TSID's tokens over the classes: the tokens reading one list
// form a group, and a class's row is the union of the groups of its lists;
// each distinct set of groups is united once per TSID. A TSID read from
// several states may give a token several lists, or one list twice.
class RowSpreader {
 public:
  explicit RowSpreader(std::size_t lists);

  // Tokens of one TSID's reads, each read's in ascending order.
  void add_token(std::uint32_t list, std::uint32_t token);
  // This TSID's row of every class that holds one of its lists.
  void spread(std::uint32_t tsid, const NodeClasses& classes, TokenSetPool& pool, OwnerRows& rows);
  // Forgets this TSID's groups.
  void next_tsid();

 private:
  struct Group {
    std::uint32_t list;
    std::vector<std::uint32_t> tokens;  // ascending once spread
    std::uint32_t set;                  // its pool set, once asked
    bool ascending;                     // its tokens are distinct and ascending
  };
  std::span<Group> groups() { return std::span<Group>(groups_).first(used_); }
  std::uint32_t group_set(std::uint32_t g, TokenSetPool& pool);
  std::uint32_t union_set(const std::vector<std::uint32_t>& groups, TokenSetPool& pool);

  std::vector<std::uint32_t> group_of_list_;
  // This TSID's groups are the first `used_`; the later ones keep their
  // buffers for the next TSIDs.
  std::vector<Group> groups_;
  std::size_t used_ = 0;
  std::vector<std::vector<std::uint32_t>> groups_at_;  // per class: the groups met there
  std::vector<std::uint32_t> touched_;
  absl::flat_hash_map<std::string, std::uint32_t> unions_;  // by the groups united, this TSID
  std::vector<std::uint32_t> merged_;
  std::vector<std::uint64_t> marks_;  // a bit per token, all clear between unions
};

}  // namespace quenlor::terminal_dwa::l2p_reference
