// The production L1 builder over generic-NFA tokenizers (epsilon moves that
// bytes enter, no scalar dispatch): the exact road over an analysis view
// and the road over the given classes, each against the scalar builder.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <random>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/l1_builder.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/testing/l1_fixture.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/weight/weight.h"
#include "captured_stderr.h"

namespace quenlor::terminal_dwa::l1 {
namespace {

using lexer::Expr;
using test_support::ScopedEnv;
using Fixture = testing::L1Fixture;

// A random grammar's DFA with a few epsilon edges between random states,
// at least one of them from a state some byte enters.
using Generic = testing::L1FlatFixture;

Generic generic_case(std::uint32_t seed, std::uint32_t tokens) {
  using namespace quenlor::terminal_dwa::testing;
  RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 4 == 0);
  vocab::Vocab v = random_token_vocab(seed, tokens);
  if (seed % 3 == 0) {  // the empty token
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    v.for_each([&](vocab::TokenId id, std::string_view bytes) { pairs.emplace_back(id, std::string(bytes)); });
    pairs.emplace_back(tokens + 5, "");
    v = vocab::Vocab::create(std::move(pairs));
  }
  Fixture f{naive_test_tokenizer(g.exprs, false), std::move(v), std::vector<std::uint8_t>(g.num_terminals(), 1)};
  if (seed % 2 == 1) f.active[seed % g.num_terminals()] = 0;
  std::mt19937 rng(seed + 17);
  const std::uint32_t n = f.tokenizer.num_states();
  lexer::DFA& dfa = f.tokenizer.dfa_mut();
  for (std::uint32_t i = 0, edges = 1 + rng() % 3; i < edges; ++i) {
    std::uint32_t source = static_cast<std::uint32_t>(rng() % n);
    if (i == 0 && n > 1) source = 1 + static_cast<std::uint32_t>(rng() % (n - 1));
    const auto target = static_cast<std::uint32_t>(rng() % n);
    if (source != target) dfa.add_epsilon_transition(source, target);
  }
  if (n > 1) dfa.add_epsilon_transition(n - 1, 0);
  dfa.recompute_possible_futures();
  SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
  return {std::move(f), std::move(flat)};
}

std::string production_road_of(const std::string& err) {
  const std::size_t at = err.find("[quenlor/profile][l1_production] partition=");
  if (at == std::string::npos) return "";
  const std::size_t road = err.find(" road=", at);
  return err.substr(road + 6, err.find(' ', road + 6) - road - 6);
}

using testing::abort_message;

// Every road against the scalar builder: no domain and an exact domain
// take the exact road over the token-bounded view; a domain with holes
// (raw states that read nothing left out) and the switch off take the
// given classes. Pools of one and eight threads give one map and one DWA.
TEST(L1GenericNfa, RoadsAgreeWithScalar) {
  std::uint32_t exact = 0, given = 0, holes = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    const Generic c = generic_case(seed, 30);
    const lexer::Tokenizer& tokenizer = c.f.tokenizer;
    ASSERT_TRUE(tokenizer.has_epsilon_transitions() && !tokenizer.has_scalar_deterministic_dispatch()) << seed;
    const std::uint32_t n = tokenizer.num_states();
    // Exact domains: the scalar builder's classes, and the same with the
    // raw states that read every token to nothing left out (holes).
    const std::optional<LocalIdMapTerminalDwa> scalar_classes = scalar::build(c.context("p3"), L1Settings::read());
    if (!scalar_classes) continue;
    const artifact::ManyToOneIdMap& merging = scalar_classes->id_map.tokenizer_states;
    std::vector<std::uint32_t> forward = merging.original_to_internal;
    const std::uint32_t tokens = scalar_classes->id_map.num_internal_tokens();
    bool any_hole = false;
    for (std::uint32_t s = 1; s < n; ++s) {
      bool reads = false;
      for (std::uint32_t t = 0; t < c.f.active.size() && !reads; ++t) {
        const std::int32_t word[1] = {static_cast<std::int32_t>(t)};
        const weight::Weight w = scalar_classes->dwa.eval_word(word);
        for (std::uint32_t k = 0; k < tokens && !reads && !w.is_empty(); ++k) {
          reads = w.tokens_for_tsid(forward[s]).contains(k);
        }
      }
      if (!reads) forward[s] = artifact::kUnmapped, any_hole = true;
    }
    std::vector<std::uint32_t> class_of(merging.num_classes(), artifact::kUnmapped), reps;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (forward[s] == artifact::kUnmapped) continue;
      std::uint32_t& k = class_of[forward[s]];
      if (k == artifact::kUnmapped) k = static_cast<std::uint32_t>(reps.size()), reps.push_back(s);
      forward[s] = k;
    }
    const artifact::ManyToOneIdMap holed = artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(
        forward, static_cast<std::uint32_t>(reps.size()), reps);
    holes += any_hole ? 1 : 0;
    struct Road {
      const artifact::ManyToOneIdMap* domain;
      const char* exact_profiles;
      const char* want;
    };
    for (const Road& r : {Road{nullptr, nullptr, "generic_nfa_exact"}, Road{&merging, nullptr, "generic_nfa_exact"},
                          Road{&holed, nullptr, "generic_nfa_trie"}, Road{nullptr, " FALSE ", "generic_nfa_trie"},
                          Road{&merging, "0", "generic_nfa_trie"}}) {
      if (r.domain == &holed && !any_hole) continue;
      BuildContext context = c.context(seed % 2 == 0 ? "p3" : "single_terminal_global");
      context.exact_domain = r.domain;
      // Holes stay only where the domain binds: elsewhere their states are
      // read with their own rows.
      context.exact_domain_binding = r.domain == &holed;
      ScopedEnv exact_profiles("QUENLOR_L1_GENERIC_NFA_EXACT_PROFILES", r.exact_profiles);
      std::optional<LocalIdMapTerminalDwa> built;
      const std::string err = testing::captured([&] {
        ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
        built = production::build(context, L1Settings::read());
      });
      const std::string what = "seed " + std::to_string(seed) + " road " + r.want;
      const std::optional<LocalIdMapTerminalDwa> expected = scalar::build(context, L1Settings::read());
      EXPECT_EQ(abort_message([&] {
                  verify::assert_equivalent(context, Implementation::Quotient, built, Implementation::Scalar, expected,
                                            L1Settings::read());
                }),
                "")
          << what;
      if (!built) continue;
      EXPECT_EQ(production_road_of(err), r.want) << what << "\n" << err;
      (std::string(r.want) == "generic_nfa_exact" ? exact : given) += 1;
      if (seed % 8 == 0) {
        for (const int threads : {1, 8}) {
          tbb::task_arena arena(threads);
          const std::optional<LocalIdMapTerminalDwa> again = arena.execute([&] { return production::build(context,
              L1Settings::read()); });
          ASSERT_TRUE(again) << what;
          EXPECT_EQ(again->id_map, built->id_map) << what << " threads " << threads;
          EXPECT_EQ(again->dwa.states, built->dwa.states) << what << " threads " << threads;
        }
      }
    }
  }
  EXPECT_GT(exact, 40u);
  EXPECT_GT(given, 40u);
  EXPECT_GT(holes, 10u);
}

