// Expanding runtime product states and coalescing uniform source states on
// hand-made product tables: source offset 10, product 0 standing exactly for
// source 4, product 1 for sources {1, 2, 3}, product 2 for {5, 6}, product 3
// with offsets out of range.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "runtime/commit/runtime_product.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {
namespace {

using commit::coalesce_uniform_runtime_source_states;
using commit::expand_runtime_product_states;

constexpr std::uint32_t kOffset = 10;

Constraint product_constraint() {
  Constraint c;
  c.static_tables.runtime_source_state_offset = kOffset;
  c.static_tables.runtime_product_source_offsets = {0, 0, 3, 5, 9};
  c.static_tables.runtime_product_source_states = {1, 2, 3, 5, 6};
  c.static_tables.runtime_product_exact_source_states = {4, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  c.static_tables.runtime_product_state_by_source_subset = {{{4}, 0}, {{1, 2, 3}, 1}, {{5, 6}, 2}};
  return c;
}

ParserGss graph(std::vector<std::uint32_t> stack) {
  return ParserGss::from_single_stack(std::move(stack), glr::DisallowAlternatives());
}

ParserGss guarded(std::vector<std::uint32_t> stack) {
  return ParserGss::from_single_stack(std::move(stack),
                                      glr::DisallowAlternatives(glr::TerminalsDisallowed().with_insert(11, 0)));
}

ParserStateMap map_of(std::vector<std::pair<std::uint32_t, ParserGss>> entries) {
  ParserStateMap map;
  for (auto& [state, stacks] : entries) map.push_back_unordered(state, std::move(stacks));
  return map;
}

std::vector<std::uint32_t> keys(const ParserStateMap& map) { return map.keys(); }

TEST(RuntimeProduct, ExpandsProductStates) {
  const Constraint c = product_constraint();
  const ParserGss a = graph({0, 1}), b = graph({0, 2});
  struct Case {
    const char* name;
    ParserStateMap map;
    std::vector<std::uint32_t> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"exact source of product 0", map_of({{0, a}}), {14}});
  cases.push_back({"three sources", map_of({{1, a}}), {11, 12, 13}});
  cases.push_back({"two alternatives of one product", map_of({{2, a}, {2, b}}), {15, 15, 16, 16}});
  cases.push_back({"offsets out of range", map_of({{3, a}}), {3}});
  cases.push_back({"source states stay", map_of({{1, a}, {12, b}}), {11, 12, 12, 13}});
  for (Case& k : cases) {
    expand_runtime_product_states(c, k.map);
    EXPECT_EQ(keys(k.map), k.expected) << k.name;
  }

  // The three sources of product 1 share the one graph.
  ParserStateMap shared = map_of({{1, a}});
  expand_runtime_product_states(c, shared);
  for (const auto& [state, stacks] : shared) EXPECT_EQ(stacks.top().get(), a.top().get()) << state;
  // Under one source state, entries keep the order they were inserted in:
  // product 1's graph before the graph already under source 12.
  ParserStateMap ordered = map_of({{1, a}, {12, b}});
  expand_runtime_product_states(c, ordered);
  EXPECT_EQ(ordered.entries()[1].second.top().get(), a.top().get());
  EXPECT_EQ(ordered.entries()[2].second.top().get(), b.top().get());
}

TEST(RuntimeProduct, CoalescesUniformSources) {
  const Constraint c = product_constraint();
  const ParserGss a = graph({0, 1}), a_copy = graph({0, 1}), b = graph({0, 2});
  struct Case {
    const char* name;
    ParserStateMap map;
    std::vector<std::uint32_t> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"equal handles", map_of({{15, a}, {16, a}}), {2}});
  cases.push_back({"structurally equal graphs", map_of({{15, a}, {16, a_copy}}), {2}});
  cases.push_back({"two graphs per source, in any order", map_of({{11, a}, {11, b}, {12, b}, {12, a}, {13, a}, {13, b}}),
                   {1, 1}});
  cases.push_back({"different graphs", map_of({{15, a}, {16, b}}), {15, 16}});
  cases.push_back({"runs of different lengths", map_of({{15, a}, {15, b}, {16, a}}), {15, 15, 16}});
  cases.push_back({"no product for the sources", map_of({{15, a}, {17, a}}), {15, 17}});
  cases.push_back({"a product state in the map", map_of({{1, a}, {15, a}}), {1, 15}});
  cases.push_back({"a guarded graph keeps the sources", map_of({{15, guarded({0, 1})}, {16, guarded({0, 1})}}),
                   {15, 16}});
  for (Case& k : cases) {
    coalesce_uniform_runtime_source_states(c, k.map);
    EXPECT_EQ(keys(k.map), k.expected) << k.name;
  }

  // Expanding and coalescing again gives the product state back.
  ParserStateMap round = map_of({{1, a}});
  expand_runtime_product_states(c, round);
  coalesce_uniform_runtime_source_states(c, round);
  EXPECT_EQ(keys(round), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(round.entries()[0].second.top().get(), a.top().get());
}

TEST(RuntimeProduct, LeavesOtherConstraintsAlone) {
  Constraint plain;
  ParserStateMap map = map_of({{0, graph({0})}, {12, graph({1})}});
  expand_runtime_product_states(plain, map);
  coalesce_uniform_runtime_source_states(plain, map);
  EXPECT_EQ(keys(map), (std::vector<std::uint32_t>{0, 12}));
}

TEST(RuntimeProduct, DebugLines) {
  const Constraint c = product_constraint();
  const diag::Sink lines = diag::Sink::when(true);
  testing::internal::CaptureStderr();
  ParserStateMap expanded = map_of({{1, graph({0})}});
  expand_runtime_product_states(c, expanded, lines);
  ParserStateMap kept = map_of({{15, guarded({0, 1})}, {16, guarded({0, 1})}});
  coalesce_uniform_runtime_source_states(c, kept, lines);
  ParserStateMap joined = map_of({{15, graph({0})}, {16, graph({0})}});
  coalesce_uniform_runtime_source_states(c, joined, lines);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quenlor/debug][runtime_product_expand] product=1 sources=[1, 2, 3] alternatives=1\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[quenlor/debug][runtime_product_keep_source] entries=2 sources=[5]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[quenlor/debug][runtime_product_coalesce] sources=[5, 6] product=2 alternatives=1\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace quenlor::runtime
