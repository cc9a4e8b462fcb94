// Characterizing whole tables: one terminal (initial actions, then the
// nonterminal continuations, then the cycle check), every terminal with the
// action-signature quotient, a selection of terminals, and end of input as
// the only terminal of a one-terminal copy of the table.
#include "quenlor/parser_dwa/templates/characterize.h"

#include <absl/container/flat_hash_map.h>
#include <absl/strings/str_format.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"
#include "templates/clock.h"
#include "templates/engine.h"

namespace quenlor::parser_dwa::templates {

namespace {

struct SignatureHash {
  std::size_t operator()(const ActionSignature& sig) const {
    std::uint64_t h = sig.size();
    for (const SignatureEntry& e : sig) {
      h = glr::mix(h, e.state);
      h = glr::mix(h, e.forwarded);
      h = e.action ? e.action->hash(glr::mix(h, 1)) : glr::mix(h, 0);
    }
    return h;
  }
};

struct ActionValueHash {
  std::size_t operator()(const glr::Action& a) const { return a.hash(); }
};

// (state, action number or kNoAction, forwarded), ascending by state.
struct NumberedSignatureEntry {
  static constexpr std::uint32_t kNoAction = 0xFFFFFFFF;
  std::uint32_t state = 0;
  std::uint32_t action = kNoAction;
  bool forwarded = false;
  friend bool operator==(const NumberedSignatureEntry&, const NumberedSignatureEntry&) = default;
};

struct NumberedSignatureHash {
  std::size_t operator()(const std::vector<NumberedSignatureEntry>& sig) const {
    std::uint64_t h = sig.size();
    for (const NumberedSignatureEntry& e : sig) h = glr::mix(glr::mix(glr::mix(h, e.state), e.action), e.forwarded);
    return h;
  }
};

// The entries of `terminal_action_signature_from_index` with each action
// numbered by `id_of`.
template <typename IdOf>
void numbered_terminal_action_signature(const glr::GLRTable& table, const CharacterizationIndex& index,
                                        std::uint32_t terminal, IdOf& id_of,
                                        std::vector<NumberedSignatureEntry>& sig) {
  static const std::vector<std::uint32_t> kNone;
  const auto& acting = terminal < index.states_by_terminal.size() ? index.states_by_terminal[terminal] : kNone;
  const auto& forwarded =
      terminal < index.forwarded_states_by_terminal.size() ? index.forwarded_states_by_terminal[terminal] : kNone;
  const std::vector<const glr::Action*>* actions =
      terminal < index.actions_by_terminal.size() && index.actions_by_terminal[terminal].size() == acting.size()
          ? &index.actions_by_terminal[terminal]
          : nullptr;
  sig.clear();
  sig.reserve(acting.size() + forwarded.size());
  for (std::size_t i = 0; i < acting.size(); ++i) {
    const std::uint32_t s = acting[i];
    const glr::Action* a = actions ? (*actions)[i] : action_of(table, s, terminal);
    QUENLOR_INVARIANT(a != nullptr,
                      absl::StrFormat("terminal action index referenced missing action (%d, %d)", s, terminal));
    const bool f = !table.forwarded_shifts.empty() && table.forwarded_shifts.contains({s, terminal});
    sig.push_back({s, id_of(*a), f});
  }
  for (std::uint32_t s : forwarded) sig.push_back({s, NumberedSignatureEntry::kNoAction, true});
  const auto by_state = [](const auto& a, const auto& b) { return a.state < b.state; };
  if (!std::is_sorted(sig.begin(), sig.end(), by_state)) std::stable_sort(sig.begin(), sig.end(), by_state);
}

Expected<TerminalCharacterization, std::string> assemble(CharacterizationOutput&& out, std::uint32_t terminal) {
  TerminalCharacterization c = std::move(out).finish();
  if (auto cycle = c.find_cycle()) {
    return Unexpected(absl::StrFormat("terminal characterization for terminal %d contains a reduction cycle: %s",
                                      terminal, bracketed_list(*cycle)));
  }
  return c;
}

using Outcome = std::optional<Expected<TerminalCharacterization, std::string>>;

// Characterizes each group's first member: in order on this thread when
// `serial` (stopping at the first failure, and timing each group), else on
// the pool. Results keep group order, so the failure reported later is the
// smallest terminal's, whatever finished first.
std::vector<Outcome> characterize_groups(const glr::GLRTable& table, const CharacterizationIndex& index,
                                         const std::vector<std::vector<std::uint32_t>>& groups, bool serial,
                                         std::vector<double>& times, const Settings& settings) {
  std::vector<Outcome> computed(groups.size());
  if (serial) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const auto start = Clock::now();
      computed[i].emplace(try_characterize_terminal(table, index, groups[i].front(), settings));
      times.push_back(ms_since(start));
      if (!*computed[i]) break;
    }
  } else {
    fork_safe::parallel_for(std::size_t{0}, groups.size(), [&](std::size_t i) {
      computed[i].emplace(try_characterize_terminal(table, index, groups[i].front(), settings));
    });
  }
  return computed;
}