// The view choice by size: 40,000 seeds over 600 tokens the relevant
// powerset within 131,072 states; above 20,000 tokens within 4,096 states; past that budget the budgeted token-bounded view, and past
// its trie-visit budget the unbounded powerset. The small case agrees with
// the scalar builder, the large ones with the set walks over every state.
TEST(L1GenericNfa, ViewChoiceBySize) {
  using namespace quenlor::terminal_dwa::testing;
  std::vector<std::string> tokens;
  for (std::uint32_t length = 1; tokens.size() < 20001; ++length) {
    for (std::uint32_t bits = 0; bits < (1u << length) && tokens.size() < 20001; ++bits) {
      std::string t;
      for (std::uint32_t i = 0; i < length; ++i) t.push_back((bits >> i) & 1 ? 'b' : 'a');
      tokens.push_back(t);
    }
  }
  const auto tokenizer_of = [&](std::uint32_t repeats) {
    // 40,000 seeds or more over 512 to 1,024 tokens: the small-vocabulary probe.
    const std::vector<std::string> few(tokens.begin(), tokens.begin() + (repeats >= 40000 ? 600 : tokens.size()));
    Fixture f{naive_test_tokenizer(
                  {Expr::seq({Expr::repeat(Expr::u8seq("a"), 1, repeats), Expr::u8seq("b")}), Expr::u8seq("ba")}, false),
              vocab_of_tokens(few), {1, 1}};
    // Back to the start from the state after "b": entered by a byte.
    const std::uint32_t b = *f.tokenizer.step(0, 'b');
    f.tokenizer.dfa_mut().add_epsilon_transition(b, 0);
    f.tokenizer.dfa_mut().recompute_possible_futures();
    SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
    return Generic{std::move(f), std::move(flat)};
  };
  struct Case {
    std::uint32_t repeats;
    const char* trie_visits;
    std::vector<const char*> lines;
  };
  const std::vector<Case> cases = {
      {20, nullptr, {"l1_relevant_powerset_probe] outcome=selected", "analysis_view=relevant_powerset_probe "}},
      {4200, "100000000",
       {"l1_relevant_powerset_probe] outcome=aborted", "l1_token_bounded_budget] outcome=complete",
        "analysis_view=token_bounded_budgeted "}},
      {4200, "+1", {"l1_token_bounded_budget] outcome=aborted", "analysis_view=relevant_powerset "}},
      {40000, nullptr,
       {"l1_small_vocab_powerset_probe] outcome=selected", "analysis_view=relevant_powerset_small_vocab "}},
  };
  for (const Case& c : cases) {
    const Generic g = tokenizer_of(c.repeats);
    const BuildContext context = g.context("p3");
    std::optional<LocalIdMapTerminalDwa> built;
    const std::string err = testing::captured([&] {
      ScopedEnv visits("QUENLOR_L1_TOKEN_BOUNDED_MAX_TRIE_VISITS", c.trie_visits);
      ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
      built = production::build(context, L1Settings::read());
    });
    for (const char* line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    std::optional<LocalIdMapTerminalDwa> expected;
    if (c.repeats < 100) {
      expected = scalar::build(context, L1Settings::read());
    } else {
      ScopedEnv walks("QUENLOR_L1_GENERIC_NFA_EXACT_PROFILES", "0");
      expected = production::build(context, L1Settings::read());
    }
    EXPECT_EQ(abort_message([&] {
                verify::assert_equivalent(context, Implementation::Quotient, built, Implementation::Scalar, expected,
                                          L1Settings::read());
              }),
              "")
        << c.repeats;
  }
}

// A binding domain whose map is shorter than the tokenizer stops the exact
// road (one that does not bind is widened to cover it).
TEST(L1GenericNfa, DomainMustCoverTheTokenizer) {
  const Generic c = generic_case(2, 20);
  const std::uint32_t n = c.f.tokenizer.num_states();
  std::vector<std::uint32_t> forward(n - 1), reps(n - 1);
  for (std::uint32_t s = 0; s + 1 < n; ++s) forward[s] = reps[s] = s;
  const artifact::ManyToOneIdMap short_domain =
      artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(forward, n - 1, reps);
  BuildContext context = c.context("p3");
  context.exact_domain = &short_domain;
  context.exact_domain_binding = true;
  const std::string message = abort_message([&] { (void)production::build(context, L1Settings::read()); });
  EXPECT_NE(message.find("generic epsilon L1 seed map must cover the raw tokenizer domain"), std::string::npos)
      << message;
}

// QUENLOR_L1_EXACT_PROFILE_REUSE: the empty value leaves reuse on, " 0 "
// turns it off, and the assembly then walks its class representatives anew,
// to the same relation.
TEST(L1GenericNfa, ExactProfileReuseEmptyIsOn) {
  ScopedEnv reuse("QUENLOR_L1_EXACT_PROFILE_REUSE", "");
  EXPECT_TRUE(L1Settings::read().exact_profile_reuse);
}

TEST(L1GenericNfa, ExactProfileReuseOff) {
  ScopedEnv reuse("QUENLOR_L1_EXACT_PROFILE_REUSE", " 0 ");
  ASSERT_FALSE(L1Settings::read().exact_profile_reuse);
  using namespace quenlor::terminal_dwa::testing;
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    const Generic c = generic_case(seed, 30);
    // Also a tokenizer without epsilon moves, on the quotient road.
    const RandomTerminalGrammar g = random_terminal_grammar(seed, false);
    Fixture plain{naive_test_tokenizer(g.exprs, seed % 2 == 0), random_token_vocab(seed, 30),
                  std::vector<std::uint8_t>(g.num_terminals(), 1)};
    const SharedFlatTable flat = build_flat_transition_table(plain.tokenizer);
    BuildContext plain_context = plain.context("p3");
    plain_context.flat = *flat;
    for (const BuildContext& context : {c.context("p3"), plain_context}) {
      const std::optional<LocalIdMapTerminalDwa> built = production::build(context, L1Settings::read());
      ASSERT_NO_THROW(verify::assert_equivalent(context, Implementation::Quotient, built, Implementation::Scalar,
                                                scalar::build(context, L1Settings::read()), L1Settings::read()))
          << seed;
    }
  }
}

TEST(L1GenericNfa, SwitchValues) {
  for (const auto& [value, on] : {std::pair<const char*, bool>{nullptr, true}, {"", true}, {"no", true},
                                  {" FALSE ", false}, {"0", false}, {"1", true}}) {
    ScopedEnv exact("QUENLOR_L1_GENERIC_NFA_EXACT_PROFILES", value);
    EXPECT_EQ(L1Settings::read().generic_nfa_exact_profiles, on) << (value ? value : "unset");
  }
  for (const auto& [value, visits] : {std::pair<const char*, std::uint64_t>{nullptr, 1050000}, {"+64", 64},
                                      {"-64", 1050000}, {"12a", 1050000}, {" 7 ", 7}}) {
    ScopedEnv budget("QUENLOR_L1_TOKEN_BOUNDED_MAX_TRIE_VISITS", value);
    EXPECT_EQ(L1Settings::read().token_bounded_max_trie_visits, visits) << (value ? value : "unset");
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa::l1
