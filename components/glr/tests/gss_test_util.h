// Helpers shared by the graph-structured stack tests: short constructors for
// accumulators and lower nodes, and the plain list-of-stacks reference model
// every operation is checked against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "quenlor/glr/gss/leveled_gss.h"

namespace quenlor::glr::testing {

using Values = std::vector<std::uint32_t>;
using Gss = LeveledGSS<TerminalsDisallowed>;
// The reference: each distinct stack (bottom first) with the merge of the
// accumulators it carries. A graph may keep one stack on two paths with two
// accumulators; the reference joins them, so graphs are compared after the
// same join.
using Model = std::map<Values, TerminalsDisallowed>;

inline TerminalsDisallowed acc(std::vector<StateTerminal> pairs) {
  return TerminalsDisallowed::from_pairs(std::move(pairs));
}

inline Model model_of(const Gss& g, std::size_t limit = 1'000'000) {
  Model m;
  auto stacks = g.to_stacks(limit);
  if (!stacks) return {{{0xFFFFFFFFu}, TerminalsDisallowed()}};  // marks "too many"
  for (auto& [values, a] : *stacks) {
    auto [it, inserted] = m.emplace(values, a);
    if (!inserted) it->second = it->second.merge(a);
  }
  return m;
}

inline void add(Model& m, const Values& v, const TerminalsDisallowed& a) {
  auto [it, inserted] = m.emplace(v, a);
  if (!inserted) it->second = it->second.merge(a);
}

inline Model model_popn(const Model& m, std::size_t n) {
  Model out;
  for (const auto& [v, a] : m) {
    if (v.size() >= n) {
      add(out, Values(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n)), a);
    } else if (v.size() + 1 == n) {
      add(out, {}, a);
    }
  }
  return out;
}

inline Model model_push(const Model& m, std::uint32_t value) {
  Model out;
  for (const auto& [v, a] : m) {
    Values w = v;
    w.push_back(value);
    add(out, w, a);
  }
  return out;
}

// Each stack with its last `pop` values replaced by what `rewrite` gives
// for it; a stack shorter than `pop`, or one `rewrite` answers with nothing
// for, is dropped.
template <typename Rewrite>
Model model_rewrite_tops(const Model& m, std::size_t pop, Rewrite&& rewrite) {
  Model out;
  for (const auto& [v, a] : m) {
    if (v.size() < pop) continue;
    const std::optional<Values> pushes = rewrite(v);
    if (!pushes) continue;
    Values w(v.begin(), v.end() - static_cast<std::ptrdiff_t>(pop));
    w.insert(w.end(), pushes->begin(), pushes->end());
    add(out, w, a);
  }
  return out;
}

inline Model model_isolate(const Model& m, std::optional<std::uint32_t> top) {
  Model out;
  for (const auto& [v, a] : m) {
    if (top ? (!v.empty() && v.back() == *top) : v.empty()) add(out, v, a);
  }
  return out;
}

inline Gss gss_of(const Model& m) {
  std::vector<Gss::Stack> stacks(m.begin(), m.end());
  return Gss::from_stacks(stacks);
}

inline LowerPtr seg(std::vector<std::uint32_t> values, LowerPtr below) {
  return new_segment(DynStackVec::from_vec(std::move(values)), std::move(below));
}

inline LowerChildren lower_map(std::vector<std::pair<std::uint32_t, LowerPtr>> children) {
  LowerChildren map;
  for (auto& [v, c] : children) {
    LowerGroup* group = map.find_mut(v);
    if (group == nullptr) {
      map.insert(v, LowerGroup());
      group = map.find_mut(v);
    }
    group->insert(c->depth, c);
  }
  return map;
}

}  // namespace quenlor::glr::testing
