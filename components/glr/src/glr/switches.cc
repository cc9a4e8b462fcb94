// The GLR component's environment switches and limits; see switches.h.
#include "glr/switches.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "glr/table/build/builders.h"
#include "glr/table/optimize/optimize.h"
#include "glr/table/optimize/unit_inline.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/glr/gss/disallow_alternatives.h"
#include "quenlor/glr/gss/leveled_gss.h"
#include "quenlor/glr/gss/lower.h"
#include "quenlor/glr/normalization/normalization.h"
#include "quenlor/glr/parser/profile.h"
#include "quenlor/glr/parser/provider.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/table/build.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/invariant/env.h"

namespace quenlor::glr {
namespace {

// Optional "+", digits fitting 64 bits, valid UTF-8, not trimmed; unset, a
// failure or 0 give the default, so every such limit is at least 1.
std::uint64_t exact_limit_or(const char* name, std::uint64_t fallback) {
  const std::uint64_t value = env::number(name, env::kExact).value_or(0);
  return value == 0 ? fallback : value;
}

std::optional<std::uint32_t> u32_number(const char* name) {
  const std::optional<std::uint64_t> value = env::number(name, env::kBytes);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::uint64_t glr_max_advance_steps() {
  static const std::uint64_t value = env::number("QUENLOR_GLR_MAX_ADVANCE_STEPS", 100'000'000ULL);
  return value;
}

std::uint64_t glr_max_admission_steps() {
  static const std::uint64_t value = env::number("QUENLOR_GLR_MAX_ADMISSION_STEPS", 100'000'000ULL);
  return value;
}

bool stack_effect_to_stacks_fallback_disabled() {
  static const bool value = env::truthy("QUENLOR_DISABLE_STACK_EFFECT_TO_STACKS_FALLBACK");
  return value;
}

bool guarded_stack_to_stacks_fallback_disabled() {
  static const bool value = env::truthy("QUENLOR_DISABLE_GUARDED_STACK_TO_STACKS_FALLBACK");
  return value;
}

std::uint8_t advance_assertion_flags() {
  static const std::uint8_t flags = [] {
    std::uint8_t bits = 0;
    if (env::truthy("QUENLOR_ASSERT_ADVANCE_DISTRIBUTIVITY")) bits |= 1;
    if (env::truthy("QUENLOR_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE")) bits |= 2;
    return bits;
  }();
  return flags;
}

bool nondet_wave_specializations_enabled() {
  static const bool value = env::truthy("QUENLOR_ENABLE_NONDET_WAVE_SPECIALIZATIONS");
  return value;
}

bool provider_reduction_prefix_enabled() {
  static const bool value = provider_reduction_policy_value(env::value("QUENLOR_PROVIDER_REDUCTION_PREFIX", env::kExact));
  return value;
}

bool provider_resume_reductions_enabled() {
  static const bool value =
      provider_reduction_policy_value(env::value("QUENLOR_PROVIDER_RESUME_REDUCTIONS", env::kExact));
  return value;
}

bool provider_light_start_enabled() {
  static const bool value = provider_light_start_policy(env::value("QUENLOR_PROVIDER_LIGHT_START", env::kExact));
  return value;
}

bool assert_row_presence_exact_enabled() {
  static const bool value = env::truthy("QUENLOR_ASSERT_ROW_PRESENCE_EXACT");
  return value;
}

std::uint64_t gss_max_operation_steps() {
  static const std::uint64_t value = env::number("QUENLOR_GSS_MAX_OPERATION_STEPS", 500'000'000ULL);
  return value;
}

std::uint64_t gss_max_stack_depth() {
  static const std::uint64_t value =
      std::min<std::uint64_t>(env::number("QUENLOR_GSS_MAX_STACK_DEPTH", 10'000'000ULL), 0xFFFF'FFF0ULL);
  return value;
}

bool partial_segment_pop_enabled() {
  static const bool value = !env::present("QUENLOR_DISABLE_PARTIAL_SEGMENT_POP");
  return value;
}

std::uint64_t max_accumulator_alternatives() {
  static const std::uint64_t value = env::number("QUENLOR_GLR_MAX_ACCUMULATOR_ALTERNATIVES", 1024);
  return value;
}

std::optional<GlrTableConstruction> glr_table_construction_override() {
  const std::optional<std::string> value = env::value(kGlrTableConstructionVariable, env::kBytes);
  if (!value) return std::nullopt;
  if (*value == "legacy" || *value == "legacy-row-bisim" || *value == "row-bisim") {
    return GlrTableConstruction::LegacyRowBisim;
  }
  if (*value == "lalr") return GlrTableConstruction::Lalr;
  if (*value == "core-lac") return GlrTableConstruction::ExperimentalCoreMerged;
  return std::nullopt;
}

bool lookahead_factor_debug_enabled() { return env::present("QUENLOR_DEBUG_LOOKAHEAD_FACTOR"); }

bool fast_lookahead_factor_validation_enabled() { return env::present("QUENLOR_VALIDATE_FAST_LOOKAHEAD_FACTOR"); }

bool default_action_rows_enabled() { return !env::truthy("QUENLOR_DISABLE_DEFAULT_ACTION_ROWS"); }

bool profile_compile_enabled() {
  return env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
}

bool lr1_preclosure_reuse_enabled() { return !env::present("QUENLOR_DISABLE_LR1_PRECLOSURE_REUSE"); }

bool lr1_emission_cache_enabled() { return !env::truthy("QUENLOR_DISABLE_LR1_EMISSION_CACHE"); }

std::uint64_t lr1_item_sets_max_states() { return env::number(build::kLr1MaxStatesVar, build::kLr1MaxStatesDefault); }

std::uint64_t lr1_item_sets_max_items() { return env::number(build::kLr1MaxItemsVar, build::kLr1MaxItemsDefault); }

std::uint64_t lr1_item_sets_max_work() { return env::number(build::kLr1MaxWorkVar, build::kLr1MaxWorkDefault); }

std::uint64_t glr_table_max_advance_words() {
  static const std::uint64_t value = env::number("QUENLOR_GLR_TABLE_MAX_ADVANCE_WORDS", std::uint64_t{1} << 28);
  return value;
}

bool profile_serialization_enabled() { return env::present("QUENLOR_PROFILE_SERIALIZATION"); }

bool flat_lr0_kernels_disabled() { return env::present("QUENLOR_DISABLE_FLAT_LR0_KERNELS"); }

bool flat_lr0_kernels_asserted() { return env::present("QUENLOR_ASSERT_FLAT_LR0_KERNELS"); }

bool slr_fast_path_enabled() {
  return !env::one_of("QUENLOR_LALR_TRY_SLR_FAST_PATH", env::kBytes, {"0", "no", "off", "false"});
}

std::uint64_t lalr_table_max_cells() { return env::number(build::kLalrMaxCellsVar, build::kLalrMaxCellsDefault); }

bool lalr_early_identity_quotient() {
  return env::truthy("QUENLOR_LALR_EARLY_IDENTITY_QUOTIENT", env::kBytes, true);
}

bool direct_core_table_disabled() { return env::truthy("QUENLOR_DISABLE_DIRECT_CORE_TABLE"); }

std::uint32_t row_bisim_max_pre_merge_states() {
  return u32_number("QUENLOR_ROW_BISIM_MAX_PRE_MERGE_STATES").value_or(0);
}

std::uint32_t same_core_max_pre_merge_states() {
  return u32_number("QUENLOR_SAME_CORE_MAX_PRE_MERGE_STATES").value_or(4096);
}

std::uint32_t unit_inline_max_pre_merge_states() {
  return u32_number("QUENLOR_UNIT_REDUCTION_INLINE_MAX_PRE_MERGE_STATES").value_or(8192);
}

bool incremental_row_merge_enabled() {
  return !env::one_of("QUENLOR_INCREMENTAL_ROW_MERGE", env::kBytes, {"0", "no", "off", "false"});
}

bool force_iterative_row_merge() { return env::falsy_off("QUENLOR_FORCE_ITERATIVE_ROW_MERGE"); }

bool row_merge_detail_profile() { return env::one_of("QUENLOR_PROFILE_GLR_ROW_MERGE_DETAIL", env::kRaw, {"1"}); }

bool core_merge_detail_profile() { return env::one_of("QUENLOR_PROFILE_GLR_CORE_MERGE_DETAIL", env::kRaw, {"1"}); }

std::uint64_t null_inlining_max_variants() {
  return env::number(kNullInliningMaxVariantsVar, kNullInliningMaxVariantsDefault);
}

bool direct_regular_profile_enabled() { return env::present("QUENLOR_PROFILE_COMPILE"); }

bool direct_regular_dag_rows_enabled() { return !env::present("QUENLOR_DISABLE_DIRECT_REGULAR_DAG_ROWS"); }

bool static_direct_regular_compact_table_disabled() {
  return env::truthy("QUENLOR_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE");
}

bool advance_trace_enabled() {
  static const bool value = env::truthy("QUENLOR_PROFILE_ADVANCE_TRACE");
  return value;
}

NormalizeLimits normalize_limits() {
  static const NormalizeLimits limits{env::number(kNormalizeMaxIterationsVar, kNormalizeMaxIterationsDefault),
                                      env::number(kNormalizeMaxRulesVar, kNormalizeMaxRulesDefault),
                                      env::number(kNormalizeMaxSymbolsVar, kNormalizeMaxSymbolsDefault)};
  return limits;
}

namespace {

// ASCII-trimmed, case-insensitive "1", "on", "yes", "true"; read per call.
bool env_enabled(const char* name) { return env::truthy(name, env::kUnicode); }

}  // namespace

bool normalization_validation_enabled() {
  return env_enabled("QUENLOR_VALIDATE_COMPILER_TEMPLATES") || env_enabled("QUENLOR_VALIDATE_COMPILER_NORMALIZATION");
}

bool unit_reduction_inlining_disabled() {
  return env::truthy("QUENLOR_DISABLE_UNIT_REDUCTION_INLINING", env::kUnicode);
}

bool unit_inline_completed_work_abort() {
  return env::falsy_off("QUENLOR_UNIT_INLINE_COMPLETED_WORK_ABORT", env::kUnicode, true);
}

std::uint64_t unit_inline_state_max_stack_visits() {
  return exact_limit_or("QUENLOR_UNIT_REDUCTION_INLINE_STATE_MAX_STACK_VISITS", 512);
}

SuffixQuotientLimits suffix_quotient_limits() {
  SuffixQuotientLimits l;
  l.max_states = exact_limit_or("QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_STATES", l.max_states);
  l.max_alts = exact_limit_or("QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_ALTS", l.max_alts);
  l.max_width = exact_limit_or("QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WIDTH", l.max_width);
  l.max_depth = exact_limit_or("QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_DEPTH", l.max_depth);
  l.max_visits = exact_limit_or("QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_VISITS", l.max_visits);
  l.max_effect_depth = exact_limit_or("QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_EFFECT_DEPTH", l.max_effect_depth);
  return l;
}

namespace optimize {

bool recognizer_suffix_quotient_disabled() {
  return env::falsy_off("QUENLOR_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT", env::kUnicode);
}

bool stack_shift_canonicalization_disabled() {
  return env::falsy_off("QUENLOR_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION", env::kUnicode);
}

StackInlineSettings StackInlineSettings::from_env() {
  StackInlineSettings s;
  s.canonicalize = !stack_shift_canonicalization_disabled();
  if (const std::optional<std::string> text = env::value("QUENLOR_MAX_GUARDED_STACK_EFFECTS", env::kExact)) {
    s.max_guarded_effects = env::parse_number(*text).value_or(0);
  }
  const std::uint64_t depth = env::number(kInlineMaxEffectDepthVar, env::kExact).value_or(0);
  if (depth != 0) s.max_effect_depth = static_cast<std::uint32_t>(std::min<std::uint64_t>(depth, UINT32_MAX));
  return s;
}

UnitInlineBudget UnitInlineBudget::from_env() {
  UnitInlineBudget budget(exact_limit_or(kInlineMaxWorkVar, kDefaultMaxWork), exact_limit_or(kInlineMaxIterationsVar, 64),
                          exact_limit_or(kInlineMaxCellsVar, 2'000'000),
                          exact_limit_or(kInlineMaxSyntheticStatesVar, 4096),
                          exact_limit_or(kInlineMaxStackVisitsVar, 100'000));
  return budget;
}

}  // namespace optimize

}  // namespace quenlor::glr
