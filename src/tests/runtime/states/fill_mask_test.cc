// The mask dispatcher over real compiled grammars: buffer checks, terminated
// states, end-token bits, the per-generation cache and the post-passes; and
// the brute-force property every mask road must keep: a token is allowed
// exactly when committing it leaves a live state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "tests/runtime/states/union_fixture.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "quenlor/vocab/packed_token_bytes.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/dynamic_mask/corrections.h"
#include "runtime/state/constraint_state.h"
#include "runtime/tests/lockstep_walk.h"

namespace quenlor::runtime {
namespace {

namespace lockstep = runtime::lockstep;
using test_fixtures::compile_union;
using test_fixtures::Pairs;
using test_fixtures::Words;

std::shared_ptr<const Constraint> compile_one(const std::string& source, const Pairs& tokens,
                                              std::vector<std::uint32_t> ends = {}) {
  return compile_union(source, tokens, std::move(ends)).shared_constraint(0);
}

using test_fixtures::has;
using test_fixtures::kAbTokens;

using lockstep::reference_mask;

TEST(FillMask, BufferLengthChecks) {
  // The end token 100 raises the need to four words; the body needs two.
  const auto constraint = compile_one(R"(start: "a" "b")", kAbTokens, {100});
  ASSERT_EQ(mask_len(*constraint), 4u);
  ASSERT_EQ(body_mask_len(*constraint), 2u);
  ConstraintState state = start_dynamic(constraint);
  for (std::size_t len : {0u, 1u, 3u}) {
    Words buffer(len, 0xDEADBEEF);
    std::optional<Error> failure = state.fill_mask(buffer);
    ASSERT_TRUE(failure.has_value()) << len;
    EXPECT_EQ(failure->message(), "mask buffer is smaller than constraint mask");
    EXPECT_EQ(buffer, Words(len, 0xDEADBEEF)) << "a refused buffer is untouched";
  }
  for (std::size_t len : {4u, 7u}) {
    Words buffer(len, 0xFFFFFFFF);
    ASSERT_FALSE(state.fill_mask(buffer).has_value());
    Words want(len, 0);
    want[0] = (1u << 0) | (1u << 2);  // "a", "ab"
    EXPECT_EQ(buffer, want) << "extra words and the clear end token are zeroed";
  }
  EXPECT_EQ(state.mask(), reference_mask(state, 4));
}

TEST(FillMask, EndTokenBitsFollowAcceptanceAndTerminationZeroes) {
  const auto constraint = compile_one(R"(start: "a"+)", kAbTokens, {100, 7});
  ConstraintState state = start_dynamic(constraint);
  Words mask(4, 0xFFFFFFFF);
  ASSERT_FALSE(state.fill_mask(mask).has_value());
  EXPECT_FALSE(has(mask, 100));
  EXPECT_FALSE(has(mask, 7));
  ASSERT_FALSE(state.commit_token(0).has_value());
  // Cached body, fresh end bits: the second fill of the generation is a hit.
  for (int round = 0; round < 2; ++round) {
    std::fill(mask.begin(), mask.end(), 0u);
    ASSERT_FALSE(state.fill_mask(mask).has_value());
    EXPECT_TRUE(has(mask, 100) && has(mask, 7) && has(mask, 0)) << round;
    EXPECT_EQ(mask, reference_mask(state, 4));
  }
  ASSERT_FALSE(state.commit_token(100).has_value());
  ASSERT_TRUE(state.terminated());
  std::fill(mask.begin(), mask.end(), 0xFFFFFFFF);
  ASSERT_FALSE(state.fill_mask(mask).has_value());
  EXPECT_EQ(mask, Words(4, 0));
}

TEST(FillMask, SecondFillOfAGenerationIsACacheHit) {
  const auto constraint = compile_one(R"(start: "a" "b" "c")", kAbTokens);
  const test_support::ScopedEnv profile("QUENLOR_PROFILE_DYNAMIC_STATE_CACHE_GENERATION", "+1");
  ConstraintState state = start_dynamic(constraint);
  Words first(2), second(2);
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(state.fill_mask(first).has_value());  // generation 0: silent
  ASSERT_FALSE(state.commit_token(0).has_value());
  ASSERT_FALSE(state.fill_mask(first).has_value());
  ASSERT_FALSE(state.fill_mask(second).has_value());
  ASSERT_FALSE(state.commit_token(1).has_value());
  ASSERT_FALSE(state.fill_mask(second).has_value());  // generation 2: silent
  const std::string err = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = err.substr(at, end - at);
    if (line.rfind("[quenlor/profile][dynamic_state_cache]", 0) == 0) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0].rfind("[quenlor/profile][dynamic_state_cache] generation=1 local_hit=false local_us=", 0), 0u);
  EXPECT_NE(lines[0].find(" dynamic_us="), std::string::npos);
  EXPECT_NE(lines[0].find(" store_us="), std::string::npos);
  EXPECT_EQ(lines[1].rfind("[quenlor/profile][dynamic_state_cache] generation=1 local_hit=true local_us=", 0), 0u);
  EXPECT_TRUE(has(second, 3));  // "c" after "a" "b"
}

