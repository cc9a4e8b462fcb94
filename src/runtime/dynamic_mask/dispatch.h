// Kernel selection: from the walk roots of one request to the kernel loop
// that computes their mask. This is the one file that picks the kernel (the
// route of a request is drawn in runtime/state/mask.cc).
//
// Guarded roots are decided first. Without roots no token lexes. Guarded
// roots are walked one at a time and their outputs joined; only a few roots
// that all start at the lexer's start state go to one joint walk in which
// the kernel follows the guards itself. A root walked alone keeps its guard
// inside its walk when the walk can follow it (then a blocked subtree dies
// at its first blocking byte instead of being walked and cleared after);
// otherwise it walks without the guard and its output is cleared of the
// tokens the guard blocks; this is the only place guarded roots are walked
// apart. A root that carries its blocked tokens already (`cleared`, the
// tokens all of a part's alternative guards block) is walked here alone,
// without guards, and cleared of them.
//
// Everything else takes the kernel road of the constraint's mask plan,
// chosen when the constraint was finished, in one switch. The dense roads
// turn the roots into states of a dense table and call the dense kernel
// (full_walk_dense/kernel.h) themselves:
// - scalar dispatch (a tokenizer with epsilon moves whose dispatch is
//   scalar-deterministic): every root configuration becomes one state of a
//   subset table the vocabulary holds for exactly the dispatch roots (built
//   over the tokenizer's Flat16 cells; nothing is built here), else of the
//   vocabulary's lazy-union table. It declines only for reasons of the
//   state: a root configuration the cached table lacks (the table is never
//   grown by a walk), a lazy-union store busy (no waiting) or run out of
//   union ids; then the configuration kernel answers;
// - Flat16 rows: one collapsed root when root seeding split one lexer
//   configuration into several roots on one parser-stack graph (the scan
//   cache's subset-union mode): the roots' lexer states become one state of
//   a dense subset table (an inner state of a stored table, else the table
//   built for exactly these states) or, for two to four states, of the
//   lazy-union table; otherwise the plain walk over the flat cells. A subset
//   build that fails, a busy lazy-union store or a lazy walk that ran out of
//   union ids fall back to the plain walk;
// - Flat32 rows: the plain walk.
// Before a dense walk, guard-free roots may ask for a master decision over
// all of them (master.h); the kernel then may start from its master row.
// The trie roads and the configuration kernel walk the trie (full_walk.h).
// Every road answers the same mask; the choice changes only the work.
// Every switch a road consults comes whole from the request's settings
// (settings.h), read once by the entry; no road reads the environment.
//
// Every road writes every output word. The guarded-root road writes the
// caller's words only when all its walks succeeded; a dense road that
// declines or fails may have written them, and the configuration kernel
// that answers after a decline writes them whole.
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/expected.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/mask_plan.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/full_walk/full_walk.h"
#include "runtime/dynamic_mask/full_walk_dense/kernel.h"
#include "runtime/dynamic_mask/full_walk_dense/lexeme_memo.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_view.h"
#include "runtime/dynamic_mask/full_walk_dense/master.h"
#include "runtime/dynamic_mask/full_walk_dense/subset16.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"
#include "runtime/token_space/nfa_scan_cache.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/prune_guard.h"
#include "runtime/switches.h"
#include "runtime/fast_transitions.h"

namespace quenlor::runtime::dynamic_mask {

template <typename Stack>
using DynamicRoots = absl::InlinedVector<DynamicBranch<Stack>, 4>;

// Whether guarded roots may share one walk: 2 to 8 roots, `acceleration`
// on, no transparent root, no guarded root at exact state `state`, and every
// unguarded root with an exact state at `state`.
template <typename Stack>
bool joint_initial_guard_walk_enabled(std::span<const DynamicBranch<Stack>> roots, std::uint32_t state,
                                      bool acceleration) {
  if (roots.size() < 2 || roots.size() > 8 || !acceleration) return false;
  for (const DynamicBranch<Stack>& root : roots) {
    if (root.futures_admitted || root.cleared) return false;
    if (root.guarded() && root.raw_state == state) return false;
    if (!root.guarded() && root.raw_state.has_value() && *root.raw_state != state) return false;
  }
  return true;
}

// Whether the scanned tokenizer is the walk tokenizer of a residual or
// repeat projection (its mask-time tokenizer, or that one determinized).
// Its state for a runtime state matches the same terminals as the runtime
// state after every token prefix the walk reads, so a guard's fact steps
// from its mask state as the blocked scan does from its runtime state.
inline bool guards_follow_mask_states(const artifact::DynamicMaskVocab& vocab, const DynamicNfaScanCache& scan) {
  return !scan.own_tokenizer() && &scan.tokenizer() == vocab.walk_tokenizer() &&
         (vocab.virtual_repeat_projections() != nullptr || vocab.virtual_residual_projections() != nullptr);
}

// Whether a walk of `root` alone can follow its pending guard itself and
// so give the mask of the walk without it minus the blocked tokens. Each
// fact must name a raw state of the scanned tokenizer without epsilon
// moves, from which the kernel steps the guard as the blocked scan does
// from the committed state: the constraint's own tokenizer with the two
// states equal, or (`mask_states`) a residual or repeat projection's. The
// guard's states step on the whole tokenizer whatever the root's own
// configuration is narrowed to, so a transparent root qualifies too.
template <typename Stack>
bool guard_followed_alone(const DynamicBranch<Stack>& root, const DynamicNfaScanCache& scan, bool mask_states) {
  if (root.cleared || root.guard_triples() == nullptr || (!scan.own_tokenizer() && !mask_states)) return false;
  const lexer::Tokenizer& tokenizer = scan.tokenizer();
  for (const InitialPruneGuard::Triple& t : *root.guard_triples()) {
    if ((!mask_states && t.raw_state != t.committed_state) || t.raw_state >= tokenizer.num_states() ||
        tokenizer.state_has_epsilon_transitions(t.raw_state)) {
      return false;
    }
  }
  return true;
}

}  // namespace quenlor::runtime::dynamic_mask

