// The ordered fixed point: each iteration inlines null productions, drops
// reflexive unit rules, removes right recursion, expands hidden left
// recursion and deduplicates, on one Edit published at its end. It stops when
// an iteration leaves nothing nullable and changes nothing recursive (clean),
// or when it reproduces its input (converged; a last null-production pass
// then removes what is still nullable).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <string>
#include <utility>

#include "glr/analysis/null_inlining.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/normalization/normalization.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {

void check_normalize_iteration(std::uint64_t iteration, const NormalizeLimits& limits) {
  if (iteration <= limits.max_iterations) return;
  fail_compilation_resource_limit("grammar normalization did not converge within " +
                                  std::to_string(limits.max_iterations) + " iterations (" +
                                  kNormalizeMaxIterationsVar + ")", {kNormalizeMaxIterationsVar});
}

NormalizeLimits grown_limits(const NormalizeLimits& limits, std::uint64_t input_rules, std::uint64_t max_growth) {
  NormalizeLimits grown = limits;
  grown.input_rules = input_rules;
  grown.max_growth = max_growth;
  const std::uint64_t counted = std::max(input_rules, kNormalizeGrowthFloorInput);
  grown.max_grown_rules = max_growth > UINT64_MAX / counted ? UINT64_MAX : max_growth * counted;
  return grown;
}

namespace {

[[noreturn]] void fail_growth(std::uint64_t rules, const NormalizeLimits& limits) {
  fail_compilation_resource_limit("grammar normalization grew " + std::to_string(limits.input_rules) + " rules to " +
                                      std::to_string(rules) + ", above " + std::to_string(limits.max_grown_rules) +
                                      ": " + std::to_string(limits.max_growth) +
                                      " times the input, counted as at least " +
                                      std::to_string(kNormalizeGrowthFloorInput) + " rules (" +
                                      kNormalizeMaxGrowthVar + ")",
                                  {kNormalizeMaxGrowthVar});
}

[[noreturn]] void fail_rules(std::uint64_t rules, const NormalizeLimits& limits) {
  fail_compilation_resource_limit("grammar normalization grew the grammar to " + std::to_string(rules) +
                                      " rules, above the limit " + std::to_string(limits.max_rules) + " (" +
                                      kNormalizeMaxRulesVar + ")",
                                  {kNormalizeMaxRulesVar});
}

}  // namespace

void check_normalize_rules(std::size_t rules, const NormalizeLimits& limits) {
  if (rules > limits.max_rules) fail_rules(rules, limits);
  if (rules > limits.max_grown_rules) fail_growth(rules, limits);
}

void check_normalize_planned_rules(std::uint64_t rules, const NormalizeLimits& limits) {
  if (rules > limits.max_grown_rules) fail_growth(rules, limits);
  if (rules > limits.max_rules) fail_rules(rules, limits);
}

void check_normalize_symbols(std::uint64_t symbols, const NormalizeLimits& limits) {
  if (symbols <= limits.max_symbols) return;
  fail_compilation_resource_limit("grammar normalization grew the grammar to " + std::to_string(symbols) +
                                  " right-hand-side symbols, above the limit " + std::to_string(limits.max_symbols) +
                                  " (" + kNormalizeMaxSymbolsVar + ")", {kNormalizeMaxSymbolsVar});
}

void check_normalize_expansion(std::uint64_t paths, const NormalizeLimits& limits) {
  if (paths <= limits.max_rules) return;
  fail_compilation_resource_limit("grammar normalization's left-corner expansion walked more than " +
                                  std::to_string(limits.max_rules) + " paths in one pass (" +
                                  kNormalizeMaxRulesVar + ")", {kNormalizeMaxRulesVar});
}

namespace {

std::string rule_list_debug(std::span<const grammar::Rule> rules) {
  std::string out = "[";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i) out += ", ";
    out += "Rule { lhs: " + std::to_string(rules[i].lhs) + ", rhs: [";
    for (std::size_t k = 0; k < rules[i].rhs.size(); ++k) {
      const grammar::Symbol& s = rules[i].rhs[k];
      if (k) out += ", ";
      out += (s.is_terminal() ? "Terminal(" : "Nonterminal(") + std::to_string(s.id) + ")";
    }
    out += "] }";
  }
  return out + "]";
}

}  // namespace

std::string normalization_difference_message(std::span<const grammar::Rule> ordered,
                                             std::span<const grammar::Rule> reference) {
  return "ordered normalization differs from the d751 compiler reference\n  left: " + rule_list_debug(ordered) +
         "\n right: " + rule_list_debug(reference);
}

namespace normalization {
namespace {

using Clock = std::chrono::steady_clock;

struct StageProfile {
  bool on = false;
  std::uint64_t iteration = 0;

