// What a finite stack domain below a boundary lets a program read.
//
// For each stack label: the domain state reading it leads to, and the set
// of domain states that can read it towards a coaccessible state. A context
// is a set of domain states; every set that holds the root reads what
// {root} reads (checked by `new_checked`), so such sets are stored as
// {root} alone and the propagation over an acyclic automaton converges in
// one pass over its order. The fixed limits (50,000 labels, 4,096 domain
// states, 8,000,000 words, 200,000 states, 4,000,000 live edges) answer
// "no result" when exceeded.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/parser_dwa/finite_programs/model.h"

namespace quenlor::parser_dwa {
class PopLabelClasses;
}

namespace quenlor::parser_dwa::finite_programs {

class FiniteParserReadSupport {
 public:
  // `transitions`: per domain state its (symbol, next state) pairs, symbols
  // strictly increasing; `coaccessible`: one byte per domain state.
  static std::optional<FiniteParserReadSupport> new_checked(
      std::uint64_t symbols, std::uint64_t root,
      const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>& transitions,
      absl::Span<const std::uint8_t> coaccessible, bool root_flag);
  // The concrete labels followed by one label per POP class (the union of
  // its members' rows, leading back to the root).
  std::optional<FiniteParserReadSupport> with_pop_classes(const PopLabelClasses& classes) const;

  std::size_t symbol_count() const { return successors.size(); }
  absl::Span<const std::uint64_t> readers_of(std::uint32_t label) const {
    return absl::MakeConstSpan(readers).subspan(static_cast<std::size_t>(label) * words, words);
  }
  // Whether a context set (`words` words) can read `label`.
  bool readable(absl::Span<const std::uint64_t> context, std::uint32_t label) const;

  std::vector<std::uint32_t> successors;  // 0xFFFFFFFF: no domain state reads it
  std::vector<std::uint64_t> readers;     // `words` words per label
  std::uint64_t domain_states = 0;
  std::uint64_t root = 0;
  std::uint64_t words = 0;
};

// Blocks every READ/POP transition of an acyclic positive automaton that no
// context reaching it can take, and empties states no context reaches; it
// changes weights only. False, before any change, on a failed check (a PUSH
// label, a target out of range, an edge against `topology`, a cycle, the
// limits).
bool restrict_with_topology(std::vector<FastBoundaryNwaState>& states, absl::Span<const std::uint32_t> starts,
                            const FiniteParserReadSupport& support, const CheckedNativeTopology* topology);

}  // namespace quenlor::parser_dwa::finite_programs
