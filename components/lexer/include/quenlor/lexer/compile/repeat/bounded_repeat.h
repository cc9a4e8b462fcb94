// Bounded repeats body{min,max} without unrolling every copy.
//
// Two constructions. `RepeatCompiler` lays the copies into a byte NFA by the
// binary decomposition of the counts (exactly n copies as a chain of
// power-of-two blocks, 0..n copies as a tree of choices), and shares every
// fragment built for one (count, target) pair through two memo maps, so the
// NFA grows with log(max) distinct fragments per target rather than max
// copies. When the body's own DFA is a repeat base (state 0 does not accept,
// and no accepting state has a byte edge into a state that can still reach
// acceptance: a non-nullable, prefix-free language), body{min,max} is
// deterministic as it stands and `build_bounded_repeat_dfa_from_base` writes
// it as max+1 layers of copies of the base, with no subset construction.
//
// Repeats with a maximum of 4096 or more are meant for the virtual tokenizer
// runtimes; until those exist every compile road refuses them with
// CompilationResourceLimit (see kVirtualRepeatMaxThreshold).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <absl/container/flat_hash_map.h>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/nfa.h"

namespace quenlor::lexer {

// Repeats whose maximum is at least this large are served by a virtual
// runtime where one fits; otherwise they unroll like any other, under the
// NFA, determinization and table limits.
inline constexpr std::uint64_t kVirtualRepeatMaxThreshold = 4096;
// The layered DFA is tried only from this maximum on.
inline constexpr std::uint64_t kLayeredRepeatMinMax = 32;

// One `Repeat` node's NFA layout. Borrows the body and the NFA for the
// duration of one repeat compile; the memo maps die with it.
class RepeatCompiler {
 public:
  // `settings.nfa_max_states` bounds the NFA's states, as the builder that
  // lays the rest of the expression bounds them; the copies are laid under
  // the same settings.
  RepeatCompiler(const Expr& body, NFA& nfa, const AutomatonSettings& settings);

  // Entry state of a fragment matching exactly n copies and ending in target.
  std::uint32_t compile_exact(std::uint64_t n, std::uint32_t target);
  // The same for n a power of two (memoized per (n, target)).
  std::uint32_t compile_power(std::uint64_t n, std::uint32_t target);
  // Entry state of a fragment matching 0..n copies and ending in target.
  std::uint32_t compile_upto(std::uint64_t n, std::uint32_t target);

 private:
  struct Key {
    std::uint64_t count;
    std::uint32_t target;
    bool operator==(const Key&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const Key& k) {
      return H::combine(std::move(h), k.count, k.target);
    }
  };
  std::uint32_t new_state();

  const Expr& body_;
  NFA& nfa_;
  const AutomatonSettings& settings_;
  std::uint64_t max_states_;
  absl::flat_hash_map<Key, std::uint32_t> power_memo_;
  absl::flat_hash_map<Key, std::uint32_t> upto_memo_;
};

// Whether state 0 does not accept and no accepting state has a byte edge into
// a productive state. Epsilon edges are not looked at. The DFA needs a state
// (else InternalInvariantViolation).
bool dfa_is_nonnullable_and_prefix_free(const DFA& base);

// The layered DFA of base{min,max}: (max+1)·h states, state o·h+i being base
// state i inside copy o+1; layer starts from `min` on accept; group 0 with an
// empty byte set; not minimized. h is the base's state count, plus one when
// some transition re-enters the base's start (a*b): that base is first given
// a start no transition enters, since layer starts accept. None when
// max < min, max = 2^64-1, or (max+1)·h reaches 2^32; above
// QUENLOR_LEXER_DETERMINIZE_MAX_STATES states, CompilationResourceLimit. The
// base must be a repeat base.
// The base itself when no transition enters its start, else a copy whose
// start is fresh: the old start's row is cloned and every edge into state 0
// goes to the clone. Layered constructions need unentered layer starts.
DFA repeat_base_with_unentered_start(const DFA& base);

// `component_max_states` (when not 0): the states a component may have; a
// larger unrolling is refused before any state is built.
std::optional<DFA> build_bounded_repeat_dfa_from_base(const DFA& base, std::uint64_t min, std::uint64_t max,
                                                      const AutomatonSettings& settings,
                                                      std::uint64_t component_max_states = 0);

// compile_expr_to_dfa of the expression when the result has a state and is a
// repeat base; else none.
std::optional<DFA> compile_direct_bounded_repeat_base_dfa_unconditionally(const Expr& expr,
                                                                          const AutomatonSettings& settings);

// Repeat bodies (outer `Shared` removed) to their repeat-base DFAs, built once
// per product compile and read-only afterwards.
using RepeatBaseCache = absl::flat_hash_map<Expr, std::shared_ptr<const DFA>>;

// Outer `Shared` removed, then the cache's DFA when it holds the body (a new
// reference), else a fresh compile as above. Never writes to the cache. The
// form without settings reads them, for the expression rewrites and virtual
// descriptors that run outside a lexer build.
std::shared_ptr<const DFA> cached_direct_bounded_repeat_base_dfa_unconditionally(const Expr& expr,
                                                                                 const RepeatBaseCache* cache);
std::shared_ptr<const DFA> cached_direct_bounded_repeat_base_dfa_unconditionally(const Expr& expr,
                                                                                 const RepeatBaseCache* cache,
                                                                                 const AutomatonSettings& settings);

// Occurrences of each bounded-repeat body (outer `Shared` removed) in an
// expression tree; nested bounded repeats count too.
using RepeatBaseUseCounts = absl::flat_hash_map<Expr, std::uint64_t>;
void count_bounded_repeat_base_uses(const Expr& expr, RepeatBaseUseCounts& counts);

// The repeat-base cache of one product compile: the bodies that occur at
// least twice across the operands and compile to a repeat base. None when
// no body qualifies. `serial` keeps the body compiles on this thread.
std::optional<RepeatBaseCache> build_repeat_base_dfa_cache(std::span<const Expr* const> operands, bool serial,
                                                           const AutomatonSettings& settings);

}  // namespace quenlor::lexer
