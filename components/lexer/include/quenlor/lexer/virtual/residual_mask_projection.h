// VirtualResidualMaskProjection: a residual runtime with a bounded-code oracle
// tied to a finite mask DFA built for it, so that every coordinate the runtime
// reaches has a state in the mask-time tokenizer.
//
// The window is chosen from how many word boundaries one vocabulary token can
// cross (K): from the longest token over the shortest body word, or given by
// the caller. Two stencils size it: the wide one, K + P + 1, and the compact
// one, K + the oracle's future headroom (QUENLOR_DISABLE_COMPACT_FINITE_FUTURE_WITNESS
// selects the wide one). The mask maximum is then min(min + g + 1, max).
//
// A projection is immutable and shared; its map is shared by the projections
// re-targeted from it. Building holds the runtime's store lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/virtual/finite_mask_dfa.h"
#include "quenlor/lexer/compile/repeat/repeat_horizon.h"
#include "quenlor/lexer/virtual/residual_artifacts.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

class VirtualResidualRuntime;

// The bounded-code language of a runtime's oracle; runtimes with equivalent
// keys can share one projection.
struct FiniteMaskProjectionLanguageKey {
  std::shared_ptr<const DFA> pattern, body;
  std::shared_ptr<const std::vector<std::uint8_t>> prefix, suffix;
  std::uint64_t min = 0, max = 0;
  bool operator==(const FiniteMaskProjectionLanguageKey& other) const;
  template <typename H>
  friend H AbslHashValue(H h, const FiniteMaskProjectionLanguageKey& k) {
    return H::combine(std::move(h), k.pattern->structural_hash(), k.body->structural_hash(), *k.prefix, *k.suffix,
                      k.min, k.max);
  }
};

// What a stored projection record is written from; the map is borrowed
// from the projection.
struct VirtualResidualMaskProjectionWireParts {
  std::uint32_t terminal = 0;
  std::uint32_t state_offset = 0;
  std::span<const std::uint32_t> local_to_mask_state;
  std::uint64_t mask_max = 0;
  std::uint64_t crossed_boundaries = 0;
  std::vector<std::uint8_t> oracle_bytes;  // "BCO2" and the runtime's oracle
};

struct VirtualResidualMaskProjection {
  std::shared_ptr<const VirtualResidualRuntime> runtime;
  std::uint32_t state_offset = 0;
  std::uint64_t pattern_states = 0, body_states = 0, prefix_len = 0, suffix_len = 0;
  std::uint64_t min = 0, full_max = 0, mask_max = 0, crossed_boundaries = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> local_to_mask_state;

  // Real completed-word count -> mask count; none past the window.
  std::optional<std::uint64_t> mask_count(std::uint64_t completed) const;
  // The coordinate's layout position under the count mapping.
  std::optional<std::uint32_t> local_state_for_coordinate(const BoundedCodeOracleCoordinate& c) const;
  // The same projection for a runtime with an equivalent language key.
  std::optional<VirtualResidualMaskProjection> clone_for_equivalent_runtime(
      std::shared_ptr<const VirtualResidualRuntime> other) const;
  // Terminal, offset, layout parameters, window and map as one record: what
  // the projection can observe.
  std::vector<std::uint8_t> observation_descriptor() const;
  // Takes the runtime's store lock for its oracle bytes.
  VirtualResidualMaskProjectionWireParts artifact_wire_parts() const;
};

// The mask-tokenizer state of a full-lexer state: the first projection
// whose runtime owns the state and maps its oracle coordinate answers; a
// physical state (below every runtime's first virtual id) is its own. A
// virtual state no projection answers is a broken invariant ("exact residual
// tokenizer state {} has no owning finite-mask projection").
std::uint32_t residual_mask_projection_state(std::span<const VirtualResidualMaskProjection> projections,
                                             std::uint32_t state);
// The same, none for a virtual state no projection answers.
std::optional<std::uint32_t> find_residual_mask_projection_state(
    std::span<const VirtualResidualMaskProjection> projections, std::uint32_t state);

// The count window shared by projections and dense keys: with window g and
// mask_max = min(min + g + 1, full_max), counts below min stay, counts
// within g of full_max keep their distance to it (none when that distance
// exceeds mask_max), and the rest collapse onto min.
std::optional<std::uint64_t> finite_mask_window_count(std::uint64_t completed, std::uint64_t min,
                                                      std::uint64_t full_max, std::uint64_t mask_max,
                                                      std::uint64_t window);
// The coordinate's position in `layout` (whose mask_max is the window's)
// under that count mapping; none for a body count above full_max or
// anything outside the layout.
std::optional<std::uint32_t> finite_mask_window_local_state(const FiniteMaskLayout& layout, std::uint64_t min,
                                                            std::uint64_t full_max, std::uint64_t window,
                                                            const BoundedCodeOracleCoordinate& c);
// The same position for the oracle's layout under window g; none when
// g + 1 < min or the layout does not fit.
std::optional<std::uint32_t> direct_coordinate_dense_key_with_stencil(const BoundedCodeOracleCoordinate& c,
                                                                      const BoundedCodeIntersectionOracle& oracle,
                                                                      std::uint64_t g);

struct BuiltMaskProjection {
  DFA dfa;
  CompressedTransitionSegment segment;
  std::uint32_t root = 0;
  VirtualResidualMaskProjection projection;
};

