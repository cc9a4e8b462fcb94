// Who owns the remembered results of lower-node unions and differences.
//
// `merge_lower` and `lower_difference` (lower.h) remember the results of
// earlier pairs, so that a parser step meets the pairs the step before it
// met as lookups (src/gss/lower_set_ops.cc). Each remembered entry holds its
// two operands and its result, and through them whatever graph they reach,
// so the entries belong to whoever runs the steps: a sequence state owns a
// `LowerSetCaches`, opens a `LowerSetCacheScope` on it around each of its
// calls, and its entries go when it does. Calls made outside any scope
// (compiles, tests) share a per-thread default, which keeps its entries until
// their slots are reused or `clear_lower_set_caches` empties it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace quenlor::glr {

// The two caches of one owner: at most 16,384 entries each, the slot array
// starting at 256 and growing as the owner's stores fill it. After about
// 11,000 stores a state holds the full size: two arrays of 16,384
// three-pointer slots, about 0.8 MB, besides the nodes they keep. An owner
// whose pairs keep coming back after their slots were taken lets them grow
// fourfold at a time to 262,144 each (12 MB), and to four slots per level
// of its deepest stack where that is more, up to 1,048,576 each (48 MB at
// 262,144 levels and past), and watches for that with four bytes per slot
// it would grow to; its graph already holds that many levels, or meets
// that many pairs again and again. Besides them, the owner's
// admission facts (admission_facts.h): at most 4,096 nodes with two
// terminal sets each, the sets 8 MB at most, layers shared with its clones
// counted, and the last chain ladder
// it built (lower_chain_ladder in lower.h): a node per level, no more
// levels than its deepest graph. An owner
// that no scope ever holds (a state's internal clone, an alternative inside
// a dynamic state) allocates nothing. Movable, also while a call holds
// them: the storage stays where it is and goes with the new owner. One
// scope at a time holds them; a scope that finds them held (two threads
// querying one state at once) works with caches of its own for the call.
// Freed while a call holds them, they stay until that call ends.
class LowerSetCaches {
 public:
  LowerSetCaches() noexcept = default;
  ~LowerSetCaches();
  LowerSetCaches(LowerSetCaches&&) noexcept;
  LowerSetCaches& operator=(LowerSetCaches&&) noexcept;
  LowerSetCaches(const LowerSetCaches&) = delete;
  LowerSetCaches& operator=(const LowerSetCaches&) = delete;

  // Entries held now, unions and differences together.
  std::size_t entries() const;
  // Nodes the admission facts know, shared layers included.
  std::size_t admission_fact_entries() const;
  // Bytes of the two caches' slot and eviction-watch arrays, the nodes
  // they keep aside.
  std::size_t array_bytes() const;
  // The remembered pairs and ladder, for a cloned state: without them its
  // first calls on a deep stack walk every level its source's calls had
  // answered from them. None while a call holds these (the copy would race
  // with its stores); no pairs or ladder once they have grown past the
  // regular size (a deep ambiguous stack's, tens of megabytes a copy). The
  // copy takes the slots without the source's eviction watch. The
  // admission facts come along in either case, shared rather than copied
  // (AdmissionFacts::share): without them a clone's first admission deep
  // in a right recursion walks every frame. A cache is never read for an
  // answer it could not also compute, so what a copy holds changes no
  // result.
  LowerSetCaches copy_for_clone() const;

  struct Impl;

 private:
  friend class LowerSetCacheScope;
  // Made by the first scope that claims the caches; atomic because two
  // threads may open scopes on one state at once.
  std::atomic<Impl*> impl_{nullptr};
};

// Makes `caches` this thread's caches until the scope closes, unless a scope
// is already open on this thread: a call nested in another owner's call (a
// shadow state inside a mask, an alternative inside a dynamic state) then
// fills the outer owner's caches, which outlive the call.
class LowerSetCacheScope {
 public:
  explicit LowerSetCacheScope(LowerSetCaches& caches);
  ~LowerSetCacheScope();
  LowerSetCacheScope(const LowerSetCacheScope&) = delete;
  LowerSetCacheScope& operator=(const LowerSetCacheScope&) = delete;

 private:
  // Both null for a nested scope, which changes nothing.
  LowerSetCaches::Impl* held_ = nullptr;          // claimed from the owner
  std::unique_ptr<LowerSetCaches::Impl> spare_;   // when the owner's were held
};

}  // namespace quenlor::glr
