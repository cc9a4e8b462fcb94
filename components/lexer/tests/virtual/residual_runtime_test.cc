// Residual runtimes installed on a tokenizer: the installation's layout and
// refusals, stepping and answering through the tokenizer's routing, the
// lazy-state cap, agreement with the physical DFA of the same expression
// state by reachable state, and many threads stepping one shared runtime.
#include "quenlor/lexer/virtual/residual_runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "automata_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

using testing::members;

using testing::cls;
using testing::lit;
using testing::step_bytes;

// A tokenizer of `states` states (a chain 0 -x-> 1 -x-> ... accepting
// terminal 0 at its end when there are two states or more) over `terminals`
// terminals.
Tokenizer physical_tokenizer(std::uint32_t states, std::uint32_t terminals) {
  DFA dfa(states);
  dfa.ensure_group_capacity(terminals);
  for (std::uint32_t s = 0; s + 1 < states; ++s) dfa.add_transition(s, 'x', s + 1);
  if (states > 1) dfa.overwrite_state_metadata(states - 1, testing::groups(terminals, {0}), base::BitSet(terminals));
  dfa.recompute_possible_futures();
  return Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}

std::vector<std::pair<Expr, std::uint32_t>> one(Expr e, std::uint32_t terminal = 0) {
  std::vector<std::pair<Expr, std::uint32_t>> out;
  out.emplace_back(std::move(e), terminal);
  return out;
}

