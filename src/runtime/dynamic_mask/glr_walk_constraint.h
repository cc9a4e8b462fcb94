// The walk's view of a sequence whose parser is the GLR step engine: the
// `FullWalkConstraint` the walk kernels are instantiated with.
//
// A parser node holds one shared `ParserGss`. Taking a terminal closes the
// graph over control terminals, advances every stack by the terminal and
// closes again; a terminal no stack takes gives none. The walk tracks its
// own longest-match guards, so the graphs it steps carry unguarded
// accumulators: `walk_stacks` strips a committed graph
// once before it becomes a root, and stepping never adds accumulators back.
// Two roots are the same node exactly when they hold the same shared graph
// (pointer identity of its top); equal graphs reached by different routes
// stay apart.
//
// Ownership: the table is borrowed and must outlive the constraint; graphs
// are immutable and shared, so handing one out never copies nodes. Every
// operation is const and may run from any thread that owns its own walk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/lexer/bitset.h"
#include "runtime/dynamic_mask/parser_cache.h"

namespace quenlor::runtime::dynamic_mask {

class GlrWalkConstraint {
 public:
  using Stack = glr::ParserGss;

  struct Options {
    std::optional<std::uint32_t> ignore_terminal;
    std::vector<SpecialTokenTerminal> special_token_terminals;  // ascending by token
    // Terminals of sub-grammar slots that are not linked yet.
    std::vector<std::uint32_t> late_grammar_slot_terminals;
    // Tokens whose byte string is empty.
    std::vector<std::uint32_t> empty_byte_tokens;
    std::uint64_t generation = 0;
  };

  // `current` is the sequence's graph at a terminal boundary, from which
  // special tokens are taken (the empty graph when the committed text ends
  // inside a terminal).
  GlrWalkConstraint(const glr::GLRTable& table, Stack current, Options options)
      : table_(&table),
        current_(walk_stacks(std::move(current))),
        options_(std::move(options)),
        all_terminals_(lexer::BitSet::all(table.num_terminals)) {}

  // `stacks` with every accumulator emptied; the graph itself when it has
  // none to drop.
  static Stack walk_stacks(Stack stacks) {
    if (stacks.is_empty()) return stacks;
    if (std::optional<glr::DisallowAlternatives> acc = stacks.uniform_accumulator();
        acc.has_value() && acc->is_unguarded()) {
      return stacks;
    }
    return stacks.apply<glr::DisallowAlternatives>([](const glr::DisallowAlternatives&) {
      return glr::DisallowAlternatives();
    });
  }

  std::optional<std::uint32_t> ignore_terminal() const { return options_.ignore_terminal; }

  std::optional<Stack> parser_child(const Stack& stacks, std::uint32_t terminal) const {
    if (options_.ignore_terminal == terminal) return stacks;
    Stack next = glr::advance_stacks_with_control_closure(*table_, stacks, terminal);
    if (next.is_empty()) return std::nullopt;
    return next;
  }

  // Every terminal some stack of the graph can take next (the end of input
  // is not a lexer terminal and is left out).
  lexer::BitSet parser_admission(const Stack& stacks) const {
    return glr::stack_admissible_terminals(*table_, stacks, all_terminals_);
  }

  bool parser_admits_any(const Stack& stacks, const lexer::BitSet& terminals) const {
    // Member `num_terminals` of a wider set would stand for the end of input.
    if (terminals.len() != all_terminals_.len()) return !terminals.is_disjoint(parser_admission(stacks));
    return glr::stack_may_advance_on_any(*table_, stacks, terminals);
  }

  bool same_stack(const Stack& a, const Stack& b) const { return a.top() == b.top(); }

  std::span<const SpecialTokenTerminal> special_token_terminals() const { return options_.special_token_terminals; }
  std::span<const std::uint32_t> late_grammar_slot_terminals() const { return options_.late_grammar_slot_terminals; }

  // Sets the bit of every special token the current graph can take, unless
  // its terminal is an unlinked slot.
  void update_special_token_mask(std::span<std::uint32_t> mask) const {
    for (const SpecialTokenTerminal& special : options_.special_token_terminals) {
      if (special.token / 32 >= mask.size() || !special_token_allowed(special)) continue;
      mask[special.token / 32] |= std::uint32_t{1} << (special.token % 32);
    }
  }

  // A set bit of an empty-byte token stays only for a special token the
  // current graph can take.
  void enforce_empty_byte_token_domain(std::span<std::uint32_t> mask) const {
    for (const std::uint32_t token : options_.empty_byte_tokens) {
      if (token / 32 >= mask.size()) continue;
      const std::uint32_t bit = std::uint32_t{1} << (token % 32);
      if ((mask[token / 32] & bit) == 0) continue;
      const auto& pairs = options_.special_token_terminals;
      bool keep = false;
      for (auto it = std::lower_bound(pairs.begin(), pairs.end(), token,
                                      [](const SpecialTokenTerminal& s, std::uint32_t t) { return s.token < t; });
           it != pairs.end() && it->token == token && !keep; ++it) {
        keep = special_token_allowed(*it);
      }
      if (!keep) mask[token / 32] &= ~bit;
    }
  }

  std::uint64_t generation() const { return options_.generation; }
  const glr::GLRTable& table() const { return *table_; }

 private:
  bool special_token_allowed(const SpecialTokenTerminal& special) const {
    const auto& late = options_.late_grammar_slot_terminals;
    if (std::find(late.begin(), late.end(), special.terminal) != late.end()) return false;
    return !current_.is_empty() && glr::stack_may_advance_on(*table_, current_, special.terminal);
  }

  const glr::GLRTable* table_;
  Stack current_;
  Options options_;
  lexer::BitSet all_terminals_;
};

static_assert(FullWalkConstraint<GlrWalkConstraint>);

}  // namespace quenlor::runtime::dynamic_mask
