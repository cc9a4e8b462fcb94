// The boundary roads of composed masks on hand-assembled boundaries: a
// compiled grammar switched to the Static backend (internal token = model
// token id, one TSID, every token in the seed universe) carries the
// boundary parsers, tries and shards under test. The walks are checked
// against brute force: each stack read alone, each terminal path of a trie
// or automaton followed alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quenlor/invariant/diagnostics_mute.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/commit/commit.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/state/boundary_mask.h"
#include "runtime/state/constraint_state.h"
#include "runtime/position/strict_static.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/tests/mask_ids.h"
#include "runtime/tests/static_fixture.h"
#include "tests/runtime/states/union_fixture.h"
#include "quenlor/invariant/testing/captured_lines.h"

namespace quenlor::runtime::boundary_mask_test {
namespace {

using boundary_mask::accepted_dense_for_stack;
using boundary_mask::accepted_mask_for_stack;
using boundary_mask::admit_boundary_token;
using boundary_mask::DenseMaskAcc;
using boundary_mask::SmallBoundaryDwa;
using parser_dwa::finite_programs::SmallBoundaryArc;
using parser_dwa::finite_programs::SmallBoundaryDwaState;
using test_fixtures::compile_union;
using test_fixtures::Pairs;
using test_fixtures::Words;

// With QUENLOR_PROFILE_DYNAMIC_MASK_GENERATION=7777 (read once per process,
// so set by the test's own process) the dynamic engine prints one line per
// mask of this generation.
constexpr std::uint64_t kProfiledGeneration = 7777;
bool dynamic_masks_counted() {
  const char* value = std::getenv("QUENLOR_PROFILE_DYNAMIC_MASK_GENERATION");
  return value != nullptr && std::string(value) == "7777";
}

constexpr const char* kGrammar = R"(start: ("a" | "b")+ "c")";
const Pairs kTokens = {{0, "a"}, {1, "b"}, {2, "c"}, {3, "ab"}, {4, "bc"}, {5, "ca"}, {40, "ba"}};

using Originals = std::vector<std::vector<std::uint32_t>>;

// Boundary token t stands for model tokens t and t + 32 (inside the 64
// bits of the body).
Originals two_originals(std::uint32_t count) {
  Originals out(count);
  for (std::uint32_t t = 0; t < count; ++t) out[t] = {t, t + 32};
  return out;
}

Constraint static_record() {
  Constraint c = *compile_union(kGrammar, kTokens).shared_constraint(0);
  test_fixtures::switch_to_static_identity(c, weight::Weight::all(), 2);
  return c;
}

std::shared_ptr<const Constraint> with_overlay(StaticDynamicOverlayMetadata overlay) {
  Constraint c = static_record();
  c.composition.static_dynamic_overlay = std::move(overlay);
  return std::make_shared<const Constraint>(std::move(c));
}

using Stack = glr::ParserGss::Stack;

// Stacks given top first.
glr::ParserGss graph_of(const std::vector<std::vector<std::uint32_t>>& top_first) {
  std::vector<Stack> stacks;
  for (const auto& s : top_first) stacks.emplace_back(std::vector<std::uint32_t>(s.rbegin(), s.rend()), glr::DisallowAlternatives());
  return glr::ParserGss::from_stacks(stacks);
}

ParserStateMap map_of(std::vector<std::pair<std::uint32_t, glr::ParserGss>> entries) {
  ParserStateMap map;
  for (auto& [state, graph] : entries) map.merge_insert(state, std::move(graph));
  return map;
}

void set_states(ConstraintState& state, ParserStateMap map, std::uint64_t generation = 1) {
  state.restore({std::move(map), generation, false});
}

using test_support::mask_ids;

DenseMaskAcc seed_of(std::uint32_t tsid, const std::vector<std::uint32_t>& internal) {
  static_mask::Words words(2, 0);
  for (std::uint32_t t : internal) words[t / 64] |= std::uint64_t{1} << (t % 64);
  return *DenseMaskAcc::from_dense(tsid, words);
}

TEST(AdmitBoundaryToken, SeedAndTableDecideEachOriginal) {
  Constraint c = static_record();
  c.static_tables.original_token_to_internal.resize(96, 0xFFFFFFFF);
  c.static_tables.original_token_to_internal[7] = 0xFFFFFFFF;  // no internal token
  c.static_tables.original_token_to_internal[70] = 70;
  const Originals table = {{1, 2, 7}, {3, 70}, {}};
  // The entries' TSIDs are not compared: a seed under TSID 9 admits too.
  const DenseMaskAcc seed = seed_of(9, {1, 3, 7, 70});
  struct Case {
    std::uint32_t token;
    std::size_t words;
    bool answer;
    std::vector<std::uint32_t> ids;
  };
  const std::vector<Case> cases = {
      {0, 2, true, {1}},    // 2 not in the seed, 7 has no internal token
      {1, 2, true, {3}},    // 70 lies past the two mask words: dropped
      {1, 3, true, {3, 70}},
      {2, 2, true, {}},
      {3, 2, false, {}},    // past the table: nothing written
  };
  for (const Case& k : cases) {
    Words mask(k.words, 0);
    EXPECT_EQ(admit_boundary_token(c, k.token, table, seed, mask), k.answer) << k.token;
    EXPECT_EQ(mask_ids(mask), k.ids) << k.token;
  }
}

SmallBoundaryDwa compact_dwa(std::uint8_t token_count, std::uint8_t tsid_count) {
  SmallBoundaryDwa d;
  d.token_count = token_count;
  d.tsid_count = tsid_count;
  d.weights.assign(1, {});  // id 0: none
  return d;
}

std::uint32_t add_weight(SmallBoundaryDwa& d, std::uint64_t word_for_every_tsid) {
  std::array<std::uint64_t, 16> row{};
  row.fill(word_for_every_tsid);
  d.weights.push_back(row);
  return static_cast<std::uint32_t>(d.weights.size() - 1);
}

TEST(AcceptedMaskForStack, TokenCountEdgesAndDefaultEdge) {
  for (const std::uint8_t count : {5, 64}) {
    SmallBoundaryDwa d = compact_dwa(count, 2);
    const std::uint32_t all = add_weight(d, ~0ull);
    d.states.resize(2);
    d.states[0].final_weight = all;
    d.states[0].transitions = {SmallBoundaryArc{7, 1, all}, SmallBoundaryArc{0x7FFFFFFE, 1, all}};
    d.states[1].final_weight = all;
    const std::uint64_t expect = count == 64 ? ~0ull : 0x1Full;
    EXPECT_EQ(accepted_mask_for_stack(d, 0, {}), expect) << "final at the start, empty stack";
    EXPECT_EQ(accepted_mask_for_stack(d, 1, std::vector<std::uint32_t>{3, 7}), expect);
    EXPECT_EQ(accepted_mask_for_stack(d, 2, std::vector<std::uint32_t>{}), 0u) << "TSID past the columns";
  }
  // An own edge wins over the default one; without either only the finals
  // met so far count.
  SmallBoundaryDwa d = compact_dwa(8, 1);
  const std::uint32_t low = add_weight(d, 0x0F), high = add_weight(d, 0xF0), keep = add_weight(d, 0xFF);
  d.states.resize(3);
  d.states[0].transitions = {SmallBoundaryArc{0x7FFFFFFE, 1, low}, SmallBoundaryArc{4, 2, high}};
  d.states[1].final_weight = keep;
  d.states[2].final_weight = keep;
  EXPECT_EQ(accepted_mask_for_stack(d, 0, std::vector<std::uint32_t>{4}), 0xF0u);
  EXPECT_EQ(accepted_mask_for_stack(d, 0, std::vector<std::uint32_t>{5}), 0x0Fu);
  EXPECT_EQ(accepted_mask_for_stack(d, 0, std::vector<std::uint32_t>{5, 9, 9}), 0x0Fu);
}

// A random compact automaton over stack values 0..5 with 4 TSID columns,
// its transitions narrowing and its finals contributing.
SmallBoundaryDwa random_compact(std::mt19937& rng, std::uint8_t token_count) {
  SmallBoundaryDwa d = compact_dwa(token_count, 4);
  for (int w = 0; w < 6; ++w) {
    std::array<std::uint64_t, 16> row{};
    for (auto& word : row) word = (std::uint64_t{rng()} << 32 | rng()) | (rng() % 3 == 0 ? ~0ull : 0);
    d.weights.push_back(row);
  }
  const std::uint32_t states = 2 + rng() % 4;
  d.states.resize(states);
  for (SmallBoundaryDwaState& s : d.states) {
    s.final_weight = rng() % 3 == 0 ? 0 : static_cast<std::uint32_t>(rng() % d.weights.size());
    for (std::int32_t label : {0, 1, 2, 3, 4, 5, 0x7FFFFFFE}) {
      if (rng() % 2 == 0) {
        s.transitions.push_back({label, static_cast<std::uint32_t>(rng() % states),
                                 static_cast<std::uint32_t>(1 + rng() % (d.weights.size() - 1))});
      }
    }
  }
  return d;
}

std::vector<std::vector<std::uint32_t>> random_stacks(std::mt19937& rng, std::size_t count) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint32_t> s(rng() % 5);
    for (auto& v : s) v = rng() % 6;
    out.push_back(std::move(s));
  }
  return out;
}

