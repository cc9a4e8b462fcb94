// The prepared candidate set, its views and its byte domain
// (prepared_vocab.h); `or_mask` and the walks over a state are in state/prepared_vocab_mask.cc.
#include "runtime/dynamic_mask/prepared_vocab.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include <absl/hash/hash.h>

#include "quenlor/fork_safe/mutex.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

namespace {

std::string candidate_message(std::uint32_t id, std::string_view what) {
  return "candidate token " + std::to_string(id) + " " + std::string(what);
}

// Views cap their result caches whatever the global setting.
constexpr std::size_t kViewMaskCacheEntries = 64;

// The byte strings of ids asked in ascending order: a cursor moves forward
// through the constraint's byte table instead of one search per id (a
// candidate list can hold most of a 131k vocabulary). A descending id
// starts the search over; packed tables keep their own lookup.
class AscendingTokenBytes {
 public:
  explicit AscendingTokenBytes(const Constraint& constraint)
      : constraint_(constraint),
        entries_(constraint.packed_token_bytes == nullptr ? constraint.token_bytes.get() : nullptr) {}

  std::optional<std::string_view> operator()(std::uint32_t id) {
    if (entries_ == nullptr) return lookup_token_bytes(constraint_, id);
    const std::span<const vocab::TokenId> ids = entries_->ids();
    if (cursor_ > ids.size() || (cursor_ > 0 && ids[cursor_ - 1] >= id)) cursor_ = 0;
    std::size_t steps = 0;
    while (cursor_ < ids.size() && ids[cursor_] < id && steps < 16) {
      ++cursor_;
      ++steps;
    }
    if (cursor_ < ids.size() && ids[cursor_] < id) {
      cursor_ = static_cast<std::size_t>(std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(cursor_),
                                                          ids.end(), id) -
                                         ids.begin());
    }
    if (cursor_ >= ids.size() || ids[cursor_] != id) return std::nullopt;
    return entries_->bytes_at(cursor_++);
  }

 private:
  const Constraint& constraint_;
  const vocab::VocabEntries* entries_;
  std::size_t cursor_ = 0;
};

}  // namespace

PreparedVocabularyPolicy prepared_vocabulary_policy(const PreparedVocabSettings& settings) {
  if (settings.dead_head_preflight) return PreparedVocabularyPolicy::kDeadHeadPreflight;
  return settings.defer_only ? PreparedVocabularyPolicy::kLazyOnly : PreparedVocabularyPolicy::kEager;
}

std::optional<PureMaskByteDomain> PureMaskByteDomain::for_ids(const Constraint& constraint,
                                                              std::span<const std::uint32_t> ids,
                                                              const PreparedVocabSettings& settings) {
  PureMaskByteDomain domain;
  const bool two = settings.preflight_prefix_bytes == 2;
  if (two) domain.second_bytes.emplace(256);
  AscendingTokenBytes bytes_of(constraint);
  for (const std::uint32_t id : ids) {
    if (has_special_token_id(constraint, id)) return std::nullopt;
    const std::optional<std::string_view> bytes = bytes_of(id);
    if (!bytes.has_value() || bytes->empty()) return std::nullopt;
    const auto first = static_cast<std::uint8_t>((*bytes)[0]);
    domain.first_bytes.insert(first);
    if (bytes->size() == 1) {
      domain.single_byte_tokens.insert(first);
    } else if (two) {
      (*domain.second_bytes)[first].insert(static_cast<std::uint8_t>((*bytes)[1]));
    }
    domain.max_byte_len = std::max(domain.max_byte_len, bytes->size());
  }
  return domain;
}

Expected<std::shared_ptr<const PreparedMaskVocabulary>, std::string> PreparedMaskVocabulary::create(
    const Constraint& constraint, std::span<const std::uint32_t> ids) {
  const PreparedVocabSettings settings = PreparedVocabSettings::read();
  return create(constraint, ids, prepared_vocabulary_policy(settings), settings);
}

Expected<std::shared_ptr<const PreparedMaskVocabulary>, std::string> PreparedMaskVocabulary::create(
    const Constraint& constraint, std::span<const std::uint32_t> ids, PreparedVocabularyPolicy policy,
    const PreparedVocabSettings& settings) {
  std::shared_ptr<PreparedMaskVocabulary> out(new PreparedMaskVocabulary(policy, settings));
  out->original_ids_.assign(ids.begin(), ids.end());
  std::sort(out->original_ids_.begin(), out->original_ids_.end());
  out->original_ids_.erase(std::unique(out->original_ids_.begin(), out->original_ids_.end()), out->original_ids_.end());
  // The width check compares mask words: an id past the largest known one
  // but inside its word still has its bit in the caller's mask.
  const std::optional<std::uint32_t> limit = max_original_token_id(constraint);
  AscendingTokenBytes bytes_of(constraint);
  for (const std::uint32_t id : out->original_ids_) {
    const std::optional<std::string_view> bytes = bytes_of(id);
    out->max_original_byte_len_ = std::max(out->max_original_byte_len_, bytes.has_value() ? bytes->size() : 0);
    if (!limit.has_value() || id / 32 > *limit / 32) {
      return Unexpected(candidate_message(id, "exceeds the model vocabulary"));
    }
    if (policy != PreparedVocabularyPolicy::kEager && !bytes.has_value() && !has_special_token_id(constraint, id)) {
      return Unexpected(candidate_message(id, "has no byte or special-token semantics"));
    }
    const std::uint32_t bit = std::uint32_t{1} << (id % 32);
    if (!out->domain_words_.empty() && out->domain_words_.back().word == id / 32) {
      out->domain_words_.back().bits |= bit;
    } else {
      out->domain_words_.push_back({id / 32, bit});
    }
  }
  if (policy == PreparedVocabularyPolicy::kEager) {
    Expected<PreparedVocabView, std::string> view = make_vocab(constraint, out->original_ids_, settings);
    if (!view) return Unexpected(std::move(view).error());
    out->vocab_.get_or_init([&] { return std::move(view); });
  }
  return std::shared_ptr<const PreparedMaskVocabulary>(std::move(out));
}