TEST(InstallResidualComponents, ThreeComponentsOnTenStates) {
  Tokenizer tok = physical_tokenizer(10, 4);
  std::vector<std::pair<Expr, std::uint32_t>> components;
  components.emplace_back(Expr::repeat(cls("ab"), 0, 5000), 3);
  components.emplace_back(lit("hello"), 1);
  components.emplace_back(Expr::epsilon(), 2);  // no future at all
  ASSERT_TRUE(tok.install_virtual_residual_components(std::move(components)));

  EXPECT_EQ(tok.num_states(), 13u);
  EXPECT_EQ(tok.dfa().states()[0].epsilon_targets, (std::vector<std::uint32_t>{10, 11, 12}));
  ASSERT_EQ(tok.virtual_residuals().size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tok.virtual_residuals()[i]->runtime_index(), i);
    EXPECT_EQ(tok.virtual_residuals()[i]->root_state(), 10 + i);
    EXPECT_TRUE(tok.state_finalizers(10 + i).is_empty());
    EXPECT_TRUE(tok.state_is_virtual_runtime(10 + i));
  }
  EXPECT_EQ(tok.virtual_runtime_metadata(),
            (std::vector<VirtualTokenizerRuntimeMetadata>{{VirtualTokenizerRuntimeKind::Residual, 1, 11},
                                                          {VirtualTokenizerRuntimeKind::Residual, 2, 12},
                                                          {VirtualTokenizerRuntimeKind::Residual, 3, 10}}));
  EXPECT_EQ(tok.dfa().group_id_to_u8set()[3], base::U8Set::from_bytes("ab"));
  // Terminal 2 can never match after a byte: neither its root nor state 0
  // lists it; the physical chain keeps terminal 0 in state 0's futures.
  EXPECT_EQ(members(tok.state_futures(0)), (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(members(tok.state_futures(12)), std::vector<std::uint32_t>{});
  EXPECT_EQ(tok.step(12, 'a'), std::nullopt);
  EXPECT_EQ(tok.transitions_from(12).remaining(), 0u);

  // The first state created lazily takes the first id after the roots.
  EXPECT_EQ(tok.step(11, 'h'), 13u);
  EXPECT_EQ(tok.virtual_residual_terminal_for_state(13), 1u);
  EXPECT_EQ(tok.virtual_residual_terminal_for_state(5), std::nullopt);
  EXPECT_EQ(tok.step(11, 'x'), std::nullopt);
  EXPECT_EQ(step_bytes(tok, 11, "hello").value_or(0), step_bytes(tok, 11, "hello").value_or(1));
  EXPECT_EQ(members(tok.state_finalizers(*step_bytes(tok, 11, "hello"))), std::vector<std::uint32_t>{1});
  EXPECT_EQ(tok.matched_terminals_slice(*step_bytes(tok, 11, "hello")).size(), 1u);
  EXPECT_TRUE(tok.is_end(*step_bytes(tok, 11, "hello")));
  // The physical part answers as before.
  EXPECT_EQ(tok.step(0, 'x'), 1u);
  EXPECT_EQ(tok.dynamic_direct_transition_count(13), std::nullopt);
  EXPECT_EQ(tok.dynamic_direct_transition_count(0), 1u);
}

TEST(InstallResidualComponents, RefusalsLeaveTheTokenizerUnchanged) {
  const auto broken = Expr::dfa(std::make_shared<const DFA>(0));  // a runtime cannot be built
  const struct {
    const char* name;
    std::vector<std::pair<Expr, std::uint32_t>> components;
  } cases[] = {
      {"empty list", {}},
      {"terminal out of range", {{lit("a"), 0}, {lit("b"), 3}}},
      {"terminal repeated", {{lit("a"), 1}, {lit("b"), 1}}},
      {"last runtime fails", {{lit("a"), 0}, {lit("b"), 1}, {broken, 2}}},
  };
  for (const auto& c : cases) {
    Tokenizer tok = physical_tokenizer(10, 3);
    const DFA before = tok.dfa();
    EXPECT_FALSE(tok.install_virtual_residual_components(c.components)) << c.name;
    EXPECT_EQ(tok.dfa(), before) << c.name;
    EXPECT_FALSE(tok.has_virtual_runtime()) << c.name;
  }
  Tokenizer tok = physical_tokenizer(10, 3);
  ASSERT_TRUE(tok.install_virtual_residual_components(one(lit("a"))));
  const DFA installed = tok.dfa();
  EXPECT_FALSE(tok.install_virtual_residual_components(one(lit("b"), 1)));
  EXPECT_EQ(tok.dfa(), installed);
}

TEST(InstallResidualComponents, RootsMustStayBelowTheHighBit) {
  const struct {
    std::uint64_t physical, count;
    std::optional<std::uint32_t> first;
  } cases[] = {
      {10, 3, 13u},
      {0x7FFFFFFE, 1, 0x7FFFFFFFu},
      {0x7FFFFFFF, 1, std::nullopt},
      {0x7FFFFFFD, 3, std::nullopt},
      {0x100000000, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(virtual_first_dynamic_state(c.physical, c.count), c.first) << c.physical << " + " << c.count;
  }
}

TEST(ResidualRuntime, RootStandsForTheEmptyPathOnly) {
  Tokenizer tok = physical_tokenizer(1, 1);
  ASSERT_TRUE(tok.install_virtual_residual_components(one(Expr::repeat(lit("ab"), 0, std::nullopt))));
  const std::uint32_t root = 1;
  EXPECT_TRUE(tok.state_finalizers(root).is_empty());
  const std::uint32_t back = *step_bytes(tok, root, "ab");
  EXPECT_NE(back, root);
  EXPECT_EQ(members(tok.state_finalizers(back)), std::vector<std::uint32_t>{0});
  EXPECT_EQ(step_bytes(tok, back, "ab"), back);
  EXPECT_EQ(tok.step(back, 'b'), std::nullopt);
}

Tokenizer dead_and_far_residuals() {
  Tokenizer tok = physical_tokenizer(1, 2);
  std::vector<std::pair<Expr, std::uint32_t>> components;
  components.emplace_back(Expr::intersect(lit("ab"), lit("ac")), 0);
  components.emplace_back(Expr::exclude(Expr::repeat(cls("a"), 300000, 300000), lit("b")), 1);
  EXPECT_TRUE(tok.install_virtual_residual_components(std::move(components)));
  return tok;
}

TEST(ResidualRuntime, LivenessThroughTheTokenizer) {
  Tokenizer tok = dead_and_far_residuals();
  // The structural test cannot tell: the future set says live, the exact
  // search says dead.
  const std::uint32_t dead = *tok.step(1, 'a');
  EXPECT_EQ(members(tok.state_futures(dead)), std::vector<std::uint32_t>{0});
  EXPECT_EQ(tok.exact_dynamic_state_has_future(dead).value(), false);
  EXPECT_EQ(tok.exact_dynamic_state_has_future(0).value(), true);
}

// A spent search budget is a resource limit naming the variable that sets
// it (a saved artifact may hold any residual), read where the runtime is
// built; a budget large enough gives the verdict.
TEST(ResidualRuntime, LivenessBudgetIsAResourceLimit) {
  struct Case {
    const char* variable;
    const char* value;
    const char* message;  // null: the search finishes
  };
  for (const Case& c : {
           Case{"QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_STATES", nullptr,
                "dynamic residual liveness exceeded its state budget of 262144 "
                "(raise QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_STATES)"},
           Case{"QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_TRANSITIONS", "3",
                "dynamic residual liveness exceeded its transition budget of 3 "
                "(raise QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_TRANSITIONS)"},
           Case{"QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_STATES", "300001", nullptr},
       }) {
    test_support::ScopedEnv env(c.variable, c.value);
    Tokenizer tok = dead_and_far_residuals();
    if (c.message == nullptr) {
      EXPECT_EQ(tok.exact_dynamic_state_has_future(2).value(), true);
      continue;
    }
    try {
      (void)tok.exact_dynamic_state_has_future(2);
      ADD_FAILURE() << c.variable << " raised nothing";
    } catch (const CompilationResourceLimit& limit) {
      EXPECT_EQ(std::string(limit.what()), c.message);
      EXPECT_EQ(limit.variables(), std::vector<std::string>{c.variable});
    }
  }
}

TEST(ResidualRuntime, LazyStateCapIsAResourceLimit) {
  test_support::ScopedEnv cap("QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES", "3");
  Tokenizer tok = physical_tokenizer(1, 1);
  ASSERT_TRUE(tok.install_virtual_residual_components(one(Expr::repeat(cls("ab"), 0, 10))));
  const std::uint32_t after3 = *step_bytes(tok, 1, "aaa");
  EXPECT_EQ(test_support::thrown_message<CompilationResourceLimit>([&] { (void)tok.step(after3, 'a'); }),
            "virtual tokenizer runtimes created 3 states (raise QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES)");
  // States created before the stop keep answering.
  EXPECT_EQ(step_bytes(tok, 1, "bab"), after3);
  EXPECT_EQ(members(tok.state_finalizers(after3)), std::vector<std::uint32_t>{0});
}

bool has_set_ops_or_dfa(const Expr& e) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Expr::Intersect> || std::is_same_v<T, Expr::Exclude> ||
                      std::is_same_v<T, Expr::Dfa>) {
          return true;
        } else if constexpr (std::is_same_v<T, Expr::Seq> || std::is_same_v<T, Expr::Choice>) {
          for (const Expr& item : x.items) {
            if (has_set_ops_or_dfa(item)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, Expr::Repeat>) {
          return has_set_ops_or_dfa(*x.expr);
        } else if constexpr (std::is_same_v<T, Expr::Shared>) {
          return has_set_ops_or_dfa(*x.expr);
        } else {
          return false;
        }
      },
      e.node());
}

