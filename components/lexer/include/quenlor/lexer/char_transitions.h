// CharTransitions: the byte transitions of one automaton state.
//
// (byte, target) pairs kept in strictly increasing byte order, at most 256 of
// them, searched by bisection; most states have few transitions, so a sorted
// vector beats a 256-entry table. A byte without an entry has no transition.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::lexer {

struct CharTransition {
  std::uint8_t byte;
  std::uint32_t target;
  bool operator==(const CharTransition&) const = default;
};

class CharTransitions {
 public:
  CharTransitions() = default;
  // Takes the entries as given; the caller supplies ascending, distinct bytes.
  explicit CharTransitions(std::vector<CharTransition> entries) : entries_(std::move(entries)) {}

  std::optional<std::uint32_t> get(std::uint8_t byte) const;
  // Inserts or replaces; returns the previous target of the byte, if any.
  std::optional<std::uint32_t> insert(std::uint8_t byte, std::uint32_t target);

  std::span<const CharTransition> entries() const { return entries_; }
  // Targets may be rewritten in place; bytes must stay as they are.
  std::span<CharTransition> entries_mut() { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // `CharTransitionsIter`: pairs in increasing byte order.
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  bool operator==(const CharTransitions&) const = default;

  // Record form: u64 count, then per entry the byte and the u32 target.
  void write_record(base::RecordWriter& out) const;
  // Refuses counts above 256, the most a state can hold.
  static Expected<CharTransitions, std::string> read_record(base::RecordReader& in);
  // JSON form: {"entries": [[byte, target], ...]} or [[[byte, target], ...]].
  static Expected<CharTransitions, std::string> from_json(std::string_view json);

 private:
  std::vector<CharTransition> entries_;
};

}  // namespace quenlor::lexer
