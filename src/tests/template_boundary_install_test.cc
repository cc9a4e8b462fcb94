// The template-boundary installation's stages up to the possible-match
// coordinate, on constraints from the composition driver: the gates leave a
// constraint untouched, forged constraints give their refusals, the phase
// lines come in stage order, every component that owns union states gets a
// shard walk plan, tokens known to cross a boundary are among the walks'
// candidates, and the possible matches equal those computed afresh for the
// union tokenizer, keyed by composed terminal.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "composition.h"
#include "lark_composition.h"
#include "compiler/possible_matches/possible_matches.h"
#include "compiler/template_boundary.h"
#include "compiler/template_boundary_install.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"
#include "runtime/constraint/boundary_records.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/backend_report.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::template_boundary_install_test {
namespace {

using compiler::template_boundary::InstallationContext;
using compiler::template_boundary::prepare_installation;
using runtime::Constraint;

Vocab vocab_of(const std::vector<std::string>& tokens) {
  std::vector<std::pair<vocab::TokenId, std::string>> entries;
  for (std::size_t i = 0; i < tokens.size(); ++i) entries.emplace_back(static_cast<vocab::TokenId>(i), tokens[i]);
  return Vocab::create(entries);
}

struct Shape {
  const char* name;
  const char* parent;
  std::vector<std::pair<std::string, std::string>> children;  // placeholder, Lark source
  std::vector<std::string> tokens;
  // Tokens that read across the root's boundary into a child.
  std::vector<std::string> root_crossing;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"one child", "start: \"x\" G\nG: @token(90)", {{"G", "start: \"a\" | \"a\" \"b\""}},
       {"a", "b", "x", "xa", "ab", "aa", "xab", "bx"}, {"xa", "xab"}},
      {"child then parent", "start: G \"c\" | \"x\" G \"c\"\nG: @token(90)", {{"G", "start: A \"b\"\nA: /a+/"}},
       {"a", "b", "ab", "c", "abc", "x", "bc", "xa", "cc", "abca"}, {"xa"}},
      {"two children", "start: \"x\" H G\nG: @token(90)\nH: @token(91)",
       {{"G", "start: \"a\" | \"a\" \"b\""}, {"H", "start: \"y\"+"}},
       {"a", "b", "x", "y", "xy", "ya", "yy", "xyya", "ab"}, {"xy", "xyya"}},
      // A child whose language is only the empty text owns no terminal.
      {"child without terminals", "start: \"x\" G G | \"x\" G\nG: @token(90)", {{"G", "start: "}},
       {"x", "xx", "a", "ax"}, {}},
      // A nullable child start: no bounded closure, every path retained.
      {"nullable child", "start: \"x\" G \"c\"\nG: @token(90)", {{"G", "start: \"a\"*"}},
       {"a", "c", "x", "xa", "xc", "ac", "aa", "xaac", "cx"}, {"xa", "xc", "xaac"}},
  };
  return all;
}

// Linked, not installed.
Constraint composed(const Shape& shape, const Vocab& vocab, Optimization child_road) {
  Expected<Constraint, std::string> joined =
      test_support::compose_lark(shape.parent, shape.children, vocab, child_road, false);
  EXPECT_TRUE(joined) << shape.name << ": " << (joined ? "" : joined.error());
  return joined ? std::move(*joined) : Constraint();
}

const Shape& one_child() { return shapes().front(); }

// A saved body the installation must drop once it works on the constraint.
const auto kSavedBody = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});

