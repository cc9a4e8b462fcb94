// The tokenizer side of the static compile: the possible-matches mode, the
// follow restrictions and the composition summary, the tokenizer lane with
// its flat/global and possible-matches jobs, the classification and
// terminal-DWA stages (their families against the brute-force readings and
// the component called directly) and the family utilities.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "compiler/static_compile/pm_mode.h"
#include "compiler/static_compile/terminal_stage.h"
#include "compiler/static_compile/tokenizer_lane.h"
#include "compiler/tokenizer/synthetic_tokenizer_plan.h"
#include "compiler/tests/bounded_code_exprs.h"
#include "compiler/tests/static_shapes.h"
#include "compiler/tests/grammar_names.h"
#include "compiler/tokenizer/terminal_exprs.h"
#include "compiler/tokenizer/tokenizer_build.h"
#include "compiler/vocab_partition/vocab_partition_services.h"
#include "family_check.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "quenlor/terminal_dwa/partitions.h"

namespace quenlor::compiler {
namespace {

using namespace testing;

Symbol t(std::uint32_t id) { return Symbol::terminal(id); }
Symbol n(std::uint32_t id) { return Symbol::nonterminal(id); }

TEST(PossibleMatchesMode, NameTableAndFallbacks) {
  struct Case {
    std::optional<std::string> mode, compaction;
    std::uint8_t want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 5},
      {" PARSER_ONLY ", std::nullopt, 5},
      {"", "parser_compact", 0},
      {"\t", std::nullopt, 0},
      {std::nullopt, "parser_compact", 3},
      {"term", std::nullopt, 0},
      {"0", std::nullopt, 0},
      {"off", std::nullopt, 0},
      {"no-such-mode", "both", 0},
      {"Terminal_Compact", std::nullopt, 1},
      {"pre_parser", std::nullopt, 2},
      {"terminal_pm_reconcile_parser_pm_compact", std::nullopt, 3},
      {"1", std::nullopt, 4},
      {"TRUE", std::nullopt, 4},
      {"replace", std::nullopt, 5},
      {"parser_pm_reconcile_compact", std::nullopt, 6},
      {"\xff", "parser_pm_compact", 6},  // not UTF-8: counts as unset
  };
  for (const Case& c : cases) {
    ScopedEnv mode("QUENLOR_DWA_PM_MODE", c.mode);
    ScopedEnv compaction("QUENLOR_PARSER_DWA_PM_COMPACTION", c.compaction);
    EXPECT_EQ(dwa_possible_matches_mode(StaticCompileSettings::read().dwa_pm_mode), c.want)
        << c.mode.value_or("<unset>") << " / "
                                                    << c.compaction.value_or("<unset>");
  }
}

TEST(DisallowedFollows, ComplementOfTheEverAllowedLists) {
  // Terminal 0 may be followed by everything, 1 by 0 and an id beyond the
  // count, 2 by nothing.
  const terminal_dwa::DisallowedFollows got = compute_disallowed_follows_from_ever(3, {{0, 1, 2}, {0, 7}, {}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.count(0), 0u);
  EXPECT_EQ(got.at(1).to_u32_vec(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(got.at(2).to_u32_vec(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(got.at(1).len(), 3u);

  // The list form and the analysis form agree.
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, "b"), Terminal::literal(2, "c")};
  g.rules = {{0, {t(0), n(1)}}, {1, {t(1)}}, {1, {t(2), t(0)}}};
  const glr::AnalyzedGrammar analysis = glr::AnalyzedGrammar::from_grammar_def(g);
  EXPECT_EQ(compute_disallowed_follows_from_ever(3, terminal_dwa::compute_ever_allowed_follows(analysis)),
            compute_disallowed_follows(analysis));
}

// Brute force: every sentence of a finite grammar, by expanding the leftmost
// nonterminal up to a length bound.
std::set<std::vector<std::uint32_t>> sentences(const GrammarDef& g, std::size_t bound) {
  std::set<std::vector<std::uint32_t>> out;
  std::vector<std::vector<Symbol>> stack{{n(g.start)}};
  while (!stack.empty()) {
    std::vector<Symbol> form = std::move(stack.back());
    stack.pop_back();
    if (form.size() > bound) continue;
    std::size_t i = 0;
    while (i < form.size() && form[i].is_terminal()) ++i;
    if (i == form.size()) {
      std::vector<std::uint32_t> ids;
      for (const Symbol& s : form) ids.push_back(s.id);
      out.insert(ids);
      continue;
    }
    for (const Rule& r : g.rules) {
      if (r.lhs != form[i].id) continue;
      std::vector<Symbol> next(form.begin(), form.begin() + static_cast<std::ptrdiff_t>(i));
      next.insert(next.end(), r.rhs.begin(), r.rhs.end());
      next.insert(next.end(), form.begin() + static_cast<std::ptrdiff_t>(i) + 1, form.end());
      stack.push_back(std::move(next));
    }
  }
  return out;
}

TEST(CompositionGrammarSummary, RootSetsMatchTheSentences) {
  // S -> a X Y | X b ; X -> c | ; Y -> d Y | : the trailing nullable pair
  // lets `a` end a sentence, and S is nullable through neither rule.
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, "b"), Terminal::literal(2, "c"),
                 Terminal::literal(3, "d")};
  g.rules = {{0, {t(0), n(1), n(2)}}, {0, {n(1), t(1)}}, {1, {t(2)}}, {1, {}}, {2, {t(3), n(2)}}, {2, {}}};
  // Recursion is cut by the bound; the sets are reached well within it.
  std::set<std::uint32_t> first, last;
  bool nullable = false;
  for (const auto& s : sentences(g, 6)) {
    if (s.empty()) {
      nullable = true;
      continue;
    }
    first.insert(s.front());
    last.insert(s.back());
  }
  const runtime::CompositionGrammarSummary summary =
      composition_grammar_summary_from_analysis(glr::AnalyzedGrammar::from_grammar_def(g));
  const auto ids = [](const base::BitSet& set) {
    std::set<std::uint32_t> out;
    for (std::uint64_t u : set.iter_ones()) out.insert(static_cast<std::uint32_t>(u));
    return out;
  };
  EXPECT_EQ(ids(summary.root_first), first);
  EXPECT_EQ(ids(summary.root_last), last);
  EXPECT_EQ(summary.root_nullable, nullable);
  EXPECT_EQ(summary.root_last.len(), 4u);
  ASSERT_EQ(summary.allowed_follows.size(), 4u);
  EXPECT_EQ(ids(summary.allowed_follows[0]), (std::set<std::uint32_t>{2, 3}));  // a then c or d
  EXPECT_EQ(ids(summary.allowed_follows[3]), (std::set<std::uint32_t>{3}));

  // Left and mutual recursion reach the fixed point: S -> S a | T ; T -> b S | c.
  GrammarDef rec;
  rec.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, "b"), Terminal::literal(2, "c")};
  rec.rules = {{0, {n(0), t(0)}}, {0, {n(1)}}, {1, {t(1), n(0)}}, {1, {t(2)}}};
  const runtime::CompositionGrammarSummary r =
      composition_grammar_summary_from_analysis(glr::AnalyzedGrammar::from_grammar_def(rec));
  EXPECT_EQ(ids(r.root_last), (std::set<std::uint32_t>{0, 2}));
  EXPECT_EQ(ids(r.root_first), (std::set<std::uint32_t>{1, 2}));
  EXPECT_FALSE(r.root_nullable);

