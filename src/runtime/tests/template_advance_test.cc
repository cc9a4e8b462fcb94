// Commit templates on stack graphs: the plain walk, every prepared form, the
// flat form and the language runtime against a brute-force run of the
// template over each stack of the graph, on random acyclic templates and
// random stack graphs; then the edge cases of each form on small templates.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/commit/flat_template.h"
#include "runtime/commit/template_advance.h"
#include "runtime/commit/template_validation.h"
#include "quenlor/invariant/testing/violation_text.h"

namespace quenlor::runtime::template_advance {
namespace {

using finite_automata::DFA;
using glr::TerminalsDisallowed;
using test_support::ScopedEnv;
using Values = std::vector<std::uint32_t>;
using Stacks = std::map<Values, std::set<std::uint32_t>>;  // values -> accumulator tags

// The advances check themselves against the literal run when the process
// asks (the asserted runs of these tests set the switch).
bool literal_check() { return TemplateLiteralSwitches::once().validate; }

constexpr std::int32_t push_label(std::uint32_t symbol) { return static_cast<std::int32_t>(symbol | 0x80000000u); }

DisallowAlternatives tag_acc(std::uint32_t tag) {
  if (tag == 0) return DisallowAlternatives();
  return DisallowAlternatives(TerminalsDisallowed::from_pairs({{tag, tag}}));
}

// ---- The reference: one stack at a time, every configuration explored.

void run_reference(const CommitTemplateDfas& t, Phase phase, std::uint32_t state, const Values& stack,
                   std::set<Values>& out) {
  struct Item {
    Phase phase;
    std::uint32_t state;
    Values stack;
  };
  std::vector<Item> work{{phase, state, stack}};
  const auto link = [](const auto& links, std::uint32_t s) { return s < links.size() ? links[s] : std::nullopt; };
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    const DFA& dfa = item.phase == Phase::Pop ? t.pop : item.phase == Phase::Read ? t.read : t.push;
    if (item.state >= dfa.states.size()) continue;
    const auto& st = dfa.states[item.state];
    if (st.is_accepting) out.insert(item.stack);
    const bool has_top = !item.stack.empty();
    const std::uint32_t top = has_top ? item.stack.back() : 0;
    auto exact = has_top && top < 0x7FFFFFFEu ? st.transitions.find(static_cast<std::int32_t>(top)) : st.transitions.end();
    if (item.phase == Phase::Push) {
      for (const auto& [label, target] : st.transitions) {
        Values next = item.stack;
        next.push_back(pushed_symbol(label));
        work.push_back({Phase::Push, target, std::move(next)});
      }
    } else if (item.phase == Phase::Read) {
      if (exact != st.transitions.end()) work.push_back({Phase::Read, exact->second, item.stack});
      if (auto p = link(t.read_to_push, item.state)) work.push_back({Phase::Push, *p, item.stack});
    } else {
      if (has_top) {
        if (exact == st.transitions.end()) exact = st.transitions.find(kDefaultLabel);
        if (exact != st.transitions.end()) {
          Values next(item.stack.begin(), item.stack.end() - 1);
          work.push_back({Phase::Pop, exact->second, std::move(next)});
        }
      }
      if (auto r = link(t.pop_to_read, item.state)) work.push_back({Phase::Read, *r, item.stack});
      if (auto p = link(t.pop_to_push, item.state)) work.push_back({Phase::Push, *p, item.stack});
    }
  }
}

Stacks reference(const CommitTemplateDfas& t, Phase phase, std::uint32_t state, const Stacks& input) {
  Stacks out;
  for (const auto& [values, tags] : input) {
    std::set<Values> results;
    run_reference(t, phase, state, values, results);
    for (const Values& r : results) out[r].insert(tags.begin(), tags.end());
  }
  return out;
}

ParserGss graph_of(const Stacks& stacks) {
  std::vector<ParserGss::Stack> list;
  for (const auto& [values, tags] : stacks) {
    for (std::uint32_t tag : tags) list.emplace_back(values, tag_acc(tag));
  }
  return ParserGss::from_stacks(list);
}

// Values with their merged accumulator, for comparing graphs built apart.
std::map<Values, DisallowAlternatives> contents(const ParserGss& graph) {
  const auto stacks = graph.to_stacks(100000);
  EXPECT_TRUE(stacks.has_value());
  std::map<Values, DisallowAlternatives> out;
  for (const auto& [values, acc] : *stacks) {
    auto [it, fresh] = out.try_emplace(values, acc);
    if (!fresh) it->second = it->second.merge(acc);
  }
  return out;
}

// ---- Random acyclic templates: transitions only to higher state ids.

struct TemplateShape {
  std::uint32_t alphabet = 4;
  bool wide_push = false;  // a layered PUSH phase with many paths
};

DFA random_phase(std::mt19937& rng, std::uint32_t states, Phase phase, std::uint32_t alphabet) {
  DFA dfa({}, 0);
  for (std::uint32_t s = 0; s < states; ++s) dfa.add_state();
  for (std::uint32_t s = 0; s < states; ++s) {
    dfa.states[s].is_accepting = rng() % 3 == 0;
    if (s + 1 == states) continue;
    const std::uint32_t edges = rng() % 3;
    for (std::uint32_t e = 0; e < edges; ++e) {
      const std::uint32_t target = s + 1 + rng() % (states - s - 1);
      const std::uint32_t symbol = rng() % alphabet;
      std::int32_t label = phase == Phase::Push ? push_label(symbol) : static_cast<std::int32_t>(symbol);
      if (phase == Phase::Pop && rng() % 4 == 0) label = kDefaultLabel;
      dfa.states[s].transitions[label] = target;
    }
  }
  return dfa;
}

// Layers of 3 states, each state 3 edges (distinct symbols) into the next
// layer: 81 paths from the first layer after four layers.
DFA wide_push_phase(std::mt19937& rng, std::uint32_t layers, std::uint32_t alphabet) {
  DFA dfa({}, 0);
  const std::uint32_t states = layers * 3 + 1;
  for (std::uint32_t s = 0; s < states; ++s) dfa.add_state();
  dfa.states[states - 1].is_accepting = true;
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      const std::uint32_t s = layer * 3 + i;
      dfa.states[s].is_accepting = rng() % 4 == 0;
      for (std::uint32_t e = 0; e < 3; ++e) {
        const std::uint32_t target = layer + 1 == layers ? states - 1 : (layer + 1) * 3 + (i + e) % 3;
        dfa.states[s].transitions[push_label((e + i) % alphabet + 10 * e)] = target;
      }
    }
  }
  return dfa;
}