// ---- The dense roads.

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

namespace dense_road_detail {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The dense kernel over `table` for `roots`, its one-root instance exactly
// when `one_root`, with the master decision `decision` and the request's
// settings.
template <DenseWalkTable T, DenseWalkConstraint C>
[[gnu::always_inline]] inline Expected<bool, std::string> dense_kernel(
    bool one_root, const C& constraint, const artifact::DynamicMaskVocab& vocab, const artifact::DynamicMaskTrie& trie,
    std::span<const DynamicBranch<typename C::Stack>> roots, std::span<std::uint32_t> out, T& table,
    std::uint32_t reset_state, std::optional<std::span<const std::uint32_t>> scope_words,
    const DynamicMaskSettings& settings, const std::optional<MasterDecision>& decision,
    std::span<const std::uint32_t> pure_starts = {}) {
  const std::uint32_t radius = decision ? decision->radius : 0;
  return one_root ? try_full_walk_mask_with_table_from_initial_in_output_scope<true>(
                        constraint, vocab, trie, radius, master_tag(decision), roots, out, table, reset_state,
                        scope_words, settings, pure_starts)
                  : try_full_walk_mask_with_table_from_initial_in_output_scope<false>(
                        constraint, vocab, trie, radius, master_tag(decision), roots, out, table, reset_state,
                        scope_words, settings, pure_starts);
}

// One dense walk's use of the within-lexeme memo (lexeme_memo.h), for the
// one unguarded branch of a walk over the vocabulary's trie without a
// master decision or a caller's scope (a root dropped for want of
// epsilon-free states too); nothing otherwise, under the switch or the
// profile, and for a constraint without a parser admission. The key's
// tokenizer states (sorted epsilon-free states of the root) are looked up
// first: only states whose walk once took the settings' minimum
// (`lexeme_memo_min_walk_us`) or more go on to the terminals the stacks
// admit, so cheap walks pay one lookup. An entry is made at the second slow
// walk of its whole key and serves the walks after it.
template <DenseWalkConstraint C, typename Branch>
class LexemeMemoUse {
 public:
  LexemeMemoUse(const C& constraint, const artifact::DynamicMaskVocab& vocab, const artifact::DynamicMaskTrie& trie,
                std::span<const Branch> roots, std::span<const Branch> branches, const DynamicNfaScanCache& scan,
                const std::optional<MasterDecision>& decision,
                std::optional<std::span<const std::uint32_t>> scope_words, const DynamicMaskSettings& settings)
      : constraint_(constraint), vocab_(vocab), trie_(trie), branches_(branches), settings_(settings) {
    if constexpr (requires(const typename C::Stack& s) { constraint.parser_admission(s); }) {
      if (!settings.dense.lexeme_memo || roots.size() != 1 || branches.size() != 1 || branches[0].guarded() ||
          decision || scope_words || &trie != vocab.trie().get() || vocab.grammar_quotiented() ||
          settings.profiling) {
        return;
      }
      const lexer::Tokenizer& tokenizer = scan.tokenizer();
      const std::optional<std::uint32_t> ignore = constraint.ignore_terminal();
      key_.push_back(ignore ? *ignore + 1 : 0);
      for (const std::uint32_t st : scan.physical_states_for_config(roots[0].lexer_state)) {
        if (!tokenizer.state_has_epsilon_transitions(st)) key_.push_back(st);
      }
      std::sort(key_.begin() + 1, key_.end());
      key_.erase(std::unique(key_.begin() + 1, key_.end()), key_.end());
      on_ = true;
      slow_ = vocab.lexeme_memo()->slow_states(key_);
      if (slow_) {
        admit();
        kept_ = vocab.lexeme_memo()->find(key_);
      }
      if (!kept_) start_ = std::chrono::steady_clock::now();
    }
  }

  // The kept subtrees the walk jumps over.
  std::span<const std::uint32_t> starts() const {
    return kept_ ? std::span<const std::uint32_t>(kept_->starts) : std::span<const std::uint32_t>();
  }

  // After a complete walk over `table` that wrote `out`: a kept entry's bits
  // go into `out`; a slow walk marks its states and, met before, stores its
  // entry. `reset`: the walk's table ran out of union ids (nothing kept).
  template <typename Table>
  void finish(Table& table, std::span<std::uint32_t> out, const bool& reset) {
    if (!on_ || reset) return;
    if (kept_) {
      for (std::size_t j = 0; j < out.size() && j < kept_->pure.size(); ++j) {
        out[j] = (out[j] & ~kept_->pure[j]) | kept_->allowed[j];
      }
      return;
    }
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    if (static_cast<std::uint64_t>(took.count()) < 1000 * settings_.dense.lexeme_memo_min_walk_us) return;
    SharedLexemeMemo& memo = *vocab_.lexeme_memo();
    if (!slow_) {
      memo.mark_slow_states(key_);
      return;
    }
    if (!memo.meet(key_)) return;
    LexemeMemoEntry entry = lexeme_memo_entry(vocab_, trie_, table, branches_[0].lexer_state, out);
    // A pass that ran out of union ids read missing cells as dead.
    if (!reset) memo.store(key_, std::move(entry), settings_.dense.lexeme_memo_max_words);
  }

