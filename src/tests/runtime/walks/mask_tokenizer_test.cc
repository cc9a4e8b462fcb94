// The mask tokenizer of a dynamic-mask vocabulary: subset lookups and their
// install rules, the eager determinization and its caps, inheriting, and
// end to end: constraints whose tokenizer has an epsilon move inside a
// component (so no scalar dispatch) give the same masks with the eager
// determinization as without it (the configuration kernel) and as the
// brute-force reference, with same-parser branches merged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/cache_keys.h"
#include "runtime/switches.h"
#include "runtime/state/constraint_state.h"
#include "tests/runtime/walks/glr_walk_fixture.h"

namespace quenlor::runtime {
namespace {

using artifact::DynamicMaskVocab;
using base::BitSet;
using lexer::DFA;
using lexer::Tokenizer;
using testing::SplitMix64;
using States = std::vector<std::uint32_t>;

// A tokenizer of `n` states with the given byte edges, epsilon edges and
// one terminal matched where `accepts` says.
Tokenizer hand_tokenizer(std::uint32_t n, const std::vector<std::tuple<std::uint32_t, char, std::uint32_t>>& edges,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& epsilons,
                         const std::set<std::uint32_t>& accepts) {
  DFA dfa(n);
  dfa.ensure_group_capacity(1);
  for (const auto& [from, byte, to] : edges) dfa.add_transition(from, static_cast<std::uint8_t>(byte), to);
  for (const auto& [from, to] : epsilons) dfa.add_epsilon_transition(from, to);
  for (std::uint32_t s = 0; s < n; ++s) {
    BitSet finalizers(1);
    BitSet futures(1);
    futures.set(0);
    if (accepts.count(s) != 0) finalizers.set(0);
    dfa.overwrite_state_metadata(s, std::move(finalizers), std::move(futures));
  }
  return Tokenizer::from_parts(std::move(dfa), 1, nullptr);
}

std::optional<std::uint32_t> union_of(const DynamicMaskVocab& vocab, States states) {
  return vocab.mask_projection_state_for_projection_states(states);
}

TEST(MaskTokenizer, SubsetListsAndTheirLookups) {
  DynamicMaskVocab vocab;
  vocab.set_mask_tokenizer_quotient(hand_tokenizer(5, {{0, 'a', 1}, {1, 'b', 2}}, {}, {2}), {});
  ASSERT_TRUE(vocab.mask_tokenizer());
  ASSERT_TRUE(vocab.mask_tokenizer_fast_transitions());
  vocab.set_mask_tokenizer_source_subsets({{0}, {1, 3}, {3, 4}, {1, 3, 4}, {2}});
  EXPECT_EQ(union_of(vocab, {1, 2}), 3u);  // {1,3} and {3,4} look up {1,3,4}
  EXPECT_EQ(union_of(vocab, {2, 1, 1}), 3u);
  EXPECT_EQ(union_of(vocab, {3}), 3u);
  EXPECT_EQ(union_of(vocab, {1, 4}), std::nullopt);  // {1,2,3} is no state
  EXPECT_EQ(union_of(vocab, {}), std::nullopt);
  EXPECT_EQ(union_of(vocab, {1, 5}), std::nullopt);  // beyond the table

  // One list more (or fewer) than the tokenizer has states installs nothing.
  for (const DynamicMaskVocab::SourceSubsets& lists :
       {DynamicMaskVocab::SourceSubsets{{0}, {1, 3}, {3, 4}, {1, 3, 4}, {2}, {5}},
        DynamicMaskVocab::SourceSubsets{{0}, {1, 3}}}) {
    DynamicMaskVocab other = vocab;
    other.set_mask_tokenizer_source_subsets(lists);
    EXPECT_FALSE(other.mask_state_source_subsets());
    EXPECT_TRUE(other.mask_source_subset_to_state()->empty());
    EXPECT_EQ(union_of(other, {1, 2}), std::nullopt);
    EXPECT_EQ(other.mask_runtime_state_for_source_states(*vocab.mask_tokenizer(), States{0}), std::nullopt);
  }
  // Without any mask tokenizer there is nothing to install onto.
  DynamicMaskVocab bare;
  bare.set_mask_tokenizer_source_subsets({{0}});
  EXPECT_FALSE(bare.mask_state_source_subsets());

  // Inheriting shares the lexer-side fields.
  DynamicMaskVocab heir;
  heir.inherit_dynamic_lexer_metadata_from(vocab);
  EXPECT_EQ(heir.mask_tokenizer(), vocab.mask_tokenizer());
  EXPECT_EQ(heir.mask_state_source_subsets(), vocab.mask_state_source_subsets());
  EXPECT_EQ(heir.mask_source_subset_to_state(), vocab.mask_source_subset_to_state());
  EXPECT_TRUE(heir.mask_tokenizer_fast_transitions());
  EXPECT_EQ(union_of(heir, {1, 2}), 3u);
}

// Two components behind state 0; the second has an epsilon move inside it.
Tokenizer inner_epsilon_tokenizer() {
  // 0 -> 1, 0 -> 3 by epsilon; 1 -a-> 2 (accepts); 3 -a-> 4 -> 5 by epsilon;
  // 5 -b-> 6 (accepts).
  return hand_tokenizer(7, {{1, 'a', 2}, {3, 'a', 4}, {5, 'b', 6}}, {{0, 1}, {0, 3}, {4, 5}}, {2, 6});
}

TEST(MaskTokenizer, EagerDeterminizationInstallsAQuotientWithSubsets) {
  const Tokenizer lexer = inner_epsilon_tokenizer();
  ASSERT_FALSE(lexer.has_scalar_deterministic_dispatch());
  DynamicMaskVocab vocab;
  vocab.prepare_mask_execution(lexer, 4);
  ASSERT_TRUE(vocab.mask_tokenizer());
  EXPECT_FALSE(vocab.mask_determinized_tokenizer());
  const Tokenizer& d = *vocab.mask_tokenizer();
  EXPECT_FALSE(d.has_epsilon_transitions());
  ASSERT_TRUE(vocab.mask_tokenizer_fast_transitions());
  ASSERT_TRUE(vocab.mask_state_source_subsets());
  EXPECT_EQ(vocab.mask_state_source_subsets()->size(), d.num_states());
  // Every lexer state maps to the state of its closure.
  for (std::uint32_t s = 0; s < lexer.num_states(); ++s) {
    EXPECT_EQ((*vocab.mask_state_source_subsets())[vocab.mask_runtime_state(s)], lexer.singleton_epsilon_closure(s));
  }
  // {0, 1}: closure {0, 1, 3} is the root; {1, 3} is no state of its own.
  EXPECT_EQ(vocab.mask_runtime_state_for_source_states(lexer, States{0, 1}), 0u);
  EXPECT_EQ(vocab.mask_runtime_state_for_source_states(lexer, States{3, 1}), std::nullopt);
  EXPECT_EQ(vocab.mask_runtime_state_for_source_states(lexer, States{4}), vocab.mask_runtime_state(4));
  // After 'a' from the root: {2, 4, 5}, reached by the determinized rows.
  const std::optional<std::uint32_t> after_a = d.step(0, 'a');
  ASSERT_TRUE(after_a);
  EXPECT_EQ((*vocab.mask_state_source_subsets())[*after_a], (States{2, 4, 5}));
  EXPECT_EQ(vocab.mask_runtime_state_for_source_states(lexer, States{2, 4}), *after_a);

  // Horizon 0 determinizes nothing: every field stays.
  DynamicMaskVocab untouched;
  untouched.prepare_mask_execution(lexer, 0);
  EXPECT_FALSE(untouched.mask_tokenizer());
  EXPECT_FALSE(untouched.mask_tokenizer_fast_transitions());
}

// Two parts behind an epsilon root, as a composed tokenizer has them; each
// part lexes an identifier a+ and a keyword "a":
//   0 -> 1, 0 -> 5 by epsilon; 1 -> 2, 1 -> 3 by epsilon; 2 -a-> 4;
//   4 -a-> 4 (identifier, accepts); 3 -a-> 9 (keyword, accepts); the
//   second part is the same shape on 5..8 and 10.
// From the root, "a" reaches {4, 8, 9, 10} and "aa" reaches {4, 8}, first
// met two bytes deep.
Tokenizer two_identifier_parts_tokenizer() {
  return hand_tokenizer(11, {{2, 'a', 4}, {4, 'a', 4}, {3, 'a', 9}, {6, 'a', 8}, {8, 'a', 8}, {7, 'a', 10}},
                        {{0, 1}, {0, 5}, {1, 2}, {1, 3}, {5, 6}, {5, 7}}, {4, 8, 9, 10});
}

// Whether walking every text of up to `horizon` bytes over `alphabet` from
// determinized state `from` agrees with the lexer run from `members`: the
// same texts live, the same ones accept.
bool walks_like_members(const Tokenizer& d, std::uint32_t from, const Tokenizer& lexer, const States& members,
                        std::size_t horizon, const std::string& alphabet) {
  struct Walk {
    std::optional<std::uint32_t> state;
    std::set<std::uint32_t> closure;
  };
  const auto close = [&](const std::set<std::uint32_t>& states) {
    std::set<std::uint32_t> out;
    for (const std::uint32_t s : states) {
      for (const std::uint32_t c : lexer.singleton_epsilon_closure(s)) out.insert(c);
    }
    return out;
  };
  std::vector<Walk> layer{{from, close(std::set<std::uint32_t>(members.begin(), members.end()))}};
  for (std::size_t depth = 0; depth < horizon; ++depth) {
    std::vector<Walk> next;
    for (const Walk& w : layer) {
      for (const char byte : alphabet) {
        std::set<std::uint32_t> targets;
        for (const std::uint32_t s : w.closure) {
          if (const std::optional<std::uint32_t> t = lexer.step(s, static_cast<std::uint8_t>(byte))) targets.insert(*t);
        }
        Walk stepped{w.state ? d.step(*w.state, static_cast<std::uint8_t>(byte)) : std::nullopt, close(targets)};
        if (stepped.state.has_value() != !stepped.closure.empty()) return false;
        if (!stepped.state) continue;
        bool accepts = false;
        for (const std::uint32_t s : stepped.closure) accepts = accepts || !lexer.state_finalizers(s).is_empty();
        if (accepts == d.state_finalizers(*stepped.state).is_empty()) return false;
        next.push_back(std::move(stepped));
      }
    }
    layer = std::move(next);
  }
  return true;
}

// A merged lookup answers only a state a walk of the horizon's length can
// start from: two bytes deep, {4, 8} has no row within a two-byte horizon,
// so the two identifier states stay apart; within three bytes its row
// exists and loops, and the merge is exact.
TEST(MaskTokenizer, MergedLookupsAnswerOnlyStatesExactToTheHorizon) {
  const Tokenizer lexer = two_identifier_parts_tokenizer();
  for (const auto& [horizon, merges] : std::vector<std::pair<std::size_t, bool>>{{2, false}, {3, true}, {6, true}}) {
    DynamicMaskVocab vocab;
    vocab.prepare_mask_execution(lexer, horizon);
    ASSERT_TRUE(vocab.mask_tokenizer()) << horizon;
    const Tokenizer& d = *vocab.mask_tokenizer();
    EXPECT_EQ(vocab.mask_runtime_state_for_source_states(lexer, States{4, 8}).has_value(), merges) << horizon;
    // Every pair and every single state the lookup answers walks exactly.
    for (std::uint32_t a = 0; a < lexer.num_states(); ++a) {
      for (std::uint32_t b = a; b < lexer.num_states(); ++b) {
        const States members = a == b ? States{a} : States{a, b};
        if (const std::optional<std::uint32_t> m = vocab.mask_runtime_state_for_source_states(lexer, members)) {
          EXPECT_TRUE(walks_like_members(d, *m, lexer, members, horizon, "a"))
              << "{" << a << ", " << b << "} within " << horizon;
        }
      }
      // Single states start at their own (start) state, never refused.
      EXPECT_EQ(vocab.mask_runtime_state_for_source_states(lexer, States{a}), vocab.mask_runtime_state(a));
    }
  }
}

// (a|b)* a (a|b){16} behind an epsilon root: within 20 bytes the subsets
// number far more than 65,536, so the determinization stops and nothing is
// installed; no error.
TEST(MaskTokenizer, DeterminizationPastItsCapsInstallsNothing) {
  // 1 -b-> 1; 1 -a-> 19, which reaches 1 and 2 by epsilon; 2..18 a chain.
  std::vector<std::tuple<std::uint32_t, char, std::uint32_t>> edges{{1, 'a', 19}, {1, 'b', 1}};
  for (std::uint32_t s = 2; s < 18; ++s) {
    edges.emplace_back(s, 'a', s + 1);
    edges.emplace_back(s, 'b', s + 1);
  }
  const Tokenizer lexer = hand_tokenizer(20, edges, {{0, 1}, {19, 1}, {19, 2}}, {18});
  DynamicMaskVocab vocab;
  vocab.prepare_mask_execution(lexer, 20);
  EXPECT_FALSE(vocab.mask_tokenizer());
  EXPECT_FALSE(vocab.mask_tokenizer_fast_transitions());
  EXPECT_FALSE(vocab.mask_state_source_subsets());
  // Within a short horizon it fits.
  vocab.prepare_mask_execution(lexer, 6);
  EXPECT_TRUE(vocab.mask_tokenizer());
}

// ---- End to end.

// The same language with one byte-edge target moved behind a new state that
// reaches it by epsilon: an epsilon move inside a component.
std::optional<Tokenizer> with_inner_epsilon(const Tokenizer& tok, SplitMix64& rng) {
  DFA dfa = tok.materialized_dfa();
  const auto n = static_cast<std::uint32_t>(dfa.num_states());
  std::vector<std::uint32_t> targets;
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const lexer::CharTransition& edge : dfa.transitions(s)) {
      if (edge.target != 0) targets.push_back(edge.target);
    }
  }
  if (targets.empty()) return std::nullopt;
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  const std::uint32_t moved = targets[rng.below(targets.size())];
  std::vector<std::pair<std::uint32_t, std::uint8_t>> into;
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const lexer::CharTransition& edge : dfa.transitions(s)) {
      if (edge.target == moved) into.emplace_back(s, edge.byte);
    }
  }
  const std::uint32_t hop = dfa.add_state();
  dfa.overwrite_state_metadata(hop, BitSet(dfa.num_groups()), dfa.states()[moved].possible_future_group_ids);
  dfa.add_epsilon_transition(hop, moved);
  for (const auto& [s, byte] : into) dfa.add_transition(s, byte, hop);
  return Tokenizer::from_parts(std::move(dfa), tok.num_terminals(), tok.exprs());
}

