// The pipeline's switch readers and the compile profile summary line.
#include "compiler/switches.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "compiler/tests/test_env.h"
#include "quenlor/error.h"

namespace quenlor::compiler {
namespace {

using testing::ScopedEnv;
using testing::ScopedEnvs;

// The strict switches refuse any other word, the empty one included, and
// show the prepared value; each keeps its own default.
TEST(CompilerSwitches, StrictSwitches) {
  const std::vector<std::pair<std::optional<std::string>, bool>> accepted = {
      {" TRUE ", true}, {"Yes", true}, {"0", false}, {"OFF", false},
      {"\u00a0true\u2003", true},  // Unicode white space is trimmed
  };
  for (const auto& [value, expected] : accepted) {
    ScopedEnv env("QUENLOR_LEXER_SINGLETONS", value);
    EXPECT_EQ(TokenizerSettings::read().singletons, expected) << *value;
  }
  {
    ScopedEnv singletons("QUENLOR_LEXER_SINGLETONS", std::nullopt);
    ScopedEnv nonliteral("QUENLOR_DYNAMIC_NONLITERAL_SINGLETONS", std::nullopt);
    EXPECT_FALSE(TokenizerSettings::read().singletons);
    EXPECT_TRUE(DynamicCompileSettings::read().nonliteral_singletons);
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "\"\""}, {"2", "\"2\""}, {" Maybe ", "\"maybe\""}};
  for (const auto& [value, shown] : refused) {
    ScopedEnv env("QUENLOR_DYNAMIC_NONLITERAL_SINGLETONS", value);
    const auto result =
        catch_internal_invariant([]() -> Result<bool> { return DynamicCompileSettings::read().nonliteral_singletons; });
    ASSERT_FALSE(result.has_value()) << value;
    EXPECT_EQ(result.error().message(), "invalid QUENLOR_DYNAMIC_NONLITERAL_SINGLETONS=" + shown +
                                            "; expected one of 1/0, true/false, yes/no, or on/off");
  }
}

TEST(CompilerSwitches, FalsyOffAndFalsyOn) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
    bool enabled_by_default;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, true}, {"", false, false},      {" NO ", false, false}, {"maybe", true, true},
      {"\xff", false, true},  // not UTF-8: unset
  };
  for (const Case& c : cases) {
    ScopedEnv forced("QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS", c.value);
    ScopedEnv automatic("QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS", c.value);
    const DynamicCompileSettings settings = DynamicCompileSettings::read();
    EXPECT_EQ(settings.master_provers_forced, c.enabled) << c.value.value_or("<unset>");
    EXPECT_EQ(settings.master_provers_automatic, c.enabled_by_default) << c.value.value_or("<unset>");
    EXPECT_EQ(master_provers_for_artifact(), c.enabled || c.enabled_by_default) << c.value.value_or("<unset>");
  }
}

TEST(CompilerSwitches, WholeCompileOnTheCertificationPool) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false}, {" 0 ", false}, {"  ", false}, {"1", true}, {"00", true}, {"off", true},
  };
  for (const auto& [value, on] : cases) {
    ScopedEnv whole("QUENLOR_TI_PARALLEL_WHOLE_COMPILE", value);
    EXPECT_EQ(ti_parallel_whole_compile(), on) << value.value_or("<unset>");
  }
}

TEST(CompilerSwitches, NumberLimits) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 1}, {"0", 1}, {" +9 ", 9}, {"4294967295", 4294967295u}, {"4294967296", 1}, {"9x", 1},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", value);
    EXPECT_EQ(DynamicCompileSettings::read().lexer_max_source_states, expected) << value.value_or("<unset>");
  }
}

TEST(CompilerSwitches, DeterminizationStateLimit) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 8192}, {"0", 8192}, {"12", 12}, {"x", 8192},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("QUENLOR_DYNAMIC_LEXER_MAX_STATES", value);
    EXPECT_EQ(DynamicCompileSettings::read().lexer_max_states, expected) << value.value_or("<unset>");
  }
}

TEST(EnvFlag, LexerAdaptive) {
  struct Case {
    std::optional<std::string> adaptive;
    std::optional<std::string> max_depth;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"0", "7", false}, {std::nullopt, "0", true}, {std::nullopt, std::nullopt, false},
      {"on", std::nullopt, true}, {"", "3", false},
  };
  for (const Case& c : cases) {
    ScopedEnv adaptive("QUENLOR_LEXER_ADAPTIVE", c.adaptive);
    ScopedEnv depth("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH", c.max_depth);
    EXPECT_EQ(TokenizerSettings::read().adaptive, c.expected);
  }
}

