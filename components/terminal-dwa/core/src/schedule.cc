// The choice of the partition schedule; see schedule.h.
#include "quenlor/terminal_dwa/schedule.h"

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/terminal_dwa/settings.h"

namespace quenlor::terminal_dwa {

bool compile_profile_uses_serial_partition_schedule(const CoreSettings& settings) {
  if (settings.macro_parallelism_disabled) return true;
  return settings.compile_profile_enabled && fork_safe::max_concurrency() == 1;
}

PartitionSchedule choose_partition_schedule(std::size_t partitions, bool char_type_scheme,
                                            std::uint32_t tokenizer_states, const CoreSettings& settings) {
  if (compile_profile_uses_serial_partition_schedule(settings)) return PartitionSchedule::Serial;
  if (char_type_scheme && partitions >= 1 && tokenizer_states <= settings.p0_dedicated_max_tokenizer_states &&
      dedicated_p0_pool() != nullptr) {
    return PartitionSchedule::P0Dedicated;
  }
  return PartitionSchedule::Parallel;
}

std::vector<std::size_t> partition_start_costs(std::vector<std::size_t> tokens, bool char_type_scheme,
                                               std::uint32_t terminals) {
  if (char_type_scheme && !tokens.empty()) tokens[0] *= std::max<std::uint32_t>(terminals, 1);
  return tokens;
}

const char* partition_schedule_name(PartitionSchedule schedule, const CoreSettings& settings) {
  if (schedule != PartitionSchedule::Serial) return "parallel";
  return settings.macro_parallelism_disabled ? "serial_macro" : "serial_profile_1t";
}

}  // namespace quenlor::terminal_dwa
