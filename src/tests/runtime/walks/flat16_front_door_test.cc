// The dense walk over flat rows of epsilon-free tokenizers: the Flat16
// front door (plain, collapsed over subset and lazy-union tables, guarded
// roots jointly; one by one through the dispatcher) and the Flat32 wrapper against the
// configuration kernel run over the same roots, on random Lark grammars
// and vocabularies; the dense subset tables and their cache; and which
// kernel the dispatcher picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/dispatch.h"
#include "runtime/dynamic_mask/full_walk_dense/subset16.h"
#include "tests/runtime/walks/glr_walk_fixture.h"

namespace quenlor::runtime::testing {
namespace {

// The dense subset cache's budget of an empty environment.
const std::uint64_t kSubset16Budget = dynamic_mask::DenseWalkSettings{}.subset16_cache_max_bytes;

namespace fwd = dynamic_mask::full_walk_dense;
using Branch = dynamic_mask::DynamicBranch<glr::ParserGss>;
using Words = std::vector<std::uint32_t>;
using BlockedResult = Expected<dynamic_mask::BlockedMask, std::string>;


using BlockedFn = std::function<BlockedResult(const dynamic_mask::InitialPruneGuard&, std::size_t)>;

Expected<bool, std::string> flat16(const GlrScenario& sc, std::span<const Branch> roots, bool union_mode, Words& out) {
  DynamicNfaScanCache scan(sc.flat_tokenizer);
  scan.set_subset_union_mode(union_mode);
  const auto& form = std::get<FastTokenizerTransitions::Flat16>(sc.vocab.mask_tokenizer_fast_transitions()->form);
  const std::span<std::uint32_t> o(out);
  const dynamic_mask::DynamicMaskSettings settings = dynamic_mask::DynamicMaskSettings::read(0);
  return roots.size() == 1 ? fwd::try_flat16<true>(sc.constraint(), sc.vocab, *sc.vocab.trie(), roots, scan, o, form,
                                                   settings)
                           : fwd::try_flat16<false>(sc.constraint(), sc.vocab, *sc.vocab.trie(), roots, scan, o, form,
                                                    settings);
}

// The dispatcher over the flat tokenizer: guarded roots that may not share
// one walk are walked one at a time there, whatever the planned road.
Expected<bool, std::string> dispatched(const GlrScenario& sc, std::span<const Branch> roots, Words& out,
                                       const BlockedFn& blocked) {
  DynamicNfaScanCache scan(sc.flat_tokenizer);
  return dynamic_mask::try_full_walk_mask_in_output_scope(
      sc.constraint(), sc.vocab, plan_dynamic_masks(MaskEngine::Dynamic, scan.tokenizer(), sc.vocab), roots, scan,
      std::span<std::uint32_t>(out), std::nullopt, blocked, dynamic_mask::DynamicMaskSettings::read(0));
}

Words must_accept(const Expected<bool, std::string>& r, const Words& out, const std::string& where) {
  if (!r) throw std::runtime_error(r.error() + " " + where);
  if (!*r) throw std::runtime_error("declined " + where);
  return out;
}

// A scenario whose vocabulary walks the flat tokenizer's Flat16 rows.
GlrScenario flat_scenario(const std::string& lark, SplitMix64& rng) {
  GlrScenario sc(GlrGrammar::from_lark(lark), random_tokens(rng, /*aliases=*/rng.below(2) == 0));
  sc.vocab.set_mask_tokenizer_fast_transitions(sc.flat_rows());
  return sc;
}

// Terminals a state has matched or can still match.
// Roots of up to `count` distinct random lexer states on one shared stack
// graph, as root seeding splits them: states of one configuration whose
// live terminals are pairwise disjoint (one per terminal component), so a
// token ending in one member is never a prefix of a longer match in
// another. Walked as one union state they give the per-root walks' mask.
std::vector<Branch> split_roots(const GlrScenario& sc, const Branch& base, std::size_t count, SplitMix64& rng) {
  std::vector<Branch> out;
  for (const std::uint32_t s : disjoint_live_states(sc.flat_tokenizer, count, rng)) {
    Branch b;
    b.stacks = base.stacks;
    b.lexer_state = s;
    out.push_back(std::move(b));
  }
  // Roots arrive in any order, once with a repeat.
  if (out.size() >= 2 && rng.below(3) == 0) out.push_back(out[0]);
  return out;
}

// Seven terminals with disjoint two-byte prefixes, so root sets of five
// and more disjoint states exist.
const char* const kSevenTerminals =
    "start: x start | x\nx: TA | TB | TC | TD | TE | TF | TG\n"
    "TA: /aa+/\nTB: /ab+/\nTC: /ac+/\nTD: /ba+/\nTE: /bb+/\nTF: /bc+/\nTG: /ca+/\n";

// Roots seeded from the reference after a text (guards included), on the
// flat tokenizer, and split root sets of 1, 2-4 and 5+ distinct lexer states
// on one stack graph: every road of the front door against the
// configuration kernel over the same roots.
TEST(Flat16FrontDoor, MatchesConfigurationKernel) {
  SplitMix64 rng(2026121738);
  std::map<std::string, int> seen;
  for (int round = 0; round < 150; ++round) {
    const std::string lark = round % 3 == 0 ? std::string(kSevenTerminals) : random_lark(rng);
    GlrScenario sc = flat_scenario(lark, rng);
    if (!sc.vocab.mask_tokenizer_fast_transitions()) continue;
    for (int q = 0; q < 3; ++q) {
      const std::string text = random_prefix(sc, rng);
      const std::string where = "after '" + text + "' of\n" + lark;
      const std::vector<Branch> roots = sc.flat_roots(sc.committed(text));
      const Words expected = flat_config_mask(sc, roots);
      Words out(sc.mask_words, 0xDEADBEEF);
      EXPECT_EQ(must_accept(flat16(sc, roots, false, out), out, where), expected) << where;
      const bool guarded = std::any_of(roots.begin(), roots.end(), [](const Branch& r) { return r.guarded(); });
      seen[guarded ? "guarded joint" : "seeded"]++;
      if (guarded) {
        // One by one: blocked tokens from the configuration kernel (what a
        // root allows without its guard but not with it).
        std::map<const void*, dynamic_mask::BlockedMask> blocked_of;
        for (const Branch& r : roots) {
          if (!r.guarded()) continue;
          Branch bare = r;
          bare.initial_guards.reset();
          const Words with = flat_config_mask(sc, std::span<const Branch>(&r, 1));
          const Words without = flat_config_mask(sc, std::span<const Branch>(&bare, 1));
          auto words = std::make_shared<Words>(sc.mask_words, 0);
          for (std::size_t j = 0; j < words->size(); ++j) (*words)[j] = without[j] & ~with[j];
          blocked_of.emplace(r.initial_guards->triples.get(), std::move(words));
        }
        const auto blocked = [&](const dynamic_mask::InitialPruneGuard& g, std::size_t) -> BlockedResult {
          return blocked_of.at(g.triples.get());
        };
        std::fill(out.begin(), out.end(), 0xDEADBEEF);
        EXPECT_EQ(must_accept(dispatched(sc, roots, out, blocked), out, where), expected) << where;
        seen["guarded one by one"]++;
      }
      if (roots.empty()) continue;
      for (const std::size_t count : {std::size_t{1}, 2 + rng.below(3), 5 + rng.below(4)}) {
        const std::vector<Branch> split = split_roots(sc, roots[0], count, rng);
        const Words want = flat_config_mask(sc, split);
        std::set<std::uint32_t> distinct;
        for (const Branch& b : split) distinct.insert(b.lexer_state);
        if (distinct.empty()) continue;
        const std::string label = distinct.size() == 1 ? "one" : distinct.size() <= 4 ? "2-4" : "5+";
        for (const bool union_mode : {false, true}) {
          std::fill(out.begin(), out.end(), 0xDEADBEEF);
          EXPECT_EQ(must_accept(flat16(sc, split, union_mode, out), out, where), want) << where << " split " << label;
        }
        seen["split " + label]++;
        if (distinct.size() >= 2) {
          // Walked again: the table or union found in the caches answers.
          std::fill(out.begin(), out.end(), 0xDEADBEEF);
          EXPECT_EQ(must_accept(flat16(sc, split, true, out), out, where), want) << where;
        }
      }
    }
  }
  for (const char* kind : {"seeded", "guarded joint", "guarded one by one", "split one", "split 2-4", "split 5+"}) {
    EXPECT_GE(seen[kind], 10) << kind;
  }
}

// Collapsed roads with the lazy-union store held elsewhere, a subset build
// that fails, and the Flat32 wrapper: the same masks.
TEST(Flat16FrontDoor, FallbacksAndFlat32Agree) {
  SplitMix64 rng(2026121739);
  int checked = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string lark = random_lark(rng);
    GlrScenario sc = flat_scenario(lark, rng);
    if (!sc.vocab.mask_tokenizer_fast_transitions()) continue;
    const std::vector<Branch> roots = sc.flat_roots(sc.committed(random_prefix(sc, rng)));
    if (roots.empty()) continue;
    const std::vector<Branch> split = split_roots(sc, roots[0], 2 + rng.below(3), rng);
    const Words want = flat_config_mask(sc, split);
    Words out(sc.mask_words, 0xDEADBEEF);
    {
      fwd::LazyUnionCacheGuard held = sc.vocab.lock_lazy_union_cache();
      EXPECT_EQ(must_accept(flat16(sc, split, true, out), out, lark), want) << lark;
    }
    // Flat32 rows of the same tokenizer.
    const FastTokenizerTransitions flat32 = *flat32_for(TokenizerFlatView{&sc.flat_tokenizer});
    DynamicNfaScanCache scan(sc.flat_tokenizer);
    std::fill(out.begin(), out.end(), 0xDEADBEEF);
    const auto& form32 = std::get<FastTokenizerTransitions::Flat32>(flat32.form);
    const Expected<bool, std::string> r32 = fwd::try_flat32<false>(
        sc.constraint(), sc.vocab, *sc.vocab.trie(), std::span<const Branch>(split), scan, out, form32,
        dynamic_mask::DynamicMaskSettings::read(0));
    EXPECT_EQ(must_accept(r32, out, lark), want) << lark;
    ++checked;
  }
  EXPECT_GE(checked, 30);
}

// ---- Subset tables.

// A hand-made Flat16 tokenizer is hard to come by; the scenario's flat
// tokenizer of `A: /a+b/`, `B: /a*c/` has a few states to combine.
struct SubsetFixture {
  SplitMix64 rng{7};
  GlrScenario sc = flat_scenario("start: A | B\nA: /[ab]*a[ab]{12}/\nB: /[ab]+/\n", rng);
  const FastTokenizerTransitions::Flat16& form() const {
    return std::get<FastTokenizerTransitions::Flat16>(sc.vocab.mask_tokenizer_fast_transitions()->form);
  }
  std::span<const std::uint16_t> cells() const { return form().transitions.span(); }
};

std::vector<std::vector<std::uint32_t>> members(const fwd::DynamicDenseSubset16& t) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& m : t.subsets) out.emplace_back(m.begin(), m.end());
  return out;
}

