// The repeat runtimes against the physical automata of the same
// expressions, their installers' refusals, the descriptor recognisers and the
// mask-time layouts.
#include "quenlor/lexer/virtual/repeat_runtimes.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <thread>

#include "quenlor/lexer/settings.h"
#include "automata_support.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"

namespace quenlor::lexer {
namespace {

using testing::cls;
using testing::lit;
using testing::rep;

// A one-terminal tokenizer with a single start state and no edges.
Tokenizer shell(std::uint32_t states = 1, std::uint32_t terminals = 1) {
  DFA dfa(states);
  dfa.ensure_group_capacity(terminals);
  return Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}

TEST(VirtualRepeatDescriptors, Table) {
  EXPECT_TRUE(virtual_unit_repeat_descriptor(rep(cls("ab"), 0, 2147483647)).has_value());
  EXPECT_FALSE(virtual_unit_repeat_descriptor(rep(cls("ab"), 0, 2147483648u)).has_value());
  EXPECT_FALSE(virtual_unit_repeat_descriptor(rep(cls("ab"), 0, 0)).has_value());
  EXPECT_FALSE(virtual_unit_repeat_descriptor(rep(lit("a"), 5, 3)).has_value());
  EXPECT_FALSE(virtual_unit_repeat_descriptor(rep(Expr::choice({lit("a"), lit("bc")}), 0, 9)).has_value());

  const Expr x5000 = rep(lit("x"), 0, 5000);
  EXPECT_TRUE(virtual_binary_bounded_repeat_intersection_descriptor(Expr::intersect(x5000, rep(cls("xy"), 0, 10))));
  EXPECT_FALSE(virtual_binary_bounded_repeat_intersection_descriptor(Expr::intersect(x5000, rep(lit("y"), 0, 10))))
      << "no shared byte";
  EXPECT_FALSE(
      virtual_binary_bounded_repeat_intersection_descriptor(Expr::intersect(rep(lit("x"), 1, 5000), rep(cls("xy"), 0, 10))));
  EXPECT_FALSE(
      virtual_binary_bounded_repeat_intersection_descriptor(Expr::intersect(rep(lit("x"), 0, 100), rep(cls("xy"), 0, 200))));

  EXPECT_TRUE(virtual_large_bounded_repeat_descriptor(rep(lit("ab"), 3, 4096)));
  EXPECT_FALSE(virtual_large_bounded_repeat_descriptor(rep(lit("ab"), 3, 4095)));
  const AutomatonSettings settings = AutomatonSettings::read();
  EXPECT_FALSE(virtual_bounded_repeat_spec_with_minimum(rep(rep(lit("a"), 0, 4096), 0, 2), 0, settings))
      << "large inner repeat";
  EXPECT_FALSE(virtual_bounded_repeat_spec_with_minimum(rep(lit("a"), 0, 0x100000000u), 0, settings));
  const auto spec = virtual_bounded_repeat_spec_with_minimum(rep(lit("a"), 2, 9), 0, settings);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->min, 2u);
  EXPECT_EQ(spec->max, 9u);

  const Expr unit[] = {rep(cls("ab"), 0, 5000)};
  const auto tokenizer = build_virtual_unit_repeat_tokenizer(unit);
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(tokenizer->virtual_unit_repeat()->max(), 5000u);
  const Expr two[] = {unit[0], unit[0]};
  EXPECT_FALSE(build_virtual_unit_repeat_tokenizer(two));
}

TEST(VirtualZeroMinUnitRepeatRuntime, CountsAcceptanceAndBounds) {
  auto rt = VirtualZeroMinUnitRepeatRuntime::create(base::U8Set::from_bytes("a"), 3, 5, 0, 1, 1, 0);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->finalizers(0), nullptr);
  EXPECT_EQ(rt->futures(0)->count_ones(), 1u);
  std::uint32_t s = 0;
  for (int count = 1; count <= 5; ++count) {
    s = *rt->step(s, 'a');
    EXPECT_EQ(s, static_cast<std::uint32_t>(count));
    EXPECT_EQ(!rt->finalizers(s)->is_empty(), count >= 3) << count;
    EXPECT_EQ(!rt->futures(s)->is_empty(), count < 5) << count;
  }
  EXPECT_FALSE(rt->step(s, 'a'));
  EXPECT_FALSE(rt->step(0, 'b'));
  EXPECT_NE(VirtualZeroMinUnitRepeatRuntime::create(base::U8Set::from_bytes("a"), 0, 0x7FFFFFFF, 0, 1, 1, 0), nullptr);
  EXPECT_EQ(VirtualZeroMinUnitRepeatRuntime::create(base::U8Set::from_bytes("a"), 0, 0x80000000u, 0, 1, 1, 0), nullptr);
  EXPECT_EQ(VirtualZeroMinUnitRepeatRuntime::create(base::U8Set::from_bytes("a"), 0, 5, 0, 1, 1, 1), nullptr);
  EXPECT_EQ(VirtualZeroMinUnitRepeatRuntime::create(base::U8Set(), 0, 5, 0, 1, 1, 0), nullptr);
}

