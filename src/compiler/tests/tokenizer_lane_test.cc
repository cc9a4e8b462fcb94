// Tokenizer builds and the dynamic tokenizer lane: partitions and tokenizer
// roads never change what is lexed (checked against per-terminal DFAs), the
// strategy and build profile lines, the strict singletons switch, and the
// refusal of giant repeats.
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/dynamic_compile/dynamic_tokenizer_lane.h"
#include "compiler/dynamic_compile/dynamic_virtual_tokenizer.h"
#include "compiler/tokenizer/lexer_partitions.h"
#include "compiler/tokenizer/terminal_exprs.h"
#include "compiler/tests/grammar_names.h"
#include "compiler/tokenizer/tokenizer_build.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::compiler {
namespace {

using namespace testing;
using lexer::Tokenizer;

// Per terminal that matches a non-empty prefix: its longest width.
using Widths = std::map<std::uint32_t, std::uint64_t>;

const std::vector<std::string> kTexts = {"if",  "int", "in+",  "integer", "x1",   "42+7", "iffy",
                                         "+",   "--",  "a_b",  "ifx9",    "007",  "",     "intint"};

GrammarDef sample_grammar() {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "if"),
                 Terminal::literal(1, "in"),
                 Terminal::literal(2, "int"),
                 Terminal::pattern(3, "[a-z_]+[0-9]*", false),
                 Terminal::pattern(4, "[0-9]+", false),
                 Terminal::literal(5, "+"),
                 Terminal::literal(6, "-"),
                 Terminal::special_token(7, 99),
                 Terminal::expr(8, Expr::exclude(Expr::repeat(Expr::u8class(base::U8Set::from_range('a', 'z')), 1, 6),
                                                 Expr::u8seq("if")))};
  g.lexer_partitions = {{0, "kw"}, {1, "kw"}, {2, "kw"}, {5, "ops"}, {6, "ops"}};
  g.residual_isolation_classes = {{4, 3}};
  return g;
}

Widths lexed(const Tokenizer& tokenizer, const std::string& text) {
  Widths out;
  for (const auto& match : tokenizer.execute_from_state(text, 0).matches) {
    out[match.id] = std::max<std::uint64_t>(out[match.id], match.width);
  }
  return out;
}

// The reference: each terminal's own DFA run over every prefix.
Widths reference(std::span<const Expr> exprs, const std::string& text) {
  Widths out;
  for (std::uint32_t t = 0; t < exprs.size(); ++t) {
    const auto* exclude = exprs[t].as<Expr::Exclude>();
    const auto* intersect = exprs[t].as<Expr::Intersect>();
    if (exclude != nullptr || intersect != nullptr) {
      // One-expression DFAs need group ops lowered; test the pieces.
      const lexer::DFA keep = lexer::compile_single_expr_dfa(exclude ? *exclude->expr : *intersect->expr);
      const lexer::DFA other = lexer::compile_single_expr_dfa(exclude ? *exclude->exclude : *intersect->intersect);
      std::optional<std::uint32_t> a = 0, b = 0;
      for (std::size_t w = 1; w <= text.size() && a; ++w) {
        a = keep.step(*a, static_cast<std::uint8_t>(text[w - 1]));
        if (b) b = other.step(*b, static_cast<std::uint8_t>(text[w - 1]));
        const bool in_other = b && other.states()[*b].finalizers.contains(0);
        if (a && keep.states()[*a].finalizers.contains(0) && in_other != (exclude != nullptr)) out[t] = w;
      }
      continue;
    }
    const lexer::DFA dfa = lexer::compile_single_expr_dfa(exprs[t]);
    std::optional<std::uint32_t> state = 0;
    for (std::size_t w = 1; w <= text.size() && state; ++w) {
      state = dfa.step(*state, static_cast<std::uint8_t>(text[w - 1]));
      if (state && dfa.states()[*state].finalizers.contains(0)) out[t] = w;
    }
  }
  return out;
}

