// The last stages of the template-boundary installation on small composed
// constraints from the composition driver, with hand-made lexical shard
// walks: program selection, the published shards in the overlay, the
// backend, the phase lines, and masks and commits the installation must
// not change. Then the refusals on forged inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "composition.h"
#include "lark_composition.h"
#include "compiler/composition/template_boundary_publish.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::boundary_publication_test {
namespace {

using compiler::template_boundary::PublicationInputs;
using runtime::Constraint;
using weight::TokenSet;
using weight::Weight;

using test_support::vocab_of;

const std::vector<std::string> kTokens = {"a", "b", "x", "xa", "ab", "aa", "xab", "bx"};

// The composition driver's constraint of a parent with one child slot, as
// linking left it (the boundary not installed).
Constraint composed_one_child(const Vocab& vocab) {
  Expected<Constraint, std::string> joined = test_support::compose_lark(
      "start: \"x\" G\nG: @token(90)", {{"G", "start: \"a\" | \"a\" \"b\""}}, vocab, Optimization::Auto, false);
  EXPECT_TRUE(joined) << (joined ? "" : joined.error());
  joined->composition.late_bind_vocab.get_or_init([&] { return vocab; });
  return std::move(*joined);
}

Weight tokens_at_tsid0(std::vector<std::uint32_t> classes) {
  return Weight::from_token_set_for_tsid(0, TokenSet::from_values(classes));
}

// A walk from `component` over `labels`: states 0 .. labels.size(), every
// union state in TSID 0, token class k the model token k; only the last
// state is final, with `final_classes`.
compiler::boundary_walk::BuiltBoundaryShardWalk walk_of(std::uint32_t component, std::vector<std::int32_t> labels,
                                                        std::vector<std::uint32_t> edge_classes,
                                                        std::vector<std::uint32_t> final_classes,
                                                        std::uint32_t union_states, std::uint32_t tokens) {
  compiler::boundary_walk::BuiltBoundaryShardWalk walk;
  weighted_automata::DWA& dwa = walk.output.dwa;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::uint32_t next = dwa.add_state();
    dwa.add_transition(next - 1, labels[i], next, tokens_at_tsid0(edge_classes));
  }
  dwa.set_final_weight(static_cast<std::uint32_t>(labels.size()), tokens_at_tsid0(final_classes));
  walk.output.id_map.tokenizer_states =
      artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::vector<std::uint32_t>(union_states, 0), 1);
  std::vector<std::uint32_t> identity(tokens);
  for (std::uint32_t t = 0; t < tokens; ++t) identity[t] = t;
  walk.output.id_map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(identity, tokens);
  walk.start_component = component;
  walk.tokens.insert(edge_classes.begin(), edge_classes.end());
  return walk;
}

// Everything the publication reads besides the walks, in the union
// coordinate of the composed constraint's layout: one TSID per union state,
// the identity over the tokens, no possible matches.
struct Publication {
  std::shared_ptr<const runtime::RecursiveParserLayout> layout;
  std::vector<std::uint32_t> union_offsets, leaf_state_counts;
  std::uint32_t union_states = 0;
  artifact::ManyToOneIdMap state_map, token_map;
  std::map<std::uint32_t, Weight> possible_matches;
  std::vector<compiler::boundary_walk::BuiltBoundaryShardWalk> walks;

  Publication(const Constraint& c, std::uint32_t tokens) : layout(*c.recursive_parser_layout()) {
    EXPECT_TRUE(layout);
    for (std::size_t i = 0; i < layout->leaves.size(); ++i) {
      union_offsets.push_back(layout->leaf_tokenizer_state_offsets[i] + 1);
      const std::uint32_t next = i + 1 < layout->leaves.size() ? layout->leaf_tokenizer_state_offsets[i + 1]
                                                                : layout->total_tokenizer_states;
      leaf_state_counts.push_back(next - layout->leaf_tokenizer_state_offsets[i]);
    }
    union_states = layout->total_tokenizer_states + 1;
    std::vector<std::uint32_t> states(union_states), ids(tokens);
    for (std::uint32_t u = 0; u < union_states; ++u) states[u] = u;
    for (std::uint32_t t = 0; t < tokens; ++t) ids[t] = t;
    state_map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(states, union_states);
    token_map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(ids, tokens);
  }

  PublicationInputs inputs(bool profile) {
    PublicationInputs in;
    in.control_depth = 2;
    in.layout = layout.get();
    in.walks = &walks;
    in.union_offsets = union_offsets;
    in.leaf_state_counts = leaf_state_counts;
    in.state_map = &state_map;
    in.token_map = &token_map;
    in.possible_matches = &possible_matches;
    in.link_grammar_usable = true;
    in.profile = profile;
    in.start = std::chrono::steady_clock::now();
    in.settings = compiler::BoundarySettings::read();
    return in;
  }
};

bool has_push_label(const weighted_automata::DWA& dwa) {
  for (const weighted_automata::DWAState& state : dwa.states) {
    weighted_automata::DwaTransitionEntries entries = state.transitions.entries();
    while (std::optional<weighted_automata::DwaEntry> entry = entries.next()) {
      if (entry->label < 0) return true;
    }
  }
  return false;
}

