// The lexeme memo's remembered keys are bounded by their words as well as
// their count: a key is as wide as a node's admitted terminals.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/dynamic_mask/full_walk_dense/lexeme_memo.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {
namespace {

SharedLexemeMemo::Key key_of(std::uint32_t id, std::size_t width) {
  SharedLexemeMemo::Key key(width, 0);
  key[0] = id;
  return key;
}

TEST(LexemeMemo, RememberedKeysForgetOnceTheirWordsPassTheBound) {
  constexpr std::size_t kWidth = 4096;
  constexpr std::size_t kFit = SharedLexemeMemo::kKeyWordsMet / kWidth;
  for (const bool slow : {false, true}) {
    SharedLexemeMemo memo;
    auto remember = [&](const SharedLexemeMemo::Key& key) {
      if (slow) {
        memo.mark_slow_states(key);
      } else {
        memo.meet(key);
      }
    };
    auto remembered = [&](const SharedLexemeMemo::Key& key) {
      return slow ? memo.slow_states(key) : memo.meet(key);
    };
    for (std::uint32_t i = 0; i < kFit; ++i) remember(key_of(i, kWidth));
    EXPECT_TRUE(remembered(key_of(0, kWidth))) << slow;
    EXPECT_TRUE(remembered(key_of(kFit - 1, kWidth))) << slow;
    // One wide key more empties the set first, well below the count bound.
    remember(key_of(kFit, kWidth));
    EXPECT_FALSE(remembered(key_of(0, kWidth))) << slow;
    EXPECT_TRUE(slow ? memo.slow_states(key_of(kFit, kWidth)) : memo.meet(key_of(kFit, kWidth))) << slow;
  }
}

TEST(LexemeMemo, NarrowKeysAreBoundedByTheirCount) {
  SharedLexemeMemo memo;
  for (std::uint32_t i = 0; i < SharedLexemeMemo::kKeysMet; ++i) memo.meet(key_of(i, 1));
  EXPECT_TRUE(memo.meet(key_of(0, 1)));
  memo.meet(key_of(SharedLexemeMemo::kKeysMet, 1));
  EXPECT_FALSE(memo.meet(key_of(1, 1)));
}

}  // namespace
}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
