// The mask dispatcher: the one place a state's token mask is computed.
//
// `fill_mask` checks the caller's buffer, clears the words past the body,
// has `fill_body_mask` choose a road for the body words, and finishes with
// the empty-byte pass and the end-token bits, which follow the state's
// acceptance at the moment of the call (so also on a cache hit). The body
// mask of a generation is cached on the state; a commit moves the generation
// on and so makes the entry stale without touching it.
//
// Dynamic-backend constraints are served by the dynamic engine; the static
// roads (parser-DWA walks) are not part of this build yet.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/switches.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kShortBuffer = "mask buffer is smaller than constraint mask";

double micros(Clock::duration elapsed) { return std::chrono::duration<double, std::micro>(elapsed).count(); }

// The generation whose dynamic-road cache lines print; read at every call.
bool dynamic_state_cache_profiled(std::uint64_t generation) {
  const std::optional<std::uint64_t> selected =
      dynamic_mask::env_unsigned("QUENLOR_PROFILE_DYNAMIC_STATE_CACHE_GENERATION");
  return selected.has_value() && *selected == generation;
}

}  // namespace

std::size_t body_mask_len(const Constraint& constraint) {
  const std::optional<std::uint32_t> largest = body_max_original_token_id(constraint);
  return largest.has_value() ? *largest / 32 + 1 : 0;
}

std::optional<Error> ConstraintState::fill_mask(std::span<std::uint32_t> mask) const {
  if (mask.size() < mask_len(*constraint_)) return Error::internal_invariant(kShortBuffer);
  try {
    if (terminated_) {
      std::fill(mask.begin(), mask.end(), 0u);
      return std::nullopt;
    }
    const Table<std::uint32_t>& ends = constraint_->end_tokens;
    // Acceptance first: like the body, it may reach a parser resource
    // limit, which must find the caller's words as they were.
    const bool accepting = !ends.empty() && is_accepting();
    // A body served from this generation's cache reaches no limit unless
    // the empty-byte pass runs the parser; otherwise the body is built
    // aside and copied in once complete.
    const bool in_place = constraint_->empty_byte_token_ids.empty() && cache_holds_current_generation();
    const std::size_t n = body_mask_len(*constraint_);
    if (in_place) {
      fill_body_mask(mask.first(n));
      enforce_empty_byte_token_domain(mask);
    } else {
      std::vector<std::uint32_t> body(n, 0u);
      fill_body_mask(body);
      enforce_empty_byte_token_domain(body);
      std::copy(body.begin(), body.end(), mask.begin());
    }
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
  } catch (const CompilationResourceLimit&) {
    throw;
  } catch (...) {
    std::fill(mask.begin(), mask.end(), 0u);
    throw;
  }
  return std::nullopt;
}

bool ConstraintState::cache_holds_current_generation() const {
  if (!dynamic_mask::dynamic_mask_cache_enabled()) return false;
  std::lock_guard lock(mask_cache_->mutex);
  return mask_cache_->data.has_value() && mask_cache_->data->generation == generation_;
}

std::vector<std::uint32_t> ConstraintState::mask() const {
  std::vector<std::uint32_t> out(mask_len(*constraint_), 0);
  if (std::optional<Error> failure = fill_mask(out)) fail_internal_invariant(failure->message());
  return out;
}

void ConstraintState::fill_body_mask(std::span<std::uint32_t> body) const {
  if (constraint_->runtime_backend != ConstraintRuntimeBackend::Dynamic) {
    fail_internal_invariant("the static mask roads are not available in this build");
  }
  // The dynamic road: the engine, with the state's cache while the dynamic
  // mask cache is on. Control tokens are part of the engine's answer.
  const bool cache = dynamic_mask::dynamic_mask_cache_enabled();
  const bool profiling = dynamic_state_cache_profiled(generation_);
  const Clock::time_point start = profiling ? Clock::now() : Clock::time_point{};
  if (cache && try_fill_mask_from_cache(body)) {
    if (profiling) {
      std::fprintf(stderr, "[quenlor/profile][dynamic_state_cache] generation=%llu local_hit=true local_us=%.1f\n",
                   static_cast<unsigned long long>(generation_), micros(Clock::now() - start));
    }
  } else {
    const Clock::time_point looked_up = profiling ? Clock::now() : Clock::time_point{};
    fill_mask_dynamic(body);
    const Clock::time_point filled = profiling ? Clock::now() : Clock::time_point{};
    if (cache) store_mask_cache_reuse_dense(body);
    if (profiling) {
      std::fprintf(stderr,
                   "[quenlor/profile][dynamic_state_cache] generation=%llu local_hit=false local_us=%.1f "
                   "dynamic_us=%.1f store_us=%.1f\n",
                   static_cast<unsigned long long>(generation_), micros(looked_up - start),
                   micros(filled - looked_up), micros(Clock::now() - filled));
    }
  }
  const Clock::time_point clear_start = profiling ? Clock::now() : Clock::time_point{};
  clear_late_grammar_placeholder_mask(body);
  if (profiling) {
    std::fprintf(stderr, "[quenlor/profile][dynamic_state_cache] generation=%llu clear_us=%.1f\n",
                 static_cast<unsigned long long>(generation_), micros(Clock::now() - clear_start));
  }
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

void ConstraintState::store_mask_cache(std::span<const std::uint32_t> mask,
                                       std::span<const std::uint64_t> dense) const {
  std::lock_guard lock(mask_cache_->mutex);
  std::optional<MaskCacheData>& entry = mask_cache_->data;
  if (!entry.has_value()) entry.emplace();
  entry->generation = generation_;
  entry->mask_words.assign(mask.begin(), mask.end());
  entry->internal_words.assign(dense.begin(), dense.end());
}

void ConstraintState::store_mask_cache_reuse_dense(std::span<const std::uint32_t> mask) const {
  store_mask_cache(mask, {});  // `assign` of nothing keeps the dense buffer's capacity
}

void ConstraintState::prefill_mask_cache() const {
  {
    std::lock_guard lock(mask_cache_->mutex);
    if (mask_cache_->data.has_value() && mask_cache_->data->generation == generation_) return;
  }
  if (constraint_->runtime_backend != ConstraintRuntimeBackend::Dynamic) {
    fail_internal_invariant("the static mask roads are not available in this build");
  }
  std::vector<std::uint32_t> words(body_mask_len(*constraint_), 0);
  fill_mask_dynamic(words);
  store_mask_cache_reuse_dense(words);
}

}  // namespace quenlor::runtime
