#include "runtime/static_mask/dense_mask_acc.h"

#include <algorithm>

#include "runtime/static_mask/packed/packed_weight_tables.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_mask {
namespace {

bool same_words(const SharedWords& a, const SharedWords& b) { return a == b || *a == *b; }

// A new vector of the longer length holding a | b.
SharedWords or_words(const Words& a, const Words& b) {
  Words out(std::max(a.size(), b.size()), 0);
  for (std::size_t i = 0; i < a.size(); ++i) out[i] |= a[i];
  for (std::size_t i = 0; i < b.size(); ++i) out[i] |= b[i];
  return std::make_shared<const Words>(std::move(out));
}

// Inserts before the first entry with a larger TSID.
void insert_sorted(DenseMaskAcc::Entries& entries, DenseMaskAcc::Entry entry) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const DenseMaskAcc::Entry& e) { return e.tsid > entry.tsid; });
  entries.insert(it, std::move(entry));
}

}  // namespace

RuntimeTokenSetKey RuntimeTokenSetKey::of(const RuntimeTokenSetRef& set) {
  RuntimeTokenSetKey key;
  key.tag = static_cast<std::uint32_t>(set.tag());
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        using R = RuntimeTokenSetRef;
        if constexpr (std::is_same_v<T, R::U32Pairs>) {
          key.data = d.pairs.data(), key.size = d.pairs.size();
        } else if constexpr (std::is_same_v<T, R::U16Pairs>) {
          key.data = d.bounds.data(), key.size = d.bounds.size();
        } else if constexpr (std::is_same_v<T, R::U16PairBytes> || std::is_same_v<T, R::LebRanges> ||
                             std::is_same_v<T, R::Pooled>) {
          key.data = d.bytes.data(), key.size = d.bytes.size();
        } else if constexpr (std::is_same_v<T, R::RunCodes> || std::is_same_v<T, R::RunCodeBytes>) {
          key.data = d.codes.data(), key.size = d.codes.size();
        } else {
          key.data = d.set;
          key.tag = 7;  // every borrowed form of a shared set is one set
        }
      },
      set.data());
  return key;
}

const weight::TokenSet* shared_range_set(const RuntimeTokenSetRef& set) {
  const weight::TokenSet* out = nullptr;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        using R = RuntimeTokenSetRef;
        if constexpr (std::is_same_v<T, R::SharedSet> || std::is_same_v<T, R::OptionalSet> ||
                      std::is_same_v<T, R::BorrowedSet>) {
          out = d.set;
        }
      },
      set.data());
  return out;
}

std::optional<DenseMaskAcc> DenseMaskAcc::from_dense(std::uint32_t tsid, Words words) {
  if (all_zero(words)) return std::nullopt;
  Entries entries;
  entries.push_back({tsid, std::make_shared<const Words>(std::move(words))});
  return DenseMaskAcc(std::move(entries));
}

std::optional<DenseMaskAcc> DenseMaskAcc::from_dense_arc_for_tsids(std::span<const std::uint32_t> tsids,
                                                                   const SharedWords& words) {
  if (tsids.empty() || !words || all_zero(*words)) return std::nullopt;
  Entries entries;
  for (std::uint32_t tsid : tsids) entries.push_back({tsid, words});
  return DenseMaskAcc(std::move(entries));
}

void DenseMaskAcc::merge_in_place(const DenseMaskAcc& other) {
  if (other.entries_.empty()) return;
  if (entries_.empty()) {
    entries_ = other.entries_;
    return;
  }
  for (const Entry& o : other.entries_) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.tsid == o.tsid; });
    if (it == entries_.end()) {
      insert_sorted(entries_, o);
    } else if (it->words == o.words) {
      continue;
    } else {
      // Shared vectors are never written: the union is a new vector.
      it->words = or_words(*it->words, *o.words);
    }
  }
}

DenseMaskAcc DenseMaskAcc::merge(const DenseMaskAcc& other) const {
  if (entries_.empty()) return other;
  if (other.entries_.empty()) return *this;
  if (entries_.size() == 1 && other.entries_.size() == 1) {
    const Entry& a = entries_[0];
    const Entry& b = other.entries_[0];
    if (a.tsid == b.tsid) {
      if (same_words(a.words, b.words)) return *this;
      Entries one;
      one.push_back({a.tsid, or_words(*a.words, *b.words)});
      return DenseMaskAcc(std::move(one));
    }
    Entries two;
    two.push_back(a.tsid < b.tsid ? a : b);
    two.push_back(a.tsid < b.tsid ? b : a);
    return DenseMaskAcc(std::move(two));
  }
  DenseMaskAcc out = *this;
  for (const Entry& o : other.entries_) {
    auto it = std::find_if(out.entries_.begin(), out.entries_.end(), [&](const Entry& e) { return e.tsid == o.tsid; });
    if (it == out.entries_.end()) {
      insert_sorted(out.entries_, o);
    } else {
      it->words = or_words(*it->words, *o.words);
    }
  }
  return out;
}

bool DenseMaskAcc::subsumes(const DenseMaskAcc& other) const {
  for (const Entry& o : other.entries_) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.tsid == o.tsid; });
    if (it == entries_.end()) {
      if (!all_zero(*o.words)) return false;
      continue;
    }
    if (it->words == o.words) continue;
    for (std::size_t i = 0; i < o.words->size(); ++i) {
      const std::uint64_t mine = i < it->words->size() ? (*it->words)[i] : 0;
      if ((*o.words)[i] & ~mine) return false;
    }
  }
  return true;
}

