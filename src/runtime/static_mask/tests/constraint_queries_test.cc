#include "runtime/static_mask/constraint_queries.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace quenlor::runtime::static_mask {
namespace {

using weight::Weight;

Weight tokens(std::uint32_t lo, std::uint32_t hi) {
  return Weight::from_token_set_for_tsid(0, weight::TokenSet::from_ranges({{lo, hi}}));
}

// The first token the weight allows at TSID 0: enough to tell weights apart.
std::optional<std::uint32_t> first_token(const RuntimeWeightRef& w) {
  std::optional<std::uint32_t> out;
  if (const auto set = w.token_set_for_tsid(0)) set->for_each_range([&](std::uint32_t lo, std::uint32_t) {
    if (!out) out = lo;
  });
  return out;
}

Constraint with_states(std::uint32_t n) {
  lexer::DFA dfa;
  dfa.ensure_group_capacity(1);
  for (std::uint32_t s = 0; s < n; ++s) dfa.add_state();
  Constraint c;
  c.tokenizer = std::make_shared<const lexer::Tokenizer>(lexer::Tokenizer::from_parts(std::move(dfa), 1, nullptr));
  return c;
}

TEST(ConstraintQueries, ParserDwaTransitionsTopAcceptAndPossibleMatches) {
  Constraint c = with_states(1);
  EXPECT_FALSE(runtime_parser_dwa_transition(c, 0, 5));  // no static tables
  auto dwa = std::make_shared<weighted_automata::DWA>();
  for (int s = 0; s < 3; ++s) dwa->add_state();
  dwa->add_transition(0, 5, 1, tokens(1, 1));
  dwa->add_transition(0, 9, 2, tokens(2, 2));
  dwa->add_transition(0, kDefaultLabel, 3, tokens(3, 3));
  auto t = std::make_shared<StaticMaskTables>();
  t->parser_dwa = dwa;
  // Value 5 has its own edge and domain 9; 6 has no domain; 7's domain is 9.
  t->parser_state_domain_labels = {kNoDomainLabel, kNoDomainLabel, kNoDomainLabel, kNoDomainLabel,
                                   kNoDomainLabel, 9,              kNoDomainLabel, 9};
  t->parser_top_accept[4] = tokens(40, 40);
  t->parser_top_accept[kDefaultLabel] = tokens(41, 41);
  t->parser_top_accept_parts[kDefaultLabel] = {tokens(50, 50), tokens(51, 51)};
  t->possible_matches[2] = tokens(60, 60);
  t->possible_matches[kDefaultLabel] = tokens(61, 61);
  c.static_tables.static_mask_tables = t;

  struct Case {
    std::int32_t label;
    std::optional<std::uint32_t> target;
  };
  // Own edge first; a domain of i32::MAX, or a label past the domain
  // table, goes straight to the default edge.
  for (const Case& k : {Case{5, 1}, Case{6, 3}, Case{7, 2}, Case{100, 3}, Case{9, 2}}) {
    const auto step = runtime_parser_dwa_transition(c, 0, k.label);
    ASSERT_TRUE(step) << k.label;
    EXPECT_EQ(step->target, k.target) << k.label;
    EXPECT_EQ(first_token(step->weight), k.target) << k.label;
  }
  EXPECT_FALSE(runtime_parser_dwa_transition(c, 1, 5));  // a state without edges

  EXPECT_EQ(first_token(*runtime_parser_top_accept(c, 4)), 40u);
  EXPECT_EQ(first_token(*runtime_parser_top_accept(c, 3)), 41u);
  const auto parts = runtime_parser_top_accept_parts(c, 4);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(first_token(parts[1]), 51u);

  // Possible matches have no default.
  EXPECT_EQ(first_token(*runtime_possible_match_weight(c, 2)), 60u);
  EXPECT_FALSE(runtime_possible_match_weight(c, 3));
  EXPECT_EQ(runtime_possible_match_terminals(c), (std::vector<std::uint32_t>{2, kDefaultLabel}));
}

TEST(ConstraintQueries, TsidsOfATokenizerState) {
  using List = absl::InlinedVector<std::uint32_t, 4>;
  Constraint c = with_states(4);
  // No TSID tables: each state is its own TSID, states past the count none.
  EXPECT_EQ(runtime_internal_tsids_for_tokenizer_state(c, 3), List{3});
  EXPECT_FALSE(runtime_internal_tsids_for_tokenizer_state(c, 4));

  c.static_tables.state_to_internal_tsid = {7, 8, 9, 0xFFFFFFFF};
  // State 0: a valid range; state 1: an empty range (not the single map);
  // state 2: the row ends below its start and falls back; state 3: past
  // the offsets, the stored single value.
  c.static_tables.state_internal_tsid_offsets = {0, 2, 2, 1};
  c.static_tables.state_internal_tsids = {4, 5};
  EXPECT_EQ(runtime_internal_tsids_for_tokenizer_state(c, 0), (List{4, 5}));
  EXPECT_EQ(runtime_internal_tsids_for_tokenizer_state(c, 1), List{});
  EXPECT_EQ(runtime_internal_tsids_for_tokenizer_state(c, 2), List{9});
  EXPECT_EQ(runtime_internal_tsids_for_tokenizer_state(c, 3), List{0xFFFFFFFF});
  EXPECT_FALSE(runtime_internal_tsids_for_tokenizer_state(c, 4));

  // Without virtual residual states every state has a future.
  EXPECT_TRUE(*exact_runtime_tokenizer_state_has_future(c, 0));
  EXPECT_TRUE(*exact_runtime_tokenizer_state_has_future(c, 3));
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
