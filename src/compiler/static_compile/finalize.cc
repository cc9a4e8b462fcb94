// Finalization of the static compile. The id spaces meet here: the terminal
// families, the parser DWA and the possible matches each come with their
// own map of tokenizer states and tokens, and the constraint needs one. The
// possible-matches mode decides whether the driver or the parser stage built
// the parser DWA and where the joint artifact is compacted; every road ends
// with the parser DWA and the possible matches over one shared id map, whose
// token dimension becomes the constraint's internal tokens and whose state
// dimension becomes its TSIDs.
#include "compiler/static_compile/finalize.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/static_compile/adaptive_runtime_tokenizer.h"
#include "compiler/static_compile/parser_families.h"
#include "compiler/static_compile/parser_lane.h"
#include "compiler/static_compile/pm_mode.h"
#include "compiler/static_compile/terminal_dwa_dump.h"
#include "compiler/static_compile/terminal_stage.h"
#include "compiler/switches.h"
#include "quenlor/artifact/compaction.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/lexer/tokenizer/huge_wire.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"
#include "runtime/constraint/token_masks/token_mask_prebuild.h"
#include "runtime/parser_backend/prepared_parser.h"
#include "runtime/static_mask/packed/packed_non_dwa_weights.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::compiler {
namespace {

using Clock = CompileClock;
using possible_matches::PossibleMatchWeightMap;
using TerminalAutomata = std::vector<artifact::TerminalAutomaton>;
using FamiliesWithMatches = std::pair<TerminalAutomata, PossibleMatchWeightMap>;

// The handle back as the only owner; another holder means a job kept a
// product past the scope.
template <typename T>
std::shared_ptr<const T> take_unique(std::shared_ptr<const T> handle, const char* message) {
  if (!handle || handle.use_count() != 1) fail_internal_invariant(message);
  return handle;
}

// The joint artifact's families as the list they were reconciled from.
artifact::MappedArtifact<TerminalAutomata> families_of(const artifact::MappedArtifact<FamiliesWithMatches>& joint) {
  return {joint.artifact.first, joint.id_map};
}

artifact::CompactPlan joint_compaction_plan(const artifact::MappedArtifact<FamiliesWithMatches>& joint,
                                            const artifact::Settings& settings) {
  // The options of a full `compact_dimensions`.
  return artifact::plan_compaction_for_weight_refs(artifact::weight_refs(joint.artifact), joint.id_map,
                                                   {true, true, false, false}, settings);
}

template <typename T>
void apply_plan(artifact::MappedArtifact<T>& mapped, const artifact::CompactPlan& plan,
                const artifact::Settings& settings) {
  artifact::apply_compaction_plan_to_weight_refs(artifact::weight_refs_mut(mapped.artifact), mapped.id_map, false,
                                                 plan, settings);
}

// Modes 0 to 4: the driver reconciles families and possible matches, then
// builds the parser DWA from the families in that common id space.
struct DriverBuilt {
  ParserDwaArtifact parser;
  artifact::MappedArtifact<PossibleMatchWeightMap> possible_matches;
};

DriverBuilt build_parser_dwa_in_driver(terminal_dwa::TerminalDwaFamilies families,
                                       artifact::MappedArtifact<PossibleMatchWeightMap> matches,
                                       const CompileDagResult& dag, const lexer::Tokenizer& tokenizer,
                                       const vocab::Vocab& vocab, std::uint8_t mode, CompilePhaseProfile& profile,
                                       bool profile_summary, bool parallel,
                                       const ParserDwaSettings& parser_settings,
                                       const artifact::Settings& artifact_settings) {
  const auto reconcile_start = Clock::now();
  const std::uint32_t presence = terminal_family_presence_mask(families);
  artifact::MappedArtifact<TerminalAutomata> reconciled = artifact::reconcile_vec(
      [&] {
        std::vector<artifact::MappedArtifact<artifact::TerminalAutomaton>> list;
        for (auto& mapped : std::move(families).into_vec()) list.push_back(std::move(mapped));
        return list;
      }(),
      artifact_settings);
  artifact::MappedArtifact<FamiliesWithMatches> joint =
      artifact::join_pair(std::move(reconciled), std::move(matches), artifact_settings);
  profile.shared_id_reconcile_ms += ms_since(reconcile_start);

  const glr::GLRTable& table = *dag.templates.table;
  const glr::AnalyzedGrammar& analysis = *dag.analysis.analysis;
  const auto build = [&](const terminal_dwa::TerminalDwaFamilies& restored) {
    return build_and_merge_parser_dwa_families(restored, table, analysis, dag.templates.templates, tokenizer, vocab,
                                               nullptr, profile_summary, parallel, parser_settings, artifact_settings);
  };

  std::optional<ParserDwaArtifact> parser;
  double parser_ms = 0;
  if (mode == 1 || mode == 2 || mode == 4) {
    const auto plan_start = Clock::now();
    const artifact::CompactPlan plan = joint_compaction_plan(joint, artifact_settings);
    profile.compact_ms += ms_since(plan_start);
    if (mode == 1) {
      const auto parser_start = Clock::now();
      parser = build(restore_terminal_dwa_families(families_of(joint), presence));
      parser_ms = ms_since(parser_start);
      const auto apply_start = Clock::now();
      apply_plan(joint, plan, artifact_settings);
      apply_plan(*parser, plan, artifact_settings);
      profile.compact_ms += ms_since(apply_start);
    } else {
      const auto apply_start = Clock::now();
      apply_plan(joint, plan, artifact_settings);
      profile.compact_ms += ms_since(apply_start);
      const auto parser_start = Clock::now();
      parser = build(restore_terminal_dwa_families(families_of(joint), presence));
      parser_ms = ms_since(parser_start);
    }
  } else {
    const auto parser_start = Clock::now();
    parser = build(restore_terminal_dwa_families(families_of(joint), presence));
    parser_ms = ms_since(parser_start);
  }
  profile.parser_dwa_ms = parser_ms;
  return {std::move(*parser), {std::move(joint.artifact.second), std::move(joint.id_map)}};
}

// The finalization's working state: the graph's outputs it consumes, the
// products it takes back, and the record it fills, in the order of the
// steps below. Each step reads what the ones before it left.
struct Finalizer {
  DagOutputs& outputs;
  const DagInputs& inputs;
  CompilePhaseProfile& profile;
  const grammar::GrammarDef& grammar = *inputs.grammar;
  const vocab::Vocab& vocab = *inputs.vocab;
  const std::uint8_t mode = inputs.possible_matches_mode;
  CompileDagResult& dag = outputs.result;
  PossibleMatchesDagResult& pm = outputs.possible_matches;
  artifact::MappedArtifact<PossibleMatchWeightMap>& matches = pm.computation.possible_matches;
  const bool summary = inputs.settings->static_compile.profile_summary;
  const artifact::Settings& artifact_settings = inputs.settings->static_compile.artifact;