 private:
  void admit() {
    key_.push_back(kAdmittedMark);
    for (const std::size_t t : constraint_.parser_admission(branches_[0].stacks).iter_ones()) {
      key_.push_back(static_cast<std::uint32_t>(t));
    }
  }
  // Between the tokenizer states and the admitted terminals.
  static constexpr std::uint32_t kAdmittedMark = 0xFFFFFFFFu;

  const C& constraint_;
  const artifact::DynamicMaskVocab& vocab_;
  const artifact::DynamicMaskTrie& trie_;
  std::span<const Branch> branches_;
  const DynamicMaskSettings& settings_;
  SharedLexemeMemo::Key key_;
  bool on_ = false;
  bool slow_ = false;
  SharedLexemeMemo::Entry kept_;
  std::chrono::steady_clock::time_point start_;
};

// The lexer state a branch restarts in after a terminal ends: the runtime
// state of tokenizer state 0 (itself, the scan cache being epsilon-free).
inline Expected<std::uint32_t, std::string> flat_reset_state(const artifact::DynamicMaskVocab& vocab,
                                                             DynamicNfaScanCache& scan) {
  return scan.config_for_raw_start(vocab.mask_runtime_state(0));
}

// The roots over the cached subset table `subsets` of the dispatch roots: a
// root configuration maps to the physical state or the subset state of its
// epsilon-free members. None when the table lacks one (the call declines).
template <typename Branch>
std::optional<absl::InlinedVector<Branch, 4>> subset_table_branches(std::span<const Branch> roots,
                                                                    const DynamicNfaScanCache& scan,
                                                                    const DynamicDenseSubset16& subsets,
                                                                    diag::Sink lines) {
  const lexer::Tokenizer& tokenizer = scan.tokenizer();
  absl::InlinedVector<Branch, 4> branches;
  for (const Branch& r : roots) {
    absl::InlinedVector<std::uint32_t, 8> states;
    for (const std::uint32_t s : scan.physical_states_for_config(r.lexer_state)) {
      if (!tokenizer.state_has_epsilon_transitions(s)) states.push_back(s);
    }
    std::sort(states.begin(), states.end());
    states.erase(std::unique(states.begin(), states.end()), states.end());
    if (states.empty()) continue;
    std::uint32_t lexer = states[0];
    if (states.size() > 1) {
      const auto it = std::find_if(subsets.subsets.begin(), subsets.subsets.end(), [&](const DenseSubsetMembers& m) {
        return std::equal(m.begin(), m.end(), states.begin(), states.end());
      });
      if (it == subsets.subsets.end()) {
        lines.line("[quenlor/profile][scalar_dispatch] missing_root_subset size=%zu", states.size());
        return std::nullopt;
      }
      lexer = subsets.base_state_count + static_cast<std::uint32_t>(it - subsets.subsets.begin());
    }
    branches.push_back(r);
    branches.back().lexer_state = lexer;
  }
  return branches;
}

// Whether the roots' configurations can start a token of the safe-string
// or the whitespace slice: one of the slices' first bytes all lie in the
// bytes some epsilon-free member state consumes.
template <typename Branch>
bool precollapse_eligible(const artifact::DynamicMaskVocab& vocab, std::span<const Branch> roots,
                          const DynamicNfaScanCache& scan, const FastTokenizerTransitions::Flat16* flat16) {
  const MasterSlices slices(vocab);
  if (vocab.grammar_quotiented() || !slices.complete()) return false;
  for (const Branch& r : roots) {
    if (r.guarded()) return false;
  }
  const lexer::Tokenizer& tokenizer = scan.tokenizer();
  base::U8Set consumed;
  for (const Branch& r : roots) {
    for (const std::uint32_t s : scan.physical_states_for_config(r.lexer_state)) {
      if (tokenizer.state_has_epsilon_transitions(s)) continue;
      if (flat16 != nullptr) {
        const std::span<const std::uint16_t> cells = flat16->transitions.span();
        if ((std::size_t{s} + 1) * 256 > cells.size()) continue;
        for (int b = 0; b < 256; ++b) {
          if (cells[std::size_t{s} * 256 + b] != 0xFFFF) consumed.insert(static_cast<std::uint8_t>(b));
        }
      } else {
        consumed.union_with(tokenizer.state_first_bytes(s));
      }
    }
  }
  return master_detail::bytes_within(slices.safe->first_bytes(), consumed) ||
         master_detail::bytes_within(slices.whitespace->first_bytes(), consumed);
}

}  // namespace dense_road_detail

