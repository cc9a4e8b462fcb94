// Master rows on the dense walk: the proof-slice containment search and its
// memo, the profitability rule, and a master walk whose root groups are
// skipped or walked by class against hand-set master rows.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/artifact/slices/slice_leftovers.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/dispatch.h"
#include "runtime/dynamic_mask/full_walk_dense/kernel.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_view.h"
#include "runtime/dynamic_mask/full_walk_dense/master.h"
#include "runtime/tests/walks/dense_walk_fixture.h"
#include "tests/runtime/walks/glr_walk_fixture.h"

namespace quenlor::runtime::testing {
namespace {

namespace fwd = dynamic_mask::full_walk_dense;

// A slice of every non-empty byte string.
lexer::VocabPartitionDfa any_bytes() {
  lexer::VocabPartitionDfa dfa;
  dfa.byte_to_class.fill(0);
  dfa.class_count = 1;
  dfa.transitions = {1, 1};
  dfa.accepting = {0, 1};
  dfa.can_reach_accepting = {1, 1};
  return dfa;
}

// `n` states in a ring (every byte steps to the next), all keeping
// terminal 0 alive.
TestDenseTable ring(std::uint32_t n) {
  TestDenseTable t = TestDenseTable::make(n, 2);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (int b = 0; b < 256; ++b) t.edge(s, static_cast<std::uint8_t>(b), (s + 1) % n);
    t.future(s, {0});
  }
  return t;
}

artifact::DynamicMaskSliceTrie slice_of(std::uint32_t cache_id, const lexer::VocabPartitionDfa& dfa) {
  artifact::DynamicMaskSliceTrie slice;
  slice.cache_id = cache_id;
  slice.dfa = std::make_shared<const lexer::VocabPartitionDfa>(dfa);
  return slice;
}

TEST(MasterSliceContainment, SearchBoundAndMemo) {
  const artifact::DynamicMaskSliceTrie slice = slice_of(kSafeSliceCacheId, any_bytes());
  const std::vector<std::uint32_t> zero{0};
  {
    // The search pops (0, 0) and then one pair per ring state, 256 live
    // edges each: 128 pairs stay within 32768 edges, 129 do not.
    artifact::DynamicMaskVocab first;
    TestDenseTable fits = ring(127);
    EXPECT_TRUE(fwd::candidate_slice_contained(first, fits, nullptr, std::nullopt, 0, slice, zero, true));
    EXPECT_EQ(first.cached_direct_slice_contained(0, 0, kSafeSliceCacheId), artifact::kContainedYes);
    artifact::DynamicMaskVocab vocab;
    TestDenseTable over = ring(128);
    EXPECT_FALSE(fwd::candidate_slice_contained(vocab, over, nullptr, std::nullopt, 0, slice, zero, true));
    // Without an exact source the failed search is memoised as no.
    EXPECT_EQ(vocab.cached_direct_slice_contained(0, 0, kSafeSliceCacheId), artifact::kContainedNo);
    EXPECT_EQ(vocab.cached_direct_slice_contained(0, 0, kWhitespaceSliceCacheId), artifact::kContainedUnknown);
  }
  {
    // An empty list answers false and stores nothing; a candidate dead at
    // the root is skipped without an entry.
    artifact::DynamicMaskVocab vocab;
    TestDenseTable t = ring(4);
    EXPECT_FALSE(fwd::candidate_slice_contained(vocab, t, nullptr, std::nullopt, 0, slice, {}, true));
    EXPECT_FALSE(
        fwd::candidate_slice_contained(vocab, t, nullptr, std::nullopt, 0, slice, std::vector<std::uint32_t>{1}, true));
    EXPECT_EQ(vocab.cached_direct_slice_contained(0, 0, kSafeSliceCacheId), artifact::kContainedUnknown);
    EXPECT_EQ(vocab.cached_direct_slice_contained(1, 0, kSafeSliceCacheId), artifact::kContainedUnknown);
  }
  {
    // A stored answer decides later calls without a search, whatever the
    // exact source: a stored no refutes a provable candidate, a stored yes
    // proves one the table would refute.
    artifact::DynamicMaskVocab vocab;
    TestDenseTable provable = ring(4);
    vocab.cache_direct_slice_contained(0, 0, kSafeSliceCacheId, false);
    EXPECT_FALSE(fwd::candidate_slice_contained(vocab, provable, nullptr, 7u, 0, slice, zero, true));
    TestDenseTable refuted = TestDenseTable::make(2, 2).future(0, {0}).edge(0, 'a', 1);
    vocab.cache_direct_slice_contained(0, 0, kWhitespaceSliceCacheId, true);
    const artifact::DynamicMaskSliceTrie ws = slice_of(kWhitespaceSliceCacheId, any_bytes());
    EXPECT_TRUE(fwd::candidate_slice_contained(vocab, refuted, nullptr, std::nullopt, 0, ws, zero, true));
    EXPECT_EQ(refuted.future_queries, 1u);  // the aliveness test only
  }
  {
    // Derived (union) states are never memoised: their ids are reissued.
    artifact::DynamicMaskVocab vocab;
    TestDenseTable t = TestDenseTable::make(1, 2, 2).future(0, {0}).future(1, {0});
    for (int b = 0; b < 256; ++b) t.edge(1, static_cast<std::uint8_t>(b), 1);
    EXPECT_TRUE(fwd::candidate_slice_contained(vocab, t, nullptr, std::nullopt, 1, slice, zero, true));
    EXPECT_EQ(vocab.cached_direct_slice_contained(0, 1, kSafeSliceCacheId), artifact::kContainedUnknown);
  }
}

// A vocabulary whose proofs answer from scripts: prepared answers and
// radii per terminal, quotient answers "unknown".
struct ScriptedVocab {
  std::map<std::uint32_t, bool> prepared;             // terminal -> answer
  std::map<std::uint32_t, std::uint32_t> radii;       // terminal -> projected radius
  mutable std::map<std::array<std::uint32_t, 3>, bool> memo;
  mutable std::vector<std::uint32_t> radius_asked;

