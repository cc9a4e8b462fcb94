// Composed constraints whose boundaries the template-boundary installation
// made static shards run in the scoped coordinate: their states hold scoped
// tokenizer states, commits lex in the leaves and advance by scoped
// terminals through the compact segmented runtime, and the exact path
// computes their masks in its union's coordinate. Checked on real
// compositions against the same compositions left as linking made them
// (all boundaries direct, scoped as well) and against flat grammars.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "composition.h"
#include "lark_composition.h"
#include "quenlor/constraint.h"
#include "runtime/commit/commit.h"
#include "runtime/commit/scoped_commit.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/constraint.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::scoped_commit_test {
namespace {

using runtime::Constraint;
using runtime::ConstraintState;
using runtime::ParserGss;
using runtime::ParserStateMap;

using test_support::for_each_shape_road;
using test_support::vocab_of;

std::set<std::uint32_t> allowed(const ConstraintState& state, std::size_t tokens) {
  const std::vector<std::uint32_t> mask = state.mask();
  std::set<std::uint32_t> out;
  for (std::uint32_t t = 0; t < tokens; ++t) {
    if ((mask[t / 32] >> (t % 32)) & 1u) out.insert(t);
  }
  return out;
}

// Every key is a scoped tokenizer state: it has a leaf and comes back from
// it.
void expect_scoped_keys(const Constraint& c, const ParserStateMap& map, const std::string& where) {
  for (const auto& [state, stacks] : map) {
    const auto leaf_local = c.recursive_tokenizer_leaf_state(state);
    ASSERT_TRUE(leaf_local) << where << " state " << state;
    EXPECT_EQ(c.recursive_tokenizer_scoped_state(leaf_local->first, leaf_local->second), state) << where;
  }
}

ParserGss canonical(const ParserGss& stacks) {
  const auto listed = stacks.to_stacks(100000);
  EXPECT_TRUE(listed.has_value());
  return ParserGss::from_stacks(*listed);
}

using Shape = test_support::LarkShape;

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"child twice", "start: G \",\" G | \"x\" G\nG: @token(90)", {{"G", "start: A \"b\"\nA: /a+/"}},
       {"a", "b", "ab", ",", "b,", "ab,a", "x", "xa", "aab"}},
      {"one child", "start: \"x\" G\nG: @token(90)", {{"G", "start: \"a\" | \"a\" \"b\""}},
       {"a", "b", "x", "xa", "ab", "aa", "xab", "bx"}},
      {"two children", "start: \"x\" H G\nG: @token(90)\nH: @token(91)",
       {{"G", "start: \"a\" | \"a\" \"b\""}, {"H", "start: \"y\"+"}},
       {"a", "b", "x", "y", "xy", "ya", "yy", "xyya", "ab"}},
      {"nullable child under repetition", "start: \"x\" (G \"c\")*\nG: @token(90)", {{"G", "start: \"a\"*"}},
       {"a", "c", "x", "xa", "xc", "ac", "aa", "xaac", "cx", "cc"}},
      {"ignoring child and parent", "start: \"x\" G \"c\"\nG: @token(90)\nWS: / +/\n%ignore WS",
       {{"G", "start: \"a\" \"b\"\nWS: / +/\n%ignore WS"}}, {"a", "b", "c", "x", " ", "x a", "a b", "b c", " c"}},
      // Nested: the union's own root states of the inner composition shift
      // its leaves.
      {"composed child", "start: \"x\" G | G G\nG: @token(90)", {{"G", "start: \"a\" | \"a\" \"b\""}},
       {"a", "b", "x", "c", "cx", "xa", "ab", "bc", "cxab", "ac", "aa"}, "start: \"c\" K \"c\"\nK: @token(92)"},
  };
  return all;
}