TEST(DenseSubset16, BuildEdgeCases) {
  SubsetFixture f;
  const lexer::Tokenizer& t = f.sc.flat_tokenizer;
  const std::uint32_t n = t.num_states();
  ASSERT_GE(n, 6u);
  // One distinct state, also with repeats: no rows, the state is the root.
  for (const std::vector<std::uint32_t>& key : {std::vector<std::uint32_t>{3}, {3, 3, 3}}) {
    const auto built = fwd::build_dense_subset16(t, f.cells(), key, 64);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->root_state, 3u);
    EXPECT_TRUE(built->rows.empty());
    EXPECT_TRUE(built->subsets.empty());
  }
  // Unsorted keys with repeats give the sorted key's table.
  const auto sorted = fwd::build_dense_subset16(t, f.cells(), std::vector<std::uint32_t>{0, 1, 2}, 4);
  const auto shuffled = fwd::build_dense_subset16(t, f.cells(), std::vector<std::uint32_t>{2, 0, 1, 2}, 4);
  ASSERT_TRUE(sorted && shuffled);
  EXPECT_EQ(members(*sorted), members(*shuffled));
  EXPECT_EQ(sorted->root_state, shuffled->root_state);
  EXPECT_EQ(sorted->root_state, n);
  for (std::size_t i = 0; i < sorted->rows.size(); ++i) EXPECT_EQ(*sorted->rows[i], *shuffled->rows[i]);
  // Depth bound 0: the root's row stays empty.
  const auto shallow = fwd::build_dense_subset16(t, f.cells(), std::vector<std::uint32_t>{0, 1, 2}, 0);
  ASSERT_TRUE(shallow.has_value());
  ASSERT_EQ(shallow->rows.size(), 1u);
  for (const std::uint32_t c : *shallow->rows[0]) EXPECT_EQ(c, fwd::kNoCell);
  // Every cell of an expanded row (those reached below the bound have a
  // live cell) is the members' successors, flagged by the target's match.
  for (std::size_t i = 0; i < sorted->rows.size(); ++i) {
    if (std::all_of(sorted->rows[i]->begin(), sorted->rows[i]->end(), [](std::uint32_t c) { return c == fwd::kNoCell; })) {
      ASSERT_NE(i, 0u);
      continue;
    }
    for (int b = 0; b < 256; ++b) {
      std::set<std::uint32_t> targets;
      for (const std::uint32_t m : sorted->subsets[i]) {
        const std::uint16_t c = f.cells()[m * 256 + b];
        if (c != 0xFFFF) targets.insert(c & 0x7FFF);
      }
      const std::uint32_t cell = (*sorted->rows[i])[b];
      if (targets.empty()) {
        EXPECT_EQ(cell, fwd::kNoCell);
        continue;
      }
      const std::uint32_t to = fwd::cell_target(cell);
      const std::set<std::uint32_t> got = to < n ? std::set<std::uint32_t>{to}
                                                 : std::set<std::uint32_t>(sorted->subsets[to - n].begin(),
                                                                           sorted->subsets[to - n].end());
      EXPECT_EQ(got, targets);
      bool matches = false;
      for (const std::uint32_t s : targets) matches = matches || !t.state_finalizers(s).is_empty();
      EXPECT_EQ(fwd::cell_accepting(cell), matches);
    }
  }
  // Failures: an empty key, a state outside the tokenizer, cells shorter
  // than the state count.
  EXPECT_FALSE(fwd::build_dense_subset16(t, f.cells(), {}, 64).has_value());
  EXPECT_FALSE(fwd::build_dense_subset16(t, f.cells(), std::vector<std::uint32_t>{0, n}, 64).has_value());
  EXPECT_FALSE(
      fwd::build_dense_subset16(t, f.cells().first(f.cells().size() - 1), std::vector<std::uint32_t>{0, 1}, 64));
}

