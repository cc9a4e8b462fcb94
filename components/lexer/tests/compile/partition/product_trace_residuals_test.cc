// The product-trace residual tokenizer and the residual derivation of its
// exceptional terminals: the derivation on a hand-made trace, the builder's
// refusals and layout, and on random grammars with intersections and
// exclusions, coordinates and exclusion certificates checked against the
// tokenizer and a brute-force matcher.
#include <functional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "automata/lexer/compile/partition/terminal_residual_derivation.h"
#include "pipeline_support.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/partition/residual_tokenizers.h"
#include "quenlor/lexer/compile/expr/single_group_analysis.h"
#include "residual_support.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t X = NO_RESIDUAL_STATE;

using testing::shared_dfa;
using testing::shared_exprs;

DFA with_futures(DFA dfa) {
  dfa.recompute_possible_futures();
  return dfa;
}

// A two-terminal partition (global terminals 5 and 9) whose local group 0 is
// base minus operand: plan groups 0, 1, 2 on coordinates 0, 1, 2, group 2 the
// excluded operand. Component states 1 and 2 differ only on coordinate 1,
// outside group 0's sources; group 0 is dead at state 3.
struct DerivationFixture {
  DFA component = [] {
    DFA d = testing::make_dfa(4, 2, {{0, 'a', 1}, {0, 'b', 2}, {1, 'a', 3}, {2, 'a', 3}}, {{1, {0}}, {2, {0}}, {3, {1}}});
    d.set_group_u8set(0, base::U8Set::from_bytes("ab"));
    return with_futures(std::move(d));
  }();
  std::shared_ptr<const DFA> left = shared_dfa(with_futures(testing::make_dfa(2, 1, {{0, 'a', 1}, {0, 'b', 1}}, {{1, {0}}})));
  std::shared_ptr<const DFA> right =
      shared_dfa(with_futures(testing::make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 1}, {1, 'c', 2}}, {{2, {0}}})));
  std::vector<std::shared_ptr<const DFA>> product_residuals{nullptr, left};
  std::vector<std::optional<ExceptionalTerminalRecord>> exceptional{ExceptionalTerminalRecord{{2}, {}}, std::nullopt};
  std::vector<std::uint32_t> group_coordinates{0, 1, 2};
  ProductTupleTable table{3, {0, 0, 0, /**/ 1, 1, 1, /**/ 1, 2, 1, /**/ X, 3, X}};
  std::vector<std::uint64_t> terminals{5, 9};
  std::vector<Expr> sources = [] {
    std::vector<Expr> out(10, Expr::epsilon());
    out[5] = Expr::exclude(testing::lit("a"), testing::lit("b"));
    return out;
  }();
  std::vector<ProductComponent> components{ProductComponent::dfa(left), ProductComponent::dfa(left),
                                           ProductComponent::dfa(right)};

  TerminalResidualDerivationInputs inputs() const {
    return {product_residuals, exceptional, group_coordinates, &component, &table, terminals, sources, components};
  }
};

TEST(TerminalResidualDerivation, QuotientCertificateAndRefusals) {
  using namespace testing;
  DerivationFixture f;
  auto derived = derive_terminal_residual(0, f.inputs());
  const auto* source = std::get_if<ComplexTerminalSource>(&derived);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->state_map, (std::vector<std::uint32_t>{0, 1, 1, X}));
  ASSERT_EQ(source->dfa->num_states(), 2u);
  EXPECT_EQ(source->dfa->transitions(0).size(), 2u);
  EXPECT_TRUE(source->dfa->transitions(1).empty());  // the step into state 3 is dropped
  EXPECT_TRUE(source->dfa->states()[1].finalizers.contains(0));
  EXPECT_EQ(source->dfa->group_id_to_u8set()[0], base::U8Set::from_bytes("ab"));
  ASSERT_TRUE(source->exclusion_certificate);
  EXPECT_EQ(source->exclusion_certificate->left_dfa, f.left);
  EXPECT_EQ(*source->exclusion_certificate->states,
            (std::vector<TerminalExclusionResidualState>{{0, 0, 2}, {1, 1, 1}}));

  // A group with a product residual answers before anything is checked.
  TerminalResidualDerivationInputs no_table = f.inputs();
  no_table.tuple_table = nullptr;
  EXPECT_TRUE(std::holds_alternative<NotExceptionalTerminal>(derive_terminal_residual(1, no_table)));
  EXPECT_TRUE(std::holds_alternative<TerminalResidualDerivationFailed>(derive_terminal_residual(0, no_table)));
  // Neither a residual nor a record; a partner beyond the plan's groups.
  DerivationFixture unrecorded;
  unrecorded.exceptional[0].reset();
  EXPECT_TRUE(std::holds_alternative<TerminalResidualDerivationFailed>(
      derive_terminal_residual(0, unrecorded.inputs())));
  DerivationFixture far;
  far.exceptional[0]->exclusions = {7};
  EXPECT_TRUE(std::holds_alternative<TerminalResidualDerivationFailed>(derive_terminal_residual(0, far.inputs())));

  // Not live at the start: the one-state dead residual, nothing mapped.
  DerivationFixture dead;
  dead.component = make_dfa(2, 2, {{0, 'a', 1}}, {{1, {1}}});
  dead.component.set_group_u8set(0, base::U8Set::from_bytes("z"));
  dead.component = with_futures(std::move(dead.component));
  dead.table = {3, {0, 0, 0, 1, 1, 1}};
  auto dead_derived = derive_terminal_residual(0, dead.inputs());
  const auto* dead_source = std::get_if<ComplexTerminalSource>(&dead_derived);
  ASSERT_TRUE(dead_source);
  EXPECT_EQ(dead_source->state_map, (std::vector<std::uint32_t>{X, X}));
  EXPECT_EQ(dead_source->dfa->num_states(), 1u);
  EXPECT_FALSE(dead_source->dfa->states()[0].finalizers.contains(0));
  EXPECT_EQ(dead_source->dfa->group_id_to_u8set()[0], base::U8Set::from_bytes("z"));
  EXPECT_FALSE(dead_source->exclusion_certificate);
}

