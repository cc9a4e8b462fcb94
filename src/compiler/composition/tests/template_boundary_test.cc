#include "compiler/composition/template_boundary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/composition/link_compose.h"
#include "runtime/parser_backend/composition.h"

namespace quenlor::compiler::template_boundary {
namespace {

using runtime::BoundaryBackendDynamicDirect;
using runtime::BoundaryBackendDynamicTerminalTrie;
using runtime::BoundaryBackendStaticParser;
using runtime::Constraint;
using runtime::ConstraintRuntimeBackend;
using runtime::SegmentedBoundaryParser;
using runtime::SegmentedBoundaryShard;
using runtime::SegmentedParserComponent;
using runtime::parser_backend::ScopedProgram;
using runtime::parser_backend::TemplateComposition;
using runtime::parser_backend::TemplateParser;
using Rows = std::vector<std::vector<std::uint32_t>>;

// A flat template-parser constraint of six terminals, each with its own
// commit program; a composed one has a composition instead.
std::shared_ptr<const Constraint> leaf(bool is_composed = false) {
  auto parser = std::make_shared<TemplateParser>();
  parser->state_count = 4;
  parser->terminal_count = 6;
  if (is_composed) parser->composition = std::make_shared<TemplateComposition>();
  auto constraint = std::make_shared<Constraint>();
  for (std::uint32_t t = 0; t < 6; ++t) {
    parser->domains.push_back(std::make_shared<parser_dwa::templates::TemplateDomain>());
    constraint->template_dfas_by_terminal.push_back(
        std::make_shared<const parser_dwa::templates::CommitTemplateDfas>(runtime::link::identity()));
  }
  constraint->template_parser = std::move(parser);
  return constraint;
}

SegmentedBoundaryShard shard(runtime::SegmentedBoundaryBackend backend, std::uint32_t start) {
  SegmentedBoundaryShard out;
  out.backend = std::move(backend);
  out.start_component = start;
  return out;
}

SegmentedBoundaryShard direct(std::uint32_t start) { return shard(BoundaryBackendDynamicDirect{}, start); }

BoundaryBackendStaticParser static_parser(bool recursive) {
  auto parser = std::make_shared<SegmentedBoundaryParser>();
  if (recursive) parser->recursive_parser_dwa.emplace();
  return {parser};
}

glr::ScopedSubgrammarLink link(std::uint32_t parent, std::uint32_t slot, std::uint32_t child, bool nullable = false) {
  glr::ScopedSubgrammarLink out;
  out.parent_component = parent;
  out.slot_terminal = slot;
  out.child_component = child;
  out.child_start_nullable = nullable;
  return out;
}

// A root and two children, each boundary a direct shard starting at its
// component; the root calls child 1 at terminal 2, child 1 calls child 2 at
// terminal 3. Dynamic, as linking leaves it.
Constraint composition() {
  Constraint c;
  c.runtime_backend = ConstraintRuntimeBackend::Dynamic;
  runtime::StaticDynamicOverlayMetadata overlay;
  for (std::uint32_t k = 0; k < 3; ++k) {
    SegmentedParserComponent part;
    part.constraint = leaf();
    part.boundary = direct(k);
    overlay.segmented_parser_components.push_back(std::move(part));
  }
  overlay.segmented_parser_links = {link(0, 2, 1), link(1, 3, 2)};
  overlay.segmented_mask_authoritative = true;
  c.composition.static_dynamic_overlay = std::move(overlay);
  return c;
}

runtime::StaticDynamicOverlayMetadata& overlay(Constraint& c) { return *c.composition.static_dynamic_overlay; }

TEST(NeedsStaticBoundaries, FollowsTheOverlayAndTheChildren) {
  const auto needing_child = std::make_shared<const Constraint>(composition());
  struct Case {
    const char* name;
    std::function<void(Constraint&)> edit;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"a linked composition", [](Constraint&) {}, true},
      {"no overlay", [](Constraint& c) { c.composition.static_dynamic_overlay.reset(); }, false},
      {"no components", [](Constraint& c) { overlay(c).segmented_parser_components.clear(); }, false},
      {"not authoritative", [](Constraint& c) { overlay(c).segmented_mask_authoritative = false; }, false},
      {"no links", [](Constraint& c) { overlay(c).segmented_parser_links.clear(); }, false},
      {"a terminal-trie boundary",
       [](Constraint& c) {
         overlay(c).segmented_parser_components[2].boundary = shard(BoundaryBackendDynamicTerminalTrie{}, 2);
       },
       false},
      {"a static parser without its parser-level automaton",
       [](Constraint& c) { overlay(c).segmented_parser_components[1].boundary = shard(static_parser(false), 1); },
       false},
      {"static with a direct boundary left",
       [](Constraint& c) {
         c.runtime_backend = ConstraintRuntimeBackend::Static;
         overlay(c).segmented_parser_components[0].boundary = shard(static_parser(true), 0);
       },
       true},
      {"static, installed boundaries, flat children",
       [](Constraint& c) {
         c.runtime_backend = ConstraintRuntimeBackend::Static;
         for (auto& part : overlay(c).segmented_parser_components) part.boundary = shard(static_parser(true), 0);
       },
       false},
      {"static, no boundaries, flat children",
       [](Constraint& c) {
         c.runtime_backend = ConstraintRuntimeBackend::Static;
         for (auto& part : overlay(c).segmented_parser_components) part.boundary.reset();
       },
       false},
      {"static, no boundaries, a child that needs them",
       [&](Constraint& c) {
         c.runtime_backend = ConstraintRuntimeBackend::Static;
         for (auto& part : overlay(c).segmented_parser_components) part.boundary.reset();
         overlay(c).segmented_parser_components[2].constraint = needing_child;
       },
       true},
  };
  for (const Case& c : cases) {
    Constraint constraint = composition();
    c.edit(constraint);
    EXPECT_EQ(needs_static_boundaries(constraint), c.expected) << c.name;
  }
}

TEST(PreparedRootCallCandidates, SharesTheRootListOnlyForFlatDirectRoots) {
  const auto ids = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{3, 8, 21});
  const auto with_ids = [&] {
    Constraint c = composition();
    overlay(c).segmented_parser_components[0].boundary->candidate_tokens = ids;
    return c;
  };
  EXPECT_EQ(prepared_root_call_candidates(with_ids()), ids);

