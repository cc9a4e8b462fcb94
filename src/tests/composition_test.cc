#include "composition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compiler/boundary/candidates/tail.h"
#include "compiler/boundary/candidates/trigger.h"
#include "compiler/import/static_import.h"
#include "quenlor/invariant/invariant.h"
#include "result_message.h"
#include "runtime/constraint/dynamic_constraint.h"

namespace quenlor {
namespace {

using runtime::Constraint;

constexpr const char* kExactRefusal =
    "Exact boundary triggers require native template components; retained-LR Dynamic is unsupported";

Vocab fixture_vocab() {
  return Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "x"}, {6, "cx"}, {7, "abcx"}});
}

using testing::message_of;

Constraint compile_fast(const Grammar& grammar, const Vocab& vocab, std::uint8_t trigger = kBoundaryTriggerNotGiven) {
  BuildOptions options;
  options.optimization = Optimization::FastBuild;
  options.boundary_trigger = trigger;
  Result<std::shared_ptr<const Constraint>> compiled = compile_shared(grammar, vocab, options);
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message());
  return **compiled;
}

Constraint abc_constraint(const Vocab& vocab, std::uint8_t trigger = kBoundaryTriggerNotGiven) {
  return compile_fast(Grammar(GrammarSourceKind::Ebnf, "root ::= \"ab\" \"c\""), vocab, trigger);
}

// The terminal whose display name mentions `literal`.
std::uint32_t terminal_of(const Constraint& c, std::string_view literal) {
  for (std::uint32_t t = 0; t < c.terminal_display_names.size(); ++t) {
    if (c.terminal_display_names[t].find(literal) != std::string::npos) return t;
  }
  ADD_FAILURE() << "no terminal for " << literal;
  return 0;
}

std::vector<std::uint32_t> trigger_tokens(const Constraint& c) {
  const auto* tokens = std::get_if<runtime::BoundaryTriggerTokens>(&c.composition.boundary_trigger);
  if (tokens == nullptr) {
    ADD_FAILURE() << "trigger is not Tokens (index " << c.composition.boundary_trigger.index() << ")";
    return {};
  }
  return *tokens->ids;
}

base::BitSet bits(std::uint32_t len, std::initializer_list<std::uint32_t> ids) {
  base::BitSet set(len);
  for (std::uint32_t id : ids) set.set(id);
  return set;
}

TEST(BoundaryTokenTrigger, DynamicRoadBuildsIt) {
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "x"}});
  // "abc" completes "ab" with a byte after it; "ab" completes nothing before
  // its last byte; one-byte tokens never count.
  EXPECT_EQ(trigger_tokens(abc_constraint(vocab, 1)), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(abc_constraint(vocab).composition.boundary_trigger.index(), 0u);
}

