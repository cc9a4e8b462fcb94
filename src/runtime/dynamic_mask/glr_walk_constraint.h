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
#include "quenlor/lexer/tokenizer.h"
#include "runtime/dynamic_mask/parser_cache.h"

namespace quenlor::runtime::dynamic_mask {

class GlrWalkConstraint {
 public:
  using Stack = glr::ParserGss;

  // `exact_tokenizer`: the constraint's own tokenizer, whose states the
  // roots' exact sources and raw states are (null: the walk makes no master
  // decision and its table steps the tokenizer).
  GlrWalkConstraint(const glr::GLRTable& table, std::optional<std::uint32_t> ignore_terminal, std::uint64_t generation,
                    const lexer::Tokenizer* exact_tokenizer = nullptr)
      : table_(&table),
        ignore_terminal_(ignore_terminal),
        generation_(generation),
        all_terminals_(lexer::BitSet::all(table.num_terminals)),
        row_tests_(table.control_terminals.empty() && table.skip_terminals.empty() &&
                   table.advance.size() == table.num_states && (table.num_rules != 0 || !table.action.empty())),
        exact_tokenizer_(exact_tokenizer) {}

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

  std::optional<std::uint32_t> ignore_terminal() const { return ignore_terminal_; }

  std::optional<Stack> parser_child(const Stack& stacks, std::uint32_t terminal) const {
    if (ignore_terminal_ == terminal) return stacks;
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

  // Whether the row test proves that no stack takes `terminal`: the graph
  // has one top state and its advance row lacks the terminal. Not asked of
  // tables with control or skip terminals (a closure may change the top)
  // or without a row per state.
  bool row_blocks(const Stack& stacks, std::uint32_t terminal) const {
    if (!row_tests_) return false;
    const std::optional<std::uint32_t> top = stacks.single_top_value();
    if (!top.has_value()) return false;
    if (terminal >= table_->num_terminals || *top >= table_->advance.size()) return true;
    const lexer::BitSet& row = table_->advance[*top];
    return terminal >= row.len() || !row.contains(terminal);
  }

  std::uint64_t generation() const { return generation_; }
  const glr::GLRTable& table() const { return *table_; }
  const lexer::Tokenizer* exact_tokenizer() const { return exact_tokenizer_; }

 private:
  const glr::GLRTable* table_;
  std::optional<std::uint32_t> ignore_terminal_;
  std::uint64_t generation_ = 0;
  lexer::BitSet all_terminals_;
  bool row_tests_;
  const lexer::Tokenizer* exact_tokenizer_ = nullptr;
};

static_assert(FullWalkConstraint<GlrWalkConstraint>);

}  // namespace quenlor::runtime::dynamic_mask
