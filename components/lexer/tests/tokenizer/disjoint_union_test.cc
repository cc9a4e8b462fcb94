// The offset union of tokenizers: every part runs unchanged from its root
// under its shifted terminals, the new root fans out to all parts, and the
// merged expressions exist only when the parts tile the terminal domain.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <span>
#include <vector>

#include "automata_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "quenlor/lexer/tokenizer/disjoint_union.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "segment_support.h"

namespace quenlor::lexer {
namespace disjoint_union_test {

using Parts = std::vector<std::pair<const Tokenizer*, std::uint32_t>>;

// Per end state of a run, its finalizers as terminal ids, shifted by `shift`.
std::set<std::uint32_t> finals_after(const Tokenizer& t, std::uint32_t from, std::string_view bytes,
                                     std::uint32_t shift) {
  std::set<std::uint32_t> out;
  for (std::uint32_t s : t.execute_from_state_end_only(bytes, from)) {
    for (std::uint32_t terminal : t.matched_terminals_slice(s)) out.insert(terminal + shift);
  }
  return out;
}

TEST(DisjointUnion, EmptyListIsOneBareState) {
  auto [u, roots] = disjoint_union_with_terminal_offsets({});
  EXPECT_EQ(u.num_states(), 1u);
  EXPECT_EQ(u.num_terminals(), 0u);
  EXPECT_TRUE(roots.empty());
}

TEST(DisjointUnion, PartsRunUnchangedUnderShiftedTerminals) {
  const Tokenizer a = testing::regexes({"ab", "[a-c]+"});
  // "a*" and "c" in one DFA whose start accepts "a*" on the empty text: the
  // union's root reports it, shifted.
  DFA dfa(3);
  dfa.ensure_group_capacity(2);
  dfa.set_group_u8set(0, base::U8Set::from_bytes("a"));
  dfa.set_group_u8set(1, base::U8Set::from_bytes("c"));
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(1, 'a', 1);
  dfa.add_transition(0, 'c', 2);
  dfa.overwrite_state_metadata(0, testing::groups(2, {0}), testing::groups(2, {0, 1}));
  dfa.overwrite_state_metadata(1, testing::groups(2, {0}), testing::groups(2, {0}));
  dfa.overwrite_state_metadata(2, testing::groups(2, {1}), testing::groups(2, {}));
  const Tokenizer b = Tokenizer::from_parts(std::move(dfa), 2, nullptr);
  const Parts parts{{&a, 0}, {&b, 2}};
  auto [u, roots] = disjoint_union_with_terminal_offsets(parts);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], 1u);
  EXPECT_EQ(roots[1], 1u + a.num_states());
  EXPECT_EQ(u.num_terminals(), 4u);
  EXPECT_EQ(u.num_states(), 1u + a.num_states() + b.num_states());
  EXPECT_EQ(testing::members(u.state_finalizers(0)), (std::vector<std::uint32_t>{2}));
  std::vector<std::uint32_t> futures = testing::members(a.state_futures(0));
  for (std::uint32_t t : testing::members(b.state_futures(0))) futures.push_back(t + 2);
  EXPECT_EQ(testing::members(u.state_futures(0)), futures);
  EXPECT_EQ(u.exprs(), nullptr) << "the second part has no expressions";
  for (const std::string& text : testing::all_strings("abc", 4)) {
    SCOPED_TRACE(text);
    EXPECT_EQ(finals_after(u, roots[0], text, 0), finals_after(a, 0, text, 0));
    EXPECT_EQ(finals_after(u, roots[1], text, 0), finals_after(b, 0, text, 2));
    std::set<std::uint32_t> both = finals_after(a, 0, text, 0);
    both.merge(finals_after(b, 0, text, 2));
    if (!text.empty()) EXPECT_EQ(finals_after(u, 0, text, 0), both);
  }
}

