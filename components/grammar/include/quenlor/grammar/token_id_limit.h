// The largest token id a compile takes.
//
// Token masks, the id maps from model tokens to internal classes and the
// per-token tables of both engines are dense over token ids, so one large id
// (in the vocabulary, among the end tokens or as a special token of the
// grammar) would size them by itself: 2^32 - 1 asks for gigabytes. Ids above
// the limit are refused before any of them is built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenlor::grammar {

inline constexpr char kVocabMaxTokenIdVariable[] = "QUENLOR_VOCAB_MAX_TOKEN_ID";
inline constexpr std::uint64_t kDefaultVocabMaxTokenId = 16'777'215;

// QUENLOR_VOCAB_MAX_TOKEN_ID, number; 16,777,215 (ids below 2^24). Read by
// the grammar component's switches, once per compile request, at its entry.
std::uint64_t vocab_max_token_id();

// The refusal of the largest of `ids` above `limit`, naming it as `what`
// ("vocabulary token ID", "end-token ID", "special token ID"); nothing when
// every id is within the limit.
inline std::optional<std::string> token_id_over_limit(std::span<const std::uint32_t> ids, std::string_view what,
                                                      std::uint64_t limit) {
  std::optional<std::uint32_t> largest;
  for (const std::uint32_t id : ids) {
    if (id > limit && (!largest || id > *largest)) largest = id;
  }
  if (!largest) return std::nullopt;
  return std::string(what) + " " + std::to_string(*largest) + " exceeds " + kVocabMaxTokenIdVariable + "=" +
         std::to_string(limit);
}

// The refusal for a compile request: the vocabulary's ids (with bytes and
// exact-only) and the end tokens against QUENLOR_VOCAB_MAX_TOKEN_ID.
inline std::optional<std::string> request_token_ids_over_limit(std::span<const std::uint32_t> entry_ids,
                                                               std::span<const std::uint32_t> exact_only_ids,
                                                               std::span<const std::uint32_t> end_tokens) {
  const std::uint64_t limit = vocab_max_token_id();
  if (auto over = token_id_over_limit(entry_ids, "vocabulary token ID", limit)) return over;
  if (auto over = token_id_over_limit(exact_only_ids, "vocabulary token ID", limit)) return over;
  return token_id_over_limit(end_tokens, "end-token ID", limit);
}

}  // namespace quenlor::grammar
