// Opt-in second checks of the driver's classes, which recompute the
// per-state observation words run by run (runs of the batch size, fresh
// scratches) instead of trusting signatures: a pair verification naming
// the first state that tells two tokens apart, and a row certificate
// counting distinct rows of class-representative words over the states.
#include <chrono>
#include <cstdio>
#include <map>

#include "quenlor/invariant/invariant.h"
#include "signature_internal.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"

namespace quenlor::terminal_dwa::vocab_equiv {
namespace {

using detail::Clock;
using detail::ms_since;

std::string emit(std::string line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return line;
}

std::string format(const char* fmt, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

std::vector<std::uint64_t> run_words(const Dfa& dfa, const std::string& token, std::span<const std::uint64_t> run,
                                     bool ungrouped) {
  Scratch scratch(run.size(), dfa.num_groups);
  std::vector<std::uint64_t> words(run.size());
  const std::uint64_t step = vocab_state_group_size(run.size(), dfa.num_groups, ungrouped);
  compute_token_state_observation_words(dfa, token, run, step, scratch, words);
  return words;
}

}  // namespace

std::string log_vocab_pair_verification(const Dfa& dfa, std::span<const std::string> tokens, std::uint64_t left,
                                        std::uint64_t right, std::span<const std::uint64_t> ordered_states,
                                        std::span<const std::uint64_t> reporting_states, std::uint64_t batch_size,
                                        bool ungrouped) {
  const auto ull = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  if (left >= tokens.size() || right >= tokens.size()) {
    return emit(format("[quenlor/profile][vocab_pair_verify] left=%llu right=%llu result=invalid states=%zu "
                       "total_ms=0.000",
                       ull(left), ull(right), ordered_states.size()));
  }
  const Clock::time_point start = Clock::now();
  const std::size_t w = std::max<std::uint64_t>(batch_size, 1);
  for (std::size_t p = 0; p < ordered_states.size(); p += w) {
    const std::span<const std::uint64_t> run = ordered_states.subspan(p, std::min(w, ordered_states.size() - p));
    const std::vector<std::uint64_t> a = run_words(dfa, tokens[left], run, ungrouped);
    const std::vector<std::uint64_t> b = run_words(dfa, tokens[right], run, ungrouped);
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (a[i] == b[i]) continue;
      QUENLOR_INVARIANT(p + i < reporting_states.size(), "pair-verification witness outside the reporting states");
      return emit(format("[quenlor/profile][vocab_pair_verify] left=%llu right=%llu result=different "
                         "witness_state=%llu states_checked=%zu total_ms=%.3f",
                         ull(left), ull(right), ull(reporting_states[p + i]), p + i + 1, ms_since(start)));
    }
  }
  return emit(format("[quenlor/profile][vocab_pair_verify] left=%llu right=%llu result=equivalent states=%zu "
                     "total_ms=%.3f",
                     ull(left), ull(right), ordered_states.size(), ms_since(start)));
}

std::string run_vocab_row_cert_diag(const Dfa& dfa, std::span<const std::string> tokens,
                                    std::span<const std::uint64_t> ordered_states, std::uint64_t batch_size,
                                    const std::vector<std::vector<std::uint32_t>>& classes, bool ungrouped) {
  const Clock::time_point start = Clock::now();
  std::vector<std::uint32_t> reps;
  for (const auto& c : classes) {
    if (!c.empty()) reps.push_back(c.front());
  }
  const std::size_t S = ordered_states.size();
  std::vector<std::vector<std::uint64_t>> rows(S);
  for (auto& row : rows) row.reserve(reps.size());
  const std::size_t w = std::max<std::uint64_t>(batch_size, 1);
  for (std::size_t p = 0; p < S; p += w) {
    const std::span<const std::uint64_t> run = ordered_states.subspan(p, std::min(w, S - p));
    for (std::uint32_t r : reps) {
      QUENLOR_INVARIANT(r < tokens.size(), "row-certificate representative outside the tokens");
      const std::vector<std::uint64_t> words = run_words(dfa, tokens[r], run, ungrouped);
      for (std::size_t i = 0; i < run.size(); ++i) rows[p + i].push_back(words[i]);
    }
  }
  std::map<std::vector<std::uint64_t>, std::uint64_t> counts;
  for (auto& row : rows) ++counts[std::move(row)];
  std::uint64_t largest = 0;
  std::uint64_t singletons = 0;
  for (const auto& [row, count] : counts) {
    largest = std::max(largest, count);
    singletons += count == 1 ? 1 : 0;
  }
  const double reduction = S == 0 ? 0.0 : (1.0 - static_cast<double>(counts.size()) / static_cast<double>(S)) * 100.0;
  return emit(format("[quenlor/profile][vocab_row_cert_diag] states=%zu rep_tokens=%zu row_classes=%zu "
                     "reduction_pct=%.2f largest_block=%llu singleton_rows=%llu total_ms=%.3f",
                     S, reps.size(), counts.size(), reduction, static_cast<unsigned long long>(largest),
                     static_cast<unsigned long long>(singletons), ms_since(start)));
}

}  // namespace quenlor::terminal_dwa::vocab_equiv
