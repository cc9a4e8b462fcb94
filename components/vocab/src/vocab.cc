// The immutable vocabulary and the exact-token resolution against it.
//
// Construction normalises the input once (stable sort by id, last pair of an
// id wins, exact-only ids disjoint from entries) and lays the entries out as
// an id array, an offset array and one byte blob. Everything after that is a
// read: copies share the three storages, and derived data goes through the
// shared cache. Sameness of two vocabularies is decided by content, so
// separately built but equal vocabularies accept each other's exact tokens.
#include "quenlor/vocab/vocab.h"

#include <algorithm>
#include <array>
#include <string>

#include "quenlor/invariant/invariant.h"

namespace quenlor::vocab {

VocabEntries::VocabEntries(std::vector<std::pair<TokenId, std::string>> pairs) {
  // Sub-vocabularies arrive in id order already; sorting them would move
  // every string for nothing.
  const auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(pairs.begin(), pairs.end(), by_id)) std::stable_sort(pairs.begin(), pairs.end(), by_id);
  std::size_t kept = 0;
  std::size_t blob_size = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    ++kept;
    blob_size += pairs[i].second.size();
  }
  ids_.reserve(kept);
  offsets_.reserve(kept + 1);
  blob_.reserve(blob_size);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    ids_.push_back(pairs[i].first);
    blob_ += pairs[i].second;
    offsets_.push_back(blob_.size());
  }
}

VocabEntries::VocabEntries(const VocabEntries& parent, std::span<const std::size_t> positions) {
  std::size_t blob_size = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    QUENLOR_INVARIANT(positions[i] < parent.size() && (i == 0 || positions[i - 1] < positions[i]),
                      "vocabulary subset positions must ascend within the table");
    blob_size += parent.offsets_[positions[i] + 1] - parent.offsets_[positions[i]];
  }
  ids_.reserve(positions.size());
  offsets_.reserve(positions.size() + 1);
  blob_.reserve(blob_size);
  for (std::size_t p : positions) {
    ids_.push_back(parent.ids_[p]);
    blob_ += parent.bytes_at(p);
    offsets_.push_back(blob_.size());
  }
}

std::optional<std::size_t> VocabEntries::find(TokenId id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return std::nullopt;
  return static_cast<std::size_t>(it - ids_.begin());
}

bool VocabEntries::operator==(const VocabEntries& other) const {
  // Equal ids and equal offsets mean equal lengths, so equal blobs mean equal
  // byte strings entry by entry.
  return ids_ == other.ids_ && offsets_ == other.offsets_ && blob_ == other.blob_;
}

Vocab::Vocab()
    : entries_(std::make_shared<const VocabEntries>()),
      exact_only_(std::make_shared<const std::vector<TokenId>>()),
      cache_(std::make_shared<VocabCompilerCache>()) {}

Vocab Vocab::create(std::vector<std::pair<TokenId, std::string>> pairs) {
  return create_with_exact_token_ids(std::move(pairs), {});
}

Vocab Vocab::create_with_exact_token_ids(std::vector<std::pair<TokenId, std::string>> pairs,
                                         std::span<const TokenId> exact_ids) {
  auto entries = std::make_shared<const VocabEntries>(std::move(pairs));
  std::vector<TokenId> exact_only;
  for (TokenId id : exact_ids) {
    if (!entries->find(id)) exact_only.push_back(id);
  }
  std::sort(exact_only.begin(), exact_only.end());
  exact_only.erase(std::unique(exact_only.begin(), exact_only.end()), exact_only.end());

  Vocab vocab;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    vocab.max_token_byte_len_ = std::max(vocab.max_token_byte_len_, entries->bytes_at(i).size());
  }
  vocab.entries_ = std::move(entries);
  vocab.exact_only_ = std::make_shared<const std::vector<TokenId>>(std::move(exact_only));
  return vocab;
}

Vocab Vocab::subset_at(std::span<const std::size_t> positions) const {
  auto entries = std::make_shared<const VocabEntries>(*entries_, positions);
  Vocab vocab;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    vocab.max_token_byte_len_ = std::max(vocab.max_token_byte_len_, entries->bytes_at(i).size());
  }
  vocab.entries_ = std::move(entries);
  return vocab;
}

std::optional<std::string_view> Vocab::get(TokenId id) const {
  auto index = entries_->find(id);
  if (!index) return std::nullopt;
  return entries_->bytes_at(*index);
}

TokenId Vocab::max_token_id() const noexcept {
  return entries_->empty() ? 0 : entries_->ids().back();
}

std::shared_ptr<const std::vector<std::uint8_t>> Vocab::relevant_bytes() const {
  if (auto cached = vocab_derived_cache_get_internal<VocabRelevantBytes>()) return cached->bytes;
  std::array<bool, 256> seen{};
  for (std::size_t i = 0; i < entries_->size(); ++i) {
    for (char c : entries_->bytes_at(i)) seen[static_cast<std::uint8_t>(c)] = true;
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (std::size_t b = 0; b < 256; ++b) {
    if (seen[b]) bytes->push_back(static_cast<std::uint8_t>(b));
  }
  std::shared_ptr<const std::vector<std::uint8_t>> result = std::move(bytes);
  // A racing caller may store an equal list first; either one serves.
  vocab_derived_cache_set_internal(std::make_shared<const VocabRelevantBytes>(VocabRelevantBytes{result}));
  return result;
}

bool Vocab::contains_exact_token_id(TokenId id) const {
  return entries_->find(id).has_value() || std::binary_search(exact_only_->begin(), exact_only_->end(), id);
}

namespace {

ExactTokenError not_present(TokenId id) {
  return ExactTokenError{"token ID " + std::to_string(id) + " is not present in this vocabulary"};
}

}  // namespace

Expected<ExactToken, ExactTokenError> Vocab::token(TokenId id) const {
  if (!contains_exact_token_id(id)) return Unexpected(not_present(id));
  return ExactToken(*this, id);
}

Expected<ExactTokens, ExactTokenError> Vocab::tokens(std::vector<TokenId> ids) const {
  if (ids.empty()) {
    return Unexpected(ExactTokenError{"exact-token binding must contain at least one token ID"});
  }
  std::sort(ids.begin(), ids.end());
  // Duplicates are reported before membership, naming the smallest one.
  auto repeated = std::adjacent_find(ids.begin(), ids.end());
  if (repeated != ids.end()) {
    return Unexpected(
        ExactTokenError{"exact-token binding contains duplicate token ID " + std::to_string(*repeated)});
  }
  for (TokenId id : ids) {
    if (!contains_exact_token_id(id)) return Unexpected(not_present(id));
  }
  return ExactTokens(*this, std::move(ids));
}

bool Vocab::same_vocabulary(const Vocab& other) const {
  const bool same_entries = entries_ == other.entries_ || *entries_ == *other.entries_;
  const bool same_exact_only = exact_only_ == other.exact_only_ || *exact_only_ == *other.exact_only_;
  return same_entries && same_exact_only;
}

std::string Vocab::debug_string() const {
  std::string out = "Vocab { entries: {";
  for (std::size_t i = 0; i < entries_->size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(entries_->id_at(i));
    out += ": [";
    bool first = true;
    for (char c : entries_->bytes_at(i)) {
      if (!first) out += ", ";
      first = false;
      out += std::to_string(static_cast<unsigned>(static_cast<std::uint8_t>(c)));
    }
    out += "]";
  }
  out += "}, exact_only_token_ids: [";
  for (std::size_t i = 0; i < exact_only_->size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string((*exact_only_)[i]);
  }
  out += "] }";
  return out;
}

}  // namespace quenlor::vocab
