// Slice DFAs against direct predicates over random byte strings, the DFA
// invariants the slice users rely on, and the character-type classes.
#include <gtest/gtest.h>

#include <random>

#include "quenlor/invariant/env.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/lexer/vocab_partition.h"

namespace quenlor::lexer {
namespace {

bool safe_byte_ok(std::uint8_t b) { return b != '"' && b != '\\' && b >= 0x20 && b != 0x7F; }

// Reference: valid UTF-8, at least one scalar, no excluded ASCII byte.
bool safe_plus(std::string_view s) {
  if (s.empty() || !env::is_valid_utf8(s)) return false;
  for (char c : s) {
    if (!safe_byte_ok(static_cast<std::uint8_t>(c))) return false;
  }
  return true;
}
bool whitespace_plus(std::string_view s) {
  return !s.empty() && s.find_first_not_of(" \n\r\t") == std::string_view::npos;
}
std::size_t scalars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
  return n;
}
bool optional_word(std::string_view s, std::size_t max) {
  if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  if (!safe_plus(s) || s.find_first_of(" \n\r\t\f\v") != std::string_view::npos) return false;
  return scalars(s) <= max;
}

TEST(VocabPartitionDfa, SlicesAgreeWithDirectPredicates) {
  const auto safe = VocabPartitionDfa::compile_utf8_regex("safe", R"([^"\\\x00-\x1F\x7F]+)");
  const auto ws = VocabPartitionDfa::compile_utf8_regex("ws", "[\\x20\\x0A\\x0D\\x09]+");
  const auto word = VocabPartitionDfa::compile_utf8_regex("word", R"( ?[^\s"\\\x00-\x1F\x7F]{1,3})");
  ASSERT_TRUE(safe && ws && word);
  for (const VocabPartitionDfa* dfa : {&*safe, &*ws, &*word}) {
    ASSERT_GT(dfa->num_states(), 0u);
    ASSERT_EQ(dfa->transitions.size(), std::size_t{dfa->num_states()} * dfa->class_count);
    EXPECT_FALSE(dfa->accepting[0]);  // none accepts the empty string
  }
  const std::string alphabet = std::string("ab \n\t\r\"\\\x01\x7f", 10) + "\xc3\xa9\xe2\x82\xac\xff\x80";
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 6);
    for (int i = 0; i < len; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    EXPECT_EQ(safe->accepts(s), safe_plus(s)) << ::testing::PrintToString(s);
    EXPECT_EQ(ws->accepts(s), whitespace_plus(s)) << ::testing::PrintToString(s);
    EXPECT_EQ(word->accepts(s), optional_word(s, 3)) << ::testing::PrintToString(s);
  }
}

TEST(VocabPartitionDfa, RefusedPatternNamesTheSlice) {
  const auto bad = VocabPartitionDfa::compile_utf8_regex("broken", "(a");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(test_support::contains_all(bad.error(), {"broken"}));
}

TEST(VocabPartitionDfa, FiniteLanguages) {
  // Any loop on a path to acceptance makes the language infinite ("ab*c"
  // loops before its end).
  const struct {
    const char* regex;
    bool finite;
  } cases[] = {{"a", true},        {"a{1,40}", true},  {" ?[a-z]{1,16}", true}, {"a+", false},
               {"ab*c", false},    {"(ab|cd)*", false}, {"[^a]{2}", true},      {"x|y(z|w)q", true}};
  for (const auto& c : cases) {
    const auto dfa = VocabPartitionDfa::compile_utf8_regex("t", c.regex);
    ASSERT_TRUE(dfa) << c.regex;
    EXPECT_EQ(dfa->has_finite_language(), c.finite) << c.regex;
  }
  EXPECT_TRUE(VocabPartitionDfa{}.has_finite_language());
  // A live loop is found past a dead one: state 1 loops but cannot accept,
  // state 2 loops and accepts.
  VocabPartitionDfa hand;
  hand.class_count = 2;
  hand.transitions = {1, 2, 1, 1, VocabPartitionDfa::kNoState, 2};
  hand.accepting = {0, 0, 1};
  hand.can_reach_accepting = {1, 0, 1};
  EXPECT_FALSE(hand.has_finite_language());
  hand.transitions[5] = VocabPartitionDfa::kNoState;
  EXPECT_TRUE(hand.has_finite_language());
}

