#include "quenlor/terminal_dwa/partition_settings.h"

#include <optional>
#include <string>

#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/char_type.h"

namespace quenlor::terminal_dwa {

std::optional<std::uint64_t> long_token_overflow_threshold(const char* name, std::optional<std::uint64_t> fallback) {
  const std::optional<std::string> text = env::value(name, env::kExact);
  if (!text) return fallback;
  const std::optional<std::uint64_t> value = env::parse_number(*text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

CharTypePartitionConfig char_type_partition_config(bool enable_default_overflows, bool automatic_p2_overflow) {
  if (vocab_partition_set().custom) return {};
  auto defaulted = [&](std::uint64_t value) {
    return enable_default_overflows ? std::optional<std::uint64_t>(value) : std::nullopt;
  };
  CharTypePartitionConfig config;
  config.p0 = long_token_overflow_threshold("QUENLOR_P0_LONG_TOKEN_OVERFLOW_THRESHOLD", defaulted(16));
  config.p1 = long_token_overflow_threshold("QUENLOR_P1_LONG_TOKEN_OVERFLOW_THRESHOLD", defaulted(20));
  config.p2 = long_token_overflow_threshold("QUENLOR_P2_LONG_TOKEN_OVERFLOW_THRESHOLD",
                                            automatic_p2_overflow ? std::optional<std::uint64_t>(8) : std::nullopt);
  config.p4 = long_token_overflow_threshold("QUENLOR_P4_LONG_TOKEN_OVERFLOW_THRESHOLD", defaulted(32));
  return config;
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

std::uint64_t l2p_partition_count_from_env() {
  const std::optional<std::uint64_t> value = env::number("QUENLOR_L2P_COST_PARTITIONS", env::kExact);
  return value && *value != 0 ? *value : 10;
}

L2pCostFn l2p_partition_cost_fn_from_env() {
  const std::optional<std::string> text = env::value("QUENLOR_L2P_COST_FN", env::kExact);
  if (!text || *text == "size") return L2pCostFn::Size;
  if (*text == "size_log") return L2pCostFn::SizeLog;
  if (*text == "log_log") return L2pCostFn::LogLog;
  if (*text == "union_size") return L2pCostFn::UnionSize;
  fail_internal_invariant("Invalid QUENLOR_L2P_COST_FN=" + *text +
                          "; expected one of: size, size_log, log_log, union_size");
}

L2pCostObjective l2p_partition_objective_from_env() {
  const std::optional<std::string> text = env::value("QUENLOR_L2P_COST_OBJECTIVE", env::kExact);
  if (!text || *text == "max") return L2pCostObjective::Max;
  if (*text == "sum") return L2pCostObjective::Sum;
  fail_internal_invariant("Invalid QUENLOR_L2P_COST_OBJECTIVE=" + *text + "; expected one of: max, sum");
}

PartitionScheme partition_scheme_from_env() {
  const std::optional<std::string> text = env::value("QUENLOR_PARTITION_SCHEME", env::kExact);
  if (!text || *text == "char_type") return PartitionScheme::CharType;
  if (*text == "l2p_cost" || *text == "auto_l2p_cost") {
    fail_internal_invariant("QUENLOR_PARTITION_SCHEME=" + *text +
                            " needs the L2P cost partitioning, which this build does not have yet");
  }
  fail_internal_invariant("Invalid QUENLOR_PARTITION_SCHEME=" + *text +
                          "; expected one of: char_type, l2p_cost, auto_l2p_cost");
}

const char* l2p_cost_fn_name(L2pCostFn fn) {
  switch (fn) {
    case L2pCostFn::Size: return "size";
    case L2pCostFn::SizeLog: return "size_log";
    case L2pCostFn::LogLog: return "log_log";
    case L2pCostFn::UnionSize: return "union_size";
  }
  return "size";
}

const char* l2p_cost_objective_name(L2pCostObjective objective) {
  return objective == L2pCostObjective::Sum ? "sum" : "max";
}

bool vocab_partition_generic_refine() {
  const std::optional<std::string> value = env::value("QUENLOR_VOCAB_PARTITION_GENERIC_REFINE", env::kUnicode);
  return value && *value != "0" && *value != "false";
}

std::uint64_t l2p_reference_max_readings_per_token() {
  return env::number("QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN", 4096);
}

std::uint64_t l2p_reference_max_pairs() { return env::number("QUENLOR_L2P_REFERENCE_MAX_PAIRS", std::uint64_t{1} << 28); }

bool profile_l2p_timing() { return env::present("QUENLOR_PROFILE_L2P_TIMING"); }

}  // namespace quenlor::terminal_dwa
