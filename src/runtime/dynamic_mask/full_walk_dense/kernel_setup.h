// What the dense full-walk kernel (kernel.h) decides before its walk and
// prints after it: the roots' profile lines, the singleton proofs, the
// master decision with its slice trie, the output scope, the trie tables
// the walk jumps with, and the closing profile lines.
//
// Each function keeps the decisions of the kernel's set-up in their order;
// none changes what the walk writes, only which trie it walks, where it
// starts writing from and how much it prints.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"
#include "runtime/dynamic_mask/full_walk_dense/kernel_steps.h"
#include "runtime/dynamic_mask/full_walk_dense/master.h"
#include "runtime/dynamic_mask/full_walk_dense/output.h"
#include "runtime/dynamic_mask/full_walk_dense/output_scope.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

namespace kernel_detail {

inline std::string terminal_list(const base::BitSet& set) {
  std::string out = "[";
  bool first = true;
  for (const std::uint32_t t : set.to_u32_vec()) {
    if (!first) out += ",";
    out += std::to_string(t);
    first = false;
  }
  return out + "]";
}

}  // namespace kernel_detail

// Profiling: every root's lexer state, matched and future terminals, and
// the terminals its parser node admits.
template <DenseWalkTable T, DenseWalkConstraint C>
void print_dense_root_observations(const diag::Sink& lines, const C& constraint,
                                   std::span<const DynamicBranch<typename C::Stack>> roots, T& table,
                                   FullWalkParserCache<C>& cache, std::uint64_t generation) {
  using kernel_detail::terminal_list;
  for (std::size_t j = 0; j < roots.size(); ++j) {
    const std::uint32_t lexer = roots[j].lexer_state;
    if (lexer < table.physical_state_count()) {
      std::string matched = "[";
      for (const std::uint32_t t : table.matched_terminals(lexer)) {
        matched += (matched.size() > 1 ? "," : "") + std::to_string(t);
      }
      matched += "]";
      lines.line("[quenlor/profile][root_lexer_observation] generation=%llu root=%zu lexer=%u matched=%s futures=%s",
                 static_cast<unsigned long long>(generation), j, lexer, matched.c_str(),
                 terminal_list(table.tokenizer().possible_future_terminals(lexer)).c_str());
    } else {
      lines.line("[quenlor/profile][root_lexer_observation] generation=%llu root=%zu lexer=%u subset_extension=true",
                 static_cast<unsigned long long>(generation), j, lexer);
    }
    const base::BitSet& admitted = cache.admitted(constraint, cache.root_nodes()[j]);
    lines.line("[quenlor/profile][root_admitted_terminals] generation=%llu root=%zu count=%llu ids=%s",
               static_cast<unsigned long long>(generation), j, static_cast<unsigned long long>(admitted.count_ones()),
               terminal_list(admitted).c_str());
    // The tokenizer keeps one expression per terminal when it was built
    // from expressions; terminals without one print nothing.
    if constexpr (requires { table.tokenizer().exprs(); }) {
      const auto& exprs = table.tokenizer().exprs();
      for (const std::uint32_t t : admitted.to_u32_vec()) {
        if (!exprs || t >= exprs->size()) continue;
        lines.line("[quenlor/profile][root_admitted_terminal_expr] generation=%llu root=%zu terminal=%u expr=%s",
                   static_cast<unsigned long long>(generation), j, t, (*exprs)[t].debug_string().c_str());
      }
    }
  }
}

