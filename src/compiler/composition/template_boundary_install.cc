// The template-boundary installation, stages up to the possible-match
// coordinate: see template_boundary_install.h.
//
// Per composed constraint the stages run in one fixed order: the gates, the
// children's own installations, the layout and its bounded call closure,
// the leaves, the root call candidates, the lexical union of the leaf
// tokenizers with its coordinate checks, the per-component shard walk plans,
// the follow support, the scoped adjacency, the lexical shard walks and the
// union's possible matches in a complete coordinate. Nested compositions are
// installed bottom-up from an explicit stack, so the nesting depth a caller
// builds never reaches the machine stack.
#include "compiler/composition/template_boundary_install.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "compiler/boundary/candidates/root_calls.h"
#include "compiler/boundary/candidates/summary.h"
#include "compiler/composition/constraint_compose_leaves.h"
#include "compiler/possible_matches/possible_matches.h"
#include "compiler/switches.h"
#include "compiler/template_automata/lexical_context.h"
#include "compiler/composition/template_boundary.h"
#include "compiler/composition/template_boundary_publish.h"
#include "compiler/composition/template_follow_support.h"
#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/disjoint_union.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/constraint/backend_report.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/link_grammar.h"
#include "runtime/parser_backend/template_parser.h"

namespace quenlor::compiler::template_boundary {
namespace {

using runtime::Constraint;
using runtime::SegmentedParserComponent;

constexpr std::uint32_t kNoOffset = 0xFFFFFFFFu;

// A component boundary that a static installation cannot serve: a terminal
// trie, or a static parser without its parser-level automaton.
bool boundary_blocks_install(const SegmentedParserComponent& component) {
  if (!component.boundary) return false;
  const runtime::SegmentedBoundaryBackend& backend = component.boundary->backend;
  if (std::holds_alternative<runtime::BoundaryBackendDynamicTerminalTrie>(backend)) return true;
  if (const auto* parser = std::get_if<runtime::BoundaryBackendStaticParser>(&backend)) {
    return parser->parser == nullptr || !parser->parser->recursive_parser_dwa.has_value();
  }
  return false;
}

bool boundary_is_direct(const SegmentedParserComponent& component) {
  return component.boundary &&
         std::holds_alternative<runtime::BoundaryBackendDynamicDirect>(component.boundary->backend);
}

// Stages 1-3: whether the installation applies to `constraint` at all.
Result<bool> passes_gates(const Constraint& constraint) {
  if (!constraint.composition.static_dynamic_overlay) return false;
  const runtime::StaticDynamicOverlayMetadata& overlay = *constraint.composition.static_dynamic_overlay;
  const std::vector<SegmentedParserComponent>& components = overlay.segmented_parser_components;
  if (components.empty()) return false;
  if (std::any_of(components.begin(), components.end(), boundary_blocks_install)) return false;
  if (!overlay.segmented_mask_authoritative || overlay.segmented_parser_links.empty()) return false;
  if (constraint.template_parser == nullptr) {
    return Unexpected(fail("static template boundary requires a table-free parser"));
  }
  return needs_static_boundaries(constraint);
}

// Stage 6: a Static constraint without direct boundaries only needed its
// children installed.
bool needs_own_boundaries(const Constraint& constraint) {
  if (constraint.runtime_backend != runtime::ConstraintRuntimeBackend::Static) return true;
  const auto& components = constraint.composition.static_dynamic_overlay->segmented_parser_components;
  return std::any_of(components.begin(), components.end(), boundary_is_direct);
}

bool tokenizer_is_virtual(const lexer::Tokenizer& tokenizer) {
  return tokenizer.virtual_unit_repeat() != nullptr || !tokenizer.virtual_repeat_intersections().empty() ||
         !tokenizer.virtual_residuals().empty();
}

// The skip set a leaf's parser reads (its template parser's, else its
// retained LR table's; neither is the LR-access stop).
const std::set<std::uint32_t>& skip_set(const Constraint& leaf) { return leaf.parser_skip_terminals(); }

// Stages 8-11: the layout, the profile start, the bounded closure and the
// template coordinate.
std::optional<Error> install_layout(InstallationContext& context, Constraint& constraint) {
  // 8. Layout.
  Expected<std::shared_ptr<const runtime::RecursiveParserLayout>, std::string> layout =
      constraint.build_recursive_parser_layout_root_expanded();
  if (!layout) return fail(layout.error());
  if (*layout == nullptr) return fail("static template boundary has no scoped layout");
  context.layout = std::move(*layout);
  const runtime::RecursiveParserLayout& lay = *context.layout;

  // 9. Profile start.
  context.profile = context.settings.boundary.profile_compile_summary_present;
  context.start = std::chrono::steady_clock::now();
  if (context.profile) {
    std::fprintf(stderr, "[quenlor/profile][static_template_boundary] phase=begin leaves=%zu links=%zu stack_symbols=%u\n",
                 lay.leaves.size(), lay.links.size(), lay.total_states);
  }

  // 10. Bounded closure, unless a link enters a nullable child start.
  const bool nullable_link = std::any_of(lay.links.begin(), lay.links.end(),
                                         [](const glr::ScopedSubgrammarLink& link) { return link.child_start_nullable; });
  if (!nullable_link) {
    Expected<BoundedClosureCertificate, std::string> certificate = certify_bounded_closure(lay.links);
    if (!certificate) return fail(certificate.error());
    context.closure_certified = true;
    context.closure = *certificate;
  }

  // 11. Template coordinate.
  if (constraint.template_parser == nullptr) return fail("missing template parser");
  context.template_parser = constraint.template_parser;
  if (context.template_parser->composition == nullptr) return fail("missing composed template inventory");
  context.composition = context.template_parser->composition;
  if (context.composition->control_start != lay.total_leaf_terminals) {
    return fail("static template lexical/parser terminal coordinates disagree");
  }
  // A link grammar serves the follow support only in the leaf terminal
  // coordinate and with its rules at hand.
  const std::shared_ptr<const runtime::parser_backend::LinkGrammar>& link_grammar = constraint.template_link_grammar;
  if (link_grammar != nullptr && link_grammar->terminal_count == lay.total_leaf_terminals &&
      link_grammar->flat != nullptr && !link_grammar->flat->rules->empty()) {
    context.link_grammar = link_grammar;
  }
  return std::nullopt;
}

// Stage 14: root call candidates narrow component 0's persisted ids; a
// failed search leaves them unfiltered.
void narrow_root_call_candidates(const InstallationContext& context, const Constraint& constraint,
                                 const vocab::Vocab& vocab, std::vector<std::uint32_t>& ids) {
  const std::vector<SegmentedParserComponent>& components =
      constraint.composition.static_dynamic_overlay->segmented_parser_components;
  const std::size_t reusable = ids.size();
  const auto keep_only = [&ids](const std::vector<std::uint32_t>& sorted) {
    std::erase_if(ids, [&](std::uint32_t id) { return !std::binary_search(sorted.begin(), sorted.end(), id); });
  };
  if (std::shared_ptr<const std::vector<std::uint32_t>> reused = prepared_root_call_candidates(constraint)) {
    keep_only(*reused);
    if (context.profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][boundary_root_call_candidates] reused_link_proof=true reusable=%zu "
                   "filtered=%zu\n",
                   reusable, ids.size());
    }
    return;
  }
  std::vector<const Constraint*> children;
  for (std::size_t c = 1; c < components.size(); ++c) children.push_back(components[c].constraint.get());
  std::vector<std::uint32_t> root_slots;
  for (const glr::ScopedSubgrammarLink& link : constraint.composition.static_dynamic_overlay->segmented_parser_links) {
    if (link.parent_component == 0) root_slots.push_back(link.slot_terminal);
  }
  Expected<boundary_tail::RootCallCandidateResult, std::string> found =
      boundary_tail::build_root_call_candidates_with_queries(*components.front().constraint, children, root_slots,
                                                             vocab, nullptr, {}, context.settings.boundary);
  if (!found) return;
  keep_only(found->candidates);
  if (context.profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][boundary_root_call_candidates] reused_link_proof=false reusable=%zu "
                 "filtered=%zu summary_ms=%.3f map_ms=%.3f\n",
                 reusable, ids.size(), found->summary_ms, found->map_ms);
  }
}