std::shared_ptr<const Constraint> rebuilt(const Constraint& base, const Tokenizer& tokenizer, bool eager) {
  Constraint c = base;
  c.tokenizer = std::make_shared<const Tokenizer>(tokenizer);
  c.dynamic_tables.dynamic_mask_vocab = base.dynamic_tables.dynamic_mask_vocab.fresh_runtime_instance();
  {
    const test_support::ScopedEnv eager_switch("QUENLOR_DYNAMIC_EAGER_MASK_EXECUTION", eager ? nullptr : " 0 ");
    c.rebuild_dynamic_runtime_caches();
  }
  return std::make_shared<const Constraint>(std::move(c));
}

// A random constraint's two runtimes over one tokenizer with an epsilon move
// inside a component: with the eager determinization and without it. The
// end token is one past the last vocabulary id.
struct InnerEpsilonPair {
  std::shared_ptr<const Constraint> on;
  std::shared_ptr<const Constraint> off;
  std::uint32_t end = 0;
};

// None when no byte edge of the compiled tokenizer can be moved; a grammar
// the compiler refuses fails the test.
std::optional<InnerEpsilonPair> inner_epsilon_pair(const std::string& lark,
                                                   const std::vector<std::pair<std::uint32_t, std::string>>& tokens,
                                                   SplitMix64& rng) {
  std::uint32_t end = 0;
  for (const auto& [id, bytes] : tokens) end = std::max(end, id + 1);
  const vocab::Vocab vocab = vocab::Vocab::create(tokens);
  auto compiled = compiler::compile_dynamic_from_source(lark, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                        compiler::parse_lark_to_named, nullptr, {});
  if (!compiled) {
    ADD_FAILURE() << compiled.error().display() << "\n" << lark;
    return std::nullopt;
  }
  const Constraint base = *Constraint::with_end_tokens(compiled->primary(), {end});
  const std::optional<Tokenizer> tokenizer = with_inner_epsilon(*base.tokenizer, rng);
  if (!tokenizer) return std::nullopt;
  return InnerEpsilonPair{rebuilt(base, *tokenizer, true), rebuilt(base, *tokenizer, false), end};
}

