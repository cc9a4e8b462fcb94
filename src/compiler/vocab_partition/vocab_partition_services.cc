// The general road's services of the vocabulary-partition compile.
#include "compiler/vocab_partition/vocab_partition_services.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "compiler/vocab_partition/direct_mask_tokenizer.h"
#include "compiler/tokenizer/lexer_partitions.h"
#include "compiler/tokenizer/lexer_services.h"
#include "compiler/tokenizer/structural_pair_acceptance.h"
#include "compiler/tokenizer/structural_tokenizer_pair.h"
#include "compiler/switches.h"
#include "compiler/tokenizer/synthetic_tokenizer_plan.h"
#include "compiler/tokenizer/terminal_exprs.h"
#include "compiler/tokenizer/tokenizer_build.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/repeat/repeat_suffix.h"
#include "quenlor/dwa_merge/merge.h"
#include "quenlor/terminal_dwa/l1.h"
#include "quenlor/terminal_dwa/l2p.h"
#include "quenlor/terminal_dwa/partitions.h"

namespace quenlor::compiler {

namespace {

constexpr std::uint32_t kUnmapped = 0xFFFFFFFF;

}  // namespace

void check_disallowed_follows_bits(std::uint32_t terminals) {
  const std::uint64_t bits = std::uint64_t{terminals} * terminals;
  if (bits > disallowed_follows_max_bits()) {
    fail_compilation_resource_limit("disallowed follows of " + std::to_string(terminals) + " terminals need " +
                                    std::to_string(bits) + " bits, above the limit " +
                                    std::to_string(disallowed_follows_max_bits()) + " (" +
                                    kDisallowedFollowsMaxBitsVar + ")", {kDisallowedFollowsMaxBitsVar});
  }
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

void prepare_vocab_for_terminal_dwa(const vocab::Vocab& vocab) { terminal_dwa::prepare_vocab_for_terminal_dwa(vocab); }

namespace {

// The structural preflight: no changed terminal's full expression may need
// a direct bounded-suffix construction above this many states.
constexpr std::uint64_t kStructuralPreflightMaxStates = 10000;

std::optional<std::uint64_t> structural_estimate(const lexer::Expr& full) {
  return lexer::max_direct_bounded_suffix_state_count_estimate(full);
}

void print_structural_preflight(bool profile, bool allowed, const std::string& estimates) {
  if (profile) {
    diag::line("[quenlor/profile][vocab_partition_structural_preflight] allowed=%s layered_state_estimates=[%s]",
               allowed ? "true" : "false", estimates.c_str());
  }
}

void append_estimate(std::string& estimates, std::uint32_t terminal, std::uint64_t estimate) {
  if (!estimates.empty()) estimates += ", ";
  estimates += "(" + std::to_string(terminal) + ", " + std::to_string(estimate) + ")";
}

bool structural_preflight_allows(const SyntheticTokenizerPlan& plan, bool profile) {
  bool allowed = true;
  std::string estimates;
  for (const std::uint32_t t : plan.changed_terminals) {
    const std::optional<std::uint64_t> estimate = structural_estimate(plan.full_expressions[t]);
    if (!estimate) continue;
    if (*estimate > kStructuralPreflightMaxStates) allowed = false;
    append_estimate(estimates, t, *estimate);
  }
  print_structural_preflight(profile, allowed, estimates);
  return allowed;
}

// Whether the structural preflight refuses the pair whatever the plan's
// preflight keeps: some candidate is over the limit (kept, it refuses the
// pair), and the preflight reverts every candidate under it (those are
// decided here; a kept one would pair when the others are reverted). Then
// the partition runs on the ordinary tokenizer either way, and prints the
// preflight line with the estimates of the candidates over the limit.
bool no_structural_pair_can_serve(SyntheticTokenizerPlanDraft& draft, bool profile) {
  std::string over;
  std::vector<std::uint32_t> under;
  for (const std::uint32_t t : draft.candidates()) {
    const std::optional<std::uint64_t> estimate = structural_estimate(draft.full_expressions()[t]);
    if (estimate && *estimate > kStructuralPreflightMaxStates) {
      append_estimate(over, t, *estimate);
    } else {
      under.push_back(t);
    }
  }
  if (over.empty()) return false;
  for (const std::uint32_t t : under) {
    if (draft.decide(t)) return false;
  }
  print_structural_preflight(profile, false, over);
  return true;
}

// The context on an accepted structural pair; nothing when the pair is
// missing or saves too little.
std::optional<VocabPartitionCompileContext> structural_pair_context(
    const grammar::GrammarDef& grammar, const vocab::Vocab& vocab, const SyntheticTokenizerPlan& plan,
    const std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan>& synthesis_plan,
    const TokenizerSettings& settings) {
  std::optional<StructuralTokenizerPair> pair =
      prepare_structural_tokenizer_pair(grammar, plan, vocab, 2, true, settings);
  if (!pair) return std::nullopt;
  const std::uint64_t full_states = pair->full.num_states();
  const std::uint64_t synthesized_states = pair->synthesized.num_states();
  if (!structural_pair_accepted(full_states, synthesized_states, settings.allow_large_synthetic)) {
    return std::nullopt;
  }
  if (settings.direct_token_quotient_compile) {
    return VocabPartitionCompileContext{std::move(pair->synthesized), std::nullopt, synthesis_plan, false, {}};
  }
  ManyToOneIdMap quotient = certified_state_quotient(pair->state_map, synthesized_states);
  return VocabPartitionCompileContext{std::move(pair->full).finish(), std::move(quotient), synthesis_plan, false, {}};
}

}  // namespace

const terminal_dwa::PartitionLocalSynthesisPlan* VocabPartitionCompileContext::resolved_synthesis_plan() {
  if (pending_synthesis_plan) {
    synthesis_plan = pending_synthesis_plan();
    pending_synthesis_plan = nullptr;
  }
  return synthesis_plan.get();
}

namespace {

// The flat table, the maximal-length map and the partition analyses read
// every state of this tokenizer, several with every token: past the terminal
// build's tokenizer limit it is refused before any of them.
VocabPartitionCompileContext checked_context(VocabPartitionCompileContext context, const TokenizerSettings& settings) {
  terminal_dwa::check_static_tokenizer_states(context.tokenizer.num_states(), settings.static_tokenizer_max_states);
  return context;
}

VocabPartitionCompileContext unchecked_compile_context(const grammar::GrammarDef& grammar, const vocab::Vocab& vocab,
                                                       const TokenizerSettings& settings) {
  install_lexer_compile_services();
  std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan> synthesis_plan;
  std::function<std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan>()> pending;
  const bool profile = settings.profile_synthetic_plan;
  if (std::optional<SyntheticTokenizerPlanDraft> draft = draft_synthetic_tokenizer_plan(grammar, vocab, settings)) {
    if (no_structural_pair_can_serve(*draft, profile)) {
      auto held = std::make_shared<SyntheticTokenizerPlanDraft>(std::move(*draft));
      pending = [held, &grammar, &vocab,
                 adaptive = settings.adaptive]() -> std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan> {
        std::optional<SyntheticTokenizerPlan> plan = std::move(*held).finish();
        if (!plan) return nullptr;
        return partition_local_synthesis_plan(*plan, grammar, vocab, adaptive);
      };
    } else if (std::optional<SyntheticTokenizerPlan> plan = std::move(*draft).finish()) {
      synthesis_plan = partition_local_synthesis_plan(*plan, grammar, vocab, settings.adaptive);
      if (structural_preflight_allows(*plan, profile)) {
        if (std::optional<VocabPartitionCompileContext> paired =
                structural_pair_context(grammar, vocab, *plan, synthesis_plan, settings)) {
          return std::move(*paired);
        }
      }
    }
  }
  if (std::optional<lexer::Tokenizer> direct = build_vocab_partition_direct_mask_tokenizer(grammar, vocab, settings)) {
    return VocabPartitionCompileContext{std::move(*direct), std::nullopt, nullptr, true, {}};
  }
  const std::vector<lexer::Expr> exprs = prepare_factored_terminal_expressions(grammar, settings);
  const std::vector<std::string> names = terminal_labels(grammar);
  const lexer::ResidualIsolationClasses classes = lexer_residual_isolation_classes(grammar);
  const std::vector<std::uint32_t> partition_ids =
      lexer_partition_ids_with_residual_classes(grammar, settings.singletons, classes);
  // A partition's product alone past the limit makes this tokenizer one the
  // check below refuses: it is refused while that product is walked.
  const lexer::ProductStateFloor floor = static_tokenizer_floor(settings);
  VocabPartitionCompileContext context{
      build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(exprs, std::span<const std::string>(names),
                                                                    partition_ids, classes, TracePolicy{2, 1, 1},
                                                                    settings, &floor),
      std::nullopt, std::move(synthesis_plan), false, std::move(pending)};
  context.tokenizer.isolate_start_state_and_drain_nullable_terminals();
  return context;
}

}  // namespace

VocabPartitionCompileContext build_vocab_partition_compile_context(const grammar::GrammarDef& grammar,
                                                                   const vocab::Vocab& vocab,
                                                                   const TokenizerSettings& settings) {
  return checked_context(unchecked_compile_context(grammar, vocab, settings), settings);
}

ManyToOneIdMap build_global_max_length_state_map_with_initial(const lexer::Tokenizer& tokenizer,
                                                              const vocab::Vocab& vocab, const FlatTransitionTable&,
                                                              const std::optional<ManyToOneIdMap>& initial) {
  return terminal_dwa::build_global_max_length_state_map_with_initial(tokenizer, vocab, initial);
}

DisallowedFollows compute_disallowed_follows(const glr::AnalyzedGrammar& grammar) {
  const std::uint32_t terminals = grammar.num_terminals;
  // Checked before anything is built: nearly every terminal gets an entry.
  check_disallowed_follows_bits(terminals);
  // Every terminal not ever allowed after t; kept as bits, since the
  // allowed lists of a large grammar can be far larger than the complement.
  DisallowedFollows disallowed;
  terminal_dwa::visit_ever_allowed_follows(grammar, [&](std::uint32_t t, const base::BitSet& allowed) {
    base::BitSet never = base::BitSet::all(terminals);
    for (std::uint64_t u : allowed.iter_ones()) never.clear(u);
    if (!never.is_empty()) disallowed.emplace(t, std::move(never));
  });
  return disallowed;
}

std::optional<std::vector<std::vector<std::uint32_t>>> cached_l1_exact_token_groups(
    const vocab::Vocab& vocab, const std::vector<std::string>& candidates) {
  const std::shared_ptr<const terminal_dwa::l1::L1IdentityVocabOrder> order =
      terminal_dwa::l1::cached_l1_identity_vocab_order(vocab);
  if (order == nullptr) return std::nullopt;
  std::vector<std::vector<std::uint32_t>> groups;
  groups.reserve(candidates.size());
  for (const std::string& candidate : candidates) {
    const std::span<const std::uint32_t> ids = order->ids_spelled(candidate);
    groups.emplace_back(ids.begin(), ids.end());
  }
  return groups;
}

namespace {

// The family build's inputs both class builders share, borrowed.
terminal_dwa::FamilyBuildInputs family_inputs(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                              std::optional<std::uint32_t> ignore_terminal,
                                              const glr::AnalyzedGrammar& grammar, const DisallowedFollows& disallowed,
                                              const FlatTransitionTable& flat,
                                              const ManyToOneIdMap& global_max_length) {
  terminal_dwa::FamilyBuildInputs inputs;
  inputs.tokenizer = &tokenizer;
  inputs.vocab = &vocab;
  inputs.ignore = ignore_terminal;
  inputs.grammar = &grammar;
  inputs.disallowed = &disallowed;
  inputs.flat = flat;
  inputs.global_max_length = &global_max_length;
  return inputs;
}

}  // namespace

ManyToOneIdMap build_vocab_equivalence_partition_with_precomputed_global_max_length(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, std::optional<std::uint32_t> ignore_terminal,
    const glr::AnalyzedGrammar& grammar, const DisallowedFollows& disallowed, const FlatTransitionTable& flat,
    const ManyToOneIdMap& global_max_length, const terminal_dwa::PartitionLocalSynthesisPlan* synthesis_plan) {
  terminal_dwa::FamilyBuildInputs inputs =
      family_inputs(tokenizer, vocab, ignore_terminal, grammar, disallowed, flat, global_max_length);
  inputs.synthesis_plan = synthesis_plan;
  return terminal_dwa::build_vocab_equivalence_partition(inputs);
}

ManyToOneIdMap build_vocab_partition_from_static_id_maps(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                         const TerminalColoring& coloring,
                                                         std::optional<std::uint32_t> ignore_terminal,
                                                         const glr::AnalyzedGrammar& grammar,
                                                         const DisallowedFollows& disallowed,
                                                         const FlatTransitionTable& flat,
                                                         const ManyToOneIdMap& global_max_length) {
  terminal_dwa::FamilyBuildInputs inputs =
      family_inputs(tokenizer, vocab, ignore_terminal, grammar, disallowed, flat, global_max_length);
  inputs.coloring = &coloring;
  inputs.id_map_only = true;
  terminal_dwa::TerminalDwaFamilies families =
      terminal_dwa::build_terminal_dwa_families_with_precomputed_global_max_length(inputs);
  std::vector<const artifact::InternalIdMap*> maps;
  if (families.l1) maps.push_back(&families.l1->id_map);
  if (families.l2p) maps.push_back(&families.l2p->id_map);
  if (maps.empty()) return one_class_per_token(vocab);
  if (maps.size() == 1) return maps.front()->vocab_tokens;
  return dwa_merge::merge_internal_id_maps_only(maps, tokenizer.num_states(), vocab.max_token_id()).vocab_tokens;
}

}  // namespace quenlor::compiler