// Stages 12-14: the persisted candidate ids per component, the leaves and
// the root call candidates.
std::optional<Error> collect_leaves(InstallationContext& context, const Constraint& constraint,
                                    const vocab::Vocab& vocab) {
  const runtime::RecursiveParserLayout& lay = *context.layout;
  // 12. Persisted candidate ids per component.
  const std::vector<SegmentedParserComponent>& components =
      constraint.composition.static_dynamic_overlay->segmented_parser_components;
  std::vector<std::optional<std::vector<std::uint32_t>>> persisted;
  persisted.reserve(components.size());
  for (const SegmentedParserComponent& component : components) {
    if (component.constraint == nullptr) return fail("static template leaf path is invalid");
    persisted.push_back(boundary_candidates::persisted_boundary_candidate_ids(*component.constraint, vocab));
  }

  // 13. Leaves, reached along their component paths.
  for (const runtime::RecursiveParserLeafLayout& leaf : lay.leaves) {
    const Constraint* at = &constraint;
    for (std::uint32_t index : leaf.component_path) {
      if (!at->composition.static_dynamic_overlay || index >= at->composition.static_dynamic_overlay->segmented_parser_components.size() ||
          at->composition.static_dynamic_overlay->segmented_parser_components[index].constraint == nullptr) {
        return fail("static template leaf path is invalid");
      }
      at = at->composition.static_dynamic_overlay->segmented_parser_components[index].constraint.get();
    }
    context.leaves.push_back(at);
  }
  context.leaf_ignores_erasable = constraint_compose::leaf_ignores_are_globally_erasable(context.leaves);
  const bool all_plain = std::all_of(context.leaves.begin(), context.leaves.end(), [](const Constraint* leaf) {
    return !leaf->ignore_terminal && skip_set(*leaf).empty();
  });

  // 14. Root call candidates.
  if (context.closure_certified && (!context.leaf_ignores_erasable || all_plain) && persisted.front()) {
    narrow_root_call_candidates(context, constraint, vocab, *persisted.front());
  }
  if (std::any_of(persisted.begin(), persisted.end(), [](const auto& ids) { return ids.has_value(); })) {
    context.persisted = std::move(persisted);
  }
  return std::nullopt;
}

