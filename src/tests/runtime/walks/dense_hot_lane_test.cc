// The dense walk's hot lane: masks against the brute-force reference and
// the configuration kernel on random grammars with the lane forced on in
// each of its forms; the lane's own cases on a hand-filled table; its gate
// through the dense kernel; the hot cache's id limit and the per-thread
// store of kept hot caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/hot_gate_lines.h"
#include "runtime/dynamic_mask/full_walk_dense/hot_lane.h"
#include "runtime/dynamic_mask/full_walk_dense/kernel.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_view.h"
#include "runtime/dynamic_mask/full_walk_dense/subset16.h"
#include "runtime/dynamic_mask/hot_lane_steps.h"
#include "runtime/dynamic_mask/hot_scalar_cache.h"
#include "runtime/tests/walks/dense_walk_fixture.h"
#include "runtime/switches.h"
#include "tests/runtime/walks/dense_glr_mask.h"
#include "tests/runtime/walks/glr_walk_fixture.h"

namespace quenlor::runtime::testing {
namespace {

using Branches = std::vector<dynamic_mask::DynamicBranch<glr::ParserGss>>;
using quenlor::test_support::ScopedEnv;

// The dense kernel's mask over a lazy-union table; none when the grammar
// has no such table or the walk has more than one root.
std::optional<std::vector<std::uint32_t>> one_root_dense_mask(const GlrScenario& sc,
                                                              const dynamic_mask::GlrWalkConstraint& c,
                                                              const std::set<RefConfig>& configs,
                                                              fwd::SharedLazyUnionCache& store,
                                                              std::optional<std::uint32_t>* root_lexer = nullptr) {
  std::optional<Expected<std::vector<std::uint32_t>, std::string>> made =
      dense_mask(sc, c, configs, store, {.one_root = true, .root_lexer = root_lexer});
  if (!made) return std::nullopt;
  if (!*made) {
    if (made->error() == kInvalidUnion) return std::nullopt;
    throw std::runtime_error("walk failed: " + made->error());
  }
  return std::move(made->value());
}

// Random grammars and prefixes: every one-root mask equals the reference
// and the configuration kernel. Returns how many masks were compared.
int compare_random(int rounds) {
  SplitMix64 rng(20261218);
  int compared = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string lark = random_lark(rng);
    GlrScenario sc(GlrGrammar::from_lark(lark), random_tokens(rng, /*aliases=*/false));
    fwd::SharedLazyUnionCache store;
    for (int q = 0; q < 4; ++q) {
      const std::string text = random_prefix(sc, rng);
      const std::set<RefConfig> roots = sc.committed(text);
      const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
      const std::optional<std::vector<std::uint32_t>> dense = one_root_dense_mask(sc, constraint, roots, store);
      if (!dense) continue;
      const std::string where = "after '" + text + "' of\n" + lark;
      EXPECT_EQ(mask_token_set(*dense), sc.reference(roots)) << where;
      const Expected<std::vector<std::uint32_t>, std::string> config = sc.config_mask(constraint, roots);
      EXPECT_TRUE(config && *dense == config.value()) << where;
      ++compared;
    }
  }
  return compared;
}

using quenlor::test_support::count_of;

// Each process reads the once switches at its first walk, so every form of
// the lane has its own test.
std::string run_positive_lane(const char* extra, bool expect_prune = true) {
  const ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  const ScopedEnv positive("QUENLOR_EXPERIMENT_FORCE_POSITIVE_REBUILD", "1");
  const ScopedEnv threshold("QUENLOR_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS", "+0");
  const ScopedEnv selection("QUENLOR_PROFILE_DENSE_HOT_SELECTION_GENERATION", "0");
  const ScopedEnv variant(extra, "1");
  ::testing::internal::CaptureStderr();
  const int compared = compare_random(120);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(compared, 100);
  // The selection line precedes every lane run; some runs prune, some not.
  EXPECT_GT(count_of(lines, "selected_hot=true"), 50u);
  // Small vocabularies never pass the probe's 255 dead tokens: pruning
  // comes from narrow root nodes only.
  if (expect_prune) EXPECT_GT(count_of(lines, "selection=prune") + count_of(lines, "selection=bounded_prune"), 0u);
  EXPECT_GT(count_of(lines, "selection=positive_observe") + count_of(lines, "selection=bounded_positive"), 0u);
  return lines;
}

TEST(DenseHotLane, PositiveFormsMatchReference) { run_positive_lane("QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK"); }

TEST(DenseHotLane, BoundedFormsMatchReferenceUnderTheEnvelopeCheck) {
  dynamic_mask::full_walk_dense::forget_root_range_line_for_testing();
  const ScopedEnv range("QUENLOR_EXPERIMENT_DENSE_HOT_ROOT_RANGE", "1");
  const std::string lines = run_positive_lane("QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE");
  // The envelope holds for some roots, and its lanes run.
  EXPECT_GT(count_of(lines, "selection=bounded_prune") + count_of(lines, "selection=bounded_positive"), 0u);
  EXPECT_EQ(count_of(lines, "[quenlor/root_range_assert]"), 1u);
}

TEST(DenseHotLane, NarrowPruneOffMatchesReference) { run_positive_lane("QUENLOR_DISABLE_PARSER_NARROW_HOT", false); }

TEST(DenseHotLane, NegativeLaneMatchesReference) {
  const ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  const ScopedEnv negative("QUENLOR_EXPERIMENT_DENSE_HOT_NEGATIVE", "1");
  EXPECT_GT(compare_random(120), 100);
  // Disabling the lane wins over the experiment, with the same masks.
  const ScopedEnv off("QUENLOR_DISABLE_DENSE_HOT_LANE", "1");
  EXPECT_GT(compare_random(20), 10);
}

// Hot ids 0..252; the 254th state is refused, and a row entry whose target
// cannot get an id turns slow.
// The lanes' dead-subtree jump reads the vocabulary's packed table for its
// own trie and the trie's edge records for any other: on every op of random
// vocabularies both name the same tokens, marker position and resume op.
// A lane standing on two branches (after "c", TA ended and TB running on)
// lets a token end where either branch allows it: reading only the first
// branch's verdict loses "cc". The random grammars above seldom stand on
// such a pair.
TEST(DenseHotLane, PairBranchesEndWhereEitherAllows) {
  const ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  const ScopedEnv positive("QUENLOR_EXPERIMENT_FORCE_POSITIVE_REBUILD", "1");
  const ScopedEnv threshold("QUENLOR_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS", "+0");
  const ScopedEnv selection("QUENLOR_PROFILE_DENSE_HOT_SELECTION_GENERATION", "0");
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  for (std::size_t length = 1; length <= 4; ++length) {
    for (std::uint32_t bits = 0; bits < (1u << length); ++bits) {
      std::string text;
      for (std::size_t i = 0; i < length; ++i) text += (bits >> i & 1) != 0 ? 'b' : 'c';
      tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), text);
    }
  }
  GlrScenario sc(GlrGrammar::from_lark("start: TB | TB | TA\nTA: /[c]/\nTB: /[c][c][b]/"), tokens);
  fwd::SharedLazyUnionCache store;
  const std::set<RefConfig> roots = sc.committed("");
  const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
  ::testing::internal::CaptureStderr();
  const std::optional<std::vector<std::uint32_t>> dense = one_root_dense_mask(sc, constraint, roots, store);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dense);
  EXPECT_GT(count_of(lines, "selected_hot=true"), 0u) << "the lane did not run";
  EXPECT_EQ(mask_token_set(*dense), sc.reference(roots));
}

