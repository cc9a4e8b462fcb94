// Grammar descriptions and the compile entries that take them.
//
// A `Grammar` is one grammar source (EBNF, Lark, JSON Schema or QLOR text)
// plus the values bound to the externals a QLOR source declares. Binding
// checks the name against the declarations and returns a new description;
// it never compiles. `compile_with` turns a description into a runnable
// `Constraint`; only the dynamic road (`Optimization::FastBuild`) exists
// so far, the other roads answer a Compilation error naming it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "public_api.h"
#include "quenlor/grammar/named_grammar.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/dynamic_constraint.h"

namespace quenlor {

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

  Result<runtime::Constraint> compile_with(const Vocab& vocab, BuildOptions options) const;

  // The named grammar of the dynamic road with every binding inlined.
  Result<grammar::NamedGrammar> resolve_dynamic_source(const Vocab& vocab, bool nested) const;

 private:
  Result<Grammar> bind_value(std::string_view name, GrammarValue value) const;
  Result<runtime::Constraint> compile_dynamic_road(const Vocab& vocab, const BuildOptions& options) const;

  GrammarSourceKind kind_;
  std::string_view source_;
  std::map<std::string, GrammarValue> bindings_;
};

// The vocabulary of a compiled constraint: the one its compile attached, or
// one rebuilt once from its token bytes.
const Vocab& constraint_vocab(const runtime::Constraint& constraint);

// The largest original token id over the primary and every alternative,
// end tokens included; none when no constraint knows a token id.
std::optional<std::uint32_t> max_original_token_id(const runtime::DynamicConstraint& constraint);

// Caps oneTBB's parallelism to the threads the process can start (once).
void fit_threads_to_capacity();

// Creates the terminal-interchangeability certification pool (and its
// keep-alive thread) when QUENLOR_TI_PARALLEL_THREADS asks for one.
void warm_ti_pool();

}  // namespace quenlor