  struct Case {
    const char* name;
    std::function<void(Constraint&)> edit;
  };
  const std::vector<Case> none = {
      {"no overlay", [](Constraint& c) { c.composition.static_dynamic_overlay.reset(); }},
      {"a composed child", [](Constraint& c) { overlay(c).segmented_parser_components[2].constraint = leaf(true); }},
      {"a nullable child start", [](Constraint& c) { overlay(c).segmented_parser_links[1].child_start_nullable = true; }},
      {"no root boundary", [](Constraint& c) { overlay(c).segmented_parser_components[0].boundary.reset(); }},
      {"a static root boundary",
       [&](Constraint& c) {
         overlay(c).segmented_parser_components[0].boundary = shard(static_parser(true), 0);
         overlay(c).segmented_parser_components[0].boundary->candidate_tokens = ids;
       }},
      {"a root boundary starting elsewhere",
       [](Constraint& c) { overlay(c).segmented_parser_components[0].boundary->start_component = 1; }},
      {"no root candidates",
       [](Constraint& c) { overlay(c).segmented_parser_components[0].boundary->candidate_tokens.reset(); }},
  };
  for (const Case& c : none) {
    Constraint constraint = with_ids();
    c.edit(constraint);
    EXPECT_EQ(prepared_root_call_candidates(constraint), nullptr) << c.name;
  }
}

// Rows answered by a fixed table, recording what the test was asked.
struct FakeRows {
  Expected<Rows, std::string> answer;
  std::vector<const void*> sources;
  std::size_t ordinary = 0;
  std::uint64_t budget = 0;
  int calls = 0;
  Expected<Rows, std::string> operator()(std::span<const ScopedProgram> programs, std::size_t n, std::uint64_t b) {
    ++calls;
    sources.clear();
    for (const ScopedProgram& p : programs) sources.push_back(p.source.get());
    ordinary = n;
    budget = b;
    return answer;
  }
};

TEST(RetainSameOwnerPaths, AsksWhetherSlotProgramsOfOneCallCanFollowEachOther) {
  // The root calls child 1 at terminals 5 and 2 (5 twice).
  Constraint c = composition();
  overlay(c).segmented_parser_links = {link(0, 5, 1), link(0, 2, 1), link(1, 3, 2), link(0, 5, 1)};
  const Constraint& root = *overlay(c).segmented_parser_components[0].constraint;

  struct Case {
    const char* name;
    Rows rows;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"every slot program excludes both", {{0, 1}, {0, 1}}, false},
      {"a slot program may follow one", {{0, 1}, {1}}, true},
      {"a row lists more than the programs", {{0, 1}, {0, 1, 1}}, true},
      {"rows cut short", {{0, 1}}, true},
  };
  for (const Case& test : cases) {
    FakeRows fake{test.rows};
    Expected<bool, Error> retained = retain_same_owner_paths(c, 1, true, std::ref(fake));
    ASSERT_TRUE(retained) << test.name;
    EXPECT_EQ(*retained, test.expected) << test.name;
    EXPECT_EQ(fake.sources, (std::vector<const void*>{root.template_dfas_by_terminal[2].get(),
                                                      root.template_dfas_by_terminal[5].get()}))
        << test.name;
    EXPECT_EQ(fake.ordinary, 2u);
    EXPECT_EQ(fake.budget, 1'000'000u);
  }

  FakeRows failing{Unexpected(std::string("PUSH support has a non-PUSH label"))};
  Expected<bool, Error> failed = retain_same_owner_paths(c, 1, true, std::ref(failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Compilation);
  EXPECT_NE(failed.error().message().find("PUSH support has a non-PUSH label"), std::string::npos);
}

TEST(RetainSameOwnerPaths, DecidesWithoutRowsWhereTheyCannotMatter) {
  struct Case {
    const char* name;
    std::uint32_t component;
    bool certified;
    std::function<void(Constraint&)> edit;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the root", 0, true, [](Constraint&) {}, false},
      {"an uncertified root", 0, false, [](Constraint&) {}, true},
      {"an uncertified child", 1, false, [](Constraint&) {}, true},
      {"a child the root does not call", 2, true, [](Constraint&) {}, true},
      {"a composed root", 1, true,
       [](Constraint& c) { overlay(c).segmented_parser_components[0].constraint = leaf(true); }, true},
      {"a composed child", 1, true,
       [](Constraint& c) { overlay(c).segmented_parser_components[1].constraint = leaf(true); }, true},
  };
  for (const Case& test : cases) {
    Constraint c = composition();
    test.edit(c);
    FakeRows fake{Rows{{0}}};
    Expected<bool, Error> retained = retain_same_owner_paths(c, test.component, test.certified, std::ref(fake));
    ASSERT_TRUE(retained) << test.name;
    EXPECT_EQ(*retained, test.expected) << test.name;
    EXPECT_EQ(fake.calls, 0) << test.name;
  }
}

}  // namespace
}  // namespace quenlor::compiler::template_boundary
