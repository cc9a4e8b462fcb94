// The adaptive runtime tokenizer step on tokenizers with epsilon edges and
// hand-made state maps: its switches and limits, the TSID sets of product
// and fallback states, the product fields, and both refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "automata_support.h"
#include "compiler/static_compile/adaptive_runtime_tokenizer.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::compiler::static_compile {
namespace {

using test_support::ScopedEnv;

constexpr std::uint32_t kNone = 0xFFFFFFFF;

TEST(AdaptiveRuntimeTokenizer, SwitchesAndLimits) {
  struct OnCase {
    const char* value;
    bool on;
  };
  for (const OnCase& k : std::vector<OnCase>{{nullptr, false}, {"OFF ", false}, {"", false}, {"0", false},
                                             {"2", true}, {"enabled", true}}) {
    const ScopedEnv env("QUENLOR_RUNTIME_FULL_ADAPTIVE", k.value);
    EXPECT_EQ(runtime_full_adaptive_enabled(), k.on) << (k.value ? k.value : "unset");
  }
  struct LimitCase {
    const char* value;
    std::uint64_t states;
  };
  for (const LimitCase& k : std::vector<LimitCase>{{"0", 8192}, {"-5", 8192}, {"", 8192}, {"12x", 8192},
                                                   {"+100", 100}, {nullptr, 8192}}) {
    const ScopedEnv env("QUENLOR_ADAPTIVE_LEXER_MAX_STATES", k.value);
    EXPECT_EQ(adaptive_runtime_max_states(), k.states) << (k.value ? k.value : "unset");
  }
  EXPECT_EQ(adaptive_runtime_transition_growth_percent(), 600u);
  // The source's own count caps the limit; no transitions still allow one.
  EXPECT_EQ(adaptive_state_limit(50, 8192), 50u);
  EXPECT_EQ(adaptive_state_limit(50, 20), 20u);
  EXPECT_EQ(adaptive_state_limit(0, 8192), 1u);
  EXPECT_EQ(adaptive_transition_limit(0, 600), 1u);
  EXPECT_EQ(adaptive_transition_limit(7, 600), 42u);
  EXPECT_EQ(adaptive_transition_limit(~0ull, 600), ~0ull / 100);
}

// Every state of `source` its own TSID unless `tsids` says otherwise.
artifact::ManyToOneIdMap state_map(const lexer::Tokenizer& source, std::vector<std::uint32_t> tsids,
                                   std::uint32_t count) {
  tsids.resize(source.num_states(), 0);
  return artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(tsids), count);
}

