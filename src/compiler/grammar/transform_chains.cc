// The static and dynamic GLR transform chains and the values they hand to
// their steps.
//
// Before a compile builds its parse table, the grammar passes through a fixed
// order of rewrites: nullable-terminal expansion, normalization, pre-bound
// single-use inlining, the runtime reduction-length bound, post-bound
// inlining and terminal compaction. The static chain also merges identical
// nonterminals around the bound and turns right recursion into left
// recursion after the last merge, and prints one line per stage; the dynamic
// chain prints only its normalization. Each chain runs on the calling thread
// on a grammar it owns, with the switches its caller read where the compile
// started.
#include <chrono>
#include <cinttypes>
#include <string>
#include <utility>

#include "compiler/grammar/transforms.h"
#include "compiler/switches.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/normalization/normalization.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::transforms {
namespace {

using Clock = std::chrono::steady_clock;

// One stage of the static chain, timed only while profiling.
class Stage {
 public:
  Stage(bool profiling, const GrammarDef& grammar)
      : profiling_(profiling), grammar_(grammar), rules_before_(grammar.rules.size()) {
    if (profiling_) started_ = Clock::now();
  }
  void line(const char* stage, const std::string& suffix = "") const {
    if (!profiling_) return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    diag::line("[quenlor-profile] grammar_transform stage=%s ms=%.3f rules_before=%zu rules_after=%zu%s", stage, ms,
               rules_before_, grammar_.rules.size(), suffix.c_str());
  }

 private:
  bool profiling_;
  const GrammarDef& grammar_;
  std::size_t rules_before_;
  Clock::time_point started_;
};

// Merges until a pass leaves the rule count unchanged; at least one pass.
void merge_until_stable(GrammarDef& grammar, const TransformSettings& settings, const char* pass) {
  const bool profiling = settings.profile;
  for (std::uint64_t iteration = 1;; ++iteration) {
    const Stage stage(profiling, grammar);
    const std::size_t before = grammar.rules.size();
    grammar.rules =
        glr::merge_identical_nonterminals(grammar.rules, grammar.start, settings.glr.merge_max_flattened_symbols);
    stage.line("merge_identical_nonterminals",
               format_text(" pass=%s iteration=%" PRIu64, pass, iteration));
    if (grammar.rules.size() == before) return;
  }
}

}  // namespace

std::set<std::uint32_t> collect_protected_nonterminals(const GrammarDef& grammar) {
  std::set<std::uint32_t> ids;
  // The map lists its ids in ascending order, so each joins at the end
  // without a search: a bound grammar names hundreds of thousands.
  for (const auto& [id, name] : grammar.nonterminal_names) ids.insert(ids.end(), id);
  ids.insert(grammar.start);
  return ids;
}

GrammarDef prepare_grammar_transforms_only(GrammarDef grammar, const TransformSettings& settings) {
  const bool profiling = settings.profile;
  std::vector<std::uint32_t> nullable;
  {
    const Stage stage(profiling, grammar);
    nullable = nullable_terminals_for_grammar(grammar);
    stage.line("nullable_terminals_for_grammar", format_text(" nullable_terminals=%zu", nullable.size()));
  }
  {
    const Stage stage(profiling, grammar);
    expand_nullable_terminals(grammar, grammar.start, nullable);
    stage.line("expand_nullable_terminals", format_text(" nullable_terminals=%zu", nullable.size()));
  }
  {
    const Stage stage(profiling, grammar);
    glr::normalize_grammar(grammar.rules, grammar.start, glr::normalize_limits(), settings.glr);
    stage.line("normalize_grammar");
  }
  std::set<std::uint32_t> protected_nonterminals;
  {
    const Stage stage(profiling, grammar);
    protected_nonterminals = collect_protected_nonterminals(grammar);
    stage.line("collect_protected_nonterminals",
               format_text(" protected_nonterminals=%zu", protected_nonterminals.size()));
  }
  {
    const Stage stage(profiling, grammar);
    inline_single_use_nonterminals(grammar, protected_nonterminals, grammar.start, settings);
    stage.line("inline_single_use_nonterminals", " pass=pre_bound");
  }
  const bool merging = !settings.skip_identical_nt_merge;
  if (merging) merge_until_stable(grammar, settings, "pre_bound");
  const std::uint64_t max_len = settings.max_runtime_reduction_len;
  bool changed = false;
  {
    const Stage stage(profiling, grammar);
    changed |= bound_runtime_reduction_length(grammar, max_len, settings.bound_max_rules);
    stage.line("bound_runtime_reduction_length", format_text(" max_reduction_len=%" PRIu64, max_len));
  }
  {
    const Stage stage(profiling, grammar);
    changed |=
        inline_post_bound_single_use_nonterminals(grammar, protected_nonterminals, max_len, grammar.start, settings);
    stage.line("inline_post_bound_single_use_nonterminals", format_text(" max_reduction_len=%" PRIu64, max_len));
  }
  if (merging && changed) {
    merge_until_stable(grammar, settings, "post_bound");
  } else if (profiling) {
    // Read no clock: the line shows the stage did no work.
    diag::line("[quenlor-profile] grammar_transform stage=merge_identical_nonterminals ms=0.000 rules_before=%zu "
               "rules_after=%zu pass=post_bound skipped=unchanged",
               grammar.rules.size(), grammar.rules.size());
  }
  {
    const Stage stage(profiling, grammar);
    // Fresh companions are numbered above every nonterminal in use now.
    std::uint32_t next = static_cast<std::uint32_t>(grammar.num_nonterminals());
    glr::normalization::eliminate_right_recursion(grammar.rules, [&next] { return next++; });
    if (glr::normalization::has_indirect_left_recursion(grammar.rules)) {
      glr::normalize_grammar(grammar.rules, grammar.start, glr::normalize_limits(), settings.glr);
    }
    stage.line("post_merge_normalize", " pass=post_merge");
  }
  {
    const Stage stage(profiling, grammar);
    compact_unused_terminals(grammar);
    stage.line("compact_unused_terminals");
  }
  return grammar;
}

