// Structural state maps: the proof road each component pair takes (with its
// switches and size limits), the alternatives the maps offer, and the
// translation of full product tuples on the dense table and the hashed
// lookup.
#include "quenlor/lexer/compile/pair/structural_state_maps.h"
#include "quenlor/lexer/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "certifier_support.h"
#include "pipeline_support.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/repeat/lazy_zero_min_repeat.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "state_map_support.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::lexer {
namespace {

using namespace testing;

// ---- Translation of product tuples.

ProductTuple tuple(std::initializer_list<ProductTupleEntry> pairs) { return ProductTuple(pairs); }

// A traced two-or-more-component product whose components are bare DFAs of
// the given sizes (only their state counts matter here).
ProductBuildTrace trace(std::vector<std::uint32_t> sizes, std::vector<ProductTuple> tuples) {
  ProductBuildTrace t;
  for (std::uint32_t n : sizes) t.components.push_back(ProductComponent::dfa(shared_dfa(DFA(n))));
  ProductStateLookup::Exact lookup;
  for (std::uint32_t k = 0; k < tuples.size(); ++k) lookup.map.emplace(tuples[k], k);
  t.lookup = ProductStateLookup(std::move(lookup));
  t.tuples = ProductStateTuples(ProductStateTuples::General{std::move(tuples)});
  return t;
}

ProductComponentStateMap direct(std::vector<std::uint32_t> map) {
  return ProductComponentStateMap(ProductComponentStateMap::Direct{std::move(map)});
}

// Per full state its candidate list; the first candidate is the primary image.
ProductComponentStateMap certified(const std::vector<std::vector<std::uint32_t>>& lists) {
  CertifiedVocabularyExactStateCandidates c;
  for (const auto& list : lists) {
    c.preferred.push_back(list.front());
    c.candidates.push_back(std::make_shared<const std::vector<std::uint32_t>>(list));
  }
  return ProductComponentStateMap(ProductComponentStateMap::VocabularyExact{std::move(c)});
}

constexpr std::uint32_t kMissing = kMissingProductState;

TEST(ProductStateTranslation, DenseTableTriesAlternativesUpToItsSizeLimit) {
  const std::vector<ProductTuple> synthesized_tuples = {tuple({{0, 0}, {1, 0}}), tuple({{0, 5}, {1, 7}}),
                                                        tuple({{0, 2}})};
  const ProductBuildTrace full = trace({8, 8}, {tuple({{0, 0}, {1, 0}}),   // direct hit
                                              tuple({{0, 1}, {1, 1}}),   // hit through component 0's list
                                              tuple({{0, 3}, {1, 2}}),   // component 1 dies
                                              tuple({{0, 0}})});         // no such synthesized tuple
  // Component 1 state 2 maps to the synthesized dead state 9.
  const std::vector<ProductComponentStateMap> maps = {certified({{0}, {4, 5}, {0}, {2}}), direct({0, 7, 9})};
  const std::vector<std::optional<std::uint32_t>> dead = {std::nullopt, 9};

  struct Case {
    std::uint32_t s1;
    std::vector<std::uint32_t> expected;
  };
  // (4095 + 1) x (4095 + 1) = 16,777,216 cells: dense; one more column: hashed.
  for (const Case& c : {Case{4095, {0, 1, 2, kMissing}}, Case{4096, {0, kMissing, 2, kMissing}}}) {
    const ProductBuildTrace synthesized = trace({4095, c.s1}, synthesized_tuples);
    EXPECT_EQ(translate_full_product_states(full, synthesized, maps, dead), c.expected) << c.s1;
  }
  const std::vector<std::uint64_t> missing = {1, 3};
  EXPECT_EQ(product_translation_seed_tuples(full.tuples, maps, dead, missing),
            (std::vector<ProductTuple>{tuple({{0, 4}, {1, 7}}), tuple({{0, 0}})}));
}

TEST(ProductStateTranslation, AlternativesAreTriedOneComponentThenInPairs) {
  const ProductBuildTrace synthesized = trace({8, 8}, {tuple({{0, 0}, {1, 0}}), tuple({{0, 5}, {1, 6}})});
  const ProductBuildTrace full = trace({4, 4}, {tuple({{0, 0}, {1, 0}}), tuple({{0, 1}, {1, 1}})});
  const std::vector<std::optional<std::uint32_t>> dead = {std::nullopt, std::nullopt};
  // Only the pair (5, 6) of two lists hits.
  const std::vector<ProductComponentStateMap> both = {certified({{0}, {4, 5}}), certified({{0}, {3, 6}})};
  EXPECT_EQ(translate_full_product_states(full, synthesized, both, dead), (std::vector<std::uint32_t>{0, 1}));
  // With one map direct no pairs are tried, and a direct map has no list.
  const std::vector<ProductComponentStateMap> one = {certified({{0}, {4, 5}}), direct({0, 3})};
  EXPECT_EQ(translate_full_product_states(full, synthesized, one, dead), (std::vector<std::uint32_t>{0, kMissing}));
  const std::vector<ProductComponentStateMap> none = {direct({0, 4}), direct({0, 3})};
  EXPECT_EQ(translate_full_product_states(full, synthesized, none, dead), (std::vector<std::uint32_t>{0, kMissing}));
}

TEST(ProductStateTranslation, LookupRoadMapsTuplesOfAnyWidth) {
  const ProductBuildTrace synthesized =
      trace({3, 3, 3}, {tuple({{0, 0}, {1, 0}, {2, 0}}), tuple({{0, 1}, {2, 2}}), tuple({{1, 1}})});
  const ProductBuildTrace full = trace({5, 5, 5}, {tuple({{0, 0}, {1, 0}, {2, 0}}), tuple({{0, 3}, {1, 4}, {2, 2}}),
                                                  tuple({{1, 2}}), tuple({{0, 4}})});
  const std::vector<ProductComponentStateMap> maps = {direct({0, 1, 1, 1, 2}), direct({0, 1, 1, 1, 2}),
                                                      direct({0, 1, 2, 1, 2})};
  const std::vector<std::optional<std::uint32_t>> dead = {2, 2, std::nullopt};
  EXPECT_EQ(translate_full_product_states(full, synthesized, maps, dead),
            (std::vector<std::uint32_t>{0, 1, 2, kMissing}));
  const std::vector<std::uint64_t> missing = {3};
  EXPECT_EQ(product_translation_seed_tuples(full.tuples, maps, dead, missing), (std::vector<ProductTuple>{tuple({})}));
}

TEST(ProductStateTranslation, LayeredAlternativesCoverTheLayersWithEnoughCopiesLeft) {
  // One prefix state, two base states per layer, full layers 0..9 and
  // synthesized layers 0..5, min 1, two copies the most one token crosses.
  DirectBoundedSuffixStateMap m;
  m.prefix_states = 1;
  m.full_base_states = 2;
  m.synthesized_base_states = 2;
  m.full_max = 9;
  m.synthesized_max = 5;
  m.min = 1;
  m.horizon = 2;
  m.full_suffix_start = 1 + 2 * 10;
  m.synthesized_suffix_start = 1 + 2 * 6;
  m.base_state_map = {0, 1};
  m.state_map = {0};
  for (std::uint64_t j = 0; j <= 9; ++j) {
    for (std::uint32_t i = 0; i < 2; ++i) {
      const std::uint64_t left = 9 - j;
      const std::uint64_t layer = j < 1 ? j : (left > 2 ? 1 : 5 - left);
      m.state_map.push_back(static_cast<std::uint32_t>(1 + 2 * layer + i));
    }
  }
  m.state_map.push_back(13);
  const ProductComponentStateMap map(ProductComponentStateMap::LayeredBoundedSuffix{m});
  struct Case {
    std::uint32_t state;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {0, {}},         // prefix
      {2, {}},         // layer 0, below min
      {8, {6, 8}},     // layer 3, six copies left: direct layer 1 (state 4) left out
      {15, {3, 5}},    // layer 7, two left: direct layer 3 (state 7) left out
      {17, {}},        // layer 8, one left
      {21, {}},        // suffix
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> out;
    map.append_alternatives(c.state, out);
    EXPECT_EQ(out, c.expected) << c.state;
  }
}

// ---- Proof roads of a component pair.

struct RoadResult {
  std::optional<ProductComponentStateMap> map;
  std::string profile;
};

RoadResult road(const ProductComponent& full, const ProductComponent& synthesized, const vocab::Vocab* vocab = nullptr,
                const Expr& full_expr = lit("x"), const Expr& synthesized_expr = lit("x")) {
  ComponentStateMapInputs inputs;
  inputs.profile = true;
  inputs.depth = 4;
  static const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
  inputs.relevant_bytes = bytes;
  inputs.vocab = vocab;
  inputs.settings = read_component_state_map_settings();
  RoadResult out;
  ::testing::internal::CaptureStderr();
  out.map = product_component_state_map(3, full, synthesized, full_expr, synthesized_expr, inputs, Settings::read());
  out.profile = ::testing::internal::GetCapturedStderr();
  return out;
}

ProductComponent component(DFA dfa) { return ProductComponent::dfa(shared_dfa(std::move(dfa))); }

std::string path_of(const std::string& profile) {
  const std::size_t at = profile.find(" path=");
  if (at == std::string::npos) return "<none>";
  return profile.substr(at + 6, profile.find(' ', at + 6) - at - 6);
}

TEST(ComponentStateMaps, StructuralRoads) {
  // 0 -a-> 1 -b-> 2(acc) and 0 -c-> 3 -b-> 4(acc) against its minimal form.
  const DFA split = make_dfa(5, 1, {{0, 'a', 1}, {1, 'b', 2}, {0, 'c', 3}, {3, 'b', 4}}, {{2, {0}}, {4, {0}}});
  const DFA merged = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}, {0, 'c', 1}}, {{2, {0}}});

  const RoadResult same = road(component(merged), component(merged), nullptr, lit("ab"), lit("ab"));
  ASSERT_TRUE(same.map);
  EXPECT_TRUE(same.map->is_direct());
  EXPECT_EQ(std::vector<std::uint32_t>(same.map->primary().begin(), same.map->primary().end()),
            (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_NE(same.profile.find("same_size_component_homomorphism_failed expr_equal=true full_dfa_equal=true "
                              "full_states=3 synthesized_states=3 full_reachable=3 synthesized_reachable=3 "
                              "full_expr=\"U8Seq("),
            std::string::npos)
      << same.profile;
  EXPECT_NE(same.profile.find("structural_component_map component=3 full_kind=materialized "
                              "synthesized_kind=materialized full_states=3 synthesized_states=3 depth=4 "
                              "path=identical_dfa success=true elapsed_ms="),
            std::string::npos)
      << same.profile;

  const RoadResult walked = road(component(split), component(merged));
  ASSERT_TRUE(walked.map);
  EXPECT_EQ(std::vector<std::uint32_t>(walked.map->primary().begin(), walked.map->primary().end()),
            (std::vector<std::uint32_t>{0, 1, 2, 1, 2}));
  EXPECT_EQ(path_of(walked.profile), "deterministic_homomorphism");
  EXPECT_EQ(walked.profile.find("same_size"), std::string::npos);

  // A fixed sequence has no mapping DFA: no map and no line.
  const ProductComponent sequence = ProductComponent::fixed_sequence({base::U8Set::from_bytes("a"), base::U8Set::from_bytes("b")});
  const RoadResult fixed = road(sequence, component(merged));
  EXPECT_FALSE(fixed.map);
  EXPECT_EQ(fixed.profile, "");
}

TEST(ComponentStateMaps, VocabularyRoadFollowsItsSwitchAndSizeLimits) {
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}, {1, "b"}});
  // Two languages no walk relates.
  const ProductComponent full = component(make_dfa(3, 1, {{0, 'a', 1}, {1, 'a', 2}}, {{2, {0}}}));
  const ProductComponent synthesized = component(make_dfa(2, 1, {{0, 'b', 1}}, {{1, {0}}}));
  // Until a certifier is installed the road yields nothing (a process of
  // its own, as ctest runs each test, starts without one).
  if (installed_vocabulary_exact_state_certifier() == nullptr) {
    EXPECT_EQ(path_of(road(full, synthesized, &vocab).profile), "moore");
  }
  if (!install_test_vocabulary_certifier()) GTEST_SKIP() << "another certifier is installed in this process";
  test_certifier_log.refuse = false;

  struct Case {
    std::optional<std::string> value;
    bool runs;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{" FALSE ", true}, Case{"0", true}, Case{"", true},
                        Case{"no", false}, Case{"1", false}}) {
    ScopedEnv env("QUENLOR_DISABLE_STRUCTURAL_COMPONENT_VOCABULARY_MAP", c.value);
    const int before = test_certifier_log.calls;
    const RoadResult r = road(full, synthesized, &vocab);
    EXPECT_EQ(test_certifier_log.calls - before, c.runs ? 1 : 0) << c.value.value_or("<unset>");
    EXPECT_EQ(r.map.has_value() && std::holds_alternative<ProductComponentStateMap::VocabularyExact>(r.map->node()),
              c.runs);
    EXPECT_EQ(path_of(r.profile), c.runs ? "bounded_component_vocabulary_exact" : "moore");
  }
  EXPECT_EQ(test_certifier_log.last(), (std::vector<std::uint8_t>{1}));

  // A refusal, no vocabulary, or a full side of 4097 states: the road
  // yields nothing.
  test_certifier_log.refuse = true;
  EXPECT_EQ(path_of(road(full, synthesized, &vocab).profile), "moore");
  test_certifier_log.refuse = false;
  EXPECT_EQ(path_of(road(full, synthesized, nullptr).profile), "moore");
  std::vector<Edge> chain;
  for (std::uint32_t i = 0; i + 1 < 4097; ++i) chain.push_back({i, 'a', i + 1});
  const int before = test_certifier_log.calls;
  const RoadResult big = road(component(make_dfa(4097, 1, chain, {{4096, {0}}})), synthesized, &vocab);
  EXPECT_EQ(test_certifier_log.calls, before);
  EXPECT_NE(big.profile.find("full_states=4097 synthesized_states=2 depth=4 path=moore success="), std::string::npos)
      << big.profile;
}

