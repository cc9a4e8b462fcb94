// Prepared candidate vocabularies on linked compositions (every boundary
// shard direct): the candidates `or_mask` sets are exactly those the full
// mask allows, on every policy and road; the boundary shard pass gives the
// same masks with and without them; a candidate set no root can start gives
// a zero mask without building a view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compiler/boundary/candidates/summary.h"
#include "composition.h"
#include "lark_composition.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/unlinked.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/dynamic_mask/prepared_vocab.h"
#include "runtime/dynamic_mask/recursive/recursive_transitions.h"
#include "runtime/load/constraint_load.h"
#include "runtime/save/constraint_save.h"
#include "runtime/state/constraint_state.h"

namespace quenlor {
namespace {

using runtime::dynamic_mask::PreparedMaskVocabulary;
using runtime::dynamic_mask::PreparedVocabSettings;
using runtime::dynamic_mask::PreparedVocabularyPolicy;
using runtime::dynamic_mask::PreparedVocabView;
using runtime::dynamic_mask::PureMaskByteDomain;

std::set<std::uint32_t> token_set(std::span<const std::uint32_t> mask) {
  std::set<std::uint32_t> out;
  for (std::uint32_t id = 0; id < mask.size() * 32; ++id) {
    if (mask[id / 32] >> (id % 32) & 1u) out.insert(id);
  }
  return out;
}

// Tokens that cross into and out of the child, and ones no state can start
// ("\x01").
Vocab candidate_vocab() {
  return Vocab::create({{0, "a"},
                        {1, "b"},
                        {2, "("},
                        {3, ")"},
                        {4, "(a"},
                        {5, "a)"},
                        {6, "ax"},
                        {7, "xa"},
                        {8, "a)b"},
                        {9, "\x01"},
                        {10, "\x01q"},
                        {11, "aa"},
                        {12, "(a)"}});
}

// "(" child ")" or "b", the child /a+/ with "x" separators.
std::shared_ptr<const runtime::Constraint> candidate_composition() {
  const Vocab vocab = candidate_vocab();
  Expected<runtime::Constraint, std::string> joined = test_support::compose_lark(
      "start: \"(\" X \")\" | \"b\"\nX: @token(999)", {{"X", "start: \"a\"+ (\"x\" \"a\"+)*"}}, vocab,
      Optimization::FastRuntime, false);
  EXPECT_TRUE(joined.has_value()) << (joined ? "" : joined.error());
  if (!joined) return nullptr;
  return std::make_shared<const runtime::Constraint>(std::move(*joined));
}

// The states of one accepted text, token by token.
std::vector<runtime::ConstraintState> candidate_walk(const std::shared_ptr<const runtime::Constraint>& c) {
  std::vector<runtime::ConstraintState> out;
  out.push_back(runtime::start(c));
  for (const std::uint32_t token : {2u, 0u, 7u, 11u, 3u}) {
    runtime::ConstraintState next = out.back().clone();
    EXPECT_FALSE(next.commit_token(token).has_value()) << "token " << token;
    out.push_back(std::move(next));
  }
  return out;
}

std::vector<std::uint32_t> composed_full_mask(const runtime::ConstraintState& state) {
  std::vector<std::uint32_t> mask(runtime::mask_len(state.constraint()), 0u);
  EXPECT_FALSE(state.fill_mask(mask).has_value());
  return mask;
}

// The full mask with one switch set ("1") for the fill only.
std::vector<std::uint32_t> with_switch(const char* variable, const runtime::ConstraintState& state) {
  const test_support::ScopedEnv on(variable, "1");
  return composed_full_mask(state);
}

// Every policy, from an empty mask and from one holding some candidates
// and a foreign bit: the candidates the full mask allows are added, nothing
// else changes.
void expect_exact_candidates(const PreparedVocabSettings& settings = {}, bool pruned_fixed_vocabulary = true) {
  runtime::SegmentedMaskSwitches switches;
  switches.pruned_fixed_vocabulary = pruned_fixed_vocabulary;
  const auto c = candidate_composition();
  ASSERT_NE(c, nullptr);
  const std::vector<std::uint32_t> candidates{12, 0, 4, 5, 8, 9, 10, 1, 4};
  for (const auto policy : {PreparedVocabularyPolicy::kEager, PreparedVocabularyPolicy::kLazyOnly,
                            PreparedVocabularyPolicy::kDeadHeadPreflight}) {
    auto prepared = PreparedMaskVocabulary::create(*c, candidates, policy, settings);
    ASSERT_TRUE(prepared) << prepared.error();
    const std::set<std::uint32_t> listed((*prepared)->original_ids().begin(), (*prepared)->original_ids().end());
    for (const runtime::ConstraintState& state : candidate_walk(c)) {
      const std::set<std::uint32_t> full = token_set(composed_full_mask(state));
      std::set<std::uint32_t> expected;
      for (const std::uint32_t id : listed) {
        if (full.count(id) != 0) expected.insert(id);
      }
      for (const bool prefilled : {false, true}) {
        std::vector<std::uint32_t> mask(runtime::mask_len(*c), 0u);
        std::set<std::uint32_t> want = expected;
        if (prefilled) {
          mask[0] |= (1u << 3) | (1u << 5);  // ")" is no candidate; "a)" is one
          want.insert(3);
          want.insert(5);
        }
        auto served = (*prepared)->or_mask(state, mask, switches);
        ASSERT_TRUE(served) << served.error();
        ASSERT_TRUE(*served);
        EXPECT_EQ(token_set(mask), want) << "policy " << int(policy) << " generation " << state.generation()
                                      << (prefilled ? " prefilled" : "");
      }
    }
  }
}

TEST(PreparedVocabMask, OrMaskSetsExactlyTheAdmittedCandidates) { expect_exact_candidates(); }

// The filtered road builds views over the candidates not yet in the mask;
// with capacity 1 each new subset replaces the last.
TEST(PreparedVocabMask, FilteredRoadSetsExactlyTheAdmittedCandidates) {
  PreparedVocabSettings settings;
  settings.view_capacity = 1;
  expect_exact_candidates(settings, /*pruned_fixed_vocabulary=*/false);
}

TEST(PreparedVocabMask, OnePrefixByteSetsExactlyTheAdmittedCandidates) {
  PreparedVocabSettings settings;
  settings.preflight_prefix_bytes = 1;
  expect_exact_candidates(settings, /*pruned_fixed_vocabulary=*/false);
}

TEST(PreparedVocabMask, EmptyAndFullyPresentListsWalkNothing) {
  const auto c = candidate_composition();
  ASSERT_NE(c, nullptr);
  const runtime::ConstraintState state = runtime::start(c);
  auto empty = PreparedMaskVocabulary::create(*c, {}, PreparedVocabularyPolicy::kDeadHeadPreflight);
  ASSERT_TRUE(empty);
  std::vector<std::uint32_t> mask(runtime::mask_len(*c), 0u);
  mask[0] = 1u << 3;
  auto none = (*empty)->or_mask(state, mask, {});
  EXPECT_TRUE(none && *none);
  EXPECT_EQ(mask[0], 1u << 3);
  // Every candidate already set: true, unchanged, and no view was needed.
  auto present = PreparedMaskVocabulary::create(*c, std::vector<std::uint32_t>{3}, PreparedVocabularyPolicy::kLazyOnly);
  ASSERT_TRUE(present);
  auto all = (*present)->or_mask(state, mask, {});
  EXPECT_TRUE(all && *all);
  EXPECT_EQ(mask[0], 1u << 3);
  EXPECT_FALSE((*present)->cached_vocab((*present)->original_ids())->has_value());
}

// Candidates whose first byte no root can read: a zero scratch mask, true,
// and the factory never called; a live head calls it once.
TEST(PreparedVocabMask, DeadHeadsBuildNoView) {
  const auto c = candidate_composition();
  ASSERT_NE(c, nullptr);
  for (const runtime::ConstraintState& state : candidate_walk(c)) {
    const std::vector<std::uint32_t> dead_ids{9, 10};
    std::optional<PureMaskByteDomain> dead = PureMaskByteDomain::for_ids(*c, dead_ids, {});
    ASSERT_TRUE(dead.has_value());
    int built = 0;
    const auto factory = [&]() -> Expected<PreparedVocabView, std::string> {
      ++built;
      return PreparedMaskVocabulary::make_vocab(*c, dead_ids, {});
    };
    std::vector<std::uint32_t> scratch(runtime::body_mask_len(*c), 0xFFFFFFFFu);
    std::size_t nodes = 0;
    auto answer = runtime::dynamic_mask::fill_pure_byte_mask_with_factory(state, scratch, *dead, factory, nodes);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(*answer);
    EXPECT_EQ(built, 0);
    EXPECT_EQ(nodes, 0u);
    EXPECT_TRUE(token_set(scratch).empty());
    std::vector<std::uint32_t> additive(runtime::body_mask_len(*c), 0xFFFFFFFFu);
    auto more = runtime::dynamic_mask::fill_recursive_mask_additive_factory(state, additive, *dead, factory, scratch);
    ASSERT_TRUE(more) << more.error();
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(token_set(additive).empty());
  }
  // "a" can start inside the child: the view is built and walked.
  const std::vector<runtime::ConstraintState> states = candidate_walk(c);
  const runtime::ConstraintState& inside = states[1];
  const std::vector<std::uint32_t> live_ids{0, 11};
  std::optional<PureMaskByteDomain> live = PureMaskByteDomain::for_ids(*c, live_ids, {});
  ASSERT_TRUE(live.has_value());
  int built = 0;
  std::vector<std::uint32_t> scratch(runtime::body_mask_len(*c), 0u);
  std::size_t nodes = 0;
  auto answer = runtime::dynamic_mask::fill_pure_byte_mask_with_factory(
      inside, scratch, *live,
      [&]() -> Expected<PreparedVocabView, std::string> {
        ++built;
        return PreparedMaskVocabulary::make_vocab(*c, live_ids, {});
      },
      nodes);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(built, 1);
  EXPECT_GT(nodes, 0u);
  EXPECT_EQ(token_set(scratch), (std::set<std::uint32_t>{0, 11}));
  // A view deeper than the domain promised is refused.
  PureMaskByteDomain shallow = *live;
  shallow.max_byte_len = 1;
  auto deep = runtime::dynamic_mask::fill_pure_byte_mask_with_factory(
      inside, scratch, shallow, [&] { return PreparedMaskVocabulary::make_vocab(*c, live_ids, {}); }, nodes);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "lazy vocabulary exceeds its certified byte horizon");
}

std::shared_ptr<const runtime::Constraint> fresh_or_loaded(Result<runtime::Constraint> linked, bool loaded) {
  EXPECT_TRUE(linked) << (linked ? "" : linked.error().display());
  if (!linked) return nullptr;
  if (!loaded) return std::make_shared<const runtime::Constraint>(std::move(*linked));
  Result<runtime::Constraint> back = runtime::load::load_with_vocab_policy(runtime::save::save(*linked), nullptr);
  EXPECT_TRUE(back) << (back ? "" : back.error().display());
  if (!back) return nullptr;
  return std::make_shared<const runtime::Constraint>(std::move(*back));
}

// The same grammars through compile_unlinked, bind and link, the child on
// FAST_BUILD (bound fresh, or loaded from its saved bytes): neither the
// parent nor the child has a template parser before the link installs one,
// and both must keep a boundary summary for it.
std::shared_ptr<const runtime::Constraint> unlinked_fast_build_composition(bool loaded, bool child_from_save) {
  const Vocab vocab = candidate_vocab();
  Result<UnlinkedConstraint> open =
      Grammar(GrammarSourceKind::Qlor, "qlor 1; start s; extern grammar X; nt s = \"(\" X \")\" | \"b\";")
          .compile_unlinked_with(vocab, {});
  EXPECT_TRUE(open) << (open ? "" : open.error().display());
  if (!open) return nullptr;
  std::shared_ptr<const runtime::Constraint> child =
      test_support::compile_lark("start: \"a\"+ (\"x\" \"a\"+)*", vocab, Optimization::FastBuild);
  if (child != nullptr && child_from_save) child = fresh_or_loaded(runtime::Constraint(*child), true);
  if (child == nullptr) return nullptr;
  EXPECT_EQ(child->template_parser, nullptr) << "the child's parser is installed by the link";
  Result<UnlinkedConstraint> bound = open->bind_value("X", child);
  EXPECT_TRUE(bound) << (bound ? "" : bound.error().display());
  if (!bound) return nullptr;
  return fresh_or_loaded(bound->link_with({}), loaded);
}

// The linked composition of candidate_composition's grammars under a
// template parent that keeps its boundary summary, so that both shards list
// candidates; fresh from the link, or saved and loaded.
std::shared_ptr<const runtime::Constraint> linked_candidate_composition(bool loaded) {
  const Vocab vocab = candidate_vocab();
  Result<runtime::DynamicConstraint> parent = [&] {
    const test_support::ScopedEnv native("QUENLOR_DYNAMIC_TEMPLATE_DFA", "1");
    return compile_dynamic_constraint(
        Grammar(GrammarSourceKind::Qlor, "qlor 1; start s; extern grammar X; nt s = \"(\" X \")\" | \"b\";"), vocab);
  }();
  EXPECT_TRUE(parent) << (parent ? "" : parent.error().display());
  if (!parent) return nullptr;
  runtime::Constraint primary = parent->primary();
  compiler::boundary_candidates::persist_boundary_candidate_summary(primary, vocab);
  const std::shared_ptr<const runtime::Constraint> child =
      test_support::compile_lark("start: \"a\"+ (\"x\" \"a\"+)*", vocab, Optimization::FastRuntime);
  if (child == nullptr) return nullptr;
  return fresh_or_loaded(compose_named_children(std::move(primary), {{"X", child}}, vocab, true), loaded);
}

// The composed mask is the same whether direct shards walk their
// candidates (from the opening stacks or from every stack) or take the
// dynamic fallback, on the fresh link and after a save and load alike: both
// plan the direct-shard road; linked by hand or through an unlinked parent
// with a FAST_BUILD child. Each switched fill is a fresh clone's: the state
// keeps the mask of its generation.
struct BoundaryPassCase {
  const char* name;
  bool unlinked_fast_build;
  bool loaded;
  bool child_from_save = false;
};

class BoundaryPass : public ::testing::TestWithParam<BoundaryPassCase> {};

TEST_P(BoundaryPass, MatchesTheDynamicFallback) {
  const BoundaryPassCase& p = GetParam();
  const auto c = p.unlinked_fast_build ? unlinked_fast_build_composition(p.loaded, p.child_from_save)
                                       : linked_candidate_composition(p.loaded);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->route_plan().route, runtime::MaskRoute::ComposedDirectShards);
  ASSERT_EQ(c->route_plan().route_without_candidates, runtime::MaskRoute::ComposedDynamic);
  const runtime::StaticDynamicOverlayMetadata& overlay = *c->composition.static_dynamic_overlay;
  std::set<std::uint32_t> listed;
  for (const runtime::SegmentedParserComponent& component : overlay.segmented_parser_components) {
    ASSERT_TRUE(component.boundary && component.boundary->candidate_tokens != nullptr) << "every shard lists candidates";
    listed.insert(component.boundary->candidate_tokens->begin(), component.boundary->candidate_tokens->end());
  }
  std::size_t served = 0;
  for (const runtime::ConstraintState& state : candidate_walk(c)) {
    std::vector<std::uint32_t> prepared(runtime::body_mask_len(*c), 0u);
    ASSERT_TRUE(state.or_segmented_boundary_shards_mask_impl(overlay, prepared));
    std::vector<std::uint32_t> fallback(runtime::body_mask_len(*c), 0u);
    {
      const test_support::ScopedEnv no_boundary_vocab("QUENLOR_DISABLE_BOUNDARY_VOCAB", "1");
      ASSERT_TRUE(state.or_segmented_boundary_shards_mask_impl(overlay, fallback));
    }
    // The candidates answer every shard (no fallback adds other tokens);
    // the fallback ORs the whole dynamic mask, of which they are the
    // crossing part.
    const std::set<std::uint32_t> walked = token_set(prepared);
    const std::set<std::uint32_t> all = token_set(fallback);
    for (const std::uint32_t id : walked) {
      EXPECT_EQ(listed.count(id), 1u) << "token " << id;
      EXPECT_EQ(all.count(id), 1u) << "token " << id;
    }
    served += walked.size();
    const std::vector<std::uint32_t> with = composed_full_mask(state.clone());
    EXPECT_EQ(with, with_switch("QUENLOR_DISABLE_BOUNDARY_VOCAB", state.clone())) << "generation " << state.generation();
    EXPECT_EQ(with, with_switch("QUENLOR_DISABLE_BOUNDARY_FRONTIER_SELECTION", state.clone()))
        << "generation " << state.generation();
  }
  EXPECT_GT(served, 0u) << "the walk crosses a shard through its candidates";
}