  std::shared_ptr<const lexer::Tokenizer> tokenizer;
  std::shared_ptr<const glr::AnalyzedGrammar> analysis;
  std::shared_ptr<const glr::GLRTable> table;
  // The runtime tokenizer, when the lane built one apart, is the final one.
  std::shared_ptr<lexer::Tokenizer> runtime_tokenizer;
  const lexer::Tokenizer* final_tokenizer = nullptr;

  dwa_merge::TerminalDwaPhaseProfile family_profile;
  bool stage_built_parser = false;
  ParserDwaArtifact parser;

  std::optional<std::pair<artifact::InternalIdMap, runtime::TokenMaskCachePrebuild>> prebuild;
  artifact::InternalIdMap final_map;
  std::pair<weighted_automata::DWA, ParserTopAccept> parser_body;
  PossibleMatchWeightMap match_weights;

  std::optional<artifact::ManyToOneIdMap> lifted;
  const artifact::ManyToOneIdMap* final_states = nullptr;
  std::uint32_t final_tokenizer_states = 0;
  std::shared_ptr<const std::vector<lexer::Expr>> terminal_exprs;
  std::optional<static_compile::AdaptiveRuntimeTokenizer> adaptive;
  const artifact::ManyToOneIdMap* runtime_states = nullptr;

