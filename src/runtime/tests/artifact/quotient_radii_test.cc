// Containment and radii through terminal-projected quotients, against a
// forward search that steps the tokenizer itself byte by byte, as does the
// radius over the full tokenizer; then the vocabulary's quotient lookup,
// its demand builds, its memos and the copies artifacts take.
#include "runtime/artifact/quotient_radii.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <tuple>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/slices/slice_radii.h"
#include "runtime/switches.h"
#include "runtime/tests/artifact/slice_death_reference.h"

namespace quenlor::runtime::artifact {
namespace {

using lexer::TerminalProjectedQuotient;
using lexer::Tokenizer;
using lexer::VocabPartitionDfa;
using testing::kSliceNeverDies;

constexpr std::uint64_t kNoBudget = std::numeric_limits<std::uint64_t>::max();

// One terminal per pattern, each its own component behind an epsilon root.
Tokenizer tokenizer(std::initializer_list<const char*> patterns) {
  std::vector<lexer::Expr> terminals;
  for (const char* p : patterns) terminals.push_back(lexer::parse_regex(p, false));
  const auto n = static_cast<std::uint32_t>(terminals.size());
  lexer::DFA dfa(1);
  dfa.ensure_group_capacity(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    const std::uint64_t table[1] = {t};
    dfa.add_epsilon_transition(0, dfa.append_rebased_component(lexer::compile_single_expr_dfa(terminals[t]), table));
  }
  return Tokenizer::from_parts(std::move(dfa), n, std::make_shared<const std::vector<lexer::Expr>>(terminals));
}

VocabPartitionDfa slice(const char* pattern) {
  auto s = VocabPartitionDfa::compile_utf8_regex("s", pattern);
  if (!s) throw std::runtime_error(s.error());
  return *s;
}

TerminalProjectedQuotient quotient_of(const Tokenizer& tok, std::uint32_t terminal) {
  const std::uint32_t asked[1] = {terminal};
  lexer::TerminalQuotientList list = lexer::build_containment_candidates_with_limits(tok, asked, std::nullopt);
  if (list.size() != 1) throw std::runtime_error("no quotient");
  return std::move(list[0].second);
}

// The least death cost from (state, slice start), stepping the tokenizer
// projected onto the terminal; infinite when nothing kills it.
std::uint64_t forward_death(const Tokenizer& tok, std::uint32_t terminal, const VocabPartitionDfa& s,
                            std::uint32_t state) {
  if (!lexer::state_live_for_terminal(tok, state, terminal)) return 0;
  return testing::forward_slice_death(s, state, [&](std::uint32_t d, std::uint8_t byte) {
    return lexer::terminal_projected_scalar_step(tok, d, terminal, byte);
  });
}

// Terminals and slices that between them meet every outcome: bounded and
// unbounded absorption, parity, optional tails, whitespace and strings.
Tokenizer mixed_tokenizer() {
  return tokenizer({"[a-z]{1,5}", "[a-z]*", "(ab|ba)*c?", "a+b", " *[a-z]{0,3}", "(aa)*", "[^\"]*\""});
}
constexpr const char* kMixedSlices[] = {"[a-z]+", "[ab]+ ?", "(ab)+", "[ \\n]+", "a|bc", "[a-z]*",
                                        R"([^"\\\x00-\x1F\x7F]+)"};

TEST(QuotientRadii, AgreeWithAForwardSearchOverTheTokenizer) {
  const Tokenizer tok = mixed_tokenizer();
  for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
    const TerminalProjectedQuotient q = quotient_of(tok, t);
    for (const char* sp : kMixedSlices) {
      const VocabPartitionDfa s = slice(sp);
      const std::vector<std::uint8_t> transparent = terminal_partition_all_transparent_states(q, s);
      ASSERT_EQ(transparent.size(), q.dfa.num_states());
      for (std::uint32_t cap : {1u, 3u, 50u}) {
        const std::vector<std::uint32_t> all = terminal_partition_all_repeat_radii(q, s, cap);
        ASSERT_EQ(all.size(), q.dfa.num_states());
        for (std::uint32_t state : q.full_states) {
          const std::uint64_t x = forward_death(tok, t, s, state);
          const bool live = lexer::state_live_for_terminal(tok, state, t);
          const std::uint32_t radius =
              !live ? 0 : x == kSliceNeverDies ? cap : x == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, x - 1));
          const std::string where = std::string(sp) + " terminal " + std::to_string(t) + " state " +
                                    std::to_string(state) + " cap " + std::to_string(cap);
          EXPECT_EQ(all[*q.projected_state(state)], radius) << where;
          const auto single = quotient_slice_repeat_radius(q, s, state, cap, kNoBudget);
          if (s.accepting[0]) {
            EXPECT_FALSE(single) << where;
          } else {
            EXPECT_EQ(single, std::optional<std::uint32_t>(radius)) << where;
          }
          EXPECT_EQ(terminal_partition_product_is_transparent(q, s, state),
                    live && x == kSliceNeverDies ? kContainedYes : kContainedNo)
              << where;
          EXPECT_EQ(transparent[*q.projected_state(state)], live && x == kSliceNeverDies ? 1 : 0) << where;
        }
      }
    }
  }
}

