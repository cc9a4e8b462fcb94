// The recursive provider's factory fills: fill.cc's fills for a candidate
// set whose view is built only once some root can start a candidate. The
// dead-head preflight steps each root coordinate through the provider table
// by the candidates' first bytes and, where the domain records them, their
// second bytes; nothing live zeroes the scratch mask without building a
// view or walking.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/dynamic_mask/recursive_fill_roots.h"
#include "runtime/dynamic_mask/recursive_provider/provider.h"
#include "runtime/dynamic_mask/recursive_provider/transitions.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask::recursive_provider {
namespace {

using Clock = std::chrono::steady_clock;

unsigned long long factory_ns_since(Clock::time_point start) {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Whether some (root, first byte) pair can start a candidate. A pair whose
// first step ends a terminal is live without its second bytes: the
// continuation restarts in another configuration.
bool provider_heads_live(RecursiveConfigTransitions& table, std::span<const DynamicBranch<glr::ParserGss>> roots,
                         const PureMaskByteDomain& domain) {
  for (const DynamicBranch<glr::ParserGss>& root : roots) {
    for (int b = 0; b < 256; ++b) {
      const auto first = static_cast<std::uint8_t>(b);
      if (!domain.first_bytes.contains(first)) continue;
      const FullWalkCell step = table.cell(root.lexer_state, first);
      if (step.none()) continue;
      if (!domain.second_bytes.has_value() || domain.single_byte_tokens.contains(first) ||
          table.finalizer_code(step.target) != kNoFinalizerCode) {
        return true;
      }
      const artifact::DynamicMaskByteSet& seconds = (*domain.second_bytes)[first];
      for (int c = 0; c < 256; ++c) {
        const auto second = static_cast<std::uint8_t>(c);
        if (seconds.contains(second) && !table.cell(step.target, second).none()) return true;
      }
    }
  }
  return false;
}

Expected<bool, std::string> fill_by_factory(const RecursiveMaskRequest& request, std::span<std::uint32_t> scratch,
                                            const PureMaskByteDomain& domain, ViewFactory factory,
                                            std::optional<std::span<const std::uint32_t>> existing) {
  const bool profile = recursive_phases_profile();
  const Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
  std::optional<RecursiveFullWalkTransitions> routing =
      RecursiveFullWalkTransitions::new_for_parser_routing(request.constraint);
  if (!routing.has_value()) {
    return Unexpected(std::string("recursive composition has no valid scoped lexer/parser layout"));
  }
  RecursiveConfigTransitions table(std::move(*routing), ProviderSwitches::read(request.generation));
  if (existing.has_value()) table.set_already_set_words(*existing);
  if (std::optional<std::string> error = table.prepare_walk_root()) return Unexpected(std::move(*error));
  Expected<RecursiveRoots, std::string> roots = prepare_recursive_mask_roots(request, table);
  if (!roots) return Unexpected(std::move(roots).error());
  if (profile) diag::line("[quenlor/profile][recursive_phases] setup_ns=%llu", factory_ns_since(start));
  const std::span<const DynamicBranch<glr::ParserGss>> root_span(roots->data(), roots->size());
  const bool live = !root_span.empty() && provider_heads_live(table, root_span, domain);
  // A step of the preflight may have failed to intern a coordinate.
  if (std::optional<std::string> error = table.validate_mask_result()) return Unexpected(std::move(*error));
  if (!live) {
    std::fill(scratch.begin(), scratch.end(), 0u);
    return true;
  }
  Expected<PreparedVocabView, std::string> view = factory();
  if (!view) return Unexpected(std::move(view).error());
  const artifact::DynamicMaskVocab& vocab = **view;
  const Clock::time_point walk_start = profile ? Clock::now() : Clock::time_point{};
  const auto walk = [&](std::span<std::uint32_t> words) -> Expected<bool, std::string> {
    Expected<bool, std::string> walked = fill_recursive_mask_using_roots(request, words, table, vocab, root_span);
    if (!walked) return walked;
    if (std::optional<std::string> error = table.validate_mask_result()) return Unexpected(std::move(*error));
    return walked;
  };
  Expected<bool, std::string> result =
      existing.has_value() ? walk(scratch) : with_recursive_vocab_mask_cache(request, scratch, vocab, walk);
  if (profile) diag::line("[quenlor/profile][recursive_phases] walk_ns=%llu", factory_ns_since(walk_start));
  table.print_closed_support(request.generation);
  const Clock::time_point finish_start = profile ? Clock::now() : Clock::time_point{};
  if (std::optional<std::string> error = table.finish()) return Unexpected(std::move(*error));
  if (profile) diag::line("[quenlor/profile][recursive_phases] finish_ns=%llu", factory_ns_since(finish_start));
  return result;
}

}  // namespace

Expected<bool, std::string> fill_with_vocab_factory(const RecursiveMaskRequest& request,
                                                    std::span<std::uint32_t> scratch,
                                                    const PureMaskByteDomain& domain, ViewFactory factory) {
  return fill_by_factory(request, scratch, domain, factory, std::nullopt);
}

Expected<bool, std::string> fill_with_vocab_factory_additive(const RecursiveMaskRequest& request,
                                                             std::span<std::uint32_t> scratch,
                                                             const PureMaskByteDomain& domain, ViewFactory factory,
                                                             std::span<const std::uint32_t> existing) {
  return fill_by_factory(request, scratch, domain, factory, existing);
}

}  // namespace quenlor::runtime::dynamic_mask::recursive_provider
