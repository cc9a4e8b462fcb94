// The bounded support analyses of recursive compositions: the control top
// states of a cursor, whether a leaf can consume anything from it, and the
// terminals a leaf admits after the cursor's control structure is closed.
// On a hand-made composition of LR-table leaves (a parent "x" G "c" with a
// child "a"+ at G) and on compositions from the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "composition.h"
#include "lark_composition.h"
#include "quenlor/constraint.h"
#include "runtime/constraint/composition/boundary_reset_support.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/composition/scoped_admission_support.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::recursive_leaf_support_test {
namespace {

using runtime::Constraint;
using runtime::ParserGss;
using runtime::RecursiveParserLayout;
using runtime::RecursiveSegmentedParserTables;
using Provider = glr::DisjointComponentActionProvider<RecursiveSegmentedParserTables>;
namespace reset = runtime::boundary_reset_support;
namespace admission = runtime::scoped_admission_support;

Vocab fixture_vocab() { return Vocab::create({{0, "a"}, {1, "x"}, {2, "c"}, {3, "xa"}, {4, "ac"}}); }

std::shared_ptr<const Constraint> compiled(const char* lark, const Vocab& vocab, Optimization road) {
  return test_support::compile_lark(lark, vocab, road);
}

std::uint32_t terminal_named(const Constraint& c, const std::string& name) {
  const auto& names = c.terminal_display_names;
  const auto at = std::find(names.begin(), names.end(), name);
  EXPECT_NE(at, names.end()) << name;
  return static_cast<std::uint32_t>(at - names.begin());
}

std::uint32_t terminals_of(const Constraint& c) {
  return c.template_parser ? c.template_parser->terminal_count : c.retained_table().num_terminals;
}

// A parent with one slot and a child bound there, both on LR tables; the
// root has a table of its own (for its terminal count) and no template
// parser.
struct LrComposition {
  std::shared_ptr<const Constraint> parent, child;
  Constraint root;
  std::uint32_t slot = 0;

  explicit LrComposition(const Vocab& vocab)
      : parent(compiled("start: \"x\" G \"c\"\nG: @token(90)", vocab, Optimization::FastBuild)),
        child(compiled("start: \"a\"+", vocab, Optimization::FastBuild)) {
    slot = terminal_named(*parent, "G");
    root = of(parent, child);
  }

  Constraint of(std::shared_ptr<const Constraint> p, std::shared_ptr<const Constraint> c) const {
    Constraint out;
    runtime::StaticDynamicOverlayMetadata overlay;
    const std::uint32_t parent_terminals = terminals_of(*p);
    const std::uint32_t return_pop = c->composition_child_return_pop().value();
    overlay.segmented_parser_components.push_back({p, std::nullopt, 0, 0, {}});
    overlay.segmented_parser_components.push_back({c, std::nullopt, 0, parent_terminals, {}});
    overlay.segmented_parser_links.push_back({0, slot, 1, 0, return_pop, false});
    overlay.segmented_mask_authoritative = true;
    out.composition.static_dynamic_overlay = std::move(overlay);
    out.table.table.emplace();
    out.table.table->num_terminals = parent_terminals + terminals_of(*c);
    return out;
  }
};

glr::ParserVStack cursor_of(std::vector<std::uint32_t> values) {
  return ParserGss::from_single_stack(std::move(values), glr::DisallowAlternatives()).try_virtual_stack().value();
}

// The one terminal a table state can read.
std::uint32_t only_terminal(const glr::GLRTable& table, std::uint32_t state) {
  std::vector<std::uint32_t> row;
  for (std::uint32_t t : table.advance[state].to_u32_vec()) {
    if (t < table.num_terminals) row.push_back(t);
  }
  EXPECT_EQ(row.size(), 1u);
  return row.empty() ? 0 : row.front();
}

// The shift target of `terminal` at `state` of a table.
std::uint32_t shift_target(const glr::GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  const glr::Action* action = table.action[state].get(terminal);
  EXPECT_NE(action, nullptr);
  const auto* shift = action ? action->as<glr::action::Shift>() : nullptr;
  EXPECT_NE(shift, nullptr);
  return shift ? shift->target : 0;
}

// A parent state with no action on any terminal (only the end of input).
std::optional<std::uint32_t> state_without_advance(const glr::GLRTable& table) {
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    const std::vector<std::uint32_t> row = table.advance[s].to_u32_vec();
    if (std::none_of(row.begin(), row.end(), [&](std::uint32_t t) { return t < table.num_terminals; })) return s;
  }
  return std::nullopt;
}