// Singleton proofs: every root can only go on with one and the same
// terminal (admitted by its parser node, or the only one its lexer state
// can still produce), so few tokens survive and the positive scope is
// cheap. The admitted-set proof is asked first.
template <DenseWalkTable T, DenseWalkConstraint C>
bool dense_roots_singleton(const C& constraint, std::span<const DynamicBranch<typename C::Stack>> roots, T& table,
                           FullWalkParserCache<C>& cache, bool any_guarded, const DenseWalkSettings& settings) {
  const std::optional<std::uint32_t> ignore = constraint.ignore_terminal();
  bool singleton = false;
  if (settings.singleton_proof && !ignore && !any_guarded && !roots.empty()) {
    std::optional<std::uint32_t> common;
    singleton = true;
    for (std::size_t j = 0; j < roots.size() && singleton; ++j) {
      const base::BitSet& admitted = cache.admitted(constraint, cache.root_nodes()[j]);
      const std::vector<std::uint32_t> ids = admitted.to_u32_vec();
      singleton = ids.size() == 1 && (!common || *common == ids[0]);
      if (singleton) common = ids[0];
    }
  }
  bool effective_singleton = false;
  if (settings.effective_singleton_proof && !any_guarded && !roots.empty()) {
    std::optional<std::uint32_t> common;
    effective_singleton = true;
    for (std::size_t j = 0; j < roots.size() && effective_singleton; ++j) {
      const std::optional<std::uint32_t> t = table.sole_live_terminal(roots[j].lexer_state);
      effective_singleton = t.has_value() && (!common || *common == *t) &&
                            ((ignore && *ignore == *t) || [&] {
                              const base::BitSet& admitted = cache.admitted(constraint, cache.root_nodes()[j]);
                              return *t < admitted.len() && admitted.contains(*t);
                            }());
      if (effective_singleton) common = t;
    }
  }
  return singleton || effective_singleton;
}

// The master decision a walk keeps, and the trie it then walks.
struct DenseMasterChoice {
  std::optional<MasterDecision> decision;
  std::optional<std::uint16_t> envelope;
  const artifact::DynamicMaskSliceTrie* slice = nullptr;
  const artifact::DynamicMaskTrie* walk_trie = nullptr;
  bool master = false;
  std::uint64_t row = 0;
};

// Master decision: the front door's (tag 0 or 1), else (one free root) the
// walk's own, bounded by the safe envelope; kept only when profitable and
// when the slice trie fits the lexer stack.
template <bool ONE_ROOT, DenseWalkTable T, DenseWalkConstraint C>
DenseMasterChoice choose_dense_master(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                      const artifact::DynamicMaskTrie& given_trie, std::uint32_t master_radius,
                                      std::uint8_t master_tag,
                                      std::span<const DynamicBranch<typename C::Stack>> roots, T& table,
                                      FullWalkParserCache<C>& cache, std::uint64_t generation,
                                      const MasterSettings& settings, const diag::Sink& lines) {
  DenseMasterChoice choice;
  choice.walk_trie = &given_trie;
  const bool quotiented = vocab.grammar_quotiented();
  const bool one_free_root = roots.size() == 1 && !roots[0].guarded();
  std::optional<MasterDecision>& decision = choice.decision;
  std::optional<std::uint16_t>& envelope = choice.envelope;
  if (master_tag <= 1) {
    decision = MasterDecision{static_cast<std::uint16_t>(std::min<std::uint32_t>(master_radius, kUnboundedRadius)),
                              master_tag == 1};
  }
  const artifact::DynamicMaskSliceTrie* master_slice = vocab.llg_slice(kMasterSliceCacheId);
  choice.slice = master_slice;
  if (master_slice == nullptr || !(decision || ONE_ROOT)) return choice;
  const MasterCallSwitches& sw = settings.call;
  if constexpr (ONE_ROOT) {
    const lexer::Tokenizer* exact = constraint_exact_tokenizer(constraint);
    if (!decision && one_free_root && settings.generic_proof) {
      decision = generic_master_decision(vocab, table, exact, roots[0].lexer_state, roots[0].raw_state,
                                         cache.admitted(constraint, cache.root_nodes()[0]), sw, generation, lines);
    }
    if (settings.safe_envelope_upper) {
      const artifact::DynamicMaskSliceTrie* safe = vocab.llg_slice(kSafeSliceCacheId);
      std::optional<std::uint16_t> upper;
      if (one_free_root && roots[0].raw_state && exact != nullptr && !quotiented && safe != nullptr &&
          *roots[0].raw_state < exact->num_states()) {
        upper = safe_envelope_bound(*exact, *roots[0].raw_state, *safe);
      }
      if (upper && *upper < vocab.llg_master_max_safe_chars() &&
          (!decision || (*upper >= decision->radius && !decision->whitespace))) {
        envelope = upper;
        if (!decision) decision = MasterDecision{0, false};
      }
      if (sw.diag_envelope) {
        const auto work = decision ? master_residual_work(vocab, *decision, envelope) : std::nullopt;
        lines.line("[safe_envelope_upper] generation=%llu lower=%s upper=%s work=%s",
                   static_cast<unsigned long long>(generation),
                   master_detail::optional_text(decision ? std::optional<std::uint64_t>(decision->radius)
                                                         : std::nullopt)
                       .c_str(),
                   master_detail::optional_text(envelope).c_str(), master_detail::optional_text(work).c_str());
      }
    }
  }
  if (!decision) return choice;
  const std::optional<std::uint64_t> work = master_residual_work(vocab, *decision, envelope);
  const std::uint64_t ordinary = given_trie.full_walk_ops.size();
  const bool profitable = master_profitable(work, ordinary, sw.permille);
  if (sw.diag_gates) {
    lines.line("[candidate_gate_master] generation=%llu radius=%u whitespace=%s ordinary=%llu residual=%s "
               "profitable=%s",
               static_cast<unsigned long long>(generation), decision->radius, decision->whitespace ? "true" : "false",
               static_cast<unsigned long long>(ordinary), master_detail::optional_text(work).c_str(),
               profitable ? "true" : "false");
  }
  // The slice trie sits one level deeper than the vocabulary's; a trie the
  // lexer stack cannot hold keeps the plain walk.
  const bool fits = std::size_t{master_slice->trie->full_walk_max_parent_depth} + 1 < kDenseLexerStackLevels;
  if (profitable && fits) {
    choice.master = true;
    choice.row = master_index(vocab, decision->radius, decision->whitespace);
    if (!quotiented) choice.walk_trie = master_slice->trie.get();
  } else {
    decision.reset();
    envelope.reset();
  }
  return choice;
}