TEST(DisjointUnion, ExpressionsOnlyWhenThePartsTileTheDomain) {
  const Tokenizer a = testing::regexes({"ab", "c"});
  const Tokenizer b = testing::regexes({"x"});
  struct Case {
    const char* name;
    Parts parts;
    bool exprs;
    std::uint32_t terminals;
  };
  for (const Case& c : std::vector<Case>{{"tiled", {{&a, 0}, {&b, 2}}, true, 3},
                                         {"gap", {{&a, 0}, {&b, 3}}, false, 4},
                                         {"overlap", {{&a, 0}, {&b, 1}}, false, 2},
                                         {"later part first", {{&b, 2}, {&a, 0}}, true, 3}}) {
    SCOPED_TRACE(c.name);
    auto [u, roots] = disjoint_union_with_terminal_offsets(c.parts);
    EXPECT_EQ(u.exprs() != nullptr, c.exprs);
    EXPECT_EQ(u.num_terminals(), c.terminals);
  }
}

// Two plain states, then a segment of two states from state 2; "x" leads
// into the segment, whose last state matches `terminal`, the only future.
Tokenizer compressed_part(std::uint32_t terminals, std::uint32_t terminal) {
  DFA dfa(4);
  dfa.ensure_group_capacity(terminals);
  dfa.set_group_u8set(terminal, base::U8Set::from_bytes("x"));
  dfa.add_transition(0, 'x', 2);
  base::BitSet final_state(terminals), future(terminals);
  future.set(terminal);
  final_state.set(terminal);
  for (std::uint32_t s = 0; s < 4; ++s) {
    dfa.overwrite_state_metadata(s, s == 3 ? final_state : base::BitSet(terminals), future);
  }
  return Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), terminals, nullptr,
                                                           {testing::small_segment(2)});
}

TEST(DisjointUnion, CompressedSegmentsMoveWithTheirPart) {
  const Tokenizer part = compressed_part(1, 0);
  const Tokenizer first = testing::regexes({"a"});
  const Parts parts{{&first, 0}, {&part, 1}};
  auto [u, roots] = disjoint_union_with_terminal_offsets(parts);
  ASSERT_EQ(u.compressed_transition_segments().size(), 1u);
  EXPECT_EQ(u.compressed_transition_segments()[0].state_offset, roots[1] + 2);
  for (const std::string& text : testing::all_strings("abcx", 4)) {
    SCOPED_TRACE(text);
    EXPECT_EQ(finals_after(u, roots[1], text, 0), finals_after(part, 0, text, 1));
  }
}

// The dispatch components as a walk over every byte transition finds them.
std::optional<std::vector<std::vector<std::uint32_t>>> components_by_bytes(const Tokenizer& tok) {
  const std::optional<std::span<const std::uint32_t>> roots = tok.deterministic_dispatch_roots();
  if (!roots) return std::nullopt;
  std::vector<std::set<std::uint32_t>> reached;
  for (std::uint32_t root : *roots) {
    std::set<std::uint32_t> seen{root};
    std::vector<std::uint32_t> stack{root};
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      const std::span<const std::uint32_t> epsilons = tok.physical_epsilon_targets(s);
      std::vector<std::uint32_t> next(epsilons.begin(), epsilons.end());
      for (int b = 0; b < 256; ++b) {
        const std::uint32_t t = tok.get_transition(s, static_cast<std::uint8_t>(b));
        if (t != NO_TRANSITION) next.push_back(t);
      }
      for (std::uint32_t t : next) {
        if (t == 0 || t >= tok.num_states()) return std::nullopt;
        if (seen.insert(t).second) stack.push_back(t);
      }
    }
    for (const std::set<std::uint32_t>& other : reached) {
      for (std::uint32_t s : seen) {
        if (other.count(s) != 0) return std::nullopt;
      }
    }
    reached.push_back(std::move(seen));
  }
  std::vector<std::vector<std::uint32_t>> out;
  for (const std::set<std::uint32_t>& members : reached) out.emplace_back(members.begin(), members.end());
  return out;
}

