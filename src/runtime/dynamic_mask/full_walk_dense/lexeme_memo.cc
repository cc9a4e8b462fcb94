#include "runtime/dynamic_mask/full_walk_dense/lexeme_memo.h"

#include <mutex>
#include <utility>

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

SharedLexemeMemo::Entry SharedLexemeMemo::find(const Key& key) const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

bool SharedLexemeMemo::meet(const Key& key) {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  if (met_.contains(key)) return true;
  if (met_.size() >= kKeysMet || met_words_ + key.size() > kKeyWordsMet) {
    met_.clear();
    met_words_ = 0;
  }
  met_.insert(key);
  met_words_ += key.size();
  return false;
}

bool SharedLexemeMemo::slow_states(const Key& states) const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  return slow_.contains(states);
}

void SharedLexemeMemo::mark_slow_states(const Key& states) {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  if (slow_.contains(states)) return;
  if (slow_.size() >= kKeysMet || slow_words_ + states.size() > kKeyWordsMet) {
    slow_.clear();
    slow_words_ = 0;
  }
  slow_.insert(states);
  slow_words_ += states.size();
}

void SharedLexemeMemo::store(Key key, LexemeMemoEntry entry, std::uint64_t max_words) {
  // An entry too large for the bound is kept empty: its key then walks
  // as without the memo and makes no pass again.
  if (entry.words() + key.size() > max_words) entry = LexemeMemoEntry{};
  const std::uint64_t words = entry.words() + key.size();
  if (words > max_words) return;
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  if (entries_.contains(key)) return;
  if (words_ + words > max_words) {
    entries_.clear();
    words_ = 0;
  }
  words_ += words;
  entries_.emplace(std::move(key), std::make_shared<const LexemeMemoEntry>(std::move(entry)));
}

std::uint64_t SharedLexemeMemo::words() const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  return words_;
}

std::shared_ptr<SharedLexemeMemo> new_shared_lexeme_memo() { return std::make_shared<SharedLexemeMemo>(); }

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
