// All-states repeat radii against a forward search from each state taken
// straight from the definition, the lowercase-word case, and row interning.
#include "runtime/artifact/slices/slice_radii.h"
#include "runtime/tests/artifact/slice_death_reference.h"

#include <gtest/gtest.h>

#include <map>
#include <queue>
#include <tuple>
#include <random>
#include <string>

#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::runtime::artifact {
namespace {

using lexer::VocabPartitionDfa;
using testing::kSliceNeverDies;

// The least death cost reachable from (d0, slice start): bytes are tried one
// by one, the terminal side steps the DFA itself.
std::uint64_t slice_forward_death(const lexer::DFA& dfa, const VocabPartitionDfa& slice, std::uint32_t d0) {
  const auto live = [&](std::uint32_t d) {
    return dfa.states()[d].finalizers.contains(0) || dfa.states()[d].possible_future_group_ids.contains(0);
  };
  if (!live(d0)) return 0;
  return testing::forward_slice_death(slice, d0, [&](std::uint32_t d, std::uint8_t byte) {
    const std::optional<std::uint32_t> e = dfa.step(d, byte);
    return e && live(*e) ? e : std::nullopt;
  });
}

lexer::DFA terminal(const std::string& pattern) {
  return lexer::compile_terminal_expr_dfa(lexer::parse_regex(pattern, true));
}

TEST(SliceRadii, AgreeWithAForwardSearch) {
  const char* slices[] = {"[a-z]+", "[ab]+ ?", "(ab)+", R"([^"\\\x00-\x1F\x7F]+)", "[\\x20\\x0A]+", "a|bc"};
  const char* terminals[] = {"[a-z]{1,5}", "[a-z]*", "(ab|ba)*c?", "a+b", "[^\"]*\"", " *[a-z]{0,3}", "(aa)*"};
  for (const char* sp : slices) {
    const auto slice = VocabPartitionDfa::compile_utf8_regex("s", sp);
    ASSERT_TRUE(slice) << sp;
    for (const char* tp : terminals) {
      const lexer::DFA dfa = terminal(tp);
      for (std::uint32_t cap : {0u, 1u, 3u, 50u}) {
        const auto all = terminal_dfa_partition_all_transparency_and_repeat_radii(dfa, 0, *slice, cap);
        ASSERT_TRUE(all);
        for (std::uint32_t d = 0; d < dfa.num_states(); ++d) {
          const std::uint64_t x = slice_forward_death(dfa, *slice, d);
          const bool live = dfa.states()[d].finalizers.contains(0) || dfa.states()[d].possible_future_group_ids.contains(0);
          const std::uint32_t radius =
              !live ? 0 : x == kSliceNeverDies ? cap : x == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, x - 1));
          EXPECT_EQ(all->radii[d], radius) << sp << " / " << tp << " state " << d << " cap " << cap;
          EXPECT_EQ(all->transparent[d], live && x == kSliceNeverDies) << sp << " / " << tp << " state " << d;
        }
      }
    }
  }
}

TEST(SliceRadii, LowercaseWordsAbsorbFiveLetters) {
  const auto slice = VocabPartitionDfa::compile_utf8_regex("s", "[a-z]+");
  const lexer::DFA dfa = terminal("[a-z]{1,5}");
  for (std::uint32_t cap : {1u, 4u, 5u, 9u}) {
    const auto all = terminal_dfa_partition_all_transparency_and_repeat_radii(dfa, 0, *slice, cap);
    EXPECT_EQ(all->radii[0], std::min(cap, 5u));
    EXPECT_FALSE(all->transparent[0]);
  }
  const auto forever = terminal_dfa_partition_all_transparent_states(terminal("[a-z]*"), 0, *slice);
  EXPECT_TRUE(forever->transparent[0]);
}

TEST(SliceRadii, RowInterning) {
  const InternedRadiusRows r = intern_radius_rows({{{7, 3}, {2, 1}}, {{2, 1}, {7, 3}}});
  EXPECT_EQ(r.row_ids, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(r.offsets, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(r.entries, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{2, 1}, {7, 3}}));
  EXPECT_EQ(intern_terminal_rows({}).offsets, (std::vector<std::uint32_t>{0}));
  const InternedTerminalRows t = intern_terminal_rows({{5, 1, 5}, {}, {1, 5}});
  EXPECT_EQ(t.row_ids, (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_EQ(t.offsets, (std::vector<std::uint32_t>{0, 2, 2}));
  EXPECT_EQ(t.terminals, (std::vector<std::uint32_t>{1, 5}));
}

}  // namespace
}  // namespace quenlor::runtime::artifact
