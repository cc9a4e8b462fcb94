// The boundary candidate summary of a compiled constraint, as a compile,
// bind or link stores it: a stored summary whose fingerprint still matches
// is reused; else the R1 tail of the retained rules names the candidates
// (tokens with a tail byte before their last byte), and when R1 has no
// answer the grammar-machine scan does. Failures of the analysis are never
// errors: they end as `Unknown` with their reason, or as a widened `Known`.
//
// The summary lives in the constraint's write-once cell: the driver fills an
// empty cell (unless a cached saved body would then disagree with it) and
// never replaces a filled one; only `persist_boundary_candidate_summary`,
// holding the constraint alone, does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/boundary/candidates/candidates.h"
#include "compiler/boundary/candidates/tail.h"
#include "quenlor/base/u8set.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler::boundary_candidates {

// The vocabulary's tokens of two or more bytes with a byte of `tail` before
// their last byte, ascending: from the vocabulary's per-byte postings once
// an earlier tail built them, else from the prepared proper-prefix trie when
// it answers within its budget, else from the postings built then (one pass
// over the vocabulary, kept in its derived cache). With the settings'
// `r1_trie_map_disabled`, by a scan of every token.
std::vector<std::uint32_t> candidate_ids_for_r1(const vocab::Vocab& vocab, const base::U8Set& tail,
                                                const BoundarySettings& settings);
// The cached entry's list, computed by `candidate_ids_for_r1` of `tail` on
// the first request; for an entry whose identity the caller checked, with
// that entry's tail.
std::shared_ptr<const std::vector<std::uint32_t>> candidate_ids_for_r1_reusing_proof(
    const boundary_tail::FlatBoundaryTailR1& entry, const vocab::Vocab& vocab, const base::U8Set& tail,
    const BoundarySettings& settings);

// The summary for `constraint` over `vocab`; may fill the constraint's cell,
// first from a deferred composition summary. A `Disabled` cell answers as
// it is. QUENLOR_PROFILE_COMPILE_SUMMARY prints
// the fingerprint, R1 and fallback lines. A summary is a boundary request
// of its own: it reads its settings where it starts.
BoundaryCandidateSummary boundary_candidate_summary(const runtime::Constraint& constraint, const vocab::Vocab& vocab);

// Computes the summary afresh (reusing a matching one) and puts it in the
// cell in place of the old one; the cached saved body is dropped. On a
// record nobody shares yet.
void persist_boundary_candidate_summary(runtime::Constraint& constraint, const vocab::Vocab& vocab);

// The stored summary's candidate ids, ascending, when they still serve
// `vocab`: the constraint was compiled for it, the summary is Known and of
// this build's version, and its vocabulary digest, public interface and
// component semantics (recomputed: ids that do not fit the grammar would
// drop crossing tokens) all match; ids out of order or not in the vocabulary
// answer none too.
std::optional<std::vector<std::uint32_t>> persisted_boundary_candidate_ids(const runtime::Constraint& constraint,
                                                                           const vocab::Vocab& vocab);

// Fills the empty cell with the candidate ids a composition computed itself
// (sorted, repeats dropped), widened or not. Errors: "cannot fingerprint
// precomputed boundary summary: {reason}", "boundary candidate summary was
// already installed".
std::optional<std::string> install_precomputed_boundary_candidate_ids(const runtime::Constraint& constraint,
                                                                      const vocab::Vocab& vocab,
                                                                      std::vector<std::uint32_t> ids, bool widened);

}  // namespace quenlor::compiler::boundary_candidates