// Stage 15: the leaf tokenizers. A virtual one has no finite state space:
// every leaf is then observed at the vocabulary's horizon, and a virtual
// leaf read through its projected view.
std::optional<Error> observe_leaf_tokenizers(InstallationContext& context, const vocab::Vocab& vocab) {
  if (std::any_of(context.leaves.begin(), context.leaves.end(),
                  [](const Constraint* leaf) { return tokenizer_is_virtual(*leaf->tokenizer); })) {
    Expected<runtime::static_observation::RecursiveStaticObservation, std::string> prepared =
        runtime::static_observation::RecursiveStaticObservation::prepare(context.leaves, vocab.max_token_byte_len());
    if (!prepared) return fail(prepared.error());
    context.observation =
        std::make_shared<const runtime::static_observation::RecursiveStaticObservation>(std::move(*prepared));
    context.observed = true;
  }
  const runtime::static_observation::LeafObservations* views =
      context.observed ? context.observation->runtime.get() : nullptr;
  for (std::size_t i = 0; i < context.leaves.size(); ++i) {
    const lexer::Tokenizer* own = context.leaves[i]->tokenizer.get();
    if (!context.observed) {
      context.leaf_tokenizers.push_back(own);
      continue;
    }
    if (views == nullptr || i >= views->size()) return fail("missing finite boundary observation view");
    const runtime::static_observation::LeafObservation* view = (*views)[i].get();
    context.leaf_tokenizers.push_back(view != nullptr ? &view->tokenizer : own);
  }
  return std::nullopt;
}