TEST(TemplateBoundaryInstall, GatesLeaveTheConstraintUnchanged) {
  const Vocab vocab = vocab_of(one_child().tokens);
  const Constraint base = composed(one_child(), vocab, Optimization::Auto);
  ASSERT_TRUE(base.static_dynamic_overlay);
  const std::vector<std::pair<const char*, std::function<void(Constraint&)>>> cases = {
      {"no overlay", [](Constraint& c) { c.static_dynamic_overlay.reset(); }},
      {"no components", [](Constraint& c) { c.static_dynamic_overlay->segmented_parser_components.clear(); }},
      {"not authoritative", [](Constraint& c) { c.static_dynamic_overlay->segmented_mask_authoritative = false; }},
      {"no links", [](Constraint& c) { c.static_dynamic_overlay->segmented_parser_links.clear(); }},
      {"terminal-trie boundary",
       [](Constraint& c) {
         runtime::SegmentedBoundaryShard shard;
         shard.backend = runtime::BoundaryBackendDynamicTerminalTrie{};
         c.static_dynamic_overlay->segmented_parser_components.back().boundary = shard;
       }},
      {"static boundary without parser automaton",
       [](Constraint& c) {
         runtime::SegmentedBoundaryShard shard;
         shard.backend = runtime::BoundaryBackendStaticParser{std::make_shared<const runtime::SegmentedBoundaryParser>()};
         c.static_dynamic_overlay->segmented_parser_components.front().boundary = shard;
       }},
  };
  for (const auto& [name, forge] : cases) {
    Constraint c = base;
    c.serialized_artifact_cache = kSavedBody;
    forge(c);
    Result<std::optional<InstallationContext>> prepared = prepare_installation(c, vocab);
    ASSERT_TRUE(prepared) << name << ": " << prepared.error().display();
    EXPECT_FALSE(prepared->has_value()) << name;
    EXPECT_EQ(c.serialized_artifact_cache, kSavedBody) << name;
    EXPECT_EQ(c.runtime_backend, base.runtime_backend) << name;
  }
}

TEST(TemplateBoundaryInstall, ForgedConstraintsAreRefused) {
  const Vocab vocab = vocab_of(one_child().tokens);
  const Constraint base = composed(one_child(), vocab, Optimization::Auto);
  const std::shared_ptr<const runtime::RecursiveParserLayout> layout = base.recursive_parser_layout();
  ASSERT_TRUE(layout);
  // The layout cell of a fresh overlay copy, filled with a forged layout.
  const auto with_layout = [](std::function<void(runtime::RecursiveParserLayout&)> edit,
                              const runtime::RecursiveParserLayout& original) {
    return [edit, original](Constraint& c) {
      runtime::StaticDynamicOverlayMetadata& overlay = *c.static_dynamic_overlay;
      overlay.recursive_parser_layout = {};
      if (!edit) {
        overlay.recursive_parser_layout.get_or_init([] { return std::shared_ptr<const runtime::RecursiveParserLayout>(); });
        return;
      }
      runtime::RecursiveParserLayout forged = original;
      edit(forged);
      overlay.recursive_parser_layout.get_or_init(
          [&] { return std::make_shared<const runtime::RecursiveParserLayout>(std::move(forged)); });
    };
  };
  const std::vector<std::tuple<const char*, std::function<void(Constraint&)>, std::string>> cases = {
      {"no template parser", [](Constraint& c) { c.template_parser.reset(); },
       "Compilation error: static template boundary requires a table-free parser"},
      {"no layout", with_layout(nullptr, *layout), "Compilation error: static template boundary has no scoped layout"},
      {"terminal coordinates", with_layout([](auto& l) { ++l.total_leaf_terminals; }, *layout),
       "Compilation error: static template lexical/parser terminal coordinates disagree"},
      {"leaf path", with_layout([](auto& l) { l.leaves.back().component_path = {0, 7}; }, *layout),
       "Compilation error: static template leaf path is invalid"},
      {"leaf path past the components", with_layout([](auto& l) { l.leaves.back().component_path = {9}; }, *layout),
       "Compilation error: static template leaf path is invalid"},
      {"state coordinate", with_layout([](auto& l) { ++l.leaf_tokenizer_state_offsets.back(); }, *layout),
       "Compilation error: static lexical observation changed the recursive state coordinate"},
      {"state total", with_layout([](auto& l) { ++l.total_tokenizer_states; }, *layout),
       "Compilation error: static lexical observation changed the recursive state coordinate"},
  };
  for (const auto& [name, forge, message] : cases) {
    Constraint c = base;
    forge(c);
    Result<std::optional<InstallationContext>> prepared = prepare_installation(c, vocab);
    ASSERT_FALSE(prepared) << name;
    EXPECT_EQ(prepared.error().display(), message) << name;
  }
}

