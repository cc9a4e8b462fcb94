#include "reading_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

namespace quenlor::terminal_dwa::l2p_reference {
namespace {

// Every reading spelt one by one, then sorted and made distinct: the
// spelling the prefix walk replaced.
WordList spell_each_reading(const Continuation& top) {
  std::vector<std::vector<std::int32_t>> words;
  std::vector<std::int32_t> prefix;
  struct Frame {
    const Continuation* at;
    std::size_t next;
    std::size_t depth;
  };
  const auto emit_leaves = [&](const Continuation& c) {
    for (std::int32_t label : c.leaves) {
      words.push_back(prefix);
      if (label != Continuation::kNoLabel) words.back().push_back(label);
    }
  };
  emit_leaves(top);
  std::vector<Frame> stack{{&top, 0, 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.at->branches.size()) {
      prefix.resize(frame.depth);
      stack.pop_back();
      continue;
    }
    const auto [label, rest] = frame.at->branches[frame.next++];
    const std::size_t depth = prefix.size();
    if (label != Continuation::kNoLabel) prefix.push_back(label);
    emit_leaves(*rest);
    stack.push_back({rest, 0, depth});
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  WordList out;
  for (const auto& word : words) out.add(word);
  return out;
}

// Random acyclic continuations (a branch leads to a later one) over a few
// labels, with unlabelled leaves and branches, shared rests and repeated
// steps, so that words recur along several readings: the prefix walk spells
// exactly the distinct sorted words of the readings.
TEST(ReadingWords, PrefixWalkSpellsTheDistinctSortedReadings) {
  std::size_t with_duplicates = 0, with_empty_word = 0;
  for (std::uint32_t seed = 0; seed < 400; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t count = 1 + rng() % 12;
    const std::int32_t labels = 1 + static_cast<std::int32_t>(rng() % 4);
    std::deque<Continuation> nodes(count);  // node i branches only to nodes above i
    const auto label = [&] {
      return rng() % 4 == 0 ? Continuation::kNoLabel : static_cast<std::int32_t>(rng() % labels);
    };
    for (std::size_t i = count; i-- > 0;) {
      Continuation& c = nodes[i];
      for (std::size_t k = rng() % 3; k-- > 0;) c.leaves.push_back(label());
      for (std::size_t k = i + 1 < count ? rng() % 4 : 0; k-- > 0;) {
        c.branches.emplace_back(label(), &nodes[i + 1 + rng() % (count - i - 1)]);
      }
    }
    const WordList expected = spell_each_reading(nodes[0]);
    const WordList spelt = spell_words(nodes[0]);
    ASSERT_EQ(spelt.labels, expected.labels) << "seed " << seed;
    ASSERT_EQ(spelt.starts, expected.starts) << "seed " << seed;
    with_empty_word += !expected.empty() && expected.word(0).empty();
    std::size_t readings = 0;
    std::vector<const Continuation*> stack{&nodes[0]};
    while (!stack.empty()) {
      const Continuation* c = stack.back();
      stack.pop_back();
      readings += c->leaves.size();
      for (const auto& branch : c->branches) stack.push_back(branch.second);
    }
    with_duplicates += readings > expected.size();
  }
  EXPECT_GE(with_duplicates, 100u);
  EXPECT_GE(with_empty_word, 20u);
}

// A few lists written out: a word comes before its extensions, an
// unlabelled branch passes its rest's words on unchanged, and an empty
// continuation spells nothing.
TEST(ReadingWords, SpellsWordsBeforeTheirExtensions) {
  Continuation empty;
  EXPECT_TRUE(spell_words(empty).empty());

  Continuation rest;  // "2", "0", and the word so far (an ignored lexeme)
  rest.leaves = {2, 0, Continuation::kNoLabel};
  Continuation top;
  top.leaves = {1, 1};
  top.branches = {{1, &rest}, {Continuation::kNoLabel, &rest}, {0, &rest}};
  const WordList words = spell_words(top);
  std::vector<std::vector<std::int32_t>> spelt;
  for (std::size_t i = 0; i < words.size(); ++i) spelt.emplace_back(words.word(i).begin(), words.word(i).end());
  const std::vector<std::vector<std::int32_t>> expected{{}, {0}, {0, 0}, {0, 2}, {1}, {1, 0}, {1, 2}, {2}};
  EXPECT_EQ(spelt, expected);
}

}  // namespace
}  // namespace quenlor::terminal_dwa::l2p_reference