// A quotient state bounds its live strings exactly when no live state is
// reachable from it in as many steps as the quotient has states.
TEST(QuotientRadii, LiveLengthsBoundedAgreeWithLayeredReach) {
  const Tokenizer tok = tokenizer({"[a-z]{1,5}", "[a-z]*", "(ab|ba)*c?", "a[a-z]{0,3}|b[0-9]*", "(aa)*", "x{3}y*z"});
  // How many of each quotient's states are bounded.
  enum Kind { kAll, kNone, kSome };
  const Kind kinds[] = {kAll, kNone, kSome, kSome, kNone, kSome};
  for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
    const TerminalProjectedQuotient q = quotient_of(tok, t);
    const std::vector<std::uint8_t> bounded = quotient_live_lengths_bounded(q);
    const std::uint32_t n = static_cast<std::uint32_t>(q.dfa.num_states());
    ASSERT_EQ(bounded.size(), n);
    const auto live = [&](std::uint32_t s) {
      const lexer::DFAState& st = q.dfa.states()[s];
      return st.finalizers.contains(0) || st.possible_future_group_ids.contains(0);
    };
    std::size_t seen_bounded = 0;
    for (std::uint32_t start = 0; start < n; ++start) {
      std::vector<std::uint8_t> layer(n, 0);
      layer[start] = live(start) ? 1 : 0;
      for (std::uint32_t step = 0; step < n; ++step) {
        std::vector<std::uint8_t> next(n, 0);
        for (std::uint32_t s = 0; s < n; ++s) {
          if (!layer[s]) continue;
          for (int b = 0; b < 256; ++b) {
            const std::uint32_t x = q.step(s, static_cast<std::uint8_t>(b));
            if (x != lexer::NO_QUOTIENT_STATE && live(x)) next[x] = 1;
          }
        }
        layer = std::move(next);
      }
      const bool reaches_far = std::find(layer.begin(), layer.end(), 1) != layer.end();
      EXPECT_EQ(bounded[start], reaches_far ? 0 : 1) << "terminal " << t << " state " << start;
      seen_bounded += bounded[start];
    }
    const Kind kind = seen_bounded == n ? kAll : seen_bounded == 0 ? kNone : kSome;
    EXPECT_EQ(kind, kinds[t]) << "terminal " << t;
  }
}

// A one-state slice automaton with no live state.
VocabPartitionDfa dead_slice() {
  VocabPartitionDfa s;
  s.class_count = 1;
  s.transitions = {VocabPartitionDfa::kNoState};
  s.accepting = {0};
  s.can_reach_accepting = {0};
  return s;
}