// The phase lines of a whole installation, in stage order, one owner-paths
// line per planned component and one shard line per published shard.
TEST(TemplateBoundaryInstall, PhaseLinesComeInStageOrder) {
  const Vocab vocab = vocab_of(shapes()[2].tokens);
  Constraint c = composed(shapes()[2], vocab, Optimization::Auto);
  Constraint copy = c;
  Result<std::optional<InstallationContext>> prepared = prepare_installation(copy, vocab);
  ASSERT_TRUE(prepared && *prepared) << (prepared ? "nothing to install" : prepared.error().display());
  test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "");
  ::testing::internal::CaptureStderr();
  const std::optional<Error> error = compiler::template_boundary::install(c, vocab);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(error) << error->display();
  std::vector<std::string> phases;
  std::map<std::string, std::size_t> counts;
  std::size_t at = 0;
  while ((at = err.find("[quenlor/profile][", at)) != std::string::npos) {
    const std::size_t tag_end = err.find(']', at + 18);
    std::string tag = err.substr(at + 18, tag_end - at - 18);
    if (tag == "static_template_boundary") {
      const std::size_t phase = err.find("phase=", tag_end);
      tag += ":" + err.substr(phase + 6, err.find_first_of(" \n", phase) - phase - 6);
    }
    if (tag.rfind("static_template_boundary", 0) == 0 || tag == "compiler_effect_metadata" ||
        tag == "boundary_possible_matches") {
      ++counts[tag];
      if (phases.empty() || phases.back() != tag) phases.push_back(tag);
    }
    at = tag_end;
  }
  const std::vector<std::string> expected = {"static_template_boundary:begin",
                                             "compiler_effect_metadata",
                                             "static_template_boundary:owner_paths",
                                             "static_template_boundary:follow_support",
                                             "static_template_boundary:scoped_adjacency",
                                             "static_template_boundary:lexical_done",
                                             "boundary_possible_matches",
                                             "static_template_boundary:programs_selected",
                                             "static_template_boundary:programs_ready",
                                             "static_template_boundary:shard_done",
                                             "static_template_boundary:done"};
  EXPECT_EQ(phases, expected) << err;
  // Each leaf line carries the leaf's stack-effect summary from its report.
  for (std::size_t i = 0; i < (*prepared)->leaves.size(); ++i) {
    std::string summary = "null";
    for (const auto& [key, value] : runtime::parser_backend_report_fields(*(*prepared)->leaves[i])) {
      if (key == "compiler_effect_metadata") summary = value;
    }
    EXPECT_NE(summary, "null") << i;
    EXPECT_NE(err.find("[quenlor/profile][compiler_effect_metadata] leaf=" + std::to_string(i) + " summary=" + summary +
                       "\n"),
              std::string::npos)
        << i << " " << summary << "\n"
        << err;
  }
  EXPECT_EQ(counts["compiler_effect_metadata"], (*prepared)->leaves.size());
  EXPECT_EQ(counts["static_template_boundary:owner_paths"], (*prepared)->plans.size());
  EXPECT_EQ(counts["static_template_boundary:shard_done"], (*prepared)->walks.size());
}

namespace tdt = terminal_dwa::testing;

// By brute force over the union tokenizer, the tokens of a plan: the tokens
// with some reading from a state the component owns (`read`), and those
// whose reading holds a terminal of another component (`crossing`).
// Readings respect the disallowed follows, skip terminals standing
// anywhere.
struct PlanTokens {
  std::set<std::uint32_t> read;
  std::set<std::uint32_t> crossing;
};

PlanTokens brute_tokens(const InstallationContext& context, const Vocab& vocab,
                        const compiler::boundary_walk::BoundaryShardWalkPlan& plan) {
  const runtime::RecursiveParserLayout& layout = *context.layout;
  const std::uint32_t terminals = layout.total_leaf_terminals;
  std::vector<std::uint32_t> owner(terminals);
  for (std::size_t i = 0; i < layout.leaf_terminal_offsets.size(); ++i) {
    const std::uint32_t end =
        i + 1 < layout.leaf_terminal_offsets.size() ? layout.leaf_terminal_offsets[i + 1] : terminals;
    for (std::uint32_t t = layout.leaf_terminal_offsets[i]; t < end; ++t) owner[t] = context.leaf_components[i];
  }
  tdt::RandomTerminalGrammar grammar;
  for (const auto& [t, row] : context.disallowed_follows) {
    if (context.skip_terminals.get(t)) continue;
    lexer::BitSet kept = row;
    for (std::uint64_t u : context.skip_terminals.iter_ones()) kept.clear(u);
    grammar.disallowed.emplace(t, std::move(kept));
  }
  PlanTokens out;
  const std::vector<std::uint8_t> every(terminals, 1);
  for (const auto& [word, pairs] : tdt::expected_language(context.union_tokenizer, vocab, grammar, every)) {
    const bool foreign = std::any_of(word.begin(), word.end(), [&](std::int32_t t) {
      return owner.at(static_cast<std::uint32_t>(t)) != plan.crossing_owner;
    });
    for (const auto& [state, token] : pairs) {
      if (plan.initial_raw_states[state] == 0) continue;
      out.read.insert(token);
      if (foreign) out.crossing.insert(token);
    }
  }
  return out;
}