// Up to five random bytes of "abc".
std::string random_abc_text(SplitMix64& rng) {
  std::string text;
  for (std::size_t i = 0, len = rng.below(6); i < len; ++i) text.push_back("abc"[rng.below(3)]);
  return text;
}

// The brute-force mask of `state`, the end token included when it accepts.
std::vector<std::uint32_t> reference_with_end(const ConstraintState& state, const Constraint& c, std::uint32_t end) {
  std::vector<std::uint32_t> reference(mask_len(c), 0);
  reference_fill_mask(state, reference);
  if (state.is_accepting()) reference[end / 32] |= 1u << (end % 32);
  return reference;
}

TEST(MaskTokenizer, DeterminizedMasksEqualTheConfigurationRoadAndTheReference) {
  SplitMix64 rng(2026121738);
  int compared = 0;
  int projected = 0;
  int merged = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string lark = testing::random_lark(rng);
    const std::optional<InnerEpsilonPair> pair =
        inner_epsilon_pair(lark, testing::random_tokens(rng, /*aliases=*/rng.below(2) == 0), rng);
    if (!pair) continue;
    const auto& [on, off, end] = *pair;
    ASSERT_FALSE(on->tokenizer->has_scalar_deterministic_dispatch());
    EXPECT_FALSE(off->dynamic_tables.dynamic_mask_vocab.mask_tokenizer()) << lark;
    if (on->dynamic_tables.dynamic_mask_vocab.mask_tokenizer()) {
      ++projected;
      // The size report counts the mask tokenizer, its flat rows at least.
      const DynamicMaskVocab& v = on->dynamic_tables.dynamic_mask_vocab;
      EXPECT_GE(v.table_bytes(), off->dynamic_tables.dynamic_mask_vocab.table_bytes() + v.walk_tokenizer()->num_states() * 512u)
          << lark;
    }

    for (int q = 0; q < 6; ++q) {
      const std::string text = random_abc_text(rng);
      ConstraintState with = start(on);
      ConstraintState without = start(off);
      (void)with.commit_bytes(text);
      (void)without.commit_bytes(text);
      ASSERT_EQ(with.is_rejected(), without.is_rejected()) << text << "\n" << lark;
      if (with.is_rejected()) continue;
      const std::string where = "after '" + text + "' of\n" + lark;
      const std::vector<std::uint32_t> got = with.mask();
      EXPECT_EQ(got, without.mask()) << where;
      EXPECT_EQ(got, reference_with_end(with, *on, end)) << where;
      ++compared;

      // Tokenizer states under one stack graph that merge into one state.
      const DynamicMaskVocab& v = on->dynamic_tables.dynamic_mask_vocab;
      for (const auto& [k, graph] : with.parser_states()) {
        States group;
        for (const auto& [k2, graph2] : with.parser_states()) {
          if (graph2.top() == graph.top()) group.push_back(k2);
        }
        if (group.size() > 1 && group[0] == k && v.mask_runtime_state_for_source_states(*on->tokenizer, group)) {
          ++merged;
        }
      }
    }
  }
  EXPECT_GT(compared, 120);
  EXPECT_GT(projected, 30);
  EXPECT_GT(merged, 0);
}

