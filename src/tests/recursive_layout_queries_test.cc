// The scoped coordinate of recursive compositions: translations between
// scoped and leaf-local ids, future terminals, the partition of stacks by
// active leaf and the initial entries, on compositions from the driver
// (one level, and composed again) and on hand-made layouts with forged
// leaves, virtual tokenizer states and LR-table leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "composition.h"
#include "lark_composition.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/constraint.h"
#include "runtime/state/constraint_state.h"
#include "quenlor/invariant/testing/violation_text.h"

namespace quenlor::recursive_layout_queries_test {
namespace {

using runtime::Constraint;
using runtime::ParserGss;
using runtime::RecursiveParserLayout;
using LeafLocal = std::pair<std::size_t, std::uint32_t>;
using Stacks = std::vector<std::vector<std::uint32_t>>;

using test_support::vocab_of;

std::shared_ptr<const Constraint> compiled(const char* lark, const Vocab& vocab, Optimization road) {
  return test_support::compile_lark(lark, vocab, road);
}

struct Shape {
  const char* name;
  const char* parent;
  std::vector<std::pair<std::string, std::string>> children;
  std::vector<std::string> tokens;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"one child", "start: \"x\" G\nG: @token(90)", {{"G", "start: \"a\" | \"a\" \"b\""}},
       {"a", "b", "x", "xa", "ab"}},
      // The start enters the child at once: the initial stacks lie in two leaves.
      {"child then parent", "start: G \"c\" | \"x\" G \"c\"\nG: @token(90)", {{"G", "start: A \"b\"\nA: /a+/"}},
       {"a", "b", "ab", "c", "abc", "x"}},
      {"two children", "start: \"x\" H G\nG: @token(90)\nH: @token(91)",
       {{"G", "start: \"a\" | \"a\" \"b\""}, {"H", "start: \"y\"+"}}, {"a", "b", "x", "y", "xy", "ya"}},
      {"nullable child", "start: \"x\" G \"c\"\nG: @token(90)", {{"G", "start: \"a\"*"}}, {"a", "c", "x", "xa", "ac"}},
      // A child whose language is only the empty text owns no terminal.
      {"child without terminals", "start: \"x\" G G | \"x\" G\nG: @token(90)", {{"G", "start: "}},
       {"x", "xx", "a", "ax"}},
  };
  return all;
}

Constraint composed(const Shape& shape, const Vocab& vocab) {
  Expected<Constraint, std::string> joined =
      test_support::compose_lark(shape.parent, shape.children, vocab, Optimization::Auto);
  EXPECT_TRUE(joined) << shape.name << ": " << (joined ? "" : joined.error());
  return joined ? std::move(*joined) : Constraint();
}

Stacks stacks_of(const ParserGss& graph) {
  Stacks out;
  const std::optional<std::vector<ParserGss::Stack>> stacks = graph.to_stacks(1000);
  for (const auto& [values, acc] : stacks.value()) out.push_back(values);
  std::sort(out.begin(), out.end());
  return out;
}

ParserGss graph_of(const Stacks& stacks) {
  std::vector<ParserGss::Stack> list;
  for (const auto& values : stacks) list.emplace_back(values, glr::DisallowAlternatives());
  return ParserGss::from_stacks(list);
}

std::uint32_t terminals_of(const Constraint& c) {
  return c.template_parser ? c.template_parser->terminal_count : c.retained_table().num_terminals;
}

// The layout cell of `root` filled with `layout` (the cell is empty on a
// fresh overlay copy).
void force_layout(Constraint& root, RecursiveParserLayout layout) {
  root.composition.static_dynamic_overlay->recursive_parser_layout = {};
  root.composition.static_dynamic_overlay->recursive_parser_layout.get_or_init(
      [&] { return std::make_shared<const RecursiveParserLayout>(std::move(layout)); });
}

using test_support::violation_text;

