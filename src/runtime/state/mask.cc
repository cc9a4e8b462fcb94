// A state's token mask: every mask of a `ConstraintState` is computed here.
//
// `fill_mask` checks the caller's buffer (the only length check of the
// route), takes the body words from this generation's cache or from the
// dynamic engine, clears the words past the body, and sets the end-token
// bits, which follow the state's acceptance at the moment of the call (so
// also on a cache hit). The engine hands back a finished body: special,
// placeholder and empty-byte tokens are settled there, before its result
// cache stores it. A commit moves the generation on and so makes the cached
// body stale without touching it.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/switches.h"
#include "runtime/state/constraint_state.h"
#include "runtime/state/strict_static.h"

namespace quenlor::runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kShortBuffer = "mask buffer is smaller than constraint mask";

double micros(Clock::duration elapsed) { return std::chrono::duration<double, std::micro>(elapsed).count(); }

// The generation whose cache lines print; read once per request.
bool dynamic_state_cache_profiled(std::uint64_t generation) {
  const std::optional<std::uint64_t> selected = dynamic_state_cache_profile_generation();
  return selected.has_value() && *selected == generation;
}

}  // namespace

std::size_t mask_len(const Constraint& constraint) { return mask_words_for(max_original_token_id(constraint)); }

std::size_t body_mask_len(const Constraint& constraint) {
  return mask_words_for(body_max_original_token_id(constraint));
}

std::optional<Error> ConstraintState::fill_mask(std::span<std::uint32_t> mask) const {
  if (mask.size() < mask_len(*constraint_)) return Error::internal_invariant(kShortBuffer);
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
    fill_body_mask(mask.first(n));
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

void ConstraintState::fill_body_mask(std::span<std::uint32_t> body) const {
  if (constraint_->runtime_backend != ConstraintRuntimeBackend::Dynamic) {
    fill_body_mask_static(body);
    return;
  }
  const bool cache = dynamic_mask_cache_enabled();
  const bool profiling = dynamic_state_cache_profiled(generation_);
  const Clock::time_point start = profiling ? Clock::now() : Clock::time_point{};
  if (cache && try_fill_mask_from_cache(body)) {
    if (profiling) {
      diag::line("[quenlor/profile][dynamic_state_cache] generation=%llu local_hit=true local_us=%.1f",
                 static_cast<unsigned long long>(generation_), micros(Clock::now() - start));
    }
    return;
  }
  // The engine may reach a parser resource limit, which must find the
  // caller's words as they were: its body is built aside and copied in
  // once complete. A cached body reaches no limit and is copied in place.
  const Clock::time_point looked_up = profiling ? Clock::now() : Clock::time_point{};
  std::vector<std::uint32_t> fresh(body.size(), 0u);
  fill_mask_dynamic(fresh);
  const Clock::time_point filled = profiling ? Clock::now() : Clock::time_point{};
  if (cache) store_mask_cache(fresh);
  std::copy(fresh.begin(), fresh.end(), body.begin());
  if (profiling) {
    diag::line(
        "[quenlor/profile][dynamic_state_cache] generation=%llu local_hit=false local_us=%.1f dynamic_us=%.1f "
        "store_us=%.1f",
        static_cast<unsigned long long>(generation_), micros(looked_up - start), micros(filled - looked_up),
        micros(Clock::now() - filled));
  }
}

void ConstraintState::fill_mask_dynamic(std::span<std::uint32_t> mask) const {
  strict_static_trap(*constraint_, "ConstraintState::fill_mask_dynamic");
  Expected<void, std::string> done =
      dynamic_mask::fill_mask_dynamic_impl(*constraint_, parser_states_, generation_, mask, false, std::nullopt);
  if (!done) fail_internal_invariant("unbounded dynamic mask generation cannot time out: " + done.error());
}

// ---- The per-generation cache.

bool ConstraintState::try_fill_mask_from_cache(std::span<std::uint32_t> body) const {
  std::lock_guard lock(mask_cache_->mutex);
  const std::optional<MaskCacheData>& entry = mask_cache_->data;
  if (!entry.has_value() || entry->generation != generation_) return false;
  // The body length is fixed per constraint.
  QUENLOR_INVARIANT(entry->mask_words.size() == body.size(), "cached mask length differs from the body length");
  std::copy(entry->mask_words.begin(), entry->mask_words.end(), body.begin());
  return true;
}

void ConstraintState::store_mask_cache(std::span<const std::uint32_t> body,
                                       std::span<const std::uint64_t> internal_words) const {
  std::lock_guard lock(mask_cache_->mutex);
  std::optional<MaskCacheData>& entry = mask_cache_->data;
  if (!entry.has_value()) entry.emplace();
  entry->generation = generation_;
  // Both assignments reuse the old entry's storage.
  entry->mask_words.assign(body.begin(), body.end());
  entry->internal_words.assign(internal_words.begin(), internal_words.end());
}

void ConstraintState::prefill_mask_cache() const {
  {
    std::lock_guard lock(mask_cache_->mutex);
    if (mask_cache_->data.has_value() && mask_cache_->data->generation == generation_) return;
  }
  std::vector<std::uint32_t> words(body_mask_len(*constraint_), 0u);
  if (constraint_->runtime_backend == ConstraintRuntimeBackend::Dynamic) {
    fill_mask_dynamic(words);
    store_mask_cache(words);
    return;
  }
  // The road stored the body with its internal tokens; only the control
  // pass can change it afterwards.
  fill_mask_uncached(words);
  if (update_control_special_token_mask(words)) store_mask_cache(words);
}

}  // namespace quenlor::runtime