// prefix · body{min,max} · suffix, the prefix left out when empty.
Expr layered_suffix_expr(std::string_view prefix, const Expr& body, std::uint64_t min, std::uint64_t max,
                    std::string_view suffix) {
  if (prefix.empty()) return seq({rep(body, min, max), lit(suffix)});
  return seq({lit(prefix), rep(body, min, max), lit(suffix)});
}

ProductComponent operand(const Expr& expr) { return compile_product_component_with_options(expr, false, false); }

// prefix · body{0,max} · suffix as the lazy operand the product makes of it.
ProductComponent zero_min_operand(std::string_view prefix, const Expr& body, std::uint64_t max, const Expr& suffix,
                                  Expr& expr) {
  expr = prefix.empty() ? seq({rep(body, 0, max), suffix}) : seq({lit(prefix), rep(body, 0, max), suffix});
  auto trace = zero_min_repeat_suffix_component_trace(expr);
  if (!trace) return ProductComponent::fixed_sequence({});
  auto shared = std::make_shared<const ZeroMinRepeatSuffixComponentTrace>(std::move(*trace));
  return ProductComponent(ProductComponent::LazyZeroMinRepeatSuffix{shared->dfa, shared});
}

// Random terminals with bounded repeats (literal prefixes and suffixes) and
// zero-minimum repeats (regular suffixes) against syntheses of a smaller
// bound, and against themselves, at byte horizons 2 to 8. A map the
// homomorphism roads prove is a raw homomorphism; any other map, and every
// alternative it offers for a full state, must read every string of at most
// the horizon alike from the full state and that image.
TEST(ComponentStateMaps, ProvenMapsAndTheirAlternativesReadLikeTheFullStates) {
  ScopedEnv quiet("QUENLOR_PROFILE_TOKENIZER_TIMING", std::nullopt);
  std::mt19937 rng(1157);
  const std::vector<Expr> bodies{cls("ab"), seq({lit("a"), cls("bc")}), choice({lit("ab"), lit("c")})};
  const std::vector<std::string_view> prefixes{"", "x"};
  const std::vector<Expr> suffixes{lit(";"), seq({lit(";"), cls("ab")}), choice({lit(";"), lit("b;")})};
  const std::vector<std::uint8_t> bytes = {'a', 'b', 'c', 'x', ';'};
  std::map<std::string, int> paths;
  int alternatives = 0;
  for (int round = 0; round < 90; ++round) {
    const Expr& body = bodies[rng() % bodies.size()];
    const std::string_view prefix = prefixes[rng() % prefixes.size()];
    const std::uint64_t k = 2 + rng() % 7;
    const std::uint64_t full_max = 20 + rng() % 30;
    const bool itself = round % 6 == 0;
    Expr full_expr, synthesized_expr;
    ProductComponent full = ProductComponent::fixed_sequence({});
    ProductComponent synthesized = full;
    if (round % 2 == 0) {
      const std::uint64_t min = rng() % 3;
      const std::uint64_t synthesized_max = itself ? full_max : std::min(full_max, min + k + rng() % 6);
      full_expr = layered_suffix_expr(prefix, body, min, full_max, ";");
      synthesized_expr = layered_suffix_expr(prefix, body, min, synthesized_max, ";");
      full = operand(full_expr);
      synthesized = operand(synthesized_expr);
    } else {
      const Expr& suffix = suffixes[rng() % suffixes.size()];
      const std::uint64_t synthesized_max = itself ? full_max : std::min(full_max, 2 * k + 3 + rng() % 8);
      full = zero_min_operand(prefix, body, full_max, suffix, full_expr);
      synthesized = zero_min_operand(prefix, body, synthesized_max, suffix, synthesized_expr);
    }
    ComponentStateMapInputs inputs;
    inputs.depth = k;
    inputs.relevant_bytes = bytes;
    inputs.profile = true;
    ::testing::internal::CaptureStderr();
    const auto map = product_component_state_map(0, full, synthesized, full_expr, synthesized_expr, inputs, Settings::read());
    const std::string path = path_of(::testing::internal::GetCapturedStderr());
    if (!map) continue;
    ++paths[path];
    const DFA& f = full.backing_dfa();
    const DFA& syn = synthesized.backing_dfa();
    if (path == "identical_dfa" || path == "deterministic_homomorphism") {
      EXPECT_TRUE(certify_supplied_dfa_state_homomorphism(f, nullptr, syn, map->primary())) << round;
      continue;
    }
    EXPECT_TRUE(map_reads_alike(f, syn, map->primary(), bytes, k, 300, rng)) << round << " " << path;
    for (std::uint32_t state = 0; state < f.num_states(); state += 1 + rng() % 3) {
      std::vector<std::uint32_t> others;
      map->append_alternatives(state, others);
      for (std::uint32_t other : others) {
        ++alternatives;
        ASSERT_LT(other, syn.num_states()) << round;
        EXPECT_TRUE(reads_alike(f, state, syn, other, strings_up_to(bytes, k, 200, rng)))
            << round << " " << path << " state " << state << " alternative " << other;
      }
    }
  }
  EXPECT_GE(paths["identical_dfa"], 5);
  EXPECT_GE(paths["layered_bounded_suffix"], 10);
  EXPECT_GE(paths["zero_min_repeat_suffix_dominance"], 10);
  EXPECT_GT(alternatives, 100);
}

