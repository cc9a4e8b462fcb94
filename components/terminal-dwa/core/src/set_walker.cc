#include "quenlor/terminal_dwa/set_walker.h"

#include <algorithm>

namespace quenlor::terminal_dwa {

SetWalker::SetWalker(const lexer::Tokenizer& tokenizer, std::uint32_t max_rows, std::uint32_t max_sets)
    : tokenizer_(tokenizer), max_rows_(max_rows), max_sets_(max_sets) {
  sets_.emplace_back();
  ids_.emplace(std::vector<std::uint32_t>(), kDead);
  steps_.assign(256, kDead);
}

std::uint32_t SetWalker::find_or_add(lexer::StateList set, bool keep) {
  std::vector<std::uint32_t> key(set.begin(), set.end());
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());  // a set, however listed
  if (const auto known = ids_.find(key); known != ids_.end()) return known->second;
  if (!keep && sets_.size() >= max_sets_) {
    transient_ = std::move(set);
    return kTransient;
  }
  const auto id = static_cast<std::uint32_t>(sets_.size());
  ids_.emplace(std::move(key), id);
  sets_.push_back(std::move(set));
  if (sets_.size() <= max_rows_) steps_.resize(sets_.size() * 256, kUnknown);
  return id;
}

std::uint32_t SetWalker::intern(const lexer::StateList& set) { return find_or_add(set, true); }

std::uint32_t SetWalker::step(std::uint32_t set, std::uint8_t byte) {
  if (set == kTransient || std::size_t{set} * 256 >= steps_.size()) {
    ++computed_steps_;
    return find_or_add(tokenizer_.step_all(states(set), byte), false);
  }
  std::uint32_t& known = steps_[std::size_t{set} * 256 + byte];
  if (known == kUnknown) {
    ++computed_steps_;
    const std::uint32_t next = find_or_add(tokenizer_.step_all(sets_[set], byte), false);
    // `find_or_add` may have grown the table under the reference; a
    // transient set has no id to remember.
    if (next != kTransient) steps_[std::size_t{set} * 256 + byte] = next;
    return next;
  }
  return known;
}

}  // namespace quenlor::terminal_dwa