// The composition of a shape, installed or as linking made it (a composed
// child is installed either way, as the driver leaves it).
Expected<Constraint, std::string> build(const Shape& shape, const Vocab& vocab, Optimization road, bool install) {
  if (shape.outer == nullptr) return test_support::compose_lark(shape.parent, shape.children, vocab, road, install);
  Expected<Constraint, std::string> inner = test_support::compose_lark(shape.parent, shape.children, vocab, road, true);
  if (!inner) return inner;
  const std::shared_ptr<const Constraint> outer = test_support::compile_lark(shape.outer, vocab, Optimization::Auto);
  if (!outer) return Unexpected(std::string("the outer parent does not compile"));
  return test_support::join_compiled(*outer, {{"K", std::make_shared<const Constraint>(std::move(*inner))}}, vocab,
                                     install);
}

Constraint installed(const Shape& shape, const Vocab& vocab, Optimization road) {
  Expected<Constraint, std::string> joined = build(shape, vocab, road, true);
  EXPECT_TRUE(joined) << shape.name << ": " << (joined ? "" : joined.error());
  return joined ? std::move(*joined) : Constraint();
}

TEST(ScopedCommit, FixedCase) {
  const Vocab vocab = vocab_of({"a", "b", "(", ")", "(a", "a)"});
  BuildOptions flat_options;
  flat_options.optimization = Optimization::FastBuild;
  auto flat = compile_shared(Grammar(GrammarSourceKind::Lark, "start: \"(\" x \")\" | \"b\"\nx: \"a\"+"), vocab,
                             flat_options);
  ASSERT_TRUE(flat) << flat.error().display();
  for (Optimization road : {Optimization::Auto, Optimization::FastRuntime}) {
    const std::string where = road == Optimization::Auto ? "AUTO" : "FAST_RUNTIME";
    Expected<Constraint, std::string> joined =
        test_support::compose_lark("start: \"(\" X \")\" | \"b\"\nX: @token(999)", {{"X", "start: \"a\"+"}}, vocab,
                                   road, true);
    ASSERT_TRUE(joined) << where << ": " << joined.error();
    ASSERT_TRUE(runtime::uses_scoped_state_coordinate(*joined)) << where;
    const auto composed = std::make_shared<const Constraint>(std::move(*joined));
    ConstraintState state = runtime::start(composed);
    ConstraintState reference = runtime::start(*flat);
    expect_scoped_keys(*composed, state.parser_states(), where);
    EXPECT_EQ(allowed(state, 6), (std::set<std::uint32_t>{1, 2, 4})) << where;
    EXPECT_FALSE(state.is_accepting()) << where;
    // After "(" the child's part of the stacks waits at the child leaf's
    // reset state, the parent's at the parent leaf's.
    {
      ConstraintState open = state.clone();
      ASSERT_FALSE(open.commit_token(2).has_value()) << where;
      std::set<std::size_t> leaves;
      for (const auto& [key, stacks] : open.parser_states()) {
        EXPECT_TRUE(composed->recursive_tokenizer_is_reset_state(key)) << where;
        leaves.insert(composed->recursive_tokenizer_leaf_state(key)->first);
      }
      EXPECT_EQ(leaves, (std::set<std::size_t>{0, 1})) << where;
    }
    ASSERT_FALSE(state.commit_token(4).has_value()) << where;
    ASSERT_FALSE(reference.commit_token(4).has_value()) << where;
    expect_scoped_keys(*composed, state.parser_states(), where);
    EXPECT_EQ(allowed(state, 6), (std::set<std::uint32_t>{0, 3, 5})) << where;
    EXPECT_EQ(allowed(state, 6), allowed(reference, 6)) << where;
    EXPECT_EQ(state.forced(), reference.forced()) << where;
    ASSERT_FALSE(state.commit_token(5).has_value()) << where;
    EXPECT_TRUE(allowed(state, 6).empty()) << where;
    EXPECT_TRUE(state.is_accepting()) << where;
    EXPECT_TRUE(state.commit_token(0).has_value()) << where;
  }
}

