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

PackedSettings PackedSettings::read() {
  PackedSettings s;
  s.profile_serialization = env::present("QUENLOR_PROFILE_DWA_SERIALIZATION");
  s.direct_artifact_rows = env::present("QUENLOR_DWA_DIRECT_ARTIFACT_ROWS");
  s.profile_runtime_build = env::present("QUENLOR_PROFILE_DWA_RUNTIME_BUILD");
  s.profile_runtime = env::present("QUENLOR_PROFILE_DWA_RUNTIME");
  s.profile_layout = env::present("QUENLOR_PROFILE_DWA_LAYOUT");
  s.profile_fast_wire = env::present("QUENLOR_PROFILE_DWA_FAST_WIRE");
  return s;
}

DeterminizeSettings DeterminizeSettings::read() {
  DeterminizeSettings s;
  s.profile = env::value("QUENLOR_PROFILE_DETERMINIZE", env::kExact) == "1";
  s.waves_forced = env::present("QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES");
  s.waves_disabled = env::present("QUENLOR_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES");
  const std::uint64_t wave_default = s.wave_max;
  s.wave_max = env::number("QUENLOR_DETERMINIZE_WAVE_MAX", wave_default, env::kUnicode);
  if (s.wave_max == 0) s.wave_max = wave_default;
  s.parallel_labels = env::present("QUENLOR_DETERMINIZE_PARALLEL_DIRECT_LABELS");
  s.max_states = std::min<std::uint64_t>(
      env::number(kWeightedDeterminizeMaxStatesVariable, kDefaultWeightedDeterminizeMaxStates, env::kUnicode),
      0xFFFFFFFEull);
  s.normalize_singletons_disabled = env::present("QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS");
  s.normalize_singletons_forced = env::present("QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS");
  s.normalize_singleton_min_states =
      env::number("QUENLOR_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES", 16384, env::kUnicode);
  s.validate_normalize_singletons = env::present("QUENLOR_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS");
  s.assert_grouped_equivalence = env::present("QUENLOR_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE");
  return s;
}

bool normalize_direct_singletons_enabled(std::size_t nwa_states) {
  return DeterminizeSettings::read().normalize_singletons(nwa_states);
}

std::uint64_t weighted_determinize_max_states() { return DeterminizeSettings::read().max_states; }

TokenNwaSettings TokenNwaSettings::read() {
  TokenNwaSettings s;
  s.profile_minimize = profile_compile_present() || env::present("QUENLOR_PROFILE_TOKEN_NWA_MINIMIZE");
  s.assume_trimmed = env::present("QUENLOR_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED");
  s.profile_quotient_parts = env::present("QUENLOR_PROFILE_TOKEN_NWA_QUOTIENT_PARTS");
  return s;
}

EquivalenceSettings EquivalenceSettings::read() {
  EquivalenceSettings s;
  s.max_product_states = env::number("QUENLOR_DWA_EQUIVALENCE_MAX_PRODUCT_STATES", 20'000'000ULL);
  return s;
}

namespace minimize_acyclic {

Switches Switches::read() {
  Switches s;
  s.profile = profile_compile_present();
  s.disable_small_direct = env::present("QUENLOR_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT");
  s.assert_forward_domains = env::present("QUENLOR_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS");
  s.disable_monotone_pointwise = env::present("QUENLOR_DISABLE_MONOTONE_POINTWISE");
  s.disable_pairwise_small = env::present("QUENLOR_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL");
  s.force_overlap_indexed =
      parse_force_overlap(env::value("QUENLOR_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", kTrimmed));
  const auto ranges = env::value("QUENLOR_POINTWISE_TSID_RANGES", kTrimmed);
  s.tsid_ranges = parse_tsid_ranges_on(ranges);
  s.tsid_ranges_auto = parse_tsid_ranges_auto(ranges);
  s.overlay_slots = env::value("QUENLOR_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", kTrimmed);
  s.direct_pointwise_reconstruct =
      parse_direct_reconstruct(env::value("QUENLOR_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT", kTrimmed));
  s.coalesce_token_ranges = parse_coalescing(env::value("QUENLOR_WEIGHT_UNION_COALESCE_TOKEN_RANGES", kTrimmed));
  return s;
}

}  // namespace minimize_acyclic

namespace minimize_acyclic {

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
