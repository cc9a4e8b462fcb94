// The dense full-walk kernel: one depth-first pass over the vocabulary
// trie's op stream that steps every live (lexer state, parser node) branch
// through a dense table and decides every token.
//
// The branch set of a trie level lives in a fixed 256-level lexer stack as
// one of six compact forms (dead, one branch, two branches on different or
// on one parser node, a guarded pair, or a general set in the many-branch
// stack), so the common shapes never allocate. A set that dies skips its
// whole subtree. Subtrees may also be decided in one piece: when every byte
// below a node is known to map the set onto itself (self-loops learned on
// the way, identity proofs of the table, the many-branch memo's loops), all
// its tokens share the set's verdict; when some guard-free branch loops on
// them all and can end a token, all are allowed. Both only change how much
// is walked, never the mask.
//
// The kernel writes the mask the trie decides; the entry's corrections
// (special, placeholder and empty-byte tokens) come after it, as for every
// other kernel. It runs on the caller's thread, keeps everything per call,
// reads its process switches once per call and prints only through
// diag::line.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"
#include "runtime/dynamic_mask/full_walk_dense/hot_gate.h"
#include "runtime/dynamic_mask/full_walk_dense/identity.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_view.h"
#include "runtime/dynamic_mask/full_walk_dense/many_branch.h"
#include "runtime/dynamic_mask/full_walk_dense/master.h"
#include "runtime/dynamic_mask/full_walk_dense/output.h"
#include "runtime/dynamic_mask/full_walk_dense/output_scope.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/prune_guard.h"
#include "runtime/dynamic_mask/full_walk_dense/step_kernels.h"
#include "runtime/dynamic_mask/full_walk_dense/subset16.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// Frontier codes of a lexer-stack level; anything below is one branch on
// that lexer state.
inline constexpr std::uint32_t kFrontierPairSplit = 0xFFFFFFFB;
inline constexpr std::uint32_t kFrontierPairShared = 0xFFFFFFFC;
inline constexpr std::uint32_t kFrontierGuardedPair = 0xFFFFFFFD;
inline constexpr std::uint32_t kFrontierMany = 0xFFFFFFFE;
inline constexpr std::uint32_t kFrontierDead = 0xFFFFFFFF;

inline constexpr std::size_t kDenseLexerStackLevels = 256;

// Subtree shortcut thresholds: ops below the node and tokens decided.
inline constexpr std::uint64_t kIdentityMinOps = 8;
inline constexpr std::uint64_t kIdentityMinTokens = 4;
inline constexpr std::uint64_t kWitnessMinOps = 64;
inline constexpr std::uint64_t kWitnessMinTokens = 16;

// Counters of one walk. The memo and shortcut ones are always kept; the
// volume ones only while the dynamic-mask profile is on.
struct FullWalkDenseCounters {
  std::uint64_t memo_lookups = 0;
  std::uint64_t memo_hits = 0;
  std::uint64_t outer_hits = 0;
  std::uint64_t identity_subtrees = 0;
  std::uint64_t identity_ops = 0;
  std::uint64_t identity_tokens = 0;
  std::uint64_t witness_subtrees = 0;
  std::uint64_t ops = 0;
  std::uint64_t byte_ops = 0;
  std::uint64_t token_endpoints = 0;
  std::uint64_t finalizing_bytes = 0;
  std::uint64_t scalar_lane_bytes = 0;
  std::uint64_t two_distinct_lane_bytes = 0;
  std::uint64_t two_same_lane_bytes = 0;
  std::uint64_t multi_lane_bytes = 0;
  std::uint64_t multi_three_same_bytes = 0;
  // Before the first byte on the path at which some branch's cell matched
  // a terminal (the first effect), and the frontiers where that happened.
  std::uint64_t pre_effect_byte_ops = 0;
  std::uint64_t pre_effect_token_endpoints = 0;
  std::uint64_t first_effect_frontiers = 0;
  // Shapes of the general frontiers stepped: branch counts (a triple counts
  // as three), and for two branches their parser nodes and guards.
  std::uint64_t multi_branches_2 = 0;
  std::uint64_t multi_branches_3 = 0;
  std::uint64_t multi_branches_4plus = 0;
  std::uint64_t multi_two_same_parser = 0;
  std::uint64_t multi_two_both_passed = 0;
  std::uint64_t multi_two_one_pending = 0;
  std::uint64_t multi_two_both_pending = 0;
  std::uint64_t multi_two_pending_mem1 = 0;
  std::uint64_t multi_two_pending_mem2 = 0;
  std::uint64_t multi_two_pending_mem3plus = 0;
  std::uint64_t multi_two_guard_eq_passed_lexer = 0;
  std::uint64_t multi_two_pending_lexer_is_initial = 0;
};

