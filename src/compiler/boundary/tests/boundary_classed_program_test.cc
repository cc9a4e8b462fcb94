// The classed compile of a lexical query with stack programs, against an
// explicit-stack run of the same programs.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "compiler/boundary/candidates/template_program.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_equivalence.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler::boundary_transfer::template_program::classed {
namespace {

using parser_dwa::PopLabelClasses;
using testing::ScopedEnv;
using weight::TokenSet;
using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::NWA;
using Stack = std::vector<std::uint32_t>;  // top first

constexpr std::uint32_t kAlphabet = 3;
constexpr std::int32_t kClass0 = PopLabelClasses::kFirstClassLabel;  // {1, 2}
constexpr std::int32_t kPush = static_cast<std::int32_t>(0x80000000u);

PopLabelClasses classes() {
  PopLabelClasses out = *PopLabelClasses::create(kAlphabet);
  EXPECT_EQ(**out.intern_scoped_complement(0, kAlphabet, {0}), kClass0);
  return out;
}

Weight token(std::uint32_t tsid, std::uint32_t t) { return Weight::from_token_set_for_tsid(tsid, TokenSet::from_values({t})); }

// The stacks a program leaves on `stack`, reading pushed symbols first.
std::set<Stack> run_program(const NWA& nwa, const Stack& stack, const PopLabelClasses& table) {
  using Config = std::tuple<std::uint32_t, std::size_t, Stack>;  // state, consumed, pushed (top last)
  std::set<Config> seen;
  std::vector<Config> work;
  std::set<Stack> out;
  auto visit = [&](Config c) {
    if (seen.insert(c).second) work.push_back(std::move(c));
  };
  auto reads = [&](std::int32_t label, std::uint32_t symbol) {
    if (static_cast<std::uint32_t>(label) == symbol) return true;
    const std::optional<std::size_t> k = table.class_of_label(label);
    return k && table.contains(*k, symbol);
  };
  for (std::uint32_t s : nwa.start_states()) visit({s, 0, {}});
  while (!work.empty()) {
    const auto [q, consumed, pushed] = work.back();
    work.pop_back();
    const auto& state = nwa.states()[q];
    if (state.final_weight && !state.final_weight->is_empty()) {
      Stack result(pushed.rbegin(), pushed.rend());
      result.insert(result.end(), stack.begin() + static_cast<std::ptrdiff_t>(consumed), stack.end());
      out.insert(result);
    }
    for (const auto& e : state.epsilons) visit({e.target, consumed, pushed});
    for (const auto& [label, edges] : state.transitions) {
      for (const auto& e : edges) {
        if (label < 0) {
          Stack more = pushed;
          more.push_back(static_cast<std::uint32_t>(label) & 0x7FFFFFFFu);
          visit({e.target, consumed, more});
        } else if (!pushed.empty()) {
          if (reads(label, pushed.back())) visit({e.target, consumed, Stack(pushed.begin(), pushed.end() - 1)});
        } else if (consumed < stack.size() && reads(label, stack[consumed])) {
          visit({e.target, consumed + 1, {}});
        }
      }
    }
  }
  return out;
}

struct Case {
  ProgramMap templates;
  ProgramMap admissions;
  bool with_admissions = false;
  std::vector<std::int32_t> controls;
  DWA lexical;
};

// The weight the compiled automaton must give `stack`: every lexical path
// whose terminals the programs take in turn, with at most `depth` control
// steps (any number without a bound) before each terminal; finals count
// only right after a terminal. With admissions, an edge inside its target's
// final weight runs only the admission program and accepts.
Weight brute_force(const Case& c, const Stack& stack, std::optional<std::uint32_t> depth, const PopLabelClasses& t) {
  using Config = std::tuple<std::uint32_t, std::uint32_t, Stack>;  // lexical state, slot, stack
  std::map<Config, Weight> best;
  std::vector<Config> work;
  Weight answer = Weight::empty();
  auto relax = [&](Config key, const Weight& w) {
    if (w.is_empty()) return;
    auto [it, fresh] = best.try_emplace(key, w);
    if (!fresh) {
      const Weight u = it->second.union_with(w);
      if (u == it->second) return;
      it->second = u;
    }
    work.push_back(std::move(key));
  };
  relax({c.lexical.start_state, 0, stack}, Weight::all());
  while (!work.empty()) {
    const Config key = work.back();
    work.pop_back();
    const auto& [q, slot, st] = key;
    const Weight w = best.at(key);
    const auto& state = c.lexical.states[q];
    if (slot == 0 && state.final_weight) answer = answer.union_with(w.intersection(*state.final_weight));
    for (const auto& [label, arc] : state.transitions.view()) {
      const Weight next = w.intersection(arc.weight);
      if (next.is_empty()) continue;
      const auto& target_final = c.lexical.states[arc.target].final_weight;
      if (c.with_admissions && target_final && arc.weight.is_subset(*target_final)) {
        if (!run_program(c.admissions.at(static_cast<std::uint32_t>(label)), st, t).empty()) {
          answer = answer.union_with(next);  // inside the accepted support
        }
        continue;
      }
      for (const Stack& after : run_program(c.templates.at(static_cast<std::uint32_t>(label)), st, t)) {
        relax({arc.target, 0, after}, next);
      }
    }
    const bool more = depth ? slot < *depth : true;
    if (!more) continue;
    for (std::int32_t id : c.controls) {
      for (const Stack& after : run_program(c.templates.at(static_cast<std::uint32_t>(id)), st, t)) {
        relax({q, depth ? slot + 1 : 1, after}, w);
      }
    }
  }
  return answer;
}

// A random acyclic stack program: pops of symbols or of class 0, pushes,
// epsilons; `pushes` false keeps it from growing the stack.
NWA random_program(std::mt19937& rng, bool pushes) {
  const std::uint32_t n = 2 + rng() % 3;
  NWA nwa(std::vector<weighted_automata::NWAState>(n), {0});
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    const std::uint32_t edges = 1 + rng() % 2;
    for (std::uint32_t e = 0; e < edges; ++e) {
      const std::uint32_t to = s + 1 + rng() % (n - s - 1);
      switch (rng() % (pushes ? 6 : 4)) {
        case 0: nwa.add_epsilon(s, to, Weight::all()); break;
        case 1: nwa.add_transition(s, kClass0, to, Weight::all()); break;
        case 2:
        case 3: nwa.add_transition(s, static_cast<std::int32_t>(rng() % kAlphabet), to, Weight::all()); break;
        default: nwa.add_transition(s, kPush | static_cast<std::int32_t>(rng() % kAlphabet), to, Weight::all());
      }
    }
  }
  nwa.set_final_weight(n - 1, Weight::all());
  if (rng() % 3 == 0) nwa.set_final_weight(rng() % n, Weight::all());
  return nwa;
}

