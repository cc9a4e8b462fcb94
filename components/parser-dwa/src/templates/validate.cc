// Language comparisons of template automata: breadth-first walks of the
// product of both sides (the NFA side determinized on the fly), so the
// first word accepted by exactly one side is a shortest one. Run only when
// validation is switched on; exhaustive, without a budget.
#include <absl/strings/str_format.h>

#include <deque>
#include <map>
#include <set>

#include "quenlor/finite_automata/determinize.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "templates/quotient_check.h"

namespace quenlor::parser_dwa::templates {

namespace {

using finite_automata::StateId;
using Side = std::optional<StateId>;

const finite_automata::DFAState* dfa_state(const DFA& dfa, Side s) {
  return s && *s < dfa.states.size() ? &dfa.states[*s] : nullptr;
}
bool dfa_accepts(const DFA& dfa, Side s) {
  const auto* st = dfa_state(dfa, s);
  return st != nullptr && st->is_accepting;
}
Side dfa_step(const DFA& dfa, Side s, std::int32_t label) {
  const auto* st = dfa_state(dfa, s);
  if (st == nullptr) return std::nullopt;
  auto it = st->transitions.find(label);
  return it == st->transitions.end() ? Side() : Side(it->second);
}

// Breadth-first product walk; words are rebuilt from (parent, label) records.
template <typename Key, typename Accepts, typename Labels, typename Step>
std::optional<std::vector<std::int32_t>> product_walk(Key start, Accepts accepts, Labels labels, Step step) {
  struct Record {
    std::size_t parent;
    std::int32_t label;
  };
  constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
  std::vector<Record> records;
  std::set<Key> visited{start};
  std::deque<std::pair<Key, std::size_t>> queue{{start, kRoot}};
  while (!queue.empty()) {
    auto [key, record] = std::move(queue.front());
    queue.pop_front();
    if (accepts(key)) {
      std::vector<std::int32_t> word;
      for (std::size_t r = record; r != kRoot; r = records[r].parent) word.push_back(records[r].label);
      return std::vector<std::int32_t>(word.rbegin(), word.rend());
    }
    for (std::int32_t label : labels(key)) {
      Key next = step(key, label);
      if (!visited.insert(next).second) continue;
      records.push_back({record, label});
      queue.emplace_back(std::move(next), records.size() - 1);
    }
  }
  return std::nullopt;
}

bool same_edges(const weighted_automata::NwaEdges& a, const weighted_automata::NwaEdges& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].target != b[i].target || !(a[i].weight == b[i].weight)) return false;
  }
  return true;
}

}  // namespace

std::string label_word_text(const std::vector<std::int32_t>& word) {
  std::string text = "[";
  for (std::size_t i = 0; i < word.size(); ++i) text += (i ? ", " : "") + std::to_string(word[i]);
  return text + "]";
}

std::optional<std::vector<std::int32_t>> find_dfa_language_mismatch(const DFA& left, const DFA& right) {
  using Key = std::pair<Side, Side>;
  return product_walk(
      Key{left.start_state, right.start_state},
      [&](const Key& k) { return dfa_accepts(left, k.first) != dfa_accepts(right, k.second); },
      [&](const Key& k) {
        std::set<std::int32_t> labels;
        for (const auto* st : {dfa_state(left, k.first), dfa_state(right, k.second)}) {
          if (st != nullptr) {
            for (const auto& [label, _] : st->transitions) labels.insert(label);
          }
        }
        return labels;
      },
      [&](const Key& k, std::int32_t label) {
        return Key{dfa_step(left, k.first, label), dfa_step(right, k.second, label)};
      });
}

