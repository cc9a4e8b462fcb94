// Containment and radii through terminal-projected quotients, against a
// forward search that steps the tokenizer itself byte by byte; then the
// vocabulary's quotient lookup and its memos.
#include "runtime/artifact/quotient_radii.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <tuple>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/single_expr.h"
#include "quenlor/lexer/tokenizer.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/slice_radii.h"
#include "runtime/tests/slice_death_reference.h"

namespace quenlor::runtime::artifact {
namespace {

using lexer::TerminalProjectedQuotient;
using lexer::Tokenizer;
using lexer::VocabPartitionDfa;
constexpr std::uint64_t kInf = testing::kSliceNeverDies;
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

TEST(QuotientRadii, AgreeWithAForwardSearchOverTheTokenizer) {
  const Tokenizer tok = tokenizer({"[a-z]{1,5}", "[a-z]*", "(ab|ba)*c?", "a+b", " *[a-z]{0,3}", "(aa)*", "[^\"]*\""});
  const char* slices[] = {"[a-z]+", "[ab]+ ?", "(ab)+", "[ \\n]+", "a|bc", "[a-z]*", R"([^"\\\x00-\x1F\x7F]+)"};
  for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
    const TerminalProjectedQuotient q = quotient_of(tok, t);
    for (const char* sp : slices) {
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
              !live ? 0 : x == kInf ? cap : x == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, x - 1));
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
                    live && x == kInf ? kContainedYes : kContainedNo)
              << where;
          EXPECT_EQ(transparent[*q.projected_state(state)], live && x == kInf ? 1 : 0) << where;
        }
      }
    }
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
  EXPECT_EQ(vocab.projected_terminal_slice_contained(0, start, 7, letters), kContainedUnknown);
  EXPECT_FALSE(vocab.projected_terminal_slice_repeat_radius(0, start, 7, letters, 9, kNoBudget));

  // The run-time list (this tokenizer records no group alphabets, so every
  // terminal is a candidate), then an installed list without terminal 1.
  vocab.prepare_runtime_projected_terminal_quotients(tok, lexer::U8Set(), std::nullopt);
  const std::uint32_t forever = quotient_of(tok, 1).full_states.front();
  ASSERT_TRUE(vocab.projected_terminal_quotient(1, forever));
  EXPECT_EQ(vocab.projected_terminal_slice_contained(1, forever, 7, letters), kContainedYes);
  lexer::TerminalQuotientList installed;
  installed.emplace_back(0, q0);
  vocab.set_projected_terminal_quotients(std::move(installed));
  EXPECT_FALSE(vocab.projected_terminal_quotient(1, forever));
  EXPECT_EQ(vocab.projected_terminal_slice_contained(1, forever, 7, letters), kContainedUnknown);
  ASSERT_TRUE(vocab.projected_terminal_quotient(0, start));
  EXPECT_FALSE(vocab.projected_terminal_quotient(0, forever));  // another terminal's state

  // Five lowercase letters at most: radius 5 from the start, the cap below.
  for (std::uint32_t cap : {1u, 4u, 5u, 6u, 100u}) {
    EXPECT_EQ(vocab.projected_terminal_slice_repeat_radius(0, start, 7, letters, cap, kNoBudget),
              std::optional<std::uint32_t>(std::min(cap, 5u)));
  }
  EXPECT_EQ(vocab.projected_terminal_slice_contained(0, start, 7, letters), kContainedNo);

  // The two kinds of answer never see each other.
  const DynamicMaskVocab copy = vocab.clone();
  EXPECT_EQ(vocab.cached_direct_slice_contained(0, start, 7), kContainedUnknown);
  vocab.cache_direct_slice_contained(0, start, 8, true);
  EXPECT_EQ(copy.cached_direct_slice_contained(0, start, 8), kContainedYes);
  vocab.cache_direct_slice_contained(0, start, 8, false);
  EXPECT_EQ(vocab.cached_direct_slice_contained(0, start, 8), kContainedNo);
  EXPECT_EQ(vocab.projected_terminal_slice_contained(0, start, 8, slice("[a-z]{1,4}")), kContainedYes);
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

}  // namespace
}  // namespace quenlor::runtime::artifact
