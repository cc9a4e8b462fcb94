#include "quenlor/vocab_partition.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "compiler/vocab_partition/vocab_partition.h"
#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"

namespace quenlor {
namespace {

using compiler::ManyToOneIdMap;
using compiler::SingletonLiteralExpander;
using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;
using grammar::Terminal;
using Ids = std::vector<std::uint32_t>;

Symbol t(std::uint32_t id) { return Symbol::terminal(id); }
Symbol n(std::uint32_t id) { return Symbol::nonterminal(id); }

Vocab duplicate_a_vocab() {
  return Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "x"}, {6, "a"}});
}

TEST(VocabPartition, BoundDescriptionIsRefused) {
  const Vocab vocab = duplicate_a_vocab();
  const Grammar parent(GrammarSourceKind::Qlor, "qlor 1; start s; extern grammar g; nt s = g;");
  Result<Grammar> bound = parent.bind("g", Grammar(GrammarSourceKind::Ebnf, "root ::= \"a\""));
  ASSERT_TRUE(bound) << bound.error().display();
  Result<VocabPartition> partition =
      VocabPartition::compile_with_strategy(*bound, vocab, VocabPartitionStrategy::Automatic);
  ASSERT_FALSE(partition);
  EXPECT_EQ(partition.error(),
            Error::compilation("vocabulary partition analysis does not yet support bound grammar values"));
}

// Terminals 0 "ab", 1 "c", 2 a pattern, 3 forty bytes.
GrammarDef literal_grammar(std::vector<Rule> rules) {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "ab"), Terminal::literal(1, "c"), Terminal::pattern(2, "[0-9]+", false),
                 Terminal::literal(3, std::string(40, 'z'))};
  g.rules = std::move(rules);
  return g;
}

