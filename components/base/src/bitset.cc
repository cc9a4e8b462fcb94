// BitSet operations and its two stored forms. Every combination works a
// whole 64-bit word at a time and touches only the words both operands have
// (the common words); only difference, complement, all and truncate need to
// clear the bits at or above len, because the other operations cannot create
// them from operands of the same domain. The paired layout never stores a
// zero word, so that equal sets in that layout have equal storage.
#include "quenlor/base/bitset.h"

#include <algorithm>

#include "quenlor/base/json_forms.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::base {
namespace {

std::size_t words_for(std::uint64_t len) { return static_cast<std::size_t>(len / 64 + (len % 64 != 0)); }

// Domains of more words than this may use the paired layout; narrower ones
// are always dense (at most 128 bytes, cheaper than any bookkeeping).
constexpr std::size_t kPairedMinWords = 16;

// Offset of the first pair whose word index is at least k.
std::size_t paired_position(const BitSet::Words& words, std::size_t k) {
  std::size_t lo = 0, hi = words.size() / 2;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (words[2 * mid] < k) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return 2 * lo;
}

}  // namespace

// Reads the words of one set at ascending indices, in time linear in the
// set's storage over a whole walk.
class BitSet::Cursor {
 public:
  explicit Cursor(const BitSet& set) : set_(set) {}
  std::uint64_t at(std::size_t k) {
    const Words& w = set_.words_;
    if (!set_.paired_) return k < w.size() ? w[k] : 0;
    while (p_ < w.size() && w[p_] < k) p_ += 2;
    return p_ < w.size() && w[p_] == k ? w[p_ + 1] : 0;
  }

 private:
  const BitSet& set_;
  std::size_t p_ = 0;
};

BitSet::BitSet(std::uint64_t len) : len_(len) {
  if (words_for(len) > kPairedMinWords) {
    paired_ = true;
  } else {
    words_.assign(words_for(len), 0);
  }
}

BitSet BitSet::all(std::uint64_t len) {
  BitSet set;
  set.len_ = len;
  set.words_.assign(words_for(len), ~std::uint64_t{0});
  set.mask_last_word();
  return set;
}

BitSet BitSet::from_sparse_u32(std::uint64_t len, std::span<const std::uint32_t> ids) {
  BitSet set(len);
  if (!set.paired_) {
    for (std::uint32_t id : ids) set.set(id);
    return set;
  }
  // Pairs go in by ascending word. Most callers hand over a token set's
  // list, ascending already, over the whole vocabulary: it is read as it
  // is, not copied and sorted again on every compile. Past the domain an
  // ascending list holds only ids to skip.
  std::vector<std::uint32_t> sorted;
  std::span<const std::uint32_t> ascending = ids;
  if (!std::is_sorted(ids.begin(), ids.end())) {
    sorted.reserve(ids.size());
    for (std::uint32_t id : ids) {
      if (id < len) sorted.push_back(id);
    }
    std::sort(sorted.begin(), sorted.end());
    ascending = sorted;
  }
  for (std::size_t i = 0; i < ascending.size() && ascending[i] < len;) {
    const std::size_t k = ascending[i] / 64;
    std::uint64_t w = 0;
    for (; i < ascending.size() && ascending[i] < len && ascending[i] / 64 == k; ++i) {
      w |= std::uint64_t{1} << (ascending[i] % 64);
    }
    set.append_paired_word(k, w);
  }
  set.settle_after_growth();
  return set;
}

std::optional<BitSet> BitSet::from_dense_words(std::uint64_t len, std::span<const std::uint64_t> words) {
  if (words.size() != words_for(len)) return std::nullopt;
  if (len % 64 != 0 && !words.empty() && (words.back() >> (len % 64)) != 0) return std::nullopt;
  BitSet set;
  set.words_.assign(words.begin(), words.end());
  set.len_ = len;
  set.settle_after_shrink();
  return set;
}