TEST(BoundaryTokenTrigger, TriggerTerminalCases) {
  const Vocab vocab = fixture_vocab();
  const Constraint base = abc_constraint(vocab);
  const std::uint32_t count = base.table.table->num_terminals;
  const std::uint32_t ab = terminal_of(base, "ab");
  const std::uint32_t c = terminal_of(base, "c");
  auto summary = [&](std::initializer_list<std::uint32_t> last) {
    runtime::CompositionGrammarSummary s;
    s.allowed_follows.assign(count, base::BitSet(count));
    s.root_first = base::BitSet(count);
    s.root_last = bits(count, last);
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(Constraint&)> setup;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      // Every terminal triggers: "abc" and "abcx" end "ab" inside, "cx" ends
      // "c"; the one-byte "c" never counts.
      {"no summary", [](Constraint&) {}, {4, 6, 7}},
      {"empty last set", [&](Constraint& k) { k.composition.composition_grammar_summary = summary({}); }, {}},
      // "abcx": "ab" (not a trigger) ends after two bytes; "c", started
      // again from the restart state, is one, and "x" follows.
      {"restart", [&](Constraint& k) { k.composition.composition_grammar_summary = summary({c}); }, {6, 7}},
      {"slot follows",
       [&](Constraint& k) {
         k.composition.composition_grammar_summary = summary({});
         k.composition.composition_grammar_summary->allowed_follows[ab].set(c);
         k.composition.late_grammar_slots.push_back({"g", c});
       },
       {4, 7}},
      {"ignore terminal",
       [&](Constraint& k) {
         k.composition.composition_grammar_summary = summary({});
         k.ignore_terminal = c;
       },
       {6, 7}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Constraint k = base;
    test.setup(k);
    k.saved.serialized_artifact_cache = std::make_shared<const std::vector<std::uint8_t>>(4, 1);
    ASSERT_EQ(compiler::build_boundary_trigger(k, 1), std::nullopt);
    EXPECT_EQ(trigger_tokens(k), test.expected);
    EXPECT_EQ(k.saved.serialized_artifact_cache, nullptr);
    // Kind 0 keeps what is there.
    k.saved.serialized_artifact_cache = std::make_shared<const std::vector<std::uint8_t>>(4, 1);
    ASSERT_EQ(compiler::build_boundary_trigger(k, 0), std::nullopt);
    EXPECT_EQ(trigger_tokens(k), test.expected);
    EXPECT_NE(k.saved.serialized_artifact_cache, nullptr);
  }
}

TEST(BoundaryTokenTrigger, RestartState) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::optional<std::uint32_t> offset;
    std::vector<std::uint32_t> sources;
    std::uint32_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, {3}, 0}, {5, {}, 0}, {5, {3, 1}, 8}, {5, {kMax}, 0}, {2, {kMax - 1}, 0}}) {
    Constraint k;
    k.static_tables.runtime_source_state_offset = c.offset;
    k.static_tables.runtime_product_exact_source_states = c.sources;
    EXPECT_EQ(compiler::boundary_restart_state(k), c.expected);
  }
}

// The crossing test written out directly: every token from all states, one
// byte at a time, no shared first step.
std::vector<std::uint32_t> reference_trigger(const Constraint& c) {
  const base::BitSet triggers = compiler::boundary_trigger_terminals(c);
  const std::uint32_t restart = compiler::boundary_restart_state(c);
  std::vector<std::uint32_t> ids;
  const vocab::VocabEntries& entries = *c.token_bytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view bytes = entries.bytes_at(i);
    std::vector<std::uint32_t> states(c.tokenizer->num_states());
    for (std::uint32_t s = 0; s < states.size(); ++s) states[s] = s;
    bool crosses = false;
    for (std::size_t k = 0; k + 1 < bytes.size() && !crosses && !states.empty(); ++k) {
      lexer::StateList next = c.tokenizer->step_all(states, static_cast<std::uint8_t>(bytes[k]));
      states.assign(next.begin(), next.end());
      bool matched = false;
      for (std::uint32_t s : states) {
        for (std::uint32_t t : c.tokenizer->matched_terminals_iter(s)) {
          matched = true;
          crosses = crosses || triggers.contains(t);
        }
      }
      if (matched && std::find(states.begin(), states.end(), restart) == states.end()) {
        states.insert(std::lower_bound(states.begin(), states.end(), restart), restart);
      }
    }
    if (crosses) ids.push_back(entries.id_at(i));
  }
  return ids;
}

// Random tokens over a JSON-like alphabet against the direct reference; run
// again with one compile thread by the second registration of this test.
TEST(BoundaryTokenTrigger, MatchesDirectReference) {
  std::mt19937 rng(57);
  const std::string alphabet = "{}[]\":,ab01 -.etrufnl";
  std::vector<std::pair<std::uint32_t, std::string>> pairs;
  for (std::uint32_t id = 0; id < 3000; ++id) {
    std::string bytes(1 + rng() % 6, ' ');
    for (char& ch : bytes) ch = alphabet[rng() % alphabet.size()];
    pairs.emplace_back(id, std::move(bytes));
  }
  const Vocab vocab = Vocab::create(pairs);
  const Grammar json(GrammarSourceKind::Ebnf,
                     "root ::= value\n"
                     "value ::= object | array | string | number | \"true\" | \"false\" | \"null\"\n"
                     "object ::= \"{\" ws (member (\",\" ws member)*)? \"}\"\n"
                     "member ::= string ws \":\" ws value ws\n"
                     "array ::= \"[\" ws (value ws (\",\" ws value ws)*)? \"]\"\n"
                     "string ::= \"\\\"\" [ab01 ]* \"\\\"\"\n"
                     "number ::= \"-\"? [01]+ (\".\" [01]+)?\n"
                     "ws ::= \" \"*\n");
  Constraint c = compile_fast(json, vocab, 1);
  const std::vector<std::uint32_t> expected = reference_trigger(c);
  EXPECT_EQ(trigger_tokens(c), expected);
  EXPECT_GT(expected.size(), 100u);
  EXPECT_LT(expected.size(), 3000u);
}