TEST(AcceptedMaskForStack, CompactAndWeightedFormsAgree) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const SmallBoundaryDwa d = random_compact(rng, round % 2 == 0 ? 64 : 1 + rng() % 63);
    const weighted_automata::DWA generic = d.to_generic_dwa();
    for (const auto& stack : random_stacks(rng, 8)) {
      for (std::uint32_t tsid = 0; tsid < 4; ++tsid) {
        const static_mask::Words dense = accepted_dense_for_stack(generic, tsid, stack, d.token_count);
        ASSERT_EQ(dense.size(), 1u);
        ASSERT_EQ(dense[0], accepted_mask_for_stack(d, tsid, stack)) << "round " << round << " tsid " << tsid;
      }
    }
  }
}

// The boundary tokens of every stack read alone, admitted as the road
// would: the reference of both roads of `or_segmented_boundary_parser_mask`.
Words per_stack_reference(const Constraint& c, const SmallBoundaryDwa& d, std::uint32_t tsid,
                          const std::vector<std::vector<std::uint32_t>>& stacks, const base::BitSet* starts,
                          bool accepts_empty, const Originals& originals, std::size_t words) {
  Words mask(words, 0);
  const DenseMaskAcc all = *DenseMaskAcc::from_dense(0, static_mask::Words(2, ~0ull));
  for (const auto& s : stacks) {
    const bool passes = starts == nullptr || (s.empty() ? accepts_empty : starts->contains(s.front()));
    if (!passes) continue;
    const std::uint64_t m = accepted_mask_for_stack(d, tsid, s);
    for (std::uint32_t t = 0; t < 64; ++t) {
      if (m >> t & 1u) EXPECT_TRUE(admit_boundary_token(c, t, originals, all, mask));
    }
  }
  return mask;
}