TEST(VocabPartition, SingletonLiteralExpansion) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nested", {Rule{0, {n(1), t(1), n(1)}}, Rule{1, {t(0)}}}, "abcab"},
      {"empty body", {Rule{0, {}}}, ""},
      {"two rules", {Rule{0, {t(0)}}, Rule{0, {t(1)}}}, std::nullopt},
      {"no rule", {Rule{0, {n(1)}}}, std::nullopt},
      {"cycle", {Rule{0, {n(1)}}, Rule{1, {t(0), n(0)}}}, std::nullopt},
      {"pattern terminal", {Rule{0, {t(0), t(2)}}}, std::nullopt},
      {"terminal out of range", {Rule{0, {t(9)}}}, std::nullopt},
      {"64 bytes", {Rule{0, {t(3), n(1)}}, Rule{1, {t(0), t(0), t(0), t(0), t(0), t(0), t(0), t(0), t(0), t(0),
                                                   t(0), t(0)}}},
       std::string(40, 'z') + std::string("abababababababababababab")},
      {"65 bytes", {Rule{0, {t(3), n(1), t(1)}}, Rule{1, {t(0), t(0), t(0), t(0), t(0), t(0), t(0), t(0), t(0),
                                                         t(0), t(0), t(0)}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const GrammarDef g = literal_grammar(c.rules);
    SingletonLiteralExpander expander(g);
    EXPECT_EQ(expander.expand(0), c.expected) << c.name;
    // Memoised: a success is copied, a failure stays in progress.
    EXPECT_EQ(expander.expand(0), c.expected) << c.name;
  }

  // After a failure the nonterminals on its path answer nothing, while a
  // sibling that finished keeps its bytes.
  const GrammarDef g = literal_grammar({Rule{0, {n(1), n(2)}}, Rule{1, {t(1)}}, Rule{2, {t(0), n(3)}},
                                        Rule{3, {t(2)}}});
  SingletonLiteralExpander expander(g);
  EXPECT_EQ(expander.expand(0), std::nullopt);
  EXPECT_EQ(expander.expand(2), std::nullopt);
  EXPECT_EQ(expander.expand(1), "c");
  EXPECT_EQ(expander.expand(7), std::nullopt);  // beyond the range
}

TEST(VocabPartition, DeepChainsUseNoCallStack) {
  constexpr std::uint32_t kDepth = 100000;
  std::vector<Rule> rules;
  for (std::uint32_t i = 0; i < kDepth; ++i) rules.push_back(Rule{i, {n(i + 1)}});
  rules.push_back(Rule{kDepth, {t(1)}});
  EXPECT_EQ(SingletonLiteralExpander(literal_grammar(rules)).expand(0), "c");

  // Each link adds a byte: past 64 the whole chain gives nothing.
  for (std::uint32_t i = 0; i < kDepth; ++i) rules[i].rhs.push_back(t(1));
  EXPECT_EQ(SingletonLiteralExpander(literal_grammar(rules)).expand(0), std::nullopt);
}

TEST(VocabPartition, SingletonNumberings) {
  const Vocab vocab = duplicate_a_vocab();
  const std::vector<std::string> candidates = compiler::singleton_literal_candidates("ab");
  EXPECT_EQ(candidates, (std::vector<std::string>{"", "a", "ab", "b"}));
  EXPECT_EQ(compiler::singleton_literal_candidates("aa"), (std::vector<std::string>{"", "a", "aa"}));

  // Cold: classes open in token order.
  const ManyToOneIdMap cold = compiler::singleton_literal_partition(candidates, vocab, std::nullopt);
  EXPECT_EQ(cold.internal_to_originals, (std::vector<Ids>{{0, 6}, {1}, {2}, {3, 4, 5}}));
  EXPECT_EQ(cold.representative_original_ids, (Ids{0, 1, 2, 3}));
  EXPECT_TRUE(cold.original_to_internal.empty());

  // Warm (the exact-token groups at hand): the same classes in the same
  // order, whether or not an earlier compile cached the groups.
  const std::vector<Ids> groups = {{}, {0, 6}, {2}, {1}};
  const ManyToOneIdMap warm = compiler::singleton_literal_partition(candidates, vocab, groups);
  EXPECT_EQ(warm.internal_to_originals, cold.internal_to_originals);
  EXPECT_EQ(warm.representative_original_ids, cold.representative_original_ids);

  // Groups covering every token: no rest class.
  const Vocab covered = Vocab::create({{0, "b"}, {4, "a"}});
  const ManyToOneIdMap full = compiler::singleton_literal_partition(candidates, covered, std::vector<Ids>{{}, {4}, {}, {0}});
  EXPECT_EQ(full.internal_to_originals, (std::vector<Ids>{{0}, {4}}));
  EXPECT_EQ(full.representative_original_ids, (Ids{0, 4}));
}

TEST(VocabPartition, ShortcutConditions) {
  // "ab" over the fixture: four classes by the literal; three on the
  // general road, where "a" and "ab" are allowed alike in every state.
  const Vocab vocab = duplicate_a_vocab();
  auto classes = [&](GrammarDef g) {
    return compiler::compile_vocab_partition_owned(std::move(g), vocab, VocabPartitionStrategy::Automatic)
        .internal_to_originals.size();
  };
  GrammarDef plain;
  plain.terminals = {Terminal::literal(0, "ab"), Terminal::literal(1, " ")};
  plain.rules = {Rule{0, {t(0)}}};
  EXPECT_EQ(classes(plain), 4u);
  GrammarDef observed = plain;
  observed.requires_global_terminal_observation = true;
  EXPECT_EQ(classes(observed), 3u);
  GrammarDef ignoring = plain;
  ignoring.ignore_terminal = 1;
  EXPECT_EQ(classes(ignoring), 3u);
}

TEST(VocabPartition, ClassTablesFromClasses) {
  // The per-token map is rebuilt from the members; unmentioned ids stay
  // unmapped, and ascending members give one word pair per word.
  const VocabPartition p = VocabPartition::from_classes({}, {{0, 1, 31, 32, 64}, {33}, {70}}, {0, 33, 70}, 71);
  Ids expected(72, kNoVocabClass);
  for (std::uint32_t id : {0, 1, 31, 32, 64}) expected[id] = 0;
  expected[33] = 1;
  expected[70] = 2;
  EXPECT_EQ(p.original_to_class(), expected);
  using Words = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(p.class_words()[0], (Words{{0, 0x80000003u}, {1, 1}, {2, 1}}));
  EXPECT_EQ(p.class_words()[1], (Words{{1, 2}}));
  EXPECT_EQ(p.original_mask_len(), 3u);
  EXPECT_EQ(p.expand_mask(std::vector<std::uint64_t>{0b101}), (Ids{0x80000003u, 1, 0x41}));
  EXPECT_EQ(p.class_of(71), std::nullopt);
  EXPECT_EQ(p.class_of(72), std::nullopt);
  EXPECT_EQ(p.representative(2), 70u);
  EXPECT_EQ(p.representative(3), std::nullopt);

  // A given map is kept as it is; no classes, no rebuild.
  EXPECT_EQ(VocabPartition::from_classes({kNoVocabClass}, {}, {}, 0).original_to_class(), (Ids{kNoVocabClass}));
}

TEST(VocabPartition, OneClassPerToken) {
  const ManyToOneIdMap gaps = compiler::one_class_per_token(Vocab::create({{5, "b"}, {1, "a"}}));
  EXPECT_EQ(gaps.original_to_internal, (Ids{kNoVocabClass, 0, kNoVocabClass, kNoVocabClass, kNoVocabClass, 1}));
  EXPECT_EQ(gaps.internal_to_originals, (std::vector<Ids>{{1}, {5}}));
  EXPECT_EQ(gaps.representative_original_ids, (Ids{1, 5}));
  const ManyToOneIdMap empty = compiler::one_class_per_token(Vocab::create(std::vector<std::pair<TokenId, std::string>>{}));
  EXPECT_EQ(empty.original_to_internal, (Ids{kNoVocabClass}));
  EXPECT_TRUE(empty.internal_to_originals.empty());
}

TEST(VocabPartition, DisallowedFollows) {
  // root -> a X Y d | e ; X -> b | () ; Y -> c Y | c | () : a is followed by
  // b, c or d (past the nullable X and Y), b by c or d, c by c or d, d and e
  // by the end only.
  GrammarDef g;
  for (std::uint32_t i = 0; i < 5; ++i) g.terminals.push_back(Terminal::literal(i, std::string(1, 'a' + i)));
  g.rules = {Rule{0, {t(0), n(1), n(2), t(3)}}, Rule{0, {t(4)}}, Rule{1, {t(1)}}, Rule{1, {}},
             Rule{2, {t(2), n(2)}}, Rule{2, {t(2)}}, Rule{2, {}}};
  const compiler::DisallowedFollows disallowed =
      compiler::compute_disallowed_follows(glr::AnalyzedGrammar::from_grammar_def(g));
  std::map<std::uint32_t, Ids> members;
  for (const auto& [terminal, set] : disallowed) {
    for (std::uint64_t id : set.iter_ones()) members[terminal].push_back(static_cast<std::uint32_t>(id));
  }
  EXPECT_EQ(members, (std::map<std::uint32_t, Ids>{
                         {0, {0, 4}}, {1, {0, 1, 4}}, {2, {0, 1, 4}}, {3, {0, 1, 2, 3, 4}}, {4, {0, 1, 2, 3, 4}}}));
}

}  // namespace
}  // namespace quenlor
