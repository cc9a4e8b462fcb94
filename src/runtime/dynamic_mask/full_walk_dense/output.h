// How the dense walk writes its token verdicts into the caller's mask.
//
// The set-up puts the mask into one of two scopes: positive (the mask
// starts zero, or from a prefill, and allowed tokens are ORed in) or
// deferred (the mask stays zero while both sides are recorded; at the end
// the cheaper side is written: the allowed tokens, or every original token
// less the rejected ones and the dead subtrees). A deferred walk that has seen
// more than half of the root's tokens rejected commits its allowed markers
// early and goes on positively; one that has seen more than half allowed
// clears its rejections early and goes on negatively. Either keeps the
// lists short and writes what the finish would have written.
//
// Token markers name the mask bits of one trie token (full_walk.h); a dead
// subtree stands for all original tokens below its trie node, one run of a
// subtree original-token list. Counters saturate, so the comparisons stay sound on any vocabulary.
// Special, placeholder and empty-byte tokens are not this file's concern:
// the entry's corrections settle them after the kernel.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/token_markers.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Drains the allowed markers into the (still zero) mask and turns the
// deferred scope into the positive one. The recorded rejections are dropped:
// the zero mask already says what they said.
inline void full_walk_commit_deferred_positive(const artifact::DynamicMaskVocab& vocab, bool& deferring,
                                               bool& positive, std::vector<std::uint64_t>& allowed_markers,
                                               std::vector<std::uint64_t>& rejected_markers,
                                               std::vector<std::span<const std::uint32_t>>& dead_subtrees,
                                               std::span<std::uint32_t> mask) {
  for (const std::uint64_t marker : allowed_markers) full_walk_detail::set_marker(vocab, mask, marker);
  allowed_markers.clear();
  rejected_markers.clear();
  dead_subtrees.clear();
  deferring = false;
  positive = true;
}

class FullWalkOutput {
 public:
  enum class Scope { kPositive, kDeferred };

  // Puts `mask` into `scope` (zero either way). `root_tokens` sets the
  // commit threshold.
  FullWalkOutput(const artifact::DynamicMaskVocab& vocab, std::span<std::uint32_t> mask, Scope scope,
                 std::uint64_t root_tokens)
      : vocab_(vocab), mask_(mask), deferring_(scope == Scope::kDeferred), positive_(scope == Scope::kPositive),
        commit_threshold_(root_tokens / 2) {
    std::fill(mask_.begin(), mask_.end(), 0u);
  }

  bool deferring() const noexcept { return deferring_; }
  bool positive() const noexcept { return positive_; }

  [[gnu::always_inline]] void record_token(std::uint64_t marker, bool allowed) {
    // One call per token node: a one-word marker outside the deferred scope
    // is written here, the rest out of line.
    if (!deferring_ && marker != 0 && (marker & artifact::kMarkerPairsFlag) == 0) {
      if (allowed != positive_) return;
      const std::uint64_t word = marker >> 32;
      QUENLOR_INVARIANT(word < mask_.size(), "token marker word outside the mask");
      const auto bits = static_cast<std::uint32_t>(marker);
      if (positive_) {
        mask_[word] |= bits;
      } else {
        mask_[word] &= ~bits;
      }
      return;
    }
    record_token_slow(marker, allowed);
  }

  [[gnu::noinline]] void record_token_slow(std::uint64_t marker, bool allowed) {
    if (deferring_) {
      const auto [tokens, words] = marker_sizes(marker);
      if (allowed) {
        allowed_markers_.push_back(marker);
        positive_mutations_ = saturating_add(positive_mutations_, tokens);
        positive_work_ = saturating_add(positive_work_, words);
        maybe_commit_negative();
      } else {
        rejected_markers_.push_back(marker);
        negative_mutations_ = saturating_add(negative_mutations_, tokens);
        negative_work_ = saturating_add(negative_work_, words);
        maybe_commit();
      }
      return;
    }
    if (positive_) {
      if (allowed) full_walk_detail::set_marker(vocab_, mask_, marker);
    } else if (!allowed) {
      full_walk_detail::clear_marker(vocab_, mask_, marker);
    }
  }

  void record_dead_subtree(std::uint32_t node) {
    if (positive_ && !deferring_) return;
    record_dead_tokens(vocab_.subtree_original_tokens(node));
  }

  // A dead subtree given by its run of original ids (a view into a subtree
  // list that outlives this output). Inline: the walk calls it for every
  // subtree it prunes, and the positive scope ignores it.
  [[gnu::always_inline]] void record_dead_tokens(std::span<const std::uint32_t> tokens) {
    if (positive_ && !deferring_) return;
    dead_tokens_cleared_ = saturating_add(dead_tokens_cleared_, tokens.size());
    if (deferring_) {
      dead_subtrees_.push_back(tokens);
      negative_mutations_ = saturating_add(negative_mutations_, tokens.size());
      negative_work_ = saturating_add(negative_work_, tokens.size());
      if (negative_mutations_ > commit_threshold_) maybe_commit();
      return;
    }
    for (const std::uint32_t token : tokens) full_walk_detail::clear_token(mask_, token);
  }