// The runtime against the physical DFA of the same expression, along every
// byte path of up to six bytes. Where the residuals are built from literals,
// classes, sequences, choices and repeats only, every nonempty residual is
// live, and the two must step, accept and report futures identically. With
// intersections, exclusions and DFA leaves a step may reach a dead residual
// the DFA has no state for: that state must neither accept nor have an exact
// future, and the conservative future set may only over-approximate.
void expect_runtime_matches_dfa(const Expr& e) {
  const DFA dfa = build_regex(std::span<const Expr>(&e, 1)).dfa;
  Tokenizer tok = physical_tokenizer(1, 1);
  ASSERT_TRUE(tok.install_virtual_residual_components(one(e)));
  const bool exact = !has_set_ops_or_dfa(e);
  auto dfa_alive = [&](std::optional<std::uint32_t> d) {
    return d && (!dfa.states()[*d].finalizers.is_empty() || !dfa.states()[*d].possible_future_group_ids.is_empty());
  };
  // Root: never accepting; futures as the DFA's start when exact.
  EXPECT_TRUE(tok.state_finalizers(1).is_empty());
  if (exact) {
    EXPECT_EQ(tok.state_futures(1).is_empty(), dfa.states()[0].possible_future_group_ids.is_empty()) << e;
  }
  std::function<void(std::uint32_t, std::optional<std::uint32_t>, std::string&)> visit =
      [&](std::uint32_t v, std::optional<std::uint32_t> d, std::string& path) {
        if (path.size() == 6) return;
        std::set<std::uint8_t> runtime_bytes;
        TokenizerTransitionsIter it = tok.transitions_from(v);
        while (std::optional<CharTransition> t = it.next()) {
          runtime_bytes.insert(t->byte);
          EXPECT_EQ(tok.step(v, t->byte), t->target);
        }
        for (char c : std::string("abcd")) {
          const auto byte = static_cast<std::uint8_t>(c);
          path.push_back(c);
          const std::optional<std::uint32_t> dn = d ? dfa.step(*d, byte) : std::nullopt;
          const std::optional<std::uint32_t> vn = tok.step(v, byte);
          EXPECT_EQ(runtime_bytes.contains(byte), vn.has_value()) << e << " at \"" << path << "\"";
          if (exact) {
            ASSERT_EQ(vn.has_value(), dfa_alive(dn)) << e << " at \"" << path << "\"";
          } else if (dfa_alive(dn)) {
            ASSERT_TRUE(vn.has_value()) << e << " at \"" << path << "\"";
          }
          if (vn) {
            const bool accepts = !tok.state_finalizers(*vn).is_empty();
            const bool dfa_accepts = dn && !dfa.states()[*dn].finalizers.is_empty();
            EXPECT_EQ(accepts, dfa_accepts) << e << " at \"" << path << "\"";
            const bool dfa_future = dn && !dfa.states()[*dn].possible_future_group_ids.is_empty();
            EXPECT_EQ(tok.exact_dynamic_state_has_future(*vn).value(), dfa_future) << e << " at \"" << path << "\"";
            const bool future = !tok.state_futures(*vn).is_empty();
            if (exact) {
              EXPECT_EQ(future, dfa_future) << e << " at \"" << path << "\"";
            } else if (dfa_future) {
              EXPECT_TRUE(future) << e << " at \"" << path << "\"";
            }
            EXPECT_EQ(tok.matched_terminals_slice(*vn).size(), accepts ? 1u : 0u);
            visit(*vn, dn, path);
          }
          path.pop_back();
        }
      };
  std::string path;
  visit(1, std::optional<std::uint32_t>(0), path);
}

