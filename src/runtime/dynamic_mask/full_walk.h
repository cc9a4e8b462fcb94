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
// `DEFER_FINALIZER`; the single-root accelerations are not part of it, so
// both flags run the general path. A failing kernel leaves the caller's
// mask as it stood: the entry point works on a scratch copy.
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
#include "runtime/dynamic_mask/config_hot_lane.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"
#include "runtime/dynamic_mask/master_proofs.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/switches.h"
#include "runtime/dynamic_mask/walk_branches.h"
#include "runtime/dynamic_mask/walk_steps.h"

namespace quenlor::runtime::dynamic_mask {

// Branch-set codes of a trie depth: a value below kTwoBranchesApart is one
// guard-free branch on that lexer state.
inline constexpr std::uint32_t kTwoBranchesApart = 0xFFFFFFFC;   // two parser nodes
inline constexpr std::uint32_t kTwoBranchesOneNode = 0xFFFFFFFD; // one node, states do not merge
inline constexpr std::uint32_t kManyBranches = 0xFFFFFFFE;
inline constexpr std::uint32_t kDeadBranches = 0xFFFFFFFF;

namespace full_walk_detail {

// Calls `f(word, bits)` for every (word, bit mask) pair a token marker names.
template <typename F>
void for_marker_bits(const artifact::DynamicMaskVocab& vocab, std::uint64_t marker, F&& f) {
  if (marker == 0) return;
  if ((marker & artifact::kMarkerPairsFlag) == 0) {
    f(marker >> 32, static_cast<std::uint32_t>(marker));
    return;
  }
  const std::uint64_t c = (marker & 0xFFFFFFFF) - 1;
  const auto& offsets = vocab.canonical_original_word_offsets();
  QUENLOR_INVARIANT(c + 1 < offsets.size(), "token marker names a token group without word masks");
  for (std::uint32_t k = offsets[c]; k < offsets[c + 1]; ++k) {
    const artifact::WordBits& pair = vocab.canonical_original_word_masks()[k];
    f(pair.word, pair.bits);
  }
}

inline std::uint64_t marker_bit_count(const artifact::DynamicMaskVocab& vocab, std::uint64_t marker) {
  std::uint64_t count = 0;
  for_marker_bits(vocab, marker, [&](std::uint64_t, std::uint32_t bits) { count += std::popcount(bits); });
  return count;
}

inline void set_marker(const artifact::DynamicMaskVocab& vocab, std::span<std::uint32_t> mask, std::uint64_t marker) {
  for_marker_bits(vocab, marker, [&](std::uint64_t word, std::uint32_t bits) {
    QUENLOR_INVARIANT(word < mask.size(), "token marker word outside the mask");
    mask[word] |= bits;
  });
}

inline void clear_marker(const artifact::DynamicMaskVocab& vocab, std::span<std::uint32_t> mask,
                         std::uint64_t marker) {
  for_marker_bits(vocab, marker, [&](std::uint64_t word, std::uint32_t bits) {
    QUENLOR_INVARIANT(word < mask.size(), "token marker word outside the mask");
    mask[word] &= ~bits;
  });
}

inline void clear_token(std::span<std::uint32_t> mask, std::uint32_t token) {
  QUENLOR_INVARIANT(token / 32 < mask.size(), "subtree token outside the mask");
  mask[token / 32] &= ~(std::uint32_t{1} << (token % 32));
}

inline void copy_start_words(const artifact::DynamicMaskVocab& vocab, std::span<std::uint32_t> mask) {
  const std::span<const std::uint32_t> all = vocab.all_original_token_words().span();
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i < all.size() ? all[i] : 0;
}

}  // namespace full_walk_detail

// The request's switches the kernel reads.
struct FullWalkKernelOptions {
  // Keeps the walk off the hot lane, counts its work and prints it.
  bool profile_config_transitions = false;
  ScalarConditionedSwitches conditioned;
};

// The generic walk's work, counted while profiling configuration
// transitions.
struct FullWalkWork {
  std::uint64_t byte_ops = 0;
  std::uint64_t scalar_byte_ops = 0;
  std::uint64_t two_byte_ops = 0;
  std::uint64_t multi_byte_ops = 0;
  std::uint64_t dead_byte_ops = 0;
  std::uint64_t token_endpoints = 0;
  std::uint64_t allowed_endpoints = 0;
  std::uint64_t blocked_endpoints = 0;
  std::uint64_t blocked_dead_endpoints = 0;
  std::uint64_t blocked_original_tokens = 0;
  std::uint64_t dead_subtree_original_tokens = 0;

