// A state's token mask: every mask of a `ConstraintState` is computed here.
//
// A finished constraint carries its mask plan (constraint/mask_plan.h),
// which fixed the road, the engine, the static rungs and the dynamic kernel
// road when it was compiled or loaded; `fill_mask` takes the road in one
// switch, and a request decides only what depends on the state. The two
// engines' routes, from the binding to the loop, one layer per file:
//
//   default (AUTO, the static engine)        FAST_BUILD (the dynamic engine)
//   python/src/state_methods.h  the binding: converts the caller's buffer and errors
//   src/state.cc                quenlor::fill_mask, the public face
//   runtime/state/mask.cc       ConstraintState::fill_mask (this file): the one length
//                               check, the switch over the plan's road, the body built in
//                               the state's scratch words, the end tokens
//   state/static_road.cc        the per-state   dynamic_mask/entry.cc   the per-state cache,
//                               cache, the static                       the result cache,
//                               rungs in order,                         walk roots,
//                               the post-passes                         token corrections
//   static_mask/single_path.cc  the walks       dynamic_mask/dispatch.h guarded roots, then
//   indexed_dag_mask.cc,                                                the plan's kernel road
//   queue_walk.cc                               full_walk_dense/kernel.h, full_walk.h: the loops
//
// A composition's own roads (the plan's Composed roads) are in
// state/segmented_dispatch.cc, ahead of either engine.
//
// `fill_mask` takes the body words from this generation's cache or from the
// engine, clears the words past the body, and sets the end-token bits, which
// follow the state's acceptance at the moment of the call (so also on a
// cache hit). The engine hands back a finished body: special, placeholder
// and empty-byte tokens are settled there, before its result cache stores
// it. A commit moves the generation on and so makes the cached body stale
// without touching it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/partition_memos.h"
#include "runtime/dynamic_mask/recursive/recursive_fill.h"
#include "runtime/switches.h"
#include "runtime/state/constraint_state.h"
#include "runtime/position/strict_static.h"

namespace quenlor::runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kShortBuffer = "mask buffer is smaller than constraint mask";

// Claims a state's scratch words for one request; `owned` is false when
// another request holds them.
struct ScratchClaim {
  std::atomic<bool>& taken;
  const bool owned;
  explicit ScratchClaim(std::atomic<bool>& flag) : taken(flag), owned(!flag.exchange(true, std::memory_order_acquire)) {}
  ~ScratchClaim() {
    if (owned) taken.store(false, std::memory_order_release);
  }
  ScratchClaim(const ScratchClaim&) = delete;
  ScratchClaim& operator=(const ScratchClaim&) = delete;
};

double micros(Clock::duration elapsed) { return std::chrono::duration<double, std::micro>(elapsed).count(); }

// The dynamic engine's body words (exactly `body_mask_len`; the entry
// checked the caller's buffer).
// `settings` are the request's when the caller read them, else the
// state's own when it keeps them.
void dynamic_body(const ConstraintState& state, std::span<std::uint32_t> body,
                  const dynamic_mask::DynamicMaskSettings* settings = nullptr,
                  dynamic_mask::PartitionMemos* memos = nullptr) {
  strict_static_trap(state.constraint(), "ConstraintState::fill_mask_dynamic");
  // A composition in the scoped coordinate walks its leaves, and only
  // there: the exact path is the tests' reference.
  if (dynamic_mask::takes_recursive_mask_road(state.constraint())) {
    Expected<bool, std::string> walked =
        dynamic_mask::try_fill_recursive_mask_shared(dynamic_mask::RecursiveMaskRequest::of(state), body);
    if (!walked) fail_internal_invariant("shared recursive dynamic mask generation failed: " + walked.error());
    if (!*walked) fail_internal_invariant("recursive composition declined its shared mask provider");
    return;
  }
  std::optional<dynamic_mask::DynamicMaskSettings> own;
  if (settings == nullptr && state.mask_settings() != nullptr) {
    settings = &own.emplace(state.mask_settings()->at(state.generation()));
  }
  Expected<void, std::string> done = dynamic_mask::fill_mask_dynamic_impl(
      state.constraint(), state.parser_states(), state.generation(), body, false, std::nullopt, settings, memos,
      &state.counted_run());
  if (!done) fail_internal_invariant("unbounded dynamic mask generation cannot time out: " + done.error());
}

}  // namespace

struct ConstraintState::PartitionMemoSlot {
  fork_safe::Mutex mutex;
  dynamic_mask::PartitionMemos memos;
};

std::shared_ptr<ConstraintState::PartitionMemoSlot> ConstraintState::new_partition_memo_slot(
    const Constraint& constraint) {
  if (constraint.mask_engine() != MaskEngine::Dynamic) return nullptr;
  return std::make_shared<PartitionMemoSlot>();
}

