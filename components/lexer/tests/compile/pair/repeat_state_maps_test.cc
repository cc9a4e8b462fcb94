// State maps of bounded-repeat syntheses (literal-suffix layers and zero-min
// repeat dominance). Random full terminals are paired with syntheses of a
// smaller bound at byte horizons 2 to 8; whenever a map comes back, every
// full state and its image must read every string of at most k bytes alike
// (brute force over the terminal's bytes). Pinned layouts and the refusals
// with their profile lines complete the picture.
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/lexer/compile/pair/repeat_state_maps.h"
#include "quenlor/lexer/settings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "automata_support.h"
#include "pipeline_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "state_map_support.h"

namespace quenlor::lexer {
namespace {

using namespace testing;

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

// A full and a synthesized expression with their operand DFAs, and the
// layered map between them.
struct SuffixPair {
  SuffixPair(Expr full_in, Expr synth_in)
      : full_expr(std::move(full_in)),
        synth_expr(std::move(synth_in)),
        full(operand_dfa(full_expr)),
        synth(operand_dfa(synth_expr)) {}
  std::optional<DirectBoundedSuffixStateMap> map(std::uint64_t k, std::span<const std::uint8_t> bytes,
                                                 const std::optional<RepeatHorizonVocabulary>& vocabulary =
                                                     std::nullopt) const {
    return direct_bounded_suffix_state_map(full_expr, synth_expr, full, synth, k, bytes, vocabulary, Settings::read());
  }

  Expr full_expr;
  Expr synth_expr;
  DFA full;
  DFA synth;
};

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
    const SuffixPair pair(bounded_suffix(prefix, body, min, full_max, suffix),
                          bounded_suffix(prefix, body, min, synth_max, suffix));
    const std::vector<std::uint8_t> bytes = bytes_of(std::string("abc") + std::string(prefix) + std::string(suffix));
    auto map = pair.map(k, bytes);
    if (!map) continue;
    ++maps;
    ASSERT_TRUE(map_reads_alike(pair.full, pair.synth, map->state_map, bytes, k, 300, rng)) << "round " << round;
  }
  EXPECT_GT(maps, 40);
}

// The bodies may differ where the listed bytes cannot tell them apart.
TEST(BoundedSuffixStateMap, DifferentBodiesOverTheListedBytes) {
  std::mt19937 rng(91172);
  const SuffixPair pair(bounded_suffix("x", cls("abcdef"), 1, 60, ";"), bounded_suffix("x", cls("abc"), 1, 9, ";"));
  const std::vector<std::uint8_t> bytes = bytes_of("abcx;");
  auto map = pair.map(4, bytes);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map_reads_alike(pair.full, pair.synth, map->state_map, bytes, 4, 2000, rng));
  // Over 'd' the synthesized body has no transition.
  EXPECT_FALSE(pair.map(4, bytes_of("abcdx;")));
}

