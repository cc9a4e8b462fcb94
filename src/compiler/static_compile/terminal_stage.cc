#include "compiler/static_compile/terminal_stage.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "compiler/switches.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::compiler {

namespace {

using terminal_dwa::MappedTerminalAutomaton;
using terminal_dwa::TerminalDwaFamilies;

// The families in their fixed order with the names their stops use.
struct FamilySlot {
  std::optional<MappedTerminalAutomaton> TerminalDwaFamilies::*member;
  const char* name;
};
constexpr FamilySlot kFamilySlots[] = {
    {&TerminalDwaFamilies::l1, "L1"},
    {&TerminalDwaFamilies::l2p, "L2P"},
    {&TerminalDwaFamilies::split_l1, "special-token"},
};

}  // namespace

ClassifyDagLane run_classify_stage(const lexer::Tokenizer& tokenizer, const grammar::GrammarDef& grammar,
                                   const terminal_dwa::DisallowedFollows& disallowed,
                                   CompileClock::time_point graph_start, bool profile,
                                   const terminal_dwa::CoreSettings& settings) {
  ClassifyDagLane out;
  out.wait_ms = ms_since(graph_start);
  const CompileClock::time_point start = CompileClock::now();
  const auto terminals = static_cast<std::uint32_t>(grammar.terminals.size());
  if (profile) {
    // The classification reads the follows with the ignored terminal
    // transparent; only its size is reported.
    const std::size_t follows =
        terminal_dwa::ignore_transparent_disallowed_follows(disallowed, grammar.ignore_terminal).size();
    std::fprintf(stderr, "[quenlor/profile][compile_dag_classify_start] tokenizer_states=%u terminals=%u disallowed=%zu\n",
                 tokenizer.num_states(), terminals, follows);
  }
  auto cell = std::make_shared<terminal_dwa::SharedClassifyCell>();
  terminal_dwa::prewarm_shared_classify_cache(tokenizer, terminals, *cell, settings);
  out.classify = std::move(cell);
  out.classify_ms = ms_since(start);
  if (profile) std::fprintf(stderr, "[quenlor/profile][compile_dag_classify_end] ms=%.3f\n", out.classify_ms);
  out.end_ms = ms_since(graph_start);
  return out;
}

std::optional<MappedTerminalAutomaton> build_special_token_family(const grammar::GrammarDef& grammar,
                                                                  std::uint32_t tokenizer_states) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (token id, terminal id)
  for (const grammar::Terminal& terminal : grammar.terminals) {
    if (const auto* special = terminal.as<grammar::Terminal::SpecialToken>()) {
      for (std::uint32_t token : special->token_ids) pairs.emplace_back(token, special->id);
    }
  }
  if (pairs.empty()) return std::nullopt;
  std::sort(pairs.begin(), pairs.end());

  std::vector<std::uint32_t> tokens;
  for (const auto& [token, terminal] : pairs) {
    if (tokens.empty() || tokens.back() != token) tokens.push_back(token);
  }
  std::vector<std::uint32_t> forward(static_cast<std::size_t>(tokens.back()) + 1, artifact::kUnmapped);
  for (std::uint32_t i = 0; i < tokens.size(); ++i) forward[tokens[i]] = i;

  artifact::InternalIdMap id_map;
  id_map.vocab_tokens =
      artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(std::move(forward), tokens);
  std::vector<std::uint32_t> states(std::max<std::uint32_t>(tokenizer_states, 1), artifact::kUnmapped);
  states[0] = 0;
  id_map.tokenizer_states =
      artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(std::move(states), {0});

  // A terminal bound to several tokens takes one edge whose weight holds
  // all of them: a DWA has one edge per label.
  std::map<std::uint32_t, std::vector<std::uint32_t>> by_terminal;
  for (const auto& [token, terminal] : pairs) {
    const auto internal = static_cast<std::uint32_t>(std::lower_bound(tokens.begin(), tokens.end(), token) - tokens.begin());
    by_terminal[terminal].push_back(internal);
  }
  weighted_automata::DWA dwa;
  const std::uint32_t final_state = dwa.add_state();
  dwa.set_final_weight(final_state, weight::Weight::all());
  for (const auto& [terminal, internal] : by_terminal) {
    dwa.add_transition(dwa.start_state, static_cast<std::int32_t>(terminal), final_state,
                       weight::Weight::from_uniform(0, 0, weight::TokenSet::from_values(internal)));
  }
  return MappedTerminalAutomaton{artifact::TerminalAutomaton::dwa(std::move(dwa)), std::move(id_map)};
}

