// The possible matches of composition leaves re-addressed into the union
// lexer, read back in original coordinates and compared with the analysis
// run on the union itself; the refusals of its table; the two predicates.
#include "compiler/composition/constraint_compose_leaves.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "compiler/possible_matches/possible_matches.h"
#include "quenlor/grammar.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/tokenizer/disjoint_union.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/vocabulary.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/template_parser.h"

namespace quenlor::compiler::constraint_compose {
namespace {

using runtime::Constraint;
using Triples = std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>;  // terminal, state, token

Constraint compile(const char* source, const Vocab& vocab, Optimization optimization) {
  BuildOptions options;
  options.optimization = optimization;
  Result<Constraint> compiled = Grammar(GrammarSourceKind::Ebnf, source).compile_with(vocab, options);
  if (!compiled) throw std::runtime_error(compiled.error().display());
  return std::move(*compiled);
}

// Every (terminal, union state, model token) pair the artifact gives.
Triples triples(const LeafPossibleMatches& pm) {
  Triples out;
  const artifact::InternalIdMap& map = pm.id_map;
  for (const auto& [terminal, w] : pm.artifact) {
    for (std::uint32_t tsid = 0; tsid < map.tokenizer_states.num_classes(); ++tsid) {
      const weight::TokenSet tokens = w.tokens_for_tsid(tsid);
      for (const weight::U32Range& range : tokens.ranges()) {
        for (std::uint64_t internal = range.start; internal <= range.end; ++internal) {
          if (internal >= map.vocab_tokens.num_classes()) break;
          for (std::uint32_t state : map.tokenizer_states.internal_to_originals[tsid]) {
            for (std::uint32_t token : map.vocab_tokens.internal_to_originals[internal]) {
              out.emplace(terminal, state, token);
            }
          }
        }
      }
    }
  }
  return out;
}

struct Joined {
  lexer::Tokenizer tokenizer;
  std::vector<std::uint32_t> roots;
  std::vector<std::uint32_t> terminal_offsets;
};

Joined join(const std::vector<const Constraint*>& leaves) {
  Joined out;
  std::vector<std::pair<const lexer::Tokenizer*, std::uint32_t>> refs;
  std::uint32_t offset = 0;
  for (const Constraint* leaf : leaves) {
    out.terminal_offsets.push_back(offset);
    refs.emplace_back(leaf->tokenizer.get(), offset);
    offset += leaf->tokenizer->num_terminals();
  }
  auto [tokenizer, roots] = lexer::disjoint_union_with_terminal_offsets(refs);
  out.tokenizer = std::move(tokenizer);
  out.roots = std::move(roots);
  return out;
}

const Vocab& fixture_vocab() {
  static const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "ba"},
                                            {6, "cc"}, {7, "bca"}, {8, "x"}, {10, "acb"}});
  return vocab;
}

