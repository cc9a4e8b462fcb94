// The handover of a static attempt's GLR table: which inputs it serves, and
// which compile on which thread may claim it.
#include "compiler/dynamic_compile/table_handover.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace quenlor::compiler {
namespace {

HandedGlrTable handed(const glr::AnalyzedGrammar& analysis, bool allow_compact) {
  return {std::make_shared<const glr::AnalyzedGrammar>(analysis), glr::GlrTableConstruction::Lalr, allow_compact,
          glr::Settings{}, std::make_shared<const glr::GLRTable>()};
}

TEST(TableHandover, ServesOnlyTheInputsItWasBuiltFrom) {
  glr::AnalyzedGrammar plain;
  plain.num_terminals = 2;
  glr::AnalyzedGrammar regular = plain;
  regular.direct_regular_automaton.emplace();
  glr::AnalyzedGrammar other = plain;
  other.num_terminals = 3;
  glr::Settings profiled;
  profiled.profile_compile = true;
  const auto lalr = glr::GlrTableConstruction::Lalr;

  EXPECT_TRUE(handed(plain, true).serves(plain, lalr, true, {}));
  // Only a direct-regular automaton reads the compact flag.
  EXPECT_TRUE(handed(plain, true).serves(plain, lalr, false, {}));
  EXPECT_FALSE(handed(regular, true).serves(regular, lalr, false, {}));
  EXPECT_TRUE(handed(regular, false).serves(regular, lalr, false, {}));
  EXPECT_FALSE(handed(plain, true).serves(other, lalr, true, {}));
  EXPECT_FALSE(handed(plain, true).serves(regular, lalr, true, {}));
  EXPECT_FALSE(handed(plain, true).serves(plain, glr::GlrTableConstruction::ExperimentalCoreMerged, true, {}));
  EXPECT_FALSE(handed(plain, true).serves(plain, lalr, true, profiled));
  HandedGlrTable empty = handed(plain, true);
  empty.table.reset();
  EXPECT_FALSE(empty.serves(plain, lalr, true, {}));
}

TEST(TableHandover, TheFirstCompileOnTheEntrysThreadClaimsItsHandover) {
  EXPECT_EQ(GlrTableHandover::claim(), nullptr);
  GlrTableHandover outer;
  {
    GlrTableHandover inner;
    EXPECT_EQ(GlrTableHandover::claim(), &inner);
    EXPECT_EQ(GlrTableHandover::claim(), nullptr);
    GlrTableHandover* elsewhere = &inner;
    std::thread([&] { elsewhere = GlrTableHandover::claim(); }).join();
    EXPECT_EQ(elsewhere, nullptr);
  }
  EXPECT_EQ(GlrTableHandover::claim(), &outer);

  glr::AnalyzedGrammar plain;
  outer.offer(handed(plain, true));
  outer.withdraw();
  EXPECT_EQ(outer.take(), nullptr);
  outer.offer(handed(plain, true));
  const std::shared_ptr<const HandedGlrTable> taken = outer.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken.use_count(), 1);
  EXPECT_EQ(outer.take(), nullptr);
}

}  // namespace
}  // namespace quenlor::compiler
