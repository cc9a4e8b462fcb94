// Terminal-projected quotients and observation partitions, checked against
// brute-force walks of the tokenizer: a quotient must step exactly as the
// tokenizer projected onto its terminal, and two states of one observation
// class must observe the terminal alike on every input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>

#include "automata/lexer/byte_classes.h"
#include "automata_support.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::lexer {
namespace {

using testing::all_strings;
using testing::regexes;

// The terminal's observation along the projected set walk from `states`:
// one value 0..3 per string, in all_strings order.
std::vector<int> observation_trace(const Tokenizer& tok, std::vector<std::uint32_t> start, std::uint32_t t,
                                   const std::vector<std::string>& inputs) {
  std::vector<int> out;
  for (const std::string& s : inputs) {
    std::vector<std::uint32_t> set = start;
    std::uint64_t work = 0;
    for (char c : s) set = *terminal_projected_step(tok, set, t, static_cast<std::uint8_t>(c), work, UINT64_MAX);
    int obs = 0;
    for (std::uint32_t q : set) {
      obs |= (tok.state_finalizers(q).contains(t) ? 2 : 0) | (tok.state_futures(q).contains(t) ? 1 : 0);
    }
    out.push_back(obs);
  }
  return out;
}

// Walks every input from every covered state through the tokenizer and the
// quotient side by side.
void expect_quotient_steps_like_tokenizer(const Tokenizer& tok, std::uint32_t t, const TerminalProjectedQuotient& q,
                                          const std::vector<std::string>& inputs) {
  for (std::size_t i = 0; i < q.full_states.size(); ++i) {
    for (const std::string& s : inputs) {
      std::optional<std::uint32_t> u = q.full_states[i];
      std::uint32_t v = q.projected_states[i];
      for (char c : s) {
        u = terminal_projected_scalar_step(tok, *u, t, static_cast<std::uint8_t>(c));
        v = q.step(v, static_cast<std::uint8_t>(c));
        ASSERT_EQ(u.has_value(), v != NO_QUOTIENT_STATE) << "terminal " << t << " input " << s;
        if (!u) break;
        ASSERT_EQ(q.projected_state(*u), std::optional<std::uint32_t>(v));
      }
    }
  }
}

Tokenizer combined(std::initializer_list<const char*> patterns) {
  std::vector<Expr> exprs;
  for (const char* p : patterns) exprs.push_back(parse_regex(p, false));
  const auto n = static_cast<std::uint32_t>(exprs.size());
  auto shared = std::make_shared<const std::vector<Expr>>(exprs);
  return build_regex(exprs).into_tokenizer(n, shared);
}

TEST(ProjectedQuotient, EveryRouteMatchesTheTokenizer) {
  const std::vector<std::string> inputs = all_strings("ab\"\\x", 4);
  const std::vector<Tokenizer> tokenizers = {
      regexes({"a+b", "\"([^\"\\\\]|\\\\.)*\"", "x(ab)*"}),
      combined({"a+b", "ab*", "\"([^\"\\\\]|\\\\.)*\"", "(ab|ba)+"}),
  };
  for (const Tokenizer& tok : tokenizers) {
    for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
      std::optional<TerminalProjectedQuotient> q = terminal_expr_projected_quotient_from_root(tok, t);
      ASSERT_TRUE(q) << t;
      EXPECT_TRUE(q->validate_exact_projection(tok, t).has_value()) << q->validate_exact_projection(tok, t).error();
      expect_quotient_steps_like_tokenizer(tok, t, *q, inputs);
      if (std::optional<std::uint32_t> root = tok.terminal_scalar_dispatch_root(t)) {
        std::optional<TerminalProjectedQuotient> e = terminal_expr_projected_quotient_with_byte_classes(tok, *root, t);
        if (e) {
          EXPECT_TRUE(e->validate_exact_projection(tok, t).has_value()) << e->validate_exact_projection(tok, t).error();
          expect_quotient_steps_like_tokenizer(tok, t, *e, inputs);
        }
      }
    }
  }
}

