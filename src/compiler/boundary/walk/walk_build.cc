// The boundary terminal DWA of one shard: which strategy builds it.
//
// Every road computes the same weighted terminal language of the scope. The
// first-completion refinement shrinks the initial states to one
// representative per signature and copies the representatives' classes back
// afterwards; the finite-context lexer replaces the joined tokenizer by a
// view that knows only the vocabulary's byte strings; the query runs the
// scoped build on views and tiles. A validation rebuilds the plain scoped
// build in source coordinates.
#include <chrono>
#include <cstdio>

#include "compiler/boundary/crossing/finite_lexer.h"
#include "compiler/boundary/completion/first_completion.h"
#include "compiler/boundary/walk/walk.h"
#include "compiler/switches.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/core.h"

namespace quenlor::compiler::boundary_walk {
namespace {

using Clock = std::chrono::steady_clock;

// A prepared span's representatives as a first-completion refinement; the
// trie walk's counters do not apply to it.
std::optional<boundary_first_completion::FirstRefinement> prepared_refinement(
    const boundary_precomputed_completion::PreparedSourceSpan& span, const BoundaryTerminalDwaInput& input) {
  const terminal_dwa::scope::BoundaryAnalysisScope& scope = *input.scope;
  const boundary_precomputed_completion::RefineSource source{*scope.initial_domain.mask, *scope.ownership,
                                                             scope.start_component, scope.crossing_only};
  std::optional<boundary_precomputed_completion::PreparedRefinement> refined =
      span.refine(*input.tokenizer, *input.vocab, source, input.settings);
  if (!refined) return std::nullopt;
  boundary_first_completion::FirstRefinement out;
  out.representative = std::move(refined->representative);
  out.kept = std::move(refined->kept);
  out.before = refined->before;
  out.after = refined->after;
  return out;
}

}  // namespace

std::optional<BoundaryWalkOutput> build_boundary_terminal_dwa_with_prepared(
    const BoundaryTerminalDwaInput& input, const terminal_dwa::scope::ScopedBoundarySharedContext* context,
    const boundary_precomputed_completion::PreparedSourceSpan* prepared) {
  const std::optional<std::uint64_t> tile_size = input.settings.query_tile_size;
  const bool terminal_support = input.settings.query_terminal_support;
  const bool query_view = input.settings.query_view.on;
  const bool identity = input.settings.identity_refinement;
  const bool profile = input.settings.profile_boundary;
  const Clock::time_point start = Clock::now();
  const terminal_dwa::scope::BoundaryAnalysisScope& scope = *input.scope;

  // Representatives of the initial states: only the kept ones are queried.
  std::optional<boundary_first_completion::FirstRefinement> refinement;
  bool selected = false;
  if (input.settings.first_completion_refinement) {
    if (prepared != nullptr && input.settings.precomputed_completion) {
      refinement = prepared_refinement(*prepared, input);
      selected = refinement.has_value();
    }
    if (!refinement && input.flat_table) {
      refinement = boundary_first_completion::prepare(*input.tokenizer, *input.vocab, scope, *input.flat_table);
    }
  }
  if (prepared != nullptr && profile) {
    std::fprintf(stderr, "[quenlor/profile][boundary_precomputed_completion] component=%u selected=%s\n",
                 scope.start_component, selected ? "true" : "false");
  }
  std::optional<terminal_dwa::scope::BoundaryAnalysisScope> narrowed;
  if (refinement) narrowed = scope.intersect_initial_support(refinement->kept);
  BoundaryTerminalDwaInput working = input;
  if (narrowed) working.scope = &*narrowed;
  const double first_ms = ms_since(start);

  // Identity refinement keeps the query untiled unless tiles are asked for.
  const std::optional<std::uint64_t> query_tiles =
      identity && !input.settings.identity_tiles ? std::nullopt : tile_size;

  std::optional<BoundaryWalkOutput> out;
  if (identity && working.scope->crossing_only && input.settings.finite_context_lexer) {
    out = boundary_finite_lexer::build(working, !input.settings.finite_context_full);
  }
  if (!out) {
    out = build_boundary_terminal_dwa_query(working, context, query_tiles, terminal_support && !identity, query_view,
                                            identity);
  }
  if (!out) return std::nullopt;

  if (refinement && narrowed) {
    std::vector<std::uint32_t> classes = out->id_map.tokenizer_states.original_to_internal;
    const std::vector<bool>& mask = *scope.initial_domain.mask;
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (!mask[i]) continue;
      QUENLOR_INVARIANT(i < refinement->representative.size(), "first-completion state outside its representatives");
      const std::uint32_t rep = refinement->representative[i];
      QUENLOR_INVARIANT(rep < classes.size(), "first-completion representative outside the class vector");
      classes[i] = classes[rep];
    }
    const auto count = static_cast<std::uint32_t>(out->id_map.num_tsids());
    out->id_map.tokenizer_states =
        artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(classes), count);
    out->profile.setup_ms += first_ms;
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][boundary_first_completion] component=%u before=%llu after=%llu prefixes=%llu "
                   "steps=%llu cells=%llu ms=%.3f\n",
                   scope.start_component, static_cast<unsigned long long>(refinement->before),
                   static_cast<unsigned long long>(refinement->after),
                   static_cast<unsigned long long>(refinement->prefixes),
                   static_cast<unsigned long long>(refinement->steps),
                   static_cast<unsigned long long>(refinement->cells),
                   first_ms);
    }
  }

  if (input.settings.validate_query_tiles && (refinement || identity || tile_size || terminal_support)) {
    const BoundaryWalkOutput reference = build_boundary_terminal_dwa_on_view_policy(input, context, std::nullopt, false);
    const std::optional<terminal_dwa::terminal_dwa_equivalence::Mismatch> mismatch =
        terminal_dwa::terminal_dwa_equivalence::compare(local_copy(*out), local_copy(reference));
    QUENLOR_INVARIANT(!mismatch, "query tiles changed original-coordinate weighted terminal language: " +
                                     (mismatch ? mismatch->display() : std::string()));
    std::fprintf(stderr, "[quenlor/validate][boundary_query_tiles] component=%u exact=true\n", scope.start_component);
  }
  return out;
}

}  // namespace quenlor::compiler::boundary_walk
