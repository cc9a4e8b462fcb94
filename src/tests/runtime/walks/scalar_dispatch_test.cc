// Scalar dispatch: random Lark grammars walked through the lazy-union
// table, against the brute-force reference and the configuration kernel,
// with the store free and with it held by another walk; a walk overflowing
// the store; guarded roots walked one at a time; the cached subset table of
// the dispatch roots; output-scope subtree skipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/dynamic_mask/dispatch.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "tests/runtime/walks/glr_walk_fixture.h"
#include "runtime/tests/tokenizer_flat_view.h"

namespace quenlor::runtime::testing {
namespace {

// The dense subset cache's budget of an empty environment.
const std::uint64_t kSubset16Budget = dynamic_mask::DenseWalkSettings{}.subset16_cache_max_bytes;

namespace fwd = dynamic_mask::full_walk_dense;
using Branch = dynamic_mask::DynamicBranch<glr::ParserGss>;

// The roots of `configs` in `sc`'s epsilon-root tokenizer, with lexer states
// as `scan`'s configurations, in the order of `configs`.
std::vector<Branch> config_roots(const GlrScenario& sc, DynamicNfaScanCache& scan,
                                 const std::set<RefConfig>& configs) {
  dynamic_mask::FullWalkConfigTransitions cells(scan);
  const auto lexer_of = reset_lexer_of(cells);
  return sc.roots(configs, lexer_of, [&](std::uint32_t t, std::string_view u) { return sc.config_guard_state(t, u); });
}

// A random prefix of `sc` and what its walks take: the configurations it
// commits to, the constraint, a scan cache and the roots over it.
struct PrefixWalk {
  PrefixWalk(const GlrScenario& sc, SplitMix64& rng, const std::string& lark)
      : text(random_prefix(sc, rng)),
        configs(sc.committed(text)),
        constraint(sc.constraint()),
        scan(sc.config_tokenizer),
        roots(config_roots(sc, scan, configs)),
        where("after '" + text + "' of\n" + lark) {}