std::vector<std::optional<std::uint32_t>> random_links(std::mt19937& rng, std::size_t from, std::size_t to) {
  std::vector<std::optional<std::uint32_t>> links(from);
  if (to == 0) return links;
  for (auto& link : links) {
    if (rng() % 2 == 0) link = static_cast<std::uint32_t>(rng() % to);
  }
  return links;
}

CommitTemplateDfas random_template(std::mt19937& rng, const TemplateShape& shape) {
  CommitTemplateDfas t;
  t.pop = random_phase(rng, 1 + rng() % 5, Phase::Pop, shape.alphabet);
  t.read = random_phase(rng, 1 + rng() % 4, Phase::Read, shape.alphabet);
  t.push = shape.wide_push ? wide_push_phase(rng, 3 + rng() % 2, shape.alphabet)
                           : random_phase(rng, 1 + rng() % 5, Phase::Push, shape.alphabet);
  t.pop_to_read = random_links(rng, t.pop.states.size(), t.read.states.size());
  t.pop_to_push = random_links(rng, t.pop.states.size(), t.push.states.size());
  t.read_to_push = random_links(rng, t.read.states.size(), t.push.states.size());
  return t;
}

Stacks random_stacks(std::mt19937& rng, std::uint32_t alphabet, bool uniform) {
  Stacks stacks;
  const std::uint32_t count = 1 + rng() % 4;
  const std::uint32_t tag = rng() % 3;
  for (std::uint32_t i = 0; i < count; ++i) {
    Values values(rng() % 5);
    for (auto& v : values) v = rng() % (alphabet + 1);
    stacks[values].insert(uniform ? tag : rng() % 3);
  }
  return stacks;
}

// ---- Hand-made templates.

DFA phase(std::vector<std::pair<bool, std::vector<std::pair<std::int32_t, std::uint32_t>>>> states,
          std::uint32_t start = 0) {
  DFA dfa({}, start);
  for (const auto& [accepting, edges] : states) {
    const auto s = dfa.add_state();
    dfa.states[s].is_accepting = accepting;
    for (const auto& [label, target] : edges) dfa.states[s].transitions[label] = target;
  }
  return dfa;
}

// Reads the top (one of `tops`) and pushes `symbol + top`.
CommitTemplateDfas shift_template(std::vector<std::uint32_t> tops, std::uint32_t symbol) {
  CommitTemplateDfas t;
  t.pop = phase({{false, {}}});
  std::vector<std::pair<std::int32_t, std::uint32_t>> reads;
  std::vector<std::pair<bool, std::vector<std::pair<std::int32_t, std::uint32_t>>>> read_states{{false, {}}};
  std::vector<std::pair<bool, std::vector<std::pair<std::int32_t, std::uint32_t>>>> push_states;
  t.read_to_push.push_back(std::nullopt);
  for (std::uint32_t top : tops) {
    reads.emplace_back(static_cast<std::int32_t>(top), static_cast<std::uint32_t>(read_states.size()));
    read_states.push_back({false, {}});
    t.read_to_push.push_back(static_cast<std::uint32_t>(push_states.size()));
    push_states.push_back({false, {{push_label(symbol + top), static_cast<std::uint32_t>(push_states.size() + 1)}}});
    push_states.push_back({true, {}});
  }
  read_states[0].second = reads;
  t.read = phase(read_states);
  t.push = phase(push_states);
  t.pop_to_read = {0};
  t.pop_to_push = {std::nullopt};
  return t;
}

struct Scratch {
  absl::InlinedVector<FlatStack, 16> pending_stacks, complete_stacks;
  bool push_complete(FlatStack stack) {
    if (std::find(complete_stacks.begin(), complete_stacks.end(), stack) != complete_stacks.end()) return true;
    if (complete_stacks.size() == 16) return false;
    complete_stacks.push_back(std::move(stack));
    return true;
  }
};

