// Terminal characterizations: what one terminal does to an LR stack, read
// from the GLR table once and independent of the stack below the entries
// the records name.
//
// A characterization lists escapes (the matched top entries are replaced by
// `pushes` and the terminal is consumed) and reductions that pop past the
// entries it can see; those continue through the nonterminal they produce,
// in the records whose source is that nonterminal. Pop lists are read from
// the top down, push lists are pushed in order (the last becomes the top).
// Every list is kept ascending and duplicate-free, so equal behaviours give
// equal values and the order below is the key of every grouping.
//
// Ownership: plain values; copying copies every list.
#pragma once

#include <absl/container/inlined_vector.h>
#include <absl/types/span.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quenlor/glr/table/glr_table.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::parser_dwa::templates {

// One stack entry. `states` holds the one state of `State` and the two or
// more ascending states of `States`; it is empty for `Any`. Comparing
// (kind, states) orders `Any` < `State` < `States`, then by number or list.
// The states stay inline up to two: a characterization copies pop patterns
// of thousands of single-state entries, one allocation each otherwise.
struct StackMatcher {
  enum Kind : std::uint32_t { kAny = 0, kState = 1, kStates = 2 };
  using States = absl::InlinedVector<std::uint32_t, 2>;
  Kind kind = kAny;
  States states;

  static StackMatcher any() { return {}; }
  static StackMatcher state(std::uint32_t s) { return {kState, {s}}; }
  // At least two ascending, distinct states.
  static StackMatcher of_states(const std::vector<std::uint32_t>& list) {
    return {kStates, States(list.begin(), list.end())};
  }
  bool matches(std::uint32_t s) const;

  friend std::strong_ordering operator<=>(const StackMatcher&, const StackMatcher&) = default;
  friend bool operator==(const StackMatcher&, const StackMatcher&) = default;
};
using PopPattern = std::vector<StackMatcher>;

struct InitialEscape {
  PopPattern pop;
  std::vector<std::uint32_t> pushes;
  friend auto operator<=>(const InitialEscape&, const InitialEscape&) = default;
  friend bool operator==(const InitialEscape&, const InitialEscape&) = default;
};
struct InitialReduce {
  PopPattern pop;
  std::uint32_t nonterminal = 0;
  friend auto operator<=>(const InitialReduce&, const InitialReduce&) = default;
  friend bool operator==(const InitialReduce&, const InitialReduce&) = default;
};
struct NtEscape {
  std::uint32_t source_nonterminal = 0;
  PopPattern pop;
  std::vector<std::uint32_t> pushes;
  friend auto operator<=>(const NtEscape&, const NtEscape&) = default;
  friend bool operator==(const NtEscape&, const NtEscape&) = default;
};
struct NtRereduce {
  std::uint32_t source_nonterminal = 0;
  PopPattern pop;
  std::uint32_t target_nonterminal = 0;
  friend auto operator<=>(const NtRereduce&, const NtRereduce&) = default;
  friend bool operator==(const NtRereduce&, const NtRereduce&) = default;
};

struct TerminalCharacterization {
  std::vector<InitialEscape> escapes;
  std::vector<InitialReduce> reduces;
  std::vector<NtEscape> nt_escapes;
  std::vector<NtRereduce> nt_rereduces;
  std::vector<std::uint32_t> all_nts;  // ascending

  friend auto operator<=>(const TerminalCharacterization&, const TerminalCharacterization&) = default;
  friend bool operator==(const TerminalCharacterization&, const TerminalCharacterization&) = default;

  // The first cycle of the re-reduction graph (source -> target), searched
  // depth-first from the smallest source, successors ascending, written as
  // the path from the repeated node back to it: [12, 15, 12].
  std::optional<std::vector<std::uint32_t>> find_cycle() const;

  // The bytes `write_record` appends.
  std::size_t record_size() const;
  void write_record(base::RecordWriter& out) const;
  static Expected<TerminalCharacterization, std::string> read_record(base::RecordReader& in);
};

// The optional form stored per terminal: a u8 tag, then the record.
void write_optional_record(base::RecordWriter& out, const std::optional<TerminalCharacterization>& value);
Expected<std::optional<TerminalCharacterization>, std::string> read_optional_record(base::RecordReader& in);

// Per terminal characterizations kept after the compile that made them, as
// their optional records back to back in one exactly sized buffer, with the
// end of each. Nothing reads them but a save and a later recompilation, so
// holding them encoded costs no lookup that matters, and a dropped holder
// frees two blocks instead of one per list.
class KeptCharacterizations {
 public:
  KeptCharacterizations() = default;
  explicit KeptCharacterizations(std::span<const std::optional<TerminalCharacterization>> list);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Terminal `i`'s characterization, decoded.
  std::optional<TerminalCharacterization> at(std::size_t i) const;
  std::vector<std::optional<TerminalCharacterization>> decode_all() const;
  // Every entry's `write_optional_record` bytes, in terminal order.
  std::span<const std::uint8_t> records() const { return bytes_; }

  friend bool operator==(const KeptCharacterizations&, const KeptCharacterizations&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint64_t> ends_;
};

// A characterization under construction: records in the order they were
// reached, repeats included; `finish` sorts them and keeps each once. A run
// emits hundreds of thousands of records on long nullable sequences, and
// most are new, so ordered sets paid a tree descent and a node per record.
// What a repeat holds is counted by the characterization budget like any
// record, so the lists stay within it.
struct CharacterizationOutput {
  std::vector<InitialEscape> escapes;
  std::vector<InitialReduce> reduces;
  std::vector<NtEscape> nt_escapes;
  std::vector<NtRereduce> nt_rereduces;

  // Appends the other's records.
  void merge(CharacterizationOutput&& other);
  // Sorted, duplicate-free lists, and `all_nts` collected from the records.
  TerminalCharacterization finish() &&;
};

struct GotoPredecessor {
  std::uint32_t source = 0;
  std::uint32_t nonterminal = 0;
  bool replace = false;
  friend bool operator==(const GotoPredecessor&, const GotoPredecessor&) = default;
};

// Per terminal the states acting on it and the states that only forward it;
// per state the goto edges into it (sources ascending).
struct CharacterizationIndex {
  std::vector<std::vector<std::uint32_t>> states_by_terminal;
  // Beside each of those states, its action on the terminal (the table's
  // own), looked up while the state's row was being read: a wide table's
  // rows are too far apart for a lookup per run to hit the cache.
  std::vector<std::vector<const glr::Action*>> actions_by_terminal;
  std::vector<std::vector<std::uint32_t>> forwarded_states_by_terminal;
  std::vector<std::vector<GotoPredecessor>> goto_predecessors;
};
CharacterizationIndex build_characterization_index_for_terminal_count(const glr::GLRTable& table,
                                                                      std::uint32_t terminal_count);

// "[12, 15, 12]"
std::string bracketed_list(absl::Span<const std::uint32_t> ids);

}  // namespace quenlor::parser_dwa::templates
