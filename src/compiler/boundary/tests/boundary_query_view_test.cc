// The query view: the reference and fast footprints agree, the view query
// mapped back keeps the scope's reading language (its validations running
// clean), and the guards of the footprint and the borrowed preparation.
#include <gtest/gtest.h>

#include "boundary_harness.h"
#include "walk_harness.h"
#include "compiler/boundary/crossing/flat_transitions.h"
#include "compiler/boundary/crossing/query_view.h"
#include "compiler/boundary/walk/walk.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler::boundary_query_view {
namespace {

using boundary_harness::Composition;
namespace scope = terminal_dwa::scope;
namespace tdt = terminal_dwa::testing;

scope::BoundaryAnalysisScope scope_of(const lexer::Tokenizer& tok, std::vector<bool> initial,
                                      std::shared_ptr<const scope::BoundaryOwnership> ownership,
                                      std::uint32_t component, bool crossing_only) {
  const lexer::StateList resets = tok.deterministic_reset_states();
  return scope::BoundaryAnalysisScope::create(scope::InitialStateDomain::from_mask(tok.num_states(), std::move(initial)).value(),
                                              std::vector<std::uint32_t>(resets.begin(), resets.end()),
                                              std::move(ownership), component, crossing_only, std::nullopt)
      .value();
}

using boundary_harness::language_of;
using boundary_harness::leaf_ownership;

// The reading language of the crossing-only scope by brute force: the
// words with a terminal of another component.
std::map<tdt::Word, tdt::Pairs> expected(const Composition& c, const vocab::Vocab& vocab,
                                         const scope::BoundaryAnalysisScope& s) {
  tdt::RandomTerminalGrammar g;
  g.ignore = c.ignore_terminal;
  g.disallowed = terminal_dwa::ignore_transparent_disallowed_follows(c.disallowed, c.ignore_terminal);
  std::map<tdt::Word, tdt::Pairs> out;
  for (const auto& [word, pairs] :
       tdt::expected_language(c.tokenizer, vocab, g, std::vector<std::uint8_t>(c.terminals(), 1))) {
    if (std::none_of(word.begin(), word.end(), [&](std::int32_t t) { return s.is_foreign(static_cast<std::uint32_t>(t)); })) {
      continue;
    }
    tdt::Pairs kept;
    for (const auto& [state, token] : pairs) {
      if (s.initial_domain.contains(state)) kept.emplace(state, token);
    }
    if (!kept.empty()) out.emplace(word, std::move(kept));
  }
  return out;
}

TEST(BoundaryQueryView, ViewsKeepTheLanguage) {
  testing::ScopedEnv factored("QUENLOR_VALIDATE_BOUNDARY_FACTORED_QUERY_VIEW", "1");
  testing::ScopedEnv plain("QUENLOR_VALIDATE_BOUNDARY_QUERY_VIEW", "1");
  boundary_harness::Random random(110);
  int viewed = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const Composition c = random.composition(300);
    ASSERT_GE(c.tokenizer.num_states(), kMinStates);
    vocab::Vocab vocab = random.vocabulary();
    // A token without bytes leaves no view: keep most rounds viewable.
    if (round % 4 != 0) vocab = boundary_harness::without_empty_tokens(std::move(vocab));
    const std::uint32_t component = c.leaf_owners[0];
    const scope::BoundaryAnalysisScope s = scope_of(c.tokenizer, c.block(component), leaf_ownership(c), component, true);
    const auto table = boundary_flat_transitions::build(c.tokenizer, false);
    const std::optional<QueryFootprint> slow = reference_footprint(c.tokenizer, vocab, s);
    const std::optional<QueryFootprint> quick = fast::footprint(c.tokenizer, vocab, s, *table);
    ASSERT_EQ(slow.has_value(), quick.has_value());
    if (slow) {
      EXPECT_EQ(slow->keep, quick->keep);
      EXPECT_EQ(slow->counts.first_states, quick->counts.first_states);
      EXPECT_EQ(slow->counts.reset_states, quick->counts.reset_states);
      EXPECT_EQ(slow->counts.steps, quick->counts.steps);
      ++viewed;
    }
    // The view reads the follow relation as it stands: no transparent set.
    boundary_walk::BoundaryTerminalDwaInput input = boundary_harness::walk_input(c, vocab, s);
    input.follow_transparent = nullptr;
    if (round % 2 == 0) input.flat_table = table;
    const std::map<tdt::Word, tdt::Pairs> want = expected(c, vocab, s);
    for (std::optional<std::uint64_t> size : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{32}}) {
      const std::optional<boundary_walk::BoundaryWalkOutput> got =
          boundary_walk::build_boundary_terminal_dwa_query_reference(input, nullptr, size, round % 3 == 0, true,
                                                                   round % 2 == 0);
      ASSERT_TRUE(got);
      EXPECT_EQ(language_of(*got), want);
    }
  }
  EXPECT_GT(viewed, 20);
}

