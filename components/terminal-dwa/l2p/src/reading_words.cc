// Word lists and their spelling; see reading_words.h.
#include "reading_words.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa::l2p_reference {

void WordList::add(std::span<const std::int32_t> word) {
  labels.insert(labels.end(), word.begin(), word.end());
  QUENLOR_INVARIANT(labels.size() < std::numeric_limits<std::uint32_t>::max(),
                    "an L2P reference word list outgrew its label positions");
  starts.push_back(static_cast<std::uint32_t>(labels.size()));
}

// One walk of the prefixes of `top`'s words.
const WordList& WordSpeller::spell(const Continuation& top) {
  words_.labels.clear();
  words_.starts.assign(1, 0);
  prefix_.clear();
  steps_.clear();
  frames_.clear();
  seeds_.assign(1, &top);
  open(false);
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    if (frame.next == frame.end) {
      steps_.resize(frame.begin);
      frames_.pop_back();
      if (!frames_.empty()) prefix_.pop_back();  // the root frame took no label
      continue;
    }
    // The next label: the continuations its steps lead to, and whether
    // one of them is a leaf (the word ends with the label).
    const std::int32_t label = steps_[frame.next].first;
    bool ends = false;
    seeds_.clear();
    std::size_t j = frame.next;
    for (; j < frame.end && steps_[j].first == label; ++j) {
      if (steps_[j].second == nullptr) {
        ends = true;
      } else {
        seeds_.push_back(steps_[j].second);
      }
    }
    frame.next = j;
    prefix_.push_back(label);
    if (seeds_.empty()) {  // only leaves: the word ends here and nothing goes on
      words_.add(prefix_);
      prefix_.pop_back();
      continue;
    }
    open(ends);
  }
  return words_;
}

// Few continuations are searched in place; past that, in a set.
void WordSpeller::reach(const Continuation* c) {
  constexpr std::size_t kSearched = 16;
  if (members_.size() < kSearched) {
    if (std::find(members_.begin(), members_.end(), c) == members_.end()) members_.push_back(c);
    return;
  }
  if (seen_.empty()) seen_.insert(members_.begin(), members_.end());
  if (seen_.insert(c).second) members_.push_back(c);
}

// Opens the frame of the current prefix: the continuations the seeds
// reach through unlabelled branches, the prefix as a word if it ends one,
// and the labelled steps on from it, sorted and distinct.
void WordSpeller::open(bool ends) {
  members_.clear();
  seen_.clear();
  for (const Continuation* c : seeds_) reach(c);
  const std::size_t begin = steps_.size();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Continuation& c = *members_[i];
    for (const std::int32_t leaf : c.leaves) {
      if (leaf == Continuation::kNoLabel) {
        ends = true;
      } else {
        steps_.emplace_back(leaf, nullptr);
      }
    }
    for (const auto& [label, rest] : c.branches) {
      if (label == Continuation::kNoLabel) {
        reach(rest);
      } else {
        steps_.emplace_back(label, rest);
      }
    }
  }
  if (ends) words_.add(prefix_);
  // Within a label the order only groups the steps: what they lead to is
  // read as a set.
  const auto before = [](const Step& a, const Step& b) {
    return a.first != b.first ? a.first < b.first : std::less<const Continuation*>()(a.second, b.second);
  };
  const auto first = steps_.begin() + static_cast<std::ptrdiff_t>(begin);
  std::sort(first, steps_.end(), before);
  steps_.erase(std::unique(first, steps_.end()), steps_.end());
  frames_.push_back({begin, begin, steps_.size()});
}

WordList spell_words(const Continuation& top) { return WordSpeller().spell(top); }

}  // namespace quenlor::terminal_dwa::l2p_reference