namespace kernel_detail {

// Position in the marker list of a node's token range value: the root's
// own token (the empty string) has no marker.
inline std::size_t token_position(std::uint32_t value, bool root_has_token) {
  if (!root_has_token) return value;
  return value == 0 ? 0 : value - 1;
}

inline bool byte_set_within(const artifact::DynamicMaskByteSet& bytes, const artifact::DynamicMaskByteSet& set) {
  for (int k = 0; k < 4; ++k) {
    if ((bytes.words[k] & ~set.words[k]) != 0) return false;
  }
  return true;
}

inline void add_u8set(artifact::DynamicMaskByteSet& into, const lexer::U8Set& bytes) {
  for (int k = 0; k < 4; ++k) into.words[k] |= bytes.word(k);
}

inline std::string terminal_list(const lexer::BitSet& set) {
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

// The mask of `roots` over `table` into `mask` (every word). `reset_state`
// is the table state a branch restarts in after a terminal ends. The table
// is only borrowed: a table that holds a lock keeps it until the caller
// drops it, after this call's caches are gone. `master_radius` and
// `master_tag` carry the front door's master decision (tag 0 or 1: the
// whitespace flag, 2: none); a one-root walk without one may find its own
// (master.h). A profitable decision seeds the mask from its master row and
// walks the master slice's trie instead of `trie`, skipping the root groups
// the row already settles.
// `scope_words`: tokens the caller settles itself, whose trie subtrees the
// walk may skip without writing their bits (output_scope.h).
// `kernel_profile_generation` selects the kernel-phase lines.
// Success true: the mask is complete. An error or an invariant stop leaves
// the mask in any state; callers write through scratch.
template <bool ONE_ROOT, DenseWalkTable T, DenseWalkConstraint C>
Expected<bool, std::string> try_full_walk_mask_with_table_from_initial_in_output_scope(
    const C& constraint, const artifact::DynamicMaskVocab& vocab, const artifact::DynamicMaskTrie& given_trie,
    std::uint32_t master_radius, std::uint8_t master_tag, std::span<const DynamicBranch<typename C::Stack>> roots,
    std::span<std::uint32_t> mask, T& table, std::uint32_t reset_state,
    std::optional<std::span<const std::uint32_t>> scope_words,
    std::optional<std::uint64_t> kernel_profile_generation) {
  using namespace kernel_detail;
  using Cache = FullWalkParserCache<C>;
  using Clock = std::chrono::steady_clock;
  QUENLOR_INVARIANT(std::size_t{given_trie.full_walk_max_parent_depth} + 1 < kDenseLexerStackLevels,
                    "dense walk entered with a trie deeper than its lexer stack");

  // ---- Set-up.
  const std::uint64_t generation = static_cast<std::uint64_t>(constraint.generation());
  const bool phases = kernel_profile_generation.has_value() && *kernel_profile_generation == generation;
  const Clock::time_point start = Clock::now();
  const bool profiling = dynamic_mask_profile_enabled(generation);
  const bool acceleration = full_walk_acceleration_enabled();
  const bool guarded_pairs = full_walk_guarded_pair_enabled();
  const bool witness_enabled = live_branch_witness_enabled();
  const std::optional<std::uint32_t> ignore = constraint.ignore_terminal();

  Cache cache = Cache::from_roots(constraint, roots, table.domain(), profiling);

  if (profiling) {
    for (std::size_t j = 0; j < roots.size(); ++j) {
      const std::uint32_t lexer = roots[j].lexer_state;
      if (lexer < table.physical_state_count()) {
        std::string matched = "[";
        for (const std::uint32_t t : table.matched_terminals(lexer)) {
          matched += (matched.size() > 1 ? "," : "") + std::to_string(t);
        }
        matched += "]";
        diag::line("[quenlor/profile][root_lexer_observation] generation=%llu root=%zu lexer=%u matched=%s futures=%s",
                   static_cast<unsigned long long>(generation), j, lexer, matched.c_str(),
                   terminal_list(table.tokenizer().possible_future_terminals(lexer)).c_str());
      } else {
        diag::line("[quenlor/profile][root_lexer_observation] generation=%llu root=%zu lexer=%u subset_extension=true",
                   static_cast<unsigned long long>(generation), j, lexer);
      }
      const lexer::BitSet& admitted = cache.admitted(constraint, cache.root_nodes()[j]);
      diag::line("[quenlor/profile][root_admitted_terminals] generation=%llu root=%zu count=%llu ids=%s",
                 static_cast<unsigned long long>(generation), j, static_cast<unsigned long long>(admitted.count_ones()),
                 terminal_list(admitted).c_str());
      // The tokenizer keeps one expression per terminal when it was built
      // from expressions; terminals without one print nothing.
      if constexpr (requires { table.tokenizer().exprs(); }) {
        const auto& exprs = table.tokenizer().exprs();
        for (const std::uint32_t t : admitted.to_u32_vec()) {
          if (!exprs || t >= exprs->size()) continue;
          diag::line("[quenlor/profile][root_admitted_terminal_expr] generation=%llu root=%zu terminal=%u expr=%s",
                     static_cast<unsigned long long>(generation), j, t, (*exprs)[t].debug_string().c_str());
        }
      }
    }
  }

  bool any_guarded = false;
  for (const auto& root : roots) any_guarded = any_guarded || root.guarded();

  // Singleton proofs: every root can only go on with one and the same
  // terminal, so few tokens survive and the positive scope is cheap.
  bool singleton = false;
  if (singleton_positive_rebuild_enabled() && !ignore && !any_guarded && !roots.empty()) {
    std::optional<std::uint32_t> common;
    singleton = true;
    for (std::size_t j = 0; j < roots.size() && singleton; ++j) {
      const lexer::BitSet& admitted = cache.admitted(constraint, cache.root_nodes()[j]);
      const std::vector<std::uint32_t> ids = admitted.to_u32_vec();
      singleton = ids.size() == 1 && (!common || *common == ids[0]);
      if (singleton) common = ids[0];
    }
  }
  bool effective_singleton = false;
  if (effective_singleton_positive_rebuild_enabled() && !any_guarded && !roots.empty()) {
    std::optional<std::uint32_t> common;
    effective_singleton = true;
    for (std::size_t j = 0; j < roots.size() && effective_singleton; ++j) {
      const std::optional<std::uint32_t> t = table.sole_live_terminal(roots[j].lexer_state);
      effective_singleton = t.has_value() && (!common || *common == *t) &&
                            ((ignore && *ignore == *t) || [&] {
                              const lexer::BitSet& admitted = cache.admitted(constraint, cache.root_nodes()[j]);
                              return *t < admitted.len() && admitted.contains(*t);
                            }());
      if (effective_singleton) common = t;
    }
  }

  // Master decision: the front door's, else (one free root) the walk's own,
  // bounded by the safe envelope; kept only when profitable.
  const bool quotiented = vocab.grammar_quotiented();
  const bool one_free_root = roots.size() == 1 && !roots[0].guarded();
  std::optional<MasterDecision> decision;
  if (master_tag <= 1) {
    decision = MasterDecision{static_cast<std::uint16_t>(std::min<std::uint32_t>(master_radius, kUnboundedRadius)),
                              master_tag == 1};
  }
  std::optional<std::uint16_t> envelope;
  const artifact::DynamicMaskSliceTrie* master_slice = vocab.llg_slice(kMasterSlice);
  const artifact::DynamicMaskTrie* walk_trie = &given_trie;
  bool master = false;
  std::uint64_t master_row = 0;
  if (master_slice != nullptr && (decision || ONE_ROOT)) {
    const MasterCallSwitches sw = MasterCallSwitches::from_env();
    if constexpr (ONE_ROOT) {
      const lexer::Tokenizer* exact = constraint_exact_tokenizer(constraint);
      if (!decision && one_free_root && generic_master_proof_enabled()) {
        decision = generic_master_decision(vocab, table, exact, roots[0].lexer_state, roots[0].raw_state,
                                           cache.admitted(constraint, cache.root_nodes()[0]), sw, generation);
      }
      if (safe_envelope_upper_enabled()) {
        const artifact::DynamicMaskSliceTrie* safe = vocab.llg_slice(kSafeSlice);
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
          diag::line("[safe_envelope_upper] generation=%llu lower=%s upper=%s work=%s",
                     static_cast<unsigned long long>(generation),
                     master_detail::optional_text(decision ? std::optional<std::uint64_t>(decision->radius)
                                                           : std::nullopt)
                         .c_str(),
                     master_detail::optional_text(envelope).c_str(), master_detail::optional_text(work).c_str());
        }
      }
    }
    if (decision) {
      const std::optional<std::uint64_t> work = master_residual_work(vocab, *decision, envelope);
      const std::uint64_t ordinary = given_trie.full_walk_ops.size();
      const bool profitable = master_profitable(work, ordinary, sw.permille);
      if (sw.diag_gates) {
        diag::line("[candidate_gate_master] generation=%llu radius=%u whitespace=%s ordinary=%llu residual=%s "
                   "profitable=%s",
                   static_cast<unsigned long long>(generation), decision->radius,
                   decision->whitespace ? "true" : "false", static_cast<unsigned long long>(ordinary),
                   master_detail::optional_text(work).c_str(), profitable ? "true" : "false");
      }
      // The slice trie sits one level deeper than the vocabulary's; a trie
      // the lexer stack cannot hold keeps the plain walk.
      const bool fits = std::size_t{master_slice->trie->full_walk_max_parent_depth} + 1 < kDenseLexerStackLevels;
      if (profitable && fits) {
        master = true;
        master_row = master_index(vocab, decision->radius, decision->whitespace);
        if (!quotiented) walk_trie = master_slice->trie.get();
      } else {
        decision.reset();
        envelope.reset();
      }
    }
  }
  const artifact::DynamicMaskTrie& trie = *walk_trie;

  // Output scope, first rule that applies.
  const bool proven = singleton || effective_singleton;
  FullWalkOutput::Scope scope = FullWalkOutput::Scope::kNegative;
  if (master) {
    scope = FullWalkOutput::Scope::kPositive;
  } else if (force_positive_rebuild() && !ignore && !any_guarded) {
    scope = FullWalkOutput::Scope::kPositive;
  } else if (!quotiented && !proven && !profiling && !phases && !ignore && !dense_hot_lane_disabled() &&
             one_free_root && trie.full_walk_ops.size() >= 4096 &&
             cache.admitted(constraint, cache.root_nodes()[0]).count_ones() == 2) {
    scope = FullWalkOutput::Scope::kPositive;
  } else if (!quotiented && proven) {
    scope = FullWalkOutput::Scope::kPositive;
  } else if (!any_guarded) {
    // An ignore terminal changes no verdict the walk writes, only how many
    // tokens stay open; the deferred scope then writes the cheaper side
    // (few allowed tokens after a closed value, most inside a comment).
    scope = FullWalkOutput::Scope::kDeferred;
  } else if (proven) {
    scope = FullWalkOutput::Scope::kPositive;
  }
  const std::span<const std::uint32_t> root_tokens = vocab.subtree_original_tokens(0);
  if (master && master_row >= vocab.llg_master_admitted_words().size()) {
    return Unexpected(std::string("dynamic-radius LLG master trie is missing admitted-token words"));
  }
  FullWalkOutput out(vocab, mask, scope, root_tokens.size());
  if (master) {
    const std::vector<std::uint32_t>& row = vocab.llg_master_admitted_words()[master_row];
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i < row.size() ? row[i] : 0;
  }
  // One free root: the hot lane may write the whole mask.
  if constexpr (ONE_ROOT) {
    if (!master && !quotiented && !profiling && !phases &&
        dense_hot_lane_serve(constraint, vocab, trie, roots, cache, table, reset_state, mask, scope, generation)) {
      return true;
    }
  }

  // ---- Walk state.
  std::array<std::uint32_t, kDenseLexerStackLevels> level_code;
  level_code.fill(kFrontierDead);
  std::array<std::uint32_t, kDenseLexerStackLevels> level_node{};
  std::array<std::array<std::uint32_t, 4>, kDenseLexerStackLevels> level_pair{};
  // Profiling only: the path to the level has had its first effect.
  std::array<std::uint8_t, kDenseLexerStackLevels> level_effect{};
  FullWalkManyStack many_stack;
  FullWalkManyTransitionMemo memo = FullWalkManyTransitionMemo::for_acceleration(acceleration);
  FullWalkNoMaskProjection projection;
  FullWalkUnionMemos unions;
  FullWalkCertified certified;
  FullWalkIdentityProofCache proofs;
  FullWalkDenseCounters counters;

  struct SingleLoop {
    bool valid = false;
    std::uint32_t lexer = 0;
    std::uint32_t parser = 0;
    artifact::DynamicMaskByteSet bytes;
    bool proof_merged = false;
  } single_loop;
  struct GuardedLoop {
    bool valid = false;
    FullWalkGuardedPair pair;
    artifact::DynamicMaskByteSet bytes;
    bool proof_merged = false;
  } guarded_loop;

  // Registers of the current frontier.
  std::uint32_t code = kFrontierDead;
  std::uint32_t node = 0;
  std::array<std::uint32_t, 4> pair{0, 0, 0, 0};
  FullWalkManyCursor many = FullWalkBranchVec{};
  // The current op's plain step already found the single branch live.
  bool passed = false;
  // The last single branch a plain step found live (boundary answers do not
  // change within a walk).
  std::uint32_t live_lexer = kFrontierDead;
  std::uint32_t live_node = 0;

  const auto passes = [&](std::uint32_t lexer, std::uint32_t parser) {
    return lexer == reset_state || cache.boundary_allowed(constraint, table, parser, lexer);
  };
  const auto set_single = [&](std::uint32_t lexer, std::uint32_t parser) {
    code = lexer;
    node = parser;
  };
  const auto set_many = [&](FullWalkManyState state) {
    code = kFrontierMany;
    many = memo.hold(std::move(state));
  };
  // Two guard-free branches: one branch over their union when they share a
  // parser node and the table has one.
  const auto set_two = [&](FullWalkSingle a, FullWalkSingle b, bool try_union) {
    if (a.parser != b.parser) {
      code = kFrontierPairSplit;
    } else if (a.lexer == b.lexer) {
      set_single(a.lexer, a.parser);
      return;
    } else if (try_union) {
      if (const std::optional<FullWalkSingle> u =
              full_walk_merge_two_same_parser(table, projection, unions.pairs, a, b)) {
        set_single(u->lexer, u->parser);
        return;
      }
      code = kFrontierPairShared;
    } else {
      code = kFrontierPairShared;
    }
    pair = {a.lexer, a.parser, b.lexer, b.parser};
  };
  // A step's branch vector as a frontier. `pair_rule`: two guard-free
  // branches may become a pair form; `guarded_rule`: the guarded-pair shape
  // is recognised.
  const auto set_branches = [&](FullWalkBranchVec branches, bool pair_rule, bool guarded_rule) {
    if (branches.empty()) {
      code = kFrontierDead;
      return;
    }
    if (branches.size() == 1 && !branches[0].guard) {
      set_single(branches[0].lexer, branches[0].parser);
      return;
    }
    if (pair_rule && branches.size() == 2 && !branches[0].guard && !branches[1].guard) {
      set_two({branches[0].lexer, branches[0].parser}, {branches[1].lexer, branches[1].parser}, true);
      return;
    }
    if (guarded_rule && branches.size() == 2 && (!branches[0].guard) != (!branches[1].guard)) {
      const FullWalkBranch& free = branches[0].guard ? branches[1] : branches[0];
      const FullWalkBranch& held = branches[0].guard ? branches[0] : branches[1];
      if (held.guard->pairs.size() == 1 && held.lexer == reset_state && held.guard->pairs[0].state == free.lexer) {
        code = kFrontierGuardedPair;
        pair = {free.lexer, free.parser, held.parser, held.guard->pairs[0].terminal};
        return;
      }
    }
    if (const std::optional<FullWalkSingle> u =
            full_walk_merge_branches_same_parser(table, projection, unions, branches)) {
      set_single(u->lexer, u->parser);
      return;
    }
    set_many(full_walk_many_state_from_branches(std::move(branches)));
  };
  // Any step kernel's result as the frontier; `union_two` lets two
  // guard-free branches on one parser node merge (the guarded-pair step has
  // tried that already).
  const auto set_outcome = [&](auto outcome, bool union_two) {
    std::visit(
        [&](auto&& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, FullWalkDead>) {
            code = kFrontierDead;
          } else if constexpr (std::is_same_v<V, FullWalkSingle>) {
            set_single(v.lexer, v.parser);
          } else if constexpr (std::is_same_v<V, FullWalkTwo>) {
            set_two(v.first, v.second, union_two);
          } else if constexpr (std::is_same_v<V, FullWalkGuardedPair>) {
            code = kFrontierGuardedPair;
            pair = {v.lexer, v.parser, v.pending_parser, v.terminal};
          } else if constexpr (std::is_same_v<V, FullWalkBranchVec>) {
            set_branches(std::move(v), true, guarded_pairs);
          } else if constexpr (std::is_same_v<V, FullWalkBranch>) {
            FullWalkBranchVec one;
            one.push_back(std::move(v));
            set_branches(std::move(one), true, guarded_pairs);
          } else if constexpr (std::is_same_v<V, FullWalkBranchPair>) {
            FullWalkBranchVec two;
            two.push_back(std::move(v.token_end));
            two.push_back(std::move(v.continuing));
            set_branches(std::move(two), true, guarded_pairs);
          } else if (auto* branches = std::get_if<FullWalkBranchVec>(&v)) {
            set_branches(std::move(*branches), true, guarded_pairs);
          } else {
            set_many(std::move(v));
          }
        },
        std::move(outcome));
  };
  const auto cursor_state = [&](const FullWalkManyCursor& cursor) -> FullWalkManyState {
    if (const auto* id = std::get_if<FullWalkMemoId>(&cursor)) return memo.state(id->id);
    if (const auto* triple = std::get_if<FullWalkTriple>(&cursor)) return *triple;
    return std::get<FullWalkBranchVec>(cursor);
  };
  const auto many_passes = [&](const FullWalkManyState& state) {
    if (const auto* triple = std::get_if<FullWalkTriple>(&state)) {
      for (const std::uint32_t lexer : triple->lexer) {
        if (passes(lexer, triple->parser)) return true;
      }
      return false;
    }
    for (const FullWalkBranch& b : std::get<FullWalkBranchVec>(state)) {
      if (passes(b.lexer, b.parser)) return true;
    }
    return false;
  };
  // The current frontier's token verdict (guards are not consulted: a
  // guard only forbids longer matches, and a token end is no match).
  const auto verdict = [&]() -> bool {
    if (code < kFrontierPairSplit) return passed || passes(code, node);
    switch (code) {
      case kFrontierPairSplit:
      case kFrontierPairShared:
        return passes(pair[0], pair[1]) || passes(pair[2], pair[3]);
      case kFrontierGuardedPair:
        return true;
      case kFrontierMany:
        if (const auto* id = std::get_if<FullWalkMemoId>(&many)) return many_passes(memo.state(id->id));
        if (const auto* triple = std::get_if<FullWalkTriple>(&many)) return many_passes(FullWalkManyState{*triple});
        return many_passes(FullWalkManyState{std::get<FullWalkBranchVec>(many)});
      default:
        return false;
    }
  };

