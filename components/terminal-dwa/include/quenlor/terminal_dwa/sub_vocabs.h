// Token partitions of a vocabulary by character type, with the long-token
// overflow: a token of cell 2, 1, 4 or 0 longer than that cell's threshold
// moves to partition 9, 10, 11 or 12.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

// The number of partitions under `config`: the rule count of a custom set;
// otherwise 13 with a p0 threshold, else 12 with p4, 11 with p1, 10 with
// p2, else 9.
std::uint32_t char_type_partition_count(const CharTypePartitionConfig& config);

// The partition id of a token under the process-wide rule set and `config`.
std::uint32_t char_type_partition_id(std::string_view bytes, const CharTypePartitionConfig& config);

// Per partition its token ids, ascending.
std::vector<std::vector<vocab::TokenId>> char_type_token_partitions(const vocab::Vocab& vocab,
                                                                    const CharTypePartitionConfig& config);

// One sub-vocabulary per list, in list order, from the listed ids the parent
// holds (others are skipped).
std::vector<vocab::Vocab> vocab_from_token_partitions(const vocab::Vocab& parent,
                                                      const std::vector<std::vector<vocab::TokenId>>& lists);

}  // namespace quenlor::terminal_dwa