// Expressions with long and looping languages over a, b, c: repeats of
// sequences and choices, set operations mixed in below the top.
Expr looping_expr(std::mt19937& rng, int depth) {
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
  if (depth == 0) {
    if (pick(0, 1)) return lit(std::string(1, static_cast<char>('a' + pick(0, 2))) + (pick(0, 1) ? "b" : ""));
    base::U8Set set;
    while (set.is_empty()) {
      for (char c : std::string("abc")) {
        if (pick(0, 1)) set.insert(static_cast<std::uint8_t>(c));
      }
    }
    return Expr::u8class(set);
  }
  switch (pick(0, 6)) {
    case 0:
    case 1:
      return Expr::seq({looping_expr(rng, depth - 1), looping_expr(rng, depth - 1)});
    case 2:
      return Expr::choice({looping_expr(rng, depth - 1), looping_expr(rng, depth - 1)});
    case 3:
    case 4: {
      const auto min = static_cast<std::uint64_t>(pick(0, 2));
      std::optional<std::uint64_t> max;
      if (pick(0, 2)) max = min + static_cast<std::uint64_t>(pick(0, 4));
      return Expr::repeat(looping_expr(rng, depth - 1), min, max);
    }
    case 5:
      return Expr::intersect(looping_expr(rng, depth - 1), looping_expr(rng, depth - 1));
    default:
      return Expr::exclude(looping_expr(rng, depth - 1), looping_expr(rng, depth - 1));
  }
}