TEST(PartitionedTokenizer, PartitionsNeverChangeWhatIsLexed) {
  // The adaptive lexer gives up residual coordinates, which this test asks for.
  ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", std::nullopt);
  ScopedEnv min_size("QUENLOR_DYNAMIC_LITERAL_GROUP_MIN_SIZE", "2");
  const GrammarDef g = sample_grammar();
  std::vector<Expr> exprs;
  for (const Terminal& terminal : g.terminals) exprs.push_back(terminal_expr(terminal));
  const auto classes = lexer_residual_isolation_classes(g);
  const std::vector<std::string> names = terminal_labels(g);
  const std::vector<std::pair<const char*, std::vector<std::uint32_t>>> assignments = {
      {"default", lexer_partition_ids_with_residual_classes(g, false, classes)},
      {"singleton", lexer_partition_ids_with_residual_classes(g, true, classes)},
      {"hybrid", lexer_partition_ids_dynamic_hybrid(g, classes, true,
          TokenizerSettings::read().literal_group_min_size)},
  };
  // The standard road, and the two roads that carry residual coordinates.
  const struct {
    const char* road;
    std::optional<std::string> product_trace, direct;
    bool residuals;
  } roads[] = {{"standard", std::nullopt, std::nullopt, false},
               {"product trace", "1", std::nullopt, true},
               {"direct", "0", "1", true}};
  for (const auto& road : roads) {
    ScopedEnv product_trace("QUENLOR_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", road.product_trace);
    ScopedEnv direct("QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS", road.direct);
    for (const auto& [name, ids] : assignments) {
      for (const bool with_classes : {true, false}) {
        if (!with_classes && std::string(name) != "singleton") continue;  // a class must keep its own partition
        Tokenizer tokenizer = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
            exprs, std::span<const std::string>(names), ids,
            with_classes ? std::optional(classes) : std::nullopt, TracePolicy{2, 0, 1}, TokenizerSettings::read());
        EXPECT_EQ(tokenizer.terminal_residual_coordinates() != nullptr, road.residuals)
            << road.road << " " << name;
        EXPECT_EQ(tokenizer.num_terminals(), g.terminals.size());
        ASSERT_NE(tokenizer.exprs(), nullptr);
        EXPECT_EQ(*tokenizer.exprs(), exprs);
        for (const std::string& text : kTexts) {
          EXPECT_EQ(lexed(tokenizer, text), reference(exprs, text))
              << road.road << " " << name << " on '" << text << "'";
        }
        tokenizer.isolate_start_state_and_drain_nullable_terminals();
        for (const std::string& text : kTexts) {
          EXPECT_EQ(lexed(tokenizer, text), reference(exprs, text))
              << road.road << " " << name << " isolated, on '" << text << "'";
        }
      }
    }
  }
}

TEST(DynamicTokenizerLane, RoadsLexTheSame) {
  const GrammarDef g = sample_grammar();
  const std::vector<Expr> exprs = prepare_factored_terminal_expressions(g, TokenizerSettings::read());
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "in"}, {1, "t"}, {2, "+"}});
  const struct {
    std::optional<std::string> singletons;
    std::optional<std::string> nonliteral;
  } roads[] = {{std::nullopt, std::nullopt}, {"1", std::nullopt}, {"0", std::nullopt}, {std::nullopt, "off"}};
  for (const auto& road : roads) {
    ScopedEnv singletons("QUENLOR_LEXER_SINGLETONS", road.singletons);
    ScopedEnv nonliteral("QUENLOR_DYNAMIC_NONLITERAL_SINGLETONS", road.nonliteral);
    auto lane = build_dynamic_tokenizer_lane(g, exprs, false, vocab, true, false, DynamicCompileSettings::read());
    ASSERT_TRUE(lane.has_value());
    EXPECT_FALSE(lane->mask_quotient.has_value());
    EXPECT_GE(lane->elapsed_ms, 0.0);
    for (const std::string& text : kTexts) EXPECT_EQ(lexed(lane->tokenizer, text), reference(exprs, text)) << text;
  }
}

