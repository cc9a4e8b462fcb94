// Raising the two abort kinds. Kept out of line so that call sites stay small
// on hot paths: a check costs a branch and a call only when it fails.
#include "quenlor/invariant/invariant.h"

#include <algorithm>

namespace quenlor {

void fail_internal_invariant(std::string message) {
  throw InternalInvariantViolation(std::move(message));
}

void fail_compilation_resource_limit(std::string message) {
  throw CompilationResourceLimit(std::move(message));
}

void fail_compilation_resource_limit(std::string message, std::vector<std::string> variables) {
  throw CompilationResourceLimit(std::move(message), std::move(variables));
}

std::vector<std::string> quoted_variable_names(std::string_view text) {
  constexpr std::string_view kPrefix = "QUENLOR_";
  std::vector<std::string> names;
  for (std::size_t at = text.find(kPrefix); at != std::string_view::npos; at = text.find(kPrefix, at)) {
    std::size_t end = at + kPrefix.size();
    while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') || (text[end] >= '0' && text[end] <= '9') ||
                                 text[end] == '_')) {
      ++end;
    }
    std::string name(text.substr(at, end - at));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    at = end;
  }
  return names;
}

}  // namespace quenlor