  // Prints the closing line with the parser cache's counters; the first-
  // match lane never runs on these tables, so its counters are 0.
  template <typename CacheWork>
  void print(const CacheWork& cache, std::size_t parser_nodes) const {
    using ull = unsigned long long;
    diag::line("[quenlor/profile][generic_walk_work] byte_ops=%llu scalar_byte_ops=%llu two_byte_ops=%llu "
               "multi_byte_ops=%llu dead_byte_ops=%llu token_endpoints=%llu allowed_endpoints=%llu "
               "blocked_endpoints=%llu blocked_dead_endpoints=%llu blocked_original_tokens=%llu "
               "dead_subtree_original_tokens=%llu admitted_subtree_original_tokens=0 boundary_calls=%llu "
               "boundary_hits=%llu boundary_misses=%llu admitted_builds=%llu parser_nodes=%zu "
               "first_match_direct_bytes=0 first_match_direct_finalizers=0 first_match_direct_endpoints=0",
               static_cast<ull>(byte_ops), static_cast<ull>(scalar_byte_ops), static_cast<ull>(two_byte_ops),
               static_cast<ull>(multi_byte_ops), static_cast<ull>(dead_byte_ops), static_cast<ull>(token_endpoints),
               static_cast<ull>(allowed_endpoints), static_cast<ull>(blocked_endpoints),
               static_cast<ull>(blocked_dead_endpoints), static_cast<ull>(blocked_original_tokens),
               static_cast<ull>(dead_subtree_original_tokens), static_cast<ull>(cache.boundary_calls),
               static_cast<ull>(cache.boundary_hits), static_cast<ull>(cache.boundary_misses),
               static_cast<ull>(cache.admitted_builds), parser_nodes);
  }
};

// Writes the walk's decisions into `mask` (every word). Success true means
// the mask is complete; an error text means the walk failed, and the mask
// may then hold anything (callers go through `full_walk_fill_mask`).
template <bool ONE_ROOT, bool DEFER_FINALIZER, typename Table, FullWalkConstraint C>
Expected<bool, std::string> try_full_walk_mask_with_table(const C& constraint,
                                                          const artifact::DynamicMaskVocab& vocab,
                                                          const artifact::DynamicMaskTrie& vocab_trie,
                                                          std::span<const DynamicBranch<typename C::Stack>> roots,
                                                          std::span<std::uint32_t> mask, Table& table,
                                                          const FullWalkKernelOptions& options = {}) {
  using namespace full_walk_detail;
  using Cache = FullWalkParserCache<C>;

  // Set-up: the reset state, the start mask and the parser cache.
  Expected<std::uint32_t, std::string> reset = table.root_state(vocab.mask_runtime_state(0));
  if (!reset) return Unexpected(std::move(reset).error());
  const std::uint32_t reset_state = *reset;
  copy_start_words(vocab, mask);
  Cache cache = Cache::from_roots(constraint, roots, table.boundary_rows(), table.state_count());
  const bool profile_work = options.profile_config_transitions;
  cache.set_profile(profile_work);
  FullWalkWork work;

  const bool any_guarded = [&] {
    for (const auto& root : roots) {
      if (root.guarded()) return true;
    }
    return false;
  }();
  const bool deferred = vocab.grammar_quotiented() && !constraint.ignore_terminal().has_value() && !any_guarded;

  // Master proofs: with a decision the walk goes over the master slice's
  // trie and jumps over the class groups the decision covers.
  const lexer::Tokenizer& lexer = [&]() -> const lexer::Tokenizer& {
    if constexpr (requires { constraint.exact_tokenizer(); }) {
      if (constraint.exact_tokenizer() != nullptr) return *constraint.exact_tokenizer();
    }
    return table.tokenizer();
  }();
  std::optional<MasterDecision> decision;
  if constexpr (ONE_ROOT) {
    decision = config_master_decision(constraint, lexer, vocab, roots, cache, table, vocab_trie.full_walk_ops.size());
  }
  if (!decision.has_value()) {
    decision = finite_exclusion_master_decision(constraint, lexer, vocab, roots, cache, vocab_trie.full_walk_ops.size());
  }
  const artifact::DynamicMaskSliceTrie* master =
      decision.has_value() && !vocab.grammar_quotiented() ? vocab.llg_slice(kMasterSlice) : nullptr;
  QUENLOR_INVARIANT(!decision.has_value() || master != nullptr, "master trie checked above");
  const artifact::DynamicMaskTrie& trie = master != nullptr ? *master->trie : vocab_trie;

  // Scalar-conditioned probing: a budget (4 unless set otherwise) or either
  // conditioning switch turns prefix probes on.
  const std::optional<std::uint32_t> budget = config_scalar_conditioned_budget();
  const ScalarConditionedSwitches& sc = options.conditioned;
  const bool conditioned = budget.has_value() || sc.conditioned || sc.dead_skip;
  const bool later_generation = sc.initial_only && constraint.generation() != 0;

  // The hot lane takes the whole walk of one unguarded root writing the mask
  // directly; under scalar conditioning only a root narrowed to its parser.
  if constexpr (ONE_ROOT) {
    bool eligible = false;
    if constexpr (requires { table.hot_enabled(); }) {
      eligible = !decision.has_value() && roots.size() == 1 && !roots[0].guarded() && !deferred && table.hot_enabled() &&
                 !options.profile_config_transitions && (!conditioned || roots[0].parser_projected);
    }
    if (dynamic_mask_profile_enabled(constraint.generation())) {
      const auto some = [](std::optional<std::uint32_t> v) {
        return v.has_value() ? "Some(" + std::to_string(*v) + ")" : std::string("None");
      };
      std::optional<std::uint32_t> hot_id;
      if constexpr (requires { table.is_hot(0u); }) {
        if (!roots.empty() && table.is_hot(roots[0].lexer_state)) hot_id = roots[0].lexer_state & 0xFF;
      }
      diag::line("[quenlor/profile][hot_scalar_gate] generation=%llu eligible=%s all_consume=%s root_config=%u "
                 "exact_raw=%s hot_id=%s",
                 static_cast<unsigned long long>(constraint.generation()), eligible ? "true" : "false",
                 trie.full_walk_ops.size() == trie.edge_bytes.size() ? "true" : "false",
                 roots.empty() ? 0xFFFFFFFFu : roots[0].lexer_state,
                 roots.empty() ? "None" : some(table.exact_raw_state(roots[0].lexer_state)).c_str(),
                 some(hot_id).c_str());
    }
    if (eligible) {
      const FullWalkHotLaneProbes probes{(sc.conditioned || budget.has_value() || sc.dead_skip) && !later_generation,
                                         sc.dead_skip || budget.has_value(), budget};
      const std::optional<bool> lane = try_full_walk_hot_scalar_edges(
          constraint, vocab, trie, roots[0].lexer_state, cache.root_node(0), reset_state, cache, table, mask, probes,
          [&](std::uint64_t marker) { clear_marker(vocab, mask, marker); });
      if (lane.has_value()) return *lane;
      copy_start_words(vocab, mask);
    }
  }

  // Prefix probes of the general walk.
  const bool skip_probes = !conditioned || later_generation || skip_prefix_probes();
  const bool probe_dead_skip = (budget.has_value() || sc.dead_skip) && !skip_prefix_probes();
  std::uint32_t probe_count = 0;

  const std::size_t bound = std::size_t{trie.full_walk_max_parent_depth} + 2;
  std::vector<std::uint32_t> depth_code(bound, kDeadBranches);
  std::vector<std::uint32_t> depth_node(bound, 0);
  std::vector<std::array<std::uint32_t, 4>> depth_pair(bound, {0, 0, 0, 0});
  std::vector<std::uint8_t> depth_suppress(bound, 0);
  FullWalkOwnedSlots slots;
  FullWalkUnionMemos memos;

  std::vector<std::uint64_t> accepted_markers;
  std::vector<std::uint64_t> rejected_markers;
  std::vector<std::uint32_t> rejected_nodes;
  std::uint64_t accepted_bits = 0;
  std::uint64_t rejected_bits = 0;

  // Registers of the current position.
  std::uint32_t code = kDeadBranches;
  std::uint32_t node = 0;
  std::array<std::uint32_t, 4> pair{0, 0, 0, 0};
  FullWalkManyState many;
  std::uint8_t suppress = 0;

  const auto set_single = [&](std::uint32_t lexer, std::uint32_t parser) {
    code = lexer;
    node = parser;
  };
  const auto pair_rule = [&](FullWalkLexerParser a, FullWalkLexerParser b) {
    if (a.parser != b.parser) {
      code = kTwoBranchesApart;
      pair = {a.lexer, a.parser, b.lexer, b.parser};
      return;
    }
    if (std::optional<std::uint32_t> u = full_walk_projection_union_two(table, memos, a.lexer, b.lexer)) {
      set_single(*u, a.parser);
      return;
    }
    code = kTwoBranchesOneNode;
    pair = {a.lexer, a.parser, b.lexer, b.parser};
  };
  const auto vector_rule = [&](FullWalkBranches branches) {
    if (std::optional<FullWalkLexerParser> merged = full_walk_merge_branches_same_parser(table, memos, branches)) {
      set_single(merged->lexer, merged->parser);
      return;
    }
    code = kManyBranches;
    many = full_walk_many_state_from_branches(std::move(branches));
  };
  const auto many_rule = [&](FullWalkManyState next) {
    if (next.is_three()) {
      const FullWalkManyState::Three& three = next.three();
      if (std::optional<std::uint32_t> u = full_walk_projection_union_three(
              table, memos, three.lexer_states[0], three.lexer_states[1], three.lexer_states[2])) {
        set_single(*u, three.parser_node);
        return;
      }
      code = kManyBranches;
      many = std::move(next);
      return;
    }
    FullWalkBranches& branches = next.branches();
    if (branches.empty()) {
      code = kDeadBranches;
    } else if (branches.size() == 1 && branches[0].guard_free()) {
      set_single(branches[0].lexer_state, branches[0].parser_node);
    } else if (branches.size() == 1) {
      code = kManyBranches;
      many = std::move(next);
    } else if (branches.size() == 2 && branches[0].guard_free() && branches[1].guard_free()) {
      pair_rule({branches[0].lexer_state, branches[0].parser_node}, {branches[1].lexer_state, branches[1].parser_node});
    } else {
      vector_rule(std::move(branches));
    }
  };

  // Root seeding at depth 0.
  if (roots.size() == 1 && !roots[0].guarded()) {
    depth_code[0] = roots[0].lexer_state;
    depth_node[0] = cache.root_node(0);
    depth_suppress[0] = roots[0].futures_admitted ? 1 : 0;
  } else if (roots.size() == 2 && !roots[0].guarded() && !roots[1].guarded()) {
    const FullWalkLexerParser a{roots[0].lexer_state, cache.root_node(0)};
    const FullWalkLexerParser b{roots[1].lexer_state, cache.root_node(1)};
    pair_rule(a, b);
    depth_code[0] = code;
    depth_node[0] = node;
    depth_pair[0] = pair;
  } else {
    FullWalkBranches branches;
    for (std::size_t j = 0; j < roots.size(); ++j) {
      Expected<std::optional<FullWalkPruneGuard>, std::string> guard =
          full_walk_prune_guard_from_initial(table, roots[j].initial_guards);
      if (!guard) return Unexpected(std::move(guard).error());
      full_walk_push_unique(branches, FullWalkBranch{roots[j].lexer_state, cache.root_node(j), std::move(*guard)});
    }
    if (std::optional<FullWalkLexerParser> merged = full_walk_merge_branches_same_parser(table, memos, branches)) {
      depth_code[0] = merged->lexer;
      depth_node[0] = merged->parser;
    } else {
      depth_code[0] = kManyBranches;
      full_walk_owned_many_slot(slots, 0, bound) = full_walk_many_state_from_branches(std::move(branches));
    }
  }

  const std::span<const std::uint64_t> markers =
      master != nullptr ? master->full_walk_token_markers.span() : vocab.full_walk_token_markers().span();
  // The original ids below a node of the walked trie.
  const auto subtree_tokens = [&](std::uint32_t n) -> std::span<const std::uint32_t> {
    if (master == nullptr) return vocab.subtree_original_tokens(n);
    const artifact::DynamicMaskTrieNode& node = trie.nodes[n];
    const auto& offsets = master->subtree_original_token_offsets;
    QUENLOR_INVARIANT(node.subtree_token_end < offsets.size() && node.subtree_token_start <= node.subtree_token_end,
                      "master subtree token range out of range");
    const std::uint32_t from = offsets[node.subtree_token_start];
    const std::uint32_t to = offsets[node.subtree_token_end];
    QUENLOR_INVARIANT(from <= to && to <= master->subtree_original_tokens.size(),
                      "master subtree offsets run past the originals");
    return master->subtree_original_tokens.span().subspan(from, to - from);
  };
  const std::span<const artifact::DynamicMaskTrieFullWalkOp> ops = trie.full_walk_ops.span();
  const bool root_has_token = trie.nodes[0].token_id.has_value();

  // Single-byte root walk: only the subtrees of the few root edges whose
  // first byte the root can read at all, building the mask positively.
  struct RootOpRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    std::uint64_t marker_cursor = 0;
  };
  absl::InlinedVector<RootOpRange, 8> root_ops;
  if (!decision.has_value() && !deferred && roots.size() == 1 && !roots[0].guarded() && vocab.full_to_mask_state().empty() &&
      vocab.mask_projection_to_determinized().empty() && depth_code[0] < kTwoBranchesApart && !root_has_token &&
      trie.full_walk_root_byte_op_starts.has_value() && roots[0].raw_state.has_value() &&
      single_byte_root_walk_enabled()) {
    std::optional<artifact::DynamicMaskByteSet> bytes =
        table.root_next_bytes(*roots[0].raw_state, depth_code[0], roots[0].parser_projected);
    std::uint32_t count = 0;
    if (bytes.has_value()) {
      for (const std::uint64_t w : bytes->words) count += std::popcount(w);
    }
    if (count >= 1 && count <= 8) {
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
      if (root_ops.empty() || 2 * total > ops.size()) root_ops.clear();
    }
  }
  const bool positive_direct = !root_ops.empty();
  if (positive_direct) std::fill(mask.begin(), mask.end(), 0u);