// A random acyclic lexical query over terminals 0..3 with small weights
// over two tokenizer states and four tokens.
DWA random_lexical(std::mt19937& rng) {
  auto small = [&] {
    Weight w = Weight::empty();
    for (std::uint32_t tsid = 0; tsid < 2; ++tsid) {
      for (std::uint32_t t = 0; t < 4; ++t) {
        if (rng() % 3 != 0) w = w.union_with(token(tsid, t));
      }
    }
    return w;
  };
  DWA dwa;
  const std::uint32_t n = 2 + rng() % 4;
  while (dwa.states.size() < n) dwa.add_state();
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    for (std::int32_t label = 0; label < 4; ++label) {
      if (rng() % 2 == 0) dwa.add_transition(s, label, s + 1 + rng() % (n - s - 1), small());
    }
    if (rng() % 3 == 0) dwa.set_final_weight(s, small());
  }
  dwa.set_final_weight(n - 1, small());
  return dwa;
}

// The case in words, for a failure message.
std::string describe(const Case& c) {
  std::ostringstream out;
  auto programs = [&](const char* kind, const ProgramMap& map) {
    for (const auto& [a, nwa] : map) {
      out << kind << " " << a << ":";
      for (std::size_t q = 0; q < nwa.states().size(); ++q) {
        const auto& state = nwa.states()[q];
        out << " | " << q << (state.final_weight ? "F" : "");
        for (const auto& e : state.epsilons) out << " e>" << e.target;
        for (const auto& [label, edges] : state.transitions) {
          for (const auto& e : edges) out << " " << label << ">" << e.target;
        }
      }
      out << "\n";
    }
  };
  programs("template", c.templates);
  if (c.with_admissions) programs("admission", c.admissions);
  for (std::size_t q = 0; q < c.lexical.states.size(); ++q) {
    const auto& state = c.lexical.states[q];
    out << "lexical " << q << " final " << ::testing::PrintToString(state.final_weight);
    for (const auto& [label, arc] : state.transitions.view()) {
      out << " [" << label << ">" << arc.target << " " << arc.weight << "]";
    }
    out << "\n";
  }
  return out.str();
}

std::vector<Stack> all_stacks(std::size_t max_len) {
  std::vector<Stack> out = {{}};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() == max_len) continue;
    for (std::uint32_t x = 0; x < kAlphabet; ++x) {
      Stack s = out[i];
      s.push_back(x);
      out.push_back(std::move(s));
    }
  }
  return out;
}

