#include "runtime/static_mask/tables/static_tables.h"

#include <gtest/gtest.h>

#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::static_mask {
namespace {

using weight::Weight;
using weighted_automata::DWA;

TEST(StaticTables, TransitionLabelsInEveryDwaForm) {
  // State 0: edges on value 1, on domain label 20 and the default edge;
  // each leads to its own state.
  auto dwa = std::make_shared<DWA>();
  for (int i = 0; i < 3; ++i) dwa->add_state();
  dwa->add_transition(0, 1, 1, Weight::all());
  dwa->add_transition(0, 20, 2, Weight::all());
  dwa->add_transition(0, kDefaultLabel, 3, Weight::all());
  StaticMaskTables t;
  t.parser_dwa = dwa;
  // Value 1 has an edge of its own and a domain; 2 reads domain 20; 3 has
  // the "none" domain; 4 has no domain entry.
  t.parser_state_domain_labels = {kNoDomainLabel, 20, 20, kNoDomainLabel};
  const std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> cases = {
      {1, 1}, {2, 2}, {3, 3}, {4, 3}, {0x7FFFFFFE, 3}, {0xFFFFFFFF, 3}};
  for (int form = 0; form < 3; ++form) {
    if (form == 1) t.dwa_fast_transitions = build_fast_dwa_transitions(*dwa);
    if (form == 2) {
      t.packed_parser_dwa =
          std::make_shared<const weighted_automata::PackedRuntimeDwa>(*weighted_automata::PackedRuntimeDwa::from_dwa(*dwa));
    }
    for (const auto& [value, target] : cases) {
      const auto step = t.transition(0, value);
      ASSERT_EQ(step.has_value(), target.has_value()) << form << " " << value;
      EXPECT_EQ(step->target, *target) << form << " " << value;
    }
    EXPECT_FALSE(t.transition(1, 1)) << form;
    EXPECT_FALSE(t.transition(99, 1)) << form;
  }
}

TEST(StaticTables, FastRowForms) {
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  for (int label = 0; label < 8; ++label) dwa.add_transition(0, label, 1, Weight::all());
  for (int label = 0; label < 9; ++label) dwa.add_transition(1, label, 0, Weight::all());
  const FastDwaTransitions direct = build_fast_dwa_transitions(dwa);
  EXPECT_EQ(direct.row(0)->form(), 0u);
  EXPECT_EQ(direct.row(1)->form(), 1u);
  EXPECT_EQ(direct.row(2)->form(), 0u);  // the empty third state
  EXPECT_EQ(direct.row(3), nullptr);
  for (std::uint32_t s = 0; s < 2; ++s) {
    for (int label = 0; label < 10; ++label) {
      EXPECT_EQ(direct.row(s)->get(label).has_value(), label < (s == 0 ? 8 : 9)) << s << " " << label;
    }
  }
  // A packed row is searched in place.
  {
    auto pool = std::make_shared<weighted_automata::PackedDwaRowPool>();
    pool->labels = {{2, 5, kDefaultLabel}};
    pool->targets = {{7, 8, 9}};
    pool->weight_ids = {{0, 1, 0}};
    pool->weights = std::make_shared<const std::vector<Weight>>(std::vector<Weight>{Weight::all(), Weight::empty()});
    auto row = std::make_shared<weighted_automata::PackedDwaTransitionRow>();
    row->pool = pool;
    DWA packed;
    packed.states[0].transitions = weighted_automata::DwaTransitionMap(std::shared_ptr<const weighted_automata::PackedDwaTransitionRow>(row));
    const FastDwaTransitions fast = build_fast_dwa_transitions(packed);
    EXPECT_EQ(fast.row(0)->form(), 2u);
    const std::vector<std::pair<std::int32_t, std::optional<std::uint32_t>>> cases = {
        {2, 7}, {5, 8}, {kDefaultLabel, 9}, {3, std::nullopt}, {6, std::nullopt}};
    for (const auto& [label, target] : cases) {
      const auto step = fast.row(0)->get(label);
      ASSERT_EQ(step.has_value(), target.has_value()) << label;
      if (step) EXPECT_EQ(step->target, *target);
    }
    EXPECT_TRUE(fast.row(0)->get(5)->weight->is_empty());
  }
  // States 2 and 3 have equal (empty) rows: shared, they use one row.
  dwa.add_state();
  const FastDwaTransitions shared = build_fast_dwa_transitions(DWA(dwa).share_exact_transition_rows_owned());
  ASSERT_TRUE(shared.shared);
  EXPECT_EQ(shared.rows.size(), 3u);
  EXPECT_EQ(shared.state_rows, (std::vector<std::uint32_t>{0, 1, 2, 2}));
}

TEST(StaticTables, TsidsOfTokenizerStates) {
  StaticMaskTables t;
  t.state_to_internal_tsid = {7, 8, 9};
  // State 0: [1, 2]; state 1: an offsets row ending below its start falls
  // back to the single map; state 2: beyond the offsets.
  t.state_internal_tsid_offsets = {0, 2, 1};
  t.state_internal_tsids = {1, 2, 3};
  EXPECT_EQ(t.tsids_for_tokenizer_state(0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(t.tsids_for_tokenizer_state(1), (std::vector<std::uint32_t>{8}));
  EXPECT_EQ(t.tsids_for_tokenizer_state(2), (std::vector<std::uint32_t>{9}));
  EXPECT_TRUE(t.tsids_for_tokenizer_state(3).empty());
}

TEST(StaticTables, SeedAccumulators) {
  StaticMaskTables t;
  t.state_to_internal_tsid = {0, 1};
  t.state_internal_tsid_offsets = {0, 2, 2};
  t.state_internal_tsids = {4, 5};
  t.seed_universe_dense = std::make_shared<const Words>(Words{0xFF});
  t.static_exclusion_state = {0, 0, 1, 0xFFFFFFFF};
  t.seed_terminal_dense[{0, 1}] = std::make_shared<const Words>(Words{0x0F});
  t.seed_terminal_dense[{0, 2}] = std::make_shared<const Words>(Words{0x3C});
  t.seed_terminal_dense[{1, 1}] = std::make_shared<const Words>(Words{0x100});  // outside the universe

  // Tokenizer state 1 has no TSID.
  EXPECT_FALSE(t.seed_acc(glr::DisallowAlternatives(), 1));
  // No guard: one entry per TSID, all sharing the universe itself.
  const auto open = t.seed_acc(glr::DisallowAlternatives(), 0);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->entries().size(), 2u);
  EXPECT_EQ(open->entries()[0].words, t.seed_universe_dense);
  EXPECT_EQ(open->entries()[1].tsid, 5u);

  using TD = glr::TerminalsDisallowed;
  struct Case {
    std::vector<std::vector<glr::StateTerminal>> records;
    std::optional<std::uint64_t> seed;
  };
  const std::vector<Case> cases = {
      // Lexer states 0 and 1 share exclusion state 0: one table row.
      {{{{0, 1}}}, 0xF0},
      {{{{1, 1}}}, 0xF0},
      {{{{0, 1}, {0, 2}}}, 0xC0},
      // A pair without a row blocks nothing; one outside the universe neither.
      {{{{0, 3}}}, 0xFF},
      {{{{2, 1}}}, 0xFF},
      // Alternatives: a token is blocked only when every record blocks it.
      {{{{0, 1}}, {{0, 2}}}, 0xF3},
  };
  for (const Case& c : cases) {
    std::vector<TD> records;
    for (const auto& pairs : c.records) records.push_back(TD::from_pairs(pairs));
    const auto got = t.seed_acc(glr::DisallowAlternatives::from_records(records), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got->entries()[0].words, Words{*c.seed});
    EXPECT_EQ(got->entries()[0].words, got->entries()[1].words);
  }
  t.seed_terminal_dense[{0, 3}] = t.seed_universe_dense;
  EXPECT_FALSE(t.seed_acc(TD::from_pairs({{0, 3}}), 0));
  // A lexer state without an exclusion state is a broken invariant.
  EXPECT_THROW(t.seed_acc(TD::from_pairs({{3, 1}}), 0), InternalInvariantViolation);
}

TEST(StaticTables, SeedFallbackScansAndCache) {
  StaticMaskTables t;
  t.state_to_internal_tsid = {0};
  t.seed_universe_dense = std::make_shared<const Words>(Words{~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull,
                                                              ~0ull, ~0ull});
  t.static_exclusion_state = {0, 0};
  t.seed_terminal_dense[{0, 1}] = std::make_shared<const Words>(Words{1});
  std::vector<std::pair<std::uint32_t, std::uint32_t>> scans;
  // Pair (state, terminal) blocks internal token terminal.
  const BlockedTokenScan scan = [&](std::uint32_t state, std::uint32_t terminal, Words& blocked) {
    scans.emplace_back(state, terminal);
    blocked[terminal / 64] |= std::uint64_t{1} << (terminal % 64);
  };
  using TD = glr::TerminalsDisallowed;
  Words out;
  // Complete possible matches: a missing pair blocks nothing, no scan.
  t.fill_blocked_seed_dense(TD::from_pairs({{0, 1}, {0, 5}}), out, scan);
  EXPECT_EQ(out[0], 1u);
  EXPECT_TRUE(scans.empty());

  t.possible_matches_complete = false;
  // A table pair is never scanned; a missing one is scanned once and then
  // read from the cache, in this state and in a copy of the tables.
  t.fill_blocked_seed_dense(TD::from_pairs({{0, 1}, {0, 5}, {1, 5}}), out, scan);
  EXPECT_EQ(out[0], 0x21u);
  EXPECT_EQ(scans, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 5}, {1, 5}}));
  const StaticMaskTables copy = t;
  copy.fill_blocked_seed_dense(TD::from_pairs({{0, 5}}), out, scan);
  EXPECT_EQ(out[0], 0x20u);
  EXPECT_EQ(scans.size(), 2u);

  // Fill the cache to 512 pairs; the 513th is scanned at every call.
  for (std::uint32_t g = 6; t.seed_terminal_dense_fallback->entries.size() < SeedTerminalFallbackCache::kMaxEntries;
       ++g) {
    t.fill_blocked_seed_dense(TD::from_pairs({{0, g % 600}, {1, g % 600}}), out, scan);
  }
  scans.clear();
  for (int call = 0; call < 2; ++call) t.fill_blocked_seed_dense(TD::from_pairs({{0, 630}}), out, scan);
  EXPECT_EQ(scans.size(), 2u);
  EXPECT_EQ(out[630 / 64], std::uint64_t{1} << (630 % 64));
  EXPECT_EQ(t.seed_terminal_dense_fallback->entries.size(), SeedTerminalFallbackCache::kMaxEntries);
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