// Output scope, first rule that applies.
struct DenseScopeFacts {
  bool master = false;
  bool quotiented = false;
  bool proven = false;
  bool profiling = false;
  bool phases = false;
  bool ignore = false;
  bool any_guarded = false;
  bool one_free_root = false;
};
template <DenseWalkConstraint C>
FullWalkOutput::Scope choose_dense_output_scope(const DenseScopeFacts& f, const C& constraint,
                                                const artifact::DynamicMaskTrie& trie,
                                                FullWalkParserCache<C>& cache, const DenseWalkSettings& settings) {
  if (f.master) return FullWalkOutput::Scope::kPositive;
  if (settings.force_positive && !f.ignore && !f.any_guarded) return FullWalkOutput::Scope::kPositive;
  if (!f.quotiented && !f.proven && !f.profiling && !f.phases && !f.ignore && settings.hot_scope &&
      f.one_free_root && trie.full_walk_ops.size() >= 4096 &&
      cache.admitted(constraint, cache.root_nodes()[0]).count_ones() == 2) {
    return FullWalkOutput::Scope::kPositive;
  }
  if (!f.quotiented && f.proven) return FullWalkOutput::Scope::kPositive;
  if (f.any_guarded && f.proven) return FullWalkOutput::Scope::kPositive;
  // An ignore terminal changes no verdict the walk writes, only how many
  // tokens stay open; the deferred scope then writes the cheaper side (few
  // allowed tokens after a closed value, most inside a comment). A guarded
  // walk defers too: its guard often prunes nearly the whole vocabulary at
  // the first byte (after a number's digit), and the deferred scope keeps
  // each dead subtree as one run, where a mask started from every token
  // would clear the subtree's tokens one at a time.
  return FullWalkOutput::Scope::kDeferred;
}