TEST(TerminalResidualDerivation, CertificateShapes) {
  using namespace testing;
  struct Case {
    const char* name;
    std::function<void(DerivationFixture&)> change;
    std::optional<std::vector<TerminalExclusionResidualState>> expected;
  };
  const std::vector<Case> cases = {
      {"plain", [](DerivationFixture&) {}, std::vector<TerminalExclusionResidualState>{{0, 0, 2}, {1, 1, 1}}},
      {"right operand out", [](DerivationFixture& f) { f.table.cells = {0, 0, 0, 1, 1, X, 1, 2, X, X, 3, X}; },
       std::vector<TerminalExclusionResidualState>{{0, 0, 2}, {1, X, X}}},
      {"second exclusion", [](DerivationFixture& f) { f.exceptional[0]->exclusions = {1, 2}; }, std::nullopt},
      {"intersection too", [](DerivationFixture& f) { f.exceptional[0]->intersections = {1}; }, std::nullopt},
      {"one coordinate", [](DerivationFixture& f) { f.group_coordinates = {0, 1, 0}; }, std::nullopt},
      {"not an exclusion", [](DerivationFixture& f) { f.sources[5] = lit("a"); }, std::nullopt},
      {"live cycle",
       [](DerivationFixture& f) {
         f.components[2] = ProductComponent::dfa(
             shared_dfa(with_futures(make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 1}, {1, 'c', 2}, {2, 'c', 1}}, {{2, {0}}}))));
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    DerivationFixture f;
    c.change(f);
    auto derived = derive_terminal_residual(0, f.inputs());
    const auto* source = std::get_if<ComplexTerminalSource>(&derived);
    ASSERT_TRUE(source) << c.name;
    if (!c.expected) {
      EXPECT_FALSE(source->exclusion_certificate) << c.name;
    } else {
      ASSERT_TRUE(source->exclusion_certificate) << c.name;
      EXPECT_EQ(*source->exclusion_certificate->states, *c.expected) << c.name;
    }
  }

  DerivationFixture f;
  TerminalResidualDerivationInputs profiled = f.inputs();
  profiled.profile = true;
  ::testing::internal::CaptureStderr();
  derive_terminal_residual(0, profiled);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
      "[quenlor/profile][product_trace_exceptional_terminal] local_group=0 exclusions=1 intersections=0 "
      "source_states=2 source_transitions=2 source_compile_ms="));
}

std::optional<Tokenizer> build_tokenizer(const std::vector<Expr>& exprs, const std::vector<std::uint32_t>& ids,
                               const ResidualIsolationClasses* classes = nullptr,
                               std::optional<bool> adaptive = false, bool allow_shared = true) {
  return build_partitioned_tokenizer_with_product_trace_terminal_residuals(exprs, std::nullopt, ids, classes,
                                                                          shared_exprs(exprs), adaptive, allow_shared);
}