TEST(Composition, RefusalsAndPassThroughs) {
  const Vocab vocab = fixture_vocab();
  const Constraint lr = abc_constraint(vocab);
  Constraint native = lr;
  native.template_parser = std::make_shared<const runtime::TemplateParser>();
  native.table.table.reset();
  ASSERT_TRUE(is_native_template_component(native));
  ASSERT_FALSE(is_native_template_component(lr));
  auto share = [](const Constraint& c) { return std::make_shared<const Constraint>(c); };

  EXPECT_EQ(message_of(select_supported_boundary(native, {{"g", share(lr)}})), kLrBackedComposition);
  EXPECT_EQ(message_of(select_supported_boundary(native, {{"g", share(native)}, {"h", share(lr)}})),
            kLrBackedComposition);
  EXPECT_EQ(message_of(select_supported_boundary(lr, {})), kLrBackedComposition);

  // A parent with the slot "g" (an unbound external grammar stays a slot).
  Result<runtime::DynamicConstraint> with_slot = compile_dynamic_constraint(
      Grammar(GrammarSourceKind::Qlor, "qlor 1; start s; extern grammar g; nt s = g \"c\";"), vocab);
  ASSERT_TRUE(with_slot.has_value()) << with_slot.error().message();
  const Constraint parent = with_slot->primary();
  ASSERT_EQ(parent.composition.late_grammar_slots.size(), 1u);
  Result<Constraint> untouched = compose_named_children(parent, {{"h", share(lr)}}, vocab, true);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(untouched->composition.late_grammar_slots, parent.composition.late_grammar_slots);
  EXPECT_EQ(untouched->tokenizer, parent.tokenizer);
  EXPECT_EQ(message_of(compose_named_children(parent, {{"h", share(lr)}, {"g", share(lr)}}, vocab, false)),
            kLrBackedComposition);

  // Final triggers: NONE (and not given) change nothing; EXACT needs a
  // template parser, whatever the table.
  for (std::uint8_t request : {std::uint8_t{0}, kBoundaryTriggerNotGiven}) {
    Constraint k = lr;
    EXPECT_EQ(apply_final_boundary_trigger(k, request), std::nullopt);
    EXPECT_EQ(k.composition.boundary_trigger.index(), 0u);
  }
  Constraint exact = lr;
  std::optional<Error> refused = apply_final_boundary_trigger(exact, 2);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->display(), std::string("Compilation error: ") + kExactRefusal);

  EXPECT_EQ(message_of(collapse_dynamic_alternatives({}, vocab, true)),
            "external grammar realization has no alternatives");
  Result<Constraint> one = collapse_dynamic_alternatives({lr}, vocab, false);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->tokenizer, lr.tokenizer);
  EXPECT_EQ(message_of(compile_exact_token_adapter(vocab, {})),
            "exact-token binding must contain at least one token ID");
}

// Native components marked by hand lack what the native branches read; those
// refuse naming it, and the exact trigger finds nothing to cross.
TEST(Composition, NativeBranchesStopWithInvariantFailures) {
  const Vocab vocab = fixture_vocab();
  Constraint native = abc_constraint(vocab);
  native.template_parser = std::make_shared<const runtime::TemplateParser>();
  native.table.table.reset();
  const auto shared = std::make_shared<const Constraint>(native);
  // The exact trigger of a parser without terminals: nothing can cross, so
  // it is the automaton that accepts nothing.
  {
    Constraint k = native;
    ASSERT_EQ(apply_final_boundary_trigger(k, 2), std::nullopt);
    const auto* exact = std::get_if<runtime::BoundaryTriggerExact>(&k.composition.boundary_trigger);
    ASSERT_TRUE(exact != nullptr && exact->dwa != nullptr);
    EXPECT_EQ(exact->dwa->states.size(), 1u);
    EXPECT_TRUE(exact->dwa->states[0].transitions.view().empty());
  }
  // Linking reads the parent's embedding, which a hand-made parser lacks.
  Constraint parent = native;
  parent.composition.late_grammar_slots.push_back({"g", 0});
  EXPECT_EQ(message_of(compose_named_children(parent, {{"g", shared}}, vocab, true)),
            "parent artifact lacks a finite embedding relation");
  // An installed exact trigger is kept, not rebuilt.
  Constraint built = native;
  built.composition.boundary_trigger = runtime::BoundaryTriggerExact{};
  EXPECT_EQ(apply_final_boundary_trigger(built, 2), std::nullopt);
  // All native: the children's start nullability is asked, which a template
  // parser cannot answer yet.
  EXPECT_EQ(message_of(select_supported_boundary(native, {{"g", shared}})),
            "template parser has no embedding nullability");
  EXPECT_EQ(select_supported_boundary(native, {}).value(), false);
}

