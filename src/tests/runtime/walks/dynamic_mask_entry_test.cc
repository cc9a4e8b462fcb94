// The dynamic mask entry end to end on a compiled Lark constraint (masks per
// committed prefix, aliases, the result cache, profile lines), the result
// cache's slot and payload rules, and the dispatcher's root roads.
// Switches are read once per process: the tests that set one rely on ctest
// running every test in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/artifact/dynamic_mask_cache.h"
#include "runtime/dynamic_mask/cache_keys.h"
#include "runtime/dynamic_mask/dispatch.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/partition_memos.h"
#include "runtime/load/constraint_load.h"
#include "runtime/save/constraint_save.h"
#include "runtime/state/constraint_state.h"
#include "tests/runtime/walks/glr_walk_fixture.h"
#include "tests/runtime/dynamic_compile_fixture.h"

namespace quenlor::runtime {
namespace {

using artifact::DynamicMaskCache;
using artifact::DynamicMaskCachePayload;
using artifact::DynamicMaskStateKey;
using testing::mask_token_set;
using Tokens = std::vector<std::pair<std::uint32_t, std::string>>;

constexpr char kNumbers[] = "start: NUM (\",\" NUM)*\nNUM: /[0-9]+/\n";
const Tokens kNumberTokens{{0, "1"}, {1, "12"}, {2, ","}, {3, ",1"}, {4, "a"}, {5, "1,2"}, {6, ",,"}};

std::shared_ptr<const Constraint> compile_entry_constraint(const char* grammar, const Tokens& tokens, std::uint32_t end_token) {
  const vocab::Vocab vocab = vocab::Vocab::create(tokens);
  const std::vector<std::uint32_t> ends{end_token};
  return test_fixtures::compile_dynamic_fixture(grammar, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                compiler::parse_lark_to_named, ends)
      .shared_constraint(0);
}

// The parser map a commit of `text` leaves, built by hand for the number
// grammar: the digits after the last comma are either still inside NUM, or
// a completed NUM whose longest-match guard forbids NUM from the state the
// digits reached.
ParserStateMap map_after(const Constraint& c, const std::string& text) {
  const glr::GLRTable& table = *c.table.table;
  DynamicNfaScanCache scan(*c.tokenizer);
  const auto state_after = [&](const std::string& w) -> std::pair<std::uint32_t, std::uint32_t> {
    std::uint32_t id = *scan.config_for_raw_start(0);
    for (char ch : w) id = **scan.step_config(id, static_cast<std::uint8_t>(ch));
    for (std::uint32_t s : scan.physical_states_for_config(id)) {
      const auto matched = c.tokenizer->matched_terminals_slice(s);
      if (!matched.empty()) return {s, matched[0]};
    }
    throw std::runtime_error("no matching state after " + w);
  };
  glr::ParserGss stacks = initial_state_map(c).begin()->second;
  std::string pending;
  for (char ch : text) {
    if (ch != ',') {
      pending.push_back(ch);
      continue;
    }
    stacks = glr::advance_stacks_with_control_closure(table, stacks, state_after(pending).second);
    stacks = glr::advance_stacks_with_control_closure(table, stacks, state_after(",").second);
    pending.clear();
  }
  ParserStateMap map;
  if (pending.empty()) {
    map.push_back_unordered(0, stacks);
    return map;
  }
  const auto [s, num] = state_after(pending);
  glr::ParserGss done = glr::advance_stacks_with_control_closure(table, stacks, num);
  done = *done.with_uniform_accumulator(glr::TerminalsDisallowed::from_pairs({{s, num}}));
  map.push_back_unordered(0, done);
  map.push_back_unordered(s, stacks);
  return map;
}

// The body words of the request (the entry works on the body only).
std::vector<std::uint32_t> mask_words_after(const Constraint& c, const std::string& text, std::uint64_t generation) {
  std::vector<std::uint32_t> mask(body_mask_len(c), 0xFFFFFFFF);
  auto done = dynamic_mask::fill_mask_dynamic_impl(c, map_after(c, text), generation, mask, false, std::nullopt);
  if (!done) throw std::runtime_error(done.error());
  return mask;
}

std::set<std::uint32_t> mask_after(const std::shared_ptr<const Constraint>& c, const std::string& text) {
  return mask_token_set(mask_words_after(*c, text, 0));
}

struct PrefixCase {
  std::string committed;
  std::set<std::uint32_t> expected;
};
const std::vector<PrefixCase> kNumberCases{
    {"", {0, 1, 5}}, {"1", {0, 1, 2, 3, 5, 7}}, {"1,", {0, 1, 5}}, {"1,2", {0, 1, 2, 3, 5, 7}}};

// After "1" the map holds the root still inside NUM and the guarded root at
// the start state, where NUM must not start again: "1" then "1" is one NUM.
TEST(DynamicMaskEntry, NumberListMasks) {
  const auto c = compile_entry_constraint(kNumbers, kNumberTokens, 7);
  for (const PrefixCase& k : kNumberCases) EXPECT_EQ(mask_after(c, k.committed), k.expected) << "'" << k.committed << "'";
}

TEST(DynamicMaskEntry, MasksAreTheSameWithoutTheCache) {
  const test_support::ScopedEnv no_cache("QUENLOR_DISABLE_DYNAMIC_MASK_CACHE", "0");  // presence disables
  ASSERT_FALSE(dynamic_mask::DynamicMaskSettings::read_lookup(0).result_cache);
  const auto c = compile_entry_constraint(kNumbers, kNumberTokens, 7);
  for (const PrefixCase& k : kNumberCases) EXPECT_EQ(mask_after(c, k.committed), k.expected) << "'" << k.committed << "'";
  EXPECT_EQ(c->dynamic_tables.dynamic_mask_vocab.mask_cache()->slot_count(), 0u);
}

// Ids sharing one byte string are allowed together, across mask words.
TEST(DynamicMaskEntry, AliasesSpanMaskWords) {
  const auto c = compile_entry_constraint(kNumbers, Tokens{{0, "1"}, {33, "1"}, {70, "1"}, {40, "a"}, {2, ","}}, 71);
  EXPECT_EQ(mask_after(c, ""), (std::set<std::uint32_t>{0, 33, 70}));
  EXPECT_EQ(mask_after(c, "1"), (std::set<std::uint32_t>{0, 2, 33, 70, 71}));
}

// A finished constraint carries its mask plan: compiled, and loaded from
// its saved bytes, it holds the plan its run-time vocabulary gives, and a
// request takes the planned road.
TEST(DynamicMaskEntry, FinishedConstraintsCarryTheirMaskPlan) {
  const auto c = compile_entry_constraint(kNumbers, kNumberTokens, 7);
  ASSERT_TRUE(c->eager_dynamic_mask_vocab_serves());
  const artifact::DynamicMaskVocab& vocab = c->dynamic_tables.dynamic_mask_vocab;
  const lexer::Tokenizer& walk = vocab.walk_tokenizer() != nullptr ? *vocab.walk_tokenizer() : *c->tokenizer;
  const MaskPlan want = plan_dynamic_masks(MaskEngine::Dynamic, walk, vocab);
  EXPECT_TRUE(c->dynamic_tables.kernel_plan.planned);
  EXPECT_TRUE(c->mask_plan() == want) << mask_kernel_road_name(c->mask_plan().road);
  Result<Constraint> loaded = load::load_with_vocab_policy(save::save(*c), nullptr);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(loaded->dynamic_tables.kernel_plan.planned);
  EXPECT_TRUE(loaded->mask_plan() == want) << mask_kernel_road_name(loaded->mask_plan().road);
  // A record no finish planned plans each request by the same rules.
  Constraint unplanned = *c;
  unplanned.dynamic_tables.kernel_plan = MaskKernelPlan{};
  unplanned.mask_route = MaskRoutePlan{};
  EXPECT_TRUE(unplanned.mask_plan() == want);
}

TEST(DynamicMaskEntry, BufferRulesAndAdditiveEntries) {
  const auto c = compile_entry_constraint(kNumbers, kNumberTokens, 7);
  ConstraintState state = start_dynamic(c);
  std::vector<std::uint32_t> exact(1, 0xFFFFFFFF);
  state.fill_mask_dynamic(exact);
  EXPECT_EQ(exact[0], 0b100011u);
  std::vector<std::uint32_t> empty;
  EXPECT_THROW(state.fill_mask_dynamic(empty), InternalInvariantViolation);
  // Additive: ORed in, the caller's bits stay, words past n are zeroed.
  std::vector<std::uint32_t> ored{0b1000000, 5};
  dynamic_mask::or_mask_dynamic_additions(state, ored);
  EXPECT_EQ(ored, (std::vector<std::uint32_t>{0b1100011, 0}));
  std::vector<std::uint32_t> candidate{0b1000, 5};
  dynamic_mask::or_mask_dynamic_candidate_additions(state, candidate, std::vector<std::uint32_t>{0b10});
  EXPECT_EQ(candidate, (std::vector<std::uint32_t>{0b1010, 0}));
}

TEST(DynamicMaskEntry, EqualKeysAreServedFromTheCacheWithProfileLines) {
  const test_support::ScopedEnv profile("QUENLOR_PROFILE_DYNAMIC_MASK", "1");
  const auto c = compile_entry_constraint(kNumbers, kNumberTokens, 7);
  ::testing::internal::CaptureStderr();
  const std::vector<std::uint32_t> walked_mask = mask_words_after(*c, "1,", 2);
  const std::string walked = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(walked.find("[quenlor/profile][dynamic_mask_config] tokenizer_states="), std::string::npos) << walked;
  EXPECT_NE(walked.find(" epsilon="), std::string::npos);
  EXPECT_NE(walked.find(" projected=false\n"), std::string::npos);
  EXPECT_NE(walked.find("[quenlor/profile][dynamic_mask] generation=2 full_walk=true layout="), std::string::npos)
      << walked;
  EXPECT_NE(walked.find(" full_walk_ms="), std::string::npos);

  // A later state with an equal key: the stored mask, no walk.
  ::testing::internal::CaptureStderr();
  const std::vector<std::uint32_t> hit_mask = mask_words_after(*c, "1,", 4);
  const std::string hit = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(hit.find("[quenlor/profile][dynamic_mask] generation=4 cache_hit=true key_ms="), std::string::npos) << hit;
  EXPECT_EQ(hit.find("full_walk=true"), std::string::npos);
  EXPECT_EQ(hit_mask, walked_mask);
}

// ---- Result cache.

DynamicMaskStateKey key_of(std::uint32_t state) {
  return DynamicMaskStateKey{{artifact::DynamicMaskLexerStateKey::exact(state), {}}};
}
DynamicMaskCache::Predicate equal_to(std::uint32_t state) {
  return [state](const DynamicMaskStateKey& k) { return k == key_of(state); };
}

// A state keeps its graphs' accumulator partitions from mask to mask. Each
// round pushes a value, or merges in a push of 0, over the last round's
// graph, whose stacks carry different accumulators under shared nodes: the
// partition through the memos must be the direct one, part for part and in
// its order.
TEST(DynamicMaskEntry, KeptPartitionsAreTheDirectOnes) {
  using dynamic_mask::PartitionMemos;
  std::size_t several = 0;
  for (std::uint32_t seed = 0; seed < 30; ++seed) {
    std::mt19937 rng(seed);
    std::vector<glr::ParserGss::Stack> stacks;
    for (int i = 0; i < 6; ++i) {
      std::vector<std::uint32_t> values;
      for (std::uint32_t k = 0, len = PartitionMemos::kRememberedDepth + rng() % 8; k < len; ++k) {
        values.push_back(rng() % 3);
      }
      std::vector<glr::StateTerminal> pairs;
      for (std::uint32_t k = 0, n = rng() % 3; k < n; ++k) pairs.emplace_back(rng() % 4, rng() % 5);
      stacks.emplace_back(std::move(values),
                          glr::DisallowAlternatives::from_records({glr::TerminalsDisallowed::from_pairs(pairs)}));
    }
    glr::ParserGss graph = glr::ParserGss::from_stacks(stacks);
    PartitionMemos memos;
    for (int round = 0; round < 12; ++round) {
      const glr::ParserGss pushed = graph.push(rng() % 3);
      graph = round % 2 == 0 ? pushed : pushed.merge(graph.push(0));
      const auto where = ::testing::Message() << "seed " << seed << " round " << round;
      const auto direct = graph.partition_by_accumulator_at_most(SIZE_MAX, SIZE_MAX);
      const auto kept = dynamic_mask::remembered_partition(graph, memos);
      memos.end_scan();
      ASSERT_TRUE(direct.has_value()) << where;
      if (!kept) {
        EXPECT_GT(direct->size(), PartitionMemos::kKeptAccs) << where;
        continue;
      }
      ASSERT_EQ(kept->size(), direct->size()) << where;
      for (std::size_t i = 0; i < kept->size(); ++i) {
        EXPECT_TRUE((*kept)[i].second == (*direct)[i].second) << where << " part " << i;
        EXPECT_TRUE((*kept)[i].first == (*direct)[i].first) << where << " part " << i;
      }
      several += direct->size() > 1;
    }
  }
  EXPECT_GT(several, 100u);
}

// A mask that raises never reaches its end, and the next one may raise
// too: the root masks kept must stay within twice their room all the same,
// and a mask that ends keeps only what it used.
TEST(DynamicMaskEntry, KeptRootMasksStayBoundedWhenMasksRaise) {
  using dynamic_mask::RootMasks;
  const auto graph_of = [](std::uint32_t round, std::uint32_t i) {
    const std::vector<glr::ParserGss::Stack> one = {{std::vector<std::uint32_t>{round, i}, glr::DisallowAlternatives()}};
    return glr::ParserGss::from_stacks(one);
  };
  const std::vector<std::uint32_t> full(RootMasks::kWordsKept / 8, ~0u);
  RootMasks::Words set;
  for (std::uint32_t j = 0; j < full.size(); ++j) set.emplace_back(j, ~0u);
  RootMasks masks;
  std::vector<glr::ParserGss> last;
  for (std::uint32_t round = 0; round < 6; ++round) {
    masks.begin_mask();
    last.clear();
    for (std::uint32_t i = 0; i < 3; ++i) {
      last.push_back(graph_of(round, i));
      masks.keep(last.back(), 1, set);
    }
    EXPECT_LE(masks.words_held(), 2 * RootMasks::kWordsKept) << "round " << round;
  }
  masks.begin_mask();
  std::vector<std::uint32_t> into(full.size(), 0u);
  ASSERT_TRUE(masks.take(last[0], 1, into));
  EXPECT_FALSE(masks.take(last[0], 2, into));
  EXPECT_EQ(into, full);
  masks.end_mask();
  masks.begin_mask();
  EXPECT_FALSE(masks.take(last[1], 1, into));
  EXPECT_TRUE(masks.take(last[0], 1, into));
  masks.end_mask();
  EXPECT_LE(masks.words_held(), RootMasks::kWordsKept);
}

// The keys a mask meets are its next mask's question. They hold their
// graphs, so a graph the caller dropped cannot lend its address to a new
// one that would then pass as met; a mask notes at most kKeysMet keys, and
// a key the next mask does not meet lets its graph go.
TEST(DynamicMaskEntry, KeysMetHoldTheirGraphsWithinTheirRoom) {
  using dynamic_mask::RootMasks;
  const auto graph_of = [](std::uint32_t i) {
    const std::vector<glr::ParserGss::Stack> one = {{std::vector<std::uint32_t>{7, i}, glr::DisallowAlternatives()}};
    return glr::ParserGss::from_stacks(one);
  };
  RootMasks masks;
  std::optional<glr::ParserGss> dropped = graph_of(0);
  masks.begin_mask();
  EXPECT_FALSE(masks.met_before(*dropped, 3));
  masks.end_mask();
  dropped.reset();
  masks.begin_mask();
  std::vector<glr::ParserGss> fresh;
  for (std::uint32_t i = 0; i < 64; ++i) {
    fresh.push_back(graph_of(0));
    EXPECT_FALSE(masks.met_before(fresh.back(), 3)) << i;
  }
  masks.end_mask();

  // Past the room, the mask notes no more keys; the next one met those it
  // noted, and both ways their meetings go on.
  const std::size_t room = RootMasks::kKeysMet;
  std::vector<glr::ParserGss> graphs;
  for (std::uint32_t i = 0; i <= room; ++i) graphs.push_back(graph_of(i));
  masks.begin_mask();
  for (const glr::ParserGss& g : graphs) masks.met_before(g, 1);
  masks.end_mask();
  masks.begin_mask();
  EXPECT_TRUE(masks.met_before(graphs[0], 1));
  EXPECT_FALSE(masks.met_before(graphs[0], 2));
  EXPECT_TRUE(masks.met_before(graphs[room - 1], 1));
  EXPECT_FALSE(masks.met_before(graphs[room], 1));
  // A mask that raises is ended by the next one: what it met still counts.
  masks.begin_mask();
  EXPECT_TRUE(masks.met_before(graphs[0], 2));
  EXPECT_FALSE(masks.met_before(graphs[1], 1));
  masks.end_mask();
  // Two masks that meet nothing let every graph go.
  masks.begin_mask();
  masks.end_mask();
  masks.begin_mask();
  masks.end_mask();
  for (const glr::ParserGss& g : graphs) ASSERT_TRUE(g.top().unique());
  for (const glr::ParserGss& g : fresh) ASSERT_TRUE(g.top().unique());
}

// A long output meets ever new accumulators: each round's graph has the
// shared stacks' two and one of its own, past the tags' room over the
// rounds. The memos go on serving, part for part the direct partition.
TEST(DynamicMaskEntry, KeptPartitionsOutlastTheTags) {
  using dynamic_mask::PartitionMemos;
  const auto acc = [](std::uint32_t state, std::uint32_t terminal) {
    return glr::DisallowAlternatives::from_records({glr::TerminalsDisallowed::from_pairs({{state, terminal}})});
  };
  const std::vector<std::uint32_t> deep(PartitionMemos::kRememberedDepth + 2, 1);
  std::vector<std::uint32_t> other = deep;
  other.back() = 0;
  const std::vector<glr::ParserGss::Stack> two = {{deep, acc(0, 0)}, {other, acc(1, 1)}};
  glr::ParserGss shared = glr::ParserGss::from_stacks(two);
  PartitionMemos memos;
  // One shared accumulator is tagged first, beside an unrelated one, so the
  // two shared ones trade tags when numbering starts afresh: a part kept
  // under an old tag must not answer for the accumulator that now holds it.
  const std::vector<glr::ParserGss::Stack> first = {{deep, acc(1, 1)}, {other, acc(900, 9)}};
  ASSERT_TRUE(dynamic_mask::remembered_partition(glr::ParserGss::from_stacks(first), memos).has_value());
  memos.end_scan();
  for (std::uint32_t round = 0; round < 2 * PartitionMemos::kTaggedAccs; ++round) {
    shared = shared.push(round % 3);
    std::vector<std::uint32_t> own = deep;
    own.push_back(2);
    const std::vector<glr::ParserGss::Stack> one = {{own, acc(round + 2, 7)}};
    const glr::ParserGss graph = shared.merge(glr::ParserGss::from_stacks(one));
    const auto direct = graph.partition_by_accumulator_at_most(SIZE_MAX, SIZE_MAX);
    const auto kept = dynamic_mask::remembered_partition(graph, memos);
    memos.end_scan();
    ASSERT_TRUE(direct.has_value() && kept.has_value()) << "round " << round;
    ASSERT_EQ(kept->size(), 3u) << "round " << round;
    ASSERT_EQ(direct->size(), 3u) << "round " << round;
    for (std::size_t i = 0; i < kept->size(); ++i) {
      EXPECT_TRUE((*kept)[i].second == (*direct)[i].second) << "round " << round << " part " << i;
      EXPECT_TRUE((*kept)[i].first == (*direct)[i].first) << "round " << round << " part " << i;
    }
    EXPECT_LE(memos.tagged.size(), PartitionMemos::kTaggedAccs);
  }
}

// A graph with more accumulators than the memos keep walks one part per
// set of tokens its accumulators block. Each stack of a right-recursive
// number list (after a number or after a comma) carries its own
// accumulator; the graph's mask must be the
// union of each stack's own mask (one accumulator, walked one root per
// record), with and without the state's memos, and again once the memos
// hold the records. Records are built from one pair that blocks tokens
// (`a` or `b`, blocking different ones) and pairs that block nothing, so
// many distinct accumulators block the same tokens.
TEST(DynamicMaskEntry, ManyAccumulatorsMaskAsTheirStacksApart) {
  using glr::DisallowAlternatives;
  using glr::TerminalsDisallowed;
  const test_support::ScopedEnv no_cache("QUENLOR_DISABLE_DYNAMIC_MASK_CACHE", "1");
  constexpr char kList[] = "start: NUM (\",\" start)?\nNUM: /[0-9]+/\n";
  const auto c = compile_entry_constraint(kList, kNumberTokens, 9);
  // Stack 2k: 64 + k + 1 numbers, the last just completed; stack 2k + 1:
  // the same and a comma. The two kinds admit different tokens; the graphs
  // are deep enough for the memos to keep their parts.
  std::vector<glr::ParserGss> stacks;
  std::string prefix;
  for (std::uint32_t i = 0; i < dynamic_mask::PartitionMemos::kRememberedDepth; ++i) prefix += "1,";
  for (std::string text = prefix + "1"; stacks.size() < 16; text += ",1") {
    for (const std::string& kind : {text, text + ","}) {
      const std::vector<glr::ParserGss> at_start = map_after(*c, kind).values_for_key(0);
      ASSERT_EQ(at_start.size(), 1u);
      stacks.push_back(at_start[0]);
      ASSERT_TRUE(stacks.back().with_uniform_accumulator(DisallowAlternatives()).has_value());
    }
  }
  const auto graph_of = [&](const std::vector<DisallowAlternatives>& accs) {
    std::optional<glr::ParserGss> graph;
    for (std::size_t i = 0; i < accs.size(); ++i) {
      const glr::ParserGss one = *stacks[i].with_uniform_accumulator(accs[i]);
      graph = graph ? graph->merge(one) : one;
    }
    ParserStateMap map;
    map.push_back_unordered(0, *graph);
    return map;
  };
  const auto mask_of = [&](const ParserStateMap& map, dynamic_mask::PartitionMemos* memos) {
    std::vector<std::uint32_t> words(body_mask_len(*c), 0xFFFFFFFF);
    EXPECT_TRUE(dynamic_mask::fill_mask_dynamic_impl(*c, map, 0, words, false, std::nullopt, nullptr, memos));
    return mask_token_set(words);
  };
  // Pairs that block no token; `a`, a pair that costs the stacks tokens;
  // `b`, a pair that blocks other tokens than `a`.
  const std::set<std::uint32_t> free = mask_of(graph_of({DisallowAlternatives()}), nullptr);
  const artifact::DynamicMaskVocab& vocab = **dynamic_mask::runtime_dynamic_mask_vocab(*c);
  std::vector<glr::StateTerminal> neutral;
  std::vector<std::tuple<glr::StateTerminal, std::set<std::uint32_t>, std::set<std::uint32_t>>> blocking;
  for (std::uint32_t s = 0; s < c->tokenizer->num_states(); ++s) {
    for (std::uint32_t t = 0; t < c->tokenizer->num_terminals(); ++t) {
      const TerminalsDisallowed record = TerminalsDisallowed::from_pairs({{s, t}});
      const auto guard = dynamic_mask::InitialPruneGuard::of_record(
          record, [&](std::uint32_t x) { return vocab.mask_runtime_state(x); });
      const auto blocked = dynamic_mask::blocked_output_mask(*guard, *c, vocab, body_mask_len(*c), diag::Sink(), true,
                                                             ScanCacheSettings());
      ASSERT_TRUE(blocked.has_value());
      const std::set<std::uint32_t> m = mask_of(graph_of({record}), nullptr);
      const std::set<std::uint32_t> tokens = mask_token_set(**blocked);
      if (tokens.empty() && m == free) neutral.emplace_back(s, t);
      if (!tokens.empty()) blocking.emplace_back(glr::StateTerminal{s, t}, tokens, m);
    }
  }
  ASSERT_GE(neutral.size(), 12u);
  const auto costs = std::find_if(blocking.begin(), blocking.end(), [&](const auto& x) { return std::get<2>(x) != free; });
  ASSERT_NE(costs, blocking.end());
  const auto other = std::find_if(blocking.begin(), blocking.end(),
                                  [&](const auto& x) { return std::get<1>(x) != std::get<1>(*costs); });
  ASSERT_NE(other, blocking.end());
  const glr::StateTerminal a = std::get<0>(*costs);
  const glr::StateTerminal b = std::get<0>(*other);
  const auto with = [&](glr::StateTerminal pair, std::size_t i) {
    return TerminalsDisallowed::from_pairs({pair, neutral[i]});
  };
  std::vector<std::pair<const char*, std::vector<DisallowAlternatives>>> cases(4);
  for (std::size_t i = 0; i < 12; ++i) {
    cases[0].first = "all block as a";
    cases[0].second.emplace_back(with(a, i));
    // Either record keeps the stack alive: a token is lost only where both block.
    cases[1].first = "each as a or b";
    cases[1].second.push_back(DisallowAlternatives::from_records({with(a, i), with(b, i)}));
    cases[2].first = "half as a, half as b";
    cases[2].second.emplace_back(with(i % 2 == 0 ? a : b, i));
    cases[3].first = "blocking nothing beside a";
    cases[3].second.emplace_back(i < 11 ? TerminalsDisallowed::from_pairs({neutral[i]}) : with(a, i));
  }
  // One state's memos across every case too: what they kept for one graph
  // must not answer for another.
  dynamic_mask::PartitionMemos shared;
  for (const auto& [name, accs] : cases) {
    std::set<std::uint32_t> apart;
    for (std::size_t i = 0; i < accs.size(); ++i) {
      ParserStateMap map;
      map.push_back_unordered(0, *stacks[i].with_uniform_accumulator(accs[i]));
      const std::set<std::uint32_t> m = mask_of(map, nullptr);
      apart.insert(m.begin(), m.end());
    }
    const ParserStateMap together = graph_of(accs);
    ASSERT_GE(together.begin()->second.max_depth(), dynamic_mask::PartitionMemos::kRememberedDepth);
    dynamic_mask::PartitionMemos memos;
    EXPECT_EQ(mask_of(together, nullptr), apart) << name;
    EXPECT_EQ(mask_of(together, &memos), apart) << name << " with memos";
    EXPECT_EQ(mask_of(together, &memos), apart) << name << " with kept records";
    EXPECT_EQ(mask_of(together, &shared), apart) << name << " with the memos of every case";
  }
}

TEST(DynamicMaskCache, CapacityFollowsMaskSizeAndCap) {
  EXPECT_EQ(DynamicMaskCache::capacity_for(4, std::nullopt), 4096u);
  EXPECT_EQ(DynamicMaskCache::capacity_for(4000, std::nullopt), 2097u);
  EXPECT_EQ(DynamicMaskCache::capacity_for(4, 10), 10u);
  EXPECT_EQ(DynamicMaskCache::capacity_for(1 << 24, std::nullopt), 64u);
  artifact::DynamicMaskVocab vocab;
  artifact::DynamicMaskVocab capped = artifact::DynamicMaskVocab::with_mask_cache_entry_cap(vocab, 0);
  const std::vector<std::uint32_t> w(4, 1);
  for (std::uint32_t k = 0; k < 3; ++k) capped.mask_cache()->cache_mask(key_of(k), k, w, false, {});
  EXPECT_EQ(capped.mask_cache()->slot_count(), 1u);  // cap 0 became 1
  EXPECT_THROW(artifact::DynamicMaskVocab::with_mask_cache_entry_cap(capped, 5), InternalInvariantViolation);
  // Copies share the cache; a fresh run-time instance starts empty.
  EXPECT_EQ(vocab.clone().mask_cache()->slot_count(), 1u);
  EXPECT_EQ(vocab.fresh_runtime_instance().mask_cache()->slot_count(), 0u);
}

TEST(DynamicMaskCache, PayloadForms) {
  const std::vector<std::uint32_t> all{0xF, 0xF, 0xF, 0xF};
  struct Case {
    std::vector<std::uint32_t> words;
    std::size_t variant;
  };
  const std::vector<Case> cases{
      {std::vector<std::uint32_t>(100, 0), 2},  // empty SparseZero
      {{0xF, 0xF, 0xF, 0xF}, 3},                // empty SparseAllOriginal
      {{1, 2, 3, 4}, 1},                        // dense
      {{0xF, 0, 0, 0}, 2},                      // tie: SparseZero wins
  };
  for (const Case& k : cases) {
    const DynamicMaskCachePayload p = artifact::dynamic_mask_cache_payload(k.words, all);
    EXPECT_EQ(p.value.index(), k.variant);
    DynamicMaskCache cache;
    cache.cache_mask(key_of(1), 9, k.words, false, all);
    std::vector<std::uint32_t> out(k.words.size(), 0xAB);
    ASSERT_TRUE(cache.copy_cached_mask_with_predicate(9, equal_to(1), out, all));
    EXPECT_EQ(out, k.words);
  }
  DynamicMaskCache cache;
  cache.cache_mask(key_of(1), 9, std::vector<std::uint32_t>(10, 7), false, {});
  std::vector<std::uint32_t> longer(11, 0);
  EXPECT_FALSE(cache.copy_cached_mask_with_predicate(9, equal_to(1), longer, {}));
  EXPECT_FALSE(cache.copy_cached_mask_with_predicate(9, equal_to(2), longer, {}));
}

// The value index shares a payload only with an equal mask: a matching
// content hash alone (here forced) must not do. The all-tokens words are
// shorter than the masks, so the words past them compare against zero.
TEST(DynamicMaskCache, ValueIndexSharesOnlyEqualMasks) {
  const std::vector<std::uint32_t> all{0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
  struct Case {
    std::vector<std::uint32_t> stored;
    std::size_t variant;
    std::vector<std::vector<std::uint32_t>> unequal;
  };
  const std::vector<Case> cases{
      {{0, 5, 0, 0, 0, 0, 0, 0}, 2, {{0, 6, 0, 0, 0, 0, 0, 0}, {1, 5, 0, 0, 0, 0, 0, 0}, {0, 5, 0, 0, 0, 0, 0, 1},
                                     {0, 0, 0, 0, 0, 0, 0, 0}}},
      {{0xF, 0xF, 0x3, 0xF, 0xF, 0xF, 0, 0}, 3, {{0xF, 0xF, 0x7, 0xF, 0xF, 0xF, 0, 0},
                                                 {0xF, 0xF, 0x3, 0xF, 0xE, 0xF, 0, 0},
                                                 {0xF, 0xF, 0x3, 0xF, 0xF, 0xF, 0, 2},
                                                 {0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0, 0}}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 1, {{1, 2, 3, 4, 5, 6, 7, 9}, {0, 2, 3, 4, 5, 6, 7, 8}}},
  };
  for (const Case& k : cases) {
    const auto payload =
        std::make_shared<const DynamicMaskCachePayload>(artifact::dynamic_mask_cache_payload(k.stored, all));
    ASSERT_EQ(payload->value.index(), k.variant);
    artifact::MaskValueIndex index;
    index.insert(77, k.stored.size(), payload);
    EXPECT_EQ(index.get(77, k.stored, all), payload);
    EXPECT_EQ(index.get(78, k.stored, all), nullptr);
    for (const std::vector<std::uint32_t>& other : k.unequal) EXPECT_EQ(index.get(77, other, all), nullptr);
  }
}

TEST(DynamicMaskCache, ProbationFirstMaskWinsAndFifoEviction) {
  std::vector<std::uint32_t> busy(40);
  for (std::uint32_t i = 0; i < 40; ++i) busy[i] = i + 1;
  DynamicMaskCache cache;
  cache.cache_mask(key_of(1), 5, busy, true, {});
  std::vector<std::uint32_t> out(40, 0);
  EXPECT_FALSE(cache.has_cached_mask_with_predicate(5, equal_to(1)));
  EXPECT_FALSE(cache.copy_cached_mask_with_predicate(5, equal_to(1), out, {}));
  cache.cache_mask(key_of(1), 5, busy, true, {});
  EXPECT_TRUE(cache.has_cached_mask_with_predicate(5, equal_to(1)));
  cache.cache_mask(key_of(1), 5, std::vector<std::uint32_t>(40, 0), false, {});
  ASSERT_TRUE(cache.copy_cached_mask_with_predicate(5, equal_to(1), out, {}));
  EXPECT_EQ(out, busy);

  DynamicMaskCache fifo;
  const std::size_t capacity = DynamicMaskCache::capacity_for(1, std::nullopt);
  for (std::uint32_t k = 0; k <= capacity; ++k) {
    fifo.cache_mask(key_of(k), k, std::vector<std::uint32_t>{k}, false, {});
  }
  std::vector<std::uint32_t> one(1, 0);
  EXPECT_FALSE(fifo.copy_cached_mask_with_predicate(0, equal_to(0), one, {}));
  ASSERT_TRUE(fifo.copy_cached_mask_with_predicate(capacity, equal_to(capacity), one, {}));
  EXPECT_EQ(one[0], capacity);
  EXPECT_EQ(fifo.slot_count(), capacity);
}

TEST(DynamicMaskCacheKey, OrderIndependentAndBounded) {
  const auto c = compile_entry_constraint(kNumbers, kNumberTokens, 7);
  const glr::ParserGss g0 = glr::ParserGss::from_single_stack({0}, glr::TerminalsDisallowed());
  const glr::ParserGss g1 = glr::ParserGss::from_single_stack(
      {0, 1}, glr::TerminalsDisallowed::from_pairs({{3, 1}, {2, 0}}));
  ParserStateMap ab;
  ab.push_back_unordered(0, g0);
  ab.push_back_unordered(4, g1);
  ParserStateMap ba;
  ba.push_back_unordered(4, g1);
  ba.push_back_unordered(0, g0);
  const auto& vocab = c->dynamic_tables.dynamic_mask_vocab;
  const auto qa = dynamic_mask::dynamic_mask_lookup_query_for_vocab(*c, ab, vocab, true);
  const auto qb = dynamic_mask::dynamic_mask_lookup_query_for_vocab(*c, ba, vocab, true);
  ASSERT_TRUE(qa && qb);
  EXPECT_EQ(qa->hash, qb->hash);
  EXPECT_TRUE(qa->scratch.matches_state(qb->scratch.to_owned_state_key()));
  ParserStateMap other;
  other.push_back_unordered(0, g0);
  other.push_back_unordered(4, glr::ParserGss::from_single_stack({0, 1}, glr::TerminalsDisallowed()));
  const auto qo = dynamic_mask::dynamic_mask_lookup_query_for_vocab(*c, other, vocab, true);
  ASSERT_TRUE(qo);
  EXPECT_FALSE(qo->scratch.matches_state(qa->scratch.to_owned_state_key()));
  // 4,097 paths in one entry: no key.
  std::vector<glr::ParserGss::Stack> stacks;
  for (std::uint32_t i = 0; i < 4097; ++i) stacks.push_back({{0, i + 1}, glr::TerminalsDisallowed()});
  ParserStateMap wide;
  wide.push_back_unordered(0, glr::ParserGss::from_stacks(stacks));
  EXPECT_FALSE(dynamic_mask::dynamic_mask_lookup_query_for_vocab(*c, wide, vocab, true).has_value());
}

// ---- Dispatcher root roads, on the walk fixture's flat table.

TEST(DynamicMaskDispatch, NoRootsAndOneGuardedRootAmongSeveral) {
  using testing::GlrGrammar;
  using testing::GlrScenario;
  GlrScenario sc(GlrGrammar::from_lark("start: A B\nA: /a+/\nB: /[ab]c/\n"),
                 Tokens{{0, "a"}, {1, "b"}, {2, "c"}, {3, "ac"}, {4, "bc"}, {5, "ab"}, {6, "aac"}}, 9);
  const auto fast = sc.flat_rows();
  ASSERT_TRUE(fast.has_value());
  sc.vocab.set_mask_tokenizer_fast_transitions(*fast);
  DynamicNfaScanCache scan(sc.flat_tokenizer);
  const auto no_blocks = [](const dynamic_mask::InitialPruneGuard&, std::size_t) {
    return Expected<dynamic_mask::BlockedMask, std::string>(dynamic_mask::BlockedMask());
  };

  // No roots: no token lexes (special tokens are settled after the road).
  const std::set<testing::RefConfig> done = sc.committed("abc");
  std::vector<std::uint32_t> out(sc.mask_words, 0xFFFFFFFF);
  const auto c_done = sc.constraint();
  auto r = dynamic_mask::try_full_walk_mask_in_output_scope(
      c_done, sc.vocab, plan_dynamic_masks(MaskEngine::Dynamic, scan.tokenizer(), sc.vocab), std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(), scan, out, std::nullopt,
      no_blocks, dynamic_mask::DynamicMaskSettings::read(0));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(mask_token_set(out), std::set<std::uint32_t>{});

  // After "a": one root inside A, one guarded root at the start state whose
  // guard keeps A from growing. Walked alone, that root follows its guard
  // inside the walk (the blocked-mask answer is never asked): "a", "ab",
  // "ac" and "aac" would grow A from there, so only "b" and "bc" are its.
  const std::set<testing::RefConfig> after_a = sc.committed("a");
  const auto c_a = sc.constraint();
  auto roots = sc.flat_roots(after_a);
  ASSERT_EQ(roots.size(), 2u);
  ASSERT_EQ(std::count_if(roots.begin(), roots.end(), [](const auto& x) { return x.guarded(); }), 1);
  const auto never = [](const dynamic_mask::InitialPruneGuard&, std::size_t) {
    return Expected<dynamic_mask::BlockedMask, std::string>(Unexpected(std::string("not asked")));
  };
  std::fill(out.begin(), out.end(), 0xFFFFFFFF);
  r = dynamic_mask::try_full_walk_mask_in_output_scope(
      c_a, sc.vocab, plan_dynamic_masks(MaskEngine::Dynamic, scan.tokenizer(), sc.vocab), std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(roots), scan, out, std::nullopt,
      never, dynamic_mask::DynamicMaskSettings::read(0));
  ASSERT_TRUE(r && *r) << (r ? "declined" : r.error());
  EXPECT_EQ(mask_token_set(out), (std::set<std::uint32_t>{0, 1, 4, 5}));

  // Over a tokenizer that is not the constraint's own the guard's states are
  // not the walk's: each root is walked alone without its guard and loses
  // what its own guard blocks.
  DynamicNfaScanCache foreign(sc.flat_tokenizer, true, /*own_tokenizer=*/false);
  std::vector<std::set<std::uint32_t>> alone;
  for (auto root : roots) {
    root.initial_guards.reset();
    std::vector<std::uint32_t> m(sc.mask_words, 0);
    ASSERT_TRUE(dynamic_mask::try_full_walk_mask_in_output_scope(
        c_a, sc.vocab, plan_dynamic_masks(MaskEngine::Dynamic, foreign.tokenizer(), sc.vocab), std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(&root, 1), foreign, m,
        std::nullopt, no_blocks, dynamic_mask::DynamicMaskSettings::read(0)));
    alone.push_back(mask_token_set(m));
  }
  const std::vector<std::uint32_t> blocked_words{0b11};  // tokens 0 and 1
  const auto blocks = [&](const dynamic_mask::InitialPruneGuard&, std::size_t len) {
    std::vector<std::uint32_t> b = blocked_words;
    b.resize(len, 0);
    return Expected<dynamic_mask::BlockedMask, std::string>(
        std::make_shared<const std::vector<std::uint32_t>>(std::move(b)));
  };
  std::set<std::uint32_t> expected;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    for (std::uint32_t t : alone[i]) {
      if (!roots[i].guarded() || t > 1) expected.insert(t);
    }
  }
  std::fill(out.begin(), out.end(), 0xFFFFFFFF);
  r = dynamic_mask::try_full_walk_mask_in_output_scope(
      c_a, sc.vocab, plan_dynamic_masks(MaskEngine::Dynamic, foreign.tokenizer(), sc.vocab), std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(roots), foreign, out, std::nullopt,
      blocks, dynamic_mask::DynamicMaskSettings::read(0));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(mask_token_set(out), expected);

  // A failing guard leaves the output as it was.
  std::fill(out.begin(), out.end(), 0xABu);
  const auto failing = [](const dynamic_mask::InitialPruneGuard&, std::size_t) {
    return Expected<dynamic_mask::BlockedMask, std::string>(Unexpected(std::string("scan limit")));
  };
  r = dynamic_mask::try_full_walk_mask_in_output_scope(
      c_a, sc.vocab, plan_dynamic_masks(MaskEngine::Dynamic, foreign.tokenizer(), sc.vocab), std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(roots), foreign, out, std::nullopt,
      failing, dynamic_mask::DynamicMaskSettings::read(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "scan limit");
  EXPECT_EQ(out, std::vector<std::uint32_t>(sc.mask_words, 0xABu));
}

}  // namespace
}  // namespace quenlor::runtime
