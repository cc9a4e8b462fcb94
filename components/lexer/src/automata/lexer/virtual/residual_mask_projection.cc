// Residual mask projections: choosing the count window, building the finite
// mask DFA under the runtime's lock, mapping coordinates into it, language
// keys for sharing, and the prepared byte component of a bounded-code
// terminal.
#include "quenlor/lexer/virtual/residual_mask_projection.h"

#include <chrono>
#include <limits>
#include <string>

#include "automata/lexer/sentinels.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/base/record.h"
#include "quenlor/lexer/virtual/residual_runtime.h"

namespace quenlor::lexer {
namespace {

using Env = BoundedCodeEnvelopeState;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
bool fits_sum(std::uint64_t a, std::uint64_t b) { return a <= kU64Max - b && a + b != kU64Max; }

std::optional<std::uint64_t> min_word_len(const BoundedCodeIntersectionOracle& o) {
  std::optional<std::size_t> len = o.body->min_match_byte_len();
  if (!len) return std::nullopt;
  return *len;
}

// The window g for K crossed boundaries, under the lock.
std::optional<std::uint64_t> stencil(BoundedCodeIntersectionOracle& o, std::uint64_t k,
                                     const ResidualSettings& settings) {
  const std::uint64_t p = o.pattern_state_count();
  if (k > kU64Max - p - 1) return std::nullopt;
  const std::uint64_t wide = k + p + 1;
  if (settings.compact_finite_future_witness_disabled) return wide;
  const std::optional<std::uint64_t> headroom = compact_finite_mask_future_repeat_headroom(o);
  if (!headroom || k > kU64Max - *headroom) return std::nullopt;
  const std::uint64_t compact = k + *headroom;
  if (sat_add(compact, 1) < o.min) return wide;
  if (!fits_sum(compact, o.min) || !fits_sum(wide, o.min)) return std::nullopt;
  // The compact window only matters when it gives another mask maximum.
  const auto bound = [&](std::uint64_t g) { return std::min(o.min + g + 1, o.max); };
  return bound(compact) == bound(wide) ? wide : compact;
}

}  // namespace

bool FiniteMaskProjectionLanguageKey::operator==(const FiniteMaskProjectionLanguageKey& other) const {
  const auto same_dfa = [](const std::shared_ptr<const DFA>& a, const std::shared_ptr<const DFA>& b) {
    return a == b || *a == *b;
  };
  return same_dfa(pattern, other.pattern) && same_dfa(body, other.body) && *prefix == *other.prefix &&
         *suffix == *other.suffix && min == other.min && max == other.max;
}

std::uint64_t crossed_boundaries_for_horizon(std::uint64_t horizon, std::uint64_t min_word_len) {
  const std::uint64_t width = min_word_len >= 2 ? min_word_len : 1;
  return sat_add(horizon / width + (horizon % width != 0 ? 1 : 0), 1);
}

std::optional<std::uint64_t> finite_mask_window_count(std::uint64_t c, std::uint64_t min, std::uint64_t full_max,
                                                      std::uint64_t mask_max, std::uint64_t window) {
  if (c < min) return c;
  if (full_max - c > window) return min;
  if (full_max - c > mask_max) return std::nullopt;
  return c - (full_max - mask_max);
}

std::optional<std::uint32_t> finite_mask_window_local_state(const FiniteMaskLayout& layout, std::uint64_t min,
                                                            std::uint64_t full_max, std::uint64_t window,
                                                            const BoundedCodeOracleCoordinate& c) {
  if (c.pattern_state >= layout.pattern_states) return std::nullopt;
  if (const auto* body = std::get_if<Env::Body>(&c.envelope.v)) {
    if (body->body_state >= layout.body_states || body->completed > full_max) return std::nullopt;
    std::optional<std::uint64_t> k = finite_mask_window_count(body->completed, min, full_max, layout.mask_max, window);
    if (!k || *k > layout.mask_max) return std::nullopt;
    return layout.coordinate_local_state({c.pattern_state, Env{Env::Body{*k, body->body_state}}});
  }
  return layout.coordinate_local_state(c);
}

std::optional<std::uint32_t> direct_coordinate_dense_key_with_stencil(const BoundedCodeOracleCoordinate& c,
                                                                      const BoundedCodeIntersectionOracle& o,
                                                                      std::uint64_t g) {
  if (sat_add(g, 1) < o.min || !fits_sum(o.min, g)) return std::nullopt;
  const std::uint64_t m = std::min(o.min + g + 1, o.max);
  std::optional<FiniteMaskLayout> layout = FiniteMaskLayout::of_oracle(o, m);
  if (!layout) return std::nullopt;
  return finite_mask_window_local_state(*layout, o.min, o.max, g, c);
}

std::optional<std::uint32_t> find_residual_mask_projection_state(
    std::span<const VirtualResidualMaskProjection> projections, std::uint32_t state) {
  bool physical = true;
  for (const VirtualResidualMaskProjection& p : projections) {
    const VirtualResidualRuntime& runtime = *p.runtime;
    physical = physical && state < runtime.physical_state_count();
    if (!runtime.handles_state(state)) continue;
    const std::optional<BoundedCodeOracleCoordinate> coordinate = runtime.oracle_coordinate(state);
    if (!coordinate) continue;
    const std::optional<std::uint32_t> local = p.local_state_for_coordinate(*coordinate);
    if (!local || !p.local_to_mask_state || *local >= p.local_to_mask_state->size()) continue;
    const std::uint32_t mask = (*p.local_to_mask_state)[*local];
    if (mask == 0xFFFFFFFFu || mask > 0xFFFFFFFFu - p.state_offset) continue;
    return mask + p.state_offset;
  }
  if (physical) return state;
  return std::nullopt;
}

std::uint32_t residual_mask_projection_state(std::span<const VirtualResidualMaskProjection> projections,
                                             std::uint32_t state) {
  const std::optional<std::uint32_t> projected = find_residual_mask_projection_state(projections, state);
  if (!projected) {
    fail_internal_invariant("exact residual tokenizer state " + std::to_string(state) +
                            " has no owning finite-mask projection");
  }
  return *projected;
}

std::optional<std::uint64_t> VirtualResidualMaskProjection::mask_count(std::uint64_t c) const {
  return finite_mask_window_count(c, min, full_max, mask_max, crossed_boundaries);
}

std::optional<std::uint32_t> VirtualResidualMaskProjection::local_state_for_coordinate(
    const BoundedCodeOracleCoordinate& c) const {
  std::optional<FiniteMaskLayout> layout =
      FiniteMaskLayout::create(pattern_states, body_states, prefix_len, suffix_len, mask_max);
  if (!layout) return std::nullopt;
  return finite_mask_window_local_state(*layout, min, full_max, crossed_boundaries, c);
}

std::optional<VirtualResidualMaskProjection> VirtualResidualMaskProjection::clone_for_equivalent_runtime(
    std::shared_ptr<const VirtualResidualRuntime> other) const {
  if (!other) return std::nullopt;
  std::optional<FiniteMaskProjectionLanguageKey> mine = finite_mask_projection_language_key(*runtime);
  std::optional<FiniteMaskProjectionLanguageKey> theirs = finite_mask_projection_language_key(*other);
  if (!mine || !theirs || !(*mine == *theirs)) return std::nullopt;
  VirtualResidualMaskProjection copy = *this;
  copy.runtime = std::move(other);
  return copy;
}

VirtualResidualMaskProjectionWireParts VirtualResidualMaskProjection::artifact_wire_parts() const {
  return {runtime->terminal(), state_offset, *local_to_mask_state, mask_max, crossed_boundaries,
          runtime->serialized_bounded_code_oracle()};
}

std::vector<std::uint8_t> VirtualResidualMaskProjection::observation_descriptor() const {
  std::vector<std::uint8_t> out;
  base::RecordWriter w(out);
  w.u32(runtime->terminal());
  w.u32(state_offset);
  for (std::uint64_t v :
       {pattern_states, body_states, prefix_len, suffix_len, min, full_max, mask_max, crossed_boundaries}) {
    w.u64(v);
  }
  w.u64(local_to_mask_state->size());
  for (std::uint32_t v : *local_to_mask_state) w.u32(v);
  return out;
}

std::optional<BuiltMaskProjection> build_finite_mask_projection(std::shared_ptr<const VirtualResidualRuntime> runtime,
                                                                std::uint64_t horizon, std::uint32_t state_offset) {
  const std::optional<std::uint64_t> width = runtime->with_oracle_locked(
      [](BoundedCodeIntersectionOracle* o) { return o ? min_word_len(*o) : std::nullopt; });
  if (!width) return std::nullopt;
  return build_finite_mask_projection_for_crossed_boundaries(
      std::move(runtime), crossed_boundaries_for_horizon(horizon, *width), state_offset);
}

std::optional<BuiltMaskProjection> build_finite_mask_projection_for_crossed_boundaries(
    std::shared_ptr<const VirtualResidualRuntime> runtime, std::uint64_t crossed, std::uint32_t state_offset) {
  const ResidualSettings settings = ResidualSettings::read();
  return runtime->with_oracle_locked([&](BoundedCodeIntersectionOracle* o) -> std::optional<BuiltMaskProjection> {
    if (o == nullptr) return std::nullopt;
    const std::optional<std::uint64_t> g = stencil(*o, crossed, settings);
    if (!g || sat_add(*g, 1) < o->min || !fits_sum(*g, o->min)) return std::nullopt;
    const std::uint64_t m = std::min(o->min + *g + 1, o->max);
    std::optional<FiniteMaskDfa> f = finite_mask_dfa(*o, m);
    if (!f) return std::nullopt;
    VirtualResidualMaskProjection projection{runtime,
                                             state_offset,
                                             o->pattern_state_count(),
                                             o->body->num_states(),
                                             o->prefix->size(),
                                             o->suffix->size(),
                                             o->min,
                                             o->max,
                                             m,
                                             *g,
                                             std::make_shared<const std::vector<std::uint32_t>>(
                                                 std::move(f->local_to_mask))};
    return BuiltMaskProjection{std::move(f->dfa), std::move(f->segment), f->root, std::move(projection)};
  });
}

std::optional<FiniteMaskProjectionLanguageKey> finite_mask_projection_language_key(
    const VirtualResidualRuntime& runtime) {
  return runtime.with_oracle_locked(
      [](BoundedCodeIntersectionOracle* o) -> std::optional<FiniteMaskProjectionLanguageKey> {
        if (o == nullptr) return std::nullopt;
        return FiniteMaskProjectionLanguageKey{o->pattern, o->body, o->prefix, o->suffix, o->min, o->max};
      });
}

namespace {

// The layout of window g = K + P + 1 (`build` null) or of the window a
// build under `build` takes for K (`stencil`), K from the byte horizon.
std::optional<std::uint64_t> projection_layout_states(const VirtualResidualRuntime& runtime, std::uint64_t horizon,
                                                      const ResidualSettings* build) {
  return runtime.with_oracle_locked([&](BoundedCodeIntersectionOracle* o) -> std::optional<std::uint64_t> {
    if (o == nullptr) return std::nullopt;
    const std::optional<std::uint64_t> width = min_word_len(*o);
    if (!width) return std::nullopt;
    const std::uint64_t k = crossed_boundaries_for_horizon(horizon, *width);
    const std::uint64_t p = o->pattern_state_count();
    if (k > kU64Max - p - 1) return std::nullopt;
    std::optional<std::uint64_t> g = k + p + 1;
    if (build != nullptr) g = stencil(*o, k, *build);
    if (!g || sat_add(*g, 1) < o->min || !fits_sum(*g, o->min)) return std::nullopt;
    return finite_mask_dense_state_count(*o, std::min(o->min + *g + 1, o->max));
  });
}

template <typename Count>
std::optional<std::uint64_t> summed_over_runtimes(const Tokenizer& tokenizer, Count count_of) {
  if (tokenizer.virtual_residuals().empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& runtime : tokenizer.virtual_residuals()) {
    std::optional<std::uint64_t> count = count_of(*runtime);
    if (!count || *count > kU64Max - total) return std::nullopt;
    total += *count;
  }
  return total;
}

}  // namespace

std::optional<std::uint64_t> finite_mask_projection_dense_state_count(const VirtualResidualRuntime& runtime,
                                                                      std::uint64_t horizon) {
  return projection_layout_states(runtime, horizon, nullptr);
}

std::optional<std::uint64_t> finite_mask_projection_build_state_count(const VirtualResidualRuntime& runtime,
                                                                      std::uint64_t horizon) {
  const ResidualSettings settings = ResidualSettings::read();
  return projection_layout_states(runtime, horizon, &settings);
}

std::optional<std::uint64_t> virtual_residual_mask_projection_dense_state_work(const Tokenizer& tokenizer,
                                                                             std::uint64_t horizon) {
  return summed_over_runtimes(tokenizer, [&](const VirtualResidualRuntime& r) {
    return finite_mask_projection_dense_state_count(r, horizon);
  });
}

std::optional<std::uint64_t> virtual_residual_mask_projection_build_state_work(const Tokenizer& tokenizer,
                                                                             std::uint64_t horizon) {
  const ResidualSettings settings = ResidualSettings::read();
  return summed_over_runtimes(tokenizer, [&](const VirtualResidualRuntime& r) {
    return projection_layout_states(r, horizon, &settings);
  });
}

std::optional<PreparedBoundedCodeMaskComponent> PreparedBoundedCodeMaskComponent::prepare(const Expr& expr) {
  const ResidualSettings settings = ResidualSettings::read();
  const auto started = std::chrono::steady_clock::now();
  std::optional<BoundedCodeIntersectionOracle> oracle =
      BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(expr, true);
  if (!oracle) return std::nullopt;
  if (settings.profile_tokenizer_timing) {
    diag::line("[quenlor/profile][bounded_code_mask_prepare] oracle_ms=%.3f body_states=%zu pattern_states=%zu "
               "min=%llu max=%llu",
               ms_since(started), oracle->body->num_states(), oracle->pattern_state_count(),
               static_cast<unsigned long long>(oracle->min), static_cast<unsigned long long>(oracle->max));
  }
  return PreparedBoundedCodeMaskComponent{std::move(*oracle)};
}

std::optional<std::pair<DFA, std::uint32_t>> PreparedBoundedCodeMaskComponent::finish_for_vocab_conservative(
    std::uint64_t horizon) && {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t width = min_word_len(oracle).value_or(1);
  return std::move(*this).finish_with_crossed_boundaries(crossed_boundaries_for_horizon(horizon, width), started,
                                                         0.0);
}

std::optional<std::pair<DFA, std::uint32_t>> PreparedBoundedCodeMaskComponent::finish_with_crossed_boundaries(
    std::uint64_t crossed, std::chrono::steady_clock::time_point start, double horizon_ms) && {
  const ResidualSettings settings = ResidualSettings::read();
  const std::uint64_t p = oracle.pattern_state_count();
  if (crossed > kU64Max - p - 1 || !fits_sum(crossed + p + 1, oracle.min)) return std::nullopt;
  const std::uint64_t m = std::min(oracle.min + crossed + p + 2, oracle.max);
  const auto finite_started = std::chrono::steady_clock::now();
  std::optional<FiniteMaskDfa> f = finite_mask_dfa(oracle, m);
  if (!f) return std::nullopt;
  DFA dfa = std::move(f->dfa);
  const CompressedTransitionSegment& seg = f->segment;
  for (std::uint32_t s = 0; s < seg.state_count; ++s) {
    std::vector<CharTransition> row;
    for (const CharTransition& t : seg.expanded_entries(s)) row.push_back(t);
    dfa.set_transitions_from_sorted_entries(s, std::move(row));
  }
  const double finite_ms = ms_since(finite_started);
  if (settings.profile_tokenizer_timing) {
    diag::line("[quenlor/profile][bounded_code_mask_component] oracle_ms=0.000 horizon_ms=%.3f finite_ms=%.3f "
               "body_states=%zu pattern_states=%llu min=%llu max=%llu mask_max=%llu total_ms=%.3f",
               horizon_ms, finite_ms, oracle.body->num_states(), static_cast<unsigned long long>(p),
               static_cast<unsigned long long>(oracle.min), static_cast<unsigned long long>(oracle.max),
               static_cast<unsigned long long>(m), ms_since(start));
  }
  return std::make_pair(std::move(dfa), f->root);
}

}  // namespace quenlor::lexer
