#include "runtime/static_mask/tables/scoped_ignore_tokens.h"
#include "runtime/switches.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::runtime::static_mask {
namespace {

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct TerminalTablesForTest {
  std::vector<std::uint32_t> only;
  Pairs pairs;
};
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
  c.composition.static_dynamic_overlay.emplace();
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
    compute_scoped_ignore_runtime_tokens(c, StaticRebuildSettings::read());
    // Terminal 1 is the one skip terminal; an empty list keeps no entry.
    ScopedIgnoreOnlyTokens only;
    if (!k.only.empty()) only.emplace_back(1, k.only);
    ScopedIgnorePrefixFusions fusions;
    if (!k.pairs.empty()) fusions.emplace_back(1, k.pairs);
    EXPECT_EQ(c.static_tables.scoped_ignore_only_tokens, only) << k.name;
    EXPECT_EQ(c.static_tables.scoped_ignore_prefix_fusions, fusions) << k.name;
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
    if (!k.overlay) c.composition.static_dynamic_overlay.reset();
    if (!k.skips) {
      auto parser = std::make_shared<parser_backend::TemplateParser>();
      parser->terminal_count = 2;
      c.template_parser = std::move(parser);
    }
    c.static_tables.scoped_ignore_only_tokens = {{1, {0}}};
    c.static_tables.scoped_ignore_prefix_fusions = {{1, {{1, 0}}}};
    compute_scoped_ignore_runtime_tokens(c, StaticRebuildSettings::read());
    EXPECT_TRUE(c.static_tables.scoped_ignore_only_tokens.empty()) << k.name;
    EXPECT_TRUE(c.static_tables.scoped_ignore_prefix_fusions.empty()) << k.name;
  }
}

// The scan as plainly as it can be written: every match boundary looks its
// remaining bytes up in a map of all non-special token strings.
TerminalTablesForTest reference_scan(const char* skip, const std::vector<std::pair<std::uint32_t, std::string>>& tokens,
                                     const std::set<std::uint32_t>& special) {
  const lexer::DFA dfa = lexer::compile_terminal_expr_dfa(lexer::parse_regex(skip, false));
  std::map<std::string, std::vector<std::uint32_t>> by_bytes;
  for (const auto& [id, bytes] : tokens) {
    if (!bytes.empty() && !special.contains(id)) by_bytes[bytes].push_back(id);
  }
  const auto accepts = [&](std::uint32_t s) { return dfa.states()[s].finalizers.contains(0); };
  std::set<std::uint32_t> only;
  std::set<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> keyed;
  for (const auto& [bytes, ids] : by_bytes) {
    std::set<std::uint32_t> current{0};
    bool good = false;
    for (std::size_t i = 0; i < bytes.size() && !current.empty(); ++i) {
      std::set<std::uint32_t> next;
      for (const std::uint32_t s : current) {
        if (auto t = dfa.step(s, static_cast<std::uint8_t>(bytes[i]))) next.insert(*t);
      }
      if (std::any_of(next.begin(), next.end(), accepts)) {
        const auto suffix = by_bytes.find(bytes.substr(i + 1));
        if (i + 1 < bytes.size() && suffix != by_bytes.end()) {
          for (const std::uint32_t x : ids) {
            for (const std::uint32_t u : suffix->second) keyed.emplace(bytes.size(), x, u);
          }
        }
        next.insert(0);
        good = true;
      } else {
        good = std::any_of(next.begin(), next.end(),
                           [&](std::uint32_t s) { return dfa.states()[s].possible_future_group_ids.contains(0); });
      }
      current = std::move(next);
    }
    if (good && !current.empty()) only.insert(ids.begin(), ids.end());
  }
  TerminalTablesForTest out{{only.begin(), only.end()}, {}};
  for (const auto& [length, x, u] : keyed) out.pairs.emplace_back(x, u);
  return out;
}

