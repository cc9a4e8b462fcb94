// The mask tokenizer of a dynamic-mask vocabulary: installing it, the
// eager determinization that gives a tokenizer with epsilon moves flat rows,
// and the subset lookups that let walk branches over one parser state merge
// into one state of the determinized tokenizer.
#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/tokenizer_rows.h"
#include "runtime/walk_horizon.h"

namespace quenlor::runtime::artifact {
namespace {

// Caps of the eager determinization; past them the walk keeps the general
// road over lexer configurations.
constexpr std::size_t kMaxDeterminizedStates = 65536;
constexpr std::size_t kMaxDeterminizationWork = 16777216;

template <std::size_t N>
std::optional<std::uint32_t> lookup_sorted(absl::InlinedVector<std::uint32_t, N>& list,
                                           const DynamicMaskVocab::SourceSubsetIndex& index) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  const auto found = index.find(std::vector<std::uint32_t>(list.begin(), list.end()));
  if (found == index.end()) return std::nullopt;
  return found->second;
}

// A tokenizer's physical states: their transition entries and their two
// terminal sets. Caches a tokenizer fills on use are not counted.
std::size_t tokenizer_bytes(const lexer::Tokenizer& tokenizer) {
  const std::size_t set_bytes = 2 * ((std::size_t{tokenizer.num_terminals()} + 63) / 64) * 8;
  std::size_t bytes = 0;
  for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
    bytes += tokenizer.transitions_from(s).remaining() * sizeof(lexer::CharTransition) + set_bytes;
  }
  return bytes;
}

std::size_t fast_transition_bytes(const FastTokenizerTransitions& fast) {
  return std::visit(
      [](const auto& form) -> std::size_t {
        using F = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<F, FastTokenizerTransitions::Dense>) {
          return form.rows.size() * sizeof(FastTokenizerTransitions::Row);
        } else if constexpr (std::is_same_v<F, FastTokenizerTransitions::Flat>) {
          return form.transitions.byte_size();
        } else if constexpr (std::is_same_v<F, FastTokenizerTransitions::Flat16> ||
                             std::is_same_v<F, FastTokenizerTransitions::Flat32>) {
          return form.transitions.byte_size() + form.finalizer_code.byte_size() +
                 form.single_finalizer_continues.byte_size();
        } else if constexpr (std::is_same_v<F, FastTokenizerTransitions::Hybrid>) {
          return form.state_to_dense_row.size() * 4 + form.dense_rows.size() * sizeof(FastTokenizerTransitions::Row);
        } else {
          return 0;
        }
      },
      fast.form);
}

// The states of `determinized` (the horizon determinization of `source`,
// `subsets` its source lists) a walk may start from: a state is cut when
// its row is empty though some member can still read a byte.
std::vector<bool> horizon_exact_states(const lexer::Tokenizer& determinized,
                                       const DynamicMaskVocab::SourceSubsets& subsets,
                                       const lexer::Tokenizer& source, std::size_t horizon) {
  const auto reads_bytes = [](const lexer::Tokenizer& tokenizer, std::uint32_t state) {
    return tokenizer.transitions_from(state).next().has_value();
  };
  const auto is_cut = [&](std::uint32_t s) {
    if (s >= subsets.size() || reads_bytes(determinized, s)) return false;
    return std::any_of(subsets[s].begin(), subsets[s].end(),
                       [&](std::uint32_t m) { return m < source.num_states() && reads_bytes(source, m); });
  };
  const auto for_each_target = [&](std::uint32_t s, const auto& f) {
    lexer::TokenizerTransitionsIter it = determinized.transitions_from(s);
    while (const std::optional<lexer::CharTransition> edge = it.next()) f(edge->target);
  };
  return horizon_root_states(determinized.num_states(), horizon, is_cut, for_each_target);
}

}  // namespace

