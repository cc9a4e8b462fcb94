// The artifact component's environment switches; see switches.h.
#include "switches.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "quenlor/artifact/compaction.h"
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

}  // namespace

std::optional<std::size_t> compaction_thread_count() {
  const std::uint64_t n = env::number("QUENLOR_COMPACTION_THREADS", 0, env::kBytes);
  if (n == 1) return std::nullopt;
  if (n > 1) return static_cast<std::size_t>(n);
  const std::size_t p = std::thread::hardware_concurrency();
  if (p < 2) return std::nullopt;
  return std::min<std::size_t>(p, 16);
}

bool compaction_profile_enabled() { return env_flag("QUENLOR_PROFILE_COMPILE"); }

bool local_profile_two_opt_enabled() { return env_flag("QUENLOR_LOCAL_PROFILE_2OPT"); }

std::uint64_t local_profile_two_opt_window() {
  const std::uint64_t w = env::number("QUENLOR_LOCAL_PROFILE_2OPT_WINDOW", 32, env::kUnicode);
  return w < 2 ? 32 : w;
}

std::uint64_t local_profile_two_opt_passes() {
  const std::uint64_t passes = env::number("QUENLOR_LOCAL_PROFILE_2OPT_PASSES", 2, env::kUnicode);
  return passes == 0 ? 2 : passes;
}

bool force_exact_profile_layout() { return env_flag("QUENLOR_FORCE_EXACT_PROFILE_LAYOUT"); }

bool exact_token_merge_sweep_enabled() { return env_flag("QUENLOR_EXACT_TOKEN_MERGE_SWEEP", true); }

bool globally_exact_compaction_enabled() { return env_flag("QUENLOR_GLOBALLY_EXACT_COMPACTION"); }

bool almost_optimal_compaction_enabled() { return env_flag("QUENLOR_ALMOST_OPTIMAL_COMPACTION"); }

namespace {
std::uint64_t number_or(const char* name, std::uint64_t fallback) {
  const std::uint64_t n = env::number(name, fallback, env::kUnicode);
  return n == 0 ? fallback : n;
}
}  // namespace

std::uint64_t globally_exact_max_component_groups() {
  static const std::uint64_t value = number_or("QUENLOR_GLOBALLY_EXACT_MAX_COMPONENT_GROUPS", 20);
  return value;
}

std::uint64_t almost_optimal_compaction_passes() {
  static const std::uint64_t value = number_or("QUENLOR_ALMOST_OPTIMAL_COMPACTION_PASSES", 16);
  return value;
}

std::uint64_t almost_optimal_compaction_seed() {
  static const std::uint64_t value =
      env::number("QUENLOR_ALMOST_OPTIMAL_COMPACTION_SEED", 0x9e3779b97f4a7c15ull, env::kUnicode);
  return value;
}

std::uint64_t globally_exact_max_groups() { return number_or("QUENLOR_GLOBALLY_EXACT_MAX_GROUPS", 8192); }

std::uint64_t globally_exact_max_bnb_nodes() {
  return number_or("QUENLOR_GLOBALLY_EXACT_MAX_BNB_NODES", 50'000'000);
}

bool direct_sparse_common_pair_map_enabled() {
  return default_on("QUENLOR_SPARSE_UNMAPPED_COMMON_PAIR_MAP") && default_on("QUENLOR_DIRECT_SPARSE_COMMON_PAIR_MAP");
}

bool direct_sparse_common_pair_map_validated() {
  return env::present("QUENLOR_VALIDATE_DIRECT_SPARSE_COMMON_PAIR_MAP");
}

bool parallel_common_id_dimensions_enabled() { return default_on("QUENLOR_PARALLEL_COMMON_ID_DIMENSIONS"); }

bool parallel_forced_common_remap_enabled() { return default_on("QUENLOR_PARALLEL_FORCED_COMMON_REMAP"); }

bool global_token_remap_cache_validated() { return env::present("QUENLOR_VALIDATE_GLOBAL_TOKEN_REMAP_CACHE"); }

bool reconcile_profile_enabled() {
  return env::present("QUENLOR_PROFILE_COMPILE_SUMMARY") || env::present("QUENLOR_PROFILE_COMPOSE");
}

}  // namespace quenlor::artifact
