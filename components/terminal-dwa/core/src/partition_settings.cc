// The character-type cell configuration built from the partition settings,
// and the names of the L2P cost settings; the settings are read in
// switches.cc.
#include "quenlor/terminal_dwa/partition_settings.h"

#include <optional>

#include "quenlor/terminal_dwa/char_type.h"

namespace quenlor::terminal_dwa {

CharTypePartitionConfig char_type_partition_config(bool enable_default_overflows, bool automatic_p2_overflow) {
  if (vocab_partition_set().custom) return {};
  auto defaulted = [&](std::uint64_t value) {
    return enable_default_overflows ? std::optional<std::uint64_t>(value) : std::nullopt;
  };
  return long_token_overflow_thresholds(
      {defaulted(16), defaulted(20), automatic_p2_overflow ? std::optional<std::uint64_t>(8) : std::nullopt,
       defaulted(32)});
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

}  // namespace quenlor::terminal_dwa
