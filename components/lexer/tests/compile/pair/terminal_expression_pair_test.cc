// Terminal expression pairs: the proof check over random bounded terminals
// and their smaller syntheses (every returned map is checked on its own
// terms: state by state as a homomorphism, or word by word up to the byte
// horizon under the token quotient), then the refusals and roads of the
// preparation with their profile lines.
#include "quenlor/lexer/compile/pair/terminal_expression_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "pair_support.h"
#include "pipeline_support.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::lexer {
namespace {

using testing::members;
using testing::ScopedEnv;

const std::vector<std::uint8_t>& kBytes = testing::kPairBytes;
TerminalExpressionPairInputs inputs_for(std::uint64_t depth) { return testing::pair_inputs_for(depth); }

Expr re(const char* pattern) { return parse_regex(pattern, false); }

// Per state: metadata, epsilon edges and every byte transition agree under
// the map.
void expect_raw_homomorphism(const CompiledTerminalExpressionPair& pair, const std::string& name) {
  const DFA& full = pair.full_dfa;
  const DFA& synthesized = pair.synthesized_dfa;
  for (std::uint32_t i = 0; i < full.num_states(); ++i) {
    const std::uint32_t j = pair.state_map[i];
    ASSERT_EQ(members(full.states()[i].finalizers), members(synthesized.states()[j].finalizers)) << name << " " << i;
    ASSERT_EQ(members(full.states()[i].possible_future_group_ids),
              members(synthesized.states()[j].possible_future_group_ids))
        << name << " " << i;
    std::vector<std::uint32_t> mapped;
    for (std::uint32_t e : full.states()[i].epsilon_targets) mapped.push_back(pair.state_map[e]);
    std::vector<std::uint32_t> own = synthesized.states()[j].epsilon_targets;
    std::sort(mapped.begin(), mapped.end());
    mapped.erase(std::unique(mapped.begin(), mapped.end()), mapped.end());
    std::sort(own.begin(), own.end());
    ASSERT_EQ(mapped, own) << name << " " << i;
    for (int b = 0; b < 256; ++b) {
      const std::optional<std::uint32_t> f = full.step(i, static_cast<std::uint8_t>(b));
      const std::optional<std::uint32_t> s = synthesized.step(j, static_cast<std::uint8_t>(b));
      ASSERT_EQ(f.has_value(), s.has_value()) << name << " " << i << " byte " << b;
      if (f) ASSERT_EQ(pair.state_map[*f], *s) << name << " " << i << " byte " << b;
    }
  }
}

// Every word of at most `depth` relevant bytes read from full state i and
// from its image passes through the same (finalizers, futures) sets.
void expect_same_reading(const CompiledTerminalExpressionPair& pair, std::uint64_t depth, std::mt19937& rng,
                         const std::string& name) {
  const DFA& full = pair.full_dfa;
  const DFA& synthesized = pair.synthesized_dfa;
  // Every state with its image, and the two starts with each other.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs = {{0, 0}};
  for (std::uint32_t i = 0; i < full.num_states(); ++i) pairs.emplace_back(i, pair.state_map[i]);
  for (const auto& [i, j] : pairs) testing::expect_reads_alike_from(full, synthesized, i, j, depth, kBytes, rng, 24, name);
}

void expect_well_formed(const CompiledTerminalExpressionPair& pair, const std::string& name) {
  ASSERT_EQ(pair.state_map.size(), pair.full_dfa.num_states()) << name;
  ASSERT_FALSE(pair.state_map.empty()) << name;
  for (std::uint32_t e : pair.state_map) ASSERT_LT(e, pair.synthesized_dfa.num_states()) << name;
}

// prefix · [body]{min,max} · suffix, with the same shape at a smaller max.
struct RepeatShape {
  std::string prefix, body, suffix;
  std::uint64_t min = 0;
  Expr with_max(std::uint64_t max) const { return testing::repeat_shape(prefix, body, min, max, suffix); }
};

TEST(TerminalExpressionPair, RandomBoundedTerminalsAgreeWithTheirSyntheses) {
  std::mt19937 rng(126);
  const auto pick = [&](std::vector<std::string> options) {
    return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
  };
  const std::vector<const char*> others = {"[a-cpqstx]*", "[a-c]*c[a-cst]*", "p?[a-z]*", "[^q]*b[^q]*"};
  std::uint64_t pairs = 0, raw_pairs = 0;
  for (int round = 0; round < 40; ++round) {
    RepeatShape shape;
    shape.prefix = pick({"", "p", "pq"});
    shape.body = pick({"a", "ab", "abc", "bc"});
    shape.suffix = pick({"", "s", "st", "[st]x?"});
    shape.min = std::uniform_int_distribution<std::uint64_t>(0, 2)(rng);
    const std::uint64_t depth = std::uniform_int_distribution<std::uint64_t>(2, 8)(rng);
    const std::uint64_t full_max = std::uniform_int_distribution<std::uint64_t>(40, 120)(rng);
    const std::uint64_t synthesized_max = shape.min + depth + 1 + (round % 3);
    Expr full = shape.with_max(full_max);
    Expr synthesized = shape.with_max(synthesized_max);
    // A third of the rounds intersect with another language, a third exclude
    // one; the other component is the same on both sides.
    const std::string other = others[round % others.size()];
    if (round % 3 == 1) {
      full = Expr::intersect(std::move(full), re(other.c_str()));
      synthesized = Expr::intersect(std::move(synthesized), re(other.c_str()));
    } else if (round % 3 == 2) {
      full = Expr::exclude(std::move(full), re(other.c_str()));
      synthesized = Expr::exclude(std::move(synthesized), re(other.c_str()));
    }
    const std::string name = "round " + std::to_string(round) + " " + shape.prefix + "[" + shape.body + "]{" +
                             std::to_string(shape.min) + "," + std::to_string(full_max) + "}" + shape.suffix +
                             " depth " + std::to_string(depth) + " other " + other;
    const TerminalExpressionPairInputs in = inputs_for(depth);
    if (std::optional<CompiledTerminalExpressionPair> raw =
            compile_terminal_expression_pair_with_structural_map(full, synthesized, in)) {
      expect_well_formed(*raw, name);
      expect_raw_homomorphism(*raw, name);
      expect_same_reading(*raw, depth, rng, name + " (raw)");
      ++raw_pairs;
    }
    std::optional<CompiledTerminalExpressionPair> pair =
        compile_terminal_expression_pair_with_vocabulary_token_quotient(full, synthesized, in);
    if (!pair) continue;
    ++pairs;
    expect_well_formed(*pair, name);
    expect_same_reading(*pair, depth, rng, name);
  }
  // The check is not vacuous: most syntheses pair up, a few even exactly.
  EXPECT_GE(pairs, 20u);
  EXPECT_GT(raw_pairs, 0u);

}

std::string profiled(const std::function<void()>& work) { return testing::profile_of(work); }

bool has_line(const std::string& err, const std::string& text) { return err.find(text) != std::string::npos; }

// The compiled pair and the profile its preparation printed.
std::pair<std::optional<CompiledTerminalExpressionPair>, std::string> compiled(const Expr& full, const Expr& synthesized,
                                                                              std::uint64_t depth, bool quotient,
                                                                              std::atomic<bool>* stop = nullptr) {
  std::optional<CompiledTerminalExpressionPair> pair;
  TerminalExpressionPairInputs inputs = inputs_for(depth);
  inputs.stop = stop;
  const std::string err = profiled([&] {
    pair = compile_terminal_expression_pair_with_structural_map_and_proof(full, synthesized, inputs, quotient);
  });
  return {std::move(pair), err};
}

TEST(TerminalExpressionPair, RefusalsNameTheirStage) {
  const Expr bounded = re("p[ab]{0,60}s");
  struct Case {
    const char* name;
    Expr full, synthesized;
    std::uint64_t depth;
    bool quotient;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"plan shape", re("[a-c]+"), Expr::exclude(re("[a-c]+"), re("b")), 4, true,
       "structural_pair_rejected stage=plan_shape full_visible=1 synthesized_visible=1 full_components=1 "
       "synthesized_components=2 exclusions_equal=false intersections_equal=true"},
      {"no map within the horizon", bounded, re("p[ab]{0,6}s"), 12, true,
       "structural_pair_rejected stage=single_component_map full_states="},
      {"only a depth-bounded map", bounded, re("p[ab]{0,6}s"), 4, false,
       "structural_pair_rejected reason=single_component_map_not_raw_homomorphism full_states="},
      {"product without a homomorphism", Expr::exclude(bounded, re("pab[ab]*s")),
       Expr::exclude(re("p[ab]{0,8}s"), re("pab[ab]*s")), 4, false,
       "structural_pair_rejected reason=augmented_map_not_raw_homomorphism missing_tuples="},
  };
  for (const Case& c : cases) {
    // Each refusal tells the siblings through the shared flag, and is not
    // a stop of its own.
    std::atomic<bool> flag{false};
    const auto [pair, err] = compiled(c.full, c.synthesized, c.depth, c.quotient, &flag);
    EXPECT_FALSE(pair) << c.name;
    EXPECT_TRUE(has_line(err, c.line)) << c.name << "\n" << err;
    EXPECT_TRUE(flag.load()) << c.name;
    EXPECT_FALSE(has_line(err, "structural_pair_stopped")) << c.name << "\n" << err;
  }

