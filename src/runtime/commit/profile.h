// The record of a profiled commit: where the time went (tokenizer scans,
// accumulator pruning, the per-offset queue, parser advances and their
// checks, the fuse) and how much work there was. Every field is a u64,
// nanoseconds for the names ending in _ns; the array is in the order of
// `kCommitProfileNames`. The fast_path_ and linear_fast_path_ fields are the
// phases of the specialised roads; they stay 0 unless one of them answered
// the commit (a road that declines only adds to failed_fast_path_probe_ns).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/glr/parser/profile.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/tooling.h"
#include "runtime/commit/commit.h"
#include "runtime/commit/commit_buffers.h"
#include "runtime/constraint/token_queries.h"

namespace quenlor::runtime::commit {

using tooling::CommitProfile;

enum CommitField : std::size_t {
  kTotalNs,
  kScanNs,
  kPruneNs,
  kQueueNs,
  kFuseNs,
  kInitialExecNs,
  kExecNs,
  kQueueExecNs,
  kQueueMatchNs,
  kQueueEnqueueNs,
  kQueueBookkeepingNs,
  kAdvanceNs,
  kAdvanceMayCheckNs,
  kAdvanceCoreNs,
  kAdvanceFutureDisallowNs,
  kActionableNs,
  kMayAdvanceNs,
  kNTokenizerStates,
  kNQueueEntries,
  kNAdvances,
  kAdvNReducesAboveFloor,
  kAdvNFloorCrossings,
  kAdvNNondetWaves,
  kAdvNNondetBranches,
  kAdvCloneNs,
  kAdvFastPathNs,
  kAdvStackShiftApplyNs,
  kAdvDetNs,
  kAdvDetFloorCrossNs,
  kAdvNondetNs,
  kAdvVstackLen,
  kAdvGssDepth,
  kAdvDetExitReason,
  kAdvDetExitState,
  kAdvNDetActionLookups,
  kAdvNDetGotoLookups,
  kAdvNDetPopnOps,
  kAdvNNondetReduceOps,
  kAdvNNondetMerges,
  kAdvNNondetIsolates,
  kAdvNondetDetNs,
  kAdvNondetDetFloorCrossNs,
  kAdvSummaryNs,
  kFastPathTotalNs,
  kFastPathTokenizerExecNs,
  kFastPathMatchScanNs,
  kFastPathEndStateCheckNs,
  kFastPathPruneNs,
  kFastPathAdvanceNs,
  kFastPathFutureDisallowNs,
  kFastPathFuseNs,
  kFastPathStateUpdateNs,
  kFailedFastPathProbeNs,
  kLinearFastPathTotalNs,
  kLinearFastPathExecNs,
  kLinearFastPathMatchScanNs,
  kLinearFastPathEndStateCheckNs,
  kLinearFastPathAdvanceNs,
  kLinearFastPathActionLookupNs,
  kLinearFastPathCarriedGateNs,
  kLinearFastPathMaterializeNs,
  kLinearFastPathApplyActionWallNs,
  kLinearFastPathProfileBookkeepingNs,
  kLinearFastPathFutureDisallowNs,
  kLinearFastPathFuseNs,
  kLinearFastPathEligibilityNs,
  kLinearFastPathSetupNs,
  kLinearFastPathStateUpdateNs,
  kLinearFastPathSteps,
};
static_assert(kLinearFastPathSteps + 1 == tooling::kCommitProfileFields);

// Stacks one graph may list in a per-advance entry.
inline constexpr std::size_t kPerAdvanceStackLimit = 4096;

extern const std::array<const char*, tooling::kCommitProfileFields> kCommitProfileNames;

// Adds one parser advance into the commit's record: counters and durations
// summed, the depths and the exit of the flat advance those of the latest.
void apply_advance_profile(CommitProfile& profile, const glr::AdvanceProfile& advance);

// The record of an advance applied without the step engine (a shortcut
// action or a flat-stack edit) on `stacks`, taking `elapsed` ns.
glr::AdvanceProfile fast_action_advance_profile(const ParserGss& stacks, const glr::Action& action,
                                                std::uint64_t elapsed);
// `advance_parser_stacks` with the step engine's record.
std::pair<ParserGss, glr::AdvanceProfile> advance_parser_stacks_profiled(const Constraint& constraint,
                                                                         const ParserGss& stacks,
                                                                         std::uint32_t terminal);
// One entry of a per-advance commit; answers the time it took.
std::uint64_t record_per_advance_entry(std::vector<tooling::PerAdvanceEntry>& entries, std::uint32_t tokenizer_state,
                                       std::uint32_t terminal, const ParserGss& before, const ParserGss& after,
                                       std::uint64_t match_start, std::uint64_t match_end, std::uint64_t token_bound,
                                       std::span<const std::uint8_t> match, const glr::AdvanceProfile& advance);

// The commit paths' record keepers. The plain commit instantiates a path
// with `NoCommitProfile`, whose records are `if constexpr` branches that
// compile away; the profiled commit with `CommitProfileSink`, which fills a
// `CommitProfile` and, when asked, one entry per parser advance.
struct NoCommitProfile {
  static constexpr bool kOn = false;
};
struct CommitProfileSink {
  static constexpr bool kOn = true;
  CommitProfile& profile;
  std::vector<tooling::PerAdvanceEntry>* entries = nullptr;
};

// Runs `fn`, adding its time to the fields named (the profiled commit only).
template <typename Sink, typename Fn, typename... Fields>
decltype(auto) timed(Sink& sink, Fn&& fn, Fields... fields) {
  if constexpr (!Sink::kOn) {
    return fn();
  } else {
    struct Stop {
      CommitProfile& profile;
      std::uint64_t start;
      std::array<std::size_t, sizeof...(Fields)> fields;
      ~Stop() {
        const std::uint64_t elapsed = glr::monotonic_ns() - start;
        for (const std::size_t f : fields) profile[f] += elapsed;
      }
    } stop{sink.profile, glr::monotonic_ns(), {static_cast<std::size_t>(fields)...}};
    return fn();
  }
}

// The clock for `add_elapsed` (0 on the plain road).
template <typename Sink>
std::uint64_t sink_clock() {
  if constexpr (Sink::kOn) return glr::monotonic_ns();
  return 0;
}
// Adds the time since `start` to `field` (the profiled commit only).
template <typename Sink>
void add_elapsed(Sink& sink, std::size_t field, [[maybe_unused]] std::uint64_t start) {
  if constexpr (Sink::kOn) sink.profile[field] += glr::monotonic_ns() - start;
}

// Where a fast path's advance took its terminal: the lexer state it left,
// the match's offsets in the committed bytes.
struct AdvanceSite {
  std::uint32_t tokenizer_state = 0;
  std::size_t match_start = 0;
  std::size_t match_end = 0;
  std::span<const std::uint8_t> bytes;
};

// A parser advance of a fast path counted into the record: its time into
// the advance fields and the path's own `path_field`, its step record summed
// in, and an entry when entries are collected.
void note_fast_path_advance(CommitProfileSink& sink, std::size_t path_field, std::uint64_t elapsed,
                            const AdvanceSite& site, std::uint32_t terminal, const ParserGss& before,
                            const ParserGss& after, const glr::AdvanceProfile& advance);

// The single-top shortcut `action` (the cell of the stacks' one top for
// `terminal`) applied by a fast path; none when the shape is not one it
// handles.
template <typename Sink>
std::optional<ParserGss> shortcut_advance(const Constraint& constraint, const ParserGss& stacks, std::uint32_t top,
                                          std::uint32_t terminal, const glr::Action& action, Sink& sink,
                                          std::size_t path_field, const AdvanceSite& site) {
  if constexpr (!Sink::kOn) {
    return apply_single_top_action_fast(constraint, stacks, top, terminal, action);
  } else {
    const std::uint64_t start = glr::monotonic_ns();
    std::optional<ParserGss> next = apply_single_top_action_fast(constraint, stacks, top, terminal, action);
    const std::uint64_t elapsed = glr::monotonic_ns() - start;
    if (next.has_value()) {
      note_fast_path_advance(sink, path_field, elapsed, site, terminal, stacks, *next,
                             fast_action_advance_profile(stacks, action, elapsed));
    }
    return next;
  }
}

// The step engine's advance taken by a fast path (possibly empty).
template <typename Sink>
ParserGss engine_advance(const Constraint& constraint, const ParserGss& stacks, std::uint32_t terminal, Sink& sink,
                         std::size_t path_field, const AdvanceSite& site) {
  if constexpr (!Sink::kOn) {
    return advance_parser_stacks(constraint, stacks, terminal);
  } else {
    const std::uint64_t start = glr::monotonic_ns();
    auto [next, advance] = advance_parser_stacks_profiled(constraint, stacks, terminal);
    note_fast_path_advance(sink, path_field, glr::monotonic_ns() - start, site, terminal, stacks, next, advance);
    return next;
  }
}

// The fast paths of commit.h with a record keeper: one implementation each,
// the plain entry points being their `NoCommitProfile` instances. `start`
// is the entry's tokenizer state. The profiled direct-linear walk declines
// where the plain one would hand a partial walk back.
template <typename Sink>
PathOutcome commit_bytes_fast_path_with(const Constraint& constraint, ParserStateMap& map,
                                        std::span<const std::uint8_t> bytes, std::uint32_t start,
                                        const lexer::TokenizerExecResult& scan, Sink& sink);
template <typename Sink>
LinearFastPathResult commit_bytes_linear_fast_path_with(const Constraint& constraint, ParserGss stacks,
                                                        std::span<const std::uint8_t> bytes, std::uint32_t start,
                                                        lexer::TokenizerExecResult scan, Sink& sink);
template <typename Sink>
LinearFastPathResult commit_bytes_direct_linear_fast_path_with(const Constraint& constraint, ParserGss stacks,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::uint32_t start, Sink& sink);

// The byte commit with its record; `entries`, when given, receives one
// entry per parser advance. With `allow_fast_paths` a single entry may be
// committed by the fast path, the direct-linear or the linear walk, else
// the general scan runs. Empty bytes record only `total_ns` and
// `n_tokenizer_states`.
Expected<void, std::string> commit_bytes_profiled(const Constraint& constraint, ParserStateMap& map,
                                                  std::span<const std::uint8_t> bytes, CommitBuffers& buffers,
                                                  CommitProfile& profile,
                                                  std::vector<tooling::PerAdvanceEntry>* entries,
                                                  bool allow_fast_paths);
// `commit_token_impl` through `commit_bytes_profiled`, its special-token
// advances profiled too.
Expected<void, std::string> commit_token_profiled_impl(const Constraint& constraint, ParserStateMap& map,
                                                       CommitBuffers& buffers, std::uint32_t token_id,
                                                       CommitProfile& profile,
                                                       std::vector<tooling::PerAdvanceEntry>* entries,
                                                       bool allow_fast_paths);

}  // namespace quenlor::runtime::commit
