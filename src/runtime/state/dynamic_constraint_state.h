// The state of one sequence over a `DynamicConstraint`.
//
// One `ConstraintState` per alternative still alive, in constraint order. A
// commit runs on every live alternative and drops, for good, those that
// cannot take it; when none survives the state is rejected from then on.
// Queries answer for the union: accepting when any alternative accepts, the
// mask is the OR of the alternatives' masks, a token is forced only when all
// alternatives force the same list.
//
// Ownership: each alternative's state holds its constraint through a shared
// handle, so the state outlives the `DynamicConstraint` it came from. Used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime {

class DynamicConstraintState {
 public:
  DynamicConstraintState(std::vector<ConstraintState> states, std::size_t mask_len);

  // Commits on every live alternative. A token no live alternative knows
  // fails with the State error "commit_token: token_id {id} not in vocabulary
  // or special-token terminals" and changes nothing; a commit that no
  // alternative survives fails with "commit rejected: no valid parser states
  // remain" and leaves the state rejected. A parser resource limit reached
  // in any alternative fails with "parser resource limit: ..." and changes
  // nothing.
  std::optional<Error> commit_token(std::uint32_t token_id);
  std::optional<Error> commit_bytes(std::span<const std::uint8_t> bytes);
  std::optional<Error> commit_bytes(std::string_view bytes);

  bool is_accepting() const;
  bool is_rejected() const { return states_.empty(); }
  // The tokens every live alternative forces alike; empty otherwise.
  std::vector<std::uint32_t> forced() const;
  // Writes every word of the buffer with the union mask. A buffer shorter
  // than `mask_len()` answers the error "mask buffer is smaller than
  // constraint mask" (message only; the caller raises it as a value error)
  // and is left untouched. A resource limit passes on with the buffer
  // untouched; any other raised failure zeroes the buffer first.
  std::optional<Error> fill_mask(std::span<std::uint32_t> mask) const;

  // Mask words of the union, fixed at start.
  std::size_t mask_len() const { return mask_len_; }
  // The live alternatives' states, in constraint order.
  const std::vector<ConstraintState>& states() const { return states_; }
  // `call(alternatives)` with this state's caches open, for tooling commits
  // that run on one alternative and must not drop it.
  template <typename F>
  decltype(auto) with_alternatives(F&& call) {
    glr::LowerSetCacheScope scope(lower_set_caches_);
    return std::forward<F>(call)(states_);
  }

 private:
  friend class DynamicConstraint;  // its `start` fills the union's caches

  // Commits every live alternative with `commit`, keeping those that succeed;
  // `bytes` as in guarded_commit.
  template <typename F>
  std::optional<Error> retain_committing(F&& commit, std::uint64_t bytes = 1);

  std::vector<ConstraintState> states_;
  std::size_t mask_len_ = 0;
  // What this state's operations remember of lower unions; each opens them,
  // so the alternatives' calls inside fill these, not their own.
  mutable glr::LowerSetCaches lower_set_caches_;
};

}  // namespace quenlor::runtime
