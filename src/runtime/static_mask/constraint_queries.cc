#include "runtime/static_mask/constraint_queries.h"

#include "runtime/constraint/token_queries.h"
#include "runtime/position/parser_state_map.h"
#include "runtime/constraint/token_space.h"

namespace quenlor::runtime::static_mask {

std::optional<ParserDwaStep> runtime_parser_dwa_transition(const Constraint& constraint, std::uint32_t state,
                                                           std::int32_t label) {
  if (!constraint.static_tables.static_mask_tables) return std::nullopt;
  return constraint.static_tables.static_mask_tables->transition(state, static_cast<std::uint32_t>(label));
}

std::optional<RuntimeWeightRef> runtime_parser_top_accept(const Constraint& constraint, std::int32_t key) {
  if (!constraint.static_tables.static_mask_tables) return std::nullopt;
  return constraint.static_tables.static_mask_tables->top_accept_ref(static_cast<std::uint32_t>(key));
}

absl::InlinedVector<RuntimeWeightRef, 4> runtime_parser_top_accept_parts(const Constraint& constraint,
                                                                         std::int32_t key) {
  if (!constraint.static_tables.static_mask_tables) return {};
  return constraint.static_tables.static_mask_tables->top_accept_part_refs(static_cast<std::uint32_t>(key));
}

std::optional<RuntimeWeightRef> runtime_possible_match_weight(const Constraint& constraint, std::uint32_t terminal) {
  if (!constraint.static_tables.static_mask_tables) return std::nullopt;
  return constraint.static_tables.static_mask_tables->possible_match_ref(terminal);
}

std::vector<std::uint32_t> runtime_possible_match_terminals(const Constraint& constraint) {
  std::vector<std::uint32_t> out;
  const StaticMaskTables* tables = constraint.static_tables.static_mask_tables.get();
  if (tables == nullptr) return out;
  if (tables->packed_non_dwa_weights) {
    for (const auto& [terminal, id] : tables->packed_non_dwa_weights->possible_matches) out.push_back(terminal);
    return out;
  }
  for (const auto& [terminal, weight] : tables->possible_matches) out.push_back(terminal);
  return out;
}

namespace {

using Tsids = absl::InlinedVector<std::uint32_t, 4>;

// A scoped tokenizer state's TSIDs in the composition's physical image.
std::optional<Tsids> scoped_tsids(const Constraint& constraint, std::uint32_t state) {
  const RecursiveParserLayout* layout = constraint.recursive_parser_layout_ref();
  if (layout == nullptr || state >= layout->total_tokenizer_states) return std::nullopt;
  const auto* cell = constraint.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids.get();
  if (cell == nullptr || *cell == nullptr || state >= (*cell)->size()) return std::nullopt;
  const std::vector<std::uint32_t>& entry = (**cell)[state];
  return Tsids(entry.begin(), entry.end());
}

}  // namespace

std::optional<absl::InlinedVector<std::uint32_t, 4>> runtime_internal_tsids_for_tokenizer_state(
    const Constraint& constraint, std::uint32_t state) {
  if (constraint.composition.static_dynamic_overlay) {
    if (constraint.composition.static_dynamic_overlay->recursive_static_observation) {
      if (const std::optional<std::uint32_t> key = constraint.static_exclusion_state(state)) return Tsids{*key};
      return scoped_tsids(constraint, state);
    }
    if (constraint.uses_compact_segmented_parser_runtime()) return scoped_tsids(constraint, state);
  }
  const lexer::Tokenizer& tokenizer = *constraint.tokenizer;
  // Past the physical states only a virtual runtime's own states have TSIDs.
  if (state >= tokenizer.num_states() && !tokenizer.state_is_virtual_runtime(state)) return std::nullopt;
  if (constraint.static_tables.state_to_internal_tsid.empty() && constraint.static_tables.state_internal_tsid_offsets.empty()) {
    return absl::InlinedVector<std::uint32_t, 4>{state};
  }
  if (constraint.runtime_backend == ConstraintRuntimeBackend::Static && tokenizer.has_virtual_runtime() &&
      constraint.dynamic_tables.dynamic_mask_vocab.initialized() && constraint.dynamic_tables.dynamic_mask_vocab.mask_tokenizer()) {
    state = constraint.dynamic_tables.dynamic_mask_vocab.mask_projection_state(state);
  }
  const std::vector<std::uint32_t> tsids = internal_tsids_for_state(constraint, state);
  return absl::InlinedVector<std::uint32_t, 4>(tsids.begin(), tsids.end());
}

Expected<bool, std::string> exact_runtime_tokenizer_state_has_future(const Constraint& constraint,
                                                                     std::uint32_t state) {
  if (state == initial_tokenizer_state(constraint)) return true;
  if (constraint.tokenizer->has_virtual_runtime()) return constraint.tokenizer->exact_dynamic_state_has_future(state);
  return true;
}

}  // namespace quenlor::runtime::static_mask