std::size_t BitSet::nonzero_words() const {
  if (paired_) return words_.size() / 2;
  return static_cast<std::size_t>(std::count_if(words_.begin(), words_.end(), [](std::uint64_t w) { return w != 0; }));
}

void BitSet::to_dense() {
  if (!paired_) return;
  Words dense(words_for(len_), 0);
  for (std::size_t p = 0; p < words_.size(); p += 2) dense[words_[p]] = words_[p + 1];
  words_ = std::move(dense);
  paired_ = false;
}

void BitSet::to_paired() {
  if (paired_) return;
  Words pairs;
  for (std::size_t k = 0; k < words_.size(); ++k) {
    if (words_[k] == 0) continue;
    pairs.push_back(k);
    pairs.push_back(words_[k]);
  }
  words_ = std::move(pairs);
  paired_ = true;
}

void BitSet::settle_after_growth() {
  if (paired_ && words_.size() / 2 * 4 > words_for(len_)) to_dense();
}

void BitSet::settle_after_shrink() {
  const std::size_t words = words_for(len_);
  if (!paired_ && words > kPairedMinWords && nonzero_words() * 8 <= words) to_paired();
}

void BitSet::append_paired_word(std::size_t k, std::uint64_t w) {
  if (w == 0) return;
  words_.push_back(k);
  words_.push_back(w);
}

void BitSet::put_paired_word(std::size_t k, std::uint64_t w) {
  const std::size_t p = paired_position(words_, k);
  const bool present = p < words_.size() && words_[p] == k;
  if (present && w != 0) {
    words_[p + 1] = w;
  } else if (present) {
    words_.erase(words_.begin() + static_cast<std::ptrdiff_t>(p), words_.begin() + static_cast<std::ptrdiff_t>(p + 2));
  } else if (w != 0) {
    const std::uint64_t pair[2] = {k, w};
    words_.insert(words_.begin() + static_cast<std::ptrdiff_t>(p), pair, pair + 2);
  }
}

void BitSet::mask_last_word() {
  if (len_ % 64 == 0 || words_.empty()) return;
  const std::uint64_t mask = (std::uint64_t{1} << (len_ % 64)) - 1;
  if (!paired_) {
    words_.back() &= mask;
  } else if (words_[words_.size() - 2] == words_for(len_) - 1) {
    put_paired_word(words_[words_.size() - 2], words_.back() & mask);
  }
}

std::uint64_t BitSet::word(std::size_t k) const {
  if (!paired_) return k < words_.size() ? words_[k] : 0;
  const std::size_t p = paired_position(words_, k);
  return p < words_.size() && words_[p] == k ? words_[p + 1] : 0;
}

std::vector<std::uint64_t> BitSet::words() const {
  std::vector<std::uint64_t> out(words_for(len_), 0);
  for_each_nonzero_word([&](std::size_t k, std::uint64_t w) { out[k] = w; });
  return out;
}

bool BitSet::contains(std::uint64_t id) const {
  if (id >= len_) return false;
  return (word(static_cast<std::size_t>(id / 64)) >> (id % 64)) & 1;
}

void BitSet::set(std::uint64_t id) {
  if (id >= len_) return;
  const std::size_t k = static_cast<std::size_t>(id / 64);
  const std::uint64_t bit = std::uint64_t{1} << (id % 64);
  if (!paired_) {
    words_[k] |= bit;
    return;
  }
  put_paired_word(k, word(k) | bit);
  settle_after_growth();
}

void BitSet::clear(std::uint64_t id) {
  if (id >= len_) return;
  const std::size_t k = static_cast<std::size_t>(id / 64);
  const std::uint64_t bit = std::uint64_t{1} << (id % 64);
  if (!paired_) {
    words_[k] &= ~bit;
    return;
  }
  put_paired_word(k, word(k) & ~bit);
}

