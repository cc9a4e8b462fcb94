// Placing a reader's failure in its input text: an iterator that counts the
// bytes a reader has taken, and the " at line {} column {}" text of an
// offset. Readers that stop inside a callback (a nesting bound, say) learn
// their place from the count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace quenlor {

// Hands a text to a reader byte by byte; `*consumed` is the number of bytes
// taken so far (the end iterator is never advanced).
class ByteCountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ByteCountingIterator(const char* at, const char* base, std::size_t* consumed)
      : at_(at), base_(base), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  ByteCountingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  ByteCountingIterator operator++(int) {
    ByteCountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const ByteCountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const ByteCountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char* base_;
  std::size_t* consumed_;
};

// " at line {} column {}" for the position after the first `offset` bytes:
// 1-based line, column counted in bytes from the line's start.
inline std::string text_location(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace quenlor
