// Mask-time tokenizers of bounded-code terminals: the time to build the
// finite projection of one residual runtime and the states it adds, per
// token horizon and repeat bound. The terminal is a quoted string of at
// most `max` bytes over [a-z@.] that must be an address:
//   /"[a-z@.]{0,max}"/ & /"[a-z]+@[a-z]+"/
// Each line: max, horizon, the dense-state estimate, the states appended,
// the median build time of five fresh runtimes (the oracle's caches start
// empty each time).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace {

using namespace quenlor::lexer;
using Clock = std::chrono::steady_clock;

Tokenizer address_tokenizer(std::uint64_t max) {
  const Expr expr = Expr::intersect(parse_regex("\"[a-z@.]{0," + std::to_string(max) + "}\"", false),
                                    parse_regex("\"[a-z]+@[a-z]+\"", false));
  DFA dfa(1);
  dfa.ensure_group_capacity(1);
  Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 1, nullptr);
  std::vector<std::pair<Expr, std::uint32_t>> components;
  components.emplace_back(expr, 0);
  if (!tok.install_virtual_residual_components(std::move(components))) std::abort();
  return tok;
}

}  // namespace

int main() {
  for (std::uint64_t max : {3000, 5000, 100000}) {
    for (std::uint64_t horizon : {8, 16, 32, 64}) {
      std::vector<double> ms;
      std::uint64_t added = 0;
      std::uint64_t estimate = 0;
      for (int run = 0; run < 5; ++run) {
        const Tokenizer tok = address_tokenizer(max);
        estimate = virtual_residual_mask_projection_dense_state_work(tok, horizon).value_or(0);
        const auto started = Clock::now();
        auto out = virtual_residuals_mask_tokenizer(tok, horizon);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!out) std::abort();
        added = out->first.num_states() - tok.num_states();
      }
      std::sort(ms.begin(), ms.end());
      std::printf("max=%llu horizon=%llu dense_estimate=%llu added_states=%llu build_ms=%.3f\n",
                  static_cast<unsigned long long>(max), static_cast<unsigned long long>(horizon),
                  static_cast<unsigned long long>(estimate), static_cast<unsigned long long>(added), ms[2]);
    }
  }
}
