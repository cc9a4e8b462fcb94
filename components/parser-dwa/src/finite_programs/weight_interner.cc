// Interned atom-set weights: ids for dense word matrices, memoised set
// operations by id, and the budget of one normalization run.
//
// Ids are handed out in creation order, so a run that performs the same
// operations in the same order numbers its weights the same way; the hash
// tables only find ids, they never order anything.
#include "quenlor/parser_dwa/finite_programs/weight_interner.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "quenlor/invariant/invariant.h"

namespace quenlor::parser_dwa::finite_programs {

namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t symmetric_key(std::uint32_t a, std::uint32_t b) {
  return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
}

}  // namespace

std::optional<FastBoundaryWeightInterner> FastBoundaryWeightInterner::create(std::uint64_t rows, std::uint64_t bits) {
  if (rows < 1 || rows > 64 || bits < 1 || bits > 64) return std::nullopt;
  return FastBoundaryWeightInterner(rows, bits);
}

FastBoundaryWeightInterner::FastBoundaryWeightInterner(std::uint64_t rows, std::uint64_t bits)
    : rows_(rows),
      bits_(bits),
      full_row_(bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1) {
  intern(WeightRow(rows_, 0));
  intern(WeightRow(rows_, full_row_));
}

absl::Span<const std::uint64_t> FastBoundaryWeightInterner::words(std::uint32_t id) const {
  QUENLOR_INVARIANT(id < items_.size(), "fast-boundary weight id " + std::to_string(id) + " out of range");
  return items_[id];
}

