// Value types of the `Constraint` fields whose engines are not built yet.
//
// The static engine (parser DWA, token-set weights, mask caches), the template
// parser, composition and the artifact sections each own some fields of the
// compiled constraint. Until an engine exists its types are empty records
// here, so the `Constraint` carries every field with its final name and
// place; no code fills or reads them. Each is replaced by the real type when
// its engine arrives, without touching the fields' order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quenlor::runtime {

// A token-set weight of the parser automata.
struct Weight {
  bool operator==(const Weight&) const = default;
};
struct PackedRuntimeDwa {};
struct PackedNonDwaWeights {};
struct DirectRegularWideFrontierAcceptance {};
struct DirectRegularDynamicHotFrontier {};
struct DirectRegularParserStateAcceptance {};
struct PreparedCompletion {};
struct CommitTemplateDfas {};
struct FastCommitTemplateDfas {};
struct TemplateParser {};
struct TerminalCharacterization {};
// A parser template automaton of one terminal, for composition.
struct ParserTemplateDfa {};
struct StaticDynamicOverlayMetadata {};
struct BoundaryTrigger {};
struct BoundaryCandidateSummary {};
struct CompositionGrammarSummary {};
struct PackedOriginalTokenMap {};
struct PackedTokenBytes {};
struct DenseBufMaskRows {};
struct PackedDwaDenseWeightMaskCache {};
struct FastDwaTransitions {};
struct IndexedDagDenseTransitionRow {};
struct IndexedDagDenseTransitionMasks {};
struct PackedInternalTokenBufMask {};
struct BackedInternalTokenBufMasks {};
struct FinalMaskMapping {};
struct DeferredTerminalExprBytes {};
struct DeferredCompositionMetadataBytes {};
struct DeferredRuleBytes {};

// The parser DWA. Only the shell exists: states (each with its owned
// transition row and optional final weight) and the start state. The static
// engine grows it in place.
struct DwaState {
  std::vector<std::pair<std::int32_t, std::uint32_t>> transitions;  // (label, target)
  std::optional<Weight> final_weight;
};
struct DWA {
  std::vector<DwaState> states;
  std::uint32_t start_state = 0;
  // One state, 0, the start, with no transitions and no final weight.
  static DWA new_dwa() { return DWA{std::vector<DwaState>(1), 0}; }
};

}  // namespace quenlor::runtime