TEST(DynamicTokenizerLane, IntersectionTerminalsTakeTheExactRuntimeTokenizer) {
  GrammarDef g = sample_grammar();
  // 1000 x at least 1000 pair cells: the product stays by class in a segment.
  const Expr a = Expr::seq({Expr::repeat(Expr::u8class(base::U8Set::from_range('a', 'c')), 0, 999),
                            Expr::repeat(Expr::u8seq("c"), 0, 1)});
  const Expr b = Expr::seq({Expr::repeat(Expr::choice({Expr::u8seq("a"), Expr::u8seq("bc")}), 0, 999),
                            Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 0, 1)});
  g.terminals.push_back(Terminal::expr(9, Expr::intersect(a, b)));
  const std::vector<Expr> exprs = prepare_factored_terminal_expressions(g, TokenizerSettings::read());
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}});
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
  ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", std::nullopt);
  ::testing::internal::CaptureStderr();
  auto lane = build_dynamic_tokenizer_lane(g, exprs, false, vocab, true, false, DynamicCompileSettings::read());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(lane.has_value());
  EXPECT_NE(err.find("[quenlor/profile][dynamic_tokenizer] path=direct_exact_runtime deferred_terminals=1 states="),
            std::string::npos)
      << err;
  EXPECT_EQ(lane->tokenizer.compressed_transition_segments().size(), 1u);
  for (const std::string& text : {std::string("abcbca+12"), std::string("bcbcbca"), std::string("int-x9")}) {
    EXPECT_EQ(lexed(lane->tokenizer, text), reference(exprs, text)) << text;
  }
}

TEST(DynamicTokenizerLane, DeterminizationLineUnderDefaultLimits) {
  const GrammarDef g = sample_grammar();
  const std::vector<Expr> exprs = prepare_factored_terminal_expressions(g, TokenizerSettings::read());
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}});
  ScopedEnv limit("QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", "0");
  ::testing::internal::CaptureStderr();
  auto lane = build_dynamic_tokenizer_lane(g, exprs, false, vocab, true, true, DynamicCompileSettings::read());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(lane.has_value());
  if (lane->tokenizer.has_epsilon_transitions()) {
    EXPECT_NE(err.find("[quenlor/profile][dynamic_lexer_determinization] source_states="), std::string::npos);
    EXPECT_NE(err.find(" source_state_limit=1 attempted=false "), std::string::npos) << err;
  }
}

// An admitted source is determinized: the runtime tokenizer loses its epsilon
// edges and lexes as before; a state limit too small for the subsets keeps
// the epsilon tokenizer.
TEST(DynamicTokenizerLane, DeterminizationWhenTheSourceLimitAdmits) {
  const GrammarDef g = sample_grammar();
  const std::vector<Expr> exprs = prepare_factored_terminal_expressions(g, TokenizerSettings::read());
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}});
  std::optional<ScopedEnv> unset(std::in_place, "QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", std::nullopt);
  const auto source = build_dynamic_tokenizer_lane(g, exprs, false, vocab, true, false, DynamicCompileSettings::read());
  unset.reset();
  ASSERT_TRUE(source.has_value());
  ASSERT_TRUE(source->tokenizer.has_epsilon_transitions());
  const std::uint32_t source_states = source->tokenizer.num_states();

  ScopedEnv admit("QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", std::to_string(source_states));
  ::testing::internal::CaptureStderr();
  const auto lane = build_dynamic_tokenizer_lane(g, exprs, false, vocab, true, true, DynamicCompileSettings::read());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(lane.has_value());
  EXPECT_FALSE(lane->tokenizer.has_epsilon_transitions());
  EXPECT_NE(err.find(" attempted=true final_states=" + std::to_string(lane->tokenizer.num_states())),
            std::string::npos)
      << err;
  for (const std::string& text : kTexts) EXPECT_EQ(lexed(lane->tokenizer, text), reference(exprs, text)) << text;

  {
    ScopedEnv too_few("QUENLOR_DYNAMIC_LEXER_MAX_STATES", std::to_string(lane->tokenizer.num_states() - 1));
    const auto refused = build_dynamic_tokenizer_lane(g, exprs, false, vocab, true, false,
        DynamicCompileSettings::read());
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->tokenizer.has_epsilon_transitions());
    ScopedEnv exact("QUENLOR_DYNAMIC_LEXER_MAX_STATES", std::to_string(lane->tokenizer.num_states()));
    EXPECT_FALSE(build_dynamic_tokenizer_lane(g, exprs, false, vocab, true, false,
        DynamicCompileSettings::read())->tokenizer.has_epsilon_transitions());
  }
  ScopedEnv one_short("QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", std::to_string(source_states - 1));
  EXPECT_TRUE(build_dynamic_tokenizer_lane(g, exprs, false, vocab, true, false,
      DynamicCompileSettings::read())->tokenizer.has_epsilon_transitions());
}

