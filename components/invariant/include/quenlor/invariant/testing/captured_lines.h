// For tests only: what a piece of work writes to stderr, the lines of such
// output that contain a tag (each from the tag to the end of its line), how
// often a fragment stands in it, and a check that an output holds every
// expected fragment.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::test_support {

inline std::vector<std::string> lines_with(const std::string& text, const std::string& tag) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = text.find(tag, at)) != std::string::npos) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end;
  }
  return out;
}

// How many times `needle` stands in `text`, overlapping places included.
inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What `work` writes to stderr while it runs.
template <typename Work>
std::string stderr_of(Work&& work) {
  ::testing::internal::CaptureStderr();
  work();
  return ::testing::internal::GetCapturedStderr();
}

// Whether `text` holds every one of `parts`; a failure names the parts it
// lacks and shows the text.
inline ::testing::AssertionResult contains_all(std::string_view text, std::initializer_list<std::string_view> parts) {
  std::string missing;
  for (std::string_view part : parts) {
    if (text.find(part) == std::string_view::npos) missing.append("\n  lacks: ").append(part);
  }
  if (missing.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << missing.substr(1) << "\nin:\n" << text;
}

}  // namespace quenlor::test_support
