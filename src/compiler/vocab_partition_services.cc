// The general road's services of the vocabulary-partition compile.
#include "compiler/vocab_partition_services.h"

#include <algorithm>
#include <span>

#include "compiler/lexer_partitions.h"
#include "compiler/switches.h"
#include "compiler/terminal_exprs.h"
#include "compiler/tokenizer_build.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler {

namespace {

constexpr std::uint32_t kUnmapped = 0xFFFFFFFF;

}  // namespace

std::uint64_t disallowed_follows_max_bits() {
  static const std::uint64_t limit = env::number(kDisallowedFollowsMaxBitsVar, kDisallowedFollowsMaxBitsDefault);
  return limit;
}

std::uint64_t flat_transition_table_max_states() {
  static const std::uint64_t limit =
      env::number(kFlatTransitionTableMaxStatesVar, kFlatTransitionTableMaxStatesDefault);
  return limit;
}

ManyToOneIdMap one_class_per_token(const vocab::Vocab& vocab) {
  ManyToOneIdMap map;
  if (vocab.size() == 0) {
    map.original_to_internal.assign(1, kUnmapped);
    return map;
  }
  std::span<const vocab::TokenId> ids = vocab.entries().ids();
  map.original_to_internal.assign(static_cast<std::size_t>(ids.back()) + 1, kUnmapped);
  map.internal_to_originals.reserve(ids.size());
  map.representative_original_ids.reserve(ids.size());
  for (vocab::TokenId id : ids) {
    map.original_to_internal[id] = static_cast<std::uint32_t>(map.internal_to_originals.size());
    map.internal_to_originals.push_back({id});
    map.representative_original_ids.push_back(id);
  }
  return map;
}

TerminalColoring TerminalColoring::identity(std::uint32_t num_terminals) {
  TerminalColoring coloring;
  coloring.color_of_terminal.resize(num_terminals);
  for (std::uint32_t t = 0; t < num_terminals; ++t) coloring.color_of_terminal[t] = t;
  return coloring;
}

void prepare_vocab_for_terminal_dwa(const vocab::Vocab&) {}

VocabPartitionCompileContext build_vocab_partition_compile_context(const grammar::GrammarDef& grammar,
                                                                   const vocab::Vocab&) {
  const std::vector<lexer::Expr> exprs = prepare_factored_terminal_expressions(grammar);
  const std::vector<std::string> names = terminal_labels(grammar);
  const lexer::ResidualIsolationClasses classes = lexer_residual_isolation_classes(grammar);
  const std::vector<std::uint32_t> partition_ids =
      lexer_partition_ids_with_residual_classes(grammar, lexer_singletons(), classes);
  VocabPartitionCompileContext context{
      build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
          exprs, std::span<const std::string>(names), partition_ids, classes, TracePolicy{2, 1, 1}),
      std::nullopt, false};
  context.tokenizer.isolate_start_state_and_drain_nullable_terminals();
  return context;
}

FlatTransitionTable build_flat_transition_table(const lexer::Tokenizer& tokenizer) {
  const std::uint32_t states = tokenizer.num_states();
  if (states > flat_transition_table_max_states()) {
    fail_compilation_resource_limit("a flat transition table of " + std::to_string(states) +
                                    " tokenizer states is above the limit " +
                                    std::to_string(flat_transition_table_max_states()) + " (" +
                                    kFlatTransitionTableMaxStatesVar + ")");
  }
  auto table = std::make_shared<std::vector<std::uint32_t>>(static_cast<std::size_t>(states) * 256);
  for (std::uint32_t s = 0; s < states; ++s) {
    tokenizer.fill_transition_row(s, std::span<std::uint32_t, 256>(table->data() + std::size_t{s} * 256, 256));
  }
  return table;
}

