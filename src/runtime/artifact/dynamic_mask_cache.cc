// The result cache and the pending-guard blocked-mask cache (see the header
// for the slot, payload and probation rules).
#include "runtime/artifact/dynamic_mask_cache.h"

#include <algorithm>
#include <bit>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/switches.h"

namespace quenlor::runtime::artifact {
namespace {

constexpr std::size_t kMaxSlots = 4096;
constexpr std::size_t kMinSlots = 64;
constexpr std::uint64_t kHashMultiplier = 0x517CC1B727220A95ull;

std::uint64_t mix(std::uint64_t h, std::uint64_t x) { return (x ^ std::rotl(h, 5)) * kHashMultiplier; }

std::uint32_t all_word(std::span<const std::uint32_t> all_words, std::size_t i) {
  return i < all_words.size() ? all_words[i] : 0;
}

// How far `words` is from both sparse bases: its nonzero words, and the
// words that differ from the all-tokens words. One pass, split where the
// all-tokens words end, so that the loops carry no bound check (a store
// counts every word of every mask it keeps).
struct SparseCounts {
  std::uint64_t nonzero = 0;
  std::uint64_t differ = 0;
};

SparseCounts sparse_counts(std::span<const std::uint32_t> words, std::span<const std::uint32_t> all_words) {
  SparseCounts c;
  const std::size_t shared = std::min(words.size(), all_words.size());
  for (std::size_t i = 0; i < shared; ++i) {
    c.nonzero += words[i] != 0;
    c.differ += words[i] != all_words[i];
  }
  // Past the all-tokens words the base is zero: a nonzero word differs.
  std::uint64_t tail = 0;
  for (std::size_t i = shared; i < words.size(); ++i) tail += words[i] != 0;
  c.nonzero += tail;
  c.differ += tail;
  return c;
}

// Whether `payload` stands for exactly `words`.
bool payload_equals(const DynamicMaskCachePayload& payload, std::span<const std::uint32_t> words,
                    std::span<const std::uint32_t> all_words) {
  // With every listed word in place, the others match their base exactly
  // when `words` differs from the base in no more words than the list does.
  const auto sparse_equals = [&](const WordPairs& pairs, bool over_all) {
    std::uint64_t listed_differ = 0;
    std::size_t next = 0;
    for (const auto& [index, word] : pairs) {
      if (index < next || index >= words.size() || words[index] != word) return false;
      listed_differ += word != (over_all ? all_word(all_words, index) : 0);
      next = std::size_t{index} + 1;
    }
    const SparseCounts counts = sparse_counts(words, all_words);
    return (over_all ? counts.differ : counts.nonzero) == listed_differ;
  };
  if (const auto* dense = std::get_if<DynamicMaskCachePayload::Dense>(&payload.value)) {
    return dense->words->size() == words.size() && std::equal(words.begin(), words.end(), dense->words->begin());
  }
  if (const auto* zero = std::get_if<DynamicMaskCachePayload::SparseZero>(&payload.value)) {
    return sparse_equals(zero->words, false);
  }
  if (const auto* all = std::get_if<DynamicMaskCachePayload::SparseAllOriginal>(&payload.value)) {
    return sparse_equals(all->words, true);
  }
  return false;
}

}  // namespace

std::uint64_t dynamic_mask_content_hash(std::span<const std::uint32_t> words) {
  std::uint64_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const std::size_t blocks = words.size() / 16;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t i = b * 16 + 2 * k;
      lanes[k] = mix(lanes[k], std::uint64_t{words[i]} | (std::uint64_t{words[i + 1]} << 32));
    }
  }
  std::uint64_t h = mix(0, words.size());
  for (const std::uint64_t lane : lanes) h = mix(h, lane);
  for (std::size_t i = blocks * 16; i < words.size(); ++i) h = mix(h, words[i]);
  return h;
}

