// Stack introspection and the self-timing fill and commit of a state.
#include "runtime/state/state_tooling.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "quenlor/invariant/invariant.h"
#include "runtime/commit/commit.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/state/commit_oracles.h"
#include "runtime/commit/profile.h"
#include "runtime/state/guarded_commit.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanos_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

constexpr const char* kShortMaskBuffer = "mask buffer is smaller than constraint mask";
constexpr std::size_t kTotalNs = 0;
constexpr std::size_t kCacheHit = 1;

DisallowGroups groups_of(const glr::TerminalsDisallowed& record) {
  DisallowGroups groups;
  record.for_each_group([&](std::uint32_t state, glr::TerminalSetRef terminals) {
    std::vector<std::uint32_t> ids;
    ids.reserve(terminals.size());
    for (std::size_t i = 0; i < terminals.size(); ++i) ids.push_back(terminals[i]);
    groups.emplace_back(state, std::move(ids));
  });
  return groups;
}

}  // namespace

const std::array<const char*, kMaskFillProfileFields> kMaskFillProfileNames = {
    "total_ns", "cache_hit", "single_path_direct",
    "seed_decompose_ns", "queue_pop_ns", "loop_decompose_ns", "loop_decompose_callback_ns", "transition_lookup_ns",
    "transition_apply_ns", "transition_apply_intersect_ns", "transition_apply_gss_ns", "token_accumulation_ns",
    "enqueue_merge_ns", "queue_lookup_ns", "queue_merge_ns", "queue_insert_ns", "queue_fuse_ns",
    "finalize_ns", "finalize_zero_ns", "finalize_dense_to_buf_ns", "finalize_cache_ns",
    "delta_prev_available", "delta_added_bits", "delta_removed_bits", "delta_unchanged_words",
    "delta_unchanged_bits", "delta_added_cost", "delta_removed_cost", "delta_copy_cost_words",
    "delta_scratch_estimated_cost", "delta_estimated_cost", "delta_estimated_savings", "delta_used_seed",
    "delta_added_word_group_hits", "delta_added_word_group_entries", "delta_removed_word_group_hits",
    "delta_removed_word_group_entries", "delta_added_byte_group_hits", "delta_added_byte_group_entries",
    "delta_removed_byte_group_hits", "delta_removed_byte_group_entries", "delta_added_token_iterations",
    "delta_added_token_entries", "delta_removed_token_iterations", "delta_removed_token_entries",
    "finalize_equal_dense_copy_seed", "finalize_delta_replay", "finalize_scratch_rebuild",
    "dense_words_visited", "dense_complement_path_used", "dense_normal_full_word_hits",
    "dense_normal_group_complement_hits", "dense_complement_full_word_hits", "dense_complement_full_byte_groups",
    "dense_complement_full_nibble_groups", "dense_complement_remaining_bits", "dense_normal_token_iterations",
    "dense_complement_token_iterations", "dense_normal_sparse_entries",
    "dense_normal_group_complement_sparse_entries", "dense_complement_sparse_entries",
    "dense_complement_heavy_dense_clears", "dense_complement_max_sparse_span", "dense_group_or_sparse_entries",
    "dense_group_andnot_sparse_entries",
    "enqueue_calls", "merge_hits", "insert_without_merge_count", "fuse_calls", "fuse_changed_depth",
    "stale_schedule_skips", "popped_items", "seed_decompose_callbacks", "loop_decompose_callbacks",
    "parser_dwa_transitions_enqueued",
    "other_ns"};

std::size_t parser_path_count(const ParserStateMap& map, std::size_t limit) {
  std::size_t total = 0;
  for (const auto& [state, stacks] : map) {
    if (total >= limit) break;
    // Each count stops at what is left, so the sum never passes `limit`.
    total += stacks.path_count_at_most(limit - total);
  }
  return total;
}