TEST(InstallRepeatRuntimes, RefusalsChangeNothing) {
  Tokenizer two_terms = shell(1, 2);
  EXPECT_FALSE(two_terms.install_virtual_unit_repeat(base::U8Set::from_bytes("a"), 0, 3));
  Tokenizer t = shell();
  const DFA before = t.dfa();
  EXPECT_FALSE(t.install_virtual_unit_repeat(base::U8Set::from_bytes("a"), 0, 0));
  EXPECT_FALSE(t.install_virtual_unit_repeat(base::U8Set(), 0, 3));
  EXPECT_EQ(t.dfa(), before);
  ASSERT_TRUE(t.install_virtual_unit_repeat(base::U8Set::from_bytes("a"), 0, 3));
  EXPECT_TRUE(t.state_finalizers(0).is_empty());
  EXPECT_TRUE(t.state_futures(0).contains(0));
  EXPECT_EQ(t.step(0, 'a'), 1u);
  EXPECT_EQ(t.step(2, 'a'), 3u);
  EXPECT_FALSE(t.step(3, 'a'));

  Tokenizer five = shell(5, 2);
  const DFA five_before = five.dfa();
  EXPECT_FALSE(five.install_virtual_unit_repeat_component(base::U8Set::from_bytes("a"), 0, 3, 2));
  // The runtime's bound fails: refused before the DFA changes.
  EXPECT_FALSE(five.install_virtual_unit_repeat_component(base::U8Set::from_bytes("a"), 0, 0x7FFFFFFF, 1));
  EXPECT_EQ(five.dfa(), five_before);
  EXPECT_FALSE(five.has_virtual_runtime());
  ASSERT_TRUE(five.install_virtual_unit_repeat_component(base::U8Set::from_bytes("a"), 0, 3, 1));
  EXPECT_EQ(five.dfa().num_states(), 6u);
  EXPECT_EQ(five.dfa().states()[0].epsilon_targets, std::vector<std::uint32_t>{5});
  EXPECT_EQ(five.step(5, 'a'), 6u);
  EXPECT_FALSE(five.install_virtual_unit_repeat_component(base::U8Set::from_bytes("a"), 0, 3, 0));

  const auto spec = *virtual_bounded_repeat_spec_with_minimum(rep(lit("a"), 0, 10), 0, AutomatonSettings::read());
  const VirtualBinaryRepeatIntersectionDescriptor d{spec, spec, base::U8Set::from_bytes("a")};
  Tokenizer four = shell(4, 3);
  const DFA four_before = four.dfa();
  EXPECT_FALSE(four.install_virtual_binary_repeat_intersection_components({{d, 1}, {d, 1}}));
  VirtualBinaryRepeatIntersectionDescriptor empty_support = d;
  empty_support.byte_support = base::U8Set();
  EXPECT_FALSE(four.install_virtual_binary_repeat_intersection_components({{d, 1}, {empty_support, 2}}));
  VirtualBinaryRepeatIntersectionDescriptor bad = d;
  bad.left.min = 1;  // a nonzero min needs identical specs
  EXPECT_FALSE(four.install_virtual_binary_repeat_intersection_components({{d, 1}, {bad, 2}}));
  EXPECT_EQ(four.dfa(), four_before);
  ASSERT_TRUE(four.install_virtual_binary_repeat_intersection_components({{d, 1}, {d, 2}}));
  EXPECT_EQ(four.dfa().num_states(), 6u);
  EXPECT_EQ(four.virtual_repeat_intersections()[1]->physical_state_count(), 6u);
  EXPECT_EQ(four.step(4, 'a'), 6u);
  EXPECT_EQ(four.step(4, 'a'), 6u) << "cached, nothing allocated";
  EXPECT_EQ(four.step(5, 'a'), 7u);
  EXPECT_FALSE(four.install_virtual_unit_repeat_component(base::U8Set::from_bytes("a"), 0, 3, 0));
  const auto meta = four.virtual_runtime_metadata();
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[0].kind, VirtualTokenizerRuntimeKind::BinaryRepeatIntersection);
}

