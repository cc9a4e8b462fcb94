// The recursive provider's fills: a table per request over the routing
// table of the same layout, roots in provider coordinates, the generic walk,
// then the table's recorded failures.
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/dynamic_mask/recursive_fill_roots.h"
#include "runtime/dynamic_mask/recursive_provider/provider.h"
#include "runtime/dynamic_mask/recursive_provider/transitions.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask::recursive_provider {
namespace {

using Clock = std::chrono::steady_clock;

unsigned long long ns_since(Clock::time_point start) {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

std::optional<RecursiveFullWalkTransitions> routing_of(const RecursiveMaskRequest& request) {
  return RecursiveFullWalkTransitions::new_for_parser_routing(request.constraint, request.switches.cache_parser_gss);
}

}  // namespace

Expected<bool, std::string> fill_with_routing(const RecursiveMaskRequest& request, std::span<std::uint32_t> mask,
                                              const artifact::DynamicMaskVocab& vocab,
                                              std::optional<RecursiveFullWalkTransitions> routing,
                                              std::optional<std::span<const std::uint32_t>> existing) {
  const bool profile = request.switches.profile_phases;
  const Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
  if (!routing.has_value()) {
    return Unexpected(std::string("recursive composition has no valid scoped lexer/parser layout"));
  }
  RecursiveConfigTransitions table(std::move(*routing), ProviderSwitches::read(request.generation));
  if (existing.has_value()) table.set_already_set_words(*existing);
  if (std::optional<std::string> error = table.prepare_walk_root()) return Unexpected(std::move(*error));
  Expected<RecursiveRoots, std::string> roots = prepare_recursive_mask_roots(request, table);
  if (!roots) return Unexpected(std::move(roots).error());
  if (profile) diag::line("[quenlor/profile][recursive_phases] setup_ns=%llu", ns_since(start));
  const Clock::time_point walk_start = profile ? Clock::now() : Clock::time_point{};
  // The walk finishes the table: a failure it recorded replaces the mask.
  Expected<bool, std::string> result = fill_recursive_mask_using_roots(
      request, mask, table, vocab, std::span<const DynamicBranch<glr::ParserGss>>(roots->data(), roots->size()));
  if (profile) diag::line("[quenlor/profile][recursive_phases] walk_ns=%llu", ns_since(walk_start));
  table.print_closed_support(request.generation);
  const Clock::time_point finish_start = profile ? Clock::now() : Clock::time_point{};
  if (std::optional<std::string> error = table.finish()) return Unexpected(std::move(*error));
  if (profile) diag::line("[quenlor/profile][recursive_phases] finish_ns=%llu", ns_since(finish_start));
  return result;
}

Expected<bool, std::string> fill_with_vocab(const RecursiveMaskRequest& request, std::span<std::uint32_t> mask,
                                            const artifact::DynamicMaskVocab& vocab) {
  return fill_with_routing(request, mask, vocab, routing_of(request), std::nullopt);
}

Expected<bool, std::string> fill_with_vocab_additive(const RecursiveMaskRequest& request,
                                                     std::span<std::uint32_t> scratch,
                                                     const artifact::DynamicMaskVocab& vocab,
                                                     std::span<const std::uint32_t> existing) {
  return fill_with_routing(request, scratch, vocab, routing_of(request), existing);
}

}  // namespace quenlor::runtime::dynamic_mask::recursive_provider