  void line(const char* stage, Clock::time_point since, std::size_t before, std::size_t after) const {
    if (!on) return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    diag::line("[quenlor-profile] normalize_grammar stage=%s iteration=%" PRIu64 " ms=%.3f rules_before=%zu "
               "rules_after=%zu",
               stage, iteration, ms, before, after);
  }
  Clock::time_point now() const { return on ? Clock::now() : Clock::time_point{}; }
};

bool reflexive_unit(const Rule& r) { return r.rhs.size() == 1 && r.rhs[0] == Symbol::nonterminal(r.lhs); }

}  // namespace

void dedup_edit(Edit& edit) {
  if (edit.order.empty()) return;
  std::vector<const Rule*> viewed;
  viewed.reserve(edit.order.size());
  for (std::uint32_t i : edit.order) viewed.push_back(&edit.rules[i]);
  const std::vector<char> keep = dedup_keep_decisions(viewed);
  QUENLOR_INVARIANT(keep.size() == edit.order.size(), "one dedup decision per rule");
  std::size_t out = 0;
  for (std::size_t k = 0; k < edit.order.size(); ++k) {
    if (keep[k]) edit.order[out++] = edit.order[k];
  }
  edit.order.resize(out);
}

void normalize_impl(std::vector<Rule>& rules, std::uint32_t start, const NormalizeLimits& input_limits,
                    const Settings& settings) {
  const NormalizeLimits limits = grown_limits(input_limits, rules.size(), settings.normalize_max_growth);
  StageProfile profile;
  profile.on = settings.profile_compile;
  std::uint32_t next_fresh = View(rules).max_nt() + 1;
  const FreshIdSource fresh = [&next_fresh] { return next_fresh++; };
  for (;;) {
    const std::size_t start_count = rules.size();
    const Clock::time_point iteration_started = profile.now();
    Edit edit(std::move(rules));
    check_normalize_iteration(++profile.iteration, limits);
    Clock::time_point t = profile.now();

    bool any_empty = false;
    for (const Rule& r : edit.rules) any_empty = any_empty || r.rhs.empty();
    if (any_empty) {
      std::vector<Rule> inlined = inline_null_productions(edit.rules, next_fresh, settings, edit.rules.size(), limits);
      edit.order.clear();
      for (Rule& r : inlined) edit.order.push_back(edit.push(std::move(r)));
    }
    next_fresh = edit.view().max_nt() + 1;
    edit.retain_non_reflexive_units();
    check_normalize_rules(edit.rules.size(), limits);
    profile.line("inline_null_productions", t, start_count, edit.order.size());

    t = profile.now();
    std::size_t before = edit.order.size();
    const bool right_exhausted = right_recursion_stage(edit, fresh, limits);
    next_fresh = edit.view().max_nt() + 1;
    check_normalize_rules(edit.rules.size(), limits);
    profile.line("eliminate_right_recursion", t, before, edit.order.size());

    t = profile.now();
    before = edit.order.size();
    const bool hidden_changed = eliminate_hidden_left_recursion(edit, limits, settings);
    next_fresh = edit.view().max_nt() + 1;
    profile.line("compute_nullable_and_eliminate_hidden_left_recursion", t, before, edit.order.size());

    t = profile.now();
    before = edit.order.size();
    dedup_edit(edit);
    profile.line("dedup_rules", t, before, edit.order.size());

    t = profile.now();
    bool converged = edit.order.size() == edit.base_len;
    for (std::size_t j = 0; j < edit.order.size() && converged; ++j) {
      converged = edit.order[j] == j || edit.rules[j] == edit.rules[edit.order[j]];
    }
    profile.line("ordered_handle_convergence_check", t, edit.order.size(), start_count);

    const bool clean =
        Nullable::compute(edit.view()).nullable_count == 0 && !hidden_changed && !right_exhausted;
    t = profile.now();
    rules = std::move(edit).publish();
    profile.line("publish_and_destroy_iteration", t, start_count, rules.size());
    profile.line("fixed_point_iteration_total", iteration_started, start_count, rules.size());

    if (clean) {
      remove_unreachable_rules(rules, start);
      return;
    }
    if (converged) {
      std::vector<Rule> post = inline_null_productions(rules, next_fresh, settings, rules.size(), limits);
      std::erase_if(post, reflexive_unit);
      const bool changed = post != rules;
      rules = std::move(post);
      remove_unreachable_rules(rules, start);
      if (changed) {
        Edit final_edit(std::move(rules));
        dedup_edit(final_edit);
        rules = std::move(final_edit).publish();
      }
      return;
    }
  }
}

}  // namespace normalization

void normalize_grammar(std::vector<grammar::Rule>& rules, std::uint32_t start, const NormalizeLimits& limits) {
  normalize_grammar(rules, start, limits, Settings::read());
}

void normalize_grammar(std::vector<grammar::Rule>& rules, std::uint32_t start, const NormalizeLimits& limits,
                       const Settings& settings) {
  const bool validate = settings.normalization_validation;
  std::vector<grammar::Rule> reference;
  if (validate) {
    reference = rules;
    normalization_reference::normalize_grammar(reference, start, limits, settings);
  }
  normalization::normalize_impl(rules, start, limits, settings);
  if (validate && rules != reference) {
    fail_internal_invariant(normalization_difference_message(rules, reference));
  }
}

void normalize_grammar(std::vector<grammar::Rule>& rules, std::uint32_t start) {
  normalize_grammar(rules, start, normalize_limits());
}

}  // namespace quenlor::glr