// The stored record: two states over three classes take 324 bytes, the
// class list goes first with its length, and damaged records are refused.
TEST(VocabPartitionDfa, RecordRoundTripAndRefusals) {
  VocabPartitionDfa dfa;
  dfa.byte_to_class.fill(0);
  dfa.byte_to_class['a'] = 1;
  dfa.byte_to_class['b'] = 2;
  dfa.class_count = 3;
  dfa.transitions = {1, 1, 0, 0, 1, 1};
  dfa.accepting = {0, 1};
  dfa.can_reach_accepting = {1, 1};
  std::vector<std::uint8_t> bytes;
  base::RecordWriter writer(bytes);
  dfa.write_record(writer);
  ASSERT_EQ(bytes.size(), 324u);
  EXPECT_EQ(dfa.record_size(), bytes.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8), (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes[8 + 'a'], 1);
  EXPECT_EQ(bytes[8 + 256], 3);  // class_count after the list
  {
    base::RecordReader reader(bytes);
    auto back = VocabPartitionDfa::read_record(reader);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(*back, dfa);  // the name is not stored; both are empty
  }
  // The reader takes flag lists of different lengths (shapes are the
  // caller's to check); the size pass counts each list as written.
  {
    VocabPartitionDfa uneven = dfa;
    uneven.can_reach_accepting = {1, 1, 0, 1};
    std::vector<std::uint8_t> stored;
    base::RecordWriter w(stored);
    uneven.write_record(w);
    EXPECT_EQ(uneven.record_size(), stored.size());
    base::RecordReader r(stored);
    auto back = VocabPartitionDfa::read_record(r);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, uneven);
  }
  // A compiled DFA reads back equal too.
  auto rest = VocabPartitionDfa::compile_byte_regex("rest", "[\\x00-\\xFF]*");
  ASSERT_TRUE(rest) << rest.error();
  {
    std::vector<std::uint8_t> stored;
    base::RecordWriter w(stored);
    rest->write_record(w);
    base::RecordReader r(stored);
    auto back = VocabPartitionDfa::read_record(r);
    ASSERT_TRUE(back) << back.error();
    back->name = rest->name;
    EXPECT_EQ(*back, *rest);
  }
  const auto refused = [](std::vector<std::uint8_t> record) {
    base::RecordReader reader(record);
    auto back = VocabPartitionDfa::read_record(reader);
    return back ? std::string("accepted") : back.error();
  };
  // 255 classes: the length and one class byte fewer.
  std::vector<std::uint8_t> short_list = bytes;
  short_list[0] = 255;
  short_list[1] = 0;
  short_list.erase(short_list.begin() + 8);
  const std::size_t transitions_at = 8 + 256 + 8 + 8;
  std::vector<std::uint8_t> bad_flag = bytes;
  bad_flag[transitions_at + 24 + 8] = 2;
  const struct {
    const char* what;
    std::vector<std::uint8_t> record;
    std::string error;
  } cases[] = {
      {"255 classes", short_list, "expected 256 byte classes, got 255"},
      {"cut inside transitions", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + transitions_at + 10),
       base::RecordReader::UNEXPECTED_END},
      {"cut inside the class list", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 100),
       base::RecordReader::UNEXPECTED_END},
      {"flag byte 2", bad_flag, "invalid boolean byte 2"},
      // The earlier form without the list length reads class bytes as one.
      {"no list length", std::vector<std::uint8_t>(bytes.begin() + 8, bytes.end()),
       "expected 256 byte classes, got 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.record), c.error) << c.what;
}

}  // namespace
}  // namespace quenlor::lexer