INSTANTIATE_TEST_SUITE_P(PreparedVocabMask, BoundaryPass,
                         ::testing::Values(BoundaryPassCase{"Fresh", false, false},
                                           BoundaryPassCase{"Loaded", false, true},
                                           BoundaryPassCase{"FastBuildChildFresh", true, false},
                                           BoundaryPassCase{"FastBuildChildLoaded", true, true},
                                           BoundaryPassCase{"FastBuildChildFromSave", true, false, true}),
                         [](const ::testing::TestParamInfo<BoundaryPassCase>& info) { return info.param.name; });

// A link primes the start mask on the road the composition takes: the
// shards the start state opens have their prepared vocabularies before any
// request (none under QUENLOR_DISABLE_DYNAMIC_START_PRIMING), and the masks
// along the walk are the unprimed constraint's.
TEST(PreparedVocabMask, TheLinkPrimesTheCandidateRoadsStartMask) {
  const Vocab vocab = candidate_vocab();
  const auto link = [&](bool primed) -> std::shared_ptr<const runtime::Constraint> {
    std::optional<test_support::ScopedEnv> off;
    if (!primed) off.emplace("QUENLOR_DISABLE_DYNAMIC_START_PRIMING", "1");
    Result<UnlinkedConstraint> open =
        Grammar(GrammarSourceKind::Qlor, "qlor 1; start s; extern grammar X; nt s = \"(\" X \")\" | \"b\";")
            .compile_unlinked_with(vocab, {});
    EXPECT_TRUE(open) << (open ? "" : open.error().display());
    if (!open) return nullptr;
    Result<UnlinkedConstraint> bound = open->bind_value(
        "X", test_support::compile_lark("start: \"a\"+ (\"x\" \"a\"+)*", vocab, Optimization::FastBuild));
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().display());
    if (!bound) return nullptr;
    Result<std::shared_ptr<const runtime::Constraint>> shared = link_shared(*bound, {});
    EXPECT_TRUE(shared) << (shared ? "" : shared.error().display());
    return shared ? *shared : nullptr;
  };
  const auto primed = link(true);
  const auto unprimed = link(false);
  ASSERT_NE(primed, nullptr);
  ASSERT_NE(unprimed, nullptr);
  ASSERT_EQ(primed->route_plan().route, runtime::MaskRoute::ComposedDirectShards);
  const auto& shards = primed->composition.static_dynamic_overlay->segmented_parser_components;
  ASSERT_TRUE(shards[0].boundary);
  EXPECT_NE(shards[0].boundary->mask_vocabulary.get(), nullptr) << "the start state opens the parent's shard";
  EXPECT_EQ(shards[1].boundary->mask_vocabulary.get(), nullptr) << "nor the child's";
  EXPECT_EQ(unprimed->composition.static_dynamic_overlay->segmented_parser_components[0].boundary->mask_vocabulary.get(),
            nullptr);
  const std::vector<runtime::ConstraintState> walk = candidate_walk(primed);
  const std::vector<runtime::ConstraintState> reference = candidate_walk(unprimed);
  ASSERT_EQ(walk.size(), reference.size());
  for (std::size_t i = 0; i < walk.size(); ++i) {
    EXPECT_EQ(composed_full_mask(walk[i]), composed_full_mask(reference[i])) << "step " << i;
  }
}

