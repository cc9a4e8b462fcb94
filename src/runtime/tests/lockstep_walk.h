// Two constraints stepped side by side. The tests that hold one constraint
// against another (a packed twin, a reinstalled parser, the dynamic compile,
// a packed token table) commit the same bytes or tokens to a state of each
// and compare the two at every step: along accepted texts byte by byte, and
// along random walks that mostly take an allowed token and now and then any
// token, so that commit refusals are compared too. A walk follows the first
// state's mask; every helper stops at the first fatal test failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/constraint/token_queries.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime::lockstep {

using Words = std::vector<std::uint32_t>;
using TokenPairs = std::vector<std::pair<std::uint32_t, std::string>>;

inline bool has(const Words& mask, std::uint32_t id) {
  return id / 32 < mask.size() && (mask[id / 32] >> (id % 32) & 1u);
}

// The state's mask over its constraint's length; a fill error fails the test.
inline Words fill(const ConstraintState& state) {
  Words mask(mask_len(state.constraint()), 0);
  EXPECT_FALSE(state.fill_mask(mask).has_value());
  return mask;
}

// The trial-commit mask over `len` words, plus the end tokens when the state
// accepts; all zero once it has terminated.
inline Words reference_mask(const ConstraintState& state, std::size_t len) {
  Words want(len, 0);
  if (state.terminated()) return want;
  reference_fill_mask(state, want);
  if (state.is_accepting()) {
    for (std::size_t i = 0; i < state.constraint().end_tokens.size(); ++i) {
      const std::uint32_t id = state.constraint().end_tokens[i];
      want[id / 32] |= 1u << (id % 32);
    }
  }
  return want;
}

// The same mask, acceptance and forced tokens in both states.
inline void expect_same(const ConstraintState& a, const ConstraintState& b, const std::string& where) {
  ASSERT_EQ(fill(a), fill(b)) << where;
  ASSERT_EQ(a.is_accepting(), b.is_accepting()) << where;
  ASSERT_EQ(a.forced(), b.forced()) << where;
}

// The tokens of `pairs`, then of `extra` (ids past the vocabulary, such as end
// tokens), that `mask` allows.
inline std::vector<std::uint32_t> allowed_tokens(const Words& mask, const TokenPairs& pairs,
                                                 std::span<const std::uint32_t> extra = {}) {
  std::vector<std::uint32_t> allowed;
  for (const auto& [id, bytes] : pairs) {
    if (has(mask, id)) allowed.push_back(id);
  }
  for (const std::uint32_t id : extra) {
    if (has(mask, id)) allowed.push_back(id);
  }
  return allowed;
}

// The next token of a walk: one of `allowed`, except one draw in
// `any_one_in` (and always when nothing is allowed) any token of `pairs`,
// which the state may refuse.
template <typename Rng>
std::uint32_t pick_token(const std::vector<std::uint32_t>& allowed, const TokenPairs& pairs, Rng& rng,
                         unsigned any_one_in) {
  return allowed.empty() || rng() % any_one_in == 0 ? pairs[rng() % pairs.size()].first
                                                    : allowed[rng() % allowed.size()];
}

// Commits `token` to both: the same refusal text or none, and the same
// rejection after it.
inline void commit_both(ConstraintState& a, ConstraintState& b, std::uint32_t token, const std::string& where) {
  const auto ra = a.commit_token(token);
  const auto rb = b.commit_token(token);
  ASSERT_EQ(ra.has_value(), rb.has_value()) << where << " token " << token;
  if (ra) ASSERT_EQ(ra->display(), rb->display()) << where << " token " << token;
  ASSERT_EQ(a.is_rejected(), b.is_rejected()) << where << " token " << token;
}

// Commits the accepted `text` byte by byte to both states, which must take
// every byte; `check(a, b, where)` runs before each byte and after the last.
template <typename Check>
void text_in_lockstep(ConstraintState& a, ConstraintState& b, std::string_view text, const std::string& name,
                      Check&& check) {
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const std::string where =
        (name.empty() ? "" : name + " ") + "\"" + std::string(text) + "\" at " + std::to_string(i);
    check(a, b, where);
    if (::testing::Test::HasFatalFailure() || i == text.size()) return;
    const auto ra = a.commit_bytes(text.substr(i, 1));
    const auto rb = b.commit_bytes(text.substr(i, 1));
    ASSERT_FALSE(ra.has_value()) << where << ": " << ra->display();
    ASSERT_FALSE(rb.has_value()) << where << ": " << rb->display();
  }
}

struct Walks {
  int walks = 0;
  int steps = 0;            // at most, per walk; a walk also ends where the first state terminates or rejects
  unsigned any_one_in = 6;  // see pick_token
  std::span<const std::uint32_t> extra = {};  // see allowed_tokens
  ConstraintState (*start)(std::shared_ptr<const Constraint>) = &runtime::start;
};

// Random walks from a fresh state of each constraint; `check(a, b, where)`
// runs before every commit.
template <typename Rng, typename Check>
void walks_in_lockstep(const std::shared_ptr<const Constraint>& first, const std::shared_ptr<const Constraint>& second,
                       const TokenPairs& pairs, const Walks& shape, Rng& rng, const std::string& name,
                       Check&& check) {
  for (int walk = 0; walk < shape.walks; ++walk) {
    ConstraintState a = shape.start(first);
    ConstraintState b = shape.start(second);
    for (int step = 0; step < shape.steps; ++step) {
      const std::string where =
          (name.empty() ? "" : name + " ") + "walk " + std::to_string(walk) + " step " + std::to_string(step);
      check(a, b, where);
      if (::testing::Test::HasFatalFailure()) return;
      const std::uint32_t next = pick_token(allowed_tokens(fill(a), pairs, shape.extra), pairs, rng, shape.any_one_in);
      commit_both(a, b, next, where);
      if (::testing::Test::HasFatalFailure()) return;
      if (a.terminated() || a.is_rejected()) break;
    }
  }
}

}  // namespace quenlor::runtime::lockstep