TEST(VirtualBinaryRepeatIntersectionRuntime, ProductStates) {
  // (ab){0,3} & (a|b)*-like words of one byte: "ab" completes the left word
  // at the second byte while the right completes at every byte.
  const auto left = *virtual_bounded_repeat_spec_with_minimum(rep(lit("ab"), 0, 3), 0, AutomatonSettings::read());
  const auto right = *virtual_bounded_repeat_spec_with_minimum(rep(cls("ab"), 0, 4), 0, AutomatonSettings::read());
  Tokenizer t = shell(1, 1);
  ASSERT_TRUE(t.install_virtual_binary_repeat_intersection_component({left, right, base::U8Set::from_bytes("ab")}, 0));
  const auto& rt = *t.virtual_repeat_intersections()[0];
  EXPECT_TRUE(t.state_finalizers(1).is_empty()) << "the root never accepts";
  const std::uint32_t a = *t.step(1, 'a');
  EXPECT_EQ(rt.residual_for_state(a), (ProductResidual{{0, rt.residual_for_state(a)->left.body_state}, {1, 0}}));
  EXPECT_TRUE(t.state_finalizers(a).is_empty()) << "left inside its word";
  const std::uint32_t ab = *t.step(a, 'b');
  EXPECT_FALSE(t.state_finalizers(ab).is_empty());
  EXPECT_FALSE(t.step(ab, 'b')) << "dead step";
  EXPECT_FALSE(t.step(ab, 'b')) << "cached dead step";
  const std::uint32_t abab = *t.step(*t.step(ab, 'a'), 'b');
  EXPECT_TRUE(t.state_futures(abab).is_empty()) << "right side has no room for another word pair";
  EXPECT_FALSE(t.step(*t.step(abab, 'a'), 'b'));
  const auto [accepting, live] = rt.observation(0x7000000);
  EXPECT_EQ(accepting, 2);
  EXPECT_FALSE(live);
  EXPECT_EQ(rt.finalizers(0x7000000), nullptr);

  // Base pairs beyond 65536 are refused.
  DFA big(300);
  EXPECT_FALSE(VirtualBinaryRepeatIntersectionRuntime::compute_future_requirements(big, big));
}

// Acceptance and futures of the epsilon-closed set reached by every byte
// string up to `depth` bytes, in the virtual tokenizer and in the physical
// DFA of the same expression.
void expect_virtual_matches_expr(const Tokenizer& virt, const Expr& expr, std::string_view alphabet, int depth) {
  const DFA dfa = compile_terminal_expr_dfa(expr);
  struct Item {
    StateList virt;
    std::optional<std::uint32_t> phys;
    std::string text;
  };
  const std::uint32_t zero[1] = {0};
  std::vector<Item> level{{virt.epsilon_closure_states(zero), 0u, ""}};
  for (int d = 0; d <= depth; ++d) {
    std::vector<Item> next;
    for (const Item& item : level) {
      bool v_accept = false, v_future = false;
      for (std::uint32_t s : item.virt) {
        v_accept |= !virt.state_finalizers(s).is_empty();
        v_future |= !virt.state_futures(s).is_empty();
      }
      const bool p_accept = item.phys && dfa.states()[*item.phys].finalizers.contains(0);
      const bool p_future = item.phys && dfa.states()[*item.phys].possible_future_group_ids.contains(0);
      if (d > 0) EXPECT_EQ(v_accept, p_accept) << "accepting after '" << item.text << "'";
      EXPECT_EQ(v_future, p_future) << "futures after '" << item.text << "'";
      if (d == depth) continue;
      for (char c : alphabet) {
        const auto b = static_cast<std::uint8_t>(c);
        Item n{virt.step_all(item.virt, b), item.phys ? dfa.step(*item.phys, b) : std::nullopt, item.text + c};
        if (n.virt.empty() && !n.phys) continue;
        next.push_back(std::move(n));
      }
    }
    level = std::move(next);
  }
}