TEST(TemplateAdvance, EveryFormMatchesTheReferenceOnRandomTemplatesAndGraphs) {
  std::mt19937 rng(73);
  std::size_t cursor_runs = 0, shifts = 0, flat_decided = 0, suffix_forms = 0, dag_forms = 0, language_checks = 0;
  for (int round = 0; round < 1500; ++round) {
    TemplateShape shape;
    shape.wide_push = round % 5 == 0;
    auto program = std::make_shared<const CommitTemplateDfas>(
        round % 7 == 3 ? shift_template({static_cast<std::uint32_t>(rng() % 5), static_cast<std::uint32_t>(5 + rng() % 3)}, rng() % 3) : random_template(rng, shape));
    const FastCommitTemplateDfas validated = FastCommitTemplateDfas::from_template(*program);
    const FastCommitTemplateDfas unvalidated = FastCommitTemplateDfas::from_preparation(*program, nullptr);
    const std::vector<std::shared_ptr<const CommitTemplateDfas>> templates{nullptr, program};
    const std::vector<std::shared_ptr<const FastCommitTemplateDfas>> fast{
        nullptr, std::make_shared<const FastCommitTemplateDfas>(FastCommitTemplateDfas::from_template(*program))};
    TemplateAdvanceRuntime runtime;
    for (int g = 0; g < 6; ++g) {
      const Stacks input = random_stacks(rng, shape.alphabet, g % 2 == 0);
      const ParserGss graph = graph_of(input);
      const auto expected = contents(graph_of(reference(*program, Phase::Pop, program->pop.start_state, input)));
      const std::string where = "round " + std::to_string(round) + " graph " + std::to_string(g);
      ASSERT_EQ(contents(advance_with_template(*program, graph, nullptr)), expected) << where;
      ASSERT_EQ(contents(advance_with_template(*program, graph, &validated)), expected) << where;
      ASSERT_EQ(contents(advance_with_template(*program, graph, &unvalidated)), expected) << where;
      const auto routed = advance_stacks_template_dfa(templates, fast, graph, 1, literal_check());
      ASSERT_TRUE(routed.has_value());
      ASSERT_EQ(contents(*routed), expected) << where;
      shifts += apply_read_shift(validated.read_shift.get(), graph).has_value();
      cursor_runs += validated.input_cursor && validated.input_cursor->apply(*program, graph).has_value();
      if (validated.phase_dag && graph.top()->is_interface()) {
        WorkItem start{Phase::Pop, program->pop.start_state, graph};
        ASSERT_EQ(contents(validated.phase_dag->apply(*program, std::span<WorkItem>(&start, 1), ParserGss())), expected)
            << where;
      }
      // The push forms from every PUSH state they cover.
      for (std::uint32_t p = 0; p < program->push.states.size(); ++p) {
        const auto from_p = contents(graph_of(reference(*program, Phase::Push, p, input)));
        if (p < validated.push_suffixes.size() && validated.push_suffixes[p]) {
          const auto pushed = validated.push_suffixes[p]->apply(graph);
          if (pushed) {
            ++suffix_forms;
            ASSERT_EQ(contents(*pushed), from_p) << where << " push state " << p;
          }
        }
        if (validated.push_dag) {
          if (const auto pushed = validated.push_dag->apply(p, graph)) {
            ++dag_forms;
            ASSERT_EQ(contents(*pushed), from_p) << where << " push state " << p;
          }
        }
      }
      // The flat form on each single stack: a decided answer is exact.
      for (const auto& [values, tags] : input) {
        Scratch scratch;
        const FlatOutcome outcome = flat_template::apply(validated, values, scratch);
        if (outcome == FlatOutcome::Unknown) continue;
        ++flat_decided;
        std::set<Values> want;
        run_reference(*program, Phase::Pop, program->pop.start_state, values, want);
        std::set<Values> got;
        for (const auto& s : scratch.complete_stacks) got.emplace(s.begin(), s.end());
        ASSERT_EQ(got, want) << where;
        ASSERT_EQ(outcome == FlatOutcome::Yes, !want.empty()) << where;
      }
      // The language runtime: equal stack sets have equal keys.
      runtime.begin_commit();
      const auto components = runtime.language_components_from_gss(graph);
      ASSERT_TRUE(components.has_value());
      for (const auto& [language, acc] : *components) {
        const auto advanced = runtime.advance_language(templates, g % 3 == 0 ? decltype(fast){} : fast, 1, language);
        if (!advanced) continue;
        Stacks of_language;
        for (const auto& [values, stack_acc] : contents(graph)) {
          if (stack_acc == acc) of_language[values].insert(0);
        }
        const ParserGss want = graph_of(reference(*program, Phase::Pop, program->pop.start_state, of_language));
        ASSERT_EQ(*advanced, runtime.interner().key(want)) << where;
        ++language_checks;
      }
    }
  }
  // The random corpus reaches every form.
  EXPECT_GT(cursor_runs, 500u);
  EXPECT_GT(shifts, 50u);
  EXPECT_GT(flat_decided, 500u);
  EXPECT_GT(suffix_forms, 50u);
  EXPECT_GT(dag_forms, 20u);
  EXPECT_GT(language_checks, 1000u);
}

TEST(TemplateAdvance, RuntimeEdgeCases) {
  const ParserGss graph = graph_of({{{1, 2}, {0}}, {{3}, {0}}});
  // A terminal beyond the list or without a template gives none.
  auto keep = std::make_shared<const CommitTemplateDfas>(CommitTemplateDfas{phase({{true, {}}}), phase({}), phase({})});
  const std::vector<std::shared_ptr<const CommitTemplateDfas>> templates{keep, nullptr};
  EXPECT_FALSE(advance_stacks_template_dfa(templates, {}, graph, 1, literal_check()).has_value());
  EXPECT_FALSE(advance_stacks_template_dfa(templates, {}, graph, 2, literal_check()).has_value());
  TemplateAdvanceRuntime runtime;
  EXPECT_FALSE(runtime.advance_language(templates, {}, 1, 1).has_value());
  EXPECT_FALSE(runtime.advance_language(templates, {}, 7, 1).has_value());
  // An accepting POP start without transitions or links keeps every stack.
  const auto kept = advance_stacks_template_dfa(templates, {}, graph, 0, literal_check());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(contents(*kept), contents(graph));
  // A transition on the top wins over the catch-all.
  CommitTemplateDfas chooser{phase({{false, {{2, 1}, {kDefaultLabel, 2}}}, {true, {}}, {false, {}}}), phase({}),
                             phase({})};
  EXPECT_EQ(contents(advance_with_template(chooser, graph, nullptr)), contents(graph_of({{{1}, {0}}})));
  // Language 0 answers 0 without counting a call.
  const auto fast_keep = FastCommitTemplateDfas::from_template(*keep);
  EXPECT_EQ(runtime.evaluate(fast_keep, 0, Phase::Pop, 0, 0), 0u);
  EXPECT_EQ(runtime.template_calls, 0u);
}

// A READ chain of `length` states on top 5: the carried language is the
// input itself, so the chain starts one evaluation per state and interns
// nothing new.
CommitTemplateDfas read_chain(std::uint32_t length) {
  CommitTemplateDfas chain{phase({{false, {}}}), DFA({}, 0), phase({})};
  chain.pop_to_read = {0};
  for (std::uint32_t s = 0; s < length; ++s) chain.read.add_state();
  for (std::uint32_t s = 0; s + 1 < length; ++s) chain.read.states[s].transitions[5] = s + 1;
  chain.read.states[length - 1].is_accepting = true;
  return chain;
}