TEST(QuotientRadii, ProductTestEdges) {
  const Tokenizer tok = tokenizer({"a{1,3}", "((b*a){60})*b*"});
  const TerminalProjectedQuotient q = quotient_of(tok, 0);
  const std::uint32_t start = q.full_states.front();
  EXPECT_EQ(terminal_partition_product_is_transparent(q, VocabPartitionDfa{}, start), kContainedYes);
  EXPECT_EQ(terminal_partition_product_is_transparent(q, dead_slice(), start), kContainedYes);
  const std::uint32_t elsewhere = quotient_of(tok, 1).full_states.front();
  EXPECT_EQ(terminal_partition_product_is_transparent(q, slice("a+"), elsewhere), kContainedUnknown);
  EXPECT_EQ(terminal_partition_product_is_transparent(q, slice("aa"), start), kContainedYes);
  // "b" has no target: no, though "a" pairs are still queued.
  EXPECT_EQ(terminal_partition_product_is_transparent(q, slice("a|b"), start), kContainedNo);
  // Counting a's modulo 60 against a length counter: never killed, but the
  // product is too large for the step cap.
  const TerminalProjectedQuotient counter = quotient_of(tok, 1);
  EXPECT_EQ(terminal_partition_product_is_transparent(counter, slice("[ab]{0,200}"), counter.full_states.front()),
            kContainedYes);
  EXPECT_EQ(terminal_partition_product_is_transparent(counter, slice("[ab]{0,2000}"), counter.full_states.front()),
            kContainedUnknown);
  // The all-states spread has no step cap; a slice without a live start
  // proves every live state, an empty one too, an empty quotient nothing.
  EXPECT_EQ(terminal_partition_all_transparent_states(counter, slice("[ab]{0,2000}"))
                .at(*counter.projected_state(counter.full_states.front())),
            1);
  for (const VocabPartitionDfa& empty : {dead_slice(), VocabPartitionDfa{}}) {
    const std::vector<std::uint8_t> all = terminal_partition_all_transparent_states(q, empty);
    for (std::uint32_t d = 0; d < q.dfa.num_states(); ++d) {
      const lexer::DFAState& st = q.dfa.states()[d];
      EXPECT_EQ(all.at(d), st.finalizers.contains(0) || st.possible_future_group_ids.contains(0) ? 1 : 0) << d;
    }
  }
  EXPECT_TRUE(terminal_partition_all_transparent_states(TerminalProjectedQuotient{}, slice("a+")).empty());
  // Zero caps, empty slices and an accepting slice start give no radius.
  EXPECT_FALSE(quotient_slice_repeat_radius(q, slice("a+"), start, 0, kNoBudget));
  EXPECT_FALSE(quotient_slice_repeat_radius(q, VocabPartitionDfa{}, start, 5, kNoBudget));
  EXPECT_FALSE(quotient_slice_repeat_radius(q, slice("a*"), start, 5, kNoBudget));
  EXPECT_EQ(terminal_partition_all_repeat_radii(q, slice("a*"), 5).at(*q.projected_state(start)), 3u);
  EXPECT_TRUE(terminal_partition_all_repeat_radii(q, slice("a+"), 0).empty());
  EXPECT_FALSE(quotient_slice_repeat_radius(q, slice("a+"), start, 5, 2));
  EXPECT_EQ(quotient_slice_repeat_radius(q, slice("a+"), start, 5, kNoBudget), std::optional<std::uint32_t>(3));
}