  // A start rule whose one symbol is a terminal has no root.
  glr::AnalyzedGrammar flat = glr::AnalyzedGrammar::from_grammar_def(rec);
  flat.rules[0].rhs = {t(2)};
  const runtime::CompositionGrammarSummary none = composition_grammar_summary_from_analysis(flat);
  EXPECT_TRUE(none.root_first.is_empty());
  EXPECT_TRUE(none.root_last.is_empty());
  EXPECT_EQ(none.root_first.len(), 3u);
  EXPECT_FALSE(none.root_nullable);
}

// A small language whose follow relation is restricted: S -> kw ws id | id.
GrammarDef lane_grammar() {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "if"), Terminal::pattern(1, "[a-z]+", false), Terminal::literal(2, " "),
                 Terminal::pattern(3, "[0-9]+", false)};
  g.rules = {{0, {t(0), t(2), n(1)}}, {0, {n(1)}}, {1, {t(1)}}, {1, {t(1), t(3)}}};
  return g;
}

vocab::Vocab lane_vocab() {
  return vocab::Vocab::create({{0, "i"}, {1, "if"}, {2, "f "}, {3, " x"}, {4, "x1"}, {6, "12"}, {7, "if x"},
                               {9, "a"}, {10, " "}});
}

TEST(StaticTokenizerLane, TokenizerAndPossibleMatchesForm) {
  const GrammarDef g = lane_grammar();
  const auto start = CompileClock::now();
  const TokenizerLaneOutput out = run_static_tokenizer_lane(g, lane_vocab(), false, 2, start,
      StaticCompileSettings::read(), TokenizerSettings::read());
  lexer::Tokenizer direct = build_ordinary_compile_tokenizer(g, 2, TokenizerSettings::read());
  direct.isolate_start_state_and_drain_nullable_terminals();
  EXPECT_EQ(out.lane.states, direct.num_states());
  EXPECT_EQ(out.lane.transitions, direct.transition_count());
  EXPECT_EQ(out.lane.tokenizer->num_states(), direct.num_states());
  EXPECT_EQ(*terminal_dwa::build_flat_transition_table(*out.lane.tokenizer),
            *terminal_dwa::build_flat_transition_table(direct));
  EXPECT_EQ(out.possible_matches, PossibleMatchesForm::kEager);

  struct Case {
    std::optional<std::string> eager;
    bool single_terminal;
    PossibleMatchesForm want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true, PossibleMatchesForm::kPlain},
                                         {" Off ", false, PossibleMatchesForm::kPlain},
                                         {"", false, PossibleMatchesForm::kPlain},
                                         {"2", false, PossibleMatchesForm::kEager}}) {
    ScopedEnv eager("QUENLOR_EAGER_POSSIBLE_MATCHES", c.eager);
    EXPECT_EQ(run_static_tokenizer_lane(g, lane_vocab(), c.single_terminal, 2, start,
        StaticCompileSettings::read(), TokenizerSettings::read()).possible_matches, c.want)
        << c.eager.value_or("<unset>");
  }

  ScopedEnv timing("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  ::testing::internal::CaptureStderr();
  run_static_tokenizer_lane(g, lane_vocab(), false, 2, start, StaticCompileSettings::read(), TokenizerSettings::read());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[quenlor/profile][tokenizer] construction_vs_isolation construct_ms="),
            std::string::npos);
}

using testing::quoted_email;

GrammarDef email_list(Expr first) {
  GrammarDef g;
  g.terminals = {Terminal::expr(0, std::move(first)), Terminal::expr(1, quoted_email(0, 5000))};
  g.rules = {{0, {t(1)}}, {0, {t(1), t(0), n(0)}}};
  return g;
}

