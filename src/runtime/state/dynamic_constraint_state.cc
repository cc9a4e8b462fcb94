// The union state: every commit runs on each live alternative and keeps the
// survivors in order; masks OR the survivors' masks.
#include "runtime/state/dynamic_constraint_state.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNoSurvivor = "commit rejected: no valid parser states remain";

double millis(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

// The union's buffer, checked by its entry, is at least as long as every
// alternative's, so an alternative never refuses it.
void fill_alternative(const ConstraintState& state, std::span<std::uint32_t> mask) {
  if (std::optional<Error> refused = state.fill_mask(mask)) fail_internal_invariant(refused->message());
}

}  // namespace

DynamicConstraintState::DynamicConstraintState(std::vector<ConstraintState> states, std::size_t mask_len)
    : states_(std::move(states)), mask_len_(mask_len) {}

template <typename F>
std::optional<Error> DynamicConstraintState::retain_committing(F&& commit, std::uint64_t bytes) {
  glr::LowerSetCacheScope scope(lower_set_caches_);
  const glr::RequestStepScope request(gss_max_request_steps, bytes);
  // A parser resource limit in any alternative fails the whole commit and
  // leaves every alternative as it was: it says nothing about the input.
  std::vector<ConstraintState::Checkpoint> before;
  before.reserve(states_.size());
  std::vector<bool> passed(states_.size(), false);
  // An end token that no alternative accepts yet changes none of them (each
  // refusal left its state as it was), so the union stays too.
  std::optional<std::string> end_token_refused;
  bool only_end_token_refusals = true;
  for (std::size_t i = 0; i < states_.size(); ++i) {
    before.push_back(states_[i].checkpoint());
    Expected<void, std::string> result = commit(states_[i]);
    if (!result && result.error().starts_with(kParserResourceLimit)) {
      for (std::size_t j = 0; j < i; ++j) states_[j].restore(std::move(before[j]));
      return Error::state(std::move(result).error());
    }
    passed[i] = result.has_value();
    if (!result && result.error().starts_with(kEndTokenRefused)) {
      if (!end_token_refused) end_token_refused = std::move(result).error();
    } else {
      only_end_token_refusals = false;
    }
  }
  if (only_end_token_refusals && end_token_refused) return Error::state(std::move(*end_token_refused));
  std::vector<ConstraintState> survivors;
  survivors.reserve(states_.size());
  for (std::size_t i = 0; i < states_.size(); ++i) {
    // A failed alternative's message says nothing about the union.
    if (passed[i]) survivors.push_back(std::move(states_[i]));
  }
  states_ = std::move(survivors);
  if (states_.empty()) return Error::state(kNoSurvivor);
  return std::nullopt;
}

std::optional<Error> DynamicConstraintState::commit_token(std::uint32_t token_id) {
  // An alternative's end token is known to it like its body tokens: its
  // mask offers the token where it accepts.
  const bool known = std::any_of(states_.begin(), states_.end(), [&](const ConstraintState& state) {
    return state.knows_token_id(token_id) || is_end_token(state.constraint(), token_id);
  });
  if (!known) {
    return Error::state("commit_token: token_id " + std::to_string(token_id) +
                        " not in vocabulary or special-token terminals");
  }
  return retain_committing([&](ConstraintState& state) { return state.commit_token_raw(token_id); });
}

std::optional<Error> DynamicConstraintState::commit_bytes(std::span<const std::uint8_t> bytes) {
  return retain_committing([&](ConstraintState& state) { return state.commit_bytes_raw(bytes); }, bytes.size());
}

std::optional<Error> DynamicConstraintState::commit_bytes(std::string_view bytes) {
  return commit_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool DynamicConstraintState::is_accepting() const {
  glr::LowerSetCacheScope scope(lower_set_caches_);
  const glr::RequestStepScope request(gss_max_request_steps);
  return std::any_of(states_.begin(), states_.end(), [](const ConstraintState& state) { return state.is_accepting(); });
}

std::vector<std::uint32_t> DynamicConstraintState::forced() const {
  if (states_.empty()) return {};
  glr::LowerSetCacheScope scope(lower_set_caches_);
  const glr::RequestStepScope request(gss_max_request_steps);
  std::vector<std::uint32_t> first = states_.front().forced();
  if (first.empty()) return first;
  for (std::size_t i = 1; i < states_.size(); ++i) {
    if (states_[i].forced() != first) return {};
  }
  return first;
}

std::optional<Error> DynamicConstraintState::fill_mask(std::span<std::uint32_t> mask) const {
  if (mask.size() < mask_len_) return Error::internal_invariant("mask buffer is smaller than constraint mask");
  glr::LowerSetCacheScope scope(lower_set_caches_);
  const glr::RequestStepScope request(gss_max_request_steps);
  return fill_or_clear(mask, [&]() -> std::optional<Error> {
    if (states_.empty()) {
      std::fill(mask.begin(), mask.end(), 0u);
      return std::nullopt;
    }
    const bool profiling = DynamicMaskProfileSelector::from_env().selects(states_.front().generation());
    const diag::Sink lines = diag::Sink::when(profiling);
    const std::size_t live = states_.size();
    const Clock::time_point start = Clock::now();
    // No alternative needs more words than the union, so their own fills
    // never refuse the buffer. With several, the union is built aside, so
    // that a resource limit in any alternative finds the caller's words as
    // they were.
    std::vector<std::uint32_t> aside;
    if (live > 1) aside.assign(mask.size(), 0u);
    const std::span<std::uint32_t> out = live > 1 ? std::span<std::uint32_t>(aside) : mask;
    fill_alternative(states_.front(), out);
    if (profiling) {
      lines.line("[quenlor/profile][dynamic_mask_union_alt] alt=0 alternatives=%zu ms=%.3f", live,
                 millis(Clock::now() - start));
    }
    if (live > 1) {
      std::vector<std::uint32_t> scratch(mask.size(), 0);
      for (std::size_t i = 1; i < live; ++i) {
        const Clock::time_point alt_start = Clock::now();
        // `fill_mask` writes every word, so the scratch needs no clearing.
        fill_alternative(states_[i], scratch);
        for (std::size_t w = 0; w < mask.size(); ++w) aside[w] |= scratch[w];
        if (profiling) {
          lines.line("[quenlor/profile][dynamic_mask_union_alt] alt=%zu alternatives=%zu ms=%.3f", i, live,
                     millis(Clock::now() - alt_start));
        }
      }
      std::copy(aside.begin(), aside.end(), mask.begin());
    }
    if (profiling) {
      lines.line("[quenlor/profile][dynamic_mask_union] alternatives=%zu total_ms=%.3f", live,
                 millis(Clock::now() - start));
    }
    return std::nullopt;
  });
}

// A union's start is a state of the union, so it is defined here, above
// the constraint record. The alternatives' starts fill the union's caches,
// as its later calls do.
DynamicConstraintState DynamicConstraint::start() const {
  DynamicConstraintState out({}, mask_len());
  glr::LowerSetCacheScope scope(out.lower_set_caches_);
  out.states_.reserve(constraints_.size());
  for (const std::shared_ptr<Constraint>& constraint : constraints_) out.states_.push_back(start_dynamic(constraint));
  return out;
}

}  // namespace quenlor::runtime