TEST(QuotientRadii, VocabLookupAndMemos) {
  const Tokenizer tok = tokenizer({"[a-z]{1,5}", "[a-z]*", "x"});
  const VocabPartitionDfa letters = slice("[a-z]+");
  DynamicMaskVocab vocab;
  const TerminalProjectedQuotient q0 = quotient_of(tok, 0);
  const std::uint32_t start = q0.full_states.front();
  // Nothing built: no quotient, no answer, no radius.
  EXPECT_FALSE(vocab.projected_terminal_quotient(0, start));
  EXPECT_EQ(vocab.projected_terminal_slice_contained(0, start, 7, letters, true), kContainedUnknown);
  EXPECT_FALSE(vocab.projected_terminal_slice_repeat_radius(0, start, 7, letters, 9, kNoBudget));

  // The run-time list (this tokenizer records no group alphabets, so every
  // terminal is a candidate), then an installed list without terminal 1.
  vocab.prepare_runtime_projected_terminal_quotients(tok, base::U8Set(), std::nullopt);
  const std::uint32_t forever = quotient_of(tok, 1).full_states.front();
  ASSERT_TRUE(vocab.projected_terminal_quotient(1, forever));
  EXPECT_EQ(vocab.projected_terminal_slice_contained(1, forever, 7, letters, true), kContainedYes);
  lexer::TerminalQuotientList installed;
  installed.emplace_back(0, q0);
  vocab.set_projected_terminal_quotients(std::move(installed));
  EXPECT_FALSE(vocab.projected_terminal_quotient(1, forever));
  EXPECT_EQ(vocab.projected_terminal_slice_contained(1, forever, 7, letters, true), kContainedUnknown);
  ASSERT_TRUE(vocab.projected_terminal_quotient(0, start));
  EXPECT_FALSE(vocab.projected_terminal_quotient(0, forever));  // another terminal's state

  // Five lowercase letters at most: radius 5 from the start, the cap below.
  for (std::uint32_t cap : {1u, 4u, 5u, 6u, 100u}) {
    EXPECT_EQ(vocab.projected_terminal_slice_repeat_radius(0, start, 7, letters, cap, kNoBudget),
              std::optional<std::uint32_t>(std::min(cap, 5u)));
  }
  EXPECT_EQ(vocab.projected_terminal_slice_contained(0, start, 7, letters, true), kContainedNo);

  // The two kinds of answer never see each other.
  const DynamicMaskVocab copy = vocab.clone();
  EXPECT_EQ(vocab.cached_direct_slice_contained(0, start, 7), kContainedUnknown);
  vocab.cache_direct_slice_contained(0, start, 8, true);
  EXPECT_EQ(copy.cached_direct_slice_contained(0, start, 8), kContainedYes);
  vocab.cache_direct_slice_contained(0, start, 8, false);
  EXPECT_EQ(vocab.cached_direct_slice_contained(0, start, 8), kContainedNo);
  EXPECT_EQ(vocab.projected_terminal_slice_contained(0, start, 8, slice("[a-z]{1,4}"), true), kContainedYes);
  EXPECT_EQ(vocab.cached_direct_slice_contained(0, start, 8), kContainedNo);

  // An exhausted budget is not memoised; a finished search is, per cap.
  const VocabPartitionDfa letter_pairs = slice("([a-z][a-z])+");
  EXPECT_FALSE(vocab.projected_terminal_slice_repeat_radius(0, start, 9, letter_pairs, 4, 1));
  EXPECT_EQ(vocab.projected_terminal_slice_repeat_radius(0, start, 9, letter_pairs, 4, kNoBudget),
            std::optional<std::uint32_t>(2));
  EXPECT_EQ(vocab.projected_terminal_slice_repeat_radius(0, start, 9, letter_pairs, 4, 0),
            std::optional<std::uint32_t>(2));

  // Installing again empties the memos in place, for the copy too: the
  // memoised radius would otherwise still answer with the new slice.
  vocab.set_projected_terminal_quotients({{0, q0}});
  EXPECT_EQ(copy.cached_direct_slice_contained(0, start, 8), kContainedUnknown);
  EXPECT_EQ(vocab.projected_terminal_slice_repeat_radius(0, start, 9, letters, 4, kNoBudget),
            std::optional<std::uint32_t>(4));
}

// The radius over the full tokenizer, with and without transition rows,
// against the forward search: equal wherever the start is a plain state.
TEST(QuotientRadii, RawRadiusAgreesWithAForwardSearch) {
  const Tokenizer tok = mixed_tokenizer();
  for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
    for (const char* sp : kMixedSlices) {
      const VocabPartitionDfa s = slice(sp);
      for (std::uint32_t cap : {1u, 3u, 50u}) {
        // State 0 reaches the components through epsilon moves.
        EXPECT_FALSE(raw_slice_repeat_radius(tok, t, 0, s, cap, kNoBudget, true, false));
        for (std::uint32_t state = 1; state < tok.num_states(); ++state) {
          const std::string where = std::string(sp) + " terminal " + std::to_string(t) + " state " +
                                    std::to_string(state) + " cap " + std::to_string(cap);
          const auto rows = raw_slice_repeat_radius(tok, t, state, s, cap, kNoBudget, true, true);
          const auto steps = raw_slice_repeat_radius(tok, t, state, s, cap, kNoBudget, false, false);
          if (s.accepting[0]) {
            EXPECT_FALSE(rows || steps) << where;
            continue;
          }
          ASSERT_TRUE(rows && steps) << where;
          const std::uint64_t x = forward_death(tok, t, s, state);
          const std::uint32_t radius =
              x == kSliceNeverDies ? cap : x == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, x - 1));
          EXPECT_TRUE(rows->complete && steps->complete) << where;
          EXPECT_EQ(rows->radius, radius) << where;
          EXPECT_EQ(steps->radius, radius) << where;
          EXPECT_LE(rows->work, steps->work) << where;
        }
      }
    }
  }
}