TEST(RecursiveLayoutQueries, ScopedIdsOfCompositions) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const Vocab vocab = vocab_of(shape.tokens);
    const Constraint c = composed(shape, vocab);
    ASSERT_TRUE(c.uses_compact_segmented_parser_runtime());
    const RecursiveParserLayout* layout = c.recursive_parser_layout_ref();
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->leaves.size(), shape.children.size() + 1);
    ASSERT_EQ(layout->tokenizer_future_scoped.size(), layout->total_tokenizer_states);
    const std::uint32_t outer = layout->outer_terminal_count;

    for (std::size_t leaf = 0; leaf < layout->leaves.size(); ++leaf) {
      SCOPED_TRACE(leaf);
      const Constraint* own = c.recursive_leaf_constraint(leaf);
      ASSERT_EQ(own, c.composition.static_dynamic_overlay->segmented_parser_components[leaf].constraint.get());
      // Parser states: the leaf's first scoped state is its local 0, the one
      // below it the previous leaf's last.
      const std::uint32_t first = layout->leaf_state_offsets[leaf];
      for (std::uint32_t local = 0; local < own->template_parser->state_count; ++local) {
        EXPECT_EQ(c.recursive_parser_leaf_state(first + local), LeafLocal(leaf, local));
      }
      if (leaf > 0) {
        EXPECT_EQ(c.recursive_parser_leaf_state(first - 1),
                  LeafLocal(leaf - 1, layout->leaves[leaf - 1].state_count - 1));
      }
      // Tokenizer states, both ways; the reset state is the leaf's start.
      const std::uint32_t base = layout->leaf_tokenizer_state_offsets[leaf];
      const std::uint32_t count = own->tokenizer->num_states();
      const std::uint32_t start = runtime::initial_tokenizer_state(*own);
      EXPECT_EQ(c.recursive_tokenizer_reset_state(leaf), base + start);
      for (std::uint32_t local = 0; local < count; ++local) {
        EXPECT_EQ(c.recursive_tokenizer_scoped_state(leaf, local), base + local);
        EXPECT_EQ(c.recursive_tokenizer_leaf_state(base + local), LeafLocal(leaf, local));
        EXPECT_EQ(c.recursive_tokenizer_is_reset_state(base + local), local == start) << local;
      }
      // A leaf without virtual runtimes has nothing past its own states.
      EXPECT_EQ(c.recursive_tokenizer_scoped_state(leaf, count), std::nullopt);
      // Terminals, both ways.
      for (std::uint32_t local = 0; local < terminals_of(*own); ++local) {
        const std::uint32_t scoped = outer + layout->leaf_terminal_offsets[leaf] + local;
        EXPECT_EQ(c.recursive_terminal_scoped_id(leaf, local), scoped);
        EXPECT_EQ(c.recursive_terminal_leaf_local(scoped), LeafLocal(leaf, local));
      }
      EXPECT_EQ(c.recursive_terminal_scoped_id(leaf, terminals_of(*own)), std::nullopt);
    }
    EXPECT_EQ(c.recursive_leaf_constraint(layout->leaves.size()), nullptr);
    EXPECT_EQ(c.recursive_parser_leaf_state(layout->total_states), std::nullopt);
    EXPECT_EQ(c.recursive_tokenizer_leaf_state(layout->total_tokenizer_states), std::nullopt) << "never interned";
    EXPECT_FALSE(c.recursive_tokenizer_is_reset_state(layout->total_tokenizer_states));
    EXPECT_EQ(c.recursive_tokenizer_reset_state(layout->leaves.size()), std::nullopt);
    EXPECT_EQ(c.recursive_terminal_leaf_local(outer - 1), std::nullopt) << "the root's own terminal";
    EXPECT_EQ(c.recursive_terminal_leaf_local(outer + layout->total_leaf_terminals), std::nullopt);

    // The exact path's union tokenizer numbers the scoped states one up (its
    // own start state first) and names terminals as the composition does:
    // scoped state s has union state s + 1's futures, moved past the outer
    // terminals. The cells fill once and hand out the same set.
    for (std::uint32_t s = 0; s < layout->total_tokenizer_states; ++s) {
      const runtime::RecursiveFutureTerminals futures = c.recursive_tokenizer_future_scoped_terminals(s);
      const auto* cell = std::get_if<const base::BitSet*>(&futures);
      ASSERT_NE(cell, nullptr) << s;
      std::vector<std::uint32_t> expected;
      for (std::uint32_t t : c.tokenizer->possible_future_terminals_iter(s + 1)) expected.push_back(outer + t);
      EXPECT_EQ((*cell)->to_u32_vec(), expected) << s;
      EXPECT_EQ((*cell)->len(), std::uint64_t{outer} + layout->total_leaf_terminals);
      EXPECT_EQ(std::get<const base::BitSet*>(c.recursive_tokenizer_future_scoped_terminals(s)), *cell);
    }
    EXPECT_TRUE(std::holds_alternative<std::monostate>(
        c.recursive_tokenizer_future_scoped_terminals(layout->total_tokenizer_states)));

    // A root terminal's parser symbols are its leaf targets; a leaf
    // terminal's its own leaf-local symbol first, then the table's not yet
    // listed.
    const runtime::RecursiveExplicitControlTable table =
        runtime::recursive_explicit_control_table(layout->terminal_targets);
    runtime::ScopedParserSymbols symbols;
    for (std::uint32_t t = 0; t < outer; ++t) {
      ASSERT_EQ(c.recursive_parser_symbols_for_runtime_terminal(table, t, symbols), !layout->terminal_targets[t].empty());
      ASSERT_EQ(symbols.size(), layout->terminal_targets[t].size());
      for (std::size_t k = 0; k < symbols.size(); ++k) {
        const auto [leaf, local] = layout->terminal_targets[t][k];
        EXPECT_EQ(symbols[k], glr::ScopedParserSymbol(glr::scoped::Terminal{leaf, local}));
      }
    }
    runtime::RecursiveExplicitControlTable extra(outer + 1);
    extra[outer] = {glr::scoped::Terminal{9, 9}, glr::scoped::Terminal{0, 0}, glr::scoped::Terminal{9, 9}};
    ASSERT_TRUE(c.recursive_parser_symbols_for_runtime_terminal(extra, outer, symbols));
    EXPECT_EQ(symbols, (runtime::ScopedParserSymbols{glr::scoped::Terminal{0, 0}, glr::scoped::Terminal{9, 9}}));
    EXPECT_FALSE(c.recursive_parser_symbols_for_runtime_terminal({}, outer + layout->total_leaf_terminals, symbols));
    EXPECT_TRUE(symbols.empty());
  }
}