  std::shared_ptr<weighted_automata::DWA> dwa;
  std::uint32_t compile_states = 0;
  std::vector<std::optional<finite_automata::DFA>> terminal_dfas;
  runtime::Constraint c;

  // A single-terminal language computed its possible matches deferred; the
  // L1 family completes them, else they are computed in full now.
  void complete_possible_matches() {
    if (!inputs.single_terminal) return;
    if (auto completed = possible_matches::complete_single_use_terminal_possible_matches_from_l1(
            dag.terminal.families, std::move(pm.computation))) {
      pm.computation = std::move(*completed);
    } else {
      pm.start_ms = ms_since(inputs.compile_start);
      pm.computation = possible_matches::compute_constraint_possible_matches_for_vocab_impl(
          *dag.terminal.tokenizer.tokenizer, vocab, false, std::nullopt, inputs.settings->possible_matches);
      pm.end_ms = ms_since(inputs.compile_start);
    }
  }

  void take_shared_products() {
    tokenizer = take_unique(std::move(dag.terminal.tokenizer.tokenizer), "tokenizer references outlived compile DAG");
    analysis = take_unique(std::move(dag.analysis.analysis), "analyzed grammar references outlived compile DAG");
    table = take_unique(std::move(dag.templates.table), "GLR table references outlived compile DAG");
    dag.analysis.analysis = analysis;
    dag.templates.table = table;

    runtime_tokenizer = std::move(outputs.runtime_tokenizer.tokenizer);
    final_tokenizer = runtime_tokenizer ? runtime_tokenizer.get() : tokenizer.get();
    profile.tokenizer_final_states = final_tokenizer->num_states();
    profile.tokenizer_final_transitions = final_tokenizer->transition_count();
  }

  void measure_families_and_matches() {
    if (inputs.settings->static_compile.compact_possible_matches_before_reconcile) {
      const auto start = Clock::now();
      (void)artifact::compact_dimensions_fast(matches, summary, artifact_settings);
      profile.compact_ms += ms_since(start);
    }
    profile.tokenizer_raw_states = tokenizer->num_states();
    const auto family_sizes = [](const std::optional<terminal_dwa::MappedTerminalAutomaton>& family,
                                 std::uint64_t& tsids, std::uint64_t& tokens) {
      if (!family) return;
      tsids = family->id_map.num_tsids();
      tokens = family->id_map.num_internal_tokens();
    };
    family_sizes(dag.terminal.families.l1, profile.l1_family_tsids, profile.l1_family_internal_tokens);
    family_sizes(dag.terminal.families.l2p, profile.l2p_family_tsids, profile.l2p_family_internal_tokens);
    if (summary) {
      profile.terminal_dwa_interned_ranges_before_pm_reconcile =
          terminal_family_interned_range_count(dag.terminal.families);
      profile.possible_matches_interned_ranges_before_pm_reconcile =
          interned_range_count_for_artifact(matches.artifact);
      profile.terminal_pm_joint_interned_ranges_before_reconcile =
          terminal_family_joint_interned_range_count(dag.terminal.families, matches.artifact);
    }
  }

  // The parser DWA: the parser stage's (modes 5 and 6), else built here.
  void obtain_parser_dwa() {
    family_profile = dag.terminal.families.profile;
    stage_built_parser = dag.parser_dwa.has_value();
    if (stage_built_parser) {
      parser = std::move(*dag.parser_dwa);
      profile.parser_dwa_ms = dag.parser_dwa_ms;
      return;
    }
    if (mode > 4) fail_internal_invariant("terminal reconciliation mode retains templates");
    if (summary) {
      profile.terminal_pm_joint_interned_ranges =
          terminal_family_joint_interned_range_count(dag.terminal.families, matches.artifact);
    }
    DriverBuilt built = build_parser_dwa_in_driver(std::move(dag.terminal.families), std::move(matches), dag,
                                                   *tokenizer, vocab, mode, profile, summary, !inputs.inline_jobs,
                                                   inputs.settings->parser_dwa, artifact_settings);
    parser = std::move(built.parser);
    matches = std::move(built.possible_matches);
  }