TEST(BoundaryParserMask, SharedQueueAndTopFirstRoadsEqualEachStackReadAlone) {
  std::mt19937 rng(5);
  ConstraintState state = start(with_overlay({}));
  base::BitSet starts(6);
  starts.set(1);
  starts.set(4);
  for (int round = 0; round < 300; ++round) {
    const std::uint8_t count = static_cast<std::uint8_t>(1 + rng() % 32);
    SegmentedBoundaryParser parser;
    const SmallBoundaryDwa d = random_compact(rng, count);
    parser.internal_token_to_originals = two_originals(count);
    const std::uint32_t tsid = rng() % 4;
    parser.tokenizer_state_to_tsid = {tsid, tsid};
    const bool compact_form = round % 2 == 0;
    if (compact_form) {
      parser.compact_parser_dwa = d;
    } else {
      parser.parser_dwa = d.to_generic_dwa();
    }
    // One or several stacks per entry: the top-first and the shared road.
    const auto stacks = random_stacks(rng, round % 3 == 0 ? 1 : 2 + rng() % 12);
    set_states(state, map_of({{1, graph_of(stacks)}}));
    const base::BitSet* filter = round % 4 < 2 ? nullptr : &starts;
    const bool accepts_empty = rng() % 2 == 0;
    Words mask(3, 0);
    ASSERT_TRUE(state.or_segmented_boundary_parser_mask(parser, filter, std::nullopt, accepts_empty, mask, {}));
    const Words reference = per_stack_reference(state.constraint(), d, tsid, stacks, filter,
                                                filter == nullptr || accepts_empty, parser.internal_token_to_originals, 3);
    ASSERT_EQ(mask_ids(mask), mask_ids(reference)) << "round " << round << " stacks " << stacks.size();
  }
}

TEST(BoundaryParserMask, EntriesWithoutTsidsSkipOrFail) {
  ConstraintState state = start(with_overlay({}));
  SegmentedBoundaryParser parser;
  SmallBoundaryDwa d = compact_dwa(4, 1);
  d.states.resize(1);
  d.states[0].final_weight = add_weight(d, 0xF);
  parser.compact_parser_dwa = d;
  parser.internal_token_to_originals = two_originals(4);
  // Tokenizer state 100 has a boundary TSID but no runtime TSID (no seed);
  // state 0 has no boundary TSID.
  parser.tokenizer_state_to_tsid.assign(101, 0xFFFFFFFF);
  parser.tokenizer_state_to_tsid[100] = 0;
  for (const std::size_t stacks : {1, 2}) {
    std::vector<std::vector<std::uint32_t>> list = {{1}, {2, 1}};
    list.resize(stacks);
    set_states(state, map_of({{0, graph_of(list)}}));
    Words mask(2, 0);
    EXPECT_TRUE(state.or_segmented_boundary_parser_mask(parser, nullptr, std::nullopt, true, mask, {}));
    EXPECT_TRUE(mask_ids(mask).empty());
    set_states(state, map_of({{100, graph_of(list)}}));
    EXPECT_FALSE(state.or_segmented_boundary_parser_mask(parser, nullptr, std::nullopt, true, mask, {})) << stacks;
  }
  // A graph of 129 single-value stacks is more than a walk takes.
  parser.tokenizer_state_to_tsid[0] = 0;
  std::vector<std::vector<std::uint32_t>> many;
  for (std::uint32_t v = 0; v < 129; ++v) many.push_back({v, 1000 + v});
  set_states(state, map_of({{0, graph_of(many)}}));
  Words mask(2, 0);
  EXPECT_TRUE(state.or_segmented_boundary_parser_mask(parser, nullptr, std::nullopt, true, mask, {}))
      << "the shared road has no stack bound";
  EXPECT_EQ(mask_ids(mask), (std::vector<std::uint32_t>{0, 1, 2, 3, 32, 33, 34, 35}));
}

