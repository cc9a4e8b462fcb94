// Slot entry shapes: see slot_entry_shapes.h.
#include "compiler/composition/slot_entry_shapes.h"

#include <vector>

namespace quenlor::compiler {
namespace {

const char* action_name(const glr::Action& action) {
  switch (action.kind()) {
    case glr::Action::kShift: return "Shift";
    case glr::Action::kStackShifts: return "stack-shifts";
    case glr::Action::kGuardedStackShifts: return "guarded-stack-shifts";
    case glr::Action::kReduce: return "Reduce";
    case glr::Action::kSplit: return "split";
    case glr::Action::kAccept: return "accept";
    case glr::Action::kReplaceShifts: return "replace-shifts";
    case glr::Action::kSkip: return "skip";
  }
  return "disabled";
}

// A split is an entry shape when it is exactly a shift or exactly reductions.
bool entry_split(const glr::action::Split& split) {
  if (split.accept) return false;
  return split.shift.has_value() != !split.reduces.empty();
}

bool entry_shape(const glr::Action& action) {
  if (action.kind() == glr::Action::kShift || action.kind() == glr::Action::kReduce) return true;
  const auto* split = action.as<glr::action::Split>();
  return split != nullptr && entry_split(*split);
}

}  // namespace

std::set<std::uint32_t> valid_slot_entry_terminals(const glr::GLRTable& table) {
  std::vector<bool> valid(table.num_terminals, true);
  for (const auto& [state, terminal] : table.forwarded_shifts) {
    if (terminal < table.num_terminals) valid[terminal] = false;
  }
  for (const glr::ActionRow& row : table.action) {
    for (const auto& [terminal, action] : row) {
      if (terminal < table.num_terminals && valid[terminal] && !entry_shape(*action)) valid[terminal] = false;
    }
  }
  std::set<std::uint32_t> out;
  for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
    if (valid[t]) out.insert(out.end(), t);
  }
  return out;
}

std::optional<std::string> validate_slot_entry_shapes(const glr::GLRTable& table,
                                                      const std::set<std::uint32_t>& slot_terminals) {
  if (slot_terminals.empty()) return std::nullopt;
  const std::set<std::uint32_t> valid = valid_slot_entry_terminals(table);
  for (std::uint32_t t : slot_terminals) {
    if (valid.contains(t)) continue;
    for (const auto& [state, terminal] : table.forwarded_shifts) {
      if (terminal == t) {
        return "static Entry unsupported: forwarded shift involving slot terminal " + std::to_string(t) +
               " needs provider-conformance audit";
      }
    }
    for (std::uint32_t k = 0; k < table.action.size(); ++k) {
      const glr::Action* action = table.action[k].get(t);
      if (action == nullptr || action->kind() == glr::Action::kShift || action->kind() == glr::Action::kReduce) continue;
      const auto* split = action->as<glr::action::Split>();
      if (split != nullptr && entry_split(*split)) continue;
      const std::string prefix = "static Entry unsupported: parent state " + std::to_string(k) + " slot " + std::to_string(t);
      if (split != nullptr && split->shift) {
        return prefix + " has a shift/reduce/accept split (shift=true reduces=" + std::to_string(split->reduces.size()) +
               " accept=" + (split->accept ? "true" : "false") +
               ") that the provider drops; refusing to guess call-site semantics";
      }
      return prefix + " has action " + action_name(*action) + " which the provider Entry arm does not implement";
    }
  }
  return std::nullopt;
}

}  // namespace quenlor::compiler