TEST(StaticTokenizerLane, VirtualRoadChoice) {
  struct Case {
    const char* name;
    GrammarDef grammar;
    StaticVirtualRoad road;
  };
  GrammarDef small = lane_grammar();
  small.terminals.push_back(Terminal::expr(4, quoted_email(0, 4095)));
  const std::vector<Case> cases = {
      {"giant bounded-code terminal", email_list(Expr::u8seq(",")), StaticVirtualRoad::kResidual},
      // A giant without the shape beside it sends the grammar to the repeat
      // road, whatever the other giants are.
      {"plain giant beside it", email_list(Expr::repeat(Expr::u8seq("a"), 0, 4096)), StaticVirtualRoad::kRepeat},
      {"below the giant bound", small, StaticVirtualRoad::kNone},
      {"no terminals", GrammarDef{}, StaticVirtualRoad::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(static_virtual_road(c.grammar), c.road) << c.name;
  // A synthetic plan never turns a giant away from its virtual road.
  EXPECT_EQ(static_virtual_road(email_list(Expr::u8seq(",")), true), StaticVirtualRoad::kResidual);
}

// The residual road's refusal, raised before the synthetic plan: a quoted
// string of up to 5000 bytes with an '@' and at least `n` letters after it,
// whose pattern has n + 5 states. Empty when the shape is taken.
std::string early_refusal(const GrammarDef& g, const TokenizerSettings& settings = TokenizerSettings::read()) {
  try {
    refuse_residual_road_past_oracle_limit(g, settings);
    return "";
  } catch (const CompilationResourceLimit& e) {
    return e.message();
  }
}

GrammarDef address_after(std::uint64_t n, std::optional<std::uint64_t> most = std::nullopt) {
  const auto az = Expr::u8class(base::U8Set::from_range('a', 'z'));
  const Expr quote = Expr::u8seq("\"");
  GrammarDef g;
  g.terminals = {Terminal::expr(
      0, Expr::intersect(Expr::seq({quote, Expr::repeat(Expr::u8class(base::U8Set::from_bytes("abcdefghijklmnopqrstuvwxyz@.")), 0, 5000), quote}),
                         Expr::seq({quote, Expr::repeat(az, 1, std::nullopt), Expr::u8seq("@"), Expr::repeat(az, n, most), quote})))};
  g.rules = {{0, {t(0)}}};
  return g;
}

TEST(StaticTokenizerLane, ResidualGiantPastTheOracleLimitIsRefusedFirst) {
  const std::string past = " intersects a repeat too large to unroll with a pattern of 4098 states, above the "
                           "liveness oracle's limit 4096 (QUENLOR_BOUNDED_CODE_MAX_PATTERN_STATES)";
  GrammarDef beside = address_after(4093);
  beside.terminals.push_back(Terminal::expr(1, Expr::repeat(Expr::u8seq("a"), 0, 4096)));
  const std::vector<std::pair<GrammarDef, std::string>> cases = {
      {address_after(4000), ""},        // within the oracle: compiles
      {address_after(4093), past},      // the first size past it
      {address_after(4093, 4200), ""},  // a finite pattern keeps the residual road
      {beside, ""},                     // a plain giant beside it: the repeat road
      {lane_grammar(), ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string refusal = early_refusal(cases[i].first);
    if (cases[i].second.empty()) {
      EXPECT_EQ(refusal, "") << i;
    } else {
      EXPECT_TRUE(refusal.starts_with("terminal ") && refusal.ends_with(cases[i].second)) << i << ": " << refusal;
    }
  }
  // The same text as the lane's own refusal, which it would reach later.
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "\""}, {1, "ab"}, {2, "@"}});
  try {
    (void)run_static_tokenizer_lane(address_after(4093), vocab, false, 2, CompileClock::now(),
                                    StaticCompileSettings::read(), TokenizerSettings::read());
    ADD_FAILURE() << "the lane took the shape";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_EQ(e.message(), early_refusal(address_after(4093)));
  }
  // Lowered, the variable refuses what the oracle would serve.
  ScopedEnv lowered("QUENLOR_BOUNDED_CODE_MAX_PATTERN_STATES", "1000");
  EXPECT_TRUE(early_refusal(address_after(4000)).ends_with("limit 1000 (QUENLOR_BOUNDED_CODE_MAX_PATTERN_STATES)"));
}

// The early refusal hands its factored expressions to the lane, which then
// builds the residual road from them as it would from its own.
TEST(StaticTokenizerLane, ResidualRoadTakesTheEarlyRefusalsExpressions) {
  EXPECT_EQ(refuse_residual_road_past_oracle_limit(lane_grammar(), TokenizerSettings::read()), nullptr);
  const GrammarDef g = email_list(Expr::u8seq(","));
  const std::shared_ptr<const std::vector<Expr>> exprs =
      refuse_residual_road_past_oracle_limit(g, TokenizerSettings::read());
  ASSERT_NE(exprs, nullptr);
  EXPECT_EQ(exprs->size(), g.terminals.size());
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "\""}, {1, "ab"}, {2, "@"}, {3, "b\","}, {4, "xxxxxxxx"}});
  StaticTokenizerLaneInputs in;
  in.grammar = &g;
  in.vocab = &vocab;
  in.graph_start = CompileClock::now();
  in.settings = StaticCompileSettings::read();
  in.tokenizer = TokenizerSettings::read();
  const TokenizerLaneOutput own = run_static_tokenizer_lane(in);
  in.residual_exprs = exprs;
  const TokenizerLaneOutput given = run_static_tokenizer_lane(in);
  ASSERT_TRUE(own.runtime.tokenizer != nullptr && given.runtime.tokenizer != nullptr);
  EXPECT_EQ(given.runtime.virtual_residual_projections.size(), own.runtime.virtual_residual_projections.size());
  EXPECT_EQ(given.runtime.tokenizer->num_states(), own.runtime.tokenizer->num_states());
  EXPECT_EQ(given.lane.states, own.lane.states);
  EXPECT_EQ(given.lane.transitions, own.lane.transitions);
  std::array<std::uint32_t, 256> a{}, b{};
  for (std::uint32_t state = 0; state < own.lane.states; ++state) {
    own.lane.tokenizer->fill_transition_row(state, a);
    given.lane.tokenizer->fill_transition_row(state, b);
    ASSERT_EQ(a, b) << state;
  }
}