  void report_dag_timeline() {
    if (stage_built_parser && (summary || inputs.settings->static_compile.profile_top)) {
      const double overlap = std::max(0.0, std::min(pm.end_ms, dag.parser_dwa_finished_ms) -
                                               std::max(pm.start_ms, dag.parser_dwa_started_ms));
      diag::line(
          "[quenlor/profile][compile_dag] tokenizer_ready_ms=%.3f analysis_ready_ms=%.3f glr_ready_ms=%.3f "
          "flat_global_started_ms=%.3f flat_global_finished_ms=%.3f classify_started_ms=%.3f "
          "classify_finished_ms=%.3f templates_started_ms=%.3f templates_finished_ms=%.3f "
          "terminal_dwa_started_ms=%.3f terminal_dwa_finished_ms=%.3f possible_matches_started_ms=%.3f "
          "possible_matches_finished_ms=%.3f parser_dwa_started_ms=%.3f parser_dwa_finished_ms=%.3f "
          "possible_matches_parser_overlap_ms=%.3f parser_waited_for_possible_matches=false "
          "terminal_coloring_enabled=%s",
          dag.terminal.tokenizer.ready_ms, dag.analysis.since_graph_start_ms, dag.templates.glr_since_compile_start_ms,
          outputs.carried.flat_global_started_ms, outputs.carried.flat_global_finished_ms,
          outputs.carried.classify_started_ms, outputs.carried.classify_finished_ms,
          dag.templates.templates_started_ms, dag.templates.templates_finished_ms, dag.terminal.wait_ms,
          dag.terminal.end_ms, pm.start_ms, pm.end_ms, dag.parser_dwa_started_ms, dag.parser_dwa_finished_ms, overlap,
          inputs.coloring ? "true" : "false");
    }
    if (summary && stage_built_parser) {
      profile.terminal_pm_joint_interned_ranges =
          terminal_family_joint_interned_range_count(dag.terminal.families, matches.artifact);
    }
  }

  // Parser DWA and possible matches in one id space. When the mode keeps
  // the parser stage's common map (of the families and the possible
  // matches), that map is final whether or not the stage's prebuild had its
  // inputs in time: it is rebuilt here when absent, so the artifact does not
  // depend on which lane finished first. Other modes join anew.
  void join_id_space() {
    prebuild = std::move(dag.token_cache_prebuild);
    const auto reconcile_start = Clock::now();
    const bool keeps_common_map = stage_built_parser && mode != 3 && mode != 4 && mode != 6;
    // The prebuild's map is read in place and then moved out as the final
    // map, so the prebuild serves that id space by construction.
    const bool common_from_prebuild = keeps_common_map && prebuild.has_value();
    std::optional<artifact::InternalIdMap> common_map;
    if (keeps_common_map && !common_from_prebuild) {
      std::optional<artifact::InternalIdMap> merged;
      const artifact::InternalIdMap& family_map =
          common_terminal_family_id_map(dag.terminal.families, merged, artifact_settings);
      common_map = artifact::common_internal_id_map({&family_map, &matches.id_map}, artifact_settings);
      common_map->materialize_deferred_vocab_singletons();
    }
    const artifact::InternalIdMap* common =
        common_from_prebuild ? &prebuild->first : common_map ? &*common_map : nullptr;
    if (common == nullptr) {
      auto joint = artifact::join_pair(std::move(parser), std::move(matches), artifact_settings);
      profile.shared_id_reconcile_ms += ms_since(reconcile_start);
      if (mode == 3 || mode == 4 || mode == 6) {
        const auto start = Clock::now();
        (void)artifact::compact_dimensions(joint, artifact_settings);
        profile.compact_ms += ms_since(start);
      }
      final_map = std::move(joint.id_map);
      parser_body = std::move(joint.artifact.first);
      match_weights = std::move(joint.artifact.second);
    } else {
      parser_body = artifact::remap_artifact_into_existing_common(std::move(parser), *common, artifact_settings);
      match_weights = artifact::remap_artifact_into_existing_common(std::move(matches), *common, artifact_settings);
      final_map = common_from_prebuild ? std::move(prebuild->first) : std::move(*common_map);
      profile.shared_id_reconcile_ms += ms_since(reconcile_start);
    }
    // The caches prebuilt beside the parser stage serve only the id space
    // they were built for (the final map when it was moved out of them).
    if (!common_from_prebuild && prebuild && !artifact::same_id_space(final_map, prebuild->first)) prebuild.reset();
  }

