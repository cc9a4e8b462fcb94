// The model vocabulary: token ids and their byte strings.
//
// A `Vocab` is immutable once built and cheap to copy: copies share the entry
// table, the exact-only id set and the derived-data cache (three reference
// counts, no allocation). Entries are stored flat, sorted by id, with one byte
// blob, so lookups are binary searches and the whole table is two vectors.
// Exact-only ids have no bytes: they may only be named as exact tokens (the
// llama.cpp import puts end-of-generation and control tokens there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/vocab/compiler_cache.h"

namespace quenlor::vocab {

using TokenId = std::uint32_t;

// Sorted-by-id token table. Shared read-only by every copy of a Vocab.
class VocabEntries {
 public:
  VocabEntries() = default;
  // `pairs` in any order; when an id repeats, the pair given last wins.
  explicit VocabEntries(std::vector<std::pair<TokenId, std::string>> pairs);
  // The entries of `parent` at `positions` (ascending, distinct, each below
  // its size).
  VocabEntries(const VocabEntries& parent, std::span<const std::size_t> positions);

  std::size_t size() const noexcept { return ids_.size(); }
  bool empty() const noexcept { return ids_.empty(); }
  // Ascending ids.
  std::span<const TokenId> ids() const noexcept { return ids_; }
  TokenId id_at(std::size_t index) const { return ids_[index]; }
  std::string_view bytes_at(std::size_t index) const {
    return std::string_view(blob_).substr(offsets_[index], offsets_[index + 1] - offsets_[index]);
  }
  // Index of `id`, or nothing.
  std::optional<std::size_t> find(TokenId id) const;
  bool operator==(const VocabEntries& other) const;

 private:
  std::vector<TokenId> ids_;
  std::vector<std::uint64_t> offsets_{0};  // size() + 1 offsets into blob_
  std::string blob_;
};

class ExactToken;
class ExactTokens;

// The message of a failed exact-token resolution; displays as the message.
struct ExactTokenError {
  std::string message;
};

// The distinct byte values that occur in the vocabulary, ascending.
struct VocabRelevantBytes {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

class Vocab {
 public:
  // An empty vocabulary with a fresh cache.
  Vocab();
  // Pairs in any order; the last pair of a repeated id wins.
  static Vocab create(std::vector<std::pair<TokenId, std::string>> pairs);
  // As `create`; exact ids that are entry ids are dropped, the rest are
  // sorted and deduplicated into the exact-only set.
  static Vocab create_with_exact_token_ids(std::vector<std::pair<TokenId, std::string>> pairs,
                                           std::span<const TokenId> exact_ids);

  // This vocabulary's entries at `positions` (ascending, distinct, each
  // below `size()`) as a vocabulary of their own: what `create` makes of
  // those (id, bytes) pairs, with a fresh cache and no exact-only ids.
  Vocab subset_at(std::span<const std::size_t> positions) const;

  // Bytes of `id`, or nothing when it has none (exact-only ids included).
  std::optional<std::string_view> get(TokenId id) const;
  const VocabEntries& entries() const noexcept { return *entries_; }
  // The shared entry table itself: holders keep it alive and may test
  // identity against another vocabulary's table.
  const std::shared_ptr<const VocabEntries>& shared_entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_->size(); }
  // Visit (id, bytes) in ascending id order.
  template <typename F>
  void for_each(F&& visit) const {
    for (std::size_t i = 0; i < entries_->size(); ++i) visit(entries_->id_at(i), entries_->bytes_at(i));
  }
  // Every entry's bytes in ascending id order, as views into the shared
  // entry table: they stay valid while a copy of this vocabulary lives.
  std::vector<std::string_view> entry_bytes() const {
    std::vector<std::string_view> out;
    out.reserve(entries_->size());
    for_each([&](TokenId, std::string_view bytes) { out.push_back(bytes); });
    return out;
  }
  std::span<const TokenId> exact_only_token_ids() const noexcept { return *exact_only_; }
  // Largest entry id; 0 when there are no entries. Exact-only ids never count.
  TokenId max_token_id() const noexcept;
  std::size_t max_token_byte_len() const noexcept { return max_token_byte_len_; }
  std::shared_ptr<const std::vector<std::uint8_t>> relevant_bytes() const;
  bool contains_exact_token_id(TokenId id) const;

  Expected<ExactToken, ExactTokenError> token(TokenId id) const;
  Expected<ExactTokens, ExactTokenError> tokens(std::vector<TokenId> ids) const;

  // Same entries and same exact-only ids (content, not identity).
  bool same_vocabulary(const Vocab& other) const;

  // Derived-data cache: one shared value per type, first store wins.
  template <typename T>
  std::shared_ptr<const T> vocab_derived_cache_get_internal() const {
    return cache_->get<T>();
  }
  template <typename T>
  void vocab_derived_cache_set_internal(std::shared_ptr<const T> value) const {
    cache_->set<T>(std::move(value));
  }
  std::size_t compiler_cache_entry_count() const { return cache_->size(); }

  // Debug form: Vocab { entries: {id: [bytes...], ...}, exact_only_token_ids: [...] }.
  std::string debug_string() const;

 private:
  std::shared_ptr<const VocabEntries> entries_;
  std::shared_ptr<const std::vector<TokenId>> exact_only_;
  std::shared_ptr<VocabCompilerCache> cache_;
  std::size_t max_token_byte_len_ = 0;
};

// One token id bound to the vocabulary it was resolved against.
class ExactToken {
 public:
  ExactToken(Vocab vocab, TokenId id) : vocab_(std::move(vocab)), id_(id) {}
  TokenId id() const noexcept { return id_; }
  const Vocab& vocab() const noexcept { return vocab_; }
  bool targets(const Vocab& vocab) const { return vocab_.same_vocabulary(vocab); }

 private:
  Vocab vocab_;
  TokenId id_;
};

// A nonempty ascending list of distinct ids bound to their vocabulary.
class ExactTokens {
 public:
  ExactTokens(Vocab vocab, std::vector<TokenId> ids) : vocab_(std::move(vocab)), ids_(std::move(ids)) {}
  const std::vector<TokenId>& ids() const noexcept { return ids_; }
  const Vocab& vocab() const noexcept { return vocab_; }
  bool targets(const Vocab& vocab) const { return vocab_.same_vocabulary(vocab); }

 private:
  Vocab vocab_;
  std::vector<TokenId> ids_;
};

}  // namespace quenlor::vocab
