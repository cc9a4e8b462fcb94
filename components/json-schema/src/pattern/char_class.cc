// Sets of Unicode scalar values as sorted, disjoint, non-adjacent ranges.
//
// Surrogates are no members: a range never starts or ends inside
// U+D800..U+DFFF, and U+D7FF and U+E000 count as neighbours, so a range may
// span the surrogate block (the dot is the two ranges 0..9 and B..10FFFF).
#include <algorithm>

#include "pattern/syntax.h"
#include "pattern/unicode.h"

namespace quenlor::json_schema::pattern {
namespace {

constexpr std::uint32_t kSurrogateLo = 0xD800;
constexpr std::uint32_t kSurrogateHi = 0xDFFF;

// The scalar value after `cp` (0x110000 past the end).
std::uint32_t next_scalar(std::uint32_t cp) { return cp == kSurrogateLo - 1 ? kSurrogateHi + 1 : cp + 1; }
std::uint32_t prev_scalar(std::uint32_t cp) { return cp == kSurrogateHi + 1 ? kSurrogateLo - 1 : cp - 1; }

}  // namespace

CharClass::CharClass(std::vector<ClassRange> ranges) : ranges_(std::move(ranges)) { canonicalize(); }

void CharClass::canonicalize() {
  std::vector<ClassRange> clipped;
  clipped.reserve(ranges_.size());
  for (ClassRange r : ranges_) {
    r.hi = std::min(r.hi, kMaxCodePoint);
    if (r.lo >= kSurrogateLo && r.lo <= kSurrogateHi) r.lo = kSurrogateHi + 1;
    if (r.hi >= kSurrogateLo && r.hi <= kSurrogateHi) r.hi = kSurrogateLo - 1;
    if (r.lo <= r.hi) clipped.push_back(r);
  }
  std::sort(clipped.begin(), clipped.end(),
            [](const ClassRange& a, const ClassRange& b) { return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi; });
  ranges_.clear();
  for (const ClassRange& r : clipped) {
    if (!ranges_.empty() && r.lo <= next_scalar(ranges_.back().hi)) {
      ranges_.back().hi = std::max(ranges_.back().hi, r.hi);
    } else {
      ranges_.push_back(r);
    }
  }
}

bool CharClass::contains(std::uint32_t cp) const {
  if (cp >= kSurrogateLo && cp <= kSurrogateHi) return false;
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), cp,
                             [](std::uint32_t value, const ClassRange& r) { return value < r.lo; });
  return it != ranges_.begin() && cp <= std::prev(it)->hi;
}

std::optional<std::uint32_t> CharClass::single() const {
  if (ranges_.size() == 1 && ranges_[0].lo == ranges_[0].hi) return ranges_[0].lo;
  return std::nullopt;
}

void CharClass::add(std::uint32_t lo, std::uint32_t hi) {
  ranges_.push_back({lo, hi});
  canonicalize();
}

void CharClass::add(const CharClass& other) {
  ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end());
  canonicalize();
}

void CharClass::negate() {
  std::vector<ClassRange> gaps;
  std::uint32_t start = 0;
  for (const ClassRange& r : ranges_) {
    if (r.lo > start) gaps.push_back({start, prev_scalar(r.lo)});
    start = next_scalar(r.hi);
  }
  if (start <= kMaxCodePoint) gaps.push_back({start, kMaxCodePoint});
  ranges_ = std::move(gaps);
}

void CharClass::intersect(const CharClass& other) {
  std::vector<ClassRange> out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < ranges_.size() && j < other.ranges_.size()) {
    const ClassRange& a = ranges_[i];
    const ClassRange& b = other.ranges_[j];
    const std::uint32_t lo = std::max(a.lo, b.lo);
    const std::uint32_t hi = std::min(a.hi, b.hi);
    if (lo <= hi) out.push_back({lo, hi});
    if (a.hi < b.hi) {
      ++i;
    } else {
      ++j;
    }
  }
  ranges_ = std::move(out);
  canonicalize();
}

void CharClass::subtract(const CharClass& other) {
  CharClass complement = other;
  complement.negate();
  intersect(complement);
}

void CharClass::symmetric_difference(const CharClass& other) {
  CharClass both = *this;
  both.intersect(other);
  add(other);
  subtract(both);
}

void CharClass::case_fold_simple() {
  const auto sensitive = unicode::case_sensitive_code_points();
  std::vector<ClassRange> extra;
  for (const ClassRange& r : ranges_) {
    auto it = std::lower_bound(sensitive.begin(), sensitive.end(), r.lo);
    for (; it != sensitive.end() && *it <= r.hi; ++it) {
      for (std::uint32_t variant : unicode::case_variants(*it)) extra.push_back({variant, variant});
    }
  }
  if (extra.empty()) return;
  ranges_.insert(ranges_.end(), extra.begin(), extra.end());
  canonicalize();
}

}  // namespace quenlor::json_schema::pattern
