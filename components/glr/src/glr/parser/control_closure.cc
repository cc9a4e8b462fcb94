// Control terminals: terminals no input text produces, which a stack may
// take at any moment and any number of times (tables of linked grammars).
//
// A configuration is control-closed when it already holds every stack
// reachable from it by control terminals. The closure advances the whole
// current set on every control terminal, round after round, until a round
// adds nothing; a closure still growing after num_states * |controls| + 2
// rounds means a broken table. The step entries for closed configurations
// and the acceptance and admission questions on closed stacks live here too;
// without control terminals each reduces to its plain counterpart.
#include <string>

#include "glr/parser/engine.h"
#include "quenlor/glr/parser/reference.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

std::string controls_debug_string(const std::set<std::uint32_t>& controls) {
  std::string out = "{";
  for (std::uint32_t c : controls) out += (out.size() > 1 ? ", " : "") + std::to_string(c);
  return out + "}";
}

[[noreturn]] void fail_equality(const std::string& message, const std::string& left, const std::string& right) {
  fail_internal_invariant("assertion `left == right` failed: " + message + "\n  left: " + left + "\n right: " + right);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

void check_row_answer(const GLRTable& table, const ParserGss& stacks, bool row_answer, bool exact_answer,
                      const std::string& subject) {
  if (row_answer == exact_answer) return;
  const NormalForm listed = enumerate_concrete_stacks(stacks);
  fail_equality("RowPresenceExact mismatch for " + subject + ": construction=" +
                    construction_name(table.construction) + " stacks=" + normal_form_debug_string(listed),
                bool_text(row_answer), bool_text(exact_answer));
}

}  // namespace

ParserGss control_closure(const GLRTable& table, const ParserGss& stacks) {
  if (table.control_terminals.empty() || stacks.is_empty()) return stacks;
  const std::uint64_t states = table.num_states;
  const std::uint64_t controls = table.control_terminals.size();
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (controls == 0 || states <= (limit - 2) / controls) limit = states * controls + 2;
  ParserGss current = stacks;
  for (std::uint64_t rounds = 0;;) {
    ParserGss added;
    for (std::uint32_t control : table.control_terminals) merge_into(added, advance_stacks_core(table, current, control));
    if (added.is_empty()) return current;
    ParserGss united = current.merge(added);
    if (united == current) return current;
    current = std::move(united);
    if (++rounds >= limit) {
      fail_internal_invariant("linker control closure did not converge: states=" + std::to_string(table.num_states) +
                              " controls=" + controls_debug_string(table.control_terminals));
    }
  }
}

ParserGss close_control_stacks(const GLRTable& table, const ParserGss& stacks) { return control_closure(table, stacks); }

ParserGss advance_stacks_with_control_closure(const GLRTable& table, ParserGss stacks, std::uint32_t terminal) {
  if (table.control_terminals.empty()) return advance_stacks_core(table, std::move(stacks), terminal);
  ParserGss closed = control_closure(table, stacks);
  stacks = ParserGss();
  return control_closure(table, advance_stacks_core(table, std::move(closed), terminal));
}

ParserGss advance_control_closed_stacks(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal) {
  return advance_control_closed_stacks_owned(table, stacks, terminal);
}

ParserGss advance_control_closed_stacks_owned(const GLRTable& table, ParserGss stacks, std::uint32_t terminal) {
  ParserGss advanced = advance_stacks_core(table, std::move(stacks), terminal);
  if (table.control_terminals.empty()) return advanced;
  return control_closure(table, advanced);
}

bool stacks_finished_control_closed(const GLRTable& table, const ParserGss& stacks, EndOfInputMemo* memo) {
  if (stacks.is_empty()) return false;
  if (table.embedded_start_nullable() && stacks.max_depth() == 1) {
    const auto tops = children_keys(*stacks.top());
    if (tops.size() == 1 && tops.front() == 0) return true;
  }
  return exact_admission_may_advance_on_mode(table, stacks, kEndOfInput, true, memo);
}

bool stack_may_advance_on_control_closed(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal) {
  if (table.admission_policy == AdmissionPolicy::ExactSimulation) {
    return exact_admission_may_advance_on_mode(table, stacks, terminal, false);
  }
  const auto tops = children_keys(*stacks.top());
  bool answer = false;
  if (table.advance.size() == table.num_states) {
    const bool in_domain = terminal == kEndOfInput || terminal < table.num_terminals;
    const std::uint32_t bit = terminal == kEndOfInput ? table.num_terminals : terminal;
    for (std::uint32_t s : tops) answer |= in_domain && s < table.advance.size() && table.advance[s].contains(bit);
  } else {
    for (std::uint32_t s : tops) answer |= s < table.action.size() && table.action[s].get(terminal) != nullptr;
  }
  if (assert_row_presence_exact_enabled()) {
    check_row_answer(table, stacks, answer, exact_admission_may_advance_on_mode(table, stacks, terminal, false),
                     "terminal " + std::to_string(terminal));
  }
  return answer;
}

bool stack_may_advance_on_any_control_closed(const GLRTable& table, const ParserGss& stacks,
                                             const base::BitSet& terminals) {
  if (table.admission_policy == AdmissionPolicy::ExactSimulation) {
    return exact_admission_may_advance_on_any(table, stacks, terminals);
  }
  bool answer = false;
  for (std::uint32_t s : children_keys(*stacks.top())) answer |= table.advance_row_intersects(s, terminals);
  if (assert_row_presence_exact_enabled()) {
    std::string members = "[";
    for (std::uint64_t t : terminals.iter_ones()) members += (members.size() > 1 ? ", " : "") + std::to_string(t);
    check_row_answer(table, stacks, answer, exact_admission_may_advance_on_any(table, stacks, terminals),
                     "terminal set " + members + "]");
  }
  return answer;
}

base::BitSet stack_admissible_terminals(const GLRTable& table, const ParserGss& stacks,
                                         const base::BitSet& candidates) {
  const ParserGss closed = control_closure(table, stacks);
  if (table.admission_policy == AdmissionPolicy::ExactSimulation) {
    return exact_admission_admissible_terminals(table, closed, candidates);
  }
  base::BitSet admitted(candidates.len());
  const auto tops = children_keys(*closed.top());
  if (table.advance.size() == table.num_states) {
    for (std::uint32_t s : tops) {
      if (s >= table.advance.size()) continue;
      for (std::uint64_t t : table.advance[s].iter_ones()) {
        if (t < candidates.len() && candidates.contains(t)) admitted.set(t);
      }
    }
  } else {
    for (std::uint64_t t : candidates.iter_ones()) {
      if (t > table.num_terminals) break;
      const std::uint32_t column = t == table.num_terminals ? kEndOfInput : static_cast<std::uint32_t>(t);
      for (std::uint32_t s : tops) {
        if (s < table.action.size() && table.action[s].get(column) != nullptr) {
          admitted.set(t);
          break;
        }
      }
    }
  }
  if (assert_row_presence_exact_enabled()) {
    const base::BitSet exact = exact_admission_admissible_terminals(table, closed, candidates);
    if (!(admitted == exact)) {
      fail_equality("RowPresenceExact admissible-set mismatch", admitted.debug_string(), exact.debug_string());
    }
  }
  return admitted;
}

}  // namespace quenlor::glr
