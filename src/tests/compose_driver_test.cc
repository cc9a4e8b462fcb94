// The composition driver and the linker on real native components: a
// template-DFA parent with one open slot, children compiled statically. The
// masks of composed constraints are checked against their flat grammars in
// python/tests/composition/test_composition.py; here, every refusal, the shape of the
// composed record, and nested compositions against one-level ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "composition.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "result_message.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/constraint/composition/composition_validation.h"
#include "runtime/constraint/composition/link_compose.h"
#include "runtime/parser_backend/link_grammar.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/embedding.h"
#include "runtime/state/constraint_state.h"

namespace quenlor {
namespace compose_driver_test {

using runtime::Constraint;
using test_support::ScopedEnv;

constexpr const char* kParent = "qlor 1; start s; extern grammar g; nt s = g \"c\";";

Vocab fixture_vocab() { return Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "x"}}); }

Constraint template_parent(const Vocab& vocab, const char* source = kParent) {
  ScopedEnv native("QUENLOR_DYNAMIC_TEMPLATE_DFA", "1");
  Result<runtime::DynamicConstraint> compiled = compile_dynamic_constraint(Grammar(GrammarSourceKind::Qlor, source), vocab);
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message());
  return compiled->primary();
}

std::shared_ptr<const Constraint> static_child(const Vocab& vocab, const char* ebnf = "root ::= \"ab\"") {
  Result<std::shared_ptr<const Constraint>> compiled = compile_shared(Grammar(GrammarSourceKind::Ebnf, ebnf), vocab, {});
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message());
  return *compiled;
}

// The slot terminal of the fixture parent.
std::uint32_t slot_of(const Constraint& parent) { return parent.composition.late_grammar_slots.at(0).terminal_id; }

// A parser that copies `source`'s counts and embedding, with its state count
// replaced.
std::shared_ptr<const runtime::TemplateParser> with_state_count(const runtime::TemplateParser& source,
                                                                std::uint32_t states) {
  auto parser = std::make_shared<runtime::TemplateParser>();
  parser->state_count = states;
  parser->terminal_count = source.terminal_count;
  parser->embedding = source.embedding;
  return parser;
}

std::string driver_error(Constraint parent, std::vector<CompiledSubgrammarInput> inputs, const Vocab& vocab) {
  Result<ComposedConstraint> out = catch_internal_invariant([&]() -> Result<ComposedConstraint> {
    auto composed = compose_constraints_owned_parent_impl(std::move(parent), inputs, std::nullopt, true, vocab);
    if (!composed) return Unexpected(Error::compilation(composed.error()));
    return std::move(*composed);
  });
  return out ? std::string("composed") : out.error().display();
}