  std::optional<bool> prepared_master_proof_result(std::uint32_t, std::uint32_t, std::uint32_t t) const {
    const auto it = prepared.find(t);
    return it == prepared.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  std::uint16_t llg_master_max_safe_chars() const { return 0x7FFF; }
  std::optional<std::uint32_t> projected_terminal_slice_repeat_radius(std::uint32_t t, std::uint32_t, std::uint32_t,
                                                                      const lexer::VocabPartitionDfa&, std::uint32_t,
                                                                      std::uint64_t) const {
    radius_asked.push_back(t);
    const auto it = radii.find(t);
    return it == radii.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  }
  std::uint8_t projected_terminal_slice_contained(std::uint32_t, std::uint32_t, std::uint32_t,
                                                  const lexer::VocabPartitionDfa&, bool) const {
    return artifact::kContainedUnknown;
  }
  std::uint8_t cached_direct_slice_contained(std::uint32_t t, std::uint32_t s, std::uint32_t k) const {
    const auto it = memo.find({t, s, k});
    return it == memo.end() ? artifact::kContainedUnknown : it->second ? artifact::kContainedYes : artifact::kContainedNo;
  }
  void cache_direct_slice_contained(std::uint32_t t, std::uint32_t s, std::uint32_t k, bool v) const {
    memo[{t, s, k}] = v;
  }
};

TEST(MasterRadius, LargestProvenRadiusBelow65536) {
  const artifact::DynamicMaskSliceTrie safe = slice_of(kSafeSliceCacheId, any_bytes());
  const lexer::Tokenizer tokenizer;
  struct Case {
    std::map<std::uint32_t, std::uint32_t> radii;
    std::map<std::uint32_t, bool> prepared;
    std::uint32_t radius;
  };
  for (const Case& c : std::vector<Case>{
           {{{1, 3}, {2, 7}}, {}, 7},
           {{{1, 70000}, {2, 3}}, {}, 3},       // 65536 and more prove nothing
           {{{1, 70000}}, {}, 0},
           {{}, {}, 0},                          // no proof at all
           {{{1, 9}, {2, 4}}, {{1, false}}, 4},  // a known prepared answer stands for radius 0
       }) {
    ScriptedVocab vocab{c.prepared, c.radii, {}, {}};
    const std::vector<std::uint32_t> candidates{1, 2};
    EXPECT_EQ(fwd::dynamic_master_radius(vocab, tokenizer, 0, candidates, safe, diag::Sink{}), c.radius);
    if (!c.prepared.empty()) EXPECT_EQ(vocab.radius_asked, std::vector<std::uint32_t>{2});
  }
}

TEST(MasterSliceContainment, PreparedAnswersDecideFirst) {
  const artifact::DynamicMaskSliceTrie slice = slice_of(kSafeSliceCacheId, any_bytes());
  TestDenseTable provable = ring(4);  // keeps terminal 0 alive on every byte
  const std::vector<std::uint32_t> zero{0};
  // Refuted by the prepared row: not searched, nothing stored.
  ScriptedVocab refuted{{{0, false}}, {}, {}, {}};
  EXPECT_FALSE(fwd::candidate_slice_contained(refuted, provable, nullptr, 5u, 0, slice, zero, true));
  EXPECT_TRUE(refuted.memo.empty());
  // Proven by the prepared row even where the table would refute: a dead
  // candidate is never asked about its aliveness.
  ScriptedVocab proven{{{1, true}}, {}, {}, {}};
  const std::vector<std::uint32_t> one{1};
  EXPECT_TRUE(fwd::candidate_slice_contained(proven, provable, nullptr, 5u, 0, slice, one, true));
  EXPECT_EQ(provable.future_queries, 0u);
  // Unknown: the search decides and is stored. Without an exact source the
  // prepared rows are not asked.
  ScriptedVocab unknown;
  EXPECT_TRUE(fwd::candidate_slice_contained(unknown, provable, nullptr, 5u, 0, slice, zero, true));
  EXPECT_EQ(unknown.memo.size(), 1u);
  EXPECT_TRUE(fwd::candidate_slice_contained(refuted, provable, nullptr, std::nullopt, 0, slice, zero, true));
}

TEST(MasterProfitability, PermilleAndOverflow) {
  struct Case {
    std::optional<std::uint64_t> residual;
    std::uint64_t ordinary;
    std::uint64_t permille;
    bool profitable;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const Case& c : std::vector<Case>{{0, 100, 0, true},
                                         {1, 100, 0, false},
                                         {100, 100, 1000, true},
                                         {101, 100, 1000, false},
                                         {50, 100, 500, true},
                                         {std::nullopt, 100, 1000, false},
                                         {kMax, kMax, 1000, true},
                                         {kMax, 1, 1, false}}) {
    EXPECT_EQ(fwd::master_profitable(c.residual, c.ordinary, c.permille), c.profitable)
        << c.residual.value_or(0) << " " << c.ordinary << " " << c.permille;
  }
}

// "x" then a quoted string. At the start only "x" and `x"` can be taken,
// so every safe token the mask holds came from the master row.
class MasterWalk : public ::testing::Test {
 protected:
  MasterWalk()
      : sc(GlrGrammar::from_lark("start: X STR\nX: \"x\"\nSTR: /\"[a-z ]*\"/\n"),
           {{0, "x"}, {1, "a"}, {2, "ab"}, {3, "xa"}, {4, "x\""}, {5, "\""}, {6, "\n"}, {7, " "}, {8, "abc"}}) {
    prepare_llg_slice_leftovers(vocab::Vocab::create(sc.tokens).entries(), sc.vocab, SliceLeftoverSwitches{});
  }

