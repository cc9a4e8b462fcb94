// The commit oracles: with their switches on, every token commit is checked
// against the mask taken before it and against a replay without fast paths.
// A disagreement raises an internal invariant violation naming the token.
#include "runtime/state/commit_oracles.h"

#include <string>

#include "quenlor/invariant/invariant.h"
#include "runtime/commit/commit.h"

namespace quenlor::runtime::commit {
namespace {

std::string bool_text(bool value) { return value ? "true" : "false"; }

[[noreturn]] void equality_failed(const std::string& message) {
  fail_internal_invariant("assertion `left == right` failed: " + message);
}

std::string bytes_of(const Constraint& constraint, std::uint32_t token_id) {
  const std::optional<std::string_view> token = token_bytes_for_id(constraint, token_id);
  if (!token.has_value()) return format_optional_token_bytes(std::nullopt);
  return format_token_bytes({reinterpret_cast<const std::uint8_t*>(token->data()), token->size()});
}

// A fresh state holding `map`: acceptance and full mask compare behaviour.
ConstraintState state_with(const std::shared_ptr<const Constraint>& constraint, const ParserStateMap& map) {
  ConstraintState state = start(constraint);
  state.parser_states_mut() = map;
  return state;
}

}  // namespace

std::optional<bool> snapshot_mask_membership(const ConstraintState& state, std::uint32_t token_id,
                                             std::uint8_t flags) {
  if ((flags & kAssertCommitMask) == 0) return std::nullopt;
  const std::vector<std::uint32_t> mask = state.mask();
  return token_id / 32 < mask.size() && ((mask[token_id / 32] >> (token_id % 32)) & 1u) != 0;
}

CommitOracleWitness witness_before_commit(const ConstraintState& state, std::uint32_t token_id) {
  CommitOracleWitness witness;
  witness.flags = StaticHotSwitches::once().commit_assertions;
  if (witness.flags != 0) {
    witness.membership = snapshot_mask_membership(state, token_id, witness.flags);
    if ((witness.flags & kAssertCommitFastPath) != 0) witness.before = state.parser_states();
  }
  return witness;
}

void check_commit_oracles(const ConstraintState& state, std::uint32_t token_id, const CommitOracleWitness& witness,
                          bool succeeded) {
  if (witness.flags == 0) return;
  const std::optional<std::string_view> token = token_bytes_for_id(state.constraint(), token_id);
  std::optional<std::span<const std::uint8_t>> bytes;
  if (token.has_value()) bytes = std::span(reinterpret_cast<const std::uint8_t*>(token->data()), token->size());
  assert_commit_oracles(state.constraint_handle(), token_id, bytes, witness.membership, witness.before,
                        state.parser_states(), succeeded);
}

void assert_commit_oracles(const std::shared_ptr<const Constraint>& constraint, std::uint32_t token_id,
                           std::optional<std::span<const std::uint8_t>> token_bytes,
                           std::optional<bool> membership, const std::optional<ParserStateMap>& before,
                           const ParserStateMap& after, bool succeeded) {
  if (membership.has_value() && *membership != succeeded) {
    fail_internal_invariant("commit/mask mismatch for token_id " + std::to_string(token_id) + " bytes " +
                            format_optional_token_bytes(token_bytes) + ": token_in_mask=" + bool_text(*membership) +
                            " commit_succeeded=" + bool_text(succeeded));
  }
  if (before.has_value()) assert_commit_fast_path_equivalence(constraint, *before, token_id, after, succeeded);
}

void assert_commit_fast_path_equivalence(const std::shared_ptr<const Constraint>& constraint,
                                         const ParserStateMap& before, std::uint32_t token_id,
                                         const ParserStateMap& after, bool succeeded) {
  ParserStateMap reference = before;
  const bool reference_ok = commit_token_no_fast_path_reference(*constraint, reference, token_id).has_value();
  if (reference_ok != succeeded) {
    equality_failed("commit fast-path result mismatch for token_id " + std::to_string(token_id) +
                    ": actual_succeeded=" + bool_text(succeeded) + " reference=" + bool_text(reference_ok));
  }
  const std::optional<CanonicalCommitState> actual_form = canonical_commit_state_for_equivalence_assert(after);
  const std::optional<CanonicalCommitState> reference_form =
      canonical_commit_state_for_equivalence_assert(reference);
  // Over the stack bound the structure is not compared; behaviour still is.
  if (actual_form.has_value() && reference_form.has_value() && *actual_form == *reference_form) return;
  const ConstraintState actual_state = state_with(constraint, after);
  const ConstraintState reference_state = state_with(constraint, reference);
  const auto detail = [&] {
    return " bytes " + bytes_of(*constraint, token_id) + "\nactual=" + canonical_commit_state_debug(actual_form) +
           "\nreference=" + canonical_commit_state_debug(reference_form);
  };
  if (actual_state.is_accepting() != reference_state.is_accepting()) {
    equality_failed("commit fast-path completion mismatch for token_id " + std::to_string(token_id) + detail());
  }
  if (actual_state.mask() != reference_state.mask()) {
    equality_failed("commit fast-path successor-mask mismatch for token_id " + std::to_string(token_id) + detail());
  }
}

}  // namespace quenlor::runtime::commit
