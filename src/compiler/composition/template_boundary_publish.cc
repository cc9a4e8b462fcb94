#include "compiler/composition/template_boundary_publish.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "runtime/stack_support/coarse.h"
#include "compiler/boundary/candidates/template_program.h"
#include "compiler/switches.h"
#include "compiler/composition/template_boundary_install.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/composition/composition_validation.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "compiler/template_automata/boundary_programs.h"

namespace quenlor::compiler::template_boundary {
namespace {

using boundary_transfer::template_program::ClassedCompileInput;
using boundary_transfer::template_program::ClassedSwitches;
using boundary_transfer::template_program::CompiledClassedProgram;
using boundary_transfer::template_program::PreparedClassedPrograms;
using constraint_compose::PublishedStaticBoundaryShard;
using parser_dwa::finite_programs::FiniteParserReadSupport;

// The read support the link grammar's stack effects certify, when they are
// stored, match the parser's stack coordinate and certify from [0]; a
// failing certificate only means no support.
std::optional<FiniteParserReadSupport> certified_read_support(const runtime::Constraint& constraint,
                                                              std::uint32_t state_count) {
  const auto& grammar = constraint.template_link_grammar;
  if (grammar == nullptr || grammar->flat == nullptr) return std::nullopt;
  const auto& effects = grammar->flat->stack_effects;
  if (effects == nullptr || effects->states != state_count) return std::nullopt;
  if (!effects->validate()) return std::nullopt;
  const std::uint32_t initial[] = {0};
  const Expected<boundary_stack_support::Certificate, std::string> certificate =
      boundary_stack_support::certify(initial, effects->effects, state_count);
  if (!certificate) return std::nullopt;
  return certificate->native_context();
}

}  // namespace

Result<ProgramSelection> select_boundary_programs(std::span<const boundary_walk::BuiltBoundaryShardWalk> walks,
                                                  std::uint32_t control_start, std::uint32_t program_count) {
  ProgramSelection selection;
  for (std::uint32_t id = control_start; id < program_count; ++id) selection.programs.insert(id);
  for (const boundary_walk::BuiltBoundaryShardWalk& walk : walks) {
    const weighted_automata::DWA& dwa = walk.output.dwa;
    for (const weighted_automata::DWAState& state : dwa.states) {
      weighted_automata::DwaTransitionEntries entries = state.transitions.entries();
      while (std::optional<weighted_automata::DwaEntry> entry = entries.next()) {
        if (entry->weight->is_empty()) continue;
        if (entry->label < 0) return Unexpected(Error::compilation("negative lexical terminal"));
        const auto label = static_cast<std::uint32_t>(entry->label);
        if (label >= control_start) {
          return Unexpected(Error::compilation("lexical boundary terminal lies outside the ordinary inventory"));
        }
        QUENLOR_INVARIANT(entry->target < dwa.states.size(), "boundary shard walk transition leaves its walk");
        const std::optional<weight::Weight>& final_weight = dwa.states[entry->target].final_weight;
        if (final_weight && entry->weight->is_subset(*final_weight)) {
          selection.admitted.insert(label);
        } else {
          selection.programs.insert(label);
        }
      }
    }
  }
  return selection;
}

TsidCoordinate composed_tsid_coordinate(const runtime::Constraint& constraint,
                                        const runtime::RecursiveParserLayout& layout,
                                        std::span<const std::vector<std::uint32_t>> leaf_tsids,
                                        std::uint32_t start_tsid, std::size_t tsid_count) {
  const std::uint32_t states = constraint.tokenizer->num_states();
  std::vector<std::uint32_t> tsid(states, start_tsid);
  QUENLOR_INVARIANT(leaf_tsids.size() == layout.leaves.size(), "static template leaf tables disagree with the layout");
  const std::size_t leaves = layout.leaves.size();
  for (std::size_t i = 0; i < leaves; ++i) {
    const runtime::Constraint* at = &constraint;
    std::uint64_t base = 0;
    for (std::uint32_t index : layout.leaves[i].component_path) {
      QUENLOR_INVARIANT(at->composition.static_dynamic_overlay && index < at->composition.static_dynamic_overlay->segmented_parser_components.size(),
                        "static template leaf path is invalid");
      const runtime::SegmentedParserComponent& component = at->composition.static_dynamic_overlay->segmented_parser_components[index];
      base += 1 + std::uint64_t{component.tokenizer_state_offset};
      at = component.constraint.get();
    }
    QUENLOR_INVARIANT(base + leaf_tsids[i].size() <= states, "leaf tokenizer states lie outside the composed tokenizer");
    std::copy(leaf_tsids[i].begin(), leaf_tsids[i].end(), tsid.begin() + static_cast<std::ptrdiff_t>(base));
  }
  TsidCoordinate out;
  // The scoped image: leaf i's state q is scoped state
  // leaf_tokenizer_state_offsets[i] + q.
  out.scoped_tsid_lists.assign(layout.total_tokenizer_states, {artifact::kUnmapped});
  for (std::size_t i = 0; i < leaves; ++i) {
    const std::uint64_t first = layout.leaf_tokenizer_state_offsets[i];
    QUENLOR_INVARIANT(first + leaf_tsids[i].size() <= layout.total_tokenizer_states,
                      "leaf tokenizer states lie outside the scoped coordinate");
    for (std::size_t q = 0; q < leaf_tsids[i].size(); ++q) out.scoped_tsid_lists[first + q] = {leaf_tsids[i][q]};
  }
  out.tsid_lists.reserve(states);
  for (std::uint32_t s = 0; s < states; ++s) {
    out.tsid_lists.push_back({tsid[s]});
    if (tsid[s] == artifact::kUnmapped) continue;
    if (tsid[s] >= out.tsid_to_states.size()) out.tsid_to_states.resize(std::size_t{tsid[s]} + 1);
    out.tsid_to_states[tsid[s]].push_back(s);
  }
  if (out.tsid_to_states.size() < tsid_count) out.tsid_to_states.resize(tsid_count);
  return out;
}

std::optional<Error> install_boundary_shards(runtime::StaticDynamicOverlayMetadata& overlay,
                                     std::vector<PublishedStaticBoundaryShard> shards,
                                     std::vector<std::vector<std::uint32_t>> tsid_lists) {
  for (runtime::SegmentedParserComponent& component : overlay.segmented_parser_components) component.boundary.reset();
  std::vector<runtime::SegmentedBoundaryShard> installed;
  installed.reserve(shards.size());
  for (PublishedStaticBoundaryShard& published : shards) {
    QUENLOR_INVARIANT(published.start_component < overlay.segmented_parser_components.size(),
                      "published boundary shard names a component the composition lacks");
    runtime::SegmentedBoundaryShard shard;
    shard.backend = runtime::BoundaryBackendStaticParser{std::move(published.parser)};
    shard.start_component = published.start_component;
    shard.accepts_empty_stack = published.start_component == 0;
    shard.candidate_tokens = std::move(published.candidate_tokens);
    overlay.segmented_parser_components[shard.start_component].boundary = shard;
    installed.push_back(std::move(shard));
  }
  overlay.segmented_boundary_shards = std::move(installed);
  overlay.recursive_tokenizer_internal_tsids = {};
  return publish_tsid_coordinate(overlay, std::move(tsid_lists));
}

std::optional<Error> publish_tsid_coordinate(runtime::StaticDynamicOverlayMetadata& overlay,
                                     std::vector<std::vector<std::uint32_t>> tsid_lists) {
  bool filled = false;
  (void)overlay.recursive_tokenizer_internal_tsids.get_or_init([&] {
    filled = true;
    return std::make_shared<const std::vector<std::vector<std::uint32_t>>>(std::move(tsid_lists));
  });
  if (!filled) return Error::compilation("static template TSID coordinate initialized twice");
  return std::nullopt;
}

Result<PublishedStaticBoundaryShard> publish_shard(boundary_walk::BuiltBoundaryShardWalk walk,
                                                   CompiledClassedProgram compiled,
                                                   std::span<const std::uint32_t> union_offsets,
                                                   std::span<const std::uint32_t> leaf_state_counts, bool profile) {
  Expected<constraint_compose::PublishedShard, std::string> published = constraint_compose::publish_signed_shard(
      std::move(walk), std::move(compiled), union_offsets, leaf_state_counts, profile);
  if (!published) return Unexpected(Error::compilation(std::move(published.error())));
  return std::move(published->first);
}

namespace {

// The templates and admissions every shard compiles from, with their read
// support and the classed form they share.
struct BoundaryPrograms {
  template_automata::ScopedBoundaryPrograms scoped;
  std::map<std::uint32_t, weighted_automata::NWA> admissions;
  std::optional<FiniteParserReadSupport> read_support;
  std::optional<PreparedClassedPrograms> classed;
  std::vector<std::int32_t> control_ids;
};

// Stages 25-28: which templates need a program and which terminals an
// admission only; the programs and the admissions over one POP class
// table; the finite stack read support of the certified stack effects; the
// classed form, once for every shard.
Result<BoundaryPrograms> prepare_programs(const PublicationInputs& inputs, const runtime::Constraint& constraint) {
  const runtime::TemplateParser& parser = *constraint.template_parser;
  const runtime::parser_backend::TemplateComposition& composition = *parser.composition;
  const std::vector<boundary_walk::BuiltBoundaryShardWalk>& walks = *inputs.walks;
  const auto program_count = static_cast<std::uint32_t>(composition.programs.size());

  Result<ProgramSelection> selection = select_boundary_programs(walks, composition.control_start, program_count);
  if (!selection) return Unexpected(std::move(selection.error()));
  if (inputs.profile) {
    diag::line("[quenlor/profile][static_template_boundary] phase=programs_selected selected=%zu total=%u "
               "elapsed_ms=%.3f",
               selection->programs.size(), program_count, ms_since(inputs.start));
  }

  auto programs = template_automata::prepare_scoped_boundary_programs(
      composition.views, parser.state_count, selection->programs);
  if (!programs) return Unexpected(std::move(programs.error()));
  auto admissions = template_automata::prepare_scoped_boundary_admissions(
      composition.views, selection->admitted, programs->pop_classes);
  if (!admissions) return Unexpected(std::move(admissions.error()));
  BoundaryPrograms out{std::move(*programs), std::move(*admissions), std::nullopt, std::nullopt, {}};

  if (inputs.link_grammar_usable) out.read_support = certified_read_support(constraint, parser.state_count);
  if (out.read_support && inputs.settings.profile_no_read_support) out.read_support.reset();
  if (inputs.profile) {
    diag::line("[quenlor/profile][static_template_boundary] phase=programs_ready templates=%zu admissions=%zu "
               "pop_classes=%zu predecessor=%s elapsed_ms=%.3f",
               out.scoped.programs.size(), out.admissions.size(), out.scoped.pop_classes.class_count(),
               out.read_support ? "true" : "false", ms_since(inputs.start));
  }

  if (!walks.empty()) {
    out.classed = boundary_transfer::template_program::prepare_classed_programs(
        out.scoped.programs, &out.admissions, out.scoped.pop_classes);
    if (!out.classed) {
      fail_internal_invariant(
          "shared template constructor refused its checked contract; redundant expanded-builder fallback is "
          "disabled");
    }
  }
  for (std::uint32_t id = composition.control_start; id < program_count; ++id) {
    out.control_ids.push_back(static_cast<std::int32_t>(id));
  }
  return out;
}

// Stage 29 for one walk: its compiled program, published as a shard.
Result<PublishedStaticBoundaryShard> compile_and_publish_shard(const PublicationInputs& inputs,
                                                               const BoundaryPrograms& programs,
                                                               const ClassedSwitches& switches,
                                                               boundary_walk::BuiltBoundaryShardWalk& walk) {
  const ClassedCompileInput input{programs.scoped.programs,
                                  &programs.admissions,
                                  programs.control_ids,
                                  walk.output.dwa,
                                  programs.scoped.pop_classes,
                                  programs.read_support ? &*programs.read_support : nullptr,
                                  programs.classed ? &*programs.classed : nullptr,
                                  &switches};
  CompiledClassedProgram compiled = boundary_transfer::template_program::compile_classed_with_admissions(
      input, inputs.control_depth ? &*inputs.control_depth : nullptr);
  if (inputs.observation) {
    // Observed, the shard's TSIDs are the composition's own: its walk
    // classes of union states become the union states themselves. Every
    // leaf state has one there, so the walk's own classes are checked
    // first, as publication checks them otherwise.
    if (std::optional<std::string> unmapped =
            constraint_compose::unmapped_leaf_state(walk, inputs.union_offsets, inputs.leaf_state_counts)) {
      return Unexpected(Error::compilation(std::move(*unmapped)));
    }
    artifact::InternalIdMap composed = walk.output.id_map;
    composed.tokenizer_states = *inputs.state_map;
    artifact::MappedArtifact<weighted_automata::DWA> moved = artifact::remap_into_existing_common(
        artifact::MappedArtifact<weighted_automata::DWA>{std::move(compiled.dwa), std::move(walk.output.id_map)},
        composed);
    compiled.dwa = std::move(moved.artifact);
    walk.output.id_map = std::move(moved.id_map);
  }
  Result<PublishedStaticBoundaryShard> shard =
      publish_shard(std::move(walk), std::move(compiled), inputs.union_offsets, inputs.leaf_state_counts,
                    inputs.settings.profile_boundary);
  if (!shard) return shard;
  if (inputs.observation) {
    shard->parser->uses_composed_tsid_coordinate = true;
    shard->parser->tokenizer_state_to_tsid.clear();
  }
  if (inputs.profile) {
    // The candidate count closes the line, so readers of its first fields
    // are unaffected.
    diag::line("[quenlor/profile][static_template_boundary] phase=shard_done component=%u elapsed_ms=%.3f "
               "candidates=%zu",
               shard->start_component, ms_since(inputs.start),
               shard->candidate_tokens ? shard->candidate_tokens->size() : std::size_t{0});
  }
  return shard;
}

// Stage 30: the composed tokenizer states' TSIDs: through the leaves'
// union states, or observed the keys of the leaves' own states, over the
// identity groups of every key.
Result<TsidCoordinate> composed_coordinate(const PublicationInputs& inputs, const runtime::Constraint& constraint) {
  const artifact::ManyToOneIdMap& state_map = *inputs.state_map;
  const auto tsid_of = [&](std::uint64_t u) {
    return u < state_map.original_to_internal.size() ? state_map.original_to_internal[u] : artifact::kUnmapped;
  };
  const std::size_t leaf_count = inputs.layout->leaves.size();
  QUENLOR_INVARIANT(inputs.union_offsets.size() == leaf_count && inputs.leaf_state_counts.size() == leaf_count &&
                        (!inputs.observation || inputs.leaves.size() == leaf_count),
                    "static template leaf tables disagree with the layout");
  std::vector<std::vector<std::uint32_t>> leaf_tsids(leaf_count);
  for (std::size_t i = 0; i < leaf_count; ++i) {
    if (!inputs.observation) {
      for (std::uint32_t q = 0; q < inputs.leaf_state_counts[i]; ++q) {
        leaf_tsids[i].push_back(tsid_of(std::uint64_t{inputs.union_offsets[i]} + q));
      }
      continue;
    }
    const runtime::Constraint& leaf = *inputs.leaves[i];
    for (std::uint32_t q = 0; q < leaf.tokenizer->num_states(); ++q) {
      const std::optional<std::uint32_t> key = inputs.observation->leaf_key(i, leaf, q);
      if (!key) return Unexpected(Error::compilation("physical lexer state has no finite observation"));
      leaf_tsids[i].push_back(*key);
    }
  }
  TsidCoordinate coordinate =
      composed_tsid_coordinate(constraint, *inputs.layout, leaf_tsids, tsid_of(0), state_map.num_classes());
  if (inputs.observation) coordinate.tsid_to_states = state_map.internal_to_originals_vecs();
  return coordinate;
}

// Stage 32: the composed constraint's coordinates and possible matches; a
// static constraint whose caches the rebuild makes anew.
void install_coordinates(const PublicationInputs& inputs, runtime::Constraint& constraint,
                         std::vector<std::uint32_t> state_to_tsid,
                         std::vector<std::vector<std::uint32_t>> tsid_to_states) {
  constraint.composition.static_dynamic_overlay->recursive_static_observation = inputs.observation;
  constraint.static_tables.state_to_internal_tsid = std::move(state_to_tsid);
  constraint.static_tables.state_internal_tsid_offsets = {artifact::kUnmapped};
  constraint.static_tables.state_internal_tsids.clear();
  constraint.static_tables.packed_original_token_to_internal.reset();
  constraint.static_tables.internal_token_to_tokens = inputs.token_map->internal_to_originals_vecs();
  constraint.static_tables.deferred_internal_token_to_tokens = {};
  constraint.static_tables.original_token_to_internal = inputs.token_map->original_to_internal;
  constraint.static_tables.possible_matches_complete = true;
  auto tables = std::make_shared<runtime::static_mask::StaticMaskTables>();
  for (auto& [terminal, weight] : *inputs.possible_matches) tables->possible_matches.emplace(terminal, weight);
  tables->possible_match_weights = tables->possible_matches;
  tables->possible_matches_complete = true;
  tables->internal_tsid_to_states = std::move(tsid_to_states);
  constraint.static_tables.static_mask_tables = std::move(tables);
  constraint.parser_runtime_caches_prebuilt = false;
  constraint.runtime_backend = runtime::ConstraintRuntimeBackend::Static;
  constraint.saved.serialized_artifact_cache.reset();
}

}  // namespace

std::optional<Error> publish_boundaries(PublicationInputs inputs, runtime::Constraint& constraint) {
  QUENLOR_INVARIANT(inputs.layout != nullptr && inputs.walks != nullptr && inputs.state_map != nullptr &&
                        inputs.token_map != nullptr && inputs.possible_matches != nullptr,
                    "boundary publication needs the installation's walks and coordinates");
  QUENLOR_INVARIANT(constraint.template_parser != nullptr && constraint.template_parser->composition != nullptr &&
                        constraint.composition.static_dynamic_overlay.has_value(),
                    "boundary publication needs a composed template parser and its overlay");
  Result<BoundaryPrograms> programs = prepare_programs(inputs, constraint);
  if (!programs) return std::move(programs.error());

  // 29. One compiled, published shard per walk.
  const ClassedSwitches& switches = inputs.settings.classed;
  std::vector<PublishedStaticBoundaryShard> shards;
  shards.reserve(inputs.walks->size());
  for (boundary_walk::BuiltBoundaryShardWalk& walk : *inputs.walks) {
    Result<PublishedStaticBoundaryShard> shard = compile_and_publish_shard(inputs, *programs, switches, walk);
    if (!shard) return std::move(shard.error());
    shards.push_back(std::move(*shard));
  }

  Result<TsidCoordinate> coordinate = composed_coordinate(inputs, constraint);
  if (!coordinate) return std::move(coordinate.error());
  std::vector<std::uint32_t> state_to_tsid;
  state_to_tsid.reserve(coordinate->tsid_lists.size());
  for (const std::vector<std::uint32_t>& list : coordinate->tsid_lists) state_to_tsid.push_back(list.front());

  // 31. The shards into the overlay.
  if (std::optional<Error> failed = install_boundary_shards(*constraint.composition.static_dynamic_overlay,
                                                            std::move(shards),
                                                            std::move(coordinate->scoped_tsid_lists))) {
    return failed;
  }
  install_coordinates(inputs, constraint, std::move(state_to_tsid), std::move(coordinate->tsid_to_states));

  // 33. Validated and rebuilt.
  if (std::optional<std::string> invalid = runtime::validate_template_composition_layout(constraint)) {
    return Error::compilation(std::move(*invalid));
  }
  constraint.rebuild_runtime_caches_impl(false);
  if (inputs.observation) {
    if (Expected<void, std::string> valid = inputs.observation->validate(constraint); !valid) {
      return Error::compilation(std::move(valid.error()));
    }
  }
  if (inputs.profile) {
    diag::line("[quenlor/profile][static_template_boundary] phase=done elapsed_ms=%.3f", ms_since(inputs.start));
  }
  return std::nullopt;
}

std::optional<Error> finish_installation(InstallationContext& context, runtime::Constraint& constraint,
                                         const vocab::Vocab&) {
  PublicationInputs inputs;
  if (context.observed) {
    inputs.observation = context.observation;
    inputs.leaves = context.leaves;
  }
  if (context.closure_certified && context.closure) inputs.control_depth = context.closure->control_depth;
  inputs.layout = context.layout.get();
  inputs.walks = &context.walks;
  context.possible_matches.id_map.materialize_deferred_vocab_singletons();
  inputs.union_offsets = context.union_offsets;
  inputs.leaf_state_counts = context.leaf_state_counts;
  inputs.state_map = &context.possible_matches.id_map.tokenizer_states;
  inputs.token_map = &context.possible_matches.id_map.vocab_tokens;
  inputs.possible_matches = &context.shifted_possible_matches;
  inputs.link_grammar_usable = context.link_grammar_usable();
  inputs.profile = context.profile;
  inputs.start = context.start;
  inputs.settings = context.settings.boundary;
  return publish_boundaries(inputs, constraint);
}

}  // namespace quenlor::compiler::template_boundary