struct TracedProduct {
  ExclusionCompilePlan plan;
  CompiledPlan compiled;
};

TracedProduct traced_product(const Expr& expr) {
  TracedProduct out{build_exclusion_compile_plan_with_labels(std::span<const Expr>(&expr, 1), std::nullopt), {}};
  out.compiled = compile_with_plan_internal_options(out.plan, true, false);
  return out;
}

// Intersections and exclusions of two or three components, one of them a
// bounded or zero-minimum repeat whose bound the synthesis lowers: every
// full product state that translates reads every string of at most the
// horizon like its synthesized image, and a map proven raw on every
// component translates every state.
TEST(ProductStateTranslation, TranslatedProductStatesReadLikeTheFullStates) {
  ScopedEnv quiet("QUENLOR_PROFILE_TOKENIZER_TIMING", std::nullopt);
  std::mt19937 rng(1167);
  const std::vector<std::uint8_t> bytes = {'a', 'b', 'c', 'x', ';'};
  const std::vector<Expr> others{star(cls("abx;")), seq({lit("x"), star(cls("abc;"))}), rep(cls("abcx;"), 0, 12)};
  int translated = 0;
  for (int round = 0; round < 40; ++round) {
    const std::uint64_t k = 2 + rng() % 5;
    const std::uint64_t full_max = 20 + rng() % 20;
    const std::uint64_t synthesized_max = full_max - 4 - rng() % 4 > 2 * k + 4 ? 2 * k + 4 + rng() % 3 : full_max;
    const auto repeat = [&](std::uint64_t max) {
      return round % 2 == 0 ? layered_suffix_expr("x", cls("ab"), 1, max, ";")
                            : seq({lit("x"), rep(cls("ab"), 0, max), choice({lit(";"), lit("b;")})});
    };
    const Expr& other = others[rng() % others.size()];
    const auto shape = [&](Expr r) {
      switch (round % 3) {
        case 0:
          return Expr::intersect(std::move(r), other);
        case 1:
          return Expr::exclude(std::move(r), lit("xab;"));
        default:
          return Expr::exclude(Expr::intersect(std::move(r), other), lit("xbb;"));
      }
    };
    const TracedProduct full = traced_product(shape(repeat(full_max)));
    const TracedProduct synthesized = traced_product(shape(repeat(synthesized_max)));
    if (!full.compiled.trace || !synthesized.compiled.trace) continue;
    const ProductBuildTrace& ft = *full.compiled.trace;
    const ProductBuildTrace& st = *synthesized.compiled.trace;
    ASSERT_EQ(ft.components.size(), st.components.size());
    ComponentStateMapInputs inputs;
    inputs.depth = k;
    inputs.relevant_bytes = bytes;
    std::vector<ProductComponentStateMap> maps;
    std::vector<std::optional<std::uint32_t>> dead;
    bool raw = true;
    for (std::size_t i = 0; i < ft.components.size(); ++i) {
      auto map = product_component_state_map(i, ft.components[i], st.components[i], full.plan.exprs[i],
                                             synthesized.plan.exprs[i], inputs, Settings::read());
      if (!map) break;
      const AutomatonSettings automata = AutomatonSettings::read();
      if (!map->is_direct() ||
          !certify_supplied_dfa_state_homomorphism(*product_component_mapping_dfa(ft.components[i], automata), nullptr,
                                                   *product_component_mapping_dfa(st.components[i], automata),
                                                   map->primary())) {
        raw = false;
      }
      maps.push_back(std::move(*map));
      dead.push_back(st.components[i].dead_state());
    }
    if (maps.size() != ft.components.size()) continue;
    const std::vector<std::uint32_t> images = translate_full_product_states(ft, st, maps, dead);
    ASSERT_EQ(images.size(), full.compiled.dfa.num_states());
    const std::vector<std::string> strings = strings_up_to(bytes, k, 300, rng);
    for (std::uint32_t state = 0; state < images.size(); ++state) {
      if (images[state] == kMissing) {
        EXPECT_FALSE(raw) << round << " state " << state;
        continue;
      }
      ++translated;
      ASSERT_TRUE(reads_alike(full.compiled.dfa, state, synthesized.compiled.dfa, images[state], strings))
          << round << " state " << state;
    }
  }
  EXPECT_GT(translated, 500);
}