// Stages 16.1-16.4: the lexical union of the leaf tokenizers, its
// coordinate checks and its retained expressions.
std::optional<Error> build_lexical_union(InstallationContext& context) {
  const runtime::RecursiveParserLayout& lay = *context.layout;
  // 16.1 The union.
  std::vector<std::pair<const lexer::Tokenizer*, std::uint32_t>> parts;
  const std::size_t part_count = std::min(context.leaf_tokenizers.size(), lay.leaf_terminal_offsets.size());
  for (std::size_t i = 0; i < part_count; ++i) parts.emplace_back(context.leaf_tokenizers[i], lay.leaf_terminal_offsets[i]);
  std::tie(context.union_tokenizer, context.union_offsets) = lexer::disjoint_union_with_terminal_offsets(parts);

  if (context.observed) {
    // 16.3 The union's states are the observation's keys: leaf i's begin
    // at leaf_offsets[i], and the last offset closes the union.
    const std::vector<std::uint32_t>& keys = context.observation->leaf_offsets;
    QUENLOR_INVARIANT(keys.size() >= context.leaves.size(), "finite observation lists fewer leaves than the layout");
    const bool matches = !keys.empty() && context.union_offsets.size() == context.leaves.size() &&
                         std::equal(context.union_offsets.begin(), context.union_offsets.end(), keys.begin()) &&
                         keys.back() == context.union_tokenizer.num_states();
    if (!matches) return fail("finite boundary observation does not match the lexical union");
  } else {
    // 16.2 Leaf i's states sit one past the layout's offset (union state 0
    // is the shared start).
    const std::size_t checked = std::min(lay.leaf_tokenizer_state_offsets.size(), context.union_offsets.size());
    bool coordinate_kept = std::uint64_t{lay.total_tokenizer_states} + 1 == context.union_tokenizer.num_states();
    for (std::size_t i = 0; i < checked && coordinate_kept; ++i) {
      const std::uint32_t offset = lay.leaf_tokenizer_state_offsets[i];
      coordinate_kept = offset != kNoOffset && std::uint64_t{offset} + 1 == context.union_offsets[i];
    }
    if (!coordinate_kept) return fail("static lexical observation changed the recursive state coordinate");
  }

  // 16.4 Retained expressions.
  if (context.union_tokenizer.exprs() == nullptr) {
    std::optional<std::vector<lexer::Expr>> exprs = constraint_compose::merged_retained_terminal_exprs(
        context.leaves, lay.leaf_terminal_offsets, lay.total_leaf_terminals);
    if (exprs) {
      if (std::optional<std::string> error = context.union_tokenizer.restore_terminal_exprs(
              std::make_shared<const std::vector<lexer::Expr>>(std::move(*exprs)))) {
        return fail(*error);
      }
    }
  }
  return std::nullopt;
}

