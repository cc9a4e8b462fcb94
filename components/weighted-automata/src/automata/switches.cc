// The weighted automata's environment switches and limits; see switches.h.
#include "automata/switches.h"

#include <algorithm>
#include <bit>

#include "automata/weighted_u32/minimize_acyclic_detail.h"
#include "quenlor/invariant/env.h"
#include "quenlor/weighted_automata/determinize.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::weighted_automata {
namespace {

// Valid UTF-8, Unicode white space trimmed, case kept.
constexpr env::Form kTrimmed{true, env::Trim::Unicode, false};

bool profile_compile_present() {
  return env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
}

}  // namespace

bool profile_dwa_serialization() { return env::present("QUENLOR_PROFILE_DWA_SERIALIZATION"); }
bool dwa_direct_artifact_rows() { return env::present("QUENLOR_DWA_DIRECT_ARTIFACT_ROWS"); }
bool profile_dwa_runtime_build() { return env::present("QUENLOR_PROFILE_DWA_RUNTIME_BUILD"); }
bool profile_dwa_runtime() { return env::present("QUENLOR_PROFILE_DWA_RUNTIME"); }
bool profile_dwa_layout() { return env::present("QUENLOR_PROFILE_DWA_LAYOUT"); }
bool profile_dwa_fast_wire() { return env::present("QUENLOR_PROFILE_DWA_FAST_WIRE"); }

bool profile_determinize() { return env::value("QUENLOR_PROFILE_DETERMINIZE", env::kExact) == "1"; }

DeterminizeSwitches determinize_switches() {
  DeterminizeSwitches s;
  s.waves_forced = env::present("QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES");
  s.waves_disabled = env::present("QUENLOR_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES");
  const std::uint64_t wave_default = s.wave_max;
  s.wave_max = env::number("QUENLOR_DETERMINIZE_WAVE_MAX", wave_default, env::kUnicode);
  if (s.wave_max == 0) s.wave_max = wave_default;
  s.parallel_labels = env::present("QUENLOR_DETERMINIZE_PARALLEL_DIRECT_LABELS");
  s.max_states = std::min<std::uint64_t>(
      env::number(kWeightedDeterminizeMaxStatesVariable, kDefaultWeightedDeterminizeMaxStates, env::kUnicode),
      0xFFFFFFFEull);
  return s;
}

bool normalize_direct_singletons_enabled(std::size_t nwa_states) {
  if (env::present("QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS")) return false;
  if (env::present("QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS")) return true;
  return nwa_states >= env::number("QUENLOR_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES", 16384, env::kUnicode);
}

bool validate_determinize_normalize_singletons() {
  return env::present("QUENLOR_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS");
}

bool assert_grouped_determinize_equivalence() { return env::present("QUENLOR_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE"); }

bool profile_token_nwa_minimize() {
  return profile_compile_present() || env::present("QUENLOR_PROFILE_TOKEN_NWA_MINIMIZE");
}

bool assume_token_nwa_trimmed() { return env::present("QUENLOR_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED"); }

bool profile_token_nwa_quotient_parts() { return env::present("QUENLOR_PROFILE_TOKEN_NWA_QUOTIENT_PARTS"); }

bool reconstruction_token_range_coalescing_enabled() {
  static const bool enabled =
      minimize_acyclic::parse_coalescing(env::value("QUENLOR_WEIGHT_UNION_COALESCE_TOKEN_RANGES", kTrimmed));
  return enabled;
}

std::optional<std::string> direct_overlay_slots_setting() {
  return env::value("QUENLOR_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", kTrimmed);
}

std::optional<std::string> force_overlap_indexed_setting() {
  return env::value("QUENLOR_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", kTrimmed);
}

std::optional<std::string> pointwise_tsid_ranges_setting() {
  return env::value("QUENLOR_POINTWISE_TSID_RANGES", kTrimmed);
}

std::optional<std::string> direct_pointwise_reconstruct_setting() {
  return env::value("QUENLOR_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT", kTrimmed);
}

bool weighted_minimize_small_direct_disabled() {
  return env::present("QUENLOR_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT");
}

bool weighted_minimize_forward_domains_asserted() {
  return env::present("QUENLOR_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS");
}

bool monotone_pointwise_disabled() { return env::present("QUENLOR_DISABLE_MONOTONE_POINTWISE"); }

bool weighted_minimize_pairwise_small_disabled() {
  return env::present("QUENLOR_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL");
}

std::uint64_t dwa_equivalence_max_product_states() {
  static const std::uint64_t value = env::number("QUENLOR_DWA_EQUIVALENCE_MAX_PRODUCT_STATES", 20'000'000ULL);
  return value;
}

namespace minimize_acyclic {

bool profile_enabled() { return profile_compile_present(); }

namespace {
std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
}  // namespace

bool parse_coalescing(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = lowered(*value);
  return !(v.empty() || v == "0" || v == "false");
}

bool parse_force_overlap(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = lowered(*value);
  return v.empty() || v == "1" || v == "true";
}

bool parse_tsid_ranges_on(const std::optional<std::string>& value) { return parse_coalescing(value); }

bool parse_tsid_ranges_auto(const std::optional<std::string>& value) { return value && lowered(*value) == "auto"; }

std::size_t hybrid_overlay_slots(const std::optional<std::string>& value, std::size_t fallback) {
  if (!value) return fallback;
  const std::optional<std::uint64_t> n = env::parse_number(*value);
  if (!n) return fallback;
  if (*n == 0) return 0;
  if (*n > (std::uint64_t{1} << 63)) return 0;
  return static_cast<std::size_t>(std::bit_ceil(*n));
}

std::size_t interner_overlay_slots(const std::optional<std::string>& value) {
  if (!value) return 0;
  const std::optional<std::uint64_t> n = env::parse_number(*value);
  if (!n || *n == 0 || *n > (std::uint64_t{1} << 63)) return 0;
  return static_cast<std::size_t>(std::bit_ceil(*n));
}

bool parse_direct_reconstruct(const std::optional<std::string>& value) {
  if (!value) return true;
  const std::string v = lowered(*value);
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

}  // namespace minimize_acyclic

}  // namespace quenlor::weighted_automata