  // Products whose plan execution minimizes keep no trace.
  {
    ScopedEnv minimize("QUENLOR_FORCE_TOKENIZER_MINIMIZE", "");
    const auto [pair, err] =
        compiled(Expr::exclude(bounded, re("pa*s")), Expr::exclude(re("p[ab]{0,8}s"), re("pa*s")), 4, true);
    EXPECT_FALSE(pair);
    EXPECT_TRUE(has_line(err, "structural_pair_rejected stage=missing_full_trace")) << err;
  }

  // A component pair without a map and no fallback left.
  std::optional<PreparedTerminalExpressionPair> prepared;
  const std::string err = profiled([&] {
    prepared = prepare_terminal_expression_pair_with_structural_map_inner(
        Expr::exclude(re("[a-c]+"), re("[a-c]*b[a-c]*")), Expr::exclude(re("[a-c]+"), re("[a-c]*c[a-c]*")),
        inputs_for(4), false, true);
  });
  EXPECT_FALSE(prepared);
  EXPECT_TRUE(has_line(err, "structural_pair_rejected stage=component_map full_states=")) << err;
  EXPECT_TRUE(has_line(err, " components=2")) << err;
}

// A caller that has already declined the pair stops the proof at its next
// stage (the product road already inside its full side's dense product):
// pairs that would be accepted come back absent, saying where. Accepted,
// they leave the flag as it was.
TEST(TerminalExpressionPair, StopsWhenTheCallerHasDeclined) {
  struct Case {
    const char* name;
    Expr full, synthesized;
    const char* stage;
  };
  const std::vector<Case> cases = {
      {"one component", re("p[ab]*s"), re("p(a|b)*s"), "single_component_build"},
      {"product", Expr::intersect(re("(a|b|c)+"), re("[bcx]*")), Expr::intersect(re("[a-c]+"), re("[bcx]*")),
       "product_build"},
  };
  for (const Case& c : cases) {
    for (const bool stop : {false, true}) {
      std::atomic<bool> flag{stop};
      TerminalExpressionPairInputs inputs = inputs_for(4);
      inputs.stop = &flag;
      std::optional<PreparedTerminalExpressionPair> prepared;
      const std::string err = profiled([&] {
        prepared = prepare_terminal_expression_pair_with_structural_map_inner(c.full, c.synthesized, inputs, true,
                                                                              false);
      });
      EXPECT_EQ(prepared.has_value(), !stop) << c.name << "\n" << err;
      EXPECT_EQ(flag.load(), stop) << c.name;
      EXPECT_EQ(has_line(err, std::string("structural_pair_stopped stage=") + c.stage), stop) << c.name << "\n" << err;
    }
  }
}