// The scalar dispatch road: the mask of `roots` into `out` through the dense
// walk over a cached subset table of the dispatch roots (needs `flat16`,
// the tokenizer's Flat16 rows) or the lazy-union table. `scope_words`:
// tokens the caller settles itself, which the walk may leave unwritten.
// Guarded roots are walked with their guards: the dispatcher sends only
// roots whose guards the kernel follows. True: `out` holds the mask; false:
// declined (`out` is as it was, except after a lazy walk that ran out of
// union ids, which leaves anything in it); an error text otherwise (`out`
// may hold anything).
template <DenseWalkConstraint C>
Expected<bool, std::string> try_scalar_dispatch(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                                const artifact::DynamicMaskTrie& trie,
                                                std::span<const DynamicBranch<typename C::Stack>> roots,
                                                const DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                                const DynamicMaskSettings& settings,
                                                const FastTokenizerTransitions::Flat16* flat16 = nullptr,
                                                std::optional<std::span<const std::uint32_t>> scope_words =
                                                    std::nullopt) {
  using namespace dense_road_detail;
  using Branch = DynamicBranch<typename C::Stack>;
  const lexer::Tokenizer& tokenizer = scan.tokenizer();
  // The mask plan sends only such tokenizers here; a direct caller may not.
  if (!tokenizer.has_scalar_deterministic_dispatch()) return false;
  const bool profiling = settings.profiling;
  const diag::Sink lines = settings.lines();

  // Master pre-collapse decision.
  const Clock::time_point decision_start = steady_now_if(profiling);
  const bool eligible = precollapse_eligible(vocab, roots, scan, flat16);
  std::optional<MasterDecision> decision;
  if (eligible) {
    const lexer::Tokenizer* exact = constraint_exact_tokenizer(constraint);
    const bool residual_root = roots.size() == 1 && roots[0].raw_state && exact != nullptr &&
                               virtual_residual_owns_closure(*exact, *roots[0].raw_state);
    if (!residual_root && settings.walk.master.precollapse) {
      decision = precollapse_master_decision(constraint, vocab, exact, roots, tokenizer.num_states(), settings);
    }
  }
  if (profiling) {
    lines.line("[quenlor/profile][scalar_dispatch_precollapse_master] eligible=%s hit=%s elapsed_ms=%.3f",
               eligible ? "true" : "false", decision ? "true" : "false", ms_since(decision_start));
  }

  const std::shared_ptr<const std::vector<std::uint32_t>> dispatch_roots =
      tokenizer.sorted_deterministic_dispatch_roots();
  if (!dispatch_roots) return false;

  // The cached subset table of the dispatch roots.
  if (flat16 != nullptr) {
    if (std::shared_ptr<const DynamicDenseSubset16> cached = vocab.cached_dense_subset16(*dispatch_roots)) {
      QUENLOR_INVARIANT(flat16->finalizer_code.size() == tokenizer.num_states(),
                        "dense subset cache requires Flat16 finalizer metadata");
      QUENLOR_INVARIANT(flat16->single_finalizer_continues.size() == tokenizer.num_states(),
                        "dense subset cache requires Flat16 continuation metadata");
      if (profiling) {
        lines.line("[quenlor/profile][scalar_dispatch] cache=hit roots=%zu rows=%zu", dispatch_roots->size(),
                   cached->rows.size());
      }
      Clock::time_point start = steady_now_if(profiling);
      const std::optional<absl::InlinedVector<Branch, 4>> branches =
          subset_table_branches<Branch>(roots, scan, *cached, diag::Sink::when(profiling));
      if (!branches || branches->empty()) return false;
      if (profiling) {
        lines.line("[quenlor/profile][scalar_dispatch_transform] branches=%zu elapsed_ms=%.3f", branches->size(),
                   ms_since(start));
      }
      start = steady_now_if(profiling);
      const std::uint32_t root_state = cached->root_state;
      FullWalkCachedSubset16 table(tokenizer, flat16->transitions.span(), flat16->finalizer_code.span(),
                                   flat16->single_finalizer_continues.span(), std::move(cached));
      const std::span<const Branch> walk_branches(branches->data(), branches->size());
      LexemeMemoUse<C, Branch> memo(constraint, vocab, trie, roots, walk_branches, scan, decision, scope_words,
                                    settings);
      const Expected<bool, std::string> walked =
          dense_kernel(branches->size() == 1, constraint, vocab, trie, walk_branches, out, table, root_state,
                       scope_words, settings, decision, memo.starts());
      if (!walked) return walked;
      if (*walked) memo.finish(table, out, false);
      if (profiling) lines.line("[quenlor/profile][scalar_dispatch_inner_walk] elapsed_ms=%.3f", ms_since(start));
      if (!*walked) {
        if (profiling) lines.line("[quenlor/profile][scalar_dispatch] walk_declined");
        return false;
      }
      if (profiling) lines.line("[quenlor/profile][scalar_dispatch] walk=success");
      return true;
    }
  }

  // The lazy-union table; it holds the store's lock for the whole walk.
  std::optional<LazyUnionCacheGuard> guard = vocab.try_lock_lazy_union_cache();
  if (!guard) return false;
  // Raised by the table when a union id is missing or the store is full;
  // it outlives the table.
  bool reset = false;
  Expected<bool, std::string> walked = false;
  {
    std::optional<FullWalkLazyUnion> made =
        FullWalkLazyUnion::create(tokenizer, {}, std::move(*guard), *dispatch_roots, reset, false,
                                  settings.dense.lazy_union);
    guard.reset();
    if (!made) return false;
    const std::uint32_t root_state = made->root_state();
    DenseLazyUnionTable<lexer::Tokenizer> table(std::move(*made));

    std::vector<LazyUnionMembers> configs;
    configs.reserve(roots.size());
    for (const Branch& r : roots) configs.push_back(scan.physical_states_for_config(r.lexer_state));
    const auto states = table.lazy().root_states(configs);
    if (!states) return false;
    absl::InlinedVector<Branch, 4> branches;
    for (const auto& [k, state] : *states) {
      branches.push_back(roots[k]);
      branches.back().lexer_state = state;
    }
    const std::span<const Branch> walk_branches(branches.data(), branches.size());
    LexemeMemoUse<C, Branch> memo(constraint, vocab, trie, roots, walk_branches, scan, decision, scope_words,
                                  settings);
    walked = dense_kernel(branches.size() == 1, constraint, vocab, trie, walk_branches, out, table, root_state,
                          scope_words, settings, decision, memo.starts());
    if (walked && *walked) memo.finish(table, out, reset);
    // The table, and with it the lock, goes here.
  }
  if (!walked) return walked;
  if (reset) {
    // The walk's unions may be incomplete: empty the store under the lock
    // (waiting this time) and let the next kernel answer.
    LazyUnionCacheGuard again = vocab.lock_lazy_union_cache();
    again.cache().clear();
    return false;
  }
  if (!*walked) return false;
  if (profiling) lines.line("[quenlor/profile][scalar_dispatch] cache=lazy_walk_success");
  return true;
}