DynamicMaskCachePayload dynamic_mask_cache_payload(std::span<const std::uint32_t> words,
                                                   std::span<const std::uint32_t> all_words) {
  const auto dense = [&] {
    return DynamicMaskCachePayload{
        DynamicMaskCachePayload::Dense{std::make_shared<const std::vector<std::uint32_t>>(words.begin(), words.end())}};
  };
  if (DynamicMaskCacheSwitches::once().dense_only) return dense();
  const SparseCounts counts = sparse_counts(words, all_words);
  const std::uint64_t dense_bytes = 4 * std::uint64_t{words.size()};
  const std::uint64_t zero_bytes = 8 * counts.nonzero;
  const std::uint64_t all_bytes = 8 * counts.differ;
  WordPairs pairs;
  if (zero_bytes < dense_bytes && all_bytes >= zero_bytes) {
    pairs.reserve(counts.nonzero);
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] != 0) pairs.emplace_back(static_cast<std::uint32_t>(i), words[i]);
    }
    return DynamicMaskCachePayload{DynamicMaskCachePayload::SparseZero{std::move(pairs)}};
  }
  if (all_bytes < dense_bytes) {
    pairs.reserve(counts.differ);
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] != all_word(all_words, i)) pairs.emplace_back(static_cast<std::uint32_t>(i), words[i]);
    }
    return DynamicMaskCachePayload{DynamicMaskCachePayload::SparseAllOriginal{std::move(pairs)}};
  }
  return dense();
}

SharedMaskPayload MaskValueIndex::get(std::uint64_t content_hash, std::span<const std::uint32_t> words,
                                      std::span<const std::uint32_t> all_words) const {
  for (const Record& record : records_) {
    if (record.hash != content_hash || record.word_count != words.size()) continue;
    SharedMaskPayload payload = record.payload.lock();
    if (payload && payload_equals(*payload, words, all_words)) return payload;
  }
  return nullptr;
}

void MaskValueIndex::insert(std::uint64_t content_hash, std::size_t word_count, const SharedMaskPayload& payload) {
  Record record{content_hash, word_count, payload};
  if (records_.size() < kCapacity) {
    records_.push_back(std::move(record));
    return;
  }
  records_[next_] = std::move(record);
  next_ = (next_ + 1) % kCapacity;
}

std::size_t DynamicMaskCache::capacity_for(std::size_t word_count, std::optional<std::size_t> cap) {
  const std::uint64_t bytes = word_count == 0 ? 1 : 4 * std::uint64_t{word_count};
  std::uint64_t n = std::max<std::uint64_t>(DynamicMaskCacheSwitches::once().budget_mib * 1048576 / bytes, kMinSlots);
  if (cap) n = std::min<std::uint64_t>(n, *cap);
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxSlots));
}

void DynamicMaskCache::cache_mask(DynamicMaskStateKey key, std::uint64_t key_hash,
                                  std::span<const std::uint32_t> words, bool cheap,
                                  std::span<const std::uint32_t> all_words) {
  const std::uint64_t content = dynamic_mask_content_hash(words);
  // `missed`: the value index was just asked and had no equal payload.
  const auto make_payload = [&](bool missed) {
    if (!missed) {
      if (SharedMaskPayload shared = values_.get(content, words, all_words)) return shared;
    }
    auto made = std::make_shared<const DynamicMaskCachePayload>(dynamic_mask_cache_payload(words, all_words));
    values_.insert(content, words.size(), made);
    return SharedMaskPayload(std::move(made));
  };
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  const std::size_t capacity = capacity_for(words.size(), entry_cap_);

  if (auto it = by_hash_.find(key_hash); it != by_hash_.end()) {
    for (const std::size_t slot : it->second) {
      if (slot >= entries_.size() || !entries_[slot].has_value() || entries_[slot]->state != key) continue;
      if (!entries_[slot]->mask) {
        SharedMaskPayload payload = make_payload(false);
        QUENLOR_INVARIANT(entries_[slot].has_value(), "probation cache slot disappeared");
        entries_[slot]->mask = std::move(payload);
      }
      return;
    }
  }

  SharedMaskPayload payload = values_.get(content, words, all_words);
  if (!payload) {
    // A cheap mask far from both sparse forms waits for its key to return.
    const auto far = [&] {
      const SparseCounts counts = sparse_counts(words, all_words);
      return counts.nonzero > 32 && counts.differ > 32;
    };
    if (!(cheap && far())) payload = make_payload(true);
  }

  DynamicMaskCacheEntry entry{std::move(key), key_hash, std::move(payload)};
  std::size_t slot = 0;
  if (entries_.size() < capacity) {
    slot = entries_.size();
    entries_.push_back(std::move(entry));
  } else {
    slot = next_slot_ % capacity;
    next_slot_ = slot + 1 == capacity ? 0 : slot + 1;
    if (entries_[slot].has_value()) {
      auto old = by_hash_.find(entries_[slot]->hash);
      if (old != by_hash_.end()) {
        auto& list = old->second;
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (list[i] != slot) continue;
          list[i] = list.back();
          list.pop_back();
          break;
        }
        if (list.empty()) by_hash_.erase(old);
      }
    }
    entries_[slot] = std::move(entry);
  }
  by_hash_[key_hash].push_back(slot);
  if (entries_.size() == capacity && next_slot_ >= capacity) next_slot_ = 0;
}

