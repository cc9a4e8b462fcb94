// The full-walk kernel: one depth-first pass over the vocabulary trie that
// decides every token against the lexer and the parser stacks at once.
//
// The trie carries a precomputed op stream (one op per edge byte, in
// preorder), so the walk never recurses: it reads the ops front to back and
// keeps the branch set of each trie depth in per-depth slots, from which a
// sibling edge restarts. One or two guard-free branches live in registers;
// anything else is a `FullWalkManyState`. A set that dies prunes the whole
// subtree with one jump of the op cursor. At every node that ends a token,
// the token is allowed when some branch may end a token there: its lexer
// stands at the reset state, or can still produce a terminal its parser
// node admits (guards are never consulted at a token end).
//
// Output is written directly (start from every token, clear the rejected)
// or, for quotiented vocabularies, collected and written at the end in the
// cheaper of the positive and negative forms. The kernel is generic over the
// transition table and the constraint, and compiled per `ONE_ROOT` and
// `DEFER_FINALIZER`. Only the single-root instances try the first-match
// lane (first_match_lane.h), the config master, the word route and the hot
// lane; `DEFER_FINALIZER` only changes how a virtual lane's first match is
// finished. A failing kernel leaves the caller's mask as it stood: the
// entry point works on a scratch copy.
//
// This file keeps the set-up (first-match entry, master decision, word
// route, hot lane, single-byte root ranges) and the kernel's loop; the
// branch-set forms, their steps and the mask writer are in
// full_walk_steps.h.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/expected.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/token_aliases.h"
#include "quenlor/invariant/diagnostics.h"
#include "runtime/dynamic_mask/full_walk/config_hot_lane.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"
#include "runtime/dynamic_mask/full_walk/master_proofs.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/switches.h"
#include "runtime/dynamic_mask/full_walk/full_walk_steps.h"
#include "runtime/dynamic_mask/full_walk/walk_branches.h"
#include "runtime/dynamic_mask/full_walk/walk_steps.h"

