// Restoring the residual mask projections of a loaded compiled constraint.
//
// The mask-time tokenizer holds one finite component per residual runtime,
// back to back from each artifact's `state_offset`; a component's width runs
// to the next offset (the last to the mask tokenizer's state count). Each
// stored projection is paired with the rebuilt runtime of the same index and
// checked against its oracle: the stored window (mask maximum and count
// window) must be one a build could have chosen, and the map must have the
// layout's length and stay inside its component, and every mapped position
// must step and accept as its component state does. Neither the compact-window
// switch nor any horizon is consulted: the stored window is taken as built.
#include <algorithm>
#include <limits>
#include <string>

#include "quenlor/lexer/virtual/finite_mask_dfa.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

// The stored map against the stored component it points into: a flipped
// entry would otherwise surface only at mask time, as a coordinate with no
// mask state or a mask state of another coordinate.
std::optional<std::string> check_projection_component(const Tokenizer& mask, const VirtualResidualMaskProjection& p,
                                                      std::uint32_t width) {
  const std::uint32_t offset = p.state_offset;
  const std::uint32_t terminal = p.runtime->terminal();
  constexpr std::uint32_t kLeaves = 0xFFFFFFFFu;  // never a mapped state
  const FiniteMaskComponentView component{
      [&](std::uint32_t state, std::uint8_t byte) -> std::optional<std::uint32_t> {
        const std::optional<std::uint32_t> next = mask.step(offset + state, byte);
        if (!next) return std::nullopt;
        return *next >= offset && *next - offset < width ? *next - offset : kLeaves;
      },
      [&](std::uint32_t state) -> std::optional<bool> {
        const base::BitSet& finalizers = mask.state_finalizers(offset + state);
        if (finalizers.is_empty()) return false;
        if (finalizers.count_ones() == 1 && finalizers.get(terminal)) return true;
        return std::nullopt;
      }};
  std::uint32_t root = 0;
  std::optional<std::string> error = p.runtime->with_oracle_locked([&](BoundedCodeIntersectionOracle* o) {
    if (o == nullptr) return std::optional<std::string>("compiled virtual residual projection has no bounded-code oracle");
    return check_finite_mask_projection_map(*o, p.mask_max, *p.local_to_mask_state, component, root);
  });
  if (error) return "compiled virtual residual projection of terminal " + std::to_string(terminal) + ": " + *error;
  const std::span<const std::uint32_t> starts = mask.physical_epsilon_targets(0);
  if (std::find(starts.begin(), starts.end(), offset + root) == starts.end()) {
    return "compiled virtual residual projection of terminal " + std::to_string(terminal) +
           ": the mask tokenizer does not start its component at the projection's root";
  }
  return std::nullopt;
}

// The projection of a checked artifact: the oracle's layout, the window
// (mask maximum m, count window g) and the stored map.
VirtualResidualMaskProjection restored_projection(std::shared_ptr<const VirtualResidualRuntime> runtime,
                                                  const BoundedCodeIntersectionOracle& o,
                                                  VirtualResidualMaskProjectionArtifact artifact, std::uint64_t m,
                                                  std::uint64_t g) {
  VirtualResidualMaskProjection projection;
  projection.runtime = std::move(runtime);
  projection.state_offset = artifact.state_offset;
  projection.pattern_states = o.pattern_state_count();
  projection.body_states = o.body->num_states();
  projection.prefix_len = o.prefix->size();
  projection.suffix_len = o.suffix->size();
  projection.min = o.min;
  projection.full_max = o.max;
  projection.mask_max = m;
  projection.crossed_boundaries = g;
  projection.local_to_mask_state =
      std::make_shared<const std::vector<std::uint32_t>>(std::move(artifact.local_to_mask_state));
  return projection;
}

}  // namespace

