// Every road of every merge, forced on random inputs, against the union of
// what the inputs mean, with the reference checks switched on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "merge_fixtures.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::dwa_merge {
namespace {

using test_support::ScopedEnv;

struct Result {
  DWA dwa;
  InternalIdMap map;
  TopAcceptOverlay overlay;
};

using RoadFn = std::function<Result(testing::Case)>;

Result from_record(LocalIdMapTerminalDwa r) { return {std::move(r.dwa), std::move(r.id_map), {}}; }

Result token_nwa(testing::Case c, bool proven) {
  using namespace testing;
  auto merged = proven ? try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(c.inputs, c.num_raw, c.max_token)
                       : try_merge_id_maps_and_token_deterministic_nwa(c.inputs, c.num_raw, c.max_token);
  if (!merged) throw std::runtime_error("token-deterministic merge declined disjoint inputs");
  const auto* nwa = merged->merged.artifact.as_nwa();
  return {determinized(*nwa), std::move(merged->merged.id_map), {}};
}

struct Road {
  std::string name;
  testing::Shape shape;
  std::vector<std::pair<std::string, std::string>> env;
  RoadFn run;
  // Profile text that shows the road was taken, and text that shows it was not.
  std::vector<std::string> must = {};
  std::vector<std::string> must_not = {};
  // Input count when the road needs one; else 2 to 6 by seed.
  std::size_t inputs = 0;
};

constexpr const char* kImmediate = "[immediate_terminal_dwa_merge]";
constexpr const char* kDisjoint = "[direct_disjoint_terminal_dwa_union]";
constexpr const char* kDisjointChecked = "[direct_global_terminal_dwa_equivalence] result=equivalent";
constexpr const char* kGlobal = "[terminal_dwa_global_merge]";
constexpr const char* kTokenNwa = "[token_deterministic_terminal_nwa_merge]";
constexpr const char* kTokenNwaChecked = "[token_deterministic_terminal_nwa_equivalence] result=equivalent";

std::vector<Road> roads() {
  using namespace testing;
  auto entry = [](Case c) {
    return from_record(merge_id_maps_and_terminal_dwas(std::move(c.inputs), c.num_raw, c.max_token));
  };
  auto proven = [](Case c) {
    return from_record(merge_id_maps_and_terminal_dwas_proven_disjoint(std::move(c.inputs), c.num_raw, c.max_token));
  };
  auto local = [](Case c) {
    return from_record(merge_local_id_maps_and_terminal_dwas(std::move(c.inputs), c.num_raw, c.max_token));
  };
  auto mapped = [](Case c) {
    auto m = merge_mapped_dwas(as_mapped(std::move(c.inputs)), c.num_raw, c.max_token);
    return Result{std::move(m.artifact), std::move(m.id_map), {}};
  };
  auto tnwa = [](Case c) { return token_nwa(std::move(c), false); };
  auto tnwa_proven = [](Case c) { return token_nwa(std::move(c), true); };
  auto parser = [](Case c) {
    auto m = merge_mapped_parser_dwas(as_mapped(std::move(c.inputs)), static_cast<std::uint32_t>(c.num_raw),
                                      c.max_token);
    return Result{std::move(m.artifact), std::move(m.id_map), {}};
  };
  auto parser_top = [](Case c) {
    auto m = merge_mapped_parser_dwas_with_top_accept(as_mapped(std::move(c.inputs)),
                                                      static_cast<std::uint32_t>(c.num_raw), c.max_token);
    return Result{std::move(m.artifact.first), std::move(m.id_map), std::move(m.artifact.second)};
  };
  const Shape imm_shared{2, false, true, true, true};
  const Shape imm_disjoint{2, true, true, true, true};
  const Shape gen_shared{2, false, false, false, true};
  const Shape gen_disjoint{2, true, false, false, true};
  const Shape gen_disjoint_total{2, true, false, true, true};
  const Shape parser_mixed{2, false, false, false, false};
  std::vector<Road> out = {
      {"immediate", imm_shared, {}, entry, {kImmediate}},
      {"immediate sparse layout", imm_shared, {{"QUENLOR_TWO_SOURCE_TOKEN_MERGE", "0"}}, entry, {kImmediate}},
      {"immediate unpacked layout", imm_shared, {{"QUENLOR_PACKED_TWO_SOURCE_TOKEN_MERGE", "false"}}, entry,
       {kImmediate}},
      {"immediate proven disjoint", imm_disjoint, {}, proven, {kImmediate}},
      {"disjoint product", gen_disjoint, {}, entry, {kDisjoint, kDisjointChecked, "minimize_enabled=false"}},
      {"disjoint product minimized and compacted",
       gen_disjoint,
       {{"QUENLOR_MINIMIZE_MERGED_TERMINAL_DWA", "1"}, {"QUENLOR_COMPACT_MERGED_TERMINAL_DWA", "1"}},
       entry,
       {kDisjoint, "minimize_enabled=true compact_enabled=true"}},
      {"NWA union", gen_shared, {}, entry, {kGlobal, "minimize_enabled=true compact_enabled=true"}, {kDisjoint}},
      {"NWA union unminimized, uncompacted",
       gen_shared,
       {{"QUENLOR_MINIMIZE_MERGED_TERMINAL_DWA", "0"}, {"QUENLOR_COMPACT_MERGED_TERMINAL_DWA", "false"}},
       entry,
       {kGlobal, "minimize_enabled=false compact_enabled=false"},
       {kDisjoint}},
      {"local merge shared", gen_shared, {}, local, {}, {kDisjoint, kImmediate}},
      {"local merge disjoint", gen_disjoint, {}, local, {kDisjoint}, {kImmediate}},
      {"mapped merge", imm_shared, {}, mapped, {}, {kImmediate}},
      {"token NWA", gen_disjoint, {}, tnwa, {kTokenNwa, kTokenNwaChecked}},
      {"token NWA proven", gen_disjoint_total, {}, tnwa_proven, {kTokenNwa, kTokenNwaChecked}},
      {"token NWA fast id map", gen_disjoint_total, {{"QUENLOR_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP", ""}},
       tnwa, {kTokenNwa, kTokenNwaChecked}},
      {"token NWA no source", gen_disjoint, {{"QUENLOR_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE", "99"}}, tnwa,
       {kTokenNwa, kTokenNwaChecked}},
      {"token NWA source 0 proven", gen_disjoint_total, {{"QUENLOR_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE", "0"}},
       tnwa_proven, {kTokenNwa, kTokenNwaChecked}},
      {"token NWA source quotient", gen_disjoint, {{"QUENLOR_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE", "1"}}, tnwa,
       {kTokenNwa, kTokenNwaChecked}},
      {"token NWA quotient and refine",
       gen_disjoint,
       {{"QUENLOR_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE", "1"},
        {"QUENLOR_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT", "1"}},
       tnwa,
       {kTokenNwa, kTokenNwaChecked}},
      {"token NWA minimized", gen_disjoint, {{"QUENLOR_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA", "1"}},
       tnwa, {kTokenNwa, kTokenNwaChecked}},
      {"parser families", parser_mixed, {}, parser},
      {"parser families disjoint", {2, true, false, false, false}, {}, parser, {"mode=direct_disjoint"}},
      {"parser families direct union", parser_mixed, {{"QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION", ""}}, parser,
       {"mode=direct_two_dwa"},
       {},
       2},
      {"parser families direct union, no singleton normalisation",
       parser_mixed,
       {{"QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION", ""}, {"QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS", ""}},
       parser,
       {"mode=direct_two_dwa"},
       {},
       2},
      {"parser families direct union disabled",
       parser_mixed,
       {{"QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION", ""}, {"QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION", ""}},
       parser,
       {"mode=exact_raw_union"},
       {},
       2},
      {"parser families with top accept", parser_mixed, {}, parser_top, {"top_accept_overlay"}},
  };
  return out;
}

TEST(MergeMeaning, EveryRoadHoldsExactlyThePairsSomeInputHolds) {
  using namespace testing;
  ScopedEnv a("QUENLOR_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE", "");
  ScopedEnv b("QUENLOR_VALIDATE_DIRECT_TWO_PARSER_UNION", "");
  ScopedEnv c("QUENLOR_VALIDATE_DIRECT_SPARSE_COMMON_PAIR_MAP", "");
  ScopedEnv d("QUENLOR_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS", "");
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  for (const Road& road : roads()) {
    int taken = 0;
    test_support::ScopedEnvs env;
    for (const auto& [name, value] : road.env) env.set(name, value);
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
      std::mt19937 rng(seed * 7919 + 17);
      Shape shape = road.shape;
      shape.n = road.inputs ? road.inputs : 2 + seed % 5;
      // Parser roads mix immediate and general families.
      if (road.name.rfind("parser", 0) == 0) shape.immediate = false;
      Case c = random_case(rng, shape);
      if (road.name.rfind("parser", 0) == 0) {
        for (auto& in : c.inputs)
          if (rng() % 3 == 0) in.dwa = random_immediate_dwa(rng, in.id_map, false);
      }
      const auto expected = expected_meanings(c.inputs, c.num_raw);
      Result r;
      ::testing::internal::CaptureStderr();
      try {
        r = road.run(c);
      } catch (const std::exception& e) {
        ::testing::internal::GetCapturedStderr();
        ADD_FAILURE() << road.name << " seed " << seed << ": " << e.what();
        continue;
      }
      const std::string lines = ::testing::internal::GetCapturedStderr();
      auto shows = [&](const std::string& text) { return lines.find(text) != std::string::npos; };
      taken += std::all_of(road.must.begin(), road.must.end(), shows) &&
               std::none_of(road.must_not.begin(), road.must_not.end(), shows);
      auto got = dwa_meanings(r.dwa, r.map, c.num_raw);
      for (std::size_t i = 0; i < words().size(); ++i) {
        if (words()[i].size() == 1) {
          if (auto it = r.overlay.find(words()[i][0]); it != r.overlay.end())
            got[i] = unite(got[i], meaning(it->second, r.map, c.num_raw));
        }
      }
      ASSERT_EQ(got, expected) << road.name << " seed " << seed << " inputs " << shape.n;
      if (road.name.rfind("immediate", 0) == 0) {
        ASSERT_EQ(r.dwa.states.size(), 2u) << road.name << " seed " << seed;
        ASSERT_TRUE(r.dwa.states[1].final_weight && r.dwa.states[1].final_weight->is_full());
      }
    }
    // Cases that missed the road (a random shape can fall elsewhere) still
    // had to mean the same; enough must have taken it.
    EXPECT_GE(taken, 20) << road.name;
  }
}

}  // namespace
}  // namespace quenlor::dwa_merge
