// For the parser-NWA tests: an NWA as a comparable value (per state its
// final weight and its edges, epsilon edges under label -1, sorted by
// (label, target)), and an NWA run over one stack.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa::testing {

using NwaDump = std::vector<std::tuple<std::optional<weight::Weight>,
                                       std::vector<std::tuple<std::int32_t, std::uint32_t, weight::Weight>>>>;

inline NwaDump dump(const weighted_automata::NWA& nwa) {
  NwaDump out;
  for (const auto& s : nwa.states()) {
    std::vector<std::tuple<std::int32_t, std::uint32_t, weight::Weight>> edges;
    for (const auto& e : s.epsilons) edges.emplace_back(-1, e.target, e.weight);
    for (const auto& [label, list] : s.transitions) {
      for (const auto& e : list) edges.emplace_back(label, e.target, e.weight);
    }
    std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    out.emplace_back(s.final_weight, std::move(edges));
  }
  return out;
}

// The states the start states reach over every edge.
inline std::vector<char> reached_states(const weighted_automata::NWA& nwa) {
  std::vector<char> seen(nwa.states().size(), 0);
  std::vector<std::uint32_t> stack;
  auto visit = [&](std::uint32_t t) {
    if (t < seen.size() && !seen[t]) seen[t] = 1, stack.push_back(t);
  };
  for (std::uint32_t s : nwa.start_states()) visit(s);
  while (!stack.empty()) {
    const std::uint32_t u = stack.back();
    stack.pop_back();
    for (const auto& e : nwa.states()[u].epsilons) visit(e.target);
    for (const auto& [label, edges] : nwa.states()[u].transitions) {
      for (const auto& e : edges) visit(e.target);
    }
  }
  return seen;
}

// Runs an acyclic NWA over `stack` (top last), keeping the symbols its PUSH
// labels push on a stack of their own that consuming labels read first.
// With `classes`, a class label (0x7FFFFFFD - k) consumes the symbols of
// class k. With `word_is_top`, `stack` is only the top of a deeper stack
// whose unknown symbols the default label alone consumes.
inline weight::Weight run_nwa(const weighted_automata::NWA& nwa, const std::vector<std::uint32_t>& stack,
                              bool allow_push, const PopLabelClasses* classes = nullptr, bool word_is_top = false) {
  using Stack = std::vector<std::uint32_t>;
  using Weight = weight::Weight;
  using Config = std::tuple<std::uint32_t, std::size_t, Stack>;
  std::map<Config, Weight> best;
  std::vector<Config> work;
  Weight answer = Weight::empty();
  auto relax = [&](Config c, const Weight& w) {
    if (w.is_empty()) return;
    auto [it, fresh] = best.try_emplace(c, w);
    if (!fresh) {
      Weight u = it->second.union_with(w);
      if (u == it->second) return;
      it->second = u;
    }
    work.push_back(std::move(c));
  };
  auto reads = [&](std::int32_t label, std::uint32_t symbol) {
    if (label == 0x7FFFFFFE || static_cast<std::uint32_t>(label) == symbol) return true;
    if (classes == nullptr) return false;
    const std::optional<std::size_t> k = classes->class_of_label(label);
    return k && classes->contains(*k, symbol);
  };
  for (std::uint32_t s : nwa.start_states()) relax({s, 0, {}}, Weight::all());
  while (!work.empty()) {
    const Config c = std::move(work.back());
    work.pop_back();
    const auto& [q, consumed, pushed] = c;
    const Weight w = best.at(c);
    const auto& s = nwa.states()[q];
    if (s.final_weight) answer = answer.union_with(w.intersection(*s.final_weight));
    for (const auto& e : s.epsilons) relax({e.target, consumed, pushed}, w.intersection(e.weight));
    for (const auto& [label, edges] : s.transitions) {
      for (const auto& e : edges) {
        const Weight next = w.intersection(e.weight);
        if (label < 0) {
          EXPECT_TRUE(allow_push) << "PUSH label left after resolution";
          Stack more = pushed;
          more.push_back(static_cast<std::uint32_t>(label) & 0x7FFFFFFFu);
          relax({e.target, consumed, std::move(more)}, next);
        } else if (!pushed.empty()) {
          if (reads(label, pushed.back())) relax({e.target, consumed, Stack(pushed.begin(), pushed.end() - 1)}, next);
        } else if (consumed < stack.size()) {
          const std::uint32_t top = stack[stack.size() - 1 - consumed];
          if (reads(label, top)) relax({e.target, consumed + 1, {}}, next);
        } else if (word_is_top && label == 0x7FFFFFFE) {
          relax({e.target, consumed, {}}, next);
        }
      }
    }
  }
  return answer;
}

}  // namespace quenlor::parser_dwa::testing
