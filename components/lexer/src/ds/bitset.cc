// BitSet operations and its two stored forms. Every combination works a
// whole 64-bit word at a time; only difference, complement, all and truncate
// need to clear the bits at or above len, because the other operations
// cannot create them from operands of the same domain.
#include "quenlor/lexer/bitset.h"

#include <algorithm>

#include "ds/json_forms.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {
namespace {

std::size_t word_count(std::uint64_t len) { return static_cast<std::size_t>(len / 64 + (len % 64 != 0)); }

}  // namespace

BitSet::BitSet(std::uint64_t len) : words_(word_count(len), 0), len_(len) {}

BitSet BitSet::all(std::uint64_t len) {
  BitSet set(len);
  std::fill(set.words_.begin(), set.words_.end(), ~std::uint64_t{0});
  set.mask_last_word();
  return set;
}

BitSet BitSet::from_sparse_u32(std::uint64_t len, std::span<const std::uint32_t> ids) {
  BitSet set(len);
  for (std::uint32_t id : ids) set.set(id);
  return set;
}

std::optional<BitSet> BitSet::from_dense_words(std::uint64_t len, std::span<const std::uint64_t> words) {
  if (words.size() != word_count(len)) return std::nullopt;
  if (len % 64 != 0 && !words.empty() && (words.back() >> (len % 64)) != 0) return std::nullopt;
  BitSet set;
  set.words_.assign(words.begin(), words.end());
  set.len_ = len;
  return set;
}

void BitSet::mask_last_word() {
  if (len_ % 64 != 0 && !words_.empty()) words_.back() &= (std::uint64_t{1} << (len_ % 64)) - 1;
}

// The word-index test also protects sets whose words are shorter than their
// domain, should one ever be built through words_mut.
bool BitSet::contains(std::uint64_t id) const {
  if (id >= len_ || id / 64 >= words_.size()) return false;
  return (words_[id / 64] >> (id % 64)) & 1;
}

void BitSet::set(std::uint64_t id) {
  if (id >= len_ || id / 64 >= words_.size()) return;
  words_[id / 64] |= std::uint64_t{1} << (id % 64);
}

void BitSet::clear(std::uint64_t id) {
  if (id >= len_ || id / 64 >= words_.size()) return;
  words_[id / 64] &= ~(std::uint64_t{1} << (id % 64));
}

void BitSet::clear_all() { std::fill(words_.begin(), words_.end(), 0); }

void BitSet::truncate(std::uint64_t new_len) {
  if (new_len > len_) fail_internal_invariant("BitSet::truncate cannot grow the domain");
  std::size_t words = word_count(new_len);
  if (words < words_.size()) words_.resize(words);
  len_ = new_len;
  mask_last_word();
}

std::uint64_t BitSet::count_ones() const {
  std::uint64_t n = 0;
  for (std::uint64_t w : words_) n += static_cast<std::uint64_t>(std::popcount(w));
  return n;
}

bool BitSet::is_empty() const {
  return std::all_of(words_.begin(), words_.end(), [](std::uint64_t w) { return w == 0; });
}

bool BitSet::is_disjoint(const BitSet& other) const {
  std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (words_[k] & other.words_[k]) return false;
  }
  return true;
}

bool BitSet::is_subset(const BitSet& other) const {
  std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (words_[k] & ~other.words_[k]) return false;
  }
  return true;
}

void BitSet::union_with(const BitSet& other) {
  std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t k = 0; k < n; ++k) words_[k] |= other.words_[k];
}

bool BitSet::union_with_changed(const BitSet& other) {
  std::size_t n = std::min(words_.size(), other.words_.size());
  std::uint64_t added = 0;
  for (std::size_t k = 0; k < n; ++k) {
    added |= other.words_[k] & ~words_[k];
    words_[k] |= other.words_[k];
  }
  return added != 0;
}

BitSet BitSet::union_with_delta(const BitSet& other) {
  BitSet delta(len_);
  std::size_t n = std::min({words_.size(), delta.words_.size(), other.words_.size()});
  for (std::size_t k = 0; k < n; ++k) {
    delta.words_[k] = other.words_[k] & ~words_[k];
    words_[k] |= other.words_[k];
  }
  return delta;
}

