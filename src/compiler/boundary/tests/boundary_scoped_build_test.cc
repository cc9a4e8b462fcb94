// The scoped boundary build against the brute-force reading language on
// random compositions: only the scope's initial states read, the scope's
// filter terminals leave the follow relation, an active mask limits the
// terminals, and crossing-only scopes keep the words that leave the start
// component.
#include <gtest/gtest.h>

#include <optional>

#include "boundary_harness.h"
#include "walk_harness.h"
#include "compiler/boundary/crossing/flat_transitions.h"
#include "compiler/boundary/crossing/token_support.h"
#include "compiler/boundary/walk/walk.h"
#include "compiler/boundary/crossing/accepted_pairs.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler::boundary_scoped_build_test {
namespace {

using boundary_harness::Composition;
namespace scope = terminal_dwa::scope;
namespace tdt = terminal_dwa::testing;

struct Shard {
  scope::BoundaryAnalysisScope scope;
  std::vector<std::uint8_t> active;
};

Shard random_shard(boundary_harness::Random& random, const Composition& c) {
  std::uint32_t component = c.leaf_owners[random.below(static_cast<std::uint32_t>(c.leaf_owners.size()))];
  const auto ownership = boundary_harness::leaf_ownership(c);
  EXPECT_EQ(*ownership->terminal_owners, c.owners);
  const lexer::StateList resets = c.tokenizer.deterministic_reset_states();
  Shard shard{scope::BoundaryAnalysisScope::create(
                  scope::InitialStateDomain::from_mask(c.tokenizer.num_states(), c.block(component)).value(),
                  std::vector<std::uint32_t>(resets.begin(), resets.end()), ownership, component, random.odds(2),
                  c.follow_transparent)
                  .value(),
              {}};
  if (random.odds(3)) {
    shard.active.assign(c.terminals(), 1);
    shard.active[random.below(c.terminals())] = 0;
  }
  return shard;
}

// The reading language of the scope by brute force, in raw coordinates.
std::map<tdt::Word, tdt::Pairs> expected(const Composition& c, const vocab::Vocab& vocab, const Shard& shard) {
  const tdt::RandomTerminalGrammar g = boundary_harness::reading_grammar(c);
  const std::vector<std::uint8_t> mask =
      shard.active.empty() ? std::vector<std::uint8_t>(c.terminals(), 1) : shard.active;
  std::map<tdt::Word, tdt::Pairs> out;
  for (const auto& [word, pairs] : tdt::expected_language(c.tokenizer, vocab, g, mask)) {
    const bool crosses = std::any_of(word.begin(), word.end(), [&](std::int32_t t) {
      return c.owners[static_cast<std::uint32_t>(t)] != shard.scope.start_component;
    });
    if (shard.scope.crossing_only && !crosses) continue;
    tdt::Pairs kept;
    for (const auto& [state, token] : pairs) {
      if (shard.scope.initial_domain.contains(state)) kept.emplace(state, token);
    }
    if (!kept.empty()) out.emplace(word, std::move(kept));
  }
  return out;
}

TEST(BoundaryScopedBuild, MatchesTheReadingLanguage) {
  int nonempty = 0;
  boundary_harness::for_each_random_composition(118, 120, [&](boundary_harness::Random& random,
                                                              const Composition& c,
                                                              const vocab::Vocab& vocab, int round) {
    const Shard shard = random_shard(random, c);
    const auto table = boundary_flat_transitions::build(c.tokenizer, false);
    scope::ScopedBuildInputs in;
    in.tokenizer = &c.tokenizer;
    in.vocab = &vocab;
    in.terminal_count = c.terminals();
    in.ignore = c.ignore_terminal;
    in.disallowed = &c.disallowed;
    in.scope = &shard.scope;
    in.active = shard.active;
    if (random.odds(2)) in.flat = *table;
    // Partitions of a crossing-only scope read from their crossing prefixes'
    // states, or, with the narrowing off, from the whole domain: the same
    // language either way.
    std::optional<testing::ScopedEnv> seeds_off;
    if (round % 2 == 1) seeds_off.emplace("QUENLOR_DISABLE_BOUNDARY_PREFIX_SEEDS", "");
    const dwa_merge::LocalIdMapTerminalDwa got = scope::build_scoped_boundary_id_map_and_terminal_dwa_with_filter(in);
    EXPECT_TRUE(got.dwa.compute_is_acyclic());
    for (std::uint32_t s = 0; s < c.tokenizer.num_states(); ++s) {
      if (!shard.scope.initial_domain.contains(s)) {
        EXPECT_EQ(got.id_map.tokenizer_states.original_to_internal[s], artifact::kUnmapped);
      }
    }
    const std::map<tdt::Word, tdt::Pairs> want = expected(c, vocab, shard);
    EXPECT_EQ(tdt::language(got), want);
    nonempty += !want.empty();
  });
  EXPECT_GT(nonempty, 60);
}

using boundary_harness::language_of;

// The query jobs under every tile size and with or without the terminal
// filter give the scope's reading language; the view policy does too.
TEST(BoundaryScopedBuild, QueryJobsKeepTheLanguage) {
  int tiled = 0;
  boundary_harness::for_each_random_composition(1180, 60, [&](boundary_harness::Random& random,
                                                              const Composition& c, const vocab::Vocab& vocab, int) {
    Shard shard = random_shard(random, c);
    shard.active.clear();
    boundary_walk::BoundaryTerminalDwaInput input = boundary_harness::walk_input(c, vocab, shard.scope);
    if (random.odds(2)) input.flat_table = boundary_flat_transitions::build(c.tokenizer, false);
    const std::map<tdt::Word, tdt::Pairs> want = expected(c, vocab, shard);
    const boundary_walk::BoundaryWalkOutput plain =
        boundary_walk::build_boundary_terminal_dwa_on_view_policy(input, nullptr, std::nullopt, false);
    EXPECT_EQ(language_of(plain), want);
    EXPECT_EQ(language_of(boundary_walk::build_boundary_terminal_dwa_on_view_policy(input, nullptr, std::nullopt, true)),
              want);
    std::set<std::uint32_t> accepted;
    for (const auto& [word, pairs] : want) {
      for (const auto& [state, token] : pairs) accepted.insert(token);
    }
    EXPECT_EQ(plain.profile.accepted_token_count, accepted.size());
    for (std::optional<std::uint64_t> size : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1},
                                              std::optional<std::uint64_t>{32}}) {
      for (bool support : {false, true}) {
        SCOPED_TRACE(std::to_string(size.value_or(0)) + (support ? " support" : ""));
        const std::optional<boundary_walk::BoundaryWalkOutput> got =
            boundary_walk::build_boundary_terminal_dwa_query_jobs(input, nullptr, size, support, false);
        ASSERT_TRUE(got);
        EXPECT_EQ(language_of(*got), want);
        if (size == 1u && shard.scope.crossing_only && vocab.size() >= 2 && !got->profile.covers_vocabulary) ++tiled;
      }
    }
  });
  EXPECT_GT(tiled, 0);
}

