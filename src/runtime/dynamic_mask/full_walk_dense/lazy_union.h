// The lazy-union table of the dense walk: a subset construction of the
// tokenizer done one state and one byte at a time, while walks run.
//
// Ids below `base_state_count` are physical tokenizer states; an id at or
// above it is the union state `base_state_count` + i of the store's union i
// (lazy_union_cache.h). A union's cell on a byte is computed the first time
// a walk asks for it (the members' targets, sorted and unique: none is dead,
// one is that physical state, more are interned as a union) and stored in
// the union's row, so each (union, byte) is computed once per store
// lifetime and serves every later walk over the vocabulary. Unions never
// nest: a set of states containing unions is interned as the union of all
// their members, so a union's id depends only on its member set.
//
// Lookups never stop a walk. A union id the store does not hold, or a step
// that needs a union when all 8192 ids are taken, gives the neutral answer
// (no transition, no terminal, no proof) and raises the caller's
// invalid-state flag; the code that made the table then clears the store
// and throws the walk's mask away.
//
// The table owns the store's lock guard for its whole life: it exists only
// while its creator holds the lock, and releasing it unlocks the store (see
// LazyUnionCacheGuard for what an unwinding release does).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/char_transitions.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/base/u8set.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_cache.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// What the table asks of the tokenizer (lexer::Tokenizer in production).
template <typename T>
concept LazyUnionTokenizer = requires(const T& t, std::uint32_t s, std::uint8_t b) {
  { t.num_states() } -> std::convertible_to<std::uint32_t>;
  { t.num_terminals() } -> std::convertible_to<std::uint32_t>;
  // 0xFFFFFFFF: no transition.
  { t.get_transition(s, b) } -> std::convertible_to<std::uint32_t>;
  { t.transitions_from(s).next() } -> std::same_as<std::optional<lexer::CharTransition>>;
  // None for a state whose transitions a virtual runtime makes on demand.
  { t.dynamic_direct_transition_count(s) } -> std::same_as<std::optional<std::uint64_t>>;
  { t.state_finalizers(s) } -> std::convertible_to<const base::BitSet&>;
  { t.state_futures(s) } -> std::convertible_to<const base::BitSet&>;
  { t.matched_terminals_slice(s) } -> std::convertible_to<std::span<const std::uint32_t>>;
  { t.state_has_epsilon_transitions(s) } -> std::convertible_to<bool>;
};

// Bytes on which a state provably stays where it is: with the finalizing
// flag clear (`plain`) and with it set (`flagged`).
struct FullWalkIdentityByteClasses {
  base::U8Set plain;
  base::U8Set flagged;
  bool operator==(const FullWalkIdentityByteClasses& o) const {
    return plain.lo() == o.plain.lo() && plain.hi() == o.plain.hi() && flagged.lo() == o.flagged.lo() &&
           flagged.hi() == o.flagged.hi();
  }
};

using LazyUnionTerminals = absl::InlinedVector<std::uint32_t, 4>;

// The physical cells a table may borrow; an empty span is absent. Flat16
// cells: 0xFFFF dead, else bits 0-14 the target and bit 15 the flag.
struct LazyUnionFlatCells {
  std::span<const std::uint16_t> flat16;
  std::span<const std::uint32_t> flat32;
};

// The only terminal named by `matched` followed by `futures`; none when
// they name none or two different ones.
inline std::optional<std::uint32_t> bitset_sole_live_terminal(const base::BitSet& matched,
                                                              const base::BitSet& futures) {
  std::optional<std::uint32_t> sole;
  for (const base::BitSet* set : {&matched, &futures}) {
    for (std::uint64_t t : set->iter_ones()) {
      if (sole && *sole != t) return std::nullopt;
      sole = static_cast<std::uint32_t>(t);
    }
  }
  return sole;
}