std::optional<std::vector<std::int32_t>> find_nfa_dfa_language_mismatch(const NFA& nfa, const DFA& dfa) {
  using Key = std::pair<std::vector<StateId>, Side>;
  finite_automata::ClosureScratch scratch(nfa.states.size());
  auto closure = [&](std::vector<StateId> seeds) {
    auto in_range = scratch.epsilon_closure(nfa.states, seeds);
    std::set<StateId> all(in_range.begin(), in_range.end());
    // Ids past the state list stay in the set, without edges.
    for (StateId s : seeds) {
      if (s >= nfa.states.size()) all.insert(s);
    }
    return std::vector<StateId>(all.begin(), all.end());
  };
  return product_walk(
      Key{closure(nfa.start_states), dfa.start_state},
      [&](const Key& k) {
        const bool left = std::any_of(k.first.begin(), k.first.end(), [&](StateId s) { return nfa.is_accepting(s); });
        return left != dfa_accepts(dfa, k.second);
      },
      [&](const Key& k) {
        std::set<std::int32_t> labels;
        for (StateId s : k.first) {
          if (s < nfa.states.size()) {
            for (const auto& [label, _] : nfa.states[s].transitions) labels.insert(label);
          }
        }
        if (const auto* st = dfa_state(dfa, k.second)) {
          for (const auto& [label, _] : st->transitions) labels.insert(label);
        }
        return labels;
      },
      [&](const Key& k, std::int32_t label) {
        std::vector<StateId> targets;
        for (StateId s : k.first) {
          if (s >= nfa.states.size()) continue;
          if (auto it = nfa.states[s].transitions.find(label); it != nfa.states[s].transitions.end()) {
            targets.insert(targets.end(), it->second.begin(), it->second.end());
          }
        }
        return Key{closure(std::move(targets)), dfa_step(dfa, k.second, label)};
      });
}

void validate_template_quotient_representative(const TerminalCharacterization& characterization, const DFA& dfa,
                                               std::uint32_t representative, const Settings& settings) {
  if (!settings.template_minimize_skipped) return;
  const DFA fresh =
      compile_template_dfa_with_profile(characterization, false, kDefaultParserTemplateMaxTransitions, settings).first;
  if (auto witness = find_dfa_language_mismatch(dfa, fresh)) {
    fail_internal_invariant(absl::StrFormat(
        "template minimization-skip mismatch for representative terminal %d; witness label path: %s", representative,
        label_word_text(*witness)));
  }
}

void validate_template_quotient(const CharacterizationGroups& groups, const Templates& templates,
                                bool with_skeletons, const Settings& settings) {
  QUENLOR_INVARIANT(with_skeletons || templates.skeletons.empty(), "DFA-only construction emitted an unused skeleton");
  for (const auto& [characterization, terminals] : groups.groups) {
    const std::uint32_t r = terminals.front();
    auto rep = templates.dfas.find(r);
    QUENLOR_INVARIANT(rep != templates.dfas.end(),
                      absl::StrFormat("missing template DFA for representative terminal %d", r));
    for (std::uint32_t t : terminals) {
      auto it = templates.dfas.find(t);
      QUENLOR_INVARIANT(it != templates.dfas.end(), absl::StrFormat("missing template DFA for terminal %d", t));
      QUENLOR_INVARIANT(it->second == rep->second,
                        absl::StrFormat("template quotient fanout mismatch for terminal %d and representative %d\n"
                                        "left: %s\nright: %s",
                                        t, r, debug_text(it->second), debug_text(rep->second)));
      if (!with_skeletons) continue;
      auto sk = templates.skeletons.find(t);
      QUENLOR_INVARIANT(sk != templates.skeletons.end(),
                        absl::StrFormat("missing template NWA skeleton for terminal %d", t));
      const NWA expected = dfa_to_nwa_skeleton(it->second);
      bool same = sk->second.start_states() == expected.start_states() &&
                  sk->second.states().size() == expected.states().size();
      for (std::size_t i = 0; same && i < expected.states().size(); ++i) {
        const auto& a = sk->second.states()[i];
        const auto& b = expected.states()[i];
        same = a.final_weight.has_value() == b.final_weight.has_value() &&
               (!a.final_weight || *a.final_weight == *b.final_weight) && same_edges(a.epsilons, b.epsilons) &&
               a.transitions.size() == b.transitions.size();
        for (auto x = a.transitions.begin(), y = b.transitions.begin(); same && x != a.transitions.end(); ++x, ++y) {
          same = x->first == y->first && same_edges(x->second, y->second);
        }
      }
      QUENLOR_INVARIANT(same, absl::StrFormat("template NWA skeleton is not the DFA skeleton for terminal %d", t));
    }
    validate_template_quotient_representative(*characterization, rep->second, r, settings);
  }
}

}  // namespace quenlor::parser_dwa::templates