// A search that reaches a state it cannot step alone gives up with 0, and
// so does one past its budget; both are memoised under their budget, and
// installing quotients keeps them.
TEST(QuotientRadii, RawRadiusGivesUpAndIsMemoised) {
  // 0 -a-> 1 (a's loop, matching), 0 -b-> 2, whose epsilon move leads to 3
  // (b's loop, matching).
  lexer::DFA dfa(4);
  dfa.ensure_group_capacity(1);
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(1, 'a', 1);
  dfa.add_transition(0, 'b', 2);
  dfa.add_epsilon_transition(2, 3);
  dfa.add_transition(3, 'b', 3);
  const std::uint32_t group[1] = {0};
  for (std::uint32_t state : {1u, 3u}) {
    dfa.overwrite_state_metadata(state, base::BitSet::from_sparse_u32(1, group),
                                 base::BitSet::from_sparse_u32(1, group));
  }
  dfa.recompute_possible_futures();
  const Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 1, nullptr);
  const auto a_only = raw_slice_repeat_radius(tok, 0, 0, slice("a+"), 4, kNoBudget, true, false);
  ASSERT_TRUE(a_only);
  EXPECT_TRUE(a_only->complete);
  EXPECT_EQ(a_only->radius, 4u);
  const auto through_epsilon = raw_slice_repeat_radius(tok, 0, 0, slice("[ab]+"), 4, kNoBudget, true, false);
  ASSERT_TRUE(through_epsilon);
  EXPECT_FALSE(through_epsilon->complete);
  EXPECT_EQ(through_epsilon->radius, 0u);
  EXPECT_FALSE(raw_slice_repeat_radius(tok, 0, 2, slice("b+"), 4, kNoBudget, true, false));

  // The memo, seen through the profile line of each computed radius. The
  // profile switch is read once per process, so the memo is checked in a
  // fresh one, where the variable set here is the one read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::ScopedEnv profile("QUENLOR_PROFILE_RAW_TERMINAL_RADIUS", "");
  EXPECT_EXIT(
      {
        const Tokenizer letters = tokenizer({"[a-z]{1,5}", "x"});
        const std::uint32_t start = quotient_of(letters, 0).full_states.front();
        const VocabPartitionDfa words = slice("[a-z]+");
        DynamicMaskVocab vocab;
        const DynamicMaskVocab copy = vocab.clone();
        const auto radius = [&](const DynamicMaskVocab& v, std::uint32_t cap, std::size_t budget, bool computed) {
          ::testing::internal::CaptureStderr();
          const std::optional<std::uint32_t> r =
              v.raw_terminal_slice_repeat_radius(letters, 0, start, 3, words, cap, budget);
          const std::string err = ::testing::internal::GetCapturedStderr();
          EXPECT_EQ(err.find("[raw_terminal_radius] source=" + std::to_string(start) + " terminal=0 ") == 0, computed)
              << cap << " " << budget << ": " << err;
          return r;
        };
        EXPECT_FALSE(radius(vocab, 0, kNoBudget, false));
        EXPECT_FALSE(
            vocab.raw_terminal_slice_repeat_radius(letters, 0, letters.num_states(), 3, words, 5, kNoBudget));
        EXPECT_EQ(radius(vocab, 5, 2, true), std::optional<std::uint32_t>(0));
        EXPECT_EQ(radius(copy, 5, 2, false), std::optional<std::uint32_t>(0));
        vocab.set_projected_terminal_quotients({{0, quotient_of(letters, 0)}});
        EXPECT_EQ(radius(vocab, 5, 2, false), std::optional<std::uint32_t>(0));
        for (std::uint32_t cap : {1u, 4u, 5u, 6u, 100u}) {
          EXPECT_EQ(radius(vocab, cap, kNoBudget, true), std::optional<std::uint32_t>(std::min(cap, 5u)));
        }
        EXPECT_EQ(radius(vocab, 6, kNoBudget, false), std::optional<std::uint32_t>(5));
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The owned copies a saved artifact takes: installed entries in terminal
// order, never the run-time quotients.
TEST(QuotientRadii, ArtifactCopies) {
  const Tokenizer tok = tokenizer({"[a-z]{1,5}", "[a-z]*", "x"});
  DynamicMaskVocab vocab;
  vocab.set_terminal_observation_classes(
      {{2, std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0, 1, 1})},
       {0, std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{2})}});
  using Classes = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
  EXPECT_EQ(vocab.terminal_observation_classes_for_artifact(), (Classes{{0, {2}}, {2, {0, 1, 1}}}));

  vocab.prepare_runtime_projected_terminal_quotients(tok, base::U8Set(), std::nullopt);
  EXPECT_TRUE(vocab.projected_terminal_quotients_for_artifact().empty());
  vocab.set_projected_terminal_quotients({{1, quotient_of(tok, 1)}, {0, quotient_of(tok, 0)}});
  const lexer::TerminalQuotientList saved = vocab.projected_terminal_quotients_for_artifact();
  ASSERT_EQ(saved.size(), 2u);
  for (std::uint32_t t = 0; t < 2; ++t) {
    const TerminalProjectedQuotient& q = saved[t].second;
    EXPECT_EQ(saved[t].first, t);
    const auto& installed = *vocab.projected_terminal_quotients()[t].second;
    EXPECT_NE(&q, &installed);
    EXPECT_EQ(q.full_states, installed.full_states);
    EXPECT_EQ(q.projected_states, installed.projected_states);
    EXPECT_EQ(q.class_targets, installed.class_targets);
    EXPECT_TRUE(q.validate_exact_projection(tok, t).has_value());
  }
}