TEST(Composition, RetainsDynamicComponentOnTheDynamicRoad) {
  const Vocab vocab = fixture_vocab();
  for (const Grammar& g : {Grammar(GrammarSourceKind::Ebnf, "root ::= \"ab\" \"c\""),
                           Grammar(GrammarSourceKind::Lark, "start: \"ab\"+"),
                           Grammar(GrammarSourceKind::Qlor, "qlor 1; start s; nt s = \"x\";"),
                           Grammar(GrammarSourceKind::JsonSchema, "{\"type\": \"boolean\"}")}) {
    const Constraint c = compile_fast(g, vocab);
    EXPECT_TRUE(retains_dynamic_component(c));
    EXPECT_FALSE(requires_dynamic_boundary(c));
  }
  EXPECT_FALSE(retains_dynamic_component(Constraint{}));
}

// Both questions look through the composition overlay at every depth: a
// link into a child whose start is nullable, or a component on the dynamic
// engine, two levels down.
TEST(Composition, BoundaryQuestionsReadTheOverlay) {
  const Vocab vocab = fixture_vocab();
  Constraint leaf = abc_constraint(vocab);
  leaf.runtime_backend = runtime::ConstraintRuntimeBackend::Static;
  const auto composed = [](std::vector<Constraint> components, std::vector<bool> nullable_links) {
    Constraint c = components.front();
    c.composition.static_dynamic_overlay.emplace();
    for (Constraint& component : components) {
      c.composition.static_dynamic_overlay->segmented_parser_components.push_back(
          {std::make_shared<const Constraint>(std::move(component))});
    }
    for (bool nullable : nullable_links) {
      c.composition.static_dynamic_overlay->segmented_parser_links.push_back({0, 0, 1, 0, 0, nullable});
    }
    return c;
  };
  Constraint dynamic_leaf = leaf;
  dynamic_leaf.runtime_backend = runtime::ConstraintRuntimeBackend::Dynamic;
  const Constraint plain = composed({leaf, leaf}, {false, false});
  const Constraint nullable_link = composed({leaf, leaf}, {false, true});
  const Constraint dynamic_inside = composed({leaf, dynamic_leaf}, {false});
  struct Case {
    const char* name;
    Constraint constraint;
    bool dynamic_boundary, dynamic_component;
  };
  for (const Case& k : {Case{"leaf", leaf, false, false}, Case{"plain", plain, false, false},
                        Case{"nullable link", nullable_link, true, false},
                        Case{"nested nullable link", composed({leaf, plain, nullable_link}, {false, false}), true,
                             false},
                        Case{"nested dynamic component", composed({leaf, composed({leaf, dynamic_inside}, {false})},
                                                                  {false}),
                             false, true}}) {
    EXPECT_EQ(requires_dynamic_boundary(k.constraint), k.dynamic_boundary) << k.name;
    EXPECT_EQ(retains_dynamic_component(k.constraint), k.dynamic_component) << k.name;
  }
}