// On random walks over installed compositions, with the linked-only one
// (all boundaries direct, also scoped) beside them: equal masks, acceptance, forced tokens and commit outcomes;
// scoped keys; and at every state, for every leaf terminal, the compact
// runtime's advance over its scoped id has the stacks of the composed
// template parser's own advance over the outer id, and both agree on the
// finish.
TEST(ScopedCommit, WalksMatchTheExactPathAndTheTemplateParser) {
  std::mt19937 rng(123);
  for_each_shape_road(shapes(), [&](const Shape& shape, const Vocab& vocab, Optimization road,
                                    const std::string& where) {
    Expected<Constraint, std::string> linked = build(shape, vocab, road, false);
    ASSERT_TRUE(linked) << where << ": " << linked.error();
    // Linking's all-direct boundaries run in the scoped coordinate too.
    ASSERT_TRUE(runtime::uses_scoped_state_coordinate(*linked)) << where;
    const auto before = std::make_shared<const Constraint>(std::move(*linked));
    const auto after = std::make_shared<const Constraint>(installed(shape, vocab, road));
    ASSERT_TRUE(runtime::uses_scoped_state_coordinate(*after)) << where;
    const Constraint& c = *after;
    const runtime::RecursiveParserLayout* layout = c.recursive_parser_layout_ref();
    ASSERT_NE(layout, nullptr) << where;
    for (int walk = 0; walk < 10; ++walk) {
      ConstraintState a = runtime::start(before);
      ConstraintState b = runtime::start(after);
      for (int step = 0; step < 7; ++step) {
        const std::string at = where + " walk " + std::to_string(walk) + " step " + std::to_string(step);
        expect_scoped_keys(c, b.parser_states(), at);
        // The union's view of the map comes back to the map's states.
        const ParserStateMap exact = runtime::commit::exact_path_state_map(c, b.parser_states());
        EXPECT_EQ(runtime::commit::scoped_state_map_from_exact_path(c, exact).keys(), b.parser_states().keys()) << at;
        for (const auto& [state, stacks] : b.parser_states()) {
          EXPECT_EQ(c.compact_segmented_parser_is_finished(stacks), c.template_parser->finished(stacks)) << at;
          for (std::uint32_t t = 0; t < layout->total_leaf_terminals; ++t) {
            const std::optional<ParserGss> compact =
                c.advance_compact_segmented_parser(stacks, layout->outer_terminal_count + t);
            ASSERT_TRUE(compact.has_value()) << at;
            const ParserGss own = runtime::commit::advance_parser_stacks(c, stacks, t);
            ASSERT_EQ(compact->is_empty(), own.is_empty()) << at << " terminal " << t;
            if (!own.is_empty()) EXPECT_EQ(canonical(*compact), canonical(own)) << at << " terminal " << t;
          }
        }
        const std::set<std::uint32_t> mask = allowed(a, shape.tokens.size());
        ASSERT_EQ(mask, allowed(b, shape.tokens.size())) << at;
        ASSERT_EQ(a.is_accepting(), b.is_accepting()) << at;
        ASSERT_EQ(a.forced(), b.forced()) << at;
        // Every token's commit outcome, allowed or not.
        for (std::uint32_t t = 0; t < shape.tokens.size(); ++t) {
          ConstraintState x = a.clone(), y = b.clone();
          ASSERT_EQ(x.commit_token(t).has_value(), y.commit_token(t).has_value()) << at << " token " << t;
        }
        if (mask.empty()) break;
        auto it = mask.begin();
        std::advance(it, rng() % mask.size());
        ASSERT_FALSE(a.commit_token(*it).has_value()) << at;
        ASSERT_FALSE(b.commit_token(*it).has_value()) << at;
      }
    }
  });
}

