#include "quenlor/invariant/elapsed.h"
#include "quenlor/terminal_dwa/family_driver.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quenlor/artifact/reconcile.h"
#include "quenlor/dwa_merge/merge.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/family_merge.h"
#include "quenlor/terminal_dwa/global_max_length.h"
#include "quenlor/terminal_dwa/l1_builder.h"
#include "quenlor/terminal_dwa/partition_build.h"
#include "quenlor/terminal_dwa/partition_vocab_maps.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/scope/scoped_boundary_build.h"
#include "quenlor/terminal_dwa/single_terminal.h"
#include "quenlor/terminal_dwa/sub_vocabs.h"
#include "quenlor/terminal_dwa/terminal_interchange/tokenizer_outputs.h"
#include "quenlor/weighted_automata/determinize.h"

namespace quenlor::terminal_dwa {

namespace {

using Clock = std::chrono::steady_clock;
using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;

// The single-terminal fast path's test: one terminal, no ignore terminal,
// at most one terminal occurrence per sentence. The analysed grammar's
// nonterminals already include the augmented start, the last id.
bool takes_single_terminal_road(const glr::AnalyzedGrammar& grammar, std::optional<std::uint32_t> ignore) {
  if (grammar.num_terminals != 1 || ignore) return false;
  if (grammar.direct_regular_automaton) {
    return direct_regular_language_uses_at_most_one_terminal(*grammar.direct_regular_automaton);
  }
  const std::uint32_t n = grammar.num_nonterminals;
  if (n == 0) return false;
  return cfg_language_uses_at_most_one_terminal(grammar.rules, n, n - 1);
}

std::optional<TerminalDwaFamilies> single_terminal_global(const FamilyBuildInputs& in, Clock::time_point start,
                                                          double stage_setup_ms, bool profile,
                                                          const L1Settings& settings) {
  const std::uint8_t active[1] = {1};
  l1::BuildContext context;
  context.label = "single_terminal_global";
  context.tokenizer = in.tokenizer;
  context.vocab = in.vocab;
  context.num_terminals = 1;
  context.active = active;
  context.flat = *in.flat;
  context.exact_domain = in.global_max_length;
  const std::uint16_t flags = static_cast<std::uint16_t>((in.id_map_only ? l1::kVocabOnlyFlag : 0) |
                                                         (in.scope != nullptr ? l1::kExactDomainFlag : 0));
  std::optional<LocalIdMapTerminalDwa> built = l1::build_l1_id_map_and_terminal_dwa_mode(std::move(context), flags, settings);
  if (!built) return std::nullopt;
  TerminalDwaFamilies out;
  out.profile = built->profile;
  out.profile.partition_ms = ms_since(start);
  if (profile) {
    diag::line("[quenlor/profile][single_terminal_global_l1] states=%zu transitions=%zu tsids=%zu tokens=%zu "
               "stage_setup_ms=%.3f total_ms=%.3f",
               built->dwa.states.size(), built->dwa.num_transitions(), built->id_map.num_tsids(),
               built->id_map.num_internal_tokens(), stage_setup_ms, out.profile.partition_ms);
  }
  out.l1 = MappedTerminalAutomaton{TerminalAutomaton::dwa(std::move(built->dwa)), std::move(built->id_map)};
  return out;
}

}  // namespace

PartitionBuildInputs family_partition_inputs(const FamilyBuildInputs& in, const vocab::Vocab& part,
                                             std::shared_ptr<const DisallowedFollows> transparent,
                                             const SharedClassifyCell& classify) {
  PartitionBuildInputs p;
  p.tokenizer = in.tokenizer;
  p.vocab = &part;
  p.num_terminals = in.grammar != nullptr ? in.grammar->num_terminals : in.terminal_count;
  p.l2p_disallowed = transparent.get();
  p.disallowed = std::move(transparent);
  p.ignore = in.ignore;
  p.flat = *in.flat;
  p.flat_table = in.flat;
  p.inherited_state_map = in.global_max_length;
  p.classify_cell = &classify;
  p.restricted_mask = in.restricted_mask;
  p.scope = in.scope;
  return p;
}

TerminalDwaFamilies build_terminal_dwa_families_with_precomputed_global_max_length(const FamilyBuildInputs& in) {
  QUENLOR_INVARIANT(in.tokenizer != nullptr && in.vocab != nullptr && (in.grammar != nullptr || in.scope != nullptr) &&
                        in.disallowed != nullptr && in.flat != nullptr && in.global_max_length != nullptr,
                    "terminal-DWA family build without its inputs");
  QUENLOR_INVARIANT(in.scope == nullptr || in.global_max_length == &in.scope->initial_domain.state_map,
                    "a scoped family build reads from its scope's domain map");
  const Clock::time_point start = Clock::now();
  // One value for the whole family: the partition tasks take it.
  std::optional<PartitionBuildSettings> read;
  const PartitionBuildSettings& settings = in.settings != nullptr ? *in.settings : read.emplace(PartitionBuildSettings::from_env());
  const lexer::Tokenizer& tokenizer = *in.tokenizer;
  const vocab::Vocab& vocab = *in.vocab;
  const std::uint32_t T = in.grammar != nullptr ? in.grammar->num_terminals : in.terminal_count;
  if (tokenizer.has_virtual_runtime()) {
    fail_internal_invariant("the static terminal lane does not support virtual tokenizer runtimes yet");
  }
  const bool profile = settings.room.compile_profile_enabled;
  if (profile) {
    diag::line("[quenlor/profile][terminal_dwa_families_entry] tokenizer_states=%u vocab_tokens=%zu terminals=%u",
               tokenizer.num_states(), vocab.size(), T);
  }
  const std::optional<base::BitSet> no_filter;
  const auto transparent = std::make_shared<const DisallowedFollows>(scope::scope_follows(
      in.disallowed, in.ignore, in.scope != nullptr ? in.scope->terminal_filter : no_filter));
  const std::vector<base::BitSet> normalized = normalize_disallowed_follows(T, *transparent);
  if (profile) {
    diag::line("[quenlor/profile][terminal_dwa_families_setup_done] disallowed=%zu normalized=%zu",
               transparent->size(), normalized.size());
  }
  dwa_merge::FamilyBuildWallTimes wall;
  wall.stage_setup_ms = ms_since(start);

  if (in.grammar != nullptr && takes_single_terminal_road(*in.grammar, in.ignore)) {
    if (std::optional<TerminalDwaFamilies> out =
            single_terminal_global(in, start, wall.stage_setup_ms, profile, settings.l1)) {
      return std::move(*out);
    }
  }

  TerminalDwaPhaseProfile accumulators;
  SharedClassifyCell own_classify;
  const SharedClassifyCell& classify = in.classify_cell != nullptr ? *in.classify_cell : own_classify;
  const Clock::time_point cut_start = Clock::now();
  const SharedClassifyBytesets& bytesets = shared_classify_bytesets(classify, tokenizer, T);
  base::U8Set relevant;
  for (const base::U8Set& bytes : bytesets.terminal_bytes) relevant = relevant.union_(bytes);
  const VocabSplit split =
      partition_vocab(vocab, tokenizer.num_states(), relevant, in.synthesis_plan != nullptr, in.id_map_only,
                      CostCutInputs{&bytesets, transparent.get(), T}, in.scope != nullptr, settings.room);
  wall.partition_vocab_ms = ms_since(cut_start);
  accumulators.id_map_ms += wall.partition_vocab_ms;

  // The partition builders share the classification cell above and
  // terminal interchangeability's output index (classification's own arrays
  // when their shapes agree, else filled by its first reader), on both
  // roads. The always-allowed follows and the vocabulary DFA bases have no
  // reader among them yet.
  const Clock::time_point shared_start = Clock::now();
  const terminal_interchange::SharedTiTokenizerOutputCache ti_outputs =
      terminal_interchange::SharedTiTokenizerOutputCache::new_with_classify_bytesets(bytesets).value_or(
          terminal_interchange::SharedTiTokenizerOutputCache());
  // Every L1 build asks for the byte classes of its own input bytes: the
  // table's classes serve them all.
  const FlatColumnClasses flat_columns(tokenizer, in.flat, in.flat_cache);
  wall.shared_cache_setup_ms = ms_since(shared_start);
  if (profile) diag::line("[quenlor/profile][partition_shared_setup_end] ms=%.3f", wall.shared_cache_setup_ms);

  if (in.id_map_only) {
    return build_static_id_map_families(in, transparent, split, classify, ti_outputs, accumulators, settings.room);
  }

  const std::vector<vocab::Vocab>& parts = *split.partitions;
  // A scoped partition reads from its scope's states: no local tokenizer.
  const PartitionLocalInputs local = in.scope != nullptr ? PartitionLocalInputs{}
                                                         : PartitionLocalInputs{in.synthesis_plan,
                                                                                in.prepared_local_tokenizers,
                                                                                in.local_services};
  PartitionSchedule schedule = choose_partition_schedule(parts.size(), split.char_type_scheme, tokenizer.num_states(),
                                                         settings.l2p.core);
  // Scoped builds run inside the boundary analysis's own parallel jobs;
  // handing partition 0 to the dedicated pool from there leaves those jobs
  // waiting on each other.
  if (in.scope != nullptr && schedule == PartitionSchedule::P0Dedicated) schedule = PartitionSchedule::Parallel;
  // The costliest partition starts first. Partition 0's structural tokens
  // cost more with every terminal: on grammars of hundreds of object keys
  // it is the longest build by far, and started behind the large partitions
  // it waited for a worker with its whole time still ahead. The order moves
  // no result: each partition fills its own slot.
  std::vector<std::size_t> tokens;
  for (const vocab::Vocab& part : parts) tokens.push_back(part.size());
  const std::vector<std::size_t> sizes = partition_start_costs(std::move(tokens), split.char_type_scheme, T);
  const Clock::time_point build_start = Clock::now();
  std::vector<PartitionBuildOutcome> outcomes = run_partition_schedule(
      schedule, parts.size(),
      [&](std::size_t i) {
        PartitionBuildInputs p = family_partition_inputs(in, parts[i], transparent, classify);
        p.ti_output_cache = &ti_outputs;
        p.flat_columns = &flat_columns;
        p.lists_only_token_maps = in.scope == nullptr && !settings.room.lists_only_token_maps_disabled;
        return build_vocab_partition(i, std::move(p), local, settings);
      },
      sizes);
  wall.partition_build_wall_ms = ms_since(build_start);

  FamilyMergeInputs merge;
  merge.outcomes = std::move(outcomes);
  for (const vocab::Vocab& part : parts) merge.partition_tokens.push_back(part.size());
  merge.tokenizer_states = tokenizer.num_states();
  merge.max_token_id = vocab.max_token_id();
  merge.ignore = in.ignore;
  merge.schedule = schedule;
  merge.char_type_scheme = split.char_type_scheme;
  merge.driver_start = start;
  merge.wall = wall;
  merge.profile = accumulators;
  merge.scope = in.scope;
  merge.debug_scoped_boundary = settings.room.debug_scoped_boundary;
  merge.proven_disjoint_max_tokenizer_states = settings.room.proven_disjoint_immediate_merge_max_tokenizer_states;
  merge.merge_settings = settings.merge;
  merge.core = settings.l2p.core;
  return merge_partition_results(std::move(merge));
}

SingleTerminalDwa build_restricted_id_map_and_terminal_dwa_with_precomputed_global_max_length(
    const FamilyBuildInputs& in, bool union_mode) {
  TerminalDwaFamilies families = build_terminal_dwa_families_with_precomputed_global_max_length(in);
  const TerminalDwaPhaseProfile profile = families.profile;
  const Clock::time_point merge_start = Clock::now();
  std::vector<artifact::MappedArtifact<DWA>> dwas =
      std::move(families).into_dwas("terminal family compatibility merge requires an acyclic NWA");
  QUENLOR_INVARIANT(!dwas.empty(), "terminal family build without a family");
  const bool several = dwas.size() >= 2;
  SingleTerminalDwa out;
  if (!several) {
    out.dwa = std::move(dwas.front().artifact);
    out.id_map = std::move(dwas.front().id_map);
  } else if (!union_mode) {
    artifact::MappedArtifact<DWA> merged =
        dwa_merge::merge_mapped_dwas(std::move(dwas), in.tokenizer->num_states(), in.vocab->max_token_id());
    out.dwa = std::move(merged.artifact);
    out.id_map = std::move(merged.id_map);
  } else {
    artifact::MappedArtifact<std::vector<DWA>> common = artifact::reconcile_vec(std::move(dwas));
    NWA bodies;
    std::vector<std::uint32_t> starts;
    for (const DWA& dwa : common.artifact) {
      for (std::uint32_t s : bodies.append_with_body(dwa.to_nwa())) starts.push_back(s);
    }
    bodies.set_start_states(std::move(starts));
    auto determinized = weighted_automata::determinize(bodies);
    if (!determinized) fail_internal_invariant("restricted terminal family union must be acyclic");
    out.dwa = std::move(*determinized);
    out.id_map = std::move(common.id_map);
  }
  const double merge_ms = several ? ms_since(merge_start) : 0.0;
  out.profile = profile;
  out.profile.partition_ms += merge_ms;
  out.profile.merge_ms += merge_ms;
  return out;
}

std::pair<SingleTerminalDwa, artifact::ManyToOneIdMap> build_id_map_and_terminal_dwa(FamilyBuildInputs in) {
  const Clock::time_point flat_start = Clock::now();
  in.flat = build_flat_transition_table(*in.tokenizer);
  const double flat_ms = ms_since(flat_start);
  const Clock::time_point global_start = Clock::now();
  artifact::ManyToOneIdMap global = build_global_max_length_state_map_with_initial(*in.tokenizer, *in.vocab, std::nullopt);
  const double global_ms = ms_since(global_start);
  in.global_max_length = &global;
  SingleTerminalDwa out = build_restricted_id_map_and_terminal_dwa_with_precomputed_global_max_length(in, false);
  out.profile.id_map_ms += global_ms;
  out.profile.terminal_dwa_ms += flat_ms;
  return {std::move(out), std::move(global)};
}

}  // namespace quenlor::terminal_dwa
