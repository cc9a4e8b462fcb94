// What the sparse direct-regular runtime's support part
// (direct_regular_runtime.cc: the walks, the frontier cache, the hot
// frontiers) shares with its advance (commit/direct_regular_advance.cc,
// which also reads the wide frontiers of the static tables). Values are
// encoded as in direct_regular_runtime.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/parser/step.h"
#include "runtime/artifact/direct_regular_caches.h"
#include "runtime/artifact/direct_regular_support.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::direct_regular {

// The names both halves speak in; each takes them with one
// `using namespace direct_regular`.
using artifact::DirectRegularAdvanceTable;
using artifact::DirectRegularDynamicFrontierCacheEntry;
using artifact::DirectRegularTargets;
using glr::DisallowAlternatives;
using glr::ParserGss;

using TopValues = absl::InlinedVector<std::uint32_t, 16>;

// The graph's top values, ascending and distinct.
TopValues top_values(const ParserGss& stacks);

// The vocabulary whose caches serve: the lazily built one once built, else
// an initialized eager one, else none (the walks then run uncached).
inline artifact::DirectRegularRuntimeCaches* chosen_caches(const Constraint& constraint) {
  if (const Constraint::RuntimeMaskVocab* lazy = constraint.dynamic_tables.lazy_dynamic_mask_vocab.get()) {
    return lazy->vocab.direct_regular_caches().get();
  }
  if (constraint.dynamic_tables.dynamic_mask_vocab.initialized()) return constraint.dynamic_tables.dynamic_mask_vocab.direct_regular_caches().get();
  return nullptr;
}

// The frontier cache key: the lower node under an Interface top.
inline std::optional<std::uintptr_t> frontier_key(const ParserGss& stacks) {
  if (!stacks.top()->is_interface()) return std::nullopt;
  return reinterpret_cast<std::uintptr_t>(stacks.top()->interface().lower.get());
}

inline bool same_frontier(const DirectRegularTargets& a, const DirectRegularTargets& b) {
  return a.get() == b.get() || *a == *b;
}

// One depth-1 stack per value, each with `acc`.
ParserGss one_value_stacks(std::span<const std::uint32_t> values, const DisallowAlternatives& acc);

// The sorted values (t + 1) the states of `values` reach on `terminal`, the
// walk pruned to states that support it (every state without `support`);
// none when the walk gives up.
std::optional<std::vector<std::uint32_t>> targets_of(const grammar::DirectRegularAutomaton& a,
                                                     const artifact::DirectRegularTerminalSupport* support,
                                                     std::span<const std::uint32_t> values, std::uint32_t terminal);

}  // namespace quenlor::runtime::direct_regular
