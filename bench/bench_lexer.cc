// Lexer automata compile hot paths: subset construction and minimization of
// terminal NFAs, on shapes that stress them differently (a blow-up pattern,
// many keywords in one grouped NFA, wide UTF-8 classes, long counted repeats).
// Prints one line per case: NFA size, DFA size and the median time of each
// phase over a few runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "quenlor/lexer/settings.h"
#include "quenlor/lexer/compile/expr/expr_nfa.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/regex.h"

namespace {

using namespace quenlor::lexer;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One accepting state per pattern, group = position, start state 0.
NFA build(const std::vector<std::string>& patterns, bool utf8, const AutomatonSettings& settings) {
  NFA nfa;
  nfa.states = build_states(1);
  for (std::size_t g = 0; g < patterns.size(); ++g) {
    nfa.states.emplace_back();
    const auto end = static_cast<std::uint32_t>(nfa.states.size() - 1);
    nfa.states[end].finalizers.insert(static_cast<std::uint32_t>(g));
    append_compiled_expr(parse_regex(patterns[g], utf8).optimize(), nfa, 0, end, settings);
  }
  nfa.condense_epsilon_sccs();
  return nfa;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(const char* name, const std::vector<std::string>& patterns, bool utf8) {
  std::vector<double> det, min, total;
  std::size_t nfa_states = 0, class_states = 0, dfa_states = 0;
  const AutomatonSettings settings = AutomatonSettings::read();
  for (int rep = 0; rep < 5; ++rep) {
    NFA nfa = build(patterns, utf8, settings);
    nfa_states = nfa.states.size();
    Clock::time_point start = Clock::now();
    DeterminizeResult determinized = nfa.determinize_impl(settings);
    det.push_back(ms_since(start));
    class_states = determinized.dfa.num_states();
    start = Clock::now();
    DFA minimized = determinized.dfa.minimize();
    min.push_back(ms_since(start));
    start = Clock::now();
    dfa_states = nfa.to_minimized_dfa(settings).num_states();
    total.push_back(ms_since(start));
  }
  std::printf("%-22s nfa_states=%zu subset_states=%zu min_states=%zu determinize_ms=%.3f minimize_ms=%.3f "
              "to_minimized_dfa_ms=%.3f\n",
              name, nfa_states, class_states, dfa_states, median(det), median(min), median(total));
}

}  // namespace

int main() {
  run("blowup (a|b)*a(a|b){14}", {"(a|b)*a(a|b){14}"}, false);

  std::mt19937 rng(7);
  std::vector<std::string> keywords;
  for (int i = 0; i < 2000; ++i) {
    std::string word;
    const int len = 3 + static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) word += static_cast<char>('a' + rng() % 26);
    keywords.push_back(word);
  }
  keywords.push_back("[a-zA-Z_][a-zA-Z0-9_]*");
  run("2000 keywords + ident", keywords, false);

  run("json string utf8", {R"("([^"\\]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*")"}, true);
  run("number", {R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)"}, false);
  run("counted [a-z]{0,200}x", {"[a-z]{0,200}x"}, false);
  return 0;
}