// Counts the provider lookups it passes on.
struct Counting {
  using Symbol = Provider::Symbol;
  static constexpr bool kHasRelation = false;
  const Provider& inner;
  mutable std::size_t lookups = 0;
  std::optional<glr::ProvidedAction> action(std::uint32_t state, const Symbol& symbol) const {
    ++lookups;
    return inner.action(state, symbol);
  }
  std::optional<glr::GotoTarget> goto_target(std::uint32_t c, std::uint32_t state, std::uint32_t nt) const {
    ++lookups;
    return inner.goto_target(c, state, nt);
  }
  std::optional<std::uint32_t> scope_state(std::uint32_t c, std::uint32_t local) const {
    return inner.scope_state(c, local);
  }
  void control_symbols(std::uint32_t state, glr::ControlSymbols<Symbol>& out) const {
    inner.control_symbols(state, out);
  }
};

TEST(BoundedControlTopStates, EntriesAndFinishes) {
  const Vocab vocab = fixture_vocab();
  const LrComposition lr(vocab);
  const RecursiveParserLayout& layout = *lr.root.recursive_parser_layout_ref();
  const RecursiveSegmentedParserTables tables{&lr.root, &layout};
  const Expected<Provider, std::string> provider = Provider::with_state_offsets(tables, layout.links, layout.leaf_state_offsets);
  ASSERT_TRUE(provider) << provider.error();
  const glr::GLRTable& parent = lr.parent->retained_table();
  const glr::GLRTable& child = lr.child->retained_table();
  const std::uint32_t child_base = layout.leaf_state_offsets[1];
  const std::uint32_t after_x = shift_target(parent, 0, only_terminal(parent, 0));
  const std::uint32_t child_after_a = child_base + shift_target(child, 0, only_terminal(child, 0));
  const auto entry = provider->action(after_x, glr::scoped::Entry{0});
  ASSERT_TRUE(entry);
  const auto& enter = std::get<glr::provided::Entry>(entry->kind);
  ASSERT_EQ(enter.child_start, child_base);

  struct Case {
    const char* name;
    std::vector<std::uint32_t> cursor;
    std::uint64_t budget;
    std::optional<reset::TopStates> expected;
  };
  const std::vector<Case> cases = {
      {"no control symbols", {0}, 128, reset::TopStates{0}},
      {"the slot enters the child", {0, after_x}, 128, reset::TopStates{after_x, child_base}},
      // Reductions on the end of input finish the child: its part of the
      // stack goes and the parent's return state is on top.
      {"the child finishes", {0, after_x, enter.return_state, child_base, child_after_a}, 128,
       reset::TopStates{child_after_a, enter.return_state}},
      {"no budget", {0, after_x}, 0, std::nullopt},
      {"budget for the entry's lookup only", {0, after_x}, 1, std::nullopt},
      {"256 values", std::vector<std::uint32_t>(256, 0), 128, reset::TopStates{0}},
      {"257 values", std::vector<std::uint32_t>(257, 0), 128, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Counting counting{*provider};
    EXPECT_EQ(reset::bounded_control_top_states(counting, cursor_of(c.cursor), c.budget), c.expected);
    if (c.cursor.size() > 256) EXPECT_EQ(counting.lookups, 0u);
    EXPECT_LE(counting.lookups, c.budget);
  }
}

TEST(SameLeafSupportEmptyCursor, Answers) {
  const Vocab vocab = fixture_vocab();
  const LrComposition lr(vocab);
  const glr::GLRTable& parent = lr.parent->retained_table();
  const std::uint32_t after_x = shift_target(parent, 0, only_terminal(parent, 0));
  const std::optional<std::uint32_t> idle = state_without_advance(parent);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(parent.skip_terminals.empty());

  // The parent forged: an ignore terminal, a skip terminal, a terminal count.
  const auto forged = [&](std::function<void(Constraint&)> change) {
    auto p = std::make_shared<Constraint>(*lr.parent);
    change(*p);
    return lr.of(p, lr.child);
  };
  const Constraint ignoring = forged([](Constraint& p) { p.ignore_terminal = 0; });
  const Constraint skipping = forged([](Constraint& p) { p.table.table->skip_terminals.insert(0); });
  // The end of input's advance bit sits right past the terminals; it stays
  // past them in the wider tables.
  const auto widened = [&](std::uint32_t count) {
    return forged([&](Constraint& p) {
      glr::GLRTable& table = *p.table.table;
      for (base::BitSet& row : table.advance) {
        if (row.len() > table.num_terminals) row.clear(table.num_terminals);
      }
      table.num_terminals = count;
    });
  };
  const Constraint widest = widened(0x4000);
  const Constraint too_wide = widened(0x4001);
  Constraint with_template = lr.root;
  with_template.template_parser = std::make_shared<runtime::TemplateParser>();

  struct Case {
    const char* name;
    const Constraint* root;
    std::vector<std::uint32_t> cursor;
    std::size_t leaf;
    std::optional<bool> expected;
  };
  const std::vector<Case> cases = {
      {"the start reads x", &lr.root, {0}, 0, false},
      {"the entry reaches the child's a", &lr.root, {0, after_x}, 1, false},
      {"tops only in another leaf", &lr.root, {0}, 1, std::nullopt},
      {"nothing to read or skip", &lr.root, {*idle}, 0, true},
      {"an ignore terminal", &ignoring, {*idle}, 0, false},
      {"a skip terminal", &skipping, {*idle}, 0, false},
      {"16,384 terminals", &widest, {*idle}, 0, true},
      {"16,385 terminals", &too_wide, {*idle}, 0, std::nullopt},
      {"a top outside every leaf", &lr.root, {lr.root.recursive_parser_layout_ref()->total_states}, 0, std::nullopt},
      {"257 values", &lr.root, std::vector<std::uint32_t>(257, *idle), 0, std::nullopt},
      {"no such leaf", &lr.root, {*idle}, 2, std::nullopt},
      {"a root with a template parser", &with_template, {*idle}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reset::bounded_mask_same_leaf_support_empty_cursor(*c.root, cursor_of(c.cursor), c.leaf), c.expected);
  }

  // A leaf table with control terminals, or a template leaf, is out of
  // bounds for every leaf.
  const Constraint controlled = forged([](Constraint& p) { p.table.table->control_terminals.insert(0); });
  EXPECT_EQ(reset::bounded_mask_same_leaf_support_empty_cursor(controlled, cursor_of({0}), 0), std::nullopt);
  const Constraint mixed = lr.of(lr.parent, compiled("start: \"a\"+", vocab, Optimization::Auto));
  EXPECT_EQ(reset::bounded_mask_same_leaf_support_empty_cursor(mixed, cursor_of({0}), 0), std::nullopt);
}

TEST(ScopedAdmissionSupport, LrLeaves) {
  const Vocab vocab = fixture_vocab();
  const LrComposition lr(vocab);
  const RecursiveParserLayout& layout = *lr.root.recursive_parser_layout_ref();
  const std::uint32_t a = only_terminal(lr.child->retained_table(), 0);
  const std::uint32_t after_x = shift_target(lr.parent->retained_table(), 0, only_terminal(lr.parent->retained_table(), 0));

  // From the parent's state after x the closure enters the child: the child
  // admits a, the parent its slot.
  const auto child = admission::prepare_scoped_admission_support(lr.root, cursor_of({0, after_x}), 1);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->admitted.to_u32_vec(), std::vector<std::uint32_t>{a});
  EXPECT_EQ(child->terminal_base, layout.outer_terminal_count + layout.leaf_terminal_offsets[1]);
  std::vector<std::uint32_t> tops;
  child->closed.for_each_top_value([&](std::uint32_t top) { tops.push_back(top); });
  EXPECT_EQ(tops, (std::vector<std::uint32_t>{after_x, layout.leaf_state_offsets[1]}));
  const auto parent = admission::prepare_scoped_admission_support(lr.root, cursor_of({0, after_x}), 0);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->admitted.to_u32_vec(), std::vector<std::uint32_t>{lr.slot});
  // Tops only in the other leaf: a support with nothing admitted.
  const auto none_here = admission::prepare_scoped_admission_support(lr.root, cursor_of({0}), 1);
  ASSERT_TRUE(none_here);
  EXPECT_TRUE(none_here->admitted.is_empty());
  EXPECT_EQ(admission::prepare_scoped_admission_support(lr.root, cursor_of({layout.total_states}), 0), std::nullopt);
  EXPECT_EQ(admission::prepare_scoped_admission_support(lr.root, cursor_of(std::vector<std::uint32_t>(257, 0)), 0),
            std::nullopt);
  EXPECT_EQ(admission::prepare_scoped_admission_support(lr.root, cursor_of({0}), 2), std::nullopt);

  // Counting against scoped sets.
  const std::uint64_t scoped_len = std::uint64_t{layout.outer_terminal_count} + layout.total_leaf_terminals;
  EXPECT_EQ(child->retained_count(base::BitSet(scoped_len)), 0u);
  EXPECT_EQ(child->retained_count(base::BitSet::all(scoped_len)), 1u);
  base::BitSet local_ids(scoped_len);
  local_ids.set(a);  // the local id, not the scoped one
  ASSERT_GT(child->terminal_base, 0u);
  EXPECT_EQ(child->retained_count(local_ids), 0u);
  local_ids.set(child->terminal_base + a);
  EXPECT_EQ(child->retained_count(local_ids), 1u);

  // The wrapper offers no control symbols and scopes along the layout.
  const RecursiveSegmentedParserTables tables{&lr.root, &layout};
  const Expected<Provider, std::string> provider =
      Provider::with_state_offsets(tables, layout.links, layout.leaf_state_offsets);
  ASSERT_TRUE(provider);
  const admission::AlreadyClosed<Provider> closed(*provider, lr.root, layout);
  glr::ControlSymbols<Provider::Symbol> symbols;
  closed.control_symbols(after_x, symbols);
  EXPECT_TRUE(symbols.empty());
  provider->control_symbols(after_x, symbols);
  EXPECT_FALSE(symbols.empty());
  const std::uint32_t child_states = lr.child->retained_table().num_states;
  EXPECT_EQ(closed.scope_state(1, 0), layout.leaf_state_offsets[1]);
  EXPECT_EQ(closed.scope_state(1, child_states - 1), layout.leaf_state_offsets[1] + child_states - 1);
  EXPECT_EQ(closed.scope_state(1, child_states), std::nullopt);
  EXPECT_EQ(closed.scope_state(2, 0), std::nullopt);
  EXPECT_EQ(closed.action(after_x, glr::scoped::Entry{0}).has_value(), true);
}