TEST(ProjectedQuotient, ExpressionRouteMergesStatesAndRefusesMismatches) {
  // The combined DFA keeps a separate state per prefix of "a+b" | "ab*";
  // terminal 0 alone needs fewer.
  const Tokenizer tok = combined({"a+b", "ab*"});
  const std::optional<TerminalProjectedQuotient> q = terminal_expr_projected_quotient_with_byte_classes(tok, 0, 0);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->validate_exact_projection(tok, 0).has_value());
  EXPECT_LE(q->dfa.num_states(), q->full_states.size());
  // An expression list that disagrees with the automaton gives none.
  Tokenizer wrong = tok;
  wrong.set_exprs(std::make_shared<const std::vector<Expr>>(
      std::vector<Expr>{parse_regex("a+bc", false), parse_regex("ab*", false)}));
  EXPECT_FALSE(terminal_expr_projected_quotient_with_byte_classes(wrong, 0, 0));
  wrong.set_exprs(nullptr);
  EXPECT_FALSE(terminal_expr_projected_quotient_with_byte_classes(wrong, 0, 0));
}

TEST(ProjectedQuotient, DenseMappingEdgeCases) {
  // Covers nothing: empty maps, refused by validation.
  const Tokenizer tok = regexes({"ab"});
  TerminalProjectedQuotient empty = TerminalProjectedQuotient::from_dense_mapping(DFA(1), {NO_QUOTIENT_STATE});
  EXPECT_TRUE(empty.full_states.empty());
  EXPECT_EQ(empty.validate_exact_projection(tok, 0).error(), "projected-terminal quotient has an invalid sparse state map");
  EXPECT_EQ(empty.validate_exact_projection(tok, 5).error(),
            "projected-terminal quotient references terminal 5, but tokenizer has 1 terminals");

  // Every edge leads to a dead state: one class, no targets.
  DFA dead(2);
  dead.ensure_group_capacity(1);
  for (std::uint32_t b = 0; b < 256; ++b) dead.add_transition(0, static_cast<std::uint8_t>(b), 1);
  const TerminalProjectedQuotient one = TerminalProjectedQuotient::from_dense_mapping(dead, {0});
  EXPECT_EQ(one.class_representatives, std::vector<std::uint8_t>{0});
  EXPECT_EQ(one.class_targets, std::vector<std::uint32_t>(2, NO_QUOTIENT_STATE));

  // Byte b leads to state b + 1 (all live): 256 classes, identity map.
  DFA wide(257);
  wide.ensure_group_capacity(1);
  for (std::uint32_t s = 1; s < 257; ++s) wide.overwrite_state_metadata(s, testing::groups(1, {0}), base::BitSet(1));
  for (std::uint32_t b = 0; b < 256; ++b) wide.add_transition(0, static_cast<std::uint8_t>(b), b + 1);
  const TerminalProjectedQuotient all = TerminalProjectedQuotient::from_dense_mapping(wide, {0});
  ASSERT_EQ(all.class_count(), 256u);
  for (std::uint32_t b = 0; b < 256; ++b) {
    EXPECT_EQ(all.byte_to_class[b], b);
    EXPECT_EQ(all.class_representatives[b], b);
  }
}

