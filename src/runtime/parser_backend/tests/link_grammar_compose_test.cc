// Composed link grammars: the manifest `LinkGrammar::compose` gives without
// rules, the flat form built from its recipe on first use, the layout
// refusals, and random nested compositions against a grammar assembled by
// names.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "runtime/parser_backend/link_grammar.h"

namespace quenlor::runtime::parser_backend {
namespace compose_test {

using compiler::boundary_stack_support::CompilerEffects;
using grammar::Rule;
using grammar::Symbol;

Symbol t(std::uint32_t id) { return Symbol::terminal(id); }
Symbol n(std::uint32_t id) { return Symbol::nonterminal(id); }

struct Leaf {
  std::vector<Rule> rules;
  std::vector<std::string> names;
  std::uint32_t terminals = 0;
  bool root_nullable = false;
  std::vector<std::uint32_t> end_ids;
  std::vector<std::uint32_t> ignores;
};

std::shared_ptr<const LinkGrammar> leaf(const Leaf& shape) {
  auto flat = std::make_shared<FlatLinkGrammar>();
  flat->rules = std::make_shared<const std::vector<Rule>>(shape.rules);
  flat->nonterminal_names = shape.names;
  flat->terminal_count = shape.terminals;
  flat->root_nullable = shape.root_nullable;
  flat->embedded_end_token_ids = shape.end_ids;
  flat->component_nonterminals = {shape.names.size()};
  flat->scoped_ignores = {shape.ignores};
  auto grammar = LinkGrammar::from_flat(std::move(flat));
  EXPECT_TRUE(grammar.has_value()) << grammar.error();
  return std::make_shared<const LinkGrammar>(std::move(*grammar));
}

// P' -> P, P -> x s y | z over x, s, y, z = 0..3; ends {7, 3}.
Leaf parent_shape() {
  return {{Rule{0, {n(1)}}, Rule{1, {t(0), t(1), t(2)}}, Rule{1, {t(3)}}}, {"P'", "P"}, 4, false, {7, 3}, {}};
}
// C' -> C, C -> value, value -> a | a value b over a, b = 0, 1; the root is
// nullable when embedded but has no empty rule; b is ignored; ends {3, 9}.
Leaf child_shape() {
  return {{Rule{0, {n(1)}}, Rule{1, {n(2)}}, Rule{2, {t(0)}}, Rule{2, {t(0), n(2), t(1)}}},
          {"C'", "C", "value"},
          2,
          true,
          {3, 9},
          {1}};
}

std::shared_ptr<const LinkGrammar> composed(std::vector<LinkComponent> parts, std::vector<std::uint32_t> offsets,
                                            std::vector<std::vector<std::uint32_t>> slots) {
  auto out = LinkGrammar::compose(std::span<const LinkComponent>(parts), offsets, slots);
  EXPECT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(out->has_value());
  return **out;
}

TEST(LinkGrammarCompose, ManifestThenFlatForm) {
  const auto parent = leaf(parent_shape());
  const auto child = leaf(child_shape());
  // Two children of one grammar, at the slots s and z.
  const auto g = composed({{parent, 5}, {child, 3, 1, true}, {child, 3, 1, true}}, {0, 4, 6}, {{1}, {3}});
  EXPECT_EQ(g->terminal_count, 8u);
  EXPECT_EQ(g->nonterminal_count, 8u);
  EXPECT_EQ(g->rule_count, 13u) << "each nullable child root gains an empty rule";
  EXPECT_EQ(g->root_nonterminal, 1u);
  EXPECT_FALSE(g->root_nullable);
  EXPECT_FALSE(g->root_has_empty_rule);
  EXPECT_EQ(g->embedded_end_token_ids, (std::vector<std::uint32_t>{3, 7, 9}));
  ASSERT_NE(g->source(), nullptr);
  EXPECT_EQ(g->source()->state_offsets, (std::vector<std::uint32_t>{0, 5, 8}));
  EXPECT_EQ(g->source()->state_count, 11u);
  ASSERT_EQ(g->source()->effect_links.size(), 2u);
  EXPECT_EQ(g->source()->effect_links[1], (compiler::boundary_stack_support::EffectLink{0, 3, 2, 0, 1, true}));
  ASSERT_TRUE(g->validate().has_value());
  EXPECT_EQ(g->flat.materialized(), nullptr) << "validation reads the manifest only";

  const FlatLinkGrammar& flat = *g->flat;
  const std::vector<Rule> expected = {
      Rule{0, {n(1)}}, Rule{1, {t(0), n(3), t(2)}}, Rule{1, {n(6)}},
      // The first child at nonterminal offset 2, terminal offset 4.
      Rule{2, {n(3)}}, Rule{3, {n(4)}}, Rule{4, {t(4)}}, Rule{4, {t(4), n(4), t(5)}}, Rule{3, {}},
      // The second at 5 and 6.
      Rule{5, {n(6)}}, Rule{6, {n(7)}}, Rule{7, {t(6)}}, Rule{7, {t(6), n(7), t(7)}}, Rule{6, {}}};
  EXPECT_EQ(*flat.rules, expected);
  EXPECT_EQ(flat.rules->size(), g->rule_count);
  EXPECT_EQ(flat.nonterminal_names, (std::vector<std::string>{"P'", "P", "child0::C'", "child0::C", "child0::value",
                                                               "child1::C'", "child1::C", "child1::value"}));
  EXPECT_EQ(flat.component_nonterminals, (std::vector<std::uint64_t>{2, 3, 3}));
  EXPECT_EQ(flat.scoped_ignores, (std::vector<std::vector<std::uint32_t>>{{}, {5}, {7}}));
  EXPECT_EQ(flat.terminal_count, 8u);
  EXPECT_EQ(flat.embedded_end_token_ids, (std::vector<std::uint32_t>{3, 7, 9}));
  EXPECT_EQ(flat.stack_effects, nullptr) << "no source has effects";
  EXPECT_EQ(g->flat.materialized(), &flat) << "built once, kept";

  // Written and read back: a leaf with the same record.
  const std::vector<std::uint8_t> bytes = g->to_record_bytes();
  EXPECT_EQ(bytes.size(), g->record_size());
  base::RecordReader in(bytes);
  const auto back = LinkGrammar::read_record(in);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->source(), nullptr);
  EXPECT_EQ(*back, *g);
  EXPECT_EQ(back->rule_count, g->rule_count);

