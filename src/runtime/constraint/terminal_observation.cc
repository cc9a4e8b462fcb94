// Choosing the observed terminals and partitioning the tokenizer by them.
#include "runtime/constraint/terminal_observation.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "runtime/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"

namespace quenlor::runtime {
namespace {

constexpr std::size_t kMinTransitions = 100;
constexpr int kMinSelfLoops = 64;
constexpr std::size_t kMinFutures = 2;
constexpr std::size_t kMaxFutures = 8;
constexpr std::size_t kPartitionMaxStates = 100000;
constexpr std::uint64_t kPartitionWorkBudget = 20000000;

// Per parser state, its admitted terminals (one buffer, refilled per row);
// nothing when the rows are missing or mis-sized.
template <typename F>
void for_each_parser_row(const glr::GLRTable& table, F&& f) {
  if (table.advance.size() != table.num_states) return;
  std::vector<std::uint32_t> terminals;
  for (const base::BitSet& row : table.advance) {
    terminals.clear();
    for (std::uint64_t t : row.iter_ones()) {
      if (t < table.num_terminals) terminals.push_back(static_cast<std::uint32_t>(t));
    }
    f(terminals);
  }
}

std::size_t transition_count(const lexer::Tokenizer& tok, std::uint32_t s) {
  return tok.transitions_from(s).remaining();
}

// Whether state `s` has kMinTransitions or more transitions and
// kMinFutures..kMaxFutures futures, listed into `futures` (a buffer reused
// across states); the early count stops at kMaxFutures + 1 so wide sets
// cost nothing more.
bool small_future_set(const lexer::Tokenizer& tok, std::uint32_t s, std::vector<std::uint32_t>& futures) {
  if (transition_count(tok, s) < kMinTransitions) return false;
  futures.clear();
  for (std::uint64_t t : tok.state_futures(s).iter_ones()) {
    futures.push_back(static_cast<std::uint32_t>(t));
    if (futures.size() > kMaxFutures) return false;
  }
  return futures.size() >= kMinFutures;
}

std::optional<std::uint32_t> best_by_count(const std::vector<std::uint32_t>& terminals,
                                           const std::vector<std::uint64_t>& counts) {
  std::optional<std::uint32_t> best;
  for (std::uint32_t t : terminals) {
    if (t >= counts.size() || counts[t] == 0) continue;
    if (!best || counts[t] > counts[*best]) best = t;  // ascending: ties keep the smaller id
  }
  return best;
}

}  // namespace

bool dynamic_terminal_observation_classes_enabled(bool grammar_quotiented, const DynamicRebuildSettings& settings) {
  const std::optional<std::string>& value = settings.terminal_observation_classes;
  if (!value) return !grammar_quotiented;
  return *value != "0" && *value != "no" && *value != "off" && *value != "false";
}

artifact::DynamicMaskVocab::TerminalObservationClasses build_dynamic_terminal_observation_classes(
    const Constraint& constraint, const DynamicRebuildSettings& settings) {
  const lexer::Tokenizer& tok = *constraint.tokenizer;
  if (!settings.terminal_observation_cache || tok.has_virtual_runtime()) return {};
  const glr::GLRTable& table = constraint.retained_table();
  std::vector<std::uint64_t> singleton(table.num_terminals, 0);
  for_each_parser_row(table, [&](const std::vector<std::uint32_t>& row) {
    if (row.size() == 1) ++singleton[row[0]];
  });

  // Wide looping states, one entry per future set: the most self-loops, then
  // the smallest state.
  std::map<std::vector<std::uint32_t>, std::pair<int, std::uint32_t>> looping;
  std::vector<std::uint32_t> futures;
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    if (!small_future_set(tok, s, futures)) continue;
    const int loops = tok.self_loop_bytes(s).count();
    if (loops < kMinSelfLoops) continue;
    auto [it, fresh] = looping.try_emplace(futures, loops, s);
    if (!fresh && loops > it->second.first) it->second = {loops, s};
  }
  std::vector<std::tuple<int, std::uint32_t, const std::vector<std::uint32_t>*>> ranked;
  for (const auto& [futures, best] : looping) ranked.emplace_back(best.first, best.second, &futures);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return *std::get<2>(a) < *std::get<2>(b);
  });
  std::set<std::uint32_t> candidates;
  for (std::size_t i = 0; i < ranked.size() && i < 2; ++i) {
    if (std::optional<std::uint32_t> t = best_by_count(*std::get<2>(ranked[i]), singleton)) candidates.insert(*t);
  }

  std::optional<std::uint32_t> fallback;
  if (candidates.empty()) {
    std::vector<std::uint64_t> small(table.num_terminals, 0);
    for_each_parser_row(table, [&](const std::vector<std::uint32_t>& row) {
      if (row.size() >= 1 && row.size() <= kMaxFutures) {
        for (std::uint32_t t : row) ++small[t];
      }
    });
    struct Entry {
      std::uint64_t count = 0;
      std::size_t transitions = 0;
      std::uint32_t state = 0;
    };
    std::map<std::vector<std::uint32_t>, Entry> by_futures;
    for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
      if (!small_future_set(tok, s, futures)) continue;
      const std::size_t edges = transition_count(tok, s);
      if (std::none_of(futures.begin(), futures.end(),
                       [&](std::uint32_t t) { return t < small.size() && small[t] != 0; })) {
        continue;
      }
      auto [it, fresh] = by_futures.try_emplace(futures, Entry{0, edges, s});
      ++it->second.count;
      if (edges > it->second.transitions) it->second = {it->second.count, edges, s};
    }
    const std::vector<std::uint32_t>* pick = nullptr;
    Entry best;
    for (const auto& [futures, e] : by_futures) {
      if (e.count < 8) continue;
      const bool better = pick == nullptr || e.count > best.count ||
                          (e.count == best.count && (e.transitions > best.transitions ||
                                                     (e.transitions == best.transitions && e.state < best.state)));
      if (better) {
        pick = &futures;
        best = e;
      }
    }
    if (pick) {
      fallback = best_by_count(*pick, small);
      if (fallback) candidates.insert(*fallback);
    }
  }

  const bool profile = settings.terminal_observation_profile;
  const diag::Sink lines = diag::Sink::when(profile);
  const std::vector<std::uint32_t> chosen(candidates.begin(), candidates.end());
  std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> rows(chosen.size());
  fork_safe::parallel_for(std::size_t{0}, chosen.size(), [&](std::size_t i) {
    const std::uint32_t t = chosen[i];
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> classes;
    std::uint64_t configs = 0;
    std::size_t rounds = 0;
    std::optional<lexer::Tokenizer::ResidualObservationPartition> residual =
        tok.terminal_residual_coordinate_observation_partition(t);
    if (residual && residual->classes.size() == tok.num_states()) {
      classes = std::move(residual->classes);
      configs = residual->class_count;
    } else {
      std::optional<lexer::TerminalObservationPartition> exact =
          lexer::exact_terminal_observation_partition(tok, t, kPartitionMaxStates, kPartitionWorkBudget);
      if (!exact) return;
      classes = std::move(exact->classes);
      configs = exact->explored;
      rounds = exact->passes;
    }
    std::vector<std::uint32_t> sorted;
    for (std::uint32_t c : classes) {
      if (c != 0) sorted.push_back(c);
    }
    std::sort(sorted.begin(), sorted.end());
    const bool useful = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    if (profile) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      lines.line("[quenlor/profile][dynamic_terminal_observation_cache_build] terminal=%u singleton_rows=%llu "
                 "fallback=%s configs=%llu rounds=%zu useful=%s elapsed_ms=%.3f",
                 t, static_cast<unsigned long long>(t < singleton.size() ? singleton[t] : 0),
                 fallback == t ? "true" : "false", static_cast<unsigned long long>(configs), rounds,
                 useful ? "true" : "false", ms);
    }
    if (useful) rows[i] = std::make_shared<const std::vector<std::uint32_t>>(std::move(classes));
  });
  artifact::DynamicMaskVocab::TerminalObservationClasses out;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (rows[i]) out.emplace_back(chosen[i], std::move(rows[i]));
  }
  return out;
}

double finalize_terminal_observation_classes(const Constraint& constraint, artifact::DynamicMaskVocab& working,
                                             bool profile, const DynamicRebuildSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  if (!dynamic_terminal_observation_classes_enabled(working.grammar_quotiented(), settings)) {
    working.set_terminal_observation_classes({});
  } else if (!working.terminal_observation_classes().empty()) {
    // Restored with the vocabulary: kept as they are.
  } else if (working.mask_tokenizer() != nullptr && !working.full_to_mask_state().empty()) {
    working.set_terminal_observation_classes({});
  } else if (constraint.template_parser) {
    // Built from the LR rows before the template parser replaced them, and
    // carried with its proofs since: none there means none.
    working.set_terminal_observation_classes({});
  } else {
    working.set_terminal_observation_classes(build_dynamic_terminal_observation_classes(constraint, settings));
  }
  return profile ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() : 0.0;
}

}  // namespace quenlor::runtime
