// The partition map of a partitioned compile and its residual-class check,
// shared by the partitioned compile and the exact runtime tokenizer.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "quenlor/lexer/compile/partition/partitioned.h"

namespace quenlor::lexer {

using PartitionMap = std::map<std::uint32_t, std::vector<std::uint64_t>>;

// Partition id -> its terminals in ascending order.
PartitionMap build_partition_map(std::span<const std::uint32_t> partition_ids);

// Each partition holds only unprotected terminals or only protected
// terminals of one class.
void check_residual_isolation(const PartitionMap& partitions, const ResidualIsolationClasses& classes);

}  // namespace quenlor::lexer
