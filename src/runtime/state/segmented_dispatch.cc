// Which road serves a composed constraint's mask, decided before any cache,
// and the boundary tokens its segmented roads add.
//
// The overlay's terms: authoritative (the components' masks are the
// composition's), all-direct (authoritative, and every component's shard
// is answered by the dynamic engine) and candidate boundary (some direct
// shard lists the tokens that can cross it, unless
// QUENLOR_DISABLE_BOUNDARY_VOCAB). A segmented road that declines on an
// authoritative constraint falls back to the dynamic engine, which
// QUENLOR_STRICT_STATIC_TRAP_DYNAMIC turns into a stop.
//
// Boundary shards. A direct shard that some stack opens is served by the
// dynamic engine once per call (the composition's whole dynamic mask ORed
// in); its candidate tokens do not answer it yet (the prepared candidate
// vocabulary is not built), so it takes that fallback as under
// QUENLOR_DISABLE_BOUNDARY_VOCAB: the same mask, slower. Shards with their
// own automata (boundary parsers, terminal tries) have no road here yet:
// the segmented roads decline on them, and an installed composition keeps
// its backend's road (the exact path).
#include <algorithm>
#include <bit>
#include <string>
#include <variant>
#include <vector>

#include <absl/strings/str_join.h>

#include "quenlor/invariant/invariant.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/state/constraint_state.h"
#include "runtime/state/segmented_views.h"
#include "runtime/state/strict_static.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
namespace {

bool is_direct(const SegmentedParserComponent& component) {
  return component.boundary && std::holds_alternative<BoundaryBackendDynamicDirect>(component.boundary->backend);
}

// Whether the composed roads serve the overlay in this build: a linked
// composition (its shards all direct). An installed one (shards with
// automata, or none left by the installation) keeps the exact path until
// the shard roads exist.
bool boundary_roads_serve(const StaticDynamicOverlayMetadata& overlay) {
  const auto& components = overlay.segmented_parser_components;
  return std::any_of(components.begin(), components.end(), is_direct) &&
         std::all_of(components.begin(), components.end(),
                     [](const SegmentedParserComponent& c) { return !c.boundary || is_direct(c); });
}

[[noreturn]] void trap_stop(const std::string& name) {
  fail_internal_invariant("QUENLOR_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback '" + name +
                          "' fired on a strict-static path");
}

// The dispatcher's trap: the switch alone decides.
void dispatcher_trap(const char* name) {
  if (strict_static_trap_dynamic()) trap_stop(name);
}

// The boundary trap: a Static constraint outside any permit.
void boundary_trap(const Constraint& constraint, const char* name) {
  if (constraint.runtime_backend == ConstraintRuntimeBackend::Dynamic || strict_static_permit_depth() > 0) return;
  if (strict_static_trap_dynamic()) trap_stop(name);
}

std::string first_ids(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  std::vector<std::uint32_t> ids;
  for (std::size_t w = 0; w < a.size() && ids.size() < 32; ++w) {
    for (std::uint32_t bits = a[w] & ~b[w]; bits != 0 && ids.size() < 32; bits &= bits - 1) {
      ids.push_back(static_cast<std::uint32_t>(w * 32 + static_cast<std::size_t>(std::countr_zero(bits))));
    }
  }
  return "[" + absl::StrJoin(ids, ", ") + "]";
}

}  // namespace

bool ConstraintState::or_segmented_boundary_shards_mask_impl(const StaticDynamicOverlayMetadata& overlay,
                                                             std::span<std::uint32_t> mask) const {
  const Constraint& c = *constraint_;
  const bool compact = c.uses_compact_segmented_parser_runtime();
  bool fallback = false;
  for (const SegmentedParserComponent& component : overlay.segmented_parser_components) {
    if (!component.boundary) continue;
    if (!is_direct(component)) return false;
    const SegmentedBoundaryShard& shard = *component.boundary;
    bool opens = false;
    for (const auto& [ts, graph] : parser_states_) {
      if (shard.accepts_empty_stack && !graph.isolate(std::nullopt).is_empty()) opens = true;
      graph.for_each_top_value([&](std::uint32_t v) {
        if (opens) return;
        // In the layout the shard opens at every state of its component.
        opens = compact ? segmented_local_parser_state(c, shard.start_component, v).has_value()
                        : shard.start_parser_states.contains(v);
      });
      if (opens) break;
    }
    if (!opens) continue;
    boundary_trap(c, "segmented_dynamic_direct_shard");
    fallback = true;
  }
  if (!fallback) return true;
  boundary_trap(c, "segmented_boundary_needs_direct_dynamic");
  if (compact) {
    std::vector<std::uint32_t> words(mask_len(c), 0u);
    fill_mask_dynamic(words);
    for (std::size_t w = 0; w < std::min(words.size(), mask.size()); ++w) mask[w] |= words[w];
  } else {
    dynamic_mask::or_mask_dynamic_additions(*this, mask);
  }
  return true;
}