TEST(TemplateAdvance, ProductBudgetFailsUntilTheNextCommit) {
  auto keep = std::make_shared<const CommitTemplateDfas>(CommitTemplateDfas{phase({{true, {}}}), phase({}), phase({})});
  const ParserGss graph = graph_of({{{5}, {0}}});
  // One evaluation for the first terminal, then the POP start and 1022 READ
  // states make 1024; one READ state more is the 1025th.
  for (const std::uint32_t length : {1022u, 1023u}) {
    const std::vector<std::shared_ptr<const CommitTemplateDfas>> templates{
        std::make_shared<const CommitTemplateDfas>(read_chain(length)), keep};
    TemplateAdvanceRuntime runtime;
    auto components = runtime.language_components_from_gss(graph);
    ASSERT_TRUE(components.has_value());
    const std::uint32_t language = components->front().first;
    ASSERT_TRUE(runtime.advance_language(templates, {}, 1, language).has_value());
    const auto chained = runtime.advance_language(templates, {}, 0, language);
    EXPECT_EQ(chained.has_value(), length == 1022) << length;
    EXPECT_EQ(runtime.failed(), length == 1023);
    if (chained) {
      EXPECT_EQ(*chained, language);
      continue;
    }
    EXPECT_EQ(runtime.template_products_started, 1024u);
    EXPECT_FALSE(runtime.advance_language(templates, {}, 1, language).has_value()) << "memoised, but failed";
    EXPECT_FALSE(runtime.language_components_from_gss(graph_of({{{6}, {0}}})).has_value());
    runtime.begin_commit();
    EXPECT_FALSE(runtime.failed());
    components = runtime.language_components_from_gss(graph);
    ASSERT_TRUE(components.has_value());
    EXPECT_TRUE(runtime.advance_language(templates, {}, 1, components->front().first).has_value());
  }
}

TEST(TemplateAdvance, ManyAccumulatorsGiveNoComponents) {
  Stacks stacks;
  for (std::uint32_t tag = 1; tag <= 33; ++tag) stacks[{tag}].insert(tag);
  TemplateAdvanceRuntime runtime;
  EXPECT_FALSE(runtime.language_components_from_gss(graph_of(stacks)).has_value());
  stacks.erase({33});
  const auto components = runtime.language_components_from_gss(graph_of(stacks));
  ASSERT_TRUE(components.has_value());
  EXPECT_EQ(components->size(), 32u);
}

TEST(TemplateAdvance, NonPushLabelIsABrokenInvariant) {
  CommitTemplateDfas bad{phase({{false, {}}}), phase({}), phase({{false, {{4, 1}}}, {true, {}}})};
  bad.pop_to_push = {0};
  const ParserGss graph = graph_of({{{1}, {0}}});
  try {
    advance_with_template(bad, graph, nullptr);
    FAIL() << "no stop";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(), "commit template push DFA contains non-push label 4 at state 0");
  }
  const auto fast = FastCommitTemplateDfas::from_template(bad);
  EXPECT_FALSE(fast.read_shift);
  EXPECT_FALSE(fast.push_dag);
  TemplateAdvanceRuntime runtime;
  const auto language = runtime.language_components_from_gss(graph)->front().first;
  EXPECT_THROW(runtime.evaluate(fast, 0, Phase::Pop, 0, language), InternalInvariantViolation);
}

TEST(TemplateForms, RowsAndFastAutomata) {
  struct Case {
    std::size_t explicit_entries;
    bool catch_all;
    FastTemplateTransitionRow::Form form;
  };
  for (const Case c : {Case{0, true, FastTemplateTransitionRow::Form::Empty},
                       Case{0, false, FastTemplateTransitionRow::Form::Empty},
                       Case{8, false, FastTemplateTransitionRow::Form::Inline},
                       Case{9, true, FastTemplateTransitionRow::Form::Hash}}) {
    DFA dfa = phase({{false, {}}, {true, {}}, {true, {}}});
    for (std::size_t i = 0; i < c.explicit_entries; ++i) dfa.states[0].transitions[static_cast<std::int32_t>(i)] = 1;
    if (c.catch_all) dfa.states[0].transitions[kDefaultLabel] = 2;
    const FastTemplateDfa fast = FastTemplateDfa::from_dfa(dfa);
    const FastTemplateDfaState& s = fast.states[0];
    EXPECT_EQ(s.transitions.form(), c.form) << c.explicit_entries;
    EXPECT_EQ(s.transitions.size(), c.explicit_entries);
    EXPECT_EQ(s.default_target.has_value(), c.catch_all);
    // An own entry ignores the catch-all; every other label takes it.
    if (c.explicit_entries > 0) EXPECT_EQ(s.step(0), 1u);
    EXPECT_EQ(s.step(100), c.catch_all ? std::optional<std::uint32_t>(2) : std::nullopt);
  }
}

TEST(TemplateForms, SharedPreparationsFollowTheirSource) {
  auto program = std::make_shared<const CommitTemplateDfas>(shift_template({1, 2}, 10));
  auto twin = std::make_shared<const CommitTemplateDfas>(*program);
  const auto validated = ValidatedTemplate::create(*twin);
  ASSERT_TRUE(validated.has_value());
  try {
    FastCommitTemplateDfas::from_shared_preparation(program, *validated);
    FAIL() << "no stop";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(), "prepared fast view must describe its exact immutable source");
  }
  EXPECT_EQ(FastCommitTemplateDfas::from_shared_preparation(twin, *validated).source, twin);
  // Terminals sharing one template object share one form; a rebuild with
  // unchanged templates reuses the forms.
  const std::vector<std::shared_ptr<const CommitTemplateDfas>> templates{program, nullptr, program, twin};
  const auto fast = compute_fast_template_dfas(templates, {});
  ASSERT_EQ(fast.size(), 4u);
  EXPECT_EQ(fast[0], fast[2]);
  EXPECT_EQ(fast[1], nullptr);
  EXPECT_NE(fast[0], fast[3]);
  EXPECT_EQ(fast[0]->source, program);
  EXPECT_EQ(compute_fast_template_dfas(templates, fast), fast);
}

