// Bounded state classes against brute force: two states share a
// representative for length k exactly when every word of up to k bytes gives
// them the same label trace (a dead run reading the dead label).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quenlor/lexer/bounded_state_classes.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

struct Automaton {
  std::vector<std::uint32_t> label;
  std::vector<std::vector<std::uint32_t>> next;  // per state, per byte index
};

std::vector<std::uint32_t> trace(const Automaton& a, std::uint32_t s, const std::vector<std::uint8_t>& word,
                                 std::uint32_t dead_label) {
  std::vector<std::uint32_t> out{a.label[s]};
  bool dead = false;
  for (std::uint8_t b : word) {
    if (!dead) {
      const std::uint32_t t = a.next[s][b];
      dead = t == NO_TRANSITION;
      if (!dead) s = t;
    }
    out.push_back(dead ? dead_label : a.label[s]);
  }
  return out;
}

bool tell_apart(const Automaton& a, std::uint32_t s, std::uint32_t t, std::size_t k, std::size_t width,
                std::uint32_t dead_label) {
  std::vector<std::vector<std::uint8_t>> words{{}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (trace(a, s, words[i], dead_label) != trace(a, t, words[i], dead_label)) return true;
    if (words[i].size() == k) continue;
    for (std::size_t b = 0; b < width; ++b) {
      words.push_back(words[i]);
      words.back().push_back(static_cast<std::uint8_t>(b));
    }
  }
  return false;
}

TEST(BoundedStateClasses, MatchBruteForceOnRandomAutomata) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t n = 2 + rng() % 9, width = 1 + rng() % 4, labels = 1 + rng() % 3;
    Automaton a;
    for (std::uint32_t s = 0; s < n; ++s) {
      a.label.push_back(rng() % labels);
      a.next.emplace_back();
      for (std::uint32_t b = 0; b < width; ++b) a.next.back().push_back(rng() % 5 == 0 ? NO_TRANSITION : rng() % n);
    }
    // A counter: state i steps to i + 1 until the last, which only matches.
    if (round % 4 == 0) {
      for (std::uint32_t s = 0; s < n; ++s) {
        a.label[s] = s + 1 == n ? 1 : 0;
        for (std::uint32_t b = 0; b < width; ++b) a.next[s][b] = s + 1 < n ? s + 1 : NO_TRANSITION;
      }
    }
    // Bytes that step alike from every state: the refinement reads one of them.
    if (round % 4 == 1 && width > 1) {
      for (std::uint32_t s = 0; s < n; ++s) a.next[s][width - 1] = a.next[s][0];
    }
    const std::uint32_t dead = rng() % labels;
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t b = 0; b < width; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
    const std::size_t max_length = rng() % 6;
    const BoundedStateClasses classes(a.label, dead, [&](std::uint32_t s, std::uint8_t b) { return a.next[s][b]; },
                                      bytes, max_length, 1u << 20);
    for (std::size_t k = 0; k <= max_length; ++k) {
      for (std::uint32_t s = 0; s < n; ++s) {
        const std::uint32_t r = classes.representative(s, k);
        ASSERT_LE(r, s) << "round " << round;
        ASSERT_FALSE(tell_apart(a, s, r, k, width, dead)) << "round " << round << " k " << k << " state " << s;
        for (std::uint32_t t = 0; t < r; ++t) {
          ASSERT_TRUE(tell_apart(a, s, t, k, width, dead)) << "round " << round << " k " << k << " states " << s << ","
                                                           << t;
        }
      }
    }
  }
}

TEST(BoundedStateClasses, WithoutWorkEveryStateStandsAlone) {
  const std::vector<std::uint32_t> label{0, 0, 0};
  const std::vector<std::uint8_t> bytes{0};
  const BoundedStateClasses none(label, 0, [](std::uint32_t, std::uint8_t) { return NO_TRANSITION; }, bytes, 4, 1);
  for (std::uint32_t s = 0; s < 3; ++s) EXPECT_EQ(none.representative(s, 2), s);
  // Equal labels and dead everywhere: one class at every length, also past
  // the refined lengths once stable.
  const BoundedStateClasses all(label, 0, [](std::uint32_t, std::uint8_t) { return NO_TRANSITION; }, bytes, 4, 1u << 10);
  for (std::uint32_t s = 0; s < 3; ++s) EXPECT_EQ(all.representative(s, 9), 0u);
}

}  // namespace
}  // namespace quenlor::lexer
