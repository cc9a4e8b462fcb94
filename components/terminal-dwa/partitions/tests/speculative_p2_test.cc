#include "quenlor/terminal_dwa/speculative_p2.h"

#include <gtest/gtest.h>

#include <functional>

#include "captured_stderr.h"
#include "partition_fixture.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/terminal_dwa_equivalence.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"

namespace quenlor::terminal_dwa {
namespace {

using base::BitSet;
using lexer::Expr;
using test_support::ScopedEnv;
using namespace quenlor::terminal_dwa::testing;

// Every build here is of partition "p2".
struct Fixture : PartitionFixture {
  using PartitionFixture::PartitionFixture;
  PartitionBuildInputs inputs(const vocab::Vocab& vocab) const { return PartitionFixture::inputs("p2", vocab); }
  // The crossing terminals the classification will find.
  BitSet crossing(const vocab::Vocab& vocab) const {
    const std::vector<std::uint8_t> classes = classify_terminal_path_lengths_with_probe(
        "p2", tokenizer, vocab, *disallowed, num_terminals, nullptr, nullptr, L2pSettings::read());
    BitSet out(num_terminals);
    for (std::uint32_t t = 0; t < num_terminals; ++t) {
      if (classes[t] == 2) out.set(t);
    }
    return out;
  }
};

void expect_same(const std::optional<PartitionTerminalDwas>& plain, const std::optional<PartitionTerminalDwas>& got,
                 const std::string& where) {
  ASSERT_EQ(plain.has_value(), got.has_value()) << where;
  if (!plain) return;
  for (const auto& [a, b] : {std::pair{&plain->l1, &got->l1}, std::pair{&plain->l2p, &got->l2p},
                             std::pair{&plain->split_l1, &got->split_l1}}) {
    ASSERT_EQ(a->has_value(), b->has_value()) << where;
    if (!*a) continue;
    const auto mismatch = terminal_dwa_equivalence::compare(**a, **b);
    EXPECT_FALSE(mismatch) << where << ": " << mismatch->display();
  }
}

// An exact run that reports the given sets through the probe, as the
// classification's exact test would, before building.
SpeculativeExactRun reporting(std::vector<BitSet> reports, std::optional<std::vector<std::uint8_t>>* witness_seen,
                              const PartitionBuildSettings& settings) {
  return [reports = std::move(reports), witness_seen, settings](const PartitionBuildInputs& in, bool* hit) {
    for (const BitSet& set : reports) (*in.probe)(set);
    {
      std::lock_guard lock(in.witness->mutex);
      *witness_seen = in.witness->mask;
    }
    return build_partition_id_map_and_terminal_dwa_impl(in, settings, nullptr, hit);
  };
}

// Whatever the witness, the result is the plain build's; only a first
// witness equal to the crossing set is a hit, and a set the restricted mask
// empties or an empty one starts no worker.
TEST(SpeculativeP2, ResultEqualsThePlainBuildOnHitsAndMisses) {
  ScopedEnv strict("QUENLOR_SPECULATIVE_P2_STRICT_REFERENCE", std::nullopt);
  PartitionBuildSettings settings;
  // A hit is read off the profile line, which follows the build's value.
  PartitionBuildSettings profiled = settings;
  profiled.room.compile_profile_enabled = true;
  std::size_t hits = 0, cases = 0;
  for (std::uint32_t seed = 0; seed < 30; ++seed) {
    const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
    const Fixture fx(g.exprs, seed % 2 == 1, g.disallowed);
    const vocab::Vocab vocab = random_token_vocab(seed, 16);
    const BitSet crossing = fx.crossing(vocab);
    if (crossing.is_empty()) continue;
    const std::uint32_t T = fx.num_terminals;
    const std::uint32_t first = static_cast<std::uint32_t>(*crossing.iter_ones().begin());
    BitSet subset(T), other(T);
    if (crossing.count_ones() > 1) subset.set(first);
    for (std::uint32_t t = 0; t < T; ++t) {
      if (!crossing.contains(t)) other.set(t);
    }
    std::vector<std::uint8_t> without_first(T, 1);
    without_first[first] = 0;
    struct Case {
      const char* name;
      std::vector<BitSet> reports;
      bool restricted;
      bool hit;
    };
    const std::vector<Case> scenarios = {
        {"witness equals", {crossing}, false, true},
        {"first of two", {crossing, other}, false, true},
        {"second of two", {other, crossing}, false, false},
        {"strict subset", {subset}, false, false},
        {"empty", {BitSet(T)}, false, false},
        {"restricted away", {BitSet::from_sparse_u32(T, std::vector<std::uint32_t>{first})}, true, false},
    };
    for (const Case& c : scenarios) {
      if (c.reports.front().is_empty() && c.name != std::string("empty")) continue;
      PartitionBuildInputs in = fx.inputs(vocab);
      if (c.restricted) in.restricted_mask = std::span<const std::uint8_t>(without_first);
      const std::optional<PartitionTerminalDwas> plain = build_partition_id_map_and_terminal_dwa_impl(in, settings);
      std::optional<std::vector<std::uint8_t>> witness;
      const SpeculativeExactRun run = reporting(c.reports, &witness, profiled);
      const std::string lines = captured([&] {
        expect_same(plain, build_partition_speculative_p2(in, profiled, &run),
                    std::string(c.name) + " seed " + std::to_string(seed));
      });
      const bool hit = lines.find("[quenlor/profile][speculative_p2_l2p] hit=true\n") != std::string::npos;
      EXPECT_EQ(hit, c.hit && !c.restricted) << c.name << " seed " << seed << "\n" << lines;
      // The witness is the first non-empty report the mask leaves.
      const bool none = c.reports.front().is_empty() || c.restricted;
      EXPECT_EQ(witness.has_value(), !none) << c.name << " seed " << seed;
      if (witness && !none) {
        for (std::uint32_t t = 0; t < T; ++t) EXPECT_EQ((*witness)[t] != 0, c.reports.front().contains(t));
      }
      if (!witness) EXPECT_NE(lines.find(" witness=None\n"), std::string::npos) << lines;
      hits += hit;
      ++cases;
    }
  }
  EXPECT_GT(hits, 10u);
  EXPECT_GT(cases, 60u);
}

// Two terminals that every token crosses: on a hit the exact run builds no
// single-terminal member, and the result is still present, the worker's.
struct Crossing {
  Fixture fx{{Expr::repeat(Expr::u8seq("a"), 1, std::nullopt), Expr::repeat(Expr::u8seq("b"), 1, std::nullopt)}, false, {}};
  vocab::Vocab vocab = vocab_of_tokens({"ab", "ba", "aab", "abb"});
  BitSet both = BitSet::from_sparse_u32(2, std::vector<std::uint32_t>{0, 1});
};

TEST(SpeculativeP2, HitWithoutSingleTerminalMemberAndItsLines) {
  Crossing f;
  PartitionBuildSettings settings;
  ASSERT_EQ(f.fx.crossing(f.vocab), f.both);
  std::optional<std::vector<std::uint8_t>> witness;
  const SpeculativeExactRun run = reporting({f.both}, &witness, settings);
  settings.room.speculative_p2_strict_reference = true;
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", std::nullopt);
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", std::nullopt);
  std::optional<PartitionTerminalDwas> got;
  const std::string lines = captured([&] { got = build_partition_speculative_p2(f.fx.inputs(f.vocab), settings, &run); });
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->l1);
  EXPECT_TRUE(got->l2p);
  // The strict reference speaks without a profile switch, and alone.
  EXPECT_EQ(lines, "[quenlor/profile][speculative_p2_strict_reference] differs=false\n");
  // The profile lines follow the value the builds are handed.
  settings.room.compile_profile_enabled = true;
  const SpeculativeExactRun profiled_run = reporting({f.both}, &witness, settings);
  const std::string profiled =
      captured([&] { build_partition_speculative_p2(f.fx.inputs(f.vocab), settings, &profiled_run); });
  EXPECT_NE(profiled.find("[quenlor/profile][speculative_p2_mask] hit=true exact=[0, 1] witness=Some([0, 1])\n"),
            std::string::npos)
      << profiled;
  EXPECT_NE(profiled.find("[quenlor/profile][speculative_p2_l2p] hit=true\n"), std::string::npos);
}

// A partition whose tokens touch no terminal builds nothing on either road,
// and the strict reference agrees.
TEST(SpeculativeP2, StrictReferenceOnAnEmptyResult) {
  Crossing f;
  const vocab::Vocab none = vocab_of_tokens({"zz", "z"});
  PartitionBuildSettings strict;
  strict.room.speculative_p2_strict_reference = true;
  std::optional<PartitionTerminalDwas> got = PartitionTerminalDwas{};
  const std::string lines = captured([&] { got = build_partition_speculative_p2(f.fx.inputs(none), strict); });
  EXPECT_FALSE(got);
  EXPECT_NE(lines.find("[quenlor/profile][speculative_p2_strict_reference] differs=false\n"), std::string::npos);
}

// The worker's own error reaches the caller once it has been joined: on a
// hit only the worker builds the crossing side, and its limit stops it.
TEST(SpeculativeP2, WorkerErrorReachesTheCallerAfterTheJoin) {
  Crossing f;
  PartitionBuildSettings settings;
  settings.l2p.reference_max_pairs = 1;
  std::optional<std::vector<std::uint8_t>> witness;
  const SpeculativeExactRun run = reporting({f.both}, &witness, settings);
  ScopedEnv strict("QUENLOR_SPECULATIVE_P2_STRICT_REFERENCE", std::nullopt);
  try {
    build_partition_speculative_p2(f.fx.inputs(f.vocab), settings, &run);
    ADD_FAILURE() << "the worker's limit did not reach the caller";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_NE(std::string(e.what()).find("(QUENLOR_L2P_REFERENCE_MAX_PAIRS)"), std::string::npos) << e.what();
  }
}

// The entry takes the road for label "p2" under the switch only, and never
// for an id-map-only request.
TEST(SpeculativeP2, EntryRoad) {
  Crossing f;
  ScopedEnv strict("QUENLOR_SPECULATIVE_P2_STRICT_REFERENCE", std::nullopt);
  const std::optional<PartitionTerminalDwas> plain =
      build_partition_id_map_and_terminal_dwa_impl(f.fx.inputs(f.vocab), PartitionBuildSettings::from_env());
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  for (const auto& [label, on, road] : {std::tuple{"p2", true, true}, std::tuple{"p2", false, false},
                                        std::tuple{"p20", true, false}, std::tuple{"p1", true, false}}) {
    ScopedEnv speculate("QUENLOR_SPECULATIVE_P2_L2P", on ? std::optional<std::string>("") : std::nullopt);
    PartitionBuildInputs in = f.fx.inputs(f.vocab);
    in.label = label;
    std::optional<PartitionTerminalDwas> got;
    const std::string lines = captured([&] { got = build_partition_id_map_and_terminal_dwa(in); });
    EXPECT_EQ(lines.find("[quenlor/profile][speculative_p2_l2p] hit=") != std::string::npos, road) << label << on;
    expect_same(plain, got, label);
  }
  ScopedEnv speculate("QUENLOR_SPECULATIVE_P2_L2P", "");
  PartitionBuildInputs map_only = f.fx.inputs(f.vocab);
  map_only.map_only = true;
  const std::string lines = captured([&] { build_partition_id_map_and_terminal_dwa(map_only); });
  EXPECT_EQ(lines.find("speculative_p2"), std::string::npos) << lines;
}

}  // namespace
}  // namespace quenlor::terminal_dwa
