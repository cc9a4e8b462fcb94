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
#include "quenlor/parser_dwa/templates/compile_dfa.h"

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


// The largest stack symbol a template NFA takes.
constexpr std::uint32_t kMaxPushSymbol = 0x7FFFFFFD;

// A push symbol renamed in the push lists of a characterization alone:
// `from` == `to` leaves it as it is.
struct Renamed {
  const TerminalCharacterization* c = nullptr;
  std::uint32_t from = 0, to = 0;
  std::uint32_t operator()(std::uint32_t v) const { return v == from ? to : v; }
};

std::strong_ordering compare_pushes(const std::vector<std::uint32_t>& a, const Renamed& ra,
                                    const std::vector<std::uint32_t>& b, const Renamed& rb) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto c = ra(a[i]) <=> rb(b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

template <typename T, typename Compare>
std::strong_ordering compare_lists(const std::vector<T>& a, const std::vector<T>& b, Compare compare) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto c = compare(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

// A total order of the renamed values, without making them: a family's
// members are found among the characterizations met so far by it.
std::strong_ordering compare_renamed(const Renamed& ra, const Renamed& rb) {
  const TerminalCharacterization& a = *ra.c;
  const TerminalCharacterization& b = *rb.c;
  if (auto c = compare_lists(a.escapes, b.escapes, [&](const InitialEscape& x, const InitialEscape& y) {
        if (auto p = x.pop <=> y.pop; p != 0) return p;
        return compare_pushes(x.pushes, ra, y.pushes, rb);
      });
      c != 0) {
    return c;
  }
  if (auto c = a.reduces <=> b.reduces; c != 0) return c;
  if (auto c = compare_lists(a.nt_escapes, b.nt_escapes, [&](const NtEscape& x, const NtEscape& y) {
        if (auto p = x.source_nonterminal <=> y.source_nonterminal; p != 0) return p;
        if (auto p = x.pop <=> y.pop; p != 0) return p;
        return compare_pushes(x.pushes, ra, y.pushes, rb);
      });
      c != 0) {
    return c;
  }
  if (auto c = a.nt_rereduces <=> b.nt_rereduces; c != 0) return c;
  return a.all_nts <=> b.all_nts;
}

// What a family member needs of its representative's characterization: the
// shifted state only ever last in a push list, and the other push symbols,
// ascending. Renaming it to a symbol not among them with none of them
// between the two then keeps every comparison the walk's sort and the
// compile make, so the member's characterization and DFA are the renamed
// ones.
struct PushSymbols {
  bool shifted_last_only = true;
  std::vector<std::uint32_t> others;  // ascending, without the shifted state

  PushSymbols(const TerminalCharacterization& c, std::uint32_t shifted) {
    auto read = [&](const std::vector<std::uint32_t>& pushes) {
      for (std::size_t i = 0; i < pushes.size(); ++i) {
        if (pushes[i] != shifted) {
          others.push_back(pushes[i]);
        } else if (i + 1 != pushes.size()) {
          shifted_last_only = false;
        }
      }
    };
    for (const InitialEscape& e : c.escapes) read(e.pushes);
    for (const NtEscape& e : c.nt_escapes) read(e.pushes);
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
  }

  // `to` past the stack symbols would be refused by its own walk's compile.
  bool renames_to(std::uint32_t from, std::uint32_t to) const {
    if (!shifted_last_only || from == to || to > kMaxPushSymbol) return false;
    const auto at = std::lower_bound(others.begin(), others.end(), to);
    return (at == others.end() || *at != to) && at == std::lower_bound(others.begin(), others.end(), from);
  }
};

// The DFA with every push of `from` made a push of `to`.
DFA with_push_renamed(const DFA& dfa, std::uint32_t from, std::uint32_t to) {
  DFA out = dfa;
  const Label old_label = push_label(from), new_label = push_label(to);
  for (DFAState& state : out.states) {
    const auto it = state.transitions.find(old_label);
    if (it == state.transitions.end()) continue;
    const StateId target = it->second;
    state.transitions.erase(it);
    state.transitions.emplace(new_label, target);
  }
  return out;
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
  return compile_groups(compile, nullptr);
}

Expected<NativeCompiledSelection, NativeCompileError> NativeTableIndex::compile_selected(
    const ProgramCompiler& compiler) const {
  return compile_groups(
      [&](const TerminalCharacterization& c) -> Expected<std::shared_ptr<const CommitTemplateDfas>, std::string> {
        auto program = compiler.compile(c);
        if (!program) return Unexpected(std::move(program.error()));
        return std::make_shared<const CommitTemplateDfas>(std::move(*program));
      },
      &compiler);
}

std::vector<NativeTableIndex::ShiftFamily> NativeTableIndex::shift_families(
    const std::vector<std::vector<std::uint32_t>>& groups) const {
  // Per action id: 0 unread, 1 a plain shift, 2 a reduction, 3 anything
  // else; a column with another kind, or a forwarded cell, has no family.
  std::vector<std::uint8_t> kind(unique_actions_, 0);
  std::vector<const glr::Action*> action(unique_actions_, nullptr);
  using Key = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  std::map<Key, std::size_t> family_of;
  std::vector<ShiftFamily> families;
  Key key;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::uint32_t t = groups[g].front();
    key.clear();
    std::optional<std::uint32_t> target;
    bool plain = true;
    for (const NativeSignatureEntry& e : signatures_[t]) {
      if (e.forwarded || e.action_id >= kind.size()) {
        plain = false;
        break;
      }
      if (kind[e.action_id] == 0) {
        const glr::Action* a = cell(*table_, e.state, t);
        action[e.action_id] = a;
        kind[e.action_id] = a == nullptr                          ? 3
                            : a->kind() == glr::Action::kShift  ? 1
                            : a->kind() == glr::Action::kReduce ? 2
                                                                : 3;
      }
      if (kind[e.action_id] == 3) {
        plain = false;
        break;
      }
      if (kind[e.action_id] == 2) {
        key.emplace_back(e.state, e.action_id);
        continue;
      }
      const auto& shift = *action[e.action_id]->as<glr::action::Shift>();
      if (target && *target != shift.target) {
        plain = false;
        break;
      }
      target = shift.target;
      // Above every action id: the cell shifts, replacing or not.
      key.emplace_back(e.state, (std::uint64_t{1} << 32) | (shift.replace ? 1 : 0));
    }
    if (!plain || !target) continue;
    const auto [it, fresh] = family_of.try_emplace(key, families.size());
    if (fresh) {
      families.push_back({g, *target, {}});
    } else {
      families[it->second].members.push_back({g, *target});
    }
  }
  std::erase_if(families, [](const ShiftFamily& f) { return f.members.empty(); });
  return families;
}

Expected<NativeCompiledSelection, NativeCompileError> NativeTableIndex::compile_groups(
    const NativeCompileFn& compile, const ProgramCompiler* shared) const {
  using Program = std::shared_ptr<const CommitTemplateDfas>;
  struct Slot {
    std::optional<Expected<Program, std::string>> value;  // written once, by the owner
    // A family representative's fused DFA, which its members rename.
    std::optional<DFA> unsplit;
  };
  struct Row {
    std::vector<std::uint32_t> terminals;
    std::shared_ptr<const TerminalCharacterization> characterization;
    std::shared_ptr<Slot> slot;
    Renamed renamed;  // the characterization with its shifted state renamed
  };
  const auto groups = action_groups();
  const bool quotient =
      settings_.compiler_template_validation_enabled || settings_.characterization_quotient_validated;
  const bool signatures =
      settings_.compiler_template_validation_enabled || settings_.sparse_action_signatures_validated;
  const bool share = shared != nullptr && !shared->validate() && !quotient && !signatures &&
                     !settings_.shift_target_sharing_disabled && !settings_.characterization_quotient_disabled;
  std::mutex interner_lock;
  // characterization -> its owner's entry, keyed by the owner's own copy
  struct ByValue {
    bool operator()(const Renamed& a, const Renamed& b) const { return compare_renamed(a, b) < 0; }
  };
  std::map<Renamed, Row, ByValue> interner;

  // Family members, by group: the representative's group and the state the
  // member shifts to.
  std::vector<std::optional<std::pair<std::size_t, std::uint32_t>>> member_of(groups.size());
  std::vector<std::optional<std::uint32_t>> shifted_by(groups.size());
  if (share) {
    for (const ShiftFamily& f : shift_families(groups)) {
      for (const auto& [g, target] : f.members) member_of[g] = std::pair(f.representative, target);
      shifted_by[f.representative] = f.shifted;
    }
  }

  // Whether `row` is the first of its value; otherwise it takes the owner's.
  auto owns = [&](Row& row) {
    std::lock_guard<std::mutex> hold(interner_lock);
    const auto [it, owner] = interner.try_emplace(row.renamed, row);
    if (!owner) {
      row.characterization = it->second.characterization;
      row.slot = it->second.slot;
      row.renamed = it->second.renamed;
    }
    return owner;
  };

  auto task = [&](std::size_t g) -> Expected<Row, NativeCompileError> {
    const std::vector<std::uint32_t>& group = groups[g];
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
    Row row{group, std::make_shared<const TerminalCharacterization>(std::move(*c)), std::make_shared<Slot>(), {}};
    row.renamed = {row.characterization.get(), 0, 0};
    if (!owns(row)) return row;
    QUENLOR_INVARIANT(!row.slot->value, "one compiler owner per exact key");
    if (shifted_by[g]) {
      auto unsplit = shared->compile_unsplit(*row.characterization);
      if (!unsplit) {
        row.slot->value.emplace(Unexpected(std::move(unsplit.error())));
        return row;
      }
      auto program = shared->split_program(unsplit->dfa);
      if (!program) {
        row.slot->value.emplace(Unexpected(std::move(program.error())));
        return row;
      }
      row.slot->value.emplace(std::make_shared<const CommitTemplateDfas>(std::move(*program)));
      if (unsplit->fused) row.slot->unsplit = std::move(unsplit->dfa);
      return row;
    }
    row.slot->value.emplace(compile(*row.characterization));
    return row;
  };

  std::vector<std::optional<Expected<Row, NativeCompileError>>> results(groups.size());
  const bool parallel =
      !settings_.macro_parallelism_disabled && fork_safe::default_concurrency() > 1;
  // A member whose representative's characterization and DFA rename into
  // its own: found among the characterizations met, or split from the
  // renamed DFA. Any other member takes its own walk.
  auto member = [&](std::size_t g) -> Expected<Row, NativeCompileError> {
    const auto [rep, to] = *member_of[g];
    const auto& from_rep = results[rep];
    if (!from_rep || !*from_rep || !(*from_rep)->slot->unsplit || !*(*from_rep)->slot->value) return task(g);
    const Row& source = **from_rep;
    const std::uint32_t from = *shifted_by[rep];
    if (source.renamed.from != source.renamed.to || !PushSymbols(*source.characterization, from).renames_to(from, to)) {
      return task(g);
    }
    Row row{groups[g], source.characterization, std::make_shared<Slot>(), {source.characterization.get(), from, to}};
    if (!owns(row)) return row;
    shared->stop_if_budget_exhausted();
    auto program = shared->split_program(with_push_renamed(*source.slot->unsplit, from, to));
    if (program) {
      row.slot->value.emplace(std::make_shared<const CommitTemplateDfas>(std::move(*program)));
    } else {
      row.slot->value.emplace(Unexpected(std::move(program.error())));
    }
    return row;
  };
  // A group that stops (a resource limit, say) neither cancels the others
  // nor wins by being first: every group runs to its own end, serially too,
  // and the lowest stopped one is raised. The groups charge one parser's
  // specialization bound, whose refusal wins once passed, so whether it is
  // passed must not depend on which groups ran.
  std::vector<std::exception_ptr> stops(groups.size());
  // Members after every representative, whose DFAs they rename.
  for (const bool members : {false, true}) {
    std::vector<std::size_t> round;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (member_of[g].has_value() == members) round.push_back(g);
    }
    auto run = [&](std::size_t i) {
      const std::size_t g = round[i];
      try {
        results[g].emplace(members ? member(g) : task(g));
      } catch (...) {
        stops[g] = std::current_exception();
      }
    };
    if (parallel) {
      fork_safe::parallel_for(std::size_t{0}, round.size(), run);
    } else {
      for (std::size_t i = 0; i < round.size(); ++i) run(i);
    }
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