const std::string* first_failure(const std::vector<Outcome>& computed) {
  for (const Outcome& c : computed) {
    if (c && !*c) return &c->error();
  }
  return nullptr;
}

}  // namespace

ActionSignature terminal_action_signature_from_index(const glr::GLRTable& table, const CharacterizationIndex& index,
                                                     std::uint32_t terminal) {
  static const std::vector<std::uint32_t> kNone;
  const auto& acting = terminal < index.states_by_terminal.size() ? index.states_by_terminal[terminal] : kNone;
  const auto& forwarded =
      terminal < index.forwarded_states_by_terminal.size() ? index.forwarded_states_by_terminal[terminal] : kNone;
  ActionSignature sig;
  sig.reserve(acting.size() + forwarded.size());
  for (std::uint32_t s : acting) {
    const glr::Action* a = action_of(table, s, terminal);
    QUENLOR_INVARIANT(a != nullptr,
                      absl::StrFormat("terminal action index referenced missing action (%d, %d)", s, terminal));
    const bool f = !table.forwarded_shifts.empty() && table.forwarded_shifts.contains({s, terminal});
    sig.push_back({s, *a, f});
  }
  for (std::uint32_t s : forwarded) sig.push_back({s, std::nullopt, true});
  std::stable_sort(sig.begin(), sig.end(), [](const auto& a, const auto& b) { return a.state < b.state; });
  return sig;
}

Expected<TerminalCharacterization, std::string> try_characterize_terminal(const glr::GLRTable& table,
                                                                          const CharacterizationIndex& index,
                                                                          std::uint32_t terminal) {
  return try_characterize_terminal(table, index, terminal, Settings::read());
}

Expected<TerminalCharacterization, std::string> try_characterize_terminal(const glr::GLRTable& table,
                                                                          const CharacterizationIndex& index,
                                                                          std::uint32_t terminal,
                                                                          const Settings& settings) {
  CharacterizationOutput out;
  const CharacterizationBudget budget{settings.characterization_max_configs, settings.characterization_max_words};
  characterize_initial_actions_for_terminal(table, index, terminal, out, budget);
  characterize_nt_continuations_for_terminal(table, index, terminal, out, budget);
  return assemble(std::move(out), terminal);
}

TerminalCharacterization characterize_terminal(const glr::GLRTable& table, const CharacterizationIndex& index,
                                               std::uint32_t terminal) {
  return characterize_terminal(table, index, terminal, Settings::read());
}

TerminalCharacterization characterize_terminal(const glr::GLRTable& table, const CharacterizationIndex& index,
                                               std::uint32_t terminal, const Settings& settings) {
  auto c = try_characterize_terminal(table, index, terminal, settings);
  if (!c) fail_internal_invariant(std::move(c).error());
  return std::move(*c);
}