TEST(RecursiveLayoutQueries, InitialEntriesByActiveLeaf) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const Vocab vocab = vocab_of(shape.tokens);
    const Constraint c = composed(shape, vocab);
    const RecursiveParserLayout& layout = *c.recursive_parser_layout_ref();
    // The closed start stacks, split by leaf, come back whole, each part
    // under its leaf's reset state.
    const ParserGss closed = *c.close_compact_segmented_parser(ParserGss::from_single_stack({0}, {}));
    const std::optional<runtime::RecursiveLeafGraphs> parts = c.partition_recursive_parser_gss_by_active_leaf(closed);
    ASSERT_TRUE(parts);
    std::set<std::size_t> expected_leaves;
    for (const auto& stack : stacks_of(closed)) expected_leaves.insert(c.recursive_parser_leaf_state(stack.back())->first);
    Stacks rejoined;
    std::vector<std::size_t> leaves;
    for (const auto& [leaf, graph] : *parts) {
      leaves.push_back(leaf);
      for (const auto& stack : stacks_of(graph)) {
        EXPECT_EQ(c.recursive_parser_leaf_state(stack.back())->first, leaf);
        rejoined.push_back(stack);
      }
    }
    std::sort(rejoined.begin(), rejoined.end());
    EXPECT_EQ(rejoined, stacks_of(closed));
    EXPECT_EQ(leaves, std::vector<std::size_t>(expected_leaves.begin(), expected_leaves.end()));
    if (std::string(shape.name) == "child then parent") EXPECT_EQ(leaves, (std::vector<std::size_t>{0, 1}));

    const runtime::ParserStateMap entries = runtime::recursive_initial_entries(c, closed);
    std::vector<std::uint32_t> keys;
    for (const auto& [state, graph] : entries) keys.push_back(state);
    std::vector<std::uint32_t> resets;
    for (std::size_t leaf : leaves) resets.push_back(*c.recursive_tokenizer_reset_state(leaf));
    EXPECT_EQ(keys, resets);
    // An installed composition starts in these entries.
    EXPECT_EQ(runtime::initial_state_map(c).keys(), keys);

    // Stacks under two tops of one leaf give one entry; one stray top gives
    // none; no stack gives an empty list.
    const std::uint32_t parent_state = layout.leaf_state_offsets[0];
    ASSERT_GE(layout.leaves[0].state_count, 2u);
    const Stacks in_parent = {{0, parent_state}, {0, parent_state + 1}, {parent_state + 1}};
    const auto one_leaf = c.partition_recursive_parser_gss_by_active_leaf(graph_of(in_parent));
    ASSERT_TRUE(one_leaf);
    ASSERT_EQ(one_leaf->size(), 1u);
    EXPECT_EQ(one_leaf->front().first, 0u);
    EXPECT_EQ(stacks_of(one_leaf->front().second), in_parent);
    const ParserGss stray = graph_of({{0}, {layout.total_states}});
    EXPECT_EQ(c.partition_recursive_parser_gss_by_active_leaf(stray), std::nullopt);
    EXPECT_EQ(c.partition_recursive_parser_gss_by_active_leaf(ParserGss()), runtime::RecursiveLeafGraphs{});
    EXPECT_NE(violation_text([&] { (void)runtime::recursive_initial_entries(c, stray); })
                  .find("recursive initial parser state must partition by active leaf"),
              std::string::npos);
    // A leaf whose path leaves the tree has no reset state.
    Constraint broken = c;
    RecursiveParserLayout forged = layout;
    forged.leaves[0].component_path = {7};
    force_layout(broken, forged);
    EXPECT_NE(violation_text([&] { (void)runtime::recursive_initial_entries(broken, closed); })
                  .find("recursive initial active leaf must expose a tokenizer reset"),
              std::string::npos);
  }
}