// The Flat16 road: the mask of `roots` (lexer states: physical states of the
// scan cache's epsilon-free tokenizer) into `out`, the plain walk's
// one-root instance exactly when `ONE_ROOT`; guarded roots are walked with
// their guards. Two or more guard-free roots first ask for a master
// decision over all of them; it goes with every walk of the request except
// the one over a subset table found by root key or just built, whose one
// root may reach a decision of its own. True: `out` holds the mask; false:
// a walk declined; an error text otherwise. On false or an error `out` may
// hold anything.
template <bool ONE_ROOT, DenseWalkConstraint C>
Expected<bool, std::string> try_flat16(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                       const artifact::DynamicMaskTrie& trie,
                                       std::span<const DynamicBranch<typename C::Stack>> roots,
                                       DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                       const FastTokenizerTransitions::Flat16& flat,
                                       const DynamicMaskSettings& settings) {
  using namespace dense_road_detail;
  using Branch = DynamicBranch<typename C::Stack>;
  const lexer::Tokenizer& tokenizer = scan.tokenizer();
  const bool profiling = settings.profiling;
  const diag::Sink lines = settings.lines();
  const bool any_guarded = std::any_of(roots.begin(), roots.end(), [](const Branch& r) { return r.guarded(); });

  // Phase timer and master decision.
  const bool phases = settings.dense.flat16_phases;
  const Clock::time_point phase_start = steady_now_if(phases);
  std::optional<MasterDecision> decision;
  if (roots.size() >= 2 && !any_guarded && settings.walk.master.precollapse) {
    decision = precollapse_master_decision(constraint, vocab, constraint_exact_tokenizer(constraint), roots,
                                           tokenizer.num_states(), settings);
  }
  if (phases) {
    lines.line("[quenlor/profile][flat16_phases] proof_ms=%.3f proof_hit=%s", ms_since(phase_start),
               decision ? "true" : "false");
  }

  Expected<std::uint32_t, std::string> reset = flat_reset_state(vocab, scan);
  if (!reset) return Unexpected(std::move(reset).error());
  const std::span<const std::uint16_t> cells = flat.transitions.span();
  const std::span<const std::int32_t> codes = flat.finalizer_code.span();
  const std::span<const std::uint8_t> continues = flat.single_finalizer_continues.span();
  const auto plain = [&](bool timed) -> Expected<bool, std::string> {
    FullWalkDenseFlat<std::uint16_t> table(tokenizer, cells, codes, continues);
    const Clock::time_point walk_start = steady_now_if(timed && phases);
    Expected<bool, std::string> walked = dense_kernel(ONE_ROOT, constraint, vocab, trie, roots, out, table, *reset,
                                                      std::nullopt, settings, decision);
    if (timed && phases) lines.line("[quenlor/profile][flat16_phases] walk_ms=%.3f", ms_since(walk_start));
    return walked;
  };

  // Collapsed walks.
  const bool one_graph =
      roots.size() >= 2 && std::all_of(roots.begin(), roots.end(), [&](const Branch& r) {
        return r.stacks.top() == roots[0].stacks.top();
      });
  if (!scan.subset_union_mode() || any_guarded || !one_graph) return plain(true);

  std::vector<std::uint32_t> key;
  key.reserve(roots.size());
  for (const Branch& r : roots) key.push_back(r.lexer_state);
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  const std::size_t n = key.size();
  Branch collapsed;
  collapsed.stacks = roots[0].stacks;
  const std::span<const Branch> one(&collapsed, 1);

  const auto walk_subset = [&](std::shared_ptr<const DynamicDenseSubset16> table_ref, std::uint32_t state,
                               const std::optional<MasterDecision>& with) {
    FullWalkCachedSubset16 table(tokenizer, cells, codes, continues, std::move(table_ref));
    collapsed.lexer_state = state;
    return dense_kernel(true, constraint, vocab, trie, one, out, table, *reset, std::nullopt,
                        settings, with);
  };

  if (auto inner = vocab.cached_dense_subset16_state_for_subset(key)) {
    return walk_subset(std::move(inner->first), inner->second, decision);
  }

  if (n >= 2 && n <= 4) {
    std::optional<LazyUnionCacheGuard> guard = vocab.try_lock_lazy_union_cache();
    if (!guard) return plain(false);
    bool invalid = false;
    Expected<bool, std::string> lazy = false;
    bool made = false;
    {
      std::optional<FullWalkLazyUnion> table = FullWalkLazyUnion::create(
          tokenizer, LazyUnionFlatCells{cells, {}}, std::move(*guard), key, invalid, /*pair_switch=*/false,
          settings.dense.lazy_union);
      guard.reset();
      if (table) {
        made = true;
        table->set_physical_finalizers(codes, continues);
        collapsed.lexer_state = table->root_state();
        DenseLazyUnionTable<lexer::Tokenizer> view(std::move(*table));
        lazy = dense_kernel(true, constraint, vocab, trie, one, out, view, *reset, std::nullopt,
                            settings, decision);
        // The view, and with it the store's lock, goes here.
      }
    }
    if (made) {
      if (!invalid) return lazy;
      vocab.lock_lazy_union_cache().cache().clear();
      return plain(false);
    }
  }

  std::shared_ptr<const DynamicDenseSubset16> table = vocab.cached_dense_subset16(key);
  if (!table) {
    const Clock::time_point build_start = steady_now_if(profiling);
    const std::uint32_t bound = trie.nodes.empty() ? 0 : trie.nodes[0].subtree_max_byte_len;
    std::optional<DynamicDenseSubset16> built = build_dense_subset16(tokenizer, cells, key, bound);
    if (profiling) {
      lines.line("[quenlor/profile][dense_subset16_build] roots=%zu rows=%zu elapsed_ms=%.3f", n,
                 built ? built->rows.size() : std::size_t{0}, ms_since(build_start));
    }
    if (!built) return plain(true);
    table = vocab.cache_dense_subset16(key, std::move(*built), settings.dense.subset16_cache_max_bytes);
  }
  const std::uint32_t root = table->root_state;
  return walk_subset(std::move(table), root, std::nullopt);
}

