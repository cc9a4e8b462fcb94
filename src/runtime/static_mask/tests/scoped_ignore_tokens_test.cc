#include "runtime/static_mask/scoped_ignore_tokens.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/compile.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::runtime::static_mask {
namespace {

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using ::quenlor::test_support::ScopedEnv;

constexpr const char* kSwitch = "QUENLOR_EXPERIMENT_SCOPED_IGNORE_EXACT_OVERLAY";

// Terminal 0 is "x", terminal 1 the skip terminal `skip`; the constraint
// has a template parser that skips terminal 1 and a composition overlay.
Constraint constraint_of(const char* skip, std::vector<std::pair<std::uint32_t, std::string>> tokens,
                         std::vector<std::uint32_t> special = {}) {
  std::vector<lexer::Expr> exprs{lexer::parse_regex("x", false), lexer::parse_regex(skip, false)};
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  Constraint c;
  c.tokenizer = std::make_shared<const lexer::Tokenizer>(lexer::build_regex(exprs).into_tokenizer(2, shared));
  auto parser = std::make_shared<parser_backend::TemplateParser>();
  parser->terminal_count = 2;
  parser->skip_terminals = {1};
  c.template_parser = std::move(parser);
  c.token_bytes = std::make_shared<const vocab::VocabEntries>(std::move(tokens));
  for (const std::uint32_t id : special) c.special_token_terminals.push_back({0, id});
  c.static_dynamic_overlay.emplace();
  return c;
}

TEST(ScopedIgnoreTokens, OnlyTokensAndFusionsPerSkipTerminal) {
  struct Case {
    const char* name;
    const char* skip;
    std::vector<std::pair<std::uint32_t, std::string>> tokens;
    std::vector<std::uint32_t> special;
    std::vector<std::uint32_t> only;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"runs of spaces", " +", {{0, " "}, {1, "  "}, {2, " x"}, {3, "x"}}, {}, {0, 1}, {{1, 0}, {2, 3}}},
      // Pairs order by the fused token's length first; equal bytes share
      // one entry; special tokens take no role.
      {"lengths, duplicates and special tokens",
       " +",
       {{0, "   "}, {1, " "}, {2, "  "}, {3, " x"}, {4, "x"}, {5, " "}, {6, " "}, {7, "    "}},
       {5, 7},
       {0, 1, 2, 6},
       {{2, 1}, {2, 6}, {3, 4}, {0, 1}, {0, 2}, {0, 6}}},
      // An open comment is live at its end; a match followed by bytes that
      // are no token, and bytes that cannot start a match, give nothing.
      {"block comments",
       R"(/\*([^*]|\*+[^*/])*\*+/)",
       {{0, "/* ab"}, {1, "/**/"}, {2, "*/"}, {3, "/**/x"}, {4, "/**/y"}, {5, "x"}},
       {},
       {0, 1},
       {{3, 5}}},
      {"only fusions", "ab", {{0, "abx"}, {1, "x"}}, {}, {}, {{0, 1}}},
      {"a skip terminal matching the empty text", " *", {{0, " "}, {1, " x"}, {2, "x"}}, {}, {}, {}},
  };
  ScopedEnv on(kSwitch, "");
  for (const Case& k : cases) {
    Constraint c = constraint_of(k.skip, k.tokens, k.special);
    compute_scoped_ignore_runtime_tokens(c);
    if (k.only.empty()) {
      EXPECT_TRUE(c.scoped_ignore_only_tokens.empty()) << k.name;
    } else {
      ASSERT_EQ(c.scoped_ignore_only_tokens.size(), 1u) << k.name;
      EXPECT_EQ(c.scoped_ignore_only_tokens[0].first, 1u) << k.name;
      EXPECT_EQ(c.scoped_ignore_only_tokens[0].second, k.only) << k.name;
    }
    if (k.pairs.empty()) {
      EXPECT_TRUE(c.scoped_ignore_prefix_fusions.empty()) << k.name;
    } else {
      ASSERT_EQ(c.scoped_ignore_prefix_fusions.size(), 1u) << k.name;
      EXPECT_EQ(c.scoped_ignore_prefix_fusions[0].first, 1u) << k.name;
      EXPECT_EQ(c.scoped_ignore_prefix_fusions[0].second, k.pairs) << k.name;
    }
  }
}

TEST(ScopedIgnoreTokens, EmptiedWithoutTheSwitchTheOverlayOrSkipTerminals) {
  const std::vector<std::pair<std::uint32_t, std::string>> tokens{{0, " "}, {1, "  "}, {2, " x"}, {3, "x"}};
  struct Case {
    const char* name;
    bool switched;
    bool overlay;
    bool skips;
  };
  for (const Case& k : {Case{"no switch", false, true, true}, Case{"no overlay", true, false, true},
                        Case{"no skip terminals", true, true, false}}) {
    ScopedEnv env(kSwitch, k.switched ? "" : nullptr);
    Constraint c = constraint_of(" +", tokens);
    if (!k.overlay) c.static_dynamic_overlay.reset();
    if (!k.skips) {
      auto parser = std::make_shared<parser_backend::TemplateParser>();
      parser->terminal_count = 2;
      c.template_parser = std::move(parser);
    }
    c.scoped_ignore_only_tokens = {{1, {0}}};
    c.scoped_ignore_prefix_fusions = {{1, {{1, 0}}}};
    compute_scoped_ignore_runtime_tokens(c);
    EXPECT_TRUE(c.scoped_ignore_only_tokens.empty()) << k.name;
    EXPECT_TRUE(c.scoped_ignore_prefix_fusions.empty()) << k.name;
  }
}

TEST(ScopedIgnoreTokens, NeedsAParserToNameTheSkipTerminals) {
  ScopedEnv on(kSwitch, "");
  Constraint c = constraint_of(" +", {{0, " "}});
  c.template_parser.reset();
  EXPECT_THROW(compute_scoped_ignore_runtime_tokens(c), InternalInvariantViolation);
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