TEST(TemplateForms, ReadShiftTable) {
  struct Case {
    const char* name;
    CommitTemplateDfas program;
    std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> lookups;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", shift_template({1, 2}, 10), {{1, 11}, {2, 12}, {3, std::nullopt}, {0x80000001u, std::nullopt}}});
  {
    CommitTemplateDfas t = shift_template({1}, 10);
    t.pop.states[0].is_accepting = true;
    cases.push_back({"accepting POP start", t, {}});
  }
  {
    CommitTemplateDfas t = shift_template({1}, 10);
    t.pop_to_push = {0};
    cases.push_back({"POP links to PUSH", t, {}});
  }
  {
    std::vector<std::uint32_t> tops(513);
    for (std::uint32_t i = 0; i < 513; ++i) tops[i] = i;
    cases.push_back({"513 tops", shift_template(tops, 1000), {}});
    tops.pop_back();
    cases.push_back({"512 tops", shift_template(tops, 1000), {{511, 1511}}});
  }
  {
    // The POP start can pop 1 into a live state: 1 stays out of the table.
    CommitTemplateDfas t = shift_template({1, 2}, 10);
    t.pop = phase({{false, {{1, 1}}}, {true, {}}});
    t.pop_to_read = {0, std::nullopt};
    t.pop_to_push = {std::nullopt, std::nullopt};
    cases.push_back({"poppable top", t, {{1, std::nullopt}, {2, 12}}});
  }
  {
    CommitTemplateDfas t = shift_template({1, 2}, 10);
    t.read.states[1].is_accepting = true;
    cases.push_back({"accepting READ target", t, {{1, std::nullopt}, {2, 12}}});
  }
  for (const Case& c : cases) {
    const auto shift = PreparedReadShift::prepare(c.program);
    EXPECT_EQ(shift != nullptr, !c.lookups.empty()) << c.name;
    if (shift == nullptr) continue;
    for (const auto& [top, symbol] : c.lookups) EXPECT_EQ(shift->symbol_for_top(top), symbol) << c.name << " " << top;
  }
  // Two different tops: no shift even when both have entries.
  const auto shift = PreparedReadShift::prepare(shift_template({1, 2}, 10));
  EXPECT_FALSE(apply_read_shift(shift.get(), graph_of({{{1}, {0}}, {{2}, {0}}})).has_value());
  EXPECT_EQ(contents(*apply_read_shift(shift.get(), graph_of({{{4, 1}, {0}}}))), contents(graph_of({{{4, 1, 11}, {0}}})));
}

// A POP start linked to PUSH state 0 of `push`.
CommitTemplateDfas push_only(DFA push) {
  CommitTemplateDfas t{phase({{false, {}}}), phase({}), std::move(push)};
  t.pop_to_push = {0};
  return t;
}

// A PUSH state 0 with `paths` accepting one-symbol continuations.
DFA fan(std::uint32_t paths, bool accepting) {
  DFA dfa = phase({{accepting, {}}, {true, {}}});
  for (std::uint32_t i = 0; i < paths; ++i) dfa.states[0].transitions[push_label(i)] = 1;
  return dfa;
}

// `length` symbols in a row to one accepting state, after a fan of 4.
DFA deep(std::uint32_t length) {
  DFA dfa = fan(4, false);
  dfa.states[1].is_accepting = false;
  std::uint32_t last = 1;
  for (std::uint32_t i = 1; i < length; ++i) {
    const auto s = dfa.add_state();
    dfa.states[last].transitions[push_label(100 + i)] = s;
    last = s;
  }
  dfa.states[last].is_accepting = true;
  return dfa;
}

TEST(TemplateForms, PushSuffixAndDagCoverage) {
  struct Case {
    const char* name;
    DFA push;
    bool suffixes;
    bool dag;
  };
  const Case cases[] = {
      {"3 paths", fan(3, false), false, false},       {"4 paths", fan(4, false), true, false},
      {"64 paths", fan(64, false), true, false},      {"65 paths", fan(65, false), false, true},
      {"8 deep", deep(8), true, false},               {"9 deep", deep(9), false, false},
  };
  for (const Case& c : cases) {
    const auto fast = FastCommitTemplateDfas::from_template(push_only(c.push));
    EXPECT_EQ(fast.push_suffixes.at(0).has_value(), c.suffixes) << c.name;
    EXPECT_EQ(fast.push_dag.has_value(), c.dag) << c.name;
  }
  // Accepting with four one-symbol continuations: the input and four pushes.
  const auto four = prepare_push_suffixes(push_only(fan(4, true)));
  ASSERT_TRUE(four.at(0).has_value());
  EXPECT_TRUE(four[0]->accepts_empty);
  EXPECT_TRUE(four[0]->single_symbols);
  const ParserGss graph = graph_of({{{7}, {1}}});
  EXPECT_EQ(contents(*four[0]->apply(graph)),
            contents(graph_of({{{7}, {1}}, {{7, 0}, {1}}, {{7, 1}, {1}}, {{7, 2}, {1}}, {{7, 3}, {1}}})));
  // Several accumulators at the top: neither push form applies; no stacks:
  // the empty graph.
  const ParserGss mixed = graph_of({{{7}, {1}}, {{8}, {2}}});
  EXPECT_FALSE(four[0]->apply(mixed).has_value());
  const auto dag = PreparedPushDag::prepare(push_only(fan(65, false)));
  ASSERT_TRUE(dag.has_value());
  EXPECT_FALSE(dag->apply(0, mixed).has_value());
  EXPECT_FALSE(dag->apply(1, graph).has_value()) << "no entry";
  EXPECT_TRUE(dag->apply(0, ParserGss())->is_empty());
  // A link beyond the PUSH automaton leaves every entry empty.
  CommitTemplateDfas broken = push_only(fan(4, true));
  broken.read = phase({{false, {}}});
  broken.read_to_push = {5};
  for (const auto& entry : prepare_push_suffixes(broken)) EXPECT_FALSE(entry.has_value());
  // One budget of 4096 symbols over the entry states in id order: 127
  // lists of 4 x 8 symbols leave 32, too few for 40 x 1 but enough for 4 x 1.
  CommitTemplateDfas many{phase({}), phase({}), DFA({}, 0)};
  std::vector<std::uint32_t> entries;
  for (int e = 0; e < 129; ++e) {
    const std::uint32_t base = static_cast<std::uint32_t>(many.push.states.size());
    const DFA piece = e < 127 ? deep(8) : fan(e == 127 ? 40 : 4, false);
    for (const auto& st : piece.states) {
      auto s = many.push.add_state();
      many.push.states[s].is_accepting = st.is_accepting;
      for (const auto& [label, target] : st.transitions) many.push.states[s].transitions[label] = target + base;
    }
    entries.push_back(base);
  }
  many.pop = DFA({}, 0);
  for (std::uint32_t e : entries) {
    many.pop.add_state();
    many.pop_to_push.push_back(e);
  }
  const auto table = prepare_push_suffixes(many);
  for (int e = 0; e < 127; ++e) EXPECT_TRUE(table[entries[e]].has_value()) << e;
  EXPECT_FALSE(table[entries[127]].has_value());
  EXPECT_TRUE(table[entries[128]].has_value());
}

TEST(TemplateForms, PreparationsRefuseMalformedTemplates) {
  struct Case {
    const char* name;
    CommitTemplateDfas program;
  };
  std::vector<Case> cases;
  CommitTemplateDfas base{phase({{false, {{1, 1}}}, {true, {}}}), phase({{true, {}}}), phase({{true, {}}})};
  base.pop_to_read = {0, std::nullopt};
  base.pop_to_push = {std::nullopt, std::nullopt};
  base.read_to_push = {0};
  {
    CommitTemplateDfas t = base;
    t.read.states[0].transitions[kDefaultLabel] = 0;
    cases.push_back({"READ catch-all", t});
  }
  {
    CommitTemplateDfas t = base;
    t.pop.states[0].transitions[push_label(1)] = 1;
    cases.push_back({"negative POP label", t});
  }
  {
    CommitTemplateDfas t = base;
    t.push = phase({{false, {{3, 1}}}, {true, {}}});
    cases.push_back({"non-negative PUSH label", t});
  }
  {
    CommitTemplateDfas t = base;
    t.pop.states[1].transitions[2] = 0;
    cases.push_back({"cyclic POP", t});
  }
  {
    CommitTemplateDfas t = base;
    t.pop_to_read.push_back(std::nullopt);
    cases.push_back({"long link vector", t});
  }
  EXPECT_TRUE(PreparedInputCursor::prepare(base).has_value());
  EXPECT_TRUE(PreparedPhaseDag::prepare(base).has_value());
  for (const Case& c : cases) {
    EXPECT_FALSE(PreparedInputCursor::prepare(c.program).has_value()) << c.name;
    if (std::string(c.name) != "long link vector") EXPECT_FALSE(PreparedPhaseDag::prepare(c.program).has_value()) << c.name;
  }
  // An empty READ automaton: no phase DAG from either road.
  CommitTemplateDfas no_read{phase({{true, {}}}), DFA({}, 0), phase({{true, {}}})};
  EXPECT_FALSE(PreparedPhaseDag::prepare(no_read).has_value());
  EXPECT_FALSE(FastCommitTemplateDfas::from_template(no_read).phase_dag.has_value());
}

TEST(TemplateAdvance, CursorHandsLongDescentsToTheWalk) {
  // 100 POP states joined by catch-alls, accepting at the end, on a stack of
  // 100 values: the cursor stops after 64 visits and the walk finishes.
  CommitTemplateDfas chain{DFA({}, 0), phase({}), phase({})};
  for (std::uint32_t s = 0; s <= 100; ++s) chain.pop.add_state();
  for (std::uint32_t s = 0; s < 100; ++s) chain.pop.states[s].transitions[kDefaultLabel] = s + 1;
  chain.pop.states[100].is_accepting = true;
  chain.pop.states[30].is_accepting = true;
  const auto fast = FastCommitTemplateDfas::from_template(chain);
  ASSERT_TRUE(fast.input_cursor.has_value());
  Values values(100);
  for (std::uint32_t i = 0; i < 100; ++i) values[i] = i % 7;
  const ParserGss graph = ParserGss::from_single_stack(values, DisallowAlternatives());
  const auto started = fast.input_cursor->apply(chain, graph);
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->first.size(), 1u);
  EXPECT_EQ(started->first[0].phase, Phase::Pop);
  EXPECT_EQ(started->first[0].state, 64u);
  EXPECT_EQ(contents(advance_with_template(chain, graph, &fast)),
            contents(graph_of({{Values(values.begin(), values.begin() + 70), {0}}, {{}, {0}}})));
  // An unproductive start: nothing, without touching the graph.
  chain.pop.states[100].is_accepting = chain.pop.states[30].is_accepting = false;
  const auto dead = FastCommitTemplateDfas::from_template(chain);
  const auto none = dead.input_cursor->apply(chain, graph);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->first.empty());
  EXPECT_TRUE(none->second.is_empty());
}