// Every terminal built on demand, alone in a fresh vocabulary: each lexer
// state its quotient covers answers containment as the tokenizer does, with
// the refutation of bounded states and without it.
TEST(QuotientRadii, DemandBuildAgreesWithTheTokenizer) {
  const Tokenizer tok =
      tokenizer({"[a-z]{1,5}", "[a-z]*", "(ab|ba)*c?", " *[a-z]{0,3}", "[^\"]*\"", "a[a-z]{0,3}|b[0-9]*"});
  const char* slices[] = {"[a-z]+", "[ab]+ ?", "(ab)+", "a|bc", "[a-z]{2,3}", "[a-z]*", R"([^"\\\x00-\x1F\x7F]+)"};
  for (std::uint32_t round = 0; round < 2 * tok.num_terminals(); ++round) {
    const std::uint32_t t = round / 2;
    const bool refute = round % 2 == 0;  // in a vocabulary of its own: the memo would answer the other
    DynamicMaskVocab vocab;
    vocab.prepare_runtime_projected_terminal_quotient(tok, t, demand_proof_caps());
    std::shared_ptr<const TerminalProjectedQuotient> q;
    for (std::uint32_t state = 0; state < tok.num_states() && !q; ++state) q = vocab.projected_terminal_quotient(t, state);
    ASSERT_TRUE(q) << t;
    const auto exact = q->validate_exact_projection(tok, t);
    EXPECT_TRUE(exact.has_value()) << t << ": " << (exact ? "" : exact.error());
    for (std::uint32_t key = 0; key < std::size(slices); ++key) {
      const VocabPartitionDfa s = slice(slices[key]);
      for (std::uint32_t state = 0; state < tok.num_states(); ++state) {
        const bool covered = q->projected_state(state).has_value();
        EXPECT_EQ(vocab.projected_terminal_quotient(t, state) != nullptr, covered);
        const bool contained = lexer::state_live_for_terminal(tok, state, t) && forward_death(tok, t, s, state) == kSliceNeverDies;
        EXPECT_EQ(vocab.projected_terminal_slice_contained(t, state, key, s, refute),
                  !covered ? kContainedUnknown : contained ? kContainedYes : kContainedNo)
            << slices[key] << " terminal " << t << " state " << state << " refute " << refute;
      }
    }
    // Built once: asking again keeps the same quotient.
    vocab.prepare_runtime_projected_terminal_quotient(tok, t, demand_proof_caps());
    EXPECT_EQ(vocab.projected_terminal_quotient(t, q->full_states.front()), q);
  }
}