TEST(RecursiveLayoutQueries, ComponentTranslationOfNestedCompositions) {
  // Composed again as a child: component 1 of the outer composition is
  // itself recursive, with two leaves of its own.
  const Vocab vocab = vocab_of({"a", "b", "x", "y", "xy", "yx", "ab"});
  Expected<Constraint, std::string> inner =
      test_support::compose_lark("start: \"x\" G\nG: @token(90)", {{"G", "start: \"a\" | \"a\" \"b\""}}, vocab,
                                 Optimization::Auto);
  ASSERT_TRUE(inner) << inner.error();
  const auto parent = compiled("start: \"y\" K\nK: @token(91)", vocab, Optimization::Auto);
  Expected<Constraint, std::string> outer = test_support::join_compiled(
      *parent, {{"K", std::make_shared<const Constraint>(std::move(*inner))}}, vocab, true);
  ASSERT_TRUE(outer) << outer.error();
  const Constraint& c = *outer;
  const RecursiveParserLayout& layout = *c.recursive_parser_layout_ref();
  ASSERT_EQ(layout.leaves.size(), 3u);
  const Constraint& nested = *c.composition.static_dynamic_overlay->segmented_parser_components[1].constraint;
  ASSERT_TRUE(nested.uses_compact_segmented_parser_runtime());

  // Every leaf id of the outer coordinate lands on the same leaf object and
  // local id in its top-level component's coordinate.
  for (std::size_t leaf = 0; leaf < 3; ++leaf) {
    SCOPED_TRACE(leaf);
    const Constraint* own = c.recursive_leaf_constraint(leaf);
    const std::size_t top = layout.leaves[leaf].component_path.front();
    const Constraint& component = *c.composition.static_dynamic_overlay->segmented_parser_components[top].constraint;
    // A leaf's local id, scoped and handed to its top component, is the
    // component's own id of that leaf's local one (the local id itself in
    // the first component).
    const auto round_trips = [&](std::uint32_t local, std::optional<std::uint32_t> translated, auto leaf_local) {
      ASSERT_TRUE(translated);
      if (top == 0) {
        EXPECT_EQ(*translated, local);
      } else {
        const auto back = (component.*leaf_local)(*translated);
        ASSERT_TRUE(back);
        EXPECT_EQ(component.recursive_leaf_constraint(back->first), own);
        EXPECT_EQ(back->second, local);
      }
    };
    for (std::uint32_t local = 0; local < terminals_of(*own); ++local) {
      const std::uint32_t scoped = *c.recursive_terminal_scoped_id(leaf, local);
      round_trips(local, c.recursive_terminal_for_component(top, scoped), &Constraint::recursive_terminal_leaf_local);
      EXPECT_EQ(c.recursive_terminal_for_component(1 - top, scoped), std::nullopt);
    }
    for (std::uint32_t local = 0; local < own->tokenizer->num_states(); ++local) {
      const std::uint32_t scoped = *c.recursive_tokenizer_scoped_state(leaf, local);
      round_trips(local, c.recursive_tokenizer_state_for_component(top, scoped),
                  &Constraint::recursive_tokenizer_leaf_state);
    }
  }
  EXPECT_EQ(c.recursive_terminal_for_component(2, layout.outer_terminal_count), std::nullopt) << "no component 2";
  EXPECT_EQ(c.recursive_terminal_for_component(0, 0), std::nullopt) << "an outer terminal";

  // A path of two steps into a component that is not recursive itself
  // (a composition whose masks are not its components') has no translation,
  // though the path resolves.
  Constraint forged = c;
  auto unauthoritative = std::make_shared<Constraint>(nested);
  unauthoritative->composition.static_dynamic_overlay->segmented_mask_authoritative = false;
  forged.composition.static_dynamic_overlay->segmented_parser_components[0].constraint = unauthoritative;
  RecursiveParserLayout crossing = layout;
  crossing.leaves[0].component_path = {0, 0};
  force_layout(forged, crossing);
  ASSERT_TRUE(forged.recursive_terminal_leaf_local(layout.outer_terminal_count));
  ASSERT_TRUE(forged.recursive_tokenizer_leaf_state(0));
  EXPECT_EQ(forged.recursive_terminal_for_component(0, layout.outer_terminal_count), std::nullopt);
  EXPECT_EQ(forged.recursive_tokenizer_state_for_component(0, 0), std::nullopt);
}

