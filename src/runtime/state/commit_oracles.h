// The commit oracles over a state (QUENLOR_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE,
// QUENLOR_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE; StaticHotSwitches): they
// read the state's mask, so they sit above it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "runtime/state/constraint_state.h"

namespace quenlor::runtime::commit {

// Whether the token is in the state's full mask; none unless bit 1 is set.
std::optional<bool> snapshot_mask_membership(const ConstraintState& state, std::uint32_t token_id,
                                             std::uint8_t flags);
// What the switched-on oracles read from the state before a token commit,
// and their check after it (nothing taken and nothing run with both off).
struct CommitOracleWitness {
  std::uint8_t flags = 0;
  std::optional<bool> membership;
  std::optional<ParserStateMap> before;
};
CommitOracleWitness witness_before_commit(const ConstraintState& state, std::uint32_t token_id);
void check_commit_oracles(const ConstraintState& state, std::uint32_t token_id, const CommitOracleWitness& witness,
                          bool succeeded);
// Raise an internal invariant violation with the disagreement's text.
void assert_commit_oracles(const std::shared_ptr<const Constraint>& constraint, std::uint32_t token_id,
                           std::optional<std::span<const std::uint8_t>> token_bytes,
                           std::optional<bool> membership, const std::optional<ParserStateMap>& before,
                           const ParserStateMap& after, bool succeeded);
void assert_commit_fast_path_equivalence(const std::shared_ptr<const Constraint>& constraint,
                                         const ParserStateMap& before, std::uint32_t token_id,
                                         const ParserStateMap& after, bool succeeded);

}  // namespace quenlor::runtime::commit