TEST(CompositionDriver, RefusalsInOrder) {
  const Vocab vocab = fixture_vocab();
  const Constraint parent = template_parent(vocab);
  const std::shared_ptr<const Constraint> child = static_child(vocab);
  ASSERT_TRUE(is_native_template_component(parent));
  ASSERT_TRUE(is_native_template_component(*child));
  const std::uint32_t slot = slot_of(parent);
  ASSERT_FALSE(parent.special_token_terminals.empty());
  Result<std::shared_ptr<const Constraint>> lr_compiled =
      compile_shared(Grammar(GrammarSourceKind::Ebnf, "root ::= \"ab\""), vocab, [] {
        BuildOptions options;
        options.optimization = Optimization::FastBuild;
        return options;
      }());
  ASSERT_TRUE(lr_compiled.has_value());
  const Constraint& lr = **lr_compiled;
  ASSERT_FALSE(is_native_template_component(lr));

  Constraint huge_child = *child;
  huge_child.template_parser =
      with_state_count(*child->template_parser, std::numeric_limits<std::uint32_t>::max() -
                                                    parent.template_parser->state_count);
  Constraint huger_child = *child;
  huger_child.template_parser = with_state_count(*child->template_parser, std::numeric_limits<std::uint32_t>::max() -
                                                                             parent.template_parser->state_count + 1);
  const auto with_special = [&](std::uint32_t token) {
    Constraint p = parent;
    for (runtime::SpecialTokenTerminal& special : p.special_token_terminals) {
      if (special.terminal_id == slot) special.token_id = token;
    }
    return p;
  };
  Constraint ended_child = *child;
  auto grammar = std::make_shared<runtime::parser_backend::LinkGrammar>(*child->template_link_grammar);
  grammar->embedded_end_token_ids = {77};
  ended_child.template_link_grammar = grammar;

  const std::string spelled = "Compilation error: subgrammar placeholder terminal " + std::to_string(slot) +
                              " for child 0 matches one or more model-vocabulary tokens in the compiled parent; "
                              "placeholders must be non-vocabulary sentinels (for example an @token(...) id outside "
                              "the supplied vocabulary)";
  struct Case {
    const char* name;
    Constraint parent;
    std::vector<CompiledSubgrammarInput> inputs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"lr parent", lr, {{child.get(), 0, {}}},
       "Internal compiler invariant violated: LR-BACKED CONSTRAINT COMPOSITION IS FORBIDDEN"},
      {"lr child", parent, {{&lr, slot, {}}},
       "Internal compiler invariant violated: native parser is missing composition grammar metadata"},
      {"placeholder is a vocabulary token", with_special(3), {{child.get(), slot, {}}}, spelled},
      {"placeholder spelled by tokens", parent, {{child.get(), slot_of(parent) == 0 ? 1u : 0u, {}}}, ""},
      {"placeholder is an end token", with_special(77), {{&ended_child, slot, {}}},
       "Compilation error: subgrammar placeholder terminal " + std::to_string(slot) +
           " for child 0 uses token ID 77, which is also configured as a grammar-level end token; every replaced "
           "placeholder must use a unique sentinel token ID"},
      {"outside the parent", parent, {{child.get(), parent.template_parser->terminal_count, {}}},
       "Compilation error: compiled placeholder terminal lies outside parent"},
      {"extra placeholder outside", parent, {{child.get(), slot, {parent.template_parser->terminal_count}}},
       "Compilation error: compiled placeholder terminal lies outside parent"},
      {"states sum to the largest u32", parent, {{&huge_child, slot, {}}}, "not parser scope overflow"},
      {"one more state", parent, {{&huger_child, slot, {}}}, "Compilation error: parser scope overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = driver_error(c.parent, c.inputs, vocab);
    if (c.expected.empty()) {
      // Another terminal of the parent ("c") is spelled by vocabulary tokens.
      EXPECT_NE(got.find("matches one or more model-vocabulary tokens"), std::string::npos) << got;
    } else if (c.expected == "not parser scope overflow") {
      EXPECT_EQ(got.find("parser scope overflow"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }

  // The shared entry pairs inputs with components by identity.
  const Constraint copy = *child;
  const std::vector<CompiledSubgrammarInput> inputs{{&copy, slot, {}}};
  const std::vector<std::shared_ptr<const Constraint>> none, components{child};
  EXPECT_EQ(compose_constraints_owned_parent_segmented_shared(parent, inputs, none, vocab, true).error(),
            "shared child/component count mismatch");
  EXPECT_EQ(compose_constraints_owned_parent_segmented_shared(parent, inputs, components, vocab, true).error(),
            "shared child 0 does not match borrowed composition input");
}

TEST(CompositionDriver, ComposedRecord) {
  const Vocab vocab = fixture_vocab();
  const Constraint parent = template_parent(vocab);
  const std::shared_ptr<const Constraint> child = static_child(vocab);
  const std::vector<CompiledSubgrammarInput> inputs{{child.get(), slot_of(parent), {}}};
  const std::vector<std::shared_ptr<const Constraint>> components{child};
  auto composed = compose_constraints_owned_parent_segmented_shared(parent, inputs, components, vocab, true);
  ASSERT_TRUE(composed.has_value()) << composed.error();
  const Constraint& c = composed->constraint;
  const std::uint32_t parent_terminals = parent.template_parser->terminal_count;
  EXPECT_EQ(composed->terminal_offsets, (std::vector<std::uint32_t>{0, parent_terminals}));
  ASSERT_NE(c.template_parser, nullptr);
  ASSERT_NE(c.template_parser->composition, nullptr);
  EXPECT_EQ(c.template_parser->state_count, parent.template_parser->state_count + child->template_parser->state_count);
  EXPECT_EQ(c.template_parser->terminal_count, parent_terminals + child->template_parser->terminal_count);
  EXPECT_EQ(c.terminal_display_names.size(), c.template_parser->terminal_count);
  EXPECT_EQ(c.tokenizer->num_terminals(), c.template_parser->terminal_count);
  EXPECT_EQ(c.runtime_backend, runtime::ConstraintRuntimeBackend::Dynamic);
  EXPECT_TRUE(c.composition.late_grammar_slots.empty());
  // The bound slot's sentinel is gone; the child's terminals are shifted.
  for (const runtime::SpecialTokenTerminal& special : c.special_token_terminals) {
    EXPECT_NE(special.terminal_id, slot_of(parent));
  }
  // One control view enters the child, one finishes it.
  const auto& composition = *c.template_parser->composition;
  EXPECT_EQ(composition.views.size() - composition.control_start, 2u);
  ASSERT_TRUE(composition.views[composition.control_start].append_push.has_value());
  EXPECT_EQ(*composition.views[composition.control_start].append_push, parent.template_parser->state_count);
  // The parent's own record is untouched, and the child too.
  EXPECT_EQ(parent.composition.late_grammar_slots.size(), 1u);
  EXPECT_EQ(child->template_parser->composition, nullptr);

  // The overlay keeps both components whole, at the coordinates above.
  ASSERT_TRUE(c.composition.static_dynamic_overlay.has_value());
  const runtime::StaticDynamicOverlayMetadata& overlay = *c.composition.static_dynamic_overlay;
  EXPECT_EQ(overlay.terminal_offsets, composed->terminal_offsets);
  EXPECT_EQ(overlay.tokenizer_state_offsets, (std::vector<std::uint32_t>{0, parent.tokenizer->num_states()}));
  ASSERT_EQ(overlay.segmented_parser_components.size(), 2u);
  EXPECT_EQ(overlay.segmented_parser_components[1].constraint, child);
  ASSERT_EQ(overlay.segmented_boundary_shards.size(), 2u);
  for (std::uint32_t k = 0; k < 2; ++k) {
    const runtime::SegmentedParserComponent& component = overlay.segmented_parser_components[k];
    ASSERT_TRUE(component.boundary.has_value());
    EXPECT_EQ(component.boundary->start_component, k);
    EXPECT_EQ(component.boundary->accepts_empty_stack, k == 0);
    EXPECT_EQ(overlay.segmented_boundary_shards[k].accepts_empty_stack, k == 0);
    EXPECT_EQ(component.terminal_offset, overlay.terminal_offsets[k]);
  }
  // The child, compiled with a summary, lends its candidates to its shard
  // (only "abc" crosses out of "ab"); the dynamic parent keeps none.
  EXPECT_EQ(overlay.segmented_boundary_shards[0].candidate_tokens, nullptr);
  ASSERT_NE(overlay.segmented_boundary_shards[1].candidate_tokens, nullptr);
  EXPECT_EQ(*overlay.segmented_boundary_shards[1].candidate_tokens, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(overlay.segmented_parser_components[1].boundary->candidate_tokens,
            overlay.segmented_boundary_shards[1].candidate_tokens);
  ASSERT_EQ(overlay.segmented_parser_links.size(), 1u);
  const glr::ScopedSubgrammarLink& link = overlay.segmented_parser_links[0];
  EXPECT_EQ(std::tuple(link.parent_component, link.slot_terminal, link.child_component, link.child_start),
            std::tuple(0u, slot_of(parent), 1u, 0u));
  EXPECT_EQ(link.return_pop, child->template_parser->embedding->return_pop);
  EXPECT_EQ(link.child_start_nullable, child->template_parser->embedding->nullable);
  EXPECT_TRUE(c.uses_compact_segmented_parser_runtime());
  const Expected<std::uint32_t, std::string> pop = c.composition_child_return_pop();
  ASSERT_TRUE(pop.has_value()) << pop.error();
  EXPECT_EQ(*pop, parent.template_parser->embedding->return_pop);

  // Its layout: one leaf per component, in the composed parser's coordinate;
  // every composed terminal stands for exactly its component's own.
  const std::shared_ptr<const runtime::RecursiveParserLayout> layout = *c.recursive_parser_layout();
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout, *c.recursive_parser_layout());
  EXPECT_EQ(layout->component_offsets, (std::vector<std::uint32_t>{0, parent.template_parser->state_count}));
  EXPECT_EQ(layout->total_states, c.template_parser->state_count);
  // The scoped coordinate: the components' tokenizers side by side (the
  // exact path's union tokenizer adds a start state of its own).
  EXPECT_EQ(layout->total_tokenizer_states, parent.tokenizer->num_states() + child->tokenizer->num_states());
  EXPECT_EQ(layout->leaf_terminal_offsets, composed->terminal_offsets);
  EXPECT_EQ(layout->outer_terminal_count, c.template_parser->terminal_count);
  ASSERT_EQ(layout->links.size(), 1u);
  EXPECT_EQ(std::tuple(layout->links[0].parent_component, layout->links[0].slot_terminal,
                       layout->links[0].child_component),
            std::tuple(0u, slot_of(parent), 1u));
  for (std::uint32_t t = 0; t < layout->outer_terminal_count; ++t) {
    const std::uint32_t leaf = t < parent_terminals ? 0 : 1;
    ASSERT_EQ(layout->terminal_targets[t].size(), 1u) << t;
    EXPECT_EQ(layout->terminal_targets[t][0], std::pair(leaf, t - composed->terminal_offsets[leaf])) << t;
  }

  // The composed link grammar follows the components' coordinates, and the
  // installed composition validates against its layout; forged records fail
  // with the first broken rule.
  const auto& grammar = c.template_link_grammar;
  ASSERT_NE(grammar, nullptr);
  ASSERT_NE(grammar->source(), nullptr);
  EXPECT_EQ(grammar->terminal_count, c.template_parser->terminal_count);
  EXPECT_EQ(grammar->source()->terminal_offsets, composed->terminal_offsets);
  EXPECT_EQ(grammar->source()->slots, (std::vector<std::vector<std::uint32_t>>{{slot_of(parent)}}));
  EXPECT_EQ(grammar->source()->state_count, c.template_parser->state_count);
  ASSERT_EQ(grammar->source()->sources.size(), 2u);
  EXPECT_EQ(grammar->source()->sources[1], child->template_link_grammar);
  EXPECT_EQ(grammar->nonterminal_count,
            parent.template_link_grammar->nonterminal_count + child->template_link_grammar->nonterminal_count);
  // The slot terminal is gone from the parent's rules; the child's root
  // stands there.
  const auto& rules = *grammar->flat->rules;
  const std::size_t parent_rules = parent.template_link_grammar->flat->rules->size();
  for (std::size_t r = 0; r < parent_rules; ++r) {
    for (const grammar::Symbol symbol : rules[r].rhs) {
      EXPECT_FALSE(symbol.is_terminal() && symbol.id == slot_of(parent)) << "rule " << r;
    }
  }
  EXPECT_EQ(runtime::validate_template_composition_layout(c), std::nullopt);
  EXPECT_EQ(runtime::validate_template_composition_layout(*child), std::nullopt) << "a leaf without overlay";

  const auto forged = [&](std::function<void(Constraint&)> change) {
    Constraint copy = c;
    change(copy);
    return runtime::validate_template_composition_layout(copy).value_or("valid");
  };
  const auto with_component = [&](std::function<void(Constraint&)> change) {
    return [change](Constraint& copy) {
      auto part = std::make_shared<Constraint>(*copy.composition.static_dynamic_overlay->segmented_parser_components[1].constraint);
      change(*part);
      copy.composition.static_dynamic_overlay->segmented_parser_components[1].constraint = std::move(part);
    };
  };
  struct Case {
    const char* name;
    std::function<void(Constraint&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no parser", [](Constraint& x) { x.template_parser.reset(); }, "missing template parser"},
      {"standalone parser with an overlay",
       [&](Constraint& x) { x.template_parser = with_state_count(*c.template_parser, c.template_parser->state_count); },
       "standalone template parser has unsupported composition machinery"},
      {"overlay not authoritative", [](Constraint& x) { x.composition.static_dynamic_overlay->segmented_mask_authoritative = false; },
       "missing template composition layout"},
      {"one state more",
       [&](Constraint& x) {
         auto parser = std::make_shared<runtime::TemplateParser>();
         parser->state_count = c.template_parser->state_count + 1;
         parser->terminal_count = c.template_parser->terminal_count;
         parser->composition = c.template_parser->composition;
         x.template_parser = std::move(parser);
       },
       "template composition programs use a different parser coordinate"},
      {"component with an LR table", with_component([](Constraint& part) { part.table.table.emplace(); }),
       "template composition contains an LR-backed component"},
      {"component without parser", with_component([](Constraint& part) { part.template_parser.reset(); }),
       "template composition contains an LR-backed component"},
      {"component with a stray overlay",
       with_component([&](Constraint& part) { part.composition.static_dynamic_overlay = c.composition.static_dynamic_overlay; }),
       "standalone template parser has unsupported composition machinery"},
  };
  for (const Case& k : cases) EXPECT_EQ(forged(k.change), k.error) << k.name;
}

TEST(CompositionResetTokens, WholeMatchesFromTheStart) {
  const Vocab vocab = fixture_vocab();
  // "a" and "b" fill their terminals whole; "ab" and "abc" only run past one.
  Constraint two = *static_child(vocab, "root ::= \"a\" \"b\"");
  two.ensure_composition_reset_tokens_by_terminal();
  ASSERT_EQ(two.composition.composition_reset_tokens_by_terminal.size(), two.tokenizer->num_terminals());
  std::vector<std::uint32_t> all;
  for (const auto& list : two.composition.composition_reset_tokens_by_terminal) {
    EXPECT_LE(list.size(), 1u);
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::uint32_t>{0, 1}));

  // "ab" matches its terminal at full length; "abc" only through a prefix.
  Constraint one = *static_child(vocab);
  one.ensure_composition_reset_tokens_by_terminal();
  all.clear();
  for (const auto& list : one.composition.composition_reset_tokens_by_terminal) all.insert(all.end(), list.begin(), list.end());
  EXPECT_EQ(all, (std::vector<std::uint32_t>{2}));

  // Lists of the right length are kept; a wrong length is recomputed.
  std::vector<std::vector<std::uint32_t>> kept(one.tokenizer->num_terminals(), std::vector<std::uint32_t>{9});
  one.composition.composition_reset_tokens_by_terminal = kept;
  one.ensure_composition_reset_tokens_by_terminal();
  EXPECT_EQ(one.composition.composition_reset_tokens_by_terminal, kept);
  one.composition.composition_reset_tokens_by_terminal.push_back({});
  one.ensure_composition_reset_tokens_by_terminal();
  EXPECT_EQ(one.composition.composition_reset_tokens_by_terminal.size(), one.tokenizer->num_terminals());
  EXPECT_NE(one.composition.composition_reset_tokens_by_terminal, kept);

  // No token bytes held (a loaded record reads them from its artifact):
  // one empty list per terminal.
  one.composition.composition_reset_tokens_by_terminal.clear();
  one.token_bytes = std::make_shared<const vocab::VocabEntries>();
  one.ensure_composition_reset_tokens_by_terminal();
  EXPECT_EQ(one.composition.composition_reset_tokens_by_terminal,
            std::vector<std::vector<std::uint32_t>>(one.tokenizer->num_terminals()));
}

TEST(CompiledConstraints, StoreTheirBoundaryCandidateSummary) {
  const Vocab vocab = fixture_vocab();
  // Only "abc" begins inside "ab" and goes on past its end.
  const std::shared_ptr<const Constraint> child = static_child(vocab);
  const runtime::BoundaryCandidateSummary* stored = child->composition.boundary_candidate_summary.get();
  ASSERT_NE(stored, nullptr);
  const auto* known = std::get_if<runtime::BoundaryCandidateSummary::Known>(&stored->value);
  ASSERT_NE(known, nullptr);
  const auto* sparse = std::get_if<vocab::OriginalTokenSet::Sparse>(&known->tokens.form());
  ASSERT_NE(sparse, nullptr);
  EXPECT_EQ(*sparse->ids, (std::vector<std::uint32_t>{4}));
}

TEST(Linker, Refusals) {
  const Vocab vocab = fixture_vocab();
  const Constraint parent = template_parent(vocab);
  const std::shared_ptr<const Constraint> child = static_child(vocab);
  const auto bound = [&](std::shared_ptr<const Constraint> c) { return runtime::link::NamedChildren{{"g", std::move(c)}}; };
  const auto edit = [&](std::function<void(Constraint&)> change) {
    auto c = std::make_shared<Constraint>(*child);
    change(*c);
    return std::shared_ptr<const Constraint>(std::move(c));
  };
  Constraint no_parser = parent;
  no_parser.template_parser.reset();
  Constraint no_embedding = parent;
  no_embedding.template_parser = with_state_count(*parent.template_parser, parent.template_parser->state_count);
  std::const_pointer_cast<runtime::TemplateParser>(no_embedding.template_parser)->embedding.reset();
  Constraint no_entry = parent;
  {
    auto parser = with_state_count(*parent.template_parser, parent.template_parser->state_count);
    auto embedding = std::make_shared<runtime::parser_backend::TemplateEmbedding>(*parent.template_parser->embedding);
    embedding->entries.clear();
    std::const_pointer_cast<runtime::TemplateParser>(parser)->embedding = embedding;
    no_entry.template_parser = parser;
  }
  const Vocab other = Vocab::create({{0, "a"}, {1, "b"}});
  Result<std::shared_ptr<const Constraint>> stranger = compile_shared(Grammar(GrammarSourceKind::Ebnf, "root ::= \"ab\""), other, {});
  ASSERT_TRUE(stranger.has_value());
  struct Case {
    const char* name;
    Constraint parent;
    runtime::link::NamedChildren children;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"parent without parser", no_parser, bound(child), "parent is not table-free"},
      {"parent without embedding", no_embedding, bound(child), "parent artifact lacks a finite embedding relation"},
      {"slot without call relation", no_entry, bound(child), "slot \"g\" has no validated template CALL relation"},
      {"component without parser", parent, bound(edit([](Constraint& c) { c.template_parser.reset(); })),
       "composition contains an LR component"},
      {"component without embedding", parent,
       bound(edit([&](Constraint& c) {
         auto parser = with_state_count(*child->template_parser, child->template_parser->state_count);
         std::const_pointer_cast<runtime::TemplateParser>(parser)->embedding.reset();
         c.template_parser = parser;
       })),
       "component lacks a finite table-free embedding relation; no LR reconstruction is permitted"},
      {"other vocabulary", parent, bound(*stranger), "component vocabulary differs from its parent"},
      {"names and parser disagree", parent, bound(edit([](Constraint& c) { c.terminal_display_names.push_back("y"); })),
       "component terminal names disagree with its parser coordinate"},
      {"parser coordinate overflow", parent,
       bound(edit([&](Constraint& c) { c.template_parser = with_state_count(*child->template_parser, 0xFFFFFFFFu); })),
       "parser coordinate overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::message_of(runtime::link::compose_owned(c.parent, c.children, vocab)), c.expected);
  }


  // Names matching no slot: the parent comes back as it was.
  auto unbound = runtime::link::compose_owned(parent, {{"h", child}}, vocab);
  ASSERT_TRUE(unbound.has_value());
  EXPECT_EQ(unbound->terminal_offsets, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(unbound->constraint.tokenizer, parent.tokenizer);
  EXPECT_EQ(unbound->constraint.composition.late_grammar_slots, parent.composition.late_grammar_slots);
}

TEST(Linker, SlotsAndViews) {
  const Vocab vocab = fixture_vocab();
  const std::shared_ptr<const Constraint> child = static_child(vocab);
  // A child with an open slot of its own, native on the template road.
  const auto inner = std::make_shared<const Constraint>(
      template_parent(vocab, "qlor 1; start s; extern grammar x; nt s = \"a\" x;"));
  struct Case {
    const char* name;
    const char* parent;
    runtime::link::NamedChildren children;
    std::size_t control_views;
    std::vector<std::string> open_slots;
    bool rename_second_slot = false;  // both slots then carry the first one's name
  };
  // Each control view but the child's finish enters it at one slot: one
  // link each, in slot order.
  const char* two_slots = "qlor 1; start s; extern grammar g; extern grammar h; nt s = g h;";
  const std::vector<Case> cases = {
      {"one call", kParent, {{"g", child}}, 2, {}},
      {"one slot called twice", "qlor 1; start s; extern grammar g; nt s = g \"c\" g;", {{"g", child}}, 2, {}},
      {"two slots of one name", two_slots, {{"g", child}}, 3, {}, true},
      {"an unbound slot stays", two_slots, {{"g", child}}, 2, {"h"}},
      {"the child's own slot", kParent, {{"g", inner}}, 2, {"g.x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Constraint parent = template_parent(vocab, c.parent);
    if (c.rename_second_slot) parent.composition.late_grammar_slots.at(1).name = parent.composition.late_grammar_slots.at(0).name;
    auto composed = runtime::link::compose_owned(parent, c.children, vocab);
    ASSERT_TRUE(composed.has_value()) << composed.error().message();
    const auto& composition = *composed->constraint.template_parser->composition;
    EXPECT_EQ(composition.views.size() - composition.control_start, c.control_views);
    std::vector<std::string> open;
    for (const runtime::LateGrammarSlot& slot : composed->constraint.composition.late_grammar_slots) {
      open.push_back(slot.name);
      EXPECT_LT(slot.terminal_id, composed->constraint.template_parser->terminal_count);
    }
    EXPECT_EQ(open, c.open_slots);
    const auto& links = composed->constraint.composition.static_dynamic_overlay->segmented_parser_links;
    ASSERT_EQ(links.size(), c.control_views - 1);
    for (std::size_t k = 0; k < links.size(); ++k) {
      EXPECT_EQ(links[k].slot_terminal, parent.composition.late_grammar_slots.at(k).terminal_id);
      EXPECT_EQ(links[k].child_component, 1u);
    }
    EXPECT_NE(composed->constraint.recursive_parser_layout_ref(), nullptr);
  }
}

// Masks, acceptance and every token's commit agree on each token sequence
// of up to `depth` tokens that `a` allows.
void expect_same_language(const Constraint& a, const Constraint& b, const Vocab& vocab, int depth) {
  const auto left = std::make_shared<const Constraint>(a), right = std::make_shared<const Constraint>(b);
  const auto replay = [](const std::shared_ptr<const Constraint>& c, const std::vector<std::uint32_t>& prefix) {
    runtime::ConstraintState state = runtime::start(c);
    for (std::uint32_t token : prefix) EXPECT_FALSE(state.commit_token(token).has_value());
    return state;
  };
  std::vector<std::vector<std::uint32_t>> frontier{{}};
  for (int level = 0; level <= depth && !frontier.empty(); ++level) {
    std::vector<std::vector<std::uint32_t>> grown;
    for (const auto& prefix : frontier) {
      SCOPED_TRACE(::testing::PrintToString(prefix));
      runtime::ConstraintState x = replay(left, prefix), y = replay(right, prefix);
      const std::vector<std::uint32_t> mask = x.mask();
      ASSERT_EQ(mask, y.mask());
      ASSERT_EQ(x.is_accepting(), y.is_accepting());
      vocab.for_each([&](std::uint32_t token, std::string_view) {
        const bool allowed = (mask[token / 32] >> (token % 32)) & 1u;
        runtime::ConstraintState p = replay(left, prefix), q = replay(right, prefix);
        const std::optional<Error> refused = p.commit_token(token);
        const bool committed = !refused;
        EXPECT_EQ(refused ? refused->display() : "", [&] {
          const std::optional<Error> other = q.commit_token(token);
          return other ? other->display() : std::string();
        }()) << token;
        EXPECT_EQ(committed, allowed) << token;
        if (allowed) grown.push_back(prefix), grown.back().push_back(token);
      });
    }
    frontier = std::move(grown);
  }
}

// A composition in the compact segmented runtime walks no vocabulary
// slices, so its rebuild prepares none (nor the quotients proved against
// them), where its parent has them; the lexer's mask artifacts are still
// prepared. The same composition over a vocabulary
// that carries the slices, as it had before, gives the same language.
TEST(Linker, CompactCompositionsPrepareNoVocabularySlices) {
  const Vocab vocab = fixture_vocab();
  const Constraint parent = template_parent(vocab);
  EXPECT_FALSE(parent.dynamic_tables.dynamic_mask_vocab.llg_slice_leftovers().empty());
  auto composed = runtime::link::compose_owned(parent, {{"g", static_child(vocab)}}, vocab);
  ASSERT_TRUE(composed.has_value()) << composed.error().message();
  const Constraint& bare = composed->constraint;
  ASSERT_TRUE(bare.uses_compact_segmented_parser_runtime());
  EXPECT_TRUE(bare.dynamic_tables.dynamic_mask_vocab.initialized());
  EXPECT_TRUE(bare.dynamic_tables.dynamic_mask_vocab.llg_slice_leftovers().empty());
  EXPECT_FALSE(bare.dynamic_tables.dynamic_mask_vocab.projected_terminal_quotients_prepared());
  EXPECT_TRUE(bare.dynamic_tables.dynamic_mask_vocab.mask_tokenizer_fast_transitions());  // the lexer's artifacts still are

  Constraint sliced = bare;
  sliced.dynamic_tables.dynamic_mask_vocab = runtime::artifact::runtime_dynamic_vocab_for_vocab(vocab);
  sliced.rebuild_dynamic_runtime_caches();
  ASSERT_FALSE(sliced.dynamic_tables.dynamic_mask_vocab.llg_slice_leftovers().empty());
  expect_same_language(bare, sliced, vocab, 4);
}

// A composed component keeps its own programs: its outer views stay outer
// views, its scoped views stay scoped and its control views (entering and
// leaving its own children) come first among the control views, all moved
// to its state offset. Composed again as parent (its open slot bound later)
// or as child, it gives the language of the one-level composition.
TEST(Linker, ComposedComponentsNest) {
  const Vocab vocab = fixture_vocab();
  const std::shared_ptr<const Constraint> child = static_child(vocab);
  const char* two_slots = "qlor 1; start s; extern grammar g; extern grammar h; nt s = g \"c\" h;";
  auto first = runtime::link::compose_owned(template_parent(vocab, two_slots), {{"g", child}}, vocab);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->constraint.composition.late_grammar_slots.size(), 1u);
  const auto inner = std::make_shared<const Constraint>(std::move(first->constraint));
  const auto& nested = *inner->template_parser->composition;
  const std::size_t nested_controls = nested.views.size() - nested.control_start;
  ASSERT_EQ(nested_controls, 2u);  // the call of g and its return

  const auto moved_by = [](const runtime::parser_backend::ScopedProgram& got, const runtime::parser_backend::ScopedProgram& want, std::uint32_t delta) {
    EXPECT_EQ(got.source, want.source);
    EXPECT_EQ(got.offset, want.offset + delta);
    EXPECT_EQ(got.append_push, want.append_push ? std::optional(*want.append_push + delta) : std::nullopt);
  };
  // Each: the nested composition, the index of its composed component, and
  // the one-level composition of the same language.
  struct Case {
    const char* name;
    Constraint composed;
    std::uint32_t nested_component;
    Constraint one_level;
    std::size_t leaves;
  };
  const auto linked = [&](Constraint parent, runtime::link::NamedChildren children) {
    auto out = runtime::link::compose_owned(std::move(parent), std::move(children), vocab);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? std::move(out->constraint) : Constraint();
  };
  const Constraint again = linked(*inner, {{"h", child}});
  const std::vector<Case> cases = {
      {"as parent", again, 0, linked(template_parent(vocab, two_slots), {{"g", child}, {"h", child}}), 3},
      {"as child", linked(template_parent(vocab), {{"g", std::make_shared<const Constraint>(again)}}), 1,
       linked(template_parent(vocab, "qlor 1; start s; extern grammar g; extern grammar h; nt s = g \"c\" h \"c\";"),
              {{"g", child}, {"h", child}}),
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Constraint& out = c.composed;
    ASSERT_TRUE(out.template_parser && out.template_parser->composition);
    EXPECT_TRUE(out.composition.late_grammar_slots.empty());
    const auto& composition = *out.template_parser->composition;
    const runtime::SegmentedParserComponent& part =
        out.composition.static_dynamic_overlay->segmented_parser_components.at(c.nested_component);
    const auto& held = *part.constraint->template_parser->composition;
    const std::uint32_t states = c.nested_component == 0 ? 0 : out.template_parser->state_count -
                                                                     part.constraint->template_parser->state_count;
    // Outer and scoped views: one per composed terminal.
    EXPECT_EQ(composition.outer_views.size(), out.template_parser->terminal_count);
    EXPECT_EQ(composition.control_start, out.template_parser->terminal_count);
    for (std::size_t i = 0; i < held.outer_views.size(); ++i) {
      moved_by(composition.outer_views.at(part.terminal_offset + i), held.outer_views[i], states);
      moved_by(composition.views.at(part.terminal_offset + i), held.views[i], states);
    }
    // Control views: the held ones, then the new call and its return.
    const std::size_t controls = composition.views.size() - composition.control_start;
    ASSERT_EQ(controls, (held.views.size() - held.control_start) + 2);
    for (std::size_t i = held.control_start; i < held.views.size(); ++i) {
      moved_by(composition.views.at(composition.control_start + i - held.control_start), held.views[i], states);
    }
    ASSERT_NE(out.recursive_parser_layout_ref(), nullptr);
    EXPECT_EQ(out.recursive_parser_layout_ref()->leaves.size(), c.leaves);
    EXPECT_FALSE(runtime::validate_template_composition_layout(out));
    expect_same_language(out, c.one_level, vocab, 4);
  }
}

// Linking installs the composed parser, so the compile-time installs leave a
// composition as it is (it still validates and keeps its masks), and a
// composition stripped of its parser is never prepared from a table.
TEST(Linker, ParserInstallsLeaveCompositionsAlone) {
  const Vocab vocab = fixture_vocab();
  auto composed = runtime::link::compose_owned(template_parent(vocab), {{"g", static_child(vocab)}}, vocab);
  ASSERT_TRUE(composed.has_value()) << composed.error().message();
  Constraint installed = composed->constraint;
  const auto parser = installed.template_parser;
  EXPECT_FALSE(installed.install_template_parser_from_compile());
  EXPECT_FALSE(installed.install_template_parser_in_coordinate(true));
  EXPECT_EQ(installed.template_parser, parser);
  EXPECT_FALSE(runtime::validate_template_composition_layout(installed));
  expect_same_language(installed, composed->constraint, vocab, 3);

  Constraint stripped = composed->constraint;
  stripped.template_parser.reset();
  EXPECT_EQ(testing::message_of(stripped.prepare_template_parser()),
            "prepared standalone template parser is not valid for segmented composition");
  const std::optional<Error> refused = stripped.install_template_parser_from_compile();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(),
            "template-only parser composition/control closure is not implemented; no LR fallback is permitted");
}

TEST(Linker, IdentityProgramKeepsEveryStack) {
  const auto program = runtime::link::identity();
  EXPECT_TRUE(program.pop.states.at(program.pop.start_state).is_accepting);
  EXPECT_FALSE(program.read.states.at(program.read.start_state).is_accepting);
  EXPECT_FALSE(program.push.states.at(program.push.start_state).is_accepting);
  auto view = runtime::parser_backend::ScopedProgram::prepare(
      std::make_shared<const parser_dwa::templates::CommitTemplateDfas>(program), 3);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  const glr::ParserGss stack = glr::ParserGss::from_single_stack({0, 2}, {});
  EXPECT_TRUE(view->admits(stack));
  EXPECT_EQ(view->advance(stack).single_top_value(), std::optional<std::uint32_t>(2));
}

TEST(CompiledAlternatives, ExactTokenAdapter) {
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {7, "q"}});
  for (std::vector<std::uint32_t> ids : {std::vector<std::uint32_t>{7}, std::vector<std::uint32_t>{7, 7}}) {
    Result<Constraint> adapter = compile_exact_token_adapter(vocab, ids);
    ASSERT_TRUE(adapter.has_value()) << adapter.error().message();
    EXPECT_NE(adapter->template_parser, nullptr);
    ASSERT_FALSE(adapter->special_token_terminals.empty());
    for (const runtime::SpecialTokenTerminal& special : adapter->special_token_terminals) EXPECT_EQ(special.token_id, 7u);
  }
}

}  // namespace compose_driver_test
}  // namespace quenlor