TEST(FillMask, CorrectionsSettleSpecialPlaceholderAndEmptyByteTokens) {
  // Terminal t is taken by no stack; `a` is the first terminal, which the
  // start state takes. Token 3 is bound to t and to a placeholder slot on t;
  // token 4 (empty bytes) and token 6 are bound to `a`; token 5 has empty
  // bytes and no pair.
  auto base = compile_one(R"(start: "a" "b")", kAbTokens);
  Constraint constraint = *base;
  const std::uint32_t t = static_cast<std::uint32_t>(constraint.terminal_display_names.size());
  const std::uint32_t a = 0;
  constraint.special_token_terminals = {{t, 3}, {a, 4}, {a, 6}};
  constraint.composition.late_grammar_slots.push_back({"sub", t});
  constraint.empty_byte_token_ids = Table<std::uint32_t>(std::vector<std::uint32_t>{4, 5});
  ConstraintState state = start_dynamic(std::make_shared<const Constraint>(std::move(constraint)));
  struct Case {
    Words in;
    Words out;
  };
  const std::vector<Case> cases{
      {{0xFFFFFFFF}, {~((1u << 3) | (1u << 5))}},  // placeholder and byte-less non-special cleared
      {{0}, {(1u << 4) | (1u << 6)}},              // special tokens the start state takes are set
      {{}, {}},                                    // ids past the end are never touched
  };
  for (const Case& c : cases) {
    Words mask = c.in;
    dynamic_mask::apply_token_corrections(state.constraint(), state.parser_states(), mask);
    EXPECT_EQ(mask, c.out);
  }
}

// ---- The reference property.

// A random rule over the letters a, b, c: nested sequences, choices,
// repetitions and optional parts, with one regular terminal.
std::string random_rule(std::mt19937& rng, int depth) {
  const std::vector<std::string> atoms = {R"("a")", R"("b")", R"("c")", R"("ab")", "WORD"};
  if (depth == 0) return atoms[rng() % atoms.size()];
  switch (rng() % 5) {
    case 0:
      return random_rule(rng, depth - 1) + " " + random_rule(rng, depth - 1);
    case 1:
      return "(" + random_rule(rng, depth - 1) + " | " + random_rule(rng, depth - 1) + ")";
    case 2:
      return "(" + random_rule(rng, depth - 1) + ")+";
    case 3:
      return "[" + random_rule(rng, depth - 1) + "] " + random_rule(rng, depth - 1);
    default:
      return "item " + random_rule(rng, depth - 1);
  }
}

// A random grammar of those rules: `start`, an `item` rule it may call, WORD
// and ignored spaces.
std::string random_letter_grammar(std::mt19937& rng) {
  return "start: " + random_rule(rng, 3) + "\nitem: " + random_rule(rng, 1) + "\nWORD: /c[ab]*/\n%ignore \" \"\n";
}