TEST(RecursiveLayoutQueries, ForgedLayoutsAndOtherConstraints) {
  const Shape& shape = shapes()[2];
  const Vocab vocab = vocab_of(shape.tokens);
  const Constraint base = composed(shape, vocab);
  const RecursiveParserLayout& layout = *base.recursive_parser_layout_ref();
  ASSERT_GT(layout.leaves[0].state_count, 2u);

  // A leaf's range reaches past its own states: the gap has no leaf state.
  Constraint gap = base;
  RecursiveParserLayout short_leaf = layout;
  short_leaf.leaves[0].state_count = 2;
  force_layout(gap, short_leaf);
  EXPECT_EQ(gap.recursive_parser_leaf_state(1), LeafLocal(0, 1));
  EXPECT_EQ(gap.recursive_parser_leaf_state(2), std::nullopt);
  EXPECT_EQ(gap.recursive_parser_leaf_state(layout.leaf_state_offsets[1]), LeafLocal(1, 0));
  // Offsets that start above 0 leave the ids below them without a leaf.
  Constraint late = base;
  RecursiveParserLayout shifted = layout;
  for (std::uint32_t& offset : shifted.leaf_tokenizer_state_offsets) offset += 3;
  shifted.total_tokenizer_states += 3;
  shifted.tokenizer_future_scoped.resize(shifted.total_tokenizer_states);
  shifted.leaf_terminal_offsets[0] = 1;
  force_layout(late, shifted);
  EXPECT_EQ(late.recursive_tokenizer_leaf_state(2), std::nullopt);
  EXPECT_EQ(late.recursive_tokenizer_leaf_state(3), LeafLocal(0, 0));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(late.recursive_tokenizer_future_scoped_terminals(2)));
  EXPECT_EQ(late.recursive_terminal_leaf_local(layout.outer_terminal_count), std::nullopt);
  // A physical state without a future cell has none.
  Constraint cellless = base;
  RecursiveParserLayout no_cells = layout;
  no_cells.tokenizer_future_scoped.clear();
  force_layout(cellless, no_cells);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(cellless.recursive_tokenizer_future_scoped_terminals(0)));

  // Constraints that are not recursive compositions answer none throughout.
  Constraint unauthoritative = base;
  unauthoritative.composition.static_dynamic_overlay->segmented_mask_authoritative = false;
  const auto with_boundary = [&](runtime::SegmentedBoundaryBackend backend) {
    Constraint out = base;
    runtime::SegmentedBoundaryShard shard;
    shard.backend = std::move(backend);
    out.composition.static_dynamic_overlay->segmented_parser_components[1].boundary = shard;
    return out;
  };
  const Constraint trie_boundary = with_boundary(runtime::BoundaryBackendDynamicTerminalTrie{});
  const Constraint bare_static = with_boundary(
      runtime::BoundaryBackendStaticParser{std::make_shared<const runtime::SegmentedBoundaryParser>()});
  EXPECT_TRUE(with_boundary(runtime::BoundaryBackendDynamicDirect{}).uses_compact_segmented_parser_runtime());
  const Constraint& leaf = *base.composition.static_dynamic_overlay->segmented_parser_components[1].constraint;
  const std::vector<std::pair<const char*, const Constraint*>> others = {
      {"not authoritative", &unauthoritative}, {"terminal-trie boundary", &trie_boundary},
      {"static boundary without parser automaton", &bare_static}, {"a leaf", &leaf}};
  for (const auto& [name, other] : others) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(other->uses_compact_segmented_parser_runtime());
    const auto got = other->recursive_parser_layout();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, nullptr);
    EXPECT_EQ(other->recursive_parser_layout_ref(), nullptr);
    EXPECT_EQ(other->recursive_leaf_constraint(0), nullptr);
    EXPECT_EQ(other->recursive_parser_leaf_state(0), std::nullopt);
    EXPECT_EQ(other->recursive_tokenizer_leaf_state(0), std::nullopt);
    EXPECT_EQ(other->recursive_tokenizer_scoped_state(0, 0), std::nullopt);
    EXPECT_EQ(other->recursive_tokenizer_reset_state(0), std::nullopt);
    EXPECT_FALSE(other->recursive_tokenizer_is_reset_state(0));
    EXPECT_EQ(other->recursive_terminal_scoped_id(0, 0), std::nullopt);
    EXPECT_EQ(other->recursive_terminal_leaf_local(layout.outer_terminal_count), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(other->recursive_tokenizer_future_scoped_terminals(0)));
    EXPECT_EQ(other->partition_recursive_parser_gss_by_active_leaf(graph_of({{0}})), std::nullopt);
  }
  // A root still being assembled has its layout before it is authoritative.
  const auto pending = unauthoritative.recursive_parser_layout_for_pending_root();
  ASSERT_TRUE(pending);
  ASSERT_NE(*pending, nullptr);
  EXPECT_EQ((*pending)->leaves, layout.leaves);
  EXPECT_EQ(*leaf.recursive_parser_layout_for_pending_root(), nullptr);

  // A build error is the layout's answer and no other query's.
  Constraint unbuildable = base;
  unbuildable.composition.static_dynamic_overlay->recursive_parser_layout = {};
  unbuildable.composition.static_dynamic_overlay->segmented_parser_links[0].child_start = 2;
  const auto failed = unbuildable.recursive_parser_layout();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "recursive parser link 0 has unsupported non-root child start 2");
  EXPECT_EQ(unbuildable.recursive_parser_layout_ref(), nullptr);
  EXPECT_EQ(unbuildable.recursive_parser_leaf_state(0), std::nullopt);
}