// Masks, acceptance and commits along random token walks. Hand-made shards
// cross with made-up tokens, which the static roads would read: then only
// the exact path's masks of `after` are compared.
void expect_same_behaviour(std::shared_ptr<const Constraint> before, std::shared_ptr<const Constraint> after,
                           std::uint32_t tokens, bool exact_path_only = false) {
  std::mt19937 rng(121);
  for (int round = 0; round < 40; ++round) {
    runtime::ConstraintState a = runtime::start(before);
    runtime::ConstraintState b = runtime::start(after);
    for (int step = 0; step < 6; ++step) {
      std::vector<std::uint32_t> mask = b.mask();
      if (exact_path_only) b.fill_mask_dynamic(mask);
      ASSERT_EQ(a.mask(), mask) << "round " << round << " step " << step;
      ASSERT_EQ(a.is_accepting(), b.is_accepting());
      const std::uint32_t token = rng() % tokens;
      const bool ok_a = !a.commit_token(token).has_value();
      const bool ok_b = !b.commit_token(token).has_value();
      ASSERT_EQ(ok_a, ok_b) << "token " << token;
      if (!ok_a) break;
    }
  }
}

TEST(BoundaryPublication, ShardsGoIntoTheOverlayAndTheBackendBecomesStatic) {
  const Vocab vocab = vocab_of(kTokens);
  const Constraint original = composed_one_child(vocab);
  ASSERT_EQ(original.runtime_backend, runtime::ConstraintRuntimeBackend::Dynamic);
  Constraint c = original;
  Publication p(c, kTokens.size());
  const std::uint32_t control_start = c.template_parser->composition->control_start;
  ASSERT_GE(control_start, 2u);
  // Component 0: one terminal that ends the token (admission only).
  // Component 1: a terminal inside the token, then one that ends it.
  p.walks.push_back(walk_of(0, {0}, {0}, {0, 1}, p.union_states, kTokens.size()));
  p.walks.push_back(walk_of(1, {1, 0}, {3}, {3}, p.union_states, kTokens.size()));

  const std::vector<compiler::boundary_walk::BuiltBoundaryShardWalk>& walks = p.walks;
  Result<compiler::template_boundary::ProgramSelection> selection =
      compiler::template_boundary::select_boundary_programs(walks, control_start,
                                                            c.template_parser->composition->programs.size());
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->admitted, (std::set<std::uint32_t>{0}));
  EXPECT_TRUE(selection->programs.contains(1));
  EXPECT_FALSE(selection->programs.contains(0));
  for (std::uint32_t id = control_start; id < c.template_parser->composition->programs.size(); ++id) {
    EXPECT_TRUE(selection->programs.contains(id)) << id;
  }

  std::optional<Error> failed;
  std::string err;
  {
    test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "");
    ::testing::internal::CaptureStderr();
    failed = compiler::template_boundary::publish_boundaries(p.inputs(true), c);
    err = ::testing::internal::GetCapturedStderr();
  }
  ASSERT_EQ(failed, std::nullopt) << failed->display();

  EXPECT_EQ(c.runtime_backend, runtime::ConstraintRuntimeBackend::Static);
  EXPECT_TRUE(c.static_tables.possible_matches_complete);
  EXPECT_EQ(c.saved.serialized_artifact_cache, nullptr);
  const runtime::StaticDynamicOverlayMetadata& overlay = *c.composition.static_dynamic_overlay;
  ASSERT_EQ(overlay.segmented_boundary_shards.size(), 2u);
  for (const runtime::SegmentedBoundaryShard& shard : overlay.segmented_boundary_shards) {
    EXPECT_EQ(shard.accepts_empty_stack, shard.start_component == 0);
    const auto* backend = std::get_if<runtime::BoundaryBackendStaticParser>(&shard.backend);
    ASSERT_NE(backend, nullptr);
    ASSERT_TRUE(backend->parser->recursive_parser_dwa);
    EXPECT_FALSE(has_push_label(*backend->parser->recursive_parser_dwa));
    ASSERT_TRUE(overlay.segmented_parser_components[shard.start_component].boundary);
    EXPECT_EQ(overlay.segmented_parser_components[shard.start_component].boundary->candidate_tokens,
              shard.candidate_tokens);
  }
  EXPECT_EQ(*overlay.segmented_boundary_shards[1].candidate_tokens, (std::vector<std::uint32_t>{3}));
  const auto* tsids = overlay.recursive_tokenizer_internal_tsids.get();
  ASSERT_NE(tsids, nullptr);
  // The composed tokenizer is the union of the leaves here: with the
  // identity state map every composed state is its own TSID. The overlay's
  // image is per scoped state: union state u less the union's root.
  ASSERT_EQ(c.tokenizer->num_states(), p.union_states);
  std::vector<std::uint32_t> identity(p.union_states);
  for (std::uint32_t s = 0; s < p.union_states; ++s) identity[s] = s;
  EXPECT_EQ(c.static_tables.state_to_internal_tsid, identity);
  ASSERT_EQ((*tsids)->size(), p.union_states - 1);
  for (std::uint32_t s = 0; s + 1 < p.union_states; ++s) {
    EXPECT_EQ((**tsids)[s], std::vector<std::uint32_t>{s + 1}) << "scoped state " << s;
  }

  // The phase lines, in stage order.
  std::vector<std::string> phases;
  for (std::size_t at = err.find("phase="); at != std::string::npos; at = err.find("phase=", at + 1)) {
    phases.push_back(err.substr(at, err.find_first_of(" \n", at) - at));
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"phase=programs_selected", "phase=programs_ready", "phase=shard_done",
                                              "phase=shard_done", "phase=done"}))
      << err;
  const std::size_t second = err.find("phase=shard_done component=1 ");
  ASSERT_NE(second, std::string::npos) << err;
  // It closes with the shard's candidate count ({3}).
  const std::string line = err.substr(second, err.find('\n', second) - second);
  EXPECT_TRUE(line.ends_with(" candidates=1")) << line;

  expect_same_behaviour(std::make_shared<const Constraint>(original), std::make_shared<const Constraint>(std::move(c)),
                        kTokens.size(), /*exact_path_only=*/true);
}

