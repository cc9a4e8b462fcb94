// The speculative road of partition "p2": its multi-terminal (L2P) build
// starts before its classification ends.
//
// The classification's exact test reports, through the probe, terminals it
// has already proved crossing. The first non-empty report (after the
// restricted mask) is the witness: a worker thread then builds the whole
// partition with exactly the witness terminals as crossing ones, while the
// classification goes on. When the finished classification's crossing set
// equals the witness (a hit), the partition keeps its own single-terminal
// member and takes the worker's L2P and split single-terminal members; on a
// miss the partition's own build is complete and the worker's is dropped.
// Either way the result is the plain build's: the worker builds from the
// same crossing mask, routing and maps.
//
// The worker is a thread of the call, joined before the call returns. An
// exception of the call itself wins; otherwise one the worker raised is
// rethrown after the join, unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/terminal_dwa/partition_build.h"

namespace quenlor::terminal_dwa {

// The first witness of one speculative call: one 0/1 flag per terminal.
struct SpeculativeWitness {
  std::mutex mutex;
  std::optional<std::vector<std::uint8_t>> mask;
};

// The hit test of the impl: a witness is present and equals `l2p_mask`
// byte for byte. With `profile`, prints
// "[quenlor/profile][speculative_p2_mask] hit={} exact={} witness={}"
// (`l2p_ids` as a list, the witness's ids as "Some([...])" or "None").
bool speculative_p2_hit(SpeculativeWitness* witness, std::span<const std::uint8_t> l2p_mask,
                        std::span<const std::uint32_t> l2p_ids, bool profile);

// The exact run of a speculative call: the impl with the inputs given
// (probe, witness and the speculative flag set), its hit flag through the
// pointer. Replaceable for tests, which drive the probe themselves.
using SpeculativeExactRun =
    std::function<std::optional<PartitionTerminalDwas>(const PartitionBuildInputs&, bool* hit)>;

// The speculative road. The worker runs on `speculative_p2_pool()`
// (schedule.h) when there is one, else on its own thread with the process's
// pool for its parallel work. Profile lines (QUENLOR_PROFILE_COMPILE or
// _SUMMARY): "[quenlor/profile][speculative_p2_l2p] hit=true|false".
// QUENLOR_SPECULATIVE_P2_STRICT_REFERENCE (presence, each call) builds the
// plain result as well and compares the three members
// (terminal_dwa_equivalence::compare; two absent results agree), stopping
// with "speculative p2 {} family presence differed" or "speculative p2 {}
// mismatch: {}" and printing
// "[quenlor/profile][speculative_p2_strict_reference] differs=false" when
// they agree. Other stops, as InternalInvariantViolation: "witnessed p2 L2P
// mask produced no terminal DWA", "exact p2 L1 branch vanished during
// speculative hit", "speculative p2 L2P worker ended without a result",
// "strict speculative p2 baseline vanished", "strict speculative p2
// candidate vanished", "failed to spawn thread".
std::optional<PartitionTerminalDwas> build_partition_speculative_p2(const PartitionBuildInputs& inputs,
                                                                    const PartitionBuildSettings& settings,
                                                                    const SpeculativeExactRun* exact_run = nullptr);

}  // namespace quenlor::terminal_dwa
