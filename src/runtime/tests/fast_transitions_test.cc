// Flat transition rows for the walk: the Flat16 / Flat32 / none cut-offs,
// cells against the tokenizer's own transitions, and finalizer metadata.
#include "runtime/fast_transitions.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "quenlor/fork_safe/testing/cancelled_group.h"
#include "runtime/artifact/dynamic_mask_vocab.h"

namespace quenlor::runtime {
namespace {

// A tokenizer of `n` states: state s moves on a few bytes to scattered
// targets; s completes no terminal, one terminal, or two, by s mod 4.
class SyntheticTokenizer {
 public:
  struct Terminals {
    std::uint32_t continuing;
    bool contains(std::uint32_t terminal) const { return terminal == continuing; }
  };

  explicit SyntheticTokenizer(std::uint32_t n, bool epsilon = false, bool virtual_runtime = false)
      : n_(n), epsilon_(epsilon), virtual_(virtual_runtime), rows_(n), matched_(n) {
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint32_t k = 0; k < 1 + s % 5; ++k) {
        const auto byte = static_cast<std::uint8_t>((s * 7 + k * 53) % 256);
        rows_[s].emplace_back(byte, static_cast<std::uint32_t>((std::uint64_t{s} * 2654435761u + k) % n));
      }
      if (s % 4 == 1) matched_[s] = {s % 3};
      if (s % 4 == 2) matched_[s] = {s % 3};
      if (s % 4 == 3) matched_[s] = {1, 2};
    }
  }
  std::uint32_t num_states() const { return n_; }
  bool has_virtual_runtime() const { return virtual_; }
  bool has_epsilon_transitions() const { return epsilon_; }
  const std::vector<std::pair<std::uint8_t, std::uint32_t>>& transitions_from(std::uint32_t s) const {
    return rows_[s];
  }
  std::span<const std::uint32_t> matched_terminals_slice(std::uint32_t s) const { return matched_[s]; }
  // State s % 4 == 1 keeps its terminal open; s % 4 == 2 does not.
  Terminals possible_future_terminals(std::uint32_t s) const { return {s % 4 == 1 ? s % 3 : 99}; }
  std::uint32_t get_transition(std::uint32_t s, std::uint8_t byte) const {
    for (const auto& [b, target] : rows_[s]) {
      if (b == byte) return target;
    }
    return 0xFFFFFFFF;
  }

 private:
  std::uint32_t n_;
  bool epsilon_, virtual_;
  std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> rows_;
  std::vector<std::vector<std::uint32_t>> matched_;
};

using artifact::DynamicMaskVocab;

// Every cell decodes to the tokenizer's own answer, with the finalizer flag
// exactly on targets that complete a terminal.
template <typename Flat>
void expect_cells_match(const Flat& flat, const SyntheticTokenizer& tokenizer, std::uint32_t target_mask) {
  ASSERT_EQ(flat.transitions.size(), std::size_t{tokenizer.num_states()} * 256);
  for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t cell = flat.transitions[std::size_t{s} * 256 + b];
      const std::uint32_t expected = tokenizer.get_transition(s, static_cast<std::uint8_t>(b));
      if (expected == 0xFFFFFFFF) {
        ASSERT_EQ(cell, Flat::kNone);
        continue;
      }
      ASSERT_EQ(cell & target_mask, expected);
      ASSERT_EQ((cell & Flat::kFinalizerFlag) != 0, !tokenizer.matched_terminals_slice(expected).empty());
    }
  }
}

TEST(FastTransitions, StateCountCutOffs) {
  struct Case {
    std::uint32_t states;
    int form;  // variant index: 2 Flat16, 3 Flat32; -1 none
  };
  for (const Case c : {Case{32767, 2}, Case{32768, 3}, Case{65536, 3}, Case{65537, -1}}) {
    const SyntheticTokenizer tokenizer(c.states);
    // Built inside a task group a failing sibling has cancelled: the same
    // cells, not states left unwritten by a skipped loop.
    std::optional<FastTokenizerTransitions> table;
    fork_safe::testing::in_cancelled_group(
        [&] { table = DynamicMaskVocab::build_full_walk_fast_transitions(tokenizer); });
    ASSERT_EQ(table.has_value(), c.form >= 0) << c.states;
    if (!table) continue;
    ASSERT_EQ(static_cast<int>(table->form.index()), c.form) << c.states;
    if (const auto* flat16 = std::get_if<FastTokenizerTransitions::Flat16>(&table->form)) {
      expect_cells_match(*flat16, tokenizer, 0x7FFF);
    } else {
      expect_cells_match(std::get<FastTokenizerTransitions::Flat32>(table->form), tokenizer, 0x7FFFFFFF);
    }
  }
}

TEST(FastTransitions, NoRowsWithEpsilonMovesOrVirtualRuntimes) {
  EXPECT_FALSE(DynamicMaskVocab::build_full_walk_fast_transitions(SyntheticTokenizer(10, true, false)));
  EXPECT_FALSE(DynamicMaskVocab::build_full_walk_fast_transitions(SyntheticTokenizer(10, false, true)));
  const auto empty = DynamicMaskVocab::build_full_walk_fast_transitions(SyntheticTokenizer(0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::get<FastTokenizerTransitions::Flat16>(empty->form).transitions.empty());
}

TEST(FastTransitions, FinalizerMetadata) {
  const FullWalkFinalizerMetadata metadata = full_walk_finalizer_metadata(SyntheticTokenizer(8));
  EXPECT_EQ(std::vector<std::int32_t>(metadata.finalizer_code.begin(), metadata.finalizer_code.end()),
            (std::vector<std::int32_t>{kNoFinalizer, 1, 2, kManyFinalizers, kNoFinalizer, 2, 0, kManyFinalizers}));
  EXPECT_EQ(std::vector<std::uint8_t>(metadata.single_finalizer_continues.begin(),
                                      metadata.single_finalizer_continues.end()),
            (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 1, 0, 0}));
}

TEST(FastTransitions, TargetOutsideTheTokenizerIsAnInvariantViolation) {
  struct Broken : SyntheticTokenizer {
    Broken() : SyntheticTokenizer(4) {}
    std::vector<std::pair<std::uint8_t, std::uint32_t>> transitions_from(std::uint32_t) const { return {{'a', 4}}; }
  };
  EXPECT_THROW(flat16_for(Broken()), InternalInvariantViolation);
  EXPECT_THROW(flat32_for(Broken()), InternalInvariantViolation);
}

}  // namespace
}  // namespace quenlor::runtime