std::optional<std::uint32_t> FastBoundaryWeightInterner::find(absl::Span<const std::uint64_t> words) const {
  auto it = ids_.find(WeightRow(words.begin(), words.end()));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

bool FastBoundaryWeightInterner::refuse_new_id() {
  if (!budget) return false;
  if (exhausted || items_.size() >= budget->max_weights ||
      saturating_mul(items_.size() + 1, rows_) > budget->max_weight_words) {
    exhausted = true;
    return true;
  }
  return false;
}

std::uint32_t FastBoundaryWeightInterner::intern(WeightRow words) {
  if (auto hit = ids_.find(words); hit != ids_.end()) return hit->second;
  if (refuse_new_id()) return kEmptyWeightId;
  const auto id = static_cast<std::uint32_t>(items_.size());
  items_.push_back(words);
  ids_.emplace(std::move(words), id);
  return id;
}

std::uint32_t FastBoundaryWeightInterner::intern_slice(absl::Span<const std::uint64_t> words) {
  if (auto hit = find(words)) return *hit;
  return intern(WeightRow(words.begin(), words.end()));
}

void FastBoundaryWeightInterner::remember(absl::flat_hash_map<std::uint64_t, std::uint32_t>& memo, std::uint64_t key,
                                          std::uint32_t id) {
  if (!budget || memo.size() < kBudgetedMemoCap) memo.emplace(key, id);
}

template <typename Op>
std::uint32_t FastBoundaryWeightInterner::combine(absl::flat_hash_map<std::uint64_t, std::uint32_t>& memo,
                                                  std::uint64_t key, std::uint32_t a, std::uint32_t b, Op op) {
  if (auto hit = memo.find(key); hit != memo.end()) return hit->second;
  const absl::Span<const std::uint64_t> x = words(a);
  const absl::Span<const std::uint64_t> y = words(b);
  const std::size_t n = std::min<std::size_t>({x.size(), y.size(), rows_});
  std::uint32_t id;
  if (borrowed_intern_) {
    std::array<std::uint64_t, 64> scratch{};
    for (std::size_t i = 0; i < n; ++i) scratch[i] = op(x[i], y[i]);
    id = intern_slice(absl::MakeConstSpan(scratch.data(), rows_));
  } else {
    WeightRow out(rows_, 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = op(x[i], y[i]);
    id = intern(std::move(out));
  }
  remember(memo, key, id);
  return id;
}

std::uint32_t FastBoundaryWeightInterner::union_of(std::uint32_t a, std::uint32_t b) {
  if (a == kEmptyWeightId) return b;
  if (b == kEmptyWeightId || a == b) return a;
  if (a == kFullWeightId || b == kFullWeightId) return kFullWeightId;
  return combine(union_memo_, symmetric_key(a, b), a, b, [](std::uint64_t x, std::uint64_t y) { return x | y; });
}

std::uint32_t FastBoundaryWeightInterner::intersection(std::uint32_t a, std::uint32_t b) {
  if (a == kEmptyWeightId || b == kEmptyWeightId) return kEmptyWeightId;
  if (a == kFullWeightId) return b;
  if (b == kFullWeightId || a == b) return a;
  return combine(intersection_memo_, symmetric_key(a, b), a, b,
                 [](std::uint64_t x, std::uint64_t y) { return x & y; });
}

std::uint32_t FastBoundaryWeightInterner::difference(std::uint32_t a, std::uint32_t b) {
  if (a == b || a == kEmptyWeightId || b == kFullWeightId) return kEmptyWeightId;
  if (b == kEmptyWeightId) return a;
  return combine(difference_memo_, (std::uint64_t{a} << 32) | b, a, b,
                 [](std::uint64_t x, std::uint64_t y) { return x & ~y; });
}

namespace {
std::optional<std::uint32_t> memo_lookup(const absl::flat_hash_map<std::uint64_t, std::uint32_t>& memo,
                                         std::uint64_t key) {
  const auto it = memo.find(key);
  return it == memo.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
}
}  // namespace

std::optional<std::uint32_t> FastBoundaryWeightInterner::memoised_union(std::uint32_t a, std::uint32_t b) const {
  return memo_lookup(union_memo_, symmetric_key(a, b));
}

std::optional<std::uint32_t> FastBoundaryWeightInterner::memoised_intersection(std::uint32_t a,
                                                                               std::uint32_t b) const {
  return memo_lookup(intersection_memo_, symmetric_key(a, b));
}

bool FastBoundaryWeightInterner::is_subset(std::uint32_t a, std::uint32_t b) const {
  if (a == b || a == kEmptyWeightId || b == kFullWeightId) return true;
  if (b == kEmptyWeightId) return false;
  const absl::Span<const std::uint64_t> x = words(a);
  const absl::Span<const std::uint64_t> y = words(b);
  const std::size_t n = std::min<std::size_t>({x.size(), y.size(), rows_});
  for (std::size_t i = 0; i < n; ++i) {
    if ((x[i] & ~y[i]) != 0) return false;
  }
  return true;
}

std::optional<std::uint32_t> FastBoundaryWeightInterner::source_weight_id(const weight::Weight& w,
                                                                          SourceWeightCache& cache,
                                                                          const std::vector<std::uint32_t>* tsid_map) {
  if (w.is_empty()) return kEmptyWeightId;
  if (w.is_full()) return kFullWeightId;
  const std::uintptr_t key = w.ptr_key();
  const bool last = source_last_cache_ && tsid_map == nullptr;
  if (last && last_source_key_ == key) return last_source_id_;
  if (auto hit = cache.find(key); hit != cache.end()) {
    if (last) {
      last_source_key_ = key;
      last_source_id_ = hit->second;
    }
    return hit->second;
  }
  WeightRow rows(rows_, 0);
  const std::uint64_t row_limit = tsid_map ? tsid_map->size() : rows_;
  for (const weight::TsidMapEntry& entry : w.range_entries()) {
    if (entry.end >= row_limit) return std::nullopt;
    std::uint64_t word = 0;
    for (const weight::U32Range& r : entry.set->ranges()) {
      if (r.end > 63 || r.end >= bits_) return std::nullopt;
      for (std::uint32_t t = r.start; t <= r.end; ++t) word |= std::uint64_t{1} << t;
    }
    for (std::uint64_t s = entry.start; s <= entry.end; ++s) {
      const std::uint64_t row = tsid_map ? (*tsid_map)[s] : s;
      if (row >= rows_) return std::nullopt;
      if (rows[row] != 0 && rows[row] != word) return std::nullopt;
      rows[row] = word;
    }
  }
  const std::uint32_t id = intern(std::move(rows));
  cache.emplace(key, id);
  if (last) {
    last_source_key_ = key;
    last_source_id_ = id;
  }
  return id;
}

bool FastBoundaryWeightInterner::check_budget(std::uint64_t states, std::uint64_t transitions) {
  if (budget && !exhausted) {
    if (states > budget->max_states || work > budget->max_work) {
      exhausted = true;
    } else if (transitions > budget->max_transitions) {
      exhausted = true;
    }
  }
  return !exhausted;
}

void FastBoundaryWeightInterner::add_work(std::uint64_t amount) {
  work = (work > std::numeric_limits<std::uint64_t>::max() - amount) ? std::numeric_limits<std::uint64_t>::max()
                                                                      : work + amount;
}

}  // namespace quenlor::parser_dwa::finite_programs