  void map_tokenizer_states() {
    const auto state_map_start = Clock::now();
    final_map.materialize_deferred_vocab_singletons();
    // The adaptive tokenizer, when switched on and admitted, replaces the
    // runtime tokenizer and its state map.
    // On the synthesized road the classes are over the compile tokenizer's
    // states; the certified map takes them to the full states the
    // constraint runs.
    if (const auto& state_map = outputs.runtime_tokenizer.state_map) {
      lifted = state_map->lift_internal_tsid_map(final_map.tokenizer_states);
      if (!lifted || lifted->original_to_internal.size() != final_tokenizer->num_states()) {
        fail_internal_invariant("certified full lexer state map must lift the final synthesized TSID map");
      }
    }
    final_states = lifted ? &*lifted : &final_map.tokenizer_states;
    final_tokenizer_states = final_tokenizer->num_states();
    // A synthesized expression lexes alike only within the vocabulary's
    // reach: the ignored terminal's expression as written is the full
    // tokenizer's. Taken before the adaptive tokenizer may replace it.
    terminal_exprs = outputs.runtime_tokenizer.state_map ? final_tokenizer->exprs() : tokenizer->exprs();
    adaptive = static_compile::adaptive_runtime_tokenizer(*final_tokenizer, *final_states,
                                                          summary || inputs.settings->tokenizer.profile_timing, true);
    if (adaptive) runtime_tokenizer = adaptive->tokenizer;
    runtime_states = adaptive ? &adaptive->state_map : final_states;
    profile.constraint_tsids = final_map.num_tsids();
    profile.constraint_internal_tokens = final_map.num_internal_tokens();
    const double state_map_ms = ms_since(state_map_start);
    if (summary) {
      diag::line("[quenlor/profile][runtime_tokenizer_join] finish_ms=%.3f state_map_lift_ms=%.3f runtime_states=%u "
                 "synthesized_states=%u",
                 outputs.runtime_tokenizer.finish_ms, state_map_ms,
                 (runtime_tokenizer ? *runtime_tokenizer : *tokenizer).num_states(), tokenizer->num_states());
      artifact::WeightList refs;
      artifact::append_weight_refs(parser_body.first, refs);
      append_weight_refs(parser_body.second, refs);
      profile.parser_dwa_interned_ranges = count_interned_ranges(refs);
      profile.possible_matches_interned_ranges = interned_range_count_for_artifact(match_weights);
      profile.parser_pm_joint_interned_ranges = joint_interned_range_count_for_artifacts(parser_body, match_weights);
    }
  }