bool BitSet::union_intersection_with(const BitSet& a, const BitSet& b) {
  std::size_t n = std::min({words_.size(), a.words_.size(), b.words_.size()});
  bool shared = false;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint64_t t = a.words_[k] & b.words_[k];
    shared |= t != 0;
    words_[k] |= t;
  }
  return shared;
}

void BitSet::intersect_with(const BitSet& other) {
  std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t k = 0; k < n; ++k) words_[k] &= other.words_[k];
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
  std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t k = 0; k < n; ++k) result.words_[k] &= ~other.words_[k];
  result.mask_last_word();
  return result;
}

BitSet BitSet::complement() const {
  BitSet result = *this;
  for (std::uint64_t& w : result.words_) w = ~w;
  result.mask_last_word();
  return result;
}

BitSet::OnesIterator::OnesIterator(std::span<const std::uint64_t> words, std::size_t index)
    : words_(words), index_(index), bits_(index < words.size() ? words[index] : 0) {
  skip_zero_words();
}

void BitSet::OnesIterator::skip_zero_words() {
  while (bits_ == 0 && index_ < words_.size()) {
    ++index_;
    bits_ = index_ < words_.size() ? words_[index_] : 0;
  }
}

BitSet::OnesIterator& BitSet::OnesIterator::operator++() {
  bits_ &= bits_ - 1;
  skip_zero_words();
  return *this;
}

BitSet::Ones BitSet::iter_ones() const {
  return {OnesIterator(words(), 0), OnesIterator(words(), words_.size())};
}

std::vector<std::uint32_t> BitSet::to_u32_vec() const {
  std::vector<std::uint32_t> ids;
  for (std::uint64_t id : iter_ones()) ids.push_back(static_cast<std::uint32_t>(id));
  return ids;
}

std::string BitSet::debug_string() const {
  std::string out = "BitSet { words: [";
  for (std::size_t k = 0; k < words_.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(words_[k]);
  }
  out += "], len: " + std::to_string(len_) + " }";
  return out;
}

void BitSet::write_record(RecordWriter& out) const {
  out.u64(words_.size());
  for (std::uint64_t w : words_) out.u64(w);
  out.u64(len_);
}

namespace {

Expected<BitSet, std::string> checked(std::uint64_t len, std::span<const std::uint64_t> words) {
  if (words.size() != word_count(len)) {
    return Unexpected("BitSet has " + std::to_string(words.size()) + " words but its domain length " +
                      std::to_string(len) + " needs " + std::to_string(word_count(len)));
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
  auto doc = json::parse(text);
  if (!doc) return Unexpected(std::move(doc.error()));
  return json::read_bitset(*doc);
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
  const Value* words_value = nullptr;
  const Value* len_value = nullptr;
  if (value.kind == Value::Kind::Array) {
    if (value.items.size() != 2) {
      return Unexpected("invalid length " + std::to_string(value.items.size()) +
                        ", expected struct BitSet with 2 elements");
    }
    words_value = &value.items[0];
    len_value = &value.items[1];
  } else if (value.kind == Value::Kind::Object) {
    for (const auto& [key, member] : value.members) {
      const Value** slot = key == "words" ? &words_value : key == "len" ? &len_value : nullptr;
      if (!slot) continue;
      if (*slot) return Unexpected("duplicate field `" + key + "`");
      *slot = &member;
    }
    if (!words_value) return Unexpected(std::string("missing field `words`"));
    if (!len_value) return Unexpected(std::string("missing field `len`"));
  } else {
    return Unexpected(invalid_type(value, "struct BitSet"));
  }
  auto words = read_words(*words_value);
  if (!words) return Unexpected(std::move(words.error()));
  auto len = unsigned_integer(*len_value, U64_MAX, "u64");
  if (!len) return Unexpected(std::move(len.error()));
  return checked(static_cast<std::uint64_t>(*len), *words);
}

}  // namespace json
}  // namespace quenlor::lexer