// With a plan whose pair the size rule accepts, the analyses read the
// synthesized tokenizer and the full one is left to the finish job; with the
// token-quotient compile off, they read the full tokenizer through the
// quotient of the pair's map.
TEST(StaticTokenizerLane, SynthesizedRoadAndTokenQuotientCoordinate) {
  const vocab::Vocab vocab = vocab::Vocab::create(static_shapes::vocab_pairs());
  const GrammarDef g = static_shapes::lower_source("start: NAME (\",\" NAME)*\nNAME: /[a-z]{1,300}/");
  ScopedEnv aggressive("QUENLOR_AGGRESSIVE_PARTITION_HORIZON", "");
  ScopedEnv timing("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  const std::optional<SyntheticTokenizerPlan> plan = plan_synthetic_tokenizer(g, vocab, TokenizerSettings::read());
  ASSERT_TRUE(plan.has_value());
  StaticTokenizerLaneInputs in;
  in.grammar = &g;
  in.vocab = &vocab;
  in.plan = &*plan;
  in.local_plan = std::make_shared<const terminal_dwa::PartitionLocalSynthesisPlan>();
  in.graph_start = CompileClock::now();
  const auto lane = [&](const std::string& want_line) {
    in.tokenizer = TokenizerSettings::read();
    ::testing::internal::CaptureStderr();
    TokenizerLaneOutput out = run_static_tokenizer_lane(in);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(want_line), std::string::npos) << err;
    return out;
  };

  TokenizerLaneOutput synthesized = lane("token_quotient_compile_coordinate=synthesized compile_states=");
  ASSERT_TRUE(synthesized.pending.has_value());
  const std::uint64_t full = synthesized.pending->tokenizer.num_states();
  const std::vector<std::uint32_t> map = synthesized.pending->state_map.full_to_synthesized;
  ASSERT_EQ(map.size(), full);
  EXPECT_LT(synthesized.lane.states, full);
  std::set<std::uint32_t> reached;
  for (const std::uint32_t s : map) {
    EXPECT_LT(s, synthesized.lane.states);
    reached.insert(s);
  }
  EXPECT_TRUE(synthesized.lane.certified && synthesized.lane.token_quotient);
  EXPECT_FALSE(synthesized.lane.quotient.has_value());
  EXPECT_EQ(synthesized.lane.local_plan, in.local_plan);
  EXPECT_EQ(synthesized.lane.changed_terminals, plan->changed_terminals.size());
  EXPECT_TRUE(synthesized.runtime.tokenizer == nullptr);

  // The finish gives the announced tokenizer after the configured delay, or
  // the default one when the setting is not a number.
  for (const auto& [setting, delay] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"+25", 25}, {"-5", synthesized.pending->default_delay_ms}}) {
    ScopedEnv set("QUENLOR_DEFERRED_RUNTIME_START_DELAY_MS", setting);
    in.settings = StaticCompileSettings::read();
    in.tokenizer = TokenizerSettings::read();
    TokenizerLaneOutput again = run_static_tokenizer_lane(in);
    ASSERT_TRUE(again.pending.has_value());
    ::testing::internal::CaptureStderr();
    const RuntimeTokenizerDagResult finished = run_deferred_runtime_finish_job(std::move(*again.pending));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished.tokenizer != nullptr);
    EXPECT_EQ(finished.tokenizer->num_states(), full);
    ASSERT_TRUE(finished.state_map.has_value());
    EXPECT_EQ(finished.state_map->full_to_synthesized, map);
    EXPECT_NE(err.find("deferred_runtime_finish states=" + std::to_string(full) + " transitions=" +
                       std::to_string(finished.tokenizer->transition_count()) +
                       " start_delay_ms=" + std::to_string(delay) + " elapsed_ms="),
              std::string::npos)
        << setting << ": " << err;
  }

  ScopedEnv off("QUENLOR_DIRECT_TOKEN_QUOTIENT_COMPILE", " Off ");
  const TokenizerLaneOutput quotient = lane("token_quotient_compile_coordinate=full full_states=" +
                                            std::to_string(full) + " quotient_states=" +
                                            std::to_string(reached.size()));
  EXPECT_FALSE(quotient.pending.has_value());
  EXPECT_EQ(quotient.lane.states, full);
  ASSERT_TRUE(quotient.lane.quotient.has_value());
  EXPECT_EQ(quotient.lane.quotient->original_to_internal.size(), full);
  EXPECT_EQ(quotient.lane.observation_states, reached.size());
  EXPECT_TRUE(quotient.lane.certified);
  EXPECT_FALSE(quotient.lane.token_quotient);
  EXPECT_EQ(quotient.lane.local_plan, nullptr);
}

// `"(" X ")"` with X a unit repeat (`unit`) or the repeat of a two-byte word.
GrammarDef parenthesized_repeat(bool unit, std::uint64_t max) {
  GrammarDef g;
  const Expr body = unit ? Expr::u8class(base::U8Set::from_bytes("ab")) : Expr::u8seq("ab");
  g.terminals = {Terminal::expr(0, Expr::u8seq("(")), Terminal::expr(1, Expr::repeat(body, 0, max)),
                 Terminal::expr(2, Expr::u8seq(")"))};
  g.rules = {{0, {t(0), t(1), t(2)}}};
  return g;
}

