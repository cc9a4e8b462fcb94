// Compile time and state counts of terminal shapes the lexer factors or
// builds directly: 2,000 keywords with an identifier, a JSON string with \u
// escapes, [a-z]{0,200}x, a{2,40}; a choice of 63 literals; and 500
// terminals of a distinct word then the same string-list body, with the
// shared sub-expression DFA pass on and off (it runs on the partitioned
// tokenizer road only). Two roads per case: the lexer's grouped DFA of the
// raw terminal expressions (build_regex) and the compiler's tokenizer build
// (factoring, partitions).
// Each line gives the median and the minimum of the runs, and the state and
// transition counts; a construct that fails prints its error instead.
//
//   taskset -c 6-7 build/bench/bench/bench_terminal_shapes [runs] [case-substring]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/tokenizer/terminal_exprs.h"
#include "compiler/tokenizer/tokenizer_build.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace {

using namespace quenlor;
using grammar::GrammarDef;
using grammar::Terminal;
using Clock = std::chrono::steady_clock;

// `count` distinct lowercase words of 2 to 10 letters, fixed by the seed.
std::vector<std::string> words(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  std::set<std::string> seen;
  while (out.size() < count) {
    std::string w;
    const int len = 2 + static_cast<int>(rng() % 9);
    for (int i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
    if (seen.insert(w).second) out.push_back(w);
  }
  return out;
}

struct Case {
  const char* name;
  GrammarDef grammar;
  // Set for the run when not null, cleared after.
  const char* env = nullptr;
};

// null or a comma-separated list of JSON strings: one choice node of near
// 90 expression nodes.
constexpr const char* kStringListBody =
    R"((null|"([^"\\\x00-\x1f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*")"
    R"((,"([^"\\\x00-\x1f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*")*))";

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    GrammarDef g;
    std::uint32_t id = 0;
    for (const std::string& w : words(2000, 30)) g.terminals.push_back(Terminal::literal(id++, w));
    g.terminals.push_back(Terminal::pattern(id, "[a-zA-Z_][a-zA-Z0-9_]*", false));
    out.push_back({"keywords2000_ident", std::move(g)});
  }
  {
    GrammarDef g;
    g.terminals.push_back(
        Terminal::pattern(0, R"("([^"\\\x00-\x1f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*")", true));
    out.push_back({"json_string_u", std::move(g)});
  }
  {
    GrammarDef g;
    g.terminals.push_back(Terminal::pattern(0, "[a-z]{0,200}x", false));
    out.push_back({"az_0_200_x", std::move(g)});
  }
  {
    GrammarDef g;
    g.terminals.push_back(Terminal::pattern(0, "a{2,40};", false));
    out.push_back({"a_2_40_semi", std::move(g)});
  }
  {
    std::string choice = "(";
    for (const std::string& w : words(63, 63)) choice += (choice.size() > 1 ? "|" : "") + w;
    choice += ")";
    GrammarDef g;
    g.terminals.push_back(Terminal::pattern(0, choice, false));
    out.push_back({"choice63", std::move(g)});
  }
  for (const bool pass : {true, false}) {
    GrammarDef g;
    std::uint32_t id = 0;
    for (const std::string& w : words(500, 500)) {
      // Two named partitions: the pass runs before the partitioned compile.
      g.lexer_partitions[id] = id % 2 ? "odd" : "even";
      g.terminals.push_back(Terminal::pattern(id++, w + kStringListBody, true));
    }
    out.push_back({pass ? "prefix500_body_pass" : "prefix500_body_nopass", std::move(g),
                   pass ? nullptr : "QUENLOR_DISABLE_SHARED_SUBEXPR_DFA_CACHE"});
  }
  return out;
}

struct Counts {
  std::size_t states = 0;
  std::size_t transitions = 0;
};

// Runs `build` `runs` times; prints median and minimum time and the counts of
// the last run, or the error of the first failing run.
void measure(const char* name, const char* road, int runs, const std::function<Counts()>& build) {
  std::vector<double> times;
  Counts counts;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    try {
      counts = build();
    } catch (const std::exception& e) {
      std::printf("%-20s %-10s error=\"%s\"\n", name, road, e.what());
      std::fflush(stdout);
      return;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%-20s %-10s states=%zu transitions=%zu median_ms=%.3f min_ms=%.3f runs=%d\n", name, road, counts.states,
              counts.transitions, times[times.size() / 2], times.front(), runs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Case& c : cases()) {
    if (std::string(c.name).find(only) == std::string::npos) continue;
    if (c.env) setenv(c.env, "1", 1);
    std::vector<lexer::Expr> exprs;
    for (const Terminal& t : c.grammar.terminals) exprs.push_back(compiler::terminal_expr(t));
    measure(c.name, "regex", runs, [&] {
      const lexer::Regex regex = lexer::build_regex(exprs);
      return Counts{regex.dfa.num_states(), regex.dfa.transition_count()};
    });
    measure(c.name, "tokenizer", runs, [&] {
      const lexer::Tokenizer tokenizer = compiler::build_tokenizer(c.grammar, compiler::TokenizerSettings::read());
      return Counts{tokenizer.num_states(), tokenizer.transition_count()};
    });
    if (c.env) unsetenv(c.env);
  }
  return 0;
}