TEST(RepeatRuntimesAgainstAutomata, RandomSmallBounds) {
  std::mt19937 rng(32);
  const std::vector<Expr> bodies = {lit("a"), lit("ab"), cls("ab"), Expr::choice({lit("a"), lit("bc")}),
                                    Expr::seq({cls("ab"), lit("c")}), Expr::seq({rep(lit("a"), 0, std::nullopt), lit("b")})};
  for (int round = 0; round < 40; ++round) {
    const auto pick = [&] { return bodies[rng() % bodies.size()]; };
    const std::uint32_t max1 = 1 + rng() % 4, max2 = 1 + rng() % 4;
    // Zero-min intersections of two repeats.
    {
      const Expr l = rep(pick(), 0, max1), r = rep(pick(), 0, max2);
      const auto ls = virtual_bounded_repeat_spec_with_minimum(l, 0, AutomatonSettings::read());
      const auto rs = virtual_bounded_repeat_spec_with_minimum(r, 0, AutomatonSettings::read());
      ASSERT_TRUE(ls && rs);
      const base::U8Set support = expr_u8set(l).intersection(expr_u8set(r));
      if (!support.is_empty()) {
        Tokenizer t = shell();
        ASSERT_TRUE(t.install_virtual_binary_repeat_intersection_component({*ls, *rs, support}, 0));
        SCOPED_TRACE(round);
        expect_virtual_matches_expr(t, Expr::intersect(l, r), "abc", 6);
      }
    }
    // One repeat with a nonzero min, run as its own intersection.
    {
      const std::uint32_t min = rng() % (max1 + 1);
      const Expr e = rep(pick(), min, max1);
      const auto spec = virtual_bounded_repeat_spec_with_minimum(e, 0, AutomatonSettings::read());
      ASSERT_TRUE(spec);
      Tokenizer t = shell();
      ASSERT_TRUE(t.install_virtual_binary_repeat_intersection_component({*spec, *spec, expr_u8set(e)}, 0));
      SCOPED_TRACE(round);
      expect_virtual_matches_expr(t, e, "abc", 6);
    }
    // Unit repeats, whole-tokenizer and as a component.
    {
      const std::string_view sets[] = {"a", "ab", "bc"};
      const std::string_view set = sets[rng() % 3];
      const std::uint32_t min = rng() % (max1 + 1);
      const Expr e = rep(cls(set), min, max1);
      Tokenizer whole = shell();
      ASSERT_TRUE(whole.install_virtual_unit_repeat(base::U8Set::from_bytes(set), min, max1));
      expect_virtual_matches_expr(whole, e, "abc", 6);
      Tokenizer component = shell(1, 1);
      ASSERT_TRUE(component.install_virtual_unit_repeat_component(base::U8Set::from_bytes(set), min, max1, 0));
      expect_virtual_matches_expr(component, e, "abc", 6);
    }
  }
}