  const auto passes = [&](std::uint32_t lexer, std::uint32_t parser) {
    return lexer == reset_state || cache.boundary_allowed(constraint, table, lexer, parser);
  };
  const auto decide = [&](std::uint64_t marker, bool accepted) {
    if (deferred) {
      (accepted ? accepted_markers : rejected_markers).push_back(marker);
      (accepted ? accepted_bits : rejected_bits) += marker_bit_count(vocab, marker);
    } else if (positive_direct) {
      if (accepted) set_marker(vocab, mask, marker);
    } else if (!accepted) {
      clear_marker(vocab, mask, marker);
    }
  };

  std::size_t cursor = 0;
  std::size_t root_group = 0;
  std::size_t op_end = ops.size();
  std::uint64_t marker_cursor = 0;
  std::size_t range = 0;
  if (positive_direct) {
    cursor = root_ops[0].first;
    op_end = root_ops[0].end;
    marker_cursor = root_ops[0].marker_cursor;
  }

  // `died`: the walk state died here (a dead prefix probe's cut is not
  // counted as one).
  // `clear`: the subtree's tokens are rejected (a covered class group
  // keeps them allowed).
  const auto prune = [&](std::size_t op_index, bool died = true, bool clear = true) {
    QUENLOR_INVARIANT(op_index < trie.full_walk_op_edges.size(), "full-walk op outside the op stream");
    const artifact::DynamicMaskTrieWalkEdge& e = trie.walk_edges[trie.full_walk_op_edges[op_index]];
    const artifact::DynamicMaskTrieNode& child = trie.nodes[e.child];
    if (!clear) {
    } else if (deferred) {
      rejected_nodes.push_back(e.child);
      rejected_bits += subtree_tokens(e.child).size();
    } else if (!positive_direct) {
      for (const std::uint32_t token : subtree_tokens(e.child)) clear_token(mask, token);
    }
    const std::uint64_t end_tokens = child.subtree_token_end;
    marker_cursor = root_has_token ? (end_tokens == 0 ? 0 : end_tokens - 1) : end_tokens;
    const std::size_t next = trie.full_walk_edge_op_starts[e.subtree_end];
    QUENLOR_INVARIANT(next <= ops.size() && next > op_index, "full-walk subtree end outside the op stream");
    cursor = next;
    code = kDeadBranches;
    if (profile_work && died && clear) work.dead_subtree_original_tokens += subtree_tokens(e.child).size();
    return subtree_tokens(e.child).size();
  };

