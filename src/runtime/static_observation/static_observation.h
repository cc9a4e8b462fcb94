// The finite observation of a composition tree's lexers: per leaf, a plain
// automaton under whose states precomputed masks and exclusions are keyed.
//
// A leaf whose tokenizer runs virtual runtimes (residual derivatives, repeat
// intersections, a unit repeat) has no finite state space; a mask projection
// at the vocabulary horizon stands in for it, and a BLAKE3 fingerprint of
// that projection is stored so that a load can prove it rebuilds the same
// one. Keys of leaf i are [leaf_offsets[i], leaf_offsets[i + 1]); key 0
// belongs to no leaf.
//
// The projections live only at run time (the `runtime` cell): a stored
// observation has none until `validate` has rebuilt them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/once_cell.h"

namespace quenlor::runtime {
struct Constraint;
}  // namespace quenlor::runtime

namespace quenlor::runtime::static_observation {

using Digest = std::array<std::uint8_t, 32>;

// Shared by the horizon, the projected state count and the residual
// projection's work estimate.
inline constexpr std::uint64_t kRepresentationBudget = 0x100000;
inline constexpr std::uint64_t kFingerprintWorkBudget = 32'000'000;

struct UnitProjection {
  lexer::VirtualZeroMinUnitRepeatMaskProjection projection;
};
struct ProductProjection {
  std::vector<lexer::VirtualBinaryRepeatIntersectionMaskProjection> projections;
};
struct ResidualProjection {
  std::vector<lexer::VirtualResidualMaskProjection> projections;
};
using Projection = std::variant<UnitProjection, ProductProjection, ResidualProjection>;

struct LeafObservation {
  lexer::Tokenizer tokenizer;  // projected, finite
  Projection projection;
  std::uint32_t physical_states = 0;  // the leaf tokenizer's own; they keep their ids

  // The projected state of a leaf-local state; none when nothing maps it.
  std::optional<std::uint32_t> project(std::uint32_t state) const;
  // Errors: "static observation fingerprint exceeds its work budget".
  Expected<Digest, std::string> fingerprint() const;
};

using LeafObservations = std::vector<std::shared_ptr<const LeafObservation>>;

struct RecursiveStaticObservation {
  std::vector<std::uint32_t> leaf_offsets;
  std::uint32_t version = 1;
  std::uint32_t horizon = 1;
  std::vector<std::optional<Digest>> fingerprints;
  // Per leaf its observation (null for a leaf without virtual runtimes).
  CopyableOnceCell<LeafObservations> runtime;

  // The leaf constraints in layout order; a horizon of 0 is taken as 1.
  static Expected<RecursiveStaticObservation, std::string> prepare(std::span<const Constraint* const> leaves,
                                                                   std::uint64_t horizon);
  // The key of a leaf-local tokenizer state; none before `validate` filled
  // the run-time cell of a loaded observation.
  std::optional<std::uint32_t> leaf_key(std::size_t leaf, const Constraint& leaf_constraint,
                                        std::uint32_t state) const;
  // Proves the observation against its composition, filling the run-time
  // cell when empty (it stays filled when a later check fails).
  Expected<void, std::string> validate(const Constraint& composition) const;

  // The four stored fields; the run-time cell is not written.
  void write_record(base::RecordWriter& out) const;
  static Expected<RecursiveStaticObservation, std::string> read_record(base::RecordReader& in);
};

// The form older segmented runtime artifacts stored: one u32 list.
struct LegacyRecursiveStaticObservation {
  std::vector<std::uint32_t> values;
  static Expected<LegacyRecursiveStaticObservation, std::string> read_record(base::RecordReader& in);
};

}  // namespace quenlor::runtime::static_observation