  // Profiling: whether some branch's cell on `byte` matches a terminal.
  const auto frontier_matches = [&](std::uint8_t byte) {
    const auto matches = [&](std::uint32_t lexer) {
      const std::uint32_t cell = table.cell(lexer, byte);
      return cell != kNoCell && cell_accepting(cell);
    };
    if (code < kFrontierPairSplit) return matches(code);
    if (code == kFrontierDead) return false;
    if (code != kFrontierMany) return matches(pair[0]) || (code != kFrontierGuardedPair && matches(pair[2]));
    const FullWalkManyState state = cursor_state(many);
    for (const FullWalkBranch& b : full_walk_many_state_branches(state)) {
      if (matches(b.lexer)) return true;
    }
    return false;
  };
  const auto count_many_shape = [&] {
    const FullWalkBranchVec branches = full_walk_many_state_branches(cursor_state(many));
    if (branches.size() >= 4) ++counters.multi_branches_4plus;
    if (branches.size() == 3) ++counters.multi_branches_3;
    if (branches.size() != 2) return;
    ++counters.multi_branches_2;
    const FullWalkBranch& a = branches[0];
    const FullWalkBranch& b = branches[1];
    if (a.parser == b.parser) ++counters.multi_two_same_parser;
    const auto count_memory = [&](const FullWalkBranch& pending) {
      const std::size_t n = pending.guard->pairs.size();
      ++(n <= 1 ? counters.multi_two_pending_mem1 : n == 2 ? counters.multi_two_pending_mem2
                                                            : counters.multi_two_pending_mem3plus);
      if (pending.lexer == reset_state) ++counters.multi_two_pending_lexer_is_initial;
    };
    if (!a.guard && !b.guard) {
      ++counters.multi_two_both_passed;
    } else if (a.guard && b.guard) {
      ++counters.multi_two_both_pending;
      count_memory(a);
      count_memory(b);
    } else {
      ++counters.multi_two_one_pending;
      const FullWalkBranch& pending = a.guard ? a : b;
      const FullWalkBranch& free = a.guard ? b : a;
      QUENLOR_INVARIANT(pending.guard.has_value(), "one-pending profile state must have a pending guard");
      count_memory(pending);
      for (const FullWalkGuardPair& g : pending.guard->pairs) {
        if (g.state == free.lexer) {
          ++counters.multi_two_guard_eq_passed_lexer;
          break;
        }
      }
    }
  };