// Far layers collapse onto layer min; the last `horizon` layers keep their
// distance to the bound.
TEST(BoundedSuffixStateMap, LayerLayout) {
  const SuffixPair pair(bounded_suffix("", cls("ab"), 2, 40, ";"), bounded_suffix("", cls("ab"), 2, 10, ";"));
  auto map = pair.map(4, bytes_of("ab;"));
  ASSERT_TRUE(map);
  const std::uint64_t c = map->full_base_states;
  const std::uint64_t d = map->synthesized_base_states;
  EXPECT_EQ(map->horizon, 5u);  // ceil(4 / 1) + 1
  EXPECT_EQ(map->full_suffix_start, 41 * c);
  EXPECT_EQ(map->synthesized_suffix_start, 11 * d);
  EXPECT_EQ(map->state_map.size(), pair.full.num_states());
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
    const std::string err = test_support::stderr_of([&] {
      EXPECT_FALSE(direct_bounded_suffix_state_map(c.full_expr, c.synth_expr, as_full, synth, 4, bytes, std::nullopt, Settings::read()))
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
  const SuffixPair pair(bounded_suffix("", cls("ab"), 2, 50, ";"), bounded_suffix("", cls("ab"), 2, 6, ";"));
  const auto bytes = bytes_of("ab;");
  EXPECT_FALSE(pair.map(8, bytes));
  const std::vector<std::string_view> tokens{"a", "ab", ";", "b;"};
  VocabularyRepeatHorizonCache cache;
  auto map = pair.map(8, bytes, RepeatHorizonVocabulary{tokens, &cache});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->horizon, 2u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(map_reads_alike(pair.full, pair.synth, map->state_map, bytes, 2, 100, rng));
}

// ---- Zero-min repeats with suffixes.

using Trace = std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace>;

Trace trace_of(const Expr& expr) {
  auto trace = zero_min_repeat_suffix_component_trace(expr);
  if (!trace) return nullptr;
  return std::make_shared<const ZeroMinRepeatSuffixComponentTrace>(std::move(*trace));
}

Expr zero_min_suffix(std::string_view prefix, const Expr& body, std::uint64_t max, const Expr& suffix) {
  std::vector<Expr> items;
  if (!prefix.empty()) items.push_back(lit(prefix));
  items.push_back(rep(body, 0, max));
  items.push_back(suffix);
  return seq(std::move(items));
}

std::optional<std::uint32_t> least_count(const ZeroMinRepeatSuffixState& state) {
  std::optional<std::uint32_t> least;
  for (std::uint32_t c : state.counts) {
    if (c != kAbsentRepeatCount && (!least || c < *least)) least = c;
  }
  return least;
}

TEST(ZeroMinRepeatSuffixStateMap, RandomTerminalsReadAlikeThroughTheMap) {
  std::mt19937 rng(9113);
  // Prefix-free or not, one or more bytes wide; suffixes that the body may
  // also start.
  const std::vector<Expr> bodies{cls("ab"), seq({lit("a"), cls("bc")}), Expr::choice({lit("a"), lit("ab")}),
                                 seq({cls("ab"), star(lit("c"))})};
  const std::vector<Expr> suffixes{lit(";"), seq({lit(";"), cls("ab")}), Expr::choice({lit(";"), lit("b;")}),
                                   seq({cls("ac"), lit(";")})};
  const std::vector<std::string_view> prefixes{"", "x"};
  int maps = 0;
  for (int round = 0; round < 80; ++round) {
    const Expr& body = bodies[rng() % bodies.size()];
    const Expr& suffix = suffixes[rng() % suffixes.size()];
    const std::string_view prefix = prefixes[rng() % prefixes.size()];
    const std::uint64_t k = 2 + rng() % 7;
    const std::uint64_t full_max = 60 + rng() % 60;
    const std::uint64_t synth_max = std::min<std::uint64_t>(full_max, k + 3 + rng() % 8);
    const Expr full_expr = zero_min_suffix(prefix, body, full_max, suffix);
    const Expr synth_expr = zero_min_suffix(prefix, body, synth_max, suffix);
    const Trace full = trace_of(full_expr);
    const Trace synth = trace_of(synth_expr);
    ASSERT_TRUE(full && synth) << round;
    // Traces handed over by product operands, or rebuilt from the expressions.
    const bool hand_over = rng() % 2;
    auto map = zero_min_repeat_suffix_state_map(full_expr, synth_expr, *full->dfa, *synth->dfa,
                                                hand_over ? full : nullptr, hand_over ? synth : nullptr, k,
                                                std::nullopt, Settings::read());
    if (!map) continue;
    ++maps;
    EXPECT_EQ(map->full_max, full_max);
    const auto bytes = bytes_of(std::string("abcx;"));
    ASSERT_TRUE(map_reads_alike(*full->dfa, *synth->dfa, map->state_map, bytes, k, 300, rng)) << "round " << round;
  }
  EXPECT_GT(maps, 30);
}

// Prefix states map to themselves; a composite whose least count is more
// than Q below the full max takes the far minimum, one within Q keeps its
// distance to the bound; suffix-only composites keep no count.
TEST(ZeroMinRepeatSuffixStateMap, CountsShiftByDistanceToTheBound) {
  const Expr suffix = seq({lit(";"), cls("ab")});
  const Expr full_expr = zero_min_suffix("xy", cls("ab"), 80, suffix);
  const Expr synth_expr = zero_min_suffix("xy", cls("ab"), 12, suffix);
  const Trace full = trace_of(full_expr);
  const Trace synth = trace_of(synth_expr);
  auto map = zero_min_repeat_suffix_state_map(full_expr, synth_expr, *full->dfa, *synth->dfa, full, synth, 3,
                                              std::nullopt, Settings::read());
  ASSERT_TRUE(map);
  const std::uint32_t q = map->crossed_boundaries;
  EXPECT_EQ(q, 4u);  // ceil(3 / 1) + 1
  EXPECT_EQ(map->far_minimum, 12 - (q + 1));
  EXPECT_EQ(map->state_map[0], 0u);
  EXPECT_EQ(map->state_map[1], 1u);
  int far = 0, near = 0, suffix_only = 0;
  for (std::size_t i = 0; i < full->states.size(); ++i) {
    const ZeroMinRepeatSuffixState& state = full->states[i];
    const ZeroMinRepeatSuffixState& image = synth->states[map->state_map[i + 2] - 2];
    const std::optional<std::uint32_t> least = least_count(state);
    if (!least) {
      ++suffix_only;
      EXPECT_FALSE(least_count(image));
      EXPECT_EQ(image.suffix_states, state.suffix_states);
      continue;
    }
    const std::uint32_t left = 80 - *least;
    (left > q ? far : near) += 1;
    EXPECT_EQ(least_count(image), left > q ? map->far_minimum : 12 - left) << i;
  }
  EXPECT_GT(far, 0);
  EXPECT_GT(near, 0);
  EXPECT_GT(suffix_only, 0);
}

TEST(ZeroMinRepeatSuffixStateMap, RefusalsAndTheirLines) {
  ScopedEnv profile("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  const Expr suffix = lit(";");
  const Expr full_expr = zero_min_suffix("x", cls("ab"), 60, suffix);
  struct Case {
    const char* name;
    Expr full_expr;
    Expr synth_expr;
    std::uint64_t k;
    std::string line;
  };
  const Expr nothing = Expr::choice({});
  const std::vector<Case> cases{
      {"prefix lengths differ", full_expr, zero_min_suffix("xx", cls("ab"), 9, suffix), 2,
       "dominance_state_map_rejected stage=shape prefix=1/2 max=60/9"},
      {"bodies differ", full_expr, zero_min_suffix("x", cls("a"), 9, suffix), 2,
       "full_layout=true synthesized_layout=true body_map=false suffix_map=true"},
      {"synthesized max above the full one", full_expr, zero_min_suffix("x", cls("ab"), 61, suffix), 2,
       "stage=shape prefix=1/1 max=60/61"},
      {"no synthesized trace", full_expr, zero_min_suffix("x", cls("ab"), 0, suffix), 2,
       "dominance_state_map_rejected stage=synthesized_trace"},
      {"Q at least S", full_expr, zero_min_suffix("x", cls("ab"), 5, suffix), 4,
       "dominance_state_map_rejected stage=horizon full_max=60 synthesized_max=5 body_width=1 crossed_boundaries=5"},
      // Counts 0, 1 and 2 live side by side in the composites of a|aab.
      {"no room for the count span", zero_min_suffix("x", Expr::choice({lit("a"), lit("aab")}), 60, suffix),
       zero_min_suffix("x", Expr::choice({lit("a"), lit("aab")}), 6, suffix), 4,
       "dominance_state_map_rejected stage=count_span full_max=60 synthesized_max=6 crossed_boundaries=5 "
       "max_live_count_span=2"},
      {"a body accepting nothing", zero_min_suffix("x", nothing, 60, suffix), zero_min_suffix("x", nothing, 9, suffix),
       2, ""},
  };
  for (const Case& c : cases) {
    const Trace full = trace_of(c.full_expr);
    ASSERT_TRUE(full) << c.name;
    const Trace synth = trace_of(c.synth_expr);
    const DFA synth_dfa = synth ? *synth->dfa : DFA(1);
    const std::string err = test_support::stderr_of([&] {
      EXPECT_FALSE(zero_min_repeat_suffix_state_map(c.full_expr, c.synth_expr, *full->dfa, synth_dfa, nullptr,
                                                    nullptr, c.k, std::nullopt, Settings::read()))
          << c.name;
    });
    if (c.line.empty()) {
      EXPECT_EQ(err.find("dominance_state_map_"), std::string::npos) << c.name << ": " << err;
    } else {
      EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    }
  }
  // A DFA that is not the one its trace lays out.
  const Trace full = trace_of(full_expr);
  const Expr synth_expr = zero_min_suffix("x", cls("ab"), 9, suffix);
  const std::string err = test_support::stderr_of([&] {
    EXPECT_FALSE(zero_min_repeat_suffix_state_map(full_expr, synth_expr, *trace_of(synth_expr)->dfa,
                                                  *trace_of(synth_expr)->dfa, full, nullptr, 2, std::nullopt, Settings::read()));
  });
  EXPECT_TRUE(test_support::contains_all(err, {"full_layout=false synthesized_layout=true"}));
  // And the accepted line.
  const std::string accepted = test_support::stderr_of([&] {
    EXPECT_TRUE(zero_min_repeat_suffix_state_map(full_expr, synth_expr, *full->dfa, *trace_of(synth_expr)->dfa,
                                                 full, nullptr, 2, std::nullopt, Settings::read()));
  });
  EXPECT_TRUE(test_support::contains_all(accepted, {"dominance_state_map_accepted full_states="}));
}

// A candidate needs every count at or above the minimum and within the
// synthesized maximum once shifted, and no count at all without a shift.
TEST(ZeroMinRepeatSuffixStateMap, CandidateTranslation) {
  const Expr synth_expr = zero_min_suffix("", cls("ab"), 9, lit(";"));
  const Trace synth = trace_of(synth_expr);
  ASSERT_TRUE(synth);
  const std::vector<std::uint32_t> body_map{0, 1};
  const std::vector<std::uint32_t> suffix_map{0, 1};
  // The start composite: body state 0 at count 0, the suffix at its start.
  const ZeroMinRepeatSuffixState& start = synth->states[0];
  EXPECT_EQ(zero_min_repeat_suffix_candidate(start, RepeatCountShift{0, 0}, body_map, suffix_map, *synth, 9), 0u);
  EXPECT_FALSE(zero_min_repeat_suffix_candidate(start, std::nullopt, body_map, suffix_map, *synth, 9));
  EXPECT_FALSE(zero_min_repeat_suffix_candidate(start, RepeatCountShift{1, 0}, body_map, suffix_map, *synth, 9));
  EXPECT_FALSE(zero_min_repeat_suffix_candidate(start, RepeatCountShift{0, 10}, body_map, suffix_map, *synth, 9));
  // Shifted to count 3: the composite after three body copies.
  std::optional<std::uint32_t> three =
      zero_min_repeat_suffix_candidate(start, RepeatCountShift{0, 3}, body_map, suffix_map, *synth, 9);
  ASSERT_TRUE(three);
  EXPECT_EQ(least_count(synth->states[*three]), 3u);
  EXPECT_THROW(zero_min_repeat_suffix_candidate(start, RepeatCountShift{0, 0}, {}, suffix_map, *synth, 9),
               InternalInvariantViolation);
}

}  // namespace
}  // namespace quenlor::lexer