void BitSet::clear_all() {
  if (words_for(len_) > kPairedMinWords) {
    words_.clear();
    paired_ = true;
  } else {
    std::fill(words_.begin(), words_.end(), 0);
  }
}

void BitSet::truncate(std::uint64_t new_len) {
  if (new_len > len_) fail_internal_invariant("BitSet::truncate cannot grow the domain");
  const std::size_t words = words_for(new_len);
  if (paired_) {
    std::size_t keep = 0;
    while (keep < words_.size() && words_[keep] < words) keep += 2;
    words_.resize(keep);
  } else if (words < words_.size()) {
    words_.resize(words);
  }
  len_ = new_len;
  mask_last_word();
  if (words <= kPairedMinWords) to_dense();
}

std::uint64_t BitSet::count_ones() const {
  std::uint64_t n = 0;
  for_each_nonzero_word([&](std::size_t, std::uint64_t w) { n += static_cast<std::uint64_t>(std::popcount(w)); });
  return n;
}

bool BitSet::is_empty() const {
  if (paired_) return words_.empty();
  return std::all_of(words_.begin(), words_.end(), [](std::uint64_t w) { return w == 0; });
}

bool BitSet::operator==(const BitSet& other) const {
  if (len_ != other.len_) return false;
  if (paired_ == other.paired_) return words_ == other.words_;
  const BitSet& dense = paired_ ? other : *this;
  Cursor cursor(paired_ ? *this : other);
  for (std::size_t k = 0; k < dense.words_.size(); ++k) {
    if (dense.words_[k] != cursor.at(k)) return false;
  }
  return true;
}

bool BitSet::is_disjoint(const BitSet& other) const {
  const std::size_t n = std::min(word_count(), other.word_count());
  if (!paired_ && !other.paired_) {
    for (std::size_t k = 0; k < n; ++k) {
      if (words_[k] & other.words_[k]) return false;
    }
    return true;
  }
  const BitSet& walked = paired_ ? *this : other;
  Cursor cursor(paired_ ? other : *this);
  bool disjoint = true;
  walked.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
    if (disjoint && k < n && (w & cursor.at(k)) != 0) disjoint = false;
  });
  return disjoint;
}

bool BitSet::is_subset(const BitSet& other) const {
  const std::size_t n = std::min(word_count(), other.word_count());
  if (!paired_ && !other.paired_) {
    for (std::size_t k = 0; k < n; ++k) {
      if (words_[k] & ~other.words_[k]) return false;
    }
    return true;
  }
  Cursor cursor(other);
  bool subset = true;
  for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
    if (subset && k < n && (w & ~cursor.at(k)) != 0) subset = false;
  });
  return subset;
}

void BitSet::union_with(const BitSet& other) { union_with_changed(other); }

bool BitSet::union_with_changed(const BitSet& other) {
  const std::size_t n = std::min(word_count(), other.word_count());
  std::uint64_t added = 0;
  if (!paired_ && !other.paired_) {
    for (std::size_t k = 0; k < n; ++k) {
      added |= other.words_[k] & ~words_[k];
      words_[k] |= other.words_[k];
    }
    return added != 0;
  }
  if (!paired_) {
    other.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
      if (k >= n) return;
      added |= w & ~words_[k];
      words_[k] |= w;
    });
    return added != 0;
  }
  // Paired self: merge both ascending word lists into fresh pairs.
  Words merged;
  std::size_t p = 0;
  auto copy_through = [&](std::size_t k) {
    for (; p < words_.size() && words_[p] < k; p += 2) {
      merged.push_back(words_[p]);
      merged.push_back(words_[p + 1]);
    }
  };
  other.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
    if (k >= n) return;
    copy_through(k);
    std::uint64_t old = 0;
    if (p < words_.size() && words_[p] == k) {
      old = words_[p + 1];
      p += 2;
    }
    added |= w & ~old;
    merged.push_back(k);
    merged.push_back(old | w);
  });
  if (added == 0) return false;
  copy_through(words_for(len_));
  words_ = std::move(merged);
  settle_after_growth();
  return true;
}