std::size_t parser_root_count(const ParserStateMap& map) {
  std::size_t total = 0;
  for (const auto& [state, stacks] : map) total += glr::children_keys(*stacks.top()).size();
  return total;
}

std::size_t parser_upper_node_count(const ParserStateMap& map) {
  std::size_t total = 0;
  for (const auto& [state, stacks] : map) total += stacks.summary().upperbranch_nodes;
  return total;
}

StackListing debug_parser_stacks(const ParserStateMap& map) {
  // Ordered by tokenizer state: entries of one state gather in one list.
  std::map<std::uint32_t, std::vector<ListedStack>> by_state;
  for (const auto& [state, stacks] : map) {
    std::vector<ListedStack>& listed = by_state[state];
    const bool complete = stacks.for_each_stack_top_first_bounded(
        kDebugStackListLimit, [&](std::span<const std::uint32_t> path, const glr::DisallowAlternatives& acc) {
          for (const glr::TerminalsDisallowed& record : acc.records()) {
            listed.emplace_back(std::vector<std::uint32_t>(path.begin(), path.end()), groups_of(record));
          }
        });
    if (!complete) fail_internal_invariant("stack enumeration exceeded explicit limit");
  }
  StackListing out;
  out.reserve(by_state.size());
  for (auto& [state, listed] : by_state) {
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    out.emplace_back(state, std::move(listed));
  }
  return out;
}

Expected<std::uint64_t, std::string> fill_mask_timed_ns(const ConstraintState& state,
                                                        std::span<std::uint32_t> mask) {
  const Clock::time_point start = Clock::now();
  if (std::optional<Error> failure = state.fill_mask(mask)) return Unexpected(failure->message());
  return nanos_since(start);
}

Expected<MaskFillProfile, std::string> fill_mask_profiled(const ConstraintState& state,
                                                          std::span<std::uint32_t> mask) {
  MaskFillProfile profile{};
  // End tokens and a terminated state need the whole ordinary fill.
  if (state.terminated() || !state.constraint().end_tokens.empty()) {
    Expected<std::uint64_t, std::string> elapsed = fill_mask_timed_ns(state, mask);
    if (!elapsed) return Unexpected(std::move(elapsed).error());
    profile[kTotalNs] = *elapsed;
    return profile;
  }
  // Without end tokens the mask is the body alone.
  const std::size_t words = body_mask_len(state.constraint());
  if (mask.size() < words) return Unexpected(std::string(kShortMaskBuffer));
  const std::span<std::uint32_t> body = mask.first(words);
  const Clock::time_point start = Clock::now();
  // A resource limit must find the caller's words as they were; any other
  // raised failure leaves no partial mask.
  std::optional<Error> failure = fill_or_clear(mask, [&]() -> std::optional<Error> {
    if (dynamic_mask::DynamicMaskSettings::read_lookup(state.generation()).result_cache &&
        state.try_fill_mask_from_cache(body)) {
      profile[kCacheHit] = 1;
    } else if (std::optional<Error> refused = state.fill_mask(mask)) {
      return refused;
    }
    std::fill(mask.begin() + static_cast<std::ptrdiff_t>(words), mask.end(), 0u);
    return std::nullopt;
  });
  if (failure) return Unexpected(failure->message());
  profile[kTotalNs] = nanos_since(start);
  return profile;
}

Expected<std::uint64_t, std::string> commit_token_timed_ns(ConstraintState& state, std::uint32_t token_id) {
  const Clock::time_point start = Clock::now();
  Expected<void, std::string> committed = state.commit_token_raw(token_id);
  const std::uint64_t elapsed = nanos_since(start);
  if (!committed) return Unexpected(std::move(committed).error());
  return elapsed;
}

