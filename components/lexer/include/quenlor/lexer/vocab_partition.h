// Small whole-string byte DFAs over vocabulary slices and vocabulary
// partitions.
//
// A `VocabPartitionDfa` is a complete table DFA over byte classes: start
// state 0, `transitions[state * class_count + byte_to_class[b]]` the target
// or `kNoState`, one accepting flag and one can-reach-accepting flag per
// state. It only answers whole-string acceptance; the dynamic mask engine
// runs it over token bytes and pairs it with terminal automata.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::lexer {

struct VocabPartitionDfa {
  static constexpr std::uint32_t kNoState = 0xFFFFFFFF;

  std::string name;
  std::array<std::uint8_t, 256> byte_to_class{};
  std::uint32_t class_count = 0;
  std::vector<std::uint32_t> transitions;  // state-major, class_count per state
  std::vector<std::uint8_t> accepting;     // 0 or 1, one per state
  std::vector<std::uint8_t> can_reach_accepting;

  std::uint32_t num_states() const { return static_cast<std::uint32_t>(accepting.size()); }
  // The target of `state` on `byte`, or kNoState.
  std::uint32_t step(std::uint32_t state, std::uint8_t byte) const {
    return transitions[std::size_t{state} * class_count + byte_to_class[byte]];
  }
  // Whether the run from state 0 over all of `bytes` ends accepting.
  bool accepts(std::string_view bytes) const;
  // Whether the language is finite: no cycle through states that are
  // reachable from state 0 and can still reach acceptance. True at once
  // without states or transitions.
  bool has_finite_language() const;

  // Compiles a whole-match UTF-8 pattern of the lexer dialect; the error
  // text names the slice when the pattern is refused or has no states.
  static Expected<VocabPartitionDfa, std::string> compile_utf8_regex(std::string_view name, std::string_view regex);
  // The same over single bytes: a dot, \xHH escapes and byte ranges such as
  // \x80-\xFF stand for bytes, not scalars. Refusals read "invalid partition
  // regex {name}: ..." or "failed to compile partition regex {name}: ...";
  // more than kMaxStates states give "partition regex {name} expanded beyond
  // 65536 DFA states".
  static Expected<VocabPartitionDfa, std::string> compile_byte_regex(std::string_view name, std::string_view regex);
  static constexpr std::uint32_t kMaxStates = 65536;
  // The language `own` minus the union of `earlier` (byte-mode patterns, in
  // rule order), with the refusals of compile_byte_regex naming `name`.
  static Expected<VocabPartitionDfa, std::string> compile_byte_difference(std::string_view name,
                                                                          std::string_view own,
                                                                          const std::vector<std::string>& earlier);

  // The stored record, every count a u64: the 256 classes as a byte list,
  // `class_count`, the transitions (u32 each), then `accepting` and
  // `can_reach_accepting` (one 0/1 byte each). The name is not stored.
  void write_record(base::RecordWriter& out) const;
  std::size_t record_size() const {
    return 8 + 256 + 8 + 8 + 4 * transitions.size() + 16 + accepting.size() + can_reach_accepting.size();
  }
  // Reads the fields back in order. A class list of another length fails
  // with "expected 256 byte classes, got {n}", input ending early with the
  // reader's end-of-input message, a flag byte above 1 with "invalid
  // boolean byte {b}". Shapes and targets are the caller's to check.
  static Expected<VocabPartitionDfa, std::string> read_record(base::RecordReader& in);

  bool operator==(const VocabPartitionDfa&) const = default;
};


}  // namespace quenlor::lexer
