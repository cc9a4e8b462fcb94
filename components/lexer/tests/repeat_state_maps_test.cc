// State maps of bounded-repeat syntheses. Random full terminals are paired
// with syntheses of a smaller bound at byte horizons 2 to 8; whenever a map
// comes back, every full state and its image must read every string of at
// most k bytes alike (brute force over the terminal's bytes). Pinned layouts
// and the refusals with their profile lines complete the picture.
#include "quenlor/lexer/repeat_state_maps.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "automata_support.h"
#include "pipeline_support.h"
#include "quenlor/lexer/product_component.h"
#include "state_map_support.h"

namespace quenlor::lexer {
namespace {

using testing::cls;
using testing::lit;
using testing::map_reads_alike;
using testing::rep;
using testing::ScopedEnv;
using testing::seq;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The product operand's DFA, as the terminal pairing compiles it.
DFA operand_dfa(const Expr& expr) {
  auto built = compile_product_component_dfa_direct_with_options_and_cache(expr, false);
  if (!built) return DFA();
  return std::move(built->first);
}

Expr bounded_suffix(std::string_view prefix, const Expr& body, std::uint64_t min, std::uint64_t max,
                    std::string_view suffix) {
  std::vector<Expr> items;
  if (!prefix.empty()) items.push_back(lit(prefix));
  items.push_back(rep(body, min, max));
  items.push_back(lit(suffix));
  return seq(std::move(items));
}

std::string captured_stderr_of(const std::function<void()>& run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

// ---- Bounded repeats with literal prefixes and suffixes.

TEST(BoundedSuffixStateMap, RandomTerminalsReadAlikeThroughTheMap) {
  std::mt19937 rng(9117);
  const std::vector<Expr> bodies{cls("abc"), seq({lit("a"), cls("bc")}), Expr::choice({lit("ab"), lit("c")}),
                                 seq({cls("ab"), cls("bc")})};
  const std::vector<std::string_view> prefixes{"", "x", "xy"};
  const std::vector<std::string_view> suffixes{";", ";z"};
  int maps = 0;
  for (int round = 0; round < 120; ++round) {
    const Expr& body = bodies[rng() % bodies.size()];
    const std::string_view prefix = prefixes[rng() % prefixes.size()];
    const std::string_view suffix = suffixes[rng() % suffixes.size()];
    const std::uint64_t k = 2 + rng() % 7;
    const std::uint64_t min = rng() % 4;
    const std::uint64_t full_max = 40 + rng() % 30;
    // Around the smallest bound that can pass: min + ceil(k / 1) + 2.
    const std::uint64_t synth_max = std::min(full_max, min + k + rng() % 6);
    const Expr full_expr = bounded_suffix(prefix, body, min, full_max, suffix);
    const Expr synth_expr = bounded_suffix(prefix, body, min, synth_max, suffix);
    const DFA full = operand_dfa(full_expr);
    const DFA synth = operand_dfa(synth_expr);
    const std::vector<std::uint8_t> bytes = bytes_of(std::string("abc") + std::string(prefix) + std::string(suffix));
    auto map = direct_bounded_suffix_state_map(full_expr, synth_expr, full, synth, k, bytes, std::nullopt);
    if (!map) continue;
    ++maps;
    ASSERT_TRUE(map_reads_alike(full, synth, map->state_map, bytes, k, 300, rng)) << "round " << round;
  }
  EXPECT_GT(maps, 40);
}

// The bodies may differ where the listed bytes cannot tell them apart.
TEST(BoundedSuffixStateMap, DifferentBodiesOverTheListedBytes) {
  std::mt19937 rng(91172);
  const Expr full_expr = bounded_suffix("x", cls("abcdef"), 1, 60, ";");
  const Expr synth_expr = bounded_suffix("x", cls("abc"), 1, 9, ";");
  const DFA full = operand_dfa(full_expr);
  const DFA synth = operand_dfa(synth_expr);
  const std::vector<std::uint8_t> bytes = bytes_of("abcx;");
  auto map = direct_bounded_suffix_state_map(full_expr, synth_expr, full, synth, 4, bytes, std::nullopt);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map_reads_alike(full, synth, map->state_map, bytes, 4, 2000, rng));
  // Over 'd' the synthesized body has no transition.
  EXPECT_FALSE(direct_bounded_suffix_state_map(full_expr, synth_expr, full, synth, 4, bytes_of("abcdx;"),
                                               std::nullopt));
}

// Far layers collapse onto layer min; the last `horizon` layers keep their
// distance to the bound.
TEST(BoundedSuffixStateMap, LayerLayout) {
  const Expr full_expr = bounded_suffix("", cls("ab"), 2, 40, ";");
  const Expr synth_expr = bounded_suffix("", cls("ab"), 2, 10, ";");
  const DFA full = operand_dfa(full_expr);
  const DFA synth = operand_dfa(synth_expr);
  auto map = direct_bounded_suffix_state_map(full_expr, synth_expr, full, synth, 4, bytes_of("ab;"), std::nullopt);
  ASSERT_TRUE(map);
  const std::uint64_t c = map->full_base_states;
  const std::uint64_t d = map->synthesized_base_states;
  EXPECT_EQ(map->horizon, 5u);  // ceil(4 / 1) + 1
  EXPECT_EQ(map->full_suffix_start, 41 * c);
  EXPECT_EQ(map->synthesized_suffix_start, 11 * d);
  EXPECT_EQ(map->state_map.size(), full.num_states());
  auto layer_of = [&](std::uint64_t j) { return map->state_map[j * c] / d; };
  EXPECT_EQ(layer_of(0), 0u);
  EXPECT_EQ(layer_of(1), 1u);
  EXPECT_EQ(layer_of(2), 2u);
  EXPECT_EQ(layer_of(34), 2u);  // six copies left
  for (std::uint64_t j = 35; j <= 40; ++j) EXPECT_EQ(layer_of(j), 10 - (40 - j)) << j;
  EXPECT_EQ(map->state_map.back(), 11 * d);
}

TEST(BoundedSuffixStateMap, RefusalsAndTheirLines) {
  ScopedEnv profile("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  const Expr full_expr = bounded_suffix("x", cls("ab"), 1, 40, ";");
  const DFA full = operand_dfa(full_expr);
  const auto bytes = bytes_of("abx;");
  struct Case {
    const char* name;
    Expr full_expr;
    Expr synth_expr;
    bool swap_dfas;  // hand the synthesized DFA in as the full one
    std::string line;
  };
  const std::vector<Case> cases{
      {"full shape", rep(cls("ab"), 1, 40), bounded_suffix("x", cls("ab"), 1, 9, ";"), false,
       "layered_bounded_suffix_rejected stage=full_shape expr="},
      {"synthesized shape", full_expr, rep(cls("ab"), 1, 9), false,
       "layered_bounded_suffix_rejected stage=synthesized_shape expr="},
      {"suffix differs", full_expr, bounded_suffix("x", cls("ab"), 1, 9, ":"), false,
       "layered_bounded_suffix_rejected stage=shape_mismatch full_prefix=1 synthesized_prefix=1 full_min=1 "
       "synthesized_min=1 full_max=40 synthesized_max=9 full_suffix=1 synthesized_suffix=1"},
      {"synthesized max above the full one", full_expr, bounded_suffix("x", cls("ab"), 1, 41, ";"), false,
       "stage=shape_mismatch"},
      {"bases differ over the bytes", full_expr, bounded_suffix("x", cls("a"), 1, 9, ";"), false,
       "layered_bounded_suffix_rejected stage=base_dfa_map full_base_states=2 synthesized_base_states=2"},
      {"unexpected layout", full_expr, bounded_suffix("x", cls("ab"), 1, 9, ";"), true,
       "layered_bounded_suffix_rejected prefix_states=1 base_states=2 suffix_states=1 full_max=40 synthesized_max=9 "
       "expected_full_states=84 actual_full_states=22"},
      {"horizon not below synthesized max - min", full_expr, bounded_suffix("x", cls("ab"), 1, 6, ";"), false, ""},
  };
  for (const Case& c : cases) {
    const DFA synth = operand_dfa(c.synth_expr);
    const DFA& as_full = c.swap_dfas ? synth : full;
    const std::string err = captured_stderr_of([&] {
      EXPECT_FALSE(direct_bounded_suffix_state_map(c.full_expr, c.synth_expr, as_full, synth, 4, bytes, std::nullopt))
          << c.name;
    });
    if (c.line.empty()) {
      EXPECT_EQ(err.find("layered_bounded_suffix_rejected"), std::string::npos) << c.name << ": " << err;
    } else {
      EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    }
  }
}

// The vocabulary's repeat horizon (two copies per token at most) replaces
// the byte bound, which alone is too large for the synthesized max.
TEST(BoundedSuffixStateMap, VocabularyHorizonReplacesTheByteBound) {
  std::mt19937 rng(91173);
  const Expr full_expr = bounded_suffix("", cls("ab"), 2, 50, ";");
  const Expr synth_expr = bounded_suffix("", cls("ab"), 2, 6, ";");
  const DFA full = operand_dfa(full_expr);
  const DFA synth = operand_dfa(synth_expr);
  const auto bytes = bytes_of("ab;");
  EXPECT_FALSE(direct_bounded_suffix_state_map(full_expr, synth_expr, full, synth, 8, bytes, std::nullopt));
  const std::vector<std::string> tokens{"a", "ab", ";", "b;"};
  VocabularyRepeatHorizonCache cache;
  auto map = direct_bounded_suffix_state_map(full_expr, synth_expr, full, synth, 8, bytes,
                                             RepeatHorizonVocabulary{tokens, &cache});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->horizon, 2u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(map_reads_alike(full, synth, map->state_map, bytes, 2, 100, rng));
}

}  // namespace
}  // namespace quenlor::lexer
