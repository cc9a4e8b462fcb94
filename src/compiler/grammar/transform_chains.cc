// The dynamic GLR transform chain and the values it hands to its steps.
//
// Before the dynamic compile builds its parse table, the grammar passes
// through a fixed order of rewrites: nullable-terminal expansion,
// normalization, pre-bound single-use inlining, the runtime reduction-length
// bound, post-bound inlining and terminal compaction. The chain runs on the
// calling thread on a grammar it owns and reads its switches anew on each
// call; only the normalization stage prints a profile line.
#include <chrono>
#include <string>

#include "compiler/grammar/transforms.h"
#include "compiler/switches.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/normalization/normalization.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::transforms {
namespace {

bool transform_profiling() {
  return profile_compile_present();
}

}  // namespace

std::set<std::uint32_t> collect_protected_nonterminals(const GrammarDef& grammar) {
  std::set<std::uint32_t> ids;
  for (const auto& [id, name] : grammar.nonterminal_names) ids.insert(id);
  ids.insert(grammar.start);
  return ids;
}

GrammarDef prepare_dynamic_glr_transforms_impl(GrammarDef grammar, bool dynamic_normalization) {
  const std::vector<std::uint32_t> nullable = nullable_terminals_for_grammar(grammar);
  expand_nullable_terminals(grammar, grammar.start, nullable);

  const bool profiling = transform_profiling();
  const std::size_t rules_before = grammar.rules.size();
  const auto started = profiling ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  if (dynamic_normalization) {
    glr::normalize_dynamic_glr_grammar(grammar.rules, grammar.start);
  } else {
    glr::normalize_grammar(grammar.rules, grammar.start);
  }
  if (profiling) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    diag::line("[quenlor-profile] grammar_transform stage=%s ms=%.3f rules_before=%zu "
                                   "rules_after=%zu",
                                   dynamic_normalization ? "normalize_dynamic_glr_grammar" : "normalize_grammar", ms,
                                   rules_before, grammar.rules.size());
  }

  const std::set<std::uint32_t> protected_nonterminals = collect_protected_nonterminals(grammar);
  inline_single_use_nonterminals(grammar, protected_nonterminals, grammar.start);
  const std::uint64_t max_len = max_runtime_reduction_len();
  bound_runtime_reduction_length(grammar, max_len);
  inline_post_bound_single_use_nonterminals(grammar, protected_nonterminals, max_len, grammar.start);
  compact_unused_terminals(grammar);
  return grammar;
}

}  // namespace quenlor::compiler::transforms
