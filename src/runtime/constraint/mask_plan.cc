// The mask plan's rules (see the header).
//
// The road: a composition in the scoped coordinate, or a linked one, takes
// its own roads (which depend on whether its components are authoritative,
// all direct, and whether direct shards list candidate tokens); any other
// record takes its engine's.
//
// The kernel road's order is the dispatcher's:
// the scalar dispatch road for a tokenizer with epsilon moves whose
// dispatch is scalar-deterministic, then the flat rows of an epsilon-free
// tokenizer (dense up to trie depth 254, the generic flat walk beyond), the
// configuration kernel otherwise. Trie depth 254 is the limit of the dense
// kernels and of scalar dispatch.
#include "runtime/constraint/mask_plan.h"

#include <algorithm>
#include <variant>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/fast_transitions.h"

namespace quenlor::runtime {

namespace {

bool is_direct(const SegmentedParserComponent& component) {
  return component.boundary && std::holds_alternative<BoundaryBackendDynamicDirect>(component.boundary->backend);
}

// A linked composition: its shards all direct.
bool linked_composition(const StaticDynamicOverlayMetadata& overlay) {
  const auto& components = overlay.segmented_parser_components;
  return std::any_of(components.begin(), components.end(), is_direct) &&
         std::all_of(components.begin(), components.end(),
                     [](const SegmentedParserComponent& c) { return !c.boundary || is_direct(c); });
}

// A composition's road, `candidates` telling whether direct shards answer
// from their candidate tokens; `engine` when it takes none of its own.
MaskRoute composed_route(const StaticDynamicOverlayMetadata& overlay, bool candidates, MaskRoute engine) {
  const std::vector<SegmentedParserComponent>& components = overlay.segmented_parser_components;
  const bool authoritative = overlay.segmented_mask_authoritative && !components.empty();
  const bool all_direct = authoritative && std::all_of(components.begin(), components.end(), is_direct);
  if (candidates) {
    if (!authoritative) return engine;
    return all_direct ? MaskRoute::ComposedDirectShards : MaskRoute::ComposedSegmented;
  }
  if (all_direct) return MaskRoute::ComposedDynamic;
  return authoritative ? MaskRoute::ComposedSegmented : engine;
}

}  // namespace

MaskEngine plan_mask_engine(const Constraint& constraint) {
  return constraint.runtime_backend == ConstraintRuntimeBackend::Dynamic ||
                 constraint.uses_compact_segmented_parser_runtime()
             ? MaskEngine::Dynamic
             : MaskEngine::Static;
}

MaskRouteKey mask_route_key(const Constraint& constraint) {
  return {static_cast<std::uint8_t>(constraint.runtime_backend), constraint.composition.static_dynamic_overlay.has_value(),
          constraint.template_parser.get()};
}

MaskRoutePlan plan_mask_route(const Constraint& constraint) {
  MaskRoutePlan plan;
  plan.route_planned = true;
  plan.route_for = mask_route_key(constraint);
  plan.engine = plan_mask_engine(constraint);
  const MaskRoute engine = plan.engine == MaskEngine::Dynamic ? MaskRoute::Dynamic : MaskRoute::Static;
  plan.route = engine;
  plan.route_without_candidates = engine;
  const std::optional<StaticDynamicOverlayMetadata>& overlay = constraint.composition.static_dynamic_overlay;
  if (overlay && (linked_composition(*overlay) || uses_scoped_state_coordinate(constraint))) {
    const auto& components = overlay->segmented_parser_components;
    const bool candidate_shards = std::any_of(components.begin(), components.end(), [](const SegmentedParserComponent& c) {
      return is_direct(c) && c.boundary->candidate_tokens != nullptr;
    });
    plan.route = composed_route(*overlay, candidate_shards, engine);
    plan.route_without_candidates = composed_route(*overlay, false, engine);
  }
  return plan;
}

const char* mask_route_name(MaskRoute route) {
  switch (route) {
    case MaskRoute::Static: return "static";
    case MaskRoute::Dynamic: return "dynamic";
    case MaskRoute::ComposedDynamic: return "composed_dynamic";
    case MaskRoute::ComposedDirectShards: return "composed_direct_shards";
    case MaskRoute::ComposedSegmented: return "composed_segmented";
  }
  return "unknown";
}

const char* mask_kernel_road_name(MaskKernelRoad road) {
  switch (road) {
    case MaskKernelRoad::ScalarDispatch: return "scalar_dispatch";
    case MaskKernelRoad::DenseFlat16: return "dense_flat16";
    case MaskKernelRoad::DenseFlat32: return "dense_flat32";
    case MaskKernelRoad::TrieFlat16: return "trie_flat16";
    case MaskKernelRoad::TrieFlat32: return "trie_flat32";
    case MaskKernelRoad::ConfigTransitions: return "config_transitions";
  }
  return "unknown";
}

MaskKernelPlan plan_mask_kernel(const lexer::Tokenizer& walk, const artifact::DynamicMaskVocab& vocab) {
  MaskKernelPlan plan;
  plan.planned = true;
  plan.for_trie = vocab.trie().get();
  plan.for_walk = &walk;
  if (vocab.mask_tokenizer_fast_transitions()) {
    const auto& form = vocab.mask_tokenizer_fast_transitions()->form;
    if (std::holds_alternative<FastTokenizerTransitions::Flat16>(form)) plan.table = MaskTableKind::Flat16;
    if (std::holds_alternative<FastTokenizerTransitions::Flat32>(form)) plan.table = MaskTableKind::Flat32;
  }
  const bool epsilon_free = !walk.has_epsilon_transitions();
  const bool shallow = vocab.trie() != nullptr && vocab.trie()->full_walk_max_parent_depth <= 254;
  if (!epsilon_free && walk.has_scalar_deterministic_dispatch() && shallow) {
    plan.road = MaskKernelRoad::ScalarDispatch;
  } else if (epsilon_free && plan.table == MaskTableKind::Flat16) {
    plan.road = shallow ? MaskKernelRoad::DenseFlat16 : MaskKernelRoad::TrieFlat16;
  } else if (epsilon_free && plan.table == MaskTableKind::Flat32) {
    plan.road = shallow ? MaskKernelRoad::DenseFlat32 : MaskKernelRoad::TrieFlat32;
  } else {
    plan.road = MaskKernelRoad::ConfigTransitions;
  }
  return plan;
}

MaskPlan plan_dynamic_masks(MaskEngine engine, const lexer::Tokenizer& walk, const artifact::DynamicMaskVocab& vocab) {
  MaskPlan plan;
  static_cast<MaskKernelPlan&>(plan) = plan_mask_kernel(walk, vocab);
  plan.engine = engine;
  return plan;
}

}  // namespace quenlor::runtime