// The walked trie with its markers, its dead-subtree skips (when its owner
// has them for exactly this trie) and, on a master walk over the slice, the
// root groups' classes (only the master slice's groups are classed by safe
// characters).
inline DenseWalkTrie dense_walk_trie(const artifact::DynamicMaskVocab& vocab,
                                     const artifact::DynamicMaskTrie& given_trie, const DenseMasterChoice& m) {
  const artifact::DynamicMaskTrie& trie = *m.walk_trie;
  DenseWalkTrie walked{trie, {}, {}, {}, {}};
  walked.markers = m.walk_trie != &given_trie ? m.slice->full_walk_token_markers.span()
                                              : vocab.full_walk_token_markers().span();
  if (m.walk_trie == vocab.trie().get()) {
    walked.skips = vocab.dead_subtree_skips().span();
    walked.skip_originals = vocab.subtree_original_tokens().span();
  } else if (m.slice != nullptr && m.walk_trie == m.slice->trie.get()) {
    walked.skips = m.slice->dead_subtree_skips.span();
    walked.skip_originals = m.slice->subtree_original_tokens.span();
  }
  if (walked.skips.size() != trie.walk_edges.size() || trie.full_walk_op_edges.size() != trie.full_walk_ops.size()) {
    walked.skips = {};
  }
  if (m.master && m.walk_trie != &given_trie) walked.group_classes = trie.root_layout_classes.span();
  return walked;
}

// The kernel-phase lines of one walk.
template <DenseWalkTable T, DenseWalkConstraint C>
void print_dense_walk_phases(const diag::Sink& lines, const DenseWalk<T, C>& walk, FullWalkParserCache<C>& cache,
                             const FullWalkOutput& out,
                             const std::optional<FullWalkOutputScopeSkip>& scope_skip, bool acceleration,
                             std::uint64_t generation, std::chrono::steady_clock::duration setup,
                             std::chrono::steady_clock::duration walking) {
  const FullWalkDenseCounters& counters = walk.counters();
  const FullWalkBoundaryStorage storage = cache.boundary_storage();
  lines.line("[quenlor/profile][physical_boundary_direct] slots=%llu bytes=%llu adaptive_dense_rows=%llu",
             static_cast<unsigned long long>(storage.direct_slots),
             static_cast<unsigned long long>(storage.direct_bytes),
             static_cast<unsigned long long>(storage.adaptive_dense_rows));
  lines.line("[quenlor/profile][physical_boundary_storage] nodes=%llu allocated_rows=%llu bytes=%llu eager_bytes=%llu",
             static_cast<unsigned long long>(storage.nodes), static_cast<unsigned long long>(storage.allocated_rows),
             static_cast<unsigned long long>(storage.bytes), static_cast<unsigned long long>(storage.eager_bytes));
  lines.line("[quenlor/profile][live_branch_witness] generation=%llu subtrees=%llu rows=%zu",
             static_cast<unsigned long long>(generation), static_cast<unsigned long long>(counters.witness_subtrees),
             walk.proof_rows());
  lines.line("[quenlor/profile][full_walk_acceleration] generation=%llu enabled=%s memo_states=%zu memo_lookups=%llu "
             "memo_hits=%llu outer_hits=%llu identity_subtrees=%llu identity_ops=%llu identity_tokens=%llu "
             "canonical_hits=%llu",
             static_cast<unsigned long long>(generation), acceleration ? "true" : "false", walk.memo_size(),
             static_cast<unsigned long long>(counters.memo_lookups), static_cast<unsigned long long>(counters.memo_hits),
             static_cast<unsigned long long>(counters.outer_hits),
             static_cast<unsigned long long>(counters.identity_subtrees),
             static_cast<unsigned long long>(counters.identity_ops),
             static_cast<unsigned long long>(counters.identity_tokens),
             static_cast<unsigned long long>(cache.canonical_hits()));
  const auto us = [](std::chrono::steady_clock::duration span) {
    return std::chrono::duration<double, std::micro>(span).count();
  };
  lines.line("[quenlor/profile][dynamic_kernel_phases] generation=%llu setup_us=%.1f walk_us=%.1f",
             static_cast<unsigned long long>(generation), us(setup), us(walking));
  if (out.deferring()) {
    lines.line("[quenlor/profile][dynamic_output_deferred] generation=%llu allowed_markers=%zu rejected_markers=%zu "
               "dead_subtrees=%zu positive_mutations=%llu negative_mutations=%llu positive_work=%llu "
               "negative_work=%llu",
               static_cast<unsigned long long>(generation), out.allowed_markers(), out.rejected_markers(),
               out.dead_subtrees(), static_cast<unsigned long long>(out.positive_mutations()),
               static_cast<unsigned long long>(out.negative_mutations()),
               static_cast<unsigned long long>(out.positive_work()),
               static_cast<unsigned long long>(out.negative_work()));
  }
  if (scope_skip) {
    lines.line("[quenlor/profile][root_output_scope] generation=%llu visited=%llu skips=%llu saved_ops=%llu",
               static_cast<unsigned long long>(generation), static_cast<unsigned long long>(scope_skip->visited()),
               static_cast<unsigned long long>(scope_skip->skips()),
               static_cast<unsigned long long>(scope_skip->saved_ops()));
  }
}