  // ---- Root frontier.
  if (roots.size() == 1 && !roots[0].guarded()) {
    set_single(roots[0].lexer_state, cache.root_nodes()[0]);
  } else if (roots.size() == 2 && !roots[0].guarded() && !roots[1].guarded()) {
    set_two({roots[0].lexer_state, cache.root_nodes()[0]}, {roots[1].lexer_state, cache.root_nodes()[1]}, true);
  } else {
    FullWalkBranchVec branches;
    for (std::size_t j = 0; j < roots.size(); ++j) {
      std::optional<FullWalkPruneGuard> guard;
      if (roots[j].initial_guards) guard = FullWalkPruneGuard::from_initial(*roots[j].initial_guards);
      full_walk_push_unique(branches, FullWalkBranch{std::move(guard), roots[j].lexer_state, cache.root_nodes()[j]});
    }
    set_branches(std::move(branches), /*pair_rule=*/false, guarded_pairs);
  }
  level_code[0] = code;
  bool effect = false;
  level_node[0] = node;
  level_pair[0] = pair;
  if (code == kFrontierMany) many_stack.save(0, many);

  const std::span<const std::uint64_t> markers = walk_trie != &given_trie
                                                     ? master_slice->full_walk_token_markers.span()
                                                     : vocab.full_walk_token_markers().span();
  const std::span<const artifact::DynamicMaskTrieFullWalkOp> ops = trie.full_walk_ops.span();
  const bool root_has_token = trie.nodes[0].token_id.has_value();
  std::optional<FullWalkOutputScopeSkip> scope_skip;
  if (scope_words) scope_skip.emplace(vocab, trie, markers, *scope_words);
  const Clock::time_point walk_start = Clock::now();