  // Both children at s: only the first one's root replaces it.
  const auto same = composed({{parent, 5}, {child, 3}, {child, 3}}, {0, 4, 6}, {{1}, {1}});
  EXPECT_EQ((*same->flat->rules)[1], (Rule{1, {t(0), n(3), t(2)}}));
  EXPECT_EQ((*same->flat->rules)[2], (Rule{1, {t(3)}})) << "a rule without the slot is unchanged";
}

TEST(LinkGrammarCompose, OneComponentAndMissingGrammars) {
  Leaf nullable = parent_shape();
  nullable.root_nullable = true;
  const auto alone = composed({{leaf(nullable), 5}}, {0}, {});
  EXPECT_EQ(alone->rule_count, 4u);
  EXPECT_TRUE(alone->root_has_empty_rule);
  EXPECT_EQ(alone->flat->rules->back(), (Rule{1, {}}));
  EXPECT_EQ(composed({{leaf(parent_shape()), 5}}, {0}, {})->rule_count, 3u);

  const std::vector<LinkComponent> missing = {{leaf(parent_shape()), 5}, {nullptr, 3}};
  const std::vector<std::uint32_t> offsets = {0, 4};
  const std::vector<std::vector<std::uint32_t>> slots = {{1}};
  const auto none = LinkGrammar::compose(std::span<const LinkComponent>(missing), offsets, slots);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(LinkGrammarCompose, Refusals) {
  const auto parent = leaf(parent_shape());
  const auto child = leaf(child_shape());
  auto empty_rules = std::make_shared<LinkGrammar>(*child);
  empty_rules->rule_count = 0;
  auto wide = std::make_shared<LinkGrammar>(*child);
  wide->terminal_count = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    std::vector<LinkComponent> parts;
    std::vector<std::uint32_t> offsets;
    std::vector<std::vector<std::uint32_t>> slots;
    const char* error;
  };
  const Case cases[] = {
      {"offsets per component", {{parent, 5}, {child, 3}}, {0}, {{1}}, "template composition grammar layout mismatch"},
      {"slots per child", {{parent, 5}}, {0}, {{1}}, "template composition grammar layout mismatch"},
      {"gap before the child", {{parent, 5}, {child, 3}}, {0, 10}, {{1}}, "composition grammar terminal layout mismatch"},
      {"slot past the parent", {{parent, 5}, {child, 3}}, {0, 4}, {{4}},
       "composition slot outside parent terminal coordinate"},
      {"states past u32", {{parent, 0xFFFFFFFFu}, {child, 1}}, {0, 4}, {{1}}, "composition parser coordinate overflow"},
      {"child manifest", {{parent, 5}, {empty_rules, 3}}, {0, 4}, {{1}}, "invalid template composition grammar metadata"},
      {"terminals past u32", {{parent, 5}, {wide, 3}}, {0, 4}, {{1}}, "composition terminal overflow"},
  };
  for (const Case& c : cases) {
    const auto out = LinkGrammar::compose(std::span<const LinkComponent>(c.parts), c.offsets, c.slots);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
}

std::shared_ptr<const CompilerEffects> effects_over(std::uint32_t terminals) {
  CompilerEffects e;
  e.states = 3;
  e.terminals = terminals;
  e.effects = {{0, 0, {1}}, {1, 1, {2}}};
  e.entries = {{0, {{0, 0, {1}}}}, {1, {{0, 0, {1}}}}};
  e.accepting = {2};
  return std::make_shared<const CompilerEffects>(std::move(e));
}

TEST(LinkGrammarCompose, StackEffectsNeedEverySource) {
  auto parent = std::make_shared<LinkGrammar>(*leaf(parent_shape()));
  parent->set_stack_effects(effects_over(4));
  auto child = std::make_shared<LinkGrammar>(*leaf(child_shape()));
  const auto without = composed({{parent, 3}, {child, 3, 1, false}}, {0, 4}, {{1}});
  EXPECT_EQ(without->flat->stack_effects, nullptr);
  child->set_stack_effects(effects_over(2));
  const auto with = composed({{parent, 3}, {child, 3, 1, false}}, {0, 4}, {{1}});
  ASSERT_NE(with->flat->stack_effects, nullptr);
  EXPECT_EQ(with->flat->stack_effects->terminals, 6u);
  EXPECT_EQ(with->flat->stack_effects->states, 6u);
  EXPECT_TRUE(with->validate().has_value());
}

TEST(LinkGrammarCompose, ConcurrentReadersShareOneBuild) {
  const auto g = composed({{leaf(parent_shape()), 5}, {leaf(child_shape()), 3}}, {0, 4}, {{1}});
  std::vector<const FlatLinkGrammar*> seen(4);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = g->flat.get(); });
  for (std::thread& reader : readers) reader.join();
  for (const FlatLinkGrammar* flat : seen) EXPECT_EQ(flat, seen[0]);
}