// Stages 16.5-16.7: the leaf report, the leaf tables and the skip-terminal
// set.
void record_leaf_tables(InstallationContext& context) {
  const runtime::RecursiveParserLayout& lay = *context.layout;
  // 16.5 Leaf report: each leaf's stack-effect summary from its backend
  // report, null when the report has none.
  if (context.profile) {
    for (std::size_t i = 0; i < context.leaves.size(); ++i) {
      std::string summary = "null";
      for (auto& [key, value] : runtime::parser_backend_report_fields(*context.leaves[i])) {
        if (key == "compiler_effect_metadata") summary = std::move(value);
      }
      const std::string line = "[quenlor/profile][compiler_effect_metadata] leaf=" + std::to_string(i) +
                               " summary=" + summary + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

  // 16.6-16.7 Leaf tables and the skip-terminal set.
  for (const lexer::Tokenizer* tokenizer : context.leaf_tokenizers) {
    context.leaf_state_counts.push_back(tokenizer->num_states());
  }
  for (const runtime::RecursiveParserLeafLayout& leaf : lay.leaves) context.leaf_components.push_back(leaf.top_component);
  context.skip_terminals = base::BitSet(lay.total_leaf_terminals);
  const auto set_skip = [&](std::uint64_t bit) {
    QUENLOR_INVARIANT(bit < lay.total_leaf_terminals, "leaf skip terminal lies outside the leaf terminal coordinate");
    context.skip_terminals.set(static_cast<std::size_t>(bit));
  };
  const std::size_t skip_leaves = std::min(lay.leaf_terminal_offsets.size(), context.leaves.size());
  for (std::size_t i = 0; i < skip_leaves; ++i) {
    const std::uint64_t offset = lay.leaf_terminal_offsets[i];
    for (std::uint32_t t : skip_set(*context.leaves[i])) set_skip(offset + t);
    if (context.leaves[i]->ignore_terminal) set_skip(offset + *context.leaves[i]->ignore_terminal);
  }
}

// Stages 8-16: layout, closure, template coordinate, persisted ids, leaves,
// root call candidates, leaf tokenizers and the lexical union.
std::optional<Error> resolve_leaves_and_union(InstallationContext& context, Constraint& constraint, const vocab::Vocab& vocab) {
  if (std::optional<Error> error = install_layout(context, constraint)) return error;
  if (std::optional<Error> error = collect_leaves(context, constraint, vocab)) return error;
  if (std::optional<Error> error = observe_leaf_tokenizers(context, vocab)) return error;
  if (std::optional<Error> error = build_lexical_union(context)) return error;
  record_leaf_tables(context);
  return std::nullopt;
}

// Stage 17: one plan per component that owns union states.
std::optional<Error> build_plans(InstallationContext& context, const Constraint& constraint) {
  const std::uint32_t union_states = context.union_tokenizer.num_states();
  const std::size_t components = constraint.composition.static_dynamic_overlay->segmented_parser_components.size();
  for (std::size_t c = 0; c < components; ++c) {
    std::vector<std::uint8_t> owned(union_states, 0);
    bool any = false;
    for (std::size_t i = 0; i < context.leaf_components.size(); ++i) {
      if (context.leaf_components[i] != c) continue;
      QUENLOR_INVARIANT(i < context.union_offsets.size() && i < context.leaf_state_counts.size(),
                        "static template leaf lies outside the lexical union");
      const std::uint64_t begin = context.union_offsets[i];
      const std::uint64_t end = begin + context.leaf_state_counts[i];
      QUENLOR_INVARIANT(end <= union_states, "static template leaf states lie outside the lexical union");
      for (std::uint64_t s = begin; s < end; ++s) owned[s] = 1;
      any = any || end > begin;
    }
    if (!any) continue;
    const auto component = static_cast<std::uint32_t>(c);
    Expected<bool, Error> retain = retain_same_owner_paths(constraint, component, context.closure_certified,
                                                           template_follow_support::disallowed_scoped);
    if (!retain) return std::move(retain.error());
    if (context.profile) {
      std::fprintf(stderr, "[quenlor/profile][static_template_boundary] phase=owner_paths component=%u retain_same_owner=%s\n",
                   component, *retain ? "true" : "false");
    }
    // Retaining same-owner paths is requiring the crossing scope that keeps
    // every path: a child called twice in a row re-enters through its own
    // terminals.
    context.plans.push_back({std::move(owned), component, component, *retain});
  }
  return std::nullopt;
}

// Stages 18-19: the analysed grammar, the disallowed follows and the scoped
// adjacency.
std::optional<Error> follow_support(InstallationContext& context, const Constraint& constraint,
                            std::chrono::steady_clock::time_point& follow_start) {
  const std::uint32_t terminals = context.layout->total_leaf_terminals;
  context.analyzed = context.link_grammar_usable()
                         ? context.link_grammar->analyze(constraint.terminal_display_names)
                         : template_automata::lexical_context(terminals);
  follow_start = std::chrono::steady_clock::now();
  if (context.link_grammar_usable()) {
    context.disallowed_follows = compute_disallowed_follows(context.analyzed);
  } else {
    Expected<template_follow_support::DisallowedRows, std::string> rows = template_follow_support::disallowed_scoped(
        context.composition->views, terminals, template_follow_support::kCompositionFollowBudget);
    if (!rows) return fail(rows.error());
    context.disallowed_follows = template_follow_support::rows_as_disallowed_follows(*rows, terminals);
  }
  context.excluded_pairs = 0;
  for (const auto& [terminal, followers] : context.disallowed_follows) context.excluded_pairs += followers.count_ones();

  if (!context.leaf_ignores_erasable && context.settings.boundary.scoped_adjacency && context.link_grammar_usable()) {
    const runtime::parser_backend::FlatLinkGrammar& flat = *context.link_grammar->flat;
    context.scoped_relation = boundary_scoped_follow::optimized_scoped_follow_relation(
        context.analyzed, flat.component_nonterminals, flat.scoped_ignores, context.settings.boundary);
  }
  return std::nullopt;
}

// Stage 20: per leaf, its certified completion index placed at the leaf's
// union state offset and layout terminal offset, when the index was built
// for the very lexer the leaf reads tokens with. None with an observation,
// whose states are not the leaves' own.
void prepared_spans(InstallationContext& context) {
  if (context.observed) return;
  const std::vector<std::uint32_t>& terminal_offsets = context.layout->leaf_terminal_offsets;
  boundary_walk::PreparedSpans spans(context.leaves.size());
  for (std::size_t i = 0; i < context.leaves.size(); ++i) {
    const Constraint& leaf = *context.leaves[i];
    if (!runtime::completion_index_is_current(leaf)) continue;
    QUENLOR_INVARIANT(i < context.union_offsets.size() && i < terminal_offsets.size(),
                      "static template leaf lies outside the lexical union");
    spans[i] = boundary_precomputed_completion::PreparedSourceSpan{leaf.boundary_completion_index,
                                                                   context.union_offsets[i], terminal_offsets[i]};
  }
  context.prepared_spans = std::move(spans);
}

// The walks read the terminal inventory's size, the rules and the names;
// the terminals' definitions live in the union tokenizer.
grammar::GrammarDef walk_grammar(const glr::AnalyzedGrammar& analyzed, std::uint32_t terminals) {
  grammar::GrammarDef grammar;
  grammar.rules = analyzed.rules;
  for (std::uint32_t t = 0; t < terminals; ++t) {
    grammar.terminals.push_back(grammar::Terminal::literal(t, ""));
    if (t < analyzed.terminal_names.size()) grammar.terminal_names[t] = analyzed.terminal_names[t];
  }
  return grammar;
}

// Stage 21: the lexical shard walks.
void lexical_walks(InstallationContext& context, const vocab::Vocab& vocab,
                   std::chrono::steady_clock::time_point follow_start) {
  const runtime::RecursiveParserLayout& lay = *context.layout;
  if (context.profile) {
    const double follow_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - follow_start).count();
    std::fprintf(stderr,
                 "[quenlor/profile][static_template_boundary] phase=follow_support rows=%zu excluded_pairs=%llu "
                 "elapsed_ms=%.3f\n",
                 context.disallowed_follows.size(), static_cast<unsigned long long>(context.excluded_pairs), follow_ms);
    std::uint64_t scoped_bits = 0;
    if (context.scoped_relation) {
      for (const auto& [terminal, followers] : *context.scoped_relation) scoped_bits += followers.count_ones();
    }
    std::fprintf(stderr,
                 "[quenlor/profile][static_template_boundary] phase=scoped_adjacency metadata=%s rows=%zu "
                 "excluded_pairs=%llu\n",
                 context.link_grammar_usable() ? "true" : "false",
                 context.scoped_relation ? context.scoped_relation->size() : std::size_t{0},
                 static_cast<unsigned long long>(scoped_bits));
  }

  const grammar::GrammarDef grammar = walk_grammar(context.analyzed, lay.total_leaf_terminals);
  boundary_walk::BoundaryShardLinkInputs link;
  link.plans = context.plans;
  link.tokenizer = &context.union_tokenizer;
  link.vocab = &vocab;
  link.grammar = &grammar;
  link.disallowed = &context.disallowed_follows;
  link.terminal_offsets = lay.leaf_terminal_offsets;
  link.component_state_offsets = context.union_offsets;
  link.component_state_counts = context.leaf_state_counts;
  link.follow_transparent = &context.skip_terminals;
  link.leaf_owners = std::span<const std::uint32_t>(context.leaf_components);
  // The walks look candidates up by start component and need one entry per
  // plan: with a component that owns no states the ids are left out, which
  // only widens the walks.
  if (context.persisted && context.persisted->size() == context.plans.size()) {
    link.candidate_token_sets = &*context.persisted;
  }
  link.first_requires_crossing = !context.closure_certified;

  const BoundarySettings& settings = context.settings.boundary;
  const bool early = context.scoped_relation && settings.scoped_adjacency_early;
  context.walks = boundary_walk::build_boundary_shard_walks_with_support(
      link, early ? &*context.scoped_relation : nullptr,
      context.prepared_spans ? &*context.prepared_spans : nullptr, settings);
  if (context.scoped_relation) {
    for (boundary_walk::BuiltBoundaryShardWalk& walk : context.walks) {
      boundary_walk::apply_scoped_adjacency(walk, *context.scoped_relation, lay.total_leaf_terminals, settings);
    }
  }
  // A walk built without a reduced view leaves the union states outside its
  // scope unmapped, while publication needs a TSID for every leaf state.
  // They get one fresh class, as the view roads give them, once the walk's
  // automaton is shown never to answer for it.
  const bool root_bound = settings.root_support_bound;
  for (boundary_walk::BuiltBoundaryShardWalk& walk : context.walks) {
    artifact::ManyToOneIdMap& states = walk.output.id_map.tokenizer_states;
    const std::vector<std::uint32_t>& classes = states.original_to_internal;
    if (std::find(classes.begin(), classes.end(), artifact::kUnmapped) == classes.end()) continue;
    const auto fresh = static_cast<std::uint32_t>(walk.output.id_map.num_tsids());
    if (boundary_walk::proves_fresh_dead_class(walk.output.dwa, fresh, root_bound)) {
      states = std::move(states).fill_unmapped_with_new_class();
    }
  }
  if (context.profile) {
    std::fprintf(stderr, "[quenlor/profile][static_template_boundary] phase=lexical_done shards=%zu elapsed_ms=%.3f\n",
                 context.walks.size(), context.elapsed_ms());
  }
}

// Stages 22-24: the union's possible matches, their complete coordinate and
// the shift into composed terminal ids.
std::optional<Error> union_possible_matches(InstallationContext& context, const vocab::Vocab& vocab) {
  const runtime::RecursiveParserLayout& lay = *context.layout;
  const std::uint32_t union_states = context.union_tokenizer.num_states();
  std::optional<CompletedPossibleMatches> matches;
  // The leaves' prepared relations are over their own states, not the
  // observed views'.
  Expected<std::optional<constraint_compose::LeafPossibleMatches>, std::string> prepared =
      std::optional<constraint_compose::LeafPossibleMatches>();
  if (!context.observed) {
    prepared = constraint_compose::prepared_leaf_possible_matches(context.leaves, context.union_offsets,
                                                                  lay.leaf_terminal_offsets, union_states, vocab,
                                                                  context.settings.boundary.profile_boundary);
  }
  if (!prepared) return fail(prepared.error());
  if (*prepared) {
    matches = std::move(**prepared);
    context.reused_leaf_relations = true;
  } else {
    possible_matches::ConstraintPossibleMatchesComputation computed =
        possible_matches::compute_constraint_possible_matches_for_vocab_impl(context.union_tokenizer, vocab, false,
                                                                             std::nullopt,
                                                                             context.settings.possible_matches);
    if (!computed.has_possible_matches) return fail("static template boundary has incomplete exclusions");
    matches = std::move(computed.possible_matches);
    context.reused_leaf_relations = false;
  }
  if (context.profile) {
    std::fprintf(stderr, "[quenlor/profile][boundary_possible_matches] reused_leaf_relations=%s\n",
                 context.reused_leaf_relations ? "true" : "false");
  }

  Result<CompletedPossibleMatches> completed = complete_possible_match_coordinate(*matches, union_states, vocab);
  if (!completed) return std::move(completed.error());
  context.possible_matches = std::move(*completed);

  // Without an observation the completed state map is the state coordinate,
  // so the re-expression keeps every weight. With one every union state is
  // its own class: the keys are the TSIDs.
  artifact::InternalIdMap coordinate = context.possible_matches.id_map;
  if (context.observed) {
    std::vector<std::uint32_t> identity(union_states);
    std::iota(identity.begin(), identity.end(), 0u);
    coordinate.tokenizer_states =
        artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(identity), union_states);
  }
  CompletedPossibleMatches remapped = artifact::remap_into_existing_common(context.possible_matches, coordinate);
  context.possible_matches.id_map = std::move(coordinate);
  context.shifted_possible_matches.clear();
  for (auto& [terminal, weight] : remapped.artifact) {
    const std::uint64_t shifted = std::uint64_t{terminal} + lay.outer_terminal_count;
    if (shifted > std::numeric_limits<std::uint32_t>::max()) {
      return fail("scoped exclusion terminal overflow");
    }
    context.shifted_possible_matches.emplace_hint(context.shifted_possible_matches.end(),
                                                  static_cast<std::uint32_t>(shifted), std::move(weight));
  }
  return std::nullopt;
}