namespace {

// The dynamic GLR chain after nullable-terminal expansion: normalization,
// the inlining passes around the length bound, then terminal compaction,
// whose answer (whether it renumbered terminals) is returned.
bool dynamic_parser_chain(GrammarDef& grammar, bool dynamic_normalization, bool profiling,
                          const TransformSettings& settings) {
  const std::size_t rules_before = grammar.rules.size();
  const auto started = profiling ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  if (dynamic_normalization) {
    glr::normalize_dynamic_glr_grammar(grammar.rules, grammar.start, settings.glr);
  } else {
    glr::normalize_grammar(grammar.rules, grammar.start, glr::normalize_limits(), settings.glr);
  }
  if (profiling) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    diag::line("[quenlor-profile] grammar_transform stage=%s ms=%.3f rules_before=%zu "
                                   "rules_after=%zu",
                                   dynamic_normalization ? "normalize_dynamic_glr_grammar" : "normalize_grammar", ms,
                                   rules_before, grammar.rules.size());
  }

  const std::set<std::uint32_t> protected_nonterminals = collect_protected_nonterminals(grammar);
  inline_single_use_nonterminals(grammar, protected_nonterminals, grammar.start, settings);
  const std::uint64_t max_len = settings.max_runtime_reduction_len;
  bound_runtime_reduction_length(grammar, max_len, settings.bound_max_rules);
  inline_post_bound_single_use_nonterminals(grammar, protected_nonterminals, max_len, grammar.start, settings);
  return compact_unused_terminals(grammar);
}

}  // namespace

GrammarDef prepare_dynamic_glr_transforms_impl(GrammarDef grammar, bool dynamic_normalization,
                                               const TransformSettings& settings) {
  const std::vector<std::uint32_t> nullable = nullable_terminals_for_grammar(grammar);
  expand_nullable_terminals(grammar, grammar.start, nullable);
  dynamic_parser_chain(grammar, dynamic_normalization, settings.profile, settings);
  return grammar;
}

GrammarDef prepare_dynamic_shared_terminal_domain(GrammarDef grammar) {
  const std::vector<std::uint32_t> nullable = nullable_terminals_for_grammar(grammar);
  expand_nullable_terminals(grammar, grammar.start, nullable);
  grammar.rules = prune_unreachable_rules(std::move(grammar.rules), grammar.start);
  compact_unused_terminals(grammar);
  return grammar;
}

std::pair<GrammarDef, bool> prepare_dynamic_parser_after_terminal_domain_impl(GrammarDef grammar,
                                                                              bool dynamic_normalization,
                                                                              const TransformSettings& settings) {
  const bool renumbered = dynamic_parser_chain(grammar, dynamic_normalization, false, settings);
  return {std::move(grammar), renumbered};
}

}  // namespace quenlor::compiler::transforms