// The Flat32 road: the plain dense walk of `roots` over Flat32 rows.
template <bool ONE_ROOT, DenseWalkConstraint C>
Expected<bool, std::string> try_flat32(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                       const artifact::DynamicMaskTrie& trie,
                                       std::span<const DynamicBranch<typename C::Stack>> roots,
                                       DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                       const FastTokenizerTransitions::Flat32& flat,
                                       const DynamicMaskSettings& settings) {
  Expected<std::uint32_t, std::string> reset = dense_road_detail::flat_reset_state(vocab, scan);
  if (!reset) return Unexpected(std::move(reset).error());
  FullWalkDenseFlat<std::uint32_t> table(scan.tokenizer(), flat.transitions.span(), flat.finalizer_code.span(),
                                         flat.single_finalizer_continues.span());
  return dense_road_detail::dense_kernel(ONE_ROOT, constraint, vocab, trie, roots, out, table, *reset, std::nullopt,
                                         settings, std::nullopt);
}

// The dense roads' instances the dynamic mask entry calls, compiled once
// there.
#define QUENLOR_DENSE_ROADS_GLR_INSTANCE(EXTERN, ONE_ROOT)                                                          \
  EXTERN template Expected<bool, std::string> try_flat16<ONE_ROOT, GlrWalkConstraint>(                               \
      const GlrWalkConstraint&, const artifact::DynamicMaskVocab&, const artifact::DynamicMaskTrie&,                 \
      std::span<const DynamicBranch<GlrWalkConstraint::Stack>>, DynamicNfaScanCache&, std::span<std::uint32_t>,      \
      const FastTokenizerTransitions::Flat16&, const DynamicMaskSettings&);                                          \
  EXTERN template Expected<bool, std::string> try_flat32<ONE_ROOT, GlrWalkConstraint>(                               \
      const GlrWalkConstraint&, const artifact::DynamicMaskVocab&, const artifact::DynamicMaskTrie&,                 \
      std::span<const DynamicBranch<GlrWalkConstraint::Stack>>, DynamicNfaScanCache&, std::span<std::uint32_t>,      \
      const FastTokenizerTransitions::Flat32&, const DynamicMaskSettings&)
#define QUENLOR_DENSE_ROADS_GLR_INSTANCES(EXTERN)                                                                    \
  QUENLOR_DENSE_ROADS_GLR_INSTANCE(EXTERN, true);                                                                    \
  QUENLOR_DENSE_ROADS_GLR_INSTANCE(EXTERN, false);                                                                   \
  EXTERN template Expected<bool, std::string> try_scalar_dispatch<GlrWalkConstraint>(                                \
      const GlrWalkConstraint&, const artifact::DynamicMaskVocab&, const artifact::DynamicMaskTrie&,                 \
      std::span<const DynamicBranch<GlrWalkConstraint::Stack>>, const DynamicNfaScanCache&,                          \
      std::span<std::uint32_t>, const DynamicMaskSettings&, const FastTokenizerTransitions::Flat16*,                 \
      std::optional<std::span<const std::uint32_t>>)

QUENLOR_DENSE_ROADS_GLR_INSTANCES(extern);

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense

// ---- The switch over the plan's road, and the guarded roots.

namespace quenlor::runtime::dynamic_mask {

namespace dispatch_detail {

// The dense roads' instances, one per (rows, root count): Flat16 or Flat32
// rows, one root or several. The plan's road and the request's root count
// pick one entry, once; the entry unpacks the rows the plan promised.
template <typename C>
struct DenseRoadTable {
  using Branch = DynamicBranch<typename C::Stack>;
  using Road = Expected<bool, std::string> (*)(const C&, const artifact::DynamicMaskVocab&, std::span<const Branch>,
                                               DynamicNfaScanCache&, std::span<std::uint32_t>,
                                               const DynamicMaskSettings&);

