// The vocabulary cut by estimated multi-terminal (L2P) cost, and the score
// of any cut under the same model.
//
// A token's L2P terminal set P(x) holds every terminal t1 that one of its
// bytes can end and every allowed follower t2 that one of its bytes can
// begin: the terminals the L2P builder may have to read across a boundary
// inside it. Tokens with equal sets form groups; the groups, heaviest
// (|P| x tokens) first, go greedily to the bucket whose placement keeps the
// objective (max or sum of bucket costs) smallest, then the bucket's own
// cost, the common set's size and the bucket's size break ties, and the
// lowest bucket wins a full tie. A bucket costs by its common (or, under
// union_size, its union) terminal set c and its token count n: size c*n,
// size_log c*ln n, log_log ln c*ln n, union_size c*n; 0 when c or n is 0.
//
// Everything is a pure function of the vocabulary, the byte sets and the
// follow relation: no hash order reaches a result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/base/bitset.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

// Every token's L2P terminal set, tokens in ascending id order; equal sets
// are stored once, numbered by their first token.
struct L2pTokenMap {
  std::vector<vocab::TokenId> token_ids;  // ascending
  std::vector<std::uint32_t> set_of;      // per token: index into `sets`
  std::vector<base::BitSet> sets;        // distinct sets, by first token

  // The token's set, or null when the map does not hold it.
  const base::BitSet* find(vocab::TokenId id) const;
};

// The cost of a bucket with `tokens` tokens whose measured set has `terminals`
// members.
double l2p_bucket_cost(L2pCostFn fn, std::uint64_t terminals, std::uint64_t tokens);
// The objective of a list of bucket costs: the largest (0 for none) or the sum.
double l2p_objective(L2pCostObjective objective, std::span<const double> costs);

struct L2pCostPartition {
  // One token list per bucket, buckets by descending size (ties and empty
  // buckets in bucket order, so empty ones last); ids in placement order.
  std::vector<std::vector<vocab::TokenId>> partitions;
  std::vector<double> estimated_costs;
  std::vector<std::uint64_t> estimated_l2p_terminals;  // |common set|, 0 for none
  double objective_score = 0;
  std::optional<L2pTokenMap> token_map;  // only from the _with_token_map form
};

struct L2pObjectiveEstimate {
  std::vector<double> estimated_costs;
  std::vector<std::uint64_t> estimated_l2p_terminals;
  double objective_score = 0;
};

// The cut into max(1, partitions) buckets. `bytesets` supplies the first and
// last bytes of the `num_terminals` terminals; a terminal without an entry
// in `disallowed` may be followed by any terminal. More buckets than
// QUENLOR_L2P_COST_MAX_PARTITIONS (default 65,536) is a resource-limit
// error.
L2pCostPartition partition_vocab_by_l2p_cost_with_token_map(const vocab::Vocab& vocab,
                                                            const SharedClassifyBytesets& bytesets,
                                                            const DisallowedFollows& disallowed,
                                                            std::uint32_t num_terminals, std::uint64_t partitions,
                                                            L2pCostFn fn, L2pCostObjective objective);
// The same without the token map.
L2pCostPartition partition_vocab_by_l2p_cost(const vocab::Vocab& vocab, const SharedClassifyBytesets& bytesets,
                                             const DisallowedFollows& disallowed, std::uint32_t num_terminals,
                                             std::uint64_t partitions, L2pCostFn fn, L2pCostObjective objective);

// The score of a given cut: per partition the common and union sets of its
// tokens' sets in `token_map` (tokens the map lacks are passed over but
// still counted in the partition's size).
L2pObjectiveEstimate estimate_l2p_objective_for_token_partitions(
    std::span<const std::vector<vocab::TokenId>> partitions, const L2pTokenMap& token_map, L2pCostFn fn,
    L2pCostObjective objective);

}  // namespace quenlor::terminal_dwa
