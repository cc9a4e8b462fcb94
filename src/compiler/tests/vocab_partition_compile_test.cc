// The partitioned dynamic compile's modes as the constraint shows them
// (parser kind, finalisation, the cached transfer artifact and its size
// thresholds) and the installation of prepared parser lists that do not fit
// the compiled alternatives.
#include "compiler/vocab_partition/vocab_partition_compile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/import/factored_lowering.h"
#include "compiler/import/partition_import.h"
#include "compiler/static_compile/pm_mode.h"
#include "compiler/grammar/transforms.h"
#include "compiler/vocab_partition/vocab_partition.h"
#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/terminal_dwa/l1.h"

namespace quenlor::compiler {
namespace {

using Mode = PartitionCompileMode;

// Tokens "a", "b", ... : `count` distinct one-byte strings.
vocab::Vocab letters(int count) {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (int i = 0; i < count; ++i) pairs.emplace_back(i, std::string(1, static_cast<char>('a' + i)));
  return vocab::Vocab::create(std::move(pairs));
}

runtime::DynamicConstraint compile(const std::string& lark, const vocab::Vocab& vocab, Mode mode) {
  Result<grammar::GrammarDef> lowered = lower_factored_named_grammar(lark, parse_lark_to_named, nullptr, {});
  EXPECT_TRUE(lowered.has_value());
  Result<runtime::DynamicConstraint> compiled = compile_dynamic_owned_with_vocab_partition_impl(
      std::move(*lowered), vocab, glr::GlrTableConstruction::ExperimentalCoreMerged, mode, std::nullopt);
  EXPECT_TRUE(compiled.has_value()) << compiled.error().display();
  return std::move(*compiled);
}

TEST(VocabPartitionCompile, ModesShowInTheConstraint) {
  // A grammar of one tiny tokenizer and parser whose partition is one class
  // per token (each letter fits one place of the literal): only the
  // canonical token count decides the artifact cache of the run-time mode,
  // 8 being the largest count left uncached.
  const std::string tiny = "start: \"abcdefghijklmnopqrst\"";
  struct Case {
    Mode mode;
    int tokens;
    bool template_parser;
    bool cached;
  };
  const Case cases[] = {
      {Mode::Artifact, 20, false, false},
      {Mode::Runtime, 8, false, false},
      {Mode::Runtime, 9, false, true},
      {Mode::BoundedTemplate, 20, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + "/" + std::to_string(c.tokens));
    const vocab::Vocab vocab = letters(c.tokens);
    const runtime::DynamicConstraint dc = compile(tiny, vocab, c.mode);
    ASSERT_EQ(dc.size(), 1u);
    const runtime::Constraint& primary = dc.primary();
    EXPECT_EQ(primary.template_parser != nullptr, c.template_parser);
    EXPECT_EQ(primary.table.table.has_value(), !c.template_parser);
    EXPECT_EQ(primary.dynamic_tables.dynamic_mask_vocab.grammar_quotiented(), true);
    EXPECT_EQ(canonical_token_count(primary.dynamic_tables.dynamic_mask_vocab), static_cast<std::size_t>(c.tokens));
    EXPECT_EQ(dc.external_vocab_artifact() != nullptr, c.cached);
  }
}

// The bounded-template core lane compiles unfinalised and only prepares its
// parsers; they are installed after the join. So right after the
// preparation (where a boundary summary could overlap the quotient lane) no
// alternative holds a template parser, on the shapes that come closest: a
// plain grammar, a nullable start, and a direct-regular automaton over a
// table shell (the one shape whose parser is built without a table). The
// summary is taken once the parsers are installed.
TEST(VocabPartitionCompile, BoundedCoreLaneHoldsNoParserBeforeTheJoin) {
  std::string chain;
  for (int i = 0; i < 40; ++i) {
    const auto name = [](int k) { return k == 0 ? std::string("start") : "r" + std::to_string(k); };
    chain += name(i) + ": \"a\" " + name((i + 1) % 40) + " | \"b\" " + name((3 * i + 1) % 40) + " | \"c\"\n";
  }
  const vocab::Vocab vocab = letters(4);
  for (const std::string& source : {std::string("start: \"ab\" | \"c\" start"), std::string("start: \"a\"*"), chain}) {
    SCOPED_TRACE(source.substr(0, 40));
    Result<grammar::GrammarDef> lowered = lower_factored_named_grammar(source, parse_lark_to_named, nullptr, {});
    ASSERT_TRUE(lowered.has_value());
    Result<runtime::DynamicConstraint> core = compile_dynamic_owned_impl(
        transforms::prepare_grammar_transforms_only(std::move(*lowered), TransformSettings::read()), vocab,
        glr::GlrTableConstruction::ExperimentalCoreMerged, false, runtime::DynamicParserBackend::TemplateDfa, false);
    ASSERT_TRUE(core.has_value()) << core.error().display();
    const runtime::Constraint& primary = core->primary();
    EXPECT_EQ(primary.table.table->rules.empty(), source == chain);  // the table shell
    for (std::size_t i = 0; i < core->size(); ++i) {
      EXPECT_EQ(core->constraint(i).template_parser, nullptr);
      auto prepared = core->constraint(i).prepare_template_parser();
      ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
      EXPECT_TRUE(prepared->has_value());
      EXPECT_EQ(core->constraint(i).template_parser, nullptr);
    }
    EXPECT_NE(compile(source, vocab, Mode::BoundedTemplate).primary().template_parser, nullptr);
  }
}

// The bounded road keeps its composition grammar's summary from the table's
// own analysis: the same summary a fresh analysis of the kept grammar gives,
// on the plain road, the early-overlap road (over 64 rules) and a table
// shell (analysed afresh), and none is left behind in the result.
TEST(VocabPartitionCompile, BoundedRoadSummaryIsTheKeptGrammarsSummary) {
  std::string nested;
  for (int i = 0; i < 70; ++i) {
    const std::string next = i == 69 ? "start" : "r" + std::to_string(i + 1);
    nested += (i == 0 ? std::string("start") : "r" + std::to_string(i)) + ": \"a\" " + next + " \"b\" | \"c\"" +
              (i % 7 == 0 ? " | \"d\" \"a\"?" : "") + "\n";
  }
  const vocab::Vocab vocab = letters(4);
  for (const std::string& source : {std::string("start: \"a\" start \"b\" | \"c\""), std::string("start: \"a\"*"),
                                    std::string("start: (\"a\" | \"b\" \"c\"?)+ \"d\"?"), nested}) {
    SCOPED_TRACE(source.substr(0, 40));
    Result<runtime::DynamicConstraint> dc = compile_bounded_template_from_source(
        source, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged, parse_lark_to_named, nullptr);
    ASSERT_TRUE(dc.has_value()) << dc.error().display();
    for (std::size_t i = 0; i < dc->size(); ++i) {
      ASSERT_TRUE(dc->composition_grammar(i).has_value());
      const auto& kept = dc->constraint(i).composition.composition_grammar_summary;
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(*kept, composition_grammar_summary_from_analysis(
                           glr::AnalyzedGrammar::from_grammar_def(*dc->composition_grammar(i))));
      EXPECT_FALSE(dc->take_composition_grammar_summary(i).has_value());
    }
  }
}

TEST(VocabPartitionCompile, LargerParsersAreCachedWithFewTokens) {
  // 33 parser states or 65 tokenizer states pass the thresholds with only
  // eight canonical tokens.
  std::string deep = "start: ";
  for (int i = 0; i < 40; ++i) deep += "/[a-h]/ ";
  const runtime::DynamicConstraint dc = compile(deep, letters(8), Mode::Runtime);
  EXPECT_NE(dc.external_vocab_artifact(), nullptr);
}

TEST(VocabPartitionCompile, ParserListsThatDoNotFitTheAlternatives) {
  const vocab::Vocab vocab = letters(4);
  struct Case {
    std::size_t entries;
    const char* message;
  };
  const Case cases[] = {
      {2, "Compilation error: dynamic alternative count changed during parser preparation"},
      {0, "Compilation error: unexpected dynamic alternative after parser preparation"},
  };
  for (const Case& c : cases) {
    runtime::DynamicConstraint dc = compile("start: \"a\"", vocab, Mode::Artifact);
    const std::optional<Error> failure = install_prepared_template_parsers(dc, PreparedParsers(c.entries));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->display(), c.message);
    EXPECT_EQ(dc.primary().template_parser, nullptr);
  }
  // One empty entry per alternative installs nothing and succeeds.
  runtime::DynamicConstraint dc = compile("start: \"a\"", vocab, Mode::Artifact);
  EXPECT_FALSE(install_prepared_template_parsers(dc, PreparedParsers(1)).has_value());
}

TEST(VocabPartitionCompile, ExactTokenGroupsGiveTheScannedPartition) {
  // Sparse ids, two ids per spelling, an empty token and bytes above 0x7f:
  // the groups read from the cached identity order number the literal's
  // classes as the scan over the vocabulary does.
  const vocab::Vocab vocab = vocab::Vocab::create({{40, "ab"}, {3, "a"}, {900, "ab"}, {7, ""}, {12, "\xff"},
                                                   {13, "b"}, {2, "abc"}, {5, "\xff" "a"}, {64, "a"}, {65, "c"}});
  EXPECT_FALSE(cached_l1_exact_token_groups(vocab, {"a"}).has_value());  // nothing cached yet
  ASSERT_NE(terminal_dwa::l1::l1_identity_vocab_order(vocab), nullptr);
  const std::vector<std::vector<std::string>> literals = {
      {"a"}, {"", "ab"}, {"a", "ab", "abc", "b", "c"}, {"zz"}, {"\xff", "\xff" "a"}, {"", "a", "ab", "abc", "b", "c", "\xff", "\xff" "a"}};
  for (const std::vector<std::string>& candidates : literals) {
    SCOPED_TRACE(candidates.size());
    const std::optional<std::vector<std::vector<std::uint32_t>>> groups =
        cached_l1_exact_token_groups(vocab, candidates);
    ASSERT_TRUE(groups.has_value());
    ASSERT_EQ(groups->size(), candidates.size());
    const artifact::ManyToOneIdMap scanned = singleton_literal_partition(candidates, vocab, std::nullopt);
    const artifact::ManyToOneIdMap read = singleton_literal_partition(candidates, vocab, groups);
    EXPECT_EQ(read.internal_to_originals, scanned.internal_to_originals);
    EXPECT_EQ(read.representative_original_ids, scanned.representative_original_ids);
  }
  EXPECT_EQ(*cached_l1_exact_token_groups(vocab, {"a", "ab", "zz"}),
            (std::vector<std::vector<std::uint32_t>>{{3, 64}, {40, 900}, {}}));
}

}  // namespace
}  // namespace quenlor::compiler