// The finite road's default folding (a state whose arcs all go to one target
// gets a default arc there) speaks for labels no program reads, so over
// arbitrary stacks it may accept more; with the folding off both roads give
// the explicit-stack answer exactly, and with it on they never give less.
TEST(ClassedPrograms, MasksEqualAnExplicitStackRun) {
  for (const bool fold : {false, true}) {
  SCOPED_TRACE(fold ? "default folding" : "no default folding");
  ScopedEnv folding("QUENLOR_EXPERIMENT_LAZY_DIRECT_DISABLE_DEFAULT_OPT", fold ? nullptr : "");
  std::mt19937 rng(120);
  const std::vector<Stack> stacks = all_stacks(4);
  const struct {
    const char* name;
    bool admissions;
    bool controls;
    std::optional<std::uint32_t> depth;
  } modes[] = {
      {"depth 0", false, false, 0},
      {"depth 0 with admissions", true, false, 0},
      {"depth 2 with a control program", false, true, 2},
      {"control star", false, true, std::nullopt},
  };
  for (const auto& mode : modes) {
    int compiled = 0, accepting = 0;
    for (int round = 0; round < 60; ++round) {
      const PopLabelClasses table = classes();
      Case c;
      for (std::uint32_t a = 0; a < 4; ++a) {
        c.templates.emplace(a, random_program(rng, true));
        if (mode.admissions) c.admissions.emplace(a, random_program(rng, false));
      }
      if (mode.controls) {
        c.templates.emplace(7, random_program(rng, false));
        c.controls = {7};
      }
      c.with_admissions = mode.admissions;
      c.lexical = random_lexical(rng);
      const ClassedCompileInput input{c.templates, mode.admissions ? &c.admissions : nullptr, c.controls, c.lexical,
                                      table};
      const std::optional<CompiledClassedProgram> out = compile_shared_classed_prepared(input, mode.depth);
      if (!out) continue;  // declines happen (an empty support); they are the caller's to handle
      ++compiled;
      for (const Stack& stack : stacks) {
        const Weight expected = brute_force(c, stack, mode.depth, table);
        const Weight got = parser_dwa::evaluate_prefix_mask(out->dwa, stack);
        accepting += !expected.is_empty();
        if (fold) {
          ASSERT_TRUE(expected.is_empty() || expected.is_subset(got))
              << mode.name << " round " << round << " stack size " << stack.size() << "\n" << describe(c);
        } else {
          ASSERT_EQ(got, expected) << mode.name << " round " << round << " stack size " << stack.size() << "\n"
                                   << describe(c);
        }
      }
    }
    EXPECT_GT(compiled, 40) << mode.name;
    EXPECT_GT(accepting, 200) << mode.name;
  }
  }
}

NWA accept_program(std::uint32_t states) {
  NWA nwa(std::vector<weighted_automata::NWAState>(states), {0});
  for (std::uint32_t s = 0; s + 1 < states; ++s) nwa.add_epsilon(s, s + 1, Weight::all());
  nwa.set_final_weight(states - 1, Weight::all());
  return nwa;
}

// A chain of `n` lexical states; edge i has label labels(i) and weight
// weights(i); no finals unless given.
template <typename Labels, typename Weights>
DWA chain(std::uint32_t n, Labels labels, Weights weights) {
  DWA dwa;
  while (dwa.states.size() < n) dwa.add_state();
  for (std::uint32_t s = 0; s + 1 < n; ++s) dwa.add_transition(s, labels(s), s + 1, weights(s));
  return dwa;
}

struct Outcome {
  bool compiled;
  std::string err;
};

