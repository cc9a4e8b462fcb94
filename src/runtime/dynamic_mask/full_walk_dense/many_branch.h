// The shapes a dense-walk frontier takes, and the storage for the widest.
//
// Per trie depth the walk keeps its live branches in the narrowest shape
// that holds them: one guard-free branch (`FullWalkSingle`), two
// (`FullWalkTwo`), or a `FullWalkManyState`: three guard-free branches under
// one parser node (`FullWalkTriple`, no heap) or a plain branch vector.
//
// A `Many` frontier that recurs all over the trie is worth stepping once per
// byte: `FullWalkManyTransitionMemo` interns small branch sets as numbered
// states (ids in insertion order, so they never depend on hashing) and keeps
// per state the successor id for each byte once a step has computed it, plus
// the bytes known to lead back to the same state. `FullWalkManyStack` keeps
// the `Many` frontier of every trie level on the current path so that
// sibling edges restart from their parent's frontier.
//
// All of it lives for one kernel call on one thread and only grows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// No branch survived the byte.
struct FullWalkDead {
  bool operator==(const FullWalkDead&) const = default;
};

// One guard-free branch.
struct FullWalkSingle {
  std::uint32_t lexer = 0;
  std::uint32_t parser = 0;
  bool operator==(const FullWalkSingle&) const = default;
};

// Two guard-free branches, in the order the step produced them.
struct FullWalkTwo {
  FullWalkSingle first;
  FullWalkSingle second;
  bool operator==(const FullWalkTwo&) const = default;
};

// Three guard-free branches under one parser node (walk_branch.h).
using FullWalkTriple = WalkTriple;

using FullWalkManyState = std::variant<FullWalkBranchVec, FullWalkTriple>;

// Three guard-free branches under one parser node become a `FullWalkTriple`;
// anything else stays the vector it is.
inline FullWalkManyState full_walk_many_state_from_branches(FullWalkBranchVec branches) {
  if (const std::optional<WalkTriple> triple = walk_triple_of(branches)) return *triple;
  return std::move(branches);
}

// The branches a many-state stands for, in order.
inline FullWalkBranchVec full_walk_many_state_branches(const FullWalkManyState& state) {
  if (const auto* branches = std::get_if<FullWalkBranchVec>(&state)) return *branches;
  return walk_triple_branches<FullWalkGuardPair>(std::get<FullWalkTriple>(state));
}

// A memo state of the walk's `FullWalkManyTransitionMemo`.
struct FullWalkMemoId {
  std::uint16_t id = 0;
  bool operator==(const FullWalkMemoId&) const = default;
};

// The value of a `Many` frontier: the branches themselves, or the memo
// state that holds them. Copy-assignment is the cursor's `clone_from`.
using FullWalkManyCursor = std::variant<FullWalkBranchVec, FullWalkTriple, FullWalkMemoId>;

// One optional cursor per trie level; a slot is empty until its first save
// and may hold a stale cursor after the walk leaves the level, which the
// lexer stack's code for the level makes harmless.
class FullWalkManyStack {
 public:
  // Stores a copy of `cursor` at `level`, adding empty slots below it.
  void save(std::size_t level, const FullWalkManyCursor& cursor) {
    if (level >= slots_.size()) slots_.resize(level + 1);
    slots_[level] = cursor;
  }

  // The cursor saved at `level`; a level whose lexer-stack entry says
  // `Many` always has one.
  const FullWalkManyCursor& saved(std::size_t level) const {
    QUENLOR_INVARIANT(level < slots_.size() && slots_[level].has_value(),
                      "a Many lexer-stack entry must have a saved correlated frontier");
    return *slots_[level];
  }

  std::size_t size() const noexcept { return slots_.size(); }
  bool holds(std::size_t level) const noexcept { return level < slots_.size() && slots_[level].has_value(); }

 private:
  std::vector<std::optional<FullWalkManyCursor>> slots_;
};

class FullWalkManyTransitionMemo {
 public:
  // Unknown successor in a row; never an id.
  static constexpr std::uint16_t kUnknown = 0xFFFF;
  // States held with full-walk acceleration on; with it off nothing is.
  static constexpr std::uint32_t kAcceleratedLimit = 1024;
  // Candidates: at most this many branches, each guard of at most
  // kMaxGuardPairs pairs.
  static constexpr std::size_t kMaxBranches = 8;
  static constexpr std::size_t kMaxGuardPairs = 4;

