// Root call candidates: the tokens inside which a composed parser can call
// a child at its root. A token qualifies when some proper cut has, before
// it, a byte that can end the parent's text before a call, and, from it on,
// text some child can begin with.
//
// What a child can begin with is an entry-prefix cover: finite nonempty
// strings such that every nonempty text the child starts with begins with
// one of them. A cover only filters; when no safe finite cover exists the
// answer is none, read as "any text may follow the cut". Covers are cached
// in the child's link grammar under its flat R1 identity.
//
// Two strategies find the tokens: the reference scan tries every cut of
// every token; the indexed one selects tokens through the vocabulary's
// postings of the byte pairs around proper cuts (built once per vocabulary
// of 4,096 tokens or more, at most 4,000,000 postings) and tests only those.
// QUENLOR_BOUNDARY_ROOT_PREFIX_INDEX (default on) picks the index;
// QUENLOR_VALIDATE_BOUNDARY_ROOT_PREFIX_INDEX also runs the scan and stops
// on a difference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compiler/boundary/candidates/candidates.h"
#include "compiler/boundary/candidates/tail.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/base/u8set.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler::boundary_tail {

// At most this many strings in a cover while it is built.
inline constexpr std::size_t kMaxCoverStrings = 4096;
using Cover = std::vector<std::string>;

// A child's cached cover, with the flat identity it was computed for.
struct EntryPrefixCoverProof {
  runtime::BoundaryCandidateFingerprint fingerprint;
  bool nullable = false;
  std::uint32_t terminal_count = 0;
  std::optional<Cover> prefixes;
};

// A cover of the nonempty words of `expr`; none when it cannot see one.
std::optional<Cover> nonempty_entry_prefix_cover(const lexer::Expr& expr);
// A cover of what `child` can begin with (its first terminals, and every
// terminal it or a component below it skips or ignores); none for a
// nullable start, a first terminal that is an outward, special-token or
// control terminal, or an expression without a cover.
std::optional<Cover> component_entry_prefix_cover(const runtime::Constraint& child);

// Every token of two bytes or more with a qualifying cut, ascending; no
// prefixes: any text may follow a cut.
std::vector<std::uint32_t> root_call_candidate_ids_reference(const vocab::VocabEntries& tokens,
                                                             const base::U8Set& call_bytes,
                                                             const std::optional<Cover>& prefixes);
// The same list through the vocabulary's proper-cut postings; `prefixes`
// sorted, nonempty strings.
std::vector<std::uint32_t> root_call_candidate_ids_indexed(const vocab::Vocab& vocab, const base::U8Set& call_bytes,
                                                           const Cover& prefixes);

struct RootCallCandidateResult {
  std::optional<std::size_t> entry_prefix_count;  // none: no restriction
  std::vector<std::uint32_t> candidates;          // ascending, no repeats
  std::size_t call_byte_count = 0;
  double summary_ms = 0;
  double map_ms = 0;
};

// The root call candidates of a flat `parent` calling `children` at
// `query_terminals`. Precomputed fingerprints are used where they serve
// (entry j of `child_fingerprints` for child j). Errors: "root CALL
// refinement requires a flat parent component", the parent's R1 errors.
Expected<RootCallCandidateResult, std::string> build_root_call_candidates_with_queries(
    const runtime::Constraint& parent, std::span<const runtime::Constraint* const> children,
    std::span<const std::uint32_t> query_terminals, const vocab::Vocab& vocab,
    const boundary_candidates::BoundaryFingerprintForQuery* parent_fingerprint,
    boundary_candidates::ComponentQueries child_fingerprints, const BoundarySettings& settings);

}  // namespace quenlor::compiler::boundary_tail