  while (true) {
    if (positive_direct && cursor >= op_end) {
      if (++range >= root_ops.size()) break;
      cursor = root_ops[range].first;
      op_end = root_ops[range].end;
      marker_cursor = root_ops[range].marker_cursor;
    }
    if (cursor >= ops.size()) break;
    const std::size_t op_index = cursor;
    const artifact::DynamicMaskTrieFullWalkOp op = ops[cursor++];
    const std::uint32_t d = op.parent_depth();
    QUENLOR_INVARIANT(d + 1 < bound, "full-walk op deeper than the trie bound");

    // A byte-less root edge heads a class group of the master trie.
    if (d == 0 && !op.consumes_byte()) {
      const std::size_t group = root_group++;
      if (decision.has_value() && group < trie.root_layout_classes.size() &&
          decision->covers(trie.root_layout_classes[group])) {
        prune(op_index, false, false);
        continue;
      }
    }

    if (op.first_of_edge()) {
      code = depth_code[d];
      suppress = depth_suppress[d];
      if (code < kTwoBranchesApart) {
        node = depth_node[d];
      } else if (code == kTwoBranchesApart || code == kTwoBranchesOneNode) {
        pair = depth_pair[d];
      } else if (code == kManyBranches) {
        many = *full_walk_owned_many_slot(slots, d, bound);
      } else {
        prune(op_index);
        continue;
      }
    }

    if (op.consumes_byte()) {
      const std::uint8_t byte = op.byte();
      if (profile_work) {
        ++work.byte_ops;
        ++(code < kTwoBranchesApart                                  ? work.scalar_byte_ops
           : code == kTwoBranchesApart || code == kTwoBranchesOneNode ? work.two_byte_ops
           : code == kManyBranches                                    ? work.multi_byte_ops
                                                                      : work.dead_byte_ops);
      }
      if (code == kDeadBranches) {
        prune(op_index);
        continue;
      }
      if (code < kTwoBranchesApart) {
        const FullWalkCell cell = table.cell(code, byte);
        if (cell.none()) {
          prune(op_index);
          continue;
        }
        if (!cell.finalizing) {
          code = cell.target;
          // A plain step whose pair can end no token any more kills the
          // branch; with dead skip its subtree is cut at once.
          if (!skip_probes && suppress == 0 && !(budget.has_value() && probe_count >= *budget)) {
            if (code == reset_state || cache.boundary_allowed(constraint, table, code, node)) {
              probe_count = probe_count == 0xFFFFFFFF ? probe_count : probe_count + 1;
            } else if (probe_dead_skip) {
              const std::size_t cut = prune(op_index, false);
              probe_count = cut > 0 ? 0 : (probe_count == 0xFFFFFFFF ? probe_count : probe_count + 1);
              suppress = 0;
              continue;
            } else {
              code = kDeadBranches;
              suppress = 0;
            }
          }
        } else if (const std::uint32_t t = ONE_ROOT ? table.finalizer_code(cell.target) : kManyFinalizerCode;
                   t != kManyFinalizerCode && t != kNoFinalizerCode) {
          // One terminal ends: the scalar finalizer's answer without its
          // successor list.
          suppress = 0;
          const std::optional<std::uint32_t> child = cache.advance(constraint, node, t);
          if (!child.has_value()) {
            set_single(cell.target, node);
          } else {
            const std::uint32_t restart = cache.initial_lexer(constraint, table, reset_state, *child);
            std::optional<FullWalkPruneGuard> guards;
            if (table.single_finalizer_continues(cell.target)) {
              guards = full_walk_remember_terminal_match(std::nullopt, table, cell.target, t);
            }
            if (!guards.has_value() && restart == cell.target && *child == node) {
              set_single(cell.target, node);
            } else if (!guards.has_value()) {
              pair_rule({restart, *child}, {cell.target, node});
            } else {
              FullWalkBranches branches;
              branches.push_back(FullWalkBranch{restart, *child, std::move(guards)});
              branches.push_back(FullWalkBranch{cell.target, node, std::nullopt});
              code = kManyBranches;
              many = full_walk_many_state_from_branches(std::move(branches));
            }
          }
        } else {
          FullWalkFinalizerBranches result =
              full_walk_scalar_finalizer(table, cell.target, node, reset_state, cache, constraint);
          suppress = 0;
          if (auto* one = std::get_if<FullWalkFinalizerBranches::One>(&result.value)) {
            set_single(one->branch.lexer_state, one->branch.parser_node);
          } else if (auto* two = std::get_if<FullWalkFinalizerBranches::Two>(&result.value)) {
            if (two->first.guard_free() && two->second.guard_free()) {
              pair_rule({two->first.lexer_state, two->first.parser_node},
                        {two->second.lexer_state, two->second.parser_node});
            } else {
              FullWalkBranches branches;
              branches.push_back(std::move(two->first));
              branches.push_back(std::move(two->second));
              code = kManyBranches;
              many = full_walk_many_state_from_branches(std::move(branches));
            }
          } else {
            vector_rule(std::move(std::get<FullWalkFinalizerBranches::Many>(result.value).branches));
          }
        }
      } else if (code == kTwoBranchesApart || code == kTwoBranchesOneNode) {
        const FullWalkLexerParser first{pair[0], pair[1]};
        const FullWalkLexerParser second{pair[2], pair[3]};
        const FullWalkCell c1 = table.cell(first.lexer, byte);
        const FullWalkCell c2 = table.cell(second.lexer, byte);
        if (!c1.none() && !c2.none() && !c1.finalizing && !c2.finalizing) {
          if (c1.target == c2.target && first.parser == second.parser) {
            set_single(c1.target, first.parser);
          } else {
            pair_rule({c1.target, first.parser}, {c2.target, second.parser});
          }
        } else {
          FullWalkStepTwoResult result =
              full_walk_step_two_finalizing(first, second, c1, c2, reset_state, table, cache, constraint);
          if (std::holds_alternative<FullWalkStepTwoResult::Dead>(result.value)) {
            prune(op_index);
            continue;
          }
          if (auto* scalar = std::get_if<FullWalkStepTwoResult::Scalar>(&result.value)) {
            set_single(scalar->branch.lexer, scalar->branch.parser);
          } else if (auto* two = std::get_if<FullWalkStepTwoResult::Pair>(&result.value)) {
            pair_rule(two->first, two->second);
          } else {
            vector_rule(std::move(std::get<FullWalkStepTwoResult::Many>(result.value).branches));
          }
        }
      } else {
        FullWalkManyState next = full_walk_step_many_state(many, byte, reset_state, table, cache, constraint);
        if (!next.is_three() && next.branches().empty()) {
          prune(op_index);
          continue;
        }
        many_rule(std::move(next));
      }
    }

    if (op.last_of_edge()) {
      if (op.child_has_token()) {
        QUENLOR_INVARIANT(marker_cursor < markers.size(), "full-walk token marker outside the marker list");
        const std::uint64_t marker = markers[marker_cursor++];
        bool accepted = false;
        if (code < kTwoBranchesApart) {
          accepted = suppress != 0 || passes(code, node);
        } else if (code == kTwoBranchesApart || code == kTwoBranchesOneNode) {
          accepted = passes(pair[0], pair[1]) || passes(pair[2], pair[3]);
        } else if (code == kManyBranches) {
          if (many.is_three()) {
            const FullWalkManyState::Three& three = many.three();
            for (const std::uint32_t lexer : three.lexer_states) {
              if (passes(lexer, three.parser_node)) {
                accepted = true;
                break;
              }
            }
          } else {
            for (const FullWalkBranch& b : many.branches()) {
              if (passes(b.lexer_state, b.parser_node)) {
                accepted = true;
                break;
              }
            }
          }
        }
        decide(marker, accepted);
        if (profile_work) {
          ++work.token_endpoints;
          ++(accepted ? work.allowed_endpoints : work.blocked_endpoints);
          if (!accepted) {
            work.blocked_dead_endpoints += code == kDeadBranches ? 1 : 0;
            work.blocked_original_tokens += marker_bit_count(vocab, marker);
          }
        }
      }
      const std::size_t child_depth = std::size_t{d} + 1;
      depth_code[child_depth] = code;
      if (code < kTwoBranchesApart) {
        depth_node[child_depth] = node;
      } else if (code == kTwoBranchesApart || code == kTwoBranchesOneNode) {
        depth_pair[child_depth] = pair;
      } else if (code == kManyBranches) {
        // The next op starts an edge and reloads the register from a slot,
        // so the set moves instead of being copied.
        full_walk_owned_many_slot(slots, child_depth, bound) = std::move(many);
      }
    }
  }

