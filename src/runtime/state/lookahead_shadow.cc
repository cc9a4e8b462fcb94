// The lookahead-factored shadow of a state: each stack graph reduced ahead
// by the reductions its admissible lookaheads share, beside the graph it
// came from, so that a static mask road reads the reduced stacks too. The
// reduced copy disallows, at its tokenizer state, the terminals it admits
// only because the reduction was taken ahead of them; the union of both
// entries therefore allows exactly what the source entry allows.
#include <algorithm>
#include <chrono>
#include <string>

#include <absl/container/inlined_vector.h>

#include "quenlor/glr/parser/lookahead_factor.h"
#include "quenlor/invariant/diagnostics.h"
#include "runtime/constraint/constraint.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using Terminals = absl::InlinedVector<std::uint32_t, 8>;

constexpr std::size_t kShadowFlatFrontierReservation = 256;

std::uint64_t nanos_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

void collect(Terminals& into, std::uint32_t terminal) {
  if (std::find(into.begin(), into.end(), terminal) == into.end()) into.push_back(terminal);
}

// The fast form factors only graphs whose one top state the overlay marks
// as not parent-only.
bool fast_form_applies(const std::vector<bool>& marks, const ParserGss& graph) {
  if (marks.empty()) return true;
  const std::optional<std::uint32_t> top = glr::single_child_key_without_empty(*graph.top());
  return top && *top < marks.size() && marks[*top];
}

// The entry's reduced graph with its collected terminals, or none when no
// step reduced.
std::optional<std::pair<ParserGss, Terminals>> factor_entry(const glr::GLRTable& table,
                                                            const StaticDynamicOverlayMetadata& overlay,
                                                            const ParserGss& source, std::uint64_t depth, bool fast,
                                                            const glr::LookaheadFactorSettings& checks) {
  ParserGss current = source;
  Terminals terminals;
  bool reduced = false;
  std::optional<base::BitSet> running_reduce;
  std::optional<base::BitSet> last_next;
  for (std::uint64_t step = 0; step < depth; ++step) {
    if (!fast) {
      std::optional<glr::LookaheadReductionFactor> factor = glr::lookahead_reduction_factor(table, current, checks);
      if (!factor) break;
      for (const std::uint32_t t : factor->blocked) collect(terminals, t);
      current = std::move(factor->reduced);
    } else {
      if (!fast_form_applies(overlay.non_parent_only_parser_states, current)) break;
      std::optional<glr::LookaheadReductionRowFactor> factor =
          glr::lookahead_reduction_factor_row_subset(table, current, checks);
      if (!factor) break;
      if (running_reduce) {
        running_reduce->intersect_with(factor->reduce_terms);
      } else {
        running_reduce = std::move(factor->reduce_terms);
      }
      last_next = std::move(factor->next_terms);
      current = std::move(factor->reduced);
    }
    reduced = true;
  }
  if (!reduced) return std::nullopt;
  if (fast && last_next && running_reduce) {
    terminals.clear();
    const base::BitSet blocked = last_next->difference(*running_reduce);
    for (const std::size_t t : blocked.iter_ones()) {
      if (t < table.num_terminals) terminals.push_back(static_cast<std::uint32_t>(t));
    }
  }
  return std::pair(std::move(current), std::move(terminals));
}

ParserGss disallow_at(const ParserGss& graph, std::uint32_t tokenizer_state, const Terminals& terminals) {
  if (terminals.empty()) return graph;
  return graph.apply<glr::DisallowAlternatives>([&](const glr::DisallowAlternatives& acc) {
    // Every record grows by the same pairs; none dies.
    return *acc.map_records([&](const glr::TerminalsDisallowed& record) -> std::optional<glr::TerminalsDisallowed> {
      glr::TerminalsDisallowed out = record;
      for (const std::uint32_t t : terminals) out = out.with_insert(tokenizer_state, t);
      return out;
    });
  });
}

}  // namespace

std::unique_ptr<ConstraintState> ConstraintState::lookahead_factored_mask_shadow() const {
  return lookahead_factored_mask_shadow(StaticMaskSettings::read(constraint_->route_plan().rungs));
}

std::unique_ptr<ConstraintState> ConstraintState::lookahead_factored_mask_shadow(const StaticMaskSettings& s) const {
  const Constraint& c = *constraint_;
  if (!s.shadow_rung || !s.shadow) return nullptr;
  const std::uint64_t depth = s.shadow_depth;
  const bool fast = s.shadow_fast;
  const glr::GLRTable& table = c.retained_table();
  std::vector<ParserStateMap::Entry> reduced;
  for (const auto& [state, graph] : parser_states_) {
    std::optional<std::pair<ParserGss, Terminals>> factored =
        factor_entry(table, *c.composition.static_dynamic_overlay, graph, depth, fast, s.shadow_checks);
    if (!factored) continue;
    reduced.emplace_back(state, disallow_at(factored->first, state, factored->second));
  }
  if (reduced.empty()) return nullptr;
  // Keys stay ascending; a reduced entry follows its source entry.
  ParserStateMap map;
  std::size_t next = 0;
  for (const auto& [state, graph] : parser_states_) {
    map.push_back_unordered(state, graph);
    while (next < reduced.size() && reduced[next].first == state) {
      map.push_back_unordered(reduced[next].first, std::move(reduced[next].second));
      ++next;
    }
  }
  auto shadow = std::unique_ptr<ConstraintState>(new ConstraintState(
      constraint_, std::move(map), CommitBuffers::with_flat_frontier_preallocation(kShadowFlatFrontierReservation)));
  shadow->generation_ = generation_;
  shadow->indexed_dag_scratch_ = indexed_dag_scratch_;
  return shadow;
}

bool ConstraintState::fill_mask_uncached_from_shadow(std::span<std::uint32_t> body,
                                                     const StaticMaskSettings& s) const {
  // Only an overlay constraint can have a shadow (its plan's rung); the
  // others never read its switches.
  if (!s.shadow_rung) return false;
  const bool profiling = s.shadow_profile;
  const diag::Sink lines = s.shadow_lines();
  const Clock::time_point start = profiling ? Clock::now() : Clock::time_point{};
  const std::unique_ptr<ConstraintState> shadow = lookahead_factored_mask_shadow(s);
  const std::uint64_t built_ns = profiling ? nanos_since(start) : 0;
  if (!shadow) {
    if (profiling) {
      lines.line("[quenlor/profile][lookahead_factor] built_none_ns=%llu branches=%zu",
                 static_cast<unsigned long long>(built_ns), parser_states_.size());
    }
    return false;
  }
  const Clock::time_point filled = profiling ? Clock::now() : Clock::time_point{};
  // The shadow's walks store into its own cache, which goes with it; the
  // boundary pass reads its stacks.
  shadow->fill_static_rungs(body, s.without_shadow(), /*boundary=*/true);
  if (profiling) {
    lines.line("[quenlor/profile][lookahead_factor] built_ns=%llu fill_ns=%llu original_branches=%zu "
               "shadow_branches=%zu",
               static_cast<unsigned long long>(built_ns), static_cast<unsigned long long>(nanos_since(filled)),
               parser_states_.size(), shadow->parser_states_.size());
  }
  store_mask_cache(body);
  return true;
}

}  // namespace quenlor::runtime
