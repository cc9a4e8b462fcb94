// The native table index and the grouped compilation of selected terminals.
#include "quenlor/parser_dwa/templates/native_index.h"

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/table/compose.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/characterize.h"

namespace quenlor::parser_dwa::templates {

namespace {

constexpr std::uint32_t kEndOfInput = 0xFFFFFFFF;

bool is_classic(const glr::Action& a) {
  switch (a.kind()) {
    case glr::Action::kShift:
    case glr::Action::kReduce:
      return true;
    case glr::Action::kSplit: {
      const auto& s = *a.as<glr::action::Split>();
      if (s.accept) return false;
      return (s.shift && s.reduces.empty()) || (!s.shift && !s.reduces.empty());
    }
    default:
      return false;
  }
}

bool accepting_eof(const glr::Action& a) {
  const auto* split = a.as<glr::action::Split>();
  return a.kind() == glr::Action::kAccept || (split && split->accept);
}

const glr::Action* cell(const glr::GLRTable& table, std::uint32_t s, std::uint32_t t) {
  return s < table.action.size() ? table.action[s].get(t) : nullptr;
}

}  // namespace

std::string NativeCompileError::text() const {
  return "terminal " + std::to_string(terminal) + " template compilation failed: " + message +
         "; refusing table fallback";
}

Expected<NativeTableIndex, std::string> NativeTableIndex::create(const glr::GLRTable& table,
                                                                 std::vector<bool> selected) {
  return create(table, std::move(selected), Settings::read());
}

Expected<NativeTableIndex, std::string> NativeTableIndex::create(const glr::GLRTable& table,
                                                                 std::vector<bool> selected,
                                                                 const Settings& settings) {
  const std::uint32_t terminals = table.num_terminals;
  if (selected.size() != terminals) {
    return Unexpected(std::string("selected template mask must cover the terminal domain"));
  }
  if (table.num_states < table.action.size() || table.num_states < table.goto_.size()) {
    return Unexpected(std::string("compiler table contains rows outside its state coordinate"));
  }
  NativeTableIndex index(table);
  index.settings_ = settings;
  index.states_by_terminal_.resize(terminals);
  index.signatures_.resize(terminals);
  index.goto_predecessors_.resize(table.num_states);
  std::vector<bool> classic(terminals, true);
  // The table engine's index reads every cell again: it is built beside,
  // unless macro parallelism is off. Its failure counts only after the
  // rows', as when it was built after them: a refused table or a stop in
  // the rows is the answer whatever the other side did.
  std::optional<CharacterizationIndex> walk;
  std::exception_ptr walk_stop;
  std::optional<std::string> failure;
  const auto build_walk = [&] {
    try {
      walk.emplace(build_characterization_index_for_terminal_count(table, terminals));
    } catch (...) {
      walk_stop = std::current_exception();
    }
  };
  const auto rows = [&] { failure = index.read_rows(selected, classic); };
  if (settings.macro_parallelism_disabled) {
    rows();
    if (!failure) build_walk();
  } else {
    fork_safe::parallel_invoke(build_walk, rows);
  }
  if (failure) return Unexpected(std::move(*failure));
  if (walk_stop) std::rethrow_exception(walk_stop);
  for (std::uint32_t t = 0; t < terminals; ++t) {
    if (classic[t]) index.classic_terminals_.insert(t);
  }
  index.selected_ = std::move(selected);
  index.walk_index_ = std::make_shared<const CharacterizationIndex>(std::move(*walk));
  return index;
}

std::optional<std::string> NativeTableIndex::read_rows(const std::vector<bool>& selected, std::vector<bool>& classic) {
  const glr::GLRTable& table = *table_;
  const std::uint32_t terminals = table.num_terminals;
  // Actions are numbered by value in order of first appearance. A sparse
  // row holds its own copy of each action, so a map by address would hold a
  // pair for every cell; only the last action is kept, for the runs of one
  // action that a default-form row, or a sparse row's copies, yield.
  absl::flat_hash_map<glr::Action, std::uint32_t> by_value;
  const glr::Action* last_action = nullptr;
  std::uint32_t last_id = 0;
  for (std::uint32_t s = 0; s < table.action.size(); ++s) {
    for (const auto [t, action] : table.action[s]) {
      if (t == kEndOfInput) {
        eof_states_.push_back(s);
        if (accepting_eof(*action)) eof_accept_states_.push_back(s);
      }
      if (t >= terminals) continue;
      if (classic[t]) classic[t] = is_classic(*action);
      if (!selected[t]) continue;
      if (logical_actions_ != std::numeric_limits<std::uint64_t>::max()) ++logical_actions_;
      if (last_action == nullptr || (action != last_action && !(*action == *last_action))) {
        auto hit = by_value.find(*action);
        if (hit == by_value.end()) {
          if (by_value.size() >= NativeSignatureEntry::kNoAction) {
            return std::string("too many distinct compiler actions");
          }
          hit = by_value.emplace(*action, static_cast<std::uint32_t>(by_value.size())).first;
        }
        last_id = hit->second;
      }
      last_action = action;
      const bool forwarded = !table.forwarded_shifts.empty() && table.forwarded_shifts.contains({s, t});
      states_by_terminal_[t].push_back(s);
      signatures_[t].push_back({s, last_id, forwarded});
    }
  }
  for (const auto& [s, t] : table.forwarded_shifts) {
    if (t < terminals) classic[t] = false;
    if (s >= table.num_states) {
      return std::string("forwarded shift lies outside the compiler state coordinate");
    }
    if (t < terminals && selected[t] && cell(table, s, t) == nullptr) {
      signatures_[t].push_back({s, NativeSignatureEntry::kNoAction, true});
    }
  }
  // Rows are read in ascending states, so a list is out of order only where
  // a forwarded shift without an action was appended.
  for (auto& list : signatures_) {
    if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  for (std::uint32_t s = 0; s < table.goto_.size(); ++s) {
    for (const auto& [nt, go] : table.goto_[s]) {
      if (go.target >= table.num_states) {
        return "compiler GOTO from state " + std::to_string(s) + " targets missing state " + std::to_string(go.target);
      }
      goto_predecessors_[go.target].push_back({s, nt, go.replace});
    }
  }
  unique_actions_ = by_value.size();
  return std::nullopt;
}

std::vector<std::vector<std::uint32_t>> NativeTableIndex::action_groups() const {
  std::vector<std::vector<std::uint32_t>> groups;
  if (settings_.characterization_quotient_disabled) {
    for (std::uint32_t t = 0; t < selected_.size(); ++t) {
      if (selected_[t]) groups.push_back({t});
    }
    return groups;
  }
  // Visited in ascending order, so the groups come out by first member.
  std::map<std::vector<NativeSignatureEntry>, std::size_t> position;
  for (std::uint32_t t = 0; t < selected_.size(); ++t) {
    if (!selected_[t]) continue;
    const auto [it, fresh] = position.try_emplace(signatures_[t], groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(t);
  }
  return groups;
}

void NativeTableIndex::validate_sparse_signature(std::uint32_t terminal) const {
  const glr::GLRTable& table = *table_;
  using Cell = std::tuple<std::uint32_t, std::optional<glr::Action>, bool>;
  auto text = [](const std::vector<Cell>& cells) {
    std::string out = "[";
    for (const auto& [s, a, f] : cells) {
      out += (out.size() > 1 ? ", (" : "(") + std::to_string(s) + ", " + (a ? a->debug_string() : "None") + ", " +
             (f ? "true" : "false") + ")";
    }
    return out + "]";
  };
  std::vector<Cell> indexed, reference;
  for (const NativeSignatureEntry& e : signatures_.at(terminal)) {
    std::optional<glr::Action> action;
    if (e.action_id != NativeSignatureEntry::kNoAction) {
      const glr::Action* a = cell(table, e.state, terminal);
      QUENLOR_INVARIANT(a != nullptr, "indexed compiler action exists");
      action = *a;
    }
    indexed.emplace_back(e.state, std::move(action), e.forwarded);
  }
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    const glr::Action* a = cell(table, s, terminal);
    const bool f = table.forwarded_shifts.contains({s, terminal});
    if (a || f) reference.emplace_back(s, a ? std::optional<glr::Action>(*a) : std::nullopt, f);
  }
  if (indexed != reference) {
    fail_internal_invariant("native sparse action signature terminal " + std::to_string(terminal) +
                            "\n  indexed: " + text(indexed) + "\n  table: " + text(reference));
  }
}

Expected<std::uint32_t, std::string> NativeTableIndex::canonical_return_pop() const {
  return glr::compose::subgrammar_child_return_pop(*table_, table_->rules);
}

Expected<TerminalCharacterization, std::string> NativeTableIndex::characterize(std::uint32_t terminal) const {
  return try_characterize_terminal(*table_, *walk_index_, terminal, settings_);
}

Expected<TerminalCharacterization, std::string> NativeTableIndex::completion() const {
  if (!table_->control_terminals.empty()) {
    return Unexpected(std::string("standalone completion templates do not support linker-control closure"));
  }
  return characterize_completion_domain(*table_, settings_);
}

Expected<FinishCharacterization, std::string> NativeTableIndex::finish(const FinishTransfer& transfer) const {
  // The walk is the table engine's, which reads the end-of-input states off
  // the rows itself; the index adds nothing it could be checked against.
  if (finish_ahead_ && finish_ahead_->transfer == transfer) return finish_ahead_->finish;
  return characterize_finish_transfer(*table_, transfer, settings_);
}

Expected<NativeCompiledSelection, NativeCompileError> NativeTableIndex::compile_selected(
    const NativeCompileFn& compile) const {
  using Program = std::shared_ptr<const CommitTemplateDfas>;
  struct Slot {
    std::optional<Expected<Program, std::string>> value;  // written once, by the owner
  };
  struct Row {
    std::vector<std::uint32_t> terminals;
    std::shared_ptr<const TerminalCharacterization> characterization;
    std::shared_ptr<Slot> slot;
  };
  const auto groups = action_groups();
  const bool quotient =
      settings_.compiler_template_validation_enabled || settings_.characterization_quotient_validated;
  const bool signatures =
      settings_.compiler_template_validation_enabled || settings_.sparse_action_signatures_validated;
  std::mutex interner_lock;
  // characterization -> its owner's entry, keyed by the owner's own copy
  struct ByValue {
    bool operator()(const TerminalCharacterization* a, const TerminalCharacterization* b) const { return *a < *b; }
  };
  std::map<const TerminalCharacterization*, Row, ByValue> interner;

  auto task = [&](const std::vector<std::uint32_t>& group) -> Expected<Row, NativeCompileError> {
    if (signatures) {
      for (std::uint32_t t : group) validate_sparse_signature(t);
    }
    auto c = characterize(group.front());
    if (!c) return Unexpected(NativeCompileError{c.error(), group.front()});
    if (quotient) {
      for (std::size_t i = 1; i < group.size(); ++i) {
        auto other = characterize(group[i]);
        if (!other) return Unexpected(NativeCompileError{other.error(), group[i]});
        if (!(*other == *c)) {
          fail_internal_invariant("native action quotient member terminal " + std::to_string(group[i]));
        }
      }
    }
    Row row{group, std::make_shared<const TerminalCharacterization>(std::move(*c)), std::make_shared<Slot>()};
    {
      std::lock_guard<std::mutex> hold(interner_lock);
      const auto [it, owner] = interner.try_emplace(row.characterization.get(), row);
      if (!owner) {
        row.characterization = it->second.characterization;
        row.slot = it->second.slot;
        return row;
      }
    }
    QUENLOR_INVARIANT(!row.slot->value, "one compiler owner per exact key");
    row.slot->value.emplace(compile(*row.characterization));
    return row;
  };

  std::vector<std::optional<Expected<Row, NativeCompileError>>> results(groups.size());
  const bool parallel =
      !settings_.macro_parallelism_disabled && fork_safe::default_concurrency() > 1;
  // A group that stops (a resource limit, say) neither cancels the others
  // nor wins by being first: every group runs to its own end, serially too,
  // and the lowest stopped one is raised. The groups charge one parser's
  // specialization bound, whose refusal wins once passed, so whether it is
  // passed must not depend on which groups ran.
  std::vector<std::exception_ptr> stops(groups.size());
  auto run = [&](std::size_t i) {
    try {
      results[i].emplace(task(groups[i]));
    } catch (...) {
      stops[i] = std::current_exception();
    }
  };
  if (parallel) {
    fork_safe::parallel_for(std::size_t{0}, groups.size(), run);
  } else {
    for (std::size_t i = 0; i < groups.size(); ++i) run(i);
  }
  for (const std::exception_ptr& stop : stops) {
    if (stop) std::rethrow_exception(stop);
  }

  std::optional<NativeCompileError> failure;
  auto offer = [&](std::uint32_t terminal, const std::string& message) {
    if (!failure || terminal < failure->terminal) failure = NativeCompileError{message, terminal};
  };
  for (const auto& result : results) {
    if (!*result) {
      offer(result->error().terminal, result->error().message);
      continue;
    }
    const auto& slot = (*result)->slot->value;
    QUENLOR_INVARIANT(slot.has_value(), "owner completed before join");
    if (!*slot) offer((*result)->terminals.front(), slot->error());
  }
  if (failure) return Unexpected(std::move(*failure));

  if (quotient) {
    auto reference = try_characterize_selected_terminals_for_terminal_count(*table_, table_->num_terminals, selected_);
    if (!reference) return Unexpected(NativeCompileError{reference.error(), 0});
    for (const auto& result : results) {
      for (std::uint32_t t : (*result)->terminals) {
        const auto it = reference->find(t);
        if (it == reference->end() || !(it->second == *(*result)->characterization)) {
          fail_internal_invariant("native characterization differs from established relation for terminal " +
                                  std::to_string(t));
        }
      }
    }
  }

  NativeCompiledSelection selection;
  selection.action_group_count = groups.size();
  std::map<const Slot*, std::size_t> merged;
  for (const auto& result : results) {
    const Row& row = **result;
    const auto [it, fresh] = merged.try_emplace(row.slot.get(), selection.groups.size());
    if (fresh) selection.groups.push_back({{}, **row.slot->value});
    auto& terminals = selection.groups[it->second].terminals;
    terminals.insert(terminals.end(), row.terminals.begin(), row.terminals.end());
  }
  for (auto& group : selection.groups) std::sort(group.terminals.begin(), group.terminals.end());
  std::sort(selection.groups.begin(), selection.groups.end(),
            [](const auto& a, const auto& b) { return a.terminals.front() < b.terminals.front(); });
  selection.program_count = selection.groups.size();
  return selection;
}

}  // namespace quenlor::parser_dwa::templates