  void set_rows(std::vector<std::set<std::uint32_t>> rows) {
    std::vector<std::vector<std::uint32_t>> words;
    for (const auto& row : rows) {
      std::vector<std::uint32_t> w(sc.mask_words, 0);
      for (std::uint32_t t : row) w[t / 32] |= 1u << (t % 32);
      words.push_back(std::move(w));
    }
    sc.vocab.set_llg_master_admitted_words(sc.vocab.llg_master_max_safe_chars(), std::move(words));
  }

  Expected<std::set<std::uint32_t>, std::string> walk(std::uint32_t radius, std::uint8_t tag) {
    fwd::SharedLazyUnionCache store;
    std::vector<std::uint32_t> roots_of_start;
    for (const std::uint32_t s : sc.config_tokenizer.singleton_epsilon_closure(0)) {
      if (s != 0) roots_of_start.push_back(s);
    }
    bool invalid = false;
    std::optional<fwd::FullWalkLazyUnion> made =
        fwd::FullWalkLazyUnion::create(sc.config_tokenizer, {}, store.lock(), roots_of_start, invalid, false);
    if (!made) throw std::runtime_error("no lazy table");
    const std::uint32_t reset = made->root_state();
    fwd::DenseLazyUnionTable<lexer::Tokenizer> table(std::move(*made));
    auto roots = sc.roots(sc.committed(""), [&](std::string_view) { return reset; },
                          [&](std::uint32_t t, std::string_view u) { return sc.config_guard_state(t, u); });
    std::vector<std::uint32_t> mask(sc.mask_words, 0xDEADBEEF);
    const dynamic_mask::GlrWalkConstraint c = sc.constraint();
    Expected<bool, std::string> done = fwd::try_full_walk_mask_with_table_from_initial_in_output_scope<true>(
        c, sc.vocab, *sc.vocab.trie(), radius, tag, std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(roots),
        mask, table, reset, std::nullopt, dynamic_mask::DynamicMaskSettings::read(c.generation()));
    if (!done) return Unexpected(done.error());
    return mask_token_set(mask);
  }