TerminalDagResult run_terminal_dwa_stage(TerminalStageInputs inputs, const grammar::GrammarDef& grammar,
                                         const vocab::Vocab& vocab, CompileClock::time_point graph_start,
                                         const terminal_dwa::PartitionBuildSettings& settings) {
  TerminalDagResult out;
  out.wait_ms = ms_since(graph_start);
  const CompileClock::time_point start = CompileClock::now();
  const lexer::Tokenizer& tokenizer = *inputs.tokenizer.tokenizer;
  const terminal_dwa::TerminalColoring coloring =
      inputs.coloring ? std::move(*inputs.coloring)
                      : terminal_dwa::TerminalColoring::identity(static_cast<std::uint32_t>(grammar.terminals.size()));

  terminal_dwa::FamilyBuildInputs build;
  build.tokenizer = &tokenizer;
  build.vocab = &vocab;
  build.coloring = &coloring;
  build.build_flag = inputs.coloring_switch;
  build.ignore = grammar.ignore_terminal;
  build.grammar = inputs.analysis.get();
  build.disallowed = inputs.disallowed.get();
  build.flat = inputs.flat_global.flat;
  build.flat_cache = inputs.flat_global.flat_cache.get();
  build.global_max_length = &inputs.flat_global.global_max_length;
  build.classify_cell = inputs.classify.classify.get();
  build.synthesis_plan = inputs.tokenizer.local_plan.get();
  build.prepared_local_tokenizers = inputs.tokenizer.prepared_local.get();
  build.settings = &settings;
  out.families = terminal_dwa::build_terminal_dwa_families_with_precomputed_global_max_length(build);
  // Prebuilt work nobody took is not needed past the families.
  inputs.tokenizer.prepared_local.reset();
  inputs.tokenizer.local_plan.reset();
  // The third slot is the special-token family's, whatever the build left
  // there.
  out.families.split_l1 = build_special_token_family(grammar, tokenizer.num_states());
  out.build_ms = ms_since(start);
  out.tokenizer = std::move(inputs.tokenizer);
  out.end_ms = ms_since(graph_start);
  return out;
}

std::uint32_t terminal_family_presence_mask(const TerminalDwaFamilies& families) {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < std::size(kFamilySlots); ++i) {
    if (families.*(kFamilySlots[i].member)) mask |= std::uint32_t{1} << (8 * i);
  }
  return mask;
}

TerminalDwaFamilies restore_terminal_dwa_families(
    artifact::MappedArtifact<std::vector<artifact::TerminalAutomaton>> reconciled, std::uint32_t presence_mask) {
  TerminalDwaFamilies out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < std::size(kFamilySlots); ++i) {
    if (((presence_mask >> (8 * i)) & 0xFF) == 0) continue;
    if (next >= reconciled.artifact.size()) {
      fail_internal_invariant(std::string(kFamilySlots[i].name) + " terminal family missing after reconciliation");
    }
    out.*(kFamilySlots[i].member) = MappedTerminalAutomaton{std::move(reconciled.artifact[next]), reconciled.id_map};
    ++next;
  }
  if (next != reconciled.artifact.size()) {
    fail_internal_invariant("unexpected extra terminal family after reconciliation");
  }
  return out;
}

const artifact::InternalIdMap& common_terminal_family_id_map(const TerminalDwaFamilies& families,
                                                             std::optional<artifact::InternalIdMap>& merged,
                                                             const artifact::Settings& settings) {
  const std::optional<MappedTerminalAutomaton>* first = nullptr;
  for (const auto* family : {&families.l2p, &families.l1, &families.split_l1}) {
    if (*family) {
      first = family;
      break;
    }
  }
  if (first == nullptr) fail_internal_invariant("terminal families are non-empty when parser construction starts");
  const artifact::InternalIdMap* acc = &(*first)->id_map;
  for (const auto* family : {&families.l1, &families.split_l1}) {
    if (!*family || family == first) continue;
    merged = artifact::common_internal_id_map({acc, &(*family)->id_map}, settings);
    acc = &*merged;
  }
  return *acc;
}

artifact::InternalIdMap common_terminal_family_id_map(const TerminalDwaFamilies& families,
                                                      const artifact::Settings& settings) {
  std::optional<artifact::InternalIdMap> merged;
  const artifact::InternalIdMap& map = common_terminal_family_id_map(families, merged, settings);
  return merged ? std::move(*merged) : map;
}

std::uint64_t count_interned_ranges(const artifact::WeightList& refs) {
  weighted_automata::InternedRangeCounter counter;
  for (const weight::Weight* w : refs) counter.add(*w);
  return counter.total();
}

namespace {
void append_family_weight_refs(const TerminalDwaFamilies& families, artifact::WeightList& refs) {
  for (const FamilySlot& slot : kFamilySlots) {
    if (const auto& family = families.*(slot.member)) artifact::append_weight_refs(family->artifact, refs);
  }
}
}  // namespace

std::uint64_t terminal_family_interned_range_count(const TerminalDwaFamilies& families) {
  artifact::WeightList refs;
  append_family_weight_refs(families, refs);
  return count_interned_ranges(refs);
}

std::uint64_t terminal_family_joint_interned_range_count(const TerminalDwaFamilies& families,
                                                         const possible_matches::PossibleMatchWeightMap& weights) {
  artifact::WeightList refs;
  append_family_weight_refs(families, refs);
  artifact::append_weight_refs(weights, refs);
  return count_interned_ranges(refs);
}

std::uint64_t interned_range_count_for_artifact(const possible_matches::PossibleMatchWeightMap& weights) {
  return count_interned_ranges(artifact::weight_refs(weights));
}

}  // namespace quenlor::compiler
