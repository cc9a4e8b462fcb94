// The recursive provider's table on composed constraints: coordinates and
// their byte steps, matches, merges and recorded failures; where roots and
// scoped resets start; token boundaries through the closed admission
// supports and the plain parser test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "composition.h"
#include "lark_composition.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/glr/parser/provider_traversal.h"
#include "runtime/constraint/constraint.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/recursive/recursive_fill.h"
#include "runtime/dynamic_mask/recursive/provider/transitions.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/state/constraint_state.h"
#include "runtime/tests/mask_ids.h"

namespace quenlor::recursive_provider_test {
namespace {

using runtime::Constraint;
using runtime::ParserGss;
using runtime::dynamic_mask::kDeadLexerState;
using runtime::dynamic_mask::kManyFinalizerCode;
using runtime::dynamic_mask::kNoFinalizerCode;
using runtime::dynamic_mask::RecursiveFillSwitches;
using runtime::dynamic_mask::RecursiveFullWalkTransitions;
using ProviderLeaf = runtime::dynamic_mask::RecursiveFullWalkLeaf;
using runtime::dynamic_mask::recursive_provider::ProviderSwitches;
using runtime::dynamic_mask::recursive_provider::RecursiveConfigTransitions;

using test_support::vocab_of;

// "(k0 | k1 | ...)+ z" over `count` two-letter keywords: its lexer joins one
// partition per terminal under epsilon moves.
std::string keywords(int count) {
  std::string source = "start: (";
  for (int i = 0; i < count; ++i) {
    source += (i ? " | \"k" : "\"k") + std::string(1, static_cast<char>('a' + i)) + "\"";
  }
  return source + ")+ \"z\"\n";
}

struct Composed {
  Vocab vocab;
  Constraint c;
};

// The parent enters the child at once, so the start has a root in each.
Composed keyword_child(int count, Optimization road = Optimization::Balanced,
                       const char* parent = "start: G \"c\"\nG: @token(90)") {
  Composed out{vocab_of({"ka", "kb", "kak", "z", "c", "kaz", "x"}), {}};
  Expected<Constraint, std::string> joined =
      test_support::compose_lark(parent, {{"G", keywords(count)}}, out.vocab, road, false);
  EXPECT_TRUE(joined) << (joined ? "" : joined.error());
  if (joined) out.c = std::move(*joined);
  return out;
}

RecursiveFullWalkTransitions routing_of(const Constraint& c) {
  std::optional<RecursiveFullWalkTransitions> routing =
      RecursiveFullWalkTransitions::new_for_parser_routing(c, RecursiveFillSwitches::read());
  if (!routing.has_value()) throw std::runtime_error("no recursive layout");
  return std::move(*routing);
}

std::vector<ProviderLeaf> leaves_of(const Constraint& c) {
  const RecursiveFullWalkTransitions routing = routing_of(c);
  return {routing.leaves().begin(), routing.leaves().end()};
}

// The start's (scoped tokenizer state, stacks) entries.
runtime::ParserStateMap start_entries(const Constraint& c) {
  const auto& parser = *c.template_parser;
  const ParserGss closed = glr::close_provider_control_stacks(
      runtime::parser_backend::TemplateCompositionProvider{parser, *parser.composition},
      ParserGss::from_single_stack({0}, glr::DisallowAlternatives()));
  return runtime::recursive_initial_entries(c, closed);
}

// The child's leaf index: the leaf whose tokenizer has epsilon moves.
std::size_t epsilon_leaf(const std::vector<ProviderLeaf>& leaves) {
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (leaves[i].constraint->tokenizer->has_epsilon_transitions()) return i;
  }
  ADD_FAILURE() << "no leaf with epsilon moves";
  return 0;
}

TEST(RecursiveProvider, CoordinatesStepsAndMerges) {
  const Composed k = keyword_child(3);
  const std::vector<ProviderLeaf> leaves = leaves_of(k.c);
  ASSERT_EQ(leaves.size(), 2u);
  const std::size_t child = epsilon_leaf(leaves);
  RecursiveConfigTransitions table(routing_of(k.c), ProviderSwitches{});

  // The reset state's coordinate is recorded for its leaf and memoised.
  const std::uint32_t reset = table.root_state(leaves[child].reset_state).value();
  EXPECT_EQ(table.reset_coordinate(child), reset);
  EXPECT_EQ(table.root_state(leaves[child].reset_state).value(), reset);
  EXPECT_EQ(table.reset_coordinate(1 - child), std::nullopt);

  // A byte path and a root that reach one configuration share a coordinate;
  // the same local configuration in the other leaf is another coordinate.
  const runtime::dynamic_mask::FullWalkCell k1 = table.cell(reset, 'k');
  ASSERT_FALSE(k1.none());
  EXPECT_FALSE(k1.finalizing);
  const auto [leaf, local] = table.coordinate(k1.target);
  EXPECT_EQ(leaf, child);
  const runtime::dynamic_mask::FullWalkCell a1 = table.cell(k1.target, 'a');
  ASSERT_FALSE(a1.none());
  EXPECT_TRUE(a1.finalizing);
  EXPECT_EQ(table.cell(reset, 'k').target, k1.target);
  EXPECT_NE(table.intern(1 - child, local).value(), k1.target);
  EXPECT_EQ(table.intern(child, local).value(), k1.target);

  // A byte without transition is dead, and stays dead from the row.
  const std::size_t before = table.coordinate_count();
  EXPECT_TRUE(table.cell(reset, '#').none());
  EXPECT_TRUE(table.cell(reset, '#').none());
  EXPECT_EQ(table.coordinate_count(), before);

  // Merges: equal members, another leaf's member, nothing.
  const std::uint32_t other = table.root_state(leaves[1 - child].reset_state).value();
  const std::vector<std::uint32_t> same{k1.target, k1.target};
  const std::vector<std::uint32_t> apart{k1.target, other};
  EXPECT_EQ(table.merge_states(same), k1.target);
  EXPECT_EQ(table.merge_states(apart), std::nullopt);
  EXPECT_EQ(table.merge_states({}), std::nullopt);

  // Futures are bounded to the coordinate's leaf without asking it.
  const ProviderLeaf& l = leaves[child];
  EXPECT_FALSE(table.future_contains(reset, l.terminal_offset + l.terminal_count));
  if (l.terminal_offset > 0) EXPECT_FALSE(table.future_contains(reset, l.terminal_offset - 1));
  EXPECT_TRUE(table.future_contains(reset, table.finalizer_code(a1.target)));
  EXPECT_EQ(table.validate_mask_result(), std::nullopt);

  // A state outside every leaf is refused with its number.
  const std::uint32_t outside = k.c.recursive_parser_layout_ref()->total_tokenizer_states + 5;
  const Expected<std::uint32_t, std::string> refused = table.root_state(outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "recursive lexer root " + std::to_string(outside) + " is not scoped");
}

TEST(RecursiveProvider, FinalizerCodesAreScoped) {
  const Composed k = keyword_child(3);
  const std::vector<ProviderLeaf> leaves = leaves_of(k.c);
  const std::size_t child = epsilon_leaf(leaves);
  RecursiveConfigTransitions table(routing_of(k.c), ProviderSwitches{});
  const lexer::Tokenizer& tok = *leaves[child].constraint->tokenizer;
  // Two physical states each matching one terminal, of two terminals.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> single;  // (state, terminal)
  for (std::uint32_t s = 0; s < tok.num_states() && single.size() < 2; ++s) {
    const std::span<const std::uint32_t> matched = tok.matched_terminals_slice(s);
    if (matched.size() == 1 && (single.empty() || single[0].second != matched[0])) single.emplace_back(s, matched[0]);
  }
  ASSERT_EQ(single.size(), 2u);
  const std::uint32_t one = table.intern(child, table.leaf_scan(child).intern_config({single[0].first}).value()).value();
  EXPECT_EQ(table.finalizer_code(one), single[0].second + leaves[child].terminal_offset);
  const std::uint32_t two =
      table.intern(child, table.leaf_scan(child).intern_config({single[0].first, single[1].first}).value()).value();
  EXPECT_EQ(table.finalizer_code(two), kManyFinalizerCode);
  EXPECT_EQ(table.matched_terminals(two).size(), 2u);
  EXPECT_EQ(table.finalizer_code(table.root_state(leaves[child].reset_state).value()), kNoFinalizerCode);
}

TEST(RecursiveProvider, InterningFailuresAreRecordedOrRaised) {
  const Composed k = keyword_child(3);
  const std::vector<ProviderLeaf> leaves = leaves_of(k.c);
  const std::size_t child = epsilon_leaf(leaves);
  {
    // The namespace's end: the step is dead, the failure is the fill's.
    RecursiveConfigTransitions table(routing_of(k.c), ProviderSwitches{});
    const std::uint32_t reset = table.root_state(leaves[child].reset_state).value();
    table.set_coordinate_namespace_for_testing(table.coordinate_count());
    EXPECT_EQ(table.cell(reset, 'k').target, kDeadLexerState);
    EXPECT_EQ(table.validate_mask_result(), "recursive config namespace exhausted");
    EXPECT_EQ(table.finish(), "recursive config namespace exhausted");
  }
  {
    // The request's bound on coordinates is a resource limit.
    RecursiveConfigTransitions table(routing_of(k.c), ProviderSwitches{}, 1);
    const std::uint32_t reset = table.root_state(leaves[child].reset_state).value();
    EXPECT_THROW(table.cell(reset, 'k'), CompilationResourceLimit);
  }
}

// Root projection: the child's start admits `count` keywords.
TEST(RecursiveProvider, RootsNarrowToAFewAdmittedTerminals) {
  struct Case {
    int keywords;
    bool projected;
  };
  for (const Case& test : {Case{16, true}, Case{17, false}}) {
    SCOPED_TRACE(test.keywords);
    const Composed k = keyword_child(test.keywords);
    const std::vector<ProviderLeaf> leaves = leaves_of(k.c);
    const std::size_t child = epsilon_leaf(leaves);
    const runtime::ParserStateMap entries = start_entries(k.c);
    const ParserGss* stacks = nullptr;
    for (const auto& [state, graph] : entries) {
      if (state == leaves[child].reset_state) stacks = &graph;
    }
    ASSERT_NE(stacks, nullptr);
    RecursiveConfigTransitions table(routing_of(k.c), ProviderSwitches{});
    const std::uint32_t plain = table.root_state(leaves[child].reset_state).value();
    const std::uint32_t root = table.root_state_for_parser(leaves[child].reset_state, *stacks).value();
    EXPECT_EQ(root != plain, test.projected);
    if (test.projected) {
      // A narrowed reset root is a fresh token start: every node allows a
      // boundary there.
      EXPECT_TRUE(table.leaf_scan(child).config_fresh_reset(table.coordinate(root).second));
      EXPECT_TRUE(table.token_boundary_allowed(root, 0, [] { return ParserGss(); }));
    }
    // A reset root is narrowed with partial projection off too, and from the
    // unnarrowed root without direct projection; with the projection off
    // every root is its raw state's.
    struct Flip {
      bool initial, direct, partial, projected;
    };
    for (const Flip& flip : {Flip{true, true, false, test.projected}, Flip{true, false, true, test.projected},
                             Flip{false, true, true, false}}) {
      ProviderSwitches switches;
      switches.initial_root_projection = flip.initial;
      switches.direct_root_projection = flip.direct;
      switches.partial_root_projection = flip.partial;
      RecursiveConfigTransitions other(routing_of(k.c), switches);
      const std::uint32_t got = other.root_state_for_parser(leaves[child].reset_state, *stacks).value();
      EXPECT_EQ(got != other.root_state(leaves[child].reset_state).value(), flip.projected)
          << flip.initial << flip.direct << flip.partial;
    }
  }
}

// Token boundaries: at most 32 closed admission supports per fill, each
// answer equal to the plain parser test's.
TEST(RecursiveProvider, BoundariesThroughSupportsAndThePlainTest) {
  const Composed k = keyword_child(3);
  const std::vector<ProviderLeaf> leaves = leaves_of(k.c);
  const std::size_t child = epsilon_leaf(leaves);
  const runtime::ParserStateMap entries = start_entries(k.c);
  ParserGss child_stacks;
  for (const auto& [state, graph] : entries) {
    if (state == leaves[child].reset_state) child_stacks = graph;
  }
  ASSERT_FALSE(child_stacks.is_empty());
  ProviderSwitches counted;
  counted.closed_support_profile = true;
  ProviderSwitches plain;
  plain.closed_admission_support = false;
  RecursiveConfigTransitions supported(routing_of(k.c), counted);
  RecursiveConfigTransitions unsupported(routing_of(k.c), plain);
  const auto mid_keyword = [&](RecursiveConfigTransitions& table) {
    return table.cell(table.root_state(leaves[child].reset_state).value(), 'k').target;
  };
  const auto after_c = [&](RecursiveConfigTransitions& table) {
    return table.cell(table.root_state(leaves[1 - child].reset_state).value(), 'c').target;
  };
  const std::uint32_t a = mid_keyword(supported), b = mid_keyword(unsupported);
  const std::uint32_t ac = after_c(supported), bc = after_c(unsupported);
  ASSERT_NE(a, kDeadLexerState);
  ASSERT_NE(ac, kDeadLexerState);
  const auto stacks = [&] { return child_stacks; };
  for (std::uint32_t node = 0; node < 34; ++node) {
    SCOPED_TRACE(node);
    // Inside a keyword the child's start can go on; "c" cannot come first.
    EXPECT_TRUE(supported.token_boundary_allowed(a, node, stacks));
    EXPECT_TRUE(unsupported.token_boundary_allowed(b, node, stacks));
    EXPECT_EQ(supported.token_boundary_allowed(ac, node, stacks), unsupported.token_boundary_allowed(bc, node, stacks));
  }
  EXPECT_FALSE(supported.token_boundary_allowed(ac, 0, stacks));
  // 32 (node, leaf) pairs got a support; later pairs take the plain test.
  EXPECT_EQ(supported.support_profile().builds, 32u);
  EXPECT_GT(supported.support_profile().queries, 0u);
  EXPECT_EQ(unsupported.support_profile().builds, 0u);
  // The reset coordinate allows a boundary whatever the stacks.
  const std::uint32_t reset = supported.reset_coordinate(child).value();
  EXPECT_TRUE(supported.token_boundary_allowed(reset, 99, [] { return ParserGss(); }));
}

TEST(RecursiveProvider, ClosedSupportLineForListedGenerations) {
  const test_support::ScopedEnv listed("QUENLOR_PROFILE_CLOSED_SUPPORT", "3,x,5");
  const Composed k = keyword_child(3);
  const std::vector<ProviderLeaf> leaves = leaves_of(k.c);
  std::string printed;
  for (std::uint64_t generation = 1; generation <= 6; ++generation) {
    const ProviderSwitches switches = ProviderSwitches::read(generation);
    EXPECT_EQ(switches.closed_support_profile, generation == 3 || generation == 5) << generation;
    RecursiveConfigTransitions table(routing_of(k.c), switches);
    ::testing::internal::CaptureStderr();
    table.print_closed_support(generation);
    printed += ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(printed,
            "[closed-support] generation=3 enabled=true ScopedSupportProfile { builds: 0, hits: 0, declined: 0, "
            "queries: 0, input_candidates: 0, retained_candidates: 0 }\n"
            "[closed-support] generation=5 enabled=true ScopedSupportProfile { builds: 0, hits: 0, declined: 0, "
            "queries: 0, input_candidates: 0, retained_candidates: 0 }\n");
}

// A parent "x" G "c" and a keyword child at G, both on LR tables, joined by
// hand: the form whose leaves the empty-cursor analysis answers for.
Constraint lr_composition(const Vocab& vocab) {
  const auto parent = test_support::compile_lark("start: \"x\" G \"c\"\nG: @token(90)", vocab, Optimization::FastBuild);
  const auto child = test_support::compile_lark(keywords(3).c_str(), vocab, Optimization::FastBuild);
  const auto& names = parent->terminal_display_names;
  const auto slot = static_cast<std::uint32_t>(std::find(names.begin(), names.end(), "G") - names.begin());
  const std::uint32_t parent_terminals = parent->retained_table().num_terminals;
  Constraint out;
  runtime::StaticDynamicOverlayMetadata overlay;
  overlay.segmented_parser_components.push_back({parent, std::nullopt, 0, 0, {}});
  overlay.segmented_parser_components.push_back({child, std::nullopt, 0, parent_terminals, {}});
  overlay.segmented_parser_links.push_back({0, slot, 1, 0, child->composition_child_return_pop().value(), false});
  overlay.segmented_mask_authoritative = true;
  out.composition.static_dynamic_overlay = std::move(overlay);
  out.table.table.emplace();
  out.table.table->num_terminals = parent_terminals + child->retained_table().num_terminals;
  return out;
}

// Scoped resets into a leaf the parser can read nothing of start from the
// empty configuration, four times per fill; later ones from the raw state.
TEST(RecursiveProvider, EpsilonOnlyResetsHaveABudget) {
  const Vocab vocab = vocab_of({"ka", "kb", "z", "x", "c"});
  const Constraint root = lr_composition(vocab);
  const runtime::RecursiveParserLayout* layout = root.recursive_parser_layout_ref();
  ASSERT_NE(layout, nullptr);
  const std::vector<ProviderLeaf> leaves = leaves_of(root);
  ASSERT_EQ(leaves.size(), 2u);
  ASSERT_TRUE(leaves[1].constraint->tokenizer->has_epsilon_transitions());
  // The child's state after "z" reads nothing more.
  const glr::GLRTable& table = leaves[1].constraint->retained_table();
  std::optional<std::uint32_t> idle;
  for (std::uint32_t s = 0; s < table.num_states && !idle; ++s) {
    const std::vector<std::uint32_t> row = table.advance[s].to_u32_vec();
    if (std::none_of(row.begin(), row.end(), [&](std::uint32_t t) { return t < table.num_terminals; })) idle = s;
  }
  ASSERT_TRUE(idle.has_value());
  const ParserGss done =
      ParserGss::from_single_stack({layout->leaf_state_offsets[1] + *idle}, glr::DisallowAlternatives());
  const std::uint32_t r = leaves[1].reset_state;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> routed{{r, 0}, {r, 1}, {r, 2}, {r, 3}, {r, 4}};
  const auto stacks_of = [&](std::uint32_t) { return &done; };

  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    ProviderSwitches switches;
    switches.epsilon_only_resets = on;
    RecursiveConfigTransitions provider(routing_of(root), switches);
    const auto branches = provider.scoped_reset_branches(routed, stacks_of);
    ASSERT_EQ(branches.size(), 5u);
    const std::uint32_t plain = provider.root_state(r).value();
    for (std::uint32_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(branches[i].second, i);
      const auto [leaf, local] = provider.coordinate(branches[i].first);
      EXPECT_EQ(leaf, 1u);
      const bool empty = on && i < 4;
      EXPECT_EQ(branches[i].first != plain, empty);
      if (empty) {
        EXPECT_TRUE(provider.leaf_scan(1).config_fresh_reset(local));
        EXPECT_TRUE(provider.leaf_scan(1).physical_states_for_config(local).empty());
      }
    }
  }
}

// The provider's road end to end: compositions with children whose lexers
// have epsilon moves or virtual runtimes give, at every prefix of random
// walks, the exact path's masks and what committing each token allows.
// ctest runs this test once more with each provider switch flipped.
struct WalkShape {
  const char* name;
  const char* parent;
  std::vector<std::pair<std::string, std::string>> children;
  Optimization road;
  std::vector<std::string> tokens;
  // The exact path cannot lex virtual runtimes; committing is the reference.
  bool exact_reference = true;
};

TEST(RecursiveProviderWalks, MatchTheExactPathAndTheCommits) {
  const std::vector<WalkShape> shapes = {
      {"keywords", "start: G \"c\" | \"x\" G G\nG: @token(90)", {{"G", keywords(3)}}, Optimization::Balanced,
       {"ka", "kb", "kc", "z", "c", "x", "kaz", "zc", "zka", "xka", "k", "zx"}},
      {"two terminals under one start", "start: \"x\" G \"c\"\nG: @token(90)",
       {{"G", "start: A B\nA: /a+/\nB: /ab/"}}, Optimization::Balanced,
       {"a", "b", "ab", "aab", "c", "x", "xa", "abc", "ba"}},
      {"residual child", "start: G \";\" G\nG: @token(90)", {{"G", "start: X\nX: /x[0-9]{0,5000}y/"}},
       Optimization::Balanced, {"x", "1", "12", "y", ";", "x1", "9y", "y;", ";x", "1y;x"}, false},
      {"unit repeat child", "start: \"c\" G \"c\"\nG: @token(90)", {{"G", "start: A\nA: /[ab]{0,5000}/"}},
       Optimization::Auto, {"a", "b", "ab", "c", "ca", "bc", "abab", "cc"}, false},
  };
  std::mt19937 rng(11);
  for (const WalkShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const Vocab vocab = vocab_of(shape.tokens);
    Expected<Constraint, std::string> joined =
        test_support::compose_lark(shape.parent, shape.children, vocab, shape.road, true);
    // Children with virtual runtimes compose once the driver accepts them.
    if (!joined && joined.error().find("virtual tokenizer runtimes") != std::string::npos) continue;
    ASSERT_TRUE(joined) << joined.error();
    const auto c = std::make_shared<const Constraint>(std::move(*joined));
    ASSERT_TRUE(runtime::uses_scoped_state_coordinate(*c));
    const std::optional<RecursiveFullWalkTransitions> routing =
        RecursiveFullWalkTransitions::new_for_parser_routing(*c, RecursiveFillSwitches::read());
    ASSERT_TRUE(routing.has_value());
    ASSERT_FALSE(routing->all_leaves_plain()) << "the shape must take the provider's road";
    for (int walk = 0; walk < 6; ++walk) {
      runtime::ConstraintState state = runtime::start(c);
      for (int step = 0; step < 6; ++step) {
        SCOPED_TRACE("walk " + std::to_string(walk) + " step " + std::to_string(step));
        std::vector<std::uint32_t> words(runtime::body_mask_len(*c), 0xDEADBEEFu);
        const Expected<bool, std::string> done = runtime::dynamic_mask::try_fill_recursive_mask_shared(
            runtime::dynamic_mask::RecursiveMaskRequest::of(state), words);
        ASSERT_TRUE(done) << done.error();
        ASSERT_TRUE(*done);
        const std::vector<std::uint32_t> mask = test_support::mask_ids(words, shape.tokens.size());
        if (shape.exact_reference) {
          std::vector<std::uint32_t> exact(words.size(), 0u);
          ASSERT_TRUE(runtime::dynamic_mask::fill_mask_dynamic_impl(*c, state.parser_states(), state.generation(),
                                                                    exact, false, std::nullopt));
          ASSERT_EQ(mask, test_support::mask_ids(exact, shape.tokens.size()));
        }
        ASSERT_EQ(mask, test_support::committable_ids(state, shape.tokens.size()));
        if (mask.empty()) break;
        ASSERT_FALSE(state.commit_token(mask[rng() % mask.size()]).has_value());
      }
    }
  }
}

// Run by ctest under a tiny QUENLOR_DYNAMIC_MASK_MAX_CONFIGS: the fill stops
// with the resource limit and the caller's words stay as they were.
TEST(RecursiveProviderLimits, InterningPastTheBoundLeavesTheMaskUntouched) {
  if (std::getenv("QUENLOR_DYNAMIC_MASK_MAX_CONFIGS") == nullptr) GTEST_SKIP() << "run by ctest with the bound set";
  const Vocab vocab = vocab_of({"ka", "kb", "kc", "z", "c", "kaz"});
  Expected<Constraint, std::string> joined =
      test_support::compose_lark("start: G \"c\"\nG: @token(90)", {{"G", keywords(3)}}, vocab, Optimization::Balanced,
                                 false);
  ASSERT_TRUE(joined) << joined.error();
  const auto c = std::make_shared<const Constraint>(std::move(*joined));
  ASSERT_TRUE(runtime::uses_scoped_state_coordinate(*c));
  const runtime::ConstraintState state = runtime::start(c);
  std::vector<std::uint32_t> words(runtime::body_mask_len(*c), 0xDEADBEEFu);
  try {
    const Expected<bool, std::string> done = runtime::dynamic_mask::try_fill_recursive_mask_shared(
        runtime::dynamic_mask::RecursiveMaskRequest::of(state), words);
    ADD_FAILURE() << "no stop: " << (done ? (*done ? "filled" : "declined") : done.error());
  } catch (const CompilationResourceLimit& limit) {
    EXPECT_NE(std::string(limit.what()).find("QUENLOR_DYNAMIC_MASK_MAX_CONFIGS=2"), std::string::npos) << limit.what();
  }
  EXPECT_EQ(words, std::vector<std::uint32_t>(words.size(), 0xDEADBEEFu));
}

}  // namespace
}  // namespace quenlor::recursive_provider_test
