// Shared by the state tests: compile a Lark source for the dynamic engine
// over a small vocabulary (every alternative, optionally with end tokens, or
// the primary constraint alone), the vocabulary of single bytes, and one step
// of a random walk checked by trial.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/state/constraint_state.h"
#include "runtime/tests/lockstep_walk.h"
#include "tests/runtime/dynamic_compile_fixture.h"

namespace quenlor::runtime::test_fixtures {

using Pairs = lockstep::TokenPairs;
using lockstep::has;
using lockstep::Words;

// A vocabulary whose token 40 lies past the first mask word.
inline const Pairs kAbTokens = {{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {40, "ba"}};

inline DynamicConstraint compile_union(const std::string& source, const Pairs& tokens,
                                       std::vector<std::uint32_t> ends = {}) {
  const vocab::Vocab vocab = vocab::Vocab::create(tokens);
  DynamicConstraint compiled = compile_dynamic_fixture(source, vocab, glr::GlrTableConstruction::LegacyRowBisim);
  if (!ends.empty()) {
    compiled.constraints_mut([&](Constraint& c) { c = *Constraint::with_end_tokens(std::move(c), ends); });
  }
  return compiled;
}

// Single bytes as ids 0..255, then `words` from 256 on.
inline Pairs byte_vocab(const std::vector<std::string>& words = {}) {
  Pairs out;
  for (int b = 0; b < 256; ++b) out.emplace_back(b, std::string(1, static_cast<char>(b)));
  std::uint32_t id = 256;
  for (const std::string& w : words) out.emplace_back(id++, w);
  return out;
}

// The primary constraint of `source` over `tokens`.
inline std::shared_ptr<Constraint> compile_primary(const char* source, const Pairs& tokens) {
  return std::make_shared<Constraint>(compile_union(source, tokens).primary());
}

// One step of a random walk over `tokens`: the state's mask (`len` words)
// must equal the mask by trial (a test failure names `where` otherwise);
// then one allowed token, the pick()-th modulo their count, is committed.
// False, with nothing committed, when the masks differ or nothing is allowed.
template <typename Pick>
bool checked_random_step(ConstraintState& state, std::size_t len, const Pairs& tokens, Pick&& pick,
                         const std::string& where) {
  Words mask(len, 0);
  EXPECT_FALSE(state.fill_mask(mask).has_value()) << where;
  Words want(len, 0);
  reference_fill_mask(state, want);
  EXPECT_EQ(mask, want) << where;
  if (mask != want) return false;
  const std::vector<std::uint32_t> allowed = lockstep::allowed_tokens(mask, tokens);
  if (allowed.empty()) return false;
  (void)state.commit_token(allowed[pick() % allowed.size()]);
  return true;
}

}  // namespace quenlor::runtime::test_fixtures
