// The layout of composition trees and the child return pop, on hand-built
// trees: leaves are template-parser constraints of given sizes, nodes carry
// an overlay of components and links.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/embedding.h"

namespace quenlor::runtime {
namespace {

using Link = glr::ScopedSubgrammarLink;
using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::shared_ptr<const Constraint> leaf(std::uint32_t states, std::uint32_t terminals, std::uint32_t return_pop = 1) {
  auto parser = std::make_shared<TemplateParser>();
  parser->state_count = states;
  parser->terminal_count = terminals;
  auto embedding = std::make_shared<parser_backend::TemplateEmbedding>();
  embedding->return_pop = return_pop;
  parser->embedding = std::move(embedding);
  auto constraint = std::make_shared<Constraint>();
  constraint->template_parser = std::move(parser);
  return constraint;
}

struct Part {
  std::shared_ptr<const Constraint> constraint;
  std::uint32_t terminal_offset = 0;
  Pairs aliases = {};
};

// A node over `parts` with `links`; without `terminals` it has no parser
// (a table-free composition).
Constraint node(std::vector<Part> parts, std::vector<Link> links, std::optional<std::uint32_t> terminals = 0) {
  Constraint out;
  StaticDynamicOverlayMetadata overlay;
  for (Part& part : parts) {
    SegmentedParserComponent component;
    component.constraint = std::move(part.constraint);
    component.terminal_offset = part.terminal_offset;
    component.global_terminal_aliases = std::move(part.aliases);
    overlay.segmented_parser_components.push_back(std::move(component));
  }
  overlay.segmented_parser_links = std::move(links);
  overlay.segmented_mask_authoritative = true;
  out.composition.static_dynamic_overlay = std::move(overlay);
  if (terminals) {
    auto parser = std::make_shared<TemplateParser>();
    parser->terminal_count = *terminals;
    out.template_parser = std::move(parser);
  }
  return out;
}

std::string layout_error(const Constraint& root) {
  auto layout = root.build_recursive_parser_layout_root_expanded();
  return layout ? "built" : layout.error();
}

TEST(RecursiveParserLayout, Shapes) {
  // Two leaves of 10 and 7 states.
  const Constraint flat = node({{leaf(10, 2)}, {leaf(7, 3), 2}}, {{0, 1, 1, 0, 2, true}}, 5);
  const auto layout = *flat.recursive_parser_layout();
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->component_offsets, (std::vector<std::uint32_t>{0, 10}));
  EXPECT_EQ(layout->leaf_state_offsets, (std::vector<std::uint32_t>{0, 10}));
  EXPECT_EQ(layout->total_states, 17u);
  EXPECT_EQ(layout->leaves[0].top_component, 0u);
  EXPECT_EQ(layout->leaves[1].top_component, 1u);
  EXPECT_EQ(layout->leaf_terminal_offsets, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(layout->total_leaf_terminals, 5u);
  ASSERT_EQ(layout->links.size(), 1u);
  EXPECT_EQ(layout->links[0].return_pop, 2u);
  EXPECT_TRUE(layout->links[0].child_start_nullable);
  ASSERT_EQ(layout->terminal_targets.size(), 5u);
  EXPECT_EQ(Pairs(layout->terminal_targets[3].begin(), layout->terminal_targets[3].end()), (Pairs{{1, 1}}));
  // A second build hands back the same layout.
  EXPECT_EQ(*flat.recursive_parser_layout(), layout);

  // A leaf of 5 states, then a node of leaves of 3 and 4 states; the root's
  // link enters component 1 at its root leaf, after the inner node's link.
  const auto inner = std::make_shared<const Constraint>(node({{leaf(3, 1)}, {leaf(4, 1), 1}}, {{0, 0, 1, 0, 1}}, 2));
  const Constraint nested = node({{leaf(5, 2)}, {inner, 2}}, {{0, 1, 1, 0, 1}}, 4);
  const auto tree = *nested.recursive_parser_layout();
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->leaves.size(), 3u);
  const std::vector<std::vector<std::uint32_t>> paths{{0}, {1, 0}, {1, 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tree->leaves[i].component_path, paths[i]);
    EXPECT_EQ(tree->leaves[i].state_offset, (std::vector<std::uint32_t>{0, 5, 8})[i]);
    EXPECT_EQ(tree->leaves[i].top_component, (std::vector<std::uint32_t>{0, 1, 1})[i]);
  }
  EXPECT_EQ(tree->component_offsets, (std::vector<std::uint32_t>{0, 5}));
  EXPECT_EQ(tree->total_states, 12u);
  ASSERT_EQ(tree->links.size(), 2u);
  EXPECT_EQ(std::tuple(tree->links[0].parent_component, tree->links[0].slot_terminal, tree->links[0].child_component),
            std::tuple(1u, 0u, 2u));
  EXPECT_EQ(std::tuple(tree->links[1].parent_component, tree->links[1].slot_terminal, tree->links[1].child_component),
            std::tuple(0u, 1u, 1u));
  // Root terminal 3 is the inner node's terminal 1: its second leaf's 0.
  EXPECT_EQ(Pairs(tree->terminal_targets[3].begin(), tree->terminal_targets[3].end()), (Pairs{{2, 0}}));
}

TEST(RecursiveParserLayout, TerminalTargets) {
  // Root terminal 9 lies in no range and has no alias; terminal 0 reaches
  // leaf 0's terminal 0 by range and again by alias, counted once; terminal
  // 5 reaches leaf 1's terminal 1 only by alias.
  const Constraint root =
      node({{leaf(2, 2), 0, {{0, 0}}}, {leaf(2, 2), 2, {{5, 1}}}}, {{0, 1, 1, 0, 1}}, 10);
  const auto layout = *root.recursive_parser_layout();
  ASSERT_NE(layout, nullptr);
  EXPECT_TRUE(layout->terminal_targets[9].empty());
  EXPECT_EQ(Pairs(layout->terminal_targets[0].begin(), layout->terminal_targets[0].end()), (Pairs{{0, 0}}));
  EXPECT_EQ(Pairs(layout->terminal_targets[5].begin(), layout->terminal_targets[5].end()), (Pairs{{1, 1}}));
}

TEST(RecursiveParserLayout, Refusals) {
  struct Case {
    const char* name;
    Constraint root;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"missing parent", node({{leaf(1, 1)}, {leaf(1, 1), 1}}, {{2, 0, 1, 0, 1}}),
                   "recursive parser link 0 has missing parent component"});
  cases.push_back({"missing child", node({{leaf(1, 1)}, {leaf(1, 1), 1}}, {{0, 0, 1, 0, 1}, {0, 0, 5, 0, 1}}),
                   "recursive parser link 1 has missing child component"});
  cases.push_back({"non-root child start", node({{leaf(1, 1)}, {leaf(1, 1), 1}}, {{0, 0, 1, 2, 1}}),
                   "recursive parser link 0 has unsupported non-root child start 2"});
  // The parent component is a node whose terminal 0 is its leaf 0's by
  // range and its leaf 1's by alias.
  const auto split = std::make_shared<const Constraint>(
      node({{leaf(1, 1)}, {leaf(1, 1), 1, {{0, 0}}}}, {{0, 0, 1, 0, 1}}, 2));
  cases.push_back({"two targets", node({{split}, {leaf(1, 1), 2}}, {{0, 0, 1, 0, 1}}),
                   "recursive parser link 0 slot terminal 0 resolves to 2 leaf targets, expected exactly one"});
  cases.push_back({"no target", node({{leaf(1, 1)}, {leaf(1, 1), 1}}, {{0, 4, 1, 0, 1}}),
                   "recursive parser link 0 slot terminal 4 resolves to 0 leaf targets, expected exactly one"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout_error(c.root), c.expected);
    // A failed build stores nothing.
    EXPECT_EQ(c.root.composition.static_dynamic_overlay->recursive_parser_layout.get(), nullptr);
  }
}