TEST(StaticTokenizerLane, RepeatRoadRunsOneFamilyOnItsMaskTokenizer) {
  struct Case {
    const char* name;
    GrammarDef grammar;
    const char* family;  // null: the ordinary tokenizer
  };
  // A choice of giants has no repeat runtime and no bounded-code oracle.
  const Expr choice =
      Expr::choice({Expr::repeat(Expr::u8seq("a"), 1, 5000), Expr::repeat(Expr::u8seq("b"), 1, 6000)});
  GrammarDef residual;
  residual.terminals = {Terminal::expr(0, choice)};
  residual.rules = {{0, {t(0)}}};
  // Beside it a unit repeat would need a second family.
  GrammarDef mixed = parenthesized_repeat(true, 5000);
  mixed.terminals.push_back(Terminal::expr(3, choice));
  mixed.rules = {{0, {t(0), t(1), t(3), t(2)}}};
  const std::vector<Case> cases = {{"unit", parenthesized_repeat(true, 100000), "unit"},
                                   {"product", parenthesized_repeat(false, 5000), "product"},
                                   {"two families", mixed, nullptr},
                                   {"residual without oracle", residual, nullptr}};
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "("}, {1, "ab"}, {2, ")"}, {3, "abababab"}, {4, "b)"}});
  ScopedEnv timing("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  for (const Case& c : cases) {
    ASSERT_EQ(static_virtual_road(c.grammar), StaticVirtualRoad::kRepeat) << c.name;
    ::testing::internal::CaptureStderr();
    const TokenizerLaneOutput out = run_static_tokenizer_lane(c.grammar, vocab, false, 2, CompileClock::now(),
        StaticCompileSettings::read(), TokenizerSettings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(out.lane.tokenizer->has_virtual_runtime()) << c.name;
    EXPECT_TRUE(out.runtime.virtual_residual_projections.empty()) << c.name;
    EXPECT_EQ(err.find("static_virtual_residual"), std::string::npos) << c.name;
    if (c.family == nullptr) {
      EXPECT_FALSE(out.runtime.tokenizer) << c.name;
      EXPECT_FALSE(out.runtime.virtual_repeat_projections) << c.name;
      EXPECT_EQ(err.find("static_virtual_runtime"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(out.runtime.tokenizer) << c.name;
    ASSERT_TRUE(out.runtime.virtual_repeat_projections) << c.name;
    const lexer::VirtualRepeatMaskProjections& p = *out.runtime.virtual_repeat_projections;
    EXPECT_EQ(p.unit.has_value(), std::string(c.family) == "unit") << c.name;
    EXPECT_EQ(p.products.size(), std::string(c.family) == "product" ? 1u : 0u) << c.name;
    // A few states stand for every count far from the bounds.
    EXPECT_LT(out.lane.states, 200u) << c.name;
    EXPECT_NE(err.find("[quenlor/profile][tokenizer] static_virtual_runtime family=" + std::string(c.family) +
                       " runtime_physical_states=" + std::to_string(out.runtime.tokenizer->num_states()) +
                       " compile_states=" + std::to_string(out.lane.states) + " compile_transitions="),
              std::string::npos)
        << err;
  }
}

TEST(StaticTokenizerLane, VirtualResidualRoadBuildsBothTokenizers) {
  const GrammarDef g = email_list(Expr::u8seq(","));
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "\""}, {1, "ab"}, {2, "@"}, {3, "b\","}, {4, "xxxxxxxx"}});
  ScopedEnv timing("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  ::testing::internal::CaptureStderr();
  const TokenizerLaneOutput out = run_static_tokenizer_lane(g, vocab, false, 2, CompileClock::now(),
      StaticCompileSettings::read(), TokenizerSettings::read());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.runtime.tokenizer);
  EXPECT_EQ(out.runtime.tokenizer->virtual_residuals().size(), 1u);
  ASSERT_EQ(out.runtime.virtual_residual_projections.size(), 1u);
  EXPECT_EQ(out.runtime.virtual_residual_projections[0].runtime, out.runtime.tokenizer->virtual_residuals()[0]);
  // The compile tokenizer is finite and holds the projection's states.
  EXPECT_FALSE(out.lane.tokenizer->has_virtual_runtime());
  EXPECT_EQ(out.lane.states, out.lane.tokenizer->num_states());
  EXPECT_GT(out.lane.states, out.runtime.tokenizer->num_states());
  EXPECT_NE(err.find("[quenlor/profile][tokenizer] static_virtual_residual selected=true runtime_physical_states=" +
                     std::to_string(out.runtime.tokenizer->num_states()) +
                     " compile_states=" + std::to_string(out.lane.states) + " compile_transitions="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("construction_vs_isolation construct_ms="), std::string::npos);
}

TEST(StaticTokenizerLane, VirtualResidualRoadFallsBackWithoutAProjection) {
  // A minimum this far above what one token can cross has no finite
  // projection: the lane builds the ordinary tokenizer instead.
  GrammarDef g;
  g.terminals = {Terminal::expr(0, quoted_email(4090, 4100))};
  g.rules = {{0, {t(0)}}};
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "\""}, {1, "ab"}, {2, "@"}});
  ASSERT_EQ(static_virtual_road(g), StaticVirtualRoad::kResidual);
  const TokenizerLaneOutput out = run_static_tokenizer_lane(g, vocab, false, 2, CompileClock::now(),
      StaticCompileSettings::read(), TokenizerSettings::read());
  EXPECT_FALSE(out.runtime.tokenizer);
  EXPECT_TRUE(out.runtime.virtual_residual_projections.empty());
  lexer::Tokenizer direct = build_ordinary_compile_tokenizer(g, 2, TokenizerSettings::read());
  direct.isolate_start_state_and_drain_nullable_terminals();
  EXPECT_EQ(out.lane.states, direct.num_states());
}

// The flat job follows the terminal-DWA value the compile hands it, not the
// environment: a flat-table limit of one state set now refuses only the
// value read from it.
TEST(StaticTokenizerLane, FlatJobTakesTheHandedValue) {
  const GrammarDef g = lane_grammar();
  const vocab::Vocab vocab = lane_vocab();
  const auto start = CompileClock::now();
  const TokenizerLaneOutput lane = run_static_tokenizer_lane(g, vocab, false, 2, start,
      StaticCompileSettings::read(), TokenizerSettings::read());
  ASSERT_GT(lane.lane.tokenizer->num_states(), 1u);
  const ScopedEnv limit("QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES", "1");
  const terminal_dwa::PartitionBuildSettings handed;
  const FlatGlobalDagLane flat = run_flat_and_global_job(lane.lane.tokenizer, vocab, start, false, nullptr, handed);
  EXPECT_EQ(flat.flat->size(), std::size_t{lane.lane.tokenizer->num_states()} * 256);
  EXPECT_THROW(run_flat_and_global_job(lane.lane.tokenizer, vocab, start, false, nullptr,
                                       terminal_dwa::PartitionBuildSettings::from_env()),
               CompilationResourceLimit);
}

