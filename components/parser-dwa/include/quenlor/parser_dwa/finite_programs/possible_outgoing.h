// The stack labels a deterministic boundary state can be asked to read.
//
// A deterministic state of the small-boundary determinization stands for
// its member list of positive-automaton states; its possible outgoing ids
// are the dense labels (0 <= L < label_count) on which some member has a
// transition, or every label once a member has a wildcard transition. The
// default-edge step and the fallback rows read them. Three builders give the
// same label sets: the reference, the cached one (equal member rows share
// one interned row id, equal row-id sets one stored result) and the exact
// one in the parser pipeline's form, which the validation switch compares
// against.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/types/span.h"
#include "quenlor/base/bitset.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/parser_dwa/parser_dwa.h"

namespace quenlor::parser_dwa::finite_programs {

using MemberLists = std::vector<std::vector<std::uint32_t>>;

// Sparse and Shared lists are ascending and distinct. A copy shares the
// array of Shared and copies everything else.
struct FastPossibleOutgoingIds {
  enum class Kind : std::uint8_t { kNone, kAll, kSparse, kDense, kShared };
  Kind kind = Kind::kNone;
  absl::InlinedVector<std::uint32_t, 16> sparse;
  base::BitSet dense;
  std::shared_ptr<const std::vector<std::uint32_t>> shared;

  static FastPossibleOutgoingIds all() { return {Kind::kAll, {}, {}, {}}; }
  // The number of labels: label_count for All.
  std::uint64_t size(std::uint32_t label_count) const;
  // Its labels ascending (All: every label below label_count).
  std::vector<std::uint32_t> labels(std::uint32_t label_count) const;
  template <typename F>
  void for_each_label(std::uint32_t label_count, F&& f) const {
    switch (kind) {
      case Kind::kNone:
        return;
      case Kind::kAll:
        for (std::uint32_t l = 0; l < label_count; ++l) f(l);
        return;
      case Kind::kSparse:
        for (std::uint32_t l : sparse) f(l);
        return;
      case Kind::kDense:
        for (std::uint64_t l : dense.iter_ones()) f(static_cast<std::uint32_t>(l));
        return;
      case Kind::kShared:
        for (std::uint32_t l : *shared) f(l);
        return;
    }
  }
};

std::vector<FastPossibleOutgoingIds> fast_boundary_possible_outgoing_ids_reference(
    absl::Span<const FastBoundaryNwaState> states, const MemberLists& members, std::uint32_t label_count);

struct PossibleOutgoingCacheProfile {
  std::uint64_t raw_states = 0;
  std::uint64_t classes = 0;  // interned rows, the two placeholders included
  std::uint64_t supports = 0;
  std::uint64_t entries = 0;
  std::uint64_t hits = 0;
  double elapsed_ms = 0;
};

struct CachedPossibleOutgoingIds {
  std::vector<FastPossibleOutgoingIds> ids;
  PossibleOutgoingCacheProfile profile;
};

// The cache stores at most this many results and this many ids in all.
inline constexpr std::size_t kPossibleCacheMaxEntries = 0x10000;
inline constexpr std::uint64_t kPossibleCacheMaxCost = 0x100000;

// Prints its profile line (guard_observer_cache) with `profile` (compile
// profiling).
CachedPossibleOutgoingIds fast_boundary_possible_outgoing_ids_cached_with_budget(
    absl::Span<const FastBoundaryNwaState> states, const MemberLists& members, std::uint32_t label_count,
    bool profile = false);

// Only transitions with at least one target count here. Parallel on the
// current arena for 4,096 states (and 1,024 member lists) and 2 threads.
std::vector<PossibleOutgoingIds> build_possible_outgoing_ids_by_fast_boundary_state(
    absl::Span<const FastBoundaryNwaState> states, const MemberLists& members, std::uint32_t label_count);

// The sparse-possible validation: the exact builder's sets must equal
// `computed` state by state (an invariant failure names the first state that
// differs); prints the validate line on success.
void validate_sparse_possible(absl::Span<const FastBoundaryNwaState> states, const MemberLists& members,
                              std::uint32_t label_count, absl::Span<const FastPossibleOutgoingIds> computed);

// The guard-set validation of cached results: each state's raw label set
// from its members (every transition counts, whatever its targets), with
// All exactly for a wildcard member or a multi-member set covering every
// label. Invariant failures only; silent on success.
void validate_guard_set_cache(absl::Span<const FastBoundaryNwaState> states, const MemberLists& members,
                              std::uint32_t label_count, absl::Span<const FastPossibleOutgoingIds> computed);

}  // namespace quenlor::parser_dwa::finite_programs
