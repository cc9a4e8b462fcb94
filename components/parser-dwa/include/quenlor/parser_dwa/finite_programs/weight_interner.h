// Interned atom-set weights for the finite template-program stages.
//
// The stages combine token-set weights millions of times, so each weight
// that enters them is converted once into a dense matrix of `rows` u64
// words (bit t of word r: atom t in row r, only the low `bits` bits used)
// and named by a u32 id. Id 0 is the empty weight and id 1 the full weight
// in every interner. Union, intersection and difference run on ids through
// memo tables.
//
// The interner also carries the budget of one normalization run: the shared
// `work` counter the stages charge, and the sticky `exhausted` flag. Once a
// budget refuses a new id the operation answers id 0 and sets `exhausted`;
// every stage checks the flag and abandons its result ("no result"), which
// its caller reads as "road not selected". One interner serves one run and
// is passed by reference to each stage; nothing is shared between runs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/types/span.h"
#include "quenlor/weight/weight.h"

namespace quenlor::parser_dwa::finite_programs {

// The limits of one normalization run.
struct FastBoundaryBudget {
  std::uint64_t max_states = 0;
  std::uint64_t max_transitions = 0;
  std::uint64_t max_weights = 0;       // ids, 0 and 1 included
  std::uint64_t max_weight_words = 0;  // (ids + 1) x rows may not exceed it
  std::uint64_t max_work = 0;
  // The budget the normalization driver installs.
  static constexpr FastBoundaryBudget normalization() { return {200'000, 4'000'000, 500'000, 8'388'608, 20'000'000}; }
};

using WeightRow = absl::InlinedVector<std::uint64_t, 16>;
// Conversion cache of `source_weight_id`: the identity of a weight's shared
// storage (weights are hash-consed) to its id. Owned by the caller, reused
// over one conversion pass whose weights all stay alive meanwhile (a freed
// weight's address could name another one).
using SourceWeightCache = absl::flat_hash_map<std::uintptr_t, std::uint32_t>;

inline constexpr std::uint32_t kEmptyWeightId = 0;
inline constexpr std::uint32_t kFullWeightId = 1;
// Memo tables stop recording past this many entries when budgeted.
inline constexpr std::size_t kBudgetedMemoCap = 0x40000;

class FastBoundaryWeightInterner {
 public:
  // Nothing unless 1 <= rows <= 64 and 1 <= bits <= 64. Both roads below
  // start off.
  static std::optional<FastBoundaryWeightInterner> create(std::uint64_t rows, std::uint64_t bits);
  // The roads of Settings::borrowed_weight_intern_enabled and
  // Settings::source_last_cache_enabled; neither changes an id.
  void set_roads(bool borrowed_intern, bool source_last_cache) {
    borrowed_intern_ = borrowed_intern;
    source_last_cache_ = source_last_cache;
  }

  // Takes the words and answers their id, creating one when new (or 0 and
  // `exhausted` when the budget refuses it).
  std::uint32_t intern(WeightRow words);
  // The same for borrowed words; they are copied only for a new id.
  std::uint32_t intern_slice(absl::Span<const std::uint64_t> words);

  std::uint32_t union_of(std::uint32_t a, std::uint32_t b);
  std::uint32_t intersection(std::uint32_t a, std::uint32_t b);
  // Atoms of a not in b.
  std::uint32_t difference(std::uint32_t a, std::uint32_t b);
  bool is_subset(std::uint32_t a, std::uint32_t b) const;

  // The id of a general weight: row = TSID (or tsid_map[TSID]), bit = token.
  // Nothing when a token is >= 64 or >= bits, a row is >= rows or the TSID
  // lies beyond the map, or two TSIDs of one row carry different tokens.
  std::optional<std::uint32_t> source_weight_id(const weight::Weight& w, SourceWeightCache& cache,
                                                const std::vector<std::uint32_t>* tsid_map);

  // The words of an id; an id out of range is an internal invariant failure.
  absl::Span<const std::uint64_t> words(std::uint32_t id) const;
  std::size_t size() const { return items_.size(); }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t bits() const { return bits_; }
  std::uint64_t full_row() const { return full_row_; }
  bool borrowed_intern() const { return borrowed_intern_; }
  std::size_t memo_entries() const { return union_memo_.size() + intersection_memo_.size() + difference_memo_.size(); }
  // Read-only lookups for workers that combine weights beside the interner
  // without changing it: an existing id, and memoised results.
  std::optional<std::uint32_t> find_id(absl::Span<const std::uint64_t> words) const { return find(words); }
  std::optional<std::uint32_t> memoised_union(std::uint32_t a, std::uint32_t b) const;
  std::optional<std::uint32_t> memoised_intersection(std::uint32_t a, std::uint32_t b) const;

  // The budget check every stage applies: with a budget, set `exhausted`
  // when `states` exceeds max_states or `work` max_work, else when
  // `transitions` exceeds max_transitions. Answers false (give up) once
  // `exhausted` is set, with or without a budget.
  bool check_budget(std::uint64_t states, std::uint64_t transitions);
  // Adds to `work` (saturating).
  void add_work(std::uint64_t amount);
  // Takes over the budget, the work counter and the intern setting of the
  // interner this one replaces.
  void inherit_run_state(const FastBoundaryWeightInterner& from) {
    budget = from.budget;
    work = from.work;
    borrowed_intern_ = from.borrowed_intern_;
    source_last_cache_ = from.source_last_cache_;
  }

  std::optional<FastBoundaryBudget> budget;
  std::uint64_t work = 0;
  bool exhausted = false;

 private:
  FastBoundaryWeightInterner(std::uint64_t rows, std::uint64_t bits);
  template <typename Op>
  std::uint32_t combine(absl::flat_hash_map<std::uint64_t, std::uint32_t>& memo, std::uint64_t key, std::uint32_t a,
                        std::uint32_t b, Op op);
  std::optional<std::uint32_t> find(absl::Span<const std::uint64_t> words) const;
  bool refuse_new_id();
  void remember(absl::flat_hash_map<std::uint64_t, std::uint32_t>& memo, std::uint64_t key, std::uint32_t id);

  std::vector<WeightRow> items_;
  absl::flat_hash_map<WeightRow, std::uint32_t> ids_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> intersection_memo_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> union_memo_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> difference_memo_;
  std::uint64_t rows_;
  std::uint64_t bits_;
  std::uint64_t full_row_;
  std::uintptr_t last_source_key_ = ~std::uintptr_t{0};
  std::uint32_t last_source_id_ = 0;
  bool borrowed_intern_ = false;
  bool source_last_cache_ = false;
};

}  // namespace quenlor::parser_dwa::finite_programs