Expected<PreparedVocabView, std::string> PreparedMaskVocabulary::make_vocab(const Constraint& constraint,
                                                                            std::span<const std::uint32_t> ids,
                                                                            const PreparedVocabSettings& settings) {
  struct Entry {
    std::uint32_t id = 0;
    std::string_view bytes;
  };
  std::vector<Entry> entries;
  entries.reserve(ids.size());
  AscendingTokenBytes bytes_of(constraint);
  for (const std::uint32_t id : ids) {
    const std::optional<std::string_view> bytes = bytes_of(id);
    if (!bytes.has_value()) {
      // Special tokens never enter the trie.
      if (has_special_token_id(constraint, id)) continue;
      return Unexpected(candidate_message(id, "has no byte or special-token semantics"));
    }
    entries.push_back({id, *bytes});
  }
  // The owned form copies the bytes first; the trie and the token sets are
  // the same in every form.
  std::vector<std::string> owned;
  if (!settings.packed && !settings.borrow_bytes) {
    owned.reserve(entries.size());
    for (Entry& e : entries) owned.emplace_back(e.bytes);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].bytes = owned[i];
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.bytes, a.id) < std::tie(b.bytes, b.id); });
  // One row per distinct byte string, its ids (aliases) ascending.
  std::vector<artifact::DynamicMaskTrie::PartitionedTokenRef> refs;
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint32_t> tokens;
  tokens.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || entries[i].bytes != entries[i - 1].bytes) {
      if (i != 0) offsets.push_back(static_cast<std::uint32_t>(tokens.size()));
      refs.push_back({0, static_cast<std::uint32_t>(refs.size()), entries[i].bytes});
    }
    tokens.push_back(entries[i].id);
  }
  if (!entries.empty()) offsets.push_back(static_cast<std::uint32_t>(tokens.size()));
  auto trie = std::make_shared<const artifact::DynamicMaskTrie>(artifact::DynamicMaskTrie::from_partitioned_token_refs(refs));
  artifact::DynamicMaskVocab view = [&] {
    if (settings.packed) {
      return artifact::DynamicMaskVocab::from_materialized_flat_ordered(
          std::move(trie), Table<std::uint32_t>(std::move(offsets)),
          Table<std::uint32_t>(std::move(tokens)));
    }
    // The same arrays, kept as an `Ordered` store.
    auto lists = std::make_shared<const artifact::AliasLists>(Table<std::uint32_t>(std::move(offsets)),
                                                              Table<std::uint32_t>(std::move(tokens)));
    return artifact::DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(std::move(trie), lists,
                                                                                              std::nullopt);
  }();
  return std::make_shared<const artifact::DynamicMaskVocab>(
      artifact::DynamicMaskVocab::with_mask_cache_entry_cap(std::move(view), kViewMaskCacheEntries));
}

Expected<std::optional<PreparedVocabView>, std::string> PreparedMaskVocabulary::cached_vocab(
    std::span<const std::uint32_t> ids) const {
  if (ids.size() == original_ids_.size()) {
    const Expected<PreparedVocabView, std::string>* vocab = vocab_.get();
    if (vocab == nullptr) return std::optional<PreparedVocabView>();
    if (!*vocab) return Unexpected(vocab->error());
    return std::optional<PreparedVocabView>(**vocab);
  }
  const std::lock_guard<fork_safe::Mutex> lock(views_mutex_);
  const auto it = views_.find(std::vector<std::uint32_t>(ids.begin(), ids.end()));
  if (it == views_.end()) return std::optional<PreparedVocabView>();
  return std::optional<PreparedVocabView>(it->second);
}

Expected<PreparedVocabView, std::string> PreparedMaskVocabulary::whole_vocab(const Constraint& constraint) const {
  const Expected<PreparedVocabView, std::string>& vocab =
      vocab_.get_or_init([&] { return make_vocab(constraint, original_ids_, settings_); });
  if (!vocab) return Unexpected(vocab.error());
  return *vocab;
}

Expected<PreparedVocabView, std::string> PreparedMaskVocabulary::resolve_vocab(
    const Constraint& constraint, std::span<const std::uint32_t> ids) const {
  if (ids.size() == original_ids_.size()) return whole_vocab(constraint);
  Expected<std::optional<PreparedVocabView>, std::string> cached = cached_vocab(ids);
  if (!cached) return Unexpected(std::move(cached).error());
  if (cached->has_value()) return std::move(**cached);
  // Built without the lock; when two threads build one key, the first
  // insertion wins.
  Expected<PreparedVocabView, std::string> built = make_vocab(constraint, ids, settings_);
  if (!built) return built;
  const std::lock_guard<fork_safe::Mutex> lock(views_mutex_);
  if (views_.size() >= settings_.view_capacity) views_.clear();
  const auto [it, inserted] = views_.emplace(std::vector<std::uint32_t>(ids.begin(), ids.end()), std::move(*built));
  return it->second;
}

std::size_t PreparedMaskVocabulary::cached_view_count() const {
  const std::lock_guard<fork_safe::Mutex> lock(views_mutex_);
  return views_.size();
}

std::size_t PreparedMaskVocabulary::IdsHash::operator()(const std::vector<std::uint32_t>& ids) const {
  return absl::HashOf(ids);
}

}  // namespace quenlor::runtime::dynamic_mask
