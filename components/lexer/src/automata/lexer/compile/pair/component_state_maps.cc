// Component state maps of a structural pair: the proof roads tried, in a
// fixed order, for one pair of corresponding product components.
//
// Both components are first turned into plain mapping DFAs F and S (a fixed
// sequence has none, so such a pair has no map). Then: equal DFAs (the
// identity), the joint homomorphism walk, the layered bounded-suffix map, the
// zero-minimum repeat dominance map, the two UNSAFE overrides of those with a
// shorter horizon (only while QUENLOR_UNSAFE_STRUCTURAL_MAP_HORIZON asks),
// the vocabulary exact-state certifier (within its size limits, when one is
// installed) and the depth-bounded Moore map. Cheap structural proofs come
// before the constructions; the certifier, which builds two tokenizers and
// reads the vocabulary, comes last but one. The first road that finds a map
// ends the search.
#include <algorithm>
#include <chrono>
#include <string>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/expr/single_group_analysis.h"
#include "quenlor/lexer/compile/pair/structural_state_maps.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

const char* component_kind(const ProductComponent& component) {
  switch (component.node().index()) {
    case 2:
      return "virtual_fixed_sequence";
    case 3:
      return "virtual_bounded_repeat";
    default:
      return "materialized";
  }
}

std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace> lazy_suffix_trace(const ProductComponent& component) {
  if (const auto* lazy = std::get_if<ProductComponent::LazyZeroMinRepeatSuffix>(&component.node())) return lazy->trace;
  return nullptr;
}

std::size_t reachable_by_bytes(const DFA& dfa) {
  const std::vector<bool> reached = dfa.reachable_from_start([](std::uint32_t) { return true; });
  return static_cast<std::size_t>(std::count(reached.begin(), reached.end(), true));
}

std::string quoted_summary(const Expr& expr) { return debug_quote(expr_profile_summary(expr)); }

std::optional<ProductComponentStateMap> vocabulary_exact_map(const DFA& full, const DFA& synthesized,
                                                             const ComponentStateMapInputs& inputs) {
  const VocabularyExactStateCertifier certifier = installed_vocabulary_exact_state_certifier();
  if (certifier == nullptr || inputs.vocab == nullptr) return std::nullopt;
  const Tokenizer full_tokenizer = Regex{full}.into_tokenizer(1, nullptr);
  const Tokenizer synthesized_tokenizer = Regex{synthesized}.into_tokenizer(1, nullptr);
  static constexpr std::uint8_t kOnlyTerminal[1] = {1};
  std::optional<CertifiedVocabularyExactStateCandidates> certified =
      certifier(full_tokenizer, synthesized_tokenizer, *inputs.vocab, std::span<const std::uint8_t>(kOnlyTerminal));
  // An answer that does not cover every full state proves nothing.
  if (!certified || certified->preferred.size() != full.num_states() ||
      certified->candidates.size() != full.num_states()) {
    return std::nullopt;
  }
  return ProductComponentStateMap(ProductComponentStateMap::VocabularyExact{std::move(*certified)});
}

}  // namespace

ComponentStateMapSettings read_component_state_map_settings() {
  return read_component_state_map_settings(Settings::read());
}

ComponentStateMapSettings read_component_state_map_settings(const Settings& settings) {
  return ComponentStateMapSettings{settings.unsafe_structural_map_horizon,
                                   settings.structural_component_vocabulary_map_disabled};
}