// The caps and their switches, as the walks' master settings carry them
// (read here for each build); a build that gave up stays given up.
TEST(QuotientRadii, DemandBuildCaps) {
  using test_support::ScopedEnv;
  const Tokenizer tok = tokenizer({"[a-z]{1,5}", "x"});
  const std::uint32_t start = quotient_of(tok, 0).full_states.front();
  ScopedEnv diag("QUENLOR_DIAG_DEMAND_PROOF_CAP", "");
  struct Case {
    const char* states;
    const char* edges;
    const char* uncapped;
    const char* line;  // null: no line
    bool built;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "state_cap=2048 edge_cap=262144 built=true", true},
      {"1", nullptr, nullptr, "state_cap=1 edge_cap=128 built=false", false},
      {" 1", nullptr, nullptr, "state_cap=2048 edge_cap=262144 built=true", true},  // untrimmed: unparsable
      {"+6", "x", nullptr, "state_cap=6 edge_cap=768 built=true", true},
      {nullptr, "1", nullptr, "state_cap=2048 edge_cap=1 built=false", false},
      {"144115188075855871", nullptr, nullptr, "edge_cap=18446744073709551488 built=true", true},
      {"144115188075855872", nullptr, nullptr, "edge_cap=18446744073709551615 built=true", true},
      {"1", "1", "", nullptr, true},
  };
  for (const Case& c : cases) {
    ScopedEnv states("QUENLOR_EXPERIMENT_DEMAND_PROOF_STATE_CAP", c.states);
    ScopedEnv edges("QUENLOR_EXPERIMENT_DEMAND_PROOF_EDGE_CAP", c.edges);
    ScopedEnv uncapped("QUENLOR_DISABLE_DEMAND_PROOF_CAP", c.uncapped);
    const std::string where = std::string(c.line ? c.line : "uncapped");
    DynamicMaskVocab vocab;
    ::testing::internal::CaptureStderr();
    vocab.prepare_runtime_projected_terminal_quotient(tok, 0, dynamic_mask::MasterSettings::read().demand_caps);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.line) {
      EXPECT_NE(err.find("[demand_proof_cap] terminal=0 "), std::string::npos) << where << ": " << err;
      EXPECT_NE(err.find(c.line), std::string::npos) << where << ": " << err;
    } else {
      EXPECT_EQ(err, "") << where;
    }
    EXPECT_EQ(vocab.projected_terminal_quotient(0, start) != nullptr, c.built) << where;
  }

  // A recorded failure is final for the cache, even with the caps lifted.
  DynamicMaskVocab vocab;
  {
    ScopedEnv states("QUENLOR_EXPERIMENT_DEMAND_PROOF_STATE_CAP", "1");
    ::testing::internal::CaptureStderr();
    vocab.prepare_runtime_projected_terminal_quotient(tok, 0, dynamic_mask::MasterSettings::read().demand_caps);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("built=false"), std::string::npos);
  }
  ::testing::internal::CaptureStderr();
  vocab.prepare_runtime_projected_terminal_quotient(tok, 0, dynamic_mask::MasterSettings::read().demand_caps);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(vocab.projected_terminal_quotient(0, start));
  EXPECT_FALSE(vocab.projected_terminal_quotient_available());
}

// Where the per-terminal cache is read and who shares it.
TEST(QuotientRadii, DemandBuildLifecycle) {
  const Tokenizer tok = tokenizer({"[a-z]{1,5}", "[a-z]*"});
  const std::uint32_t start0 = quotient_of(tok, 0).full_states.front();
  const std::uint32_t start1 = quotient_of(tok, 1).full_states.front();
  test_support::ScopedEnv diag("QUENLOR_DIAG_DEMAND_PROOF_CAP", "");

  // Copies share the cache: a build through one serves the other.
  DynamicMaskVocab vocab;
  const DynamicMaskVocab copy = vocab.clone();
  ::testing::internal::CaptureStderr();
  copy.prepare_runtime_projected_terminal_quotient(tok, 0, demand_proof_caps());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("built=true"), std::string::npos);
  ASSERT_TRUE(vocab.projected_terminal_quotient(0, start0));
  EXPECT_FALSE(vocab.projected_terminal_quotient(1, start1));

  // Once quotients are installed, or the run-time list is built (and the
  // demand build of what it lacks is off), the cache is neither read nor
  // filled.
  DynamicMaskVocab installed = vocab.clone();
  installed.set_projected_terminal_quotients({{1, quotient_of(tok, 1)}});
  DynamicMaskVocab bulk;
  bulk.prepare_runtime_projected_terminal_quotients(tok, base::U8Set(), 1);  // builds nothing within one state
  DemandProofCaps listed_only = demand_proof_caps();
  listed_only.lacking = false;
  ::testing::internal::CaptureStderr();
  installed.prepare_runtime_projected_terminal_quotient(tok, 0, demand_proof_caps());
  bulk.prepare_runtime_projected_terminal_quotient(tok, 0, listed_only);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(installed.projected_terminal_quotient(0, start0));
  EXPECT_TRUE(installed.projected_terminal_quotient(1, start1));
  EXPECT_FALSE(bulk.projected_terminal_quotient(0, start0));
  // The copy that kept the old cache still has its quotient.
  EXPECT_TRUE(vocab.projected_terminal_quotient(0, start0));
}