// ---- Random nested compositions against a grammar assembled by names.

// A grammar by names: nonterminals by name, terminals by composed id.
struct Named {
  struct Sym {
    bool terminal;
    std::uint32_t id;
    std::string name;
  };
  std::vector<std::pair<std::string, std::vector<Sym>>> rules;
  std::uint32_t terminals = 0;
  std::string root;
  bool root_nullable = false;
};

// Slot terminals of the parent become the root of the first child bound
// there; every nullable root derives the empty word.
Named named_composition(const Named& parent, const std::vector<Named>& children,
                        const std::vector<std::vector<std::uint32_t>>& slots) {
  Named out;
  out.root = parent.root;
  out.root_nullable = parent.root_nullable;
  std::map<std::uint32_t, std::string> replaced;
  for (std::size_t i = 0; i < children.size(); ++i) {
    for (const std::uint32_t s : slots[i]) replaced.try_emplace(s, "child" + std::to_string(i) + "::" + children[i].root);
  }
  for (const auto& [lhs, rhs] : parent.rules) {
    std::vector<Named::Sym> moved;
    for (const Named::Sym& sym : rhs) {
      const auto it = sym.terminal ? replaced.find(sym.id) : replaced.end();
      moved.push_back(it == replaced.end() ? sym : Named::Sym{false, 0, it->second});
    }
    out.rules.emplace_back(lhs, std::move(moved));
  }
  if (parent.root_nullable) out.rules.push_back({parent.root, {}});
  std::uint32_t offset = parent.terminals;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::string prefix = "child" + std::to_string(i) + "::";
    for (const auto& [lhs, rhs] : children[i].rules) {
      std::vector<Named::Sym> moved;
      for (const Named::Sym& sym : rhs) {
        moved.push_back(sym.terminal ? Named::Sym{true, sym.id + offset, ""} : Named::Sym{false, 0, prefix + sym.name});
      }
      out.rules.emplace_back(prefix + lhs, std::move(moved));
    }
    if (children[i].root_nullable) out.rules.push_back({prefix + children[i].root, {}});
    offset += children[i].terminals;
  }
  out.terminals = offset;
  return out;
}

