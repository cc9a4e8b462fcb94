// A deterministic synthetic tokenizer vocabulary shaped like current
// byte-level BPE vocabularies, for tests and benchmarks.
//
// It holds the 256 single bytes, English-like words from syllables with and
// without a leading space and capitalised, numbers, whitespace and
// indentation runs, punctuation clusters, code fragments, CJK characters and
// emoji (multi-byte UTF-8), truncated UTF-8 sequences, a few long separator
// runs, and about 0.5% ids that spell the same bytes as an earlier id. Ids
// are dense apart from a few holes. The same (count, seed) always gives the
// same list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quenlor/lexer/regex.h"

namespace quenlor::runtime::testing {

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

 private:
  std::uint64_t state_;
};

using lexer::append_utf8;

// 20 to 59 random tokens of 1 to 5 bytes over "abcd", ids ascending with
// some holes (an id may move up by 40; later duplicates of an id are
// dropped). With `aliases`, about one token in twelve repeats the bytes of
// an earlier one.
inline std::vector<std::pair<std::uint32_t, std::string>> random_tokens(SplitMix64& rng, bool aliases) {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  const std::size_t n = 20 + rng.below(40);
  for (std::uint32_t id = 0; id < n; ++id) {
    if (aliases && id > 0 && rng.below(12) == 0) {
      tokens.emplace_back(id, tokens[rng.below(tokens.size())].second);
      continue;
    }
    std::string bytes;
    const std::size_t len = 1 + rng.below(5);
    for (std::size_t i = 0; i < len; ++i) bytes.push_back("abcd"[rng.below(4)]);
    tokens.emplace_back(id + static_cast<std::uint32_t>(rng.below(2)) * 40, bytes);
  }
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               tokens.end());
  return tokens;
}

// `count` (id, bytes) pairs in ascending id order.
inline std::vector<std::pair<std::uint32_t, std::string>> synthetic_tokenizer_vocab(std::size_t count,
                                                                                    std::uint64_t seed = 7) {
  SplitMix64 rng(seed);
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  const auto add = [&](std::string token) {
    if (distinct.size() < count && seen.insert(token).second) distinct.push_back(std::move(token));
  };

  for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
  const char* whitespace[] = {"\n", "\n\n", "\n\n\n", "\r\n", "\t", "\t\t", "\t\t\t", " \n", "\n    ", "\n\t"};
  for (const char* w : whitespace) add(w);
  for (int n = 2; n <= 32; ++n) add(std::string(static_cast<std::size_t>(n), ' '));
  for (int n = 0; n < 1000; ++n) {
    add(std::to_string(n));
    if (n < 100) add(" " + std::to_string(n));
  }
  const std::string punctuation = ".,;:!?\"'()[]{}<>-_=+*/\\|&^%$#@~`";
  for (char a : punctuation) {
    for (char b : punctuation) {
      if (rng.below(3) == 0) add(std::string{a, b});
      if (rng.below(40) == 0) add(std::string{a, b, punctuation[rng.below(punctuation.size())]});
    }
    add(std::string(" ") + a);
  }
  const char* code[] = {"def", "return", "self", "import", "class", "function", "const", "let", "=>", "!==",
                        "===", "::", "->", "self.", "();", "});", "#include", "std::", "nullptr", "    return",
                        "        ", "</div>", "<div", "http", "https://", "www.", ".com", "json", "null", "true"};
  for (const char* c : code) {
    add(c);
    add(std::string(" ") + c);
  }
  for (char sep : std::string("-=_*#~")) {
    for (int n = 4; n <= 64; n *= 2) add(std::string(static_cast<std::size_t>(n), sep));
  }
  for (char32_t c = 0x4E00; c < 0x4E00 + 6000; ++c) {
    std::string s;
    append_utf8(s, c);
    add(s);
  }
  for (char32_t c = 0x1F300; c < 0x1F300 + 600; ++c) {
    std::string s;
    append_utf8(s, c);
    add(s);
  }
  for (int i = 0; i < 600; ++i) {  // byte-level merges that stop inside a character
    std::string s;
    append_utf8(s, static_cast<char32_t>(0x4E00 + rng.below(20000)));
    s.pop_back();
    add(s);
  }
  const char* accented[] = {"é", "è", "à", "ü", "ö", "ñ", "ç", "ß", "ø", "å"};

  const char* onsets[] = {"",   "b",  "c",  "d",  "f",  "g",  "h",  "j",  "k",  "l",  "m",  "n",  "p",  "qu",
                          "r",  "s",  "t",  "v",  "w",  "y",  "z",  "bl", "br", "ch", "cl", "cr", "dr", "fl",
                          "fr", "gl", "gr", "pl", "pr", "sc", "sh", "sl", "sm", "sn", "sp", "st", "str", "th",
                          "tr", "wh", "wr"};
  const char* nuclei[] = {"a", "e", "i", "o", "u", "ai", "ea", "ee", "ie", "oa", "oo", "ou", "y"};
  const char* codas[] = {"", "", "", "b", "ck", "d", "ft", "g", "ll", "m", "n", "nd", "ng", "nt", "p", "r", "rd",
                         "rs", "s", "ss", "st", "t", "th", "x", "tion", "ment", "ing", "ed", "er", "ly"};
  const auto pick = [&](const auto& table) { return std::string(table[rng.below(std::size(table))]); };
  while (distinct.size() < count) {
    std::string word;
    const std::uint64_t syllables = 1 + rng.below(4);
    for (std::uint64_t k = 0; k < syllables; ++k) word += pick(onsets) + pick(nuclei) + pick(codas);
    if (rng.below(50) == 0) word += pick(accented);
    const std::uint64_t form = rng.below(10);
    if (form < 4) {
      add(" " + word);
    } else if (form < 7) {
      add(word);
    } else if (form < 9) {
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
      add((form == 7 ? " " : "") + word);
    } else {
      add(word + punctuation[rng.below(punctuation.size())]);
    }
  }

  std::vector<std::pair<std::uint32_t, std::string>> pairs;
  pairs.reserve(count + count / 200 + 1);
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (i > 0 && i % 40000 == 0) id += 3;  // a few ids never assigned
    pairs.emplace_back(id++, distinct[i]);
    if (i % 200 == 199) pairs.emplace_back(id++, distinct[rng.below(i + 1)]);  // an alias
  }
  return pairs;
}

}  // namespace quenlor::runtime::testing