  GlrScenario sc;
};

TEST_F(MasterWalk, RootGroupsFollowTheirClassAndFlag) {
  // Classes: 1 for x, a and " " (flagged), 2 for ab and xa, 3 for abc, 0
  // for the rest with "\n" flagged. The rows stand for what a skipped group
  // holds: tokens the walk would reject (a, "\n") and not the one it would
  // allow (x), so the mask shows which groups were walked.
  const quenlor::test_support::ScopedEnv permille("QUENLOR_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "100000");
  ASSERT_EQ(sc.vocab.llg_master_max_safe_chars(), 3);
  ASSERT_EQ(sc.reference(sc.committed("")), (std::set<std::uint32_t>{0, 4}));
  set_rows({{}, {6}, {1}, {1, 6}, {}, {}, {8}, {}});
  struct Case {
    std::uint32_t radius;
    std::uint8_t tag;
    std::set<std::uint32_t> mask;
  };
  for (const Case& c : std::vector<Case>{
           {1, 0, {1, 4}},     // row 2; classes 2, 3 and 0 walked
           {1, 1, {1, 4, 6}},  // row 3; the flagged "\n" and " " kept from it
           {0, 1, {0, 4, 6}},  // row 1; class 1 walked except the flagged " "
           {0xFFFF, 0, {4, 8}},  // row 6 (the radius clamps to 3); class 0 walked
       }) {
    const auto got = walk(c.radius, c.tag);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.mask) << c.radius << "/" << int(c.tag);
  }
  // Without a decision the walk's own proof finds none here (no admitted
  // terminal takes the slices from the start): the reference mask.
  const auto plain = walk(0, fwd::kNoMasterTag);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*plain, (std::set<std::uint32_t>{0, 4}));
}

TEST_F(MasterWalk, MissingRowAndUnprofitableDecision) {
  const quenlor::test_support::ScopedEnv permille("QUENLOR_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "100000");
  set_rows({{}, {}});  // rows for radius 0 only
  const auto missing = walk(1, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "dynamic-radius LLG master trie is missing admitted-token words");
  // An unprofitable decision is dropped before any row is read.
  const quenlor::test_support::ScopedEnv none_("QUENLOR_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "0");
  const auto dropped = walk(1, 0);
  ASSERT_TRUE(dropped.has_value()) << dropped.error();
  EXPECT_EQ(*dropped, (std::set<std::uint32_t>{0, 4}));
}

}  // namespace
}  // namespace quenlor::runtime::testing

namespace quenlor::runtime::testing {
namespace {

// The pre-collapse decision for one root after `text`, with the state the
// epsilon-root tokenizer reaches as its exact source.
std::optional<fwd::MasterDecision> precollapse_after(const char* lark, std::string_view text, std::size_t split,
                                                     const std::vector<std::pair<std::uint32_t, std::string>>& tokens) {
  GlrScenario sc(GlrGrammar::from_lark(lark), tokens);
  prepare_llg_slice_leftovers(vocab::Vocab::create(sc.tokens).entries(), sc.vocab, SliceLeftoverSwitches{});
  const std::string_view pending = text.substr(split);
  std::optional<std::uint32_t> exact;
  for (const std::uint32_t start : sc.config_tokenizer.singleton_epsilon_closure(0)) {
    if (start == 0) continue;
    if (auto s = GlrScenario::run(sc.config_tokenizer, start, pending); s && !exact) exact = s;
  }
  if (!exact) throw std::runtime_error("no state for the pending text");
  std::set<RefConfig> configs;
  for (const RefConfig& cfg : sc.committed(text)) {
    if (cfg.pending == pending && cfg.guards.empty()) configs.insert(cfg);
  }
  auto roots = sc.roots(configs, [&](std::string_view) { return *exact; },
                        [&](std::uint32_t t, std::string_view u) { return sc.config_guard_state(t, u); });
  if (roots.size() != 1) throw std::runtime_error("expected one root");
  roots[0].raw_state = *exact;
  const dynamic_mask::GlrWalkConstraint c(*sc.grammar.table, sc.grammar.ignore, 0, &sc.config_tokenizer);
  return fwd::precollapse_master_decision(c, sc.vocab, &sc.config_tokenizer,
                                          std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(roots),
                                          sc.config_tokenizer.num_states(),
                                          dynamic_mask::DynamicMaskSettings::read(c.generation()));
}

TEST(PrecollapseMaster, SliceProofsFromTheExactSource) {
  const std::vector<std::pair<std::uint32_t, std::string>> tokens = {
      {0, "x"}, {1, "a"}, {2, "ab"}, {3, " "}, {4, "\n"}, {5, "\""}, {6, " \n"}};
  // The proofs are over the slices' languages: the string takes every
  // character but the quote and the backslash, the blank run every blank.
  const char* quoted = "start: X STR\nX: \"x\"\nSTR: /\"[^\"\\\\]*\"/\n";
  const char* spaced = "start: X WS X\nX: \"x\"\nWS: /[ \\t\\r\\n]+/\n";
  const char* commented = "start: X X\nX: \"x\"\nC: /#[^\\n]*\\n/\n%ignore C\n";
  struct Case {
    const char* lark;
    std::string_view text;
    std::size_t split;
    std::optional<fwd::MasterDecision> want;
  };
  for (const Case& c : std::vector<Case>{
           // Inside the string every safe and every blank token is taken.
           {quoted, "x\"a", 1, fwd::MasterDecision{fwd::kUnboundedRadius, true}},
           // At the start only "x" can come: no terminal covers either slice.
           {quoted, "", 0, std::nullopt},
           // Inside the blank run only the whitespace slice is proven.
           {spaced, "x ", 1, fwd::MasterDecision{0, true}},
           // Inside an ignored comment the parser takes nothing new: the
           // ignore terminal itself swallows the safe slice.
           {commented, "x#a", 1, fwd::MasterDecision{fwd::kUnboundedRadius, false}},
       }) {
    EXPECT_EQ(precollapse_after(c.lark, c.text, c.split, tokens), c.want) << c.text;
  }
}

// Flat16 rows: a root inside a string handed twice (seeding may repeat
// one) takes the pre-collapse decision, which the phase line reports; the
// mask stays the configuration kernel's over the same roots.
TEST(PrecollapseMaster, Flat16RootsInsideAStringTakeTheDecision) {
  const quenlor::test_support::ScopedEnv phases("QUENLOR_PROFILE_DYNAMIC_FLAT16_PHASES", "1");
  GlrScenario sc(GlrGrammar::from_lark("start: X STR\nX: \"x\"\nSTR: /\"[^\"\\\\]*\"/\n"),
                 {{0, "x"}, {1, "a"}, {2, "ab"}, {3, " "}, {4, "\n"}, {5, "\""}, {6, " \n"}, {7, "a\""}, {8, "x\""}, {9, "\"x"}, {10, "\\"}});
  prepare_llg_slice_leftovers(vocab::Vocab::create(sc.tokens).entries(), sc.vocab, SliceLeftoverSwitches{});
  sc.vocab.set_mask_tokenizer_fast_transitions(sc.flat_rows());
  ASSERT_TRUE(sc.vocab.mask_tokenizer_fast_transitions().has_value());
  const auto& form = std::get<FastTokenizerTransitions::Flat16>(sc.vocab.mask_tokenizer_fast_transitions()->form);
  std::vector<dynamic_mask::DynamicBranch<glr::ParserGss>> roots = sc.flat_roots(sc.committed("x\"a"));
  ASSERT_EQ(roots.size(), 1u);
  for (const std::uint32_t start : sc.config_tokenizer.singleton_epsilon_closure(0)) {
    if (start == 0) continue;
    if (auto s = GlrScenario::run(sc.config_tokenizer, start, "\"a"); s && !roots[0].raw_state) roots[0].raw_state = s;
  }
  ASSERT_TRUE(roots[0].raw_state.has_value());
  roots.push_back(roots[0]);
  const std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>> view(roots);

  std::vector<std::uint32_t> expected(sc.mask_words, 0xDEADBEEF);
  {
    DynamicNfaScanCache scan(sc.flat_tokenizer);
    dynamic_mask::FullWalkConfigTransitions table(scan);
    const Expected<bool, std::string> r = dynamic_mask::full_walk_fill_mask(sc.constraint(), sc.vocab, view,
                                                                            std::span<std::uint32_t>(expected), table,
                                                                            false, dynamic_mask::FullWalkKernelOptions::read());
    ASSERT_TRUE(r.has_value() && *r);
  }
  const dynamic_mask::GlrWalkConstraint c(*sc.grammar.table, sc.grammar.ignore, 0, &sc.config_tokenizer);
  DynamicNfaScanCache scan(sc.flat_tokenizer);
  std::vector<std::uint32_t> out(sc.mask_words, 0xDEADBEEF);
  ::testing::internal::CaptureStderr();
  const Expected<bool, std::string> walked = fwd::try_flat16<false>(
      c, sc.vocab, *sc.vocab.trie(), view, scan, std::span<std::uint32_t>(out), form,
      dynamic_mask::DynamicMaskSettings::read(c.generation()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(walked.has_value()) << walked.error();
  ASSERT_TRUE(*walked);
  EXPECT_NE(err.find("[flat16_phases] proof_ms="), std::string::npos) << err;
  EXPECT_NE(err.find("proof_hit=true"), std::string::npos) << err;
  EXPECT_EQ(mask_token_set(out), mask_token_set(expected));
  EXPECT_EQ(mask_token_set(out), (std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace quenlor::runtime::testing
