// Token-deterministic NWAs: acyclic, epsilon-free NWAs in which, for every
// state and label, the entries' weights are pairwise disjoint, so at most
// one target is possible per (TSID, token) pair. They can be made small
// without determinizing them.
//
// Errors are plain texts; callers turn them into their own errors. All work
// runs on the caller's thread.
//
// Switches (presence, read at each call): QUENLOR_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED
// skips the push of minimization; QUENLOR_PROFILE_TOKEN_NWA_MINIMIZE (or
// QUENLOR_PROFILE_COMPILE / QUENLOR_PROFILE_COMPILE_SUMMARY) prints one
// profile line per minimization or quotient; QUENLOR_PROFILE_TOKEN_NWA_QUOTIENT_PARTS
// prints the quotient's histogram of part sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::weighted_automata {

// True for an NWA without states; else no state has an epsilon edge and any
// two entries of one state's label have disjoint weights.
bool is_token_deterministic_epsilon_free(const NWA& nwa);

// The same weights without epsilon edges; each label's list holds one entry
// per target, in ascending target order. Start states are kept as given.
Expected<NWA, std::string> eliminate_acyclic_epsilons(const NWA& nwa);

// Minimizes an acyclic, epsilon-free, token-deterministic NWA: edge weights
// are trimmed to the pairs that still reach acceptance, then states of equal
// height merge greedily when they agree wherever their domains overlap.
// Unreachable and dead states are dropped; the state count never grows.
Expected<NWA, std::string> minimize_token_deterministic_nwa_owned(NWA nwa);

// Merges states of different sources at equal height without any behaviour
// test: sound only when the sources' token domains are pairwise disjoint,
// which the caller guarantees. `sources` has one entry per state; a state
// without a source stays alone.
Expected<NWA, std::string> quotient_disjoint_source_nwa_owned(NWA nwa,
                                                              const std::vector<std::optional<std::uint64_t>>& sources);

}  // namespace quenlor::weighted_automata