TEST(ProductTraceResidualTokenizer, RefusalsAndLayout) {
  using namespace testing;
  const std::vector<Expr> exprs = {plus(lit("ab")), lit("b"), Expr::exclude(plus(cls("ab")), lit("ab"))};
  EXPECT_FALSE(build_tokenizer({}, {}));
  EXPECT_FALSE(build_tokenizer(exprs, {0, 0}));
  EXPECT_FALSE(build_partitioned_tokenizer_with_product_trace_terminal_residuals(
      exprs, std::nullopt, std::vector<std::uint32_t>{0, 0, 0}, nullptr, shared_exprs({lit("a")}), false, true));
  EXPECT_FALSE(build_tokenizer(exprs, {0, 0, 0}, nullptr, true));
  {
    ScopedEnv adaptive("QUENLOR_LEXER_ADAPTIVE", "1");
    EXPECT_FALSE(build_tokenizer(exprs, {0, 0, 0}, nullptr, std::nullopt));
    EXPECT_TRUE(build_tokenizer(exprs, {0, 0, 0}, nullptr, false));
  }
  const ResidualIsolationClasses good = {7, 7, std::nullopt};
  EXPECT_TRUE(build_tokenizer(exprs, {0, 0, 1}, &good));
  const ResidualIsolationClasses distinct = {7, 8, std::nullopt};
  EXPECT_FALSE(build_tokenizer(exprs, {0, 0, 1}, &distinct));
  const ResidualIsolationClasses mixed = {7, std::nullopt, std::nullopt};
  EXPECT_FALSE(build_tokenizer(exprs, {0, 0, 1}, &mixed));
  const ResidualIsolationClasses across = {7, 7, 7};
  EXPECT_TRUE(build_tokenizer(exprs, {0, 0, 1}, &across));

  // Partitions [1, 0, 1]: [b] first at state 1, then [a, c]; b's rows list
  // only its live states, under their own ids.
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
  ::testing::internal::CaptureStderr();
  std::optional<Tokenizer> tokenizer = build_tokenizer(exprs, {1, 0, 1});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tokenizer);
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][product_trace_terminal_residual_coordinates] terminals=3 states=" +
      std::to_string(tokenizer->num_states()) + " elapsed_ms=",
      "[quenlor/profile][product_trace_exceptional_terminal] local_group=1 exclusions=1"}));
  const TerminalResidualCoordinates& table = *tokenizer->terminal_residual_coordinates();
  const DFA& b_dfa = *(*table.terminal_dfas)[1];
  const auto b_states = static_cast<std::uint32_t>(b_dfa.num_states());
  EXPECT_EQ(tokenizer->dfa().states()[0].epsilon_targets, (std::vector<std::uint32_t>{1, 1 + b_states}));
  EXPECT_TRUE(table.row(0).empty());
  for (std::uint32_t s = 0; s < b_states; ++s) {
    const auto row = table.row(1 + s);
    const bool live = single_group_dfa_state_is_live(b_dfa, s);
    const ResidualRow expected = live ? ResidualRow{{1, s}} : ResidualRow{};
    EXPECT_EQ(std::vector(row.begin(), row.end()), expected) << s;
  }
  ASSERT_TRUE((*table.exclusion_certificates)[2]);
  EXPECT_FALSE((*table.exclusion_certificates)[0]);
  expect_coordinates_match(*tokenizer, "ab", 5);
}

// A terminal over a, b, c: now and then an exclusion (of a finite operand,
// so that it carries a certificate, or of any), an intersection, or a
// nesting of both.
Expr random_terminal(testing::RandomExpr& random, std::mt19937& rng) {
  switch (rng() % 7) {
    case 0:
    case 1: {
      std::vector<Expr> words;
      for (int i = 1 + static_cast<int>(rng() % 3); i > 0; --i) words.push_back(random(1));
      return Expr::exclude(random(3), Expr::choice(std::move(words)));
    }
    case 2:
      return Expr::exclude(random(3), random(2));
    case 3:
      return Expr::intersect(random(3), random(3));
    case 4:
      return Expr::exclude(Expr::intersect(random(2), random(2)), random(2));
    default:
      return random(3);
  }
}

// Shortest input from its component's start to every tokenizer state.
std::vector<std::optional<std::string>> witness_prefixes(const DFA& dfa) {
  std::vector<std::optional<std::string>> out(dfa.num_states());
  std::vector<std::uint32_t> queue;
  for (std::uint32_t root : dfa.states()[0].epsilon_targets) {
    out[root] = "";
    queue.push_back(root);
  }
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const std::uint32_t s = queue[i];
    for (const CharTransition& t : dfa.states()[s].transitions) {
      if (out[t.target]) continue;
      out[t.target] = *out[s] + static_cast<char>(t.byte);
      queue.push_back(t.target);
    }
  }
  return out;
}