// The walk's volume line (dynamic-mask profile). Every finalizing byte goes
// through the step kernels, so the count of finalizers handled inline
// (direct_finalizers) is always 0.
template <DenseWalkTable T, DenseWalkConstraint C>
void print_dense_walk_volume(const diag::Sink& lines, const DenseWalk<T, C>& walk, FullWalkParserCache<C>& cache,
                             const FullWalkOutput& out,
                             std::uint64_t generation) {
  const FullWalkDenseCounters& counters = walk.counters();
  const auto& c = cache.counters();
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  lines.line(
      "[quenlor/profile][full_walk_volume] generation=%llu ops=%llu byte_ops=%llu token_endpoints=%llu "
      "finalizing_bytes=%llu direct_finalizers=%llu pre_effect_byte_ops=%llu pre_effect_token_endpoints=%llu "
      "first_effect_frontiers=%llu scalar_lane_bytes=%llu two_distinct_lane_bytes=%llu two_same_lane_bytes=%llu "
      "multi_lane_bytes=%llu multi_three_same_bytes=%llu multi_branches_2=%llu multi_branches_3=%llu "
      "multi_branches_4plus=%llu multi_two_same_parser=%llu multi_two_both_passed=%llu "
      "multi_two_one_pending=%llu multi_two_both_pending=%llu multi_two_pending_mem1=%llu "
      "multi_two_pending_mem2=%llu multi_two_pending_mem3plus=%llu multi_two_guard_eq_passed_lexer=%llu "
      "multi_two_pending_lexer_is_initial=%llu boundary_calls=%llu boundary_misses=%llu "
      "parser_advance_calls=%llu parser_advance_misses=%llu inadmissible_finalizers=%llu parser_nodes=%llu "
      "dead_tokens_cleared=%llu total_ops=%llu total_tokens=%llu",
      u(generation), u(counters.ops), u(counters.byte_ops), u(counters.token_endpoints), u(counters.finalizing_bytes),
      u(0), u(counters.pre_effect_byte_ops), u(counters.pre_effect_token_endpoints),
      u(counters.first_effect_frontiers), u(counters.scalar_lane_bytes), u(counters.two_distinct_lane_bytes),
      u(counters.two_same_lane_bytes), u(counters.multi_lane_bytes), u(counters.multi_three_same_bytes),
      u(counters.multi_branches_2), u(counters.multi_branches_3), u(counters.multi_branches_4plus),
      u(counters.multi_two_same_parser), u(counters.multi_two_both_passed), u(counters.multi_two_one_pending),
      u(counters.multi_two_both_pending), u(counters.multi_two_pending_mem1), u(counters.multi_two_pending_mem2),
      u(counters.multi_two_pending_mem3plus), u(counters.multi_two_guard_eq_passed_lexer),
      u(counters.multi_two_pending_lexer_is_initial), u(c.boundary_calls), u(c.boundary_misses),
      u(c.parser_advance_calls), u(c.parser_advance_misses), u(c.inadmissible_finalizers), u(cache.node_count()),
      u(out.dead_tokens_cleared()), u(walk.op_count()), u(walk.marker_count()));
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
