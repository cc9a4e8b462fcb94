// The stack moves of a parser program, summarised without terminals or
// guards: every (source state, pop count, pushed states) move, the moves by
// which each entry terminal is shifted, and the states that may accept at
// end of input. The boundary analysis certifies from it which stack words
// can occur without running the parser.
//
// Record form, fixed-width little endian: states u32, terminals u32, effects
// (u64 count, then each effect), entries (u64 count, then per key u32 and a
// u64-counted effect list, keys ascending), accepting (u64 count, u32 each).
// An effect is source u32, pop u64, pushes (u64 count, u32 each). Reading
// does not validate; a repeated entry key keeps its last list.
//
// Plain values; shared read-only once built.
#pragma once

#include <absl/container/inlined_vector.h>

#include <compare>
#include <initializer_list>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/finite_automata/dfa.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/parser_dwa/templates/commit_template.h"

namespace quenlor::parser_dwa::templates {
class NativeTableIndex;
}

namespace quenlor::compiler::boundary_stack_support {

inline constexpr std::uint32_t kMaxEffectStates = 50000;
inline constexpr std::uint64_t kMaxEffects = 200000;
inline constexpr std::uint64_t kMaxEffectPop = 1024;
inline constexpr std::uint64_t kMaxEffectPushes = 1024;

// One stack move: from `source` on top, remove `pop` entries (the source
// among them), then push `pushes` in order (the last becomes the top).
// Shifts, gotos and calls push one or two states, which stay inline: a
// large parser has thousands of moves, one heap block each otherwise.
inline constexpr std::size_t kInlinePushes = 2;
struct Effect {
  using Pushes = absl::InlinedVector<std::uint32_t, kInlinePushes>;
  std::uint32_t source = 0;
  std::uint64_t pop = 0;
  Pushes pushes;
  friend std::strong_ordering operator<=>(const Effect&, const Effect&) = default;
  friend bool operator==(const Effect&, const Effect&) = default;
};

// Per entry terminal (ascending, each once) the moves that shift it, in
// one array with the end of each terminal's run beside the terminals: three
// blocks whatever the number of entry terminals.
class EntryEffects {
 public:
  using List = std::span<const Effect>;
  using Lists = std::map<std::uint32_t, std::vector<Effect>>;

  EntryEffects() = default;
  EntryEffects(const Lists& lists);  // NOLINT(google-explicit-constructor): a map is its spelled-out form
  EntryEffects(std::initializer_list<Lists::value_type> lists) : EntryEffects(Lists(lists)) {}
  // The entry terminals (any order, repeats allowed) and (terminal, move)
  // pairs; a move's terminal is an entry terminal too, and each terminal's
  // moves keep the order given.
  static EntryEffects group(std::vector<std::uint32_t> terminals, std::vector<std::pair<std::uint32_t, Effect>> moves);

  std::size_t size() const { return terminals_.size(); }
  bool empty() const { return terminals_.empty(); }
  std::uint32_t terminal(std::size_t i) const { return terminals_[i]; }
  List list(std::size_t i) const;
  // The moves of `terminal`; nothing when it is no entry terminal.
  std::optional<List> find(std::uint32_t terminal) const;
  // Every terminal's moves together.
  List all_effects() const { return effects_; }
  // What the three arrays hold, in bytes of their capacities.
  std::size_t owned_bytes() const;

  // Yields (terminal, moves) in terminal order.
  class Iterator {
   public:
    Iterator(const EntryEffects* owner, std::size_t at) : owner_(owner), at_(at) {}
    std::pair<std::uint32_t, List> operator*() const { return {owner_->terminal(at_), owner_->list(at_)}; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    const EntryEffects* owner_;
    std::size_t at_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

  friend bool operator==(const EntryEffects&, const EntryEffects&) = default;

 private:
  std::vector<std::uint32_t> terminals_;
  std::vector<std::size_t> ends_;
  std::vector<Effect> effects_;
};

// One call of a composition: terminal `terminal` of component `parent`
// enters component `child` at its (child-local) start state; a return from
// an accepting child state pops `return_pop` entries, and a nullable child
// may return at once from its start.
struct EffectLink {
  std::uint32_t parent = 0;
  std::uint32_t terminal = 0;
  std::uint32_t child = 0;
  std::uint32_t child_start = 0;
  std::uint32_t return_pop = 0;
  bool child_nullable = false;
  friend bool operator==(const EffectLink&, const EffectLink&) = default;
};

struct CompilerEffects {
  std::uint32_t states = 0;
  std::uint32_t terminals = 0;
  std::vector<Effect> effects;
  // Per entry terminal the moves that shift it (pop 0 or 1, one push); a
  // terminal with no moves is an entry terminal never shifted.
  EntryEffects entries;
  std::vector<std::uint32_t> accepting;

  // From the indexed LR table. Errors: "unmapped in-table control
  // terminals", "stack effect coordinate or resource bound", the
  // validation message.
  static Expected<CompilerEffects, std::string> from_index(const parser_dwa::templates::NativeTableIndex& index);
  // From per-terminal regular programs (one POP of a literal symbol, then
  // single pushes) and the completion automaton whose start transitions name
  // the accepting symbols. Errors: "missing regular effect program",
  // "nonliteral regular POP effect", "regular effect lacks its PUSH phase",
  // "nonunit regular PUSH effect", the validation message.
  static Expected<CompilerEffects, std::string> from_regular_programs(
      std::span<const std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas>> programs,
      const finite_automata::DFA& completion, std::uint32_t stack_symbols);

  // The composed program of `parts` (in component order), each placed at its
  // state and terminal offsets, which tile the composed counts without gap
  // or overlap. Per link, the parent's entry moves of the call terminal
  // push the child's start above their target, accepting child states
  // return, a nullable child returns from its start, and the call terminal
  // stops being an entry; the first part's accepting states stay. Errors:
  // "invalid effect layout", a part's validation message, "incomplete
  // compiler effect coordinate", "invalid effect parent", "invalid effect
  // child", "invalid effect child start", "uncertified compiler CALL
  // effect", the validation message.
  static Expected<CompilerEffects, std::string> compose(std::span<const CompilerEffects* const> parts,
                                                        std::span<const std::uint32_t> state_offsets,
                                                        std::span<const std::uint32_t> terminal_offsets,
                                                        std::span<const EffectLink> links, std::uint32_t state_count,
                                                        std::uint32_t terminal_count);

  // "invalid compiler stack-effect metadata".
  Expected<void, std::string> validate() const;

  std::size_t record_size() const;
  void write_record(base::RecordWriter& out) const;
  static Expected<CompilerEffects, std::string> read_record(base::RecordReader& in);

  friend bool operator==(const CompilerEffects&, const CompilerEffects&) = default;
};

// The optional form: byte 0 (absent), or byte 1 and the record. Any other
// option byte fails the read.
std::size_t optional_effects_record_size(const CompilerEffects* effects);
void write_optional_effects_record(const CompilerEffects* effects, base::RecordWriter& out);
Expected<std::optional<CompilerEffects>, std::string> read_optional_effects_record(base::RecordReader& in);

}  // namespace quenlor::compiler::boundary_stack_support