TEST(ProjectedQuotient, ValidationNamesTheFirstBrokenCheck) {
  const Tokenizer tok = regexes({"a+b", "xy"});
  const TerminalProjectedQuotient good = *terminal_expr_projected_quotient_from_root(tok, 0);
  ASSERT_GE(good.full_states.size(), 3u);
  struct Case {
    std::function<void(TerminalProjectedQuotient&)> damage;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {[](auto& q) { std::swap(q.full_states[0], q.full_states[1]); }, "projected-terminal quotient full-state map is not strictly sorted"},
      {[](auto& q) { q.byte_to_class.pop_back(); }, "projected-terminal quotient has 255 byte-class entries, expected 256"},
      {[](auto& q) { q.class_targets.pop_back(); }, "projected-terminal quotient has "},
      {[](auto& q) { q.class_targets[0] = 1000; }, "projected-terminal quotient class target is out of bounds"},
      {[](auto& q) { q.dfa.ensure_group_capacity(2); q.dfa.overwrite_state_metadata(0, testing::groups(2, {1}), base::BitSet(2)); },
       "projected-terminal quotient DFA contains a nonzero terminal group"},
      // A covered state whose live successor is dropped from the map.
      {[](auto& q) { q.full_states.pop_back(); q.projected_states.pop_back(); },
       "projected-terminal quotient transition mismatch at tokenizer state "},
      {[](auto& q) { q.projected_states[0] = 1000; }, "projected-terminal quotient references projected state 1000, but DFA has "},
  };
  for (const Case& c : cases) {
    TerminalProjectedQuotient q = good;
    c.damage(q);
    const auto result = q.validate_exact_projection(tok, 0);
    ASSERT_FALSE(result.has_value()) << c.message_start;
    EXPECT_EQ(result.error().rfind(c.message_start, 0), 0u) << result.error();
  }
}

TEST(ProjectedQuotient, SetStepHonoursTheWorkBudget) {
  const Tokenizer tok = regexes({"a+b", "ab"});
  std::uint64_t work = 0;
  const auto none_in = terminal_projected_step(tok, {}, 0, 'a', work, 0);
  ASSERT_TRUE(none_in);
  EXPECT_TRUE(none_in->empty());
  EXPECT_EQ(work, 0u);
  const std::vector<std::uint32_t> states = {1, 2, 3, 4};
  EXPECT_FALSE(terminal_projected_step(tok, states, 0, 'a', work, 2));
  EXPECT_EQ(work, 3u);
  work = 0;
  EXPECT_TRUE(terminal_projected_step(tok, states, 0, 'a', work, 4));
}

// Two alphabet bytes share a class exactly when every row steps them alike,
// classes are numbered by their smallest byte, and that byte stands for
// each; over every byte and over sparse alphabets, with rows that split
// nothing, a few classes or every byte.
TEST(ByteClassRefinement, MatchesPairwiseComparison) {
  std::mt19937 rng(170);
  std::vector<std::vector<std::uint8_t>> alphabets{std::vector<std::uint8_t>(kAllBytes.begin(), kAllBytes.end()), {}};
  for (std::size_t b = 3; b < 256; b += 7) alphabets[1].push_back(static_cast<std::uint8_t>(b));
  for (const std::vector<std::uint8_t>& alphabet : alphabets) {
    for (const std::uint32_t values : {1u, 2u, 5u, 1000u}) {
      for (const std::size_t rows : {0u, 1u, 3u, 40u}) {
        std::vector<std::array<std::uint32_t, 256>> table(rows);
        for (auto& row : table) {
          for (std::uint32_t& v : row) v = rng() % values;
        }
        const ByteClasses classes = refine_byte_classes(
            alphabet, rows, [&](std::size_t i, std::array<std::uint32_t, 256>& row) { row = table[i]; });
        const auto alike = [&](std::uint8_t a, std::uint8_t b) {
          return std::all_of(table.begin(), table.end(), [&](const auto& row) { return row[a] == row[b]; });
        };
        std::vector<std::uint8_t> representatives;
        for (const std::uint8_t b : alphabet) {
          const auto rep = std::find_if(representatives.begin(), representatives.end(),
                                        [&](std::uint8_t r) { return alike(r, b); });
          const auto id = static_cast<std::size_t>(rep - representatives.begin());
          if (rep == representatives.end()) representatives.push_back(b);
          ASSERT_EQ(classes.byte_to_class[b], id) << "byte " << int{b} << " values " << values << " rows " << rows;
        }
        EXPECT_EQ(classes.representatives, representatives) << "values " << values << " rows " << rows;
      }
    }
  }
}

