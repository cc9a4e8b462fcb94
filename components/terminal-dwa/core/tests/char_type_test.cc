#include "quenlor/terminal_dwa/char_type.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa {
namespace {

using lexer::VocabPartitionDfa;

TEST(CharType, BuiltinCells) {
  struct Case {
    std::string bytes;
    std::uint32_t on;   // structural switch on
    std::uint32_t off;  // structural switch off
  };
  const std::vector<Case> cases = {
      {"", 5, 5},          {" ", 5, 5},          {"  ", 5, 5},          {"  a", 1, 1},
      {"+", 1, 1},         {" -", 7, 1},         {"++", 5, 5},          {"true", 2, 2},
      {"tr", 2, 2},        {"nullable", 2, 2},   {" true", 7, 2},       {" t", 7, 2},
      {"[fals", 7, 1},     {"\"a", 8, 1},        {"\"1", 1, 1},         {"\"\"", 0, 0},
      {"\xc3\xa9", 4, 4},  {" \xc3\xa9", 4, 4},  {"\xc2\xb2", 3, 3},    {"\xd9\xa1\xd9\xa2", 3, 3},
      {"_", 2, 2},         {"a.b", 1, 1},        {"::", 5, 5},          {",,", 5, 5},
      {",,,,,,,,,,", 6, 6}, {".........", 6, 6}, {"}}", 0, 0},          {"[]", 0, 0},
      {" :", 0, 0},        {"[[", 0, 0},         {"\xff", 5, 5},        {"\xff\xfe", 5, 5},
      {"a\xff", 1, 1},     {".\xff", 5, 5},      {"\xe3\x80\x80", 5, 5}, {"123", 3, 3},
      {" 42", 3, 3},       {"x9", 2, 2},         {"caf\xc3\xa9", 2, 2}, {"\xc3\xa9!", 1, 1},
      {"--------", 5, 5},  {"---------", 6, 6},  {"\n\n", 5, 5},        {"{\"", 0, 0},
      {" null", 7, 2},     {"\"key", 8, 1},     {"[true", 7, 1},       {" hello", 2, 2},
      {"\xc3\xa9t\xc3\xa9", 2, 2}, {"\":", 0, 0}, {"!!", 5, 5},      {"         ", 6, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fast_eval_char_type_regular_partition(c.bytes, true), c.on) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(fast_eval_char_type_regular_partition(c.bytes, false), c.off) << ::testing::PrintToString(c.bytes);
  }
  // Unset switch is on; the unset rule set is the built-in one.
  EXPECT_TRUE(structural_boundary_lexical_partition_enabled());
  EXPECT_FALSE(vocab_partition_set().custom);
  EXPECT_EQ(classify_vocab_char_type(" true"), 7u);
  EXPECT_EQ(vocab_partition_label(3), "p3");
  EXPECT_EQ(vocab_partition_label(9), "p9");
}

TEST(CharType, ScalarPredicates) {
  EXPECT_TRUE(is_alpha_scalar(U'_'));
  EXPECT_TRUE(is_alpha_scalar(U'\u00e9'));
  EXPECT_FALSE(is_alpha_scalar(U'7'));
  EXPECT_FALSE(is_alpha_scalar(U'\u00b2'));
  EXPECT_TRUE(is_word_scalar(U'\u00b2'));
  EXPECT_TRUE(is_word_scalar(U'\u2167'));  // Roman numeral eight: Nl
  EXPECT_FALSE(is_word_scalar(U'\u3000'));
  EXPECT_FALSE(is_word_scalar(U'-'));
}

TEST(CharType, JsonLiteralCollision) {
  for (const char* yes : {"t", "nul", "fals", "true", "null7", "falsey"}) EXPECT_TRUE(is_json_literal_collision(yes)) << yes;
  for (const char* no : {"", "True", "true_", "true ", "nulx-"}) EXPECT_FALSE(is_json_literal_collision(no)) << no;
}

// The built-in cells as whole-string byte rules, first match wins. On ASCII
// text they agree with the direct evaluation except where the direct one
// knows better (a lone sign).
const char* const kLiteral = "(?:t|tr|tru|true[A-Za-z0-9]*|f|fa|fal|fals|false[A-Za-z0-9]*|n|nu|nul|null[A-Za-z0-9]*)";

std::vector<std::pair<std::uint32_t, std::string>> builtin_rule_texts() {
  const std::string literal = kLiteral;
  return {
      {8, "\"[A-Za-z_][\\x00-\\xFF]*"},
      {7, "(?: " + literal + "|\\[" + literal + "| -)"},
      {2, " ?[A-Za-z0-9_\\x80-\\xFF]*[A-Za-z_][A-Za-z0-9_\\x80-\\xFF]*"},
      {3, " ?[0-9]+"},
      {4, " ?[0-9\\x80-\\xFF]+"},
      {6, "(?:[^\"\\:\\[\\]\\{\\},A-Za-z0-9_\\x80-\\xFF]{9,}|\\n{9,}|:{9,}|\\{{9,}| {9,}|,{9,}|\\+{9,}|-{9,})"},
      {5, "(?:|[^\"\\:\\[\\]\\{\\},A-Za-z0-9_\\x80-\\xFF]{1,8}|\\n{1,8}|:{1,8}|\\{{1,8}| {1,8}|,{1,8}|\\+{2,8}|-{2,8}|"
          "[^A-Za-z0-9_+\\-\\x80-\\xFF])"},
      {0, "[^A-Za-z0-9_+\\-\\x80-\\xFF]+"},
      {1, "[\\x00-\\xFF]*"},
  };
}

TEST(CharType, DirectEvaluationAgreesWithByteRules) {
  std::vector<std::pair<std::uint32_t, VocabPartitionDfa>> rules;
  for (const auto& [cell, text] : builtin_rule_texts()) {
    auto dfa = VocabPartitionDfa::compile_byte_regex("p" + std::to_string(cell), text);
    ASSERT_TRUE(dfa.has_value()) << dfa.error();
    rules.emplace_back(cell, std::move(*dfa));
  }
  auto by_rules = [&](const std::string& s) {
    for (const auto& [cell, dfa] : rules) {
      if (dfa.accepts(s)) return cell;
    }
    return 99u;
  };
  // Signs are left out: next to punctuation the direct evaluation and the
  // byte rules part ways by design.
  const std::string alphabet = "a1 \",:[]{}.tfnrue_\n\x01";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (std::size_t len = rng() % 11; len > 0; --len) s += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(fast_eval_char_type_regular_partition(s, true), by_rules(s)) << ::testing::PrintToString(s);
  }
}