BitSet BitSet::union_with_delta(const BitSet& other) {
  BitSet delta(len_);
  const std::size_t n = std::min(word_count(), other.word_count());
  Cursor cursor(*this);
  other.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
    if (k >= n) return;
    const std::uint64_t add = w & ~cursor.at(k);
    if (delta.paired_) {
      delta.append_paired_word(k, add);
    } else {
      delta.words_[k] = add;
    }
  });
  delta.settle_after_growth();
  union_with(delta);
  return delta;
}

bool BitSet::union_intersection_with(const BitSet& a, const BitSet& b) {
  const std::size_t n = std::min({word_count(), a.word_count(), b.word_count()});
  if (!paired_ && !a.paired_ && !b.paired_) {
    bool shared = false;
    for (std::size_t k = 0; k < n; ++k) {
      std::uint64_t t = a.words_[k] & b.words_[k];
      shared |= t != 0;
      words_[k] |= t;
    }
    return shared;
  }
  BitSet both(len_);
  Cursor cursor(b);
  a.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
    if (k >= n) return;
    const std::uint64_t t = w & cursor.at(k);
    if (both.paired_) {
      both.append_paired_word(k, t);
    } else {
      both.words_[k] = t;
    }
  });
  if (both.is_empty()) return false;
  union_with(both);
  return true;
}

namespace {

// self's common words combined with the other's by `op`; self's other words stay.
template <typename Op>
void combine_common_words(BitSet::Words& words, bool paired, std::size_t n, Op op) {
  if (!paired) {
    for (std::size_t k = 0; k < std::min(n, words.size()); ++k) words[k] = op(k, words[k]);
    return;
  }
  std::size_t out = 0;
  for (std::size_t p = 0; p < words.size(); p += 2) {
    const std::uint64_t w = words[p] < n ? op(static_cast<std::size_t>(words[p]), words[p + 1]) : words[p + 1];
    if (w == 0) continue;
    words[out] = words[p];
    words[out + 1] = w;
    out += 2;
  }
  words.resize(out);
}

}  // namespace

void BitSet::intersect_with(const BitSet& other) {
  const std::size_t n = std::min(word_count(), other.word_count());
  if (!paired_ && !other.paired_) {
    for (std::size_t k = 0; k < n; ++k) words_[k] &= other.words_[k];
  } else {
    Cursor cursor(other);
    combine_common_words(words_, paired_, n, [&](std::size_t k, std::uint64_t w) { return w & cursor.at(k); });
  }
  settle_after_shrink();
}

BitSet BitSet::union_(const BitSet& other) const {
  BitSet result = *this;
  result.union_with(other);
  return result;
}

BitSet BitSet::intersection(const BitSet& other) const {
  BitSet result = *this;
  result.intersect_with(other);
  return result;
}

BitSet BitSet::difference(const BitSet& other) const {
  BitSet result = *this;
  const std::size_t n = std::min(word_count(), other.word_count());
  Cursor cursor(other);
  combine_common_words(result.words_, result.paired_, n,
                       [&](std::size_t k, std::uint64_t w) { return w & ~cursor.at(k); });
  result.mask_last_word();
  result.settle_after_shrink();
  return result;
}

BitSet BitSet::complement() const {
  BitSet result = *this;
  result.to_dense();
  for (std::uint64_t& w : result.words_) w = ~w;
  result.mask_last_word();
  result.settle_after_shrink();
  return result;
}

BitSet::OnesIterator::OnesIterator(const std::uint64_t* data, std::size_t count, bool paired, std::size_t position)
    : data_(data), count_(count), position_(position), paired_(paired) {
  bits_ = position_ < count_ ? word_at(position_) : 0;
  skip_zero_words();
}