// A child whose lexer joins its keywords under epsilon moves takes the
// provider's factory fills, whose preflight asks the provider table: a
// candidate set is live when some root steps a first byte that is itself a
// candidate, after which a terminal ends, or that a second byte follows.
TEST(PreparedVocabMask, ProviderPreflightReadsFirstAndSecondBytes) {
  const Vocab vocab = Vocab::create({{0, "ka"}, {1, "kb"}, {2, "kak"}, {3, "z"}, {4, "c"}, {5, "kaz"}, {6, "\x01"},
                                     {7, "kq"}, {8, "zq"}, {9, "k"}});
  Expected<runtime::Constraint, std::string> joined = test_support::compose_lark(
      "start: G \"c\"\nG: @token(90)", {{"G", "start: (\"ka\" | \"kb\")+ \"z\""}}, vocab, Optimization::Balanced,
      false);
  ASSERT_TRUE(joined) << joined.error();
  const auto c = std::make_shared<const runtime::Constraint>(std::move(*joined));
  const auto routing = runtime::dynamic_mask::RecursiveFullWalkTransitions::new_for_parser_routing(
      *c, runtime::dynamic_mask::RecursiveFillSwitches::read());
  ASSERT_TRUE(routing.has_value());
  ASSERT_FALSE(routing->all_leaves_plain()) << "the keyword child takes the provider road";
  const runtime::ConstraintState start = runtime::start(c);
  runtime::ConstraintState after_ka = start.clone();
  ASSERT_FALSE(after_ka.commit_token(0).has_value());
  struct Case {
    const char* name;
    const runtime::ConstraintState* state;
    std::vector<std::uint32_t> ids;
    bool live;
  };
  const std::vector<Case> cases = {
      {"no root reads the first byte", &start, {6}, false},
      {"the second byte never follows", &start, {7}, false},
      {"the first byte is a whole candidate", &start, {7, 9}, true},
      {"a terminal ends after the first byte", &after_ka, {8}, true},
      {"a second byte follows", &after_ka, {1, 7}, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::optional<PureMaskByteDomain> domain = PureMaskByteDomain::for_ids(*c, test.ids, {});
    ASSERT_TRUE(domain.has_value());
    ASSERT_TRUE(domain->second_bytes.has_value());
    std::set<std::uint32_t> expected;
    for (const std::uint32_t id : token_set(composed_full_mask(*test.state))) {
      if (std::find(test.ids.begin(), test.ids.end(), id) != test.ids.end()) expected.insert(id);
    }
    int built = 0;
    const auto factory = [&]() -> Expected<PreparedVocabView, std::string> {
      ++built;
      return PreparedMaskVocabulary::make_vocab(*c, test.ids, {});
    };
    const std::uint32_t fill = test.live ? 0u : 0xFFFFFFFFu;
    std::vector<std::uint32_t> scratch(runtime::body_mask_len(*c), fill);
    std::size_t nodes = 0;
    auto answer = runtime::dynamic_mask::fill_pure_byte_mask_with_factory(*test.state, scratch, *domain, factory, nodes);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(*answer);
    EXPECT_EQ(built, test.live ? 1 : 0);
    EXPECT_EQ(nodes > 0, test.live);
    EXPECT_EQ(token_set(scratch), expected);
    const std::vector<std::uint32_t> baseline(runtime::body_mask_len(*c), 0u);
    std::vector<std::uint32_t> additive(runtime::body_mask_len(*c), fill);
    auto more = runtime::dynamic_mask::fill_recursive_mask_additive_factory(*test.state, additive, *domain, factory,
                                                                             baseline);
    ASSERT_TRUE(more) << more.error();
    EXPECT_EQ(built, test.live ? 2 : 0);
    EXPECT_EQ(token_set(additive), expected);
  }
}

}  // namespace
}  // namespace quenlor
