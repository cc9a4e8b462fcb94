// Composed constraints for tests: a Lark parent compiled on AUTO with
// sentinel terminals (tokens outside the vocabulary), its Lark children
// compiled on a chosen road and bound at them by name through the
// composition driver.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "composition.h"
#include "quenlor/constraint.h"

namespace quenlor::test_support {

// Per child its placeholder name and Lark source. A compile or compose
// error is returned with its display text.
inline Expected<runtime::Constraint, std::string> compose_lark(
    const char* parent_source, const std::vector<std::pair<std::string, std::string>>& child_sources,
    const Vocab& vocab, Optimization child_road) {
  BuildOptions parent_options;
  parent_options.optimization = Optimization::Auto;
  auto parent = compile_shared(Grammar(GrammarSourceKind::Lark, parent_source), vocab, parent_options);
  if (!parent) return Unexpected(parent.error().display());
  ChildList children;
  for (const auto& [placeholder, source] : child_sources) {
    BuildOptions options;
    options.optimization = child_road;
    auto child = compile_shared(Grammar(GrammarSourceKind::Lark, source), vocab, options);
    if (!child) return Unexpected(child.error().display());
    children.emplace_back(placeholder, *child);
  }
  Result<runtime::Constraint> joined = compose_compiled_subgrammars_shared(**parent, children, vocab);
  if (!joined) return Unexpected(joined.error().display());
  return std::move(*joined);
}

}  // namespace quenlor::test_support