// The query under every combination of query view, identity, tile size and
// terminal support, with the view, summary, identity and certificate
// validations on, gives the scope's reading language and its tokens; each
// default-on shortcut of the query off gives it too. On crossing-only scopes those tokens lie inside
// the follow-aware crossing support, which lies inside the reference one.
TEST(BoundaryScopedBuild, QueryPathsUnderEverySwitch) {
  testing::ScopedEnv factored("QUENLOR_VALIDATE_BOUNDARY_FACTORED_QUERY_VIEW", "");
  testing::ScopedEnv view_check("QUENLOR_VALIDATE_BOUNDARY_QUERY_VIEW", "");
  testing::ScopedEnv batched("QUENLOR_VALIDATE_BOUNDARY_BATCHED_TOKEN_SUPPORT", "");
  testing::ScopedEnv borrowed("QUENLOR_VALIDATE_BOUNDARY_BORROWED_QUERY", "");
  testing::ScopedEnv direct("QUENLOR_VALIDATE_BOUNDARY_DIRECT_IDENTITY", "");
  testing::ScopedEnv minimum("QUENLOR_VALIDATE_BOUNDARY_NATIVE_MINIMUM", "");
  testing::ScopedEnv root("QUENLOR_VALIDATE_BOUNDARY_CERTIFIED_ROOT_SUPPORT", "");
  boundary_harness::Random random(1181);
  std::string err;
  int crossing = 0;
  for (int round = 0; round < 48; ++round) {
    SCOPED_TRACE(round);
    // Half the rounds are large enough for a query view.
    const Composition c = random.composition(round % 2 == 0 ? 300 : 0);
    vocab::Vocab vocab = random.vocabulary();
    if (round % 4 != 0) vocab = boundary_harness::without_empty_tokens(std::move(vocab));
    Shard shard = random_shard(random, c);
    shard.active.clear();
    boundary_walk::BoundaryTerminalDwaInput input = boundary_harness::walk_input(c, vocab, shard.scope);
    if (round % 3 != 0) input.flat_table = boundary_flat_transitions::build(c.tokenizer, false);
    const std::map<tdt::Word, tdt::Pairs> want = expected(c, vocab, shard);
    std::set<std::uint32_t> tokens;
    for (const auto& [word, pairs] : want) {
      for (const auto& [state, token] : pairs) tokens.insert(token);
    }
    auto check = [&](const std::optional<boundary_walk::BoundaryWalkOutput>& got) {
      ASSERT_TRUE(got);
      EXPECT_EQ(language_of(*got), want);
      artifact::InternalIdMap map = got->id_map;
      map.materialize_deferred_vocab_singletons();
      EXPECT_EQ(boundary_walk::accepted_tokens(got->dwa, map, input.settings), tokens);
      EXPECT_EQ(constraint_compose::accepted_original_tokens(got->dwa, map), tokens);
    };
    ::testing::internal::CaptureStderr();
    for (bool view : {false, true}) {
      for (bool identity : {false, true}) {
        for (std::optional<std::uint64_t> size : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1},
                                                  std::optional<std::uint64_t>{32}}) {
          for (bool support : {false, true}) {
            SCOPED_TRACE(std::string(view ? "view " : "") + (identity ? "identity " : "") +
                         std::to_string(size.value_or(0)) + (support ? " support" : ""));
            check(boundary_walk::build_boundary_terminal_dwa_query(input, nullptr, size, support, view, identity));
          }
        }
      }
    }
    err += ::testing::internal::GetCapturedStderr();
    for (const char* name :
         {"QUENLOR_BOUNDARY_FACTORED_QUERY_VIEW", "QUENLOR_BOUNDARY_ROOT_SUPPORT_BOUND",
          "QUENLOR_BOUNDARY_SUMMARIZE_AFTER_MIN", "QUENLOR_BOUNDARY_BATCHED_TOKEN_SUPPORT",
          "QUENLOR_BOUNDARY_BORROWED_QUERY", "QUENLOR_BOUNDARY_REUSE_NATIVE_MINIMUM",
          "QUENLOR_BOUNDARY_DIRECT_IDENTITY_ENTRY", "QUENLOR_BOUNDARY_PACK_INITIAL_TSIDS",
          "QUENLOR_BOUNDARY_CERTIFIED_ROOT_SUPPORT", "QUENLOR_BOUNDARY_BORROWED_NATIVE_SEED"}) {
      SCOPED_TRACE(name);
      testing::ScopedEnv off(name, "0");
      ::testing::internal::CaptureStderr();
      const boundary_walk::BoundaryTerminalDwaInput switched = boundary_harness::reading_env(input);
      check(boundary_walk::build_boundary_terminal_dwa_query(switched, nullptr, 32, true, true, true));
      check(boundary_walk::build_boundary_terminal_dwa_query(switched, nullptr, std::nullopt, false, true, true));
      (void)::testing::internal::GetCapturedStderr();
    }
    if (!shard.scope.crossing_only) continue;
    const std::vector<bool>& initial = *shard.scope.initial_domain.mask;
    const std::uint32_t component = shard.scope.start_component;
    const auto reference = boundary_token_support::crossing_token_support(c.tokenizer, vocab, initial, c.owners, component);
    const auto follow = boundary_token_support::crossing_token_support_with_prepared_transitions(
        c.tokenizer, vocab, initial, c.owners, component, c.disallowed, c.ignore_terminal, input.follow_transparent,
        nullptr, nullptr);
    ASSERT_TRUE(reference && follow);
    const std::set<std::uint32_t> wide(reference->tokens.begin(), reference->tokens.end());
    const std::set<std::uint32_t> narrow(follow->tokens.begin(), follow->tokens.end());
    EXPECT_TRUE(std::includes(wide.begin(), wide.end(), narrow.begin(), narrow.end()));
    EXPECT_TRUE(std::includes(narrow.begin(), narrow.end(), tokens.begin(), tokens.end()));
    crossing += !tokens.empty();
  }
  EXPECT_GT(crossing, 3);
  for (const char* line : {"[quenlor/validate][factored_query_view] exact=true states=",
                           "[quenlor/validate][boundary_query_view] component=",
                           "[quenlor/validate][borrowed_query] exact_graph=true exact_maps=true tokens=",
                           "[quenlor/validate][boundary_batched_token_support] exact_full_weight=true states=",
                           "[quenlor/validate][boundary_direct_identity] exact_graph=true exact_maps=true tokens=",
                           "[quenlor/validate][native_root_support] exact_full_weight=true states=",
                           "[quenlor/validate][reuse_native_minimum] exact_graph=true tokens="}) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
}

