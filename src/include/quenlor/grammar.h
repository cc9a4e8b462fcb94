// Grammar descriptions and the build options every compile takes.
//
// A `Grammar` is one grammar source (EBNF, Lark, JSON Schema or QLOR text)
// plus the values bound to the externals a QLOR source declares. Binding
// checks the name against the declarations and returns a new description;
// it never compiles. `compile_with` turns a description into a runnable
// `Constraint`: `Optimization::FastBuild` for the dynamic engine, `Auto` and
// `FastRuntime` for the static engine, `Balanced` for the bounded-template
// road on the dynamic engine. Bound externals compile on `FastBuild` by
// inlining them; on every other optimization the description is compiled
// unlinked (`compile_unlinked_with`, quenlor/unlinked.h) and linked at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/vocabulary.h"

namespace quenlor {

namespace grammar {
struct NamedGrammar;
}
namespace runtime {
class Constraint;
}
class UnlinkedConstraint;

// ---- Build options.

enum class ParserBackend : std::uint8_t {
  LrTable = 0,      // a retained LR parse table
  TemplateDfa = 1,  // the native template-program parser
};

enum class Optimization : std::uint8_t {
  Auto = 0,
  FastBuild = 1,
  Balanced = 2,
  FastRuntime = 3,
};

enum class BoundaryTriggerDetail : std::uint8_t {
  None = 0,
  Tokens = 1,
  Exact = 2,
};

// Byte value of `BuildOptions::boundary_trigger` when no trigger was asked for.
inline constexpr std::uint8_t kBoundaryTriggerNotGiven = 255;

struct BuildOptions {
  // End-of-generation ids in the order given; allowed only where the grammar
  // accepts, and applied to the finished root only.
  std::vector<TokenId> end_tokens;
  ParserBackend parser_backend = ParserBackend::TemplateDfa;
  Optimization optimization = Optimization::Auto;
  std::uint8_t boundary_trigger = kBoundaryTriggerNotGiven;

  // Returns the options with the backend set. Only the template backend can
  // be requested; an LR request throws UsageError, so it never reaches a
  // compile.
  static BuildOptions with_parser_backend(BuildOptions options, ParserBackend backend);

  bool operator==(const BuildOptions&) const = default;
};

// ---- Grammar descriptions.

enum class GrammarSourceKind : std::uint8_t {
  Ebnf = 0,
  Lark = 1,
  JsonSchema = 2,
  Qlor = 3,
};

class Grammar;

// The value bound to one external: a nested description, or one or more
// exact tokens tied to their vocabulary.
using GrammarValue = std::variant<std::shared_ptr<const Grammar>, ExactToken, ExactTokens>;

class Grammar {
 public:
  // `source` is not copied: its owner keeps it alive for every description
  // made from it.
  Grammar(GrammarSourceKind kind, std::string_view source) : kind_(kind), source_(source) {}

  GrammarSourceKind kind() const { return kind_; }
  std::string_view source() const { return source_; }
  // Ordered by the names' bytes.
  const std::map<std::string, GrammarValue>& bindings() const { return bindings_; }

  Result<Grammar> bind(std::string_view name, Grammar value) const;
  Result<Grammar> bind(std::string_view name, ExactToken value) const;
  Result<Grammar> bind(std::string_view name, ExactTokens value) const;

  // A new, independent constraint; `compile_shared` (quenlor/constraint.h)
  // hands it out as a shared handle.
  Result<runtime::Constraint> compile_with(const Vocab& vocab, BuildOptions options) const;
  // The parent compiled once with every external left an open slot (unbound
  // tokens on placeholder ids) and every bound child grammar compiled
  // unlinked beside it. Of the options only the boundary trigger is kept
  // (255 as 0); the link applies the rest.
  Result<UnlinkedConstraint> compile_unlinked_with(const Vocab& vocab, BuildOptions options) const;

  // The named grammar of the dynamic road with every binding inlined.
  Result<grammar::NamedGrammar> resolve_dynamic_source(const Vocab& vocab, bool nested) const;

 private:
  Result<Grammar> bind_value(std::string_view name, GrammarValue value) const;
  Result<runtime::Constraint> compile_specification_road(const Vocab& vocab, const BuildOptions& options) const;

  GrammarSourceKind kind_;
  std::string_view source_;
  std::map<std::string, GrammarValue> bindings_;
};

}  // namespace quenlor