// A hand-made composition: a leaf with virtual tokenizer runtimes (which
// the driver refuses to compose) and a plain one.
constexpr const char* kVirtualLeaf =
    "start: record+\nrecord: NAME \"=\" VALUE \";\"\nNAME: /[ab]+/\nVALUE: /[abc]{0,10000}/\n";

Constraint node_of(std::vector<std::shared_ptr<const Constraint>> leaves) {
  Constraint out;
  runtime::StaticDynamicOverlayMetadata overlay;
  std::uint32_t terminals = 0;
  for (auto& leaf : leaves) {
    runtime::SegmentedParserComponent component;
    component.terminal_offset = terminals;
    terminals += terminals_of(*leaf);
    component.constraint = std::move(leaf);
    overlay.segmented_parser_components.push_back(std::move(component));
  }
  overlay.segmented_parser_links.push_back({0, 0, 1, 0, 1, false});
  overlay.segmented_mask_authoritative = true;
  out.composition.static_dynamic_overlay = std::move(overlay);
  auto parser = std::make_shared<runtime::TemplateParser>();
  parser->terminal_count = terminals;
  out.template_parser = std::move(parser);
  return out;
}

// Distinct virtual states the leaf's tokenizer ends in from its start.
std::vector<std::uint32_t> virtual_states(const Constraint& leaf) {
  const lexer::Tokenizer& tokenizer = *leaf.tokenizer;
  std::vector<std::uint32_t> out;
  for (const char* text : {"c", "cc", "ccc", "cccc"}) {
    for (std::uint32_t s : tokenizer.execute_from_state(text, runtime::initial_tokenizer_state(leaf)).end_states) {
      if (s >= tokenizer.num_states() && tokenizer.contains_runtime_state(s) &&
          std::find(out.begin(), out.end(), s) == out.end()) {
        out.push_back(s);
      }
    }
  }
  return out;
}