TEST(BoundaryScopedBuild, InvariantsAndDebugLines) {
  boundary_harness::Random random(3);
  const Composition c = random.composition();
  const vocab::Vocab vocab = random.vocabulary();
  const Shard shard = random_shard(random, c);
  scope::ScopedBuildInputs in;
  in.tokenizer = &c.tokenizer;
  in.vocab = &vocab;
  in.terminal_count = c.terminals();
  in.scope = &shard.scope;
  const Composition other = random.composition();
  const scope::ScopedBoundarySharedContext foreign{&other.tokenizer};
  in.context = &foreign;
  EXPECT_THROW((void)scope::build_scoped_boundary_id_map_and_terminal_dwa_with_filter(in), InternalInvariantViolation);
  const scope::ScopedBoundarySharedContext own{&c.tokenizer};
  in.context = &own;
  {
    testing::ScopedEnv debug("QUENLOR_DEBUG_SCOPED_BOUNDARY", "");
    ::testing::internal::CaptureStderr();
    (void)scope::build_scoped_boundary_id_map_and_terminal_dwa_with_filter(in);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SCOPED_INPUT o2i=["), std::string::npos) << err;
    EXPECT_NE(err.find("SCOPED_FAMILY name=l2p o2i=["), std::string::npos) << err;
    EXPECT_NE(err.find("SCOPED_PART idx="), std::string::npos) << err;
  }
  {
    // A crossing-only scope narrows each partition to its crossing
    // prefixes' states, unless a switch keeps the whole domain.
    const auto crossing = scope::BoundaryAnalysisScope::create(shard.scope.initial_domain,
                                                               *shard.scope.reset_states, shard.scope.ownership,
                                                               shard.scope.start_component, true, std::nullopt)
                              .value();
    in.scope = &crossing;
    testing::ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
    ::testing::internal::CaptureStderr();
    (void)scope::build_scoped_boundary_id_map_and_terminal_dwa_with_filter(in);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[quenlor/profile][boundary_partition_prefix_support] "
                                                            "partition=p"),
              std::string::npos);
    for (const char* name : {"QUENLOR_DISABLE_BOUNDARY_PREFIX_SEEDS", "QUENLOR_DISABLE_BOUNDARY_PARTITION_PREFIX_SEEDS"}) {
      testing::ScopedEnv off(name, "0");
      ::testing::internal::CaptureStderr();
      (void)scope::build_scoped_boundary_id_map_and_terminal_dwa_with_filter(in);
      EXPECT_EQ(::testing::internal::GetCapturedStderr().find("boundary_partition_prefix_support"), std::string::npos)
          << name;
    }
    in.scope = &shard.scope;
  }
  // Reset states other than the tokenizer's.
  const auto moved = scope::BoundaryAnalysisScope::create(shard.scope.initial_domain, {c.tokenizer.num_states() - 1},
                                                          shard.scope.ownership, shard.scope.start_component, false,
                                                          std::nullopt)
                         .value();
  in.scope = &moved;
  EXPECT_THROW((void)scope::build_scoped_boundary_id_map_and_terminal_dwa_with_filter(in), InternalInvariantViolation);
}

}  // namespace
}  // namespace quenlor::compiler::boundary_scoped_build_test