  void start_record() {
    c.runtime_backend = runtime::ConstraintRuntimeBackend::Static;
    if (analysis->direct_regular_automaton) c.direct_regular_automaton = *analysis->direct_regular_automaton;
    c.terminal_display_names = analysis->terminal_names;
    c.ignore_terminal = grammar.ignore_terminal;
    c.special_token_terminals = sorted_special_token_terminals(grammar);
    if (grammar.ignore_terminal && terminal_exprs && *grammar.ignore_terminal < terminal_exprs->size()) {
      c.ignore_expr = (*terminal_exprs)[*grammar.ignore_terminal];
    }

    // The compile's flat table serves as the run-time transitions when the
    // compile tokenizer runs and the table covers exactly its states.
    const terminal_dwa::SharedFlatTable& flat = outputs.carried.flat;
    if (!runtime_tokenizer && flat && flat->size() == std::size_t{256} * tokenizer->num_states() &&
        inputs.settings->static_compile.reuse_compile_flat_transitions) {
      c.tokenizer_fast_transitions.form = runtime::FastTokenizerTransitions::Flat{
          runtime::Table<std::uint32_t>::borrowed(std::span<const std::uint32_t>(*flat), flat)};
    }

    // Template DFAs the parser stage kept, one slot per terminal; nothing
    // reads the stage's own map after this, so they move.
    const std::uint32_t terminal_count = static_cast<std::uint32_t>(grammar.terminals.size());
    terminal_dfas.resize(terminal_count);
    for (auto& [terminal, dfa] : dag.templates.templates.dfas) {
      if (terminal < terminal_count) terminal_dfas[terminal] = std::move(dfa);
    }
    dag.templates.templates.dfas.clear();

    if (!inputs.settings->static_compile.composition_grammar_summary_disabled) {
      c.composition.composition_grammar_summary = composition_grammar_summary_from_analysis(*analysis);
    }
  }

  // The masks read the compile tokenizer's coordinates: each of its states
  // is its own exclusion coordinate, and a runtime state reaches them
  // through the residual or repeat projections.
  void settle_tokenizers() {
    compile_states = tokenizer->num_states();
    std::vector<lexer::VirtualResidualMaskProjection>& projections =
        outputs.runtime_tokenizer.virtual_residual_projections;
    std::optional<lexer::VirtualRepeatMaskProjections>& repeat_projections =
        outputs.runtime_tokenizer.virtual_repeat_projections;
    if (!projections.empty() || repeat_projections) {
      if (!runtime_tokenizer) {
        fail_internal_invariant("static virtual residual projection requires an exact runtime tokenizer");
      }
      // Unique here: every job's handle has gone.
      auto compile = std::const_pointer_cast<lexer::Tokenizer>(std::move(tokenizer));
      if (repeat_projections) {
        pm.computation.dynamic_vocab.set_virtual_repeats_mask_projection(std::move(*compile),
                                                                         std::move(*repeat_projections));
      } else {
        pm.computation.dynamic_vocab.set_virtual_residuals_mask_projection(std::move(*compile),
                                                                           std::move(projections));
      }
    }
    std::shared_ptr<lexer::Tokenizer> owned = runtime_tokenizer
                                                  ? std::move(runtime_tokenizer)
                                                  : std::const_pointer_cast<lexer::Tokenizer>(std::move(tokenizer));
    if (!lexer::compact_large_runtime(*owned)) (void)lexer::compact_large_fast_runtime(*owned);
    tokenizer = std::move(owned);
  }

  // Prepared beside the parser stage, as every static compile's parser is
  // saved or checked for its save.
  void take_template_parser() {
    std::optional<runtime::parser_backend::PreparedTemplateParser>& prepared = dag.templates.template_parser;
    if (!prepared) fail_internal_invariant("a static compile's template parser is prepared before its parser DWA");
    c.template_dfas_by_terminal = std::move(prepared->template_dfas_by_terminal);
    c.fast_template_dfas_by_terminal = std::move(prepared->fast_template_dfas_by_terminal);
    c.template_link_grammar = std::move(prepared->link_grammar);
    c.template_parser = std::move(prepared->parser);
    prepared.reset();

    // Kept for a later recompilation: the templates when the driver held them
    // (the parser stage spends them itself in modes 5 and 6), and the
    // characterizations.
    if (mode <= 4) {
      c.composition.composition_parser_templates_by_terminal =
          std::make_shared<const std::vector<std::optional<finite_automata::DFA>>>(std::move(terminal_dfas));
    }
    if (!dag.templates.characterizations.empty()) {
      c.composition.composition_parser_characterizations_by_terminal =
          std::make_shared<const parser_dwa::templates::KeptCharacterizations>(dag.templates.characterizations);
    }
    // The static constraint keeps no LR table.
    table.reset();
    dag.templates.table.reset();
  }