// A chain of n states over 'x' with one terminal at its end.
lexer::Tokenizer chain(std::uint32_t n) {
  lexer::DFA dfa(n);
  dfa.ensure_group_capacity(1);
  for (std::uint32_t s = 0; s + 1 < n; ++s) dfa.add_transition(s, 'x', s + 1);
  dfa.add_transition(0, 'a', n - 1);
  dfa.overwrite_state_metadata(n - 1, base::BitSet::all(1), base::BitSet::all(1));
  dfa.recompute_possible_futures();
  return lexer::Tokenizer::from_parts(std::move(dfa), 1, nullptr);
}

TEST(BoundaryQueryView, Guards) {
  const auto owners = std::make_shared<const scope::BoundaryOwnership>(
      scope::BoundaryOwnership::flat(std::vector<std::uint32_t>{0}, 1).value());
  auto first_only = [](std::uint32_t n) {
    std::vector<bool> mask(n, false);
    mask[0] = true;
    return mask;
  };
  const vocab::Vocab a = vocab::Vocab::create({{0, "a"}});
  for (std::uint32_t n : {255u, 256u}) {
    const lexer::Tokenizer t = chain(n);
    const scope::BoundaryAnalysisScope s = scope_of(t, first_only(n), owners, 0, true);
    EXPECT_EQ(reference_footprint(t, a, s).has_value(), n == 256) << n;
  }
  const lexer::Tokenizer t = chain(300);
  const scope::BoundaryAnalysisScope s = scope_of(t, first_only(300), owners, 0, true);
  const auto table = boundary_flat_transitions::build(t, false);
  struct Case {
    std::vector<std::pair<vocab::TokenId, std::string>> tokens;
    bool present;
  };
  const std::vector<Case> cases = {
      {{{0, ""}}, false},
      {{{0, std::string(1025, 'x')}}, false},
      {{{0, std::string(1024, 'a')}}, true},
      {{{0, std::string(299, 'x')}}, false},  // every state lies in the footprint
      {{{0, "a"}, {1, "a"}, {2, "ab"}, {3, "b"}}, true},
  };
  for (const Case& c : cases) {
    const vocab::Vocab v = vocab::Vocab::create(c.tokens);
    const auto slow = reference_footprint(t, v, s);
    const auto quick = fast::footprint(t, v, s, *table);
    EXPECT_EQ(slow.has_value(), c.present) << c.tokens[0].second.size();
    ASSERT_EQ(quick.has_value(), c.present);
    if (slow) EXPECT_EQ(slow->counts.steps, quick->counts.steps);
  }
  // A scope that keeps every path gets no view.
  EXPECT_FALSE(reference_footprint(t, a, scope_of(t, first_only(300), owners, 0, false)));

  // The borrowed preparation keeps state 0 and numbers it 0.
  std::vector<bool> late(300, false);
  late[5] = true;
  const scope::BoundaryAnalysisScope from5 = scope_of(t, late, owners, 0, true);
  std::optional<QueryFootprint> footprint = reference_footprint(t, a, from5);
  ASSERT_TRUE(footprint);
  footprint->keep[0] = false;
  const std::optional<BorrowedQuery> borrowed = prepare_borrowed(t, from5, *footprint);
  ASSERT_TRUE(borrowed);
  EXPECT_EQ(borrowed->view_to_raw.front(), 0u);
  EXPECT_EQ(borrowed->raw_to_view[0], 0u);
  EXPECT_EQ(fast::union_len(std::vector<std::uint32_t>{1, 3, 5}, std::vector<std::uint32_t>{2, 3, 6, 7}), 6u);
}

}  // namespace
}  // namespace quenlor::compiler::boundary_query_view
