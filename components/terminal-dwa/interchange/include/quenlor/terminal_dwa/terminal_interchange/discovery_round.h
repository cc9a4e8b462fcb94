// Discovery rounds of terminal interchangeability. A round looks at the
// visible terminals of a partition (the representatives left by earlier
// rounds), groups look-alikes by filters that interchangeable terminals
// always pass (equal root signatures, equal output shapes, equal colours of
// a refinement over the output hypergraph), and certifies members against
// representatives pair by pair; only a certified interchange map merges
// two terminals. Rounds repeat until one merges nothing, and their results
// fold into one TI partition of the initially active terminals, with one
// transport map per accepted (representative, member) of every round.
//
// A round never fails: filters and certificates only leave terminals
// alone. Broken invariants stop with an invariant failure. Results do not
// depend on the thread count: parallel certification is applied in member
// order on one thread.
//
// Before members are certified pair by pair, batch stages try whole groups:
// members with tiny raw cones are matched by a direct search for a state
// transposition, large groups take one petal certificate, and the rest are
// bucketed by the generic form of their cones, each bucket one certificate
// (members alone in their bucket stay singletons).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/terminal_dwa/terminal_interchange/discovery_context.h"

namespace quenlor::terminal_dwa::terminal_interchange {

// Class key (the representative) -> the class's terminals, key included.
using TiPartition = std::map<std::uint32_t, std::set<std::uint32_t>>;
using TerminalGroups = std::vector<std::vector<std::uint32_t>>;

// The partition after one round, whose classes list current keys.
TiPartition fold_one_round_partition(const TiPartition& current, const TiPartition& round);
// The candidates bucketed by equal root signature, buckets in signature
// order, members in input order, buckets of one included.
TerminalGroups rooted_candidate_groups_from_signatures(std::span<const std::uint32_t> candidates,
                                                       const std::vector<RootOutputSignature>& signatures);
// n flags, set exactly at the class keys.
std::vector<std::uint8_t> active_terminals_for_partition(const TiPartition& partition, std::uint32_t n);
// `active` with every member that is not its class's key cleared.
std::vector<std::uint8_t> visible_output_raw_labels(const TiPartition& partition,
                                                    const std::vector<std::uint8_t>& active);
// The flagged terminals but `excluded`, ascending.
std::vector<std::uint32_t> candidate_terminals(const std::vector<std::uint8_t>& active,
                                               std::optional<std::uint32_t> excluded);
// Checks a round's classes against its mask, stopping on the first fault.
void validate_round_partition(const TiPartition& classes, const std::vector<std::uint8_t>& active);

// What a round counts; printed by its profile line.
struct TiRoundCounters {
  std::uint64_t root_candidate_pairs = 0;
  std::uint64_t structural_candidate_groups = 0;
  std::uint64_t structural_candidate_pairs = 0;
  std::uint64_t observed_output_candidate_groups = 0;
  std::uint64_t output_hypergraph_rounds = 0;
  std::uint64_t exact_candidate_pairs = 0;
  std::map<std::uint64_t, std::uint64_t> group_size_histogram;
  std::uint64_t output_pair_rejections = 0;
  std::uint64_t output_pair_cached_closed = 0;
  std::uint64_t output_invariant_checks = 0;
  std::uint64_t first_round_rejections = 0;
  std::uint64_t support_transposition_checks = 0;
  std::uint64_t direct_exact_checks = 0;
  std::uint64_t exact_fallback_skips = 0;
  std::uint64_t support_quotient_skipped_candidates = 0;
  // Classes and members certified by the raw small-cone batch, and by the
  // direct and generic-cone petal certificates. The profile line's
  // petal_batch_groups and petal_batch_members print their sums.
  std::uint64_t raw_small_batch_groups = 0;
  std::uint64_t raw_small_batch_members = 0;
  std::uint64_t petal_batch_groups = 0;
  std::uint64_t petal_batch_members = 0;
  std::uint64_t accepted_representative_members = 0;
  // Nanoseconds, counted only when QUENLOR_PROFILE_L2P_TIMING is set: the
  // raw small-cone batch; the petal batches' cones and generic forms
  // (petal_batch_grouping_ms prints the two summed), certificates and maps;
  // the steps of pairwise certification run on the round's thread.
  std::uint64_t raw_small_batch_ns = 0;
  std::uint64_t petal_batch_grouping_ns = 0;
  std::uint64_t petal_batch_certificate_ns = 0;
  std::uint64_t petal_batch_map_ns = 0;
  std::uint64_t output_pair_filter_ns = 0;
  std::uint64_t frozen_output_ns = 0;
  std::uint64_t first_round_ns = 0;
  std::uint64_t support_transposition_ns = 0;
  std::uint64_t exact_map_ns = 0;
  std::uint64_t accepted_map_storage_ns = 0;
  // Whether the round built its interchangeability DFA.
  bool built_dfa = false;
};

// One round. `counters`, when given, receives the round's counts; `pool`
// names the certification pool (nullptr: none), by default the process's.
TiRoundTransportWitnesses discover_one_round_with_transport_witnesses_in_context_permitted(
    const std::vector<std::uint8_t>& active, TiDiscoveryContext& context, std::optional<std::uint32_t> excluded,
    const std::optional<TerminalGroups>& permitted, TiRoundCounters* counters = nullptr,
    std::optional<tbb::task_arena*> pool = std::nullopt);

// Rounds from the singleton partition of `active` until a round leaves the
// mask unchanged: the folded partition and every round's witnesses.
struct TiDiscovery {
  TiPartition partition;
  std::vector<TiRoundTransportWitnesses> rounds;
  // Whether some class has two or more terminals.
  bool merged() const;
};
TiDiscovery discover_terminal_interchangeability(TiDiscoveryContext& context, const std::vector<std::uint8_t>& active,
                                                 std::optional<std::uint32_t> excluded,
                                                 std::optional<tbb::task_arena*> pool = std::nullopt);

}  // namespace quenlor::terminal_dwa::terminal_interchange