  std::string text;
  std::set<RefConfig> configs;
  dynamic_mask::GlrWalkConstraint constraint;
  DynamicNfaScanCache scan;
  std::vector<Branch> roots;
  std::string where;
};

// `out` admits the reference's tokens and equals the configuration kernel's
// mask over the same roots.
void expect_reference_and_config_mask(const GlrScenario& sc, const dynamic_mask::GlrWalkConstraint& constraint,
                                      const std::set<RefConfig>& configs, const std::vector<std::uint32_t>& out,
                                      const std::string& where) {
  EXPECT_EQ(mask_token_set(out), sc.reference(configs)) << where;
  const Expected<std::vector<std::uint32_t>, std::string> config = sc.config_mask(constraint, configs);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(out, *config) << where;
}


TEST(ScalarDispatch, MatchesReferenceAndDeclinesOnABusyStore) {
  // These walks need the epsilon-root tokenizer; the adaptive lexer would
  // merge its components.
  const quenlor::test_support::ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  SplitMix64 rng(2026121726);
  int walked = 0;
  int guarded_roots = 0;
  for_each_random_query(rng, 120, 4, [&](GlrScenario& sc, const std::string& lark, const std::string& text,
                                         const std::set<RefConfig>& configs, const dynamic_mask::GlrWalkConstraint& constraint) {
    DynamicNfaScanCache scan(sc.config_tokenizer);
    const std::vector<Branch> roots = config_roots(sc, scan, configs);
    const std::span<const Branch> view(roots);
    // Guarded roots go to the kernel as they are (the joint walk).
    const auto run = [&](std::vector<std::uint32_t>& out) {
      return fwd::try_scalar_dispatch(constraint, sc.vocab, *sc.vocab.trie(), view, scan,
                                      std::span<std::uint32_t>(out), dynamic_mask::DynamicMaskSettings::read(0));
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
    // A walk that ran out of union ids declines with anything in the
    // words; the dispatcher's configuration kernel then writes them all
    // (WalkOutgrowingTheStoreDeclinesAndEmptiesIt).
    if (!*got) return;
    ++walked;
    for (const Branch& r : roots) guarded_roots += r.guarded() ? 1 : 0;
    expect_reference_and_config_mask(sc, constraint, configs, out, where);
  });
  EXPECT_GT(walked, 200);
  EXPECT_GT(guarded_roots, 10);
}

using Members = std::vector<std::uint32_t>;

std::set<Members> store_unions(const artifact::DynamicMaskVocab& vocab) {
  fwd::LazyUnionCacheGuard guard = vocab.lock_lazy_union_cache();
  std::set<Members> out;
  for (const fwd::LazyUnionMembers& m : guard.cache().subsets) out.emplace(m.begin(), m.end());
  return out;
}

// B remembers its last 13 bytes, so every token prefix beginning with 'a'
// puts the walk in a union of its own beside A's state: the 4096 words of
// 12 bytes and 512 longer ones need more unions than the store has room for
// beside the most a new table keeps. Walked on its own the mask fits; after
// fillers the walk runs out of ids, declines and empties the store (through
// the dispatcher the configuration kernel then answers), and the next call
// walks again.
TEST(ScalarDispatch, WalkOutgrowingTheStoreDeclinesAndEmptiesIt) {
  // These walks need the epsilon-root tokenizer; the adaptive lexer would
  // merge its components.
  const quenlor::test_support::ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  const auto word = [](std::uint32_t bits, int len) {
    std::string w;
    for (int k = len - 1; k >= 0; --k) w.push_back(((bits >> k) & 1) != 0 ? 'b' : 'a');
    return w;
  };
  for (std::uint32_t k = 0; k < 4096; ++k) tokens.emplace_back(k, word(k, 12));
  for (std::uint32_t k = 0; k < 512; ++k) tokens.emplace_back(4096 + k, "a" + word(k * 7, 12));
  GlrScenario sc(GlrGrammar::from_lark("start: A | B\nA: /[ab]+/\nB: /[ab]*a[ab]{12}/\n"), tokens);
  const std::set<RefConfig> configs = sc.committed("");
  const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
  DynamicNfaScanCache scan(sc.config_tokenizer);
  const std::vector<Branch> roots = config_roots(sc, scan, configs);
  const auto run = [&](std::vector<std::uint32_t>& out) {
    return fwd::try_scalar_dispatch(constraint, sc.vocab, *sc.vocab.trie(), std::span<const Branch>(roots), scan,
                                    std::span<std::uint32_t>(out), dynamic_mask::DynamicMaskSettings::read(0));
  };
  const std::set<std::uint32_t> expected = sc.reference(configs);
  ASSERT_GT(expected.size(), tokens.size() / 2);
  const Expected<std::vector<std::uint32_t>, std::string> config = sc.config_mask(constraint, configs);
  ASSERT_TRUE(config) << config.error();

  // Alone, from an empty store.
  std::vector<std::uint32_t> out(sc.mask_words, 0xDEADBEEF);
  const Expected<bool, std::string> alone = run(out);
  ASSERT_TRUE(alone) << alone.error();
  ASSERT_TRUE(*alone);
  EXPECT_EQ(mask_token_set(out), expected);
  const std::set<Members> walk_unions = store_unions(sc.vocab);

  // Pairs of states the walk never needed as a union fill the store up to
  // the most a new table keeps.
  std::set<Members> all = walk_unions;
  const auto fill_store = [&] {
    sc.vocab.lock_lazy_union_cache().cache().clear();
    bool invalid = false;
    std::optional<fwd::FullWalkLazyUnion> table =
        fwd::FullWalkLazyUnion::create(sc.config_tokenizer, {}, sc.vocab.lock_lazy_union_cache(),
                                       *sc.config_tokenizer.sorted_deterministic_dispatch_roots(), invalid, false);
    ASSERT_TRUE(table.has_value());
    const std::uint32_t n = sc.config_tokenizer.num_states();
    for (std::uint32_t i = 1; i < n && table->cache().union_count() < fwd::kLazyUnionKeptAtNewTable; ++i) {
      for (std::uint32_t j = i + 1; j < n && table->cache().union_count() < fwd::kLazyUnionKeptAtNewTable; ++j) {
        const Members pair{i, j};
        if (walk_unions.count(pair) != 0) continue;
        ASSERT_TRUE(table->intern_states(pair).has_value());
        all.insert(pair);
      }
    }
    ASSERT_EQ(table->cache().union_count(), fwd::kLazyUnionKeptAtNewTable);
    EXPECT_FALSE(invalid);
  };
  const auto expect_store_emptied = [&] {
    std::optional<fwd::LazyUnionCacheGuard> after = sc.vocab.try_lock_lazy_union_cache();
    ASSERT_TRUE(after.has_value()) << "the lock was released";
    EXPECT_EQ(after->cache().union_count(), 0u);
    EXPECT_TRUE(after->cache().state_by_subset.empty());
  };
  fill_store();
  ASSERT_GT(all.size(), fwd::kLazyUnionCapacity) << "the walk fits beside the fillers: " << walk_unions.size();

  std::fill(out.begin(), out.end(), 0xDEADBEEF);
  const Expected<bool, std::string> full = run(out);
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(*full);
  expect_store_emptied();

  // The dispatcher's caller sees no decline: the configuration kernel
  // writes every word, whatever the declined walk left in them.
  fill_store();
  MaskPlan plan;
  plan.planned = true;
  plan.engine = MaskEngine::Dynamic;
  plan.road = MaskKernelRoad::ScalarDispatch;
  const auto no_blocks = [](const dynamic_mask::InitialPruneGuard&, std::size_t) {
    return Expected<dynamic_mask::BlockedMask, std::string>(dynamic_mask::BlockedMask());
  };
  std::fill(out.begin(), out.end(), 0xDEADBEEF);
  const Expected<bool, std::string> dispatched = dynamic_mask::try_full_walk_mask_in_output_scope(
      constraint, sc.vocab, plan, std::span<const Branch>(roots), scan, std::span<std::uint32_t>(out), std::nullopt,
      no_blocks, dynamic_mask::DynamicMaskSettings::read(0));
  ASSERT_TRUE(dispatched) << dispatched.error();
  ASSERT_TRUE(*dispatched);
  EXPECT_EQ(out, *config);
  expect_store_emptied();

  const Expected<bool, std::string> again = run(out);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(*again);
  EXPECT_EQ(mask_token_set(out), expected);
  EXPECT_EQ(out, *config);
  EXPECT_EQ(store_unions(sc.vocab), walk_unions);
}

// Roots with pending guards that may not share a walk, on the scalar
// dispatch road: the dispatcher walks each without its guard and clears it
// of the tokens the guard blocks. The blocked tokens come from the
// reference (what the root allows without its guards but not with them),
// so the union of the walks must be the reference's mask. A failing blocked
// mask is returned as the error, words untouched.
TEST(ScalarDispatch, GuardedRootsAreWalkedOneByOneAndClearedOfBlockedTokens) {
  // These walks need the epsilon-root tokenizer; the adaptive lexer would
  // merge its components.
  const quenlor::test_support::ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  // Without acceleration no root keeps its guard inside its walk, so every
  // guarded root asks for its blocked tokens. Both switches are read with
  // each walk's settings below, so the walks see them set here.
  const quenlor::test_support::ScopedEnv no_acceleration("QUENLOR_DISABLE_FULL_WALK_ACCELERATION", "1");
  const bool every_guard_asked = !dynamic_mask::DynamicMaskSettings::read(0).acceleration;
  const quenlor::test_support::ScopedEnv profile("QUENLOR_PROFILE_DYNAMIC_MASK", "1");
  const bool profiling = DynamicMaskProfileSelector::from_env().selects(0);
  ASSERT_TRUE(every_guard_asked && profiling);
  SplitMix64 rng(2026121727);
  int factored = 0;
  int with_blocked_tokens = 0;
  int multi_root = 0;
  int declined = 0;
  for (int round = 0; round < 600 && factored < 40; ++round) {
    const std::string lark = random_lark(rng);
    GlrScenario sc(GlrGrammar::from_lark(lark), random_tokens(rng, /*aliases=*/false));
    for (int q = 0; q < 4; ++q) {
      const std::string text = random_prefix(sc, rng);
      const std::set<RefConfig> configs = sc.committed(text);
      const std::vector<RefConfig> order(configs.begin(), configs.end());
      if (std::none_of(order.begin(), order.end(), [](const RefConfig& c) { return !c.guards.empty(); })) continue;
      const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
      DynamicNfaScanCache scan(sc.config_tokenizer);
      const std::vector<Branch> roots = config_roots(sc, scan, configs);
      ASSERT_EQ(roots.size(), order.size());
      const std::string where = "after '" + text + "' of\n" + lark;

      std::map<const void*, dynamic_mask::BlockedMask> blocked_of;
      bool some_blocked = false;
      for (std::size_t k = 0; k < roots.size(); ++k) {
        if (!roots[k].guarded()) continue;
        RefConfig bare = order[k];
        bare.guards.clear();
        const std::set<std::uint32_t> guarded = sc.reference({order[k]});
        auto words = std::make_shared<std::vector<std::uint32_t>>(sc.mask_words, 0);
        for (std::uint32_t id : sc.reference({bare})) {
          if (guarded.count(id) != 0) continue;
          (*words)[id / 32] |= 1u << (id % 32);
          some_blocked = true;
        }
        blocked_of.emplace(roots[k].initial_guards->triples.get(), std::move(words));
      }
      std::size_t asked = 0;
      const auto blocked = [&](const dynamic_mask::InitialPruneGuard& g,
                               std::size_t words) -> Expected<dynamic_mask::BlockedMask, std::string> {
        ++asked;
        EXPECT_EQ(words, sc.mask_words);
        const auto it = blocked_of.find(g.triples.get());
        if (it == blocked_of.end()) return Unexpected(std::string("asked for an unknown guard"));
        return it->second;
      };
      const auto failing = [](const dynamic_mask::InitialPruneGuard&,
                              std::size_t) -> Expected<dynamic_mask::BlockedMask, std::string> {
        return Unexpected(std::string("scan failed"));
      };
      const MaskPlan plan = plan_dynamic_masks(MaskEngine::Dynamic, scan.tokenizer(), sc.vocab);
      if (plan.road != MaskKernelRoad::ScalarDispatch) {
        // A tokenizer without a scalar-deterministic dispatch.
        ++declined;
        continue;
      }
      const auto run = [&](std::vector<std::uint32_t>& out, const auto& fn) {
        return dynamic_mask::try_full_walk_mask_in_output_scope(constraint, sc.vocab, plan,
                                                               std::span<const Branch>(roots), scan,
                                                               std::span<std::uint32_t>(out), std::nullopt, fn,
                                                               dynamic_mask::DynamicMaskSettings::read(0));
      };

      std::vector<std::uint32_t> out(sc.mask_words, 0xDEADBEEF);
      const Expected<bool, std::string> failed = run(out, failing);
      // The error, or a decline before any guarded root was reached.
      EXPECT_TRUE(failed ? !*failed : failed.error() == "scan failed") << where;
      EXPECT_EQ(out, std::vector<std::uint32_t>(sc.mask_words, 0xDEADBEEF)) << where;

      ::testing::internal::CaptureStderr();
      const Expected<bool, std::string> got = run(out, blocked);
      const std::string lines = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(got) << got.error() << " " << where;
      const std::string line = "[quenlor/profile][guarded_root_walk] index=";
      if (!*got) {
        EXPECT_EQ(out, std::vector<std::uint32_t>(sc.mask_words, 0xDEADBEEF)) << where;
        EXPECT_EQ(lines.find(line), std::string::npos) << where;
        ++declined;
        continue;
      }
      ++factored;
      with_blocked_tokens += some_blocked ? 1 : 0;
      multi_root += roots.size() > 1 ? 1 : 0;
      if (every_guard_asked) EXPECT_EQ(asked, blocked_of.size()) << where;
      expect_reference_and_config_mask(sc, constraint, configs, out, where);
      EXPECT_EQ(lines.find(line) != std::string::npos, profiling) << lines << where;
    }
  }
  EXPECT_GE(factored, 40);
  EXPECT_GT(with_blocked_tokens, 10);
  EXPECT_GT(multi_root, 10);
}

// The Flat16 byte cells of `t`, an epsilon tokenizer: the mask vocabulary
// builds none for it, so the cached-subset road is reached only through a
// stored table and rows handed in.
std::optional<FastTokenizerTransitions> epsilon_byte_cells(const lexer::Tokenizer& t) {
  return flat16_for(TokenizerFlatView{&t});
}

// Builds the subset table of `t`'s dispatch roots over `flat` up to the
// longest token of `sc` and stores it; its row count.
std::optional<std::size_t> store_dispatch_table(GlrScenario& sc, const FastTokenizerTransitions::Flat16& flat) {
  const lexer::Tokenizer& t = sc.config_tokenizer;
  const auto dispatch = t.sorted_deterministic_dispatch_roots();
  const std::vector<std::uint32_t> key(dispatch->begin(), dispatch->end());
  std::optional<fwd::DynamicDenseSubset16> built =
      fwd::build_dense_subset16(t, flat.transitions.span(), key, sc.vocab.trie()->nodes[0].subtree_max_byte_len);
  if (!built) return std::nullopt;
  const std::size_t rows = built->rows.size();
  sc.vocab.cache_dense_subset16(key, std::move(*built), kSubset16Budget);
  return rows;
}

// A subset table stored under the dispatch roots takes the walk off the
// lazy-union road, with the store held by another walk (this road takes no
// lock): the mask is the configuration kernel's. The table holds the subsets
// the dispatch roots reach within the longest token; a configuration reached
// only by longer text has none, and the call declines with the caller's
// words untouched.
TEST(ScalarDispatch, CachedSubsetTableOfTheDispatchRoots) {
  const quenlor::test_support::ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  const quenlor::test_support::ScopedEnv profile("QUENLOR_PROFILE_DYNAMIC_MASK", "1");
  const bool profiling = DynamicMaskProfileSelector::from_env().selects(0);
  SplitMix64 rng(2026121728);
  int walked = 0;
  int subset_roots = 0;
  for (int round = 0; round < 120; ++round) {
    const std::string lark = random_lark(rng);
    GlrScenario sc(GlrGrammar::from_lark(lark), random_tokens(rng, /*aliases=*/false));
    const lexer::Tokenizer& t = sc.config_tokenizer;
    if (!t.has_scalar_deterministic_dispatch() || !t.sorted_deterministic_dispatch_roots()) continue;
    const std::optional<FastTokenizerTransitions> fast = epsilon_byte_cells(t);
    ASSERT_TRUE(fast.has_value());
    const auto* flat = std::get_if<FastTokenizerTransitions::Flat16>(&fast->form);
    ASSERT_NE(flat, nullptr);
    const std::optional<std::size_t> rows = store_dispatch_table(sc, *flat);
    if (!rows) continue;
    const std::string hit = "[scalar_dispatch] cache=hit roots=" +
                            std::to_string(t.sorted_deterministic_dispatch_roots()->size()) +
                            " rows=" + std::to_string(*rows) + "\n";
    for (int q = 0; q < 4; ++q) {
      PrefixWalk walk(sc, rng, lark);
      auto& [text, configs, constraint, scan, roots, where] = walk;
      std::vector<std::uint32_t> out(sc.mask_words, 0xDEADBEEF);
      const fwd::LazyUnionCacheGuard held = sc.vocab.lock_lazy_union_cache();
      ::testing::internal::CaptureStderr();
      const Expected<bool, std::string> got =
          fwd::try_scalar_dispatch(constraint, sc.vocab, *sc.vocab.trie(), std::span<const Branch>(roots), scan,
                                   std::span<std::uint32_t>(out), dynamic_mask::DynamicMaskSettings::read(0), flat);
      const std::string lines = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(got) << got.error() << " " << where;
      if (profiling) EXPECT_NE(lines.find(hit), std::string::npos) << lines << where;
      if (!*got) {
        EXPECT_EQ(out, std::vector<std::uint32_t>(sc.mask_words, 0xDEADBEEF)) << where;
        if (profiling) EXPECT_NE(lines.find("missing_root_subset size="), std::string::npos) << lines << where;
        continue;
      }
      ++walked;
      for (const Branch& r : roots) {
        std::size_t free_states = 0;
        for (const std::uint32_t s : scan.physical_states_for_config(r.lexer_state)) {
          free_states += t.state_has_epsilon_transitions(s) ? 0 : 1;
        }
        subset_roots += free_states > 1 ? 1 : 0;
      }
      if (profiling) EXPECT_NE(lines.find("[scalar_dispatch] walk=success\n"), std::string::npos) << lines << where;
      expect_reference_and_config_mask(sc, constraint, configs, out, where);
    }
  }
  EXPECT_GT(walked, 150);
  EXPECT_GT(subset_roots, 50);

  // B remembers its last 13 bytes: after "aaaa" the lexer holds a set of
  // states no token of two bytes reaches from the dispatch roots.
  GlrScenario sc(GlrGrammar::from_lark("start: A | B\nA: /[ab]+/\nB: /[ab]*a[ab]{12}/\n"),
                 {{0, "a"}, {1, "b"}, {2, "ab"}});
  const std::optional<FastTokenizerTransitions> fast = epsilon_byte_cells(sc.config_tokenizer);
  const auto& flat = std::get<FastTokenizerTransitions::Flat16>(fast->form);
  ASSERT_TRUE(store_dispatch_table(sc, flat).has_value());
  const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
  DynamicNfaScanCache scan(sc.config_tokenizer);
  const std::vector<Branch> roots = config_roots(sc, scan, sc.committed("aaaa"));
  std::vector<std::uint32_t> out(sc.mask_words, 0xDEADBEEF);
  ::testing::internal::CaptureStderr();
  const Expected<bool, std::string> got =
      fwd::try_scalar_dispatch(constraint, sc.vocab, *sc.vocab.trie(), std::span<const Branch>(roots), scan,
                               std::span<std::uint32_t>(out), dynamic_mask::DynamicMaskSettings::read(0), &flat);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
  EXPECT_EQ(out, std::vector<std::uint32_t>(sc.mask_words, 0xDEADBEEF));
  if (profiling) {
    EXPECT_NE(lines.find("[scalar_dispatch] missing_root_subset size="), std::string::npos) << lines;
    EXPECT_EQ(lines.find("walk=success"), std::string::npos) << lines;
  }
}

// `count` distinct words of one to eight bytes over "abcd", ids 0 up.
std::vector<std::pair<std::uint32_t, std::string>> many_tokens(SplitMix64& rng, std::size_t count) {
  std::set<std::string> words;
  while (words.size() < count) {
    std::string w;
    for (std::size_t i = 0, len = 1 + rng.below(8); i < len; ++i) w.push_back("abcd"[rng.below(4)]);
    words.insert(w);
  }
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  for (const std::string& w : words) tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), w);
  return tokens;
}

struct ScopeCounters {
  std::uint64_t visited = 0;
  std::uint64_t skips = 0;
  std::uint64_t saved_ops = 0;
};

// The counters of the "[root_output_scope]" line in `lines`, if printed.
std::optional<ScopeCounters> scope_line(const std::string& lines) {
  const std::size_t at = lines.find("[quenlor/profile][root_output_scope] generation=0 ");
  if (at == std::string::npos) return std::nullopt;
  ScopeCounters c;
  const int n = std::sscanf(lines.c_str() + at,
                            "[quenlor/profile][root_output_scope] generation=0 visited=%llu skips=%llu saved_ops=%llu",
                            reinterpret_cast<unsigned long long*>(&c.visited),
                            reinterpret_cast<unsigned long long*>(&c.skips),
                            reinterpret_cast<unsigned long long*>(&c.saved_ops));
  if (n != 3) return std::nullopt;
  return c;
}

// With an output scope the walk may leave the scope's tokens unwritten, but
// every token outside it keeps the configuration kernel's bit. Scopes: every
// token, every token but one (its marker blocks the skips over it), and a
// random 90%. No subtree is skipped before the 1024th op: a vocabulary too
// small for that never skips, and without a scope no line is printed. Half
// the large vocabularies take a grammar that lets most tokens through, so
// walks get past the first 1024 ops.
TEST(ScalarDispatch, OutputScopeSkipsOnlySubtreesInsideIt) {
  const quenlor::test_support::ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  SplitMix64 rng(2026121729);
  std::uint64_t large_skips = 0;
  std::uint64_t but_one_skips = 0;
  int large = 0;
  int small = 0;
  for (int round = 0; round < 40; ++round) {
    const bool big = round % 4 != 0;
    const std::string lark =
        big && round % 2 == 0 ? "start: (A | B C)+\nA: /[ab]+/\nB: /[cd][abcd]?/\nC: /a?[bcd]*/\n" : random_lark(rng);
    GlrScenario sc(GlrGrammar::from_lark(lark), big ? many_tokens(rng, 4000) : random_tokens(rng, false));
    const std::size_t ops = sc.vocab.trie()->full_walk_ops.size();
    for (int q = 0; q < 3; ++q) {
      PrefixWalk walk(sc, rng, lark);
      auto& [text, configs, constraint, scan, roots, where] = walk;
      dynamic_mask::DynamicMaskSettings phase_settings = dynamic_mask::DynamicMaskSettings::read(0);
      phase_settings.kernel_profile_generation = 0;
      const auto run = [&](std::vector<std::uint32_t>& out, std::optional<std::span<const std::uint32_t>> scope,
                           std::string& lines) {
        ::testing::internal::CaptureStderr();
        const Expected<bool, std::string> got =
            fwd::try_scalar_dispatch(constraint, sc.vocab, *sc.vocab.trie(), std::span<const Branch>(roots), scan,
                                     std::span<std::uint32_t>(out), phase_settings, nullptr, scope);
        lines = ::testing::internal::GetCapturedStderr();
        return got;
      };
      const Expected<std::vector<std::uint32_t>, std::string> config = sc.config_mask(constraint, configs);
      ASSERT_TRUE(config) << config.error();
      std::string lines;
      std::vector<std::uint32_t> plain(sc.mask_words, 0);
      const Expected<bool, std::string> walked = run(plain, std::nullopt, lines);
      ASSERT_TRUE(walked) << walked.error() << " " << where;
      if (!*walked) continue;
      EXPECT_EQ(plain, *config) << where;
      EXPECT_FALSE(scope_line(lines).has_value()) << where;

      const std::uint32_t excluded = static_cast<std::uint32_t>(rng.below(sc.tokens.size()));
      for (int kind = 0; kind < 3; ++kind) {
        std::vector<std::uint32_t> scope(sc.mask_words, 0);
        for (const auto& [id, bytes] : sc.tokens) {
          if ((kind == 1 && id == excluded) || (kind == 2 && rng.below(10) == 0)) continue;
          scope[id / 32] |= 1u << (id % 32);
        }
        std::vector<std::uint32_t> out(sc.mask_words, 0);
        const Expected<bool, std::string> got = run(out, std::span<const std::uint32_t>(scope), lines);
        ASSERT_TRUE(got) << got.error() << " " << where;
        ASSERT_TRUE(*got) << where;
        for (std::size_t w = 0; w < out.size(); ++w) {
          EXPECT_EQ(out[w] & ~scope[w], (*config)[w] & ~scope[w]) << "word " << w << " scope kind " << kind << " "
                                                                   << where;
        }
        const std::optional<ScopeCounters> c = scope_line(lines);
        ASSERT_TRUE(c.has_value()) << lines << where;
        // A skipped edge's first op is visited and saved.
        EXPECT_LE(c->visited + c->saved_ops, ops + c->skips) << where;
        if (c->visited < fwd::kOutputScopeArmOps) EXPECT_EQ(c->skips, 0u) << where;
        if (kind == 0 && big) large_skips += c->skips;
        if (kind == 1 && big) but_one_skips += c->skips;
      }
      ++(big ? large : small);
    }
  }
  EXPECT_GT(large, 40);
  EXPECT_GT(small, 10);
  EXPECT_GT(large_skips, 100u);
  EXPECT_GT(but_one_skips, 50u);
}

}  // namespace
}  // namespace quenlor::runtime::testing