TEST(DynamicTokenizerLane, GiantTerminalsTakeVirtualRuntimes) {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "x"),
                 Terminal::expr(1, Expr::seq({Expr::u8seq("\""),
                                              Expr::repeat(Expr::u8class(base::U8Set::from_range('a', 'z')), 0, 5000),
                                              Expr::u8seq("\"")}))};
  const std::vector<Expr> exprs = prepare_factored_terminal_expressions(g, TokenizerSettings::read());
  const auto classes = classify_dynamic_virtual_terminals(exprs, false);
  EXPECT_EQ(classes.giants, (std::vector<std::uint32_t>{1}));
  EXPECT_FALSE(classes.probe_mode);

  // A delimited giant has no repeat descriptor: residual runtimes serve it.
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "x"}});
  const auto lane = build_dynamic_tokenizer_lane(g, exprs, true, vocab, false, false, DynamicCompileSettings::read());
  ASSERT_TRUE(lane.has_value()) << lane.error().display();
  const lexer::Tokenizer& t = lane->tokenizer;
  ASSERT_EQ(t.virtual_residuals().size(), 1u);
  const std::uint32_t zero[1] = {0};
  lexer::StateList states = t.epsilon_closure_states(zero);
  const std::string text = "\"" + std::string(5000, 'q') + "\"";
  for (char c : text) states = t.step_all(states, static_cast<std::uint8_t>(c));
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(std::any_of(states.begin(), states.end(), [&](std::uint32_t s) { return t.state_finalizers(s).contains(1); }));

  // Two giant repeats each get a repeat-intersection runtime; a lone
  // unit-byte repeat becomes the one-state counter shell.
  g.terminals[0] = Terminal::expr(0, Expr::repeat(Expr::u8seq("ab"), 0, 6000));
  g.terminals[1] = Terminal::expr(1, Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 0, 5000));
  const auto two = build_dynamic_tokenizer_lane(g, prepare_factored_terminal_expressions(g,
      TokenizerSettings::read()), true, vocab, false, false,
                                                DynamicCompileSettings::read());
  ASSERT_TRUE(two.has_value()) << two.error().display();
  EXPECT_EQ(two->tokenizer.virtual_repeat_intersections().size(), 2u);
  g.terminals.pop_back();
  g.terminals[0] = Terminal::expr(0, Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 0, 5000));
  const auto one = build_dynamic_tokenizer_lane(g, prepare_factored_terminal_expressions(g,
      TokenizerSettings::read()), true, vocab, false, false,
                                                DynamicCompileSettings::read());
  ASSERT_TRUE(one.has_value()) << one.error().display();
  EXPECT_NE(one->tokenizer.virtual_unit_repeat(), nullptr);
  EXPECT_EQ(one->tokenizer.num_states(), 1u);

  // 4095 stays an ordinary terminal.
  g.terminals[0] = Terminal::expr(0, Expr::repeat(Expr::u8seq("a"), 0, 4095));
  EXPECT_TRUE(classify_dynamic_virtual_terminals(prepare_factored_terminal_expressions(g, TokenizerSettings::read()),
      false).giants.empty());
}