// B remembers its last 13 bytes, so the set {start, every state} fans out
// into one subset per remembered suffix: 2^12 of them within 12 bytes and
// more beyond. Bounded at 12 bytes the table needs exactly the subsets
// reached within 11 bytes plus those first reached at 12.
TEST(DenseSubset16, StateLimit) {
  SubsetFixture f;
  const lexer::Tokenizer& t = f.sc.flat_tokenizer;
  std::vector<std::uint32_t> all;
  for (std::uint32_t s = 0; s < t.num_states(); ++s) all.push_back(s);
  std::optional<std::size_t> fits;
  std::optional<std::uint32_t> first_fail;
  for (std::uint32_t bound = 1; bound < 40 && !first_fail; ++bound) {
    const auto built = fwd::build_dense_subset16(t, f.cells(), all, bound);
    if (built) {
      fits = built->subsets.size();
    } else {
      first_fail = bound;
    }
  }
  ASSERT_TRUE(first_fail.has_value()) << "the table never outgrows the limit";
  ASSERT_TRUE(fits.has_value());
  EXPECT_LE(*fits, fwd::kDenseSubset16MaxStates);
}

// Whether every text of up to `bound` bytes of "ab" walks from `state` of
// `table` as it does from the physical states `members` over `cells`: the
// same texts live, at the state of the same members.
bool walks_like_members(const fwd::DynamicDenseSubset16& table, std::uint32_t state,
                        std::span<const std::uint16_t> cells, const std::vector<std::uint32_t>& members,
                        std::uint32_t bound) {
  const std::uint32_t base = table.base_state_count;
  const auto members_of = [&](std::uint32_t s) {
    return s < base ? std::set<std::uint32_t>{s}
                    : std::set<std::uint32_t>(table.subsets[s - base].begin(), table.subsets[s - base].end());
  };
  std::vector<std::pair<std::uint32_t, std::set<std::uint32_t>>> layer{
      {state, std::set<std::uint32_t>(members.begin(), members.end())}};
  for (std::uint32_t depth = 0; depth < bound; ++depth) {
    std::vector<std::pair<std::uint32_t, std::set<std::uint32_t>>> next;
    for (const auto& [s, set] : layer) {
      for (const char byte : std::string("ab")) {
        std::set<std::uint32_t> targets;
        for (const std::uint32_t m : set) {
          const std::uint16_t c = cells[m * 256 + static_cast<std::uint8_t>(byte)];
          if (c != 0xFFFF) targets.insert(c & 0x7FFF);
        }
        const std::uint32_t cell = s < base ? fwd::widen_flat16_cell(cells[s * 256 + static_cast<std::uint8_t>(byte)])
                                            : (*table.rows[s - base])[static_cast<std::uint8_t>(byte)];
        if ((cell == fwd::kNoCell) != targets.empty()) return false;
        if (targets.empty()) continue;
        const std::uint32_t to = fwd::cell_target(cell);
        if (members_of(to) != targets) return false;
        next.emplace_back(to, std::move(targets));
      }
    }
    layer = std::move(next);
  }
  return true;
}

