// Master proofs of the walk kernel: the slice-prefix search on a small
// table, class-group coverage, and masks with the master against the
// brute-force reference and against the walk without it, on grammars with
// JSON-like strings (escapes, whitespace) where the master fires.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/artifact/slices/slice_leftovers.h"
#include "runtime/dynamic_mask/full_walk_dense/partition_probes.h"
#include "runtime/dynamic_mask/full_walk/master_proofs.h"
#include "runtime/switches.h"
#include "tests/runtime/walks/glr_walk_fixture.h"
#include "runtime/tests/synthetic_vocab.h"

namespace quenlor::runtime {
namespace {

using dynamic_mask::FullWalkCell;
using dynamic_mask::MasterDecision;
using dynamic_mask::GlrWalkConstraint;
using quenlor::test_support::ScopedEnv;
using testing::GlrGrammar;
using testing::GlrScenario;
using testing::mask_token_set;
using testing::RefConfig;
using Tokens = std::vector<std::pair<std::uint32_t, std::string>>;

// A slice over bytes 'a'..'c': `loop` accepts [abc]+, otherwise exactly
// `length` of them.
lexer::VocabPartitionDfa slice_of(bool loop, std::uint32_t length = 1) {
  lexer::VocabPartitionDfa d;
  d.byte_to_class.fill(0);
  for (char c : std::string("abc")) d.byte_to_class[static_cast<std::uint8_t>(c)] = 1;
  d.class_count = 2;
  const std::uint32_t states = loop ? 3 : length + 2;  // last state: dead
  const std::uint32_t dead = states - 1;
  for (std::uint32_t s = 0; s < states; ++s) {
    d.transitions.push_back(dead);
    d.transitions.push_back(s == dead ? dead : loop ? 1 : std::min(s + 1, dead));
    d.accepting.push_back(loop ? s == 1 : s == length);
    d.can_reach_accepting.push_back(s != dead);
  }
  return d;
}

// A chain table: state s steps to s + 1 on 'a'..'c' up to `last`, which
// loops on 'a' only; `future` and `matched` per state for terminal 0.
struct ChainTable {
  std::uint32_t last = 0;
  std::vector<bool> future;
  std::vector<bool> matched;
  FullWalkCell cell(std::uint32_t s, std::uint8_t b) {
    if (b < 'a' || b > 'c') return {};
    if (s == last) return b == 'a' ? FullWalkCell{s, false} : FullWalkCell{};
    return {s + 1, false};
  }
  bool future_contains(std::uint32_t s, std::uint32_t t) const { return t == 0 && future[s]; }
  dynamic_mask::FullWalkTerminals matched_terminals(std::uint32_t s) const {
    return matched[s] ? dynamic_mask::FullWalkTerminals{0} : dynamic_mask::FullWalkTerminals{};
  }
};

// The residual probe walks a partition's strings through a terminal's own
// DFA: terminal 0 is "a" then any run of a; state 0 sits at its start.
TEST(MasterProofs, PartitionResidualProbe) {
  using dynamic_mask::full_walk_dense::partition_probes::residual_probe;
  lexer::DFA own(2);
  own.ensure_group_capacity(1);
  own.add_transition(0, 'a', 1);
  own.add_transition(1, 'a', 1);
  own.overwrite_state_metadata(1, base::BitSet::from_sparse_u32(1, std::vector<std::uint32_t>{0}), base::BitSet(1));
  own.recompute_possible_futures();
  lexer::DFA shell(1);
  shell.ensure_group_capacity(1);
  lexer::Tokenizer tokenizer = lexer::Tokenizer::from_parts(shell, 1, nullptr);
  const lexer::VocabPartitionDfa abc = slice_of(true);
  EXPECT_EQ(residual_probe(tokenizer, 0, 0, abc), 2);  // no residual table
  tokenizer.set_terminal_residual_coordinates(lexer::TerminalResidualCoordinates::from_rows_and_dfas(
      {{{0, 0}}}, {std::make_shared<const lexer::DFA>(std::move(own))}));
  lexer::VocabPartitionDfa only_a = abc;
  for (char c : std::string("bc")) only_a.byte_to_class[static_cast<std::uint8_t>(c)] = 0;
  EXPECT_EQ(residual_probe(tokenizer, 0, 0, only_a), 1);  // a+ stays inside
  EXPECT_EQ(residual_probe(tokenizer, 0, 0, abc), 0);     // "b" leaves it
  EXPECT_EQ(residual_probe(tokenizer, 0, 1, abc), 2);     // no entry for the terminal
  EXPECT_EQ(residual_probe(tokenizer, 1, 0, abc), 2);     // no row
}

TEST(MasterProofs, SlicePrefixSearchAnswers) {
  const ChainTable live{3, {true, true, true, true}, {false, false, false, false}};
  // The last state matches the terminal but cannot extend it: one byte
  // into it passes, a second fails.
  const ChainTable matched_end{2, {true, true, false}, {false, false, true}};
  struct Case {
    const char* name;
    ChainTable table;
    lexer::VocabPartitionDfa slice;
    std::optional<bool> expected;
  };
  lexer::VocabPartitionDfa empty = slice_of(true);
  empty.can_reach_accepting.assign(empty.can_reach_accepting.size(), 0);
  const std::vector<Case> cases{
      {"no live byte", live, empty, true},
      {"one byte within reach", live, slice_of(false, 1), true},
      {"'b' has no transition", ChainTable{0, {true}, {false}}, slice_of(false, 1), false},
      {"matched end, one byte", matched_end, slice_of(false, 2), true},
      {"matched end, one byte too many", matched_end, slice_of(false, 3), false},
  };
  for (Case c : cases) {
    EXPECT_EQ(dynamic_mask::direct_slice_prefix_contained_config(c.table, 0, 0, c.slice), c.expected) << c.name;
  }
  // A lexer that loops on every slice byte proves an infinite slice once
  // each pair is expanded; past the edge limit it is undecided.
  struct Loop {
    std::uint32_t states = 1;
    FullWalkCell cell(std::uint32_t s, std::uint8_t b) {
      if (b < 'a' || b > 'c') return {};
      return {(s + 1) % states, false};
    }
    bool future_contains(std::uint32_t, std::uint32_t) const { return true; }
    dynamic_mask::FullWalkTerminals matched_terminals(std::uint32_t) const { return {}; }
  };
  Loop small;
  EXPECT_EQ(dynamic_mask::direct_slice_prefix_contained_config(small, 0, 0, slice_of(true)), true);
  Loop large{20000};  // 3 live edges per pair, > 32,768 edges in all
  EXPECT_EQ(dynamic_mask::direct_slice_prefix_contained_config(large, 0, 0, slice_of(true)), std::nullopt);
}

TEST(MasterProofs, DecisionCoversClassGroups) {
  struct Case {
    MasterDecision decision;
    std::uint16_t group_class;
    bool covered;
  };
  const std::vector<Case> cases{
      {{0xFFFF, false}, 1, true},       {{0xFFFF, false}, 0x7FFF, true}, {{0xFFFF, false}, 0, false},
      {{0xFFFF, false}, 0x8000, false}, {{3, false}, 3, true},           {{3, false}, 4, false},
      {{3, false}, 0x8002, true},       {{0, true}, 0x8000, true},       {{0, true}, 0x8005, true},
      {{0, true}, 1, false},            {{0, false}, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.decision.covers(c.group_class), c.covered)
        << c.decision.radius << "/" << c.decision.whitespace << " class " << c.group_class;
  }
}

TEST(MasterProofs, SafeRadiusPassesOverUnboundedRadii) {
  struct Case {
    std::vector<std::optional<std::uint32_t>> radii;
    std::optional<std::uint16_t> expected;
  };
  const std::vector<Case> cases{
      {{0x10000, 7}, 7},         {{7, 0x10000}, 7},     {{0x10000}, std::nullopt},
      {{std::nullopt, 3}, 3},    {{0xFFFF, 7}, 0xFFFF}, {{0x1FFFF, 0}, 0},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dynamic_mask::master_detail::largest_bounded_radius(c.radii), c.expected)
        << c.radii.size() << " radii, first " << c.radii.front().value_or(0);
  }
}

// ---- Masks on string grammars.

constexpr const char* kStringTerminals =
    "S: /\"([^\"\\\\]|\\\\.)*\"/\nWS: /[ \\n]+/\n%ignore WS\n";

Tokens string_tokens(testing::SplitMix64& rng) {
  Tokens tokens = testing::random_tokens(rng, /*aliases=*/false);
  const std::vector<std::string> extra{"\"", "\"a", "a\"", "ab", "abcd ef", " ", "  ", "\n", " \n", "\\",
                                       "\\\"", "\\n", "a\\", "\",", ", \"", "x", "xyz", "\"]", "é", "a b"};
  std::uint32_t id = 100;
  for (const std::string& e : extra) tokens.emplace_back(id++, e);
  return tokens;
}

// A random grammar whose start rule begins with `start` (a rule over S).
std::string string_lark(testing::SplitMix64& rng, const char* start) {
  std::string lark = testing::random_lark(rng);
  lark.replace(0, 6, start);
  return lark + kStringTerminals;
}

struct Masks {
  std::set<std::uint32_t> flat;
  std::set<std::uint32_t> config;
};

using testing::must;

// Both tables' masks with the roots' raw sources.
Masks masks_with_sources(const GlrScenario& sc, const std::set<RefConfig>& configs) {
  const GlrWalkConstraint c = sc.constraint();
  return {must(sc.flat_mask(c, configs, true)), must(sc.config_mask(c, configs, true))};
}

TEST(ConfigMaster, StringGrammarMasksMatchReferenceWithAndWithoutMasters) {
  const ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  const ScopedEnv profitability("QUENLOR_PROFILE_MASTER_PROFITABILITY", "1");
  testing::SplitMix64 rng(4242);
  int fired = 0;
  int compared = 0;
  for (int round = 0; round < 40; ++round) {
    // Strings join the start rule as one more alternative, or follow it.
    const std::string lark = string_lark(rng, round % 2 == 0 ? "start: S |" : "start: S S |");
    GlrScenario sc(GlrGrammar::from_lark(lark), string_tokens(rng), 200);
    prepare_llg_slice_leftovers(vocab::Vocab::create(sc.tokens).entries(), sc.vocab, SliceLeftoverSwitches{});
    for (const std::string text : {"", "\"", "\"ab", "\"a\\", "\"a\\\"", "\"x\" ", "\"x\" \"b"}) {
      const std::set<RefConfig> roots = sc.committed(text);
      if (roots.empty()) continue;
      const std::set<std::uint32_t> expected = sc.reference(roots);
      ::testing::internal::CaptureStderr();
      const Masks with = masks_with_sources(sc, roots);
      const std::string err = ::testing::internal::GetCapturedStderr();
      Masks without;
      {
        const ScopedEnv off("QUENLOR_DISABLE_CONFIG_MASTER", "");
        without = masks_with_sources(sc, roots);
      }
      fired += err.find("profitable=true") != std::string::npos ? 1 : 0;
      ASSERT_EQ(with.flat, expected) << "flat after '" << text << "' of\n" << lark;
      ASSERT_EQ(with.config, expected) << "config after '" << text << "' of\n" << lark;
      ASSERT_EQ(without.flat, expected) << "flat, no master, after '" << text << "' of\n" << lark;
      ASSERT_EQ(without.config, expected) << "config, no master, after '" << text << "' of\n" << lark;
      ++compared;
    }
  }
  EXPECT_GT(compared, 150);
  // Inside strings the master takes most of these walks.
  EXPECT_GT(fired, 40);
}

// A guarded root walked alone takes none of the single-root steps: no
// configuration master is tried for it, while unguarded single roots of the
// same grammars try one. Both give the reference's masks.
TEST(ConfigMaster, GuardedSingleRootTakesNoSingleRootStep) {
  const ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  const ScopedEnv phases("QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES", "");
  testing::SplitMix64 rng(4343);
  int guarded = 0;
  int tried = 0;
  for (int round = 0; round < 30; ++round) {
    const std::string lark = string_lark(rng, "start: S S |");
    GlrScenario sc(GlrGrammar::from_lark(lark), string_tokens(rng), 200);
    prepare_llg_slice_leftovers(vocab::Vocab::create(sc.tokens).entries(), sc.vocab, SliceLeftoverSwitches{});
    for (const std::string text : {"\"x\"", "\"x\" ", "\"ab", "a", "ab", "\"x\" \"b"}) {
      for (const RefConfig& root : sc.committed(text)) {
        const std::set<RefConfig> one{root};
        ::testing::internal::CaptureStderr();
        const std::set<std::uint32_t> got = must(sc.config_mask(sc.constraint(), one, true));
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(got, sc.reference(one)) << "after '" << text << "' of\n" << lark;
        const bool candidate = err.find("[config_master_candidate]") != std::string::npos;
        if (root.guards.empty()) {
          tried += candidate ? 1 : 0;
        } else {
          ++guarded;
          EXPECT_FALSE(candidate) << "after '" << text << "' of\n" << lark << "\n" << err;
        }
      }
    }
  }
  EXPECT_GT(guarded, 10);
  EXPECT_GT(tried, 10);
}

// A root standing on an interned configuration (the start, whose epsilon
// moves give it several members) tries the configuration master with its
// raw source, but only a root that is exactly its source state takes the
// raw radius search: an interned root never prints a radius line.
TEST(ConfigMaster, InternedRootTakesNoRawRadius) {
  const ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  const ScopedEnv phases("QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES", "");
  const ScopedEnv radius("QUENLOR_PROFILE_RAW_TERMINAL_RADIUS", "");
  // Both switches are read once per process: a run that read them earlier
  // cannot show the radius lines.
  if (!RawRadiusSwitches::once().profile || !dynamic_mask::MasterSettings::read().raw_terminal_radius) {
    GTEST_SKIP() << "raw radius search or its line off in this process";
  }
  testing::SplitMix64 rng(4545);
  int interned = 0;
  int exact_with_radius = 0;
  for (int round = 0; round < 30; ++round) {
    const std::string lark = string_lark(rng, round % 2 == 0 ? "start: S |" : "start: S S |");
    GlrScenario sc(GlrGrammar::from_lark(lark), string_tokens(rng), 200);
    prepare_llg_slice_leftovers(vocab::Vocab::create(sc.tokens).entries(), sc.vocab, SliceLeftoverSwitches{});
    for (const std::string text : {"", "\"", "\"ab", "\"a\\", "\"x\" "}) {
      for (const RefConfig& root : sc.committed(text)) {
        if (!root.guards.empty()) continue;
        const std::set<RefConfig> one{root};
        ::testing::internal::CaptureStderr();
        const std::set<std::uint32_t> got = must(sc.config_mask(sc.constraint(), one, true));
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(got, sc.reference(one)) << "after '" << text << "' of\n" << lark;
        const std::size_t at = err.find("[config_master_candidate] source=");
        if (at == std::string::npos) continue;
        const std::size_t config = err.find(" config=", at) + 8;
        const std::uint64_t coordinate = std::stoull(err.substr(config, err.find(' ', config) - config));
        const bool radius_line = err.find("[raw_terminal_radius] ") != std::string::npos;
        if (coordinate < kHotConfigBase) {
          ++interned;
          EXPECT_FALSE(radius_line) << "after '" << text << "' of\n" << lark << "\n" << err;
        } else {
          exact_with_radius += radius_line ? 1 : 0;
        }
      }
    }
  }
  EXPECT_GT(interned, 10);
  EXPECT_GT(exact_with_radius, 0);
}

// The master's lines print the root's coordinate as the u32 it is: a tagged
// raw state s as 2147483648 + s, a hot id h as 2147483392 + h. The same
// string root is reached once with hot ids off and once with them on.
TEST(ConfigMaster, LinesPrintTaggedAndHotCoordinatesAsUnsignedNumbers) {
  const ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  const ScopedEnv phases("QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES", "");
  const ScopedEnv profitability("QUENLOR_PROFILE_MASTER_PROFITABILITY", "");
  testing::SplitMix64 rng(4444);
  GlrScenario sc(GlrGrammar::from_lark(string_lark(rng, "start: S S |")), string_tokens(rng), 200);
  prepare_llg_slice_leftovers(vocab::Vocab::create(sc.tokens).entries(), sc.vocab, SliceLeftoverSwitches{});
  const std::set<RefConfig> roots = sc.committed("\"ab");
  ASSERT_EQ(roots.size(), 1u);
  ASSERT_TRUE(roots.begin()->guards.empty());
  for (const bool hot : {false, true}) {
    SCOPED_TRACE(hot ? "hot ids on" : "hot ids off");
    DynamicNfaScanCache scan(sc.config_tokenizer);
    dynamic_mask::FullWalkConfigTransitions table(scan, hot);
    std::uint32_t coordinate = table.root_state(0).value();
    for (const char ch : std::string("\"ab")) coordinate = table.cell(coordinate, static_cast<std::uint8_t>(ch)).target;
    const std::uint32_t raw = table.exact_raw_state(coordinate).value();
    std::uint64_t printed = 2147483648ull + raw;
    if (hot) {
      ASSERT_TRUE(table.is_hot(coordinate));
      printed = 2147483392ull + table.hot_cache().find(raw).value();
    } else {
      ASSERT_TRUE(is_raw_config(coordinate));
    }
    auto walk_roots = sc.roots(
        roots, [&](std::string_view) { return coordinate; },
        [](std::uint32_t, std::string_view) -> std::uint32_t { throw std::logic_error("unguarded root"); });
    walk_roots[0].raw_state = raw;
    std::vector<std::uint32_t> mask(sc.mask_words, 0);
    ::testing::internal::CaptureStderr();
    const auto done = dynamic_mask::full_walk_fill_mask(
        sc.constraint(), sc.vocab, std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(walk_roots), mask,
        table, false, dynamic_mask::FullWalkKernelOptions::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(mask_token_set(mask), sc.reference(roots));
    const std::string fields = "source=" + std::to_string(raw) + " config=" + std::to_string(printed) + " ";
    for (const char* tag : {"[config_master_candidate] ", "[config_master_profitability] "}) {
      const std::size_t at = err.find(tag);
      ASSERT_NE(at, std::string::npos) << tag << "\n" << err;
      const std::string line = err.substr(at, err.find('\n', at) - at);
      EXPECT_NE(line.find(fields), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace quenlor::runtime