Expected<VirtualResidualMaskProjection, std::string> restore_compiled_finite_mask_projection(
    std::shared_ptr<const VirtualResidualRuntime> runtime, std::uint32_t component_width,
    VirtualResidualMaskProjectionArtifact artifact) {
  using Result = Expected<VirtualResidualMaskProjection, std::string>;
  if (artifact.terminal != runtime->terminal()) {
    return Unexpected("virtual residual projection terminal mismatch: artifact=" + std::to_string(artifact.terminal) +
                      " runtime=" + std::to_string(runtime->terminal()));
  }
  // Both modes keep the exact oracle coordinate of every state they create.
  if (!runtime->preserve_oracle_coordinate() && !runtime->coordinate_runtime()) {
    return Unexpected(std::string("compiled virtual residual projection requires coordinate-preserving runtime"));
  }
  return runtime->with_oracle_locked([&](BoundedCodeIntersectionOracle* o) -> Result {
    if (o == nullptr) return Unexpected(std::string("compiled virtual residual projection has no bounded-code oracle"));
    const std::uint64_t g = artifact.crossed_boundaries;
    const std::uint64_t m = artifact.mask_max;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (g > kMax - o->min || o->min + g == kMax) {
      return Unexpected(std::string("compiled virtual residual projection stencil overflow"));
    }
    const std::uint64_t p = o->pattern_state_count();
    if (g <= p) {
      const std::optional<std::uint64_t> headroom = compact_finite_mask_future_repeat_headroom(*o);
      if (!headroom) return Unexpected(std::string("compiled residual compact witness is unavailable"));
      if (g < *headroom) return Unexpected(std::string("compiled virtual residual projection stencil is inconsistent"));
    }
    if (m != std::min(o->min + g + 1, o->max)) {
      return Unexpected(std::string("compiled virtual residual projection stencil is inconsistent"));
    }
    const std::optional<std::uint64_t> dense = finite_mask_dense_state_count(*o, m);
    if (!dense || *dense > kFiniteMaskMaxDenseStates) {
      return Unexpected(std::string("compiled virtual residual projection dense coordinate is invalid"));
    }
    if (artifact.local_to_mask_state.size() != *dense) {
      return Unexpected("compiled virtual residual projection map has " +
                        std::to_string(artifact.local_to_mask_state.size()) + " entries, expected " +
                        std::to_string(*dense));
    }
    if (artifact.checked_component_width != component_width) {
      for (const std::uint32_t state : artifact.local_to_mask_state) {
        if (state != 0xFFFFFFFFu && state >= component_width) {
          return Unexpected("compiled virtual residual projection references state outside component width " +
                            std::to_string(component_width));
        }
      }
    }
    return restored_projection(runtime, *o, std::move(artifact), m, g);
  });
}

Expected<VirtualResidualMaskProjection, std::string> restore_finite_mask_projection(
    std::shared_ptr<const VirtualResidualRuntime> runtime, std::uint64_t horizon, std::uint32_t component_width,
    VirtualResidualMaskProjectionArtifact artifact) {
  using Result = Expected<VirtualResidualMaskProjection, std::string>;
  using Fail = Unexpected<std::string>;
  if (artifact.terminal != runtime->terminal()) {
    return Fail("virtual residual projection terminal mismatch: artifact=" + std::to_string(artifact.terminal) +
                " runtime=" + std::to_string(runtime->terminal()));
  }
  if (!runtime->preserve_oracle_coordinate()) {
    return Fail(std::string("virtual residual projection requires coordinate-preserving residual runtime"));
  }
  return runtime->with_oracle_locked([&](BoundedCodeIntersectionOracle* o) -> Result {
    if (o == nullptr) return Fail(std::string("virtual residual projection has no bounded-code oracle"));
    const std::optional<std::size_t> width = o->body->min_match_byte_len();
    if (!width) return Fail(std::string("virtual residual projection body has no minimum byte width"));
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t k = crossed_boundaries_for_horizon(horizon, *width);
    const std::uint64_t p = o->pattern_state_count();
    if (k > kMax - p - 1) return Fail(std::string("virtual residual projection future stencil overflow"));
    const std::uint64_t wide = p + 1 + k;
    const auto saturating_next = [](std::uint64_t g) { return g == kMax ? kMax : g + 1; };
    if (saturating_next(wide) < o->min) return Fail(std::string("virtual residual projection lower bound exceeds finite stencil"));
    if (wide > kMax - o->min || o->min + wide == kMax) return Fail(std::string("virtual residual projection stencil overflow"));
    const std::uint64_t wide_max = std::min(o->min + wide + 1, o->max);
    const std::optional<std::uint64_t> wide_dense = finite_mask_dense_state_count(*o, wide_max);
    if (!wide_dense || *wide_dense > kFiniteMaskMaxDenseStates) {
      return Fail(std::string("virtual residual projection dense coordinate is invalid"));
    }
    const std::uint64_t n = artifact.local_to_mask_state.size();
    std::uint64_t g = wide;
    std::uint64_t m = wide_max;
    // Either stencil is accepted when the map has its size, whatever the
    // compact-window switch says now.
    if (n != *wide_dense) {
      const std::optional<std::uint64_t> headroom = compact_finite_mask_future_repeat_headroom(*o);
      if (!headroom || *headroom > kMax - k) {
        return Fail(std::string("virtual residual compact projection stencil overflow"));
      }
      const std::uint64_t compact = k + *headroom;
      if (saturating_next(compact) < o->min) {
        return Fail(std::string("virtual residual projection lower bound exceeds finite stencil"));
      }
      if (compact > kMax - o->min || o->min + compact == kMax) {
        return Fail(std::string("virtual residual compact projection stencil overflow"));
      }
      const std::uint64_t compact_max = std::min(o->min + compact + 1, o->max);
      const std::optional<std::uint64_t> compact_dense = finite_mask_dense_state_count(*o, compact_max);
      if (!compact_dense || *compact_dense > kFiniteMaskMaxDenseStates) {
        return Fail(std::string("virtual residual compact projection dense coordinate is invalid"));
      }
      if (n != *compact_dense) {
        return Fail("virtual residual projection map has " + std::to_string(n) + " entries, expected " +
                    std::to_string(*wide_dense) + " or " + std::to_string(*compact_dense));
      }
      g = compact;
      m = compact_max;
    }
    for (const std::uint32_t state : artifact.local_to_mask_state) {
      if (state != 0xFFFFFFFFu && state >= component_width) {
        return Fail("virtual residual projection references state outside component width " +
                    std::to_string(component_width));
      }
    }
    return restored_projection(runtime, *o, std::move(artifact), m, g);
  });
}