TEST(ResidualRuntime, MatchesThePhysicalDfaStateByState) {
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    expect_runtime_matches_dfa(looping_expr(rng, 1 + round % 4));
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Every expression variant, DFA leaves and shared nodes included.
  testing::RandomExpr random(77);
  for (int round = 0; round < 150; ++round) {
    Expr e = random(3);
    const std::uint32_t op = rng() % 3;
    expect_runtime_matches_dfa(random.with_set_operation(std::move(e), op == 2 ? 3 : op));
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (const Expr& e : {Expr::repeat(cls("ab"), 0, 5), Expr::seq({lit("x"), Expr::repeat(cls("ab"), 2, 4), lit("y")}),
                        Expr::repeat(Expr::choice({lit("ab"), Expr::epsilon()}), 1, 3),
                        Expr::intersect(Expr::repeat(cls("ab"), 0, 4), Expr::repeat(cls("bc"), 1, 6))}) {
    expect_runtime_matches_dfa(e);
  }
}

// Eight threads walk random paths through one shared tokenizer with two
// residual runtimes; each records what it observes (never the ids), and all
// must observe what a fresh tokenizer answers on one thread.
TEST(ResidualRuntime, ConcurrentSteppingAgreesAndFinishes) {
  auto make = [] {
    Tokenizer tok = physical_tokenizer(1, 2);
    std::vector<std::pair<Expr, std::uint32_t>> components;
    components.emplace_back(Expr::seq({lit("x"), Expr::repeat(cls("ab"), 0, 300), lit("y")}), 0);
    components.emplace_back(Expr::intersect(Expr::repeat(cls("ab"), 0, 200), Expr::repeat(lit("ab"), 0, 150)), 1);
    EXPECT_TRUE(tok.install_virtual_residual_components(std::move(components)));
    return tok;
  };
  std::vector<std::string> paths;
  std::mt19937 rng(11);
  for (int i = 0; i < 64; ++i) {
    std::string p = i % 2 ? "" : "x";
    const std::size_t len = 50 + rng() % 300;
    for (std::size_t k = 0; k < len; ++k) p.push_back("aby"[rng() % (k + 1 == len ? 3 : 2)]);
    paths.push_back(std::move(p));
  }
  auto observe = [&](const Tokenizer& tok, std::size_t first) {
    std::vector<std::string> out(paths.size());
    for (std::size_t n = 0; n < paths.size(); ++n) {
      const std::size_t i = (first + n) % paths.size();
      std::string& log = out[i];
      std::uint32_t state = i % 2 ? 2 : 1;
      for (char c : paths[i]) {
        std::optional<std::uint32_t> next = tok.step(state, static_cast<std::uint8_t>(c));
        if (!next) {
          log += '-';
          break;
        }
        state = *next;
        log += tok.state_finalizers(state).is_empty() ? '0' : '1';
        log += tok.state_futures(state).is_empty() ? '.' : '+';
        log += tok.exact_dynamic_state_has_future(state).value() ? 'l' : 'd';
        log += static_cast<char>('0' + tok.transitions_from(state).remaining());
      }
    }
    return out;
  };
  const std::vector<std::string> expected = observe(make(), 0);
  const Tokenizer shared = make();
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = observe(shared, t * 8); });
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < 8; ++t) EXPECT_EQ(seen[t], expected) << "thread " << t;
}

