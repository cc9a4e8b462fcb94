// The global max-length state map (see global_max_length.h): decides whether
// the state-equivalence pipeline's max-length pass is worth running over the
// whole vocabulary and runs it in global mode.
#include "quenlor/terminal_dwa/global_max_length.h"

#include <algorithm>
#include <chrono>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/state_equivalence/pipeline.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa {

namespace {

// The resolved global list; the global map never runs restricted
// observation.
std::vector<StateEquivalencePassKind> global_passes(std::vector<StateEquivalencePassKind> defaults) {
  std::vector<StateEquivalencePassKind> passes =
      resolve_global_pipeline_config(std::move(defaults));
  std::erase(passes, StateEquivalencePassKind::RestrictedObservation);
  return passes;
}

}  // namespace

ManyToOneIdMap build_global_max_length_state_map_with_initial(const lexer::Tokenizer& tokenizer,
                                                              const vocab::Vocab& vocab,
                                                              const std::optional<ManyToOneIdMap>& initial) {
  return build_global_max_length_state_map_with_initial(tokenizer, vocab, initial, PartitionSettings::read());
}

ManyToOneIdMap build_global_max_length_state_map_with_initial(const lexer::Tokenizer& tokenizer,
                                                              const vocab::Vocab& vocab,
                                                              const std::optional<ManyToOneIdMap>& initial,
                                                              const PartitionSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t n = tokenizer.num_states();
  if (n <= kSmallGlobalEquivMaxStates && settings.use_global_max_length != true &&
      !settings.small_global_equiv_fast_path_disabled &&
      global_passes({}).empty()) {
    ManyToOneIdMap map = initial ? *initial : identity_state_map(n);
    if (settings.compile_profile_enabled) {
      diag::line("[quenlor/profile][global_max_length] mode=identity skipped=true states=%u reps=%zu "
                 "tokens_included=0 max_token_len=0 stable_signature_cells=0 stable_signature_cell_limit=%llu "
                 "fast_small=true ms=%.3f",
                 n, map.num_classes(), static_cast<unsigned long long>(settings.global_max_length_stable_signature_cell_limit),
                 ms_since(start));
    }
    return map;
  }
  const std::shared_ptr<const MaxLengthStatistic> statistic = max_length::cached_statistic(vocab);
  const auto used_bytes =
      static_cast<std::uint64_t>(std::count(statistic->byte_present.begin(), statistic->byte_present.end(), true));
  const std::uint64_t cells = std::uint64_t{n} * (1 + used_bytes);
  const std::uint64_t limit = settings.global_max_length_stable_signature_cell_limit;
  std::vector<StateEquivalencePassKind> defaults;
  if (settings.use_global_max_length == true || (!settings.use_global_max_length && n > kSmallGlobalEquivMaxStates && cells <= limit)) {
    defaults.push_back(StateEquivalencePassKind::MaxLength);
  }
  const std::vector<StateEquivalencePassKind> passes = global_passes(std::move(defaults));
  const auto pipeline_start = std::chrono::steady_clock::now();
  StateEquivalencePipelineResult result =
      run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
          tokenizer, vocab, initial ? &*initial : nullptr, std::nullopt, false, passes, nullptr, nullptr, nullptr,
          false);
  const double pipeline_ms = ms_since(pipeline_start);
  if (settings.compile_profile_enabled) {
    if (result.max_length_skipped) {
      diag::line("[quenlor/profile][global_max_length] mode=identity skipped=true states=%u reps=%zu "
                 "tokens_included=0 max_token_len=0 stable_signature_cells=%llu stable_signature_cell_limit=%llu "
                 "ms=%.3f",
                 n, result.state_map.num_classes(), static_cast<unsigned long long>(cells),
                 static_cast<unsigned long long>(limit), ms_since(start));
    } else {
      diag::line("[quenlor/profile][global_max_length] mode=stable skipped=false states=%u reps=%zu "
                 "tokens_included=%zu max_token_len=%zu stable_signature_cells=%llu stable_signature_cell_limit=%llu "
                 "ms=%.3f",
                 n, result.state_map.num_classes(), vocab.size(), statistic->max_token_len,
                 static_cast<unsigned long long>(cells), static_cast<unsigned long long>(limit), pipeline_ms);
    }
  }
  return std::move(result.state_map);
}

}  // namespace quenlor::terminal_dwa
