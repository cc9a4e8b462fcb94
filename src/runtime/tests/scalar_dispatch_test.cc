// Scalar dispatch: random Lark grammars walked through the lazy-union
// table, against the brute-force reference and the configuration kernel,
// with the store free and with it held by another walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "runtime/dynamic_mask/full_walk_dense/scalar_dispatch.h"
#include "runtime/tests/glr_walk_fixture.h"

namespace quenlor::runtime::testing {
namespace {

namespace fwd = dynamic_mask::full_walk_dense;
using Branch = dynamic_mask::DynamicBranch<glr::ParserGss>;

TEST(ScalarDispatch, MatchesReferenceAndDeclinesOnABusyStore) {
  SplitMix64 rng(2026121726);
  int walked = 0;
  int guarded_roots = 0;
  for (int round = 0; round < 120; ++round) {
    const std::string lark = random_lark(rng);
    GlrScenario sc(GlrGrammar::from_lark(lark), random_tokens(rng, /*aliases=*/false));
    sc.vocab.set_grammar_quotiented(rng.below(2) == 0);
    for (int q = 0; q < 4; ++q) {
      const std::string text = random_prefix(sc, rng);
      const std::set<RefConfig> configs = sc.committed(text);
      const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
      dynamic_mask::DynamicNfaScanCache scan(sc.config_tokenizer);
      dynamic_mask::FullWalkConfigTransitions cells(scan);
      const std::uint32_t reset = *cells.root_state(0);
      const auto lexer_of = [&](std::string_view w) {
        std::uint32_t s = reset;
        for (char ch : w) s = cells.cell(s, static_cast<std::uint8_t>(ch)).target;
        return s;
      };
      std::vector<Branch> roots =
          sc.roots(configs, lexer_of, [&](std::uint32_t t, std::string_view u) { return sc.config_guard_state(t, u); });
      const std::span<const Branch> view(roots);
      // Guarded roots go to the kernel as they are (the joint walk); the
      // fixture has no runtime constraint to answer blocked masks.
      const auto blocked = [](const dynamic_mask::InitialPruneGuard&, std::size_t) {
        return Expected<dynamic_mask::BlockedMask, std::string>(Unexpected(std::string("not asked")));
      };
      const bool joint = true;
      const auto run = [&](std::vector<std::uint32_t>& out) {
        return fwd::try_scalar_dispatch(constraint, sc.vocab, *sc.vocab.trie(), view, scan,
                                        std::span<std::uint32_t>(out), joint, blocked, std::nullopt);
      };
      const std::string where = "after '" + text + "' of\n" + lark;

      std::vector<std::uint32_t> out(sc.mask_words, 0xDEADBEEF);
      {
        // Another walk holds the store: decline at once, nothing written.
        fwd::LazyUnionCacheGuard held = sc.vocab.lock_lazy_union_cache();
        const Expected<bool, std::string> busy = run(out);
        ASSERT_TRUE(busy) << busy.error() << " " << where;
        EXPECT_FALSE(*busy) << where;
        EXPECT_EQ(out, std::vector<std::uint32_t>(sc.mask_words, 0xDEADBEEF)) << where;
      }
      std::fill(out.begin(), out.end(), 0xDEADBEEF);
      const Expected<bool, std::string> got = run(out);
      ASSERT_TRUE(got) << got.error() << " " << where;
      if (!*got) {
        EXPECT_EQ(out, std::vector<std::uint32_t>(sc.mask_words, 0xDEADBEEF)) << where;
        continue;
      }
      ++walked;
      for (const Branch& r : roots) guarded_roots += r.guarded() ? 1 : 0;
      EXPECT_EQ(mask_token_set(out), sc.reference(configs)) << where;
      const Expected<std::vector<std::uint32_t>, std::string> config = sc.config_mask(constraint, configs);
      ASSERT_TRUE(config) << config.error();
      EXPECT_EQ(out, *config) << where;
    }
  }
  EXPECT_GT(walked, 200);
  EXPECT_GT(guarded_roots, 10);
}

}  // namespace
}  // namespace quenlor::runtime::testing