// The same over a physical tokenizer state: its matched terminals followed
// by its futures.
inline std::optional<std::uint32_t> state_sole_live_terminal(const lexer::Tokenizer& tokenizer, std::uint32_t state) {
  std::optional<std::uint32_t> sole;
  for (std::uint32_t t : tokenizer.matched_terminals_slice(state)) {
    if (sole && *sole != t) return std::nullopt;
    sole = t;
  }
  for (std::uint64_t t : tokenizer.state_futures(state).iter_ones()) {
    if (sole && *sole != t) return std::nullopt;
    sole = static_cast<std::uint32_t>(t);
  }
  return sole;
}

// Sorts a target list when it is out of order and drops repeats.
inline void canonical_lazy_union_members(LazyUnionMembers& list) {
  if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

template <LazyUnionTokenizer T>
class FullWalkLazyUnionOver {
 public:
  // The table over `initial` (two or more states, physical or union), whose
  // interned id becomes `root_state()`; `invalid_state` must be false and
  // outlive the table. None, with the lock released, when `initial` holds
  // fewer than two states, the tokenizer has kLazyUnionMaxBaseStates states
  // or more, or the list cannot be interned. First the store is brought in
  // line: a store of another tokenizer state count, or holding more than
  // kLazyUnionKeptAtNewTable unions, is cleared. `pair_switch` keys
  // two-member unions by a u64 pair instead of the member list; `switches`
  // are the request's (its memo and its profile line).
  static std::optional<FullWalkLazyUnionOver> create(const T& tokenizer, LazyUnionFlatCells flat,
                                                     LazyUnionCacheGuard guard, std::span<const std::uint32_t> initial,
                                                     bool& invalid_state, bool pair_switch,
                                                     const LazyUnionSwitches& switches = {}) {
    const std::uint32_t n = tokenizer.num_states();
    if (initial.size() < 2 || n >= kLazyUnionMaxBaseStates) return std::nullopt;
    DynamicLazyUnionCache& cache = guard.cache();
    if (cache.base_state_count != n) {
      if (cache.base_state_count != 0) cache.clear();
      cache.base_state_count = n;
    }
    if (cache.union_count() > kLazyUnionKeptAtNewTable) cache.clear();
    cache.base_rows.resize(n);
    FullWalkLazyUnionOver table(tokenizer, flat, std::move(guard), invalid_state, pair_switch, switches);
    if (!cache.initial_states.empty() && std::ranges::equal(cache.initial_states, initial)) {
      table.root_state_ = cache.initial_union;
      return table;
    }
    const std::optional<std::uint32_t> root = table.intern_states(initial);
    if (!root) return std::nullopt;
    table.root_state_ = *root;
    cache.initial_states.assign(initial.begin(), initial.end());
    cache.initial_union = *root;
    return table;
  }

  // The physical finalizer arrays handed to the walk beside the table
  // (finalizer code and continue flag per physical state); empty ones make
  // the tokenizer answer.
  void set_physical_finalizers(std::span<const std::int32_t> finalizer_code,
                               std::span<const std::uint8_t> single_finalizer_continues) {
    finalizer_code_ = finalizer_code;
    single_finalizer_continues_ = single_finalizer_continues;
  }

  std::uint32_t root_state() const noexcept { return root_state_; }
  std::uint32_t base_state_count() const noexcept { return base_; }
  // The walk's lexer-state domain: every union id that can exist.
  std::uint32_t state_count() const noexcept { return base_ + kLazyUnionCapacity; }
  DynamicLazyUnionCache& cache() const noexcept { return guard_.cache(); }
  const T& tokenizer() const noexcept { return *tokenizer_; }

  // ---- Interning.

  // The state of a sorted, duplicate-free member list: a lone member is
  // itself; two or more are found or made as a union. None for an empty
  // list, a member at or above `base`, or a new union when the store is full.
  static std::optional<std::uint32_t> intern_sorted_physical_inner(std::uint32_t base, DynamicLazyUnionCache& cache,
                                                                   std::span<const std::uint32_t> members,
                                                                   bool pair_switch) {
    if (members.size() == 1) return members[0];
    if (members.empty() || members.back() >= base) return std::nullopt;
    const auto create_union = [&]() -> std::optional<std::uint32_t> {
      if (cache.union_count() >= kLazyUnionCapacity) return std::nullopt;
      const auto id = static_cast<std::uint32_t>(base + cache.subsets.size());
      cache.subsets.emplace_back(members.begin(), members.end());
      cache.rows.emplace_back();
      cache.metadata.emplace_back();
      return id;
    };
    if (members.size() == 2 && pair_switch) {
      const std::uint64_t key = (std::uint64_t{members[0]} << 32) | members[1];
      if (cache.state_by_pair) {
        if (auto it = cache.state_by_pair->find(key); it != cache.state_by_pair->end()) return it->second;
      }
      const std::optional<std::uint32_t> id = create_union();
      if (!id) return std::nullopt;
      if (!cache.state_by_pair) {
        cache.state_by_pair = std::make_unique<absl::flat_hash_map<std::uint64_t, std::uint32_t>>();
      }
      cache.state_by_pair->emplace(key, *id);
      return id;
    }
    LazyUnionMembers key(members.begin(), members.end());
    if (auto it = cache.state_by_subset.find(key); it != cache.state_by_subset.end()) return it->second;
    const std::optional<std::uint32_t> id = create_union();
    if (!id) return std::nullopt;
    cache.state_by_subset.emplace(std::move(key), *id);
    return id;
  }

  // The state standing for the union of `ids` (physical or union, any
  // order, repeats allowed). None for an invalid union id (flag untouched)
  // and, raising the invalid-state flag, when the store is full.
  std::optional<std::uint32_t> intern_states(std::span<const std::uint32_t> ids) {
    DynamicLazyUnionCache& c = cache();
    const bool memo = ids.size() == 2 && pair_memo_;
    const std::uint64_t key =
        memo ? (std::uint64_t{std::min(ids[0], ids[1])} << 32) | std::max(ids[0], ids[1]) : 0;
    if (memo && c.state_by_union_pair) {
      if (auto it = c.state_by_union_pair->find(key); it != c.state_by_union_pair->end()) return it->second;
    }
    LazyUnionMembers members;
    for (std::uint32_t id : ids) {
      if (id < base_) {
        members.push_back(id);
        continue;
      }
      const std::uint64_t index = std::uint64_t{id} - base_;
      if (index >= c.subsets.size()) return std::nullopt;
      const LazyUnionMembers& of = c.subsets[index];
      members.insert(members.end(), of.begin(), of.end());
    }
    if (members.empty()) return std::nullopt;
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    const std::optional<std::uint32_t> state = intern_sorted_physical_inner(base_, c, members, pair_switch_);
    if (!state) {
      *invalid_state_ = true;
      return std::nullopt;
    }
    if (memo) {
      if (!c.state_by_union_pair) {
        c.state_by_union_pair = std::make_unique<absl::flat_hash_map<std::uint64_t, std::uint32_t>>();
      }
      if (c.state_by_union_pair->size() < kLazyUnionPairMemoLimit) c.state_by_union_pair->emplace(key, *state);
    }
    return state;
  }

  // Table states of the walk's root configurations, given each root's
  // physical states: states with epsilon moves are dropped, the rest sorted
  // and made unique; none left drops the root, one is that state, more are
  // interned as a union. Pairs (root position, state) in root order; none
  // (decline) when interning fails or every root was dropped.
  std::optional<std::vector<std::pair<std::size_t, std::uint32_t>>> root_states(
      std::span<const LazyUnionMembers> roots) {
    std::vector<std::pair<std::size_t, std::uint32_t>> out;
    for (std::size_t k = 0; k < roots.size(); ++k) {
      LazyUnionMembers states;
      for (std::uint32_t s : roots[k]) {
        if (!tokenizer_->state_has_epsilon_transitions(s)) states.push_back(s);
      }
      std::sort(states.begin(), states.end());
      states.erase(std::unique(states.begin(), states.end()), states.end());
      if (states.empty()) continue;
      const std::optional<std::uint32_t> state = states.size() == 1 ? std::optional(states[0]) : intern_states(states);
      if (!state) return std::nullopt;
      out.emplace_back(k, *state);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  // ---- Transitions.

  // The cell of (state, byte); never kLazyUnionUncomputed. May add cells,
  // rows and unions to the store; never removes any.
  [[gnu::always_inline]] std::uint32_t lazy_union_cell(std::uint32_t state, std::uint8_t byte) {
    // The walk asks this for nearly every trie byte: a stored cell is read
    // inline, anything else goes out of line.
    if (state < base_) {
      if (!has_flat_) {
        if (const LazyUnionCells* row = base_rows_[state].get()) {
          const std::uint32_t cell = (*row)[byte];
          if (cell != kLazyUnionUncomputed) return cell;
        }
      }
    } else {
      const DynamicLazyUnionCache& c = cache();
      const std::uint64_t index = std::uint64_t{state} - base_;
      if (c.valid_index(index)) {
        if (const auto* dense = std::get_if<DynamicLazyUnionRow::Dense>(&c.rows[index].cells)) {
          const std::uint32_t cell = (**dense)[byte];
          if (cell != kLazyUnionUncomputed) return cell;
        }
      }
    }
    return lazy_union_cell_slow(state, byte);
  }

  // Replaces the Sparse, full row of a wide union (64 or more members with
  // 1.5 to 8 direct transitions each on average, no flat cells) by its
  // complete Dense row in one pass over the members' transitions. False
  // when the conditions fail, or (raising the flag, the row unchanged) when
  // a target union cannot be interned.
  bool maybe_materialize_sparse_wide_row(std::uint32_t index) {
    DynamicLazyUnionCache& c = cache();
    if (!flat_.flat16.empty() || !flat_.flat32.empty()) return false;
    const auto* sparse = std::get_if<DynamicLazyUnionRow::Sparse>(&c.rows[index].cells);
    if (sparse == nullptr || sparse->size() < kLazyUnionSparseBytes) return false;
    const LazyUnionMembers members = c.subsets[index];
    const std::uint64_t count = members.size();
    if (count < 64) return false;
    std::uint64_t total = 0;
    for (std::uint32_t m : members) {
      const std::optional<std::uint64_t> direct = tokenizer_->dynamic_direct_transition_count(m);
      if (!direct) return false;
      total = *direct > UINT64_MAX - total ? UINT64_MAX : total + *direct;
    }
    if (3 * count > 2 * total || total > 8 * count) return false;
    std::vector<LazyUnionMembers> targets(256);
    std::vector<std::uint8_t> order;
    std::vector<bool> finalizing(256, false);
    for (std::uint32_t m : members) {
      auto it = tokenizer_->transitions_from(m);
      while (std::optional<lexer::CharTransition> t = it.next()) {
        if (targets[t->byte].empty()) order.push_back(t->byte);
        targets[t->byte].push_back(t->target);
        if (!tokenizer_->state_finalizers(t->target).is_empty()) finalizing[t->byte] = true;
      }
    }
    auto row = std::make_unique<LazyUnionCells>();
    row->fill(kLazyUnionNoEntry);
    for (std::uint8_t b : order) {
      canonical_lazy_union_members(targets[b]);
      std::optional<std::uint32_t> target = targets[b][0];
      if (targets[b].size() > 1) target = intern_sorted_physical_inner(base_, c, targets[b], pair_switch_);
      if (!target) {
        *invalid_state_ = true;
        return false;
      }
      (*row)[b] = *target | (finalizing[b] ? kLazyUnionAcceptingBit : 0);
    }
    c.rows[index].cells = std::move(row);
    return true;
  }

  // ---- Per-state questions.

  // 0xFFFFFFFF: no terminal; 0xFFFFFFFE: two or more; else the one.
  std::uint32_t finalizer_code(std::uint32_t state) {
    if (state < base_) {
      if (!finalizer_code_.empty()) return static_cast<std::uint32_t>(finalizer_code_[state]);
      const std::span<const std::uint32_t> matched = tokenizer_->matched_terminals_slice(state);
      return matched.empty() ? 0xFFFFFFFF : matched.size() == 1 ? matched[0] : 0xFFFFFFFE;
    }
    const DynamicLazyUnionMetadata* meta = union_metadata(state);
    return meta != nullptr ? meta->finalizer_code : 0xFFFFFFFF;
  }

  // Whether the state's single finalizer is also among its futures.
  bool single_finalizer_continues(std::uint32_t state) {
    if (state < base_) {
      if (!single_finalizer_continues_.empty()) return single_finalizer_continues_[state] != 0;
      const std::span<const std::uint32_t> matched = tokenizer_->matched_terminals_slice(state);
      return matched.size() == 1 && tokenizer_->state_futures(state).contains(matched[0]);
    }
    const DynamicLazyUnionMetadata* meta = union_metadata(state);
    return meta != nullptr && meta->single_finalizer_continues != 0;
  }

  // Physical: the tokenizer's list in its order; union: ascending.
  LazyUnionTerminals matched_terminals(std::uint32_t state) {
    if (state < base_) {
      const std::span<const std::uint32_t> matched = tokenizer_->matched_terminals_slice(state);
      return LazyUnionTerminals(matched.begin(), matched.end());
    }
    if (const DynamicLazyUnionMetadata* meta = union_metadata(state)) return meta->matched_list;
    return {};
  }

  // Tests on the possible future terminals; an invalid union has none.
  bool future_contains(std::uint32_t state, std::uint32_t terminal) {
    const base::BitSet* set = futures(state);
    return set != nullptr && set->contains(terminal);
  }
  bool future_intersects(std::uint32_t state, const base::BitSet& terminals) {
    const base::BitSet* set = futures(state);
    return set != nullptr && !set->is_disjoint(terminals);
  }
  // `meets(futures)` for the state's set; false without asking for an
  // invalid union.
  template <typename Meets>
  bool future_meets(std::uint32_t state, Meets&& meets) {
    const base::BitSet* set = futures(state);
    return set != nullptr && meets(*set);
  }

  std::optional<std::uint32_t> sole_live_terminal(std::uint32_t state) {
    if (state < base_) return state_sole_live_terminal(*tokenizer_, state);
    const DynamicLazyUnionMetadata* meta = union_metadata(state);
    if (meta == nullptr) return std::nullopt;
    return bitset_sole_live_terminal(meta->matched, meta->futures);
  }

  // Physical states witness themselves; a union of at most 8 members is
  // witnessed by its members, a wider one by nothing.
  std::optional<LazyUnionMembers> continuation_witness_components(std::uint32_t state) {
    if (state < base_) return LazyUnionMembers{state};
    const LazyUnionMembers* members = union_members(state);
    if (members == nullptr || members->size() > 8) return std::nullopt;
    return *members;
  }

  // A physical state's self-loop bytes: from its flat row when there is
  // one, else from the tokenizer (all plain when the state matches nothing,
  // all flagged otherwise); none when the tokenizer cannot list its
  // transitions.
  std::optional<FullWalkIdentityByteClasses> base_identity_byte_classes(std::uint32_t state) const {
    FullWalkIdentityByteClasses classes;
    if (!flat_.flat16.empty() || !flat_.flat32.empty()) {
      for (int b = 0; b < 256; ++b) {
        const std::uint32_t cell = flat_physical_cell(state, static_cast<std::uint8_t>(b));
        if (cell == kLazyUnionNoEntry || (cell & ~kLazyUnionAcceptingBit) != state) continue;
        ((cell & kLazyUnionAcceptingBit) != 0 ? classes.flagged : classes.plain).insert(static_cast<std::uint8_t>(b));
      }
      return classes;
    }
    if (!tokenizer_->dynamic_direct_transition_count(state)) return std::nullopt;
    base::U8Set& loops = tokenizer_->state_finalizers(state).is_empty() ? classes.plain : classes.flagged;
    auto it = tokenizer_->transitions_from(state);
    while (std::optional<lexer::CharTransition> t = it.next()) {
      if (t->target == state) loops.insert(t->byte);
    }
    return classes;
  }

  // Bytes on which the state stays itself. A union of at most 8 members
  // loops plainly on a byte every member loops on plainly, and flagged on
  // a byte every member loops on when some loop carries the flag.
  std::optional<FullWalkIdentityByteClasses> proven_identity_byte_classes(std::uint32_t state) {
    if (state < base_) return base_identity_byte_classes(state);
    const LazyUnionMembers* members = union_members(state);
    if (members == nullptr || members->empty() || members->size() > 8) return std::nullopt;
    std::optional<FullWalkIdentityByteClasses> acc = base_identity_byte_classes((*members)[0]);
    if (!acc) return std::nullopt;
    for (std::size_t k = 1; k < members->size(); ++k) {
      const std::optional<FullWalkIdentityByteClasses> m = base_identity_byte_classes((*members)[k]);
      if (!m) return std::nullopt;
      const base::U8Set plain = acc->plain.intersection(m->plain);
      const base::U8Set looped = acc->plain.union_(acc->flagged).intersection(m->plain.union_(m->flagged));
      acc = FullWalkIdentityByteClasses{plain, looped.intersection(plain.complement())};
    }
    return acc;
  }

  // Fills the empty metadata slot of union `index` from its members; a
  // filled slot keeps its record.
  void build_virtual_metadata(std::uint32_t index) {
    DynamicLazyUnionCache& c = cache();
    QUENLOR_INVARIANT(index < c.subsets.size() && index < c.metadata.size(),
                      "lazy union metadata index " + std::to_string(index) + " out of range");
    if (c.metadata[index].has_value()) return;
    DynamicLazyUnionMetadata meta;
    meta.matched = base::BitSet(tokenizer_->num_terminals());
    meta.futures = base::BitSet(tokenizer_->num_terminals());
    for (std::uint32_t m : c.subsets[index]) {
      meta.matched.union_with(tokenizer_->state_finalizers(m));
      meta.futures.union_with(tokenizer_->state_futures(m));
    }
    for (std::uint64_t t : meta.matched.iter_ones()) meta.matched_list.push_back(static_cast<std::uint32_t>(t));
    const std::size_t count = meta.matched_list.size();
    if (count != 0) meta.finalizer_code = count == 1 ? meta.matched_list[0] : 0xFFFFFFFE;
    meta.single_finalizer_continues = count == 1 && meta.futures.contains(meta.finalizer_code) ? 1 : 0;
    c.metadata[index] = std::move(meta);
  }

 private:
  FullWalkLazyUnionOver(const T& tokenizer, LazyUnionFlatCells flat, LazyUnionCacheGuard guard, bool& invalid_state,
                        bool pair_switch, const LazyUnionSwitches& switches)
      : flat_(flat),
        guard_(std::move(guard)),
        tokenizer_(&tokenizer),
        invalid_state_(&invalid_state),
        base_(tokenizer.num_states()),
        pair_switch_(pair_switch),
        pair_memo_(switches.pair_memo),
        invalid_state_lines_(diag::Sink::when(switches.invalid_state_profile)),
        has_flat_(!flat.flat16.empty() || !flat.flat32.empty()),
        base_rows_(guard_.cache().base_rows.data()) {}

  std::uint32_t tokenizer_cell(std::uint32_t state, std::uint8_t byte) const {
    const std::uint32_t t = tokenizer_->get_transition(state, byte);
    if (t == kLazyUnionNoEntry) return kLazyUnionNoEntry;
    return t | (tokenizer_->state_finalizers(t).is_empty() ? 0 : kLazyUnionAcceptingBit);
  }

  // The borrowed flat cell, widened to the u32 form.
  std::uint32_t flat_physical_cell(std::uint32_t state, std::uint8_t byte) const {
    const std::size_t at = (std::size_t{state} << 8) | byte;
    if (!flat_.flat16.empty()) {
      const std::uint16_t cell = flat_.flat16[at];
      if (cell == 0xFFFF) return kLazyUnionNoEntry;
      return (cell & 0x7FFFu) | ((cell & 0x8000u) != 0 ? kLazyUnionAcceptingBit : 0);
    }
    return flat_.flat32[at];
  }

  // A member's cell: flat cells, else the tokenizer (base rows untouched).
  std::uint32_t member_cell(std::uint32_t state, std::uint8_t byte) const {
    if (!flat_.flat16.empty() || !flat_.flat32.empty()) return flat_physical_cell(state, byte);
    return tokenizer_cell(state, byte);
  }

  [[gnu::noinline]] std::uint32_t lazy_union_cell_slow(std::uint32_t state, std::uint8_t byte) {
    return state < base_ ? physical_cell(state, byte) : union_cell(state, byte);
  }

  std::uint32_t physical_cell(std::uint32_t state, std::uint8_t byte) {
    if (!flat_.flat16.empty() || !flat_.flat32.empty()) return flat_physical_cell(state, byte);
    std::unique_ptr<LazyUnionCells>& row = cache().base_rows[state];
    if (!row) {
      row = std::make_unique<LazyUnionCells>();
      row->fill(kLazyUnionUncomputed);
    }
    std::uint32_t& cell = (*row)[byte];
    if (cell == kLazyUnionUncomputed) cell = tokenizer_cell(state, byte);
    return cell;
  }

  // The stored cell of a row; none when not computed yet.
  static std::optional<std::uint32_t> stored_cell(const DynamicLazyUnionRow& row, std::uint8_t byte) {
    if (const auto* dense = std::get_if<DynamicLazyUnionRow::Dense>(&row.cells)) {
      const std::uint32_t cell = (**dense)[byte];
      if (cell == kLazyUnionUncomputed) return std::nullopt;
      return cell;
    }
    for (const auto& [b, cell] : std::get<DynamicLazyUnionRow::Sparse>(row.cells)) {
      if (b == byte) return cell;
    }
    return std::nullopt;
  }

  // Stores a cell; a full Sparse row turns Dense, keeping its pairs.
  static void store_cell(DynamicLazyUnionRow& row, std::uint8_t byte, std::uint32_t cell) {
    if (auto* dense = std::get_if<DynamicLazyUnionRow::Dense>(&row.cells)) {
      (**dense)[byte] = cell;
      return;
    }
    auto& sparse = std::get<DynamicLazyUnionRow::Sparse>(row.cells);
    for (auto& [b, stored] : sparse) {
      if (b == byte) {
        stored = cell;
        return;
      }
    }
    if (sparse.size() < kLazyUnionSparseBytes) {
      sparse.emplace_back(byte, cell);
      return;
    }
    auto dense = std::make_unique<LazyUnionCells>();
    dense->fill(kLazyUnionUncomputed);
    for (const auto& [b, stored] : sparse) (*dense)[b] = stored;
    (*dense)[byte] = cell;
    row.cells = std::move(dense);
  }

  std::uint32_t union_cell(std::uint32_t state, std::uint8_t byte) {
    DynamicLazyUnionCache& c = cache();
    const std::uint64_t index = std::uint64_t{state} - base_;
    if (!c.valid_index(index)) {
      note_invalid_union_state(state);
      return kLazyUnionNoEntry;
    }
    if (std::optional<std::uint32_t> stored = stored_cell(c.rows[index], byte)) return *stored;
    if (maybe_materialize_sparse_wide_row(static_cast<std::uint32_t>(index))) {
      return stored_cell(c.rows[index], byte).value_or(kLazyUnionNoEntry);
    }
    LazyUnionMembers targets;
    std::uint32_t flag = 0;
    for (std::uint32_t m : c.subsets[index]) {
      const std::uint32_t cell = member_cell(m, byte);
      if (cell == kLazyUnionNoEntry) continue;
      targets.push_back(cell & ~kLazyUnionAcceptingBit);
      flag |= cell & kLazyUnionAcceptingBit;
    }
    canonical_lazy_union_members(targets);
    std::uint32_t cell = kLazyUnionNoEntry;
    if (targets.size() == 1) {
      cell = targets[0] | flag;
    } else if (targets.size() > 1) {
      const std::optional<std::uint32_t> id = intern_sorted_physical_inner(base_, c, targets, pair_switch_);
      if (!id) {
        *invalid_state_ = true;
        return kLazyUnionNoEntry;
      }
      cell = *id | flag;
    }
    store_cell(c.rows[index], byte, cell);
    return cell;
  }

  // The possible future terminals; null for an invalid union. A union's
  // set lives in the store, so the pointer is good only until the next
  // lookup that may intern a union.
  const base::BitSet* futures(std::uint32_t state) {
    if (state < base_) return &tokenizer_->state_futures(state);
    const DynamicLazyUnionMetadata* meta = union_metadata(state);
    return meta != nullptr ? &meta->futures : nullptr;
  }

  // The members of a valid union; null (reported) for an invalid one.
  const LazyUnionMembers* union_members(std::uint32_t state) {
    const DynamicLazyUnionCache& c = cache();
    const std::uint64_t index = std::uint64_t{state} - base_;
    if (!c.valid_index(index)) {
      note_invalid_union_state(state);
      return nullptr;
    }
    return &c.subsets[index];
  }

  // The metadata record of a union, built on first use; null (reported)
  // for an invalid union.
  const DynamicLazyUnionMetadata* union_metadata(std::uint32_t state) {
    DynamicLazyUnionCache& c = cache();
    const std::uint64_t index = std::uint64_t{state} - base_;
    if (!c.valid_index(index)) {
      note_invalid_union_state(state);
      return nullptr;
    }
    if (!c.metadata[index].has_value()) build_virtual_metadata(static_cast<std::uint32_t>(index));
    QUENLOR_INVARIANT(c.metadata[index].has_value(), "virtual subset metadata missing");
    return &*c.metadata[index];
  }

  void note_invalid_union_state(std::uint32_t state) {
    if (invalid_state_lines_.on()) {
      const DynamicLazyUnionCache& c = cache();
      invalid_state_lines_.line("[quenlor/profile][invalid_lazy_union_state] state=%u base=%u index=%u subsets=%zu "
                                "rows=%zu metadata=%zu reserved=%u",
                                state, base_, state - base_, c.subsets.size(), c.rows.size(), c.metadata.size(),
                                kLazyUnionCapacity);
    }
    *invalid_state_ = true;
  }

  LazyUnionFlatCells flat_;
  LazyUnionCacheGuard guard_;
  const T* tokenizer_;
  bool* invalid_state_;
  std::uint32_t base_;
  bool pair_switch_;
  bool pair_memo_;
  diag::Sink invalid_state_lines_;  // the invalid union states' line, under its switch
  bool has_flat_;
  // The store's physical rows, sized by `create` and never resized while
  // the table holds the lock.
  const std::unique_ptr<LazyUnionCells>* base_rows_;
  std::uint32_t root_state_ = 0;
  std::span<const std::int32_t> finalizer_code_;
  std::span<const std::uint8_t> single_finalizer_continues_;
};

// The walk's table over the real tokenizer.
using FullWalkLazyUnion = FullWalkLazyUnionOver<lexer::Tokenizer>;

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
