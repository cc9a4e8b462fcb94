// The switch reader of the template modules (the falsy-off rule over the
// Unicode-trimmed, ASCII-lowered value) and the per-item timing report.
#include "quenlor/parser_dwa/templates/switches.h"

#include <absl/strings/str_format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "quenlor/invariant/env.h"

namespace quenlor::parser_dwa::templates {

std::optional<bool> env_flag(const char* name) {
  if (!env::value(name, env::kUnicode)) return std::nullopt;
  return env::falsy_off(name, env::kUnicode);
}

bool env_flag_enabled(const char* name) { return env_flag(name).value_or(false); }

bool commit_template_dfas_enabled() {
  if (env_flag_enabled("QUENLOR_DISABLE_COMMIT_TEMPLATE_DFAS")) return false;
  return env_flag_enabled("QUENLOR_ENABLE_COMMIT_TEMPLATE_DFAS");
}

bool compiler_template_validation_enabled() { return env_flag_enabled("QUENLOR_VALIDATE_COMPILER_TEMPLATES"); }

bool template_validation_enabled() {
  return compiler_template_validation_enabled() || env_flag_enabled("QUENLOR_VALIDATE_TEMPLATE_QUOTIENT");
}

std::uint64_t characterization_max_configs() {
  return env::number(kCharacterizationMaxConfigsVariable, kDefaultCharacterizationMaxConfigs);
}

std::uint64_t characterization_max_words() {
  return env::number(kCharacterizationMaxWordsVariable, kDefaultCharacterizationMaxWords);
}

std::uint64_t specialize_max_entries() { return env::number(kSpecializeMaxEntriesVariable, kDefaultSpecializeMaxEntries); }

std::uint64_t parser_template_max_transitions() {
  return env::number(kParserTemplateMaxTransitionsVariable, kDefaultParserTemplateMaxTransitions);
}

std::string macro_item_timings_line(const std::string& label, const std::vector<double>& times_ms) {
  std::vector<double> sorted = times_ms;
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    return std::strong_order(a, b) < 0;
  });
  const std::size_t n = sorted.size();
  double total = 0;
  for (double t : sorted) total += t;
  const double max = sorted.back();
  const double mean = total / static_cast<double>(n);
  const double p50 = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  const std::size_t rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n)));
  const double p90 = sorted[rank == 0 ? 0 : std::min(rank, n) - 1];
  const double ideal = max > 0 ? total / max : 0;
  return absl::StrFormat(
      "[quenlor/profile][macro_fanout] label=%s count=%d total_work_ms=%.3f max_item_ms=%.3f mean_ms=%.3f "
      "p50_ms=%.3f p90_ms=%.3f ideal_parallelism=%.2f",
      label, n, total, max, mean, p50, p90, ideal);
}

void report_macro_item_timings(const std::string& label, const std::vector<double>& times_ms) {
  if (!env_flag_enabled("QUENLOR_DISABLE_MACRO_PARALLELISM")) return;
  if (!env::present("QUENLOR_PROFILE_COMPILE") && !env::present("QUENLOR_PROFILE_COMPILE_SUMMARY") &&
      !env::present("QUENLOR_PROFILE_COMPOSE")) {
    return;
  }
  if (times_ms.empty()) return;
  const std::string line = macro_item_timings_line(label, times_ms) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quenlor::parser_dwa::templates
