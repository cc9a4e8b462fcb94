// The scoped follow relation: hand-worked compositions, refused inputs, the
// delta method against the padded reference and both against sentences
// sampled with ignore runs inserted between the symbols of every rule, and
// the delta's size limits.
#include <gtest/gtest.h>

#include <random>

#include "compiler/boundary/crossing/scoped_follow.h"
#include "compiler/boundary/crossing/scoped_follow_delta.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/parser_backend/link_grammar.h"
#include "template_test_util.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler::boundary_scoped_follow {
namespace {

using grammar::Rule;
using grammar::Symbol;
using testing::ScopedEnv;

constexpr Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
constexpr Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

struct Composition {
  std::vector<Rule> rules;
  std::uint32_t terminals = 0;
  std::vector<std::uint64_t> blocks;                  // nonterminals per component
  std::vector<std::vector<std::uint32_t>> ignores;    // per component
  std::optional<std::uint32_t> names;                 // the nonterminal count, when not the blocks' sum

  std::uint32_t nonterminals() const {
    std::uint64_t n = 0;
    for (const std::uint64_t b : blocks) n += b;
    return names.value_or(static_cast<std::uint32_t>(n));
  }
  glr::AnalyzedGrammar analysis() const {
    std::vector<std::string> tnames, nnames;
    for (std::uint32_t t = 0; t < terminals; ++t) tnames.push_back("t" + std::to_string(t));
    for (std::uint32_t n = 0; n < nonterminals(); ++n) nnames.push_back("N" + std::to_string(n));
    return glr::AnalyzedGrammar::from_composed_rules(rules, terminals, tnames, nnames,
                                                     rules.empty() ? 0 : rules.front().lhs);
  }
};

using Rows = std::map<std::uint32_t, std::vector<std::uint32_t>>;

Rows rows_of(const ScopedFollowRelation& relation) {
  Rows out;
  for (const auto& [t, row] : relation) out[t] = row.to_u32_vec();
  return out;
}

// Every road the installation may take, with and without the cross-check.
std::vector<std::optional<ScopedFollowRelation>> all_roads(const Composition& c) {
  const glr::AnalyzedGrammar g = c.analysis();
  std::vector<std::optional<ScopedFollowRelation>> out{
      padded_scoped_follow_relation(g, c.blocks, c.ignores), scoped_ignore_follow_relation(g, c.blocks, c.ignores)};
  for (const char* delta : {"1", "off"}) {
    ScopedEnv on("QUENLOR_BOUNDARY_SCOPED_FOLLOW_DELTA", delta);
    ScopedEnv validate("QUENLOR_VALIDATE_BOUNDARY_SCOPED_FOLLOW_DELTA", "");
    out.push_back(optimized_scoped_follow_relation(g, c.blocks, c.ignores, BoundarySettings::read()));
  }
  return out;
}

// Terminals a = 0, b = 1, c = 2, e = 3, d = 4 (in no rule); S -> a C in the
// root, C -> b c in the child.
Composition root_and_child(std::vector<std::vector<std::uint32_t>> ignores) {
  return {{{0, {T(0), N(1)}}, {1, {T(1), T(2)}}}, 5, {1, 1}, std::move(ignores)};
}

TEST(ScopedFollow, HandWorkedCompositions) {
  const struct {
    const char* name;
    Composition composition;
    Rows expected;
  } cases[] = {
      // An empty relation, not an absent one.
      {"no ignores", root_and_child({{}, {}}), {}},
      // The child is not padded: e never stands between b and c, and b
      // cannot be followed by e. e itself is followed by a (root), b (the
      // child's start) and e; never by c or by d.
      {"root ignore only", root_and_child({{3}, {}}), {{1, {3}}, {3, {2, 4}}, {4, {3}}}},
      // Listed by both components, e collects the followers of both: c
      // now follows it inside the child, and b may be followed by it.
      {"shared ignore", root_and_child({{3}, {3}}), {{3, {4}}, {4, {3}}}},
      // Only the child pads: e runs stand around b and c but never before a,
      // so e cannot be followed by a.
      {"child ignore only", root_and_child({{}, {3}}), {{3, {0, 4}}, {4, {3}}}},
      // One ignore that also stands in a rule: S -> e a, root ignores {e}.
      // e is followed by a and e; a by e only at the end.
      {"ignore in a rule", {{{0, {T(1), T(0)}}}, 3, {1}, {{1}}}, {{1, {2}}, {2, {1}}}},
  };
  for (const auto& c : cases) {
    for (const auto& got : all_roads(c.composition)) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(rows_of(*got), c.expected) << c.name;
    }
  }
}