  // ---- Traversal.
  std::size_t cursor = 0;
  std::size_t token_cursor = 0;
  // The token position past the last subtree the walk jumped over.
  std::size_t jump_position = 0;
  const auto edge_of = [&](std::size_t op_index) -> const artifact::DynamicMaskTrieWalkEdge& {
    QUENLOR_INVARIANT(op_index < trie.full_walk_op_edges.size(), "full-walk op outside the op stream");
    const std::uint32_t e = trie.full_walk_op_edges[op_index];
    QUENLOR_INVARIANT(e < trie.walk_edges.size(), "full-walk op names no walk edge");
    return trie.walk_edges[e];
  };
  const auto resume_of = [&](const artifact::DynamicMaskTrieWalkEdge& e, std::size_t op_index) {
    QUENLOR_INVARIANT(e.subtree_end < trie.full_walk_edge_op_starts.size(), "walk edge outside the op starts");
    const std::size_t next = trie.full_walk_edge_op_starts[e.subtree_end];
    QUENLOR_INVARIANT(next <= ops.size() && next > op_index, "full-walk subtree end outside the op stream");
    return next;
  };
  // Dead subtrees skip through the packed table of the walk trie's owner
  // (one entry per walk edge) when it has one for exactly this trie.
  std::span<const artifact::DeadSubtreeSkip> skips;
  std::span<const std::uint32_t> skip_originals;
  if (walk_trie == vocab.trie().get()) {
    skips = vocab.dead_subtree_skips().span();
    skip_originals = vocab.subtree_original_tokens().span();
  } else if (master_slice != nullptr && walk_trie == master_slice->trie.get()) {
    skips = master_slice->dead_subtree_skips.span();
    skip_originals = master_slice->subtree_original_tokens.span();
  }
  if (skips.size() != trie.walk_edges.size() || trie.full_walk_op_edges.size() != ops.size()) skips = {};
  const auto prune = [&](std::size_t op_index) {
    if (!skips.empty()) {
      const std::uint32_t e = trie.full_walk_op_edges[op_index];
      QUENLOR_INVARIANT(e < skips.size(), "full-walk op names no walk edge");
      const artifact::DeadSubtreeSkip& skip = skips[e];
      QUENLOR_INVARIANT(skip.resume_op > op_index && skip.resume_op <= ops.size() &&
                            skip.original_start <= skip.original_end && skip.original_end <= skip_originals.size(),
                        "dead-subtree skip outside the op stream or the subtree list");
      out.record_dead_tokens(skip_originals.subspan(skip.original_start, skip.original_end - skip.original_start));
      token_cursor = skip.marker_end;
      jump_position = token_cursor;
      cursor = skip.resume_op;
      code = kFrontierDead;
      return;
    }
    const artifact::DynamicMaskTrieWalkEdge& e = edge_of(op_index);
    QUENLOR_INVARIANT(e.child < trie.nodes.size(), "walk edge child outside the trie");
    out.record_dead_subtree(e.child);
    token_cursor = token_position(trie.nodes[e.child].subtree_token_end, root_has_token);
    jump_position = token_cursor;
    cursor = resume_of(e, op_index);
    code = kFrontierDead;
  };