std::size_t DynamicMaskVocab::mask_tokenizer_bytes() const {
  std::size_t bytes = 0;
  if (mask_tokenizer_) bytes += tokenizer_bytes(*mask_tokenizer_);
  if (mask_determinized_tokenizer_) bytes += tokenizer_bytes(*mask_determinized_tokenizer_);
  if (mask_tokenizer_fast_transitions_) bytes += fast_transition_bytes(*mask_tokenizer_fast_transitions_);
  // The lists, and the index's copies of them as keys.
  if (mask_state_source_subsets_) {
    for (const std::vector<std::uint32_t>& list : *mask_state_source_subsets_) bytes += 2 * list.size() * 4;
  }
  return bytes;
}

std::optional<std::uint32_t> DynamicMaskVocab::mask_projection_state_for_projection_states(
    std::span<const std::uint32_t> states) const {
  if (states.empty() || !mask_state_source_subsets_ || !mask_source_subset_to_state_ ||
      mask_source_subset_to_state_->empty()) {
    return std::nullopt;
  }
  const SourceSubsets& subsets = *mask_state_source_subsets_;
  absl::InlinedVector<std::uint32_t, 32> list;
  for (const std::uint32_t t : states) {
    if (t >= subsets.size()) return std::nullopt;
    list.insert(list.end(), subsets[t].begin(), subsets[t].end());
  }
  return lookup_sorted(list, *mask_source_subset_to_state_);
}

std::optional<std::uint32_t> DynamicMaskVocab::mask_runtime_state_for_source_states(
    const lexer::Tokenizer& lexer, std::span<const std::uint32_t> states) const {
  if (states.empty() || !mask_source_subset_to_state_ || mask_source_subset_to_state_->empty()) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 32> list;
  const bool layered = mask_tokenizer_ && mask_determinized_tokenizer_;
  const lexer::Tokenizer& source = layered ? *mask_tokenizer_ : lexer;
  for (const std::uint32_t s : states) {
    const std::uint32_t state = layered ? mask_projection_state(s) : s;
    // A state the source does not have stands for no subset.
    if (state >= source.num_states()) return std::nullopt;
    const std::vector<std::uint32_t> closure = source.singleton_epsilon_closure(state);
    list.insert(list.end(), closure.begin(), closure.end());
  }
  return lookup_sorted(list, *mask_source_subset_to_state_);
}

void DynamicMaskVocab::prepare_mask_execution(const lexer::Tokenizer& lexer, std::size_t horizon) {
  const lexer::Tokenizer& source = mask_tokenizer_ ? *mask_tokenizer_ : lexer;
  if (source.has_virtual_runtime()) return;
  if (!source.has_epsilon_transitions()) {
    mask_determinized_tokenizer_.reset();
    mask_projection_to_determinized_ = Table<std::uint32_t>();
    mask_tokenizer_fast_transitions_ = build_full_walk_fast_transitions(TokenizerRows{&source});
    return;
  }
  auto determinized =
      source.try_reusing_horizon_determinization_all_starts(horizon, kMaxDeterminizedStates, kMaxDeterminizationWork);
  if (!determinized) {
    determinized =
        source.try_horizon_determinization_all_starts(horizon, kMaxDeterminizedStates, kMaxDeterminizationWork);
  }
  if (!determinized) return;
  auto& [result, start_map] = *determinized;
  std::optional<FastTokenizerTransitions> fast = build_full_walk_fast_transitions(TokenizerRows{&result.tokenizer});
  if (!fast) return;
  std::vector<bool> roots = horizon_exact_states(result.tokenizer, result.source_subsets, source, horizon);
  if (mask_tokenizer_) {
    mask_determinized_tokenizer_ = std::make_shared<const lexer::Tokenizer>(std::move(result.tokenizer));
    mask_projection_to_determinized_ = Table<std::uint32_t>(std::move(start_map));
    mask_tokenizer_fast_transitions_ = std::move(fast);
  } else {
    set_mask_tokenizer_quotient(std::move(result.tokenizer), Table<std::uint32_t>(std::move(start_map)));
  }
  set_mask_tokenizer_source_subsets(std::move(result.source_subsets), std::move(roots));
}

