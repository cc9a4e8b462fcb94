// Nested repetition over nullable or ambiguous bodies, compiled for the
// dynamic engine from EBNF: every commit finishes, and acceptance, rejection
// and the masks follow a regular-expression reference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/state/dynamic_constraint_state.h"
#include "tests/runtime/dynamic_compile_fixture.h"

namespace quenlor::runtime {
namespace {

const std::vector<std::pair<vocab::TokenId, std::string>> kRepetitionTokens = {
    {0, "a"}, {1, "b"}, {2, "ab"}, {3, "aa"}, {4, "ba"}, {5, "bab"}, {6, "c"}};

DynamicConstraint compile_ebnf(const std::string& source) {
  const vocab::Vocab vocab = vocab::Vocab::create(kRepetitionTokens);
  return test_fixtures::compile_dynamic_fixture(source, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                compiler::parse_ebnf_to_named);
}

// Every string over {a, b} of length at most n, shortest first.
std::vector<std::string> strings_up_to(std::size_t n) {
  std::vector<std::string> out = {""};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() == n) continue;
    out.push_back(out[i] + "a");
    out.push_back(out[i] + "b");
  }
  return out;
}

TEST(NestedRepetition, CommitsFinishAndFollowTheReference) {
  // Fail within seconds, not minutes, should a reduction cycle come back
  // (unless the environment gives its own budget).
  const char* given = std::getenv("QUENLOR_GLR_MAX_ADVANCE_STEPS");
  const test_support::ScopedEnv budget("QUENLOR_GLR_MAX_ADVANCE_STEPS", given ? given : "1000000");
  struct Case {
    const char* grammar;
    const char* regex;  // the same language
  };
  const std::vector<Case> cases = {
      {R"(root ::= (("a" | "ab")*)*)", "(a|ab)*"},
      {R"(root ::= ("a"* "a"*)*)", "a*"},
      {R"(root ::= (("a" | "a")+)*)", "a*"},
      {R"(root ::= ((("ab")?)*)+)", "(ab)*"},
      {R"(root ::= ((("a"*)*)*)*)", "a*"},
      {R"(root ::= ("a" | "b"*)+)", "(a|b)*"},
      {R"(root ::= (("a"? "b"?)*)* "a")", "(a|b)*a"},
      {R"(root ::= ((("a" | "ab")+)? "b")*)", "((a|ab)*b)*"},
      {R"(root ::= ("a" ("b" | "ab")*)+ "b"?)", "(a(b|ab)*)+b?"},
      {"root ::= x \"b\"\nx ::= y | \"a\"\ny ::= x | x \"a\" | y\n", "a+b"},
      // Repetitions beside other alternatives must not repeat those.
      {R"(root ::= ("b"* | "a"+ | "ab") "ba")", "(b*|a+|ab)ba"},
  };
  const std::vector<std::string> texts = strings_up_to(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grammar);
    const DynamicConstraint constraint = compile_ebnf(c.grammar);
    const std::regex language(c.regex);
    const auto in_language = [&](const std::string& s) { return std::regex_match(s, language); };
    // Every viable prefix here completes within three more letters.
    const std::vector<std::string> tails = strings_up_to(3);
    const auto viable = [&](const std::string& s) {
      for (const std::string& tail : tails) {
        if (in_language(s + tail)) return true;
      }
      return false;
    };
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      DynamicConstraintState state = constraint.start();
      const std::optional<Error> error = state.commit_bytes(text);
      ASSERT_EQ(!error.has_value(), viable(text));
      EXPECT_EQ(state.is_accepting(), in_language(text));
      if (error || text.size() > 3) continue;
      // A token is allowed exactly when the text and its bytes stay viable.
      std::vector<std::uint32_t> mask(state.mask_len(), 0);
      ASSERT_FALSE(state.fill_mask(mask).has_value());
      for (const auto& [id, bytes] : kRepetitionTokens) {
        EXPECT_EQ((mask[id / 32] >> (id % 32) & 1u) != 0, viable(text + bytes)) << bytes;
      }
    }
  }
}

}  // namespace
}  // namespace quenlor::runtime