  void fill_runtime_fields() {
    c.tokenizer = tokenizer;
    c.dynamic_tables.dynamic_mask_vocab = std::move(pm.computation.dynamic_vocab);
    c.composition.late_bind_vocab.get_or_init([&] { return vocab; });
    c.empty_byte_token_ids = runtime::vocab_empty_byte_token_ids(vocab);
    c.token_bytes = vocab.shared_entries();
    c.static_tables.possible_matches_complete = pm.computation.has_possible_matches;
    c.static_tables.state_to_internal_tsid = runtime_states->original_to_internal;
    c.static_tables.state_internal_tsid_offsets = {0xFFFFFFFFu};
    if (adaptive) {
      c.static_tables.state_internal_tsid_offsets.clear();
      c.static_tables.runtime_source_state_offset = adaptive->source_state_offset;
      c.static_tables.runtime_product_source_offsets = std::move(adaptive->product_source_offsets);
      c.static_tables.runtime_product_source_states = std::move(adaptive->product_source_states);
      c.static_tables.runtime_product_exact_source_states = std::move(adaptive->product_exact_source_states);
    }
    c.static_tables.original_token_to_internal = final_map.vocab_tokens.original_to_internal;
    c.static_tables.internal_token_to_tokens = final_map.vocab_tokens.internal_to_originals_vecs();
  }

  // Without a recursive static observation each tokenizer state is its own
  // exclusion coordinate: of the compile tokenizer when projections lead
  // the runtime states there, else of the tokenizer that runs (before the
  // adaptive one), whose states the TSID classes list.
  std::vector<std::uint32_t> static_exclusion_states(bool projected) const {
    std::vector<std::uint32_t> source(projected ? compile_states : final_tokenizer_states);
    std::iota(source.begin(), source.end(), 0u);
    if (!adaptive) return source;
    // Fallback state P + j is source state j again; product state i is its
    // exact source state (the step admits no other).
    std::vector<std::uint32_t> shifted;
    shifted.reserve(std::size_t{adaptive->source_state_offset} + source.size());
    for (const std::uint32_t exact : c.static_tables.runtime_product_exact_source_states) {
      shifted.push_back(exact < source.size() ? source[exact] : 0xFFFFFFFFu);
    }
    shifted.insert(shifted.end(), source.begin(), source.end());
    return shifted;
  }

  void build_static_mask_tables() {
    auto tables = std::make_shared<runtime::static_mask::StaticMaskTables>();
    tables->parser_top_accept = to_btree(parser_body.second.parser_top_accept);
    tables->parser_top_accept_parts = to_btree(parser_body.second.parser_top_accept_parts);
    for (const auto& [terminal, w] : parser_body.second.direct_regular_l1_complete_by_terminal) {
      tables->direct_regular_l1_complete_by_terminal.emplace(static_cast<std::uint32_t>(terminal), w);
    }
    tables->possible_matches = to_btree(match_weights);
    tables->possible_match_weights = tables->possible_matches;
    tables->possible_matches_complete = c.static_tables.possible_matches_complete;
    tables->internal_tsid_to_states =
        adaptive ? std::move(adaptive->internal_tsid_to_states) : runtime_states->internal_to_originals_vecs();
    tables->residual_projections = c.dynamic_tables.dynamic_mask_vocab.virtual_residual_projections();
    tables->repeat_projections = c.dynamic_tables.dynamic_mask_vocab.virtual_repeat_projections();
    tables->static_exclusion_state =
        static_exclusion_states(tables->residual_projections || tables->repeat_projections);
    if (dwa->states.size() >= kPackedParserDwaMinStates) {
      const auto start = Clock::now();
      auto packed = weighted_automata::PackedRuntimeDwa::from_dwa(*dwa);
      if (!packed) fail_internal_invariant("direct packed-runtime DWA construction should succeed");
      tables->packed_parser_dwa = std::make_shared<const weighted_automata::PackedRuntimeDwa>(std::move(*packed));
      if (inputs.settings->static_compile.profile_dwa_serialization) {
        diag::line("[quenlor/profile][packed_runtime_dwa_build] states=%zu ms=%.3f", dwa->states.size(),
                   ms_since(start));
      }
    }
    tables->parser_dwa = std::move(dwa);
    c.static_tables.static_mask_tables = std::move(tables);
  }

