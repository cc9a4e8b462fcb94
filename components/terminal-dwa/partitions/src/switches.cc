// The environment switches and limits of the vocabulary partition, its per-
// partition builds and the terminal families; see switches.h.
#include "switches.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/branch_tokenizers.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/family_merge.h"
#include "quenlor/terminal_dwa/global_max_length.h"
#include "quenlor/terminal_dwa/l2p_interchange.h"
#include "quenlor/terminal_dwa/l2p_routing.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/single_terminal.h"
#include "quenlor/terminal_dwa/state_equivalence/kbounded.h"
#include "quenlor/terminal_dwa/terminal_paths.h"
#include "quenlor/terminal_dwa/native_boundary/policy.h"

namespace quenlor::terminal_dwa {
namespace {

// Set, "", "0" or "false" is off and anything else on; unset is nothing.
std::optional<bool> branch_switch(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUnicode);
  if (!value) return std::nullopt;
  return !(value->empty() || *value == "0" || *value == "false");
}

std::optional<std::string> branch_filter(const char* name) {
  return env::value(name, env::Form{true, env::Trim::None, false});
}

bool partition_local_switch(const char* name) {
  return !env::one_of(name, env::kUnicode, {"", "0", "false"});
}

}  // namespace

bool partition_local_synthesis_enabled() { return partition_local_switch("QUENLOR_PARTITION_LOCAL_SYNTHESIS"); }

bool fast_partition_local_synthesis_enabled() {
  return partition_local_switch("QUENLOR_FAST_PARTITION_LOCAL_SYNTHESIS");
}

bool prebuild_partition_local_synthesis_enabled() {
  return partition_local_switch("QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS");
}

bool partition_local_synthesis_allow_half_horizon() {
  return partition_local_switch("QUENLOR_PARTITION_LOCAL_SYNTHESIS_ALLOW_HALF_HORIZON");
}

std::uint64_t partition_local_synthesis_min_horizon(std::uint64_t fallback) {
  return env::number("QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_HORIZON", fallback, env::kUnicode);
}

std::uint64_t partition_local_synthesis_min_vocab() {
  return env::number("QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB", 2000, env::kUnicode);
}

std::optional<std::string> partition_local_synthesis_filter() {
  return env::value("QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER", env::kExact);
}

std::optional<std::string> prebuild_partition_local_synthesis_filter() {
  return env::value("QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS_FILTER", env::kExact);
}

bool label_list_selects(std::string_view list, std::string_view label) {
  std::size_t begin = 0;
  while (begin <= list.size()) {
    const std::size_t comma = std::min(list.find(',', begin), list.size());
    const std::string_view item = env::trim(list.substr(begin, comma - begin), env::Trim::Unicode);
    if (!item.empty() && item == label) return true;
    begin = comma + 1;
  }
  return false;
}

std::optional<bool> global_max_length_env_override() {
  static const std::optional<bool> cached = []() -> std::optional<bool> {
    const std::optional<std::string> text = env::value("QUENLOR_USE_GLOBAL_MAX_LENGTH", env::kUtf8);
    if (!text) return std::nullopt;
    return !(text->empty() || *text == "0" || *text == "false");
  }();
  return cached;
}

bool small_global_equiv_fast_path_disabled() { return env::present("QUENLOR_DISABLE_SMALL_GLOBAL_EQUIV_FAST_PATH"); }

std::optional<bool> structural_branch_tokenizer_switch() {
  return branch_switch("QUENLOR_STRUCTURAL_BRANCH_TOKENIZER");
}

std::optional<bool> materialize_branch_active_tokenizer_switch() {
  return branch_switch("QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER");
}

std::optional<bool> inactive_component_branch_state_map_switch() {
  return branch_switch("QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP");
}

std::optional<std::string> structural_branch_tokenizer_filter() {
  return branch_filter("QUENLOR_STRUCTURAL_BRANCH_TOKENIZER_FILTER");
}

std::optional<std::string> materialize_branch_active_tokenizer_filter() {
  return branch_filter("QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER_FILTER");
}

std::optional<std::string> inactive_component_branch_state_map_filter() {
  return branch_filter("QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP_FILTER");
}

std::optional<std::string> vocab_partition_exact_l2p() {
  return env::value("QUENLOR_VOCAB_PARTITION_EXACT_L2P", env::kUnicode);
}

std::string vocab_partition_exact_l2p_labels() {
  return env::value("QUENLOR_VOCAB_PARTITION_EXACT_L2P", env::kExact).value_or("");
}

std::uint64_t vocab_partition_exact_l2p_min_tokens(std::uint64_t fallback) {
  return env::number("QUENLOR_VOCAB_PARTITION_EXACT_L2P_MIN_TOKENS", fallback, env::kUnicode);
}

bool inactive_component_state_map_disabled() { return env::present("QUENLOR_DISABLE_INACTIVE_COMPONENT_STATE_MAP"); }

bool inactive_components_profile_enabled() { return env::present("QUENLOR_PROFILE_INACTIVE_COMPONENTS"); }

bool split_l2p_vocab_enabled() {
  static const bool enabled = [] {
    const std::optional<std::string> value = env::value("QUENLOR_SPLIT_L2P_VOCAB", env::kUnicode);
    return !value || value->empty() || *value == "1" || *value == "true";
  }();
  return enabled;
}