// A default value is the setting of an empty environment, so code handed
// `TokenizerSettings{}` behaves as an unset environment does.
TEST(CompilerSwitches, TokenizerAndDynamicDefaultsAreTheEmptyEnvironment) {
  ScopedEnvs unset;
  for (const char* name :
       {"QUENLOR_PROFILE_TOKENIZER_TIMING", "QUENLOR_PROFILE_TOKENIZER_DETAIL", "QUENLOR_PROFILE_TOKENIZER_TRACE",
        "QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "QUENLOR_LEXER_SINGLETONS", "QUENLOR_LEXER_ADAPTIVE",
        "QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH", "QUENLOR_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS",
        "QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS", "QUENLOR_DYNAMIC_LITERAL_GROUP_MIN_SIZE",
        "QUENLOR_DISABLE_SHARED_FACTORING", "QUENLOR_PROFILE_COMPILE_SUMMARY",
            "QUENLOR_PROFILE_DYNAMIC_VIRTUAL_SELECTION",
        "QUENLOR_PROFILE_SYNTHETIC_PLAN", "QUENLOR_DIRECT_TOKEN_QUOTIENT_COMPILE", "QUENLOR_ALLOW_LARGE_SYNTHETIC",
        "QUENLOR_SYNTHETIC_BOUNDED_TERMINALS", "QUENLOR_AGGRESSIVE_PARTITION_HORIZON",
        "QUENLOR_SYNTHETIC_VOCAB_ONLY_CANDIDATES", "QUENLOR_DYNAMIC_NONLITERAL_SINGLETONS",
        "QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", "QUENLOR_DYNAMIC_LEXER_MAX_STATES",
        "QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS", "QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS",
        "QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVER_MIN_CANDIDATES",
            "QUENLOR_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS",
        "QUENLOR_DYNAMIC_FORCE_CFG_RUNTIME", "QUENLOR_DISABLE_DYNAMIC_EARLY_OVERLAP",
        "QUENLOR_PROFILE_DYNAMIC_MASK_QUOTIENT", "QUENLOR_PROFILE_DYNAMIC_MASK_QUOTIENT_STATES",
        "QUENLOR_DYNAMIC_MASK_TOKEN_QUOTIENT", "QUENLOR_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS",
        "QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION",
        "QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION_MAX_DENSE_STATES"}) {
    unset.set(name, std::nullopt);
  }
  EXPECT_TRUE(TokenizerSettings::read() == TokenizerSettings{});
  EXPECT_TRUE(DynamicCompileSettings::read() == DynamicCompileSettings{});
}

// The product-trace switch keeps the caller's default only when unset (a
// value that is not UTF-8 counts as unset); a set value decides alone.
TEST(CompilerSwitches, ProductTraceDefaultsOnlyWhenUnset) {
  const std::vector<std::tuple<std::optional<std::string>, bool, bool>> cases = {
      {std::nullopt, true, false}, {"\xff", true, false}, {" 0 ", false, false},
      {"", false, false},          {"yes", true, true},
  };
  for (const auto& [value, default_on, default_off] : cases) {
    ScopedEnv env("QUENLOR_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", value);
    const TokenizerSettings settings = TokenizerSettings::read();
    EXPECT_EQ(settings.product_trace(true), default_on) << value.value_or("<unset>");
    EXPECT_EQ(settings.product_trace(false), default_off) << value.value_or("<unset>");
  }
}

TEST(CompileProfileSummary, LineAndSwitches) {
  CompilePhaseProfile profile;
  profile.prepare_ms = 1.5;
  profile.tokenizer_final_states = 12;
  profile.synthetic_certified = true;
  profile.tokenizer_raw_states = 40;
  profile.constraint_internal_tokens = 7;
  const std::string line = format_compile_profile_summary(std::nullopt, std::nullopt, profile);
  EXPECT_EQ(line.rfind("[quenlor/profile][compile] source=grammar prepare_ms=1.500 tokenizer_build_ms=0.000 "
                       "tokenizer_final_states=12 tokenizer_final_transitions=0 synthetic_candidate_terminals=0 "
                       "synthetic_certified=true ",
                       0),
            0u)
      << line;
  EXPECT_TRUE(line.ends_with(" parser_pm_joint_interned_ranges=0 tokenizer_raw_states=40 l1_family_tsids=0 "
                             "l1_family_internal_tokens=0 l2p_family_tsids=0 l2p_family_internal_tokens=0 "
                             "constraint_tsids=0 constraint_internal_tokens=7 finalize_ms=0.000 compile_ms=0.000 "
                             "total_ms=0.000"))
      << line;
  EXPECT_EQ(format_compile_profile_summary("qlor", 2.25, profile).rfind(
                "[quenlor/profile][compile] source=qlor import_ms=2.250 prepare_ms=1.500 ", 0),
            0u);

  {
    ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "0");
    ScopedEnv top("QUENLOR_PROFILE_COMPILE_TOP", std::nullopt);
    ::testing::internal::CaptureStderr();
    emit_compile_profile_summary(std::nullopt, std::nullopt, profile);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", std::nullopt);
    ScopedEnv top("QUENLOR_PROFILE_COMPILE_TOP", "1");
    ::testing::internal::CaptureStderr();
    emit_compile_profile_summary(std::nullopt, std::nullopt, profile);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + "\n");
  }
}

}  // namespace
}  // namespace quenlor::compiler