// The direct evaluation's verdict on valid non-ASCII text in its first
// form, which decoded the scalars into a list and asked each predicate over
// the list in turn. `t` is such text with at most a leading space, and no
// JSON literal, quote, bracket or sign in front.
std::uint32_t listed_scalars_cell(std::string_view t) {
  const std::string_view r = t[0] == ' ' ? t.substr(1) : t;
  std::vector<char32_t> scalars;
  for (std::size_t i = 0; i < r.size();) {
    const auto b = static_cast<unsigned char>(r[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(r[i + k]) & 0x3F);
    scalars.push_back(c);
    i += len;
  }
  if (std::all_of(scalars.begin(), scalars.end(), is_word_scalar)) {
    if (std::none_of(scalars.begin(), scalars.end(), is_alpha_scalar)) return 3;
    const bool ascii_alpha = std::any_of(r.begin(), r.end(), [](char c) { return std::isalpha(c) || c == '_'; });
    return ascii_alpha ? 2 : 4;
  }
  return std::any_of(scalars.begin(), scalars.end(), is_word_scalar) ? 1 : classify_nonalnum(t);
}

TEST(CharType, DirectEvaluationAgreesWithListedScalarsOnMixedText) {
  // Letters, digits and non-word scalars of one to four bytes (Latin,
  // Cyrillic, CJK, Arabic-Indic and superscript digits, a Roman numeral,
  // ideographic space, dash, emoji, a mathematical letter) after an optional
  // space, with ASCII words, digits and punctuation between them.
  const std::vector<std::string> wide = {"\xc3\xa9", "\xd0\x96", "\xe4\xb8\xad", "\xd9\xa2", "\xc2\xb2",
                                         "\xe2\x85\xa7", "\xe3\x80\x80", "\xe2\x80\x94", "\xf0\x9f\x98\x80",
                                         "\xf0\x9d\x90\x80"};
  const std::vector<std::string> narrow = {"a", "Z", "_", "7", " ", ".", "!", ",", "t", "null", ":"};
  std::mt19937 rng(3);
  for (int i = 0; i < 30000; ++i) {
    std::string s = rng() % 3 == 0 ? " " : "";
    s += wide[rng() % wide.size()];
    for (std::size_t n = rng() % 5; n > 0; --n) {
      s += rng() % 2 ? wide[rng() % wide.size()] : narrow[rng() % narrow.size()];
    }
    for (const bool structural : {true, false}) {
      ASSERT_EQ(fast_eval_char_type_regular_partition(s, structural), listed_scalars_cell(s))
          << ::testing::PrintToString(s) << structural;
    }
  }
}

// Every byte string lies in exactly one effective partition: that of the
// first rule matching it, for the built-in byte rules and a custom set.
TEST(CharType, EffectivePartitionsSplitEveryString) {
  std::vector<std::pair<std::uint32_t, VocabPartitionDfa>> builtin_rules;
  for (const auto& [cell, text] : builtin_rule_texts()) {
    auto dfa = VocabPartitionDfa::compile_byte_regex("p" + std::to_string(cell), text);
    ASSERT_TRUE(dfa.has_value()) << dfa.error();
    builtin_rules.emplace_back(cell, std::move(*dfa));
  }
  const VocabPartitionSet builtin = build_vocab_partition_set(nullptr);
  const std::string json = R"(["[a-z]+", {"regex": "[0-9a]+", "name": "digits"}, "\\+"])";
  const VocabPartitionSet custom = build_vocab_partition_set(&json);
  ASSERT_EQ(custom.languages.size(), 4u);
  EXPECT_EQ(custom.languages[3].earlier_regexes, (std::vector<std::string>{"[a-z]+", "[0-9a]+", "\\+"}));
  std::vector<std::pair<std::uint32_t, VocabPartitionDfa>> custom_rules;
  for (std::size_t k = 0; k < custom.rule_dfas.size(); ++k) custom_rules.emplace_back(custom.rules[k].id, custom.rule_dfas[k]);

  const auto check = [](const VocabPartitionSet& set, const std::vector<std::pair<std::uint32_t, VocabPartitionDfa>>& rules,
                        const std::string& alphabet) {
    std::vector<std::shared_ptr<const VocabPartitionDfa>> effective;
    for (std::uint32_t id = 0; id < set.languages.size(); ++id) {
      effective.push_back(vocab_partition_effective_dfa_with_set(set, id));
      ASSERT_NE(effective.back(), nullptr) << id;
    }
    EXPECT_EQ(vocab_partition_effective_dfa_with_set(set, static_cast<std::uint32_t>(set.languages.size())), nullptr);
    EXPECT_EQ(vocab_partition_effective_dfa_with_set(set, 0), effective[0]);  // shared, not compiled again
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
      std::string s;
      for (std::size_t len = rng() % 12; len > 0; --len) s += alphabet[rng() % alphabet.size()];
      std::uint32_t first = 99;
      for (const auto& [id, dfa] : rules) {
        if (dfa.accepts(s)) {
          first = id;
          break;
        }
      }
      for (std::uint32_t id = 0; id < effective.size(); ++id) {
        ASSERT_EQ(effective[id]->accepts(s), id == first) << ::testing::PrintToString(s) << " id " << id;
      }
    }
  };
  check(builtin, builtin_rules, std::string("a1 \",:[]{}.+-tfnrue_\n\x01\x80\xff", 24));
  check(custom, custom_rules, "ab09+-z ");
  // Step rules and direct classification part ways on a lone "+".
  EXPECT_TRUE(vocab_partition_effective_dfa_with_set(builtin, 5)->accepts("+"));
  EXPECT_EQ(fast_eval_char_type_regular_partition("+", true), 1u);
  // The process-wide (built-in) set: ids 0 to 8, then nothing.
  EXPECT_NE(vocab_partition_effective_dfa(8), nullptr);
  EXPECT_EQ(vocab_partition_effective_dfa(9), nullptr);
  EXPECT_EQ(vocab_partition_effective_dfa(3), vocab_partition_effective_dfa(3));
}