// Stages 5 and 7-24 of a constraint that passed its gates and whose children
// are installed: none when only the children needed work.
Result<std::optional<InstallationContext>> prepare_own_boundaries(Constraint& constraint, const vocab::Vocab& vocab,
                                                                  const Settings& settings) {
  // 5. The saved form no longer describes the constraint.
  constraint.saved.serialized_artifact_cache.reset();
  // 6.
  if (!needs_own_boundaries(constraint)) return std::optional<InstallationContext>();
  // 7.
  if (Expected<void, std::string> materialized = constraint.materialize_non_dwa_weights_for_compilation();
      !materialized) {
    return Unexpected(fail(materialized.error()));
  }
  InstallationContext context;
  context.settings = settings;
  if (std::optional<Error> error = resolve_leaves_and_union(context, constraint, vocab)) {
    return Unexpected(std::move(*error));
  }
  if (std::optional<Error> error = build_plans(context, constraint)) return Unexpected(std::move(*error));
  std::chrono::steady_clock::time_point follow_start;
  if (std::optional<Error> error = follow_support(context, constraint, follow_start)) {
    return Unexpected(std::move(*error));
  }
  prepared_spans(context);
  lexical_walks(context, vocab, follow_start);
  if (std::optional<Error> error = union_possible_matches(context, vocab)) {
    return Unexpected(std::move(*error));
  }
  return std::optional<InstallationContext>(std::move(context));
}