  // Root-group gate of a master walk: a group the master row settles (its
  // safe-character class at or below the radius, or flagged whitespace
  // with the whitespace flag, or longer than the safe envelope) keeps the
  // row's bits and is not walked. Class 0x7FFF also holds tokens longer
  // than any row, so it is always walked. Only the master slice's groups
  // are classed by safe characters.
  const std::span<const std::uint16_t> group_classes = master && walk_trie != &given_trie
                                                           ? std::span<const std::uint16_t>(trie.root_layout_classes.span())
                                                           : std::span<const std::uint16_t>();
  std::size_t root_group = 0;
  const auto group_walked = [&](std::uint16_t entry) {
    const std::uint16_t c = entry & 0x7FFF;
    if (decision->whitespace && (entry & 0x8000) != 0) return false;
    if (c == 0 || c == 0x7FFF) return true;
    return c > decision->radius && !(envelope && c > *envelope);
  };

  while (cursor < ops.size()) {
    const std::size_t op_index = cursor;
    const artifact::DynamicMaskTrieFullWalkOp op = ops[cursor++];
    const std::uint32_t d = op.parent_depth();
    QUENLOR_INVARIANT(d + 1 < kDenseLexerStackLevels, "full-walk op deeper than the lexer stack");
    if (profiling) ++counters.ops;
    passed = false;
    if (d == 0 && !op.consumes_byte() && !group_classes.empty()) {
      const std::size_t k = root_group++;
      if (k < group_classes.size() && !group_walked(group_classes[k])) {
        const artifact::DynamicMaskTrieWalkEdge& e = edge_of(op_index);
        QUENLOR_INVARIANT(e.child < trie.nodes.size(), "walk edge child outside the trie");
        token_cursor = token_position(trie.nodes[e.child].subtree_token_end, root_has_token);
        jump_position = token_cursor;
        cursor = resume_of(e, op_index);
        continue;
      }
    }

    if (op.first_of_edge()) {
      code = level_code[d];
      effect = level_effect[d] != 0;
      if (code == kFrontierDead) {
        prune(op_index);
        continue;
      }
      if (code < kFrontierPairSplit) {
        node = level_node[d];
      } else if (code == kFrontierMany) {
        many = many_stack.saved(d);
      } else {
        pair = level_pair[d];
      }
    }
    if (scope_skip) {
      if (const std::optional<std::size_t> next = scope_skip->skip(op_index, op, jump_position)) {
        token_cursor = jump_position;
        cursor = *next;
        continue;
      }
    }

    if (op.consumes_byte()) {
      const std::uint8_t byte = op.byte();
      if (profiling) {
        ++counters.byte_ops;
        if (!effect) {
          ++counters.pre_effect_byte_ops;
          if (frontier_matches(byte)) {
            effect = true;
            ++counters.first_effect_frontiers;
          }
        }
        if (code == kFrontierMany) count_many_shape();
      }
      if (code < kFrontierPairSplit) {
        if (profiling) ++counters.scalar_lane_bytes;
        const std::uint32_t from = code;
        const std::uint32_t cell = table.cell(from, byte);
        if (cell == kNoCell) {
          prune(op_index);
          continue;
        }
        const std::uint32_t to = cell_target(cell);
        if (!cell_accepting(cell)) {
          // Runs of bytes inside one token mostly stay on one state: the
          // last branch found live answers again without the memo. The
          // profiled walk asks the memo every time so its call count holds.
          if ((profiling || to != live_lexer || node != live_node) && !passes(to, node)) {
            prune(op_index);
            continue;
          }
          live_lexer = to;
          live_node = node;
          code = to;
          passed = true;
          if (cache.shortcut() && to == from) {
            if (!single_loop.valid || single_loop.lexer != from || single_loop.parser != node) {
              single_loop = SingleLoop{true, from, node, {}, false};
            }
            single_loop.bytes.insert(byte);
            if (!single_loop.proof_merged) {
              single_loop.proof_merged = true;
              if (const std::optional<FullWalkIdentityByteClasses> classes = proofs.get(table, from)) {
                add_u8set(single_loop.bytes, classes->plain);
              }
            }
          }
        } else {
          if (profiling) ++counters.finalizing_bytes;
          set_outcome(full_walk_scalar_finalizer(to, node, reset_state, table, cache, constraint), true);
        }
      } else if (code == kFrontierPairSplit || code == kFrontierPairShared) {
        if (profiling) ++(code == kFrontierPairSplit ? counters.two_distinct_lane_bytes : counters.two_same_lane_bytes);
        const FullWalkTwo lanes{{pair[0], pair[1]}, {pair[2], pair[3]}};
        const std::uint32_t c0 = table.cell(lanes.first.lexer, byte);
        const std::uint32_t c1 = table.cell(lanes.second.lexer, byte);
        // kNoCell carries the accepting bit, so one test sends both the
        // dead and the matching cells to the finalizing step.
        if (((c0 | c1) & kAcceptingBit) == 0) {
          const FullWalkSingle a{cell_target(c0), lanes.first.parser};
          const FullWalkSingle b{cell_target(c1), lanes.second.parser};
          const bool live_a = passes(a.lexer, a.parser);
          const bool live_b = passes(b.lexer, b.parser);
          if (live_a && live_b) {
            set_two(a, b, true);
          } else if (live_a || live_b) {
            set_single(live_a ? a.lexer : b.lexer, live_a ? a.parser : b.parser);
            passed = true;
          } else {
            prune(op_index);
            continue;
          }
        } else {
          set_outcome(full_walk_step_two_finalizing(lanes, c0, c1, reset_state, table, cache, constraint), true);
          if (code == kFrontierDead) {
            prune(op_index);
            continue;
          }
        }
      } else if (code == kFrontierGuardedPair) {
        if (profiling) ++counters.multi_lane_bytes;
        const FullWalkGuardedPair current{pair[0], pair[1], pair[2], pair[3]};
        if (acceleration && guarded_loop.valid && guarded_loop.pair == current && guarded_loop.bytes.contains(byte)) {
          ++counters.outer_hits;
        } else {
          FullWalkGuardedPairStep r = full_walk_step_guarded_pair_bound(
              current, byte, reset_state, table, cache, constraint, projection, unions, certified, guarded_pairs);
          const auto* next = std::get_if<FullWalkGuardedPair>(&r);
          const bool self_loop = next != nullptr && *next == current;
          set_outcome(std::move(r), false);
          if (code == kFrontierDead) {
            prune(op_index);
            continue;
          }
          if (acceleration && self_loop) {
            if (!guarded_loop.valid || !(guarded_loop.pair == current)) {
              guarded_loop = GuardedLoop{true, current, {}, false};
            }
            guarded_loop.bytes.insert(byte);
            if (cache.shortcut() && !guarded_loop.proof_merged &&
                table.finalizer_code(current.lexer) == current.terminal &&
                table.single_finalizer_continues(current.lexer)) {
              guarded_loop.proof_merged = true;
              if (const std::optional<FullWalkIdentityByteClasses> classes = proofs.get(table, current.lexer)) {
                add_u8set(guarded_loop.bytes, classes->flagged);
              }
            }
          }
        }
      } else {
        if (profiling) ++(std::holds_alternative<FullWalkTriple>(many) ? counters.multi_three_same_bytes
                                                                       : counters.multi_lane_bytes);
        const FullWalkMemoId* from_id = std::get_if<FullWalkMemoId>(&many);
        const std::optional<std::uint16_t> from =
            from_id != nullptr ? std::optional<std::uint16_t>(from_id->id) : std::nullopt;
        std::uint16_t hit = FullWalkManyTransitionMemo::kUnknown;
        if (from) {
          ++counters.memo_lookups;
          hit = memo.next(*from, byte);
        }
        if (hit != FullWalkManyTransitionMemo::kUnknown) {
          ++counters.memo_hits;
          many = FullWalkMemoId{hit};
        } else {
          FullWalkManyState next =
              full_walk_step_many_state(cursor_state(many), byte, reset_state, table, cache, constraint);
          if (auto* v = std::get_if<FullWalkBranchVec>(&next)) {
            if (v->empty()) {
              prune(op_index);
              continue;
            }
            set_branches(std::move(*v), true, guarded_pairs && acceleration);
          } else if (const std::optional<FullWalkSingle> u = full_walk_merge_branches_same_parser(
                         table, projection, unions, full_walk_many_state_branches(next))) {
            set_single(u->lexer, u->parser);
          } else {
            set_many(std::move(next));
          }
          if (from && code == kFrontierMany) {
            if (const auto* to_id = std::get_if<FullWalkMemoId>(&many)) memo.record(*from, byte, to_id->id);
          }
        }
      }
    }

    if (!op.last_of_edge()) continue;
    {
      // The edge and its child are read only for the shortcuts: a plain
      // edge end touches neither.
      if (cache.shortcut() && code != kFrontierDead) {
        const artifact::DynamicMaskTrieWalkEdge& e = edge_of(op_index);
        QUENLOR_INVARIANT(e.child < trie.nodes.size(), "walk edge child outside the trie");
        const artifact::DynamicMaskTrieNode& child = trie.nodes[e.child];
        const std::size_t resume = resume_of(e, op_index);
        const std::uint64_t n = resume - (op_index + 1);
        const std::size_t end = token_position(child.subtree_token_end, root_has_token);
        QUENLOR_INVARIANT(end >= token_cursor && end <= markers.size(), "decided subtree outside the marker list");
        const std::uint64_t m = end - token_cursor;
        const artifact::DynamicMaskByteSet* loop = nullptr;
        if (code < kFrontierPairSplit) {
          if (single_loop.valid && single_loop.lexer == code && single_loop.parser == node) loop = &single_loop.bytes;
        } else if (code == kFrontierGuardedPair) {
          if (guarded_loop.valid && guarded_loop.pair == FullWalkGuardedPair{pair[0], pair[1], pair[2], pair[3]}) {
            loop = &guarded_loop.bytes;
          }
        } else if (code == kFrontierMany) {
          if (const auto* id = std::get_if<FullWalkMemoId>(&many)) loop = &memo.self_loop_bytes(id->id);
        }
        bool decided = false;
        if (loop != nullptr && n >= kIdentityMinOps && m >= kIdentityMinTokens &&
            byte_set_within(child.subtree_bytes, *loop)) {
          out.record_decided_range(markers, token_cursor, end, verdict());
          decided = true;
        } else if (witness_enabled && n >= kWitnessMinOps && m >= kWitnessMinTokens) {
          bool witnessed = false;
          if (code < kFrontierPairSplit) {
            witnessed = full_walk_frontier_live_witness(FullWalkSingle{code, node}, child.subtree_bytes, proofs,
                                                        cache, constraint, table);
          } else if (code == kFrontierPairSplit || code == kFrontierPairShared) {
            witnessed = full_walk_frontier_live_witness(FullWalkTwo{{pair[0], pair[1]}, {pair[2], pair[3]}},
                                                        child.subtree_bytes, proofs, cache, constraint, table);
          } else if (code == kFrontierGuardedPair) {
            witnessed = full_walk_frontier_live_witness(FullWalkSingle{pair[0], pair[1]}, child.subtree_bytes,
                                                        proofs, cache, constraint, table);
          } else {
            const FullWalkManyState state = cursor_state(many);
            witnessed = full_walk_frontier_live_witness(std::cref(state), child.subtree_bytes, proofs, cache,
                                                        constraint, table);
          }
          if (witnessed) {
            out.record_decided_range(markers, token_cursor, end, true);
            ++counters.witness_subtrees;
            decided = true;
          }
        }
        if (decided) {
          ++counters.identity_subtrees;
          counters.identity_ops += n;
          counters.identity_tokens += m;
          token_cursor = end;
          jump_position = end;
          cursor = resume;
          continue;
        }
      }

      if (op.child_has_token()) {
        QUENLOR_INVARIANT(token_cursor < markers.size(), "full-walk token marker outside the marker list");
        if (profiling) {
          ++counters.token_endpoints;
          if (!effect) ++counters.pre_effect_token_endpoints;
        }
        out.record_token(markers[token_cursor++], code != kFrontierDead && verdict());
      }

      const std::size_t level = std::size_t{d} + 1;
      level_code[level] = code;
      level_effect[level] = effect ? 1 : 0;
      if (code < kFrontierPairSplit) {
        level_node[level] = node;
      } else if (code == kFrontierMany) {
        many_stack.save(level, many);
      } else if (code != kFrontierDead) {
        level_pair[level] = pair;
      }
    }
  }
  const Clock::time_point walk_end = Clock::now();

