// Component token coordinates against brute force: on random partitions the
// coordinates are the parent tokens grouped by their tuple of component
// classes, and each component class lists exactly the coordinates inside it,
// on every road and under both pair-road switches.
#include "compiler/composition/token_coordinates.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::compiler {
namespace token_coordinates_test {

using runtime::Constraint;
using test_support::ScopedEnv;
constexpr std::uint32_t kNone = 0xFFFFFFFF;

Constraint partitioned(std::vector<std::uint32_t> map) {
  Constraint c;
  c.static_tables.original_token_to_internal = std::move(map);
  return c;
}

// Per coordinate (as a set of tokens), its class in every component.
std::map<std::set<std::uint32_t>, std::vector<std::uint32_t>> reference(
    const std::vector<const Constraint*>& components, const std::vector<std::uint32_t>& tokens) {
  std::map<std::vector<std::uint32_t>, std::set<std::uint32_t>> by_key;
  for (std::uint32_t t : tokens) {
    std::vector<std::uint32_t> key;
    for (const Constraint* c : components) {
      const auto& map = c->static_tables.original_token_to_internal;
      key.push_back(t < map.size() ? map[t] : kNone);
    }
    if (std::any_of(key.begin(), key.end(), [](std::uint32_t k) { return k != kNone; })) by_key[key].insert(t);
  }
  std::map<std::set<std::uint32_t>, std::vector<std::uint32_t>> out;
  for (auto& [key, members] : by_key) out[members] = key;
  return out;
}

void expect_matches_reference(const DirectComponentTokenCoordinates& got,
                              const std::vector<const Constraint*>& components,
                              const std::vector<std::uint32_t>& tokens) {
  const auto expected = reference(components, tokens);
  ASSERT_EQ(got.coordinate_to_tokens.size(), expected.size());
  for (std::uint32_t c = 0; c < got.coordinate_to_tokens.size(); ++c) {
    const auto& members = got.coordinate_to_tokens[c];
    const std::set<std::uint32_t> set(members.begin(), members.end());
    ASSERT_TRUE(expected.contains(set));
    EXPECT_EQ(got.coordinate_representative[c], members.front());
    for (std::uint32_t t : members) EXPECT_EQ(got.original_to_coordinate[t], c);
    const std::vector<std::uint32_t>& key = expected.at(set);
    for (std::size_t k = 0; k < components.size(); ++k) {
      for (std::uint32_t i = 0; i < got.component_class_to_coordinates[k].size(); ++i) {
        const auto& listed = got.component_class_to_coordinates[k][i];
        EXPECT_EQ(std::count(listed.begin(), listed.end(), c), key[k] == i ? 1 : 0);
        EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
      }
    }
  }
  EXPECT_FALSE(got.identity);
}

TEST(TokenCoordinates, RandomPartitionsMatchBruteForce) {
  std::mt19937 rng(116);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t n = 1 + rng() % 24;
    const std::size_t count = 2 + rng() % 3;  // the pair road and the general road
    std::vector<Constraint> owned;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t classes = 1 + rng() % 5;
      std::vector<std::uint32_t> map(rng() % 3 == 0 ? n - rng() % n : n);
      for (std::uint32_t& v : map) v = rng() % 6 == 0 ? kNone : rng() % classes;
      if (std::all_of(map.begin(), map.end(), [](std::uint32_t v) { return v == kNone; })) map.assign(n, 0);
      owned.push_back(partitioned(std::move(map)));
    }
    std::vector<const Constraint*> components;
    for (const Constraint& c : owned) components.push_back(&c);
    std::vector<std::uint32_t> tokens;
    for (std::uint32_t t = 0; t < n; ++t) {
      if (rng() % 4 != 0) tokens.push_back(t);
    }
    SCOPED_TRACE(round);
    auto plain = build_direct_component_token_coordinates(components, tokens);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    expect_matches_reference(*plain, components, tokens);
    for (const char* name : {"QUENLOR_DISABLE_TOKEN_COORD_SINGLETON_FAST", "QUENLOR_DISABLE_TOKEN_COORD_DENSE_CHILD_BUCKETS"}) {
      ScopedEnv off(name, "");
      auto switched = build_direct_component_token_coordinates(components, tokens);
      ASSERT_TRUE(switched.has_value());
      EXPECT_EQ(*switched, *plain) << name;
    }
  }
}

TEST(TokenCoordinates, IdentityRoadAndRefusals) {
  const Constraint bare;  // no partition of its own
  const Constraint child = partitioned({1, 0, kNone});
  const std::vector<const Constraint*> components{&bare, &child};
  const std::vector<std::uint32_t> tokens{0, 2};
  auto identity = build_direct_component_token_coordinates(components, tokens);
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_TRUE(identity->identity);
  EXPECT_EQ(identity->coordinate_to_tokens, (std::vector<std::vector<std::uint32_t>>{{0}, {2}}));
  EXPECT_EQ(identity->original_to_coordinate, (std::vector<std::uint32_t>{0, kNone, 1}));
  // The bare component's class of a token is the token itself.
  EXPECT_EQ(identity->component_class_to_coordinates[0][2], (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(identity->component_class_to_coordinates[1][1], (std::vector<std::uint32_t>{0}));
  auto empty = build_direct_component_token_coordinates(components, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->identity);
  EXPECT_TRUE(empty->coordinate_to_tokens.empty());

  // A token the child knows and the parent does not still gets a coordinate.
  const Constraint parent = partitioned({0, kNone, 0});
  const std::vector<const Constraint*> pair{&parent, &child};
  auto crossed = build_direct_component_token_coordinates(pair, std::vector<std::uint32_t>{0, 1, 2});
  ASSERT_TRUE(crossed.has_value());
  EXPECT_EQ(crossed->original_to_coordinate[1], 2u);

  // A class past the component's domain (a stored count smaller than the map).
  Constraint narrow = partitioned({0, 3});
  narrow.static_tables.internal_token_to_tokens = {{0}, {}};
  for (const char* dense : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv switch_("QUENLOR_DISABLE_TOKEN_COORD_DENSE_CHILD_BUCKETS", dense);
    const std::vector<const Constraint*> wide{&parent, &narrow};
    EXPECT_EQ(build_direct_component_token_coordinates(wide, std::vector<std::uint32_t>{0, 1}).error(),
              "component 1 token class 3 lies outside its internal token domain");
  }
  // The general road needs the parent's groups.
  Constraint groupless = partitioned({kNone, kNone});
  const std::vector<const Constraint*> three{&groupless, &child, &child};
  EXPECT_EQ(build_direct_component_token_coordinates(three, std::vector<std::uint32_t>{0}).error(),
            "composed parent has no explicit internal-token partition");
}

}  // namespace token_coordinates_test
}  // namespace quenlor::compiler
