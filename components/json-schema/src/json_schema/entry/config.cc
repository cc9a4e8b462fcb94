// The unanchored pattern split's mode words and the process's split
// settings; the environment reads are in switches.cc.
#include "json_schema/entry/config.h"

namespace quenlor::json_schema {

std::optional<UnanchoredPatternSplitMode> parse_unanchored_pattern_split_mode(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string word(text);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "chunk" || word == "chunked" || word == "chunked_prefix_middle" || word == "chunked-prefix-middle") {
    return UnanchoredPatternSplitMode::ChunkedPrefixMiddle;
  }
  if (word == "legacy" || word == "openmiddle" || word == "open_middle" || word == "open-middle") {
    return UnanchoredPatternSplitMode::OpenMiddle;
  }
  return std::nullopt;
}

}  // namespace quenlor::json_schema
