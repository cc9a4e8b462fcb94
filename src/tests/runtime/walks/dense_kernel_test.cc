// The dense walk kernel over the lazy-union table of the dynamic lane's
// epsilon-root tokenizer: masks against the configuration kernel and the
// brute-force reference on random Lark grammars, vocabularies and prefixes,
// and the kernel's own edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/dynamic_mask/full_walk_dense/kernel.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_view.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "tests/runtime/walks/dense_glr_mask.h"
#include "tests/runtime/walks/glr_walk_fixture.h"

namespace quenlor::runtime::testing {
namespace {

namespace fwd = dynamic_mask::full_walk_dense;
using testing::must;

// Longer tokens over fewer bytes: deep subtrees with repeated bytes, where
// self-loops, the memo and the subtree shortcuts come into play.
std::vector<std::pair<std::uint32_t, std::string>> long_tokens(SplitMix64& rng) {
  std::set<std::string> seen;
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  const std::size_t n = 150 + rng.below(150);
  for (std::uint32_t id = 0; tokens.size() < n && id < 4 * n; ++id) {
    std::string bytes;
    const std::size_t len = 1 + rng.below(12);
    const char* alphabet = rng.below(2) == 0 ? "ab" : "abc";
    const std::size_t width = std::char_traits<char>::length(alphabet);
    for (std::size_t i = 0; i < len; ++i) bytes.push_back(alphabet[rng.below(width)]);
    if (seen.insert(bytes).second) tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), bytes);
  }
  return tokens;
}

// Sums `key=` over the captured kernel-phase lines tagged `tag`.
std::uint64_t sum_of(const std::string& text, const std::string& tag, const std::string& key) {
  std::uint64_t sum = 0;
  for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
    const std::size_t line_end = text.find('\n', at);
    const std::size_t k = text.find(" " + key + "=", at);
    if (k == std::string::npos || k > line_end) continue;
    sum += std::stoull(text.substr(k + key.size() + 2));
  }
  return sum;
}

TEST(DenseKernel, MatchesConfigKernelAndBruteForce) {
  // These walks need the epsilon-root tokenizer; the adaptive lexer would
  // merge its components.
  const quenlor::test_support::ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  struct Shape {
    const char* name;
    bool long_vocab;
    int rounds;
  };
  for (const Shape shape : {Shape{"short tokens", false, 160}, Shape{"long tokens", true, 60}}) {
    SCOPED_TRACE(shape.name);
    SplitMix64 rng(20261217);
    int compared = 0;
    int multi_root = 0;
    int guarded = 0;
    std::size_t accepted = 0;
    std::size_t total = 0;
    ::testing::internal::CaptureStderr();
    for (int round = 0; round < shape.rounds; ++round) {
      const std::string lark = random_lark(rng);
      GlrScenario sc(GlrGrammar::from_lark(lark),
                     shape.long_vocab ? long_tokens(rng) : random_tokens(rng, /*aliases=*/false));
      sc.vocab.set_grammar_quotiented(rng.below(2) == 0);
      // One store per grammar: later prefixes reuse its unions.
      fwd::SharedLazyUnionCache store;
      for (int q = 0; q < 4; ++q) {
        const std::string text = random_prefix(sc, rng);
        const std::set<RefConfig> roots = sc.committed(text);
        const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
        const auto dense = dense_mask(sc, constraint, roots, store, {.profile_generation = constraint.generation()});
        if (!dense) break;
        const std::set<std::uint32_t> expected = sc.reference(roots);
        const std::string where = "after '" + text + "' of\n" + lark;
        if (must(*dense) != expected) {
          ::testing::internal::GetCapturedStderr();
          FAIL() << "dense differs from the reference, " << where;
        }
        const Expected<std::vector<std::uint32_t>, std::string> config = sc.config_mask(constraint, roots);
        if (!config || dense->value() != config.value()) {
          ::testing::internal::GetCapturedStderr();
          FAIL() << "dense differs from the configuration kernel, " << where;
        }
        ++compared;
        multi_root += roots.size() > 1 ? 1 : 0;
        for (const RefConfig& cfg : roots) guarded += cfg.guards.empty() ? 0 : 1;
        accepted += expected.size();
        total += sc.tokens.size();
      }
    }
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(compared, shape.rounds * 2);
    EXPECT_GT(multi_root, 10);
    EXPECT_GT(guarded, 10);
    EXPECT_GT(accepted, total / 20);
    EXPECT_LT(accepted, total - total / 20);
    // One phases line per walk.
    EXPECT_EQ(sum_of(lines, "[dynamic_kernel_phases]", "generation"), 0u);
    std::size_t phase_lines = 0;
    for (std::size_t at = lines.find("[dynamic_kernel_phases]"); at != std::string::npos;
         at = lines.find("[dynamic_kernel_phases]", at + 1)) {
      ++phase_lines;
    }
    EXPECT_EQ(phase_lines, static_cast<std::size_t>(compared));
    if (shape.long_vocab && dynamic_mask::DynamicMaskSettings::read(0).acceleration) {
      EXPECT_GT(sum_of(lines, "[full_walk_acceleration]", "identity_subtrees"), 0u);
      EXPECT_GT(sum_of(lines, "[full_walk_acceleration]", "memo_hits"), 0u);
      // Guarded self-loop bytes answered without a step, same masks.
      if (dynamic_mask::DynamicMaskSettings::read(0).dense.guarded_pairs) EXPECT_GT(sum_of(lines, "[full_walk_acceleration]", "outer_hits"), 0u);
    }
    std::cerr << shape.name << ": compared=" << compared << " multi_root=" << multi_root << " guarded=" << guarded
              << " identity_subtrees=" << sum_of(lines, "[full_walk_acceleration]", "identity_subtrees")
              << " memo_hits=" << sum_of(lines, "[full_walk_acceleration]", "memo_hits")
              << " outer_hits=" << sum_of(lines, "[full_walk_acceleration]", "outer_hits")
              << " witness=" << sum_of(lines, "[live_branch_witness]", "subtrees") << "\n";
  }
}

