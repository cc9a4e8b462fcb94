// The adaptive runtime tokenizer; see adaptive_runtime_tokenizer.h.
#include "compiler/static_compile/adaptive_runtime_tokenizer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "compiler/switches.h"
#include "quenlor/invariant/diagnostics.h"

namespace quenlor::compiler::static_compile {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// The TSID of a source state; none when it has none the lists hold.
std::optional<std::uint32_t> tsid_of(std::span<const std::uint32_t> source_tsids, std::size_t tsid_count,
                                     std::uint32_t state) {
  if (state >= source_tsids.size()) return std::nullopt;
  const std::uint32_t tsid = source_tsids[state];
  if (tsid == kNone || tsid >= tsid_count) return std::nullopt;
  return tsid;
}

std::size_t clamp(std::uint64_t v) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

std::uint64_t adaptive_state_limit(std::uint32_t source_states, std::uint64_t configured) {
  return std::min<std::uint64_t>(std::max<std::uint64_t>(source_states, 1), configured);
}

std::uint64_t adaptive_transition_limit(std::uint64_t source_transitions, std::uint64_t percent) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t product = percent != 0 && source_transitions > kMax / percent ? kMax : source_transitions * percent;
  return std::max<std::uint64_t>(product / 100, 1);
}

std::optional<ProductTsids> product_tsid_sets(const std::vector<std::vector<std::uint32_t>>& subsets,
                                              std::span<const std::uint32_t> exact_sources,
                                              std::span<const std::uint32_t> source_tsids, std::size_t tsid_count) {
  ProductTsids out;
  out.sets.reserve(subsets.size());
  for (std::size_t i = 0; i < subsets.size(); ++i) {
    const std::uint32_t exact = i < exact_sources.size() ? exact_sources[i] : kNone;
    std::vector<std::uint32_t> set;
    if (exact != kNone) {
      const std::optional<std::uint32_t> tsid = tsid_of(source_tsids, tsid_count, exact);
      if (!tsid) return std::nullopt;
      set.push_back(*tsid);
      ++out.exact_closure_states;
    } else {
      for (const std::uint32_t member : subsets[i]) {
        const std::optional<std::uint32_t> tsid = tsid_of(source_tsids, tsid_count, member);
        if (!tsid) return std::nullopt;
        set.push_back(*tsid);
      }
      std::sort(set.begin(), set.end());
      set.erase(std::unique(set.begin(), set.end()), set.end());
      if (set.empty()) return std::nullopt;
      out.max_distinct_tsids = std::max<std::uint64_t>(out.max_distinct_tsids, set.size());
      ++(set.size() == 1 ? out.singleton_states : out.multi_tsid_states);
    }
    out.sets.push_back(std::move(set));
  }
  if (out.sets.empty()) return std::nullopt;
  return out;
}

