// The regular-expression dialect: the strict validator, the lenient parser
// in byte and UTF-8 mode, and the single-expression DFA compile. Where the
// brute-force matcher is cheap, the DFA must accept exactly the probe
// strings the expression matches, on the direct road and the NFA road.
//
// Input: one flag byte (bit 0: UTF-8 mode), the pattern, then probe bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "automata_support.h"
#include "fuzz_support.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace {

using quenlor::lexer::DFA;
using quenlor::lexer::Expr;

constexpr std::size_t kProbeLen = 10;
constexpr double kOracleBudget = 2e5;

bool has_set_operation(const Expr& expr) {
  if (expr.as<Expr::Intersect>() || expr.as<Expr::Exclude>()) return true;
  if (const auto* seq = expr.as<Expr::Seq>()) {
    return std::any_of(seq->items.begin(), seq->items.end(), has_set_operation);
  }
  if (const auto* choice = expr.as<Expr::Choice>()) {
    return std::any_of(choice->items.begin(), choice->items.end(), has_set_operation);
  }
  if (const auto* repeat = expr.as<Expr::Repeat>()) return has_set_operation(*repeat->expr);
  if (const auto* shared = expr.as<Expr::Shared>()) return has_set_operation(*shared->expr);
  return false;
}

// Rough count of the brute-force matcher's steps on a probe of kProbeLen.
double oracle_cost(const Expr& expr) {
  constexpr double positions = kProbeLen + 1;
  if (const auto* seq = expr.as<Expr::Seq>()) {
    double sum = 1;
    for (const Expr& item : seq->items) sum += positions * oracle_cost(item);
    return sum;
  }
  if (const auto* choice = expr.as<Expr::Choice>()) {
    double sum = 1;
    for (const Expr& item : choice->items) sum += oracle_cost(item);
    return sum;
  }
  if (const auto* repeat = expr.as<Expr::Repeat>()) {
    const double cap = static_cast<double>(repeat->min) + positions + 1;
    const double rounds = repeat->max ? std::min(static_cast<double>(*repeat->max), cap) : cap;
    return 1 + rounds * positions * oracle_cost(*repeat->expr);
  }
  if (const auto* shared = expr.as<Expr::Shared>()) return oracle_cost(*shared->expr);
  if (expr.as<Expr::Dfa>()) return positions * positions * 16;
  return 1;
}

bool accepts(const DFA& dfa, std::string_view s) { return !quenlor::lexer::testing::dfa_groups(dfa, s).empty(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool utf8 = input.ConsumeIntegral<std::uint8_t>() & 1;
  const std::string pattern = input.ConsumeRandomLengthString(512);
  std::vector<std::string> probes;
  while (input.remaining_bytes() > 0 && probes.size() < 8) probes.push_back(input.ConsumeRandomLengthString(kProbeLen));

  quenlor::fuzz::run_guarded([&] {
    (void)quenlor::lexer::validate_regular_regex(pattern);
    const Expr expr = quenlor::lexer::parse_regex(pattern, utf8);
    if (has_set_operation(expr)) return;
    const DFA direct = quenlor::lexer::compile_single_expr_dfa(expr);
    (void)direct.min_match_byte_len();
    if (oracle_cost(expr) > kOracleBudget) return;
    const DFA general = quenlor::lexer::compile_expr_to_dfa(expr);
    for (const std::string& probe : probes) {
      const bool want = quenlor::lexer::testing::expr_matches(expr, probe);
      if (accepts(direct, probe) != want || accepts(general, probe) != want) {
        quenlor::fuzz::finding("regex DFA differs from the matcher", "pattern '" + pattern + "' probe '" + probe + "'");
      }
    }
  });
  return 0;
}