// ---- Terminal tries and their symbolic automata over real parser stacks.

struct TrieFixture {
  std::shared_ptr<const Constraint> constraint = with_overlay({});
  ConstraintState state = start(constraint);
  std::uint32_t terminals = commit::parser_terminal_count(*constraint);
};

// A random trie over the grammar's terminals; children point to later
// nodes, so paths are finite and may share nodes.
SegmentedBoundaryTerminalTrie random_trie(std::mt19937& rng, std::uint32_t terminals, std::uint32_t tokens) {
  SegmentedBoundaryTerminalTrie trie;
  const std::uint32_t n = 2 + rng() % 9;
  trie.nodes.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t k = rng() % 3; k > 0 && i + 1 < n; --k) {
      trie.nodes[i].children.emplace_back(rng() % terminals, i + 1 + rng() % (n - i - 1));
    }
    for (std::uint32_t k = rng() % 3; k > 0; --k) trie.nodes[i].outputs.push_back(rng() % tokens);
  }
  trie.root_by_tsid = {0};
  trie.internal_token_to_originals = two_originals(tokens);
  return trie;
}

// Every path from the root followed alone by the commit's advance; the
// count of visits the walk makes goes to `visits`.
Words trie_reference(const Constraint& c, const SegmentedBoundaryTerminalTrie& trie, const glr::ParserGss& stacks,
                     std::size_t& visits) {
  Words mask(3, 0);
  std::function<void(std::uint32_t, const glr::ParserGss&)> go = [&](std::uint32_t node, const glr::ParserGss& g) {
    ++visits;
    for (std::uint32_t t : trie.nodes[node].outputs) {
      for (std::uint32_t o : trie.internal_token_to_originals[t]) mask[o / 32] |= 1u << (o % 32);
    }
    for (const auto& [terminal, child] : trie.nodes[node].children) {
      const glr::ParserGss next = commit::advance_parser_stacks(c, g, terminal);
      if (!next.is_empty()) go(child, next);
    }
  };
  go(0, stacks);
  return mask;
}

// Commits a random short prefix of the grammar's text.
void random_prefix(std::mt19937& rng, ConstraintState& state) {
  const std::string alphabet = "ab";
  for (std::uint32_t k = rng() % 3; k > 0; --k) {
    const char ch = alphabet[rng() % 2];
    ASSERT_FALSE(state.commit_bytes(std::string_view(&ch, 1)).has_value());
  }
}

TEST(BoundaryTerminalTrie, PlainWalkEqualsEveryPathFollowedAlone) {
  std::mt19937 rng(3);
  for (int round = 0; round < 150; ++round) {
    TrieFixture f;
    random_prefix(rng, f.state);
    SegmentedBoundaryTerminalTrie trie = random_trie(rng, f.terminals, 20);
    trie.tokenizer_state_to_tsid.assign(f.constraint->tokenizer->num_states(), 0);
    // A graph of one stack is walked whole, any other stack by stack, each
    // walk with its own step limit.
    const std::size_t limit = std::max<std::size_t>(32, 2 * trie.nodes.size());
    bool over = false;
    Words reference(3, 0);
    for (const auto& [ts, graph] : f.state.parser_states()) {
      std::vector<glr::ParserGss> walks;
      if (graph.path_count_at_most(2) < 2) {
        walks.push_back(graph);
      } else {
        for (auto& [values, acc] : *graph.to_stacks(128)) walks.push_back(glr::ParserGss::from_single_stack(values, acc));
      }
      for (const glr::ParserGss& walk : walks) {
        std::size_t visits = 0;
        const Words part = trie_reference(*f.constraint, trie, walk, visits);
        over |= visits > limit;
        for (std::size_t w = 0; w < 3; ++w) reference[w] |= part[w];
      }
    }
    Words mask(3, 0);
    const bool ok = f.state.or_segmented_boundary_terminal_trie_mask(trie, nullptr, true, mask);
    if (over) {
      EXPECT_FALSE(ok) << round;
      continue;
    }
    ASSERT_TRUE(ok) << round;
    ASSERT_EQ(mask_ids(mask), mask_ids(reference)) << round;
  }
}

// The first terminal the state's stacks take.
std::uint32_t taken_terminal(const TrieFixture& f) {
  for (std::uint32_t t = 0; t < f.terminals; ++t) {
    for (const auto& [ts, graph] : f.state.parser_states()) {
      if (!commit::advance_parser_stacks(*f.constraint, graph, t).is_empty()) return t;
    }
  }
  ADD_FAILURE() << "no terminal taken";
  return 0;
}