TEST(ScopedFollow, RefusedInputsGiveNoRelation) {
  const Composition base = root_and_child({{3}, {}});
  const struct {
    const char* name;
    Composition composition;
  } cases[] = {
      {"lists differ", {base.rules, 5, {1, 1}, {{3}}}},
      {"blocks short", {base.rules, 5, {1, 0}, {{3}, {}}, 2}},
      {"blocks long", {base.rules, 5, {2, 1}, {{3}, {}}, 2}},
      {"no rules", {{}, 5, {1, 1}, {{3}, {}}}},
      {"ignore out of range", {base.rules, 5, {1, 1}, {{5}, {}}}},
      {"left side out of range", {{{0, {T(0)}}, {2, {T(1)}}}, 5, {1, 1}, {{3}, {}}}},
      {"nonterminal out of range", {{{0, {T(0), N(2)}}, {1, {T(1)}}}, 5, {1, 1}, {{3}, {}}}},
  };
  for (const auto& c : cases) {
    for (const auto& got : all_roads(c.composition)) EXPECT_FALSE(got.has_value()) << c.name;
  }
}

// Up to three components of up to three nonterminals over four to seven
// terminals; each nonterminal's first rule is terminal-only (possibly empty),
// so that sampling ends. Some nonterminals get no rules, some rules name a
// terminal past the count, ignore lists overlap and name terminals that
// also stand in rules.
Composition random_composition(std::mt19937& rng) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  Composition c;
  c.terminals = 4 + pick(4);
  const std::uint32_t components = 1 + pick(3);
  for (std::uint32_t k = 0; k < components; ++k) {
    c.blocks.push_back(1 + pick(3));
    std::vector<std::uint32_t> list;
    for (std::uint32_t e = pick(3); e > 0; --e) list.push_back(pick(c.terminals));
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    c.ignores.push_back(std::move(list));
  }
  const std::uint32_t nts = c.nonterminals();
  for (std::uint32_t nt = 0; nt < nts; ++nt) {
    if (nt > 0 && pick(8) == 0) continue;
    std::vector<Symbol> base;
    for (std::uint32_t k = pick(3); k > 0; --k) base.push_back(T(pick(c.terminals)));
    c.rules.push_back({nt, std::move(base)});
    for (std::uint32_t r = pick(4); r > 0; --r) {
      std::vector<Symbol> rhs;
      for (std::uint32_t k = pick(4); k > 0; --k) {
        const std::uint32_t kind = pick(8);
        rhs.push_back(kind == 0 ? T(c.terminals + 1) : kind < 4 ? T(pick(c.terminals)) : N(pick(nts)));
      }
      c.rules.push_back({nt, std::move(rhs)});
    }
  }
  return c;
}

// Terminal strings derived from `start` with zero to two ignore terminals of
// the rule's component before, between and after its symbols; nothing when
// a nonterminal without rules is met.
struct Sampler {
  const Composition& c;
  std::mt19937& rng;
  std::vector<std::uint32_t> owner;
  std::vector<std::vector<std::size_t>> rules_of;

  Sampler(const Composition& composition, std::mt19937& r) : c(composition), rng(r) {
    for (std::uint32_t k = 0; k < c.blocks.size(); ++k) owner.insert(owner.end(), c.blocks[k], k);
    rules_of.resize(c.nonterminals());
    for (std::size_t i = 0; i < c.rules.size(); ++i) rules_of[c.rules[i].lhs].push_back(i);
  }

  bool expand(std::uint32_t nt, int depth, std::vector<std::uint32_t>& out) {
    if (rules_of[nt].empty()) return false;
    const auto& choices = rules_of[nt];
    const Rule& rule = c.rules[depth > 5 ? choices.front() : choices[rng() % choices.size()]];
    const auto& ignores = c.ignores[owner[nt]];
    auto run = [&] {
      if (ignores.empty()) return;
      for (int k = rng() % 3; k > 0; --k) out.push_back(ignores[rng() % ignores.size()]);
    };
    run();
    for (const Symbol& s : rule.rhs) {
      if (s.is_terminal()) {
        out.push_back(s.id);
      } else if (!expand(s.id, depth + 1, out)) {
        return false;
      }
      run();
    }
    return true;
  }
};