std::vector<std::vector<std::uint32_t>> group_terminals_by_action_signature(const glr::GLRTable& table,
                                                                            const CharacterizationIndex& index,
                                                                            std::uint32_t terminal_count) {
  // Terminals are compared by their signatures with each action replaced by
  // a number, equal exactly when the actions are equal by value: a wide
  // table's signatures hold millions of cells, too many to copy. Consecutive
  // cells often hold one action (a row's default, or a sparse row's copies of
  // one reduction), so the last one is tried before the numbering's table.
  std::unordered_map<glr::Action, std::uint32_t, ActionValueHash> action_ids;
  const glr::Action* last = nullptr;
  std::uint32_t last_id = 0;
  auto id_of = [&](const glr::Action& a) {
    if (last != nullptr && (&a == last || a == *last)) return last_id;
    last = &a;
    last_id = action_ids.try_emplace(a, static_cast<std::uint32_t>(action_ids.size())).first->second;
    return last_id;
  };
  std::unordered_map<std::vector<NumberedSignatureEntry>, std::size_t, NumberedSignatureHash> group_of;
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<NumberedSignatureEntry> sig;
  for (std::uint32_t t = 0; t < terminal_count; ++t) {
    numbered_terminal_action_signature(table, index, t, id_of, sig);
    const auto [it, fresh] = group_of.try_emplace(sig, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(t);
  }
  // Numbered by first member already, as ascending terminals meet them.
  return groups;
}

std::pair<CharacterizationMap, TerminalCharacterizationProfile> characterize_terminals_profiled(
    const glr::GLRTable& table, std::uint32_t terminal_count) {
  return characterize_terminals_profiled(table, terminal_count, Settings::read());
}

std::pair<CharacterizationMap, TerminalCharacterizationProfile> characterize_terminals_profiled(
    const glr::GLRTable& table, std::uint32_t terminal_count, const Settings& settings) {
  const auto total_start = Clock::now();
  const CharacterizationIndex index = build_characterization_index_for_terminal_count(table, terminal_count);
  CharacterizationMap result;
  TerminalCharacterizationProfile profile;
  profile.terminals = terminal_count;

  if (settings.characterization_quotient_disabled) {
    const auto start = Clock::now();
    for (std::uint32_t t = 0; t < terminal_count; ++t) {
      result.emplace(t, characterize_terminal(table, index, t, settings));
    }
    profile.action_signature_classes = terminal_count;
    profile.max_action_signature_multiplicity = terminal_count > 0 ? 1 : 0;
    profile.characterization_ms = ms_since(start);
    profile.characterization_total_ms = ms_since(total_start);
    profile.characterization_quotient_disabled = true;
    return {std::move(result), profile};
  }

  auto start = Clock::now();
  const auto groups = group_terminals_by_action_signature(table, index, terminal_count);
  for (const auto& g : groups) {
    profile.max_action_signature_multiplicity =
        std::max<std::uint64_t>(profile.max_action_signature_multiplicity, g.size());
  }
  profile.characterization_signature_ms = ms_since(start);

  start = Clock::now();
  const bool serial = settings.macro_parallelism_disabled;
  std::vector<double> times;
  std::vector<Outcome> computed = characterize_groups(table, index, groups, serial, times, settings);
  if (const std::string* failure = first_failure(computed)) fail_internal_invariant(*failure);
  if (serial) report_macro_item_timings(settings, "terminal_characterization_groups", times);
  profile.characterization_ms = ms_since(start);

  start = Clock::now();
  // The last member takes the group's characterization: a wide table's are
  // large, and most groups have one member.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (std::size_t k = 0; k < groups[i].size(); ++k) {
      if (k + 1 < groups[i].size()) {
        result.emplace(groups[i][k], **computed[i]);
      } else {
        result.emplace(groups[i][k], std::move(**computed[i]));
      }
    }
  }
  profile.characterization_fanout_ms = ms_since(start);

  start = Clock::now();
  const bool validate_all = settings.compiler_template_validation_enabled;
  if (validate_all || settings.sparse_action_signatures_validated) {
    for (const auto& g : groups) {
      if (g.size() < 2) continue;
      for (std::uint32_t t : g) {
        ActionSignature dense;
        for (std::uint32_t s = 0; s < table.num_states; ++s) {
          const bool f = table.forwarded_shifts.contains({s, t});
          if (const glr::Action* a = action_of(table, s, t)) {
            dense.push_back({s, *a, f});
          } else if (f) {
            dense.push_back({s, std::nullopt, true});
          }
        }
        QUENLOR_INVARIANT(
            dense == terminal_action_signature_from_index(table, index, t),
            absl::StrFormat("sparse terminal action signature mismatch for quotient member terminal %d", t));
      }
    }
  }
  if (validate_all || settings.characterization_quotient_validated) {
    for (const auto& g : groups) {
      if (g.size() < 2) continue;
      for (std::uint32_t t : g) {
        const TerminalCharacterization direct = characterize_terminal(table, index, t, settings);
        auto it = result.find(t);
        QUENLOR_INVARIANT(it != result.end(), absl::StrFormat("missing characterization for terminal %d", t));
        QUENLOR_INVARIANT(it->second == direct,
                          absl::StrFormat("characterization quotient mismatch for fanout member terminal %d", t));
      }
    }
  }
  profile.characterization_validation_ms = ms_since(start);

  profile.action_signature_classes = groups.size();
  profile.action_quotient_hits = terminal_count - groups.size();
  profile.characterization_total_ms = ms_since(total_start);
  return {std::move(result), profile};
}