TEST(TerminalExpressionPair, SingleComponentRoads) {
  // Equal DFAs: the identity through the joint walk.
  std::optional<CompiledTerminalExpressionPair> same;
  std::string err = profiled([&] {
    same = compile_terminal_expression_pair_with_structural_map(re("p[ab]*s"), re("p(a|b)*s"), inputs_for(4));
  });
  ASSERT_TRUE(same);
  EXPECT_EQ(same->full_dfa, same->synthesized_dfa);
  for (std::uint32_t i = 0; i < same->state_map.size(); ++i) EXPECT_EQ(same->state_map[i], i);
  EXPECT_TRUE(has_line(err, "structural_single_component_pair full_states=")) << err;
  EXPECT_TRUE(has_line(err, " path=deterministic_homomorphism ")) << err;

  // Only the depth-bounded map: accepted under the quotient, as "moore".
  std::optional<CompiledTerminalExpressionPair> moore;
  err = profiled([&] {
    moore = compile_terminal_expression_pair_with_vocabulary_token_quotient(re("p[ab]{0,60}s"), re("p[ab]{0,6}s"),
                                                                           inputs_for(4));
  });
  ASSERT_TRUE(moore);
  EXPECT_TRUE(has_line(err, " path=moore ")) << err;
  std::mt19937 rng(7);
  expect_same_reading(*moore, 4, rng, "moore");
}