TEST(BoundaryTerminalTrie, StepLimitAndUnreachableNodes) {
  TrieFixture f;
  const std::uint32_t taken = taken_terminal(f);
  std::uint32_t refused = f.terminals;
  for (std::uint32_t t = 0; t < f.terminals && refused == f.terminals; ++t) {
    if (commit::advance_parser_stacks(*f.constraint, f.state.parser_states().begin()->second, t).is_empty()) refused = t;
  }
  ASSERT_LT(refused, f.terminals);
  // The root reaches node 1 along `edges` taken edges: 1 + edges visits
  // against max(32, 2 x nodes).
  struct Case {
    std::uint32_t nodes;
    std::uint32_t edges;
    bool answer;
  };
  for (const Case& k : std::vector<Case>{{10, 31, true}, {10, 32, false}, {20, 39, true}, {20, 40, false}}) {
    SegmentedBoundaryTerminalTrie trie;
    trie.nodes.resize(k.nodes);
    for (std::uint32_t e = 0; e < k.edges; ++e) trie.nodes[0].children.emplace_back(taken, 1);
    trie.nodes[1].outputs = {0};
    // A refused terminal's child is never entered: its outputs stay out.
    trie.nodes[0].children.emplace_back(refused, 2);
    trie.nodes[2].outputs = {1};
    trie.root_by_tsid = {0};
    trie.tokenizer_state_to_tsid.assign(f.constraint->tokenizer->num_states(), 0);
    trie.internal_token_to_originals = two_originals(2);
    Words mask(2, 0);
    EXPECT_EQ(f.state.or_segmented_boundary_terminal_trie_mask(trie, nullptr, true, mask), k.answer)
        << k.nodes << " nodes, " << k.edges << " edges";
    if (k.answer) EXPECT_EQ(mask_ids(mask), (std::vector<std::uint32_t>{0, 32}));
    // No root for the TSID, or no TSID for the state: nothing, no failure.
    trie.root_by_tsid = {0xFFFFFFFF};
    Words none(2, 0);
    EXPECT_TRUE(f.state.or_segmented_boundary_terminal_trie_mask(trie, nullptr, true, none));
    EXPECT_TRUE(mask_ids(none).empty());
  }
}

TEST(BoundaryTerminalTrie, StacksPastTheBoundFailTheCall) {
  TrieFixture f;
  SegmentedBoundaryTerminalTrie trie;
  trie.nodes.resize(1);
  trie.nodes[0].outputs = {0};
  trie.root_by_tsid = {0};
  trie.tokenizer_state_to_tsid.assign(f.constraint->tokenizer->num_states(), 0);
  trie.internal_token_to_originals = two_originals(1);
  for (const std::uint32_t count : {128u, 129u}) {
    std::vector<std::vector<std::uint32_t>> stacks;
    for (std::uint32_t v = 0; v < count; ++v) stacks.push_back({v});
    set_states(f.state, map_of({{0, graph_of(stacks)}}));
    Words mask(2, 0);
    EXPECT_EQ(f.state.or_segmented_boundary_terminal_trie_mask(trie, nullptr, true, mask), count == 128) << count;
    EXPECT_EQ(mask_ids(mask), (std::vector<std::uint32_t>{0, 32})) << count;
  }
}

weight::Weight weight_of(std::uint32_t tsid, const std::vector<std::uint32_t>& tokens) {
  return weight::Weight::from_token_set_for_tsid(tsid, weight::TokenSet::from_values(tokens));
}

// A random weight for TSID 0 over boundary tokens 0..n-1: full, empty, a
// set for another TSID only, or a random set.
weight::Weight random_weight(std::mt19937& rng, std::uint32_t n) {
  switch (rng() % 6) {
    case 0:
      return weight::Weight::all();
    case 1:
      return weight::Weight::empty();
    case 2:
      return weight_of(1, {0});
    default: {
      std::vector<std::uint32_t> tokens;
      for (std::uint32_t t = 0; t < n; ++t) {
        if (rng() % 2 == 0) tokens.push_back(t);
      }
      return tokens.empty() ? weight::Weight::empty() : weight_of(0, tokens);
    }
  }
}

BoundaryTerminalNwa random_nwa(std::mt19937& rng, std::uint32_t terminals, std::uint32_t n) {
  BoundaryTerminalNwa nwa;
  const std::uint32_t k = 2 + rng() % 7;
  nwa.nodes.resize(k);
  for (std::uint32_t i = 0; i < k; ++i) {
    nwa.topological_order.push_back(i);
    if (rng() % 2 == 0) nwa.nodes[i].final_weight = random_weight(rng, n);
    for (std::uint32_t e = rng() % 3; e > 0 && i + 1 < k; --e) {
      const std::uint32_t target = i + 1 + rng() % (k - i - 1);
      if (rng() % 3 == 0) {
        nwa.nodes[i].epsilons.emplace_back(target, random_weight(rng, n));
      } else {
        nwa.nodes[i].transitions.push_back({static_cast<std::uint32_t>(rng() % terminals), target, random_weight(rng, n)});
      }
    }
  }
  nwa.start_states = {0};
  if (rng() % 2 == 0) nwa.start_states.push_back(rng() % k);
  return nwa;
}

