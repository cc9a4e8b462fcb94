// The GLR component's switch and limit values and the readers its public
// headers still declare; see switches.h.
#include "quenlor/glr/settings.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "glr/table/build/builders.h"
#include "quenlor/glr/parser/lookahead_factor.h"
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
  static const std::uint64_t value = env::number("QUENLOR_GSS_MAX_OPERATION_STEPS", 1'000'000ULL);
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

bool default_action_rows_enabled() { return !env::truthy("QUENLOR_DISABLE_DEFAULT_ACTION_ROWS"); }

namespace {

std::optional<GlrTableConstruction> construction_named(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  if (*value == "legacy" || *value == "legacy-row-bisim" || *value == "row-bisim") {
    return GlrTableConstruction::LegacyRowBisim;
  }
  if (*value == "lalr") return GlrTableConstruction::Lalr;
  if (*value == "core-lac") return GlrTableConstruction::ExperimentalCoreMerged;
  return std::nullopt;
}

constexpr Settings kDefaults{};
static_assert(kDefaults.lr1_item_sets_max_states == build::kLr1MaxStatesDefault);
static_assert(kDefaults.lr1_item_sets_max_items == build::kLr1MaxItemsDefault);
static_assert(kDefaults.lr1_item_sets_max_work == build::kLr1MaxWorkDefault);
static_assert(kDefaults.lr1_item_sets_max_rules == build::kLr1MaxRulesDefault);
static_assert(kDefaults.lalr_table_max_cells == build::kLalrMaxCellsDefault);
static_assert(kDefaults.null_inlining_max_variants == kNullInliningMaxVariantsDefault);
static_assert(kDefaults.normalize_max_growth == kNormalizeMaxGrowthDefault);
static_assert(kDefaults.null_inlining_max_positions == kNullInliningMaxPositionsDefault);
static_assert(kDefaults.merge_max_flattened_symbols == kMergeMaxFlattenedSymbolsDefault);
static_assert(kDefaults.unit_inline_max_work == optimize::kDefaultMaxWork);
static_assert(kDefaults.unit_inline_max_effect_depth == optimize::kDefaultMaxEffectDepth);

}  // namespace

