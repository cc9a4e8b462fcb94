// The artifact tests' shared fixtures: grammars compiled for the dynamic
// engine, and two dynamic constraints compared along seeded random walks
// (masks, forced tokens, acceptance, token and byte commits and their errors
// must agree at every prefix).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/grammar.h"
#include "quenlor/state.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/state/dynamic_constraint_state.h"

namespace quenlor::runtime::dynamic_transfer::walks {

using vocab::Vocab;

// One grammar of a test's table: its name, front end and source.
struct Language {
  const char* name;
  GrammarSourceKind kind;
  const char* source;
};

// A fixture that does not compile is a broken test: its error is thrown.
inline DynamicConstraint compile(GrammarSourceKind kind, const std::string& source, const Vocab& vocab) {
  Result<DynamicConstraint> compiled = compile_dynamic_constraint(Grammar(kind, source), vocab);
  if (!compiled) throw std::runtime_error(compiled.error().display());
  return std::move(*compiled);
}

inline std::vector<std::uint32_t> mask_of(const DynamicConstraintState& state) {
  std::vector<std::uint32_t> mask(state.mask_len());
  if (auto failed = state.fill_mask(mask)) throw std::runtime_error(failed->display());
  return mask;
}

// The two constraints answer alike along seeded random walks: masks,
// forced tokens, acceptance, token and byte commits and their errors.
// Token ids below `stray_ids` are tried at random. The accepted token
// commits are counted into `commits_out`; without it they must be more than
// 20.
inline void expect_same_walks(const DynamicConstraint& a, const DynamicConstraint& b, const Vocab& vocab,
                              std::uint32_t stray_ids, int* commits_out = nullptr) {
  std::mt19937 rng(7);
  int commits = 0;
  for (int walk = 0; walk < 12; ++walk) {
    DynamicConstraintState sa = a.start();
    DynamicConstraintState sb = b.start();
    for (int step = 0; step < 10 && !sa.is_rejected(); ++step) {
      const auto ma = mask_of(sa);
      ASSERT_EQ(ma, mask_of(sb)) << "walk " << walk << " step " << step;
      ASSERT_EQ(forced(sa), forced(sb));
      ASSERT_EQ(is_accepting(sa), is_accepting(sb));
      std::vector<std::uint32_t> allowed;
      for (std::uint32_t id = 0; id < ma.size() * 32; ++id) {
        if ((ma[id / 32] >> (id % 32)) & 1) allowed.push_back(id);
      }
      const bool stray = allowed.empty() || rng() % 5 == 0;
      if (rng() % 4 == 0) {
        const std::string text = stray ? "zz" : std::string(vocab.get(allowed[rng() % allowed.size()]).value_or(""));
        const auto ea = sa.commit_bytes(text);
        const auto eb = sb.commit_bytes(text);
        ASSERT_EQ(ea.has_value(), eb.has_value());
        if (ea) EXPECT_EQ(ea->display(), eb->display());
        if (ea) break;
        continue;
      }
      const std::uint32_t token = stray ? static_cast<std::uint32_t>(rng() % stray_ids) : allowed[rng() % allowed.size()];
      const auto ea = sa.commit_token(token);
      const auto eb = sb.commit_token(token);
      ASSERT_EQ(ea.has_value(), eb.has_value()) << "token " << token;
      if (ea) {
        EXPECT_EQ(ea->display(), eb->display());
        break;
      }
      ++commits;
    }
  }
  if (commits_out != nullptr) {
    *commits_out += commits;
    return;
  }
  EXPECT_GT(commits, 20) << "the walks must get somewhere";
}

}  // namespace quenlor::runtime::dynamic_transfer::walks