TEST(RecursiveLayoutQueries, VirtualLeafStates) {
  const Vocab vocab = vocab_of({"a", "b", "c", "=", ";", "ab"});
  const auto virtual_leaf = compiled(kVirtualLeaf, vocab, Optimization::Auto);
  const auto plain = compiled("start: \"a\"", vocab, Optimization::Auto);
  ASSERT_TRUE(virtual_leaf->tokenizer->has_virtual_runtime());
  const std::vector<std::uint32_t> locals = virtual_states(*virtual_leaf);
  ASSERT_GE(locals.size(), 2u);

  const Constraint c = node_of({plain, virtual_leaf});
  const RecursiveParserLayout& layout = *c.recursive_parser_layout_ref();
  const std::uint32_t physical = layout.total_tokenizer_states;
  // Interned on first ask, from the physical count up; asked again, the
  // same id; a copy of the constraint shares the table.
  EXPECT_EQ(c.recursive_tokenizer_scoped_state(1, locals[0]), physical);
  const Constraint copy = c;
  EXPECT_EQ(copy.recursive_tokenizer_scoped_state(1, locals[1]), physical + 1);
  EXPECT_EQ(c.recursive_tokenizer_scoped_state(1, locals[0]), physical);
  EXPECT_EQ(c.recursive_tokenizer_leaf_state(physical + 1), LeafLocal(1, locals[1]));
  EXPECT_EQ(c.recursive_tokenizer_leaf_state(physical + 2), std::nullopt);
  // A virtual state is never a reset state, even one interned for the
  // leaf's own start.
  const std::uint32_t start = runtime::initial_tokenizer_state(*plain);
  const auto as_start = c.composition.static_dynamic_overlay->recursive_virtual_tokenizer_states->scoped_state(physical, 0, start);
  ASSERT_EQ(as_start, physical + 2);
  EXPECT_EQ(c.recursive_tokenizer_leaf_state(physical + 2), LeafLocal(0, start));
  EXPECT_FALSE(c.recursive_tokenizer_is_reset_state(physical + 2));
  EXPECT_FALSE(c.recursive_tokenizer_is_reset_state(physical));
  // A virtual state's futures are built afresh, over scoped terminals.
  const runtime::RecursiveFutureTerminals futures = c.recursive_tokenizer_future_scoped_terminals(physical);
  const auto* owned = std::get_if<base::BitSet>(&futures);
  ASSERT_NE(owned, nullptr);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t t : virtual_leaf->tokenizer->possible_future_terminals_iter(locals[0])) {
    expected.push_back(layout.outer_terminal_count + layout.leaf_terminal_offsets[1] + t);
  }
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(owned->to_u32_vec(), expected);
  // The plain leaf owns nothing past its states.
  EXPECT_EQ(c.recursive_tokenizer_scoped_state(0, plain->tokenizer->num_states()), std::nullopt);

  // The table stops at QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES, read when the
  // overlay is made; known states still answer.
  test_support::ScopedEnv cap("QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES", "1");
  const Constraint capped = node_of({plain, virtual_leaf});
  EXPECT_EQ(capped.recursive_tokenizer_scoped_state(1, locals[0]), capped.recursive_parser_layout_ref()->total_tokenizer_states);
  try {
    (void)capped.recursive_tokenizer_scoped_state(1, locals[1]);
    ADD_FAILURE() << "no resource limit";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_EQ(std::string(e.what()), "composed virtual tokenizer states reached 1 (raise QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES)");
  }
  EXPECT_TRUE(capped.recursive_tokenizer_scoped_state(1, locals[0]));
}