bool ConstraintState::try_fill_mask_from_cache(std::span<std::uint32_t> body) const {
  return copy_state_cache_hit(*mask_cache_, generation_, body);
}

void ConstraintState::store_mask_cache(std::span<const std::uint32_t> body,
                                       std::span<const std::uint64_t> internal_words) const {
  store_state_cache(*mask_cache_, generation_, body, internal_words);
}

std::optional<Error> ConstraintState::fill_mask(std::span<std::uint32_t> mask) const {
  if (mask.size() < mask_len(*constraint_)) return Error::internal_invariant(kShortBuffer);
  glr::LowerSetCacheScope scope(lower_set_caches_);
  const glr::RequestStepScope request(gss_max_request_steps);
  return fill_or_clear(mask, [&]() -> std::optional<Error> {
    if (terminated_) {
      std::fill(mask.begin(), mask.end(), 0u);
      return std::nullopt;
    }
    const Table<std::uint32_t>& ends = constraint_->end_tokens;
    // Acceptance first: like the body, it may reach a parser resource
    // limit, which must find the caller's words as they were.
    const bool accepting = !ends.empty() && is_accepting();
    const std::size_t n = body_mask_len(*constraint_);
    const std::span<std::uint32_t> body = mask.first(n);

    // ---- The body. An uncached body is built in the state's scratch
    // words and copied in once complete: an engine may reach a parser
    // resource limit, which must find the caller's words as they were. A
    // cached body reaches no limit and is copied in place.
    const ScratchClaim claim(body_scratch_->taken);
    std::vector<std::uint32_t> own;
    std::vector<std::uint32_t>& fresh = claim.owned ? body_scratch_->words : own;
    const MaskPlan plan = constraint_->route_plan();
    // The candidate switch of the segmented roads (QUENLOR_DISABLE_BOUNDARY_VOCAB),
    // read only for a composition whose road it changes: off, the request
    // takes the plan's road without candidate tokens.
    const std::optional<bool> candidates = plan.route != plan.route_without_candidates
                                               ? std::optional<bool>(SegmentedMaskSwitches::read_candidates())
                                               : std::nullopt;
    const MaskRoute route = candidates.value_or(true) ? plan.route : plan.route_without_candidates;
    switch (route) {
      case MaskRoute::ComposedDynamic:
      case MaskRoute::ComposedDirectShards:
      case MaskRoute::ComposedSegmented:
        fresh.assign(n, 0u);
        fill_body_mask_composed(fresh, route, candidates);
        std::copy(fresh.begin(), fresh.end(), body.begin());
        break;
      case MaskRoute::Static:
        fresh.assign(n, 0u);
        fill_body_mask_static(fresh, StaticMaskSettings::read(plan.rungs));
        std::copy(fresh.begin(), fresh.end(), body.begin());
        break;
      case MaskRoute::Dynamic: {
        // One value decides this state's cache and the engine's result cache.
        const dynamic_mask::DynamicMaskSettings lookup =
            mask_settings_ != nullptr ? mask_settings_->at(generation_)
                                      : dynamic_mask::DynamicMaskSettings::read_lookup(generation_);
        const bool cache = lookup.result_cache;
        const bool profiling = lookup.state_cache_profile_generation == generation_;
        const diag::Sink lines = diag::Sink::when(profiling);
        const Clock::time_point start = profiling ? Clock::now() : Clock::time_point{};
        if (cache && try_fill_mask_from_cache(body)) {
          if (profiling) {
            lines.line("[quenlor/profile][dynamic_state_cache] generation=%llu local_hit=true local_us=%.1f",
                       static_cast<unsigned long long>(generation_), micros(Clock::now() - start));
          }
        } else {
          const Clock::time_point looked_up = profiling ? Clock::now() : Clock::time_point{};
          fresh.assign(n, 0u);
          std::unique_lock<fork_safe::Mutex> memo_lock;
          if (partition_memos_ != nullptr) memo_lock = std::unique_lock(partition_memos_->mutex, std::try_to_lock);
          dynamic_body(*this, fresh, &lookup, memo_lock.owns_lock() ? &partition_memos_->memos : nullptr);
          if (memo_lock.owns_lock()) memo_lock.unlock();
          const Clock::time_point filled = profiling ? Clock::now() : Clock::time_point{};
          if (cache) store_mask_cache(fresh);
          std::copy(fresh.begin(), fresh.end(), body.begin());
          if (profiling) {
            lines.line(
                "[quenlor/profile][dynamic_state_cache] generation=%llu local_hit=false local_us=%.1f dynamic_us=%.1f "
                "store_us=%.1f",
                static_cast<unsigned long long>(generation_), micros(looked_up - start), micros(filled - looked_up),
                micros(Clock::now() - filled));
          }
        }
        break;
      }
    }
    // ---- The words past the body and the end tokens.
    std::fill(mask.begin() + static_cast<std::ptrdiff_t>(n), mask.end(), 0u);
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const std::uint32_t id = ends[i];
      const std::uint32_t bit = std::uint32_t{1} << (id % 32);
      if (accepting) {
        mask[id / 32] |= bit;
      } else {
        mask[id / 32] &= ~bit;
      }
    }
    return std::nullopt;
  });
}