// (union state, model token) pairs of every weight, per key, read through
// the map's classes.
std::map<std::uint32_t, std::set<std::pair<std::uint32_t, std::uint32_t>>> pairs_of(
    const std::map<std::uint32_t, weight::Weight>& matches, const artifact::InternalIdMap& map, std::uint32_t shift) {
  std::map<std::uint32_t, std::set<std::pair<std::uint32_t, std::uint32_t>>> out;
  for (const auto& [terminal, w] : matches) {
    auto& pairs = out[terminal - shift];
    for (const weight::TsidMapEntry& entry : w.range_entries()) {
      for (std::uint64_t tsid = entry.start; tsid <= entry.end; ++tsid) {
        for (const weight::U32Range& range : entry.set->ranges()) {
          for (std::uint64_t token = range.start; token <= range.end; ++token) {
            for (std::uint32_t state : map.tokenizer_states.internal_to_originals.at(tsid)) {
              for (std::uint32_t original : map.vocab_tokens.internal_to_originals.at(token)) {
                pairs.emplace(state, original);
              }
            }
          }
        }
      }
    }
    if (pairs.empty()) out.erase(terminal - shift);
  }
  return out;
}

TEST(TemplateBoundaryInstall, WalksAndPossibleMatchesOfComposedShapes) {
  for (const Shape& shape : shapes()) {
    const Vocab vocab = vocab_of(shape.tokens);
    for (Optimization road : {Optimization::Auto, Optimization::Balanced}) {
      const std::string where = std::string(shape.name) + (road == Optimization::Auto ? " AUTO" : " BALANCED");
      Constraint c = composed(shape, vocab, road);
      Result<std::optional<InstallationContext>> prepared = prepare_installation(c, vocab);
      ASSERT_TRUE(prepared && *prepared) << where << ": " << (prepared ? "nothing to install" : prepared.error().display());
      const InstallationContext& context = **prepared;
      const runtime::RecursiveParserLayout& layout = *context.layout;
      const bool nullable =
          std::string(shape.name) == "nullable child" || std::string(shape.name) == "child without terminals";
      EXPECT_EQ(context.closure_certified, !nullable) << where;
      EXPECT_EQ(context.closure.has_value(), !nullable) << where;

      // Union state 0 is the shared start; the leaves follow in layout order.
      EXPECT_EQ(context.union_tokenizer.num_states(), layout.total_tokenizer_states + 1) << where;
      ASSERT_EQ(context.leaves.size(), layout.leaves.size()) << where;
      std::set<std::uint32_t> owners(context.leaf_components.begin(), context.leaf_components.end());
      ASSERT_EQ(context.plans.size(), owners.size()) << where;
      for (const auto& plan : context.plans) {
        EXPECT_EQ(plan.start_component, plan.crossing_owner) << where;
        EXPECT_EQ(plan.initial_raw_states.size(), context.union_tokenizer.num_states()) << where;
        EXPECT_EQ(plan.initial_raw_states[0], 0) << where << ": the shared start belongs to no component";
        if (nullable) EXPECT_TRUE(plan.require_crossing) << where;
      }

      // Walks come by start component; their candidates are sorted model ids.
      std::map<std::uint32_t, std::set<std::uint32_t>> tokens_by_component;
      for (const auto& walk : context.walks) {
        EXPECT_TRUE(tokens_by_component.emplace(walk.start_component, walk.tokens).second) << where;
      }
      // Each walk holds every token that crosses out of its component (and,
      // retaining same-owner paths, every token of its candidates that some
      // reading takes) and none that no reading from its states takes.
      for (const auto& plan : context.plans) {
        PlanTokens want = brute_tokens(context, vocab, plan);
        if (plan.require_crossing) {
          const std::optional<std::vector<std::uint32_t>>* ids =
              context.persisted ? &(*context.persisted)[plan.start_component] : nullptr;
          for (std::uint32_t token : want.read) {
            if (ids == nullptr || !*ids || std::binary_search((*ids)->begin(), (*ids)->end(), token)) {
              want.crossing.insert(token);
            }
          }
        }
        const std::set<std::uint32_t>& got = tokens_by_component[plan.start_component];
        EXPECT_TRUE(std::includes(got.begin(), got.end(), want.crossing.begin(), want.crossing.end()))
            << where << ": component " << plan.start_component << " loses a crossing token: got "
            << ::testing::PrintToString(got) << " want " << ::testing::PrintToString(want.crossing)
            << (context.persisted && (*context.persisted)[plan.start_component] ? " (persisted ids)" : "");
        EXPECT_TRUE(std::includes(want.read.begin(), want.read.end(), got.begin(), got.end()))
            << where << ": component " << plan.start_component << " keeps a token no reading takes";
      }
      for (const std::string& text : shape.root_crossing) {
        const auto id = static_cast<std::uint32_t>(
            std::find(shape.tokens.begin(), shape.tokens.end(), text) - shape.tokens.begin());
        EXPECT_TRUE(tokens_by_component[0].count(id)) << where << ": \"" << text << "\" crosses out of the root";
      }

      // The possible matches are those of the union tokenizer itself.
      compiler::possible_matches::ConstraintPossibleMatchesComputation fresh =
          compiler::possible_matches::compute_constraint_possible_matches_for_vocab_impl(context.union_tokenizer,
                                                                                         vocab, false, std::nullopt);
      ASSERT_TRUE(fresh.has_possible_matches) << where;
      EXPECT_EQ(pairs_of(context.shifted_possible_matches, context.possible_matches.id_map,
                         layout.outer_terminal_count),
                pairs_of(fresh.possible_matches.artifact, fresh.possible_matches.id_map, 0))
          << where << (context.reused_leaf_relations ? " (leaf relations)" : " (computed)");
      // Every union state and vocabulary token has a class.
      EXPECT_EQ(context.possible_matches.id_map.tokenizer_states.original_to_internal.size(),
                context.union_tokenizer.num_states()) << where;
      for (std::uint32_t klass : context.possible_matches.id_map.tokenizer_states.original_to_internal) {
        EXPECT_NE(klass, 0xFFFFFFFFu) << where;
      }
    }
  }
}