  void install_caches() {
    if (prebuild && prebuild->second.matches_constraint(c)) std::move(prebuild->second).install(c);
    prebuild.reset();

    c.rebuild_runtime_caches_impl();
    // Large non-DWA weights are read through a pool from here on.
    (void)runtime::static_mask::compact_large_non_dwa_weight_runtime(c);
  }

  // The profile fields derived from the graph's own times and counts.
  void fill_profile_from_graph() {
    const possible_matches::ConstraintPossibleMatchesComputation& computed = pm.computation;
    profile.possible_matches_vocab_equiv_ms = computed.vocab_equiv_ms;
    profile.possible_matches_collect_ms = computed.collect_ms;
    profile.possible_matches_materialize_ms = computed.materialize_ms;
    profile.possible_matches_pipeline_ms = computed.vocab_equiv_ms + computed.collect_ms + computed.materialize_ms +
                                           profile.shared_id_reconcile_ms;
    profile.tokenizer_build_ms = dag.terminal.tokenizer.lane_ms;
    const TokenizerDagLane& lane = dag.terminal.tokenizer;
    profile.synthetic_candidate_terminals = lane.changed_terminals;
    profile.synthetic_certified = lane.certified;
    profile.synthetic_token_quotient_certified = lane.token_quotient;
    profile.synthetic_observation_states = lane.observation_states;
    profile.synthetic_compile_states = lane.states;
    profile.synthetic_compile_transitions = lane.transitions;
    profile.synthetic_certification_ms = lane.certification_ms;
    profile.analyze_grammar_ms = dag.analysis.analysis_ms;
    profile.glr_table_ms = dag.templates.glr_table_ms;
    profile.terminal_coloring_ms = outputs.carried.coloring_ms;
    profile.disallowed_follows_ms = dag.analysis.follow_sets_ms;
    profile.templates_ms = dag.templates.templates_ms;
    profile.classify_ms = outputs.carried.classify_ms;
    const dwa_merge::TerminalDwaPhaseProfile& families = family_profile;
    profile.id_map_ms = families.id_map_ms + families.partition_ms;
    profile.terminal_dwa_ms = families.terminal_dwa_ms + families.minimize_ms;
    profile.split_terminal_dwa_total_ms = dag.terminal.build_ms;
    profile.global_merge_ms = families.merge_ms;
    profile.compact_ms += families.compact_ms;
    profile.terminal_run_collapse_ms = dag.run_collapse_ms;
    profile.analysis_wall_ms = std::max({dag.terminal.tokenizer.ready_ms, dag.analysis.since_graph_start_ms,
                                         dag.templates.glr_since_compile_start_ms});
  }
};

}  // namespace

runtime::Constraint finalize_static_compile(DagOutputs outputs, const DagInputs& inputs,
                                            CompilePhaseProfile& profile) {
  Finalizer f{outputs, inputs, profile};
  maybe_dump_terminal_dwa_experiment(f.dag.terminal.families, f.dag.analysis.analysis->terminal_names);
  f.complete_possible_matches();
  f.take_shared_products();
  f.measure_families_and_matches();
  f.obtain_parser_dwa();
  f.report_dag_timeline();
  f.join_id_space();
  f.map_tokenizer_states();

  f.dwa = std::make_shared<weighted_automata::DWA>(std::move(f.parser_body.first).share_exact_transition_rows_owned());
  const auto finalize_start = Clock::now();
  f.start_record();
  f.settle_tokenizers();
  f.take_template_parser();
  f.fill_runtime_fields();
  f.build_static_mask_tables();
  f.install_caches();
  profile.finalize_ms = ms_since(finalize_start);
  f.fill_profile_from_graph();
  return std::move(f.c);
}

}  // namespace quenlor::compiler
