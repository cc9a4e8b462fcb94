// Lexer compile pipeline: the terminals of a grammar compiled into one
// tokenizer DFA, through the breadth-first product (build_regex), the
// partitioned compile under an epsilon root, and the exact partitioned
// runtime tokenizer. Two terminal sets: a JSON grammar's and a grammar of 200
// keywords plus an identifier. Prints one line per road and set: the median
// time over a few runs and the state and transition counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quenlor/base/u8set.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace {

using namespace quenlor::lexer;
namespace base = quenlor::base;
using Clock = std::chrono::steady_clock;

Expr lit(const std::string& s) { return Expr::u8seq(s); }
Expr set(const std::string& bytes) { return Expr::u8class(base::U8Set::from_bytes(bytes)); }
Expr range(char lo, char hi) {
  return Expr::u8class(base::U8Set::from_range(static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(hi)));
}
Expr star(Expr e) { return Expr::repeat(std::move(e), 0, std::nullopt); }
Expr plus(Expr e) { return Expr::repeat(std::move(e), 1, std::nullopt); }
Expr opt(Expr e) { return Expr::repeat(std::move(e), 0, 1); }

// string, number, true, false, null, the six punctuation marks, whitespace.
std::vector<Expr> json_terminals() {
  const Expr hex = Expr::choice({range('0', '9'), range('a', 'f'), range('A', 'F')});
  base::U8Set plain = base::U8Set::from_range(0x20, 0xFF);
  plain = plain.intersection(base::U8Set::from_bytes("\"\\").complement());
  const Expr escape = Expr::seq({lit("\\"), Expr::choice({set("\"\\/bfnrt"), Expr::seq({lit("u"), hex, hex, hex, hex})})});
  const Expr string = Expr::seq({lit("\""), star(Expr::choice({Expr::u8class(plain), escape})), lit("\"")});
  const Expr digits = plus(range('0', '9'));
  const Expr integer = Expr::choice({lit("0"), Expr::seq({range('1', '9'), star(range('0', '9'))})});
  const Expr number = Expr::seq({opt(lit("-")), integer, opt(Expr::seq({lit("."), digits})),
                                 opt(Expr::seq({set("eE"), opt(set("+-")), digits}))});
  std::vector<Expr> out = {string, number, lit("true"), lit("false"), lit("null")};
  for (const char* p : {"{", "}", "[", "]", ",", ":"}) out.push_back(lit(p));
  out.push_back(plus(set(" \t\n\r")));
  return out;
}

// 200 distinct keywords of 2 to 9 letters, then [a-z_][a-z0-9_]*.
std::vector<Expr> keyword_terminals() {
  std::mt19937 rng(11);
  std::vector<std::string> words;
  while (words.size() < 200) {
    std::string w;
    const int len = 2 + static_cast<int>(rng() % 8);
    for (int i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
  }
  std::vector<Expr> out;
  for (const std::string& w : words) out.push_back(lit(w));
  const Expr head = Expr::choice({range('a', 'z'), lit("_")});
  out.push_back(Expr::seq({head, star(Expr::choice({range('a', 'z'), range('0', '9'), lit("_")}))}));
  return out;
}

double median_ms(const std::function<void()>& run, int reps) {
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    const Clock::time_point start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const char* set_name, const char* road, const DFA& dfa, double ms) {
  std::printf("%-9s %-22s terminals=%zu states=%zu transitions=%zu median_ms=%.3f\n", set_name, road,
              dfa.num_groups(), dfa.num_states(), dfa.transition_count(), ms);
}

void bench(const char* name, const std::vector<Expr>& exprs, int reps) {
  DFA dfa;
  double ms = median_ms([&] { dfa = build_regex(exprs).dfa; }, reps);
  report(name, "product", dfa, ms);

  // One partition per terminal, and all keywords in one partition with the
  // identifier alone.
  std::vector<std::uint32_t> each(exprs.size()), two(exprs.size(), 0);
  for (std::uint32_t i = 0; i < each.size(); ++i) each[i] = i;
  two.back() = 1;
  ms = median_ms([&] { dfa = build_regex_partitioned_with_adaptive(exprs, each, false).dfa; }, reps);
  report(name, "partitioned_each", dfa, ms);
  ms = median_ms([&] { dfa = build_regex_partitioned_with_adaptive(exprs, two, false).dfa; }, reps);
  report(name, "partitioned_two", dfa, ms);

  const ResidualIsolationClasses classes(exprs.size());
  ms = median_ms(
      [&] { dfa = build_exact_partitioned_runtime_tokenizer(exprs, std::nullopt, each, classes).dfa(); }, reps);
  report(name, "exact_runtime_each", dfa, ms);
}

}  // namespace

int main() {
  bench("json", json_terminals(), 7);
  bench("keywords", keyword_terminals(), 5);
  return 0;
}