std::optional<ProductComponentStateMap> product_component_state_map(std::uint64_t component,
                                                                    const ProductComponent& full,
                                                                    const ProductComponent& synthesized,
                                                                    const Expr& full_expr,
                                                                    const Expr& synthesized_expr,
                                                                    const ComponentStateMapInputs& inputs,
                                                                    const Settings& settings) {
  const auto start = std::chrono::steady_clock::now();
  const std::optional<DFA> f = product_component_mapping_dfa(full, settings.automata);
  if (!f) return std::nullopt;
  const std::optional<DFA> s = product_component_mapping_dfa(synthesized, settings.automata);
  if (!s) return std::nullopt;

  std::optional<ProductComponentStateMap> result;
  const char* path = "moore";
  const bool identical = *f == *s;
  if (identical) {
    std::vector<std::uint32_t> identity(f->num_states());
    for (std::uint32_t i = 0; i < identity.size(); ++i) identity[i] = i;
    result.emplace(ProductComponentStateMap::Direct{std::move(identity)});
    path = "identical_dfa";
  } else if (auto walked = deterministic_component_homomorphism_state_map(*f, *s)) {
    result.emplace(ProductComponentStateMap::Direct{std::move(*walked)});
    path = "deterministic_homomorphism";
  }

  if (inputs.profile && (identical || !result) && f->num_states() == s->num_states()) {
    diag::line(
        "[quenlor/profile][tokenizer] same_size_component_homomorphism_failed expr_equal=%s full_dfa_equal=%s "
        "full_states=%zu synthesized_states=%zu full_reachable=%zu synthesized_reachable=%zu full_expr=%s "
        "synthesized_expr=%s",
        full_expr == synthesized_expr ? "true" : "false", identical ? "true" : "false", f->num_states(),
        s->num_states(), reachable_by_bytes(*f), reachable_by_bytes(*s), quoted_summary(full_expr).c_str(),
        quoted_summary(synthesized_expr).c_str());
  }

  if (!result) {
    if (auto layered = direct_bounded_suffix_state_map(full_expr, synthesized_expr, *f, *s, inputs.depth,
                                                       inputs.relevant_bytes, inputs.horizon_vocabulary, settings,
                                                       inputs.profile)) {
      result.emplace(ProductComponentStateMap::LayeredBoundedSuffix{std::move(*layered)});
      path = "layered_bounded_suffix";
    }
  }
  if (!result) {
    if (auto dominance = zero_min_repeat_suffix_state_map(full_expr, synthesized_expr, *f, *s, lazy_suffix_trace(full),
                                                          lazy_suffix_trace(synthesized), inputs.depth,
                                                          inputs.horizon_vocabulary, settings, inputs.profile)) {
      result.emplace(ProductComponentStateMap::ZeroMinRepeatSuffix{std::move(*dominance)});
      path = "zero_min_repeat_suffix_dominance";
    }
  }
  if (!result) {
    const std::optional<std::uint64_t> unsafe = inputs.settings.unsafe_horizon;
    if (unsafe && *unsafe < inputs.depth) {
      if (auto layered = direct_bounded_suffix_state_map(full_expr, synthesized_expr, *f, *s, *unsafe,
                                                         inputs.relevant_bytes, std::nullopt, settings, inputs.profile)) {
        result.emplace(ProductComponentStateMap::LayeredBoundedSuffix{std::move(*layered)});
        path = "UNSAFE_layered_bounded_suffix_override";
      } else if (auto dominance = zero_min_repeat_suffix_state_map(full_expr, synthesized_expr, *f, *s,
                                                                   lazy_suffix_trace(full),
                                                                   lazy_suffix_trace(synthesized), *unsafe,
                                                                   std::nullopt, settings, inputs.profile)) {
        result.emplace(ProductComponentStateMap::ZeroMinRepeatSuffix{std::move(*dominance)});
        path = "UNSAFE_zero_min_repeat_suffix_dominance_override";
      }
    }
  }
  if (!result && !inputs.settings.vocabulary_map_disabled) {
    const std::uint64_t fn = f->num_states();
    const std::uint64_t sn = s->num_states();
    if (fn <= kVocabularyComponentMapMaxFullStates && sn <= kVocabularyComponentMapMaxSynthesizedStates &&
        fn * sn <= kVocabularyComponentMapMaxStatePairs) {
      if ((result = vocabulary_exact_map(*f, *s, inputs))) path = "bounded_component_vocabulary_exact";
    }
  }
  if (!result) {
    if (auto moore = exact_kbounded_single_group_state_map(*f, *s, inputs.depth, inputs.relevant_bytes)) {
      result.emplace(ProductComponentStateMap::Direct{std::move(*moore)});
      path = "moore";
    }
  }

  if (inputs.profile) {
    diag::line(
        "[quenlor/profile][tokenizer] structural_component_map component=%llu full_kind=%s synthesized_kind=%s "
        "full_states=%zu synthesized_states=%zu depth=%llu path=%s success=%s elapsed_ms=%.3f expr=%s",
        static_cast<unsigned long long>(component), component_kind(full), component_kind(synthesized),
        f->num_states(), s->num_states(), static_cast<unsigned long long>(inputs.depth), path,
        result ? "true" : "false", ms_since(start), quoted_summary(full_expr).c_str());
  }
  return result;
}

}  // namespace quenlor::lexer