bool ConstraintState::fill_body_mask_composed(std::span<std::uint32_t> fresh) const {
  const StaticDynamicOverlayMetadata* overlay = constraint_->static_dynamic_overlay ? &*constraint_->static_dynamic_overlay : nullptr;
  if (overlay == nullptr || !boundary_roads_serve(*overlay)) return false;
  const std::vector<SegmentedParserComponent>& components = overlay->segmented_parser_components;
  const bool authoritative = overlay->segmented_mask_authoritative && !components.empty();
  const bool all_direct = authoritative && std::all_of(components.begin(), components.end(), is_direct);
  const bool candidate = !boundary_vocab_disabled() &&
                         std::any_of(components.begin(), components.end(), [](const SegmentedParserComponent& c) {
                           return is_direct(c) && c.boundary->candidate_tokens != nullptr;
                         });
  const auto late_clear = [&] { clear_late_grammar_placeholder_mask(fresh); };
  const auto success_tail = [&] {
    update_control_special_token_mask(fresh);
    late_clear();
    store_mask_cache(fresh);
  };
  const auto dynamic_fill = [&] { fill_mask_dynamic(fresh); };
  const auto segmented_or_fallback = [&] {
    if (try_fill_mask_segmented_single_paths(fresh)) {
      success_tail();
      return;
    }
    dispatcher_trap("authoritative_segmented_projection_decline");
    dynamic_fill();
    late_clear();
  };
  if (candidate) {
    if (!authoritative) return false;
    if (try_fill_mask_from_cache(fresh)) {
      late_clear();
      return true;
    }
    if (all_direct) {
      if (permit_strict_static_dynamic([&] { return try_fill_mask_segmented_single_paths(fresh); })) {
        success_tail();
      } else {
        permit_strict_static_dynamic(dynamic_fill);
        late_clear();
      }
      return true;
    }
    segmented_or_fallback();
    return true;
  }
  if (all_direct) {
    permit_strict_static_dynamic(dynamic_fill);
    late_clear();
    return true;
  }
  if (!authoritative) return false;
  if (try_fill_mask_from_cache(fresh)) {
    late_clear();
    return true;
  }
  segmented_or_fallback();
  return true;
}

bool ConstraintState::fill_body_mask_segmented_experiment(std::span<std::uint32_t> fresh) const {
  const StaticDynamicOverlayMetadata* overlay = constraint_->static_dynamic_overlay ? &*constraint_->static_dynamic_overlay : nullptr;
  if (overlay == nullptr || overlay->segmented_parser_components.empty() || !experiment_segmented_parser_mask()) {
    return false;
  }
  if (!try_fill_mask_segmented_single_paths(fresh)) return false;
  update_control_special_token_mask(fresh);
  if (validate_segmented_parser_mask()) {
    std::vector<std::uint32_t> reference(fresh.size(), 0u);
    fill_mask_uncached(reference);
    update_control_special_token_mask(reference);
    if (!std::equal(reference.begin(), reference.end(), fresh.begin())) {
      fail_internal_invariant("segmented component parser mask differs from flattened reference; reference_only=" +
                              first_ids(reference, fresh) + " segmented_only=" + first_ids(fresh, reference));
    }
  }
  store_mask_cache(fresh);
  clear_late_grammar_placeholder_mask(fresh);
  return true;
}

}  // namespace quenlor::runtime