ManyToOneIdMap build_global_max_length_state_map_with_initial(const lexer::Tokenizer& tokenizer,
                                                              const vocab::Vocab&, const FlatTransitionTable&,
                                                              const std::optional<ManyToOneIdMap>& initial) {
  if (initial) return *initial;
  const std::uint32_t states = tokenizer.num_states();
  ManyToOneIdMap map;
  map.original_to_internal.resize(states);
  map.internal_to_originals.resize(states);
  map.representative_original_ids.resize(states);
  for (std::uint32_t s = 0; s < states; ++s) {
    map.original_to_internal[s] = s;
    map.internal_to_originals[s] = {s};
    map.representative_original_ids[s] = s;
  }
  return map;
}

DisallowedFollows compute_disallowed_follows(const glr::AnalyzedGrammar& grammar) {
  const std::uint32_t terminals = grammar.num_terminals;
  // Where each terminal stands in the rules.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> occurrences(terminals);
  for (std::uint32_t r = 0; r < grammar.rules.size(); ++r) {
    const std::vector<grammar::Symbol>& rhs = grammar.rules[r].rhs;
    for (std::uint32_t i = 0; i < rhs.size(); ++i) {
      if (rhs[i].is_terminal() && rhs[i].id < terminals) occurrences[rhs[i].id].emplace_back(r, i);
    }
  }
  // Checked before anything is built: nearly every terminal gets an entry.
  const std::uint64_t bits = std::uint64_t{terminals} * terminals;
  if (bits > disallowed_follows_max_bits()) {
    fail_compilation_resource_limit("disallowed follows of " + std::to_string(terminals) + " terminals need " +
                                    std::to_string(bits) + " bits, above the limit " +
                                    std::to_string(disallowed_follows_max_bits()) + " (" +
                                    kDisallowedFollowsMaxBitsVar + ")");
  }
  DisallowedFollows disallowed;
  for (std::uint32_t t = 0; t < terminals; ++t) {
    // Start from every terminal and strike out the ever-allowed follows: the
    // FIRST sets of the symbols after each occurrence up to the first
    // non-nullable one, and FOLLOW of the rule's left side when all of them
    // are nullable.
    lexer::BitSet never = lexer::BitSet::all(terminals);
    auto strike = [&](const lexer::BitSet& allowed) {
      for (std::uint64_t id : allowed.iter_ones()) {
        if (id < terminals) never.clear(id);
      }
    };
    for (const auto& [r, i] : occurrences[t]) {
      const grammar::Rule& rule = grammar.rules[r];
      std::size_t j = i + 1;
      for (; j < rule.rhs.size(); ++j) {
        const grammar::Symbol next = rule.rhs[j];
        if (next.is_terminal()) {
          if (next.id < terminals) never.clear(next.id);
          break;
        }
        if (next.id < grammar.first.size()) strike(grammar.first[next.id]);
        if (!grammar.is_nullable(next.id)) break;
      }
      if (j == rule.rhs.size() && rule.lhs < grammar.follow.size()) strike(grammar.follow[rule.lhs]);
    }
    if (!never.is_empty()) disallowed.emplace(t, std::move(never));
  }
  return disallowed;
}

std::optional<std::vector<std::vector<std::uint32_t>>> cached_l1_exact_token_groups(const vocab::Vocab&,
                                                                                    const std::vector<std::string>&) {
  return std::nullopt;
}

ManyToOneIdMap build_vocab_equivalence_partition_with_precomputed_global_max_length(
    const lexer::Tokenizer&, const vocab::Vocab& vocab, std::optional<std::uint32_t>, const glr::AnalyzedGrammar&,
    const DisallowedFollows&, const FlatTransitionTable&, const ManyToOneIdMap&) {
  // No branch maps yet: every token that no branch assigned is its own class.
  return one_class_per_token(vocab);
}

ManyToOneIdMap build_vocab_partition_from_static_id_maps(const lexer::Tokenizer&, const vocab::Vocab& vocab,
                                                         const TerminalColoring&, std::optional<std::uint32_t>,
                                                         const glr::AnalyzedGrammar&, const DisallowedFollows&) {
  // No family id map yet: one class per token.
  return one_class_per_token(vocab);
}

}  // namespace quenlor::compiler