TEST(FlatTemplate, EdgeCases) {
  // Pops everything and accepts on the empty stack; pushes 5 symbols.
  CommitTemplateDfas pop_all{phase({{false, {{kDefaultLabel, 1}}}, {true, {{kDefaultLabel, 1}}}}), phase({}),
                             phase({})};
  CommitTemplateDfas five = push_only(deep(5));
  CommitTemplateDfas dead{phase({{false, {{9, 1}}}, {true, {}}}), phase({}), phase({})};
  CommitTemplateDfas wide = push_only(fan(65, false));
  // Too few paths for a prepared list: the automaton itself is walked.
  CommitTemplateDfas narrow = push_only(fan(2, true));
  CommitTemplateDfas endless = push_only(phase({{true, {{push_label(7), 0}}}}));
  // A label that pushes nothing: left to the general road, which refuses it.
  CommitTemplateDfas unpushed = push_only(phase({{false, {{5, 1}}}, {true, {}}}));
  // Two routes to the same stack: POP accepts, READ accepts again.
  CommitTemplateDfas twice{phase({{true, {}}}), phase({{true, {}}}), phase({})};
  twice.pop_to_read = {0};
  struct Case {
    const char* name;
    const CommitTemplateDfas* program;
    std::size_t depth;
    FlatOutcome outcome;
    std::size_t stacks;
  };
  const Case cases[] = {
      {"65 states", &pop_all, 65, FlatOutcome::Unknown, 0}, {"pop all", &pop_all, 3, FlatOutcome::Yes, 3},
      {"60 + 5", &five, 60, FlatOutcome::Unknown, 0},       {"55 + 5", &five, 55, FlatOutcome::Yes, 4},
      {"no way", &dead, 3, FlatOutcome::No, 0},             {"no suffix list", &wide, 2, FlatOutcome::Unknown, 0},
      {"same stack twice", &twice, 2, FlatOutcome::Yes, 1}, {"two paths, no list", &narrow, 2, FlatOutcome::Yes, 3},
      {"push cycle", &endless, 2, FlatOutcome::Unknown, 0},
      {"non-push label", &unpushed, 2, FlatOutcome::Unknown, 0},
  };
  for (const Case& c : cases) {
    const auto fast = FastCommitTemplateDfas::from_template(*c.program);
    Values values(c.depth, 4);
    Scratch scratch;
    EXPECT_EQ(flat_template::apply(fast, values, scratch), c.outcome) << c.name;
    EXPECT_EQ(scratch.complete_stacks.size(), c.stacks) << c.name;
  }
}

