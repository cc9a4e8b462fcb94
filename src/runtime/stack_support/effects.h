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

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
struct Effect {
  std::uint32_t source = 0;
  std::uint64_t pop = 0;
  std::vector<std::uint32_t> pushes;
  friend auto operator<=>(const Effect&, const Effect&) = default;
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
  // key with an empty list is an entry terminal never shifted.
  std::map<std::uint32_t, std::vector<Effect>> entries;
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