TEST(BoundaryPublication, WithoutWalksEveryBoundaryEndsAbsent) {
  const Vocab vocab = vocab_of(kTokens);
  const Constraint original = composed_one_child(vocab);
  Constraint c = original;
  Publication p(c, kTokens.size());
  std::string err;
  {
    test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
    test_support::ScopedEnv no_support("QUENLOR_PROFILE_BOUNDARY_NO_READ_SUPPORT", "");
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(compiler::template_boundary::publish_boundaries(p.inputs(true), c), std::nullopt);
    err = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(err.find("predecessor=false"), std::string::npos) << err;
  EXPECT_EQ(err.find("phase=shard_done"), std::string::npos) << err;
  EXPECT_EQ(c.runtime_backend, runtime::ConstraintRuntimeBackend::Static);
  EXPECT_TRUE(c.composition.static_dynamic_overlay->segmented_boundary_shards.empty());
  for (const runtime::SegmentedParserComponent& component : c.composition.static_dynamic_overlay->segmented_parser_components) {
    EXPECT_FALSE(component.boundary);
  }
  expect_same_behaviour(std::make_shared<const Constraint>(original), std::make_shared<const Constraint>(std::move(c)),
                        kTokens.size());
}

TEST(BoundaryPublication, Refusals) {
  const Vocab vocab = vocab_of(kTokens);
  Constraint c = composed_one_child(vocab);
  const std::uint32_t control_start = c.template_parser->composition->control_start;
  const std::uint32_t programs = c.template_parser->composition->programs.size();
  const std::uint32_t states = c.recursive_parser_layout_ref()->total_tokenizer_states + 1;

  struct Case {
    std::vector<std::int32_t> labels;
    std::vector<std::uint32_t> edge;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{-3}, {0}, "negative lexical terminal"},
      {{static_cast<std::int32_t>(control_start)}, {0}, "lexical boundary terminal lies outside the ordinary inventory"},
      // An empty weight takes no part, whatever its label.
      {{-3}, {}, std::nullopt},
      {{static_cast<std::int32_t>(control_start)}, {}, std::nullopt},
  };
  for (const Case& k : cases) {
    std::vector<compiler::boundary_walk::BuiltBoundaryShardWalk> walks;
    walks.push_back(walk_of(0, k.labels, k.edge, {0}, states, kTokens.size()));
    Result<compiler::template_boundary::ProgramSelection> selection =
        compiler::template_boundary::select_boundary_programs(walks, control_start, programs);
    if (k.error) {
      ASSERT_FALSE(selection);
      EXPECT_EQ(selection.error(), Error::compilation(*k.error));
    } else {
      ASSERT_TRUE(selection) << selection.error().display();
      EXPECT_TRUE(selection->admitted.empty());
      EXPECT_EQ(selection->programs.size(), programs - control_start);
    }
  }

  // A compiled shard that still pushes is not published.
  Publication p(c, kTokens.size());
  compiler::boundary_transfer::template_program::CompiledClassedProgram compiled;
  compiled.dwa.add_state();
  compiled.dwa.add_transition(1, -7, 0, Weight::all());
  auto published = compiler::template_boundary::publish_shard(walk_of(1, {0}, {0}, {0}, states, kTokens.size()),
                                                              std::move(compiled), p.union_offsets, p.leaf_state_counts);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(),
            Error::compilation("runtime boundary parser DWA contains negative/PUSH label -7 at state 1"));

  // The overlay's TSID coordinate is written once.
  runtime::StaticDynamicOverlayMetadata overlay;
  EXPECT_EQ(compiler::template_boundary::publish_tsid_coordinate(overlay, {{1}}), std::nullopt);
  EXPECT_EQ(compiler::template_boundary::publish_tsid_coordinate(overlay, {{2}}),
            Error::compilation("static template TSID coordinate initialized twice"));
  EXPECT_EQ((**overlay.recursive_tokenizer_internal_tsids.get())[0], std::vector<std::uint32_t>{1});
}

}  // namespace
}  // namespace quenlor::boundary_publication_test