std::size_t DenseMaskAcc::hash() const {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
  // Equal accumulators hash alike; a few sampled words keep the hash cheap
  // on long vectors, and a collision costs only the equality test.
  for (const Entry& e : entries_) {
    const Words& w = *e.words;
    mix(e.tsid);
    mix(w.size());
    if (!w.empty()) {
      for (std::size_t i : {std::size_t{0}, w.size() / 3, 2 * w.size() / 3, w.size() - 1}) mix(w[i]);
    }
  }
  return static_cast<std::size_t>(h);
}

bool operator==(const DenseMaskAcc& a, const DenseMaskAcc& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  for (std::size_t i = 0; i < a.entries_.size(); ++i) {
    if (a.entries_[i].tsid != b.entries_[i].tsid || !same_words(a.entries_[i].words, b.entries_[i].words)) return false;
  }
  return true;
}

void DenseMaskAcc::or_into_merged(std::span<std::uint64_t> out) const {
  for (const Entry& e : entries_) {
    const std::size_t n = std::min(out.size(), e.words->size());
    for (std::size_t i = 0; i < n; ++i) out[i] |= (*e.words)[i];
  }
}

std::optional<std::span<const std::uint64_t>> DenseRows::find(const RuntimeTokenSetRef& set) const {
  if (pooled != nullptr) {
    if (const auto* p = std::get_if<RuntimeTokenSetRef::Pooled>(&set.data())) {
      const CachedFinalMask* cached = pooled->set(p->index);
      if (cached != nullptr && !cached->internal.empty()) return std::span<const std::uint64_t>(cached->internal);
      return std::nullopt;
    }
  }
  if (packed != nullptr) {
    if (const std::optional<std::uint32_t> id = set.packed_set_id()) {
      if (const std::span<const std::uint64_t> row = packed->row(*id); !row.empty()) return row;
    }
  }
  if (shared == nullptr || shared->empty()) return std::nullopt;
  const weight::TokenSet* key = shared_range_set(set);
  if (key == nullptr) return std::nullopt;
  const auto it = shared->find(key);
  if (it == shared->end()) return std::nullopt;
  return std::span<const std::uint64_t>(*it->second);
}

SharedWords DenseMaskAcc::intersect_dense_with_runtime_token_set(std::span<const std::uint64_t> dense,
                                                                 const RuntimeTokenSetRef& set,
                                                                 const DenseRows& rows) {
  const std::size_t n = dense.size();
  if (const std::optional<std::span<const std::uint64_t>> row = rows.find(set)) {
    if (n == 0) return nullptr;
    Words r(n, 0);
    bool any = false;
    for (std::size_t i = 0; i < n && i < row->size(); ++i) any |= (r[i] = dense[i] & (*row)[i]) != 0;
    return any ? std::make_shared<const Words>(std::move(r)) : nullptr;
  }
  Words r(n, 0);
  bool any = false;
  for_each_runtime_token_range_word(set, n, [&](std::size_t i, std::uint64_t m) {
    const std::uint64_t x = m & dense[i];
    if (x != 0) r[i] |= x, any = true;
  });
  return any ? std::make_shared<const Words>(std::move(r)) : nullptr;
}

void DenseMaskAcc::or_dense_and_runtime_token_set_into(std::span<const std::uint64_t> dense,
                                                       const RuntimeTokenSetRef& set, const DenseRows& rows,
                                                       std::span<std::uint64_t> out) {
  if (const std::optional<std::span<const std::uint64_t>> row = rows.find(set)) {
    const std::size_t n = std::min({out.size(), row->size(), dense.size()});
    for (std::size_t i = 0; i < n; ++i) out[i] |= dense[i] & (*row)[i];
    return;
  }
  for_each_runtime_token_range_word(set, std::min(out.size(), dense.size()),
                                    [&](std::size_t i, std::uint64_t m) { out[i] |= m & dense[i]; });
}

std::optional<DenseMaskAcc> DenseMaskAcc::intersect_with_runtime_weight_small_cached(
    const RuntimeWeightRef& weight, const DenseRows& rows, SmallIntersectionCache& cache) const {
  if (entries_.empty()) return std::nullopt;
  if (weight.is_full()) return *this;
  Entries out;
  for (const Entry& e : entries_) {
    const std::optional<RuntimeTokenSetRef> set = weight.token_set_for_tsid(e.tsid);
    if (!set) continue;
    const RuntimeTokenSetKey key = RuntimeTokenSetKey::of(*set);
    SharedWords result;
    bool hit = false;
    for (const SmallIntersectionCache::Entry& c : cache.entries) {
      if (c.input == e.words && c.key == key) {
        result = c.result, hit = true;
        break;
      }
    }
    if (!hit) {
      if (!e.words->empty() && !set->is_empty()) result = intersect_dense_with_runtime_token_set(*e.words, *set, rows);
      if (cache.entries.size() < SmallIntersectionCache::kEntries) cache.entries.push_back({e.words, key, result});
    }
    if (result) out.push_back({e.tsid, std::move(result)});
  }
  if (out.empty()) return std::nullopt;
  return DenseMaskAcc(std::move(out));
}

}  // namespace quenlor::runtime::static_mask