// ---- Bounded-code terminals: the three modes against the compiled DFA.

Expr bounded_code(std::uint64_t min, std::uint64_t max) {
  // "a" (x|yx){min,max} "z" & an even number of bytes.
  return Expr::intersect(Expr::seq({lit("a"), Expr::repeat(Expr::choice({lit("x"), lit("yx")}), min, max), lit("z")}),
                         Expr::repeat(Expr::seq({cls("axyz"), cls("axyz")}), 0, std::nullopt));
}

struct Standalone {
  std::shared_ptr<VirtualResidualRuntime> runtime;
  static Standalone make(const Expr& expr, ResidualRuntimeOptions options) {
    const std::uint32_t root = 0;
    auto owners = VirtualRuntimeStateOwners::create(1, std::span<const std::uint32_t>(&root, 1));
    auto allocator = std::make_shared<VirtualStateAllocator>(1, 1'000'000);
    return {VirtualResidualRuntime::create(expr, 0, 0, 1, 1, root, allocator, owners, std::move(options))};
  }
};

TEST(ResidualRuntimeBoundedCode, EveryModeAgreesWithTheCompiledDfa) {
  const Expr expr = bounded_code(3, 12);
  const DFA dfa = Expr(expr).build().dfa;
  struct Mode {
    const char* name;
    bool preserve, direct;
  };
  for (const Mode& mode : {Mode{"residual", false, false}, Mode{"preserving", true, false}, Mode{"direct", false, true}}) {
    ResidualRuntimeOptions options;
    options.preserve_oracle_coordinate = mode.preserve;
    options.allow_direct_coordinates = mode.direct;
    const auto rt = Standalone::make(expr, std::move(options)).runtime;
    ASSERT_TRUE(rt) << mode.name;
    EXPECT_TRUE(rt->has_bounded_code_liveness_oracle());
    EXPECT_EQ(rt->coordinate_runtime(), mode.direct);
    EXPECT_EQ(rt->direct_coordinate_stepper().has_value(), mode.direct);
    EXPECT_EQ(rt->accepting_now(0), 0);
    const std::uint32_t arena_before = rt->arena_size();
    std::mt19937 rng(7);
    for (int walk = 0; walk < 40; ++walk) {
      std::uint32_t state = 0, dstate = 0;
      for (int len = 0; len < 40; ++len) {
        std::vector<std::uint8_t> live;
        for (char ch : std::string_view("axyz")) {
          const std::uint8_t b = static_cast<std::uint8_t>(ch);
          const std::optional<std::uint32_t> t = dfa.step(dstate, b);
          const bool accepts = t && !dfa.states()[*t].finalizers.is_empty();
          const bool future = t && !dfa.states()[*t].possible_future_group_ids.is_empty();
          const std::optional<std::uint32_t> next = rt->step(state, b);
          if (!next) {
            ASSERT_FALSE(accepts || future) << mode.name;
            continue;
          }
          ASSERT_EQ(rt->accepting_now(*next), accepts ? 1 : 0) << mode.name;
          ASSERT_EQ(rt->futures(*next)->is_empty(), !future) << mode.name;
          ASSERT_EQ(rt->exact_has_future(*next).value(), future ? 1 : 0) << mode.name;
          if (accepts || future) live.push_back(b);
        }
        if (live.empty()) break;
        const std::uint8_t b = live[rng() % live.size()];
        state = *rt->step(state, b);
        dstate = *dfa.step(dstate, b);
        // Every mode keeps an exact coordinate along a single-path language.
        ASSERT_TRUE(rt->oracle_coordinate(state)) << mode.name;
      }
    }
    // Direct coordinates never step the arena; the transition list holds
    // exactly the bytes whose step succeeds.
    if (mode.direct) EXPECT_EQ(rt->arena_size(), arena_before);
    const std::uint32_t after_a = *rt->step(0, 'a');
    std::vector<std::uint8_t> listed;
    const std::vector<CharTransition> transitions = rt->transitions(after_a).value();
    for (const CharTransition& t : transitions) {
      listed.push_back(t.byte);
      EXPECT_EQ(rt->step(after_a, t.byte), t.target);
    }
    EXPECT_EQ(listed, (std::vector<std::uint8_t>{'x', 'y'})) << mode.name;
  }
}

