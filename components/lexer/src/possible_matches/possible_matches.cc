#include "quenlor/lexer/possible_matches.h"

#include <algorithm>

#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {
namespace {

bool epsilon_free(const Tokenizer& tokenizer) {
  return !tokenizer.has_epsilon_transitions() || tokenizer.has_scalar_deterministic_dispatch();
}

// Drops the states without a future.
void drop_ended(const Tokenizer& tokenizer, StateList& states) {
  states.erase(std::remove_if(states.begin(), states.end(), [&](std::uint32_t s) { return tokenizer.is_end(s); }),
               states.end());
}

}  // namespace

PossibleMatchesCore::PossibleMatchesCore(const Tokenizer& tokenizer,
                                         std::optional<std::span<const std::uint32_t>> canonical_state)
    : tokenizer_(tokenizer),
      transition_rows_(tokenizer.num_states()),
      canonical_state_(canonical_state),
      single_state_deterministic_(epsilon_free(tokenizer)) {}

StateList PossibleMatchesCore::step(const StateList& states, std::uint8_t byte) {
  if (states.size() != 1 || !single_state_deterministic_) return tokenizer_.step_all(states, byte);
  const std::uint32_t s = states[0];
  QUENLOR_INVARIANT(s < transition_rows_.size(),
                    "possible matches stepped state " + std::to_string(s) + " beyond the transition rows");
  std::unique_ptr<std::array<std::uint32_t, 256>>& row = transition_rows_[s];
  if (!row) {
    row = std::make_unique<std::array<std::uint32_t, 256>>();
    row->fill(NO_TRANSITION);
    tokenizer_.fill_transition_row(s, *row);
  }
  const std::uint32_t t = (*row)[byte];
  if (t == NO_TRANSITION) return {};
  return {t};
}

void PossibleMatchesCore::credit(const StateList& states, const TokenIdRanges& tokens, PossibleMatchMap& acc) const {
  for (const std::uint32_t s : states) {
    for (const std::uint32_t t : tokenizer_.matched_terminals_slice(s)) {
      TokenIdRanges& dst = acc[t];
      dst.insert(dst.end(), tokens.begin(), tokens.end());
    }
  }
}

bool PossibleMatchesCore::accepts_any(const StateList& states) const {
  return std::any_of(states.begin(), states.end(),
                     [&](std::uint32_t s) { return !tokenizer_.matched_terminals_slice(s).empty(); });
}

void PossibleMatchesCore::prune_and_canonicalize(StateList& states) const {
  drop_ended(tokenizer_, states);
  if (!canonical_state_ || states.empty()) return;
  for (std::uint32_t& s : states) {
    if (s < canonical_state_->size()) s = (*canonical_state_)[s];
  }
  sort_unique_states(states);
}

void PossibleMatchesCore::prune_and_canonicalize(StateList& states, std::size_t height) const {
  if (height_classes_ == nullptr) {
    prune_and_canonicalize(states);
    return;
  }
  drop_ended(tokenizer_, states);
  for (std::uint32_t& s : states) s = height_classes_->representative(s, height);
  sort_unique_states(states);
}

const base::U8Set& PossibleMatchesCore::self_loops(std::uint32_t state) {
  auto [it, fresh] = self_loop_memo_.try_emplace(state);
  if (fresh) it->second = tokenizer_.self_loop_bytes(state);
  return it->second;
}

void sort_unique_states(StateList& states) {
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
}

namespace {

void normalize_ranges(TokenIdRanges& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::size_t kept = 0;
  for (const TokenIdRange& r : ranges) {
    // Overlapping and adjacent ranges join (r.first > 0 in the second test).
    if (kept > 0 && (r.first <= ranges[kept - 1].second || r.first - 1 == ranges[kept - 1].second)) {
      ranges[kept - 1].second = std::max(ranges[kept - 1].second, r.second);
    } else {
      ranges[kept++] = r;
    }
  }
  ranges.resize(kept);
}

}  // namespace

void append_possible_match_map(PossibleMatchMap& dst, const PossibleMatchMap& src) {
  for (const auto& [t, ranges] : src) {
    TokenIdRanges& out = dst[t];
    out.insert(out.end(), ranges.begin(), ranges.end());
  }
}

void merge_possible_match_maps(PossibleMatchMap& dst, const PossibleMatchMap& src) {
  for (const auto& [t, ranges] : src) {
    TokenIdRanges& out = dst[t];
    out.insert(out.end(), ranges.begin(), ranges.end());
    normalize_ranges(out);
  }
}

void normalize_possible_match_map(PossibleMatchMap& map) {
  for (auto& [t, ranges] : map) normalize_ranges(ranges);
}

}  // namespace quenlor::lexer