TEST(ScopedAdmissionSupport, ComposedTemplateParsers) {
  const Vocab vocab = fixture_vocab();
  Expected<Constraint, std::string> joined = test_support::compose_lark(
      "start: \"x\" G \"c\"\nG: @token(90)", {{"G", "start: \"a\"+"}}, vocab, Optimization::Auto);
  ASSERT_TRUE(joined) << joined.error();
  const Constraint& c = *joined;
  const RecursiveParserLayout& layout = *c.recursive_parser_layout_ref();
  const Constraint& child = *c.recursive_leaf_constraint(1);

  // After "x" the state's stacks sit in the parent before the slot and in
  // the child's start; from the parent's stack alone the closure reaches
  // the child, which admits what its start admits.
  std::shared_ptr<const Constraint> shared = std::make_shared<const Constraint>(c);
  runtime::ConstraintState state = runtime::start(shared);
  ASSERT_EQ(state.commit_token(1), std::nullopt);
  std::vector<std::uint32_t> parent_stack;
  for (const auto& [tokenizer_state, graph] : state.parser_states()) {
    const std::optional<std::vector<ParserGss::Stack>> stacks = graph.to_stacks(16);
    for (const auto& [values, acc] : stacks.value()) {
      if (c.recursive_parser_leaf_state(values.back())->first == 0) parent_stack = values;
    }
  }
  ASSERT_FALSE(parent_stack.empty());
  const auto support = admission::prepare_scoped_admission_support(*shared, cursor_of(parent_stack), 1);
  ASSERT_TRUE(support);
  const base::BitSet* start_row = child.parser_advance_row(0);
  ASSERT_NE(start_row, nullptr);
  EXPECT_EQ(support->admitted.to_u32_vec(), start_row->to_u32_vec());
  EXPECT_FALSE(support->admitted.is_empty());
  const std::uint64_t scoped_len = std::uint64_t{layout.outer_terminal_count} + layout.total_leaf_terminals;
  EXPECT_EQ(support->retained_count(base::BitSet::all(scoped_len)), support->admitted.count_ones());

  // Over the template composition provider the wrapper closes nothing and
  // scopes nothing (template leaves have no LR table).
  const runtime::parser_backend::TemplateCompositionProvider composed{*c.template_parser, *c.template_parser->composition};
  const admission::AlreadyClosed<runtime::parser_backend::TemplateCompositionProvider> wrapped(composed, c, layout);
  glr::ControlSymbols<std::uint32_t> symbols;
  wrapped.control_symbols(parent_stack.back(), symbols);
  EXPECT_TRUE(symbols.empty());
  composed.control_symbols(parent_stack.back(), symbols);
  EXPECT_FALSE(symbols.empty()) << "the parent's stack enters the child";
  EXPECT_EQ(wrapped.scope_state(1, 0), std::nullopt);

  // 4,096 terminals in the leaf still get a support, 4,097 none.
  for (const std::uint32_t count : {4096u, 4097u}) {
    SCOPED_TRACE(count);
    Constraint wide = c;
    auto leaf = std::make_shared<Constraint>(child);
    // What the support reads of a leaf parser: its counts, rows and skips.
    auto parser = std::make_shared<runtime::TemplateParser>();
    parser->state_count = child.template_parser->state_count;
    parser->terminal_count = count;
    parser->skip_terminals = child.template_parser->skip_terminals;
    parser->possible = child.template_parser->possible;
    leaf->template_parser = std::move(parser);
    wide.composition.static_dynamic_overlay->segmented_parser_components[1].constraint = std::move(leaf);
    wide.composition.static_dynamic_overlay->recursive_parser_layout = {};
    const auto got = admission::prepare_scoped_admission_support(wide, cursor_of(parent_stack), 1);
    EXPECT_EQ(got.has_value(), count == 4096);
  }
}

}  // namespace
}  // namespace quenlor::recursive_leaf_support_test
