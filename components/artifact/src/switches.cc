// The artifact component's environment switches; see quenlor/artifact/settings.h.
#include "quenlor/artifact/settings.h"

#include <algorithm>
#include <optional>
#include <string>

#include "quenlor/artifact/compaction.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/env.h"

namespace quenlor::artifact {
namespace {

bool default_on(const char* name) { return !env::one_of(name, env::kBytes, {"0", "false"}); }

// The compaction rule: `unset` when unset or not UTF-8; otherwise off for
// "", "0", "false" after trimming (any case), on for anything else ("no"
// and "off" included).
bool env_flag(const char* name, bool unset = false) {
  const auto v = env::value(name, env::kUnicode);
  if (!v) return unset;
  return !(v->empty() || *v == "0" || *v == "false");
}

std::uint64_t number_or(const char* name, std::uint64_t fallback) {
  const std::uint64_t n = env::number(name, fallback, env::kUnicode);
  return n == 0 ? fallback : n;
}

}  // namespace

std::optional<std::size_t> compaction_thread_count() {
  const std::uint64_t n = env::number("QUENLOR_COMPACTION_THREADS", 0, env::kBytes);
  if (n == 1) return std::nullopt;
  if (n > 1) return static_cast<std::size_t>(n);
  // The CPUs the process may use, not the machine's: a pinned or
  // quota-bound process would otherwise ask for threads it cannot run.
  const auto p = static_cast<std::size_t>(fork_safe::default_concurrency());
  if (p < 2) return std::nullopt;
  return std::min<std::size_t>(p, 16);
}

Settings Settings::read() {
  Settings s;
  s.compaction_profile = env_flag("QUENLOR_PROFILE_COMPILE");
  s.local_profile_two_opt = env_flag("QUENLOR_LOCAL_PROFILE_2OPT");
  const std::uint64_t window = env::number("QUENLOR_LOCAL_PROFILE_2OPT_WINDOW", 32, env::kUnicode);
  s.local_profile_two_opt_window = window < 2 ? 32 : window;
  s.local_profile_two_opt_passes = number_or("QUENLOR_LOCAL_PROFILE_2OPT_PASSES", 2);
  s.force_exact_profile_layout = env_flag("QUENLOR_FORCE_EXACT_PROFILE_LAYOUT");
  s.exact_token_merge_sweep = env_flag("QUENLOR_EXACT_TOKEN_MERGE_SWEEP", true);

  s.globally_exact_compaction = env_flag("QUENLOR_GLOBALLY_EXACT_COMPACTION");
  s.almost_optimal_compaction = env_flag("QUENLOR_ALMOST_OPTIMAL_COMPACTION");
  s.globally_exact_max_component_groups = number_or("QUENLOR_GLOBALLY_EXACT_MAX_COMPONENT_GROUPS", 20);
  s.almost_optimal_compaction_passes = number_or("QUENLOR_ALMOST_OPTIMAL_COMPACTION_PASSES", 16);
  s.almost_optimal_compaction_seed =
      env::number("QUENLOR_ALMOST_OPTIMAL_COMPACTION_SEED", 0x9e3779b97f4a7c15ull, env::kUnicode);
  s.globally_exact_max_groups = number_or("QUENLOR_GLOBALLY_EXACT_MAX_GROUPS", 8192);
  s.globally_exact_max_bnb_nodes = number_or("QUENLOR_GLOBALLY_EXACT_MAX_BNB_NODES", 50'000'000);

  s.direct_sparse_common_pair_map =
      default_on("QUENLOR_SPARSE_UNMAPPED_COMMON_PAIR_MAP") && default_on("QUENLOR_DIRECT_SPARSE_COMMON_PAIR_MAP");
  s.validate_direct_sparse_common_pair_map = env::present("QUENLOR_VALIDATE_DIRECT_SPARSE_COMMON_PAIR_MAP");
  s.parallel_common_id_dimensions = default_on("QUENLOR_PARALLEL_COMMON_ID_DIMENSIONS");
  s.parallel_forced_common_remap = default_on("QUENLOR_PARALLEL_FORCED_COMMON_REMAP");
  s.validate_global_token_remap_cache = env::present("QUENLOR_VALIDATE_GLOBAL_TOKEN_REMAP_CACHE");
  s.reconcile_profile = env::present("QUENLOR_PROFILE_COMPILE_SUMMARY") || env::present("QUENLOR_PROFILE_COMPOSE");
  return s;
}

}  // namespace quenlor::artifact