Pairs random_vocab(std::mt19937& rng) {
  const std::string letters = "abc ";
  Pairs out;
  std::uint32_t id = 0;
  for (int i = 0; i < 24; ++i) {
    std::string bytes;
    const int len = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < len; ++k) bytes.push_back(letters[rng() % letters.size()]);
    id += 1 + rng() % 5;  // ids with gaps
    out.emplace_back(id, bytes);
  }
  return out;
}

TEST(FillMask, AgreesWithTrialCommitsOnRandomGrammars) {
  std::mt19937 rng(20240618);
  int checked = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string source = random_letter_grammar(rng);
    const Pairs tokens = random_vocab(rng);
    const std::uint32_t end = tokens.back().first + 1 + rng() % 40;
    std::shared_ptr<const Constraint> constraint;
    try {
      constraint = compile_one(source, tokens, {end});
    } catch (const std::exception& e) {
      continue;  // a grammar the compiler refuses (e.g. ambiguous terminals)
    }
    ConstraintState state = start_dynamic(constraint);
    const std::size_t len = mask_len(*constraint);
    for (int step = 0; step < 10; ++step) {
      Words mask(len + 1, 0xA5A5A5A5);
      ASSERT_FALSE(state.fill_mask(mask).has_value());
      Words want = reference_mask(state, len + 1);
      ASSERT_EQ(mask, want) << source << " step " << step;
      ++checked;
      // Mostly an allowed token; now and then any token, which may reject.
      std::vector<std::uint32_t> allowed = lockstep::allowed_tokens(mask, tokens);
      if (has(mask, end) && rng() % 4 == 0) allowed = {end};
      (void)state.commit_token(lockstep::pick_token(allowed, tokens, rng, 6));
      if (state.terminated() || state.is_rejected()) {
        ASSERT_FALSE(state.fill_mask(mask).has_value());
        ASSERT_EQ(mask, reference_mask(state, len + 1));
        break;
      }
    }
  }
  EXPECT_GT(checked, 150);
}

// A loaded constraint reads its token bytes from a packed table lying in its
// artifact instead of the vocabulary's entry table: every answer stays the same.
TEST(FillMask, PackedTokenBytesAnswerLikeTheEntryTable) {
  std::mt19937 rng(77);
  int checked = 0;
  for (int round = 0; round < 30; ++round) {
    const std::string source = random_letter_grammar(rng);
    Pairs tokens = random_vocab(rng);
    tokens.emplace_back(tokens.back().first + 3, "");  // a token without bytes
    const std::uint32_t end = tokens.back().first + 1 + rng() % 40;
    std::shared_ptr<const Constraint> plain;
    try {
      plain = compile_one(source, tokens, {end});
    } catch (const std::exception& e) {
      continue;
    }
    // The table sits behind other bytes of the artifact, read in place.
    std::vector<std::uint8_t> artifact = {1, 2, 3};
    const std::vector<std::uint8_t> table = vocab::pack_token_bytes(*plain->token_bytes);
    artifact.insert(artifact.end(), table.begin(), table.end());
    const auto backing = artifact_bytes::ArtifactBacking::from_vector(std::move(artifact));
    auto view = vocab::PackedTokenBytes::parse_backed(backing, 3, table.size());
    ASSERT_TRUE(view) << view.error();
    auto copy = std::make_shared<Constraint>(*plain);
    copy->packed_token_bytes = *view;
    copy->token_bytes = std::make_shared<const vocab::VocabEntries>();
    const std::shared_ptr<const Constraint> packed = copy;
    ASSERT_EQ(mask_len(*packed), mask_len(*plain));
    ASSERT_EQ(lookup_token_bytes(*packed, tokens.back().first), std::optional<std::string_view>(""));
    const auto check = [&](const ConstraintState& a, const ConstraintState& b, const std::string& where) {
      lockstep::expect_same(a, b, where);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(lockstep::fill(b), reference_mask(b, mask_len(*plain))) << where;
      ++checked;
    };
    lockstep::walks_in_lockstep(plain, packed, tokens, {.walks = 1, .steps = 10, .start = &start_dynamic}, rng, source,
                                check);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(checked, 80);
}

}  // namespace
}  // namespace quenlor::runtime