TEST(Composition, PreparationCopiesBorrowedChildren) {
  const Vocab vocab = fixture_vocab();
  Constraint native = abc_constraint(vocab);
  native.template_parser = std::make_shared<const runtime::TemplateParser>();
  native.table.table.reset();
  native = std::move(*Constraint::with_end_tokens(std::move(native), {9}));
  const Constraint lr = abc_constraint(vocab);

  CompiledChildren children;
  children.emplace_back("g", CompiledChild::borrowed(native));
  children.emplace_back("o", CompiledChild::owned(native));
  Result<ChildList> prepared = prepare_compiled_children(std::move(children), vocab, true);
  ASSERT_TRUE(prepared.has_value());
  ASSERT_EQ(prepared->size(), 2u);
  EXPECT_EQ((*prepared)[0].first, "g");
  EXPECT_EQ((*prepared)[0].second->end_tokens.size(), 0u);
  EXPECT_TRUE((*prepared)[0].second->composition.composition_link_metadata_materialized);
  EXPECT_EQ(native.end_tokens.size(), 1u) << "the borrowed child is copied, not changed";

  CompiledChildren refused;
  refused.emplace_back("g", CompiledChild::borrowed(native));
  refused.emplace_back("h", CompiledChild::borrowed(lr));
  EXPECT_EQ(message_of(prepare_compiled_children(std::move(refused), vocab, false)), kLrBackedComposition);
}

TEST(Composition, DynamicParentsComposeInOrder) {
  const Vocab vocab = fixture_vocab();
  const Constraint lr = abc_constraint(vocab);
  std::vector<Constraint> alternatives;
  for (std::uint32_t end : {20u, 30u, 40u}) alternatives.push_back(*Constraint::with_end_tokens(lr, {end}));
  auto parent = std::make_unique<runtime::DynamicConstraint>(
      runtime::DynamicConstraint::from_constraints(std::move(alternatives)));
  Result<std::unique_ptr<runtime::DynamicConstraint>> composed = compose_boxed_dynamic_parents(
      std::move(parent), {{"g", std::make_shared<const Constraint>(lr)}}, vocab);
  ASSERT_TRUE(composed.has_value());
  ASSERT_EQ((*composed)->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*composed)->constraint(i).end_tokens[0], 20u + 10 * i);
}

// Two or more native alternatives join under a generated static parent;
// a slot left open inside an alternative keeps its own name.
TEST(Composition, CollapsesNativeAlternatives) {
  const Vocab vocab = fixture_vocab();
  BuildOptions balanced;
  balanced.optimization = Optimization::Balanced;
  const auto native = [&](std::string_view source) {
    Result<std::shared_ptr<const Constraint>> c =
        compile_shared(Grammar(GrammarSourceKind::Ebnf, std::string(source)), vocab, balanced);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return **c;
  };
  Result<Constraint> open =
      compiler::compile_static_qlor_with_open_subgrammars(vocab, "qlor 1; start s; extern grammar item; nt s = \"x\" item;", {}, {});
  ASSERT_TRUE(open.has_value()) << open.error().message();
  ASSERT_TRUE(is_native_template_component(*open));
  for (std::size_t count : {2u, 3u}) {
    std::vector<Constraint> alternatives{*open, native("root ::= \"ab\"")};
    if (count == 3) alternatives.push_back(native("root ::= \"c\""));
    Result<Constraint> collapsed = collapse_dynamic_alternatives(std::move(alternatives), vocab, false);
    ASSERT_TRUE(collapsed.has_value()) << count << ": " << collapsed.error().message();
    ASSERT_EQ(collapsed->composition.late_grammar_slots.size(), 1u);
    EXPECT_EQ(collapsed->composition.late_grammar_slots[0].name, "item");
    EXPECT_TRUE(is_native_template_component(*collapsed));
  }
}

