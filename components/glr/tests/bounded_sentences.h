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
#include <vector>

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

// Reproducible draws for random grammars: next(bound) is in [0, bound).
struct Lcg {
  std::uint64_t seed;
  std::uint32_t operator()(std::uint32_t bound) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(seed >> 33) % bound;
  }
};

// Nonterminals 0..nonterminals-1 with one to three rules each; a rule has
// up to three symbols over those nonterminals and terminals 0..2. With
// `unit_rule`, every nonterminal also gets a rule naming one nonterminal:
// unit cycles through right and left ends, which is how the right-recursion
// rewrite leaves empty rules inside left-recursive components.
inline std::vector<grammar::Rule> random_rules(Lcg& next, std::uint32_t nonterminals, bool unit_rule = false) {
  std::vector<grammar::Rule> rules;
  for (std::uint32_t a = 0; a < nonterminals; ++a) {
    for (std::uint32_t k = 0, count = 1 + next(3); k < count; ++k) {
      grammar::Rule r{a, {}};
      for (std::uint32_t p = 0, len = next(4); p < len; ++p) {
        r.rhs.push_back(next(2) ? grammar::Symbol::nonterminal(next(nonterminals)) : grammar::Symbol::terminal(next(3)));
      }
      rules.push_back(std::move(r));
    }
    if (unit_rule) rules.push_back({a, {grammar::Symbol::nonterminal(next(nonterminals))}});
  }
  return rules;
}

}  // namespace quenlor::glr::testing