// Default-on, case-sensitive, trimmed: off exactly for 0, no, off, false.
TEST(MaskTokenizer, EagerSwitchRule) {
  const char* name = "QUENLOR_DYNAMIC_EAGER_MASK_EXECUTION";
  const test_support::ScopedEnv unset(name, nullptr);
  EXPECT_TRUE(DynamicRebuildSettings::read().eager_mask_execution);
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {"0", false}, {" off\t", false}, {"no", false}, {"false", false}, {"OFF", true}, {"", true}, {"1", true},
           {"x", true}}) {
    const test_support::ScopedEnv eager(name, value);
    EXPECT_EQ(DynamicRebuildSettings::read().eager_mask_execution, on) << "'" << value << "'";
  }
}

// With a mask tokenizer the key's lexer side is the mask state, with state 0
// kept apart as the initial one; without, the exact state.
TEST(MaskTokenizer, ResultCacheKeysUseTheMaskState) {
  const std::vector<std::pair<std::uint32_t, std::string>> tokens{{0, "a"}, {1, "b"}};
  const vocab::Vocab vocab = vocab::Vocab::create(tokens);
  auto compiled = compiler::compile_dynamic_from_source("start: A+\nA: /a+b?/\n", vocab,
                                                        glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                        compiler::parse_lark_to_named, nullptr, {});
  ASSERT_TRUE(compiled) << compiled.error().display();
  const Constraint& c = compiled->primary();
  const glr::ParserGss stacks = initial_state_map(c).begin()->second;
  const auto key_of = [&](const DynamicMaskVocab& v, std::uint32_t k) {
    ParserStateMap map;
    map.push_back_unordered(k, stacks);
    const auto query = dynamic_mask::dynamic_mask_lookup_query_for_vocab(c, map, v, true);
    EXPECT_TRUE(query);
    EXPECT_EQ(query->scratch.entries.size(), 1u);
    return std::pair(query->hash, query->scratch.entries[0].key);
  };
  DynamicMaskVocab plain;
  EXPECT_EQ(key_of(plain, 1).second, artifact::DynamicMaskLexerStateKey::exact(1));
  EXPECT_NE(key_of(plain, 1).first, key_of(plain, 2).first);

  // Lexer states 0, 1, 2 all map to mask state 0, state 3 to 1.
  DynamicMaskVocab projected;
  projected.set_mask_tokenizer_quotient(hand_tokenizer(2, {{0, 'a', 1}}, {}, {1}),
                                        Table<std::uint32_t>(std::vector<std::uint32_t>{0, 0, 0, 1}));
  EXPECT_EQ(key_of(projected, 1).second, artifact::DynamicMaskLexerStateKey::mask_projection(0, false));
  EXPECT_EQ(key_of(projected, 0).second, artifact::DynamicMaskLexerStateKey::mask_projection(0, true));
  EXPECT_EQ(key_of(projected, 1).first, key_of(projected, 2).first);
  EXPECT_NE(key_of(projected, 0).first, key_of(projected, 1).first);
  EXPECT_EQ(key_of(projected, 3).second, artifact::DynamicMaskLexerStateKey::mask_projection(1, false));
}