// The driver's installation: a Static constraint with one published shard
// per component that tokens cross out of (only the root's accepting the
// empty stack, each holding the crossing tokens of the walks), and masks,
// acceptance and forced tokens unchanged along random commit walks.
TEST(TemplateBoundaryInstall, InstalledConstraintsKeepTheirMasks) {
  std::mt19937 rng(121);
  for (const Shape& shape : shapes()) {
    const Vocab vocab = vocab_of(shape.tokens);
    for (Optimization road : {Optimization::Auto, Optimization::Balanced}) {
      const std::string where = std::string(shape.name) + (road == Optimization::Auto ? " AUTO" : " BALANCED");
      Constraint linked = composed(shape, vocab, road);
      Constraint prepared_copy = linked;
      Result<std::optional<InstallationContext>> prepared = prepare_installation(prepared_copy, vocab);
      ASSERT_TRUE(prepared && *prepared) << where;
      Expected<Constraint, std::string> joined =
          test_support::compose_lark(shape.parent, shape.children, vocab, road, true);
      ASSERT_TRUE(joined) << where << ": " << joined.error();
      const Constraint& installed = *joined;
      EXPECT_EQ(installed.runtime_backend, runtime::ConstraintRuntimeBackend::Static) << where;
      EXPECT_TRUE(installed.possible_matches_complete) << where;
      const runtime::StaticDynamicOverlayMetadata& overlay = *installed.static_dynamic_overlay;
      ASSERT_EQ(overlay.segmented_boundary_shards.size(), (*prepared)->walks.size()) << where;
      for (std::size_t i = 0; i < overlay.segmented_boundary_shards.size(); ++i) {
        const runtime::SegmentedBoundaryShard& shard = overlay.segmented_boundary_shards[i];
        const auto& walk = (*prepared)->walks[i];
        EXPECT_EQ(shard.start_component, walk.start_component) << where;
        EXPECT_EQ(shard.accepts_empty_stack, shard.start_component == 0) << where;
        EXPECT_TRUE(std::holds_alternative<runtime::BoundaryBackendStaticParser>(shard.backend)) << where;
        ASSERT_TRUE(shard.candidate_tokens) << where;
        EXPECT_EQ(std::set<std::uint32_t>(shard.candidate_tokens->begin(), shard.candidate_tokens->end()), walk.tokens)
            << where;
        const auto& component = overlay.segmented_parser_components.at(shard.start_component);
        ASSERT_TRUE(component.boundary) << where;
        EXPECT_EQ(component.boundary->candidate_tokens, shard.candidate_tokens) << where;
      }

      const auto before = std::make_shared<const Constraint>(std::move(linked));
      const auto after = std::make_shared<const Constraint>(installed);
      for (int walk = 0; walk < 12; ++walk) {
        runtime::ConstraintState a = runtime::start(before);
        runtime::ConstraintState b = runtime::start(after);
        for (int step = 0; step < 6; ++step) {
          const std::vector<std::uint32_t> mask = a.mask();
          ASSERT_EQ(mask, b.mask()) << where << " walk " << walk << " step " << step;
          ASSERT_EQ(a.is_accepting(), b.is_accepting()) << where;
          ASSERT_EQ(a.forced(), b.forced()) << where;
          std::vector<std::uint32_t> allowed;
          for (std::uint32_t t = 0; t < shape.tokens.size(); ++t) {
            if ((mask[t / 32] >> (t % 32)) & 1u) allowed.push_back(t);
          }
          if (allowed.empty()) break;
          const std::uint32_t token = allowed[rng() % allowed.size()];
          ASSERT_EQ(a.commit_token(token).has_value(), b.commit_token(token).has_value()) << where;
        }
      }
    }
  }
}