TEST(ComponentStateMaps, UnsafeHorizonTakesOnlyAShorterValidHorizon) {
  // At depth 12 one token may cross 13 layers, more than the nine the
  // synthesized bound leaves: only a shorter horizon gives a (layered) map.
  const Expr full_expr = layered_suffix_expr("x", lit("b"), 1, 40, ";");
  const Expr synthesized_expr = layered_suffix_expr("x", lit("b"), 1, 10, ";");
  const ProductComponent full = operand(full_expr);
  const ProductComponent synthesized = operand(synthesized_expr);
  const std::vector<std::uint8_t> bytes = {'b', 'x', ';'};
  struct Case {
    std::optional<std::string> value;
    const char* path;
  };
  for (const Case& c : {Case{std::nullopt, "moore"}, Case{"4", "UNSAFE_layered_bounded_suffix_override"},
                        Case{"+4", "UNSAFE_layered_bounded_suffix_override"}, Case{"12", "moore"}, Case{"13", "moore"},
                        Case{"", "moore"}, Case{"-1", "moore"}, Case{"+", "moore"}, Case{" 4", "moore"}}) {
    ScopedEnv unsafe("QUENLOR_UNSAFE_STRUCTURAL_MAP_HORIZON", c.value);
    ComponentStateMapInputs inputs;
    inputs.depth = 12;
    inputs.relevant_bytes = bytes;
    inputs.profile = true;
    inputs.settings = read_component_state_map_settings();
    ::testing::internal::CaptureStderr();
    const auto map = product_component_state_map(1, full, synthesized, full_expr, synthesized_expr, inputs, Settings::read());
    const std::string profile = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(path_of(profile), c.path) << c.value.value_or("<unset>");
    EXPECT_EQ(map.has_value(), std::string(c.path) != "moore") << c.value.value_or("<unset>");
  }
}

TEST(ComponentStateMaps, NoRoadGivesNoneWithTheMooreLabel) {
  ScopedEnv off("QUENLOR_DISABLE_STRUCTURAL_COMPONENT_VOCABULARY_MAP", "1");
  // Different group counts: no road can relate them.
  const RoadResult r = road(component(make_dfa(2, 2, {{0, 'a', 1}}, {{1, {0}}})),
                            component(make_dfa(2, 1, {{0, 'a', 1}}, {{1, {0}}})));
  EXPECT_FALSE(r.map);
  EXPECT_NE(r.profile.find("path=moore success=false"), std::string::npos) << r.profile;
}

}  // namespace
}  // namespace quenlor::lexer