struct Random {
  Named named;
  std::shared_ptr<const LinkGrammar> grammar;
};

Random random_leaf(std::mt19937& rng, int tag) {
  const std::uint32_t terminals = 2 + rng() % 4;
  const std::uint32_t nonterminals = 2 + rng() % 4;  // the augmented root first
  Leaf shape;
  shape.terminals = terminals;
  shape.root_nullable = rng() % 3 == 0;
  shape.end_ids = {static_cast<std::uint32_t>(rng() % 6)};
  for (std::uint32_t k = 0; k < nonterminals; ++k) shape.names.push_back("g" + std::to_string(tag) + "n" + std::to_string(k));
  shape.rules.push_back({0, {n(1)}});
  for (std::uint32_t k = 1; k < nonterminals; ++k) {
    for (std::uint32_t alt = rng() % 3 + 1; alt-- > 0;) {
      Rule rule{k, {}};
      for (std::uint32_t len = rng() % 4; len-- > 0;) {
        rule.rhs.push_back(rng() % 2 ? t(rng() % terminals) : n(1 + rng() % (nonterminals - 1)));
      }
      shape.rules.push_back(std::move(rule));
    }
  }
  Random out;
  out.named.terminals = terminals;
  out.named.root = shape.names[1];
  out.named.root_nullable = shape.root_nullable;
  for (const Rule& rule : shape.rules) {
    std::vector<Named::Sym> rhs;
    for (const Symbol s : rule.rhs) rhs.push_back({s.is_terminal(), s.id, s.is_terminal() ? "" : shape.names[s.id]});
    out.named.rules.emplace_back(shape.names[rule.lhs], std::move(rhs));
  }
  out.grammar = leaf(shape);
  return out;
}

