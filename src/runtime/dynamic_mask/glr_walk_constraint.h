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
// A constraint whose LR table was replaced by a template parser walks the
// same way through `for_template_parser`: its children come from the
// terminals' commit templates, its admission from the parser, and its row
// tests from the parser's `possible` and `unconditional` rows.
//
// Ownership: the table (or the template constraint) is borrowed and must
// outlive the walk constraint; graphs are immutable and shared, so handing
// one out never copies nodes. Every operation is const and may run from any
// thread that owns its own walk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/dynamic_mask/parser_cache.h"

namespace quenlor::runtime {
struct Constraint;
}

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
        all_terminals_(base::BitSet::all(table.num_terminals)),
        row_tests_(table.control_terminals.empty() && table.skip_terminals.empty() &&
                   table.advance.size() == table.num_states && (table.num_rules != 0 || !table.action.empty())),
        exact_tokenizer_(exact_tokenizer) {
    possible_ = &table.advance;
    certain_ = &table.unconditional_advance;
    row_states_ = table.num_states;
    row_terminals_ = table.num_terminals;
    has_controls_ = !table.control_terminals.empty();
  }

  // The walk of a constraint with an installed template parser (no table).
  static GlrWalkConstraint for_template_parser(const Constraint& constraint, std::uint64_t generation);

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
    if (template_ != nullptr) return template_child(stacks, terminal);
    Stack next = glr::advance_stacks_with_control_closure(*table_, stacks, terminal);
    if (next.is_empty()) return std::nullopt;
    return next;
  }

  // Every terminal some stack of the graph can take next (the end of input
  // is not a lexer terminal and is left out).
  base::BitSet parser_admission(const Stack& stacks) const {
    if (template_ != nullptr) return template_admission(stacks);
    return glr::stack_admissible_terminals(*table_, stacks, all_terminals_);
  }

  bool parser_admits_any(const Stack& stacks, const base::BitSet& terminals) const {
    // Member `num_terminals` of a wider set would stand for the end of input.
    if (terminals.len() != all_terminals_.len()) return !terminals.is_disjoint(parser_admission(stacks));
    if (template_ != nullptr) return template_admits_any(stacks, terminals);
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
    return row_rejects(terminal, *top);
  }

  // Row access for the dense walk. Eligible: no control terminals.
  bool rows_eligible() const { return !has_controls_; }
  // The (possible, certain) rows of top state `r`, when every state has
  // both.
  std::optional<std::pair<const base::BitSet*, const base::BitSet*>> advance_rows(std::uint32_t r) const {
    if (possible_ == nullptr || possible_->size() != row_states_ || r >= row_states_ ||
        certain_->size() != possible_->size()) {
      return std::nullopt;
    }
    return std::pair(&(*possible_)[r], &(*certain_)[r]);
  }
  // Whether top state `r` cannot take lexer terminal `t` (the end of input
  // never reaches the walk).
  bool row_rejects(std::uint32_t t, std::uint32_t r) const {
    if (possible_ != nullptr && possible_->size() == row_states_) {
      if (t >= row_terminals_ || r >= possible_->size()) return true;
      const base::BitSet& row = (*possible_)[r];
      return t >= row.len() || !row.contains(t);
    }
    if (template_ != nullptr) return false;
    return r >= table_->action.size() || table_->action[r].get(t) == nullptr;
  }

  std::uint64_t generation() const { return generation_; }
  const lexer::Tokenizer* exact_tokenizer() const { return exact_tokenizer_; }

 private:
  GlrWalkConstraint() = default;
  std::optional<Stack> template_child(const Stack& stacks, std::uint32_t terminal) const;
  base::BitSet template_admission(const Stack& stacks) const;
  bool template_admits_any(const Stack& stacks, const base::BitSet& terminals) const;

  const glr::GLRTable* table_ = nullptr;
  const Constraint* template_ = nullptr;
  // Rows per top state: the table's advance and unconditional rows, or the
  // template parser's possible and unconditional ones.
  const std::vector<base::BitSet>* possible_ = nullptr;
  const std::vector<base::BitSet>* certain_ = nullptr;
  std::size_t row_states_ = 0;
  std::uint32_t row_terminals_ = 0;
  bool has_controls_ = false;
  // The template advances' literal check, read once where the request
  // built this view.
  bool validate_templates_ = false;
  std::optional<std::uint32_t> ignore_terminal_;
  std::uint64_t generation_ = 0;
  base::BitSet all_terminals_;
  bool row_tests_ = false;
  const lexer::Tokenizer* exact_tokenizer_ = nullptr;
};

static_assert(FullWalkConstraint<GlrWalkConstraint>);

}  // namespace quenlor::runtime::dynamic_mask
