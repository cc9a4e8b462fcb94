// The dense commit split, the topological order of template DFAs and the
// searches for words on which two templates disagree.
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "commit_split_internal.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"

namespace quenlor::parser_dwa::templates {

Expected<CommitTemplateDfas, std::string> dense_split(const DFA& dfa) {
  CommitTemplateDfas out;
  const std::size_t n = dfa.states.size();
  if (n == 0) {
    out.pop.add_state();
    out.pop_to_read.resize(1);
    out.pop_to_push.resize(1);
    return out;
  }
  bool inside = dfa.start_state < n;
  for (const DFAState& state : dfa.states) {
    for (const auto& [label, t] : state.transitions) inside = inside && t < n;
  }
  if (!inside) return Unexpected(std::string("native split input has invalid state references"));

  enum Mark : std::uint8_t { kPop = 1, kPushFromPop = 2, kPush = 4 };
  std::vector<std::optional<StateId>> pop_of(n), push_of(n), read_start(n), read_land(n);
  std::vector<std::uint8_t> marks(n, 0);
  std::optional<StateId> dead;
  auto add = [](DFA& automaton, bool accept) {
    const StateId s = automaton.add_state();
    automaton.states[s].is_accepting = accept;
    return s;
  };
  auto add_pop = [&](bool accept) {
    const StateId s = add(out.pop, accept);
    out.pop_to_read.resize(out.pop.states.size());
    out.pop_to_push.resize(out.pop.states.size());
    return s;
  };
  auto pop_state = [&](StateId q) {
    if (!pop_of[q]) pop_of[q] = add_pop(dfa.states[q].is_accepting);
    return *pop_of[q];
  };
  auto push_state = [&](StateId q) {
    if (!push_of[q]) push_of[q] = add(out.push, dfa.states[q].is_accepting);
    return *push_of[q];
  };
  auto read_state = [&](std::vector<std::optional<StateId>>& slot, StateId q) {
    if (!slot[q]) {
      slot[q] = add(out.read, false);
      out.read_to_push.resize(out.read.states.size());
    }
    return *slot[q];
  };
  std::deque<std::pair<StateId, Mark>> queue;
  auto enqueue = [&](StateId q, Mark phase) {
    if (marks[q] & phase) return;
    marks[q] |= phase;
    queue.push_back({q, phase});
  };

  out.pop.start_state = pop_state(dfa.start_state);
  enqueue(dfa.start_state, kPop);
  while (!queue.empty()) {
    const auto [q, phase] = queue.front();
    queue.pop_front();
    const DFAState& state = dfa.states[q];
    if (phase == kPop) {
      const StateId f = pop_state(q);
      for (const auto& [label, t] : state.transitions) {
        if (label < 0) {
          out.pop_to_push[f] = push_state(q);
          enqueue(q, kPushFromPop);
        } else if (const auto u = read_landing(dfa, label, t)) {
          const StateId r1 = read_state(read_start, q);
          const StateId r2 = read_state(read_land, *u);
          out.pop_to_read[f] = r1;
          out.read.add_transition(r1, label, r2);
          if (state.transitions.contains(kAnyStateLabel)) {
            if (!dead) dead = add_pop(false);
            out.pop.add_transition(f, label, *dead);
          }
          out.read_to_push[r2] = push_state(*u);
          enqueue(*u, kPush);
        } else {
          out.pop.add_transition(f, label, pop_state(t));
          enqueue(t, kPop);
        }
      }
      continue;
    }
    const StateId p = push_state(q);
    for (const auto& [label, t] : state.transitions) {
      if (label >= 0) {
        if (phase == kPush) return Unexpected(std::string("template violates POP/READ/PUSH phase discipline"));
        continue;
      }
      out.push.add_transition(p, label, push_state(t));
      enqueue(t, kPush);
    }
  }
  return out;
}

Expected<std::vector<StateId>, std::string> topological(const DFA& dfa) {
  const std::size_t n = dfa.states.size();
  if (n == 0) {
    if (dfa.start_state != 0) return Unexpected(std::string("empty native DFA has nonzero start"));
    return std::vector<StateId>{};
  }
  if (dfa.start_state >= n) return Unexpected(std::string("native DFA start lies outside its graph"));
  std::vector<std::size_t> indegree(n, 0);
  for (const DFAState& state : dfa.states) {
    for (const auto& [label, t] : state.transitions) {
      if (t >= n) return Unexpected(std::string("native DFA edge lies outside its graph"));
      if (indegree[t] == std::numeric_limits<std::size_t>::max()) {
        return Unexpected(std::string("native DFA indegree overflow"));
      }
      ++indegree[t];
    }
  }
  std::vector<StateId> order;
  order.reserve(n);
  for (StateId q = 0; q < n; ++q) {
    if (indegree[q] == 0) order.push_back(q);
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const auto& [label, t] : dfa.states[order[i]].transitions) {
      if (--indegree[t] == 0) order.push_back(t);
    }
  }
  if (order.size() != n) return Unexpected(std::string("native template DFA is cyclic"));
  return order;
}

