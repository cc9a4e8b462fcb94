// The configuration table's raw-source memos (the direct-mapped memos for
// high states, with the bounded memo on and off) and its work lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/token_space/nfa_scan_cache.h"
#include "runtime/dynamic_mask/raw_high_memo.h"
#include "tests/runtime/states/union_fixture.h"

namespace quenlor::runtime {
namespace {

using dynamic_mask::FullWalkCell;
using dynamic_mask::FullWalkConfigTransitions;
using dynamic_mask::raw_high_memo::TaggedMemo;

TEST(TaggedMemo, CollidingKeysEvictEachOther) {
  const std::uint64_t a = 0x40041;
  const std::uint64_t b = (std::uint64_t{1025} << 8) | 0x40;
  EXPECT_EQ(TaggedMemo<256>::slot(a), 241u);
  EXPECT_EQ(TaggedMemo<256>::slot(b), 241u);
  EXPECT_EQ(TaggedMemo<64>::slot(1024), 4u);

  TaggedMemo<256> memo;
  EXPECT_FALSE(memo.allocated());
  EXPECT_EQ(memo.find(a), std::nullopt);
  memo.insert(a, 7);
  EXPECT_EQ(memo.find(a), 7u);
  memo.insert(b, 9);
  EXPECT_EQ(memo.find(a), std::nullopt);
  EXPECT_EQ(memo.find(b), 9u);
}

// A 1100-byte literal beside a one-byte one: the start joins two
// partitions under epsilon moves and the literal's states run past 1024.
struct LongLiteral {
  std::shared_ptr<const Constraint> constraint;
  LongLiteral() {
    const std::string literal(1100, 'x');
    constraint = test_fixtures::compile_union("start: A | B\nA: \"" + literal + "\"\nB: \"y\"\n", {{0, "x"}, {1, "y"}})
                     .shared_constraint(0);
  }
  const lexer::Tokenizer& tokenizer() const { return *constraint->tokenizer; }
};

struct ChainWalk {
  std::vector<FullWalkCell> cells;
  std::uint32_t max_source = 0;
};

// Steps the literal's chain twice (the second pass answers from the memos).
ChainWalk walk_chain(FullWalkConfigTransitions& table) {
  ChainWalk out;
  for (int pass = 0; pass < 2; ++pass) {
    std::uint32_t id = table.root_state(0).value();
    for (int k = 0; k < 1100; ++k) {
      if (is_raw_config(id)) {
        out.max_source = std::max(out.max_source, id & ~kRawConfigTag);
      }
      const FullWalkCell c = table.cell(id, 'x');
      out.cells.push_back(c);
      if (c.none()) break;
      id = c.target;
    }
  }
  return out;
}

TEST(ConfigRawMemo, HighSourcesUseTheBoundedMemoOnly) {
  const LongLiteral g;
  ASSERT_TRUE(g.tokenizer().has_epsilon_transitions());
  DynamicNfaScanCache bounded_scan(g.tokenizer());
  FullWalkConfigTransitions bounded(bounded_scan, false, false, std::nullopt, true);
  DynamicNfaScanCache grown_scan(g.tokenizer());
  FullWalkConfigTransitions grown(grown_scan, false, false, std::nullopt, false);

  const ChainWalk a = walk_chain(bounded);
  const ChainWalk b = walk_chain(grown);
  ASSERT_GT(a.max_source, 1024u);
  ASSERT_EQ(a.cells.size(), b.cells.size());
  for (std::size_t i = 0; i < a.cells.size(); ++i) {
    EXPECT_EQ(a.cells[i].target, b.cells[i].target) << i;
    EXPECT_EQ(a.cells[i].finalizing, b.cells[i].finalizing) << i;
  }
  // The last chain step matches the literal.
  EXPECT_TRUE(a.cells[1099].finalizing);
  EXPECT_EQ(bounded.raw_rows_len(), 1024u);
  EXPECT_TRUE(bounded.high_raw_cells().allocated());
  EXPECT_EQ(grown.raw_rows_len(), a.max_source + 1);
  EXPECT_FALSE(grown.high_raw_cells().allocated());
}

TEST(ConfigRawMemo, WorkLinesPrintInOrderWhileProfiling) {
  const LongLiteral g;
  const auto lines_of = [&](const char* profile) {
    const test_support::ScopedEnv env("QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS", profile);
    DynamicNfaScanCache scan(g.tokenizer());
    FullWalkConfigTransitions table(scan, false, false, std::nullopt, true);
    (void)walk_chain(table);
    (void)table.future_contains(table.root_state(0).value(), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(table.finish(), std::nullopt);
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(lines_of(nullptr), "");
  const std::string lines = lines_of("");
  const std::regex order(
      "\\[quenlor/profile\\]\\[config_transition_work\\] cell_calls=2200 raw_cell_hits=1099 raw_cell_misses=1099 "
      "config_cell_calls=2 step_calls=2 step_cache_hits=1 step_cache_misses=1 physical_states_scanned=\\d+ "
      "intern_calls=\\d+ intern_hits=\\d+ intern_new=\\d+ configs_total=\\d+\n"
      "\\[quenlor/profile\\]\\[config_raw_work\\] physical_raw_misses=1099 virtual_raw_misses=0 .* "
      "max_raw_state=\\d+ raw_rows_len=1024 raw_rows_materialized=\\d+\n"
      "\\[quenlor/profile\\]\\[config_member_transition_work\\] physical_calls=\\d+ .*\n"
      "\\[quenlor/profile\\]\\[config_query_work\\] future_contains_calls=1 .*\n"
      "\\[quenlor/profile\\]\\[future_contains_by_terminal\\] \\[\\(0, 1\\)\\]\n"
      "\\[quenlor/profile\\]\\[future_contains_states\\] distinct=1 top=\\[\\(1, \\d+, 0\\)\\]\n"
      "\\[quenlor/profile\\]\\[config_virtual_projection_work\\] exact_sources=0 dense_sources=0 exact_pairs=0 "
      "dense_pairs=0\n");
  EXPECT_TRUE(std::regex_match(lines, order)) << lines;
}

}  // namespace
}  // namespace quenlor::runtime