// The tokens (ids below n) of a weight at TSID 0; none for no set.
std::optional<std::set<std::uint32_t>> tokens_at(const weight::Weight& w, std::uint32_t n) {
  if (w.is_empty()) return std::nullopt;
  std::set<std::uint32_t> out;
  for (std::uint32_t t = 0; t < n; ++t) {
    if (w.is_full() || w.tokens_for_tsid(0).contains(t)) out.insert(t);
  }
  if (!w.is_full() && w.token_set_for_tsid_ref(0) == nullptr) return std::nullopt;
  return out;
}

Words nwa_reference(const Constraint& c, const BoundaryTerminalNwa& nwa, std::uint32_t n,
                    const glr::ParserGss& stacks) {
  Words mask(3, 0);
  std::set<std::uint32_t> all;
  for (std::uint32_t t = 0; t < n; ++t) all.insert(t);
  auto narrow = [&](const std::set<std::uint32_t>& d, const weight::Weight& w) -> std::optional<std::set<std::uint32_t>> {
    const auto s = tokens_at(w, n);
    if (!s) return std::nullopt;
    std::set<std::uint32_t> out;
    std::set_intersection(d.begin(), d.end(), s->begin(), s->end(), std::inserter(out, out.end()));
    if (out.empty()) return std::nullopt;
    return out;
  };
  std::function<void(std::uint32_t, const std::set<std::uint32_t>&, const glr::ParserGss&)> go =
      [&](std::uint32_t node, const std::set<std::uint32_t>& d, const glr::ParserGss& g) {
        const BoundaryTerminalNwaNode& at = nwa.nodes[node];
        if (at.final_weight) {
          if (const auto x = narrow(d, *at.final_weight)) {
            for (std::uint32_t t : *x) {
              for (std::uint32_t o : {t, t + 32}) mask[o / 32] |= 1u << (o % 32);
            }
          }
        }
        for (const auto& [target, w] : at.epsilons) {
          if (const auto x = narrow(d, w)) go(target, *x, g);
        }
        for (const BoundaryTerminalNwaTransition& tr : at.transitions) {
          const auto x = narrow(d, tr.weight);
          if (!x) continue;
          const glr::ParserGss next = commit::advance_parser_stacks(c, g, tr.terminal);
          if (!next.is_empty()) go(tr.target, *x, next);
        }
      };
  for (std::uint32_t q : nwa.start_states) go(q, all, stacks);
  return mask;
}

TEST(BoundaryTerminalTrie, SymbolicWalkEqualsEveryPathFollowedAlone) {
  std::mt19937 rng(17);
  constexpr std::uint32_t kBoundaryTokens = 12;
  for (int round = 0; round < 200; ++round) {
    TrieFixture f;
    random_prefix(rng, f.state);
    SegmentedBoundaryTerminalTrie trie;
    trie.symbolic_nwa = random_nwa(rng, f.terminals, kBoundaryTokens);
    trie.tokenizer_state_to_tsid.assign(f.constraint->tokenizer->num_states(), 0);
    trie.internal_token_to_originals = two_originals(kBoundaryTokens);
    Words reference(3, 0);
    for (const auto& [ts, graph] : f.state.parser_states()) {
      const Words part = nwa_reference(*f.constraint, *trie.symbolic_nwa, kBoundaryTokens, graph);
      for (std::size_t w = 0; w < 3; ++w) reference[w] |= part[w];
    }
    Words mask(3, 0);
    ASSERT_TRUE(f.state.or_segmented_boundary_terminal_trie_mask(trie, nullptr, true, mask)) << round;
    ASSERT_EQ(mask_ids(mask), mask_ids(reference)) << round;
  }
}

TEST(BoundaryTerminalTrie, SymbolicWalkLimitsAndBrokenIndices) {
  TrieFixture f;
  struct Case {
    std::uint32_t products;
    bool broken_target;
    bool answer;
  };
  for (const Case& k : std::vector<Case>{{4096, false, true}, {4097, false, false}, {3, true, false}}) {
    BoundaryTerminalNwa nwa;
    nwa.nodes.resize(k.products);
    for (std::uint32_t q = 0; q < k.products; ++q) {
      nwa.start_states.push_back(q);
      nwa.topological_order.push_back(q);
    }
    // A full final at a node reached with every token admits them all.
    nwa.nodes[0].final_weight = weight::Weight::all();
    if (k.broken_target) nwa.nodes[1].epsilons.emplace_back(k.products, weight::Weight::all());
    SegmentedBoundaryTerminalTrie trie;
    trie.symbolic_nwa = std::move(nwa);
    trie.tokenizer_state_to_tsid.assign(f.constraint->tokenizer->num_states(), 0);
    trie.internal_token_to_originals = two_originals(3);
    Words mask(2, 0);
    EXPECT_EQ(f.state.or_segmented_boundary_terminal_trie_mask(trie, nullptr, true, mask), k.answer) << k.products;
    EXPECT_EQ(mask_ids(mask), (std::vector<std::uint32_t>{0, 1, 2, 32, 33, 34})) << "admitted before the failure stay";
  }
}