TEST(StaticTokenizerLane, FlatGlobalAndPossibleMatchesJobs) {
  const GrammarDef g = lane_grammar();
  const vocab::Vocab vocab = lane_vocab();
  const auto start = CompileClock::now();
  const TokenizerLaneOutput lane = run_static_tokenizer_lane(g, lane_vocab(), false, 2, start,
      StaticCompileSettings::read(), TokenizerSettings::read());
  const lexer::Tokenizer& tk = *lane.lane.tokenizer;

  std::vector<terminal_dwa::SharedFlatTable> spawned;
  std::shared_ptr<const terminal_dwa::FlatTransitionCacheCell> spawned_cache;
  const FlatGlobalDagLane flat = run_flat_and_global_job(
      lane.lane.tokenizer, vocab, start, StaticCompileSettings::read().profile_summary_set,
          [&](terminal_dwa::SharedFlatTable table, std::shared_ptr<const terminal_dwa::FlatTransitionCacheCell> cache) {
            spawned.push_back(table);
            spawned_cache = std::move(cache);
          },
          terminal_dwa::PartitionBuildSettings::from_env());
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], flat.flat);
  ASSERT_NE(flat.flat_cache, nullptr);
  EXPECT_EQ(spawned_cache, flat.flat_cache) << "the eager job and the families share one cache";
  EXPECT_FALSE(flat.flat_cache->is_filled());
  EXPECT_EQ(*flat.flat, *terminal_dwa::build_flat_transition_table(tk));
  EXPECT_EQ(flat.global_max_length, terminal_dwa::build_global_max_length_state_map_with_initial(tk, vocab, std::nullopt));
  EXPECT_LE(flat.start_ms, flat.end_ms);

  // The eager job computes what the analysis computes without byte classes,
  // and leaves the table's classes in the cache it was handed.
  const PossibleMatchesDagResult eager =
      run_eager_possible_matches_job(tk, flat.flat, vocab, start, Settings::read(), flat.flat_cache.get());
  ASSERT_TRUE(flat.flat_cache->is_filled());
  EXPECT_EQ(flat.flat_cache->get_or_init([]() -> terminal_dwa::FlatTransitionCache { throw std::logic_error("refilled"); })
                .byte_classes,
            terminal_dwa::derive_flat_transition_cache(tk, flat.flat).byte_classes);
  const possible_matches::ConstraintPossibleMatchesComputation direct =
      possible_matches::compute_constraint_possible_matches_for_vocab_impl(tk, vocab, false, std::nullopt,
                                                                           Settings::read().possible_matches);
  EXPECT_TRUE(eager.computation.has_possible_matches);
  EXPECT_EQ(eager.computation.possible_matches.id_map, direct.possible_matches.id_map);
  ASSERT_EQ(eager.computation.possible_matches.artifact.size(), direct.possible_matches.artifact.size());
  for (const auto& [terminal, w] : direct.possible_matches.artifact) {
    EXPECT_EQ(eager.computation.possible_matches.artifact.at(terminal), w) << terminal;
  }
  ASSERT_TRUE(eager.early_compacted_id_map.has_value());
  EXPECT_EQ(*eager.early_compacted_id_map,
            compacted_possible_matches_id_map(
                direct, StaticCompileSettings::read().compact_possible_matches_before_reconcile,
                artifact::Settings::read()));

  // The plain job computes them too, but for a single-terminal language,
  // whose finalization completes the deferred form.
  const PossibleMatchesDagResult plain = run_plain_possible_matches_job(tk, vocab, start, false, Settings::read());
  EXPECT_TRUE(plain.computation.has_possible_matches);
  EXPECT_EQ(plain.computation.possible_matches.id_map, direct.possible_matches.id_map);
  EXPECT_EQ(plain.computation.possible_matches.artifact, eager.computation.possible_matches.artifact);
  EXPECT_EQ(plain.early_compacted_id_map, eager.early_compacted_id_map);
  EXPECT_LE(plain.start_ms, plain.end_ms);
  const PossibleMatchesDagResult deferred = run_plain_possible_matches_job(tk, vocab, start, true, Settings::read());
  EXPECT_FALSE(deferred.computation.has_possible_matches);

  {
    ScopedEnv off("QUENLOR_EARLY_TOKEN_CACHE_PREBUILD", "no");
    EXPECT_FALSE(
        run_plain_possible_matches_job(tk, vocab, start, true, Settings::read()).early_compacted_id_map.has_value());
  }
  {
    // Without compaction the early map is the analysis's own.
    ScopedEnv raw("QUENLOR_COMPACT_POSSIBLE_MATCHES_BEFORE_RECONCILE", "0");
    EXPECT_EQ(compacted_possible_matches_id_map(
                  direct, StaticCompileSettings::read().compact_possible_matches_before_reconcile,
                  artifact::Settings::read()),
              direct.possible_matches.id_map);
  }

  ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "0");
  ::testing::internal::CaptureStderr();
  run_flat_and_global_job(lane.lane.tokenizer, vocab, start, StaticCompileSettings::read().profile_summary_set,
      nullptr, terminal_dwa::PartitionBuildSettings::from_env());
  const std::string lines = ::testing::internal::GetCapturedStderr();
  for (const char* tag : {"[compile_dag_flat_start] tokenizer_states=", "[compile_dag_flat_end] ms=",
                          "[compile_dag_global_max_start]", "[compile_dag_global_max_end] ms="}) {
    EXPECT_NE(lines.find(tag), std::string::npos) << tag;
  }
}

// The readings of the brute-force relation with the follow restrictions,
// against the stage's L1 and L2P families.
std::map<terminal_dwa::testing::Word, terminal_dwa::testing::Pairs> expected_families_language(
    const lexer::Tokenizer& tk, const vocab::Vocab& vocab, const GrammarDef& g,
    const terminal_dwa::DisallowedFollows& disallowed) {
  terminal_dwa::testing::RandomTerminalGrammar reference;
  for (const Terminal& terminal : g.terminals) reference.exprs.push_back(terminal_expr(terminal));
  reference.disallowed = disallowed;
  const std::vector<std::uint8_t> all(reference.num_terminals(), 1);
  return terminal_dwa::testing::expected_language(tk, vocab, reference, all);
}