TEST(CharType, CustomSets) {
  const std::string one_line = "[a-z]+";
  const VocabPartitionSet lines = build_vocab_partition_set(&one_line);
  ASSERT_TRUE(lines.custom);
  ASSERT_EQ(lines.rules.size(), 2u);
  EXPECT_EQ(classify_with_set(lines, "abc"), 0u);
  EXPECT_EQ(classify_with_set(lines, "ab1"), 1u);
  EXPECT_EQ(classify_with_set(lines, ""), 1u);
  EXPECT_EQ(vocab_partition_label_with_set(lines, 0), "rx0:r0");
  EXPECT_EQ(vocab_partition_label_with_set(lines, 9), "rx9:unknown");

  const std::string json = R"( ["[a-z]+", {"regex": "[0-9]+", "name": "digits", "other": 1}, {"regex": "[a-z0-9]+"}] )";
  const VocabPartitionSet doc = build_vocab_partition_set(&json);
  std::vector<std::string> labels;
  for (std::uint32_t id = 0; id < doc.rules.size(); ++id) labels.push_back(vocab_partition_label_with_set(doc, id));
  EXPECT_EQ(labels, (std::vector<std::string>{"rx0:r0", "rx1:digits", "rx2:r2", "rx3:rest"}));
  // The first matching rule wins: "ab" matches r0 and r2.
  EXPECT_EQ(classify_with_set(doc, "ab"), 0u);
  EXPECT_EQ(classify_with_set(doc, "a1"), 2u);
  EXPECT_EQ(classify_with_set(doc, "\xff\x00"), 3u);

  // Blank lines take no id; a byte-mode dot reads any byte.
  const std::string blank = "\n  x  \r\n\n[\\x00-\\xFF]\\xff\n";
  const VocabPartitionSet spaced = build_vocab_partition_set(&blank);
  ASSERT_EQ(spaced.rules.size(), 3u);
  EXPECT_EQ(spaced.rules[1].regex, "[\\x00-\\xFF]\\xff");
  EXPECT_EQ(classify_with_set(spaced, "\n\xff"), 1u);
  const std::string empty = "  ";
  EXPECT_EQ(build_vocab_partition_set(&empty).rules.size(), 1u);

  std::string many;
  for (int i = 0; i < 31; ++i) many += "a{" + std::to_string(i) + "}\n";
  EXPECT_EQ(build_vocab_partition_set(&many).rules.size(), 32u);
  many += "b\n";
  try {
    build_vocab_partition_set(&many);
    ADD_FAILURE() << "32 rules accepted";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "failed to initialize regex vocabulary partitions: QUENLOR_VOCAB_PARTITION_REGEXES supports at most "
                  "31 explicit rules; one slot is reserved for the implicit rest partition"),
              std::string::npos)
        << e.what();
  }
}

