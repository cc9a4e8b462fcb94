// The identity road of the scoped boundary builds on random compositions:
// the direct road (native event walk) gives the ordinary road's graph and
// maps, both give the plain scoped build's language, over the whole
// tokenizer and over an observation, with the certificate's root support
// equal to the reference; the entries decline where their rules say.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "boundary_harness.h"
#include "walk_harness.h"
#include "compiler/boundary/crossing/flat_transitions.h"
#include "compiler/boundary/walk/walk.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler::boundary_identity_test {
namespace {

using boundary_harness::Composition;
namespace scope = terminal_dwa::scope;

struct Case {
  Composition c;
  vocab::Vocab vocab;
  scope::BoundaryAnalysisScope scope;
  std::shared_ptr<const std::vector<std::uint32_t>> flat;
};

// One component's block; crossing-only with `crossing`. Tokens without
// bytes are dropped (the identity road declines on them).
Case random_case(boundary_harness::Random& random, bool crossing) {
  Composition c = random.composition();
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  random.vocabulary().for_each([&](vocab::TokenId id, std::string_view bytes) {
    if (!bytes.empty()) pairs.emplace_back(id, std::string(bytes));
  });
  if (pairs.empty()) pairs.emplace_back(1, "abc");
  const std::uint32_t component = c.leaf_owners[random.below(static_cast<std::uint32_t>(c.leaf_owners.size()))];
  const auto ownership = boundary_harness::leaf_ownership(c);
  const lexer::StateList resets = c.tokenizer.deterministic_reset_states();
  scope::BoundaryAnalysisScope s =
      scope::BoundaryAnalysisScope::create(
          scope::InitialStateDomain::from_mask(c.tokenizer.num_states(), c.block(component)).value(),
          std::vector<std::uint32_t>(resets.begin(), resets.end()), ownership, component, crossing,
          c.follow_transparent)
          .value();
  auto flat = boundary_flat_transitions::build(c.tokenizer, false);
  return Case{std::move(c), vocab::Vocab::create(std::move(pairs)), std::move(s), std::move(flat)};
}

terminal_dwa::ScopedIdentityInputs inputs_of(const Case& k) {
  terminal_dwa::ScopedIdentityInputs in;
  in.tokenizer = &k.c.tokenizer;
  in.vocab = &k.vocab;
  in.ignore = k.c.ignore_terminal;
  in.grammar_terminals = k.c.terminals();
  in.disallowed = &k.c.disallowed;
  in.flat_table = k.flat;
  in.scope = &k.scope;
  return in;
}

dwa_merge::LocalIdMapTerminalDwa plain_build(const Case& k) {
  scope::ScopedBuildInputs in;
  in.tokenizer = &k.c.tokenizer;
  in.vocab = &k.vocab;
  in.terminal_count = k.c.terminals();
  in.ignore = k.c.ignore_terminal;
  in.disallowed = &k.c.disallowed;
  in.flat = *k.flat;
  in.scope = &k.scope;
  return scope::build_scoped_boundary_id_map_and_terminal_dwa_with_filter(in);
}

void expect_same_language(const dwa_merge::LocalIdMapTerminalDwa& got, dwa_merge::LocalIdMapTerminalDwa want) {
  want.id_map.materialize_deferred_vocab_singletons();
  const auto mismatch = terminal_dwa::terminal_dwa_equivalence::compare(got, want);
  EXPECT_FALSE(mismatch) << mismatch->display();
}

std::size_t count(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// With the validations on, every direct build is checked against the
// ordinary road (graph and maps) and its certificate against the
// reference; the result has the plain scoped build's language with the
// direct road on and off, and the observation entry over every state gives
// it too.
TEST(BoundaryIdentity, DirectRoadIsTheOrdinaryRoad) {
  testing::ScopedEnv direct_check("QUENLOR_VALIDATE_BOUNDARY_DIRECT_IDENTITY", "");
  testing::ScopedEnv root_check("QUENLOR_VALIDATE_BOUNDARY_CERTIFIED_ROOT_SUPPORT", "");
  boundary_harness::Random random(1183);
  std::string err;
  int certificates = 0, declined = 0;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    const Case k = random_case(random, round % 4 != 3);
    const dwa_merge::LocalIdMapTerminalDwa plain = plain_build(k);
    ::testing::internal::CaptureStderr();
    const std::optional<terminal_dwa::ScopedIdentityBuild> got =
        terminal_dwa::build_scoped_boundary_identity_with_certificate(inputs_of(k));
    err += ::testing::internal::GetCapturedStderr();
    if (!got) {
      // Only a scope where no pair reads declines here.
      dwa_merge::LocalIdMapTerminalDwa bare = plain;
      bare.id_map.materialize_deferred_vocab_singletons();
      EXPECT_TRUE(terminal_dwa::testing::language(bare).empty());
      ++declined;
      continue;
    }
    expect_same_language(got->output, plain);
    if (got->certificate) {
      ++certificates;
      EXPECT_FALSE(k.c.ignore_terminal);
      ASSERT_TRUE(got->certificate->root_support);
      EXPECT_EQ(*got->certificate->root_support, terminal_dwa::native_support_reference(got->output.dwa));
    }
    {
      testing::ScopedEnv off("QUENLOR_BOUNDARY_DIRECT_IDENTITY_ENTRY", "0");
      const auto ordinary = terminal_dwa::build_scoped_boundary_identity_with_certificate(inputs_of(k));
      ASSERT_TRUE(ordinary);
      EXPECT_FALSE(ordinary->certificate);
      expect_same_language(ordinary->output, plain);
    }
    // Every state observed: the same TSIDs, the same language; without the
    // direct road an observation declines.
    std::vector<std::uint32_t> all(k.c.tokenizer.num_states());
    std::iota(all.begin(), all.end(), 0u);
    const auto borrowed = terminal_dwa::build_scoped_boundary_borrowed_identity_with_certificate(inputs_of(k), all, all);
    if (got->certificate || borrowed) {
      ASSERT_TRUE(borrowed);
      expect_same_language(borrowed->output, plain);
    }
    for (const char* seed : {"1", "0"}) {
      testing::ScopedEnv seeds("QUENLOR_BOUNDARY_BORROWED_NATIVE_SEED", seed);
      const auto again = terminal_dwa::build_scoped_boundary_borrowed_identity_with_certificate(inputs_of(k), all, all);
      ASSERT_EQ(static_cast<bool>(again), static_cast<bool>(borrowed));
      if (again) expect_same_language(again->output, borrowed->output);
    }
    testing::ScopedEnv off("QUENLOR_BOUNDARY_DIRECT_IDENTITY_ENTRY", "0");
    EXPECT_FALSE(terminal_dwa::build_scoped_boundary_borrowed_identity_with_certificate(inputs_of(k), all, all));
  }
  const std::size_t direct = count(err, "[quenlor/validate][boundary_direct_identity] exact_graph=true exact_maps=true");
  EXPECT_GT(direct, 10u);
  EXPECT_GT(certificates, 5);
  EXPECT_LT(declined, 40);
  EXPECT_EQ(count(err, "[quenlor/validate][native_root_support] exact_full_weight=true states="),
            static_cast<std::size_t>(certificates));
}

// The entries' own declines, each against a case the identity road builds.
TEST(BoundaryIdentity, Declines) {
  boundary_harness::Random random(1184);
  Case k = random_case(random, true);
  while (!terminal_dwa::build_scoped_boundary_identity_with_certificate(inputs_of(k))) k = random_case(random, true);
  const std::uint32_t n = k.c.tokenizer.num_states();
  std::vector<std::uint32_t> all(n);
  std::iota(all.begin(), all.end(), 0u);
  const vocab::Vocab empty_token = vocab::Vocab::create({{0, "ab"}, {1, ""}});
  const vocab::Vocab too_many = [] {
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    for (std::uint32_t i = 0; i < 4097; ++i) pairs.emplace_back(i, "a");
    return vocab::Vocab::create(std::move(pairs));
  }();
  const vocab::Vocab high_id = vocab::Vocab::create({{2'000'000, "ab"}});
  const auto short_flat = std::make_shared<const std::vector<std::uint32_t>>(std::size_t{n} * 256 - 1, 0u);
  struct Row {
    const char* name;
    std::function<void(terminal_dwa::ScopedIdentityInputs&)> change;
  };
  const std::vector<Row> rows = {
      {"a token without bytes", [&](auto& in) { in.vocab = &empty_token; }},
      {"4,097 tokens", [&](auto& in) { in.vocab = &too_many; }},
      {"a token id of 2,000,000", [&](auto& in) { in.vocab = &high_id; }},
      {"another grammar terminal count", [&](auto& in) { in.grammar_terminals += 1; }},
      {"a flat table of another size", [&](auto& in) { in.flat_table = short_flat; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    terminal_dwa::ScopedIdentityInputs in = inputs_of(k);
    row.change(in);
    EXPECT_FALSE(terminal_dwa::build_scoped_boundary_identity_with_certificate(in));
  }
  // Observations the borrowed entry refuses: unordered, inconsistent,
  // empty, and one leaving out a reset state.
  std::vector<std::uint32_t> swapped = all;
  std::swap(swapped[0], swapped[1]);
  EXPECT_FALSE(terminal_dwa::build_scoped_boundary_borrowed_identity_with_certificate(inputs_of(k), all, swapped));
  EXPECT_FALSE(terminal_dwa::build_scoped_boundary_borrowed_identity_with_certificate(
      inputs_of(k), std::vector<std::uint32_t>(n, artifact::kUnmapped), {}));
  const std::uint32_t reset = k.c.tokenizer.deterministic_reset_states().front();
  std::vector<std::uint32_t> raw_to_local(n, artifact::kUnmapped), local_to_raw;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (s == reset) continue;
    raw_to_local[s] = static_cast<std::uint32_t>(local_to_raw.size());
    local_to_raw.push_back(s);
  }
  EXPECT_FALSE(
      terminal_dwa::build_scoped_boundary_borrowed_identity_with_certificate(inputs_of(k), raw_to_local, local_to_raw));

  // A longest token of two bytes never takes the direct road: no certificate.
  const vocab::Vocab two_bytes = vocab::Vocab::create({{0, "ab"}, {1, "ba"}, {2, "cd"}, {3, "a"}});
  terminal_dwa::ScopedIdentityInputs in = inputs_of(k);
  in.vocab = &two_bytes;
  testing::ScopedEnv check("QUENLOR_VALIDATE_BOUNDARY_DIRECT_IDENTITY", "");
  ::testing::internal::CaptureStderr();
  const auto built = terminal_dwa::build_scoped_boundary_identity_with_certificate(in);
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (built) EXPECT_FALSE(built->certificate);
  EXPECT_EQ(err.find("boundary_direct_identity"), std::string::npos) << err;
}

}  // namespace
}  // namespace quenlor::compiler::boundary_identity_test