// A chain of tokens "a", "aa", ...: the guarded pair of a growing `a+`
// maps itself on every byte below the second "a", so the subtree shares one
// verdict. Seven ops below it are too few for the identity shortcut, eight
// are enough; the mask is the same either way. The kernel-phase lines print
// once per call for the selected generation and never for another.
TEST(DenseKernel, IdentityShortcutThresholdAndPhaseLines) {
  // These walks need the epsilon-root tokenizer; the adaptive lexer would
  // merge its components.
  const quenlor::test_support::ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", nullptr);
  struct Case {
    std::size_t chain;
    std::uint64_t identity_subtrees;
  };
  for (const Case c : {Case{9, 0}, Case{10, 1}}) {
    SCOPED_TRACE(c.chain);
    std::vector<std::pair<std::uint32_t, std::string>> tokens;
    for (std::size_t k = 1; k <= c.chain; ++k) tokens.emplace_back(static_cast<std::uint32_t>(k), std::string(k, 'a'));
    tokens.emplace_back(0, "b");
    GlrScenario sc(GlrGrammar::from_lark("start: A B\nA: /a+/\nB: /b+/\n"), tokens);
    const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
    const std::set<RefConfig> roots = sc.committed("");
    fwd::SharedLazyUnionCache store;
    ::testing::internal::CaptureStderr();
    const auto dense =
        dense_mask(sc, constraint, roots, store, {.profile_generation = constraint.generation(), .twin_root = true});
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dense.has_value()) << "no lazy-union table for the epsilon-root tokenizer";
    EXPECT_EQ(must(*dense), sc.reference(roots));
    // The walk reads its acceleration per request, so the expectation does
    // too: the process-wide once-read may predate another test's setting.
    EXPECT_EQ(sum_of(lines, "[full_walk_acceleration]", "identity_subtrees"),
              dynamic_mask::DynamicMaskSettings::read(0).acceleration ? c.identity_subtrees : 0u);
    EXPECT_EQ(lines.find("[dynamic_kernel_phases]"), lines.rfind("[dynamic_kernel_phases]"));
    EXPECT_NE(lines.find("[quenlor/profile][dynamic_kernel_phases] generation=0 setup_us="), std::string::npos);
    // The profile run (ctest dense_kernel_switch.profile) also prints the
    // root and volume lines.
    if (DynamicMaskProfileSelector::from_env().selects(constraint.generation())) {
      EXPECT_NE(lines.find("[quenlor/profile][root_admitted_terminals] generation=0 root=0 count="), std::string::npos);
      EXPECT_NE(lines.find("[quenlor/profile][full_walk_volume] generation=0 ops="), std::string::npos);
      if (sc.config_tokenizer.exprs()) {
        EXPECT_NE(lines.find("[quenlor/profile][root_admitted_terminal_expr] generation=0 root=0 terminal=0 expr="),
                  std::string::npos);
      }
    }

    ::testing::internal::CaptureStderr();
    const auto other =
        dense_mask(sc, constraint, roots, store, {.profile_generation = constraint.generation() + 7, .twin_root = true});
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[dynamic_kernel_phases]"), std::string::npos);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(must(*other), must(*dense));
  }
}

// The deferred scope's finish: more than half the tokens allowed commits
// early to the negative way (the prefill, with the rejections recorded
// before and after the commit cleared); every token rejected commits early
// to an empty mask; a quotiented vocabulary never commits early and ends on
// the cheaper way; equal counts take the positive way.
TEST(DenseKernel, DeferredOutputFinish) {
  const std::vector<std::pair<std::uint32_t, std::string>> tokens{{0, "a"}, {1, "b"}, {5, "c"}, {40, "d"}};
  artifact::DynamicMaskVocab vocab = artifact::runtime_dynamic_vocab_for_vocab(vocab::Vocab::create(tokens));
  const std::span<const std::uint64_t> markers = vocab.full_walk_token_markers().span();
  ASSERT_EQ(markers.size(), 4u);
  const std::set<std::uint32_t> all{0, 1, 5, 40};
  struct Case {
    const char* name;
    bool quotiented;
    std::vector<bool> verdicts;
    std::set<std::uint32_t> expected;
    bool still_deferred;
  };
  const std::vector<Case> cases{
      {"all allowed", false, {true, true, true, true}, all, false},
      {"all allowed, quotiented", true, {true, true, true, true}, all, true},
      {"rejected after the negative commit", false, {true, true, true, false}, {0, 1, 5}, false},
      {"rejected before the negative commit", false, {false, true, true, true}, {1, 5, 40}, false},
      {"all rejected", false, {false, false, false, false}, {}, false},
      {"all rejected, quotiented", true, {false, false, false, false}, {}, true},
      {"equal counts", false, {true, false, false, true}, {0, 40}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vocab.set_grammar_quotiented(c.quotiented);
    std::vector<std::uint32_t> mask(2, 0xDEADBEEF);
    fwd::FullWalkOutput out(vocab, mask, fwd::FullWalkOutput::Scope::kDeferred,
                            vocab.subtree_original_tokens(0).size());
    for (std::size_t k = 0; k < markers.size(); ++k) out.record_token(markers[k], c.verdicts[k]);
    EXPECT_EQ(out.deferring(), c.still_deferred);
    out.deferred_finish();
    EXPECT_EQ(mask_token_set(mask), c.expected);
  }
}

}  // namespace
}  // namespace quenlor::runtime::testing