// A candidate the bounded run-time list lacks is built on demand within its
// own state limit, once, into the list's cell.
TEST(QuotientRadii, DemandBuildOfWhatTheListLacks) {
  using test_support::ScopedEnv;
  const Tokenizer tok = tokenizer({"[a-z]{1,5}", "[a-z]*", "[0-9]{1,4}"});
  const std::uint32_t start0 = quotient_of(tok, 0).full_states.front();
  const base::U8Set slice_bytes;  // every terminal is a candidate; within one state, the list holds only 1
  ScopedEnv diag("QUENLOR_DIAG_DEMAND_PROOF_CAP", "");
  struct Case {
    const char* disable;
    const char* lacking_states;
    const char* line;  // null: no line
    bool built;
  };
  const Case cases[] = {
      {nullptr, nullptr, "terminal=0 lacking=true state_cap=16384 edge_cap=2097152 built=true", true},
      {nullptr, "1", "terminal=0 lacking=true state_cap=1 edge_cap=128 built=false", false},
      {"", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    ScopedEnv disable("QUENLOR_DISABLE_DEMAND_PROOF_OF_LACKING_TERMINALS", c.disable);
    ScopedEnv states("QUENLOR_DEMAND_PROOF_LACKING_MAX_STATES", c.lacking_states);
    const DemandProofCaps caps = dynamic_mask::MasterSettings::read().demand_caps;
    const std::string where = c.line ? c.line : "disabled";
    DynamicMaskVocab vocab;
    const DynamicMaskVocab copy = vocab.clone();
    vocab.prepare_runtime_projected_terminal_quotients(tok, slice_bytes, 1);  // within one state: lacks both
    ::testing::internal::CaptureStderr();
    copy.prepare_runtime_projected_terminal_quotient(tok, 0, caps);
    copy.prepare_runtime_projected_terminal_quotient(tok, 0, caps);  // once, given up or not
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.line) {
      EXPECT_NE(err.find(c.line), std::string::npos) << where << ": " << err;
      EXPECT_EQ(err.find("[demand_proof_cap]"), err.rfind("[demand_proof_cap]")) << where << ": " << err;
    } else {
      EXPECT_EQ(err, "") << where;
    }
    const auto q = vocab.projected_terminal_quotient(0, start0);
    EXPECT_EQ(q != nullptr, c.built) << where;
    if (q) {
      const auto exact = q->validate_exact_projection(tok, 0);
      EXPECT_TRUE(exact.has_value()) << (exact ? "" : exact.error());
      // A built quotient serves only the states it covers: another
      // terminal's state gets none, and so no answer.
      const std::uint32_t elsewhere = quotient_of(tok, 1).full_states.front();
      ASSERT_FALSE(q->projected_state(elsewhere));
      EXPECT_FALSE(vocab.projected_terminal_quotient(0, elsewhere)) << where;
      EXPECT_EQ(vocab.projected_terminal_slice_contained(0, elsewhere, 7, slice("[a-z]+"), true), kContainedUnknown);
      EXPECT_FALSE(vocab.projected_terminal_slice_repeat_radius(0, elsewhere, 7, slice("[a-z]+"), 9, kNoBudget));
    }
  }

  // The cell's total: once its builds hold it, what else it lacks declines.
  DemandProofCaps caps = demand_proof_caps();
  DynamicMaskVocab vocab;
  vocab.prepare_runtime_projected_terminal_quotients(tok, slice_bytes, 1);
  vocab.prepare_runtime_projected_terminal_quotient(tok, 0, caps);
  const auto q = vocab.projected_terminal_quotient(0, start0);
  ASSERT_TRUE(q);
  caps.lacking_total_states = q->full_states.size();
  vocab.prepare_runtime_projected_terminal_quotient(tok, 2, caps);
  EXPECT_FALSE(vocab.projected_terminal_quotient(2, quotient_of(tok, 2).full_states.front()));
  caps.lacking_total_states += quotient_of(tok, 2).full_states.size();  // a given-up build stays given up
  vocab.prepare_runtime_projected_terminal_quotient(tok, 2, caps);
  EXPECT_FALSE(vocab.projected_terminal_quotient(2, quotient_of(tok, 2).full_states.front()));
}

}  // namespace
}  // namespace quenlor::runtime::artifact