TEST(CharType, CustomSetRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["a", 1])", "QUENLOR_VOCAB_PARTITION_REGEXES[1] must be a string or object"},
      {R"([{"name": "x"}])", "QUENLOR_VOCAB_PARTITION_REGEXES[0] object requires string field `regex`"},
      {R"(["a)", "invalid QUENLOR_VOCAB_PARTITION_REGEXES JSON: "},
      {R"(["a"] x)", "invalid QUENLOR_VOCAB_PARTITION_REGEXES JSON: "},
      {"[{\"x\":" + std::string(200, '[') + "\"", "invalid QUENLOR_VOCAB_PARTITION_REGEXES JSON: recursion limit exceeded"},
      {"(a", "invalid partition regex r0: "},
  };
  for (const auto& [text, message] : cases) {
    try {
      build_vocab_partition_set(&text);
      ADD_FAILURE() << text << " accepted";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_NE(std::string(e.what()).find("failed to initialize regex vocabulary partitions: " + message),
                std::string::npos)
          << e.what();
    }
  }
  // "[" then a digit is not JSON: one line rule.
  const std::string not_json = "[0-9]+";
  EXPECT_EQ(build_vocab_partition_set(&not_json).rules.size(), 2u);
}

TEST(PartitionDfa, FiniteLanguagesAndLimits) {
  auto finite = [](const char* regex) {
    auto dfa = VocabPartitionDfa::compile_byte_regex("t", regex);
    EXPECT_TRUE(dfa.has_value()) << regex;
    return dfa->has_finite_language();
  };
  EXPECT_FALSE(finite("[\\x00-\\xFF]*"));
  EXPECT_TRUE(finite("abc|de"));
  EXPECT_FALSE(finite("abc|de*"));
  EXPECT_TRUE(finite(""));
  EXPECT_TRUE(finite("[^\\x00-\\xFF]"));  // empty language
  // Every prefix the rest rule reads stays accepting.
  const std::string none;
  const VocabPartitionSet only_rest = build_vocab_partition_set(&none);
  ASSERT_EQ(only_rest.rules.size(), 1u);
  EXPECT_EQ(only_rest.rules[0].regex, "(?s:.)*");
  const VocabPartitionDfa& rest = only_rest.rule_dfas[0];
  for (std::uint32_t s = 0; s < rest.num_states(); ++s) EXPECT_TRUE(rest.accepting[s]);
  EXPECT_FALSE(rest.has_finite_language());
  auto huge = VocabPartitionDfa::compile_byte_regex("huge", "[\\x00-\\xFF]*a[\\x00-\\xFF]{16}");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "partition regex huge expanded beyond 65536 DFA states");
}

}  // namespace
}  // namespace quenlor::terminal_dwa
