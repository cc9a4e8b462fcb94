// The masks of composed (segmented) constraints from their components: each
// parser stack is split into the part that lies in each component, every
// component computes its own mask over its part (a mask-only state of the
// component constraint), and the tokens crossing component boundaries are
// added by the boundary shards. The dispatcher's composed branches, which
// choose between these roads and the dynamic engine, are here too.
//
// Two roads build the component-local maps:
//   single paths   outside the recursive layout: every stack (at most 128
//                  per entry) offered to every component that sees its
//                  tokenizer state, the empty stack to the root component;
//   union          in the layout: each stack goes to the component owning
//                  its top; an entry with several stacks is projected per
//                  component as a whole graph (top-prefix projection, then
//                  the accumulator map), so shared nodes are handled once.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <absl/strings/str_join.h>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/glr/gss/prefix_projection.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/commit/scoped_commit.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/state/constraint_state.h"
#include "runtime/state/segmented_views.h"
#include "runtime/position/strict_static.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

// Per component: its initial map and the mask of that map, computed once
// per state on the single-path road's first call.
struct ConstraintState::SegmentedMaskScratch {
  fork_safe::Mutex mutex;
  bool built = false;
  std::vector<ParserStateMap> initial_maps;
  std::vector<std::vector<std::uint32_t>> initial_masks;
  std::vector<std::uint32_t> component_buffer;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStacksPerEntry = 128;

std::uint64_t ns_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

const std::vector<SegmentedParserComponent>& components_of(const Constraint& c) {
  return c.composition.static_dynamic_overlay->segmented_parser_components;
}

// A leaf's virtual tokenizer states have no component view: the segmented
// roads decline and the recursive road serves.
bool any_virtual_runtime(const Constraint& c) {
  const auto& components = components_of(c);
  return c.tokenizer->has_virtual_runtime() ||
         std::any_of(components.begin(), components.end(), [](const SegmentedParserComponent& component) {
           return component.constraint->tokenizer->has_virtual_runtime();
         });
}

// Every component's local tokenizer states for the global state `ts`.
std::vector<LocalTokenizerStates> local_tokenizer_states(const Constraint& c, std::uint32_t ts) {
  std::vector<LocalTokenizerStates> lts(components_of(c).size());
  for (std::size_t k = 0; k < lts.size(); ++k) lts[k] = segmented_local_tokenizer_states(c, k, ts);
  return lts;
}

std::string word_list(std::span<const std::uint32_t> words) { return "[" + absl::StrJoin(words, ", ") + "]"; }

// The component that owns a global parser state in the layout.
struct LayoutOwners {
  std::vector<std::uint32_t> begins;  // per component, ascending
  std::uint32_t total = 0;

  explicit LayoutOwners(const Constraint& composed) {
    const RecursiveParserLayout* layout = composed.recursive_parser_layout_ref();
    if (!layout || layout->component_offsets.size() != components_of(composed).size()) {
      fail_internal_invariant("validated recursive compact parser metadata");
    }
    begins = layout->component_offsets;
    total = layout->total_states;
  }
  std::optional<std::size_t> owner(std::uint32_t v) const {
    if (v >= total) return std::nullopt;
    const auto it = std::upper_bound(begins.begin(), begins.end(), v);
    if (it == begins.begin()) return std::nullopt;
    return static_cast<std::size_t>(it - begins.begin() - 1);
  }
  std::optional<std::uint32_t> local(std::size_t k, std::uint32_t v) const {
    const std::uint32_t end = k + 1 < begins.size() ? begins[k + 1] : total;
    if (v < begins[k] || v >= end) return std::nullopt;
    return v - begins[k];
  }
};

glr::DisallowAlternatives with_root_disallowed(const glr::DisallowAlternatives& acc, std::uint32_t lt,
                                               std::uint32_t terminal) {
  std::optional<glr::DisallowAlternatives> out = acc.map_records(
      [&](const glr::TerminalsDisallowed& r) { return std::optional(r.with_insert(lt, terminal)); });
  return *std::move(out);
}

}  // namespace