TEST(DenseSubset16, CacheRules) {
  SubsetFixture f;
  const lexer::Tokenizer& t = f.sc.flat_tokenizer;
  const artifact::DynamicMaskVocab& vocab = f.sc.vocab;
  const std::vector<std::uint32_t> key{0, 1, 2};
  const auto table = vocab.cache_dense_subset16(key, *fwd::build_dense_subset16(t, f.cells(), key, 4), kSubset16Budget);
  // An equal key stored again answers the first table.
  EXPECT_EQ(vocab.cache_dense_subset16(key, *fwd::build_dense_subset16(t, f.cells(), key, 4), kSubset16Budget), table);
  EXPECT_EQ(vocab.cached_dense_subset16(key), table);
  // An inner subset is found exactly when a walk may start there, and a
  // walk from the state found reads the bound's bytes as its members do.
  ASSERT_GE(table->subsets.size(), 2u);
  std::size_t found = 0;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < table->subsets.size(); ++i) {
    const std::vector<std::uint32_t> inner(table->subsets[i].begin(), table->subsets[i].end());
    const auto hit = vocab.cached_dense_subset16_state_for_subset(inner);
    ASSERT_EQ(hit.has_value(), static_cast<bool>(table->root_subsets[i])) << i;
    if (!hit) {
      ++refused;
      continue;
    }
    ++found;
    EXPECT_EQ(hit->first->subsets[hit->second - hit->first->base_state_count], table->subsets[i]);
    EXPECT_TRUE(walks_like_members(*hit->first, hit->second, f.cells(), inner, 4)) << i;
  }
  // The root and the subsets near it qualify; those met just before the
  // bound do not.
  EXPECT_TRUE(table->root_subsets[0]);
  EXPECT_GT(found, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_FALSE(vocab.cached_dense_subset16_state_for_subset(std::vector<std::uint32_t>{0}).has_value());
  // The 257th table empties the cache first.
  for (std::uint32_t k = 1; k < fwd::kDenseSubset16CacheMaxTables; ++k) {
    vocab.cache_dense_subset16({k + 100000}, fwd::DynamicDenseSubset16{}, kSubset16Budget);
  }
  EXPECT_EQ(vocab.dense_subset16_cache()->size(), fwd::kDenseSubset16CacheMaxTables);
  vocab.cache_dense_subset16({7, 7, 7}, fwd::DynamicDenseSubset16{}, kSubset16Budget);
  EXPECT_EQ(vocab.dense_subset16_cache()->size(), 1u);
  EXPECT_EQ(vocab.cached_dense_subset16(key), nullptr);
  // A walk's reference outlives the cache's.
  EXPECT_EQ(table.use_count(), 1);
}