TEST(DisjointUnion, DispatchComponentsReadEveryRowForm) {
  // Plain rows of wide classes and loops, and a part in a compressed
  // segment, each the root's own component.
  // One DFA per part: a part's root must read bytes, not fan out.
  const auto one_dfa = [](std::vector<const char*> patterns) {
    std::vector<Expr> exprs;
    for (const char* pattern : patterns) exprs.push_back(parse_regex(pattern, false));
    const auto n = static_cast<std::uint32_t>(exprs.size());
    return build_regex_partitioned(exprs, std::vector<std::uint32_t>(n, 0))
        .into_tokenizer(n, std::make_shared<const std::vector<Expr>>(exprs));
  };
  const Tokenizer json = one_dfa({"\"([^\"\\\\]|\\\\.)*\"", "-?[0-9]+(\\.[0-9]+)?", "[ -~]+"});
  const Tokenizer words = one_dfa({"[ab]+c", "a+d", "x[ab]+"});
  const Tokenizer segment = compressed_part(1, 0);
  for (const Parts& parts : {Parts{{&json, 0}, {&segment, 3}}, Parts{{&segment, 0}, {&words, 1}, {&json, 4}}}) {
    const Tokenizer u = disjoint_union_with_terminal_offsets(parts).first;
    ASSERT_TRUE(u.deterministic_dispatch_roots());
    ASSERT_FALSE(u.compressed_transition_segments().empty());
    const auto want = components_by_bytes(u);
    ASSERT_TRUE(want);
    EXPECT_EQ(u.disjoint_dispatch_components(), want);
  }
}

TEST(DisjointUnion, TerminalOverflowIsAnInvariantFailure) {
  const Tokenizer a = testing::regexes({"a", "b"});
  const Parts parts{{&a, 0xFFFFFFFEu}};
  const std::string thrown = test_support::violation_text([&] { (void)disjoint_union_with_terminal_offsets(parts); });
  EXPECT_NE(thrown.find("merged tokenizer terminal ID overflow"), std::string::npos) << thrown;
}

// The analysis union keeps one terminal domain: each part runs unchanged
// from its offset (a compressed part through its copied rows), the root
// fans out to both, and byte sets join.
TEST(DisjointUnion, AnalysisUnionSharesTheTerminalDomain) {
  const Tokenizer a = testing::regexes({"ab", "[a-c]+"});
  const Tokenizer b = compressed_part(2, 1);
  const AnalysisUnion u = disjoint_union_for_analysis(a, b);
  EXPECT_EQ(u.first_offset, 1u);
  EXPECT_EQ(u.second_offset, 1u + a.num_states());
  EXPECT_EQ(u.tokenizer.num_states(), 1u + a.num_states() + b.num_states());
  EXPECT_EQ(u.tokenizer.num_terminals(), 2u);
  EXPECT_TRUE(u.tokenizer.compressed_transition_segments().empty());
  EXPECT_TRUE(u.tokenizer.state_finalizers(0).is_empty());
  std::set<std::uint32_t> futures;
  for (const Tokenizer* part : {&a, &b}) {
    for (std::uint32_t t : testing::members(part->state_futures(0))) futures.insert(t);
  }
  EXPECT_EQ(testing::members(u.tokenizer.state_futures(0)), std::vector<std::uint32_t>(futures.begin(), futures.end()));
  base::U8Set joined = a.dfa().group_id_to_u8set()[1];
  joined.insert('x');
  EXPECT_EQ(u.tokenizer.dfa().group_id_to_u8set()[1], joined);
  for (const std::string& text : testing::all_strings("abcx", 4)) {
    SCOPED_TRACE(text);
    EXPECT_EQ(finals_after(u.tokenizer, u.first_offset, text, 0), finals_after(a, 0, text, 0));
    EXPECT_EQ(finals_after(u.tokenizer, u.second_offset, text, 0), finals_after(b, 0, text, 0));
  }
  const Tokenizer one = testing::regexes({"a"});
  const std::string thrown = test_support::violation_text([&] { (void)disjoint_union_for_analysis(a, one); });
  EXPECT_NE(thrown.find("cross-tokenizer analysis requires one shared terminal-id domain"),
            std::string::npos)
      << thrown;
}

}  // namespace disjoint_union_test
}  // namespace quenlor::lexer
