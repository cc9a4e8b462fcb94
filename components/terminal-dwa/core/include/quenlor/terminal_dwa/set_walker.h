// Runs of a tokenizer with epsilon moves, stepped through a lazily built
// deterministic view: each distinct state set gets an id, and each (set, byte)
// step is computed once. Builders that run many tokens from many states meet
// the same few sets over and over; a step then costs one table read.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::terminal_dwa {

class SetWalker {
 public:
  static constexpr std::uint32_t kDead = 0;  // the empty set
  // A set met after the table is full: it stands only until the next step
  // out of it, and its id is not to be kept.
  static constexpr std::uint32_t kTransient = 0xFFFFFFFEu;

  // At most `max_rows` sets get a row of steps (1 KiB each); steps out of
  // later sets are computed each time. Steps keep at most `max_sets` sets;
  // `intern` keeps every set it is given.
  SetWalker(const lexer::Tokenizer& tokenizer, std::uint32_t max_rows, std::uint32_t max_sets);

  std::uint32_t intern(const lexer::StateList& set);
  std::uint32_t step(std::uint32_t set, std::uint8_t byte);
  // The set reached from `set` on `bytes`, kDead once the run dies.
  std::uint32_t walk(std::uint32_t set, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size() && set != kDead; ++i) set = step(set, static_cast<std::uint8_t>(bytes[i]));
    return set;
  }
  const lexer::StateList& states(std::uint32_t set) const { return set == kTransient ? transient_ : sets_[set]; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(sets_.size()); }
  // The steps computed rather than read from a row.
  std::uint64_t computed_steps() const { return computed_steps_; }

 private:
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;
  std::uint32_t find_or_add(lexer::StateList set, bool keep);

  const lexer::Tokenizer& tokenizer_;
  std::uint32_t max_rows_, max_sets_;
  std::vector<lexer::StateList> sets_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids_;
  std::vector<std::uint32_t> steps_;  // 256 per set with a row, kUnknown until asked
  lexer::StateList transient_;
  std::uint64_t computed_steps_ = 0;
};

}  // namespace quenlor::terminal_dwa