// The relation the exact path's masks rest on: the offset union runs leaf
// i's state q as base(i) + q (reset states as its root) with the leaf's
// transitions, and matches a leaf terminal under its scoped id less the
// root's terminal count.
TEST(ScopedCommit, ExactPathUnionRunsTheLeaves) {
  for (const Shape& shape : shapes()) {
    const Vocab vocab = vocab_of(shape.tokens);
    const Constraint c = installed(shape, vocab, Optimization::Auto);
    const runtime::RecursiveParserLayout* layout = c.recursive_parser_layout_ref();
    ASSERT_NE(layout, nullptr) << shape.name;
    const lexer::Tokenizer& onion = *c.tokenizer;
    const auto exact = [&](std::uint32_t scoped) {
      ParserStateMap one;
      one.insert(scoped, ParserGss::from_single_stack({0}, glr::DisallowAlternatives()));
      return runtime::commit::exact_path_state_map(c, one).begin()->first;
    };
    for (std::uint32_t s = 0; s < layout->total_tokenizer_states; ++s) {
      const auto leaf_local = c.recursive_tokenizer_leaf_state(s);
      ASSERT_TRUE(leaf_local) << shape.name;
      const Constraint& leaf = *c.recursive_leaf_constraint(leaf_local->first);
      const std::uint32_t q = leaf_local->second;
      const std::uint32_t u = exact(s);
      if (c.recursive_tokenizer_is_reset_state(s)) {
        EXPECT_EQ(u, 0u) << shape.name;
        continue;
      }
      std::set<std::uint32_t> leaf_terminals, union_terminals;
      for (std::uint32_t m : leaf.tokenizer->matched_terminals_iter(q)) {
        leaf_terminals.insert(*c.recursive_terminal_scoped_id(leaf_local->first, m) - layout->outer_terminal_count);
      }
      for (std::uint32_t m : onion.matched_terminals_iter(u)) union_terminals.insert(m);
      EXPECT_EQ(leaf_terminals, union_terminals) << shape.name << " state " << s;
      for (std::uint32_t byte = 0; byte < 256; ++byte) {
        const std::uint32_t to = leaf.tokenizer->get_transition(q, static_cast<std::uint8_t>(byte));
        const std::uint32_t union_to = onion.get_transition(u, static_cast<std::uint8_t>(byte));
        if (to >= leaf.tokenizer->num_states()) {
          EXPECT_GE(union_to, onion.num_states()) << shape.name << " state " << s << " byte " << byte;
          continue;
        }
        const std::optional<std::uint32_t> scoped_to = c.recursive_tokenizer_scoped_state(leaf_local->first, to);
        ASSERT_TRUE(scoped_to) << shape.name;
        if (!c.recursive_tokenizer_is_reset_state(*scoped_to)) {
          EXPECT_EQ(union_to, exact(*scoped_to)) << shape.name << " state " << s << " byte " << byte;
        }
      }
    }
  }
}

// ---- The compact form: leaves that keep their own LR tables, stitched
// together by the layout, under a root without a composed parser.

Constraint lr_leaf(const char* source, const Vocab& vocab) {
  Result<runtime::DynamicConstraint> compiled =
      compile_dynamic_constraint(Grammar(GrammarSourceKind::Qlor, source), vocab);
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message());
  Constraint out = compiled->primary();
  EXPECT_TRUE(out.table.table.has_value() && !out.template_parser) << source;
  return out;
}

// The leaf terminal that matches `text` whole from its tokenizer's start.
std::uint32_t terminal_of(const Constraint& leaf, const std::string& text) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (const lexer::TokenizerMatch& m : leaf.tokenizer->execute_from_state(bytes, 0).matches) {
    if (m.width == text.size()) return m.id;
  }
  ADD_FAILURE() << "no terminal for " << text;
  return 0;
}

struct CompactTree {
  Constraint root;
  std::uint32_t open = 0, close = 0, b = 0, a = 0;  // scoped terminals
};