  // ---- Finish.
  if (phases) {
    const FullWalkBoundaryStorage storage = cache.boundary_storage();
    diag::line("[quenlor/profile][physical_boundary_direct] slots=%llu bytes=%llu adaptive_dense_rows=%llu",
               static_cast<unsigned long long>(storage.direct_slots),
               static_cast<unsigned long long>(storage.direct_bytes),
               static_cast<unsigned long long>(storage.adaptive_dense_rows));
    diag::line("[quenlor/profile][physical_boundary_storage] nodes=%llu allocated_rows=%llu bytes=%llu eager_bytes=%llu",
               static_cast<unsigned long long>(storage.nodes), static_cast<unsigned long long>(storage.allocated_rows),
               static_cast<unsigned long long>(storage.bytes), static_cast<unsigned long long>(storage.eager_bytes));
    diag::line("[quenlor/profile][live_branch_witness] generation=%llu subtrees=%llu rows=%zu",
               static_cast<unsigned long long>(generation), static_cast<unsigned long long>(counters.witness_subtrees),
               proofs.size());
    diag::line("[quenlor/profile][full_walk_acceleration] generation=%llu enabled=%s memo_states=%zu memo_lookups=%llu "
               "memo_hits=%llu outer_hits=%llu identity_subtrees=%llu identity_ops=%llu identity_tokens=%llu "
               "canonical_hits=%llu",
               static_cast<unsigned long long>(generation), acceleration ? "true" : "false", memo.size(),
               static_cast<unsigned long long>(counters.memo_lookups),
               static_cast<unsigned long long>(counters.memo_hits), static_cast<unsigned long long>(counters.outer_hits),
               static_cast<unsigned long long>(counters.identity_subtrees),
               static_cast<unsigned long long>(counters.identity_ops),
               static_cast<unsigned long long>(counters.identity_tokens),
               static_cast<unsigned long long>(cache.canonical_hits()));
    const auto us = [](Clock::duration span) { return std::chrono::duration<double, std::micro>(span).count(); };
    diag::line("[quenlor/profile][dynamic_kernel_phases] generation=%llu setup_us=%.1f walk_us=%.1f",
               static_cast<unsigned long long>(generation), us(walk_start - start), us(walk_end - walk_start));
    if (out.deferring()) {
      diag::line("[quenlor/profile][dynamic_output_deferred] generation=%llu allowed_markers=%zu rejected_markers=%zu "
                 "dead_subtrees=%zu positive_mutations=%llu negative_mutations=%llu positive_work=%llu "
                 "negative_work=%llu",
                 static_cast<unsigned long long>(generation), out.allowed_markers(), out.rejected_markers(),
                 out.dead_subtrees(), static_cast<unsigned long long>(out.positive_mutations()),
                 static_cast<unsigned long long>(out.negative_mutations()),
                 static_cast<unsigned long long>(out.positive_work()),
                 static_cast<unsigned long long>(out.negative_work()));
    }
  }
  if (phases && scope_skip) {
    diag::line("[quenlor/profile][root_output_scope] generation=%llu visited=%llu skips=%llu saved_ops=%llu",
               static_cast<unsigned long long>(generation), static_cast<unsigned long long>(scope_skip->visited()),
               static_cast<unsigned long long>(scope_skip->skips()),
               static_cast<unsigned long long>(scope_skip->saved_ops()));
  }
  out.deferred_finish();
  // Every finalizing byte goes through the step kernels here, so the count
  // of finalizers handled inline (direct_finalizers) is always 0.
  if (profiling) {
    const auto& c = cache.counters();
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    diag::line(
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
        u(generation), u(counters.ops), u(counters.byte_ops), u(counters.token_endpoints),
        u(counters.finalizing_bytes), u(0), u(counters.pre_effect_byte_ops), u(counters.pre_effect_token_endpoints),
        u(counters.first_effect_frontiers), u(counters.scalar_lane_bytes), u(counters.two_distinct_lane_bytes),
        u(counters.two_same_lane_bytes), u(counters.multi_lane_bytes), u(counters.multi_three_same_bytes),
        u(counters.multi_branches_2), u(counters.multi_branches_3), u(counters.multi_branches_4plus),
        u(counters.multi_two_same_parser), u(counters.multi_two_both_passed), u(counters.multi_two_one_pending),
        u(counters.multi_two_both_pending), u(counters.multi_two_pending_mem1), u(counters.multi_two_pending_mem2),
        u(counters.multi_two_pending_mem3plus), u(counters.multi_two_guard_eq_passed_lexer),
        u(counters.multi_two_pending_lexer_is_initial), u(c.boundary_calls), u(c.boundary_misses),
        u(c.parser_advance_calls), u(c.parser_advance_misses), u(c.inadmissible_finalizers), u(cache.node_count()),
        u(out.dead_tokens_cleared()), u(ops.size()), u(markers.size()));
  }
  return true;
}

