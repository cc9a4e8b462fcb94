// The terminal-DWA core's settings table: the value its entries read and
// the readers other rooms call; see quenlor/terminal_dwa/settings.h.
#include "quenlor/terminal_dwa/settings.h"

#include <algorithm>
#include <string>
#include <vector>
#include "quenlor/compile_context/pools.h"
#include "quenlor/invariant/env.h"
#include "quenlor/terminal_dwa/char_type.h"

namespace quenlor::terminal_dwa {

// ---- The core's value.

CoreSettings CoreSettings::read() {
  CoreSettings s;
  s.flat_transition_table_max_states = env::number("QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES", std::uint64_t{1} << 20);
  s.analysis_view_max_states = env::number("QUENLOR_ANALYSIS_VIEW_MAX_STATES", std::uint64_t{1} << 20);
  s.trie_frontier_expansion_disabled = env::present("QUENLOR_DISABLE_TRIE_FRONTIER_EXPANSION");
  s.shared_powerset_seeds_disabled = env::present("QUENLOR_DISABLE_SHARED_POWERSET_SEEDS");
  s.profile_compile = env::present("QUENLOR_PROFILE_COMPILE");
  s.profile_l2p_timing = terminal_dwa::profile_l2p_timing();
  s.tokenizer_timing_profile = s.profile_compile || env::present("QUENLOR_PROFILE_TOKENIZER_TIMING");
  s.classify_ti_output_index_disabled = env::present("QUENLOR_DISABLE_CLASSIFY_TI_OUTPUT_INDEX");
  s.synthetic_vocab_only_candidates = env::present("QUENLOR_SYNTHETIC_VOCAB_ONLY_CANDIDATES");
  s.profile_synthetic_plan = env::present("QUENLOR_PROFILE_SYNTHETIC_PLAN");
  s.vocab_partition_regexes = env::value(kVocabPartitionRegexesVar, env::kExact);
  const std::optional<std::uint64_t> p0 = env::number("QUENLOR_P0_DEDICATED_MAX_TOKENIZER_STATES", env::kUnicode);
  if (p0 && *p0 <= UINT32_MAX) s.p0_dedicated_max_tokenizer_states = static_cast<std::uint32_t>(*p0);
  s.compile_profile_enabled = compile_context::compile_profile_enabled();
  s.macro_parallelism_disabled = compile_context::macro_parallelism_disabled();
  return s;
}

// ---- Vocabulary partition.

bool structural_boundary_lexical_partition_enabled() {
  static const bool on = [] {
    const std::optional<std::string> v = env::value("QUENLOR_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION", env::kUnicode);
    return !v || v->empty() || *v == "1" || *v == "true";
  }();
  return on;
}

namespace {

std::optional<std::uint64_t> long_token_overflow_threshold(const char* name, std::optional<std::uint64_t> fallback) {
  const std::optional<std::string> text = env::value(name, env::kExact);
  if (!text) return fallback;
  const std::optional<std::uint64_t> value = env::parse_number(*text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

}  // namespace

CharTypePartitionConfig long_token_overflow_thresholds(const CharTypePartitionConfig& defaults) {
  return {long_token_overflow_threshold("QUENLOR_P0_LONG_TOKEN_OVERFLOW_THRESHOLD", defaults.p0),
          long_token_overflow_threshold("QUENLOR_P1_LONG_TOKEN_OVERFLOW_THRESHOLD", defaults.p1),
          long_token_overflow_threshold("QUENLOR_P2_LONG_TOKEN_OVERFLOW_THRESHOLD", defaults.p2),
          long_token_overflow_threshold("QUENLOR_P4_LONG_TOKEN_OVERFLOW_THRESHOLD", defaults.p4)};
}

bool automatic_p2_overflow_threshold(std::uint32_t states) {
  auto bound = [](const char* name, std::uint64_t fallback) {
    const std::optional<std::uint64_t> value = env::number(name, env::kUnicode);
    return value && *value <= 0xFFFFFFFFu ? *value : fallback;
  };
  const std::uint64_t min = bound("QUENLOR_P2_OVERFLOW_MIN_TOKENIZER_STATES", 5000);
  const std::uint64_t max = bound("QUENLOR_P2_OVERFLOW_MAX_TOKENIZER_STATES", 8192);
  return min <= states && states <= max;
}

bool profile_l2p_timing() { return env::present("QUENLOR_PROFILE_L2P_TIMING"); }

// ---- Terminal paths and L2P routing.

std::vector<std::string> parse_partition_label_list(std::string_view text) {
  std::vector<std::string> labels;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = env::trim(text.substr(0, comma), env::Trim::Ascii);
    if (!item.empty()) labels.emplace_back(item);
    if (comma == std::string_view::npos) return labels;
    text.remove_prefix(comma + 1);
  }
}

std::vector<std::string> skip_max_length_for_partition() {
  return parse_partition_label_list(env::get("QUENLOR_SKIP_MAX_LENGTH_PARTITIONS").value_or(""));
}

std::vector<std::string> skip_l1_max_length_for_partition() {
  return parse_partition_label_list(env::get("QUENLOR_SKIP_L1_MAX_LENGTH_PARTITIONS").value_or(""));
}

bool skip_max_length_for_partition(std::string_view label) {
  const std::optional<std::string> v = env::value("QUENLOR_SKIP_MAX_LENGTH_PARTITIONS", env::kExact);
  if (!v) return false;
  std::string_view rest = *v;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (env::trim(rest.substr(0, comma), env::Trim::Unicode) == label && !label.empty()) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::uint64_t fast_projected_l1_id_map_max_tsids() {
  return env::number("QUENLOR_L1_FAST_PROJECTED_ID_MAP_MAX_TSIDS", 16'384);
}

}  // namespace quenlor::terminal_dwa