TEST(Composition, SpecificationChildren) {
  const Vocab vocab = fixture_vocab();
  auto child = std::make_shared<const Constraint>(abc_constraint(vocab));
  auto other = std::make_shared<const Constraint>(abc_constraint(vocab));
  auto builder = [&](std::string_view source) {
    return std::move(*ConstraintSpec::builder(Grammar(GrammarSourceKind::Qlor, source), vocab));
  };
  Result<ConstraintSpec> spec = builder("qlor 1; start s; extern grammar y; extern grammar x; nt s = x y;")
                                    .bind_grammar("y", other)
                                    .value()
                                    .bind_grammar("x", child)
                                    .value()
                                    .build();
  ASSERT_TRUE(spec.has_value());
  // LR-backed children become native copies; a native child is borrowed.
  const CompiledChildren children = compile_children(*spec);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].first, "x");
  EXPECT_EQ(children[0].second.borrowed_constraint(), nullptr);
  for (auto& [name, compiled] : compile_children(*spec)) {
    std::vector<Constraint> copies = std::move(compiled).into_constraints();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(is_native_template_component(copies[0])) << name;
  }
  EXPECT_TRUE(child->table.table.has_value());
  Constraint native = *child;
  ASSERT_FALSE(native.install_template_parser_from_compile());
  ConstraintSpec native_spec = builder("qlor 1; start s; extern grammar x; nt s = x;")
                                   .bind_grammar("x", std::make_shared<const Constraint>(native))
                                   .value()
                                   .build()
                                   .value();
  const Constraint* held = native_spec.grammar_bindings().at("x").compiled.get();
  EXPECT_EQ(compile_children(native_spec)[0].second.borrowed_constraint(), held);

  // Composed under a native parent; a parent that fails its own compile
  // wins over anything wrong with the children.
  EXPECT_TRUE(spec->compile_dynamic_boxed().has_value());
  Result<ConstraintSpec> broken =
      builder("qlor 1; start s; extern grammar x; nt s = x missing;").bind_grammar("x", child).value().build();
  ASSERT_TRUE(broken.has_value());
  const std::string broken_message = message_of(broken->compile_dynamic_boxed());
  EXPECT_NE(broken_message, kLrBackedComposition);
  EXPECT_FALSE(broken_message.empty());
  EXPECT_EQ(child->end_tokens.size(), 0u);
}

// Every composition is joined from native components by the template
// linker, so a composed constraint never holds an LR table at any depth: the
// install that would build its composed parser from a scoped LR table has no
// input to take. The nearest inputs, a composed and a twice-composed
// constraint on both boundary roads, already carry their parser, and
// installing one from the compile changes nothing.
TEST(Composition, ComposedConstraintsAreNativeAtEveryDepth) {
  const Vocab vocab = fixture_vocab();
  BuildOptions balanced;
  balanced.optimization = Optimization::Balanced;
  Result<std::shared_ptr<const Constraint>> leaf =
      compile_shared(Grammar(GrammarSourceKind::Ebnf, "root ::= \"ab\" | \"\""), vocab, balanced);
  ASSERT_TRUE(leaf.has_value()) << leaf.error().message();
  const auto open = [&](const char* source) {
    Result<Constraint> parent = compiler::compile_static_qlor_with_open_subgrammars(vocab, source, {}, {});
    EXPECT_TRUE(parent.has_value()) << (parent ? "" : parent.error().message());
    return *parent;
  };
  for (bool dynamic_boundary : {true, false}) {
    Result<Constraint> inner =
        compose_named_children(open("qlor 1; start s; extern grammar g; nt s = \"x\" g \"c\";"), {{"g", *leaf}},
                               vocab, dynamic_boundary);
    ASSERT_TRUE(inner.has_value()) << inner.error().message();
    Result<Constraint> outer = compose_named_children(
        open("qlor 1; start s; extern grammar h; extern grammar g; nt s = h g | g;"),
        {{"h", std::make_shared<const Constraint>(*inner)}, {"g", *leaf}}, vocab, dynamic_boundary);
    ASSERT_TRUE(outer.has_value()) << outer.error().message();
    for (const Constraint* composed : {&*inner, &*outer}) {
      ASSERT_TRUE(composed->uses_compact_segmented_parser_runtime()) << dynamic_boundary;
      std::size_t components = 0;
      EXPECT_TRUE(compiler::boundary_tail::visit_component_tree(*composed, [&](const Constraint& c) {
        ++components;
        return is_native_template_component(c);
      })) << dynamic_boundary;
      EXPECT_GT(components, 2u);
      Constraint copy = *composed;
      EXPECT_EQ(copy.install_template_parser_from_compile(), std::nullopt);
      EXPECT_EQ(copy.install_template_parser_in_coordinate(true), std::nullopt);
      EXPECT_EQ(copy.template_parser, composed->template_parser);
      EXPECT_FALSE(copy.table.table.has_value());
    }
  }
}

}  // namespace
}  // namespace quenlor