TEST(ScopedFollow, DeltaEqualsPaddedReferenceAndNeverExcludesASampledPair) {
  std::mt19937 rng(108);
  std::size_t excluded = 0, pairs = 0;
  for (int round = 0; round < 400; ++round) {
    const Composition c = random_composition(rng);
    const glr::AnalyzedGrammar g = c.analysis();
    const auto reference = padded_scoped_follow_relation(g, c.blocks, c.ignores);
    ASSERT_TRUE(reference.has_value()) << "round " << round;
    const auto delta = scoped_ignore_follow_relation(g, c.blocks, c.ignores);
    ASSERT_TRUE(delta.has_value()) << "round " << round;
    ASSERT_EQ(relation_debug_text(delta), relation_debug_text(reference)) << "round " << round;
    {
      ScopedEnv validate("QUENLOR_VALIDATE_BOUNDARY_SCOPED_FOLLOW_DELTA", "1");
      ASSERT_EQ(optimized_scoped_follow_relation(g, c.blocks, c.ignores, BoundarySettings::read()), reference);
    }
    base::BitSet ignores(c.terminals);
    for (const auto& list : c.ignores) {
      for (const std::uint32_t e : list) ignores.set(e);
    }
    for (const auto& [t, row] : *reference) {
      excluded += row.count_ones();
      if (!ignores.contains(t)) ASSERT_TRUE(row.is_subset(ignores)) << "round " << round << " terminal " << t;
    }

    Sampler sampler(c, rng);
    for (int sample = 0; sample < 60; ++sample) {
      std::vector<std::uint32_t> text;
      if (!sampler.expand(static_cast<std::uint32_t>(rng() % c.nonterminals()), 0, text)) continue;
      for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] >= c.terminals || text[i + 1] >= c.terminals) continue;
        ++pairs;
        const auto it = reference->find(text[i]);
        ASSERT_TRUE(it == reference->end() || !it->second.contains(text[i + 1]))
            << "round " << round << ": " << text[i] << " then " << text[i + 1] << " was excluded";
      }
    }
  }
  EXPECT_GT(excluded, 400u);
  EXPECT_GT(pairs, 10000u);
}

// The stored form of grammar tables' link grammars, each terminal in turn
// made the ignored one, read as the installation reads it.
TEST(ScopedFollow, DeltaEqualsReferenceOnTableLinkGrammars) {
  std::mt19937 rng(109);
  std::size_t checked = 0;
  for (const grammar::GrammarDef& def : parser_dwa::templates::testing::grammar_corpus(rng, 40)) {
    const glr::GLRTable table = glr::testing::build_table(def, "lalr");
    for (std::uint32_t ignored = 0; ignored < table.num_terminals; ++ignored) {
      const auto link = runtime::parser_backend::LinkGrammar::from_compiler_table(table, ignored, {});
      ASSERT_TRUE(link.has_value()) << link.error();
      if (!*link) continue;
      const auto& flat = *(**link)->flat;
      std::vector<std::string> names(flat.terminal_count, "t");
      const glr::AnalyzedGrammar g = glr::AnalyzedGrammar::from_composed_rules(
          *flat.rules, flat.terminal_count, names, flat.nonterminal_names, flat.rules->front().lhs);
      const auto delta = scoped_ignore_follow_relation(g, flat.component_nonterminals, flat.scoped_ignores);
      ASSERT_TRUE(delta.has_value());
      ASSERT_EQ(delta, padded_scoped_follow_relation(g, flat.component_nonterminals, flat.scoped_ignores));
      ++checked;
    }
  }
  EXPECT_GT(checked, 60u);
}

// S -> a e b over `terminals` terminals, root ignores {e}.
Composition wide(std::uint32_t terminals) {
  return {{{0, {T(0), T(1), T(2)}}}, terminals, {1}, {{1}}};
}

TEST(ScopedFollow, DeltaWordLimitBoundsTheTerminalCount) {
  // 256 words per terminal row, 4,194,304 in all: the last count the delta
  // takes. One more and the reference answers alone, with the same rows.
  const Composition fits = wide(16384), over = wide(16385);
  const glr::AnalyzedGrammar g_fits = fits.analysis(), g_over = over.analysis();
  const auto delta = scoped_ignore_follow_relation(g_fits, fits.blocks, fits.ignores);
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta, padded_scoped_follow_relation(g_fits, fits.blocks, fits.ignores));
  EXPECT_FALSE(scoped_ignore_follow_relation(g_over, over.blocks, over.ignores).has_value());
  const auto fallback = optimized_scoped_follow_relation(g_over, over.blocks, over.ignores, BoundarySettings::read());
  ASSERT_TRUE(fallback.has_value());
  // a and b are followed by e runs; the terminals in no rule exclude e; e
  // excludes all but a, e and b.
  EXPECT_EQ(fallback->size(), 16385u - 2);
  EXPECT_FALSE(fallback->contains(0) || fallback->contains(2));
  EXPECT_EQ(fallback->at(16384).to_u32_vec(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(fallback->at(1).count_ones(), 16385u - 3);
  EXPECT_EQ(delta->at(1).count_ones(), 16384u - 3);
}

TEST(ScopedFollow, PropagateClosesAlongEdges) {
  // Rows 1, 2 and 4 on a cycle 0 -> 1 -> 2 -> 0 and a tail 2 -> 3; row 4
  // has no edges and keeps its own bits.
  std::vector<std::uint64_t> rows{1, 2, 4, 0, 8};
  propagate(rows, 1, {{1}, {2}, {0, 3}, {}, {}});
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{7, 7, 7, 7, 8}));
  std::vector<std::uint64_t> none;
  propagate(none, 0, {{1}, {0}});
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quenlor::compiler::boundary_scoped_follow
