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

using namespace testing;
using test_support::ScopedEnv;

struct Result {
  DWA dwa;
  InternalIdMap map;
  TopAcceptOverlay overlay;
};

using RoadFn = std::function<Result(Case)>;

Result from_record(LocalIdMapTerminalDwa r) { return {std::move(r.dwa), std::move(r.id_map), {}}; }

Result token_nwa(Case c, bool proven) {
  auto merged = proven ? try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(c.inputs, c.num_raw, c.max_token)
                       : try_merge_id_maps_and_token_deterministic_nwa(c.inputs, c.num_raw, c.max_token);
  if (!merged) throw std::runtime_error("token-deterministic merge declined disjoint inputs");
  const auto* nwa = merged->merged.artifact.as_nwa();
  return {determinized(*nwa), std::move(merged->merged.id_map), {}};
}

struct Road {
  std::string name;
  Shape shape;
  std::vector<std::pair<std::string, std::string>> env;
  RoadFn run;
};

std::vector<Road> roads() {
  auto entry = [](Case c) { return from_record(merge_id_maps_and_terminal_dwas(std::move(c.inputs), c.num_raw, c.max_token)); };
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
    auto m = merge_mapped_parser_dwas(as_mapped(std::move(c.inputs)), static_cast<std::uint32_t>(c.num_raw), c.max_token);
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
      {"immediate", imm_shared, {}, entry},
      {"immediate sparse layout", imm_shared, {{"QUENLOR_TWO_SOURCE_TOKEN_MERGE", "0"}}, entry},
      {"immediate unpacked layout", imm_shared, {{"QUENLOR_PACKED_TWO_SOURCE_TOKEN_MERGE", "false"}}, entry},
      {"immediate proven disjoint", imm_disjoint, {}, proven},
      {"disjoint product", gen_disjoint, {}, entry},
      {"disjoint product minimized and compacted", gen_disjoint,
       {{"QUENLOR_MINIMIZE_MERGED_TERMINAL_DWA", "1"}, {"QUENLOR_COMPACT_MERGED_TERMINAL_DWA", "1"}}, entry},
      {"NWA union", gen_shared, {}, entry},
      {"NWA union unminimized, uncompacted", gen_shared,
       {{"QUENLOR_MINIMIZE_MERGED_TERMINAL_DWA", "0"}, {"QUENLOR_COMPACT_MERGED_TERMINAL_DWA", "false"}}, entry},
      {"local merge shared", gen_shared, {}, local},
      {"local merge disjoint", gen_disjoint, {}, local},
      {"mapped merge", imm_shared, {}, mapped},
      {"token NWA", gen_disjoint, {}, tnwa},
      {"token NWA proven", gen_disjoint_total, {}, tnwa_proven},
      {"token NWA fast id map", gen_disjoint_total, {{"QUENLOR_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP", ""}}, tnwa},
      {"token NWA no source", gen_disjoint, {{"QUENLOR_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE", "99"}}, tnwa},
      {"token NWA source 0 proven", gen_disjoint_total, {{"QUENLOR_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE", "0"}},
       tnwa_proven},
      {"token NWA source quotient", gen_disjoint, {{"QUENLOR_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE", "1"}}, tnwa},
      {"token NWA quotient and refine", gen_disjoint,
       {{"QUENLOR_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE", "1"},
        {"QUENLOR_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT", "1"}},
       tnwa},
      {"token NWA minimized", gen_disjoint, {{"QUENLOR_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA", "1"}},
       tnwa},
      {"parser families", parser_mixed, {}, parser},
      {"parser families disjoint", {2, true, false, false, false}, {}, parser},
      {"parser families direct union", parser_mixed, {{"QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION", ""}}, parser},
      {"parser families direct union, no singleton normalisation", parser_mixed,
       {{"QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION", ""},
        {"QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS", ""}},
       parser},
      {"parser families direct union disabled", parser_mixed,
       {{"QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION", ""}, {"QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION", ""}}, parser},
      {"parser families with top accept", parser_mixed, {}, parser_top},
  };
  return out;
}

TEST(MergeMeaning, EveryRoadHoldsExactlyThePairsSomeInputHolds) {
  ScopedEnv a("QUENLOR_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE", "");
  ScopedEnv b("QUENLOR_VALIDATE_DIRECT_TWO_PARSER_UNION", "");
  ScopedEnv c("QUENLOR_VALIDATE_DIRECT_SPARSE_COMMON_PAIR_MAP", "");
  ScopedEnv d("QUENLOR_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS", "");
  for (const Road& road : roads()) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : road.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
      std::mt19937 rng(seed * 7919 + 17);
      Shape shape = road.shape;
      shape.n = 2 + seed % 5;
      // Parser roads mix immediate and general families.
      if (road.name.rfind("parser", 0) == 0) shape.immediate = false;
      Case c = random_case(rng, shape);
      if (road.name.rfind("parser", 0) == 0) {
        for (auto& in : c.inputs)
          if (rng() % 3 == 0) in.dwa = random_immediate_dwa(rng, in.id_map, false);
      }
      const auto expected = expected_meanings(c.inputs, c.num_raw);
      Result r;
      try {
        r = road.run(c);
      } catch (const std::exception& e) {
        ADD_FAILURE() << road.name << " seed " << seed << ": " << e.what();
        continue;
      }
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
  }
}

}  // namespace
}  // namespace quenlor::dwa_merge