TEST(ResidualRuntimeBoundedCode, PreparedOraclesInstallInTwoStages) {
  // One component without an oracle spoils the whole preparation.
  std::vector<std::pair<Expr, std::uint32_t>> mixed;
  mixed.emplace_back(bounded_code(1, 9), 0);
  mixed.emplace_back(Expr::repeat(cls("ab"), 0, 5000), 1);
  EXPECT_FALSE(prepare_virtual_residual_components(mixed));
  EXPECT_EQ(prepare_virtual_residual_components({})->size(), 0u);

  std::vector<std::pair<Expr, std::uint32_t>> components;
  components.emplace_back(bounded_code(1, 9), 2);
  components.emplace_back(bounded_code(0, 3), 0);
  std::optional<std::vector<PreparedVirtualResidualComponent>> prepared = prepare_virtual_residual_components(components);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->size(), 2u);
  EXPECT_EQ((*prepared)[0].terminal, 2u);
  EXPECT_EQ((*prepared)[1].terminal, 0u);
  EXPECT_FALSE(physical_tokenizer(10, 3).install_prepared_virtual_residual_components({}));

  // The two-stage and the default form give the same tokenizer, runtime by
  // runtime on direct coordinates.
  Tokenizer two_stage = physical_tokenizer(10, 3);
  ASSERT_TRUE(two_stage.install_prepared_virtual_residual_components(std::move(*prepared)));
  Tokenizer direct = physical_tokenizer(10, 3);
  ASSERT_TRUE(direct.install_virtual_residual_components(components));
  EXPECT_EQ(two_stage.dfa(), direct.dfa());
  ASSERT_EQ(two_stage.virtual_residuals().size(), 2u);
  for (const auto& rt : two_stage.virtual_residuals()) EXPECT_TRUE(rt->coordinate_runtime());
  for (const char* text : {"axxz", "axyxz", "axxxxxxxxxxz", "ayxyxz", "az"}) {
    for (std::uint32_t root : {10u, 11u}) {
      const std::optional<std::uint32_t> a = step_bytes(two_stage, root, text), b = step_bytes(direct, root, text);
      ASSERT_EQ(a.has_value(), b.has_value()) << text;
      if (a) EXPECT_EQ(two_stage.state_finalizers(*a), direct.state_finalizers(*b)) << text;
    }
  }
  EXPECT_FALSE(two_stage.install_prepared_virtual_residual_components(*prepare_virtual_residual_components(components)));
}

TEST(ResidualRuntimeBoundedCode, PathsToOneBoundaryShareAState) {
  // "axyx" and "ayxx" both end two words in at an even length: one residual,
  // one coordinate, so one state in residual and coordinate-preserving mode
  // alike; "axx" reads as many words at another parity.
  for (bool preserve : {false, true}) {
    ResidualRuntimeOptions options;
    options.preserve_oracle_coordinate = preserve;
    const auto rt = Standalone::make(bounded_code(0, 3), std::move(options)).runtime;
    ASSERT_TRUE(rt);
    const auto walk = [&](std::string_view s) {
      std::uint32_t state = 0;
      for (char c : s) state = *rt->step(state, static_cast<std::uint8_t>(c));
      return state;
    };
    EXPECT_EQ(walk("axyx"), walk("ayxx"));
    EXPECT_NE(walk("axyx"), walk("axx"));
    EXPECT_EQ(rt->oracle_coordinate(walk("ayxx"))->envelope,
              (BoundedCodeEnvelopeState{BoundedCodeEnvelopeState::Body{2, 0}}));
    // Three words and the suffix leave an odd length: dead, by the oracle.
    EXPECT_EQ(rt->exact_has_future(walk("axxx")).value(), 0);
    EXPECT_EQ(rt->exact_has_future(walk("axxyx")).value(), 1);
  }
}