// A walk over a cached table leaves its reference count as it was (the
// view's reference is dropped on every way out of the walk).
TEST(DenseSubset16, WalkKeepsTheReferenceCount) {
  SplitMix64 rng(11);
  GlrScenario sc = flat_scenario("start: A B\nA: /[ab]+/\nB: /c[ab]*/\n", rng);
  const std::vector<Branch> roots = sc.flat_roots(sc.committed(""));
  ASSERT_FALSE(roots.empty());
  const std::vector<Branch> split = split_roots(sc, roots[0], 3, rng);
  Words out(sc.mask_words, 0);
  must_accept(flat16(sc, split, true, out), out, "first");
  std::vector<std::uint32_t> key;
  for (const Branch& b : split) key.push_back(b.lexer_state);
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  if (key.size() <= 4) {
    // The lazy union answered; make the subset road take it.
    const lexer::Tokenizer& t = sc.flat_tokenizer;
    const auto& form = std::get<FastTokenizerTransitions::Flat16>(sc.vocab.mask_tokenizer_fast_transitions()->form);
    sc.vocab.cache_dense_subset16(key, *fwd::build_dense_subset16(t, form.transitions.span(), key, 64),
                                  kSubset16Budget);
  }
  const auto table = sc.vocab.cached_dense_subset16(key);
  ASSERT_NE(table, nullptr);
  const long before = table.use_count();
  must_accept(flat16(sc, split, true, out), out, "again");
  EXPECT_EQ(table.use_count(), before);
}

}  // namespace
}  // namespace quenlor::runtime::testing