// The instances the dynamic mask entry walks with: the GLR walk constraint
// over the four dense tables. They are compiled once, in kernel_flat.cc and
// kernel_subset.cc; a caller with other types instantiates its own.
#define QUENLOR_DENSE_KERNEL_GLR_INSTANCE(EXTERN, ONE_ROOT, TABLE)                                                  \
  EXTERN template Expected<bool, std::string>                                                                      \
  try_full_walk_mask_with_table_from_initial_in_output_scope<ONE_ROOT, TABLE, GlrWalkConstraint>(                  \
      const GlrWalkConstraint&, const artifact::DynamicMaskVocab&, const artifact::DynamicMaskTrie&, std::uint32_t, \
      std::uint8_t, std::span<const DynamicBranch<GlrWalkConstraint::Stack>>, std::span<std::uint32_t>, TABLE&,     \
      std::uint32_t, std::optional<std::span<const std::uint32_t>>, std::optional<std::uint64_t>)
#define QUENLOR_DENSE_KERNEL_GLR_INSTANCES(EXTERN, TABLE)   \
  QUENLOR_DENSE_KERNEL_GLR_INSTANCE(EXTERN, true, TABLE);  \
  QUENLOR_DENSE_KERNEL_GLR_INSTANCE(EXTERN, false, TABLE)

QUENLOR_DENSE_KERNEL_GLR_INSTANCES(extern, FullWalkDenseFlat<std::uint16_t>);
QUENLOR_DENSE_KERNEL_GLR_INSTANCES(extern, FullWalkDenseFlat<std::uint32_t>);
QUENLOR_DENSE_KERNEL_GLR_INSTANCES(extern, FullWalkCachedSubset16);
QUENLOR_DENSE_KERNEL_GLR_INSTANCES(extern, DenseLazyUnionTable<lexer::Tokenizer>);

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
