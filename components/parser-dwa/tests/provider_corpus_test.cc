// The template corpus's tables placed side by side behind one provider step
// like each table alone.
#include <gtest/gtest.h>

#include <random>

#include "provider_test_util.h"
#include "template_test_util.h"

namespace quenlor::parser_dwa::templates::provider_corpus_test {

TEST(ProviderCorpus, SideBySideCorpusTablesStepLikeEachTable) {
  std::mt19937 rng(113);
  glr::testing::RandomTables random(113);
  std::vector<glr::GLRTable> corpus;
  for (const grammar::GrammarDef& grammar : testing::grammar_corpus(rng, 24)) {
    corpus.push_back(glr::testing::build_table(grammar, "lalr"));
  }
  std::size_t compared = 0;
  for (std::size_t first = 0; first < corpus.size(); first += 3) {
    std::vector<glr::GLRTable> tables;
    for (std::size_t k = first; k < std::min(corpus.size(), first + 1 + first % 4); ++k) tables.push_back(corpus[k]);
    const glr::testing::Placed placed(std::move(tables));
    glr::testing::check_side_by_side(placed, rng, random, compared);
    if (HasFailure()) return;
  }
  EXPECT_GT(compared, 500u);
}

}  // namespace quenlor::parser_dwa::templates::provider_corpus_test