Outcome compile_profiled(const ClassedCompileInput& input, std::optional<std::uint32_t> depth) {
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "");
  const ClassedSwitches switches = ClassedSwitches::read();
  ClassedCompileInput profiled = input;
  profiled.switches = &switches;
  ::testing::internal::CaptureStderr();
  const bool compiled = compile_shared_classed_prepared(profiled, depth).has_value();
  return {compiled, ::testing::internal::GetCapturedStderr()};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ClassedPrograms, Budgets) {
  const PopLabelClasses table = classes();
  const std::vector<std::int32_t> none;
  const Weight w = token(0, 1);
  ProgramMap templates;
  templates.emplace(0, accept_program(1));
  templates.emplace(1, accept_program(2));
  // Without finals the support is empty and the quotient refuses right
  // after the budget, which shows which side of it a compile fell.
  const char* kBudget = "selected=false stage=instance_budget";
  const char* kCodec = "selected=false stage=faithful_weight_codec";
  for (const auto& [label_one_edges, line] : {std::pair{1u, kCodec}, std::pair{2u, kBudget}}) {
    // 100,000 lexical states, 99,999 one-state instances but for the
    // two-state ones: 200,000 logical states with one of those, then one more.
    const DWA lexical =
        chain(100'000, [&](std::uint32_t s) { return s < label_one_edges ? 1 : 0; }, [&](std::uint32_t) { return w; });
    const Outcome out = compile_profiled({templates, nullptr, none, lexical, table}, 0);
    EXPECT_FALSE(out.compiled);
    EXPECT_TRUE(has(out.err, line)) << out.err.substr(0, 400);
  }
  std::vector<Weight> distinct;
  for (std::uint32_t i = 0; i < 2047; ++i) distinct.push_back(token(0, i));
  for (const auto& [with_final, line] : {std::pair{false, kCodec}, std::pair{true, kBudget}}) {
    // The full weight and 2,047 edge weights, then a final weight more.
    DWA lexical = chain(2048, [](std::uint32_t) { return 0; }, [&](std::uint32_t s) { return distinct[s]; });
    if (with_final) lexical.set_final_weight(2047, token(1, 0));
    const Outcome out = compile_profiled({templates, nullptr, none, lexical, table}, 0);
    EXPECT_TRUE(has(out.err, "coefficients=" + std::to_string(with_final ? 2049 : 2048) + " ")) << out.err;
    EXPECT_TRUE(has(out.err, line)) << out.err;
  }
}

TEST(ClassedPrograms, ShapesAndRefusals) {
  const PopLabelClasses table = classes();
  const std::vector<std::int32_t> none;
  const std::vector<std::int32_t> missing_control = {5};
  ProgramMap templates;
  templates.emplace(0, accept_program(1));
  DWA one_edge = chain(2, [](std::uint32_t) { return 0; }, [](std::uint32_t) { return token(0, 1); });
  one_edge.set_final_weight(1, token(0, 1));

  // Depth 15 gives 16 slots (2 x 16 logical states and one program state);
  // depth 16 refuses before anything is printed.
  Outcome out = compile_profiled({templates, nullptr, none, one_edge, table}, 15);
  EXPECT_TRUE(out.compiled);
  EXPECT_TRUE(has(out.err, "logical_states=33 ") && has(out.err, "depth=Some(15) ")) << out.err;
  out = compile_profiled({templates, nullptr, none, one_edge, table}, 16);
  EXPECT_FALSE(out.compiled);
  EXPECT_EQ(out.err, "");

  // Depth 0 adds no control instance, even for a control id without a
  // program; with a bound the id is looked up and refuses.
  out = compile_profiled({templates, nullptr, missing_control, one_edge, table}, 0);
  EXPECT_TRUE(out.compiled);
  EXPECT_TRUE(has(out.err, "instances=1 ") && has(out.err, "depth=Some(0) ")) << out.err;
  EXPECT_FALSE(compile_shared_classed_prepared({templates, nullptr, missing_control, one_edge, table}, 1));

  // An edge of empty weight needs no program; a negative label refuses.
  DWA extra = one_edge;
  extra.add_transition(0, 3, 1, Weight::empty());
  EXPECT_TRUE(compile_shared_classed_prepared({templates, nullptr, none, extra, table}, 0));
  DWA negative = one_edge;
  negative.add_transition(0, -2, 1, token(0, 1));
  templates.emplace(static_cast<std::uint32_t>(-2), accept_program(1));
  EXPECT_FALSE(compile_shared_classed_prepared({templates, nullptr, none, negative, table}, 0));
  templates.erase(static_cast<std::uint32_t>(-2));

  // The edge lies inside its target's final weight, so it needs an
  // admission program, even though the template exists.
  const ProgramMap no_admissions;
  EXPECT_FALSE(compile_shared_classed_prepared({templates, &no_admissions, none, one_edge, table}, 0));
  ProgramMap admissions;
  admissions.emplace(0, accept_program(1));
  EXPECT_TRUE(compile_shared_classed_prepared({templates, &admissions, none, one_edge, table}, 0));

  // Labels at or above the alphabet must name a class.
  for (const std::int32_t label : {0x7FFFFFFE, 0x7FFFFFFF, kClass0 - 1}) {
    ProgramMap bad;
    NWA program = accept_program(2);
    program.add_transition(0, label, 1, Weight::all());
    bad.emplace(0, std::move(program));
    EXPECT_FALSE(prepare_classed_programs(bad, nullptr, table)) << label;
  }
  const std::optional<PreparedClassedPrograms> prepared = prepare_classed_programs(templates, &admissions, table);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->program_index, (std::map<std::pair<bool, std::uint32_t>, std::size_t>{{{false, 0}, 0},
                                                                                               {{true, 0}, 1}}));
}