const DynamicMaskCacheEntry* DynamicMaskCache::newest_entry(std::uint64_t key_hash, const Predicate& predicate,
                                                            bool with_mask) const {
  auto it = by_hash_.find(key_hash);
  if (it == by_hash_.end()) return nullptr;
  const auto& list = it->second;
  for (std::size_t i = list.size(); i-- > 0;) {
    const std::size_t slot = list[i];
    if (slot >= entries_.size() || !entries_[slot].has_value()) continue;
    const DynamicMaskCacheEntry& entry = *entries_[slot];
    if ((!with_mask || entry.mask) && predicate(entry.state)) return &entry;
  }
  return nullptr;
}

bool DynamicMaskCache::copy_cached_mask_with_predicate(std::uint64_t key_hash, const Predicate& predicate,
                                                       std::span<std::uint32_t> out,
                                                       std::span<const std::uint32_t> all_words) {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  const DynamicMaskCacheEntry* entry = newest_entry(key_hash, predicate, false);
  if (entry == nullptr || !entry->mask) return false;
  const auto write_pairs = [&](const WordPairs& pairs) {
    for (const auto& [index, word] : pairs) {
      if (index >= out.size()) return false;
      out[index] = word;
    }
    return true;
  };
  if (const auto* dense = std::get_if<DynamicMaskCachePayload::Dense>(&entry->mask->value)) {
    if (dense->words->size() != out.size()) return false;
    std::copy(dense->words->begin(), dense->words->end(), out.begin());
    return true;
  }
  if (const auto* zero = std::get_if<DynamicMaskCachePayload::SparseZero>(&entry->mask->value)) {
    std::fill(out.begin(), out.end(), 0u);
    return write_pairs(zero->words);
  }
  if (const auto* all = std::get_if<DynamicMaskCachePayload::SparseAllOriginal>(&entry->mask->value)) {
    const std::size_t shared = std::min(out.size(), all_words.size());
    std::copy(all_words.begin(), all_words.begin() + shared, out.begin());
    std::fill(out.begin() + shared, out.end(), 0u);
    return write_pairs(all->words);
  }
  return false;
}

bool DynamicMaskCache::has_cached_mask_with_predicate(std::uint64_t key_hash, const Predicate& predicate) {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  return newest_entry(key_hash, predicate, true) != nullptr;
}

void DynamicMaskCache::set_entry_cap(std::size_t cap) {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  QUENLOR_INVARIANT(entries_.empty(), "mask cache entry cap set on a cache already in use");
  entry_cap_ = std::clamp<std::size_t>(cap, 1, kMaxSlots);
}

std::size_t DynamicMaskCache::slot_count() {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  return entries_.size();
}

PendingGuardBlockedMaskCache::Mask PendingGuardBlockedMaskCache::cache(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> key, std::vector<std::uint32_t> mask) {
  Key owned(key.begin(), key.end());
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  if (auto it = masks_.find(owned); it != masks_.end()) return it->second;
  if (masks_.size() >= kMaxEntries) masks_.clear();
  Mask stored = std::make_shared<const std::vector<std::uint32_t>>(std::move(mask));
  masks_.emplace(std::move(owned), stored);
  return stored;
}

PendingGuardBlockedMaskCache::Mask PendingGuardBlockedMaskCache::cached(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> key) {
  const Key owned(key.begin(), key.end());
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  auto it = masks_.find(owned);
  return it == masks_.end() ? nullptr : it->second;
}

std::size_t PendingGuardBlockedMaskCache::size() {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  return masks_.size();
}

}  // namespace quenlor::runtime::artifact