// The rebuild proves no scalar dispatch and builds the flat rows of the
// determinized tokenizer; the request scans it. The profile selector is read
// once per process: ctest runs this test in a process of its own.
TEST(MaskTokenizer, RoadProofLines) {
  const test_support::ScopedEnv profile("QUENLOR_PROFILE_DYNAMIC_MASK", "1");
  const std::string lark = "start: A (\",\" A)*\nA: /[ab]+c?/\n";
  const std::vector<std::pair<std::uint32_t, std::string>> tokens{{0, "a"}, {1, "ab"}, {2, "c"}, {3, ","}, {4, "bc,"}, {5, "a,b"}};
  SplitMix64 rng(7);
  ::testing::internal::CaptureStderr();
  const std::optional<InnerEpsilonPair> pair = inner_epsilon_pair(lark, tokens, rng);
  if (!pair) {
    (void)::testing::internal::GetCapturedStderr();
    FAIL() << "no byte edge to move";
  }
  const std::shared_ptr<const Constraint>& on = pair->on;
  ConstraintState state = start(on);
  (void)state.commit_bytes("ab,");
  const std::vector<std::uint32_t> mask = state.mask();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quenlor/profile][dynamic_mask_runtime_prepare] scalar_dispatch_proof_ms="), std::string::npos);
  EXPECT_NE(err.find(" result=false\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[quenlor/profile][dynamic_mask_runtime_prepare] full_walk_fast_ms="), std::string::npos);
  EXPECT_NE(err.find("epsilon=false exact_tokenizer_states=" + std::to_string(on->tokenizer->num_states()) +
                     " projected=true"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("layout=flat16"), std::string::npos);
  EXPECT_EQ(mask, reference_with_end(state, *on, pair->end));
}