TEST(StaticTerminalStages, FamiliesMatchTheReadingsAndTheComponent) {
  for (const bool coloring_switch : {false, true}) {
    GrammarDef g = lane_grammar();
    // Two special tokens share id 20, one terminal binds two ids.
    g.terminals.push_back(Terminal::special_token(4, 20));
    g.terminals.push_back(Terminal::special_token(5, 20));
    g.terminals.push_back(Terminal::special_tokens(6, {18, 22}));
    g.rules.push_back({0, {t(4)}});
    g.rules.push_back({0, {t(5), t(6)}});
    const vocab::Vocab vocab = lane_vocab();
    const auto start = CompileClock::now();
    const TokenizerLaneOutput lane = run_static_tokenizer_lane(g, lane_vocab(), false, 2, start,
        StaticCompileSettings::read(), TokenizerSettings::read());
    const auto analysis = std::make_shared<const glr::AnalyzedGrammar>(glr::AnalyzedGrammar::from_grammar_def(g));
    const auto disallowed = std::make_shared<const terminal_dwa::DisallowedFollows>(compute_disallowed_follows(*analysis));
    ASSERT_FALSE(disallowed->empty());

    const ClassifyDagLane classify = run_classify_stage(*lane.lane.tokenizer, g, *disallowed, start,
        StaticCompileSettings::read().profile_summary_set, terminal_dwa::CoreSettings::read());
    ASSERT_TRUE(classify.classify->is_filled());
    TerminalStageInputs in;
    in.tokenizer = lane.lane;
    in.flat_global = run_flat_and_global_job(lane.lane.tokenizer, vocab, start,
        StaticCompileSettings::read().profile_summary_set, nullptr, terminal_dwa::PartitionBuildSettings::from_env());
    in.analysis = analysis;
    in.disallowed = disallowed;
    in.classify = classify;
    in.coloring_switch = coloring_switch;
    if (coloring_switch) in.coloring = terminal_dwa::TerminalColoring{{0, 1, 0, 2, 3, 3, 3}, 4};
    const TerminalDagResult result =
        run_terminal_dwa_stage(in, g, vocab, start, terminal_dwa::PartitionBuildSettings::from_env());
    EXPECT_EQ(result.tokenizer.tokenizer, lane.lane.tokenizer);

    // L1 and L2P: the brute-force readings, and the component's own build.
    terminal_dwa::TerminalDwaFamilies byte_families;
    byte_families.l1 = result.families.l1;
    byte_families.l2p = result.families.l2p;
    const auto expected = expected_families_language(*lane.lane.tokenizer, vocab, g, *disallowed);
    // "if x" lexes as keyword, blank, name from the start state.
    ASSERT_TRUE(expected.count({0, 2, 1}));
    EXPECT_EQ(terminal_dwa::testing::families_language(byte_families), expected);
    terminal_dwa::FamilyBuildInputs direct;
    const terminal_dwa::TerminalColoring identity = terminal_dwa::TerminalColoring::identity(7);
    direct.tokenizer = lane.lane.tokenizer.get();
    direct.vocab = &vocab;
    direct.coloring = &identity;
    direct.grammar = analysis.get();
    direct.disallowed = disallowed.get();
    direct.flat = in.flat_global.flat;
    direct.global_max_length = &in.flat_global.global_max_length;
    const terminal_dwa::TerminalDwaFamilies component =
        terminal_dwa::build_terminal_dwa_families_with_precomputed_global_max_length(direct);
    EXPECT_EQ(terminal_dwa::testing::dump_family(result.families.l1), terminal_dwa::testing::dump_family(component.l1));
    EXPECT_EQ(terminal_dwa::testing::dump_family(result.families.l2p),
              terminal_dwa::testing::dump_family(component.l2p));

    // The special-token family: ids 18, 20, 22 are internal 0, 1, 2; only
    // state 0 is mapped; one edge per terminal.
    ASSERT_TRUE(result.families.split_l1.has_value());
    const auto& special = *result.families.split_l1;
    EXPECT_EQ(special.id_map.vocab_tokens.original_to_internal,
              (std::vector<std::uint32_t>{artifact::kUnmapped, artifact::kUnmapped, artifact::kUnmapped,
                                          artifact::kUnmapped, artifact::kUnmapped, artifact::kUnmapped,
                                          artifact::kUnmapped, artifact::kUnmapped, artifact::kUnmapped,
                                          artifact::kUnmapped, artifact::kUnmapped, artifact::kUnmapped,
                                          artifact::kUnmapped, artifact::kUnmapped, artifact::kUnmapped,
                                          artifact::kUnmapped, artifact::kUnmapped, artifact::kUnmapped, 0,
                                          artifact::kUnmapped, 1, artifact::kUnmapped, 2}));
    EXPECT_EQ(special.id_map.tokenizer_states.num_classes(), 1u);
    EXPECT_EQ(special.id_map.tokenizer_states.original_to_internal.size(), lane.lane.tokenizer->num_states());
    const auto language = terminal_dwa::testing::family_language(special);
    const std::map<terminal_dwa::testing::Word, terminal_dwa::testing::Pairs> want = {
        {{4}, {{0, 20}}}, {{5}, {{0, 20}}}, {{6}, {{0, 18}, {0, 22}}}};
    EXPECT_EQ(language, want);
    const weighted_automata::DWA& dwa = *special.artifact.as_dwa();
    EXPECT_EQ(dwa.states[dwa.start_state].transitions.view().at(4).weight,
              dwa.states[dwa.start_state].transitions.view().at(5).weight);
  }
}