TEST(DynamicTokenizerLane, VirtualMaskProjectionAndItsSwitches) {
  // A JSON-like string that must hold an address and stay within 5000 bytes.
  const auto az = Expr::u8class(base::U8Set::from_range('a', 'z'));
  const Expr quote = Expr::u8seq("\"");
  GrammarDef g;
  g.terminals = {Terminal::literal(0, ","),
                 Terminal::expr(1, Expr::intersect(Expr::seq({quote,
                                                              Expr::repeat(Expr::u8class(base::U8Set::from_bytes(
                                                                               "abcdefghijklmnopqrstuvwxyz@.")),
                                                                           0, 5000),
                                                              quote}),
                                                   Expr::seq({quote, Expr::repeat(az, 1, std::nullopt),
                                                              Expr::u8seq("@"), Expr::repeat(az, 1, std::nullopt),
                                                              quote})))};
  const std::vector<Expr> exprs = prepare_factored_terminal_expressions(g, TokenizerSettings::read());
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "\"a"}, {1, "b@c"}, {2, ","}, {3, "\""}});
  const auto lane = [&](bool finalize, const vocab::Vocab& v) {
    auto out = build_dynamic_tokenizer_lane(g, exprs, true, v, finalize, false, DynamicCompileSettings::read());
    EXPECT_TRUE(out.has_value());
    return out.has_value() && out->virtual_mask_projection.has_value();
  };
  const auto built = build_dynamic_tokenizer_lane(g, exprs, true, vocab, false, false, DynamicCompileSettings::read());
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->tokenizer.virtual_residuals().size(), 1u);
  ASSERT_TRUE(built->virtual_mask_projection);
  const auto& [mask, projections] = *built->virtual_mask_projection;
  EXPECT_FALSE(mask.has_virtual_runtime());
  ASSERT_EQ(projections.size(), 1u);
  EXPECT_EQ(projections[0].runtime, built->tokenizer.virtual_residuals()[0]);
  // The mask-time tokenizer lexes an address like the runtime one.
  const std::uint32_t zero[1] = {0};
  for (const auto* t : {&built->tokenizer, &mask}) {
    lexer::StateList states = t->epsilon_closure_states(zero);
    for (char c : std::string_view("\"ab@c\"")) states = t->step_all(states, static_cast<std::uint8_t>(c));
    EXPECT_TRUE(std::any_of(states.begin(), states.end(), [&](std::uint32_t s) { return t->state_finalizers(s).contains(1); }));
  }

  EXPECT_FALSE(lane(true, vocab));                      // caches finalized at compile time
  EXPECT_FALSE(lane(false, vocab::Vocab::create({})));  // no token to bound the window
  const std::uint64_t work =
      *lexer::virtual_residual_mask_projection_build_state_work(built->tokenizer, vocab.max_token_byte_len());
  const struct {
    const char* name;
    std::string value;
    bool present;
  } cases[] = {
      {"QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION_MAX_DENSE_STATES", std::to_string(work), true},
      {"QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION_MAX_DENSE_STATES", std::to_string(work - 1), false},
      {"QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION", "OFF", true},
      {"QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION", "off", false},
      {"QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION", " false ", false},
      {"QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION", "1", true},
      {"QUENLOR_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS", "0", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.name, c.value.c_str());
    EXPECT_EQ(lane(false, vocab), c.present) << c.name << "=" << c.value;
  }
}