Settings Settings::read() {
  Settings s;
  s.profile_compile = env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
  s.direct_regular_profile = env::present("QUENLOR_PROFILE_COMPILE");

  s.construction_override = construction_named(env::value(kGlrTableConstructionVariable, env::kBytes));
  s.lr1_preclosure_reuse = !env::present("QUENLOR_DISABLE_LR1_PRECLOSURE_REUSE");
  s.lr1_emission_cache = !env::truthy("QUENLOR_DISABLE_LR1_EMISSION_CACHE");
  s.lr1_item_sets_max_states = env::number(build::kLr1MaxStatesVar, build::kLr1MaxStatesDefault);
  s.lr1_item_sets_max_items = env::number(build::kLr1MaxItemsVar, build::kLr1MaxItemsDefault);
  s.lr1_item_sets_max_work = env::number(build::kLr1MaxWorkVar, build::kLr1MaxWorkDefault);
  s.lr1_item_sets_max_rules = env::number(build::kLr1MaxRulesVar, build::kLr1MaxRulesDefault);
  s.flat_lr0_kernels_disabled = env::present("QUENLOR_DISABLE_FLAT_LR0_KERNELS");
  s.flat_lr0_kernels_asserted = env::present("QUENLOR_ASSERT_FLAT_LR0_KERNELS");
  s.slr_fast_path = !env::one_of("QUENLOR_LALR_TRY_SLR_FAST_PATH", env::kBytes, {"0", "no", "off", "false"});
  s.lalr_table_max_cells = env::number(build::kLalrMaxCellsVar, build::kLalrMaxCellsDefault);
  s.lalr_early_identity_quotient = env::truthy("QUENLOR_LALR_EARLY_IDENTITY_QUOTIENT", env::kBytes, true);
  s.direct_core_table_disabled = env::truthy("QUENLOR_DISABLE_DIRECT_CORE_TABLE");
  s.direct_regular_dag_rows = !env::present("QUENLOR_DISABLE_DIRECT_REGULAR_DAG_ROWS");
  s.static_direct_regular_compact_table_disabled = env::truthy("QUENLOR_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE");

  s.row_bisim_max_pre_merge_states = u32_number("QUENLOR_ROW_BISIM_MAX_PRE_MERGE_STATES").value_or(0);
  s.same_core_max_pre_merge_states = u32_number("QUENLOR_SAME_CORE_MAX_PRE_MERGE_STATES").value_or(4096);
  s.unit_inline_max_pre_merge_states = u32_number("QUENLOR_UNIT_REDUCTION_INLINE_MAX_PRE_MERGE_STATES").value_or(8192);
  s.incremental_row_merge = !env::one_of("QUENLOR_INCREMENTAL_ROW_MERGE", env::kBytes, {"0", "no", "off", "false"});
  s.force_iterative_row_merge = env::falsy_off("QUENLOR_FORCE_ITERATIVE_ROW_MERGE");
  s.row_merge_detail_profile = env::one_of("QUENLOR_PROFILE_GLR_ROW_MERGE_DETAIL", env::kRaw, {"1"});
  s.core_merge_detail_profile = env::one_of("QUENLOR_PROFILE_GLR_CORE_MERGE_DETAIL", env::kRaw, {"1"});
  s.default_action_rows = default_action_rows_enabled();
  s.unit_reduction_inlining_disabled = env::truthy("QUENLOR_DISABLE_UNIT_REDUCTION_INLINING", env::kUnicode);
  s.unit_inline_completed_work_abort = env::falsy_off("QUENLOR_UNIT_INLINE_COMPLETED_WORK_ABORT", env::kUnicode, true);
  s.unit_inline_kept_predecessor_layers_disabled =
      env::truthy("QUENLOR_DISABLE_GLR_KEPT_PREDECESSOR_LAYERS", env::kUnicode);
  s.unit_inline_state_max_stack_visits = exact_limit_or("QUENLOR_UNIT_REDUCTION_INLINE_STATE_MAX_STACK_VISITS", 512);
  s.unit_inline_max_work = exact_limit_or(optimize::kInlineMaxWorkVar, optimize::kDefaultMaxWork);
  s.unit_inline_max_iterations = exact_limit_or(optimize::kInlineMaxIterationsVar, 64);
  s.unit_inline_max_cells = exact_limit_or(optimize::kInlineMaxCellsVar, 2'000'000);
  s.unit_inline_max_synthetic_states = exact_limit_or(optimize::kInlineMaxSyntheticStatesVar, 4096);
  s.unit_inline_max_stack_visits = exact_limit_or(optimize::kInlineMaxStackVisitsVar, 100'000);
  s.stack_shift_canonicalization_disabled =
      env::falsy_off("QUENLOR_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION", env::kUnicode);
  if (const std::optional<std::string> text = env::value("QUENLOR_MAX_GUARDED_STACK_EFFECTS", env::kExact)) {
    s.max_guarded_stack_effects = env::parse_number(*text).value_or(0);
  }
  const std::uint64_t depth = env::number(optimize::kInlineMaxEffectDepthVar, env::kExact).value_or(0);
  if (depth != 0) s.unit_inline_max_effect_depth = static_cast<std::uint32_t>(std::min<std::uint64_t>(depth, UINT32_MAX));
  s.recognizer_suffix_quotient_disabled = env::falsy_off("QUENLOR_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT", env::kUnicode);
  SuffixQuotientLimits& l = s.suffix_quotient;
  l.max_states = exact_limit_or("QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_STATES", l.max_states);
  l.max_alts = exact_limit_or("QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_ALTS", l.max_alts);
  l.max_width = exact_limit_or("QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WIDTH", l.max_width);
  l.max_depth = exact_limit_or("QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_DEPTH", l.max_depth);
  l.max_visits = exact_limit_or("QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_VISITS", l.max_visits);
  l.max_effect_depth = exact_limit_or("QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_EFFECT_DEPTH", l.max_effect_depth);

  s.normalization_validation = env::truthy("QUENLOR_VALIDATE_COMPILER_TEMPLATES", env::kUnicode) ||
                               env::truthy("QUENLOR_VALIDATE_COMPILER_NORMALIZATION", env::kUnicode);
  s.normalize_max_growth = env::number(kNormalizeMaxGrowthVar, kNormalizeMaxGrowthDefault);
  s.merge_max_flattened_symbols = env::number(kMergeMaxFlattenedSymbolsVar, kMergeMaxFlattenedSymbolsDefault);
  s.null_inlining_max_variants = env::number(kNullInliningMaxVariantsVar, kNullInliningMaxVariantsDefault);
  s.null_inlining_max_positions =
      std::min<std::uint64_t>(env::number(kNullInliningMaxPositionsVar, kNullInliningMaxPositionsDefault), 62);
  return s;
}

StoredTableSettings StoredTableSettings::read() {
  StoredTableSettings s;
  s.max_advance_words = env::number("QUENLOR_GLR_TABLE_MAX_ADVANCE_WORDS", s.max_advance_words);
  s.profile_serialization = env::present("QUENLOR_PROFILE_SERIALIZATION");
  return s;
}

LookaheadFactorSettings LookaheadFactorSettings::read() {
  LookaheadFactorSettings s;
  s.debug = env::present("QUENLOR_DEBUG_LOOKAHEAD_FACTOR");
  s.validate_fast = env::present("QUENLOR_VALIDATE_FAST_LOOKAHEAD_FACTOR");
  return s;
}

StepSettings StepSettings::read() {
  StepSettings s;
  s.max_advance_steps = env::number("QUENLOR_GLR_MAX_ADVANCE_STEPS", s.max_advance_steps);
  s.max_admission_steps = env::number("QUENLOR_GLR_MAX_ADMISSION_STEPS", s.max_admission_steps);
  s.stack_effect_to_stacks_fallback_disabled = env::truthy("QUENLOR_DISABLE_STACK_EFFECT_TO_STACKS_FALLBACK");
  s.guarded_stack_to_stacks_fallback_disabled = env::truthy("QUENLOR_DISABLE_GUARDED_STACK_TO_STACKS_FALLBACK");
  s.admission_facts = !env::truthy("QUENLOR_DISABLE_ADMISSION_FACTS");
  s.flat_chain_facts = !env::truthy("QUENLOR_DISABLE_FLAT_CHAIN_FACTS");
  s.nondet_reduction_chains = !env::truthy("QUENLOR_DISABLE_NONDET_REDUCTION_CHAINS");
  s.nondet_chain_ladders = !env::truthy("QUENLOR_DISABLE_NONDET_CHAIN_LADDERS");
  s.nondet_ladder_waves = !env::truthy("QUENLOR_DISABLE_NONDET_LADDER_WAVES");
  s.nondet_pairwise_unions = !env::truthy("QUENLOR_DISABLE_NONDET_PAIRWISE_UNIONS");
  s.nondet_unsubtracted_waves = !env::truthy("QUENLOR_DISABLE_NONDET_UNSUBTRACTED_WAVES");
  s.assert_nondet_waves_exact = env::truthy("QUENLOR_ASSERT_NONDET_WAVES_EXACT");
  return s;
}

const StepSettings& step_settings() {
  static const StepSettings settings = StepSettings::read();
  return settings;
}

namespace optimize {

StackInlineSettings StackInlineSettings::from(const Settings& settings) {
  StackInlineSettings s;
  s.canonicalize = !settings.stack_shift_canonicalization_disabled;
  s.max_guarded_effects = settings.max_guarded_stack_effects;
  s.max_effect_depth = settings.unit_inline_max_effect_depth;
  return s;
}

UnitInlineBudget UnitInlineBudget::from(const Settings& settings) {
  return UnitInlineBudget(settings.unit_inline_max_work, settings.unit_inline_max_iterations,
                          settings.unit_inline_max_cells, settings.unit_inline_max_synthetic_states,
                          settings.unit_inline_max_stack_visits);
}

}  // namespace optimize

}  // namespace quenlor::glr