// Tokenizer states split under one stack graph whose union is no mask
// state: with pairwise disjoint live terminals the request walks them as
// one union state (the subset-union line says so); masks equal the
// configuration road's and the reference. The profile selector is read once
// per process: ctest runs this test in a process of its own.
TEST(MaskTokenizer, SplitStatesFoldIntoOneUnionWalk) {
  const test_support::ScopedEnv profile("QUENLOR_PROFILE_DYNAMIC_MASK", "1");
  SplitMix64 rng(2026121739);
  int compared = 0;
  int folded = 0;
  // Fixed grammars first: one whose pending "a" splits over three
  // terminals, and one whose terminals share first bytes.
  const std::vector<std::string> fixed{
      "start: r1 start TD | TC TC TD | r2 start [TD]\nr1: TA | r2 r1\nr2: TB r2 r2 | TA TD | TC\n"
      "TA: /[ac][a]/\nTB: /[a]+[c][c]/\nTC: /[a]/\nTD: /[b]+[c][bc]/\n",
      "start: x+\nx: TA | TB | TC\nTA: /[ab][a][bc]/\nTB: /[ab][b]/\nTC: /[a]/\n"};
  for (int round = 0; round < 80 + 2 * static_cast<int>(fixed.size()); ++round) {
    const std::string lark = round < 2 * static_cast<int>(fixed.size()) ? fixed[round / 2] : testing::random_lark(rng);
    const std::optional<InnerEpsilonPair> pair =
        inner_epsilon_pair(lark, testing::random_tokens(rng, /*aliases=*/rng.below(2) == 0), rng);
    if (!pair) continue;
    const auto& [on, off, end] = *pair;
    for (int q = 0; q < (round < 2 * static_cast<int>(fixed.size()) ? 40 : 6); ++q) {
      const std::string text = random_abc_text(rng);
      ConstraintState with = start(on);
      ConstraintState without = start(off);
      (void)with.commit_bytes(text);
      (void)without.commit_bytes(text);
      if (with.is_rejected()) continue;
      const std::string where = "after '" + text + "' of\n" + lark;
      ::testing::internal::CaptureStderr();
      const std::vector<std::uint32_t> got = with.mask();
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (err.find("[dynamic_mask_config] subset_union_mode=true") != std::string::npos) ++folded;
      ::testing::internal::CaptureStderr();
      const std::vector<std::uint32_t> plain = without.mask();
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_EQ(got, plain) << where;
      EXPECT_EQ(got, reference_with_end(with, *on, end)) << where;
      ++compared;
    }
  }
  EXPECT_GT(compared, 150);
  EXPECT_GT(folded, 0);
}

}  // namespace
}  // namespace quenlor::runtime