TEST(PreparedLeafPossibleMatches, EqualTheUnionAnalysis) {
  const Vocab& vocab = fixture_vocab();
  const std::vector<const char*> sources = {"root ::= \"a\" [bc]* \"b\"", "root ::= (\"ab\" | \"c\")+",
                                            "root ::= \"b\"* \"ca\""};
  int compared = 0;
  for (Optimization optimization : {Optimization::Auto, Optimization::Balanced}) {
    std::vector<Constraint> compiled;
    for (const char* source : sources) compiled.push_back(compile(source, vocab, optimization));
    for (std::size_t a = 0; a < compiled.size(); ++a) {
      for (std::size_t b = 0; b < compiled.size(); ++b) {
        SCOPED_TRACE(std::to_string(a) + "+" + std::to_string(b) + " optimization " +
                     std::to_string(static_cast<int>(optimization)));
        const std::vector<const Constraint*> leaves = {&compiled[a], &compiled[b]};
        const Joined joined = join(leaves);
        auto prepared = prepared_leaf_possible_matches(leaves, joined.roots, joined.terminal_offsets,
                                                       joined.tokenizer.num_states(), vocab);
        ASSERT_TRUE(prepared) << prepared.error();
        if (!compiled[a].static_tables.possible_matches_complete || !compiled[b].static_tables.possible_matches_complete) {
          EXPECT_FALSE(*prepared);
          continue;
        }
        ASSERT_TRUE(*prepared);
        const possible_matches::ConstraintPossibleMatchesComputation reference =
            possible_matches::compute_constraint_possible_matches_for_vocab_impl(joined.tokenizer, vocab, false,
                                                                                 std::nullopt, PossibleMatchesSettings{});
        EXPECT_EQ(triples(**prepared), triples(reference.possible_matches));
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0);
}

TEST(PreparedLeafPossibleMatches, Refusals) {
  const Vocab& vocab = fixture_vocab();
  Constraint left = compile("root ::= \"a\" [bc]* \"b\"", vocab, Optimization::Auto);
  Constraint right = compile("root ::= (\"ab\" | \"c\")+", vocab, Optimization::Auto);
  ASSERT_TRUE(left.static_tables.possible_matches_complete && right.static_tables.possible_matches_complete);
  const std::vector<const Constraint*> leaves = {&left, &right};
  const Joined joined = join(leaves);
  const std::uint32_t n = joined.tokenizer.num_states();
  auto error = [&](std::vector<std::uint32_t> states, std::vector<std::uint32_t> terminals, std::uint32_t count) {
    auto out = prepared_leaf_possible_matches(leaves, states, terminals, count, vocab);
    return out ? std::string(*out ? "prepared" : "not prepared") : out.error();
  };
  const std::vector<std::uint32_t>& roots = joined.roots;
  const std::vector<std::uint32_t>& offsets = joined.terminal_offsets;
  EXPECT_EQ(error(roots, offsets, n), "prepared");
  EXPECT_EQ(error({roots[0]}, offsets, n), "prepared PM leaf coordinate count disagrees");
  EXPECT_EQ(error({roots[0], roots[0]}, offsets, n), "prepared PM leaf state coordinates overlap");
  EXPECT_EQ(error({0, roots[1]}, offsets, n), "prepared PM leaf state coordinates overlap") << "union state 0";
  EXPECT_EQ(error(roots, offsets, n - 1), "prepared PM state lies outside lexical union");
  // Groups read off a rotated state map, so the first one does not hold state 0.
  Constraint rotated = right;
  rotated.static_tables.static_mask_tables = nullptr;
  const std::uint32_t tsids =
      *std::max_element(rotated.static_tables.state_to_internal_tsid.begin(), rotated.static_tables.state_to_internal_tsid.end()) + 1;
  ASSERT_GT(tsids, 1u);
  for (std::uint32_t& tsid : rotated.static_tables.state_to_internal_tsid) tsid = (tsid + 1) % tsids;
  const std::vector<const Constraint*> with_rotated = {&left, &rotated};
  EXPECT_EQ(prepared_leaf_possible_matches(with_rotated, std::vector<std::uint32_t>{roots[0], 0xFFFFFFFFu}, offsets,
                                           n, vocab)
                .error(),
            "prepared PM tokenizer state overflow");

  Constraint bad_initial = left;
  bad_initial.static_tables.state_to_internal_tsid[0] = 100000;
  const std::vector<const Constraint*> with_bad = {&bad_initial, &right};
  EXPECT_EQ(prepared_leaf_possible_matches(with_bad, roots, offsets, n, vocab).error(),
            "prepared PM initial class is invalid");

  // Not prepared, even when the other leaf is.
  Constraint incomplete = left;
  incomplete.static_tables.possible_matches_complete = false;
  Constraint with_offsets = left;
  with_offsets.static_tables.state_internal_tsid_offsets = {0, 1};
  Constraint absent_offsets = left;
  absent_offsets.static_tables.state_internal_tsid_offsets = {0xFFFFFFFFu};
  Constraint short_map = left;
  short_map.static_tables.state_to_internal_tsid.pop_back();
  // A one-terminal language compiled on AUTO takes its possible matches from
  // its terminal automaton, a relation of its own: not prepared.
  Constraint single = compile("root ::= \"ab\"", vocab, Optimization::Auto);
  ASSERT_EQ(single.tokenizer->num_terminals(), 1u);
  ASSERT_TRUE(single.static_tables.possible_matches_complete);
  for (const auto& [leaf, expected] : std::vector<std::pair<const Constraint*, bool>>{
           {&incomplete, false}, {&with_offsets, false}, {&absent_offsets, true}, {&short_map, false},
           {&single, false}}) {
    const std::vector<const Constraint*> pair = {&right, leaf};
    auto out = prepared_leaf_possible_matches(pair, roots, offsets, n, vocab);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->has_value(), expected);
  }
}

TEST(PreparedLeafPossibleMatches, ComposeProfileSwitch) {
  for (const char* name : {"QUENLOR_PROFILE_COMPOSE", "QUENLOR_PROFILE_COMPILE"}) {
    for (const char* value : {"", "0"}) {
      const test_support::ScopedEnv set(name, value);
      EXPECT_TRUE(BoundarySettings::read().profile_boundary) << name << "=" << value;
    }
  }
  const test_support::ScopedEnv compose("QUENLOR_PROFILE_COMPOSE", nullptr);
  const test_support::ScopedEnv compile_env("QUENLOR_PROFILE_COMPILE", nullptr);
  EXPECT_FALSE(BoundarySettings::read().profile_boundary);
}

Constraint with_exprs(std::vector<const char*> patterns, std::optional<std::uint32_t> ignore = std::nullopt) {
  Constraint c;
  std::vector<lexer::Expr> exprs;
  for (const char* p : patterns) exprs.push_back(lexer::parse_regex(p, false));
  c.ignore_terminal = ignore;
  if (ignore) c.ignore_expr = exprs[*ignore];
  const auto n = static_cast<std::uint32_t>(exprs.size());
  c.tokenizer = std::make_shared<const lexer::Tokenizer>(
      lexer::Tokenizer::from_parts(lexer::DFA(1), n, std::make_shared<const std::vector<lexer::Expr>>(exprs)));
  c.template_parser = std::make_shared<const runtime::parser_backend::TemplateParser>();
  return c;
}

TEST(LeafPredicates, MergedTerminalExprs) {
  const Constraint a = with_exprs({"a", "b+"});
  const Constraint b = with_exprs({"c"});
  const std::vector<const Constraint*> leaves = {&a, &b};
  const auto merged = merged_retained_terminal_exprs(leaves, std::vector<std::uint32_t>{0, 2}, 3);
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)[2], lexer::parse_regex("c", false));
  EXPECT_FALSE(merged_retained_terminal_exprs(leaves, std::vector<std::uint32_t>{0, 3}, 4)) << "gap";
  EXPECT_FALSE(merged_retained_terminal_exprs(leaves, std::vector<std::uint32_t>{0, 1}, 3)) << "overlap";
  EXPECT_FALSE(merged_retained_terminal_exprs(leaves, std::vector<std::uint32_t>{0, 2}, 2)) << "past the end";
  EXPECT_FALSE(merged_retained_terminal_exprs(leaves, std::vector<std::uint32_t>{0}, 3)) << "count";
}

TEST(LeafPredicates, IgnoresAreGloballyErasable) {
  const Constraint plain_a = with_exprs({"a"});
  const Constraint plain_b = with_exprs({"b"});
  const Constraint space_a = with_exprs({"a", " +"}, 1);
  const Constraint space_b = with_exprs({" +", "b"}, 0);
  const Constraint tab = with_exprs({"b", "\t"}, 1);
  auto erasable = [](std::vector<const Constraint*> leaves) { return leaf_ignores_are_globally_erasable(leaves); };
  EXPECT_TRUE(erasable({}));
  EXPECT_TRUE(erasable({&plain_a, &plain_b}));
  EXPECT_TRUE(erasable({&space_a, &space_b}));
  EXPECT_FALSE(erasable({&space_a, &tab}));
  EXPECT_FALSE(erasable({&space_a, &plain_b}));
  EXPECT_FALSE(erasable({&plain_b, &space_a}));
  Constraint skipping = with_exprs({"a"});
  auto parser = std::make_shared<runtime::parser_backend::TemplateParser>();
  parser->skip_terminals = {0};
  skipping.template_parser = parser;
  EXPECT_FALSE(erasable({&skipping, &plain_b}));
}

}  // namespace
}  // namespace quenlor::compiler::constraint_compose
