#include "compiler/static_compile/pm_mode.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/artifact/compaction.h"
#include "compiler/switches.h"

namespace quenlor::compiler {

namespace {

constexpr std::uint8_t kDefaultMode = 5;

struct ModeNames {
  std::uint8_t mode;
  std::initializer_list<std::string_view> names;
};

// Every value not listed is mode 0, so mode 0's own names are not needed.
const ModeNames kModeNames[] = {
    {1,
     {"term_compact", "terminal_compact", "term_pm_compact", "terminal_pm_compact", "term_pm_reconcile_compact",
      "terminal_pm_reconcile_compact"}},
    {2,
     {"preparser", "pre_parser", "preparser_compact", "pre_parser_compact", "parser_build_compact",
      "terminal_preparser_compact"}},
    {3,
     {"parser_compact", "term_parser_compact", "terminal_parser_compact", "term_pm_reconcile_parser_pm_compact",
      "terminal_pm_reconcile_parser_pm_compact"}},
    {4,
     {"1", "on", "yes", "true", "both", "term_and_parser_compact", "terminal_and_parser_compact",
      "term_pm_compact_parser_pm_compact", "terminal_pm_compact_parser_pm_compact"}},
    {5, {"only", "parser", "replace", "parser_only", "parser_pm_reconcile"}},
    {6, {"parser_pm_compact", "parser_reconcile_compact", "parser_pm_reconcile_compact"}},
};

}  // namespace

std::uint8_t dwa_possible_matches_mode(const std::optional<std::string>& value) {
  if (!value) return kDefaultMode;
  for (const ModeNames& entry : kModeNames) {
    for (std::string_view name : entry.names) {
      if (*value == name) return entry.mode;
    }
  }
  return 0;
}

artifact::InternalIdMap compacted_possible_matches_id_map(
    const possible_matches::ConstraintPossibleMatchesComputation& computation, bool compact,
    const artifact::Settings& settings) {
  if (!compact) {
    return computation.possible_matches.id_map;
  }
  return artifact::compacted_id_map_fast(computation.possible_matches, settings);
}

terminal_dwa::DisallowedFollows compute_disallowed_follows_from_ever(std::uint32_t num_terminals,
                                                                     const terminal_dwa::FollowSets& ever) {
  check_disallowed_follows_bits(num_terminals);
  terminal_dwa::DisallowedFollows out;
  for (std::size_t t = 0; t < ever.size(); ++t) {
    base::BitSet never = base::BitSet::all(num_terminals);
    for (std::uint32_t u : ever[t]) {
      if (u < num_terminals) never.clear(u);
    }
    if (!never.is_empty()) out.emplace(static_cast<std::uint32_t>(t), std::move(never));
  }
  return out;
}

runtime::CompositionGrammarSummary composition_grammar_summary_from_analysis(const glr::AnalyzedGrammar& analysis) {
  const std::uint32_t t_count = analysis.num_terminals;
  runtime::CompositionGrammarSummary out;
  for (const std::vector<std::uint32_t>& follows : terminal_dwa::compute_ever_allowed_follows(analysis)) {
    base::BitSet set(t_count);
    for (std::uint32_t u : follows) {
      if (u < t_count) set.set(u);
    }
    out.allowed_follows.push_back(std::move(set));
  }

  std::optional<std::uint32_t> root;
  if (!analysis.rules.empty() && analysis.rules[0].rhs.size() == 1 && analysis.rules[0].rhs[0].is_nonterminal()) {
    root = analysis.rules[0].rhs[0].id;
  }

  std::uint32_t nonterminals = analysis.num_nonterminals;
  for (const grammar::Rule& rule : analysis.rules) {
    nonterminals = std::max(nonterminals, rule.lhs + 1);
    for (const grammar::Symbol& s : rule.rhs) {
      if (s.is_nonterminal()) nonterminals = std::max(nonterminals, s.id + 1);
    }
  }
  // LAST sets to a fixed point: sets only grow and are bounded by T, so the
  // passes end.
  std::vector<base::BitSet> last(nonterminals, base::BitSet(t_count));
  const bool any_nullable = !analysis.nullable.empty();
  bool changed = true;
  while (changed) {
    changed = false;
    for (const grammar::Rule& rule : analysis.rules) {
      base::BitSet ends(t_count);
      for (std::size_t i = rule.rhs.size(); i-- > 0;) {
        const grammar::Symbol& s = rule.rhs[i];
        if (s.is_terminal()) {
          if (s.id < t_count) ends.set(s.id);
          break;
        }
        ends.union_with(last[s.id]);
        if (!any_nullable || !analysis.is_nullable(s.id)) break;
      }
      if (last[rule.lhs].union_with_changed(ends)) changed = true;
    }
  }

  out.root_first = base::BitSet(t_count);
  out.root_last = base::BitSet(t_count);
  if (root) {
    if (*root < analysis.first.size()) {
      for (std::uint64_t u : analysis.first[*root].iter_ones()) {
        if (u < t_count) out.root_first.set(u);
      }
    }
    out.root_last = last[*root];
    out.root_nullable = analysis.is_nullable(*root);
  }
  return out;
}

}  // namespace quenlor::compiler
