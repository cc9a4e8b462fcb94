// The environment switches and limits of the vocabulary partition, its per-
// partition builds and the terminal families; see switches.h.
#include "quenlor/terminal_dwa/partitions/switches.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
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
#include "quenlor/terminal_dwa/partition_build.h"
#include "quenlor/terminal_dwa/partition_local_tokenizers.h"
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

PartitionSettings PartitionSettings::read() {
  PartitionSettings s;
  s.compile_profile_enabled = compile_context::compile_profile_enabled();
  s.macro_parallelism_disabled = compile_context::macro_parallelism_disabled();
  s.small_global_equiv_fast_path_disabled = env::present("QUENLOR_DISABLE_SMALL_GLOBAL_EQUIV_FAST_PATH");
  if (const std::optional<std::string> text = env::value("QUENLOR_USE_GLOBAL_MAX_LENGTH", env::kUtf8)) {
    s.use_global_max_length = !(text->empty() || *text == "0" || *text == "false");
  }
  s.global_max_length_stable_signature_cell_limit =
      env::number("QUENLOR_GLOBAL_MAX_LENGTH_STABLE_SIGNATURE_CELL_LIMIT", 2000000, env::kRaw);
  if (const std::optional<std::string> value = env::value("QUENLOR_VOCAB_PARTITION_GENERIC_REFINE", env::kUnicode)) {
    s.vocab_partition_generic_refine = *value != "0" && *value != "false";
  }
  if (const std::optional<std::uint64_t> value =
          env::number("QUENLOR_PROVEN_DISJOINT_IMMEDIATE_MERGE_MAX_TOKENIZER_STATES", env::kBytes);
      value && *value <= 0xFFFFFFFFull) {
    s.proven_disjoint_immediate_merge_max_tokenizer_states = static_cast<std::uint32_t>(*value);
  }
  s.fast_projected_l1_id_map_max_tsids = terminal_dwa::fast_projected_l1_id_map_max_tsids();
  s.profile_l2p_timing = terminal_dwa::profile_l2p_timing();
  s.partition_scheme_text = env::value("QUENLOR_PARTITION_SCHEME", env::kExact);
  s.l2p_cost_fn_text = env::value("QUENLOR_L2P_COST_FN", env::kExact);
  s.l2p_cost_objective_text = env::value("QUENLOR_L2P_COST_OBJECTIVE", env::kExact);
  if (const std::optional<std::uint64_t> value = env::number("QUENLOR_L2P_COST_PARTITIONS", env::kExact);
      value && *value != 0) {
    s.l2p_cost_partitions = *value;
  }
  s.partition_local_synthesis = partition_local_switch("QUENLOR_PARTITION_LOCAL_SYNTHESIS");
  s.fast_partition_local_synthesis = partition_local_switch("QUENLOR_FAST_PARTITION_LOCAL_SYNTHESIS");
  s.prebuild_partition_local_synthesis = partition_local_switch("QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS");
  s.partition_local_synthesis_allow_half_horizon =
      partition_local_switch("QUENLOR_PARTITION_LOCAL_SYNTHESIS_ALLOW_HALF_HORIZON");
  s.partition_local_synthesis_min_horizon = env::number("QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_HORIZON", env::kUnicode);
  s.partition_local_synthesis_min_vocab = env::number("QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB", 2000, env::kUnicode);
  s.partition_local_synthesis_filter = env::value("QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER", env::kExact);
  s.prebuild_partition_local_synthesis_filter =
      env::value("QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS_FILTER", env::kExact);

  s.structural_branch_tokenizer = branch_switch("QUENLOR_STRUCTURAL_BRANCH_TOKENIZER");
  s.materialize_branch_active_tokenizer = branch_switch("QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER");
  s.inactive_component_branch_state_map = branch_switch("QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP");
  s.structural_branch_tokenizer_filter = branch_filter("QUENLOR_STRUCTURAL_BRANCH_TOKENIZER_FILTER");
  s.materialize_branch_active_tokenizer_filter = branch_filter("QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER_FILTER");
  s.inactive_component_branch_state_map_filter = branch_filter("QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP_FILTER");
  s.vocab_partition_exact_l2p = env::value("QUENLOR_VOCAB_PARTITION_EXACT_L2P", env::kUnicode);
  s.vocab_partition_exact_l2p_labels = env::value("QUENLOR_VOCAB_PARTITION_EXACT_L2P", env::kExact).value_or("");
  s.vocab_partition_exact_l2p_min_tokens = env::number("QUENLOR_VOCAB_PARTITION_EXACT_L2P_MIN_TOKENS", env::kUnicode);
  s.inactive_component_state_map_disabled = env::present("QUENLOR_DISABLE_INACTIVE_COMPONENT_STATE_MAP");
  s.lists_only_token_maps_disabled = env::present("QUENLOR_DISABLE_LISTS_ONLY_TOKEN_MAPS");
  s.inactive_components_profile = env::present("QUENLOR_PROFILE_INACTIVE_COMPONENTS");

  s.prebuilt_l1_token_trie = env::zero_false_off("QUENLOR_USE_PREBUILT_L1_TOKEN_TRIE", env::kUnicode, true);
  s.derive_l1_subset_order = env::zero_false_off("QUENLOR_DERIVE_L1_SUBSET_ORDER", env::kUnicode, true);
  if (const std::optional<std::string> value = env::value("QUENLOR_COMBINE_L1_SINGLE", env::kUnicode)) {
    s.combine_l1_single = !(*value == "0" || *value == "false");
  }
  s.force_all_l2p = env::value("QUENLOR_FORCE_ALL_L2P", env::kExact) == std::optional<std::string>("1");
  s.dump_l2p_masks = env::present("QUENLOR_DUMP_L2P_MASKS");
  s.dump_l2p_boundary_vocab = env::present("QUENLOR_DUMP_L2P_BOUNDARY_VOCAB");
  s.debug_scoped_boundary = env::present("QUENLOR_DEBUG_SCOPED_BOUNDARY");
  s.validate_boundary_direct_identity = env::present("QUENLOR_VALIDATE_BOUNDARY_DIRECT_IDENTITY");
  s.validate_boundary_certified_root_support = env::present("QUENLOR_VALIDATE_BOUNDARY_CERTIFIED_ROOT_SUPPORT");
  s.boundary_certified_root_support =
      env::falsy_off("QUENLOR_BOUNDARY_CERTIFIED_ROOT_SUPPORT", env::kBytesUnicode, true);
  s.boundary_borrowed_native_seed = env::falsy_off("QUENLOR_BOUNDARY_BORROWED_NATIVE_SEED", env::kBytesUnicode, true);
  s.boundary_pack_initial_tsids = env::falsy_off("QUENLOR_BOUNDARY_PACK_INITIAL_TSIDS", env::kBytesUnicode, true);
  s.boundary_direct_identity_entry =
      env::falsy_off("QUENLOR_BOUNDARY_DIRECT_IDENTITY_ENTRY", env::kBytesUnicode, true) &&
      env::falsy_off("QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE", env::kBytesUnicode, true) &&
      env::falsy_off("QUENLOR_BOUNDARY_NATIVE_TERMINAL_ALGEBRA", env::kBytesUnicode, true);
  s.skip_l2p_minimize = env::present("QUENLOR_SKIP_L2P_MINIMIZE");
  s.profile_compile_top = env::present("QUENLOR_PROFILE_COMPILE_TOP");

  if (const std::optional<std::string> value = env::value("QUENLOR_DEFINITION_SKELETON_REPORT", env::kUnicode)) {
    s.definition_skeleton_report = !(value->empty() || *value == "0" || *value == "false");
  }
  s.definition_skeleton_report_filter = env::value("QUENLOR_DEFINITION_SKELETON_REPORT_FILTER", env::kExact);
  if (const std::optional<std::string> value = env::value("QUENLOR_DEFINITION_PHYSICAL_REPORT", env::kUnicode)) {
    s.definition_physical_report = value->empty() || *value == "1" || *value == "true";
  }
  s.definition_physical_report_filter = env::value("QUENLOR_DEFINITION_PHYSICAL_REPORT_FILTER", env::kExact);

  s.l2p_auto_min_grammar_terminals = env::number("QUENLOR_L2P_AUTO_MIN_GRAMMAR_TERMINALS", 12, env::kExact);
  s.l2p_auto_second_largest_limit = env::nonzero_number("QUENLOR_L2P_AUTO_SECOND_LARGEST_LIMIT", 12000, env::kExact);
  s.l2p_auto_max_estimated_l2p_terminals =
      env::nonzero_number("QUENLOR_L2P_AUTO_MAX_ESTIMATED_L2P_TERMINALS", 7, env::kExact);
  s.l2p_auto_min_estimated_l2p_terminals = env::number("QUENLOR_L2P_AUTO_MIN_ESTIMATED_L2P_TERMINALS", 6, env::kExact);
  s.debug_scoped_force_full_vocab = env::present("QUENLOR_DEBUG_SCOPED_FORCE_FULL_VOCAB");
  s.speculative_p2_l2p = env::present("QUENLOR_SPECULATIVE_P2_L2P");
  s.speculative_p2_strict_reference = env::present("QUENLOR_SPECULATIVE_P2_STRICT_REFERENCE");
  s.profile_regular_partition_build = env::present("QUENLOR_PROFILE_REGULAR_PARTITION_BUILD");

  // The narrow default-on rule of the partition-local switches.
  s.branch_active_state_map = partition_local_switch("QUENLOR_BRANCH_ACTIVE_STATE_MAP");
  s.branch_active_state_map_filter = branch_filter("QUENLOR_BRANCH_ACTIVE_STATE_MAP_FILTER");
  s.branch_active_state_map_mode_text = env::value("QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE", env::kExact);

  s.boundary_prefix_seeds_disabled = env::present("QUENLOR_DISABLE_BOUNDARY_PREFIX_SEEDS") ||
                                     env::present("QUENLOR_DISABLE_BOUNDARY_PARTITION_PREFIX_SEEDS");
  return s;
}