Expected<CharacterizationMap, std::string> try_characterize_selected_terminals_for_terminal_count(
    const glr::GLRTable& table, std::uint32_t terminal_count, const std::vector<bool>& selected) {
  const Settings settings = Settings::read();
  if (selected.size() != terminal_count) {
    return Unexpected(std::string("selected template mask must cover the terminal domain"));
  }
  const bool profiling = settings.compose_profile_enabled;
  const auto total_start = Clock::now();
  auto start = Clock::now();
  const CharacterizationIndex index = build_characterization_index_for_terminal_count(table, terminal_count);
  const double index_ms = ms_since(start);

  start = Clock::now();
  absl::flat_hash_map<ActionSignature, std::size_t, SignatureHash> group_of;
  std::vector<std::vector<std::uint32_t>> groups;
  std::size_t selected_count = 0;
  for (std::uint32_t t = 0; t < terminal_count; ++t) {
    if (!selected[t]) continue;
    ++selected_count;
    auto [it, fresh] = group_of.try_emplace(terminal_action_signature_from_index(table, index, t), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(t);
  }
  const double signature_ms = ms_since(start);

  start = Clock::now();
  const bool serial = settings.macro_parallelism_disabled;
  std::vector<double> times;
  const std::vector<Outcome> computed = characterize_groups(table, index, groups, serial, times, settings);
  if (const std::string* failure = first_failure(computed)) return Unexpected(*failure);
  if (serial) report_macro_item_timings(settings, "selected_terminal_characterization", times);
  const double characterize_ms = ms_since(start);

  start = Clock::now();
  CharacterizationMap result;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (std::uint32_t t : groups[i]) result.emplace(t, **computed[i]);
  }
  const double fanout_ms = ms_since(start);
  if (profiling) {
    const std::string line = absl::StrFormat(
        "[quenlor/profile][selected_terminal_characterization] selected=%d groups=%d index_ms=%.3f signature_ms=%.3f "
        "characterize_ms=%.3f fanout_ms=%.3f total_ms=%.3f\n",
        selected_count, groups.size(), index_ms, signature_ms, characterize_ms, fanout_ms, ms_since(total_start));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return result;
}

Expected<TerminalCharacterization, std::string> characterize_completion_domain(const glr::GLRTable& table) {
  return characterize_completion_domain(table, Settings::read());
}

Expected<TerminalCharacterization, std::string> characterize_completion_domain(const glr::GLRTable& table,
                                                                               const Settings& settings) {
  if (!table.control_terminals.empty()) {
    return Unexpected(std::string("standalone completion templates do not support linker-control closure"));
  }
  glr::GLRTable completion;
  completion.goto_ = table.goto_;
  completion.rules = table.rules;
  completion.nonterminal_display_names = table.nonterminal_display_names;
  completion.num_states = table.num_states;
  completion.num_rules = table.num_rules;
  completion.construction = table.construction;
  completion.admission_policy = table.admission_policy;
  completion.num_terminals = 1;
  const bool advance_covers = table.advance.size() == table.num_states;
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    std::vector<glr::ActionRow::Sparse::Entry> entry;
    const glr::Action* a = nullptr;
    if (s < table.action.size() && (!advance_covers || table.advance[s].contains(table.num_terminals))) {
      a = table.action[s].get(glr::kEndOfInput);
    }
    if (a != nullptr) {
      if (a->kind() == glr::Action::kReduce) {
        entry.emplace_back(0, *a);
      } else if (a->kind() == glr::Action::kAccept) {
        entry.emplace_back(0, glr::Action::skip());
      } else if (const auto* split = a->as<glr::action::Split>()) {
        if (split->accept) {
          entry.emplace_back(0, glr::Action::skip());
        } else if (!split->reduces.empty()) {
          entry.emplace_back(0, glr::Action::split(std::nullopt, split->reduces, false));
        }
      }
    }
    completion.action.push_back(glr::ActionRow::from_pairs(entry));
  }
  completion.rebuild_advance_rows_from_actions();
  const CharacterizationIndex index = build_characterization_index_for_terminal_count(completion, 1);
  CharacterizationOutput out;
  const CharacterizationBudget budget{settings.characterization_max_configs, settings.characterization_max_words};
  characterize_initial_actions_for_terminal(completion, index, 0, out, budget);
  characterize_nt_continuations_for_terminal(completion, index, 0, out, budget);
  TerminalCharacterization c = std::move(out).finish();
  if (auto cycle = c.find_cycle()) {
    return Unexpected("completion template requires a cyclic reduction relation: " + bracketed_list(*cycle));
  }
  return c;
}