// The memo's answers are the walk's, stack for stack and in order, on
// stacks that share their top values over other bottoms (the memo's hits),
// with lengths up to the flat bound and past it (where the budget and the
// bound decide).
TEST(FlatTemplate, MemoAnswersAsTheWalk) {
  std::mt19937 rng(29);
  std::size_t hits = 0;
  for (int round = 0; round < 400; ++round) {
    TemplateShape shape;
    shape.wide_push = round % 5 == 0;
    const CommitTemplateDfas program = random_template(rng, shape);
    const FastCommitTemplateDfas fast = FastCommitTemplateDfas::from_template(program);
    const FastCommitTemplateDfas other = FastCommitTemplateDfas::from_template(random_template(rng, shape));
    flat_template::ApplyMemo memo;
    for (int s = 0; s < 40; ++s) {
      const std::size_t length = s % 8 == 7 ? 58 + rng() % 8 : rng() % 6;
      Values values(length);
      for (std::size_t i = 0; i < length; ++i) {
        // Small values near the top, so that tops repeat over other bottoms.
        values[i] = length - i <= 3 ? rng() % 3 : rng() % (shape.alphabet + 1);
      }
      const FastCommitTemplateDfas& applied = s % 4 == 3 ? other : fast;
      Scratch walked;
      const FlatOutcome want = flat_template::apply(applied, values, walked);
      for (int again = 0; again < 2; ++again) {
        Scratch scratch;
        const std::size_t made_before = memo.size();
        ASSERT_EQ(memo.apply(applied, values, scratch), want) << "round " << round << " stack " << s;
        hits += again == 0 && memo.size() == made_before;
        ASSERT_EQ(scratch.complete_stacks.size(), walked.complete_stacks.size()) << "round " << round;
        for (std::size_t i = 0; i < walked.complete_stacks.size(); ++i) {
          ASSERT_EQ(Values(scratch.complete_stacks[i].begin(), scratch.complete_stacks[i].end()),
                    Values(walked.complete_stacks[i].begin(), walked.complete_stacks[i].end()))
              << "round " << round << " stack " << s;
        }
      }
    }
  }
  EXPECT_GT(hits, 2000u);
  // Past its bound the memo keeps what it has and walks the rest.
  CommitTemplateDfas pop_two{phase({{false, {{kDefaultLabel, 1}}}, {false, {{kDefaultLabel, 2}}}, {true, {}}}),
                             phase({}), phase({})};
  const auto fast = FastCommitTemplateDfas::from_template(pop_two);
  flat_template::ApplyMemo memo;
  for (std::uint32_t top = 0; top < flat_template::ApplyMemo::kEntries + 100; ++top) {
    Scratch scratch;
    ASSERT_EQ(memo.apply(fast, Values{7, top, top}, scratch), FlatOutcome::Yes);
    ASSERT_EQ(scratch.complete_stacks.size(), 1u);
    ASSERT_EQ(Values(scratch.complete_stacks[0].begin(), scratch.complete_stacks[0].end()), Values{7});
  }
  EXPECT_EQ(memo.size(), flat_template::ApplyMemo::kEntries);
}

// ---- Literal validation of template advances.

std::string literal_read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string literal_scratch_path(const char* name) {
  return ::testing::TempDir() + "quenlor-template-literal-" + std::to_string(::getpid()) + "-" + name;
}

std::string literal_validation_error(const CommitTemplateDfas& t, const ParserGss& input, const ParserGss& result,
                             std::uint32_t terminal) {
  return test_support::violation_text([&] { validate_template_output(t, input, result, terminal); });
}

