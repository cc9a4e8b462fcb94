// A composed constraint's own mask roads, taken before any cache; its mask
// plan (constraint/mask_plan.cc) picks the road from the overlay's terms: authoritative (the components' masks are the
// composition's), all-direct (authoritative, and every component's shard
// is answered by the dynamic engine) and candidate boundary (some direct
// shard lists the tokens that can cross it, unless
// QUENLOR_DISABLE_BOUNDARY_VOCAB). A segmented road that declines on an
// authoritative constraint falls back to the dynamic engine, which
// QUENLOR_STRICT_STATIC_TRAP_DYNAMIC turns into a stop.
//
// Two kinds of composition take these roads: linked ones (every shard
// direct) and installed ones (static shards). Both keep their states in the
// layout's scoped coordinate, which the component views read; a constraint
// outside it (a mix of shard kinds) keeps the exact path's union coordinate,
// which the views read too.
#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include <absl/strings/str_join.h>

#include "quenlor/invariant/invariant.h"
#include "runtime/state/constraint_state.h"
#include "runtime/position/strict_static.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
namespace {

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

void ConstraintState::fill_body_mask_composed(std::span<std::uint32_t> fresh, MaskRoute route,
                                              std::optional<bool> candidates) const {
  const auto late_clear = [&] { clear_late_grammar_placeholder_mask(fresh); };
  const auto success_tail = [&] {
    update_control_special_token_mask(fresh);
    late_clear();
    store_mask_cache(fresh);
  };
  const auto dynamic_fill = [&] { fill_mask_dynamic(fresh); };
  // The segmented road reads its switches where it starts, with the
  // candidate switch the request read.
  const auto segmented_paths = [&] {
    return try_fill_mask_segmented_single_paths(
        fresh, candidates ? SegmentedMaskSwitches::read(*candidates) : SegmentedMaskSwitches::read());
  };
  switch (route) {
    case MaskRoute::ComposedDynamic:
      permit_strict_static_dynamic(dynamic_fill);
      late_clear();
      return;
    case MaskRoute::ComposedDirectShards:
      if (try_fill_mask_from_cache(fresh)) {
        late_clear();
      } else if (permit_strict_static_dynamic(segmented_paths)) {
        success_tail();
      } else {
        permit_strict_static_dynamic(dynamic_fill);
        late_clear();
      }
      return;
    case MaskRoute::ComposedSegmented:
      if (try_fill_mask_from_cache(fresh)) {
        late_clear();
      } else if (segmented_paths()) {
        success_tail();
      } else {
        // The dispatcher's trap: the switch alone decides.
        strict_static_switch_trap("authoritative_segmented_projection_decline");
        dynamic_fill();
        late_clear();
      }
      return;
    case MaskRoute::Static:
    case MaskRoute::Dynamic: break;
  }
  fail_internal_invariant(std::string("not a composed mask road: ") + mask_route_name(route));
}

bool ConstraintState::fill_body_mask_segmented_experiment(std::span<std::uint32_t> fresh,
                                                          const StaticMaskSettings& settings) const {
  if (!try_fill_mask_segmented_single_paths(fresh)) return false;
  update_control_special_token_mask(fresh);
  if (settings.validate_segmented) {
    // The flattened reference: the walks alone.
    std::vector<std::uint32_t> reference(fresh.size(), 0u);
    fill_static_rungs(reference, settings.without_shadow(), /*boundary=*/false);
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