  explicit FullWalkManyTransitionMemo(std::uint32_t limit) : limit_(limit < kUnknown ? limit : kUnknown) {}
  static FullWalkManyTransitionMemo for_acceleration(bool acceleration) {
    return FullWalkManyTransitionMemo(acceleration ? kAcceleratedLimit : 0);
  }

  // A `Memo` cursor for the stored state equal to `value` (positionally),
  // else for `value` newly stored; `value` itself when it is no candidate
  // or the memo is full.
  FullWalkManyCursor hold(FullWalkManyState value) {
    if (!candidate(value) || limit_ == 0) return to_cursor(std::move(value));
    const std::uint64_t key = content_hash(value);
    auto [it, inserted] = index_.try_emplace(key);
    for (std::uint16_t id : it->second) {
      if (states_[id] == value) return FullWalkMemoId{id};
    }
    if (states_.size() >= limit_) {
      if (inserted) index_.erase(it);
      return to_cursor(std::move(value));
    }
    const auto id = static_cast<std::uint16_t>(states_.size());
    it->second.push_back(id);
    states_.push_back(std::move(value));
    std::array<std::uint16_t, 256> row;
    row.fill(kUnknown);
    rows_.push_back(row);
    self_loop_.emplace_back();
    return FullWalkMemoId{id};
  }

  const FullWalkManyState& state(std::uint16_t id) const {
    check(id);
    return states_[id];
  }
  // The successor of `id` on `byte`, or kUnknown.
  std::uint16_t next(std::uint16_t id, std::uint8_t byte) const {
    check(id);
    return rows_[id][byte];
  }
  // A step took `from` to `to` on `byte`.
  void record(std::uint16_t from, std::uint8_t byte, std::uint16_t to) {
    check(from);
    check(to);
    rows_[from][byte] = to;
    if (from == to) self_loop_[from].insert(byte);
  }
  const artifact::DynamicMaskByteSet& self_loop_bytes(std::uint16_t id) const {
    check(id);
    return self_loop_[id];
  }

  std::size_t size() const noexcept { return states_.size(); }
  std::uint32_t limit() const noexcept { return limit_; }

 private:
  static bool candidate(const FullWalkManyState& value) {
    const auto* branches = std::get_if<FullWalkBranchVec>(&value);
    if (branches == nullptr) return true;
    if (branches->size() > kMaxBranches) return false;
    for (const FullWalkBranch& b : *branches) {
      if (b.guard && b.guard->size() > kMaxGuardPairs) return false;
    }
    return true;
  }

  static FullWalkManyCursor to_cursor(FullWalkManyState value) {
    if (auto* branches = std::get_if<FullWalkBranchVec>(&value)) return std::move(*branches);
    return std::get<FullWalkTriple>(value);
  }

  // Only picks the bucket; a hit is confirmed by comparing contents.
  static std::uint64_t content_hash(const FullWalkManyState& value) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    const auto mix = [&h](std::uint64_t x) {
      h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
      h *= 0xBF58476D1CE4E5B9ull;
    };
    mix(value.index());
    if (const auto* t = std::get_if<FullWalkTriple>(&value)) {
      for (std::uint32_t s : t->lexer) mix(s);
      mix(t->parser);
      return h;
    }
    const auto& branches = std::get<FullWalkBranchVec>(value);
    mix(branches.size());
    for (const FullWalkBranch& b : branches) {
      mix(b.lexer);
      mix(b.parser);
      mix(b.guard.has_value());
      if (!b.guard) continue;
      mix(b.guard->size());
      for (const FullWalkGuardPair& p : *b.guard) mix((std::uint64_t{p.state} << 32) | p.terminal);
    }
    return h;
  }

  void check(std::uint16_t id) const {
    QUENLOR_INVARIANT(id < states_.size(), "many-branch memo state " + std::to_string(id) + " outside the memo");
  }

  std::vector<FullWalkManyState> states_;
  std::vector<std::array<std::uint16_t, 256>> rows_;
  std::vector<artifact::DynamicMaskByteSet> self_loop_;
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::uint16_t, 2>> index_;
  std::uint32_t limit_ = 0;
};

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