  if (profile_work) {
    if (deferred) {
      diag::line("[quenlor/profile][generic_adaptive_output] generation=%llu positive_work=%llu negative_work=%llu",
                 static_cast<unsigned long long>(constraint.generation()),
                 static_cast<unsigned long long>(accepted_bits), static_cast<unsigned long long>(rejected_bits));
    }
    work.print(cache.work(), cache.node_count());
  }

  // Finish: the deferred decisions in their cheaper form. Tokens the trie
  // walk cannot judge are settled once, after the road is done.
  if (deferred) {
    if (accepted_bits > rejected_bits) {
      copy_start_words(vocab, mask);
      for (const std::uint32_t n : rejected_nodes) {
        for (const std::uint32_t token : vocab.subtree_original_tokens(n)) clear_token(mask, token);
      }
      for (const std::uint64_t marker : rejected_markers) clear_marker(vocab, mask, marker);
    } else {
      std::fill(mask.begin(), mask.end(), 0u);
      for (const std::uint64_t marker : accepted_markers) set_marker(vocab, mask, marker);
    }
    if (root_has_token) {
      const std::uint32_t t = *trie.nodes[0].token_id;
      const auto& offsets = vocab.canonical_original_word_offsets();
      if (std::size_t{t} + 1 < offsets.size()) {
        for (std::uint32_t k = offsets[t]; k < offsets[t + 1]; ++k) {
          const artifact::WordBits& wb = vocab.canonical_original_word_masks()[k];
          if (wb.word < mask.size()) mask[wb.word] |= wb.bits;
        }
      }
    }
  }
  return true;
}