BranchActiveStateMapMode PartitionSettings::branch_active_state_map_mode() const {
  const std::optional<std::string>& v = branch_active_state_map_mode_text;
  if (!v || *v == "stable") return BranchActiveStateMapMode::Stable;
  if (*v == "structural") return BranchActiveStateMapMode::Structural;
  if (*v == "kbounded") return BranchActiveStateMapMode::KBounded;
  fail_internal_invariant("invalid QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE=" + debug_quote(*v) +
                          "; expected structural, stable, or kbounded");
}

namespace {

// The value the word names, unset giving the first; any other word raises
// "Invalid NAME=word; expected one of: ..." listing the words in order.
template <typename Value>
Value judged_word(const char* name, const std::optional<std::string>& text,
                  std::initializer_list<std::pair<std::string_view, Value>> words) {
  if (!text) return words.begin()->second;
  std::string expected;
  for (const auto& [word, value] : words) {
    if (*text == word) return value;
    expected += (expected.empty() ? "" : ", ") + std::string(word);
  }
  fail_internal_invariant("Invalid " + std::string(name) + "=" + *text + "; expected one of: " + expected);
}

}  // namespace

PartitionScheme PartitionSettings::partition_scheme() const {
  return judged_word<PartitionScheme>("QUENLOR_PARTITION_SCHEME", partition_scheme_text,
                                      {{"char_type", PartitionScheme::CharType},
                                       {"l2p_cost", PartitionScheme::L2pCost},
                                       {"auto_l2p_cost", PartitionScheme::AutoL2pCost}});
}