TEST(BoundaryTerminalTrie, ProductsMergeOnlyOverEqualDomains) {
  using boundary_mask::BoundaryTokenDomain;
  const glr::ParserGss a = graph_of({{1}});
  const glr::ParserGss b = graph_of({{2}});
  const auto set = [](std::vector<std::uint32_t> v) {
    return BoundaryTokenDomain{std::make_shared<const weight::TokenSet>(weight::TokenSet::from_values(v))};
  };
  boundary_mask::TrieProducts products;
  boundary_mask::push_product(products, set({1, 2}), a);
  boundary_mask::push_product(products, set({1, 2}), b);  // equal ranges, another object
  boundary_mask::push_product(products, BoundaryTokenDomain{}, a);
  boundary_mask::push_product(products, set({1}), glr::ParserGss());
  boundary_mask::push_product(products, set({1}), b);  // an empty graph is replaced
  ASSERT_EQ(products.size(), 3u);
  EXPECT_EQ(products[0].stacks.path_count_at_most(8), 2u);
  EXPECT_TRUE(products[1].domain.all());
  EXPECT_EQ(products[2].stacks, b);
  // Intersections: a weight without a set for the TSID, or an empty
  // intersection, gives none; a full weight keeps the domain itself.
  EXPECT_FALSE(boundary_mask::intersect_domain(set({1}), weight_of(1, {1}), 0).has_value());
  EXPECT_FALSE(boundary_mask::intersect_domain(set({1}), weight_of(0, {2}), 0).has_value());
  const BoundaryTokenDomain d = set({1, 2, 5});
  EXPECT_EQ(boundary_mask::intersect_domain(d, weight::Weight::all(), 0)->set, d.set);
  EXPECT_EQ(*boundary_mask::intersect_domain(d, weight_of(0, {2, 3, 4, 5}), 0), set({2, 5}));
}

// ---- The shard dispatcher.

std::shared_ptr<const SegmentedBoundaryParser> final_parser(std::vector<std::uint32_t> tokens,
                                                            std::uint32_t tsid_state_count, bool fail) {
  auto parser = std::make_shared<SegmentedBoundaryParser>();
  SmallBoundaryDwa d = compact_dwa(8, 1);
  d.states.resize(1);
  std::uint64_t word = 0;
  for (std::uint32_t t : tokens) word |= std::uint64_t{1} << t;
  d.states[0].final_weight = add_weight(d, word);
  parser->compact_parser_dwa = d;
  parser->internal_token_to_originals = two_originals(8);
  // Failing: a boundary token past the table is accepted.
  if (fail) parser->internal_token_to_originals.resize(tokens.empty() ? 0 : tokens.front());
  parser->tokenizer_state_to_tsid.assign(tsid_state_count, 0);
  return parser;
}

SegmentedParserComponent component_with(SegmentedBoundaryBackend backend, base::BitSet starts, bool empty) {
  SegmentedParserComponent component;
  SegmentedBoundaryShard shard;
  shard.backend = std::move(backend);
  shard.start_parser_states = std::move(starts);
  shard.accepts_empty_stack = empty;
  component.boundary = std::move(shard);
  return component;
}

using test_support::ScopedEnv;

using test_support::count_of;

// Start parser states that every stack's top is in.
base::BitSet every_state() { return base::BitSet::all(1024); }

