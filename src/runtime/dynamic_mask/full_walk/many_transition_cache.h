// The per-walk memo of many-branch byte steps.
//
// A walk over a composed (recursive) table often carries sets of three or
// more branches, and meets the same set under many trie prefixes. The memo
// interns each distinct set as a small handle and keeps, per handle, the
// successor handle of every byte it was stepped by (16-bit rows) and whether
// a token may end in it. A repeated step is then one row load, and a depth
// saves one handle instead of a copy of a branch list.
//
// Sets are compared structurally, order included (the walk's steps emit
// successors in a fixed order, so equal inputs give equal handles). At the
// state limit nothing more is interned: steps of further sets are computed
// each time, with the same answers. The memo belongs to one walk on the
// caller's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/full_walk/walk_branches.h"
#include "runtime/dynamic_mask/full_walk/walk_steps.h"

namespace quenlor::runtime::dynamic_mask {

// How a table's walks use the memo: its state limit, and whether sets of
// two branches, or of one, stay in the handle form (the walk then steps and
// tests them through the memo instead of its own registers).
struct FullWalkManyMemoOptions {
  std::size_t max_states = 0;
  bool two_branch_direct = false;
  bool single_branch_direct = false;
};

// Whether a walk over `Table` carries its many-branch sets as memo handles:
// the table names its options as `kManyTransitionMemo`.
template <typename Table>
concept FullWalkManyMemoTable = requires {
  { Table::kManyTransitionMemo } -> std::convertible_to<FullWalkManyMemoOptions>;
};

// A set of 256 byte values.
struct FullWalkByteSet {
  std::array<std::uint64_t, 4> words{0, 0, 0, 0};
  void insert(std::uint8_t b) { words[b / 64] |= std::uint64_t{1} << (b % 64); }
  bool contains(std::uint8_t b) const { return ((words[b / 64] >> (b % 64)) & 1) != 0; }
};

// Hashes the form, the states, the nodes and the guard counts; equality
// (which also compares the guards) decides.
struct FullWalkManyStateHash {
  std::size_t operator()(const FullWalkManyState& s) const {
    if (s.is_three()) {
      const FullWalkManyState::Three& t = s.three();
      return absl::HashOf(std::uint8_t{3}, t.lexer[0], t.lexer[1], t.lexer[2], t.parser);
    }
    std::size_t out = absl::HashOf(s.branches().size());
    for (const FullWalkBranch& b : s.branches()) {
      out = absl::HashOf(out, b.lexer, b.parser,
                         b.guard.has_value() ? b.guard->size() + 1 : std::size_t{0});
    }
    return out;
  }
};

class FullWalkManyTransitionCache {
 public:
  // Handle results: dead (no branch survives the byte), or no handle (the
  // successor exists but the limit kept it out; it is returned by value).
  static constexpr std::uint32_t kDead = 0xFFFFFFFE;
  static constexpr std::uint32_t kNoHandle = 0xFFFFFFFF;

  struct Counters {
    std::uint64_t calls = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t exhausted = 0;
    std::uint64_t max_branches = 0;
  };

  // `profile`: count the work and print it when the memo is dropped.
  FullWalkManyTransitionCache(FullWalkManyMemoOptions options, bool profile)
      : options_(options), profile_(profile), lines_(diag::Sink::when(profile)) {
    QUENLOR_INVARIANT(options_.max_states < kRowDead, "many-branch memo limit does not fit its rows");
  }
  FullWalkManyTransitionCache(const FullWalkManyTransitionCache&) = delete;
  FullWalkManyTransitionCache& operator=(const FullWalkManyTransitionCache&) = delete;

  ~FullWalkManyTransitionCache() {
    if (!profile_ || options_.max_states == 0) return;
    using ull = unsigned long long;
    lines_.line("[quenlor/profile][many_product_cache] states=%zu calls=%llu hits=%llu misses=%llu exhausted=%llu "
               "max_branches=%llu",
               entries_.size(), static_cast<ull>(counters_.calls), static_cast<ull>(counters_.hits),
               static_cast<ull>(counters_.misses), static_cast<ull>(counters_.exhausted),
               static_cast<ull>(counters_.max_branches));
  }

