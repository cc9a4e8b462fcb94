// The recursive provider's fills: a table per request over the routing
// table of the same layout, roots in provider coordinates, the generic walk,
// then the table's recorded failures. The factory fills first run the
// dead-head preflight: each root coordinate is stepped through the provider
// table by the candidates' first bytes and, where the domain records them,
// their second bytes; nothing live zeroes the scratch mask without building
// a view or walking.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/dynamic_mask/recursive/recursive_fill_roots.h"
#include "runtime/dynamic_mask/recursive/provider/provider.h"
#include "runtime/dynamic_mask/recursive/provider/transitions.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask::recursive_provider {
namespace {

using Clock = std::chrono::steady_clock;
using RootSpan = std::span<const DynamicBranch<glr::ParserGss>>;

unsigned long long ns_since(Clock::time_point start) {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Builds the provider table and its roots, runs `body(table, roots)`, then
// the table's closing checks: a failure the table recorded replaces the
// body's answer.
template <typename Body>
Expected<bool, std::string> with_provider_walk(const RecursiveMaskRequest& request,
                                               std::optional<RecursiveFullWalkTransitions> routing,
                                               std::optional<std::span<const std::uint32_t>> existing, Body&& body) {
  const bool profile = request.switches.profile_phases;
  const diag::Sink lines = request.switches.lines();
  const Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
  if (!routing.has_value()) {
    return Unexpected(std::string("recursive composition has no valid scoped lexer/parser layout"));
  }
  RecursiveConfigTransitions table(std::move(*routing), ProviderSwitches::read(request.generation));
  if (existing.has_value()) table.set_already_set_words(*existing);
  if (std::optional<std::string> error = table.prepare_walk_root()) return Unexpected(std::move(*error));
  Expected<RecursiveRoots, std::string> roots = prepare_recursive_mask_roots(request, table);
  if (!roots) return Unexpected(std::move(roots).error());
  if (profile) lines.line("[quenlor/profile][recursive_phases] setup_ns=%llu", ns_since(start));
  const Clock::time_point walk_start = profile ? Clock::now() : Clock::time_point{};
  Expected<bool, std::string> result = body(table, RootSpan(roots->data(), roots->size()));
  if (profile) lines.line("[quenlor/profile][recursive_phases] walk_ns=%llu", ns_since(walk_start));
  table.print_closed_support(request.generation);
  const Clock::time_point finish_start = profile ? Clock::now() : Clock::time_point{};
  if (std::optional<std::string> error = table.finish()) return Unexpected(std::move(*error));
  if (profile) lines.line("[quenlor/profile][recursive_phases] finish_ns=%llu", ns_since(finish_start));
  return result;
}

// Whether some (root, first byte) pair can start a candidate. A pair whose
// first step ends a terminal is live without its second bytes: the
// continuation restarts in another configuration.
bool provider_heads_live(RecursiveConfigTransitions& table, RootSpan roots, const PureMaskByteDomain& domain) {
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
                                            std::optional<RecursiveFullWalkTransitions> routing,
                                            std::optional<std::span<const std::uint32_t>> existing) {
  return with_provider_walk(
      request, std::move(routing), existing,
      [&](RecursiveConfigTransitions& table, RootSpan roots) -> Expected<bool, std::string> {
        const bool live = !roots.empty() && provider_heads_live(table, roots, domain);
        // A step of the preflight may have failed to intern a coordinate.
        if (std::optional<std::string> error = table.validate_mask_result()) return Unexpected(std::move(*error));
        if (!live) {
          std::fill(scratch.begin(), scratch.end(), 0u);
          return true;
        }
        Expected<PreparedVocabView, std::string> view = factory();
        if (!view) return Unexpected(std::move(view).error());
        const artifact::DynamicMaskVocab& vocab = **view;
        const auto walk = [&](std::span<std::uint32_t> words) -> Expected<bool, std::string> {
          Expected<bool, std::string> walked = fill_recursive_mask_using_roots(request, words, table, vocab, roots);
          if (!walked) return walked;
          if (std::optional<std::string> error = table.validate_mask_result()) return Unexpected(std::move(*error));
          return walked;
        };
        return existing.has_value() ? walk(scratch) : with_recursive_vocab_mask_cache(request, scratch, vocab, walk);
      });
}

}  // namespace

Expected<bool, std::string> fill_with_routing(const RecursiveMaskRequest& request, std::span<std::uint32_t> mask,
                                              const artifact::DynamicMaskVocab& vocab,
                                              std::optional<RecursiveFullWalkTransitions> routing,
                                              std::optional<std::span<const std::uint32_t>> existing) {
  return with_provider_walk(request, std::move(routing), existing,
                            [&](RecursiveConfigTransitions& table, RootSpan roots) {
                              return fill_recursive_mask_using_roots(request, mask, table, vocab, roots);
                            });
}

Expected<bool, std::string> fill_with_vocab_factory(const RecursiveMaskRequest& request,
                                                    std::span<std::uint32_t> scratch,
                                                    const PureMaskByteDomain& domain, ViewFactory factory,
                                                    std::optional<RecursiveFullWalkTransitions> routing) {
  return fill_by_factory(request, scratch, domain, factory, std::move(routing), std::nullopt);
}

Expected<bool, std::string> fill_with_vocab_factory_additive(const RecursiveMaskRequest& request,
                                                             std::span<std::uint32_t> scratch,
                                                             const PureMaskByteDomain& domain, ViewFactory factory,
                                                             std::optional<RecursiveFullWalkTransitions> routing,
                                                             std::span<const std::uint32_t> existing) {
  return fill_by_factory(request, scratch, domain, factory, std::move(routing), existing);
}

}  // namespace quenlor::runtime::dynamic_mask::recursive_provider
