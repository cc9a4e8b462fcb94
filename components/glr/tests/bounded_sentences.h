// Brute-force language of a rule list for the normalizer tests: every
// sentence of at most six terminals (terminal id k spelled as the letter
// 'a' + k) that `start` derives, the empty one included, by a least fixed
// point over bounded string sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>

#include "quenlor/grammar/grammar_def.h"

namespace quenlor::glr::testing {

inline std::set<std::string> bounded_sentences(std::span<const grammar::Rule> rules, std::uint32_t start) {
  constexpr std::size_t kMax = 6;
  std::map<std::uint32_t, std::set<std::string>> lang;
  for (bool grew = true; grew;) {
    grew = false;
    for (const grammar::Rule& r : rules) {
      std::set<std::string> partial{""};
      for (const grammar::Symbol& s : r.rhs) {
        std::set<std::string> next;
        const std::set<std::string> single{std::string(1, static_cast<char>('a' + s.id))};
        const std::set<std::string>& options = s.is_terminal() ? single : lang[s.id];
        for (const std::string& p : partial) {
          for (const std::string& o : options) {
            if (p.size() + o.size() <= kMax) next.insert(p + o);
          }
        }
        partial = std::move(next);
        if (partial.empty()) break;
      }
      auto& target = lang[r.lhs];
      for (const std::string& p : partial) grew = target.insert(p).second || grew;
    }
  }
  return lang[start];
}

}  // namespace quenlor::glr::testing