TEST(TokenizerBuild, StrategyLineAndSingletonsSwitch) {
  ScopedEnv product("QUENLOR_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", std::nullopt);
  ScopedEnv direct("QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS", "1");
  ScopedEnv l1("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
  GrammarDef g;
  for (std::uint32_t i = 0; i < 3; ++i) g.terminals.push_back(Terminal::literal(i, std::string(1, char('a' + i))));
  ::testing::internal::CaptureStderr();
  const Tokenizer tokenizer = build_ordinary_compile_tokenizer(g, 0, TokenizerSettings::read());
  const std::string direct_lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(direct_lines.rfind("[quenlor/profile][l1_residual_strategy] partitions=0 singleton_partitions=0 "
                               "product_trace=false direct=true direct_by_partition_topology=false\n"
                               "[quenlor/profile][precompiled_terminal_dfas] count=3 total_work_ms=",
                               0),
            0u)
      << direct_lines;
  EXPECT_TRUE(tokenizer.terminal_residual_coordinates());
  EXPECT_EQ(lexed(tokenizer, "b"), (Widths{{1, 1}}));

  // 50 terminals, 48 of them alone: the topology picks the direct road.
  GrammarDef wide;
  std::vector<Expr> exprs;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 50; ++i) {
    exprs.push_back(Expr::u8seq("k" + std::to_string(i)));
    ids.push_back(i < 48 ? i : 48);
  }
  ScopedEnv on("QUENLOR_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", "1");
  ::testing::internal::CaptureStderr();
  build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(exprs, std::nullopt, ids, std::nullopt,
                                                                TracePolicy{2, 0, 1}, TokenizerSettings::read());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                "[quenlor/profile][l1_residual_strategy] partitions=49 singleton_partitions=48 product_trace=false "
                "direct=true direct_by_partition_topology=true\n",
                0),
            0u);

  // 40 of 50 alone: the product-trace road, which declines under adaptive
  // determinization and marks its done line otherwise.
  for (std::uint32_t i = 0; i < 50; ++i) ids[i] = i < 40 ? i : 40;
  {
    ScopedEnv detail("QUENLOR_PROFILE_TOKENIZER_DETAIL", "");
    ::testing::internal::CaptureStderr();
    const Tokenizer traced = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
        exprs, std::nullopt, ids, std::nullopt, TracePolicy{0, 0, 1}, TokenizerSettings::read());
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("product_trace=true direct=false direct_by_partition_topology=false\n"), std::string::npos);
    EXPECT_NE(lines.find(" product_trace_terminal_residual_coordinates=true\n"), std::string::npos) << lines;
    EXPECT_TRUE(traced.terminal_residual_coordinates());
    const Tokenizer adaptive = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
        exprs, std::nullopt, ids, std::nullopt, TracePolicy{1, 0, 1}, TokenizerSettings::read());
    EXPECT_FALSE(adaptive.terminal_residual_coordinates());
  }

  ScopedEnv detail("QUENLOR_PROFILE_TOKENIZER_DETAIL", "");
  ::testing::internal::CaptureStderr();
  build_tokenizer_from_exprs(exprs, std::nullopt, TokenizerSettings::read());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                "[quenlor/profile][tokenizer] combined_build_start terminals=50 labels=0 \n", 0),
            0u);

  for (const auto& [value, ok] : std::vector<std::pair<std::string, bool>>{{"Yes ", true}, {"y", false}}) {
    ScopedEnv singletons("QUENLOR_LEXER_SINGLETONS", value);
    const auto built = catch_internal_invariant([&]() -> Result<std::uint32_t> {
      return build_tokenizer(g, TokenizerSettings::read()).num_terminals();
    });
    EXPECT_EQ(built.has_value(), ok) << value;
  }
}

