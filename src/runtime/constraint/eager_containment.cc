#include "runtime/constraint/eager_containment.h"

#include <chrono>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

EagerContainmentPlan eager_containment_plan(const Constraint& constraint, const artifact::DynamicMaskVocab& working,
                                            bool slice_leftovers_ran, const DynamicRebuildSettings& settings) {
  if (!slice_leftovers_ran) return {};
  const bool by_default = plan_mask_engine(constraint) == MaskEngine::Dynamic &&
                          !working.grammar_quotiented() && settings.eager_containment;
  if (by_default) return {true, settings.eager_containment_max_states};
  if (settings.eager_containment_forced) return {true, std::nullopt};
  return {};
}

double prepare_eager_containment_quotients(const Constraint& constraint, artifact::DynamicMaskVocab& working,
                                           bool slice_leftovers_ran, const base::U8Set* safe_plus_slice_bytes,
                                           const DynamicRebuildSettings& settings) {
  const EagerContainmentPlan plan = eager_containment_plan(constraint, working, slice_leftovers_ran, settings);
  if (!plan.run) return 0.0;
  const auto start = std::chrono::steady_clock::now();
  if (safe_plus_slice_bytes == nullptr) {
    fail_internal_invariant("safe+ slice prepared before containment quotient construction");
  }
  working.prepare_runtime_projected_terminal_quotients(*constraint.tokenizer, *safe_plus_slice_bytes,
                                                       plan.max_states);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const artifact::PreparedMasterProverOptions options = artifact::PreparedMasterProverOptions::from_env();
  const diag::Sink lines = diag::Sink::when(settings.profile || options.profile);
  if (lines.on()) {
    lines.line("[quenlor/profile][eager_containment_quotients] prepared=%s elapsed_ms=%.3f",
               working.projected_terminal_quotient_available() ? "true" : "false", ms);
  }
  if (settings.prepared_master_provers) {
    const auto provers_start = std::chrono::steady_clock::now();
    const artifact::PreparedMasterProverReport report =
        working.prepare_master_provers_all_sources(*constraint.tokenizer, options);
    if (lines.on()) {
      lines.line("[quenlor/profile][prepared_master_provers] entries=%llu product_pairs=%llu restored=false "
                 "elapsed_ms=%.3f",
                 static_cast<unsigned long long>(report.entries), static_cast<unsigned long long>(report.product_pairs),
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - provers_start).count());
    }
  }
  return ms;
}

}  // namespace quenlor::runtime