void DynamicMaskVocab::set_mask_tokenizer_quotient(lexer::Tokenizer tokenizer, Table<std::uint32_t> full_to_mask) {
  mask_tokenizer_fast_transitions_ = build_full_walk_fast_transitions(TokenizerRows{&tokenizer});
  mask_tokenizer_ = std::make_shared<const lexer::Tokenizer>(std::move(tokenizer));
  mask_determinized_tokenizer_.reset();
  mask_projection_to_determinized_ = Table<std::uint32_t>();
  full_to_mask_state_ = std::move(full_to_mask);
  mask_state_source_subsets_.reset();
  mask_source_subset_to_state_ = std::make_shared<const SourceSubsetIndex>();
  virtual_residual_projections_.reset();
  virtual_repeat_projections_.reset();
}

void DynamicMaskVocab::set_virtual_residuals_mask_projection(
    lexer::Tokenizer tokenizer, std::vector<lexer::VirtualResidualMaskProjection> projections) {
  set_mask_tokenizer_quotient(std::move(tokenizer), Table<std::uint32_t>());
  virtual_residual_projections_ = std::make_shared<const ResidualProjections>(std::move(projections));
}

void DynamicMaskVocab::set_virtual_repeats_mask_projection(lexer::Tokenizer tokenizer,
                                                           lexer::VirtualRepeatMaskProjections projections) {
  set_mask_tokenizer_quotient(std::move(tokenizer), Table<std::uint32_t>());
  virtual_repeat_projections_ = std::make_shared<const lexer::VirtualRepeatMaskProjections>(std::move(projections));
}

void DynamicMaskVocab::set_mask_tokenizer_source_subsets(SourceSubsets subsets, std::vector<bool> roots) {
  const lexer::Tokenizer* tokenizer = walk_tokenizer();
  if (tokenizer == nullptr || subsets.size() != tokenizer->num_states() ||
      (!roots.empty() && roots.size() != subsets.size())) {
    mask_state_source_subsets_.reset();
    mask_source_subset_to_state_ = std::make_shared<const SourceSubsetIndex>();
    return;
  }
  auto index = std::make_shared<SourceSubsetIndex>();
  index->reserve(subsets.size());
  for (std::size_t i = 0; i < subsets.size(); ++i) {
    if (roots.empty() || roots[i]) (*index)[subsets[i]] = static_cast<std::uint32_t>(i);
  }
  mask_state_source_subsets_ = std::make_shared<const SourceSubsets>(std::move(subsets));
  mask_source_subset_to_state_ = std::move(index);
}

void DynamicMaskVocab::inherit_dynamic_lexer_metadata_from(const DynamicMaskVocab& other) {
  mask_tokenizer_ = other.mask_tokenizer_;
  mask_determinized_tokenizer_ = other.mask_determinized_tokenizer_;
  mask_projection_to_determinized_ = other.mask_projection_to_determinized_;
  mask_tokenizer_fast_transitions_ = other.mask_tokenizer_fast_transitions_;
  full_to_mask_state_ = other.full_to_mask_state_;
  virtual_residual_projections_ = other.virtual_residual_projections_;
  virtual_repeat_projections_ = other.virtual_repeat_projections_;
  mask_state_source_subsets_ = other.mask_state_source_subsets_;
  mask_source_subset_to_state_ = other.mask_source_subset_to_state_;
  terminal_observation_classes_ = other.terminal_observation_classes_;
  projected_terminal_quotients_ = other.projected_terminal_quotients_;
  projected_terminal_quotients_prepared_ = other.projected_terminal_quotients_prepared_;
  runtime_projected_terminal_quotients_ = other.runtime_projected_terminal_quotients_;
  runtime_projected_terminal_quotient_cache_ = other.runtime_projected_terminal_quotient_cache_;
}

void DynamicMaskVocab::set_terminal_observation_classes(TerminalObservationClasses classes) {
  std::stable_sort(classes.begin(), classes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  classes.erase(std::unique(classes.begin(), classes.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                classes.end());
  terminal_observation_classes_ = std::move(classes);
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>
DynamicMaskVocab::terminal_observation_classes_for_artifact() const {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> out;
  out.reserve(terminal_observation_classes_.size());
  for (const auto& [t, classes] : terminal_observation_classes_) out.emplace_back(t, *classes);
  return out;
}

}  // namespace quenlor::runtime::artifact