// Runs the kernel compiled for the root count and the finalizer form.
template <bool ONE_ROOT, typename Table, FullWalkConstraint C>
Expected<bool, std::string> try_full_walk_mask_with_table_dispatch(
    const C& constraint, const artifact::DynamicMaskVocab& vocab, const artifact::DynamicMaskTrie& trie,
    std::span<const DynamicBranch<typename C::Stack>> roots, std::span<std::uint32_t> mask, Table& table,
    bool defer_finalizer, const FullWalkKernelOptions& options = {}) {
  if (defer_finalizer) {
    return try_full_walk_mask_with_table<ONE_ROOT, true>(constraint, vocab, trie, roots, mask, table, options);
  }
  return try_full_walk_mask_with_table<ONE_ROOT, false>(constraint, vocab, trie, roots, mask, table, options);
}

// The walk over `table` into a scratch mask, copied into `mask` only when
// the walk succeeds: a failure leaves the caller's words untouched. The
// table's `finish` (when it has one) may still turn success into its error.
// `defer_finalizer` is the request's deferred-finalizer switch.
template <typename Table, FullWalkConstraint C>
Expected<bool, std::string> full_walk_fill_mask(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                                std::span<const DynamicBranch<typename C::Stack>> roots,
                                                std::span<std::uint32_t> mask, Table& table,
                                                bool defer_finalizer = false,
                                                const FullWalkKernelOptions& options = {}) {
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