std::optional<AdaptiveRuntimeTokenizer> adaptive_runtime_tokenizer(const lexer::Tokenizer& source,
                                                                   const artifact::ManyToOneIdMap& source_map,
                                                                   bool profile, bool exact_products) {
  if (!runtime_full_adaptive_enabled()) return std::nullopt;
  const std::uint32_t source_states = source.num_states();
  const std::uint64_t source_transitions = source.transition_count();
  const std::uint64_t state_limit = adaptive_state_limit(source_states, adaptive_runtime_max_states());
  const std::uint64_t transition_limit =
      adaptive_transition_limit(source_transitions, adaptive_runtime_transition_growth_percent());
  const auto start = Clock::now();

  std::optional<lexer::FullTokenizerDeterminization> determinized =
      source.try_full_determinization(clamp(state_limit), clamp(transition_limit));
  if (!determinized) {
    if (profile) {
      diag::line("[quenlor/profile][runtime_full_adaptive] selected=false reason=determinization_limit "
                 "source_states=%u state_limit=%llu transition_limit=%llu elapsed_ms=%.3f",
                 source_states, static_cast<unsigned long long>(state_limit),
                 static_cast<unsigned long long>(transition_limit), ms_since(start));
    }
    return std::nullopt;
  }
  const std::vector<std::uint32_t>& exact = determinized->source_states;
  if (exact_products && std::find(exact.begin(), exact.end(), kNone) != exact.end()) {
    if (profile) {
      diag::line("[quenlor/profile][runtime_full_adaptive] selected=false reason=inexact_product_state "
                 "source_states=%u candidate_states=%u elapsed_ms=%.3f",
                 source_states, determinized->tokenizer.num_states(), ms_since(start));
    }
    return std::nullopt;
  }
  const std::vector<std::vector<std::uint32_t>>& subsets = determinized->source_subsets;
  std::uint64_t memberships = 0;
  std::uint64_t longest_subset = 0;
  for (const auto& subset : subsets) {
    memberships += subset.size();
    longest_subset = std::max<std::uint64_t>(longest_subset, subset.size());
  }

  const std::size_t tsid_count = source_map.num_classes();
  const std::span<const std::uint32_t> source_tsids = source_map.original_to_internal;
  std::optional<ProductTsids> products =
      product_tsid_sets(subsets, determinized->source_states, source_tsids, tsid_count);
  // Fallback states keep their source state's TSID; a source state without
  // one declines like a product state would.
  bool fallbacks_mapped = true;
  for (std::uint32_t j = 0; j < source_states && fallbacks_mapped; ++j) {
    fallbacks_mapped = tsid_of(source_tsids, tsid_count, j).has_value();
  }
  if (!products || !fallbacks_mapped) {
    if (profile) {
      diag::line("[quenlor/profile][runtime_full_adaptive] selected=false reason=empty_tsid_subset "
                 "source_states=%u candidate_states=%u elapsed_ms=%.3f",
                 source_states, determinized->tokenizer.num_states(), ms_since(start));
    }
    return std::nullopt;
  }

  const auto products_count = static_cast<std::uint32_t>(subsets.size());
  std::vector<std::vector<std::uint32_t>> sets = std::move(products->sets);
  for (std::uint32_t j = 0; j < source_states; ++j) sets.push_back({*tsid_of(source_tsids, tsid_count, j)});

  AdaptiveRuntimeTokenizer out;
  lexer::Tokenizer fallback_source = source;
  lexer::FullTokenizerDeterminization finished =
      fallback_source.finish_full_determinization_with_source_fallback(std::move(*determinized));
  out.source_state_offset = finished.source_fallback_root;
  out.tokenizer = std::make_shared<lexer::Tokenizer>(std::move(finished.tokenizer));

  out.internal_tsid_to_states.assign(tsid_count, {});
  std::vector<std::uint32_t> own(sets.size());
  for (std::size_t state = 0; state < sets.size(); ++state) {
    own[state] = sets[state].front();
    for (const std::uint32_t tsid : sets[state]) {
      out.internal_tsid_to_states[tsid].push_back(static_cast<std::uint32_t>(state));
    }
  }
  out.state_map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::move(own), static_cast<std::uint32_t>(tsid_count));

  out.product_source_offsets.reserve(subsets.size() + 1);
  out.product_source_offsets.push_back(0);
  for (const auto& subset : finished.source_subsets) {
    out.product_source_states.insert(out.product_source_states.end(), subset.begin(), subset.end());
    out.product_source_offsets.push_back(static_cast<std::uint32_t>(out.product_source_states.size()));
  }
  out.product_exact_source_states = std::move(finished.source_states);

  if (profile) {
    diag::line("[quenlor/profile][runtime_full_adaptive] selected=true source_states=%u product_states=%u "
               "runtime_states=%u source_transitions=%llu runtime_transitions=%llu source_subset_memberships=%llu "
               "max_source_subset=%llu exact_closure_states=%llu singleton_states=%llu multi_tsid_states=%llu "
               "max_distinct_tsids=%llu elapsed_ms=%.3f",
               source_states, products_count, out.tokenizer->num_states(),
               static_cast<unsigned long long>(source_transitions),
               static_cast<unsigned long long>(out.tokenizer->transition_count()),
               static_cast<unsigned long long>(memberships), static_cast<unsigned long long>(longest_subset),
               static_cast<unsigned long long>(products->exact_closure_states),
               static_cast<unsigned long long>(products->singleton_states),
               static_cast<unsigned long long>(products->multi_tsid_states),
               static_cast<unsigned long long>(products->max_distinct_tsids), ms_since(start));
  }
  return out;
}

}  // namespace quenlor::compiler::static_compile
