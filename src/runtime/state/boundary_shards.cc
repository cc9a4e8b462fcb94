// The boundary shard pass of a composed constraint's mask (boundary_mask.h):
// per component shard one road, the dynamic engine at most once per call,
// and the admission every static road ends in.
//
// A direct shard that some stack opens walks its candidate tokens alone
// (dynamic_mask/prepared_vocab.h); one without candidates, or that its
// prepared vocabulary cannot serve, asks for the full dynamic mask, which
// holds every token the restricted road could give.
#include <algorithm>
#include <variant>
#include <vector>

#include "quenlor/vocab/original_token_map.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/prepared_vocab.h"
#include "runtime/state/boundary_mask.h"
#include "runtime/state/constraint_state.h"
#include "runtime/position/strict_static.h"

namespace quenlor::runtime {
namespace boundary_mask {

bool BoundaryFilter::passes_top(std::uint32_t top) const {
  if (compact) {
    if (!start_component) return true;
    const auto component = constraint->compact_segmented_parser_component(top);
    return component.has_value() && component->first == *start_component;
  }
  return start_parser_states == nullptr || start_parser_states->contains(top);
}

bool admit_boundary_token(const Constraint& constraint, std::uint32_t token,
                          const std::vector<std::vector<std::uint32_t>>& internal_token_to_originals,
                          const DenseMaskAcc& seed, std::span<std::uint32_t> mask) {
  if (token >= internal_token_to_originals.size()) return false;
  const std::vector<std::uint32_t>& owned = constraint.static_tables.original_token_to_internal;
  const vocab::PackedOriginalTokenMap* packed = constraint.static_tables.packed_original_token_to_internal.get();
  for (const std::uint32_t original : internal_token_to_originals[token]) {
    std::optional<std::uint32_t> internal;
    if (original < owned.size()) {
      internal = owned[original];
    } else if (packed != nullptr) {
      internal = packed->get(original);
    }
    if (!internal || *internal == kNone) continue;
    const std::size_t word = *internal / 64;
    const std::uint64_t bit = std::uint64_t{1} << (*internal % 64);
    const bool allowed = std::any_of(seed.entries().begin(), seed.entries().end(), [&](const DenseMaskAcc::Entry& e) {
      return word < e.words->size() && ((*e.words)[word] & bit) != 0;
    });
    if (allowed && original / 32 < mask.size()) mask[original / 32] |= std::uint32_t{1} << (original % 32);
  }
  return true;
}

}  // namespace boundary_mask

namespace {

// Whether some stack of the state opens the shard: an empty stack when it
// accepts one, else a top state of its start component (its start states
// outside the compact runtime). Stops at the first.
bool direct_shard_applies(const Constraint& constraint, const SegmentedBoundaryShard& shard,
                          const ParserStateMap& states, bool compact) {
  for (const auto& [tokenizer_state, graph] : states) {
    if (shard.accepts_empty_stack && !graph.isolate(std::nullopt).is_empty()) return true;
    for (const std::uint32_t top : glr::children_keys(*graph.top())) {
      if (compact) {
        const auto component = constraint.compact_segmented_parser_component(top);
        if (component.has_value() && component->first == shard.start_component) return true;
      } else if (shard.start_parser_states.contains(top)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool ConstraintState::or_segmented_boundary_shards_mask_impl(const StaticDynamicOverlayMetadata& overlay,
                                                             std::span<std::uint32_t> mask) const {
  return or_segmented_boundary_shards_mask_impl(overlay, mask, SegmentedMaskSwitches::read());
}

bool ConstraintState::or_segmented_boundary_shards_mask_impl(const StaticDynamicOverlayMetadata& overlay,
                                                             std::span<std::uint32_t> mask,
                                                             const SegmentedMaskSwitches& switches) const {
  const std::vector<SegmentedParserComponent>& components = overlay.segmented_parser_components;
  const bool sharded = std::any_of(components.begin(), components.end(),
                                   [](const SegmentedParserComponent& c) { return c.boundary.has_value(); });
  if (!sharded) {
    if (overlay.segmented_boundary_parser &&
        !or_segmented_boundary_parser_mask(*overlay.segmented_boundary_parser, nullptr, std::nullopt, true, mask,
                                           switches)) {
      return false;
    }
    if (overlay.segmented_boundary_terminal_trie) {
      return or_segmented_boundary_terminal_trie_mask(*overlay.segmented_boundary_terminal_trie, nullptr, true, mask);
    }
    return true;
  }
  const bool compact = constraint_->uses_compact_segmented_parser_runtime();
  bool dynamic_fallback = false;
  for (const SegmentedParserComponent& component : components) {
    if (!component.boundary) continue;
    const SegmentedBoundaryShard& shard = *component.boundary;
    if (const auto* parser = std::get_if<BoundaryBackendStaticParser>(&shard.backend)) {
      if (!or_segmented_boundary_parser_mask(*parser->parser, &shard.start_parser_states, shard.start_component,
                                             shard.accepts_empty_stack, mask, switches)) {
        return false;
      }
    } else if (const auto* trie = std::get_if<BoundaryBackendDynamicTerminalTrie>(&shard.backend)) {
      if (!or_segmented_boundary_terminal_trie_mask(*trie->trie, &shard.start_parser_states,
                                                    shard.accepts_empty_stack, mask)) {
        return false;
      }
    } else if (!dynamic_fallback && direct_shard_applies(*constraint_, shard, parser_states_, compact)) {
      // A shard with candidate tokens walks only those, through its
      // prepared vocabulary; otherwise the dynamic engine serves it.
      if (dynamic_mask::or_boundary_shard_candidates(*this, shard, mask, switches)) continue;
      strict_static_boundary_trap(*constraint_, "segmented_dynamic_direct_shard");
      dynamic_fallback = true;
    }
  }
  if (!dynamic_fallback) return true;
  strict_static_boundary_trap(*constraint_, "segmented_boundary_needs_direct_dynamic");
  if (compact) {
    std::vector<std::uint32_t> full(mask_len(*constraint_), 0u);
    fill_mask_dynamic(full);
    const std::size_t n = std::min(full.size(), mask.size());
    for (std::size_t i = 0; i < n; ++i) mask[i] |= full[i];
  } else {
    dynamic_mask::or_mask_dynamic_additions(*this, mask);
  }
  return true;
}

bool ConstraintState::or_two_dwa_boundary_parser_mask(std::span<std::uint32_t> mask) const {
  if (!constraint_->composition.static_dynamic_overlay || !constraint_->composition.static_dynamic_overlay->segmented_parser_components.empty()) {
    return true;
  }
  return or_segmented_boundary_shards_mask_impl(*constraint_->composition.static_dynamic_overlay, mask);
}

}  // namespace quenlor::runtime