  // (true, handle) when `state` has or gets a handle; (false, count) at the
  // limit, with nothing stored.
  std::pair<bool, std::uint32_t> intern(const FullWalkManyState& state) {
    if (auto it = ids_.find(state); it != ids_.end()) return {true, it->second};
    const auto handle = static_cast<std::uint32_t>(entries_.size());
    if (entries_.size() >= options_.max_states) return {false, handle};
    Entry& e = entries_.emplace_back();
    e.state = state;
    e.rows.fill(kRowUnknown);
    e.stays_many = stays_many(state);
    ids_.emplace(state, handle);
    return {true, handle};
  }

  // The successor of the handle's set (or of `state` when `handle` is
  // kNoHandle) under `byte`: a handle, kDead, or kNoHandle with the
  // successor in `out`. `passes(lexer, parser)` is the walk's token-end
  // test, asked only for one-branch successors when `check_boundary` is on
  // and one-branch sets stay in the handle form.
  template <typename Table, FullWalkConstraint C, typename Passes>
  std::uint32_t step_handle(std::uint32_t handle, const FullWalkManyState& state, std::uint8_t byte,
                            std::uint32_t reset_state, Table& table, FullWalkParserCache<C>& cache,
                            const C& constraint, FullWalkManyState& out, bool check_boundary, Passes&& passes) {
    if (profile_) {
      ++counters_.calls;
      const FullWalkManyState& source = handle == kNoHandle ? state : entry(handle).state;
      counters_.max_branches = std::max<std::uint64_t>(counters_.max_branches, branch_count(source));
    }
    if (handle == kNoHandle) {
      const auto [interned, h] = intern(state);
      if (!interned) {
        if (profile_) ++counters_.exhausted;
        out = full_walk_step_many_state(state, byte, reset_state, table, cache, constraint);
        return kNoHandle;
      }
      handle = h;
    }
    const std::uint16_t known = entry(handle).rows[byte];
    if (known != kRowUnknown) {
      if (profile_) ++counters_.hits;
      return known == kRowDead ? kDead : known;
    }
    if (profile_) ++counters_.misses;
    // The step reads the source in place: only `intern` below grows the
    // entries.
    FullWalkManyState next =
        full_walk_step_many_state(entry(handle).state, byte, reset_state, table, cache, constraint);
    if (!next.is_three() && next.branches().empty()) {
      store_transition(handle, byte);
      return kDead;
    }
    bool known_boundary = false;
    if (check_boundary && options_.single_branch_direct && !next.is_three() && next.branches().size() == 1 &&
        next.branches()[0].guard_free()) {
      const FullWalkBranch& only = next.branches()[0];
      if (!passes(only.lexer, only.parser)) {
        store_transition(handle, byte);
        return kDead;
      }
      known_boundary = true;
    }
    const auto [interned, successor] = intern(next);
    if (!interned) {
      out = std::move(next);
      return kNoHandle;
    }
    if (known_boundary) entries_[successor].boundary = 1;
    Entry& e = entry(handle);
    e.rows[byte] = static_cast<std::uint16_t>(successor);
    if (successor == handle) {
      e.self_loop = true;
      e.loop_bytes.insert(byte);
    } else {
      e.exit_bytes.insert(byte);
    }
    return successor;
  }

  // Whether some branch of the handle's set may end a token (guards are
  // not consulted), memoised per handle.
  template <typename Passes>
  bool token_boundary_allowed(std::uint32_t handle, Passes&& passes) {
    Entry& e = entry(handle);
    if (e.boundary != 2) return e.boundary == 1;
    const bool allowed = any_branch_passes(e.state, passes);
    entry(handle).boundary = allowed ? 1 : 0;
    return allowed;
  }