namespace {

// The profiled driver walks the LR table, which a constraint compiled on a
// road other than FAST_BUILD, or composed or installed, does not keep.
bool keeps_lr_table(const ConstraintState& state) { return state.constraint().table.table.has_value(); }

// The steps of `commit_token_raw_inner` with the profiled token commit.
Expected<void, std::string> profiled_token_commit(ConstraintState& state, std::uint32_t token_id,
                                                  tooling::CommitProfile& profile,
                                                  std::vector<tooling::PerAdvanceEntry>* entries,
                                                  bool allow_fast_paths, const ConstraintState::Checkpoint& before) {
  profile = {};
  Expected<EndTokenOutcome, std::string> end = state.commit_end_token(token_id);
  if (!end) return Unexpected(std::move(end).error());
  if (*end == EndTokenOutcome::Committed) return {};
  if (!state.knows_token_id(token_id)) {
    return Unexpected("commit_token: token_id " + std::to_string(token_id) +
                      " not in vocabulary or special-token terminals");
  }
  const commit::CommitOracleWitness witness = commit::witness_before_commit(state, token_id);
  std::optional<ConstraintState::Checkpoint> copy;
  const ConstraintState::Checkpoint* snapshot = state.stacks_of_current_mask(&before, copy);
  Expected<void, std::string> result = commit::commit_token_profiled_impl(
      state.constraint(), state.parser_states_mut(), state.commit_buffers(), token_id, profile, entries,
      allow_fast_paths);
  commit::check_commit_oracles(state, token_id, witness, result.has_value());
  state.finish_commit_generation(snapshot, result.has_value());
  return result;
}

}  // namespace

Expected<tooling::CommitProfile, std::string> commit_token_profiled(ConstraintState& state, std::uint32_t token_id) {
  if (!keeps_lr_table(state)) {
    // The ordinary commit, whose phases no driver here can time: the total
    // only (an end token's profile stays all zero, as on the LR table).
    Expected<std::uint64_t, std::string> elapsed = commit_token_timed_ns(state, token_id);
    if (!elapsed) return Unexpected(std::move(elapsed).error());
    tooling::CommitProfile profile{};
    if (!is_end_token(state.constraint(), token_id)) profile[commit::kTotalNs] = *elapsed;
    return profile;
  }
  tooling::CommitProfile profile{};
  Expected<void, std::string> committed =
      guarded_commit(state, [&](const ConstraintState::Checkpoint& before) {
        return profiled_token_commit(state, token_id, profile, nullptr, true, before);
      });
  if (!committed) return Unexpected(std::move(committed).error());
  return profile;
}

Expected<tooling::PerAdvanceCommit, std::string> commit_token_per_advance(ConstraintState& state,
                                                                         std::uint32_t token_id) {
  // Its records are the LR driver's advances; refused before anything changes.
  if (!keeps_lr_table(state)) {
    return Unexpected(std::string("the per-advance commit needs the parser's LR table, which this constraint does "
                                  "not keep (a grammar compiled on its own with optimization=FAST_BUILD keeps it)"));
  }
  tooling::PerAdvanceCommit out;
  Expected<void, std::string> committed = guarded_commit(state, [&](const ConstraintState::Checkpoint& before) -> Expected<void, std::string> {
    // Read at every call: a tool may flip it between commits.
    const bool allow_fast_paths = ProfiledCommitSettings::read().allow_fast_paths;
    Expected<void, std::string> done =
        profiled_token_commit(state, token_id, out.profile, &out.advances, allow_fast_paths, before);
    if (!done) return done;
    // The listing's stacks without their records, once each.
    for (auto& [tokenizer_state, listed] : debug_parser_stacks(state.parser_states())) {
      std::vector<std::vector<std::uint32_t>> stacks;
      for (auto& [stack, groups] : listed) stacks.push_back(std::move(stack));
      stacks.erase(std::unique(stacks.begin(), stacks.end()), stacks.end());
      out.final_stacks.emplace_back(tokenizer_state, std::move(stacks));
    }
    return {};
  });
  if (!committed) return Unexpected(std::move(committed).error());
  return out;
}

}  // namespace quenlor::runtime