void BitSet::OnesIterator::skip_zero_words() {
  while (bits_ == 0 && position_ < count_) {
    ++position_;
    bits_ = position_ < count_ ? word_at(position_) : 0;
  }
}

BitSet::OnesIterator& BitSet::OnesIterator::operator++() {
  bits_ &= bits_ - 1;
  skip_zero_words();
  return *this;
}

BitSet::Ones BitSet::iter_ones() const {
  const std::size_t count = paired_ ? words_.size() / 2 : words_.size();
  return {OnesIterator(words_.data(), count, paired_, 0), OnesIterator(words_.data(), count, paired_, count)};
}

std::vector<std::uint32_t> BitSet::to_u32_vec() const {
  std::vector<std::uint32_t> ids;
  for (std::uint64_t id : iter_ones()) ids.push_back(static_cast<std::uint32_t>(id));
  return ids;
}

std::string BitSet::debug_string() const {
  std::string out = "BitSet { words: [";
  const std::vector<std::uint64_t> dense = words();
  for (std::size_t k = 0; k < dense.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(dense[k]);
  }
  out += "], len: " + std::to_string(len_) + " }";
  return out;
}

void BitSet::write_record(RecordWriter& out) const {
  const std::size_t words = words_for(len_);
  out.u64(words);
  Cursor cursor(*this);
  for (std::size_t k = 0; k < words; ++k) out.u64(cursor.at(k));
  out.u64(len_);
}

namespace {

Expected<BitSet, std::string> checked(std::uint64_t len, std::span<const std::uint64_t> words) {
  if (words.size() != words_for(len)) {
    return Unexpected("BitSet has " + std::to_string(words.size()) + " words but its domain length " +
                      std::to_string(len) + " needs " + std::to_string(words_for(len)));
  }
  auto set = BitSet::from_dense_words(len, words);
  if (!set) return Unexpected("BitSet has members at or above its domain length " + std::to_string(len));
  return std::move(*set);
}

}  // namespace

Expected<BitSet, std::string> BitSet::read_record(RecordReader& in) {
  auto count = in.u64();
  if (!count) return Unexpected(std::move(count.error()));
  // A forged count must not reserve memory the input cannot back.
  if (*count > in.remaining() / 8) return Unexpected(std::string(RecordReader::UNEXPECTED_END));
  std::vector<std::uint64_t> words(static_cast<std::size_t>(*count));
  for (std::uint64_t& w : words) w = *in.u64();
  auto len = in.u64();
  if (!len) return Unexpected(std::move(len.error()));
  return checked(*len, words);
}

Expected<BitSet, std::string> BitSet::from_json(std::string_view text) {
  return json::read_document(text, json::read_bitset);
}

namespace json {
namespace {

constexpr unsigned __int128 U64_MAX = ~std::uint64_t{0};

Expected<std::vector<std::uint64_t>, std::string> read_words(const Value& value) {
  if (value.kind != Value::Kind::Array) return Unexpected(invalid_type(value, "a sequence"));
  std::vector<std::uint64_t> words;
  words.reserve(value.items.size());
  for (const Value& item : value.items) {
    auto w = unsigned_integer(item, U64_MAX, "u64");
    if (!w) return Unexpected(std::move(w.error()));
    words.push_back(static_cast<std::uint64_t>(*w));
  }
  return words;
}

}  // namespace

Expected<BitSet, std::string> read_bitset(const Value& value) {
  auto fields = struct_fields(value, "struct BitSet", {"words", "len"});
  if (!fields) return Unexpected(std::move(fields.error()));
  auto words = read_words(*(*fields)[0]);
  if (!words) return Unexpected(std::move(words.error()));
  auto len = unsigned_integer(*(*fields)[1], U64_MAX, "u64");
  if (!len) return Unexpected(std::move(len.error()));
  return checked(static_cast<std::uint64_t>(*len), *words);
}

}  // namespace json
}  // namespace quenlor::base