TEST(ContainmentCandidates, GroupsByRootAndRespectsLimits) {
  const Tokenizer tok = regexes({"a+b", "[a-z]+", "xy"});
  const std::vector<std::uint32_t> asked = {2, 0, 0, 9, 2};
  const TerminalQuotientList all = build_containment_candidates_with_limits(tok, asked, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, 0u);
  EXPECT_EQ(all[1].first, 2u);
  for (const auto& [t, q] : all) EXPECT_TRUE(q.validate_exact_projection(tok, t).has_value());
  // "a+b" has 3 component states; a budget of 2 drops it, "xy" (3 states) too.
  EXPECT_TRUE(build_containment_candidates_with_limits(tok, asked, QuotientLimits{2, 1000}).empty());
  EXPECT_EQ(build_containment_candidates_with_limits(tok, asked, QuotientLimits{3, 1000}).size(), 2u);
  EXPECT_TRUE(build_containment_candidates_with_limits(tok, {}, std::nullopt).empty());
  EXPECT_FALSE(build_terminal_projected_quotient_for_containment_bounded(tok, 0, 0, 1000));
  EXPECT_FALSE(build_terminal_projected_quotient_for_containment_bounded(tok, 7, 100, 1000));
  EXPECT_TRUE(build_terminal_projected_quotient_for_containment_bounded(tok, 1, 100, 1000));
}

TEST(ContainmentCandidates, SharedComponentsOnlyWhenTheyShrink) {
  const Tokenizer tok = combined({"a+b", "ab*", "[ab]+"});
  EXPECT_TRUE(build_shared_component_terminal_projected_quotients(tok, 0).empty());
  // No dispatch roots in a single-DFA tokenizer: nothing is shared.
  EXPECT_TRUE(build_shared_component_terminal_projected_quotients(tok, 1).empty());

  // Terminals 0 and 1 share a component, 2 has its own. For 0 the states
  // after "a" and after "b" differ only by 1, so its quotient shrinks the
  // component and is kept; 1's quotient is as large as its live part.
  std::vector<Expr> exprs{parse_regex("[ab]+c", false), parse_regex("a+d", false), parse_regex("x[ab]+", false)};
  const std::vector<std::uint32_t> partitions{0, 0, 1};
  const Tokenizer shared = build_regex_partitioned(exprs, partitions)
                               .into_tokenizer(3, std::make_shared<const std::vector<Expr>>(exprs));
  ASSERT_TRUE(shared.disjoint_dispatch_components());
  const TerminalQuotientList kept = build_shared_component_terminal_projected_quotients(shared, 1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].first, 0u);
  const TerminalProjectedQuotient& q = kept[0].second;
  EXPECT_LT(q.dfa.num_states(), q.full_states.size());
  EXPECT_TRUE(q.validate_exact_projection(shared, 0).has_value());
  expect_quotient_steps_like_tokenizer(shared, 0, q, all_strings("abcdx", 4));
  // Components below the size floor are left alone.
  std::size_t size = 0;
  const std::vector<std::vector<std::uint32_t>> components = *shared.disjoint_dispatch_components();
  for (const auto& component : components) {
    if (std::find(component.begin(), component.end(), q.full_states.back()) != component.end()) size = component.size();
  }
  ASSERT_GT(size, 0u);
  EXPECT_EQ(build_shared_component_terminal_projected_quotients(shared, size).size(), 1u);
  EXPECT_TRUE(build_shared_component_terminal_projected_quotients(shared, size + 1).empty());
}

// Same class implies the same observation on every input; on the scalar
// road, states of the analysed component with equal traces share a class.
void expect_exact_partition(const Tokenizer& tok, std::uint32_t t, const TerminalObservationPartition& p,
                            bool exact_within_component) {
  const std::vector<std::string> inputs = all_strings("ab\"\\", 5);
  ASSERT_EQ(p.classes.size(), tok.num_states());
  std::map<std::uint32_t, std::vector<int>> trace_of_class;
  std::map<std::vector<int>, std::uint32_t> class_of_trace;
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    const std::vector<int> trace =
        observation_trace(tok, terminal_projected_epsilon_closure(tok, std::vector<std::uint32_t>{s}, t), t, inputs);
    const bool dead = std::all_of(trace.begin(), trace.end(), [](int o) { return o == 0; });
    if (p.classes[s] == 0) {
      EXPECT_TRUE(dead || !exact_within_component) << s;
      continue;
    }
    auto [it, fresh] = trace_of_class.try_emplace(p.classes[s], trace);
    EXPECT_EQ(it->second, trace) << "state " << s << " class " << p.classes[s];
    if (exact_within_component) {
      auto [c, unseen] = class_of_trace.try_emplace(trace, p.classes[s]);
      if (!unseen && c->second != p.classes[s]) ADD_FAILURE() << "states with equal traces split: " << s;
    }
  }
}