// Literal chains are bounded on every road before any is built.
TEST(TokenizerBuild, EveryRoadBoundsLiteralChains) {
  ScopedEnv limit("QUENLOR_LEXER_DETERMINIZE_MAX_STATES", "10");
  const std::vector<Expr> exprs = {Expr::u8seq(std::string(6, 'a')), Expr::u8seq(std::string(6, 'b'))};
  const std::vector<std::pair<const char*, const char*>> roads = {{"0", "0"}, {"1", "0"}, {"0", "1"}};
  for (const auto& [product_trace, direct] : roads) {
    ScopedEnv product("QUENLOR_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", product_trace);
    ScopedEnv direct_road("QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS", direct);
    EXPECT_THROW(build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
                     exprs, std::nullopt, std::vector<std::uint32_t>{0, 1}, std::nullopt, TracePolicy{0, 0, 1},
                         TokenizerSettings::read()),
                 CompilationResourceLimit)
        << product_trace << direct;
  }
}

// The direct road compiles each terminal on the pool, and the standard road
// its partitions, with the lexer limits of the value they are handed, not
// with a table read of their own.
TEST(TokenizerBuild, RoadsTakeTheLexerLimitsOfTheirValue) {
  ScopedEnv product("QUENLOR_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", "0");
  // 2^6 states once determinized: the last a is six bytes from the end.
  const std::vector<Expr> exprs = {lexer::parse_regex("[ab]*a[ab]{5}", true), Expr::u8seq("xy")};
  for (const bool direct : {true, false}) {
    for (const auto& [limit, fails] : std::vector<std::pair<std::uint64_t, bool>>{{16, true}, {1024, false}}) {
      TokenizerSettings settings = TokenizerSettings::read();
      settings.l1_direct_terminal_residuals = direct;
      settings.lexer.automata.determinize_max_states = limit;
      const auto build = [&] {
        return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
            exprs, std::nullopt, std::vector<std::uint32_t>{0, 1}, std::nullopt, TracePolicy{0, 0, 1}, settings);
      };
      if (fails) {
        EXPECT_THROW(build(), CompilationResourceLimit) << direct << limit;
      } else {
        EXPECT_EQ(build().terminal_residual_coordinates() != nullptr, direct) << limit;
      }
    }
  }
}

TEST(TokenizerBuild, PartitionTraceLines) {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, "b"), Terminal::literal(2, "c")};
  g.lexer_partitions = {{0, "x"}, {2, "x"}};
  g.terminal_names = {{2, "C"}};
  EXPECT_EQ(lexer_partition_trace_lines(g, std::vector<std::uint32_t>{0, 1, 0}),
            (std::vector<std::string>{
                "[quenlor/profile][tokenizer] lexer_partition id=0 names={\"x\"} terminals=2 labels=[0:a, 2:C]",
                "[quenlor/profile][tokenizer] lexer_partition id=1 names={\"<default>\"} terminals=1 labels=[1:b]"}));
}

TEST(ByteSupport, Table) {
  const Expr ab = Expr::u8seq("ab");
  EXPECT_EQ(expression_byte_support(Expr::seq({ab, Expr::u8class(base::U8Set::from_range('x', 'z'))})),
            base::U8Set::from_bytes(std::string_view("abxyz")));
  EXPECT_EQ(expression_byte_support(Expr::intersect(ab, Expr::u8seq("bc"))), base::U8Set::from_bytes(std::string_view("b")));
  EXPECT_EQ(expression_byte_support(Expr::exclude(ab, Expr::u8seq("a"))), base::U8Set::from_bytes(std::string_view("ab")));
  EXPECT_TRUE(expression_byte_support(Expr::epsilon()).is_empty());
  EXPECT_TRUE(expression_byte_support(Expr::choice({})).is_empty());

  const vocab::Vocab vocab = vocab::Vocab::create({{0, "ab"}, {1, "c\"d"}, {2, "\n"}, {3, "\xc3\xa9"}, {4, "\xff"}});
  EXPECT_EQ(llg_safe_slice_token_bytes_for_vocab(vocab), base::U8Set::from_bytes(std::string_view("ab\xc3\xa9")));
}

}  // namespace
}  // namespace quenlor::compiler
