// For tests only: the lines of captured output that contain a tag, each
// from the tag to the end of its line.
#pragma once

#include <string>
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

}  // namespace quenlor::test_support