TEST(HotLaneSubtreeSkips, PackedTableAgreesWithTheTrieRecords) {
  SplitMix64 rng(20261231);
  std::size_t compared = 0;
  for (int round = 0; round < 40; ++round) {
    GlrScenario sc(GlrGrammar::from_lark(random_lark(rng)), random_tokens(rng, /*aliases=*/round % 2 == 0));
    const artifact::DynamicMaskTrie& own = *sc.vocab.trie();
    const artifact::DynamicMaskTrie copy = own;
    const dynamic_mask::HotLaneSubtreeSkips packed(sc.vocab, own);
    const dynamic_mask::HotLaneSubtreeSkips walked(sc.vocab, copy);
    ASSERT_TRUE(packed.packed() && !walked.packed());
    for (std::size_t i = 0; i < own.full_walk_ops.size(); ++i) {
      const dynamic_mask::HotLaneSubtreeJump a = packed.past(i);
      const dynamic_mask::HotLaneSubtreeJump b = walked.past(i);
      std::vector<std::uint32_t> ta(a.tokens.begin(), a.tokens.end());
      std::vector<std::uint32_t> tb(b.tokens.begin(), b.tokens.end());
      std::sort(ta.begin(), ta.end());
      std::sort(tb.begin(), tb.end());
      ASSERT_EQ(ta, tb) << "op " << i << " of round " << round;
      ASSERT_EQ(a.marker, b.marker) << "op " << i << " of round " << round;
      ASSERT_EQ(a.op, b.op) << "op " << i << " of round " << round;
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000u);
}

TEST(DenseHotLane, HotCacheHolds253States) {
  dynamic_mask::FullWalkHotScalarCache hot;
  for (std::uint32_t s = 0; s < 253; ++s) {
    const std::optional<std::uint8_t> r = hot.intern(1000 + s);
    ASSERT_TRUE(r);
    ASSERT_EQ(*r, s);
  }
  EXPECT_EQ(hot.intern(1000 + 252), 252);
  EXPECT_FALSE(hot.intern(5));
  EXPECT_EQ(hot.size(), 253u);
  EXPECT_EQ(hot.entry(0, 'x'), dynamic_mask::FullWalkHotScalarCache::kUnknown);
}

// ---- The lane itself, on a hand-filled table.

using LaneCache = fwd::FullWalkParserCache<DenseTestConstraint>;
using LaneBranch = dynamic_mask::DynamicBranch<DenseTestConstraint::Stack>;
using Tokens = std::vector<std::pair<std::uint32_t, std::string>>;
constexpr std::uint32_t kA = 0, kB = 1;

// Lexer states (root 0); the parser's root node takes A only.
//   0: a->1 x->3 q->0 m->5 (no futures: its own boundary answer is no)
//   1 futures {A}: b->2 a->1     2 matches A (futures {A} when `continuing`)
//   3 futures {B}: y->4          4 futures {A}, reached only through 3
//   5 futures {A}: n->1          6 futures {A}: a->1 only (one root byte)
TestDenseTable lane_table(bool continuing = false) {
  TestDenseTable t = TestDenseTable::make(7, 2);
  t.edge(0, 'a', 1).edge(0, 'x', 3).edge(0, 'q', 0).edge(0, 'm', 5);
  t.edge(1, 'b', 2).edge(1, 'a', 1).edge(3, 'y', 4).edge(5, 'n', 1).edge(6, 'a', 1);
  t.match(2, {kA});
  t.future(1, {kA}).future(3, {kB}).future(4, {kA}).future(5, {kA}).future(6, {kA});
  if (continuing) t.future(2, {kA});
  return t;
}

const Tokens& lane_tokens() {
  static const Tokens tokens{{0, "a"}, {1, "ab"}, {2, "x"}, {3, "xy"}, {4, "q"}, {5, "qa"}, {6, "z"}, {7, "mn"}};
  return tokens;
}

artifact::DynamicMaskVocab vocab_of(const Tokens& tokens) {
  return artifact::runtime_dynamic_vocab_for_vocab(vocab::Vocab::create(tokens));
}

struct LaneScene {
  TestDenseTable table;
  DenseTestConstraint c;
  std::vector<LaneBranch> roots;
  LaneCache cache;
  dynamic_mask::FullWalkHotScalarCache hot;

  explicit LaneScene(TestDenseTable t) : table(std::move(t)) {
    c.next = {{{kA, 1}}, {}};
    c.terminal_count = 2;
    roots.resize(1);
    roots[0].stacks = DenseTestConstraint::stack(0);
    cache = LaneCache::from_roots(c, std::span<const LaneBranch>(roots), table.domain(), false, {true, true, true});
  }
  std::uint32_t node() const { return cache.root_nodes()[0]; }

  template <bool POSITIVE, bool PRUNE, bool OBSERVE, bool BOUNDED>
  fwd::HotLaneOutcome run(const artifact::DynamicMaskVocab& vocab, const artifact::DynamicMaskTrie& trie,
                          std::span<std::uint32_t> mask, fwd::HotLaneRootRange range = {},
                          fwd::HotLaneObservation* observation = nullptr, std::uint32_t lexer = 0) {
    return fwd::try_dense_hot_scalar_edges<POSITIVE, PRUNE, OBSERVE, BOUNDED>(
        c, vocab, trie, lexer, node(), 0, table, cache, hot, range, mask, observation);
  }
};

// Every form of the lane on one table: PRUNE kills the subtree under a
// target without a boundary (token 3 lies below one, and its own state is
// never asked about), the unpruned forms decide token 3 at its node; a token
// reached in the root state (4) passes although the root's own answer would
// be no, and the memo is never asked about the root.
TEST(DenseHotLane, LaneFormsOnAHandTable) {
  const artifact::DynamicMaskVocab vocab = vocab_of(lane_tokens());
  const artifact::DynamicMaskTrie& trie = *vocab.trie();
  const std::set<std::uint32_t> pruned{0, 1, 4, 5, 7};
  const std::set<std::uint32_t> unpruned{0, 1, 3, 4, 5, 7};
  struct Form {
    const char* name;
    bool positive;
    bool prune;
    fwd::HotLaneOutcome (*run)(LaneScene&, const artifact::DynamicMaskVocab&, std::span<std::uint32_t>,
                               fwd::HotLaneObservation*);
  };
  const std::vector<Form> forms{
      {"negative prune", false, true,
       [](LaneScene& s, const artifact::DynamicMaskVocab& v, std::span<std::uint32_t> m, fwd::HotLaneObservation* o) {
         return s.run<false, true, false, false>(v, *v.trie(), m, {}, o);
       }},
      {"prune", true, true,
       [](LaneScene& s, const artifact::DynamicMaskVocab& v, std::span<std::uint32_t> m, fwd::HotLaneObservation* o) {
         return s.run<true, true, false, false>(v, *v.trie(), m, {}, o);
       }},
      {"positive observe", true, false,
       [](LaneScene& s, const artifact::DynamicMaskVocab& v, std::span<std::uint32_t> m, fwd::HotLaneObservation* o) {
         return s.run<true, false, true, false>(v, *v.trie(), m, {}, o);
       }},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    LaneScene s(lane_table());
    std::vector<std::uint32_t> mask(1, 0);
    if (!f.positive) dynamic_mask::full_walk_detail::copy_start_words(vocab, mask);
    fwd::HotLaneObservation observation;
    ASSERT_EQ(f.run(s, vocab, mask, &observation), fwd::HotLaneOutcome::kCompleted);
    EXPECT_EQ(mask_token_set(mask), f.prune ? pruned : unpruned);
    EXPECT_EQ(s.cache.boundary_answer(s.node(), 4), f.prune ? 0 : 2);
    EXPECT_EQ(s.cache.boundary_answer(s.node(), 0), 0);
    // "z" has no transition at the root: one token under a dead subtree.
    if (!f.prune) EXPECT_EQ(observation.rejected_tokens, 1u);
  }
}

// The bounded forms walk [op_start, op_end) only, an edge that starts
// inside the range to its end, and write tokens from `marker_start` on.
TEST(DenseHotLane, BoundedLaneRanges) {
  const artifact::DynamicMaskVocab vocab = vocab_of(lane_tokens());
  const artifact::DynamicMaskTrie& trie = *vocab.trie();
  const auto edge_range = [&](std::uint8_t byte) {
    const std::uint32_t start = (*trie.full_walk_root_byte_op_starts)[byte];
    const artifact::DynamicMaskTrieWalkEdge& w = trie.walk_edges[trie.full_walk_op_edges[start]];
    return fwd::HotLaneRootRange{true, start, trie.full_walk_edge_op_starts[w.subtree_end],
                                 trie.nodes[w.child].subtree_token_start};
  };
  fwd::HotLaneRootRange mn_first_byte = edge_range('m');
  mn_first_byte.op_end = mn_first_byte.op_start + 1;
  ASSERT_FALSE(trie.full_walk_ops[mn_first_byte.op_start].last_of_edge());
  fwd::HotLaneRootRange empty = edge_range('a');
  empty.op_end = empty.op_start;
  struct Case {
    const char* name;
    fwd::HotLaneRootRange range;
    std::uint32_t lexer;
    fwd::HotLaneOutcome outcome;
    std::set<std::uint32_t> tokens;
  };
  const std::vector<Case> cases{
      {"edge a from the one-byte root", edge_range('a'), 6, fwd::HotLaneOutcome::kCompleted, {0, 1}},
      {"edge q, tokens from a later marker", edge_range('q'), 0, fwd::HotLaneOutcome::kCompleted, {4, 5}},
      {"range ends inside edge mn", mn_first_byte, 0, fwd::HotLaneOutcome::kCompleted, {7}},
      {"empty range", empty, 0, fwd::HotLaneOutcome::kCompleted, {}},
      {"no range", {}, 0, fwd::HotLaneOutcome::kDeclined, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool prune : {false, true}) {
      LaneScene s(lane_table());
      std::vector<std::uint32_t> mask(1, 0);
      const fwd::HotLaneOutcome got = prune ? s.run<true, true, false, true>(vocab, trie, mask, c.range, nullptr, c.lexer)
                                            : s.run<true, false, false, true>(vocab, trie, mask, c.range, nullptr, c.lexer);
      EXPECT_EQ(got, c.outcome);
      if (got == fwd::HotLaneOutcome::kCompleted) EXPECT_EQ(mask_token_set(mask), c.tokens);
    }
  }
}

// Tries the lane cannot walk and a hot cache without room decline before
// any write: mask, hot cache and boundary memo stay as they were.
TEST(DenseHotLane, LaneDeclinesBeforeAnyWrite) {
  // Root -> (empty label) -> node -> "a" / "b".
  artifact::DynamicMaskTrie empty_edge;
  {
    std::vector<artifact::DynamicMaskTrieNode> nodes(4);
    nodes[0].child_len = 1;
    nodes[1].first_child = 1;
    nodes[1].child_len = 2;
    nodes[2].token_id = 0;
    nodes[3].token_id = 1;
    empty_edge.nodes = Table<artifact::DynamicMaskTrieNode>(std::move(nodes));
    empty_edge.edges =
        Table<artifact::DynamicMaskTrieEdge>(std::vector<artifact::DynamicMaskTrieEdge>{{2, 0, 1}, {0, 1, 2}, {1, 1, 3}});
    empty_edge.edge_bytes = Table<std::uint8_t>(std::vector<std::uint8_t>{'a', 'b'});
    empty_edge.finalize_subtree_metadata();
  }
  const auto chain = [](std::size_t n) {
    Tokens tokens;
    for (std::uint32_t k = 1; k <= n; ++k) tokens.emplace_back(k - 1, std::string(k, 'a'));
    return vocab_of(tokens);
  };
  const artifact::DynamicMaskVocab ab = vocab_of({{0, "a"}, {1, "b"}});
  const artifact::DynamicMaskVocab q = vocab_of({{0, "q"}});  // stays in the root state
  const artifact::DynamicMaskVocab deep = chain(256);
  const artifact::DynamicMaskVocab deepest_walked = chain(255);
  ASSERT_EQ(deep.trie()->full_walk_max_parent_depth, 255);
  ASSERT_EQ(deepest_walked.trie()->full_walk_max_parent_depth, 254);
  struct Case {
    const char* name;
    const artifact::DynamicMaskVocab& vocab;
    const artifact::DynamicMaskTrie& trie;
    std::size_t held;  // other states already in the hot cache
    bool completes;
  };
  const std::vector<Case> cases{
      {"empty edge", ab, empty_edge, 0, false},
      {"depth 255", deep, *deep.trie(), 0, false},
      {"depth 254", deepest_walked, *deepest_walked.trie(), 0, true},
      {"hot cache full", ab, *ab.trie(), 253, false},
      {"one id left for the root", q, *q.trie(), 252, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool positive : {true, false}) {
      LaneScene s(lane_table());
      for (std::uint32_t k = 0; k < c.held; ++k) ASSERT_TRUE(s.hot.intern(1000 + k));
      std::vector<std::uint32_t> mask(8, 0xDEADBEEF);
      const fwd::HotLaneOutcome got = positive ? s.run<true, true, false, false>(c.vocab, c.trie, mask)
                                               : s.run<false, true, false, false>(c.vocab, c.trie, mask);
      if (c.completes) {
        EXPECT_EQ(got, fwd::HotLaneOutcome::kCompleted);
        continue;
      }
      EXPECT_EQ(got, fwd::HotLaneOutcome::kDeclined);
      EXPECT_EQ(mask, std::vector<std::uint32_t>(8, 0xDEADBEEF));
      EXPECT_EQ(s.hot.size(), c.held);
      EXPECT_EQ(s.cache.boundary_answer(s.node(), 1), 0);
    }
  }
}

// ---- The gate, through the dense kernel on the hand-filled table.

struct GenerationConstraint : DenseTestConstraint {
  std::uint64_t gen = 0;
  std::uint64_t generation() const { return gen; }
};
static_assert(fwd::DenseWalkConstraint<GenerationConstraint>);

struct KernelRun {
  std::vector<std::uint32_t> mask;
  std::string lines;
};

// One kernel call from `lexers` (one free root each, or one guarded root),
// the parser's root node taking A and B; the mask and the lines printed.
KernelRun kernel_run(const TestDenseTable& proto, const artifact::DynamicMaskVocab& vocab,
                     std::vector<std::uint32_t> lexers, std::uint64_t generation = 0, bool guarded = false,
                     std::optional<std::uint32_t> ignore = std::nullopt) {
  TestDenseTable table = proto;
  GenerationConstraint c;
  c.ignore = ignore;
  c.next = {{{kA, 1}, {kB, 1}}, {{kA, 1}, {kB, 1}}};
  c.terminal_count = 2;
  c.gen = generation;
  std::vector<LaneBranch> roots(lexers.size());
  for (std::size_t j = 0; j < lexers.size(); ++j) {
    roots[j].stacks = DenseTestConstraint::stack(0);
    roots[j].lexer_state = lexers[j];
  }
  if (guarded) {
    roots[0].initial_guards.emplace();
    roots[0].initial_guards->triples =
        std::make_shared<const std::vector<dynamic_mask::InitialPruneGuard::Triple>>(
            std::vector<dynamic_mask::InitialPruneGuard::Triple>{{2, 2, kA}});
  }
  KernelRun run;
  run.mask.assign(vocab.full_walk_token_markers().size() / 32 + 8, 0xDEADBEEF);
  const std::span<const LaneBranch> view(roots);
  const dynamic_mask::DynamicMaskSettings settings = dynamic_mask::DynamicMaskSettings::read(c.generation());
  ::testing::internal::CaptureStderr();
  Expected<bool, std::string> result =
      roots.size() == 1
          ? fwd::try_full_walk_mask_with_table_from_initial_in_output_scope<true>(c, vocab, *vocab.trie(), 0, 2, view,
                                                                                   run.mask, table, 0, std::nullopt,
                                                                                   settings)
          : fwd::try_full_walk_mask_with_table_from_initial_in_output_scope<false>(
                c, vocab, *vocab.trie(), 0, 2, view, run.mask, table, 0, std::nullopt, settings);
  run.lines = ::testing::internal::GetCapturedStderr();
  if (!result || !*result) throw std::runtime_error("kernel walk failed");
  return run;
}

// The kernel's mask with the lane switched off (a per-call switch).
std::vector<std::uint32_t> general_mask(const TestDenseTable& t, const artifact::DynamicMaskVocab& vocab,
                                        std::vector<std::uint32_t> lexers, bool guarded = false,
                                        std::optional<std::uint32_t> ignore = std::nullopt) {
  const ScopedEnv off("QUENLOR_DISABLE_DENSE_HOT_LANE", "1");
  return kernel_run(t, vocab, std::move(lexers), 0, guarded, ignore).mask;
}

// "a" then one edge of `tail` b's: the root edge of byte a spans tail + 1
// ops.
artifact::DynamicMaskVocab one_root_edge(std::size_t tail) {
  return vocab_of({{0, "a"}, {1, "a" + std::string(tail, 'b')}, {2, "q"}});
}

struct GateEnv {
  ScopedEnv no_adaptive{"QUENLOR_LEXER_ADAPTIVE", nullptr};
  ScopedEnv positive{"QUENLOR_EXPERIMENT_FORCE_POSITIVE_REBUILD", "1"};
  ScopedEnv selection{"QUENLOR_PROFILE_DENSE_HOT_SELECTION_GENERATION", "0"};
};

// Which one-root walks the lane is selected for, at the default threshold;
// whatever the lane does, the mask is the general walk's.
TEST(DenseHotLaneGate, SelectionAtTheDefaultThreshold) {
  const GateEnv env;
  const TestDenseTable t = lane_table();
  const artifact::DynamicMaskVocab short_edge = one_root_edge(4094);
  const artifact::DynamicMaskVocab long_edge = one_root_edge(4095);
  struct Case {
    const char* name;
    const artifact::DynamicMaskVocab& vocab;
    std::vector<std::uint32_t> lexers;
    bool guarded;
    const char* selection;  // the selection line's tail; none: no line
    std::optional<std::uint32_t> ignore = std::nullopt;
  };
  const std::vector<Case> cases{
      {"two roots", long_edge, {6, 0}, false, nullptr},
      {"guarded root", long_edge, {6}, true, nullptr},
      {"4095 ops", short_edge, {6}, false, "range_span=Some(4095) threshold=4096 would_hot=true selected_hot=false"},
      {"4096 ops", long_edge, {6}, false, "range_span=Some(4096) threshold=4096 would_hot=true selected_hot=true"},
      {"two root bytes", short_edge, {0}, false, "range_span=None threshold=4096 would_hot=true selected_hot=true"},
      // An ignore terminal, with no singleton proof, keeps the scope from
      // being positive.
      {"ignore terminal", long_edge, {0}, false,
       "root_lexer=Some(0) range_span=None threshold=4096 would_hot=false selected_hot=false", kB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KernelRun run = kernel_run(t, c.vocab, c.lexers, 0, c.guarded, c.ignore);
    EXPECT_EQ(run.mask, general_mask(t, c.vocab, c.lexers, c.guarded, c.ignore));
    if (!c.selection) {
      EXPECT_EQ(run.lines.find("dense_hot_selection"), std::string::npos) << run.lines;
      continue;
    }
    EXPECT_NE(run.lines.find(c.selection), std::string::npos) << run.lines;
    const bool selected = std::string(c.selection).ends_with("selected_hot=true");
    EXPECT_EQ(run.lines.find("dense_hot_selection_choice") != std::string::npos, selected) << run.lines;
  }
}

// The threshold switch is read once per process: one test per value.
void expect_threshold(const char* value, const char* line) {
  const GateEnv env;
  const ScopedEnv threshold("QUENLOR_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS", value);
  const artifact::DynamicMaskVocab short_edge = one_root_edge(4094);
  const KernelRun run = kernel_run(lane_table(), short_edge, {6});
  EXPECT_NE(run.lines.find(line), std::string::npos) << run.lines;
  EXPECT_EQ(run.mask, general_mask(lane_table(), short_edge, {6}));
}
TEST(DenseHotLaneGate, MinRootOpsUnparsableIsTheDefault) {
  expect_threshold("abc", "threshold=4096 would_hot=true selected_hot=false");
}
TEST(DenseHotLaneGate, MinRootOpsWithPlusSign) { expect_threshold("+10", "threshold=10 would_hot=true selected_hot=true"); }

// A lane that declines after writing tokens ("a" precedes "ab", whose
// match continues and so leaves a pending guard) leaves the general walk to
// write the same mask.
TEST(DenseHotLaneGate, DeclinedLaneLeavesTheGeneralMask) {
  const GateEnv env;
  const TestDenseTable t = lane_table(/*continuing=*/true);
  const artifact::DynamicMaskVocab vocab = vocab_of(lane_tokens());
  const KernelRun run = kernel_run(t, vocab, {0});
  EXPECT_NE(run.lines.find("dense_hot_selection_choice"), std::string::npos) << run.lines;
  EXPECT_EQ(run.mask, general_mask(t, vocab, {0}));
  {
    LaneScene s(lane_table(true));
    std::vector<std::uint32_t> mask(1, 0);
    EXPECT_EQ((s.run<true, false, true, false>(vocab, *vocab.trie(), mask)), fwd::HotLaneOutcome::kDeclined);
    EXPECT_EQ(mask_token_set(mask), std::set<std::uint32_t>{0});
  }
}

using test_support::lines_with;

// Under the envelope a root edge below the threshold still gets the bounded
// lane; its check line prints at the chosen generation and once for the
// rest of the process (counted from here, whatever ran before).
TEST(DenseHotLaneGate, RootRangeAssertionLine) {
  dynamic_mask::full_walk_dense::forget_root_range_line_for_testing();
  const GateEnv env;
  const ScopedEnv range("QUENLOR_EXPERIMENT_DENSE_HOT_ROOT_RANGE", "1");
  const ScopedEnv assert_range("QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE", "1");
  const ScopedEnv chosen("QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE_GENERATION", "5");
  const TestDenseTable t = lane_table();
  const artifact::DynamicMaskVocab short_edge = one_root_edge(4094);
  const std::vector<std::uint32_t> expected = general_mask(t, short_edge, {6});
  std::string all;
  for (const std::uint64_t generation : {0, 2, 5, 3, 5}) {
    const KernelRun run = kernel_run(t, short_edge, {6}, generation);
    EXPECT_EQ(run.mask, expected) << generation;
    all += run.lines;
  }
  EXPECT_NE(all.find("selected_hot=false e_active=true"), std::string::npos) << all;
  EXPECT_NE(all.find("selection=bounded_"), std::string::npos) << all;
  const std::vector<std::string> asserted = lines_with(all, "[quenlor/root_range_assert]");
  ASSERT_EQ(asserted.size(), 3u) << all;
  EXPECT_TRUE(asserted[0].starts_with("[quenlor/root_range_assert] generation=0 root_lexer=6 t=unnamed range=(")) << all;
  EXPECT_TRUE(asserted[1].starts_with("[quenlor/root_range_assert] generation=5 ")) << all;
  EXPECT_TRUE(asserted[2].starts_with("[quenlor/root_range_assert] generation=5 ")) << all;
}

// ---- Lazy-union output hints and the cached-subset table.

TEST(DenseHotLane, OutputHintRule) {
  struct Case {
    std::uint64_t rejected, root_tokens;
    std::uint8_t hint;
  };
  const std::uint64_t big = UINT64_MAX / 50;
  const std::vector<Case> cases{
      {0, 0, fwd::kHotHintPositiveSparse},   {0, 100, fwd::kHotHintNegativeFull},
      {5, 100, fwd::kHotHintNegativeFull},   {6, 100, fwd::kHotHintPositiveSparse},
      {big, big, fwd::kHotHintPositiveSparse}, {big / 20, big, fwd::kHotHintNegativeFull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fwd::dense_hot_output_hint({c.rejected}, c.root_tokens), c.hint) << c.rejected << " of " << c.root_tokens;
  }
}

std::string choice_of(const std::string& lines) {
  const std::size_t at = lines.rfind("selection=");
  if (at == std::string::npos) return "";
  const std::size_t end = lines.find_first_of(" \n", at);
  return lines.substr(at + 10, end - at - 10);
}

// Each one-root walk twice over one store: an unpruned first lane observes
// and leaves a hint for its root lexer state, the second follows it; every
// mask is the reference's. Under the envelope a negative hint walks the
// whole trie instead of the root range.
void run_hinted_walks(bool root_range) {
  const ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  const ScopedEnv positive("QUENLOR_EXPERIMENT_FORCE_POSITIVE_REBUILD", "1");
  const ScopedEnv threshold("QUENLOR_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS", "+0");
  const ScopedEnv selection("QUENLOR_PROFILE_DENSE_HOT_SELECTION_GENERATION", "0");
  const ScopedEnv range("QUENLOR_EXPERIMENT_DENSE_HOT_ROOT_RANGE", root_range ? "1" : nullptr);
  SplitMix64 rng(20261219);
  std::map<std::string, int> seen;
  for (int round = 0; round < 120; ++round) {
    const std::string lark = random_lark(rng);
    GlrScenario sc(GlrGrammar::from_lark(lark), random_tokens(rng, /*aliases=*/false));
    fwd::SharedLazyUnionCache store;
    const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
    for (int q = 0; q < 3; ++q) {
      const std::string text = random_prefix(sc, rng);
      const std::set<RefConfig> roots = sc.committed(text);
      const std::string where = "after '" + text + "' of\n" + lark;
      std::optional<std::uint32_t> lexer;
      ::testing::internal::CaptureStderr();
      const std::optional<std::vector<std::uint32_t>> first = one_root_dense_mask(sc, constraint, roots, store, &lexer);
      const std::string first_choice = choice_of(::testing::internal::GetCapturedStderr());
      if (!first || first_choice.empty()) continue;
      EXPECT_EQ(mask_token_set(*first), sc.reference(roots)) << where;
      std::optional<std::uint8_t> hint;
      {
        fwd::LazyUnionCacheGuard guard = store.lock();
        auto& hints = guard.cache().dense_output_hints;
        if (first_choice == "positive_observe") {
          if (auto it = hints.find(*lexer); it != hints.end()) hint = it->second;
          // Small vocabularies seldom earn a negative hint: give one to
          // every other lexer state that was observed.
          if (hint && q % 2 == 1) {
            hint = fwd::kHotHintNegativeFull;
            hints[*lexer] = *hint;
          }
        } else if (root_range && first_choice.starts_with("bounded_positive")) {
          // Steer the next walk off its root range.
          hint = fwd::kHotHintNegativeFull;
          hints[*lexer] = *hint;
        }
      }
      ::testing::internal::CaptureStderr();
      const std::optional<std::vector<std::uint32_t>> second = one_root_dense_mask(sc, constraint, roots, store);
      const std::string second_choice = choice_of(::testing::internal::GetCapturedStderr());
      ASSERT_TRUE(second) << where;
      EXPECT_EQ(*second, *first) << where;
      ++seen[first_choice + " -> " + second_choice];
      if (first_choice.find("prune") != std::string::npos) {
        EXPECT_EQ(second_choice, first_choice) << where;
      } else if (hint) {
        EXPECT_EQ(second_choice, *hint == fwd::kHotHintNegativeFull ? "negative_full" : "positive_sparse") << where;
      } else if (first_choice == "positive_observe") {
        EXPECT_EQ(second_choice, "positive_observe") << where;  // the first lane declined
      }
    }
  }
  std::string shown;
  for (const auto& [k, v] : seen) shown += k + ": " + std::to_string(v) + "\n";
  if (root_range) {
    EXPECT_GT(seen["bounded_positive -> negative_full"], 0) << shown;
  } else {
    EXPECT_GT(seen["positive_observe -> positive_sparse"], 0) << shown;
    EXPECT_GT(seen["positive_observe -> negative_full"], 0) << shown;
  }
}

TEST(DenseHotLane, LazyUnionHintsSteerLaterLanes) { run_hinted_walks(false); }
TEST(DenseHotLane, NegativeHintOverridesTheRootRange) { run_hinted_walks(true); }

// The lane over a cached subset table, its root a subset of two to five
// flat states, against the configuration kernel over those roots.
TEST(DenseHotLane, CachedSubsetLaneMatchesConfigKernel) {
  const ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  const ScopedEnv positive("QUENLOR_EXPERIMENT_FORCE_POSITIVE_REBUILD", "1");
  const ScopedEnv threshold("QUENLOR_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS", "+0");
  const ScopedEnv selection("QUENLOR_PROFILE_DENSE_HOT_SELECTION_GENERATION", "0");
  SplitMix64 rng(20261220);
  int compared = 0;
  std::size_t lanes = 0;
  for (int round = 0; round < 160; ++round) {
    const std::string lark = random_lark(rng);
    GlrScenario sc(GlrGrammar::from_lark(lark), random_tokens(rng, /*aliases=*/false));
    const std::optional<FastTokenizerTransitions> fast = sc.flat_rows();
    const auto* form = fast ? std::get_if<FastTokenizerTransitions::Flat16>(&fast->form) : nullptr;
    if (form == nullptr) continue;
    const std::vector<Branches::value_type> seeded = sc.flat_roots(sc.committed(random_prefix(sc, rng)));
    if (seeded.empty() || seeded[0].guarded()) continue;
    std::vector<std::uint32_t> key = disjoint_live_states(sc.flat_tokenizer, 2 + rng.below(4), rng);
    std::sort(key.begin(), key.end());
    if (key.size() < 2) continue;
    std::optional<fwd::DynamicDenseSubset16> built =
        fwd::build_dense_subset16(sc.flat_tokenizer, form->transitions.span(), key, 64);
    if (!built) continue;
    const auto shared = std::make_shared<const fwd::DynamicDenseSubset16>(std::move(*built));
    Branches split;
    for (const std::uint32_t s : key) {
      split.push_back(seeded[0]);
      split.back().lexer_state = s;
    }
    Branches collapsed{seeded[0]};
    collapsed[0].lexer_state = shared->root_state;
    const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
    fwd::FullWalkCachedSubset16 table(sc.flat_tokenizer, form->transitions.span(), form->finalizer_code.span(),
                                      form->single_finalizer_continues.span(), shared);
    std::vector<std::uint32_t> mask(sc.mask_words, 0xDEADBEEF);
    const std::uint32_t reset = 0;  // flat roots start from state 0
    ::testing::internal::CaptureStderr();
    const Expected<bool, std::string> walked = fwd::try_full_walk_mask_with_table_from_initial_in_output_scope<true>(
        constraint, sc.vocab, *sc.vocab.trie(), 0, 2, std::span<const Branches::value_type>(collapsed), mask, table,
        reset, std::nullopt, dynamic_mask::DynamicMaskSettings::read(constraint.generation()));
    lanes += count_of(::testing::internal::GetCapturedStderr(), "selected_hot=true");
    ASSERT_TRUE(walked && *walked) << lark;
    DynamicNfaScanCache scan(sc.flat_tokenizer);
    dynamic_mask::FullWalkConfigTransitions config(scan);
    std::vector<std::uint32_t> expected(sc.mask_words, 0xDEADBEEF);
    const Expected<bool, std::string> r = dynamic_mask::full_walk_fill_mask(
        constraint, sc.vocab, std::span<const Branches::value_type>(split), std::span<std::uint32_t>(expected), config,
        false, dynamic_mask::FullWalkKernelOptions::read());
    ASSERT_TRUE(r && *r) << lark;
    EXPECT_EQ(mask, expected) << lark;
    ++compared;
  }
  EXPECT_GT(compared, 30);
  EXPECT_GT(lanes, 30u);
}

// ---- Kept hot caches.

// Identities are never shared: a copy gets its own, a move hands the
// source's over, a change to the automaton renews it.
TEST(HotScalarPersist, TokenizerIdentity) {
  lexer::Tokenizer a;
  const std::uint64_t first = a.identity();
  lexer::Tokenizer copy = a;
  EXPECT_NE(copy.identity(), first);
  lexer::Tokenizer moved = std::move(a);
  EXPECT_EQ(moved.identity(), first);
  EXPECT_NE(a.identity(), first);  // NOLINT(bugprone-use-after-move): the source's fresh identity
  lexer::Tokenizer assigned;
  assigned = moved;
  EXPECT_NE(assigned.identity(), moved.identity());
  moved.dfa_mut();
  EXPECT_NE(moved.identity(), first);
  const std::set<std::uint64_t> all{first, copy.identity(), a.identity(), assigned.identity(), moved.identity()};
  EXPECT_EQ(all.size(), 5u);
}

// On a thread of its own, whose store starts empty whatever ran before.
TEST(HotScalarPersist, PerThreadStoreKeyedByTokenizerAndGeneration) {
  std::thread([] {
    const auto cache_of = [](std::uint32_t state) {
      dynamic_mask::FullWalkHotScalarCache c;
      c.intern(state);
      return c;
    };
    dynamic_mask::persist_hot_cache(7, 1, cache_of(10));
    dynamic_mask::persist_hot_cache(7, 2, cache_of(20));
    dynamic_mask::persist_hot_cache(8, 1, cache_of(30));
    dynamic_mask::persist_hot_cache(7, 1, cache_of(11));  // replaces
    EXPECT_EQ(dynamic_mask::persisted_hot_cache_count(), 3u);
    // Another thread has a store of its own.
    std::size_t other = 99;
    bool other_found = true;
    std::thread([&] {
      other = dynamic_mask::persisted_hot_cache_count();
      other_found = dynamic_mask::take_persisted_hot_cache(7, 1).has_value();
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_FALSE(other_found);
    std::optional<dynamic_mask::FullWalkHotScalarCache> got = dynamic_mask::take_persisted_hot_cache(7, 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->state(0), 11u);
    EXPECT_FALSE(dynamic_mask::take_persisted_hot_cache(7, 1));  // taken out
    EXPECT_FALSE(dynamic_mask::take_persisted_hot_cache(7, 3));
    EXPECT_EQ(dynamic_mask::take_persisted_hot_cache(8, 1)->state(0), 30u);
    // Up to 64 keys are kept; a 65th empties the store first.
    for (std::uint64_t g = 0; dynamic_mask::persisted_hot_cache_count() < 64; ++g) {
      dynamic_mask::persist_hot_cache(9, g, cache_of(1));
    }
    dynamic_mask::persist_hot_cache(9, 0, cache_of(2));  // a held key: no clearing
    EXPECT_EQ(dynamic_mask::persisted_hot_cache_count(), 64u);
    dynamic_mask::persist_hot_cache(10, 0, cache_of(3));
    EXPECT_EQ(dynamic_mask::persisted_hot_cache_count(), 1u);
    EXPECT_EQ(dynamic_mask::take_persisted_hot_cache(10, 0)->state(0), 3u);
  }).join();
}

TEST(HotScalarPersist, SwitchRule) {
  const std::vector<std::pair<const char*, bool>> cases{
      {nullptr, false}, {"", false}, {"0", false}, {" Off ", false}, {"FALSE", false},
      {"no", false},    {"1", true}, {"yes", true}, {" on", true},   {"2", true}};
  for (const auto& [value, on] : cases) {
    const ScopedEnv env("QUENLOR_EXPERIMENT_HOT_SCALAR_PERSIST", value);
    EXPECT_EQ(dynamic_mask::DynamicMaskSettings::read(0).persist_hot_scalar_cache, on) << (value ? value : "<unset>");
  }
}

}  // namespace
}  // namespace quenlor::runtime::testing