TEST(ClassedPrograms, CheckedEntryStops) {
  const PopLabelClasses table = classes();
  const std::vector<std::int32_t> none;
  ProgramMap templates;
  templates.emplace(0, accept_program(1));
  DWA cyclic = chain(2, [](std::uint32_t) { return 0; }, [](std::uint32_t) { return token(0, 1); });
  cyclic.add_transition(1, 0, 0, token(0, 1));
  cyclic.set_final_weight(1, token(0, 1));
  DWA unknown = chain(2, [](std::uint32_t) { return 4; }, [](std::uint32_t) { return token(0, 1); });
  unknown.set_final_weight(1, token(0, 1));
  const struct {
    const DWA* lexical;
    const char* message;
  } cases[] = {
      {&cyclic, "shared template constructor requires an acyclic lexical query"},
      {&unknown, "shared template constructor refused its checked contract; redundant expanded-builder fallback is "
                 "disabled"},
  };
  for (const auto& c : cases) {
    try {
      compile_classed_with_admissions({templates, nullptr, none, *c.lexical, table}, nullptr);
      ADD_FAILURE() << c.message;
    } catch (const InternalInvariantViolation& e) {
      EXPECT_TRUE(has(e.what(), c.message)) << e.what();
    }
  }
  // A budget met by a legitimate program (2,049 coefficients) is a resource
  // limit with the same text, not a broken invariant.
  std::vector<Weight> distinct;
  for (std::uint32_t i = 0; i < 2047; ++i) distinct.push_back(token(0, i));
  DWA wide = chain(2048, [](std::uint32_t) { return 0; }, [&](std::uint32_t s) { return distinct[s]; });
  wide.set_final_weight(2047, token(1, 0));
  const std::uint32_t depth = 0;
  try {
    compile_classed_with_admissions({templates, nullptr, none, wide, table}, &depth);
    ADD_FAILURE() << "no refusal";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_TRUE(has(e.what(), "shared template constructor refused its checked contract")) << e.what();
  }
}

// Two consuming labels of one program state into one target: the second
// terminal reads one of two symbols. Without the default folding both roads
// need two symbols; with it the finite road's state after the first symbol
// gets a default arc into acceptance, so stacks such as [1] and [2, 0],
// which no step of the program reads, accept too.
TEST(ClassedPrograms, SharedTargetReads) {
  const PopLabelClasses table = classes();
  ProgramMap templates;
  NWA pop_class(std::vector<weighted_automata::NWAState>(2), {0});
  pop_class.add_transition(0, kClass0, 1, Weight::all());
  pop_class.set_final_weight(1, Weight::all());
  NWA pop_one_or_two(std::vector<weighted_automata::NWAState>(2), {0});
  pop_one_or_two.add_transition(0, 1, 1, Weight::all());
  pop_one_or_two.add_transition(0, 2, 1, Weight::all());
  pop_one_or_two.set_final_weight(1, Weight::all());
  templates.emplace(1, std::move(pop_class));
  templates.emplace(3, std::move(pop_one_or_two));
  DWA lexical = chain(3, [](std::uint32_t s) { return s == 0 ? 1 : 3; }, [](std::uint32_t) { return token(0, 1); });
  lexical.set_final_weight(2, token(0, 1));
  const std::vector<std::int32_t> none;
  for (const bool fold : {false, true}) {
    ScopedEnv folding("QUENLOR_EXPERIMENT_LAZY_DIRECT_DISABLE_DEFAULT_OPT", fold ? nullptr : "");
    for (const std::optional<std::uint32_t> depth : {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>()}) {
      const std::optional<CompiledClassedProgram> out =
          compile_shared_classed_prepared({templates, nullptr, none, lexical, table}, depth);
      ASSERT_TRUE(out);
      for (const Stack& stack : all_stacks(2)) {
        const bool reads = stack.size() == 2 && stack[0] != 0 && stack[1] != 0;
        const Weight got = parser_dwa::evaluate_prefix_mask(out->dwa, stack);
        const std::string where = std::string(depth ? "finite" : "control star") + (fold ? " folding" : "") +
                                  " stack size " + std::to_string(stack.size());
        if (fold && depth) {
          // Wider, never narrower.
          if (reads) EXPECT_EQ(got, token(0, 1)) << where;
        } else {
          EXPECT_EQ(got, reads ? token(0, 1) : Weight::empty()) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quenlor::compiler::boundary_transfer::template_program::classed