TEST(CompositionChildReturnPop, Cases) {
  // A table-free composition (no parser of its own, its layout given)
  // answers with its root leaf's return pop, two levels down.
  const auto child = std::make_shared<const Constraint>(node({{leaf(1, 1, 2)}, {leaf(1, 1), 1}}, {{0, 0, 1, 0, 1}}));
  const Constraint table_free = node({{child}, {leaf(1, 1), 1}}, {{0, 0, 1, 0, 1}}, std::nullopt);
  auto with_layout = [](Constraint root, RecursiveParserLayout layout) {
    root.composition.static_dynamic_overlay->recursive_parser_layout.get_or_init(
        [&] { return std::make_shared<const RecursiveParserLayout>(std::move(layout)); });
    return root;
  };
  RecursiveParserLayout nested;
  nested.leaves.push_back({0, 1, 0, {0, 0}});
  RecursiveParserLayout crossing;
  crossing.leaves.push_back({0, 1, 0, {1, 0}});  // component 1 is a leaf: no overlay to step into
  auto parser_without_embedding = std::make_shared<Constraint>();
  parser_without_embedding->template_parser = std::make_shared<TemplateParser>();

  struct Case {
    const char* name;
    Constraint constraint;
    std::variant<std::uint32_t, std::string> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"embedding", *leaf(1, 1, 2), 2u});
  cases.push_back({"no embedding", *parser_without_embedding, "native parser lacks a finite return convention"});
  cases.push_back({"root leaf", with_layout(table_free, nested), 2u});
  cases.push_back({"no layout", node({{leaf(1, 1)}, {leaf(1, 1), 1}}, {{0, 0, 1, 3, 1}}, std::nullopt),
                   "recursive composition layout is unavailable"});
  cases.push_back({"no leaves", with_layout(table_free, {}), "recursive composition has no root leaf"});
  cases.push_back({"path crosses a leaf", with_layout(table_free, crossing),
                   "recursive composition root leaf does not resolve"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<std::uint32_t, std::string> pop = c.constraint.composition_child_return_pop();
    using Answer = std::variant<std::uint32_t, std::string>;
    const Answer got = pop ? Answer(*pop) : Answer(pop.error());
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace quenlor::runtime
