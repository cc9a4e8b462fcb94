// Boundary candidates of a composition (a parent with compiled children
// bound at its slots): the tokens whose text can begin inside the composed
// constraint and still have bytes left past its end or an event.
//
// The R2 tail is preferred: the parent at two-byte precision, each distinct
// child at R1 (in parallel, loosened to two bytes). It refuses parents that
// skip or ignore terminals; the R1 tail, which reads every child as "any
// byte may end it", is the fallback of every error.
//
// Linking may defer the work: a recipe in the composed link grammar's cell,
// computed once, when the summary driver, the persisted-id reader or a save
// first needs the summary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compiler/boundary/candidates/candidates.h"
#include "compiler/boundary/candidates/tail.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/once_cell.h"

namespace quenlor::compiler::boundary_candidates {

// A child bound at a slot terminal of the parent, in the parent's slot order.
using BoundChild = std::pair<std::uint32_t, const runtime::Constraint*>;

struct CompositionBoundaryTailR1 {
  std::vector<std::uint32_t> candidate_ids;  // ascending, no repeats
  std::uint64_t tail_byte_count = 0;
  std::uint64_t iterations = 0;
  double summary_ms = 0;
  double map_ms = 0;
  bool widened = false;
};

// The two-byte result carries the last-byte result's fields, plus the byte
// pairs of its tail and the time the children's own summaries took.
struct CompositionBoundaryTailR2 : CompositionBoundaryTailR1 {
  std::uint64_t tail_pair_count = 0;
  double child_ms = 0;
};

// Last-byte precision; errors are the parent's R1 errors.
Expected<CompositionBoundaryTailR1, std::string> build_composition_boundary_tail_r1(
    const runtime::Constraint& parent, std::span<const BoundChild> children, const vocab::Vocab& vocab,
    const BoundarySettings& settings);
// Two-byte precision. Errors: "r2 interface-tail summary declines parent
// skip/ignore; use r1", a child's R1 error, the parent's R2 error.
Expected<CompositionBoundaryTailR2, std::string> build_composition_boundary_tail_r2(
    const runtime::Constraint& parent, std::span<const BoundChild> children, const vocab::Vocab& vocab,
    const BoundarySettings& settings);

// R2's mapping from a tail language to tokens: those of two or more bytes
// whose first byte is a one-byte tail, or with a tail pair ending before
// their last byte. Ascending.
std::vector<std::uint32_t> candidate_ids_for_r2(const vocab::Vocab& vocab, const boundary_tail::Tail2Language& tail);

// The composition's candidate ids as linking takes them: R2's, else R1's
// when R2 has an error; none when both have. A boundary request of its own:
// it reads its settings where it starts.
struct CompositionCandidateIds {
  std::vector<std::uint32_t> ids;  // ascending, no repeats
  bool widened = false;
};
std::optional<CompositionCandidateIds> composition_candidate_ids(const runtime::Constraint& parent,
                                                                 std::span<const BoundChild> children,
                                                                 const vocab::Vocab& vocab);

// ---- Deferral.

// How a deferred summary is computed; none when it cannot be.
class DeferredBoundaryRecipe {
 public:
  virtual ~DeferredBoundaryRecipe() = default;
  virtual std::string debug_string() const = 0;
  virtual std::optional<BoundaryCandidateSummary> compute() const = 0;
};

// The composition tails of `components[0]` with child i + 1 at the slots of
// `slots[i]`, under the fingerprint the composed constraint had when it was
// deferred: R2, else R1, else none.
class NativeCompositionBoundaryRecipe final : public DeferredBoundaryRecipe {
 public:
  NativeCompositionBoundaryRecipe(std::vector<std::shared_ptr<const runtime::Constraint>> components,
                                  std::vector<std::vector<std::uint32_t>> slots, vocab::Vocab vocab,
                                  BoundaryCandidateFingerprint fingerprint)
      : components_(std::move(components)), slots_(std::move(slots)), vocab_(std::move(vocab)),
        fingerprint_(fingerprint) {}
  std::string debug_string() const override;
  std::optional<BoundaryCandidateSummary> compute() const override;

 private:
  std::vector<std::shared_ptr<const runtime::Constraint>> components_;
  std::vector<std::vector<std::uint32_t>> slots_;
  vocab::Vocab vocab_;
  BoundaryCandidateFingerprint fingerprint_;
};

// A recipe and its result, computed at most once (a filled `completed`
// holding nothing: the recipe had no summary). Shared by every copy of the
// composed constraint through its link grammar.
struct DeferredCompositionSummary {
  std::unique_ptr<const DeferredBoundaryRecipe> recipe;
  runtime::CopyableOnceCell<std::optional<BoundaryCandidateSummary>> completed;
};

// Puts the recipe in the composed constraint's link grammar; false when it
// has no fingerprint, no link grammar, or the cell holds a recipe already.
bool defer_composition_boundary_candidate_summary_with_queries(
    const runtime::Constraint& composed, const vocab::Vocab& vocab,
    std::vector<std::shared_ptr<const runtime::Constraint>> components, std::vector<std::vector<std::uint32_t>> slots,
    ComponentQueries queries);
// Fills the constraint's empty summary cell from its deferred summary,
// computing that on first need.
void materialize_deferred_composition_boundary_summary(const runtime::Constraint& constraint);

}  // namespace quenlor::compiler::boundary_candidates