TEST(ObservationPartition, ScalarRoadIsExact) {
  // Inside a JSON-like string every plain byte leaves the observation alone.
  const Tokenizer tok = regexes({"\"([^\"\\\\]|\\\\.)*\"", "a+b", "(ab)*a"});
  for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
    ASSERT_TRUE(tok.terminal_scalar_dispatch_root(t));
    const std::optional<TerminalObservationPartition> p = exact_terminal_observation_partition(tok, t, 1000, 1000000);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->passes, 0u);
    // States outside the component are dead for t except through their own
    // component, so the whole tokenizer is classed exactly here.
    expect_exact_partition(tok, t, *p, false);
    // The explored count is the exact state bound.
    EXPECT_TRUE(exact_terminal_observation_partition(tok, t, p->explored, 1000000));
    EXPECT_FALSE(exact_terminal_observation_partition(tok, t, p->explored - 1, 1000000));
  }
}

TEST(ObservationPartition, SetRoadOverEpsilonComponents) {
  // A component with an inner epsilon edge has no scalar root.
  DFA dfa(5);
  dfa.ensure_group_capacity(2);
  dfa.add_epsilon_transition(0, 1);
  dfa.add_transition(1, 'a', 2);
  dfa.add_epsilon_transition(2, 3);
  dfa.add_transition(3, 'b', 2);
  dfa.add_transition(2, 'a', 4);
  dfa.add_transition(4, 'a', 4);
  dfa.overwrite_state_metadata(2, testing::groups(2, {0}), testing::groups(2, {0, 1}));
  dfa.overwrite_state_metadata(3, base::BitSet(2), testing::groups(2, {0}));
  dfa.overwrite_state_metadata(4, testing::groups(2, {1}), testing::groups(2, {1}));
  dfa.overwrite_state_metadata(1, base::BitSet(2), testing::groups(2, {0, 1}));
  dfa.overwrite_state_metadata(0, base::BitSet(2), testing::groups(2, {0, 1}));
  const Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 2, nullptr);
  for (std::uint32_t t = 0; t < 2; ++t) {
    ASSERT_FALSE(tok.terminal_scalar_dispatch_root(t));
    const std::optional<TerminalObservationPartition> p = exact_terminal_observation_partition(tok, t, 100, 100000);
    ASSERT_TRUE(p);
    EXPECT_GE(p->passes, 1u);
    expect_exact_partition(tok, t, *p, true);
    EXPECT_FALSE(exact_terminal_observation_partition(tok, t, 100, 1));
  }
  // States 0 and 1 close over the same live states for terminal 0.
  const auto p0 = *exact_terminal_observation_partition(tok, 0, 100, 100000);
  EXPECT_EQ(p0.classes[0], p0.classes[1]);
  EXPECT_EQ(p0.classes[4], 0u);
}

TEST(ObservationPartition, Refusals) {
  const Tokenizer tok = regexes({"a+b"});
  EXPECT_FALSE(exact_terminal_observation_partition(tok, 0, 0, 100));
  EXPECT_FALSE(exact_terminal_observation_partition(tok, 0, 100, 0));
  EXPECT_FALSE(exact_terminal_observation_partition(tok, 3, 100, 100));
  Tokenizer repeat = regexes({"a"});
  ASSERT_TRUE(repeat.install_virtual_unit_repeat_component(base::U8Set::from_bytes("a"), 0, 1000, 0));
  EXPECT_FALSE(exact_terminal_observation_partition(repeat, 0, 100, 100));
}

}  // namespace
}  // namespace quenlor::lexer
