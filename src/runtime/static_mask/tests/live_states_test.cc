#include "runtime/static_mask/tables/live_states.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::runtime::static_mask {
namespace {

lexer::Tokenizer tokenizer_of(std::initializer_list<const char*> patterns) {
  std::vector<lexer::Expr> exprs;
  for (const char* p : patterns) exprs.push_back(lexer::parse_regex(p, false));
  const auto n = static_cast<std::uint32_t>(exprs.size());
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  return lexer::build_regex(exprs).into_tokenizer(n, shared);
}

TEST(TerminalLiveStates, AgreeWithTheClosureScan) {
  const lexer::Tokenizer tok = tokenizer_of({"ab+", "a[bc]", "[0-9]+", "\"[^\"]*\""});
  const auto live = compute_terminal_live_states(tok);
  ASSERT_EQ(live.size(), 4u);
  const auto closures = tok.all_singleton_epsilon_closures();
  for (std::uint32_t t = 0; t < 4; ++t) {
    std::vector<std::uint32_t> expected;
    for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
      bool is_live = false;
      for (std::uint32_t c : closures->index(s)) {
        is_live |= tok.matched_terminal_bitset(c).contains(t) || tok.possible_future_terminals(c).contains(t);
      }
      if (is_live) expected.push_back(s);
    }
    EXPECT_EQ(live[t], expected) << t;
    EXPECT_FALSE(live[t].empty()) << t;
  }
  // A table of the right size is kept as it is; another size is rebuilt.
  std::vector<std::vector<std::uint32_t>> kept(4, std::vector<std::uint32_t>{99});
  ensure_terminal_live_states(tok, kept);
  EXPECT_EQ(kept[0], std::vector<std::uint32_t>{99});
  std::vector<std::vector<std::uint32_t>> stale(2);
  ensure_terminal_live_states(tok, stale);
  EXPECT_EQ(stale, live);
  EXPECT_TRUE(compute_terminal_live_states(lexer::Tokenizer()).empty());
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
