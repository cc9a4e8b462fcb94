#include "runtime/stack_support/coarse.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <deque>
#include <iterator>

namespace quenlor::compiler::boundary_stack_support {

namespace {

Unexpected<std::string> fail(const char* text) { return Unexpected(std::string(text)); }

void widen(Pred& p) {
  p.any = true;
  p.values.clear();
}

}  // namespace

bool Pred::contains(std::uint32_t x) const { return any || std::binary_search(values.begin(), values.end(), x); }

Expected<Certificate, std::string> certify(std::span<const std::uint32_t> initial, std::span<const Effect> effects,
                                           std::uint32_t states) {
  if (states < 1 || states > kMaxEffectStates) return fail("coarse alphabet budget");
  if (std::any_of(initial.begin(), initial.end(), [&](std::uint32_t s) { return s >= states; })) {
    return fail("invalid initial word");
  }
  const std::uint32_t bottom = states;
  std::vector<Pred> below(states);
  std::vector<std::vector<std::uint32_t>> one_pop(states);

  for (std::size_t i = 0; i + 1 < initial.size(); ++i) below[initial[i]].values.push_back(initial[i + 1]);
  if (!initial.empty()) below[initial.back()].values.push_back(bottom);
  for (const Effect& e : effects) {
    const bool outside = e.source >= states || std::any_of(e.pushes.begin(), e.pushes.end(),
                                                            [&](std::uint32_t p) { return p >= states; });
    if (outside) return fail("effect outside alphabet");
    for (std::size_t i = 0; i + 1 < e.pushes.size(); ++i) below[e.pushes[i + 1]].values.push_back(e.pushes[i]);
    if (e.pushes.empty()) continue;
    const std::uint32_t p0 = e.pushes.front();
    if (e.pop == 0) {
      below[p0].values.push_back(e.source);
    } else if (e.pop == 1) {
      one_pop[e.source].push_back(p0);
    } else {
      below[p0].any = true;
    }
  }
  for (std::uint32_t s = 0; s < states; ++s) {
    auto& list = one_pop[s];
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    auto& values = below[s].values;
    if (below[s].any) {
      values.clear();
    } else {
      std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
    }
  }

  // Whatever lies below x lies below each one-pop successor of x.
  std::deque<std::uint32_t> queue;
  std::vector<bool> queued(states, true);
  for (std::uint32_t s = 0; s < states; ++s) queue.push_back(s);
  std::uint64_t cost = 0;
  std::vector<std::uint32_t> merged;
  while (!queue.empty()) {
    const std::uint32_t x = queue.front();
    queue.pop_front();
    queued[x] = false;
    const Pred snapshot = below[x];
    for (const std::uint32_t y : one_pop[x]) {
      cost += std::max<std::uint64_t>(snapshot.values.size(), 1);
      if (cost > kCoarsePropagationBudget) return fail("coarse propagation budget");
      Pred& target = below[y];
      bool changed = false;
      if (snapshot.any) {
        if (!target.any) {
          widen(target);
          changed = true;
        }
      } else if (!target.any) {
        merged.clear();
        std::set_union(target.values.begin(), target.values.end(), snapshot.values.begin(), snapshot.values.end(),
                       std::back_inserter(merged));
        changed = merged.size() != target.values.size();
        target.values.swap(merged);
        if (target.values.size() > kCoarseMaxBelow) {
          widen(target);
          changed = true;
        }
      }
      if (changed && !queued[y]) {
        queued[y] = true;
        queue.push_back(y);
      }
    }
  }

  if (!effects.empty()) {
    for (const Effect& e : effects) {
      for (std::size_t i = 0; i + 1 < e.pushes.size(); ++i) {
        const Pred& upper = below[e.pushes[i + 1]];
        if (!upper.any && !upper.contains(e.pushes[i])) return fail("internal push certificate failed");
      }
      if (e.pushes.empty()) continue;
      const Pred& p0 = below[e.pushes.front()];
      if (e.pop == 0) {
        if (!p0.contains(e.source)) return fail("zero-pop certificate failed");
      } else if (e.pop == 1) {
        const Pred& source = below[e.source];
        if (!p0.any && (source.any || !std::includes(p0.values.begin(), p0.values.end(), source.values.begin(),
                                                      source.values.end()))) {
          return fail("one-pop certificate failed");
        }
      } else if (!p0.any) {
        return fail("deep-pop conservative certificate failed");
      }
    }
  }

  // Node 0 is the `any` set; finite sets are numbered by first use.
  std::vector<std::uint32_t> cls(states, 0);
  std::vector<const std::vector<std::uint32_t>*> sets;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> interned;
  std::uint64_t edges = 0;
  for (std::uint32_t s = 0; s < states; ++s) {
    if (below[s].any) continue;
    const auto& values = below[s].values;
    edges += values.size() - (!values.empty() && values.back() == bottom ? 1 : 0);
    auto [it, fresh] = interned.try_emplace(values, static_cast<std::uint32_t>(sets.size() + 1));
    if (fresh) sets.push_back(&below[s].values);
    cls[s] = it->second;
  }
  if (edges > kCoarseDomainEdgeBudget) return fail("coarse domain edge budget");
  Certificate out;
  StackDomain& domain = out.domain;
  domain.nodes.resize(1 + sets.size());
  domain.start = 0;
  domain.alphabet = states;
  domain.nodes[0].accepting = true;
  auto& any_row = domain.nodes[0].transitions;
  for (std::uint32_t s = 0; s < states; ++s) any_row.emplace_hint(any_row.end(), s, std::set<std::uint32_t>{cls[s]});
  for (std::size_t c = 0; c < sets.size(); ++c) {
    StackDomain::Node& node = domain.nodes[c + 1];
    for (const std::uint32_t s : *sets[c]) {
      if (s == bottom) {
        node.accepting = true;
      } else {
        node.transitions.emplace_hint(node.transitions.end(), s, std::set<std::uint32_t>{cls[s]});
      }
    }
  }
  if (auto valid = domain.validate(); !valid) return Unexpected(std::move(valid.error()));
  if (!domain.accepts(initial)) return fail("initial stack omitted");
  return out;
}

std::optional<parser_dwa::finite_programs::FiniteParserReadSupport> Certificate::native_context() const {
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> transitions(domain.nodes.size());
  for (std::size_t n = 0; n < domain.nodes.size(); ++n) {
    const StackDomain::Node& node = domain.nodes[n];
    if (!node.epsilon.empty()) return std::nullopt;
    for (const auto& [label, targets] : node.transitions) {
      if (targets.size() != 1) return std::nullopt;
      transitions[n].emplace_back(label, *targets.begin());
    }
  }
  const std::vector<bool> reach = domain.coaccessible();
  const std::vector<std::uint8_t> flags(reach.begin(), reach.end());
  const bool start_accepting = domain.start < domain.nodes.size() && domain.nodes[domain.start].accepting;
  return parser_dwa::finite_programs::FiniteParserReadSupport::new_checked(domain.alphabet, domain.start, transitions,
                                                                           flags, start_accepting);
}

}  // namespace quenlor::compiler::boundary_stack_support