TEST(ResidualRuntimeBoundedCode, OracleSwitchAndSafeAtoms) {
  struct Case {
    const char* value;
    bool oracle;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"off", false}, Case{" false ", false}, Case{"0", false},
                        Case{"OFF", true}, Case{"1", true}}) {
    test_support::ScopedEnv env("QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_ORACLE", c.value);
    const auto rt = Standalone::make(bounded_code(1, 5), {}).runtime;
    EXPECT_EQ(rt->has_bounded_code_liveness_oracle(), c.oracle) << (c.value ? c.value : "unset");
    EXPECT_EQ(rt->oracle_language_finite().has_value(), c.oracle);
  }
  // Preserving coordinates needs an oracle whatever the switch says; a
  // terminal without the shape has none.
  {
    test_support::ScopedEnv env("QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_ORACLE", "off");
    ResidualRuntimeOptions preserve;
    preserve.preserve_oracle_coordinate = true;
    EXPECT_TRUE(Standalone::make(bounded_code(1, 5), std::move(preserve)).runtime);
  }
  ResidualRuntimeOptions preserve;
  preserve.preserve_oracle_coordinate = true;
  EXPECT_FALSE(Standalone::make(Expr::repeat(cls("ab"), 0, 9), std::move(preserve)).runtime);

  // Body "x" (one byte per word) from a boundary after 2 words, max 9.
  const Expr expr = Expr::intersect(Expr::seq({lit("a"), Expr::repeat(lit("x"), 0, 9), lit("z")}),
                                    Expr::repeat(cls("axz"), 0, std::nullopt));
  const auto rt = Standalone::make(expr, {}).runtime;
  std::uint32_t boundary = 0;
  for (char c : std::string_view("axx")) boundary = *rt->step(boundary, static_cast<std::uint8_t>(c));
  const VocabPartitionDfa one_x = VocabPartitionDfa::compile_utf8_regex("x", "x").value();
  const VocabPartitionDfa two_x = VocabPartitionDfa::compile_utf8_regex("xx", "xx").value();
  const VocabPartitionDfa maybe_x = VocabPartitionDfa::compile_utf8_regex("x?", "x?").value();
  const VocabPartitionDfa x_or_z = VocabPartitionDfa::compile_utf8_regex("x|z", "x|z").value();
  EXPECT_EQ(rt->safe_atom_length_upper_bound(boundary, 0, one_x), 7u);
  EXPECT_EQ(rt->safe_atom_length_upper_bound(boundary, 0, two_x), std::nullopt);    // two words per atom
  EXPECT_EQ(rt->safe_atom_length_upper_bound(boundary, 0, maybe_x), std::nullopt);  // accepting start
  EXPECT_EQ(rt->safe_atom_length_upper_bound(boundary, 0, x_or_z), std::nullopt);   // can start the suffix
  EXPECT_EQ(rt->safe_atom_length_upper_bound(*rt->step(0, 'a'), 0, one_x), 9u);
  VocabPartitionDfa no_classes = one_x;
  no_classes.class_count = 0;
  EXPECT_EQ(rt->safe_atom_length_upper_bound(boundary, 0, no_classes), std::nullopt);
  VocabPartitionDfa short_flags = one_x;
  short_flags.can_reach_accepting.pop_back();
  EXPECT_EQ(rt->safe_atom_length_upper_bound(boundary, 0, short_flags), std::nullopt);
  EXPECT_EQ(rt->safe_atom_length_upper_bound(0, 0, one_x), std::nullopt);  // before the body
}

}  // namespace
}  // namespace quenlor::lexer
