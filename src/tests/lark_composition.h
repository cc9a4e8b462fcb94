// Composed constraints for tests: a Lark parent compiled on AUTO with
// sentinel terminals (tokens outside the vocabulary), its Lark children
// compiled on a chosen road and bound at them by name through the
// composition driver.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "composition.h"
#include "quenlor/constraint.h"

namespace quenlor::test_support {

// A composition of Lark sources: the parent, per child its placeholder and
// source, and the tokens of the vocabulary to compose over.
struct LarkShape {
  const char* name;
  const char* parent;
  std::vector<std::pair<std::string, std::string>> children;
  std::vector<std::string> tokens;
  // When set, a parent that calls the whole composition at "K".
  const char* outer = nullptr;
};

// The vocabulary of `tokens`, token i at id i.
inline Vocab vocab_of(const std::vector<std::string>& tokens) {
  std::vector<std::pair<vocab::TokenId, std::string>> entries;
  for (std::size_t i = 0; i < tokens.size(); ++i) entries.emplace_back(static_cast<vocab::TokenId>(i), tokens[i]);
  return Vocab::create(entries);
}

// Runs `check(shape, vocab, road, where)` for each of `shapes` over its
// tokens' vocabulary, on AUTO and on BALANCED; `where` names the shape and
// the road. Stops at the first fatal failure.
template <typename Shapes, typename Check>
void for_each_shape_road(const Shapes& shapes, Check&& check) {
  for (const auto& shape : shapes) {
    const Vocab vocab = vocab_of(shape.tokens);
    for (Optimization road : {Optimization::Auto, Optimization::Balanced}) {
      check(shape, vocab, road, std::string(shape.name) + (road == Optimization::Auto ? " AUTO" : " BALANCED"));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// A Lark grammar compiled on `road`; null (with a test failure) when it
// does not compile.
inline std::shared_ptr<const runtime::Constraint> compile_lark(const char* source, const Vocab& vocab,
                                                              Optimization road) {
  BuildOptions options;
  options.optimization = road;
  Result<std::shared_ptr<const runtime::Constraint>> out =
      compile_shared(Grammar(GrammarSourceKind::Lark, source), vocab, options);
  EXPECT_TRUE(out) << (out ? "" : out.error().display());
  return out ? *out : nullptr;
}

// Compiled children joined to a compiled parent at the placeholders they
// name, installed or left as linking made them (see compose_lark).
inline Expected<runtime::Constraint, std::string> join_compiled(const runtime::Constraint& parent,
                                                                const ChildList& children, const Vocab& vocab,
                                                                bool install) {
  if (install) {
    Result<runtime::Constraint> joined = compose_compiled_subgrammars_shared(parent, children, vocab);
    if (!joined) return Unexpected(joined.error().display());
    return std::move(*joined);
  }
  std::vector<CompiledSubgrammarInput> inputs;
  std::vector<std::shared_ptr<const runtime::Constraint>> shared;
  const std::vector<std::string>& names = parent.terminal_display_names;
  for (const auto& [name, child] : children) {
    const auto position = static_cast<std::uint32_t>(std::find(names.begin(), names.end(), name) - names.begin());
    inputs.push_back({child.get(), position, {}});
    shared.push_back(child);
  }
  Expected<ComposedConstraint, std::string> joined =
      compose_constraints_owned_parent_segmented_shared(parent, inputs, shared, vocab, true);
  if (!joined) return Unexpected(joined.error());
  return std::move(joined->constraint);
}

// Per child its placeholder name and Lark source. With `install` the
// driver installs the static template boundary; without, the composed
// constraint is left as linking made it. A compile or compose error is
// returned with its display text.
inline Expected<runtime::Constraint, std::string> compose_lark(
    const char* parent_source, const std::vector<std::pair<std::string, std::string>>& child_sources,
    const Vocab& vocab, Optimization child_road, bool install = true) {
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
  return join_compiled(**parent, children, vocab, install);
}

}  // namespace quenlor::test_support
