// The early-overlap road of dynamic compiles: which grammars take it, and
// that its constraint is the core road's byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/tests/grammar_names.h"
#include "quenlor/dynamic_transfer.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/constraint/dynamic_constraint.h"

namespace quenlor::compiler {
namespace {

using namespace testing;

vocab::Vocab vocab_of_letters() {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  const char* pieces[] = {"a", "b", "c", "0", "1", "2", "a0", "b1", "c2", "ab", "q", "zz"};
  vocab::TokenId id = 0;
  for (const char* p : pieces) pairs.emplace_back(id++, p);
  return vocab::Vocab::create(std::move(pairs));
}

// A chain of `rules` rules: n_i -> t_i n_(i+1), the last n -> t; terminal i
// is "a", "b" or "c" followed by i's last digit, so terminals repeat and the
// shared domain merges them. `first_literal` replaces terminal 0.
GrammarDef chain(std::size_t rules, std::optional<std::string> first_literal = std::nullopt) {
  GrammarDef g;
  g.start = 0;
  for (std::uint32_t i = 0; i < rules; ++i) {
    std::string text = std::string(1, static_cast<char>('a' + i % 3)) + std::to_string(i % 3);
    if (i == 0 && first_literal) text = *first_literal;
    g.terminals.push_back(Terminal::literal(i, text));
    Rule rule{i, {Symbol::terminal(i)}};
    if (i + 1 < rules) rule.rhs.push_back(Symbol::nonterminal(i + 1));
    g.rules.push_back(std::move(rule));
  }
  return g;
}

// The chain whose first rule begins with x -> "zz", defined last: the
// parser side inlines x, so the two sides' rules differ.
GrammarDef chain_with_inlined_prefix(std::size_t rules) {
  GrammarDef g = chain(rules);
  const std::uint32_t x = static_cast<std::uint32_t>(rules);
  const std::uint32_t zz = static_cast<std::uint32_t>(g.terminals.size());
  g.terminals.push_back(Terminal::literal(zz, "zz"));
  g.rules[0].rhs.insert(g.rules[0].rhs.begin(), Symbol::nonterminal(x));
  g.rules.push_back(Rule{x, {Symbol::terminal(zz)}});
  return g;
}

struct Compiled {
  std::vector<std::uint8_t> bytes;
  std::string profile;
};

Compiled compile(GrammarDef g, const vocab::Vocab& vocab, runtime::DynamicParserBackend backend) {
  const ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  Result<runtime::DynamicConstraint> dc =
      compile_dynamic_owned_impl(std::move(g), vocab, glr::GlrTableConstruction::ExperimentalCoreMerged, true, backend);
  Compiled out;
  out.profile = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(dc.has_value());
  if (!dc) return out;
  Result<std::vector<std::uint8_t>> saved = save_dynamic_constraint(*dc);
  EXPECT_TRUE(saved.has_value());
  if (saved) out.bytes = std::move(*saved);
  return out;
}

bool took_early_road(const Compiled& c) { return c.profile.find("[dynamic_early_overlap]") != std::string::npos; }

TEST(EarlyOverlap, LargeGrammarsGiveTheCoreRoadsConstraint) {
  const vocab::Vocab vocab = vocab_of_letters();
  for (const auto backend : {runtime::DynamicParserBackend::Ordinary, runtime::DynamicParserBackend::TemplateDfa}) {
    for (const bool prefixed : {false, true}) {
      const GrammarDef g = prefixed ? chain_with_inlined_prefix(70) : chain(70);
      const Compiled early = compile(g, vocab, backend);
      ASSERT_TRUE(took_early_road(early)) << early.profile;
      // The shared domain already holds exactly the used terminals.
      EXPECT_NE(early.profile.find("terminal_domain_changed=false"), std::string::npos) << early.profile;
      Compiled core;
      {
        const ScopedEnv off("QUENLOR_DISABLE_DYNAMIC_EARLY_OVERLAP", "1");
        core = compile(g, vocab, backend);
      }
      EXPECT_FALSE(took_early_road(core));
      EXPECT_FALSE(core.bytes.empty());
      EXPECT_EQ(early.bytes, core.bytes) << "prefixed " << prefixed;
    }
  }
}

TEST(EarlyOverlap, RoadConditions) {
  const vocab::Vocab vocab = vocab_of_letters();
  const auto road = [&](GrammarDef g) {
    return took_early_road(compile(std::move(g), vocab, runtime::DynamicParserBackend::Ordinary));
  };
  EXPECT_FALSE(road(chain(64)));
  EXPECT_TRUE(road(chain(65)));
  // A literal of 65,535 bytes costs the whole budget.
  EXPECT_FALSE(road(chain(65, std::string(65535, 'a'))));
  struct Case {
    const char* variable;
    const char* value;
    bool road;
  };
  for (const Case& k : std::vector<Case>{{"QUENLOR_DISABLE_DYNAMIC_EARLY_OVERLAP", "YES", false},
                                         {"QUENLOR_DISABLE_DYNAMIC_EARLY_OVERLAP", " true ", false},
                                         {"QUENLOR_DISABLE_DYNAMIC_EARLY_OVERLAP", "2", true},
                                         {"QUENLOR_DISABLE_DYNAMIC_EARLY_OVERLAP", "", true},
                                         {"QUENLOR_DISABLE_MACRO_PARALLELISM", "1", false},
                                         {"QUENLOR_PROFILE_DYNAMIC_MASK_QUOTIENT", "", false}}) {
    const ScopedEnv env(k.variable, k.value);
    EXPECT_EQ(road(chain(65)), k.road) << k.variable << "=" << k.value;
  }
}

}  // namespace
}  // namespace quenlor::compiler
