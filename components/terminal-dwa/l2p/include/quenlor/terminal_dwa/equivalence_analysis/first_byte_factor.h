// First-byte factored vocabulary classes: tokens whose first bytes share a
// byte class leave every state through the same first transition, so within
// such a bucket one source state per distinct first-byte target stands for
// all states. Each bucket is classified over its source states; one final
// analysis over a representative of every preliminary class and all states
// gives the exact classes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quenlor/terminal_dwa/equivalence_analysis/shared.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/l2p_settings_fwd.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"

namespace quenlor::terminal_dwa::equivalence_analysis {

struct FirstByteFactorStats {
  std::uint64_t buckets = 0;          // non-empty buckets
  std::uint64_t factored_buckets = 0;
  std::uint64_t min_bucket_tokens = 2;
  std::uint64_t source_state_buckets_before = 0;  // analysis states x factored buckets
  std::uint64_t source_state_buckets_after = 0;   // source states summed over factored buckets
  std::uint64_t preliminary_classes = 0;
  double bucket_ms = 0, final_ms = 0, total_ms = 0, dfa_build_ms = 0;
};

struct FirstByteFactoredClasses {
  ClassSet classes;  // over token positions, as the direct analysis gives them
  FirstByteFactorStats stats;
};

// Nothing with fewer than two tokens or two states, an empty token, a view
// without a flat table, or when the buckets leave as many preliminary
// classes as tokens. Buckets below
// QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_MIN_BUCKET_TOKENS tokens (2, and at
// least 2) are not factored: their tokens stay alone until the final pass.
std::optional<FirstByteFactoredClasses> first_byte_factored_vocab_classes(std::span<const std::string> tokens,
                                                                          std::span<const std::uint64_t> states,
                                                                          const TokenizerView& view,
                                                                          const DisallowedFollows& follows,
                                                                          const ByteClasses& byte_classes);
// The same under the room's settings, read by the caller's entry.
std::optional<FirstByteFactoredClasses> first_byte_factored_vocab_classes(std::span<const std::string> tokens,
                                                                          std::span<const std::uint64_t> states,
                                                                          const TokenizerView& view,
                                                                          const DisallowedFollows& follows,
                                                                          const ByteClasses& byte_classes,
                                                                          const L2pSettings& settings);

}  // namespace quenlor::terminal_dwa::equivalence_analysis