TEST(RepeatRuntimes, ConcurrentStepsAgree) {
  const auto spec = *virtual_bounded_repeat_spec_with_minimum(rep(lit("ab"), 0, 5000), 0, AutomatonSettings::read());
  Tokenizer t = shell();
  ASSERT_TRUE(t.install_virtual_binary_repeat_intersection_component({spec, spec, base::U8Set::from_bytes("ab")}, 0));
  std::vector<std::vector<bool>> accepts(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::uint32_t s = 1;
      for (int k = 0; k < 400; ++k) {
        s = *t.step(s, k % 2 == 0 ? 'a' : 'b');
        accepts[i].push_back(!t.state_finalizers(s).is_empty());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 1; i < 8; ++i) EXPECT_EQ(accepts[i], accepts[0]);
  EXPECT_EQ(t.virtual_repeat_intersections()[0]->lazy_state_count(), 400u) << "each product state created once";
}

// A projection's ten fields in declaration order (its stored descriptor).
std::array<std::uint32_t, 10> fields(const VirtualZeroMinUnitRepeatMaskProjection& p) {
  return {p.full_min,         p.full_max,    p.full_physical_state_count, p.mask_state_count, p.deep_lower_state,
          p.lower_start,      p.lower_offset, p.interior_state,           p.upper_start,      p.upper_offset};
}

TEST(UnitRepeatMaskTokenizer, Layouts) {
  using Fields = std::array<std::uint32_t, 10>;
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  Tokenizer small = shell();
  ASSERT_TRUE(small.install_virtual_unit_repeat(base::U8Set::from_bytes("a"), 0, 3));
  const auto [mask, p] = *virtual_unit_repeat_mask_tokenizer(small, 8);
  EXPECT_EQ(fields(p), (Fields{0, 3, 1, 4, kNone, 1, 1, kNone, 1, 1}));
  EXPECT_TRUE(mask.state_futures(3).is_empty());
  EXPECT_FALSE(mask.state_finalizers(3).is_empty());
  EXPECT_EQ(p.observation_descriptor().size(), 40u);

  Tokenizer big = shell();
  ASSERT_TRUE(big.install_virtual_unit_repeat(base::U8Set::from_bytes("ab"), 100, 200));
  const auto [mask2, q] = *virtual_unit_repeat_mask_tokenizer(big, 10);
  EXPECT_EQ(fields(q), (Fields{100, 200, 1, 24, 1, 90, 2, 12, 190, 13}));
  // Every token of up to 10 bytes from every count behaves alike in both.
  for (std::uint32_t count = 0; count <= 200; ++count) {
    const std::uint32_t full = count == 0 ? 0 : count;  // counter ids: g - 1 + count with g = 1
    std::uint32_t f = full;
    std::uint32_t m = *q.project(full);
    for (int k = 0; k < 10; ++k) {
      const auto fs = big.step(f, 'a');
      const auto ms = mask2.step(m, 'a');
      ASSERT_EQ(fs.has_value(), ms.has_value()) << count << "+" << k;
      if (!fs) break;
      f = *fs;
      m = *ms;
      ASSERT_EQ(big.state_finalizers(f).is_empty(), mask2.state_finalizers(m).is_empty()) << count << "+" << k;
    }
  }
  Tokenizer none = shell();
  EXPECT_FALSE(virtual_unit_repeat_mask_tokenizer(none, 8));
}

TEST(RepeatIntersectionMaskTokenizer, AgreesWithRuntimeUpToHorizon) {
  const Expr l = rep(lit("ab"), 0, 5000), r = rep(cls("ab"), 0, 6000);
  const auto d = virtual_binary_bounded_repeat_intersection_descriptor(Expr::intersect(l, r));
  ASSERT_TRUE(d);
  Tokenizer t = shell();
  ASSERT_TRUE(t.install_virtual_binary_repeat_intersection_component(*d, 0));
  // The projection as built (its descriptor lists every residual).
  const auto built = virtual_binary_repeat_intersections_mask_tokenizer(t, 4, false);
  ASSERT_TRUE(built);
  const auto& [mask, projections] = *built;
  EXPECT_FALSE(mask.has_virtual_runtime());
  EXPECT_EQ(projections[0].observation_descriptor().size(), 36 + 8 + 28 * projections[0].mask_state_count());
  std::mt19937 rng(7);
  std::uint32_t s = 1;
  for (int step = 0; step < 300; ++step) {
    // Every 4-byte continuation from here agrees on acceptance.
    const std::uint32_t m0 = *projections[0].project(s);
    for (int word = 0; word < 16; ++word) {
      std::uint32_t f = s, m = m0;
      for (int k = 0; k < 4; ++k) {
        const std::uint8_t b = (word >> k) & 1 ? 'b' : 'a';
        const auto fs = t.step(f, b);
        const auto ms = mask.step(m, b);
        ASSERT_EQ(fs.has_value(), ms.has_value());
        if (!fs) break;
        f = *fs;
        m = *ms;
        ASSERT_EQ(t.state_finalizers(f).is_empty(), mask.state_finalizers(m).is_empty());
      }
    }
    s = *t.step(s, step % 2 == 0 ? 'a' : 'b');
  }
  (void)rng;
}

}  // namespace
}  // namespace quenlor::lexer