std::vector<std::uint32_t> ConstraintState::mask() const {
  std::vector<std::uint32_t> out(mask_len(*constraint_), 0);
  if (std::optional<Error> failure = fill_mask(out)) fail_internal_invariant(failure->message());
  return out;
}

void ConstraintState::fill_mask_dynamic(std::span<std::uint32_t> mask) const {
  // An entry of its own (forced tokens, the equivalence check, tests): the
  // buffer is the caller's whole one.
  const std::size_t n = body_mask_len(*constraint_);
  if (mask.size() < n) fail_internal_invariant(kShortBuffer);
  std::fill(mask.begin() + static_cast<std::ptrdiff_t>(n), mask.end(), 0u);
  dynamic_body(*this, mask.first(n));
}

void ConstraintState::prefill_mask_cache() const {
  // An authoritative segmented overlay's masks come from its segmented
  // roads, which a start does not run ahead of the first request.
  if (const auto& overlay = constraint_->composition.static_dynamic_overlay;
      overlay && overlay->segmented_mask_authoritative && !overlay->segmented_parser_components.empty()) {
    return;
  }
  {
    std::lock_guard lock(mask_cache_->mutex);
    if (mask_cache_->data.has_value() && mask_cache_->data->generation == generation_) return;
  }
  std::vector<std::uint32_t> words(body_mask_len(*constraint_), 0u);
  const MaskPlan plan = constraint_->route_plan();
  if (plan.engine == MaskEngine::Dynamic) {
    dynamic_body(*this, words);
    store_mask_cache(words);
    return;
  }
  // The prefill takes no lookahead shadow.
  fill_static_body_uncached(words, StaticMaskSettings::read(plan.rungs).without_shadow());
}

}  // namespace quenlor::runtime

// ---- The dynamic engine's public entries over a state (constraint_state.h).

namespace quenlor::runtime::dynamic_mask {

namespace {

// Runs a request whose failure is an internal invariant failure: the
// walk is unbounded, so it cannot run out of budget.
// These entries take the caller's whole buffer: its length is checked here,
// and the words past the body are zeroed.
void run_or_fail(const ConstraintState& state, std::span<std::uint32_t> mask, bool additive,
                 std::optional<std::span<const std::uint32_t>> candidates, const char* failure) {
  const std::size_t n = body_mask_len(state.constraint());
  if (mask.size() < n) fail_internal_invariant("mask buffer is smaller than constraint mask");
  std::fill(mask.begin() + static_cast<std::ptrdiff_t>(n), mask.end(), 0u);
  Expected<void, std::string> done = fill_mask_dynamic_impl(state.constraint(), state.parser_states(),
                                                            state.generation(), mask.first(n), additive, candidates);
  if (!done) fail_internal_invariant(std::string(failure) + ": " + done.error());
}

}  // namespace

void fill_mask_dynamic(const ConstraintState& state, std::span<std::uint32_t> mask) {
  strict_static_trap(state.constraint(), "fill_mask_dynamic");
  if (uses_recursive_provider_coordinates(state.constraint())) {
    fail_internal_invariant("unified dynamic walker cannot consume recursive provider coordinates");
  }
  run_or_fail(state, mask, false, std::nullopt, "unbounded dynamic mask generation cannot time out");
}

void or_mask_dynamic_additions(const ConstraintState& state, std::span<std::uint32_t> mask) {
  strict_static_trap(state.constraint(), "or_mask_dynamic_additions");
  if (uses_recursive_provider_coordinates(state.constraint())) {
    fail_internal_invariant("unified dynamic additions cannot consume recursive provider coordinates");
  }
  run_or_fail(state, mask, true, std::nullopt, "unbounded additive dynamic mask generation cannot time out");
}

void or_mask_dynamic_candidate_additions(const ConstraintState& state, std::span<std::uint32_t> mask,
                                         std::span<const std::uint32_t> candidates) {
  strict_static_trap(state.constraint(), "or_mask_dynamic_candidate_additions");
  if (uses_recursive_provider_coordinates(state.constraint())) {
    fail_internal_invariant("unified dynamic candidate additions cannot consume recursive provider coordinates");
  }
  run_or_fail(state, mask, true, candidates, "unbounded candidate dynamic mask generation cannot time out");
}

}  // namespace quenlor::runtime::dynamic_mask
