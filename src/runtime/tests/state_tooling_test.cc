// Stack counts and listings of a parser state map, against the stacks the
// map was built from.
#include "runtime/state/state_tooling.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime {
namespace {

using Stack = ParserGss::Stack;  // values bottom first

ParserGss graph(const std::vector<Stack>& stacks) { return ParserGss::from_stacks(stacks); }

Stack plain_stack(std::vector<std::uint32_t> bottom_first) { return {std::move(bottom_first), glr::DisallowAlternatives()}; }

TEST(StateTooling, CountsStopAtTheLimitAcrossTokenizerStates) {
  ParserStateMap map;
  map.insert(0, graph({plain_stack({1, 2}), plain_stack({1, 3}), plain_stack({4, 3})}));
  map.insert(7, graph({plain_stack({5}), plain_stack({6}), plain_stack({7}), plain_stack({8, 9}), plain_stack({8, 10})}));
  struct Case {
    std::size_t limit;
    std::size_t paths;
  };
  for (const Case c : {Case{0, 0}, Case{2, 2}, Case{3, 3}, Case{6, 6}, Case{8, 8}, Case{100, 8}}) {
    EXPECT_EQ(parser_path_count(map, c.limit), c.paths) << c.limit;
  }
  // Tops: {2, 3} under state 0 and {5, 6, 7, 9, 10} under state 7.
  EXPECT_EQ(parser_root_count(map), 7u);

  const ParserStateMap empty;
  EXPECT_EQ(parser_path_count(empty, 100), 0u);
  EXPECT_EQ(parser_root_count(empty), 0u);
  EXPECT_TRUE(debug_parser_stacks(empty).empty());
}

TEST(StateTooling, ListingMergesRepeatedTokenizerStatesSortedWithoutRepeats) {
  const glr::TerminalsDisallowed record = glr::TerminalsDisallowed::from_pairs({{3, 9}, {2, 4}, {3, 1}});
  const glr::DisallowAlternatives two_records =
      glr::DisallowAlternatives::from_records({record, glr::TerminalsDisallowed::from_pairs({{8, 8}})});
  const std::vector<Stack> first = {plain_stack({1, 2}), {{0, 5}, two_records}};
  const std::vector<Stack> second = {plain_stack({1, 2}), plain_stack({3})};
  ParserStateMap map;
  map.push_back_unordered(4, graph(first));
  map.push_back_unordered(4, graph(second));
  map.push_back_unordered(1, graph({plain_stack({6})}));

  const StackListing listing = debug_parser_stacks(map);
  const StackListing expected = {
      {1, {{{6}, {}}}},
      {4,
       {
           {{2, 1}, {}},
           {{3}, {}},
           {{5, 0}, {{2, {4}}, {3, {1, 9}}}},
           {{5, 0}, {{8, {8}}}},
       }},
  };
  EXPECT_EQ(listing, expected);
}

TEST(StateTooling, ListingRefusesMoreStacksThanItsLimitInOneTokenizerState) {
  auto many = [](std::uint32_t n) {
    std::vector<Stack> stacks;
    for (std::uint32_t i = 0; i < n; ++i) stacks.push_back(plain_stack({i}));
    return graph(stacks);
  };
  ParserStateMap at_limit;
  at_limit.insert(0, many(kDebugStackListLimit));
  at_limit.insert(1, many(kDebugStackListLimit));
  EXPECT_EQ(debug_parser_stacks(at_limit).at(1).second.size(), kDebugStackListLimit);

  ParserStateMap over;
  over.insert(0, many(kDebugStackListLimit + 1));
  try {
    (void)debug_parser_stacks(over);
    FAIL() << "listing did not stop";
  } catch (const Abort& failure) {
    EXPECT_NE(std::string(failure.what()).find("stack enumeration exceeded explicit limit"), std::string::npos);
  }
  // The counts have no such limit.
  EXPECT_EQ(parser_path_count(over, 1'000'000), kDebugStackListLimit + 1);
}

}  // namespace
}  // namespace quenlor::runtime
