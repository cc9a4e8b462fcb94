// The configuration kernel with hot coordinates and with the hot lane, on
// random grammars, prefixes and vocabularies, against the same kernel
// without hot coordinates and against the reference walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/full_walk/full_walk.h"
#include "tests/runtime/walks/glr_walk_fixture.h"

namespace quenlor::runtime::testing {
namespace {

using Branches = std::vector<dynamic_mask::DynamicBranch<glr::ParserGss>>;

// `hot`: hot coordinates on; `lane`: a single unguarded root is marked as
// narrowed to its parser, which opens the hot lane's gate under the default
// probe budget (the narrowing itself never changes a mask).
std::vector<std::uint32_t> config_mask(const GlrScenario& sc, const dynamic_mask::GlrWalkConstraint& c,
                                       const std::set<RefConfig>& configs, bool hot, bool lane) {
  DynamicNfaScanCache scan(sc.config_tokenizer);
  dynamic_mask::FullWalkConfigTransitions table(scan, hot, false);
  const auto lexer_of = reset_lexer_of(table);
  Branches roots = sc.roots(configs, lexer_of,
                            [&](std::uint32_t t, std::string_view u) { return sc.config_guard_state(t, u); });
  if (lane && roots.size() == 1) roots[0].parser_projected = true;
  std::vector<std::uint32_t> mask(sc.mask_words, 0xDEADBEEF);
  auto result = dynamic_mask::full_walk_fill_mask(c, sc.vocab, std::span<const Branches::value_type>(roots), mask,
                                                  table, false, dynamic_mask::FullWalkKernelOptions::read());
  EXPECT_TRUE(result.has_value() && *result) << (result ? "declined" : result.error());
  return mask;
}

std::set<std::uint32_t> bits_of(const std::vector<std::uint32_t>& mask) {
  std::set<std::uint32_t> out;
  for (std::size_t w = 0; w < mask.size(); ++w) {
    for (std::uint32_t b = 0; b < 32; ++b) {
      if (mask[w] >> b & 1u) out.insert(static_cast<std::uint32_t>(w * 32 + b));
    }
  }
  return out;
}

TEST(ConfigHotLaneWalk, MasksMatchTheKernelWithoutHotCoordinatesAndTheReference) {
  SplitMix64 rng(39103);
  int compared = 0;
  int single = 0;
  for_each_random_query(rng, 120, 4, [&](GlrScenario& sc, const std::string& lark, const std::string& text,
                                         const std::set<RefConfig>& configs, const dynamic_mask::GlrWalkConstraint& constraint) {
    const std::vector<std::uint32_t> cold = config_mask(sc, constraint, configs, false, false);
    const std::string where = "after '" + text + "' of\n" + lark;
    ASSERT_EQ(bits_of(cold), sc.reference(configs)) << where;
    ASSERT_EQ(config_mask(sc, constraint, configs, true, false), cold) << "hot coordinates, " << where;
    ASSERT_EQ(config_mask(sc, constraint, configs, true, true), cold) << "hot lane, " << where;
    ++compared;
    single += configs.size() == 1 && configs.begin()->guards.empty() ? 1 : 0;
  });
  EXPECT_GT(compared, 300);
  EXPECT_GT(single, 100);
}

// The lane called directly on single unguarded roots: whenever it completes,
// its mask is the kernel's; it must complete on a good share of them, with
// and without prefix probes, and with probes that kill instead of prune.
TEST(ConfigHotLaneWalk, CompletedLaneMasksMatchTheKernel) {
  SplitMix64 rng(39101);
  struct Probes {
    const char* name;
    dynamic_mask::FullWalkHotLaneProbes probes;
    int completed = 0;
    int declined = 0;
  };
  std::vector<Probes> variants = {{"budget 4", {true, true, 4}},
                                  {"no probes", {false, false, std::nullopt}},
                                  {"unbounded, no dead skip", {true, false, std::nullopt}},
                                  {"budget 0", {true, true, 0}}};
  for (int round = 0; round < 120; ++round) {
    const std::string lark = random_lark(rng);
    GlrScenario sc(GlrGrammar::from_lark(lark), random_tokens(rng, /*aliases=*/false));
    for (int q = 0; q < 4; ++q) {
      const std::string text = random_prefix(sc, rng);
      const std::set<RefConfig> configs = sc.committed(text);
      if (configs.size() != 1 || !configs.begin()->guards.empty()) continue;
      const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
      const std::vector<std::uint32_t> cold = config_mask(sc, constraint, configs, false, false);
      for (Probes& v : variants) {
        DynamicNfaScanCache scan(sc.config_tokenizer);
        dynamic_mask::FullWalkConfigTransitions table(scan, true, false);
        const std::uint32_t reset = *table.root_state(0);
        const auto lexer_of = reset_lexer_of(table);
        const Branches roots = sc.roots(configs, lexer_of, [](std::uint32_t, std::string_view) { return 0u; });
        auto cache = dynamic_mask::FullWalkParserCache<dynamic_mask::GlrWalkConstraint>::from_roots(
            constraint, std::span<const Branches::value_type>(roots), table.boundary_rows(), table.state_count());
        std::vector<std::uint32_t> mask(sc.mask_words, 0);
        dynamic_mask::full_walk_detail::copy_start_words(sc.vocab, mask);
        const std::optional<bool> lane = dynamic_mask::try_full_walk_hot_scalar_edges(
            constraint, sc.vocab, *sc.vocab.trie(), roots[0].lexer_state, cache.root_node(0), reset, cache, table,
            std::span<std::uint32_t>(mask), v.probes,
            [&](std::uint64_t marker) { dynamic_mask::full_walk_detail::clear_marker(sc.vocab, mask, marker); });
        if (!lane.has_value()) {
          ++v.declined;
          continue;
        }
        ++v.completed;
        ASSERT_EQ(mask, cold) << v.name << ", after '" << text << "' of\n" << lark;
      }
    }
  }
  for (const Probes& v : variants) {
    EXPECT_GT(v.completed, 40) << v.name << " (declined " << v.declined << ")";
    EXPECT_GT(v.declined, 0) << v.name;
  }
}

}  // namespace
}  // namespace quenlor::runtime::testing