TEST(BoundaryShards, RoadChoiceFailureAndOneFallback) {
  const std::uint32_t states = static_record().tokenizer->num_states();
  const base::BitSet none(8);
  const base::BitSet every = every_state();
  const auto direct = [&](const base::BitSet& starts) {
    return component_with(BoundaryBackendDynamicDirect{}, starts, false);
  };
  const auto parser = [&](std::vector<std::uint32_t> tokens, bool fail) {
    return component_with(BoundaryBackendStaticParser{final_parser(tokens, states, fail)}, every, true);
  };
  struct Case {
    const char* what;
    std::vector<SegmentedParserComponent> components;
    bool global;  // a global boundary parser admitting token 6
    bool answer;
    std::vector<std::uint32_t> ids;  // empty with `dynamic`: the dynamic mask
    bool dynamic;
  };
  const std::vector<Case> cases = {
      {"no shard, no global structure", {SegmentedParserComponent{}}, false, true, {}, false},
      {"no shard: the global parser serves", {SegmentedParserComponent{}}, true, true, {6, 38}, false},
      {"shards present: the global parser is never read", {parser({2}, false)}, true, true, {2, 34}, false},
      {"a failing parser shard stops before later shards and the fallback",
       {parser({5}, true), parser({2}, false), direct(every)}, false, false, {}, false},
      {"a direct shard no stack opens adds nothing", {parser({2}, false), direct(none)}, false, true, {2, 34}, false},
      {"two applicable direct shards", {direct(every), parser({2}, false), direct(every)}, false, true, {2, 34},
       true},
  };
  for (const Case& k : cases) {
    StaticDynamicOverlayMetadata overlay;
    overlay.segmented_parser_components = k.components;
    if (k.global) overlay.segmented_boundary_parser = final_parser({6}, states, false);
    ConstraintState state = start(with_overlay(overlay));
    set_states(state, state.parser_states(), kProfiledGeneration);
    Words dynamic(body_mask_len(state.constraint()), 0);
    Words mask(dynamic.size(), 0);
    // The trap stops any dynamic fill where none is expected.
    const ScopedEnv trap("QUENLOR_STRICT_STATIC_TRAP_DYNAMIC", "");
    std::optional<StrictStaticPermit> permit;
    if (k.dynamic) permit.emplace();
    ::testing::internal::CaptureStderr();
    const bool answer = state.or_segmented_boundary_shards_mask_impl(*state.constraint().composition.static_dynamic_overlay, mask);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, k.answer) << k.what;
    if (dynamic_masks_counted()) {
      EXPECT_EQ(count_of(err, "[quenlor/profile][dynamic_mask] generation=7777"), k.dynamic ? 1u : 0u) << k.what;
    }
    if (!k.dynamic) {
      EXPECT_EQ(mask_ids(mask), k.ids) << k.what;
      continue;
    }
    {
      const diag::ScopedMute quiet;
      dynamic_mask::or_mask_dynamic_additions(state, dynamic);
    }
    ASSERT_FALSE(mask_ids(dynamic).empty());
    for (std::uint32_t id : k.ids) dynamic[id / 32] |= 1u << (id % 32);
    EXPECT_EQ(mask_ids(mask), mask_ids(dynamic)) << k.what;
  }
}

TEST(BoundaryShards, StrictTrapStopsAnApplicableDirectShardOutsideAPermit) {
  StaticDynamicOverlayMetadata overlay;
  overlay.segmented_parser_components = {component_with(BoundaryBackendDynamicDirect{}, every_state(), false)};
  ConstraintState state = start(with_overlay(overlay));
  Words mask(body_mask_len(state.constraint()), 0);
  const ScopedEnv trap("QUENLOR_STRICT_STATIC_TRAP_DYNAMIC", "");
  try {
    (void)state.or_segmented_boundary_shards_mask_impl(*state.constraint().composition.static_dynamic_overlay, mask);
    ADD_FAILURE() << "no stop";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(),
                 "QUENLOR_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback 'segmented_dynamic_direct_shard' fired "
                 "on a strict-static path");
  }
  {
    const StrictStaticPermit outer;
    const StrictStaticPermit inner;
    EXPECT_TRUE(state.or_segmented_boundary_shards_mask_impl(*state.constraint().composition.static_dynamic_overlay, mask));
  }
  EXPECT_FALSE(mask_ids(mask).empty());
}

TEST(BoundaryShards, TwoDwaPassOnlyForOverlaysWithoutComponents) {
  const std::uint32_t states = static_record().tokenizer->num_states();
  StaticDynamicOverlayMetadata with_components;
  with_components.segmented_parser_components = {SegmentedParserComponent{}};
  with_components.segmented_boundary_parser = final_parser({6}, states, true);
  StaticDynamicOverlayMetadata bare;
  bare.segmented_boundary_parser = final_parser({6}, states, false);
  StaticDynamicOverlayMetadata failing;
  failing.segmented_boundary_parser = final_parser({6}, states, true);
  struct Case {
    std::optional<StaticDynamicOverlayMetadata> overlay;
    bool answer;
    std::vector<std::uint32_t> ids;
  };
  for (const Case& k : std::vector<Case>{{std::nullopt, true, {}},
                                         {with_components, true, {}},
                                         {bare, true, {6, 38}},
                                         {failing, false, {}}}) {
    Constraint c = static_record();
    c.composition.static_dynamic_overlay = k.overlay;
    ConstraintState state = start(std::make_shared<const Constraint>(std::move(c)));
    set_states(state, map_of({{0, graph_of({{1}})}}));
    Words mask(2, 0);
    EXPECT_EQ(state.or_two_dwa_boundary_parser_mask(mask), k.answer);
    EXPECT_EQ(mask_ids(mask), k.ids);
  }
}

}  // namespace
}  // namespace quenlor::runtime::boundary_mask_test
