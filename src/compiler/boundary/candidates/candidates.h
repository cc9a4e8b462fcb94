// The boundary candidate summary of a constraint: a sound upper bound of the
// model tokens whose bytes can begin inside it and go on past one of its
// boundaries, bound by a fingerprint to the grammar, the interface and the
// vocabulary it was computed for, or the reason none is available.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <cstdint>
#include <string>
#include <variant>

#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/vocab/original_token_set.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/composition/boundary_summary_record.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler::boundary_candidates {

// The records live beside the constraint that holds them.
using runtime::BoundaryCandidateFingerprint;
using runtime::BoundaryCandidateSummary;
using runtime::SummaryPrecision;
using runtime::SummaryUnavailable;
using Digest = runtime::BoundaryDigest;

// The stored form of a summary (runtime/constraint/composition/boundary_summary_record.h).
using runtime::BoundaryCandidateSummaryWire;
using runtime::restore_boundary_candidate_summary;
using runtime::write_summary_record;

// The constraint is a composition: its overlay lists components.
bool has_components(const runtime::Constraint& constraint);
// Candidate id lists are ascending, without repeats.
void sort_unique_ids(std::vector<std::uint32_t>& ids);

// ---- Fingerprints.

// A component's fingerprint a caller already computed, for this very
// constraint and vocabulary object (matched by identity, never content).
struct BoundaryFingerprintForQuery {
  const runtime::Constraint* constraint = nullptr;
  const vocab::Vocab* vocab = nullptr;
  BoundaryCandidateFingerprint fingerprint;

  bool serves(const runtime::Constraint& c, const vocab::Vocab& v) const { return constraint == &c && vocab == &v; }
};
// One optional query per component, in component order.
using ComponentQueries = std::span<const std::optional<BoundaryFingerprintForQuery>>;

// The fingerprint of a constraint. A leaf (no components) over `rules`
// (rule 0 the start): the semantics digest over rules, terminal
// expressions, ignore, skip, control and special-token terminals; the
// interface digest over late grammar slots and the outward special tokens.
// A composition: the semantics digest over its components' two digests (from
// `queries` where one serves, else computed; a component's failure is the
// whole's) and its links; the interface digest over that and its slots.
// Both end with the vocabulary's content digest. Slots, special tokens and
// links are sorted first, so their order changes nothing. A leaf without
// terminal expressions: `MissingGrammarMetadata`; expressions that cannot be
// encoded: `MalformedMetadata`.
Expected<BoundaryCandidateFingerprint, SummaryUnavailable> fingerprint_with_component_queries(
    const runtime::Constraint& constraint, const vocab::Vocab& vocab, std::span<const grammar::Rule> rules,
    ComponentQueries queries = {});
// A composition with a link grammar in the composite form; anything else
// over its retained rules (`MissingGrammarMetadata` without any).
Expected<BoundaryCandidateFingerprint, SummaryUnavailable> fingerprint_for_constraint_with_component_queries(
    const runtime::Constraint& constraint, const vocab::Vocab& vocab, ComponentQueries queries = {});
// Whether the interface digest of `constraint` still equals the stored one;
// neither rules nor expressions are read.
bool public_interface_matches(const runtime::Constraint& constraint, const BoundaryCandidateFingerprint& stored);

// ---- The candidate scan.

// The scan's budgets: tokenizer steps over the whole scan, and entries of one
// configuration (tokenizer state, grammar position).
inline constexpr std::uint64_t kMaxScanSteps = 10'000;
inline constexpr std::uint64_t kMaxConfigurationEntries = 250'000;

// The tokens whose bytes can leave the component's grammar strictly inside
// them, found by running the component's tokenizer beside the LR(0)
// positions of its rules (`rules`, rule 0 the start) over the vocabulary
// sorted as a trie. Context-free and from every tokenizer state, so an upper
// bound; a spent budget widens (every longer token of the group, or every
// token of two bytes or more) and says so in the precision.
BoundaryCandidateSummary scan_boundary_candidates(const runtime::Constraint& constraint, const vocab::Vocab& vocab,
                                                  std::span<const grammar::Rule> rules,
                                                  const BoundaryCandidateFingerprint& fingerprint);

}  // namespace quenlor::compiler::boundary_candidates