  template <typename Rows, bool ONE_ROOT>
  static Expected<bool, std::string> road(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                          std::span<const Branch> roots, DynamicNfaScanCache& scan,
                                          std::span<std::uint32_t> out, const DynamicMaskSettings& settings) {
    const Rows& rows = std::get<Rows>(vocab.mask_tokenizer_fast_transitions()->form);
    if constexpr (std::is_same_v<Rows, FastTokenizerTransitions::Flat16>) {
      return full_walk_dense::try_flat16<ONE_ROOT>(constraint, vocab, *vocab.trie(), roots, scan, out, rows, settings);
    } else {
      return full_walk_dense::try_flat32<ONE_ROOT>(constraint, vocab, *vocab.trie(), roots, scan, out, rows, settings);
    }
  }

  // [Flat32 rows][one root].
  static constexpr Road kRoads[2][2] = {
      {&road<FastTokenizerTransitions::Flat16, false>, &road<FastTokenizerTransitions::Flat16, true>},
      {&road<FastTokenizerTransitions::Flat32, false>, &road<FastTokenizerTransitions::Flat32, true>}};

  // The entry of a dense road (DenseFlat16 or DenseFlat32) for `roots` roots.
  static Road pick(MaskKernelRoad road, std::size_t roots) {
    return kRoads[road == MaskKernelRoad::DenseFlat32 ? 1 : 0][roots == 1 ? 1 : 0];
  }
};

// The kernel road for roots that need no per-root guard handling (guarded
// roots among them are walked with their guards: a joint walk, or one root
// that keeps its guard): the one the constraint's mask plan chose.
template <FullWalkConstraint C>
Expected<bool, std::string> run_kernel(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                       const MaskPlan& plan, std::span<const DynamicBranch<typename C::Stack>> roots,
                                       DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                       std::optional<std::span<const std::uint32_t>> pre_admitted,
                                       const DynamicMaskSettings& settings) {
  const std::optional<FastTokenizerTransitions>& fast = vocab.mask_tokenizer_fast_transitions();
  // The trie roads walk without the configuration walk's profile and
  // scalar conditioning.
  FullWalkKernelOptions flat_options = settings.walk;
  flat_options.profile_config_transitions = false;
  flat_options.conditioned = {};
  switch (plan.road) {
    case MaskKernelRoad::ScalarDispatch: {
      // The only road that reads `pre_admitted`. Its declines depend on the
      // state (a root configuration the cached subset table lacks, a busy
      // or reset lazy-union store); they, and the switch, land on the
      // configuration kernel, which writes every word of `out` whatever a
      // declined walk left there.
      if (settings.disable_scalar_dispatch) break;
      const FastTokenizerTransitions::Flat16* flat16 =
          plan.table == MaskTableKind::Flat16 ? &std::get<FastTokenizerTransitions::Flat16>(fast->form) : nullptr;
      Expected<bool, std::string> dense = full_walk_dense::try_scalar_dispatch(
          constraint, vocab, *vocab.trie(), roots, scan, out, settings, flat16, pre_admitted);
      if (!dense || *dense) return dense;
      break;
    }
    case MaskKernelRoad::DenseFlat16:
    case MaskKernelRoad::DenseFlat32:
      return DenseRoadTable<C>::pick(plan.road, roots.size())(constraint, vocab, roots, scan, out, settings);
    case MaskKernelRoad::TrieFlat16: {
      FullWalkFlat16 table(std::get<FastTokenizerTransitions::Flat16>(fast->form), scan.tokenizer(), vocab);
      return full_walk_fill_mask(constraint, vocab, roots, out, table, settings.defer_finalizer, flat_options);
    }
    case MaskKernelRoad::TrieFlat32: {
      FullWalkFlat32 table(std::get<FastTokenizerTransitions::Flat32>(fast->form), scan.tokenizer(), vocab);
      return full_walk_fill_mask(constraint, vocab, roots, out, table, settings.defer_finalizer, flat_options);
    }
    case MaskKernelRoad::ConfigTransitions:
      break;
  }
  FullWalkConfigTransitions table(
      scan, settings.hot_scalar_cache, settings.profile_hot_scalar_cache,
      settings.persist_hot_scalar_cache ? std::optional<std::uint64_t>(constraint.generation()) : std::nullopt,
      settings.bounded_high_raw_memo);
  Expected<bool, std::string> done =
      full_walk_fill_mask(constraint, vocab, roots, out, table, settings.defer_finalizer, settings.walk);
  table.keep_hot_cache();
  return done;
}

inline std::uint64_t set_bits(std::span<const std::uint32_t> words) {
  std::uint64_t n = 0;
  for (const std::uint32_t w : words) n += std::popcount(w);
  return n;
}

}  // namespace dispatch_detail

// Computes the mask of `roots` into `out`. `blocked_output_mask(guard, len)`
// answers the words a root's pending guard blocks
// (Expected<BlockedMask, std::string>, null for none). `pre_admitted` names
// tokens a walk need not decide; only the scalar dispatch reads it. True:
// `out` holds the finished mask; false: a kernel declined; an error text
// otherwise. On false or an error `out` may hold anything, except on the
// guarded-root road, which writes it only once all its walks succeeded.
template <FullWalkConstraint C>
Expected<bool, std::string> try_full_walk_mask_in_output_scope(
    const C& constraint, const artifact::DynamicMaskVocab& vocab, const MaskPlan& plan,
    std::span<const DynamicBranch<typename C::Stack>> roots, DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
    std::optional<std::span<const std::uint32_t>> pre_admitted, BlockedOutputMaskFn blocked_output_mask,
    const DynamicMaskSettings& settings) {
  using Stack = typename C::Stack;
  const std::size_t len = out.size();

  if (roots.empty()) {
    std::fill(out.begin(), out.end(), 0u);
    return true;
  }

  const bool any_guarded = std::any_of(roots.begin(), roots.end(), [](const auto& r) { return r.guarded(); });
  const bool joint = joint_initial_guard_walk_enabled<Stack>(roots, 0, settings.acceleration);
  if (!any_guarded || joint) {
    return dispatch_detail::run_kernel(constraint, vocab, plan, roots, scan, out, pre_admitted, settings);
  }

  // Guarded-root road.
  const bool diag = settings.diag_guarded_root_generation == constraint.generation();
  const diag::Sink lines = settings.lines();
  if (diag) {
    for (std::size_t i = 0; i < roots.size(); ++i) {
      const DynamicBranch<Stack>& r = roots[i];
      std::string memories = "[";
      if (r.guard_triples() != nullptr) {
        for (const InitialPruneGuard::Triple& t : *r.guard_triples()) {
          if (memories.size() > 1) memories += ", ";
          memories += "(" + std::to_string(t.raw_state) + ", " + std::to_string(t.committed_state) + ", " +
                      std::to_string(t.terminal) + ")";
        }
      }
      memories += "]";
      const std::string exact = r.raw_state ? "Some(" + std::to_string(*r.raw_state) + ")" : "None";
      lines.line("[quenlor/profile][guarded_root] generation=%llu index=%zu config=%u exact=%s gss=%llu "
                 "filtered=%s transparent=%s memories=%s",
                 static_cast<unsigned long long>(constraint.generation()), i, r.lexer_state, exact.c_str(),
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(r.stacks.top().get())),
                 r.parser_projected ? "true" : "false", r.futures_admitted ? "true" : "false", memories.c_str());
    }
  }
  const bool accelerate = settings.acceleration;
  const bool profiling = settings.profiling;
  const bool mask_states = settings.mask_state_guards && guards_follow_mask_states(vocab, scan);
  std::vector<std::uint32_t> all(len, 0);
  std::vector<std::uint32_t> one(len, 0);
  std::vector<std::uint32_t> pre(accelerate ? len : 0, 0);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const DynamicBranch<Stack>& root = roots[i];
    std::fill(one.begin(), one.end(), 0u);
    const bool inside = accelerate && guard_followed_alone(root, scan, mask_states);
    BlockedMask blocked = root.cleared;
    if (!blocked && root.guarded() && !inside) {
      auto b = blocked_output_mask(*root.initial_guards, len);
      if (!b) return Unexpected(std::move(b).error());
      blocked = std::move(*b);
    }
    if (profiling && root.guarded()) {
      lines.line("[quenlor/profile][guarded_root_walk] index=%zu guard=%s", i, inside ? "inside" : "cleared");
    }
    DynamicBranch<Stack> alone = root;
    alone.cleared.reset();
    if (!inside) alone.initial_guards.reset();
    const std::span<const DynamicBranch<Stack>> single(&alone, 1);