  // One verdict for the markers [first, end): written only when deferring
  // or when it is the side the scope writes.
  void record_decided_range(std::span<const std::uint64_t> markers, std::size_t first, std::size_t end, bool allowed) {
    QUENLOR_INVARIANT(first <= end && end <= markers.size(), "decided subtree outside the marker list");
    if (!deferring_ && allowed != positive_) return;
    for (std::size_t k = first; k < end; ++k) record_token(markers[k], allowed);
  }

  // Writes a still-deferred result in its cheaper form.
  void deferred_finish() {
    if (!deferring_) return;
    const bool take_positive = vocab_.grammar_quotiented() ? positive_work_ <= negative_work_
                                                           : positive_mutations_ <= negative_mutations_;
    if (take_positive) {
      std::fill(mask_.begin(), mask_.end(), 0u);
      for (const std::uint64_t marker : allowed_markers_) full_walk_detail::set_marker(vocab_, mask_, marker);
    } else {
      write_rejected();
    }
    leave_deferred(take_positive);
  }

  std::size_t allowed_markers() const noexcept { return allowed_markers_.size(); }
  std::size_t rejected_markers() const noexcept { return rejected_markers_.size(); }
  std::size_t dead_subtrees() const noexcept { return dead_subtrees_.size(); }
  std::uint64_t positive_mutations() const noexcept { return positive_mutations_; }
  std::uint64_t negative_mutations() const noexcept { return negative_mutations_; }
  std::uint64_t positive_work() const noexcept { return positive_work_; }
  std::uint64_t negative_work() const noexcept { return negative_work_; }
  std::uint64_t dead_tokens_cleared() const noexcept { return dead_tokens_cleared_; }

 private:
  struct Sizes {
    std::uint64_t tokens;
    std::uint64_t words;
  };

  Sizes marker_sizes(std::uint64_t marker) const {
    if ((marker & artifact::kMarkerPairsFlag) == 0) {
      return {static_cast<std::uint64_t>(std::popcount(static_cast<std::uint32_t>(marker))), 1};
    }
    const std::uint64_t k = (marker & 0xFFFFFFFF) - 1;
    const auto& tokens = vocab_.canonical_original_token_offsets();
    const auto& words = vocab_.canonical_original_word_offsets();
    QUENLOR_INVARIANT(k + 1 < tokens.size() && tokens[k + 1] > tokens[k],
                      "dynamic vocabulary trie node lacks token ids");
    const std::uint64_t w = k + 1 < words.size() ? words[k + 1] - words[k] : 0;
    return {tokens[k + 1] - tokens[k], w};
  }

  // Past half the root's tokens rejected, the positive side is the small
  // one for good. A quotiented vocabulary weighs words, not tokens, so it
  // waits for the finish.
  [[gnu::noinline]] void maybe_commit() {
    if (vocab_.grammar_quotiented() || negative_mutations_ <= commit_threshold_) return;
    full_walk_commit_deferred_positive(vocab_, deferring_, positive_, allowed_markers_, rejected_markers_,
                                       dead_subtrees_, mask_);
  }

  // The negative side of a deferred result: every original token, less the
  // dead subtrees and the rejected markers recorded so far.
  void write_rejected() {
    full_walk_detail::copy_start_words(vocab_, mask_);
    for (const std::span<const std::uint32_t> tokens : dead_subtrees_) {
      for (const std::uint32_t token : tokens) full_walk_detail::clear_token(mask_, token);
    }
    for (const std::uint64_t marker : rejected_markers_) full_walk_detail::clear_marker(vocab_, mask_, marker);
  }

  // The mirror image: past half the root's tokens allowed, the finish
  // would clear the rejected side, so clear it now and stop recording the
  // allowed tokens (a mostly-open mask then costs no marker list).
  void maybe_commit_negative() {
    if (vocab_.grammar_quotiented() || positive_mutations_ <= commit_threshold_) return;
    write_rejected();
    leave_deferred(false);
  }

  // Ends the deferred scope in `positive` (or the negative scope), its
  // lists released.
  void leave_deferred(bool positive) {
    deferring_ = false;
    positive_ = positive;
    allowed_markers_ = {};
    rejected_markers_ = {};
    dead_subtrees_ = {};
  }

  const artifact::DynamicMaskVocab& vocab_;
  std::span<std::uint32_t> mask_;
  bool deferring_ = false;
  bool positive_ = false;
  std::vector<std::uint64_t> allowed_markers_;
  std::vector<std::uint64_t> rejected_markers_;
  std::vector<std::span<const std::uint32_t>> dead_subtrees_;
  std::uint64_t positive_mutations_ = 0;
  std::uint64_t negative_mutations_ = 0;
  std::uint64_t positive_work_ = 0;
  std::uint64_t negative_work_ = 0;
  std::uint64_t commit_threshold_ = 0;
  std::uint64_t dead_tokens_cleared_ = 0;
};

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
