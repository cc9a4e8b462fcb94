// Finite template programs resolved to PUSH-free automata: the meaning of
// random programs on every short stack word (explicit-stack run of the
// expanded program against the resolved, narrowed and requotiented
// automata), read supports, and the edge cases of each stage.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <random>
#include <string>

#include "finite_program_test_util.h"
#include "nwa_test_util.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/finite_programs/read_support.h"
#include "quenlor/parser_dwa/finite_programs/requotient.h"
#include "quenlor/parser_dwa/finite_programs/resolve_positive.h"
#include "quenlor/parser_dwa/finite_programs/weight_support.h"

namespace quenlor::parser_dwa::finite_programs {
namespace finite_programs_resolve_test {

using ::quenlor::test_support::ScopedEnv;
using namespace testing;

// A positive automaton as an NWA (class labels in the table's numbering),
// its weights read through `decode` when given.
NWA to_nwa(const std::vector<FastBoundaryNwaState>& states, const std::vector<std::uint32_t>& starts,
           const FastBoundaryWeightInterner& in, const PopLabelClasses& classes,
           const finite_requotient::Decoder* decode = nullptr) {
  auto weight = [&](std::uint32_t id) {
    Words w = words(in, id);
    if (decode) w = decode->decode_value(w);
    return weight_of_words(w);
  };
  NWA out(std::vector<weighted_automata::NWAState>(states.size()), starts);
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    for (const auto& [t, w] : states[s].epsilons) out.add_epsilon(s, t, weight(w));
    for (const auto& [label, list] : states[s].transitions) {
      EXPECT_GE(label, 0) << "PUSH label left";
      for (const auto& [t, w] : list) out.add_transition(s, class_label_to_table(label, classes), t, weight(w));
    }
    if (states[s].final_weight != 0) out.set_final_weight(s, weight(states[s].final_weight));
  }
  return out;
}

// A resolved automaton with weights as words, for comparing runs whose ids
// may be numbered differently.
using Canonical = std::vector<std::tuple<std::vector<std::pair<std::uint32_t, Words>>,
                                         std::vector<std::pair<std::int32_t, std::vector<std::pair<std::uint32_t, Words>>>>,
                                         Words>>;
Canonical canonical(const ResolvedPositiveProgram& r, const FastBoundaryWeightInterner& in) {
  Canonical out;
  for (const auto& s : r.states) {
    std::vector<std::pair<std::uint32_t, Words>> eps;
    for (const auto& [t, w] : s.epsilons) eps.emplace_back(t, words(in, w));
    std::vector<std::pair<std::int32_t, std::vector<std::pair<std::uint32_t, Words>>>> trans;
    for (const auto& [label, list] : s.transitions) {
      std::vector<std::pair<std::uint32_t, Words>> l;
      for (const auto& [t, w] : list) l.emplace_back(t, words(in, w));
      trans.emplace_back(label, std::move(l));
    }
    out.emplace_back(std::move(eps), std::move(trans), words(in, s.final_weight));
  }
  return out;
}

// The program's meaning reads `word` as the top of a deeper stack (ANY also
// consumes the unknown symbols below it); a resolved automaton is read on
// the word alone, as the boundary runtime reads it, its final weights
// already holding what ANY edges reach.
Weight run(const NWA& nwa, const Stack& word, bool push, const PopLabelClasses& classes) {
  return parser_dwa::testing::run_nwa(nwa, word, push, &classes, push);
}

std::optional<VirtualSignedGraph> build(const OwnedProgram& p, FastBoundaryWeightInterner& in) {
  return VirtualSignedGraph::build_with_pop_classes(p.view(), p.label_count, in, FastBoundaryBudget::normalization(),
                                                   *p.classes);
}

// On every stack word of length <= 4 the expanded program's explicit-stack
// run, the resolved automaton, the automaton after each weight-support pass
// and after the requotient give one answer; the resolution is the same
// under every switch and thread count. Answers whether some word accepts.
bool check_meaning(const OwnedProgram& p, const std::string& where) {
  FastBoundaryWeightInterner in = make(p.rows);
  const auto g = build(p, in);
  EXPECT_TRUE(g) << where;
  if (!g) return false;
  const auto resolved = resolve_positive_mode(*g, in, {.order = g->order(), .starts = p.starts}, Settings::read());
  EXPECT_TRUE(resolved) << where;
  if (!resolved) return false;
  const Canonical reference = canonical(*resolved, in);
  // Bits of `setting`: vector storage, read filter off, order reused, 8 threads.
  for (int setting = 0; setting < 16; ++setting) {
    ScopedEnv packed("QUENLOR_BOUNDARY_PACKED_CANCELLATION_RESULTS", setting & 1 ? "0" : nullptr);
    tbb::task_arena(setting & 8 ? 8 : 1).execute([&] {
      FastBoundaryWeightInterner other = make(p.rows);
      const auto g2 = build(p, other);
      ASSERT_TRUE(g2);
      const auto again =
          resolve_positive_mode(*g2, other,
                                {.order = g2->order(),
                                 .reuse_topology = (setting & 4) != 0,
                                 .read_filter = (setting & 2) == 0,
                                 .starts = p.starts},
                                Settings::read());
      ASSERT_TRUE(again) << where << " setting " << setting;
      EXPECT_EQ(canonical(*again, other), reference) << where << " setting " << setting;
    });
  }
  const NWA expanded = testing::expand(p, true);
  std::vector<NWA> answers{to_nwa(resolved->states, resolved->starts, in, *p.classes)};
  for (auto [forward, backward] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    std::vector<FastBoundaryNwaState> states = resolved->states;
    const auto stats = finite_weight_support::restrict(states, resolved->starts, in, forward, backward);
    EXPECT_TRUE(stats) << where;
    if (!stats) return false;
    EXPECT_LE(stats->emptied, stats->changed);
    answers.push_back(to_nwa(states, resolved->starts, in, *p.classes));
    if (forward && backward) {
      FastBoundaryWeightInterner copy = in;
      const finite_requotient::Result q = finite_requotient::apply(states, copy);
      EXPECT_NE(q.outcome, finite_requotient::Outcome::kFailed) << where;
      const finite_requotient::Decoder* decode = q.decoder ? &*q.decoder : nullptr;
      answers.push_back(to_nwa(states, resolved->starts, copy, *p.classes, decode));
    }
  }
  bool accepts = false;
  for (const Stack& word : all_words(p.alphabet, 4)) {
    const Words want = words_of_weight(run(expanded, word, true, *p.classes), p.rows);
    accepts = accepts || want != Words(p.rows, 0);
    for (std::size_t k = 0; k < answers.size(); ++k) {
      const Words got = words_of_weight(run(answers[k], word, false, *p.classes), p.rows);
      EXPECT_EQ(got, want) << where << " answer " << k;
      if (got != want) return accepts;
    }
  }
  return accepts;
}

TEST(FiniteProgramMeaning, ThreeAnswersAgreeOnShortWords) {
  std::mt19937_64 rng(17);
  int accepting_rounds = 0;
  for (int round = 0; round < 400; ++round) {
    accepting_rounds += check_meaning(testing::random_program(rng), "round " + std::to_string(round));
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(accepting_rounds, 200);
}

TEST(FiniteProgramMeaning, Fixtures) {
  // A POP class {0, 2} after PUSH 0 (cancels) and after PUSH 1 (does not).
  NWA classed(std::vector<weighted_automata::NWAState>(5), {0});
  classed.add_transition(0, push_label(0), 1, Weight::all());
  classed.add_transition(0, push_label(1), 3, Weight::all());
  classed.add_transition(1, 3, 2, Weight::all());
  classed.add_transition(3, 3, 4, Weight::all());
  classed.add_epsilon(2, 4, Weight::all());
  classed.set_final_weight(4, Weight::all());
  OwnedProgram p = one_template(std::move(classed), 3, {weight_of_words({0b0110})});
  (void)*p.classes->intern_scoped_complement(0, 3, std::vector<std::uint32_t>{1});
  p.label_count = 4;
  EXPECT_TRUE(check_meaning(p, "classed"));
  // Across instances: the first pushes, the second (entered at its exit)
  // pops, through the ports.
  NWA pusher(std::vector<weighted_automata::NWAState>(2), {0});
  pusher.add_transition(0, push_label(1), 1, Weight::all());
  pusher.set_final_weight(1, Weight::all());
  NWA popper(std::vector<weighted_automata::NWAState>(2), {0});
  popper.add_transition(0, 1, 1, Weight::all());
  popper.add_transition(0, kAnyLabel, 1, Weight::all());
  popper.set_final_weight(1, Weight::all());
  OwnedProgram q = one_template(std::move(pusher), 2, {weight_of_words({0b0011}), weight_of_words({0b0101})});
  q.add_template(std::move(popper));
  q.port_finals = {std::nullopt, std::nullopt, 1u};
  q.instances = {TemplateInstance{0, 0, 0, 1, 1}, TemplateInstance{1, 1, 1, 2, 2}};
  EXPECT_TRUE(check_meaning(q, "across instances"));
}

// The read-context road and the plain road narrowed afterwards agree on
// the words the domain reads and stay within the unrestricted answers.
TEST(FiniteParserReadSupport, ContextRoadEqualsRestrictionAfterwards) {
  std::mt19937_64 rng(23);
  for (int round = 0; round < 150; ++round) {
    const OwnedProgram p = testing::random_program(rng);
    const Domain d = random_domain(rng, p.alphabet);
    const auto base = FiniteParserReadSupport::new_checked(p.alphabet, 0, d.transitions, d.coaccessible, true);
    ASSERT_TRUE(base) << "round " << round;
    const auto support = base->with_pop_classes(*p.classes);
    ASSERT_TRUE(support);
    FastBoundaryWeightInterner in = make(p.rows);
    const auto g = build(p, in);
    ASSERT_TRUE(g);
    const auto plain = resolve_positive_mode(*g, in, {.order = g->order(), .starts = p.starts}, Settings::read());
    const auto context = resolve_positive_mode(
        *g, in, {.order = g->order(), .starts = p.starts, .read_support = &*support}, Settings::read());
    ASSERT_TRUE(plain && context);
    EXPECT_EQ(context->profile.context_input_states, g->state_count());
    const NWA unrestricted = to_nwa(plain->states, plain->starts, in, *p.classes);
    const NWA via_context = to_nwa(context->states, context->starts, in, *p.classes);
    for (bool with_topology : {false, true}) {
      std::vector<FastBoundaryNwaState> narrowed = plain->states;
      const auto topology = CheckedNativeTopology::from_order(plain->order);
      ASSERT_TRUE(topology);
      ASSERT_TRUE(restrict_with_topology(narrowed, plain->starts, *support, with_topology ? &*topology : nullptr));
      const NWA afterwards = to_nwa(narrowed, plain->starts, in, *p.classes);
      for (const Stack& word : all_words(p.alphabet, 3)) {
        const Weight all = run(unrestricted, word, false, *p.classes);
        const Weight a = run(via_context, word, false, *p.classes);
        const Weight b = run(afterwards, word, false, *p.classes);
        if (domain_reads(d, word)) {
          ASSERT_EQ(a, b) << "round " << round;
        }
        ASSERT_TRUE(a.is_subset(all) && b.is_subset(all)) << "round " << round;
      }
    }
  }
}

TEST(FiniteParserReadSupport, CheckedConstruction) {
  using Lists = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;
  const Lists two{{{0, 1}, {1, 1}}, {{1, 1}}};
  const std::vector<std::uint8_t> both{1, 1};
  struct Case {
    const char* what;
    std::uint64_t symbols, root;
    Lists lists;
    std::vector<std::uint8_t> coaccessible;
    bool root_flag, built;
  };
  const Case cases[] = {
      {"valid", 2, 0, two, both, true, true},
      {"root flag off", 2, 0, two, both, false, false},
      {"coaccessible table too short", 2, 0, two, {1}, true, false},
      {"no symbols", 0, 0, two, both, true, false},
      {"50,001 symbols", 50'001, 0, two, both, true, false},
      {"no domain states", 2, 0, {}, {}, true, false},
      {"4,097 domain states", 2, 0, Lists(4'097), std::vector<std::uint8_t>(4'097, 1), true, false},
      {"root beyond", 2, 2, two, both, true, false},
      {"root not coaccessible", 2, 0, two, {0, 1}, true, false},
      {"repeated symbol", 2, 0, {{{0, 1}, {0, 1}}, {}}, both, true, false},
      {"symbols out of order", 2, 0, {{{1, 1}, {0, 1}}, {}}, both, true, false},
      {"two next states for one symbol", 2, 0, {{{0, 1}}, {{0, 0}}}, both, true, false},
      {"the same next state twice", 2, 0, {{{0, 1}}, {{0, 1}}}, both, true, true},
      {"coaccessible next not read from the root", 2, 0, {{{0, 1}}, {{1, 1}}}, both, true, false},
      {"symbol beyond", 2, 0, {{{2, 1}}, {}}, both, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FiniteParserReadSupport::new_checked(c.symbols, c.root, c.lists, c.coaccessible, c.root_flag).has_value(),
              c.built)
        << c.what;
  }
  // 50,000 labels with classes are accepted, 50,001 refused.
  const Lists one{{}};
  for (auto [classes, accepted] : {std::pair{1u, true}, std::pair{2u, false}}) {
    const auto s = FiniteParserReadSupport::new_checked(49'999, 0, one, {1}, true);
    ASSERT_TRUE(s);
    PopLabelClasses table = *PopLabelClasses::create(49'999);
    for (std::uint32_t k = 0; k < classes; ++k) (void)*table.intern_scoped_complement(k, k + 1, {});
    EXPECT_EQ(s->with_pop_classes(table).has_value(), accepted) << classes;
  }
}

TEST(FiniteParserReadSupport, PopClassRowsAndRestriction) {
  // Domain: root 0 reads 0 -> 1 and 1 -> 1; state 1 reads 1 -> 1.
  const auto s = FiniteParserReadSupport::new_checked(3, 0, {{{0, 1}, {1, 1}}, {{1, 1}}}, std::vector<std::uint8_t>{1, 1}, true);
  ASSERT_TRUE(s);
  PopLabelClasses table = *PopLabelClasses::create(3);
  (void)*table.intern_scoped_complement(0, 2, std::vector<std::uint32_t>{0});  // {1}
  (void)*table.intern_scoped_complement(2, 3, {});                            // {2}: nobody reads it
  const auto c = s->with_pop_classes(table);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->readers, (Words{1, 3, 0, 3, 0}));
  EXPECT_EQ(c->successors, (std::vector<std::uint32_t>{1, 1, 0xFFFFFFFFu, 0, 0}));
  struct Case {
    const char* what;
    std::vector<FastBoundaryNwaState> states;
    bool ok;
    std::vector<FastBoundaryNwaState> after;
  };
  const Case cases[] = {
      {"PUSH label", {state({}, {{push_label(0), {{0, 0}}}})}, false, {}},
      {"label beyond the support", {state({}, {{5, {{0, 0}}}})}, false, {}},
      {"unreadable label keeps its entries at 0",
       {state({}, {{2, {{1, 1}}}}), state({}, {}, 1)},
       true,
       {state({}, {{2, {{1, 0}}}}), state({}, {}, 0)}},
      {"reached through weight 0 only",
       {state({{1, 0}}, {}), state({{2, 1}}, {{1, {{2, 1}}}}, 1), state({}, {}, 1)},
       true,
       {state({{1, 0}}, {}), state({{2, 0}}, {{1, {{2, 0}}}}, 0), state({}, {}, 0)}},
      {"wildcard resets to the root; state 1 then reads 0",
       {state({}, {{0, {{1, 1}}}}), state({}, {{kAnyLabel, {{2, 1}}}}), state({}, {{0, {{3, 1}}}}), state({}, {}, 1)},
       true,
       {state({}, {{0, {{1, 1}}}}), state({}, {{kAnyLabel, {{2, 1}}}}), state({}, {{0, {{3, 1}}}}), state({}, {}, 1)}},
      {"after 0 the context cannot read 0",
       {state({}, {{0, {{1, 1}}}}), state({}, {{0, {{2, 1}}}}), state({}, {}, 1)},
       true,
       {state({}, {{0, {{1, 1}}}}), state({}, {{0, {{2, 0}}}}), state({}, {}, 0)}},
      {"cycle", {state({{1, 1}}, {}), state({{0, 1}}, {})}, false, {}},
      {"cycle of weight 0", {state({{1, 0}}, {}), state({{0, 0}}, {})}, true, {state({{1, 0}}, {}), state({{0, 0}}, {})}},
  };
  for (const Case& k : cases) {
    std::vector<FastBoundaryNwaState> states = k.states;
    ASSERT_EQ(restrict_with_topology(states, std::vector<std::uint32_t>{0}, *c, nullptr), k.ok) << k.what;
    EXPECT_EQ(states, k.ok ? k.after : k.states) << k.what;
  }
}

// ---- Positive resolution ----------------------------------------------------

TEST(ResolvePositiveMode, EdgeCases) {
  const Weight a = weight_of_words({0b0011}), b = weight_of_words({0b0110});
  // 0 -PUSH 1-> 1 (final through the exit port), 0 -POP 0-> 2 (final).
  NWA t(std::vector<weighted_automata::NWAState>(3), {0});
  t.add_transition(0, push_label(1), 1, Weight::all());
  t.add_transition(0, 0, 2, Weight::all());
  t.set_final_weight(1, Weight::all());
  t.set_final_weight(2, Weight::all());
  OwnedProgram p = one_template(std::move(t), 2, {a, b});
  p.instances = {TemplateInstance{0, 1, 0, 1, 1}};
  p.starts = {0, 0};
  FastBoundaryWeightInterner in = make(1);
  const auto g = build(p, in);
  ASSERT_TRUE(g);
  ::testing::internal::CaptureStderr();
  std::optional<ResolvedPositiveProgram> r;
  {
    ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "");
    r = resolve_positive_mode(*g, in, {.order = g->order(), .starts = p.starts}, Settings::read());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][virtual_cancellation_summary] SummaryStats { queries: ",
      "[quenlor/profile][cancellation_packed_results] representation="
      "quenlor_parser_dwa::parser_dwa::finite_cancellation::result_storage::PackedRows queries="}));
  // Duplicate starts stay duplicate.
  EXPECT_EQ(r->starts, (std::vector<std::uint32_t>{0, 0}));
  // Port 0 (state 0) enters the instance: its first state is final for
  // b ∩ a (the PUSH edge into the final state, through the exit port), and
  // not through the POP edge; the PUSH edge itself is gone.
  const auto& start = r->states[r->starts[0]];
  EXPECT_EQ(words(in, start.final_weight), (Words{0b0010}));
  for (const auto& s : r->states) {
    for (const auto& [label, list] : s.transitions) EXPECT_GE(label, 0);
  }
  // Reusing a given order in which a derived move would run backwards
  // declines.
  PopLabelClasses table = *PopLabelClasses::create(2);
  NWA c(std::vector<weighted_automata::NWAState>(3), {0});
  c.add_transition(0, push_label(0), 1, Weight::all());
  c.add_transition(1, 0, 2, Weight::all());
  c.set_final_weight(2, Weight::all());
  OwnedProgram q = one_template(std::move(c), 2, {Weight::all()});
  FastBoundaryWeightInterner in2 = make(1);
  const auto g2 = build(q, in2);
  ASSERT_TRUE(g2);
  ASSERT_TRUE(resolve_positive_mode(*g2, in2, {.order = g2->order(), .reuse_topology = true, .starts = q.starts},
                                    Settings::read()));
  std::vector<std::uint32_t> reversed(g2->order().rbegin(), g2->order().rend());
  EXPECT_FALSE(resolve_positive_mode(*g2, in2, {.order = reversed, .reuse_topology = true, .starts = q.starts},
                                     Settings::read()));
  // A start beyond the states declines.
  EXPECT_FALSE(resolve_positive_mode(*g2, in2, {.order = g2->order(), .starts = std::vector<std::uint32_t>{9}},
                                     Settings::read()));
}

TEST(ResolvePositiveMode, PruningAndPlaceholders) {
  // Template: 0 final, 0 -ANY-> 1, 0 -POP 1-> 2, 1 -PUSH 0-> 2, 2 final.
  // State 1 accepts only through its PUSH edge, so it is a terminal default
  // state and the ANY edge into it is pruned. A second instance has weight 0.
  NWA t(std::vector<weighted_automata::NWAState>(3), {0});
  t.add_transition(0, kAnyLabel, 1, Weight::all());
  t.add_transition(0, 1, 2, Weight::all());
  t.add_transition(1, push_label(0), 2, Weight::all());
  t.set_final_weight(0, Weight::all());
  t.set_final_weight(2, Weight::all());
  OwnedProgram p = one_template(std::move(t), 2, {Weight::all(), Weight::empty()});
  p.port_finals = {std::nullopt, 0u};
  p.instances = {TemplateInstance{0, 0, 0, 1, 1}, TemplateInstance{0, 1, 0, 1, 1}};
  FastBoundaryWeightInterner in = make(1);
  const auto g = build(p, in);
  ASSERT_TRUE(g);
  const auto r = resolve_positive_mode(*g, in, {.order = g->order(), .starts = p.starts}, Settings::read());
  ASSERT_TRUE(r);
  // Kept: the two ports, the live instance's states 0 and 2 (state 1 was
  // only reached through the pruned edge) and the dead instance's first
  // state (entered by its port epsilon).
  ASSERT_EQ(r->states.size(), 5u);
  const auto& live = r->states[2];
  // The ANY edge into the terminal default state, inside the final weight,
  // is gone; the POP 1 edge stays.
  ASSERT_EQ(live.transitions.size(), 1u);
  EXPECT_EQ(live.transitions[0].first, 1);
  // The dead instance's groups keep only the placeholder.
  const auto& dead = r->states[4];
  ASSERT_EQ(dead.transitions.size(), 2u);
  EXPECT_EQ(dead.transitions[0].second, (WeightedTargets{{0, 0}}));
  EXPECT_EQ(r->profile.materialized_states, 5u);
}

TEST(ResolvePositiveMode, DebugTexts) {
  EXPECT_EQ(debug_float(0), "0.0");
  EXPECT_EQ(debug_float(2), "2.0");
  EXPECT_EQ(debug_float(0.125), "0.125");
  EXPECT_EQ(debug_float(0.1), "0.1");
  VirtualResolveProfile p;
  p.cancellation_ms = 1.5;
  p.materialized_states = 3;
  EXPECT_EQ(p.debug_text(),
            "VirtualResolveProfile { cancellation_ms: 1.5, finality_ms: 0.0, materialize_ms: 0.0, prune_ms: 0.0, "
            "reachability_ms: 0.0, read_context_ms: 0.0, context_input_states: 0, context_allocated_states: 0, "
            "materialized_states: 3, materialized_edges: 0 }");
  finite_weight_support::Stats s{3, 1, 10, 12, 7};
  EXPECT_EQ(s.debug_text(), "Stats { changed: 3, emptied: 1, before_weights: 10, after_weights: 12, unique_live_weights: 7 }");
}

// ---- Weight support and requotient ------------------------------------------

TEST(FiniteWeightSupport, Passes) {
  FastBoundaryWeightInterner in = make(1);
  const std::uint32_t a = in.intern(WeightRow{0b0011}), b = in.intern(WeightRow{0b0110}), ab = in.intersection(a, b);
  struct Case {
    const char* what;
    std::vector<FastBoundaryNwaState> states;
    bool forward, backward;
    std::optional<std::vector<FastBoundaryNwaState>> after;
  };
  const Case cases[] = {
      {"forward narrows by what the start reaches",
       {state({{1, a}}, {}), state({{2, b}}, {}), state({}, {}, 1)}, true, false,
       std::vector{state({{1, a}}, {}), state({{2, ab}}, {}), state({}, {}, ab)}},
      {"backward narrows by what reaches acceptance",
       {state({{1, 1}}, {}), state({}, {{0, {{2, 1}}}}), state({}, {}, a)}, false, true,
       std::vector{state({{1, a}}, {}), state({}, {{0, {{2, a}}}}), state({}, {}, a)}},
      {"unreached state empties", {state({}, {}, a), state({{0, b}}, {}, 1)}, true, false,
       std::vector{state({}, {}, a), state({{0, 0}}, {}, 0)}},
      {"accepting start unchanged", {state({}, {}, a)}, true, true, std::vector{state({}, {}, a)}},
      {"PUSH label fails even at weight 0", {state({}, {{push_label(0), {{0, 0}}}})}, true, true, std::nullopt},
      {"cycle of weight 0 is no cycle", {state({{1, 0}}, {}, a), state({{0, 0}}, {})}, true, true,
       std::vector{state({{1, 0}}, {}, a), state({{0, 0}}, {})}},
      {"cycle fails", {state({{1, a}}, {}, a), state({{0, a}}, {})}, true, true, std::nullopt},
      {"weight id beyond", {state({}, {}, 99)}, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<FastBoundaryNwaState> states = c.states;
    const auto stats = finite_weight_support::restrict(states, std::vector<std::uint32_t>{0}, in, c.forward, c.backward);
    ASSERT_EQ(stats.has_value(), c.after.has_value()) << c.what;
    if (!stats) continue;
    EXPECT_EQ(states, *c.after) << c.what;
    EXPECT_LE(stats->emptied, stats->changed) << c.what;
  }
}

std::vector<FastBoundaryNwaState> using_weights(const std::vector<std::uint32_t>& ids) {
  FastBoundaryNwaState s;
  for (std::uint32_t id : ids) s.epsilons.emplace_back(0, id);
  return {s};
}

TEST(FiniteRequotient, Cases) {
  using finite_requotient::Outcome;
  // Only the empty and the full weight: one class.
  for (auto [rows, outcome] : {std::pair{1u, Outcome::kNotSelected}, std::pair{2u, Outcome::kApplied}}) {
    FastBoundaryWeightInterner in = make(rows);
    auto states = using_weights({0, 1});
    EXPECT_EQ(finite_requotient::apply(states, in).outcome, outcome) << rows;
  }
  // Singleton weights of points 0 .. k-1 give k + 1 classes (the rest of
  // the points lie only in the full weight).
  auto singletons = [](FastBoundaryWeightInterner& in, std::uint32_t k) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < k; ++i) {
      WeightRow w(in.rows(), 0);
      w[i / 64] = std::uint64_t{1} << (i % 64);
      ids.push_back(in.intern(std::move(w)));
    }
    return ids;
  };
  {
    FastBoundaryWeightInterner in = make(2);
    const auto ids = singletons(in, 63);
    auto states = using_weights(ids);
    const auto before = in;
    const auto r = finite_requotient::apply(states, in);
    ASSERT_EQ(r.outcome, Outcome::kApplied);
    ASSERT_EQ(r.decoder->classes.size(), 64u);
    EXPECT_EQ(in.rows(), 1u);
    EXPECT_EQ(words(in, states[0].epsilons[0].second), Words{1});  // no class-0 fill at 64 classes
    for (std::size_t k = 0; k < ids.size(); ++k) {
      EXPECT_EQ(r.decoder->decode_value(words(in, states[0].epsilons[k].second)), words(before, ids[k]));
    }
  }
  {
    FastBoundaryWeightInterner in = make(3);
    const auto ids = singletons(in, 64);
    auto states = using_weights(ids);
    const FastBoundaryWeightInterner before = in;
    const auto r = finite_requotient::apply(states, in);
    ASSERT_EQ(r.outcome, Outcome::kApplied);
    ASSERT_EQ(r.decoder->classes.size(), 65u);
    EXPECT_EQ(words(in, states[0].epsilons[0].second), (Words{1, ~std::uint64_t{1}}));
    // The decoded automaton has rows of the old length, equal to the old rows.
    FiniteBoundaryDwa d = FiniteBoundaryDwa::empty(in);
    for (std::uint32_t id = 2; id < in.size(); ++id) d.weights.push_back(words(in, id));
    const FiniteBoundaryDwa decoded = r.decoder->decode(std::move(d));
    EXPECT_EQ(decoded.tsid_count, 3u);
    EXPECT_EQ(decoded.weights[1], (Words(3, ~std::uint64_t{0})));
    for (std::size_t k = 0; k < ids.size(); ++k) {
      EXPECT_EQ(decoded.weights[states[0].epsilons[k].second], words(before, ids[k]));
    }
  }
  {
    // points x signature words above 1,048,576: not selected.
    FastBoundaryWeightInterner in = make(64);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < 257 * 64; ++i) {
      WeightRow w(64, 0);
      w[i % 64] = std::uint64_t{i / 64 + 1};
      ids.push_back(in.intern(std::move(w)));
    }
    auto states = using_weights(ids);
    const auto copy = states;
    EXPECT_EQ(finite_requotient::apply(states, in).outcome, Outcome::kNotSelected);
    EXPECT_EQ(states, copy);
  }
  {
    FastBoundaryWeightInterner in = make(2);
    auto states = using_weights({2});
    EXPECT_EQ(finite_requotient::apply(states, in).outcome, Outcome::kFailed);  // id = number of weights
  }
}

}  // namespace finite_programs_resolve_test
}  // namespace quenlor::parser_dwa::finite_programs