template <typename RestoreOne>
Expected<std::vector<VirtualResidualMaskProjection>, std::string> Tokenizer::restore_mask_projections(
    const Tokenizer& mask, std::vector<VirtualResidualMaskProjectionArtifact> artifacts, bool compiled,
    RestoreOne&& restore_one) const {
  const std::string kind = compiled ? "compiled virtual residual projection" : "virtual residual projection";
  std::vector<VirtualResidualMaskProjectionArtifact> consumed = std::move(artifacts);
  if (consumed.size() != virtual_residuals_.size()) {
    return Unexpected(kind + " count mismatch: artifact=" + std::to_string(consumed.size()) +
                      " runtime=" + std::to_string(virtual_residuals_.size()));
  }
  if (compiled && (mask.num_terminals() != num_terminals_ || mask.has_virtual_runtime())) {
    return Unexpected(std::string("compiled virtual residual mask tokenizer is incompatible"));
  }
  if (!compiled && mask.num_terminals() != num_terminals_) {
    return Unexpected("virtual residual mask tokenizer terminal mismatch: mask=" +
                      std::to_string(mask.num_terminals()) + " source=" + std::to_string(num_terminals_));
  }
  if (!compiled && mask.has_virtual_runtime()) {
    return Unexpected(std::string("serialized virtual residual mask tokenizer must be finite"));
  }
  const std::uint32_t states = mask.num_states();
  for (std::size_t k = 0; k < consumed.size(); ++k) {
    const std::uint32_t next = k + 1 < consumed.size() ? consumed[k + 1].state_offset : states;
    if (consumed[k].state_offset >= next || next > states) {
      return Unexpected(kind + " offsets are invalid");
    }
  }
  std::vector<VirtualResidualMaskProjection> out;
  out.reserve(consumed.size());
  for (std::size_t k = 0; k < consumed.size(); ++k) {
    const std::uint32_t next = k + 1 < consumed.size() ? consumed[k + 1].state_offset : states;
    const std::uint32_t width = next - consumed[k].state_offset;
    Expected<VirtualResidualMaskProjection, std::string> projection =
        restore_one(virtual_residuals_[k], width, std::move(consumed[k]));
    if (!projection) return Unexpected(std::move(projection.error()));
    if (auto error = check_projection_component(mask, *projection, width)) return Unexpected(std::move(*error));
    out.push_back(std::move(*projection));
  }
  return out;
}

Expected<std::vector<VirtualResidualMaskProjection>, std::string>
Tokenizer::restore_compiled_virtual_residual_mask_projections(
    const Tokenizer& mask, std::vector<VirtualResidualMaskProjectionArtifact> artifacts) const {
  return restore_mask_projections(mask, std::move(artifacts), true, [](auto runtime, std::uint32_t width, auto artifact) {
    return restore_compiled_finite_mask_projection(std::move(runtime), width, std::move(artifact));
  });
}

Expected<std::vector<VirtualResidualMaskProjection>, std::string> Tokenizer::restore_virtual_residual_mask_projections(
    std::uint64_t horizon, const Tokenizer& mask, std::vector<VirtualResidualMaskProjectionArtifact> artifacts) const {
  return restore_mask_projections(mask, std::move(artifacts), false,
                                  [&](auto runtime, std::uint32_t width, auto artifact) {
                                    return restore_finite_mask_projection(std::move(runtime), horizon, width,
                                                                          std::move(artifact));
                                  });
}

}  // namespace quenlor::lexer