TEST(AdaptiveRuntimeTokenizer, ProductStatesTakeTheirSubsetsTsids) {
  // After 'a' the product state stands for three source states, none of
  // whose closures it is; they get TSIDs 7, 3 and 7.
  const lexer::Tokenizer source = lexer::testing::regexes({"a?", "b*", "ab", "ac"});
  const auto det = source.try_full_determinization(1 << 20, 1 << 20);
  ASSERT_TRUE(det);
  const std::uint32_t after_a = *det->tokenizer.step(0, 'a');
  const std::vector<std::uint32_t>& members = det->source_subsets[after_a];
  ASSERT_EQ(members.size(), 3u);
  std::vector<std::uint32_t> tsids(source.num_states(), 0);
  tsids[members[0]] = 7;
  tsids[members[1]] = 3;
  tsids[members[2]] = 7;

  const ScopedEnv on("QUENLOR_RUNTIME_FULL_ADAPTIVE", "1");
  ::testing::internal::CaptureStderr();
  const std::optional<AdaptiveRuntimeTokenizer> out = adaptive_runtime_tokenizer(source, state_map(source, tsids, 8), true);
  const std::string line = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  EXPECT_NE(line.find("[quenlor/profile][runtime_full_adaptive] selected=true"), std::string::npos) << line;

  const std::uint32_t p = static_cast<std::uint32_t>(det->source_subsets.size());
  const std::uint32_t s = source.num_states();
  EXPECT_EQ(out->tokenizer->num_states(), p + s);
  EXPECT_EQ(out->source_state_offset, p);
  ASSERT_EQ(out->product_source_offsets.size(), p + 1);
  EXPECT_EQ(out->product_source_offsets.front(), 0u);
  EXPECT_EQ(out->product_source_offsets.back(), out->product_source_states.size());
  EXPECT_EQ(out->product_exact_source_states, det->source_states);
  EXPECT_EQ(std::vector<std::uint32_t>(out->product_source_states.begin() + out->product_source_offsets[after_a],
                                       out->product_source_states.begin() + out->product_source_offsets[after_a + 1]),
            members);

  const std::vector<std::uint32_t>& own = out->state_map.original_to_internal;
  ASSERT_EQ(own.size(), p + s);
  EXPECT_EQ(own[after_a], 3u);
  const auto listed = [&](std::uint32_t tsid, std::uint32_t state) {
    const auto& states = out->internal_tsid_to_states[tsid];
    return std::find(states.begin(), states.end(), state) != states.end();
  };
  EXPECT_TRUE(listed(3, after_a));
  EXPECT_TRUE(listed(7, after_a));
  for (std::uint32_t j = 0; j < s; ++j) {
    EXPECT_EQ(own[p + j], tsids[j]) << j;
    EXPECT_TRUE(listed(tsids[j], p + j)) << j;
  }
  for (const auto& states : out->internal_tsid_to_states) EXPECT_TRUE(std::is_sorted(states.begin(), states.end()));
}

TEST(AdaptiveRuntimeTokenizer, RefusalsLeaveNothing) {
  const lexer::Tokenizer source = lexer::testing::regexes({"ab|abcd", "[a-d]+", "b?c", "d*"});
  const artifact::ManyToOneIdMap map = state_map(source, {}, 1);
  EXPECT_FALSE(adaptive_runtime_tokenizer(source, map, false)) << "off by default";

  const ScopedEnv on("QUENLOR_RUNTIME_FULL_ADAPTIVE", "yes");
  {
    const ScopedEnv tight("QUENLOR_ADAPTIVE_LEXER_MAX_STATES", "+1");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(adaptive_runtime_tokenizer(source, map, true));
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("selected=false reason=determinization_limit source_states=" +
                        std::to_string(source.num_states()) + " state_limit=1 "),
              std::string::npos)
        << line;
  }
  // A source state without a TSID declines the step rather than index past
  // the lists.
  for (const std::uint32_t missing : {kNone, 1u}) {
    std::vector<std::uint32_t> tsids(source.num_states(), 0);
    tsids.back() = missing;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(adaptive_runtime_tokenizer(source, state_map(source, tsids, 1), true));
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("selected=false reason=empty_tsid_subset"), std::string::npos) << line;
  }
  // The TSID sets of product states alone.
  const std::vector<std::uint32_t> tsids = {7, 3, 7, 1};
  const std::optional<ProductTsids> sets =
      product_tsid_sets({{0, 1, 2}, {3}, {0, 2}}, std::vector<std::uint32_t>{kNone, 3, kNone}, tsids, 8);
  ASSERT_TRUE(sets);
  EXPECT_EQ(sets->sets, (std::vector<std::vector<std::uint32_t>>{{3, 7}, {1}, {7}}));
  EXPECT_EQ(sets->exact_closure_states, 1u);
  EXPECT_EQ(sets->singleton_states, 1u);
  EXPECT_EQ(sets->multi_tsid_states, 1u);
  EXPECT_EQ(sets->max_distinct_tsids, 2u);
  EXPECT_FALSE(product_tsid_sets({}, {}, tsids, 8));
  EXPECT_FALSE(product_tsid_sets({{}}, std::vector<std::uint32_t>{kNone}, tsids, 8));
}

}  // namespace
}  // namespace quenlor::compiler::static_compile