// "(" g ")" | "b" with g = "a"+, the parent's slot linked to the child.
CompactTree compact_tree(const Vocab& vocab) {
  const Constraint parent = lr_leaf("qlor 1; start s; extern grammar g; nt s = \"(\" g \")\" | \"b\";", vocab);
  const Constraint child = lr_leaf("qlor 1; start s; nt s = \"a\" s | \"a\";", vocab);
  const std::uint32_t parent_terminals = parent.retained_table().num_terminals;
  const std::uint32_t child_terminals = child.retained_table().num_terminals;
  CompactTree tree;
  runtime::StaticDynamicOverlayMetadata overlay;
  for (const Constraint* part : {&parent, &child}) {
    runtime::SegmentedParserComponent component;
    component.constraint = std::make_shared<const Constraint>(*part);
    component.terminal_offset = part == &parent ? 0 : parent_terminals;
    overlay.segmented_parser_components.push_back(std::move(component));
  }
  const Expected<std::uint32_t, std::string> pop = child.composition_child_return_pop();
  EXPECT_TRUE(pop) << (pop ? "" : pop.error());
  overlay.segmented_parser_links.push_back({0, parent.composition.late_grammar_slots.at(0).terminal_id, 1, 0, pop ? *pop : 1, false});
  overlay.segmented_mask_authoritative = true;
  tree.root.composition.static_dynamic_overlay = std::move(overlay);
  // Only the terminal count of the root's own parser is read.
  auto parser = std::make_shared<runtime::TemplateParser>();
  parser->terminal_count = parent_terminals + child_terminals;
  tree.root.template_parser = std::move(parser);
  const std::uint32_t outer = parent_terminals + child_terminals;
  tree.open = outer + terminal_of(parent, "(");
  tree.close = outer + terminal_of(parent, ")");
  tree.b = outer + terminal_of(parent, "b");
  tree.a = outer + parent_terminals + terminal_of(child, "a");
  return tree;
}

TEST(CompactSegmentedRuntime, LeavesWithTheirOwnTables) {
  const Vocab vocab = vocab_of({"a", "b", "(", ")"});
  const CompactTree tree = compact_tree(vocab);
  const Constraint& c = tree.root;
  ASSERT_TRUE(c.uses_compact_segmented_parser_runtime());
  ASSERT_FALSE(runtime::uses_scoped_state_coordinate(c));
  const ParserGss start = *c.close_compact_segmented_parser(ParserGss::from_single_stack({0}, {}));
  const auto run = [&](const std::vector<std::uint32_t>& terminals) {
    ParserGss stacks = start;
    for (std::uint32_t t : terminals) stacks = *c.advance_compact_segmented_parser(stacks, t);
    return stacks;
  };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> terminals;
    bool alive, finished;
  };
  const std::vector<Case> cases = {
      {"b", {tree.b}, true, true},
      {"(a)", {tree.open, tree.a, tree.close}, true, true},
      {"(aaa)", {tree.open, tree.a, tree.a, tree.a, tree.close}, true, true},
      {"(a", {tree.open, tree.a}, true, false},
      {"()", {tree.open, tree.close}, false, false},
      {"a", {tree.a}, false, false},
      {"b b", {tree.b, tree.b}, false, false},
  };
  for (const Case& k : cases) {
    const ParserGss stacks = run(k.terminals);
    EXPECT_EQ(!stacks.is_empty(), k.alive) << k.name;
    // Finished without running anything on an empty graph.
    EXPECT_EQ(c.compact_segmented_parser_is_finished(stacks), std::optional<bool>(k.finished)) << k.name;
  }

  // The admission tests agree with the advance on every scoped terminal.
  const std::uint32_t all = runtime::commit::scoped_terminal_count(c);
  for (const Case& k : cases) {
    const ParserGss stacks = run(k.terminals);
    if (stacks.is_empty()) continue;
    base::BitSet candidates = base::BitSet::all(all);
    const std::optional<base::BitSet> admitted = c.compact_segmented_parser_admitted_terminals(stacks, candidates);
    ASSERT_TRUE(admitted) << k.name;
    std::vector<std::uint32_t> every;
    for (std::uint32_t t = 0; t < all; ++t) {
      every.push_back(t);
      const bool advances = !c.advance_compact_segmented_parser(stacks, t)->is_empty();
      EXPECT_EQ(c.compact_segmented_parser_may_advance_on(stacks, t), std::optional<bool>(advances)) << k.name << t;
      EXPECT_EQ(admitted->contains(t), advances) << k.name << " terminal " << t;
      base::BitSet one(all);
      one.set(t);
      EXPECT_EQ(c.compact_segmented_parser_may_advance_on_any(stacks, one), std::optional<bool>(advances)) << k.name;
    }
    EXPECT_EQ(c.compact_segmented_parser_may_advance_on_any_matching(stacks, every, [&](std::uint32_t t) {
      return t == tree.a;
    }),
              std::optional<bool>(admitted->contains(tree.a)))
        << k.name;
  }
  // A terminal past every leaf and root terminal has no parser symbol: a
  // present, empty advance, admitted by no test.
  EXPECT_TRUE(c.advance_compact_segmented_parser(start, all + 5)->is_empty());
  EXPECT_EQ(c.compact_segmented_parser_may_advance_on(start, all + 5), std::optional<bool>(false));

  // Global parser states by component: the child's first state, the last
  // state, and past them.
  const runtime::RecursiveParserLayout& layout = *c.recursive_parser_layout_ref();
  const std::uint32_t child_first = layout.leaf_state_offsets.at(1);
  EXPECT_EQ(c.compact_segmented_parser_component(0), (std::optional<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}}));
  EXPECT_EQ(c.compact_segmented_parser_component(child_first),
            (std::optional<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}}));
  EXPECT_EQ(c.compact_segmented_parser_component(child_first - 1),
            (std::optional<std::pair<std::uint32_t, std::uint32_t>>{{0, child_first - 1}}));
  EXPECT_EQ(c.compact_segmented_parser_component(layout.total_states), std::nullopt);
}