bool prebuilt_l1_token_trie_enabled() {
  return env::zero_false_off("QUENLOR_USE_PREBUILT_L1_TOKEN_TRIE", env::kUnicode, true);
}

bool derive_l1_subset_order_enabled() {
  return env::zero_false_off("QUENLOR_DERIVE_L1_SUBSET_ORDER", env::kUnicode, true);
}

std::optional<bool> combine_l1_single() {
  const std::optional<std::string> value = env::value("QUENLOR_COMBINE_L1_SINGLE", env::kUnicode);
  if (!value) return std::nullopt;
  return !(*value == "0" || *value == "false");
}

bool all_l2p_forced() { return env::value("QUENLOR_FORCE_ALL_L2P", env::kExact) == std::optional<std::string>("1"); }

bool dump_l2p_masks() { return env::present("QUENLOR_DUMP_L2P_MASKS"); }

bool dump_l2p_boundary_vocab() { return env::present("QUENLOR_DUMP_L2P_BOUNDARY_VOCAB"); }

bool debug_scoped_boundary() { return env::present("QUENLOR_DEBUG_SCOPED_BOUNDARY"); }

bool validate_boundary_direct_identity() { return env::present("QUENLOR_VALIDATE_BOUNDARY_DIRECT_IDENTITY"); }

bool validate_boundary_certified_root_support() {
  return env::present("QUENLOR_VALIDATE_BOUNDARY_CERTIFIED_ROOT_SUPPORT");
}

bool skip_l2p_minimize() { return env::present("QUENLOR_SKIP_L2P_MINIMIZE"); }

bool profile_compile_top() { return env::present("QUENLOR_PROFILE_COMPILE_TOP"); }

bool definition_skeleton_report_enabled() {
  const std::optional<std::string> value = env::value("QUENLOR_DEFINITION_SKELETON_REPORT", env::kUnicode);
  return value && !(value->empty() || *value == "0" || *value == "false");
}

std::optional<std::string> definition_skeleton_report_filter() {
  return env::value("QUENLOR_DEFINITION_SKELETON_REPORT_FILTER", env::kExact);
}

bool definition_physical_report_enabled() {
  const std::optional<std::string> value = env::value("QUENLOR_DEFINITION_PHYSICAL_REPORT", env::kUnicode);
  return value && (value->empty() || *value == "1" || *value == "true");
}

std::optional<std::string> definition_physical_report_filter() {
  return env::value("QUENLOR_DEFINITION_PHYSICAL_REPORT_FILTER", env::kExact);
}

std::uint64_t l2p_auto_min_grammar_terminals() {
  return env::number("QUENLOR_L2P_AUTO_MIN_GRAMMAR_TERMINALS", 12, env::kExact);
}

std::uint64_t l2p_auto_second_largest_limit() {
  return env::nonzero_number("QUENLOR_L2P_AUTO_SECOND_LARGEST_LIMIT", 12000, env::kExact);
}

std::uint64_t l2p_auto_max_estimated_l2p_terminals() {
  return env::nonzero_number("QUENLOR_L2P_AUTO_MAX_ESTIMATED_L2P_TERMINALS", 7, env::kExact);
}

std::uint64_t l2p_auto_min_estimated_l2p_terminals() {
  return env::number("QUENLOR_L2P_AUTO_MIN_ESTIMATED_L2P_TERMINALS", 6, env::kExact);
}

bool debug_scoped_force_full_vocab() { return env::present("QUENLOR_DEBUG_SCOPED_FORCE_FULL_VOCAB"); }

bool speculative_p2_l2p() { return env::present("QUENLOR_SPECULATIVE_P2_L2P"); }

bool speculative_p2_strict_reference() { return env::present("QUENLOR_SPECULATIVE_P2_STRICT_REFERENCE"); }

bool profile_regular_partition_build() { return env::present("QUENLOR_PROFILE_REGULAR_PARTITION_BUILD"); }

// ---- Branch-active state map and the projected fast path's limit.

// The narrow default-on rule of the partition-local switches.
bool branch_active_state_map_enabled() { return partition_local_switch("QUENLOR_BRANCH_ACTIVE_STATE_MAP"); }

std::optional<std::string> branch_active_state_map_filter() {
  return branch_filter("QUENLOR_BRANCH_ACTIVE_STATE_MAP_FILTER");
}

BranchActiveStateMapMode branch_active_state_map_mode() {
  const std::optional<std::string> v = env::value("QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE", env::kExact);
  if (!v || *v == "stable") return BranchActiveStateMapMode::Stable;
  if (*v == "structural") return BranchActiveStateMapMode::Structural;
  if (*v == "kbounded") return BranchActiveStateMapMode::KBounded;
  fail_internal_invariant("invalid QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE=" + debug_quote(*v) +
                          "; expected structural, stable, or kbounded");
}

// ---- Scoped partition builds.

bool boundary_prefix_seeds_disabled() {
  return env::present("QUENLOR_DISABLE_BOUNDARY_PREFIX_SEEDS") ||
         env::present("QUENLOR_DISABLE_BOUNDARY_PARTITION_PREFIX_SEEDS");
}

}  // namespace quenlor::terminal_dwa