L2pCostFn PartitionSettings::l2p_cost_fn() const {
  return judged_word<L2pCostFn>("QUENLOR_L2P_COST_FN", l2p_cost_fn_text,
                                {{"size", L2pCostFn::Size},
                                 {"size_log", L2pCostFn::SizeLog},
                                 {"log_log", L2pCostFn::LogLog},
                                 {"union_size", L2pCostFn::UnionSize}});
}

L2pCostObjective PartitionSettings::l2p_cost_objective() const {
  return judged_word<L2pCostObjective>("QUENLOR_L2P_COST_OBJECTIVE", l2p_cost_objective_text,
                                       {{"max", L2pCostObjective::Max}, {"sum", L2pCostObjective::Sum}});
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

// QUENLOR_SPLIT_L2P_VOCAB (valid UTF-8, Unicode-trimmed, any case): on when
// unset or "", "1" or "true"; off otherwise. Read where a partition build
// starts, with the room's value and the L1 room's.
PartitionBuildSettings PartitionBuildSettings::from_env() {
  return from_env(lexer::Settings::read(), dwa_merge::Settings::read());
}

PartitionBuildSettings PartitionBuildSettings::from_env(const lexer::Settings& lexer,
                                                        const dwa_merge::Settings& merge) {
  const std::optional<std::string> split = env::value("QUENLOR_SPLIT_L2P_VOCAB", env::kUnicode);
  return {!split || split->empty() || *split == "1" || *split == "true", L2pRouteSettings::from_env(),
          PartitionSettings::read(), L1Settings::read(), L2pSettings::read(lexer), merge};
}

// Read by src/compiler, which decides whether a tokenizer lane prebuilds.
bool prebuild_partition_local_synthesis_enabled() { return PartitionSettings::read().prebuild_partition_local_synthesis; }

}  // namespace quenlor::terminal_dwa