// K from a byte horizon: ceil(h / width) + 1 with width the shortest body
// word (1 when it is shorter than 2).
std::uint64_t crossed_boundaries_for_horizon(std::uint64_t horizon, std::uint64_t min_word_len);

// None without an oracle or a body minimum match length.
std::optional<BuiltMaskProjection> build_finite_mask_projection(std::shared_ptr<const VirtualResidualRuntime> runtime,
                                                                std::uint64_t horizon, std::uint32_t state_offset);
std::optional<BuiltMaskProjection> build_finite_mask_projection_for_crossed_boundaries(
    std::shared_ptr<const VirtualResidualRuntime> runtime, std::uint64_t crossed, std::uint32_t state_offset);
std::optional<FiniteMaskProjectionLanguageKey> finite_mask_projection_language_key(
    const VirtualResidualRuntime& runtime);
// The projection a compiled constraint stored for `runtime` (coordinate-
// preserving, with its oracle), checked against the runtime: the stored
// window must be the one a build gives (M = min(min + g + 1, max), and a
// compact window g <= P no smaller than the oracle's headroom), the map as
// long as the layout of M, and every mapped state below `component_width`
// (unless the artifact says it was checked against that width).
Expected<VirtualResidualMaskProjection, std::string> restore_compiled_finite_mask_projection(
    std::shared_ptr<const VirtualResidualRuntime> runtime, std::uint32_t component_width,
    VirtualResidualMaskProjectionArtifact artifact);

// The projection a constraint stored for `runtime` (coordinate-preserving)
// when it was built for tokens of up to `horizon` bytes: the map must have
// the layout length of the wide window K + P + 1 or of the compact one,
// K + the oracle's headroom (either is accepted, whatever the compact-window
// switch says at load), and every mapped state lies below `component_width`.
Expected<VirtualResidualMaskProjection, std::string> restore_finite_mask_projection(
    std::shared_ptr<const VirtualResidualRuntime> runtime, std::uint64_t horizon, std::uint32_t component_width,
    VirtualResidualMaskProjectionArtifact artifact);

// The wide-stencil layout size for a byte horizon: an upper bound of what a
// build for that horizon numbers.
std::optional<std::uint64_t> finite_mask_projection_dense_state_count(const VirtualResidualRuntime& runtime,
                                                                      std::uint64_t horizon);

// The layout of the window a build takes for that byte horizon (the compact
// one unless it gives the wide one's mask maximum or is switched off): an
// upper bound of what the build numbers, with or without a vocabulary.
std::optional<std::uint64_t> finite_mask_projection_build_state_count(const VirtualResidualRuntime& runtime,
                                                                      std::uint64_t horizon);

// Either count summed over a tokenizer's residual runtimes; none without
// runtimes, when one answers none, or on overflow. The static observation
// keeps the wide count: its choice of projection is part of what a load
// reproduces.
std::optional<std::uint64_t> virtual_residual_mask_projection_dense_state_work(const Tokenizer& tokenizer,
                                                                             std::uint64_t horizon);
std::optional<std::uint64_t> virtual_residual_mask_projection_build_state_work(const Tokenizer& tokenizer,
                                                                             std::uint64_t horizon);

// The mask-time tokenizer of a tokenizer with residual runtimes: a plain
// copy in which every runtime root leaves state 0's epsilon targets and an
// appended finite projection component (one build per group of equivalent
// languages) takes its place, with one projection per runtime in runtime
// order. The window covers tokens of up to `horizon` bytes, or, given the
// vocabulary, the repeat horizon it has over each oracle's body language.
// None without residual runtimes, when a root is not an epsilon target of
// state 0, or when any runtime cannot be keyed, built or re-targeted.
// QUENLOR_PROFILE_DYNAMIC_VIRTUAL_RESIDUAL_PROJECTION prints the estimate,
// the component lines and the phases. The source is left unchanged.
std::optional<std::pair<Tokenizer, std::vector<VirtualResidualMaskProjection>>>
virtual_residuals_mask_tokenizer_with_vocab(const Tokenizer& tokenizer, std::uint64_t horizon,
                                            std::optional<RepeatHorizonTokens> vocab);
inline std::optional<std::pair<Tokenizer, std::vector<VirtualResidualMaskProjection>>>
virtual_residuals_mask_tokenizer(const Tokenizer& tokenizer, std::uint64_t horizon) {
  return virtual_residuals_mask_tokenizer_with_vocab(tokenizer, horizon, std::nullopt);
}

// A bounded-code terminal's finite byte DFA, built before any runtime exists.
struct PreparedBoundedCodeMaskComponent {
  BoundedCodeIntersectionOracle oracle;
  static std::optional<PreparedBoundedCodeMaskComponent> prepare(const Expr& expr);
  // (byte DFA, root) for tokens of at most `horizon` bytes.
  std::optional<std::pair<DFA, std::uint32_t>> finish_for_vocab_conservative(std::uint64_t horizon) &&;
  std::optional<std::pair<DFA, std::uint32_t>> finish_with_crossed_boundaries(
      std::uint64_t crossed, std::chrono::steady_clock::time_point start, double horizon_ms) &&;
};

}  // namespace quenlor::lexer
