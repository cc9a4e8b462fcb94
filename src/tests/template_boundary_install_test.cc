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
#include "compiler/boundary/crossing/scoped_follow.h"
#include "compiler/boundary/crossing/scoped_follow_delta.h"
#include "compiler/possible_matches/possible_matches.h"
#include "compiler/composition/template_boundary.h"
#include "compiler/composition/template_boundary_install.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/composition/composition_validation.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/backend_report.h"
#include "runtime/state/constraint_state.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/static_observation/static_observation.h"

namespace quenlor::template_boundary_install_test {
namespace {

using compiler::template_boundary::InstallationContext;
using compiler::template_boundary::prepare_installation;
using runtime::Constraint;

using test_support::for_each_shape_road;
using test_support::vocab_of;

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
  ASSERT_TRUE(base.composition.static_dynamic_overlay);
  const std::vector<std::pair<const char*, std::function<void(Constraint&)>>> cases = {
      {"no overlay", [](Constraint& c) { c.composition.static_dynamic_overlay.reset(); }},
      {"no components", [](Constraint& c) { c.composition.static_dynamic_overlay->segmented_parser_components.clear(); }},
      {"not authoritative", [](Constraint& c) { c.composition.static_dynamic_overlay->segmented_mask_authoritative = false; }},
      {"no links", [](Constraint& c) { c.composition.static_dynamic_overlay->segmented_parser_links.clear(); }},
      {"terminal-trie boundary",
       [](Constraint& c) {
         runtime::SegmentedBoundaryShard shard;
         shard.backend = runtime::BoundaryBackendDynamicTerminalTrie{};
         c.composition.static_dynamic_overlay->segmented_parser_components.back().boundary = shard;
       }},
      {"static boundary without parser automaton",
       [](Constraint& c) {
         runtime::SegmentedBoundaryShard shard;
         shard.backend = runtime::BoundaryBackendStaticParser{std::make_shared<const runtime::SegmentedBoundaryParser>()};
         c.composition.static_dynamic_overlay->segmented_parser_components.front().boundary = shard;
       }},
  };
  for (const auto& [name, forge] : cases) {
    Constraint c = base;
    c.saved.serialized_artifact_cache = kSavedBody;
    forge(c);
    Result<std::optional<InstallationContext>> prepared = prepare_installation(c, vocab);
    ASSERT_TRUE(prepared) << name << ": " << prepared.error().display();
    EXPECT_FALSE(prepared->has_value()) << name;
    EXPECT_EQ(c.saved.serialized_artifact_cache, kSavedBody) << name;
    EXPECT_EQ(c.runtime_backend, base.runtime_backend) << name;
  }
}

TEST(TemplateBoundaryInstall, ForgedConstraintsAreRefused) {
  const Vocab vocab = vocab_of(one_child().tokens);
  const Constraint base = composed(one_child(), vocab, Optimization::Auto);
  const std::shared_ptr<const runtime::RecursiveParserLayout> layout = *base.recursive_parser_layout();
  ASSERT_TRUE(layout);
  // The layout cell of a fresh overlay copy, filled with a forged layout.
  const auto with_layout = [](std::function<void(runtime::RecursiveParserLayout&)> edit,
                              const runtime::RecursiveParserLayout& original) {
    return [edit, original](Constraint& c) {
      runtime::StaticDynamicOverlayMetadata& overlay = *c.composition.static_dynamic_overlay;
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

// The installation's profile lines in `err`, runs of one tag collapsed
// (a static_template_boundary tag carries its phase), with each tag's count.
std::vector<std::string> profile_phases(const std::string& err, std::map<std::string, std::size_t>& counts) {
  std::vector<std::string> phases;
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
  return phases;
}

const std::vector<std::string> kStageOrder = {"static_template_boundary:begin",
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

// Installs with the profile lines on; their text.
std::string install_profiled(Constraint& c, const Vocab& vocab, std::optional<Error>& error) {
  test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "");
  ::testing::internal::CaptureStderr();
  error = compiler::template_boundary::install(c, vocab);
  return ::testing::internal::GetCapturedStderr();
}

// The phase lines of a whole installation, in stage order, one owner-paths
// line per planned component and one shard line per published shard.
TEST(TemplateBoundaryInstall, PhaseLinesComeInStageOrder) {
  const Vocab vocab = vocab_of(shapes()[2].tokens);
  Constraint c = composed(shapes()[2], vocab, Optimization::Auto);
  Constraint copy = c;
  Result<std::optional<InstallationContext>> prepared = prepare_installation(copy, vocab);
  ASSERT_TRUE(prepared && *prepared) << (prepared ? "nothing to install" : prepared.error().display());
  std::optional<Error> error;
  const std::string err = install_profiled(c, vocab, error);
  ASSERT_FALSE(error) << error->display();
  std::map<std::string, std::size_t> counts;
  const std::vector<std::string> phases = profile_phases(err, counts);
  const std::vector<std::string>& expected = kStageOrder;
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
                        const compiler::boundary_walk::BoundaryShardWalkPlan& plan, bool scoped = false) {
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
    base::BitSet kept = row;
    for (std::uint64_t u : context.skip_terminals.iter_ones()) kept.clear(u);
    grammar.disallowed.emplace(t, std::move(kept));
  }
  // With `scoped`, also the scoped ignores' relation: which terminals may not
  // follow which across the padding.
  if (scoped && context.scoped_relation) {
    for (const auto& [t, row] : *context.scoped_relation) {
      auto [at, fresh] = grammar.disallowed.try_emplace(t, row);
      if (!fresh) at->second.union_with(row);
    }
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
  for_each_shape_road(shapes(), [&](const Shape& shape, const Vocab& vocab, Optimization road,
                                    const std::string& where) {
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
                                                                                       vocab, false, std::nullopt,
                                                                                       compiler::PossibleMatchesSettings{});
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
  });
}

// The driver's installation: a Static constraint with one published shard
// per component that tokens cross out of (only the root's accepting the
// empty stack, each holding the crossing tokens of the walks), and masks,
// acceptance and forced tokens unchanged along random commit walks.
TEST(TemplateBoundaryInstall, InstalledConstraintsKeepTheirMasks) {
  std::mt19937 rng(121);
  for_each_shape_road(shapes(), [&](const Shape& shape, const Vocab& vocab, Optimization road,
                                    const std::string& where) {
    Constraint linked = composed(shape, vocab, road);
    Constraint prepared_copy = linked;
    Result<std::optional<InstallationContext>> prepared = prepare_installation(prepared_copy, vocab);
    ASSERT_TRUE(prepared && *prepared) << where;
    Expected<Constraint, std::string> joined =
        test_support::compose_lark(shape.parent, shape.children, vocab, road, true);
    ASSERT_TRUE(joined) << where << ": " << joined.error();
    const Constraint& installed = *joined;
    EXPECT_EQ(installed.runtime_backend, runtime::ConstraintRuntimeBackend::Static) << where;
    EXPECT_TRUE(installed.static_tables.possible_matches_complete) << where;
    const runtime::StaticDynamicOverlayMetadata& overlay = *installed.composition.static_dynamic_overlay;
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
  });
}

// Random compositions in the case classes of the Python main check: one to
// three children called once; a slot called twice (half the time back to
// back, so a child re-enters through its own terminals); a slot under
// repetition; nullable child starts; children ignoring blanks (the parent
// too, or not); a composed constraint composed again, as parent and as
// child. Children and parents are small Lark grammars; vocabularies hold
// random short strings over the children's and the parent's bytes, so many
// straddle a boundary.
const std::vector<std::string> kClasses = {"once",   "twice",           "repetition",    "nullable",
                                           "ignore", "composed parent", "composed child"};
const std::map<std::string, int> kSentinels = {{"G", 90}, {"H", 91}, {"K", 92}};

std::uint32_t below(std::mt19937& rng, std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

std::string lark_child(std::mt19937& rng, bool nullable, bool ignore) {
  static const std::vector<std::string> items = {"\"a\"", "\"b\"", "\"ab\"", "\"x\"", "A", "B"};
  std::string body;
  bool uses_a = false, uses_b = false;
  const std::uint32_t alternatives = 1 + below(rng, 2);
  for (std::uint32_t alt = 0; alt < alternatives; ++alt) {
    if (alt) body += " | ";
    const std::uint32_t count = 1 + below(rng, 3);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string& item = items[below(rng, items.size())];
      uses_a = uses_a || item == "A";
      uses_b = uses_b || item == "B";
      body += (i ? " " : "") + item + (below(rng, 5) == 0 ? "+" : "");
    }
    if (alt > 0 && below(rng, 3) == 0) body += " start";  // the first alternative ends the recursion
  }
  if (nullable) body += " | ";
  std::string text = "start: " + body + "\n";
  if (uses_a) text += "A: /a+/\n";
  if (uses_b) text += "B: /b?x/\n";
  if (ignore) text += "WS: / +/\n%ignore WS\n";
  return text;
}

std::string lark_parent(std::mt19937& rng, const std::string& klass, const std::vector<std::string>& names,
                        bool ignore) {
  static const std::vector<std::string> literals = {"\"c\"", "\",\"", "\"x\""};
  const auto literal = [&] { return literals[below(rng, literals.size())]; };
  std::vector<std::string> calls = names;
  std::shuffle(calls.begin(), calls.end(), rng);
  if (klass == "twice") {
    const std::uint32_t at = below(rng, calls.size());
    calls.insert(calls.begin() + at + (below(rng, 2) ? 1 : 0), calls[at]);  // back to back, or before it
  }
  std::vector<std::string> items;
  for (const std::string& name : calls) {
    if (below(rng, 5) < 2) items.push_back(literal());
    items.push_back(name);
  }
  if (klass == "repetition") {
    const std::string& name = names[below(rng, names.size())];
    const std::string inner = below(rng, 2) ? name : literal() + " " + name;
    items.insert(items.begin() + below(rng, items.size() + 1), "(" + inner + ")" + (below(rng, 2) ? "*" : "+"));
  }
  std::string body;
  for (const std::string& item : items) body += (body.empty() ? "" : " ") + item;
  if (below(rng, 2)) body += " | " + literal() + " " + names.front();
  std::string text = "start: " + body + "\n";
  for (const std::string& name : names) text += name + ": @token(" + std::to_string(kSentinels.at(name)) + ")\n";
  if (ignore) text += "WS: / +/\n%ignore WS\n";
  return text;
}

std::vector<std::string> random_tokens(std::mt19937& rng) {
  std::vector<std::string> tokens = {"a", "b", "x", "c", ",", " ", "ab"};
  static const std::string bytes = "abxc, ";
  for (std::uint32_t n = 6 + below(rng, 5); n > 0; --n) {
    std::string token;
    for (std::uint32_t len = 2 + below(rng, 3); len > 0; --len) token += bytes[below(rng, bytes.size())];
    if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
  }
  return tokens;
}

// One random composition, linked and not installed (a composed component is
// installed, as the driver leaves it); a compile refusal gives its text.
Expected<Constraint, std::string> random_composition(std::mt19937& rng, const std::string& klass, Optimization road,
                                                     const Vocab& vocab, std::string& label) {
  const auto compile = [&](const std::string& source) -> Expected<std::shared_ptr<const Constraint>, std::string> {
    BuildOptions options;
    options.optimization = road;
    auto compiled = compile_shared(Grammar(GrammarSourceKind::Lark, source), vocab, options);
    if (!compiled) return Unexpected(compiled.error().display());
    return *compiled;
  };
  const std::uint32_t count =
      klass == "composed parent" ? 2 : 1 + below(rng, klass == "once" || klass == "twice" ? 3 : 2);
  std::vector<std::string> slots = {"G", "H", "K"};
  slots.resize(count);
  ChildList children;
  for (const std::string& name : slots) {
    const bool ignore = klass == "ignore" && (name == "G" || below(rng, 2));
    const std::string source = lark_child(rng, klass == "nullable", ignore);
    label += name + " = " + source;
    auto child = compile(source);
    if (!child) return Unexpected(child.error());
    children.emplace_back(name, *child);
  }
  const bool parent_ignore = klass == "ignore" && below(rng, 2);
  const std::string parent_source = lark_parent(rng, klass, slots, parent_ignore);
  label += "parent = " + parent_source;
  auto parent = compile(parent_source);
  if (!parent) return Unexpected(parent.error());
  if (klass == "composed parent") {
    // The second slot stays open in the first composition.
    auto first = test_support::join_compiled(**parent, {children[0]}, vocab, true);
    if (!first) return first;
    return test_support::join_compiled(*first, {children[1]}, vocab, false);
  }
  if (klass == "composed child") {
    auto inner = test_support::join_compiled(**parent, children, vocab, true);
    if (!inner) return inner;
    const std::string outer_source = lark_parent(rng, below(rng, 2) ? "once" : "twice", {"K"}, false);
    label += "outer = " + outer_source;
    auto outer = compile(outer_source);
    if (!outer) return Unexpected(outer.error());
    return test_support::join_compiled(**outer, {{"K", std::make_shared<const Constraint>(std::move(*inner))}}, vocab,
                                       false);
  }
  return test_support::join_compiled(**parent, children, vocab, false);
}

// On every random composition, the installed data: each walk holds exactly
// the tokens that cross out of its component's union states (a reading with
// a foreign terminal; with same-owner paths retained, every token some
// reading takes, within the persisted candidates), the possible matches are
// the union tokenizer's, and the installed constraint is Static, validates,
// has no PUSH label in a shard automaton, lets only the root's shard accept
// the empty stack, publishes the walks' candidates, prints its phase lines
// in stage order and keeps its masks.
TEST(TemplateBoundaryInstall, InstalledDataOfRandomCompositions) {
  std::size_t installed_cases = 0;
  std::map<bool, std::size_t> matches_compared;  // by road: leaf relations reused or computed
  for (std::uint32_t round = 0; round < 84; ++round) {
    std::mt19937 rng(1210 + round);
    const std::string& klass = kClasses[round % kClasses.size()];
    const Optimization road = (round / kClasses.size()) % 2 ? Optimization::Balanced : Optimization::Auto;
    const std::vector<std::string> tokens = random_tokens(rng);
    const Vocab vocab = vocab_of(tokens);
    std::string label = klass + (road == Optimization::Auto ? " AUTO\n" : " BALANCED\n");
    Expected<Constraint, std::string> linked = random_composition(rng, klass, road, vocab, label);
    for (const std::string& token : tokens) label += "[" + token + "]";
    SCOPED_TRACE(label);
    ASSERT_TRUE(linked) << linked.error();

    Constraint copy = *linked;
    Result<std::optional<InstallationContext>> prepared = prepare_installation(copy, vocab);
    ASSERT_TRUE(prepared && *prepared) << (prepared ? "nothing to install" : prepared.error().display());
    const InstallationContext& context = **prepared;
    std::map<std::uint32_t, std::set<std::uint32_t>> walk_tokens;
    for (const auto& walk : context.walks) walk_tokens[walk.start_component] = walk.tokens;
    // Without scoped ignores the walks are exact; with them, they lie
    // between the readings under both relations and those under the follows
    // alone (the scoped relation prunes readings on the union's padding,
    // which the walks see per state).
    for (const auto& plan : context.plans) {
      std::set<std::uint32_t> bounds[2];
      for (bool scoped : {false, true}) {
        PlanTokens want = brute_tokens(context, vocab, plan, scoped);
        if (plan.require_crossing) {
          const auto* ids = context.persisted ? &(*context.persisted)[plan.start_component] : nullptr;
          for (std::uint32_t token : want.read) {
            if (ids == nullptr || !*ids || std::binary_search((*ids)->begin(), (*ids)->end(), token)) {
              want.crossing.insert(token);
            }
          }
        }
        bounds[scoped] = std::move(want.crossing);
      }
      const std::set<std::uint32_t>& got = walk_tokens[plan.start_component];
      if (!context.scoped_relation) {
        EXPECT_EQ(got, bounds[0]) << "component " << plan.start_component;
        continue;
      }
      EXPECT_TRUE(std::includes(got.begin(), got.end(), bounds[1].begin(), bounds[1].end()))
          << "component " << plan.start_component << " loses a crossing token: got " << ::testing::PrintToString(got)
          << " want " << ::testing::PrintToString(bounds[1]);
      EXPECT_TRUE(std::includes(bounds[0].begin(), bounds[0].end(), got.begin(), got.end()))
          << "component " << plan.start_component << " keeps a token no reading takes";
    }
    // Reused or computed, the installed relation is the union's analysis.
    compiler::possible_matches::ConstraintPossibleMatchesComputation fresh =
        compiler::possible_matches::compute_constraint_possible_matches_for_vocab_impl(context.union_tokenizer,
                                                                                       vocab, false, std::nullopt,
                                                                                         compiler::PossibleMatchesSettings{});
    EXPECT_EQ(pairs_of(context.shifted_possible_matches, context.possible_matches.id_map,
                       context.layout->outer_terminal_count),
              pairs_of(fresh.possible_matches.artifact, fresh.possible_matches.id_map, 0))
        << (context.reused_leaf_relations ? "leaf relations" : "computed");
    ++matches_compared[context.reused_leaf_relations];

    Constraint installed = *linked;
    std::optional<Error> error;
    const std::string err = install_profiled(installed, vocab, error);
    ASSERT_FALSE(error) << error->display();
    EXPECT_EQ(installed.runtime_backend, runtime::ConstraintRuntimeBackend::Static);
    EXPECT_EQ(runtime::validate_template_composition_layout(installed), std::nullopt);
    const runtime::StaticDynamicOverlayMetadata& overlay = *installed.composition.static_dynamic_overlay;
    ASSERT_EQ(overlay.segmented_boundary_shards.size(), context.walks.size());
    for (const runtime::SegmentedBoundaryShard& shard : overlay.segmented_boundary_shards) {
      EXPECT_EQ(shard.accepts_empty_stack, shard.start_component == 0);
      const auto* backend = std::get_if<runtime::BoundaryBackendStaticParser>(&shard.backend);
      ASSERT_TRUE(backend && backend->parser && backend->parser->recursive_parser_dwa);
      for (const weighted_automata::DWAState& state : backend->parser->recursive_parser_dwa->states) {
        weighted_automata::DwaTransitionEntries entries = state.transitions.entries();
        while (std::optional<weighted_automata::DwaEntry> entry = entries.next()) EXPECT_GE(entry->label, 0);
      }
      ASSERT_TRUE(shard.candidate_tokens);
      EXPECT_EQ(std::set<std::uint32_t>(shard.candidate_tokens->begin(), shard.candidate_tokens->end()),
                walk_tokens[shard.start_component]);
    }
    std::map<std::string, std::size_t> counts;
    std::vector<std::string> expected = kStageOrder;
    if (context.walks.empty()) std::erase(expected, "static_template_boundary:shard_done");
    EXPECT_EQ(profile_phases(err, counts), expected) << err;

    const auto before = std::make_shared<const Constraint>(std::move(*linked));
    const auto after = std::make_shared<const Constraint>(std::move(installed));
    for (int walk = 0; walk < 4; ++walk) {
      runtime::ConstraintState a = runtime::start(before), b = runtime::start(after);
      for (int step = 0; step < 6; ++step) {
        const std::vector<std::uint32_t> mask = a.mask();
        ASSERT_EQ(mask, b.mask()) << "walk " << walk << " step " << step;
        ASSERT_EQ(a.is_accepting(), b.is_accepting());
        std::vector<std::uint32_t> allowed;
        for (std::uint32_t t = 0; t < tokens.size(); ++t) {
          if ((mask[t / 32] >> (t % 32)) & 1u) allowed.push_back(t);
        }
        if (allowed.empty()) break;
        const std::uint32_t token = allowed[rng() % allowed.size()];
        ASSERT_EQ(a.commit_token(token).has_value(), b.commit_token(token).has_value());
      }
    }
    ++installed_cases;
  }
  EXPECT_EQ(installed_cases, 84u);
  EXPECT_GE(matches_compared[true], 8u);
  EXPECT_GE(matches_compared[false], 8u);
}

// The scoped follow relation of an installation whose composed link grammar
// has 16,384 terminals takes the ignore delta; with 16,385 the delta
// declines and the padded reference answers. Either way the installed
// relation is the reference's, and with the validation switch the delta is
// checked against it. The parent ignores blanks, the child does not, so the
// leaves' ignores are not erasable.
TEST(TemplateBoundaryInstall, ScopedFollowDeltaBoundsTheTerminalCount) {
  namespace sf = compiler::boundary_scoped_follow;
  const Vocab vocab = vocab_of({"a", "b", "c", " ", "ab"});
  test_support::ScopedEnv validate("QUENLOR_VALIDATE_BOUNDARY_SCOPED_FOLLOW_DELTA", "1");
  // A terminal per literal: folded, the choice would give a handful.
  test_support::ScopedEnv unfolded("QUENLOR_LITERAL_CHOICE_FOLD_MIN", "0");
  for (const std::uint32_t terminals : {16384u, 16385u}) {
    SCOPED_TRACE(terminals);
    // The parent's literals, its slot and its blank, and the child's two.
    std::string parent = "start: (";
    for (std::uint32_t i = 0; i + 4 < terminals; ++i) parent += (i ? " | \"k" : "\"k") + std::to_string(i) + "\"";
    parent += ") G\nG: @token(90)\nWS: / +/\n%ignore WS\n";
    Expected<Constraint, std::string> linked =
        test_support::compose_lark(parent.c_str(), {{"G", "start: \"a\" \"b\""}}, vocab, Optimization::Auto, false);
    ASSERT_TRUE(linked) << linked.error();
    Result<std::optional<InstallationContext>> prepared = prepare_installation(*linked, vocab);
    ASSERT_TRUE(prepared && *prepared) << (prepared ? "nothing to install" : prepared.error().display());
    const InstallationContext& context = **prepared;
    ASSERT_TRUE(context.link_grammar_usable());
    ASSERT_EQ(context.layout->total_leaf_terminals, terminals);
    ASSERT_TRUE(context.scoped_relation);
    const runtime::parser_backend::FlatLinkGrammar& flat = *context.link_grammar->flat;
    EXPECT_EQ(sf::scoped_ignore_follow_relation(context.analyzed, flat.component_nonterminals, flat.scoped_ignores)
                  .has_value(),
              terminals == 16384u);
    EXPECT_EQ(context.scoped_relation,
              sf::padded_scoped_follow_relation(context.analyzed, flat.component_nonterminals, flat.scoped_ignores));
    // The blank may not stand before the child's "b" (inside its call).
    EXPECT_FALSE(context.scoped_relation->empty());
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
  outer.composition.static_dynamic_overlay->segmented_parser_components.back().constraint = inner;
  outer.saved.serialized_artifact_cache = kSavedBody;
  ASSERT_TRUE(compiler::template_boundary::needs_static_boundaries(outer));
  const std::optional<Error> error = compiler::template_boundary::install(outer, vocab);
  ASSERT_FALSE(error) << error->display();
  const Constraint& child = *outer.composition.static_dynamic_overlay->segmented_parser_components.back().constraint;
  EXPECT_NE(&child, inner.get());
  EXPECT_EQ(child.runtime_backend, runtime::ConstraintRuntimeBackend::Static);
  EXPECT_FALSE(compiler::template_boundary::needs_static_boundaries(child));
  EXPECT_TRUE(compiler::template_boundary::needs_static_boundaries(*inner)) << "the caller's record changed";
  EXPECT_EQ(outer.saved.serialized_artifact_cache, nullptr);
  EXPECT_EQ(outer.composition.static_dynamic_overlay->segmented_boundary_shards.size(),
            installed->composition.static_dynamic_overlay->segmented_boundary_shards.size());
}


// A child whose lexer runs a virtual unit repeat: every leaf is observed at
// the vocabulary's horizon, the virtual one read through its projected
// view, and the composition's TSIDs are the observation's keys.
TEST(TemplateBoundaryInstall, VirtualLeavesAreReadThroughTheirObservation) {
  const Vocab vocab = vocab_of({"a", "b", "ab", ";", "aab", "b;", ";a"});
  const Shape shape{"virtual child", "start: G \";\" G\nG: @token(90)", {{"G", "start: A\nA: /[ab]{0,5000}/"}}, {}, {}};
  const Constraint base = composed(shape, vocab, Optimization::Auto);
  Constraint c = base;
  Result<std::optional<InstallationContext>> prepared = prepare_installation(c, vocab);
  ASSERT_TRUE(prepared && *prepared) << (prepared ? "nothing to install" : prepared.error().display());
  const InstallationContext& context = **prepared;
  ASSERT_TRUE(context.observed);
  const runtime::static_observation::RecursiveStaticObservation& observation = *context.observation;
  EXPECT_EQ(observation.horizon, 3u) << "the longest token";
  const runtime::static_observation::LeafObservations& views = *observation.runtime.get();
  std::size_t virtual_leaves = 0;
  for (std::size_t i = 0; i < context.leaves.size(); ++i) {
    const bool is_virtual = context.leaves[i]->tokenizer->has_virtual_runtime();
    virtual_leaves += is_virtual ? 1 : 0;
    EXPECT_EQ(views[i] != nullptr, is_virtual) << i;
    EXPECT_EQ(context.leaf_tokenizers[i], is_virtual ? &views[i]->tokenizer : context.leaves[i]->tokenizer.get()) << i;
  }
  EXPECT_EQ(virtual_leaves, 1u);
  const std::uint32_t keys = observation.leaf_offsets.back();
  EXPECT_EQ(context.union_tokenizer.num_states(), keys);
  EXPECT_TRUE(std::equal(context.union_offsets.begin(), context.union_offsets.end(), observation.leaf_offsets.begin()));
  EXPECT_FALSE(context.prepared_spans);
  EXPECT_FALSE(context.reused_leaf_relations);
  const artifact::ManyToOneIdMap& states = context.possible_matches.id_map.tokenizer_states;
  ASSERT_EQ(states.num_classes(), keys);
  for (std::uint32_t u = 0; u < keys; ++u) EXPECT_EQ(states.original_to_internal[u], u);

  c = base;
  const std::optional<Error> error = compiler::template_boundary::install(c, vocab);
  ASSERT_FALSE(error) << error->display();
  const runtime::StaticDynamicOverlayMetadata& overlay = *c.composition.static_dynamic_overlay;
  ASSERT_NE(overlay.recursive_static_observation, nullptr);
  EXPECT_TRUE(overlay.recursive_static_observation->validate(c));
  ASSERT_FALSE(overlay.segmented_boundary_shards.empty());
  for (const runtime::SegmentedBoundaryShard& shard : overlay.segmented_boundary_shards) {
    const auto& parser = std::get<runtime::BoundaryBackendStaticParser>(shard.backend).parser;
    EXPECT_TRUE(parser->uses_composed_tsid_coordinate);
    EXPECT_TRUE(parser->tokenizer_state_to_tsid.empty());
  }
  // Each physical scoped state's TSID is its key; the groups are the
  // identity over every key.
  const auto& image = **overlay.recursive_tokenizer_internal_tsids.get();
  for (std::uint32_t s = 0; s < image.size(); ++s) {
    EXPECT_EQ(image[s], std::vector<std::uint32_t>{*c.static_exclusion_state(s)}) << s;
  }
  const auto& groups = c.static_tables.static_mask_tables->internal_tsid_to_states;
  ASSERT_EQ(groups.size(), keys);
  for (std::uint32_t k = 0; k < keys; ++k) EXPECT_EQ(groups[k], std::vector<std::uint32_t>{k}) << k;

  // A union over fewer leaves than the observation's is refused.
  Constraint forged = base;
  runtime::RecursiveParserLayout layout = **forged.recursive_parser_layout();
  layout.leaf_terminal_offsets.pop_back();
  forged.composition.static_dynamic_overlay->recursive_parser_layout = {};
  forged.composition.static_dynamic_overlay->recursive_parser_layout.get_or_init(
      [&] { return std::make_shared<const runtime::RecursiveParserLayout>(std::move(layout)); });
  Result<std::optional<InstallationContext>> refused = prepare_installation(forged, vocab);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Compilation error: finite boundary observation does not match the lexical union");
}

}  // namespace
}  // namespace quenlor::template_boundary_install_test