// A Static constraint whose boundaries are all installed but one of whose
// children still needs its own: only that child is installed, on a copy
// (the caller's record stays as it was), and the saved body is dropped.
TEST(TemplateBoundaryInstall, ChildrenAreInstalledFirstOnCopies) {
  const Vocab vocab = vocab_of(one_child().tokens);
  Expected<Constraint, std::string> installed =
      test_support::compose_lark(one_child().parent, one_child().children, vocab, Optimization::Auto, true);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_FALSE(compiler::template_boundary::needs_static_boundaries(*installed));
  const auto inner = std::make_shared<const Constraint>(composed(one_child(), vocab, Optimization::Auto));
  ASSERT_TRUE(compiler::template_boundary::needs_static_boundaries(*inner));

  Constraint outer = *installed;
  outer.static_dynamic_overlay->segmented_parser_components.back().constraint = inner;
  outer.serialized_artifact_cache = kSavedBody;
  ASSERT_TRUE(compiler::template_boundary::needs_static_boundaries(outer));
  const std::optional<Error> error = compiler::template_boundary::install(outer, vocab);
  ASSERT_FALSE(error) << error->display();
  const Constraint& child = *outer.static_dynamic_overlay->segmented_parser_components.back().constraint;
  EXPECT_NE(&child, inner.get());
  EXPECT_EQ(child.runtime_backend, runtime::ConstraintRuntimeBackend::Static);
  EXPECT_FALSE(compiler::template_boundary::needs_static_boundaries(child));
  EXPECT_TRUE(compiler::template_boundary::needs_static_boundaries(*inner)) << "the caller's record changed";
  EXPECT_EQ(outer.serialized_artifact_cache, nullptr);
  EXPECT_EQ(outer.static_dynamic_overlay->segmented_boundary_shards.size(),
            installed->static_dynamic_overlay->segmented_boundary_shards.size());
}

}  // namespace
}  // namespace quenlor::template_boundary_install_test
