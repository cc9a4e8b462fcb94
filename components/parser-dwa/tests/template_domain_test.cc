// Admission domains: validation messages, the domain's answers against
// running the program on whole stacks, and the scoped prefix programs.
#include <gtest/gtest.h>

#include <random>

#include "template_test_util.h"
#include "quenlor/parser_dwa/templates/template_domain.h"

namespace quenlor::parser_dwa::templates {
namespace {

using testing::run_program;
using testing::Stack;
using testing::template_dfa;

using testing::kAny;
using Links = std::vector<std::optional<std::uint32_t>>;

TEST(TemplateDomain, ValidationMessages) {
  const CommitTemplateDfas ok{template_dfa({{false, {{1, 1}}}, {true, {}}}), DFA({}, 0), DFA({}, 0), {}, {}, {}};
  ASSERT_TRUE(ValidatedTemplate::create(ok).has_value());
  EXPECT_EQ(ValidatedTemplate::create(ok)->max_symbol(), std::optional<std::uint32_t>(1));
  auto with = [&](auto change) {
    CommitTemplateDfas t = ok;
    change(t);
    auto v = ValidatedTemplate::create(t);
    return v ? std::string("ok") : v.error();
  };
  const struct {
    std::function<void(CommitTemplateDfas&)> change;
    const char* error;
  } cases[] = {
      {[](auto& t) { t.read = DFA({}, 2); }, "empty Read DFA has nonzero start 2"},
      {[](auto& t) { t.pop.start_state = 5; }, "Pop start 5 outside 2 states"},
      {[](auto& t) { t.read = template_dfa({{false, {{kAny, 0}}}}); }, "Read state 0 contains wrong-phase label 2147483646"},
      {[](auto& t) { t.push = template_dfa({{false, {{3, 0}}}}); }, "Push state 0 contains wrong-phase label 3"},
      {[](auto& t) { t.pop.add_transition(1, 2, 7); }, "Pop state 1 targets missing state 7"},
      {[](auto& t) { t.pop.add_transition(1, 2, 0); }, "Pop template is cyclic"},
      {[](auto& t) { t.pop_to_read = {std::nullopt, std::nullopt, std::nullopt}; },
       "POP->READ has 3 links for 2 source states"},
      {[](auto& t) { t.pop_to_push = {4}; }, "POP->PUSH at state 0 targets missing state 4"},
      {[](auto& t) { t.pop_to_read = {std::nullopt}; }, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.change), c.error);
  EXPECT_TRUE(ValidatedTemplate::create(ok)->validate_alphabet(2).has_value());
  EXPECT_EQ(ValidatedTemplate::create(ok)->validate_alphabet(1).error(), "template stack symbol 1 outside alphabet 1");
}

TEST(TemplateDomain, SmallDomains) {
  // No POP state: the empty domain rejects everything.
  const auto empty = TemplateDomain::compile({DFA({}, 0), DFA({}, 0), DFA({}, 0), {}, {}, {}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->classify_top(0), TopClass::kRejected);
  EXPECT_EQ(empty->probe_top_first({}), (ProbeOutcome{ProbeOutcome::kRejected, 0}));
  EXPECT_EQ(empty->top_admission_partition(), (TopAdmissionPartition{TopClass::kRejected, {}}));

  // An accepting start admits even the empty stack.
  const auto all = TemplateDomain::compile({template_dfa({{true, {}}}), DFA({}, 0), DFA({}, 0), {}, {}, {}});
  EXPECT_EQ(all->probe_top_first({}).kind, ProbeOutcome::kAdmitted);
  EXPECT_EQ(all->classify_top(9), TopClass::kAdmitted);

  // Start: 1 -> accept, default -> (4 -> accept), READ of 5 then 5 again
  // admits; a READ chain 6 then 7 admits nothing.
  CommitTemplateDfas t{template_dfa({{false, {{1, 1}, {kAny, 2}}}, {true, {}}, {false, {{4, 1}}}}),
                       template_dfa({{false, {{5, 1}, {6, 3}}}, {false, {{5, 2}}}, {false, {}}, {false, {{7, 2}}}}),
                       template_dfa({{true, {}}}),
                       Links{0},
                       Links{},
                       Links{std::nullopt, std::nullopt, 0}};
  const auto domain = TemplateDomain::compile(t);
  ASSERT_TRUE(domain.has_value()) << domain.error();
  EXPECT_EQ(domain->classify_top(1), TopClass::kAdmitted);
  EXPECT_EQ(domain->classify_top(5), TopClass::kAdmitted);
  EXPECT_EQ(domain->classify_top(6), TopClass::kDeeper);  // only through the default
  EXPECT_EQ(domain->classify_top(3), TopClass::kDeeper);
  EXPECT_EQ(domain->probe_top_first({}).kind, ProbeOutcome::kPending);
  EXPECT_EQ(domain->probe_top_first({}).state, domain->start());
  EXPECT_EQ(domain->probe_top_first({3, 4}).kind, ProbeOutcome::kAdmitted);
  EXPECT_EQ(domain->probe_stack({4, 3}).kind, ProbeOutcome::kAdmitted);
  EXPECT_EQ(domain->probe_top_first({3, 5}).kind, ProbeOutcome::kRejected);
  const auto partition = domain->top_admission_partition();
  EXPECT_EQ(partition.default_class, TopClass::kDeeper);
  EXPECT_EQ(partition.exceptions, (std::vector<std::pair<std::uint32_t, TopClass>>{{1, TopClass::kAdmitted},
                                                                                  {5, TopClass::kAdmitted}}));

  // A POP edge and a READ admission on one symbol: the READ wins.
  t.pop.add_transition(0, 5, 2);
  EXPECT_EQ(TemplateDomain::compile(t)->classify_top(5), TopClass::kAdmitted);

  // Equal rows share a state; the row of a POP state the start never
  // reaches is pruned.
  const auto shared = TemplateDomain::compile(
      {template_dfa({{false, {{1, 1}, {2, 2}}}, {false, {{kAny, 3}}}, {false, {{kAny, 3}}}, {true, {}}, {false, {{9, 3}}}}),
       DFA({}, 0), DFA({}, 0), {}, {}, {}});
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->states().size(), 3u);  // accept-all, the shared default row, the start
  const auto& start_state = shared->states()[shared->start()];
  ASSERT_EQ(start_state.edge_count, 2u);
  EXPECT_EQ(shared->edges()[start_state.first_edge].second, shared->edges()[start_state.first_edge + 1].second);
  EXPECT_EQ(shared->edges().size(), 2u);
}

// Random programs (READ chains and links included, not only what splits
// make): a whole stack probes Admitted exactly when the program has a run
// on it, and the one-step answers agree with the probe.
TEST(TemplateDomain, RandomProgramsMatchTheirRuns) {
  std::mt19937 rng(170);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  auto phase = [&](std::uint32_t n, auto label) {
    DFA d({}, 0);
    for (std::uint32_t s = 0; s < n; ++s) d.add_state();
    for (std::uint32_t s = 0; s < n; ++s) {
      d.states[s].is_accepting = pick(6) == 0;
      for (std::uint32_t e = pick(3); e > 0 && s + 1 < n; --e) d.add_transition(s, label(), s + 1 + pick(n - s - 1));
    }
    return d;
  };
  auto links = [&](std::size_t from, std::size_t to) {
    Links out(from);
    for (auto& l : out) {
      if (to > 0 && pick(3) == 0) l = pick(static_cast<std::uint32_t>(to));
    }
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    CommitTemplateDfas t;
    t.pop = phase(1 + pick(6), [&] { return pick(4) == 0 ? kAny : Label(pick(4)); });
    t.read = phase(pick(4), [&] { return Label(pick(4)); });
    t.push = phase(pick(3), [&] { return push_label(pick(2)); });
    t.pop_to_read = links(t.pop.states.size(), t.read.states.size());
    t.pop_to_push = links(t.pop.states.size(), t.push.states.size());
    t.read_to_push = links(t.read.states.size(), t.push.states.size());
    const auto domain = TemplateDomain::compile(t);
    ASSERT_TRUE(domain.has_value()) << domain.error();
    for (int i = 0; i < 20; ++i) {
      Stack stack(pick(5));
      for (auto& v : stack) v = pick(5);
      const bool runs = !run_program(t, stack).empty();
      const ProbeOutcome probe = domain->probe_stack(stack);
      ASSERT_EQ(probe.kind == ProbeOutcome::kAdmitted, runs) << "round " << round << " " << bracketed_list(stack);
      if (!stack.empty()) {
        const TopClass top = domain->classify_top(stack.back());
        if (top == TopClass::kAdmitted) EXPECT_TRUE(runs);
        if (top == TopClass::kRejected) EXPECT_FALSE(runs);
      }
    }
  }
}

TEST(TemplateDomain, ScopedPrefixPrograms) {
  // Start: 1 -> accept-all, default -> a state that needs 2 on top.
  const CommitTemplateDfas t{template_dfa({{false, {{1, 1}, {kAny, 2}}}, {true, {}}, {false, {{2, 1}}}}),
                             DFA({}, 0), DFA({}, 0), {}, {}, {}};
  const auto domain = TemplateDomain::compile(t);
  ASSERT_TRUE(domain.has_value());
  auto classes = PopLabelClasses::create(20);
  ASSERT_TRUE(classes.has_value());
  const auto nwa = domain->scoped_prefix_program(10, 4, false, *classes);
  ASSERT_TRUE(nwa.has_value()) << nwa.error();
  const auto& start = nwa->states()[nwa->start_states().at(0)];
  EXPECT_TRUE(start.transitions.contains(11));
  ASSERT_EQ(classes->class_count(), 1u);  // the start's default: [10, 14) minus 11
  EXPECT_EQ(classes->excluded(0), (std::vector<std::uint32_t>{11}));
  EXPECT_EQ(nwa->states().size(), domain->states().size() + 1);

  EXPECT_EQ(domain->scoped_prefix_program(10, 11, false, *classes).error(),
            "admission program component range overflow");
  EXPECT_EQ(domain->scoped_prefix_program(0, 2, false, *classes).error(), "admission literal outside its component");
  // Size 0: no complement exists, so no default edge.
  const auto accept_all = TemplateDomain::compile({template_dfa({{true, {}}}), DFA({}, 0), DFA({}, 0), {}, {}, {}});
  const auto needs = accept_all->scoped_prefix_program(3, 2, true, *classes);
  ASSERT_TRUE(needs.has_value());
  EXPECT_EQ(needs->start_states(), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(needs->states()[2].transitions.size(), 1u);
  const auto empty = TemplateDomain::compile({DFA({}, 0), DFA({}, 0), DFA({}, 0), {}, {}, {}});
  EXPECT_EQ(empty->scoped_prefix_program(0, 0, false, *classes)->start_states(), (std::vector<std::uint32_t>{0}));
}

}  // namespace
}  // namespace quenlor::parser_dwa::templates