bool segmented_profile_line_due(bool profile, bool slow, std::uint64_t total_ns) {
  return profile || (slow && total_ns >= 100'000);
}

std::shared_ptr<ConstraintState::SegmentedMaskScratch> ConstraintState::new_segmented_mask_scratch(
    const Constraint& constraint) {
  if (!constraint.composition.static_dynamic_overlay || constraint.composition.static_dynamic_overlay->segmented_parser_components.empty()) {
    return nullptr;
  }
  return std::make_shared<SegmentedMaskScratch>();
}

ConstraintState ConstraintState::mask_only_shadow(std::shared_ptr<const Constraint> constraint, ParserStateMap map,
                                                  std::uint64_t generation, bool terminated,
                                                  const commit::CommitSettings& settings) {
  ConstraintState shadow(std::move(constraint), std::move(map), CommitBuffers::for_mask_only_shadow(settings));
  shadow.generation_ = generation;
  shadow.terminated_ = terminated;
  return shadow;
}

namespace {

// One component's mask over its local map into `buffer` (grown to hold the
// component's whole mask), then ORed into the body; the component's debug
// line goes to `lines`.
void or_component_shadow_mask(const ConstraintState& state, std::size_t k, ParserStateMap local,
                              std::vector<std::uint32_t>& buffer, std::span<std::uint32_t> body, diag::Sink lines) {
  const SegmentedParserComponent& component = components_of(state.constraint())[k];
  // The views give a composed component states in its parent's coordinate:
  // union states from a union parent, the component's scoped states from a
  // scoped one. The component reads its own.
  const Constraint& part = *component.constraint;
  const bool scoped_parent = uses_scoped_state_coordinate(state.constraint());
  if (uses_scoped_state_coordinate(part)) {
    if (!scoped_parent) local = commit::scoped_state_map_from_exact_path(part, local);
  } else if (scoped_parent && part.uses_compact_segmented_parser_runtime()) {
    local = commit::exact_path_state_map(part, local);
  }
  const std::size_t words = std::max(mask_len(*component.constraint), body.size());
  buffer.assign(std::max(buffer.size(), words), 0u);
  const ConstraintState shadow =
      ConstraintState::mask_only_shadow(component.constraint, std::move(local), state.generation(), false,
                                        state.commit_settings());
  // The buffer is at least the component's mask length: never refused.
  if (std::optional<Error> refused = shadow.fill_mask(buffer)) fail_internal_invariant(refused->message());
  if (lines.on()) {
    lines.line("[quenlor/debug][segmented_component_mask] dynamic=%s terminal_offset=%u mask=%s state=%s",
               component.constraint->runtime_backend == ConstraintRuntimeBackend::Dynamic ? "true" : "false",
               component.terminal_offset, word_list(buffer).c_str(), shadow.parser_states().debug_string().c_str());
  }
  or_segmented_component_mask(state.constraint(), body, buffer);
}

}  // namespace

bool ConstraintState::try_fill_mask_segmented_single_paths(std::span<std::uint32_t> body) const {
  if (!constraint_->composition.static_dynamic_overlay) return false;
  return try_fill_mask_segmented_single_paths(body, SegmentedMaskSwitches::read());
}

bool ConstraintState::try_fill_mask_segmented_single_paths(std::span<std::uint32_t> body,
                                                           const SegmentedMaskSwitches& switches) const {
  const Constraint& c = *constraint_;
  if (!c.composition.static_dynamic_overlay) return false;
  if (c.uses_compact_segmented_parser_runtime()) return try_fill_mask_segmented_deterministic_union(body, switches);
  const std::vector<SegmentedParserComponent>& components = components_of(c);
  if (components.empty()) return false;
  const bool profile = switches.profile;
  const bool slow_only = !profile && switches.slow_profile;
  const diag::Sink lines = diag::Sink::when(profile || slow_only);
  const diag::Sink component_lines = diag::Sink::when(switches.component_debug);
  const Clock::time_point start = profile || slow_only ? Clock::now() : Clock::time_point{};

  std::vector<ParserStateMap> local(components.size());
  // A stack whose records a component cannot hold makes the road decline.
  bool inexpressible = false;
  if (any_virtual_runtime(c)) return false;
  for (const auto& [ts, graph] : parser_states_) {
    const std::vector<LocalTokenizerStates> lts = local_tokenizer_states(c, ts);
    const bool within = graph.for_each_stack_top_first_bounded(
        kStacksPerEntry, [&](std::span<const std::uint32_t> values, const glr::DisallowAlternatives& acc) {
          for (std::size_t k = 0; k < components.size(); ++k) {
            if (lts[k].empty()) continue;
            std::vector<std::uint32_t> part;  // top first
            for (std::uint32_t v : values) {
              const std::optional<std::uint32_t> lv = segmented_local_parser_state(c, k, v);
              if (!lv) break;
              part.push_back(*lv);
            }
            if (part.empty() && !(values.empty() && components[k].terminal_offset == 0)) continue;
            std::reverse(part.begin(), part.end());
            const std::optional<glr::DisallowAlternatives> local_acc = segmented_local_disallowed(c, k, acc);
            if (!local_acc) {
              inexpressible = true;
              continue;
            }
            for (std::uint32_t lt : lts[k]) {
              glr::DisallowAlternatives copy = *local_acc;
              if (part.empty() && components[k].root_disallowed_terminal) {
                copy = with_root_disallowed(copy, lt, *components[k].root_disallowed_terminal);
              }
              local[k].merge_insert(lt, ParserGss::from_single_stack(part, std::move(copy)));
            }
          }
        });
    if (!within || inexpressible) return false;
  }

  std::fill(body.begin(), body.end(), 0u);
  std::vector<std::uint64_t> durations;
  {
    std::unique_lock lock(segmented_scratch_->mutex);
    SegmentedMaskScratch& scratch = *segmented_scratch_;
    if (!scratch.built) {
      // Built before anything is taken from the scratch, with the lock
      // released: the initial masks are component masks themselves.
      lock.unlock();
      std::vector<ParserStateMap> maps;
      std::vector<std::vector<std::uint32_t>> masks;
      for (const SegmentedParserComponent& component : components) {
        maps.push_back(initial_state_map(*component.constraint));
        std::vector<std::uint32_t> words(mask_len(*component.constraint), 0u);
        if (std::optional<Error> refused = mask_only_shadow(component.constraint, maps.back(), 0, false, commit_settings()).fill_mask(words)) {
          fail_internal_invariant(refused->message());
        }
        masks.push_back(std::move(words));
      }
      lock.lock();
      if (!scratch.built) {
        scratch.initial_maps = std::move(maps);
        scratch.initial_masks = std::move(masks);
        scratch.built = true;
      }
    }
  }
  std::vector<std::uint32_t> buffer;
  {
    std::lock_guard lock(segmented_scratch_->mutex);
    buffer = std::move(segmented_scratch_->component_buffer);
  }
  for (std::size_t k = 0; k < components.size(); ++k) {
    const Clock::time_point t0 = profile || slow_only ? Clock::now() : Clock::time_point{};
    if (local[k].empty()) {
      durations.push_back(0);
      continue;
    }
    bool cached = false;
    {
      std::lock_guard lock(segmented_scratch_->mutex);
      if (segmented_scratch_->initial_maps[k] == local[k]) {
        or_segmented_component_mask(c, body, segmented_scratch_->initial_masks[k]);
        cached = true;
      }
    }
    if (!cached) or_component_shadow_mask(*this, k, std::move(local[k]), buffer, body, component_lines);
    durations.push_back(profile || slow_only ? ns_since(t0) : 0);
  }
  {
    std::lock_guard lock(segmented_scratch_->mutex);
    segmented_scratch_->component_buffer = std::move(buffer);
  }
  const Clock::time_point b0 = profile || slow_only ? Clock::now() : Clock::time_point{};
  if (!or_segmented_boundary_shards_mask_impl(*c.composition.static_dynamic_overlay, body, switches)) return false;
  if (profile || slow_only) {
    const std::uint64_t boundary = ns_since(b0);
    const std::uint64_t total = ns_since(start);
    if (segmented_profile_line_due(profile, slow_only, total)) {
      lines.line("[quenlor/profile][segmented_parser_mask] components=%zu component_ns=[%s] boundary_ns=%llu "
                 "total_ns=%llu",
                 components.size(), absl::StrJoin(durations, ", ").c_str(), static_cast<unsigned long long>(boundary),
                 static_cast<unsigned long long>(total));
    }
  }
  return true;
}

bool ConstraintState::try_fill_mask_segmented_deterministic_union(std::span<std::uint32_t> body,
                                                                  const SegmentedMaskSwitches& switches) const {
  const Constraint& c = *constraint_;
  if (!c.composition.static_dynamic_overlay || components_of(c).empty() || !c.uses_compact_segmented_parser_runtime()) {
    return false;
  }
  const std::vector<SegmentedParserComponent>& components = components_of(c);
  const bool profile = switches.profile;
  const diag::Sink lines = diag::Sink::when(profile);
  const diag::Sink component_lines = diag::Sink::when(switches.component_debug);
  const Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
  const LayoutOwners owners(c);

  std::vector<ParserStateMap> local(components.size());
  bool inexpressible = false;
  if (any_virtual_runtime(c)) return false;
  for (const auto& [ts, graph] : parser_states_) {
    const std::vector<LocalTokenizerStates> lts = local_tokenizer_states(c, ts);
    if (graph.path_count_at_most(2) >= 2) {
      for (std::size_t k = 0; k < components.size(); ++k) {
        if (lts[k].empty()) continue;
        const ParserGss top = glr::map_nonempty_top_prefixes(graph, [&](std::uint32_t v) { return owners.local(k, v); });
        if (top.path_count_at_most(1) == 0) continue;
        const ParserGss projected = top.apply_and_prune<glr::DisallowAlternatives>(
            [&](const glr::DisallowAlternatives& acc) -> std::optional<glr::DisallowAlternatives> {
              std::optional<glr::DisallowAlternatives> mapped = segmented_local_disallowed(c, k, acc);
              if (!mapped) inexpressible = true;
              return mapped;
            });
        if (inexpressible) return false;
        for (std::uint32_t lt : lts[k]) local[k].merge_insert(lt, projected);
      }
      continue;
    }
    const bool within = graph.for_each_stack_top_first_bounded(
        kStacksPerEntry, [&](std::span<const std::uint32_t> values, const glr::DisallowAlternatives& acc) {
          if (values.empty()) return;
          const std::optional<std::size_t> owner = owners.owner(values.front());
          if (!owner || lts[*owner].empty()) return;
          std::vector<std::uint32_t> part;
          for (std::uint32_t v : values) {
            const std::optional<std::uint32_t> lv = owners.local(*owner, v);
            if (!lv) break;
            part.push_back(*lv);
          }
          std::reverse(part.begin(), part.end());
          const std::optional<glr::DisallowAlternatives> local_acc = segmented_local_disallowed(c, *owner, acc);
          if (!local_acc) {
            inexpressible = true;
            return;
          }
          for (std::uint32_t lt : lts[*owner]) local[*owner].merge_insert(lt, ParserGss::from_single_stack(part, *local_acc));
        });
    if (!within || inexpressible) return false;
  }

  std::fill(body.begin(), body.end(), 0u);
  std::vector<std::uint64_t> durations;
  std::vector<std::uint32_t> buffer;
  {
    std::lock_guard lock(segmented_scratch_->mutex);
    buffer = std::move(segmented_scratch_->component_buffer);
  }
  for (std::size_t k = 0; k < components.size(); ++k) {
    const Clock::time_point t0 = profile ? Clock::now() : Clock::time_point{};
    const bool computed = !local[k].empty();
    if (computed) or_component_shadow_mask(*this, k, std::move(local[k]), buffer, body, component_lines);
    durations.push_back(profile && computed ? ns_since(t0) : 0);
  }
  {
    std::lock_guard lock(segmented_scratch_->mutex);
    segmented_scratch_->component_buffer = std::move(buffer);
  }
  const Clock::time_point b0 = profile ? Clock::now() : Clock::time_point{};
  if (!or_segmented_boundary_shards_mask_impl(*c.composition.static_dynamic_overlay, body, switches)) return false;
  if (profile) {
    lines.line(
        "[quenlor/profile][deterministic_two_dwa_mask] components=%zu component_ns=[%s] boundary_ns=%llu total_ns=%llu",
        components.size(), absl::StrJoin(durations, ", ").c_str(), static_cast<unsigned long long>(ns_since(b0)),
        static_cast<unsigned long long>(ns_since(start)));
  }
  return true;
}

}  // namespace quenlor::runtime