// Random vocabularies with long tokens, repeated byte strings and special
// tokens, against the plain scan.
TEST(ScopedIgnoreTokens, RandomVocabulariesMatchThePlainScan) {
  ScopedEnv on(kSwitch, "");
  std::mt19937 rng(66116);
  const char* skips[] = {" +", "ab|a", R"(/\*([^*]|\*+[^*/])*\*+/)", "( x)+"};
  const std::string alphabet = " xab/*";
  for (int round = 0; round < 60; ++round) {
    const char* skip = skips[round % std::size(skips)];
    std::vector<std::pair<std::uint32_t, std::string>> tokens;
    std::set<std::uint32_t> special;
    for (std::uint32_t id = 0; id < 40; ++id) {
      std::string bytes;
      if (id > 0 && rng() % 8 == 0) {
        bytes = tokens[rng() % id].second;  // the bytes of an earlier token
      } else {
        const std::size_t length = rng() % 10 == 0 ? 50 + rng() % 200 : rng() % 6;
        // Long tokens mostly repeat a short period, so their suffixes are
        // tokens too.
        const std::string period = alphabet.substr(rng() % 3, 1 + rng() % 2);
        for (std::size_t k = 0; k < length; ++k) {
          bytes += rng() % 6 ? period[k % period.size()] : alphabet[rng() % alphabet.size()];
        }
      }
      if (rng() % 12 == 0) special.insert(id);
      tokens.emplace_back(id, std::move(bytes));
    }
    const std::vector<std::uint32_t> special_list(special.begin(), special.end());
    Constraint c = constraint_of(skip, tokens, special_list);
    compute_scoped_ignore_runtime_tokens(c, StaticRebuildSettings::read());
    const TerminalTablesForTest expected = reference_scan(skip, tokens, special);
    const std::vector<std::uint32_t> only = c.static_tables.scoped_ignore_only_tokens.empty()
                                                ? std::vector<std::uint32_t>{}
                                                : std::vector<std::uint32_t>(c.static_tables.scoped_ignore_only_tokens[0].second.begin(),
                                                                             c.static_tables.scoped_ignore_only_tokens[0].second.end());
    const Pairs pairs = c.static_tables.scoped_ignore_prefix_fusions.empty()
                            ? Pairs{}
                            : Pairs(c.static_tables.scoped_ignore_prefix_fusions[0].second.begin(),
                                    c.static_tables.scoped_ignore_prefix_fusions[0].second.end());
    ASSERT_EQ(only, expected.only) << "round " << round << " skip " << skip;
    ASSERT_EQ(pairs, expected.pairs) << "round " << round << " skip " << skip;
  }
}

// The pair limit counts over all skip terminals and fails the same way
// whatever the pool does.
TEST(ScopedIgnoreTokens, FusionPairLimit) {
  ScopedEnv on(kSwitch, "");
  const std::vector<std::pair<std::uint32_t, std::string>> tokens{{0, " "}, {1, "  "}, {2, " x"}, {3, "x"}};
  {
    ScopedEnv limit("QUENLOR_SCOPED_IGNORE_MAX_FUSION_PAIRS", "2");
    Constraint c = constraint_of(" +", tokens);
    compute_scoped_ignore_runtime_tokens(c, StaticRebuildSettings::read());
    ASSERT_EQ(c.static_tables.scoped_ignore_prefix_fusions.size(), 1u);
    EXPECT_EQ(c.static_tables.scoped_ignore_prefix_fusions[0].second.size(), 2u);
  }
  ScopedEnv limit("QUENLOR_SCOPED_IGNORE_MAX_FUSION_PAIRS", "1");
  Constraint c = constraint_of(" +", tokens);
  try {
    compute_scoped_ignore_runtime_tokens(c, StaticRebuildSettings::read());
    ADD_FAILURE() << "two pairs passed a limit of one";
  } catch (const CompilationResourceLimit& error) {
    // The prefix "resource limit exceeded: " is the error's, added once when it reaches the caller.
    EXPECT_STREQ(error.what(), "scoped-ignore fusion pairs exceed QUENLOR_SCOPED_IGNORE_MAX_FUSION_PAIRS=1");
  }
}

TEST(ScopedIgnoreTokens, NeedsAParserToNameTheSkipTerminals) {
  ScopedEnv on(kSwitch, "");
  Constraint c = constraint_of(" +", {{0, " "}});
  c.template_parser.reset();
  EXPECT_THROW(compute_scoped_ignore_runtime_tokens(c, StaticRebuildSettings::read()), InternalInvariantViolation);
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