Expected<FinishCharacterization, std::string> characterize_finish_transfer(const glr::GLRTable& table,
                                                                           const FinishTransfer& finish) {
  return characterize_finish_transfer(table, finish, Settings::read());
}

Expected<FinishCharacterization, std::string> characterize_finish_transfer(const glr::GLRTable& table,
                                                                           const FinishTransfer& finish,
                                                                           const Settings& settings) {
  if (finish.return_pop != 1 && finish.return_pop != 2) {
    return Unexpected("finish transfer requires canonical return_pop 1|2, got " + std::to_string(finish.return_pop));
  }
  if (finish.nullable_child_start && *finish.nullable_child_start >= table.num_states) {
    return Unexpected(absl::StrFormat("finish transfer nullable child start %d outside %d states",
                                      *finish.nullable_child_start, table.num_states));
  }
  FinishCharacterization result;
  std::vector<std::uint32_t> eof_states;
  for (std::uint32_t s = 0; s < table.num_states && s < table.action.size(); ++s) {
    const glr::Action* a = table.action[s].get(glr::kEndOfInput);
    if (a == nullptr) continue;
    const auto* split = a->as<glr::action::Split>();
    if (split && split->accept) {
      return Unexpected(
          absl::StrFormat("finish transfer unsupported: child state %d has a mixed accepting EOF Split", s));
    }
    const bool reduces_only = a->kind() == glr::Action::kReduce || a->kind() == glr::Action::kAccept ||
                              (split && !split->shift && !split->reduces.empty());
    if (!reduces_only) result.eof_has_nonreduce_action = true;
    eof_states.push_back(s);
  }
  for (const auto& [_, t] : table.forwarded_shifts) {
    if (t == glr::kEndOfInput) {
      return Unexpected(
          std::string("finish transfer unsupported: forwarded shift involving EOF needs provider-conformance audit"));
    }
  }
  const CharacterizationIndex index = build_characterization_index_for_terminal_count(table, table.num_terminals);
  CharacterizationOutput out;
  const CharacterizationBudget budget{settings.characterization_max_configs, settings.characterization_max_words};
  for (std::uint32_t t : eof_states) {
    Run run{table, {}, out, budget};
    run.finish = &finish;
    const RelationConfig c = identity_config(t);
    run.seen.insert(c);
    run.finish_step(c);
    run.drain_finish();
  }
  if (const auto start = finish.nullable_child_start;
      start && !std::binary_search(eof_states.begin(), eof_states.end(), *start)) {
    out.escapes.push_back(InitialEscape{{StackMatcher::state(*start)}, {}});
  }
  // No unit-chain collapsing here: the nullable start may end the child in
  // any state of a chain.
  for (std::uint32_t t : eof_states) {
    if (t >= index.goto_predecessors.size()) continue;
    for (const GotoPredecessor& pred : index.goto_predecessors[t]) {
      RelationConfig c{{StackMatcher::state(pred.source)}, {}};
      if (!pred.replace) c.stack.push_back(pred.source);
      c.stack.push_back(t);
      Run run{table, {true, pred.nonterminal}, out, budget};
      run.finish = &finish;
      run.seen.insert(c);
      run.queue.push_back(std::move(c));
      run.drain_finish();
    }
  }
  result.characterization = std::move(out).finish();
  if (auto cycle = result.characterization.find_cycle()) {
    return Unexpected("finish transfer has a nonterminal re-reduction cycle (boundedness not certified): " +
                      bracketed_list(*cycle));
  }
  return result;
}

}  // namespace quenlor::parser_dwa::templates