// Stage 4's copy-on-write: component `index` of `parent` made a record
// nobody else holds, returned for installing into it.
Constraint& exclusive_child(Constraint& parent, std::size_t index) {
  SegmentedParserComponent& component = parent.composition.static_dynamic_overlay->segmented_parser_components[index];
  auto copy = std::make_shared<Constraint>(*component.constraint);
  Constraint& child = *copy;
  component.constraint = std::move(copy);
  return child;
}

// Installs every child of `root` that needs static boundaries, deepest
// first, each after its own children.
std::optional<Error> install_children(Constraint& root, const vocab::Vocab& vocab, const Settings& settings) {
  struct Frame {
    Constraint* node;
    std::size_t next = 0;
  };
  std::vector<Frame> stack = {{&root}};
  while (!stack.empty()) {
    Constraint* node = stack.back().node;
    const std::size_t count = node->composition.static_dynamic_overlay->segmented_parser_components.size();
    if (stack.back().next < count) {
      const std::size_t index = stack.back().next++;
      const auto& component = node->composition.static_dynamic_overlay->segmented_parser_components[index].constraint;
      if (component == nullptr || !needs_static_boundaries(*component)) continue;
      Constraint& child = exclusive_child(*node, index);
      Result<bool> applies = passes_gates(child);
      if (!applies) return std::move(applies.error());
      if (*applies) stack.push_back({&child});
      continue;
    }
    stack.pop_back();
    if (stack.empty()) break;  // the root's own stages are the caller's
    Result<std::optional<InstallationContext>> prepared = prepare_own_boundaries(*node, vocab, settings);
    if (!prepared) return std::move(prepared.error());
    if (*prepared) {
      if (std::optional<Error> error = finish_installation(**prepared, *node, vocab)) return error;
    }
  }
  return std::nullopt;
}

}  // namespace

double InstallationContext::elapsed_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Error fail(std::string_view message) { return Error::compilation(std::string(message)); }

Result<std::optional<InstallationContext>> prepare_installation(Constraint& constraint, const vocab::Vocab& vocab) {
  Result<bool> applies = passes_gates(constraint);
  if (!applies) return Unexpected(std::move(applies.error()));
  if (!*applies) return std::optional<InstallationContext>();
  const Settings settings = Settings::read();
  if (std::optional<Error> error = install_children(constraint, vocab, settings)) {
    return Unexpected(std::move(*error));
  }
  return prepare_own_boundaries(constraint, vocab, settings);
}

std::optional<Error> install(Constraint& constraint, const vocab::Vocab& vocab) {
  Result<std::optional<InstallationContext>> prepared = prepare_installation(constraint, vocab);
  if (!prepared) return std::move(prepared.error());
  if (!*prepared) return std::nullopt;
  return finish_installation(**prepared, constraint, vocab);
}

}  // namespace quenlor::compiler::template_boundary