TEST(StaticTerminalStages, NoSpecialTokensNoThirdFamilyAndClassifyLines) {
  const GrammarDef g = lane_grammar();
  EXPECT_FALSE(build_special_token_family(g, 4).has_value());

  const lexer::Tokenizer tk = build_ordinary_compile_tokenizer(g, 2, TokenizerSettings::read());
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "0");
  terminal_dwa::DisallowedFollows disallowed;
  disallowed.emplace(1, base::BitSet::all(4));
  ::testing::internal::CaptureStderr();
  run_classify_stage(tk, g, disallowed, CompileClock::now(), StaticCompileSettings::read().profile_summary_set,
                     terminal_dwa::CoreSettings::read());
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("[quenlor/profile][compile_dag_classify_start] tokenizer_states=" +
                       std::to_string(tk.num_states()) + " terminals=4 disallowed=1"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[quenlor/profile][compile_dag_classify_end] ms="), std::string::npos);
}

// A one-edge family over `tokens` (state 0 only) labelled `label`.
terminal_dwa::MappedTerminalAutomaton edge_family(std::int32_t label, std::vector<std::uint32_t> forward) {
  artifact::InternalIdMap map;
  std::uint32_t classes = 0;
  for (std::uint32_t c : forward) {
    if (c != artifact::kUnmapped) classes = std::max(classes, c + 1);
  }
  map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(forward, classes);
  map.tokenizer_states = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0}, 1);
  weighted_automata::DWA dwa;
  const std::uint32_t end = dwa.add_state();
  dwa.set_final_weight(end, weight::Weight::all());
  std::vector<std::uint32_t> all(classes);
  for (std::uint32_t c = 0; c < classes; ++c) all[c] = c;
  dwa.add_transition(0, label, end, weight::Weight::from_uniform(0, 0, weight::TokenSet::from_values(all)));
  return {artifact::TerminalAutomaton::dwa(std::move(dwa)), std::move(map)};
}

TEST(TerminalFamilyUtilities, RestoreCommonMapAndRangeCounts) {
  terminal_dwa::TerminalDwaFamilies only_special;
  only_special.split_l1 = edge_family(3, {artifact::kUnmapped, 0, 1});
  EXPECT_EQ(terminal_family_presence_mask(only_special), 0x10000u);
  EXPECT_EQ(common_terminal_family_id_map(only_special, artifact::Settings::read()), only_special.split_l1->id_map);

  // Reconciled and restored, a lone special-token family lands in the third
  // slot only.
  std::vector<terminal_dwa::MappedTerminalAutomaton> list = std::move(only_special).into_vec();
  auto reconciled = artifact::reconcile_vec(list);
  const terminal_dwa::TerminalDwaFamilies back = restore_terminal_dwa_families(reconciled, 0x10000u);
  EXPECT_FALSE(back.l1 || back.l2p);
  ASSERT_TRUE(back.split_l1.has_value());
  EXPECT_EQ(back.split_l1->id_map, reconciled.id_map);

  const auto stops = [&](std::uint32_t mask, const std::string& want) {
    try {
      restore_terminal_dwa_families(reconciled, mask);
      ADD_FAILURE() << "no stop for mask " << mask;
    } catch (const InternalInvariantViolation& e) {
      EXPECT_EQ(std::string(e.what()).find(want) != std::string::npos, true) << e.what();
    }
  };
  stops(0x10101u, "L2P terminal family missing after reconciliation");
  stops(0u, "unexpected extra terminal family after reconciliation");
  const std::string thrown = test_support::violation_text([&] {
    common_terminal_family_id_map(terminal_dwa::TerminalDwaFamilies{}, artifact::Settings::read());
  });
  EXPECT_NE(thrown.find("terminal families are non-empty when parser construction starts"),
            std::string::npos)
      << thrown;

  // Two families: the common map refines both; the joint count sees the
  // shared weight once.
  terminal_dwa::TerminalDwaFamilies two;
  two.l1 = edge_family(0, {0, 0, 1});
  two.l2p = edge_family(1, {0, 1, 1});
  const artifact::InternalIdMap common = common_terminal_family_id_map(two, artifact::Settings::read());
  const auto pair_list = artifact::reconcile_vec(terminal_dwa::TerminalDwaFamilies(two).into_vec());
  EXPECT_THROW(restore_terminal_dwa_families(pair_list, 0x100u), InternalInvariantViolation);
  const terminal_dwa::TerminalDwaFamilies restored = restore_terminal_dwa_families(pair_list, 0x101u);
  EXPECT_EQ(terminal_family_presence_mask(restored), 0x101u);
  EXPECT_EQ(restored.l1->id_map, pair_list.id_map);
  EXPECT_EQ(common.vocab_tokens.num_classes(), 3u);
  EXPECT_EQ(common, artifact::common_internal_id_map({&two.l2p->id_map, &two.l1->id_map}));
  // A lone family counts as its DWA does; a weight already counted adds
  // nothing to a joint count, a new one adds its own ranges.
  terminal_dwa::TerminalDwaFamilies l1_alone;
  l1_alone.l1 = two.l1;
  const weighted_automata::DWA& l1_dwa = *two.l1->artifact.as_dwa();
  const std::uint64_t l1_only = terminal_family_interned_range_count(l1_alone);
  EXPECT_EQ(l1_only, l1_dwa.stats().interned_ranges);
  possible_matches::PossibleMatchWeightMap seen;
  seen.emplace(0, *l1_dwa.states[1].final_weight);
  EXPECT_EQ(terminal_family_joint_interned_range_count(l1_alone, seen), l1_only);
  possible_matches::PossibleMatchWeightMap fresh;
  fresh.emplace(0, weight::Weight::from_uniform(0, 3, weight::TokenSet::from_values(std::vector<std::uint32_t>{5, 9})));
  EXPECT_EQ(interned_range_count_for_artifact(fresh), 3u);  // one TSID run, two token ranges
  EXPECT_EQ(terminal_family_joint_interned_range_count(l1_alone, fresh), l1_only + 3);
  EXPECT_EQ(joint_interned_range_count_for_artifacts(std::pair{l1_dwa, seen}, fresh), l1_only + 3);
}

}  // namespace
}  // namespace quenlor::compiler