namespace quenlor::runtime::dynamic_mask {

// The request's switches the kernel reads are its FullWalkKernelOptions
// (settings.h).

// The hot lane takes the whole walk of one unguarded root writing the mask
// directly; under scalar conditioning only a root narrowed to its parser.
// `planned`: a master decision or a first-match lane already shapes the
// walk, which then stays off the hot lane.
// Empty when it does not serve the request (the start mask is then
// restored); otherwise its answer.
template <typename Table, FullWalkConstraint C>
std::optional<bool> try_full_walk_hot_lane(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                           const artifact::DynamicMaskTrie& trie,
                                           std::span<const DynamicBranch<typename C::Stack>> roots,
                                           FullWalkParserCache<C>& cache, Table& table, std::uint32_t reset_state,
                                           std::span<std::uint32_t> mask, const FullWalkKernelOptions& options,
                                           bool planned, bool deferred, std::optional<std::uint32_t> budget,
                                           bool conditioned, bool later_generation) {
  const ScalarConditionedSwitches& sc = options.conditioned;
  bool eligible = false;
  if constexpr (requires { table.hot_enabled(); }) {
    eligible = !planned && roots.size() == 1 && !roots[0].guarded() && !deferred && table.hot_enabled() &&
               !options.profile_config_transitions && (!conditioned || roots[0].parser_projected);
  }
  if (options.profiling) {
    const auto some = [](std::optional<std::uint32_t> v) {
      return v.has_value() ? "Some(" + std::to_string(*v) + ")" : std::string("None");
    };
    std::optional<std::uint32_t> hot_id;
    if constexpr (requires { table.is_hot(0u); }) {
      if (!roots.empty() && table.is_hot(roots[0].lexer_state)) hot_id = roots[0].lexer_state & 0xFF;
    }
    options.lines().line("[quenlor/profile][hot_scalar_gate] generation=%llu eligible=%s all_consume=%s root_config=%u "
               "exact_raw=%s hot_id=%s",
               static_cast<unsigned long long>(constraint.generation()), eligible ? "true" : "false",
               trie.full_walk_ops.size() == trie.edge_bytes.size() ? "true" : "false",
               roots.empty() ? 0xFFFFFFFFu : roots[0].lexer_state,
               roots.empty() ? "None" : some(table.exact_raw_state(roots[0].lexer_state)).c_str(),
               some(hot_id).c_str());
  }
  if (!eligible) return std::nullopt;
  const FullWalkHotLaneProbes probes{(sc.conditioned || budget.has_value() || sc.dead_skip) && !later_generation,
                                     sc.dead_skip || budget.has_value(), budget};
  const std::optional<bool> lane = try_full_walk_hot_scalar_edges(
      constraint, vocab, trie, roots[0].lexer_state, cache.root_node(0), reset_state, cache, table, mask, probes,
      [&](std::uint64_t marker) { full_walk_detail::clear_marker(vocab, mask, marker); });
  if (lane.has_value()) return lane;
  full_walk_detail::copy_start_words(vocab, mask);
  return std::nullopt;
}

// Single-byte root walk: only the subtrees of the few root edges whose
// first byte the root can read at all (one to eight bytes, covering at most
// half the op stream), building the mask positively. Empty when the walk
// covers the whole stream, whenever the walk is `planned` (a master
// decision, a first-match lane or the word route shapes it), and when the
// switch `enabled` is off.
template <typename Table, typename Stack>
FullWalkRootOpRanges full_walk_root_op_ranges(const artifact::DynamicMaskVocab& vocab,
                                              const artifact::DynamicMaskTrie& trie,
                                              std::span<const DynamicBranch<Stack>> roots, Table& table,
                                              std::uint32_t root_code, bool planned, bool deferred,
                                              bool enabled) {
  FullWalkRootOpRanges root_ops;
  if (planned || deferred || roots.size() != 1 || roots[0].guarded() || !vocab.full_to_mask_state().empty() ||
      !vocab.mask_projection_to_determinized().empty() || root_code >= kTwoBranchesApart ||
      trie.nodes[0].token_id.has_value() || !trie.full_walk_root_byte_op_starts.has_value() ||
      !roots[0].raw_state.has_value() || !enabled) {
    return root_ops;
  }
  std::optional<artifact::DynamicMaskByteSet> bytes =
      table.root_next_bytes(*roots[0].raw_state, root_code, roots[0].parser_projected);
  std::uint32_t count = 0;
  if (bytes.has_value()) {
    for (const std::uint64_t w : bytes->words) count += std::popcount(w);
  }
  if (count < 1 || count > 8) return root_ops;
  std::uint64_t total = 0;
  for (int b = 0; b < 256; ++b) {
    if (!bytes->contains(static_cast<std::uint8_t>(b))) continue;
    const std::uint32_t o = (*trie.full_walk_root_byte_op_starts)[b];
    if (o == artifact::kNoRootOp) continue;
    const artifact::DynamicMaskTrieWalkEdge& e = trie.walk_edges[trie.full_walk_op_edges[o]];
    const std::uint32_t end = trie.full_walk_edge_op_starts[e.subtree_end];
    root_ops.push_back({o, end, trie.nodes[e.child].subtree_token_start});
    total += end - o;
  }
  if (root_ops.empty() || 2 * total > trie.full_walk_ops.size()) root_ops.clear();
  return root_ops;
}

// First-match entry: a single unguarded root whose committed state is its
// own walk state, over the constraint's own tokenizer, and sits inside one
// virtual residual terminal that has not matched yet (the terminal is its
// only future and its parser node admits it) is followed by that runtime's
// direct coordinate. Otherwise, with the physical switch and no ignore
// terminal, a root whose parser node admits exactly one terminal follows
// that terminal's own automaton. No lane: entry kNone.
template <typename Table, FullWalkConstraint C>
FirstMatchStart full_walk_first_match_start(const C& constraint, const lexer::Tokenizer& lexer,
                                            const artifact::DynamicMaskVocab& vocab,
                                            const DynamicBranch<typename C::Stack>& root,
                                            FullWalkParserCache<C>& cache, Table& table,
                                            const FirstMatchSwitches& switches) {
  if (!switches.enabled || root.guarded() || vocab.mask_tokenizer() != nullptr ||
      vocab.mask_determinized_tokenizer() != nullptr || !root.raw_state.has_value()) {
    return {};
  }
  const std::uint32_t r = *root.raw_state;
  if (vocab.mask_runtime_state(r) != r || table.exact_raw_state(root.lexer_state) != r ||
      lexer.state_has_epsilon_transitions(r)) {
    return {};
  }
  const std::optional<std::uint32_t> ignore = constraint.ignore_terminal();
  const base::BitSet& admitted = cache.admitted(constraint, cache.root_node(0));
  if (lexer.matched_terminals_slice(r).empty()) {
    if (const std::optional<std::uint32_t> t = lexer.virtual_residual_terminal_for_state(r); t && t != ignore) {
      const std::vector<std::uint32_t> futures = lexer.possible_future_terminals_iter(r);
      if (futures.size() == 1 && futures[0] == *t && *t < admitted.len() && admitted.contains(*t)) {
        if (std::optional<VirtualResidualDirectCoordinate> c = lexer::virtual_residual_direct_coordinate(lexer, r)) {
          return {FirstMatchEntry::kVirtual, *t, std::move(*c)};
        }
      }
    }
  }
  if (!switches.physical || ignore.has_value() || admitted.count_ones() != 1) return {};
  const std::uint32_t t = *admitted.iter_ones().begin();
  if (std::optional<TerminalResidualCoordinate> c = lexer::terminal_residual_direct_coordinate(lexer, r, t)) {
    return {FirstMatchEntry::kPhysical, t, *c};
  }
  return {};
}

// Word route: a virtual lane whose runtime is proven transparent to the
// ASCII-word slice walks only that slice's leftover trie; the slice's own
// tokens keep their start value. Tried only when the leftover trie is
// cheap enough against the trie the walk would take (permille of its ops).
// Null when not taken.
template <FullWalkConstraint C>
const artifact::DynamicMaskSliceTrie* full_walk_word_route(const C& constraint, const lexer::Tokenizer& lexer,
                                                           const artifact::DynamicMaskVocab& vocab,
                                                           const artifact::DynamicMaskTrie& trie,
                                                           const FirstMatchStart& lane,
                                                           const std::optional<MasterDecision>& decision,
                                                           const FirstMatchSwitches& switches,
                                                           const diag::Sink& profile_lines) {
  const auto* coordinate = std::get_if<VirtualResidualDirectCoordinate>(&lane.coordinate);
  if (lane.entry != FirstMatchEntry::kVirtual || coordinate == nullptr || !switches.word_route) return nullptr;
  const artifact::DynamicMaskSliceTrie* word = vocab.llg_slice(kWordSliceCacheId);
  if (word == nullptr || word->trie == nullptr || word->dfa == nullptr) return nullptr;
  const std::uint64_t word_ops = word->trie->full_walk_ops.size();
  std::uint64_t existing_ops = trie.full_walk_ops.size();
  if (decision.has_value()) {
    const std::uint64_t index = master_index(vocab, decision->radius, decision->whitespace);
    if (index < vocab.llg_master_residual_ops().size()) existing_ops = vocab.llg_master_residual_ops()[index];
  }
  const auto saturating = [](std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                        : a * b;
  };
  const bool attempt = saturating(word_ops, 1000) < saturating(existing_ops, switches.word_route_permille);
  if (switches.profile_word_route && profile_lines.on()) {
    const std::string master =
        decision.has_value()
            ? "Some((" + std::to_string(decision->radius) + ", " + (decision->whitespace ? "true" : "false") + "))"
            : std::string("None");
    profile_lines.line("[quenlor/profile][word_route] generation=%llu master=%s word_ops=%llu existing_ops=%llu "
               "max_permille=%llu attempt=%s",
               static_cast<unsigned long long>(constraint.generation()), master.c_str(),
               static_cast<unsigned long long>(word_ops), static_cast<unsigned long long>(existing_ops),
               static_cast<unsigned long long>(switches.word_route_permille), attempt ? "true" : "false");
  }
  if (!attempt) return nullptr;
  const lexer::VocabPartitionDfa& dfa = *word->dfa;
  const lexer::SliceAtomAutomaton slice{0, dfa.byte_to_class, dfa.class_count, dfa.transitions, dfa.accepting,
                                        dfa.can_reach_accepting};
  const std::uint8_t proven = lexer::virtual_residual_direct_coordinate_parser_transparent_byte_dfa(
      lexer, *coordinate, slice, dfa.has_finite_language(), static_cast<std::size_t>(switches.word_work_limit));
  return proven == 1 ? word : nullptr;
}

// Writes the walk's decisions into `mask` (every word). Success true means
// the mask is complete; an error text means the walk failed, and the mask
// may then hold anything (callers go through `full_walk_fill_mask`).
template <bool ONE_ROOT, bool DEFER_FINALIZER, typename Table, FullWalkConstraint C>
Expected<bool, std::string> try_full_walk_mask_with_table(const C& constraint,
                                                          const artifact::DynamicMaskVocab& vocab,
                                                          const artifact::DynamicMaskTrie& vocab_trie,
                                                          std::span<const DynamicBranch<typename C::Stack>> roots,
                                                          std::span<std::uint32_t> mask, Table& table,
                                                          const FullWalkKernelOptions& options) {
  using Cache = FullWalkParserCache<C>;

  // Set-up: the reset state, the start mask and the parser cache. A table
  // with scopes names its own restart coordinate.
  std::uint32_t reset_state = 0;
  if constexpr (requires { table.walk_root_coordinate(); }) {
    reset_state = table.walk_root_coordinate();
  } else {
    Expected<std::uint32_t, std::string> reset = table.root_state(vocab.mask_runtime_state(0));
    if (!reset) return Unexpected(std::move(reset).error());
    reset_state = *reset;
  }
  full_walk_detail::copy_start_words(vocab, mask);
  Cache cache = Cache::from_roots(constraint, roots, table.boundary_rows(), table.state_count());
  const bool profile_work = options.profile_config_transitions;
  cache.set_profile(profile_work);
  FullWalkWork work;
  bool any_guarded = false;
  for (const auto& root : roots) any_guarded = any_guarded || root.guarded();
  bool deferred = vocab.grammar_quotiented() && !constraint.ignore_terminal().has_value() && !any_guarded;

  const lexer::Tokenizer& lexer = [&]() -> const lexer::Tokenizer& {
    if constexpr (requires { constraint.exact_tokenizer(); }) {
      if (constraint.exact_tokenizer() != nullptr) return *constraint.exact_tokenizer();
    }
    return table.tokenizer();
  }();
  // The first-match lane of a single root, before any proof reads the root.
  FirstMatchStart lane;
  if constexpr (ONE_ROOT) {
    lane = full_walk_first_match_start(constraint, lexer, vocab, roots[0], cache, table, options.first_match);
  }

  // Master proofs: with a decision the walk goes over the master slice's
  // trie and jumps over the class groups the decision covers.
  std::optional<MasterDecision> decision;
  if constexpr (ONE_ROOT) {
    decision = config_master_decision(constraint, lexer, vocab, roots, cache, table, vocab_trie.full_walk_ops.size(),
                                      options.master);
  }
  if (!decision.has_value()) {
    decision = finite_exclusion_master_decision(constraint, lexer, vocab, roots, cache,
                                                vocab_trie.full_walk_ops.size(), options.master);
  }
  // The word route overrides the master slice: the walk then covers only
  // the word slice's leftovers, writing the mask directly.
  const artifact::DynamicMaskSliceTrie* word = nullptr;
  if constexpr (ONE_ROOT) {
    word = full_walk_word_route(constraint, lexer, vocab, vocab_trie, lane, decision, options.first_match,
                                diag::Sink::when(options.profiling));
  }
  const artifact::DynamicMaskSliceTrie* slice =
      word != nullptr ? word
      : decision.has_value() && !vocab.grammar_quotiented() ? vocab.llg_slice(kMasterSliceCacheId)
                                                             : nullptr;
  QUENLOR_INVARIANT(!decision.has_value() || slice != nullptr, "master trie checked above");
  const artifact::DynamicMaskTrie& trie = slice != nullptr ? *slice->trie : vocab_trie;
  if (word != nullptr) deferred = false;

  // Scalar-conditioned probing: a budget (4 unless set otherwise) or either
  // conditioning switch turns prefix probes on.
  const std::optional<std::uint32_t> budget = options.conditioned_budget;
  const ScalarConditionedSwitches& sc = options.conditioned;
  const bool conditioned = budget.has_value() || sc.conditioned || sc.dead_skip;
  const bool later_generation = sc.initial_only && constraint.generation() != 0;
  const bool in_lane = lane.entry != FirstMatchEntry::kNone;
  if constexpr (ONE_ROOT) {
    if (const std::optional<bool> hot =
            try_full_walk_hot_lane(constraint, vocab, trie, roots, cache, table, reset_state, mask, options,
                                   decision.has_value() || in_lane, deferred, budget, conditioned, later_generation)) {
      return *hot;
    }
  }
  const bool skip_probes = options.skip_prefix_probes;
  FullWalkProbes probes{!conditioned || later_generation || skip_probes,
                        (budget.has_value() || sc.dead_skip) && !skip_probes, budget};
  if constexpr (ScopedWalkTable<Table, C>) {
    // Over scopes the probes run whatever the conditioning switches say,
    // and every refused probe cuts its subtree.
    probes.skip = skip_probes || (sc.initial_only && constraint.generation() != 0);
    probes.dead_skip = !probes.skip;
  }

  // Walk state (full_walk_steps.h), the root seeding and the output form.
  FullWalkMaskWriter out(vocab, mask, slice, trie, deferred);
  FullWalk<ONE_ROOT, Table, C> walk(
      constraint, vocab, table, cache, out, trie,
      slice != nullptr ? slice->full_walk_token_markers.span() : vocab.full_walk_token_markers().span(),
      reset_state, word != nullptr ? std::nullopt : decision, probes, profile_work ? &work : nullptr);
  if (std::optional<std::string> error = walk.seed(roots)) return Unexpected(std::move(*error));
  if constexpr (ONE_ROOT) {
    if (in_lane) walk.start_lane(lexer, std::move(lane), DEFER_FINALIZER);
  }
  const FullWalkRootOpRanges root_ops = full_walk_root_op_ranges(
      vocab, trie, roots, table, walk.root_code(), decision.has_value() || in_lane || word != nullptr, deferred,
      options.single_byte_root_walk);
  if (!root_ops.empty()) {
    out.start_positive();
    walk.walk_ranges(root_ops);
  }
  // The adaptive form: exact only where the walk decides or rejects every
  // token itself (no covered class group, no word route, no positive root
  // ranges, no tokens an additive fill keeps).
  bool keeps_tokens = false;
  if constexpr (requires { table.already_set_words(); }) keeps_tokens = table.already_set_words().has_value();
  if (options.adaptive_output && !deferred && root_ops.empty() && !decision.has_value() && word == nullptr &&
      slice == nullptr && !keeps_tokens) {
    out.defer();
  }

  // Traversal: ops in preorder; an edge's first op restores its parent
  // depth, its byte ops step the set, its last op decides the child's token
  // and saves the child's depth.
  while (walk.next()) {
    const std::size_t op_index = walk.cursor();
    const artifact::DynamicMaskTrieFullWalkOp op = walk.next_op();
    const std::uint32_t d = op.parent_depth();
    QUENLOR_INVARIANT(d + 1 < walk.bound(), "full-walk op deeper than the trie bound");
    if (walk.skip_class_group(op_index, op)) continue;
    if (op.first_of_edge() && !walk.restore(d)) {
      walk.prune(op_index);
      continue;
    }
    if constexpr (requires { table.already_set_words(); }) {
      // An additive fill need not walk a subtree whose tokens it has all.
      if (op.first_of_edge() && walk.subtree_already_set(op_index, table.already_set_words())) {
        walk.prune(op_index, false, false);
        continue;
      }
    }
    if (op.consumes_byte()) {
      const FullWalkStep step = walk.step_byte(op_index, op.byte());
      if (step == FullWalkStep::kFailed) return Unexpected(std::move(walk).failure());
      if (step == FullWalkStep::kDied) walk.prune(op_index);
      if (step != FullWalkStep::kGo) continue;
    }
    if (op.last_of_edge()) walk.end_edge(op);
  }

  if (profile_work) {
    out.print_deferred(options.lines(), constraint.generation());
    work.print(options.lines(), cache.work(), cache.node_count());
  }
  // Finish: the deferred decisions in their cheaper form. Tokens the trie
  // walk cannot judge are settled once, after the road is done.
  out.finish();
  return true;
}

// Runs the kernel compiled for the root count and the finalizer form.
template <bool ONE_ROOT, typename Table, FullWalkConstraint C>
Expected<bool, std::string> try_full_walk_mask_with_table_dispatch(
    const C& constraint, const artifact::DynamicMaskVocab& vocab, const artifact::DynamicMaskTrie& trie,
    std::span<const DynamicBranch<typename C::Stack>> roots, std::span<std::uint32_t> mask, Table& table,
    bool defer_finalizer, const FullWalkKernelOptions& options) {
  if (defer_finalizer) {
    return try_full_walk_mask_with_table<ONE_ROOT, true>(constraint, vocab, trie, roots, mask, table, options);
  }
  return try_full_walk_mask_with_table<ONE_ROOT, false>(constraint, vocab, trie, roots, mask, table, options);
}

// The walk over `table` into a scratch mask, copied into `mask` only when
// the walk succeeds: a failure leaves the caller's words untouched. The
// table's `finish` (when it has one) may still turn success into its error.
// `defer_finalizer` is the request's deferred-finalizer switch, `options`
// its other switches.
template <typename Table, FullWalkConstraint C>
Expected<bool, std::string> full_walk_fill_mask(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                                std::span<const DynamicBranch<typename C::Stack>> roots,
                                                std::span<std::uint32_t> mask, Table& table,
                                                bool defer_finalizer, const FullWalkKernelOptions& options) {
  std::vector<std::uint32_t> scratch(mask.size(), 0);
  const artifact::DynamicMaskTrie& trie = *vocab.trie();
  const bool defer = defer_finalizer;
  Expected<bool, std::string> result =
      roots.size() == 1
          ? try_full_walk_mask_with_table_dispatch<true>(constraint, vocab, trie, roots, scratch, table, defer, options)
          : try_full_walk_mask_with_table_dispatch<false>(constraint, vocab, trie, roots, scratch, table, defer,
                                                          options);
  if (!result) return result;
  if constexpr (requires { table.finish(); }) {
    if (std::optional<std::string> error = table.finish()) return Unexpected(std::move(*error));
  }
  if (*result) std::copy(scratch.begin(), scratch.end(), mask.begin());
  return result;
}

// The instances the dynamic mask entry walks with: the GLR walk constraint
// over the configuration table and the two flat tables. They are compiled
// once, in full_walk_config.cc and full_walk_flat.cc; a caller with other
// types instantiates its own.
#define QUENLOR_FULL_WALK_GLR_KERNEL(EXTERN, ONE_ROOT, DEFER_FINALIZER, TABLE)                                    \
  EXTERN template Expected<bool, std::string>                                                                     \
  try_full_walk_mask_with_table<ONE_ROOT, DEFER_FINALIZER, TABLE, GlrWalkConstraint>(                            \
      const GlrWalkConstraint&, const artifact::DynamicMaskVocab&, const artifact::DynamicMaskTrie&,              \
      std::span<const DynamicBranch<GlrWalkConstraint::Stack>>, std::span<std::uint32_t>, TABLE&,                 \
      const FullWalkKernelOptions&)
#define QUENLOR_FULL_WALK_GLR_INSTANCES(EXTERN, TABLE)                                                            \
  QUENLOR_FULL_WALK_GLR_KERNEL(EXTERN, true, false, TABLE);                                                       \
  QUENLOR_FULL_WALK_GLR_KERNEL(EXTERN, true, true, TABLE);                                                        \
  QUENLOR_FULL_WALK_GLR_KERNEL(EXTERN, false, false, TABLE);                                                      \
  QUENLOR_FULL_WALK_GLR_KERNEL(EXTERN, false, true, TABLE);                                                       \
  EXTERN template Expected<bool, std::string> full_walk_fill_mask<TABLE, GlrWalkConstraint>(                      \
      const GlrWalkConstraint&, const artifact::DynamicMaskVocab&,                                                \
      std::span<const DynamicBranch<GlrWalkConstraint::Stack>>, std::span<std::uint32_t>, TABLE&, bool,           \
      const FullWalkKernelOptions&)

QUENLOR_FULL_WALK_GLR_INSTANCES(extern, FullWalkConfigTransitions);
QUENLOR_FULL_WALK_GLR_INSTANCES(extern, FullWalkFlat16);
QUENLOR_FULL_WALK_GLR_INSTANCES(extern, FullWalkFlat32);

}  // namespace quenlor::runtime::dynamic_mask