TEST(CompactSegmentedRuntime, WhichConstraintsUseIt) {
  const Vocab vocab = vocab_of({"a", "b", "(", ")"});
  struct Case {
    const char* name;
    std::function<void(runtime::StaticDynamicOverlayMetadata&)> edit;
    bool uses;
  };
  const auto boundary = [](runtime::SegmentedBoundaryBackend backend) {
    runtime::SegmentedBoundaryShard shard;
    shard.backend = std::move(backend);
    return shard;
  };
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, true},
      {"direct boundary", [&](auto& o) { o.segmented_parser_components[1].boundary = boundary({}); }, true},
      {"terminal-trie boundary",
       [&](auto& o) {
         o.segmented_parser_components[1].boundary =
             boundary(runtime::BoundaryBackendDynamicTerminalTrie{std::make_shared<runtime::SegmentedBoundaryTerminalTrie>()});
       },
       false},
      {"static boundary without its parser-level automaton",
       [&](auto& o) {
         o.segmented_parser_components[0].boundary =
             boundary(runtime::BoundaryBackendStaticParser{std::make_shared<runtime::SegmentedBoundaryParser>()});
       },
       false},
      {"static boundary with it",
       [&](auto& o) {
         auto parser = std::make_shared<runtime::SegmentedBoundaryParser>();
         parser->recursive_parser_dwa.emplace();
         o.segmented_parser_components[0].boundary = boundary(runtime::BoundaryBackendStaticParser{parser});
       },
       true},
      {"no links", [](auto& o) { o.segmented_parser_links.clear(); }, false},
      {"not authoritative", [](auto& o) { o.segmented_mask_authoritative = false; }, false},
  };
  for (const Case& k : cases) {
    CompactTree tree = compact_tree(vocab);
    k.edit(*tree.root.composition.static_dynamic_overlay);
    const Constraint& c = tree.root;
    EXPECT_EQ(c.uses_compact_segmented_parser_runtime(), k.uses) << k.name;
    EXPECT_EQ(c.close_compact_segmented_parser(ParserGss::from_single_stack({0}, {})).has_value(), k.uses) << k.name;
    EXPECT_EQ(c.compact_segmented_parser_component(0).has_value(), k.uses) << k.name;
  }
}

}  // namespace
}  // namespace quenlor::scoped_commit_test