// Parent and children composed both ways; slots are parent terminals, some
// shared, some unused.
Random random_composition(std::mt19937& rng, Random parent, std::vector<Random> children) {
  std::vector<LinkComponent> parts{{parent.grammar, 1 + static_cast<std::uint32_t>(rng() % 4)}};
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::vector<std::uint32_t>> slots;
  std::vector<Named> named;
  std::uint32_t offset = parent.grammar->terminal_count;
  for (Random& child : children) {
    parts.push_back({child.grammar, 1 + static_cast<std::uint32_t>(rng() % 4), 1, child.named.root_nullable});
    offsets.push_back(offset);
    offset += child.grammar->terminal_count;
    std::vector<std::uint32_t> slot;
    for (std::uint32_t k = rng() % 3; k-- > 0;) slot.push_back(rng() % parent.grammar->terminal_count);
    slots.push_back(std::move(slot));
    named.push_back(child.named);
  }
  Random out;
  out.named = named_composition(parent.named, named, slots);
  out.grammar = composed(std::move(parts), std::move(offsets), std::move(slots));
  return out;
}

// The analysis of a grammar by names, keyed by name.
struct ByName {
  std::set<std::string> nullable;
  std::map<std::string, std::vector<std::uint32_t>> first, follow;
  friend bool operator==(const ByName&, const ByName&) = default;
};

ByName by_name(const glr::AnalyzedGrammar& a) {
  ByName out;
  for (std::uint32_t k = 0; k < a.nonterminal_names.size(); ++k) {
    const std::string& name = a.nonterminal_names[k];
    if (a.nullable.contains(k)) out.nullable.insert(name);
    out.first[name] = a.first[k].to_u32_vec();
    out.follow[name] = a.follow[k].to_u32_vec();
  }
  return out;
}

ByName analyse_named(const Named& g, const std::vector<std::string>& terminal_names) {
  // Names numbered in sorted order, not in the composition's.
  std::map<std::string, std::uint32_t> ids;
  for (const auto& [lhs, rhs] : g.rules) {
    ids.try_emplace(lhs, 0);
    for (const Named::Sym& sym : rhs) {
      if (!sym.terminal) ids.try_emplace(sym.name, 0);
    }
  }
  std::vector<std::string> names;
  for (auto& [name, id] : ids) {
    id = static_cast<std::uint32_t>(names.size());
    names.push_back(name);
  }
  std::vector<Rule> rules;
  for (const auto& [lhs, rhs] : g.rules) {
    Rule rule{ids.at(lhs), {}};
    for (const Named::Sym& sym : rhs) rule.rhs.push_back(sym.terminal ? t(sym.id) : n(ids.at(sym.name)));
    rules.push_back(std::move(rule));
  }
  const std::uint32_t start = rules.front().lhs;
  return by_name(glr::AnalyzedGrammar::from_composed_rules(std::move(rules), g.terminals, terminal_names, names, start));
}

TEST(LinkGrammarCompose, RandomNestedAgainstNamedGrammar) {
  std::mt19937 rng(121);
  int tag = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<Random> children;
    for (std::uint32_t k = 1 + rng() % 3; k-- > 0;) children.push_back(random_leaf(rng, tag++));
    Random once = random_composition(rng, random_leaf(rng, tag++), std::move(children));
    // Composed again, as parent or as child.
    Random twice = rng() % 2 ? random_composition(rng, once, {random_leaf(rng, tag++)})
                             : random_composition(rng, random_leaf(rng, tag++), {once, random_leaf(rng, tag++)});
    for (const Random* g : {&once, &twice}) {
      const LinkGrammar& grammar = *g->grammar;
      std::vector<std::string> terminal_names;
      for (std::uint32_t k = 0; k < grammar.terminal_count; ++k) terminal_names.push_back("t" + std::to_string(k));
      ASSERT_EQ(by_name(grammar.analyze(terminal_names)), analyse_named(g->named, terminal_names)) << "round " << round;
      EXPECT_EQ(grammar.flat->rules->size(), grammar.rule_count) << "round " << round;
      EXPECT_EQ(grammar.flat->nonterminal_names.size(), grammar.nonterminal_count) << "round " << round;
      EXPECT_EQ(grammar.terminal_count, g->named.terminals);
    }
  }
}

}  // namespace compose_test
}  // namespace quenlor::runtime::parser_backend
