#include "quenlor/terminal_dwa/set_walker.h"

#include <algorithm>

namespace quenlor::terminal_dwa {

SetWalker::SetWalker(const lexer::Tokenizer& tokenizer, std::uint32_t max_sets)
    : tokenizer_(tokenizer), max_sets_(max_sets) {
  sets_.emplace_back();
  ids_.emplace(std::vector<std::uint32_t>(), kDead);
  steps_.assign(256, kDead);
}

std::uint32_t SetWalker::intern(const lexer::StateList& set) {
  std::vector<std::uint32_t> key(set.begin(), set.end());
  std::sort(key.begin(), key.end());
  auto [it, fresh] = ids_.try_emplace(std::move(key), static_cast<std::uint32_t>(sets_.size()));
  if (fresh) {
    sets_.push_back(set);
    if (sets_.size() <= max_sets_) steps_.resize(sets_.size() * 256, kUnknown);
  }
  return it->second;
}

std::uint32_t SetWalker::step(std::uint32_t set, std::uint8_t byte) {
  if (std::size_t{set} * 256 >= steps_.size()) return intern(tokenizer_.step_all(sets_[set], byte));
  std::uint32_t& known = steps_[std::size_t{set} * 256 + byte];
  if (known == kUnknown) {
    const std::uint32_t next = intern(tokenizer_.step_all(sets_[set], byte));
    // `intern` may have grown the table under the reference.
    steps_[std::size_t{set} * 256 + byte] = next;
    return next;
  }
  return known;
}

}  // namespace quenlor::terminal_dwa