    std::optional<std::span<const std::uint32_t>> admitted = pre_admitted;
    if (accelerate && !root.futures_admitted) {
      for (std::size_t j = 0; j < len; ++j) {
        std::uint32_t w = all[j];
        if (blocked && j < blocked->size()) w |= (*blocked)[j];
        if (pre_admitted && j < pre_admitted->size()) w |= (*pre_admitted)[j];
        pre[j] = w;
      }
      admitted.reset();
      if (dispatch_detail::set_bits(pre) >= len * 8) admitted = std::span<const std::uint32_t>(pre);
    }
    Expected<bool, std::string> walked =
        dispatch_detail::run_kernel(constraint, vocab, plan, single, scan, std::span<std::uint32_t>(one), admitted,
                                    settings);
    if (!walked || !*walked) return walked;
    if (blocked) {
      for (std::size_t j = 0; j < std::min(len, blocked->size()); ++j) one[j] &= ~(*blocked)[j];
    }
    if (diag) {
      std::uint64_t fresh = 0;
      for (std::size_t j = 0; j < len; ++j) fresh += std::popcount(one[j] & ~all[j]);
      lines.line("[quenlor/profile][guarded_root_output] generation=%llu index=%zu allowed=%llu previous=%llu "
                 "new=%llu",
                 static_cast<unsigned long long>(constraint.generation()), i,
                 static_cast<unsigned long long>(dispatch_detail::set_bits(one)),
                 static_cast<unsigned long long>(dispatch_detail::set_bits(all)),
                 static_cast<unsigned long long>(fresh));
    }
    for (std::size_t j = 0; j < len; ++j) all[j] |= one[j];
  }
  std::copy(all.begin(), all.end(), out.begin());
  return true;
}

// The instance the dynamic mask entry calls, compiled once there.
#define QUENLOR_DISPATCH_GLR_INSTANCE(EXTERN)                                                                       \
  EXTERN template Expected<bool, std::string> try_full_walk_mask_in_output_scope<GlrWalkConstraint>(               \
      const GlrWalkConstraint&, const artifact::DynamicMaskVocab&, const MaskPlan&,                                \
      std::span<const DynamicBranch<GlrWalkConstraint::Stack>>, DynamicNfaScanCache&, std::span<std::uint32_t>,    \
      std::optional<std::span<const std::uint32_t>>, BlockedOutputMaskFn, const DynamicMaskSettings&)

QUENLOR_DISPATCH_GLR_INSTANCE(extern);

}  // namespace quenlor::runtime::dynamic_mask