// The literal run agrees with every road of the advance on random templates
// and graphs, and tells a result that lost, gained or changed a stack.
TEST(TemplateValidation, LiteralRunAgreesAndCatchesWrongResults) {
  const std::string report = literal_scratch_path("random.json");
  const ScopedEnv path("QUENLOR_DIAG_TEMPLATE_LITERAL_PATH", report.c_str());
  std::remove(report.c_str());
  std::mt19937 rng(28133);
  std::size_t caught = 0;
  for (int round = 0; round < 600; ++round) {
    TemplateShape shape;
    shape.wide_push = round % 5 == 0;
    auto program = std::make_shared<const CommitTemplateDfas>(random_template(rng, shape));
    const std::vector<std::shared_ptr<const CommitTemplateDfas>> templates{nullptr, program};
    const std::vector<std::shared_ptr<const FastCommitTemplateDfas>> fast{
        nullptr, std::make_shared<const FastCommitTemplateDfas>(FastCommitTemplateDfas::from_template(*program))};
    const Stacks input = random_stacks(rng, shape.alphabet, round % 2 == 0);
    const ParserGss graph = graph_of(input);
    const ParserGss right = *advance_stacks_template_dfa(templates, fast, graph, 1, literal_check());
    ASSERT_EQ(literal_validation_error(*program, graph, right, 2), "") << round;
    Stacks want = reference(*program, Phase::Pop, program->pop.start_state, input);
    // Wrong on purpose: one stack more, one stack fewer, one accumulator
    // changed.
    std::vector<Stacks> wrong;
    Stacks more = want;
    more[{77, 78}].insert(0);
    wrong.push_back(more);
    if (!want.empty()) {
      Stacks fewer = want;
      fewer.erase(fewer.begin());
      wrong.push_back(fewer);
      Stacks retagged = want;
      retagged.begin()->second = {*retagged.begin()->second.begin() == 2 ? 1u : 2u};
      wrong.push_back(retagged);
    }
    for (const Stacks& w : wrong) {
      ASSERT_EQ(literal_validation_error(*program, graph, graph_of(w), 2),
                "template GSS output differs from independent literal interpretation for terminal 2")
          << round;
      ++caught;
    }
  }
  EXPECT_GT(caught, 1000u);
  std::remove(report.c_str());
}

TEST(TemplateValidation, ReportKeysInOrderAndCompact) {
  const std::string report = literal_scratch_path("report.json");
  const ScopedEnv path("QUENLOR_DIAG_TEMPLATE_LITERAL_PATH", report.c_str());
  {
    std::ofstream old(report);
    old << "an older report, replaced";
  }
  const CommitTemplateDfas shift = shift_template({1}, 3);
  const ParserGss input = graph_of({{{0, 1}, {0}}});
  ASSERT_EQ(literal_validation_error(shift, input, graph_of({{{0, 1, 9}, {0}}}), 5),
            "template GSS output differs from independent literal interpretation for terminal 5");
  const std::string text = literal_read_text(report);
  const std::string head = "{\"terminal\":5,\"template\":{\"pop\":";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  std::size_t at = 0;
  for (const char* key : {"\"template\":", "\"input_stacks\":[[0,1]]", "\"literal_stacks\":[[0,1,4]]",
                          "\"actual_stacks\":[[0,1,9]]", "\"input_debug\":\""}) {
    const std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  EXPECT_EQ(text.back(), '}');
  // Compact: no white space outside the debug text.
  EXPECT_EQ(text.substr(0, text.find("\"input_debug\"")).find_first_of(" \n\t"), std::string::npos) << text;
  std::remove(report.c_str());
}

TEST(TemplateValidation, BoundsAndTrace) {
  const std::string report = literal_scratch_path("bounds.json"), trace = literal_scratch_path("trace.jsonl");
  const ScopedEnv path("QUENLOR_DIAG_TEMPLATE_LITERAL_PATH", report.c_str());
  const ScopedEnv tracing("QUENLOR_DIAG_TEMPLATE_TRACE", trace.c_str());
  std::remove(report.c_str());
  std::remove(trace.c_str());
  const CommitTemplateDfas shift = shift_template({1}, 3);
  // More than 4096 input stacks: not checked, even against a wrong result.
  Stacks many;
  for (std::uint32_t i = 0; i <= kLiteralMaxInputStacks; ++i) many[{i, 1}].insert(0);
  EXPECT_EQ(literal_validation_error(shift, graph_of(many), ParserGss(), 1), "");
  EXPECT_FALSE(std::ifstream(report).good());
  // Stacks holding more values in all than the value bound: not checked
  // either; a little fewer (the advance adds one value to each of the 32
  // stacks) is checked. Stacks of up to 2,048 values, the bottom one telling
  // them apart.
  const std::uint64_t bound = TemplateLiteralSwitches::once().max_stack_values;
  ASSERT_EQ(bound, kLiteralDefaultMaxStackValues);
  const auto deep = [](std::uint64_t values) {
    Stacks stacks;
    for (std::uint32_t i = 0; values > 0; ++i) {
      const std::uint64_t depth = std::min<std::uint64_t>(values, 2048);
      Values v(depth, 1);
      v[0] = 100 + i;
      stacks[v].insert(0);
      values -= depth;
    }
    return graph_of(stacks);
  };
  EXPECT_EQ(literal_validation_error(shift, deep(bound + 1), ParserGss(), 2), "");
  EXPECT_FALSE(std::ifstream(report).good());
  EXPECT_EQ(literal_validation_error(shift, deep(bound - 32), ParserGss(), 2),
            "template GSS output differs from independent literal interpretation for terminal 2");
  std::remove(report.c_str());
  // Checked advances of terminal 1 append one line each; others none.
  const ParserGss input = graph_of({{{0, 1}, {2}}});
  const ParserGss right = advance_with_template(shift, input, nullptr);
  for (std::uint32_t terminal : {1u, 2u, 1u}) ASSERT_EQ(literal_validation_error(shift, input, right, terminal), "");
  const std::string lines = literal_read_text(trace);
  const std::string line = "{\"terminal\":1,\"input\":[[0,1]],\"output\":[[0,1,4]],\"accumulators\":\"";
  ASSERT_EQ(lines.rfind(line, 0), 0u) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_NE(lines.find("\"}\n" + line), std::string::npos) << lines;
  std::remove(trace.c_str());
}
}  // namespace
}  // namespace quenlor::runtime::template_advance