std::optional<std::vector<Label>> first_disagreement(const DFA& left, const DFA& right, bool left_union,
                                                     const char* no_fresh) {
  constexpr StateId kDead = std::numeric_limits<StateId>::max();
  using Node = std::pair<std::vector<StateId>, StateId>;  // left states ascending, right state or kDead
  auto live = [](const DFA& dfa, StateId q) { return q < dfa.states.size() ? q : kDead; };
  auto accepts = [](const DFA& dfa, StateId q) { return q < dfa.states.size() && dfa.states[q].is_accepting; };
  // Override step of one state: its own edge, else the default for a symbol.
  auto step = [&](const DFA& dfa, StateId q, Label label) -> StateId {
    if (q >= dfa.states.size()) return kDead;
    const auto& edges = dfa.states[q].transitions;
    if (auto it = edges.find(label); it != edges.end()) return live(dfa, it->second);
    if (label < 0) return kDead;
    const auto d = edges.find(kAnyStateLabel);
    return d == edges.end() ? kDead : live(dfa, d->second);
  };

  struct Entry {
    Node node;
    std::size_t parent;
    Label label;
  };
  std::vector<Entry> entries;
  std::set<Node> seen;
  auto start_left = live(left, left.start_state);
  Node start{start_left == kDead ? std::vector<StateId>{} : std::vector<StateId>{start_left},
             live(right, right.start_state)};
  seen.insert(start);
  entries.push_back({std::move(start), 0, 0});
  for (std::size_t at = 0; at < entries.size(); ++at) {
    const Node node = entries[at].node;
    bool left_accepts = false;
    for (StateId q : node.first) left_accepts = left_accepts || accepts(left, q);
    if (left_accepts != accepts(right, node.second)) {
      std::vector<Label> word;
      for (std::size_t i = at; i != 0; i = entries[i].parent) word.push_back(entries[i].label);
      return std::vector<Label>(word.rbegin(), word.rend());
    }
    std::set<Label> alphabet;
    auto collect = [&](const DFA& dfa, StateId q) {
      if (q >= dfa.states.size()) return;
      for (const auto& [label, t] : dfa.states[q].transitions) {
        if (label != kAnyStateLabel) alphabet.insert(label);
      }
    };
    for (StateId q : node.first) collect(left, q);
    collect(right, node.second);
    Label fresh = 0;
    for (auto it = alphabet.lower_bound(0); it != alphabet.end() && *it == fresh; ++it) {
      if (fresh == kAnyStateLabel - 1) fail_internal_invariant(no_fresh);
      ++fresh;
    }
    alphabet.insert(fresh);
    for (Label label : alphabet) {
      std::set<StateId> next_left;
      for (StateId q : node.first) {
        if (!left_union) {
          if (StateId t = step(left, q, label); t != kDead) next_left.insert(t);
          continue;
        }
        const auto& edges = left.states[q].transitions;
        if (auto it = edges.find(label); it != edges.end() && live(left, it->second) != kDead) {
          next_left.insert(it->second);
        }
        if (auto d = edges.find(kAnyStateLabel); label >= 0 && d != edges.end() && live(left, d->second) != kDead) {
          next_left.insert(d->second);
        }
      }
      Node next{{next_left.begin(), next_left.end()}, step(right, node.second, label)};
      if (seen.insert(next).second) entries.push_back({std::move(next), at, label});
    }
  }
  return std::nullopt;
}

std::optional<std::vector<Label>> fallback_mismatch(const DFA& left, const DFA& right) {
  return first_disagreement(left, right, false, "finite graph leaves a concrete symbol available");
}

std::optional<std::vector<Label>> find_default_specialization_mismatch(const DFA& left, const DFA& right) {
  return first_disagreement(left, right, !template_has_scalar_default_semantics(left.states),
                            "finite local template alphabet must leave a stack label unused");
}

namespace {

template <typename T>
std::string shown(const T& value) {
  std::ostringstream out;
  if constexpr (std::is_same_v<T, DFA>) {
    out << value;
  } else {
    out << '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      out << (i ? ", " : "");
      if (value[i]) out << "Some(" << *value[i] << ')';
      else out << "None";
    }
    out << ']';
  }
  return out.str();
}

template <typename T>
void same(const char* field, const T& left, const T& right) {
  if (left == right) return;
  fail_internal_invariant(std::string("assertion `left == right` failed: commit split field ") + field +
                          "\n  left: " + shown(left) + "\n right: " + shown(right));
}

}  // namespace

void assert_same_split(const CommitTemplateDfas& left, const CommitTemplateDfas& right) {
  same("pop", left.pop, right.pop);
  same("read", left.read, right.read);
  same("push", left.push, right.push);
  same("pop_to_read", left.pop_to_read, right.pop_to_read);
  same("pop_to_push", left.pop_to_push, right.pop_to_push);
  same("read_to_push", left.read_to_push, right.read_to_push);
}

}  // namespace quenlor::parser_dwa::templates