// Every certificate entry met at a tokenizer state with witness prefix p:
// its left state continues exactly as the base does after p, its right state
// is present exactly when the excluded operand can still match after p, and
// then no match is longer than its remaining count and one is that long.
// Returns the number of entries checked.
std::size_t expect_certificates_match(const Tokenizer& tokenizer, const std::vector<Expr>& exprs,
                                      std::string_view alphabet, std::size_t max_len) {
  using namespace testing;
  const TerminalResidualCoordinates& table = *tokenizer.terminal_residual_coordinates();
  const auto prefixes = witness_prefixes(tokenizer.dfa());
  const std::vector<std::string> inputs = all_strings(alphabet, max_len);
  std::size_t checked = 0;
  for (std::uint32_t s = 1; s < tokenizer.dfa().num_states(); ++s) {
    for (const auto& [t, q] : table.row(s)) {
      const auto& certificate = (*table.exclusion_certificates)[t];
      if (!certificate) continue;
      const auto* exclude = strip_shared(exprs[t]).as<Expr::Exclude>();
      EXPECT_TRUE(exclude && prefixes[s]);
      if (!exclude || !prefixes[s] || q >= certificate->states->size()) {
        ADD_FAILURE() << "state " << s << " terminal " << t;
        return checked;
      }
      const TerminalExclusionResidualState& entry = (*certificate->states)[q];
      const std::string& p = *prefixes[s];
      bool right_matches = false;
      std::size_t longest = 0;
      for (const std::string& w : inputs) {
        EXPECT_EQ(dfa_accepts_from(*certificate->left_dfa, entry.left_state, 0, w), expr_matches(*exclude->expr, p + w))
            << "left, state " << s << " terminal " << t << " after \"" << p << "\" input \"" << w << "\"";
        if (expr_matches(*exclude->exclude, p + w)) {
          right_matches = true;
          longest = std::max(longest, w.size());
        }
      }
      if (entry.right_state == X) {
        EXPECT_FALSE(right_matches) << "state " << s << " terminal " << t;
      } else {
        EXPECT_LE(longest, entry.right_max_remaining) << "state " << s << " terminal " << t;
        if (entry.right_max_remaining <= max_len) {
          EXPECT_EQ(longest, entry.right_max_remaining) << "state " << s << " terminal " << t;
        }
      }
      ++checked;
    }
  }
  return checked;
}

// One to five random terminals, now and then a repeat of an earlier one,
// each in partition 0 or 1.
struct RandomGrammar {
  std::vector<Expr> exprs;
  std::vector<std::uint32_t> ids;

  explicit RandomGrammar(std::uint32_t seed) {
    testing::RandomExpr random(seed);
    std::mt19937 rng(seed);
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      exprs.push_back(i > 0 && rng() % 5 == 0 ? exprs[rng() % i] : random_terminal(random, rng));
      ids.push_back(rng() % 2);
    }
  }
};

TEST(ProductTraceResidualTokenizer, RandomGrammarsMatchTheTokenizerAndBruteForce) {
  using namespace testing;
  std::size_t certified = 0, declined = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    const auto [exprs, ids] = RandomGrammar(seed);
    for (bool allow_shared : {true, false}) {
      std::optional<Tokenizer> tokenizer = build_tokenizer(exprs, ids, nullptr, false, allow_shared);
      if (!tokenizer) {
        ++declined;
        continue;
      }
      expect_groups_match(tokenizer->dfa(), exprs, "abc", 4);
      expect_coordinates_match(*tokenizer, "abc", 5);
      if (HasFatalFailure()) FAIL() << "seed " << seed;
      certified += expect_certificates_match(*tokenizer, exprs, "abc", 5);
      if (HasFailure()) FAIL() << "seed " << seed << " shared " << allow_shared;
    }
  }
  EXPECT_GT(certified, 0u);
  EXPECT_LT(declined, 10u);
}

