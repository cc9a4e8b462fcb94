// The template set of a grammar, by four roads: from characterizations
// (one compilation per distinct characterization, copied to every member),
// DFA-only from characterizations, from ready-made DFAs, and straight from
// a direct-regular table, where every action replaces the one stack entry.

#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "templates/clock.h"
#include "templates/quotient_check.h"

namespace quenlor::parser_dwa::templates {

std::pair<Templates, TemplateCompileProfile> Templates::from_characterizations_with_outputs(
    const std::map<std::uint32_t, TerminalCharacterization>& map, bool with_skeletons) {
  return from_characterizations_with_outputs(map, with_skeletons, Settings::read());
}

std::pair<Templates, TemplateCompileProfile> Templates::from_characterizations_with_outputs(
    const std::map<std::uint32_t, TerminalCharacterization>& map, bool with_skeletons, const Settings& settings) {
  const auto wall = Clock::now();
  CharacterizationGroups groups = compile_characterization_groups(map, with_skeletons, settings);
  TemplateCompileProfile profile = groups.profile;
  Templates out;
  auto start = Clock::now();
  for (CompiledGroup& g : groups.compiled) {
    const std::uint64_t k = g.terminals.size();
    // The last member takes the group's automata: copying a large template
    // and its skeleton costs about as much as building them.
    for (std::size_t i = 0; i < g.terminals.size(); ++i) {
      const std::uint32_t t = g.terminals[i];
      if (i + 1 < g.terminals.size()) {
        out.dfas.emplace(t, g.dfa);
        if (g.skeleton) out.skeletons.emplace(t, *g.skeleton);
      } else {
        out.dfas.emplace(t, std::move(g.dfa));
        if (g.skeleton) out.skeletons.emplace(t, std::move(*g.skeleton));
      }
    }
    const TemplateCompilationSample& s = g.sample;
    profile.build_nfa_ms += s.build_nfa_ms;
    profile.determinize_ms += s.determinize_ms;
    profile.minimize_ms += s.minimize_ms;
    profile.compiled_characterizations += 1;
    profile.covered_terminals += k;
    profile.weighted_nfa_states += k * s.nfa_states;
    profile.weighted_nfa_transitions += k * s.nfa_transitions;
    profile.weighted_premin_dfa_states += k * s.premin_dfa_states;
    profile.weighted_premin_dfa_transitions += k * s.premin_dfa_transitions;
    profile.weighted_dfa_states += k * s.dfa_states;
    profile.weighted_dfa_transitions += k * s.dfa_transitions;
    profile.max_dfa_states = std::max(profile.max_dfa_states, s.dfa_states);
    profile.max_dfa_transitions = std::max(profile.max_dfa_transitions, s.dfa_transitions);
    g.dfa = DFA();
    g.skeleton.reset();
  }
  profile.template_fanout_ms = ms_since(start);
  start = Clock::now();
  if (settings.template_validation_enabled) validate_template_quotient(groups, out, with_skeletons, settings);
  profile.template_validation_ms = ms_since(start);
  profile.template_total_ms = profile.build_nfa_ms + profile.determinize_ms + profile.minimize_ms +
                              profile.template_fanout_ms + profile.template_validation_ms;
  profile.template_wall_ms = ms_since(wall);
  return {std::move(out), profile};
}

std::pair<Templates, TemplateCompileProfile> Templates::from_characterizations_profiled(
    const std::map<std::uint32_t, TerminalCharacterization>& map) {
  return from_characterizations_with_outputs(map, true);
}

std::pair<Templates, TemplateCompileProfile> Templates::from_characterizations_profiled(
    const std::map<std::uint32_t, TerminalCharacterization>& map, const Settings& settings) {
  return from_characterizations_with_outputs(map, true, settings);
}

Templates Templates::from_characterizations(const std::map<std::uint32_t, TerminalCharacterization>& map) {
  return from_characterizations_with_outputs(map, true).first;
}

std::map<std::uint32_t, DFA> Templates::dfas_from_characterizations(
    const std::map<std::uint32_t, TerminalCharacterization>& map) {
  return std::move(from_characterizations_with_outputs(map, false).first.dfas);
}

Templates Templates::from_terminal_dfas(std::map<std::uint32_t, DFA> dfas) {
  Templates out;
  for (const auto& [t, dfa] : dfas) out.skeletons.emplace(t, dfa_to_nwa_skeleton(dfa));
  out.dfas = std::move(dfas);
  return out;
}

std::optional<Templates> Templates::from_direct_regular_table(const glr::GLRTable& table,
                                                              std::uint32_t terminal_count) {
  std::vector<std::map<std::uint32_t, std::vector<std::uint32_t>>> targets(terminal_count);
  for (std::size_t s = 0; s < table.action.size(); ++s) {
    for (const auto& [t, action] : table.action[s]) {
      if (t >= terminal_count) continue;
      std::vector<std::uint32_t>& list = targets[t][static_cast<std::uint32_t>(s)];
      if (const auto* shift = action->as<glr::action::Shift>()) {
        if (!shift->replace) return std::nullopt;
        list.push_back(shift->target);
      } else if (const auto* shifts = action->as<glr::action::StackShifts>()) {
        for (const glr::StackShift& e : shifts->shifts) {
          if (e.pop != 1 || e.pushes.size() != 1) return std::nullopt;
          list.push_back(e.pushes.front());
        }
      } else {
        return std::nullopt;
      }
    }
  }
  Templates out;
  for (std::uint32_t t = 0; t < terminal_count; ++t) {
    DFA dfa;
    if (!targets[t].empty()) {
      const finite_automata::StateId accept = dfa.add_state();
      dfa.states[accept].is_accepting = true;
      std::map<std::vector<std::uint32_t>, finite_automata::StateId> middle;
      for (auto& [source, list] : targets[t]) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        auto [it, fresh] = middle.try_emplace(list, 0);
        if (fresh) {
          it->second = dfa.add_state();
          for (std::uint32_t x : list) dfa.add_transition(it->second, push_label(x), accept);
        }
        dfa.add_transition(0, static_cast<std::int32_t>(source), it->second);
      }
    }
    out.skeletons.emplace(t, dfa_to_nwa_skeleton(dfa));
    out.dfas.emplace(t, std::move(dfa));
  }
  return out;
}

}  // namespace quenlor::parser_dwa::templates