  // Records `byte` of `handle` as dead.
  void store_transition(std::uint32_t handle, std::uint8_t byte) {
    Entry& e = entry(handle);
    e.rows[byte] = kRowDead;
    e.exit_bytes.insert(byte);
  }

  // The walk's fast path: the stored successor of (handle, byte) when it is
  // a handle whose set stays in the many-branch form; kNoHandle otherwise.
  std::uint32_t stored_many_successor(std::uint32_t handle, std::uint8_t byte) {
    const std::uint16_t next = entry(handle).rows[byte];
    if (next >= kRowDead || !entries_[next].stays_many) return kNoHandle;
    if (profile_) {
      ++counters_.calls;
      ++counters_.hits;
    }
    return next;
  }

  const FullWalkManyState& state(std::uint32_t handle) const { return entry(handle).state; }
  std::size_t size() const { return entries_.size(); }
  bool self_loop(std::uint32_t handle) const { return entry(handle).self_loop; }
  const FullWalkByteSet& loop_bytes(std::uint32_t handle) const { return entry(handle).loop_bytes; }
  const FullWalkByteSet& exit_bytes(std::uint32_t handle) const { return entry(handle).exit_bytes; }
  bool stays_many(std::uint32_t handle) const { return entry(handle).stays_many; }
  const Counters& counters() const { return counters_; }

  // Whether some branch of `state` passes, in order, stopping at the first.
  template <typename Passes>
  static bool any_branch_passes(const FullWalkManyState& state, Passes&& passes) {
    if (state.is_three()) {
      const FullWalkManyState::Three& three = state.three();
      for (const std::uint32_t lexer : three.lexer) {
        if (passes(lexer, three.parser)) return true;
      }
      return false;
    }
    for (const FullWalkBranch& b : state.branches()) {
      if (passes(b.lexer, b.parser)) return true;
    }
    return false;
  }

 private:
  static constexpr std::uint16_t kRowUnknown = 0xFFFF;
  static constexpr std::uint16_t kRowDead = 0xFFFE;

  struct Entry {
    FullWalkManyState state;
    std::array<std::uint16_t, 256> rows{};
    std::uint8_t boundary = 2;
    FullWalkByteSet loop_bytes;
    FullWalkByteSet exit_bytes;
    bool self_loop = false;
    bool stays_many = false;
  };

  static std::size_t branch_count(const FullWalkManyState& s) { return s.is_three() ? 3 : s.branches().size(); }

  // Whether the walk's decoding certainly leaves `state` a many-branch set,
  // or the options keep it there.
  bool stays_many(const FullWalkManyState& state) const {
    if (state.is_three()) return false;
    const FullWalkBranches& b = state.branches();
    if (options_.single_branch_direct && b.size() == 1) return true;
    if (options_.two_branch_direct && b.size() == 2) return true;
    for (const FullWalkBranch& branch : b) {
      if (!branch.guard_free()) return true;
    }
    if (b.size() >= 3) {
      for (const FullWalkBranch& branch : b) {
        if (branch.parser != b[0].parser) return true;
      }
    }
    return false;
  }

  Entry& entry(std::uint32_t handle) {
    QUENLOR_INVARIANT(handle < entries_.size(), "many-branch memo handle out of range");
    return entries_[handle];
  }
  const Entry& entry(std::uint32_t handle) const {
    QUENLOR_INVARIANT(handle < entries_.size(), "many-branch memo handle out of range");
    return entries_[handle];
  }

  const FullWalkManyMemoOptions options_;
  const bool profile_;
  const diag::Sink lines_;
  // No reference into the entries is held across an `intern`.
  std::vector<Entry> entries_;
  absl::flat_hash_map<FullWalkManyState, std::uint32_t, FullWalkManyStateHash> ids_;
  Counters counters_;
};

}  // namespace quenlor::runtime::dynamic_mask