TEST(TerminalExpressionPair, ProductRoadsMinimizeAugmentAndFallBack) {
  // Every full tuple translates directly: nothing to augment, so the
  // synthesized product may be minimized and the map renumbered.
  {
    ScopedEnv minimize("QUENLOR_MINIMIZE_SYNTHETIC_PRODUCT", "");
    const Expr full = Expr::intersect(re("(a|b|c)+"), re("[bcx]*"));
    const Expr synthesized = Expr::intersect(re("[a-c]+"), re("[bcx]*"));
    const auto [pair, err] = compiled(full, synthesized, 4, false);
    ASSERT_TRUE(pair) << err;
    expect_well_formed(*pair, "direct");
    expect_raw_homomorphism(*pair, "direct");
    EXPECT_TRUE(has_line(err, "structural_pair_minimize states_before=")) << err;
    EXPECT_TRUE(has_line(err, " missing_before=0 ")) << err;
    // Kept in compressed rows until the end, the full side comes out the
    // same, with a map of its length.
    for (const char* defer : {"1", "0"}) {
      ScopedEnv deferred("QUENLOR_DEFER_DENSE_RUNTIME_MATERIALIZATION", defer);
      const auto [again, again_err] = compiled(full, synthesized, 4, false);
      ASSERT_TRUE(again) << defer << "\n" << again_err;
      EXPECT_EQ(again->full_dfa, pair->full_dfa) << defer;
      EXPECT_EQ(again->state_map, pair->state_map) << defer;
    }
  }

  // A bounded repeat under an exclusion that counts modulo 3: the
  // translation misses tuples the synthesized product never reached, they
  // are grown from seeds, and the minimization is skipped.
  {
    ScopedEnv minimize("QUENLOR_MINIMIZE_SYNTHETIC_PRODUCT", "");
    const Expr full = Expr::exclude(re("p[ab]{0,60}s"), re("p([ab]{3})*s"));
    const Expr synthesized = Expr::exclude(re("p[ab]{0,8}s"), re("p([ab]{3})*s"));
    const auto [pair, err] = compiled(full, synthesized, 4, true);
    ASSERT_TRUE(pair) << err;
    EXPECT_FALSE(has_line(err, " missing_before=0 ")) << err;
    EXPECT_TRUE(has_line(err, "structural_pair_minimize_skipped reason=augmented_residual_roots augmented_states="))
        << err;
    std::mt19937 rng(3);
    expect_same_reading(*pair, 4, rng, "augmented");
  }
  // Without the suffix, each component map still holds up to the horizon
  // but the product's futures do not: near its smaller bound the
  // synthesized side can no longer reach a length the exclusion lets
  // through, while the full side can. Such a map is refused.
  {
    const Expr full = Expr::exclude(re("p[ab]{0,60}"), re("p([ab]{3})*"));
    const Expr synthesized = Expr::exclude(re("p[ab]{0,12}"), re("p([ab]{3})*"));
    const auto [pair, err] = compiled(full, synthesized, 4, true);
    EXPECT_FALSE(pair);
    EXPECT_TRUE(has_line(err, "structural_pair_rejected reason=quotient_map_not_exact_within_depth missing_tuples="))
        << err;
    EXPECT_FALSE(has_line(err, " missing_tuples=0 ")) << "the map was augmented\n" << err;
  }

  // A component pair without any map: the synthesized side takes the full
  // component and is prepared once more.
  {
    ScopedEnv exprs("QUENLOR_PROFILE_FAILED_COMPONENT_EXPRS", "");
    const Expr full = Expr::exclude(re("[a-c]+"), re("[a-c]*b[a-c]*"));
    const Expr synthesized = Expr::exclude(re("[a-c]+"), re("[a-c]*c[a-c]*"));
    const auto [pair, err] = compiled(full, synthesized, 4, false);
    ASSERT_TRUE(pair) << err;
    EXPECT_TRUE(has_line(err, "structural_component_identity_fallback components=[1] full_states=")) << err;
    EXPECT_TRUE(has_line(err, "structural_component_identity_fallback_expr component=1 full=")) << err;
    EXPECT_NE(pair->synthesized_expr, synthesized);
    expect_raw_homomorphism(*pair, "fallback");
  }
}

}  // namespace
}  // namespace quenlor::lexer