TEST(RecursiveVirtualTokenizerStates, IdsInOrderUpToTheLimit) {
  runtime::RecursiveVirtualTokenizerStates store(16);
  EXPECT_EQ(store.scoped_state(100, 0, 7), 100u);
  EXPECT_EQ(store.scoped_state(100, 1, 7), 101u);
  EXPECT_EQ(store.scoped_state(100, 0, 7), 100u);
  EXPECT_EQ(store.scoped_state(50, 2, 0), 102u) << "ids never go back";
  EXPECT_EQ(store.local_state(101), std::pair(1u, 7u));
  EXPECT_EQ(store.local_state(103), std::nullopt);
  EXPECT_EQ(store.scoped_state(0, std::size_t{1} << 32, 0), std::nullopt);
  // The id space ends below the high-bit tag; a refused pair is not kept.
  EXPECT_EQ(store.scoped_state(0x7FFFFFFF, 3, 0), 0x7FFFFFFFu);
  EXPECT_EQ(store.scoped_state(0, 4, 0), std::nullopt);
  EXPECT_EQ(store.size(), 4u);
  EXPECT_EQ(store.scoped_state(0, 3, 0), 0x7FFFFFFFu);
}

TEST(RecursiveSegmentedParserTables, LeafTablesAndIgnoreTerminals) {
  const Vocab vocab = vocab_of({"a", "b", " ", "ab"});
  const auto lr_leaf = compiled("start: \"a\"+", vocab, Optimization::FastBuild);
  const auto template_leaf = compiled("start: \"b\"", vocab, Optimization::Auto);
  ASSERT_TRUE(lr_leaf->table.table);
  ASSERT_FALSE(template_leaf->table.table);

  // The leaf's own ignore terminal: answered unless the leaf's parser skips
  // it already.
  auto ignoring = std::make_shared<Constraint>(*lr_leaf);
  ignoring->ignore_terminal = 0;
  auto skipped = std::make_shared<Constraint>(*ignoring);
  skipped->table.table->skip_terminals.insert(0);
  const Constraint c = node_of({ignoring, skipped, lr_leaf, template_leaf});
  const RecursiveParserLayout& layout = *c.recursive_parser_layout_ref();
  const runtime::RecursiveSegmentedParserTables tables{&c, &layout};
  EXPECT_EQ(tables.component_count(), 4u);
  EXPECT_EQ(tables.component_table(0), &*ignoring->table.table);
  EXPECT_EQ(tables.component_table(3), nullptr) << "a template leaf has no LR table";
  EXPECT_EQ(tables.component_table(4), nullptr);
  EXPECT_EQ(tables.component_ignore_terminal(0), 0u);
  EXPECT_EQ(tables.component_ignore_terminal(1), std::nullopt);
  EXPECT_EQ(tables.component_ignore_terminal(2), std::nullopt);
  EXPECT_EQ(tables.component_ignore_terminal(4), std::nullopt);

  // LR leaves make a provider over the layout; the ignore terminal is
  // skipped in its leaf only.
  const Constraint lr = node_of({ignoring, lr_leaf});
  const RecursiveParserLayout& lr_layout = *lr.recursive_parser_layout_ref();
  const runtime::RecursiveSegmentedParserTables lr_tables{&lr, &lr_layout};
  auto provider = glr::DisjointComponentActionProvider<runtime::RecursiveSegmentedParserTables>::with_state_offsets(
      lr_tables, lr_layout.links, lr_layout.leaf_state_offsets);
  ASSERT_TRUE(provider) << provider.error();
  EXPECT_EQ(provider->total_states(), lr_layout.total_states);
  const auto skip = provider->action(0, glr::scoped::Terminal{0, 0});
  ASSERT_TRUE(skip);
  EXPECT_TRUE(std::holds_alternative<glr::provided::Skip>(skip->kind));
  const auto read = provider->action(lr_layout.leaf_state_offsets[1], glr::scoped::Terminal{1, 0});
  ASSERT_TRUE(read);
  EXPECT_FALSE(std::holds_alternative<glr::provided::Skip>(read->kind));
  // A broken leaf path is a missing component.
  Constraint broken = lr;
  RecursiveParserLayout forged = lr_layout;
  forged.leaves[1].component_path = {5};
  force_layout(broken, forged);
  const runtime::RecursiveSegmentedParserTables broken_tables{&broken, broken.recursive_parser_layout_ref()};
  EXPECT_EQ(broken_tables.component_table(1), nullptr);
  EXPECT_EQ(glr::DisjointComponentActionProvider<runtime::RecursiveSegmentedParserTables>::with_state_offsets(
                broken_tables, forged.links, forged.leaf_state_offsets)
                .error(),
            "missing parser component 1");
}

}  // namespace
}  // namespace quenlor::recursive_layout_queries_test
