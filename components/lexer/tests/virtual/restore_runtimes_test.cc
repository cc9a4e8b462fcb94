// Restoring the virtual runtimes of a tokenizer read back from its physical
// tables: every family rebuilt from its records (and, for the repeat
// families, found by scanning) answers runs as the installed original; the
// restores' refusals, one edited input each.
#include <gtest/gtest.h>

#include <functional>

#include "automata_support.h"
#include "bounded_code_support.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"

namespace quenlor::lexer {
namespace restore_runtimes_test {

using namespace testing;
using Kind = VirtualTokenizerRuntimeKind;
using Metadata = std::vector<VirtualTokenizerRuntimeMetadata>;
using Exprs = std::shared_ptr<const std::vector<Expr>>;

Exprs shared(std::vector<Expr> exprs) { return std::make_shared<const std::vector<Expr>>(std::move(exprs)); }

// What a load keeps: the physical tables, no runtime, no expressions.
Tokenizer physical_copy(const Tokenizer& t) { return Tokenizer::from_parts(t.dfa(), t.num_terminals(), nullptr); }

// A chain 0 -x-> 1 accepting terminal 0, over `terminals` terminals.
Tokenizer x_chain(std::uint32_t terminals) {
  DFA dfa(2);
  dfa.ensure_group_capacity(terminals);
  dfa.set_group_u8set(0, base::U8Set::from_bytes("x"));
  dfa.add_transition(0, 'x', 1);
  dfa.overwrite_state_metadata(1, testing::groups(terminals, {0}), base::BitSet(terminals));
  dfa.recompute_possible_futures();
  return Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}

// State 0 and one placeholder root per terminal of `root_terminals` (states
// 1, 2, ..., each behind an epsilon edge from 0, its futures that terminal),
// the terminals' byte sets those of their expressions.
Tokenizer placeholder_roots(const std::vector<Expr>& exprs, const std::vector<std::uint32_t>& root_terminals) {
  const auto n = static_cast<std::uint32_t>(exprs.size());
  DFA dfa(1 + root_terminals.size());
  dfa.ensure_group_capacity(n);
  for (std::uint32_t t = 0; t < n; ++t) dfa.set_group_u8set(t, expr_u8set(exprs[t]));
  base::BitSet start(n);
  for (std::uint32_t k = 0; k < root_terminals.size(); ++k) {
    dfa.add_epsilon_transition(0, k + 1);
    dfa.overwrite_state_metadata(k + 1, base::BitSet(n), testing::groups(n, {root_terminals[k]}));
    start.set(root_terminals[k]);
  }
  dfa.overwrite_state_metadata(0, base::BitSet(n), std::move(start));
  return Tokenizer::from_parts(std::move(dfa), n, nullptr);
}

// The longest width per matching terminal and the futures of the end set:
// what a run shows without naming lazily created states.
struct Observation {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> widths;
  std::vector<std::uint32_t> end_futures;
  bool operator==(const Observation&) const = default;
};
Observation observe(const Tokenizer& t, std::string_view input) {
  const TokenizerExecResult run = t.execute_from_state(input, 0);
  Observation out;
  for (const TokenizerMatch& m : run.matches) {
    if (out.widths.empty() || out.widths.back().first != m.id) out.widths.emplace_back(m.id, m.width);
  }
  base::BitSet futures(t.num_terminals());
  for (const std::uint32_t s : run.end_states) futures.union_with(t.state_futures(s));
  out.end_futures = members(futures);
  return out;
}

struct Family {
  const char* name;
  std::function<Tokenizer()> installed;
  std::vector<Expr> exprs;
  std::vector<std::string> inputs;
  bool scannable;  // a repeat family, found again without records
};

std::string times(std::string_view word, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += word;
  return out;
}

// '"' [abc@]{0,max} '"' & '"' [abc]+ '@' [abc]+ '"'
Expr email(std::uint64_t max) {
  const Expr word = plus(cls("abc"));
  return Expr::intersect(seq({lit("\""), rep(cls("abc@"), 0, max), lit("\"")}),
                         seq({lit("\""), word, lit("@"), word, lit("\"")}));
}

std::vector<Family> families() {
  std::vector<Family> out;
  {
    std::vector<Expr> exprs{lit("x"), rep(cls("ab"), 0, 5000)};
    out.push_back({"unit-component",
                   [] {
                     Tokenizer t = x_chain(2);
                     EXPECT_TRUE(t.install_virtual_unit_repeat_component(base::U8Set::from_bytes("ab"), 0, 5000, 1));
                     return t;
                   },
                   exprs,
                   {"x", "ab", "ba", times("ab", 2500), times("ab", 2500) + "a", "xa", ""},
                   true});
  }
  {
    std::vector<Expr> exprs{rep(cls("ab"), 2, 10000)};
    out.push_back({"single-unit", [exprs] { return *build_virtual_unit_repeat_tokenizer(exprs); }, exprs,
                   {"a", "ab", "abc", times("b", 10000), times("b", 10001)}, true});
  }
  {
    std::vector<Expr> exprs{lit("x"), rep(lit("ab"), 1, 5000), rep(lit("ba"), 0, 4096)};
    out.push_back({"repeat-intersections",
                   [exprs] {
                     Tokenizer t = x_chain(3);
                     std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> components;
                     components.emplace_back(*virtual_large_bounded_repeat_descriptor(exprs[1]), 1);
                     components.emplace_back(*virtual_large_bounded_repeat_descriptor(exprs[2]), 2);
                     EXPECT_TRUE(t.install_virtual_binary_repeat_intersection_components(std::move(components)));
                     return t;
                   },
                   exprs,
                   {"x", "ab", "aba", "ba", times("ab", 5000), times("ab", 5001), times("ba", 4096) + "b"},
                   true});
  }
  {
    // A giant bounded-code terminal and a small one, whose runtime the
    // records allow since it has an oracle.
    std::vector<Expr> exprs{lit("x"), email(5000), testing::xy_code(0, 40, testing::parity())};
    out.push_back({"residual",
                   [exprs] {
                     Tokenizer t = x_chain(3);
                     std::vector<std::pair<Expr, std::uint32_t>> components{{exprs[2], 2}, {exprs[1], 1}};
                     EXPECT_TRUE(t.install_virtual_residual_components(std::move(components)));
                     return t;
                   },
                   exprs,
                   {"x", "\"a@b\"", "\"ab@\"", "\"@b", "\"" + times("a", 4998) + "@b\"",
                    "\"" + times("a", 4999) + "@b\"", "axz", "axyxz", "ax"},
                   false});
  }
  return out;
}

TEST(RestoreVirtualRuntimes, EveryFamilyAnswersAsInstalled) {
  for (const Family& family : families()) {
    SCOPED_TRACE(family.name);
    const Tokenizer original = family.installed();
    ASSERT_TRUE(original.has_virtual_runtime());
    const Metadata metadata = original.virtual_runtime_metadata();
    std::vector<Tokenizer> restored;
    for (const bool preserve : {false, true}) {
      Tokenizer t = physical_copy(original);
      const auto error =
          preserve ? t.restore_terminal_exprs_with_virtual_runtime_metadata_preserving_residual_coordinates(
                         shared(family.exprs), metadata)
                   : t.restore_terminal_exprs_with_virtual_runtime_metadata(shared(family.exprs), metadata);
      ASSERT_EQ(error, std::nullopt);
      EXPECT_EQ(t.virtual_runtime_metadata(), metadata);
      restored.push_back(std::move(t));
    }
    if (family.scannable) {
      Tokenizer t = physical_copy(original);
      ASSERT_EQ(t.restore_terminal_exprs(shared(family.exprs)), std::nullopt);
      EXPECT_EQ(t.virtual_runtime_metadata(), metadata);
      restored.push_back(std::move(t));
    }
    for (const std::string& input : family.inputs) {
      const Observation expected = observe(original, input);
      for (std::size_t k = 0; k < restored.size(); ++k) {
        EXPECT_EQ(observe(restored[k], input), expected) << "restore " << k << " input of " << input.size();
      }
    }
  }
}

TEST(RestoreVirtualRuntimes, ResidualsAreNeverFoundByScanning) {
  const Family residual = families()[3];
  Tokenizer t = physical_copy(residual.installed());
  ASSERT_EQ(t.restore_terminal_exprs(shared(residual.exprs)), std::nullopt);
  EXPECT_FALSE(t.has_virtual_runtime());
  EXPECT_EQ(t.exprs()->size(), 3u);
}

// One refusal: the tokenizer, the expressions and records handed to the
// restore (`scan` for the restore without records), and the message.
struct Refusal {
  const char* name;
  std::function<Tokenizer()> tokenizer;
  std::function<Exprs()> exprs;
  Metadata metadata;
  bool scan;
  std::string message;
};

TEST(RestoreVirtualRuntimes, Refusals) {
  const std::vector<Family> all = families();
  const auto loaded = [&](std::size_t family) {
    return [&all, family] { return physical_copy(all[family].installed()); };
  };
  const auto exprs_of = [&](std::size_t family) { return [&all, family] { return shared(all[family].exprs); }; };
  const Metadata unit = all[0].installed().virtual_runtime_metadata();          // {unit, 1, 2}
  const Metadata products = all[2].installed().virtual_runtime_metadata();      // roots 2, 3
  const Metadata residuals = all[3].installed().virtual_runtime_metadata();     // terminals 1, 2
  const auto edited = [](Metadata m, const std::function<void(Metadata&)>& edit) {
    edit(m);
    return m;
  };
  const std::vector<Expr> giants8 = [] {
    std::vector<Expr> e(8, lit("q"));
    e[3] = rep(cls("a"), 0, 5000);
    e[7] = rep(cls("b"), 0, 5000);
    return e;
  }();
  const std::vector<Expr> two_giants{rep(cls("a"), 0, 5000), rep(cls("b"), 0, 5000)};
  const std::vector<Expr> huge_unit{rep(cls("a"), 0, 2147483647)};
  const std::vector<Expr> small_units{rep(cls("a"), 0, 10), rep(cls("b"), 0, 10)};

  const std::vector<Refusal> cases = {
      {"expression count", loaded(0), [] { return shared({lit("x"), lit("y"), lit("z")}); }, unit, false,
       "serialized tokenizer has 3 terminal expressions for 2 terminals"},
      {"no expressions", loaded(0), [] { return Exprs(); }, unit, false,
       "serialized virtual runtime metadata has no terminal expressions"},
      {"giants without records", [&] { return placeholder_roots(giants8, {}); }, [&] { return shared(giants8); }, {},
       false, "serialized virtual runtime terminal ownership mismatch: missing required {3, 7}, found {}"},
      {"duplicate owners", loaded(3), exprs_of(3),
       edited(residuals, [](Metadata& m) { m.push_back({Kind::Residual, m[0].terminal, 1}); }), false,
       "serialized virtual runtime metadata contains duplicate terminal owners"},
      {"uncertified terminal", loaded(3), exprs_of(3),
       edited(residuals, [](Metadata& m) { m.push_back({Kind::Residual, 0, 1}); }), false,
       "serialized virtual runtime terminal ownership mismatch: terminal 0 is not a required giant component or a "
       "certified bounded-code residual"},
      {"shared root", loaded(2), exprs_of(2), edited(products, [](Metadata& m) { m[1].root_state = m[0].root_state; }),
       false, "serialized virtual runtime metadata has invalid terminal/root ownership"},
      {"root with a finalizer", loaded(0), exprs_of(0), edited(unit, [](Metadata& m) { m[0].root_state = 1; }), false,
       "serialized virtual runtime has invalid physical proxy root 1"},
      {"root 0 beside other terminals", loaded(0), exprs_of(0), edited(unit, [](Metadata& m) { m[0].root_state = 0; }),
       false, "serialized virtual runtime has invalid physical proxy root 0"},
      {"single unit rooted off 0", loaded(1), exprs_of(1),
       Metadata{{Kind::ZeroMinUnitRepeat, 0, 1}}, false,
       "serialized virtual runtime has invalid physical proxy root 1"},
      {"unit beside residual", [&] { return placeholder_roots(two_giants, {0, 1}); },
       [&] { return shared(two_giants); },
       Metadata{{Kind::ZeroMinUnitRepeat, 0, 1}, {Kind::Residual, 1, 2}}, false,
       "serialized arithmetic unit runtime cannot coexist with other virtual runtimes"},
      {"product before residual", [&] { return placeholder_roots(two_giants, {0, 1}); },
       [&] { return shared(two_giants); },
       Metadata{{Kind::BinaryRepeatIntersection, 0, 1}, {Kind::Residual, 1, 2}}, false,
       "serialized residual runtime cannot coexist with another virtual runtime family"},
      {"P + max above 2147483648", [&] { return placeholder_roots(huge_unit, {0}); }, [&] { return shared(huge_unit); },
       Metadata{{Kind::ZeroMinUnitRepeat, 0, 1}}, false,
       "serialized virtual unit runtime exceeds tokenizer state-id space"},
      {"residual root without futures",
       [&] {
         Tokenizer t = loaded(3)();
         const std::uint32_t root = residuals[0].root_state;
         t.dfa_mut().overwrite_state_metadata(root, base::BitSet(3), base::BitSet(3));
         return t;
       },
       exprs_of(3), residuals, false,
       "serialized residual root " + std::to_string(residuals[0].root_state) + " has inconsistent future metadata"},
      {"two unit candidates", [&] { return placeholder_roots(small_units, {0, 1}); },
       [&] { return shared(small_units); }, {}, true,
       "serialized tokenizer contains multiple virtual bounded-repeat proxy roots"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Tokenizer t = c.tokenizer();
    const auto error = c.scan ? t.restore_terminal_exprs(c.exprs())
                              : t.restore_terminal_exprs_with_virtual_runtime_metadata(c.exprs(), c.metadata);
    EXPECT_EQ(error, std::optional<std::string>(c.message));
    EXPECT_FALSE(t.has_virtual_runtime());
  }
}

TEST(RestoreVirtualRuntimes, EdgesThatPass) {
  // A failed re-attachment keeps the previous list.
  Tokenizer kept = physical_copy(families()[0].installed());
  ASSERT_EQ(kept.restore_terminal_exprs_arc_only(shared({lit("x"), lit("y")})), std::nullopt);
  EXPECT_TRUE(kept.restore_terminal_exprs_arc_only(shared({lit("x")})).has_value());
  EXPECT_EQ(kept.exprs()->size(), 2u);
  // No expressions and no records: nothing to rebuild.
  Tokenizer bare = physical_copy(families()[0].installed());
  EXPECT_EQ(bare.restore_terminal_exprs_with_virtual_runtime_metadata(nullptr, {}), std::nullopt);
  EXPECT_FALSE(bare.has_virtual_runtime());
  // P = 1 and max = 2147483647 fit the single-unit case.
  const std::vector<Expr> huge{rep(cls("a"), 0, 2147483647)};
  Tokenizer single = placeholder_roots(huge, {});
  single.dfa_mut().overwrite_state_metadata(0, base::BitSet(1), testing::groups(1, {0}));
  ASSERT_EQ(single.restore_terminal_exprs_with_virtual_runtime_metadata(shared(huge),
                                                                         Metadata{{Kind::ZeroMinUnitRepeat, 0, 0}}),
            std::nullopt);
  EXPECT_EQ(single.virtual_unit_repeat()->max(), 2147483647u);
  // A unit candidate with two proxy states is passed over.
  const std::vector<Expr> small{rep(cls("a"), 0, 10)};
  Tokenizer twice = placeholder_roots(small, {0, 0});
  ASSERT_EQ(twice.restore_terminal_exprs(shared(small)), std::nullopt);
  EXPECT_FALSE(twice.has_virtual_runtime());
}

TEST(RestoreVirtualRuntimes, ProfileLinesUnderTheLoadSwitch) {
  const Family residual = families()[3];
  const Tokenizer original = residual.installed();
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    test_support::ScopedEnv env("QUENLOR_PROFILE_DYNAMIC_LOAD", value);
    Tokenizer t = physical_copy(original);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(t.restore_terminal_exprs_with_virtual_runtime_metadata(shared(residual.exprs),
                                                                      original.virtual_runtime_metadata()),
              std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const bool on = value != nullptr;
    EXPECT_EQ(err.find("[quenlor/profile][virtual_runtime_restore_preamble] state_scan_ms=") != std::string::npos, on);
    EXPECT_EQ(err.find("[quenlor/profile][virtual_residual_restore] terminal=1 support_ms=") != std::string::npos, on);
  }
}

}  // namespace restore_runtimes_test
}  // namespace quenlor::lexer