// A floor refuses only a product whose tokenizer, on this road or on the
// plain partitioned build a decline falls back to, is past its limit, and
// both roads refuse alike; at or above the tokenizer's size it changes
// nothing. Both roads lay out the same products, which is what lets the
// floor speak for either.
TEST(ProductTraceResidualTokenizer, StateFloorRefusesOnlyPastBothRoadsSizes) {
  using namespace testing;
  struct Refused {};
  std::size_t refusals = 0, compared = 0;
  for (std::uint32_t seed = 1; seed <= 120; ++seed) {
    const auto [exprs, ids] = RandomGrammar(seed);
    // A lone partition is left alone: the fallback compiles it unrewritten
    // and with no root.
    const bool partitioned = std::set<std::uint32_t>(ids.begin(), ids.end()).size() >= 2;
    const std::vector<std::string> labels(exprs.size(), "t");
    const ResidualIsolationClasses classes(exprs.size(), std::nullopt);
    const std::uint64_t plain = build_regex_partitioned(exprs, ids).dfa.num_states();
    const std::optional<Tokenizer> unbounded = build_tokenizer(exprs, ids);
    if (unbounded && partitioned) {
      EXPECT_EQ(unbounded->num_states(), plain) << "seed " << seed;
      ++compared;
    }
    for (const std::uint64_t limit : {std::uint64_t{1}, plain / 2, plain - 1, plain, plain + 1}) {
      const ProductStateFloor floor{limit, [] { throw Refused{}; }};
      bool traced_refused = false, plain_refused = false;
      try {
        const std::optional<Tokenizer> bounded = build_partitioned_tokenizer_with_product_trace_terminal_residuals(
            exprs, std::nullopt, ids, nullptr, shared_exprs(exprs), false, true, &floor);
        ASSERT_EQ(bounded.has_value(), unbounded.has_value()) << "seed " << seed << " limit " << limit;
        if (bounded) EXPECT_EQ(bounded->num_states(), unbounded->num_states()) << "seed " << seed;
      } catch (const Refused&) {
        traced_refused = true;
      }
      try {
        EXPECT_EQ(build_regex_partitioned_with_profile_labels_and_residual_isolation(exprs, labels, ids, classes, &floor)
                      .dfa.num_states(),
                  plain)
            << "seed " << seed;
      } catch (const Refused&) {
        plain_refused = true;
      }
      if (traced_refused || plain_refused) {
        EXPECT_LT(limit, plain) << "seed " << seed;
        ++refusals;
      }
      // A declined trace may stop before it walks every partition.
      if (traced_refused || unbounded) EXPECT_EQ(traced_refused, plain_refused) << "seed " << seed << " " << limit;
    }
  }
  EXPECT_GT(compared, 30u);
  EXPECT_GT(refusals, 30u);
}

// The dense road of a binary intersection counts toward the floor too: its
// pairs are the finished product's states, traced or not, so a product of P
// states refuses under a limit of P on both roads and at P + 1 changes
// nothing.
TEST(ProductTraceResidualTokenizer, StateFloorCountsTheDenseIntersection) {
  using namespace testing;
  struct Refused {};
  const std::vector<std::pair<Expr, Expr>> operands = {
      {plus(cls("abc")), Expr::repeat(cls("ab"), 2, 4)},
      {Expr::seq({lit("a"), star(cls("ab"))}), Expr::seq({star(cls("abc")), lit("b")})},
  };
  for (const auto& [a, b] : operands) {
    const std::vector<Expr> exprs = {Expr::intersect(a, b), lit("c"), plus(cls("ab"))};
    const std::vector<std::uint32_t> ids = {0, 1, 1};
    const std::vector<std::string> labels(exprs.size(), "t");
    const ResidualIsolationClasses classes(exprs.size(), std::nullopt);
    // The intersection's partition, as the partitioned build compiles it.
    const std::vector<std::uint64_t> first = {0};
    const std::uint64_t product = compile_terminal_ids_with_shared_duplicate_cache(exprs, labels, first, nullptr)
                                      .num_states();
    const std::uint64_t plain = build_regex_partitioned(exprs, ids).dfa.num_states();
    const std::optional<Tokenizer> unbounded = build_tokenizer(exprs, ids);
    ASSERT_TRUE(unbounded);
    ASSERT_GT(plain, product + 1);
    for (const std::uint64_t limit : {product, product + 1}) {
      const ProductStateFloor floor{limit, [] { throw Refused{}; }};
      bool traced_refused = false, plain_refused = false;
      try {
        const std::optional<Tokenizer> bounded = build_partitioned_tokenizer_with_product_trace_terminal_residuals(
            exprs, std::nullopt, ids, nullptr, shared_exprs(exprs), false, true, &floor);
        ASSERT_TRUE(bounded);
        EXPECT_EQ(bounded->num_states(), unbounded->num_states());
      } catch (const Refused&) {
        traced_refused = true;
      }
      try {
        EXPECT_EQ(build_regex_partitioned_with_profile_labels_and_residual_isolation(exprs, labels, ids, classes, &floor)
                      .dfa.num_states(),
                  plain);
      } catch (const Refused&) {
        plain_refused = true;
      }
      EXPECT_EQ(traced_refused, limit == product) << "limit " << limit;
      EXPECT_EQ(plain_refused, limit == product) << "limit " << limit;
    }
  }
}

}  // namespace
}  // namespace quenlor::lexer
