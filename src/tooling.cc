// The tooling entry points: each forwards to the runtime, the weight
// interners or the JSON Schema front end.
#include "quenlor/tooling.h"

#include "quenlor/json_schema/shape_counts.h"
#include "quenlor/weight/intern.h"
#include "runtime/commit/profile.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/dynamic_constraint_state.h"
#include "runtime/state/state_tooling.h"

namespace quenlor::tooling {

ParserBackend parser_backend(const runtime::Constraint& constraint) {
  return constraint.template_parser ? ParserBackend::TemplateDfa : ParserBackend::LrTable;
}

std::uint32_t num_parser_states(const runtime::Constraint& constraint) {
  return constraint.retained_table().num_states;
}

const std::vector<std::string>& terminal_display_names(const runtime::Constraint& constraint) {
  return constraint.terminal_display_names;
}

std::size_t parser_path_count(const runtime::ConstraintState& state, std::size_t limit) {
  return runtime::parser_path_count(state.parser_states(), limit);
}

std::size_t parser_root_count(const runtime::ConstraintState& state) {
  return runtime::parser_root_count(state.parser_states());
}

StackListing debug_parser_stacks(const runtime::ConstraintState& state) {
  return runtime::debug_parser_stacks(state.parser_states());
}

std::span<const char* const> mask_fill_profile_names() { return runtime::kMaskFillProfileNames; }

Expected<MaskFillProfile, std::string> fill_mask_profiled(const runtime::ConstraintState& state,
                                                          std::span<std::uint32_t> mask) {
  return runtime::fill_mask_profiled(state, mask);
}

Expected<std::uint64_t, std::string> fill_mask_timed_ns(const runtime::ConstraintState& state,
                                                        std::span<std::uint32_t> mask) {
  return runtime::fill_mask_timed_ns(state, mask);
}

Expected<std::uint64_t, std::string> commit_token_timed_ns(runtime::ConstraintState& state, std::uint32_t token_id) {
  return runtime::commit_token_timed_ns(state, token_id);
}

std::span<const char* const> commit_profile_names() { return runtime::commit::kCommitProfileNames; }

Expected<CommitProfile, std::string> commit_token_profiled(runtime::ConstraintState& state, std::uint32_t token_id) {
  return runtime::commit_token_profiled(state, token_id);
}

Expected<CommitProfile, std::string> commit_token_profiled(runtime::DynamicConstraintState& state,
                                                           std::uint32_t token_id) {
  std::vector<runtime::ConstraintState>& live = state.states_mut();
  if (live.size() != 1) {
    return Unexpected("profiled dynamic commit requires exactly one alternative (have " + std::to_string(live.size()) +
                      ")");
  }
  return runtime::commit_token_profiled(live.front(), token_id);
}

Expected<PerAdvanceCommit, std::string> commit_token_per_advance(runtime::ConstraintState& state,
                                                                 std::uint32_t token_id) {
  return runtime::commit_token_per_advance(state, token_id);
}

void clear_stale_weights() { weight::clear_stale_weights(); }

void clear_weight_op_caches() {
  weight::raise_weight_op_memo_generation();
  weight::raise_weight_hash_memo_generation();
}

std::vector<std::pair<const char*, std::uint64_t>> compiler_cache_stats(const Vocab* vocab) {
  const weight::WeightCacheStats s = weight::weight_cache_stats();
  return {
      {"token_set_entries", s.token_set_entries},
      {"live_token_set_entries", s.live_token_set_entries},
      {"weight_buckets", s.weight_buckets},
      {"weight_entries", s.weight_entries},
      {"live_weight_entries", s.live_weight_entries},
      {"current_thread_weight_ops", s.current_thread_weight_ops},
      {"current_thread_token_set_ops", s.current_thread_token_set_ops},
      {"current_thread_public_intersections", s.current_thread_public_intersections},
      {"current_thread_weight_hashes", s.current_thread_weight_hashes},
      {"weight_op_generation", s.weight_op_generation},
      {"weight_hash_generation", s.weight_hash_generation},
      {"vocab_artifacts", vocab != nullptr ? vocab->compiler_cache_entry_count() : 0},
  };
}

Expected<std::array<std::uint64_t, 11>, std::string> auto_json_schema_shape_counts(std::string_view text) {
  return json_schema::auto_shape_counts(text);
}

}  // namespace quenlor::tooling
