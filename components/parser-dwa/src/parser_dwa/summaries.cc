// Terminal edges grouped by target, immediate completion, acceptance
// certificates and the state summaries of a terminal automaton.
#include <algorithm>
#include <cstdio>
#include <deque>

#include "absl/container/flat_hash_map.h"
#include "quenlor/invariant/invariant.h"
#include "profile.h"
#include "quenlor/parser_dwa/parser_nwa.h"
#include "quenlor/parser_dwa/switches.h"

namespace quenlor::parser_dwa {

namespace {

void add_edge(OutgoingMap& group, std::uint32_t terminal, const Weight& w) {
  auto [it, fresh] = group.try_emplace(terminal, w);
  if (!fresh) it->second = it->second.union_with(w);
}

const std::optional<Weight>& final_of(const TerminalAutomaton& automaton, std::uint32_t state) {
  if (const DWA* d = automaton.as_dwa()) return d->states[state].final_weight;
  return automaton.as_nwa()->states()[state].final_weight;
}

std::size_t state_count(const TerminalAutomaton& automaton) {
  if (const DWA* d = automaton.as_dwa()) return d->states.size();
  return automaton.as_nwa()->states().size();
}

}  // namespace

std::map<std::uint32_t, OutgoingMap> group_terminal_edges_by_target(const TerminalAutomaton& automaton,
                                                                    std::uint32_t terminal_count,
                                                                    std::uint32_t state) {
  std::map<std::uint32_t, OutgoingMap> groups;
  if (state >= state_count(automaton)) return groups;
  auto in_range = [&](std::int32_t label) {
    return label >= 0 && static_cast<std::uint32_t>(label) < terminal_count;
  };
  if (const DWA* d = automaton.as_dwa()) {
    for (const auto& [label, arc] : d->states[state].transitions.view()) {
      if (in_range(label) && !arc.weight.is_empty()) add_edge(groups[arc.target], label, arc.weight);
    }
    return groups;
  }
  const auto& s = automaton.as_nwa()->states()[state];
  if (automaton.tag() == TerminalAutomaton::Tag::kNwa && !s.epsilons.empty()) {
    throw InternalInvariantViolation("token-deterministic terminal NWA must not contain epsilon edges");
  }
  for (const auto& [label, edges] : s.transitions) {
    if (!in_range(label)) continue;
    for (const auto& e : edges) {
      if (!e.weight.is_empty()) add_edge(groups[e.target], label, e.weight);
    }
  }
  return groups;
}

bool terminal_bundle_has_acceptance(const OutgoingMap& bundle, const Templates& templates) {
  for (const auto& [t, w] : bundle) {
    if (w.is_empty()) continue;
    auto it = templates.skeletons.find(t);
    if (it == templates.skeletons.end()) continue;
    for (const auto& s : it->second.states()) {
      if (s.final_weight) return true;
    }
  }
  return false;
}

bool terminal_automaton_is_immediate_completion(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                bool exact_simulation) {
  const DWA* d = automaton.as_dwa();
  if (exact_simulation || d == nullptr || d->start_state >= d->states.size()) return false;
  const auto& start = d->states[d->start_state];
  if (start.final_weight && !start.final_weight->is_empty()) return false;
  bool any = false;
  for (const auto& [label, arc] : start.transitions.view()) {
    if (arc.weight.is_empty()) continue;
    any = true;
    if (label < 0 || static_cast<std::uint32_t>(label) >= terminal_count || arc.target >= d->states.size()) {
      return false;
    }
    const auto& target = d->states[arc.target];
    for (const auto& [l2, a2] : target.transitions.view()) {
      if (!a2.weight.is_empty()) return false;
    }
    if (!target.final_weight || !arc.weight.is_subset(*target.final_weight)) return false;
  }
  return any;
}

std::map<std::uint32_t, Weight> immediate_completion_weights_by_terminal(const TerminalAutomaton& automaton,
                                                                         std::uint32_t terminal_count) {
  std::map<std::uint32_t, Weight> out;
  const std::size_t n = state_count(automaton);
  for (std::uint32_t start : automaton.start_states()) {
    for (const auto& [target, group] : group_terminal_edges_by_target(automaton, terminal_count, start)) {
      if (target >= n || !final_of(automaton, target)) continue;
      const Weight& f = *final_of(automaton, target);
      for (const auto& [x, w] : group) {
        Weight c = w.intersection(f);
        if (!c.is_empty()) add_edge(out, x, c);
      }
    }
  }
  return out;
}

std::optional<std::map<std::uint32_t, Weight>> try_build_immediate_terminal_completion_weights(
    const TerminalAutomaton& automaton, std::uint32_t terminal_count, const glr::GLRTable& table) {
  if (!terminal_automaton_is_immediate_completion(
          automaton, terminal_count, table.admission_policy == glr::AdmissionPolicy::ExactSimulation)) {
    return std::nullopt;
  }
  return immediate_completion_weights_by_terminal(automaton, terminal_count);
}

std::optional<std::pair<std::int32_t, std::vector<Weight>>> immediate_acceptance_certificate_parts(
    std::uint32_t row_index, const glr::ActionRow& row, const std::map<std::uint32_t, Weight>& completion) {
  std::vector<Weight> parts;
  for (const auto& [terminal, action] : row) {
    if (auto it = completion.find(terminal); it != completion.end()) parts.push_back(it->second);
  }
  if (parts.empty()) return std::nullopt;
  return std::make_pair(static_cast<std::int32_t>(row_index), std::move(parts));
}

std::vector<Weight> immediate_acceptance_certificates(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                      const glr::GLRTable& table) {
  return immediate_acceptance_certificates(automaton, terminal_count, table, Settings::read());
}

std::vector<Weight> immediate_acceptance_certificates(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                      const glr::GLRTable& table, const Settings& settings) {
  CertificateParts parts;
  if (table.admission_policy != glr::AdmissionPolicy::ExactSimulation) {
    const auto completion = immediate_completion_weights_by_terminal(automaton, terminal_count);
    for (std::uint32_t i = 0; i < table.action.size(); ++i) {
      if (auto p = immediate_acceptance_certificate_parts(i, table.action[i], completion)) parts.insert(std::move(*p));
    }
  }
  const bool cached = !settings.immediate_accept_signature_cache_disabled;
  absl::flat_hash_map<std::vector<std::uintptr_t>, Weight> cache;
  std::uint64_t nonempty_rows = 0, part_refs = 0;
  std::vector<Weight> out;
  out.reserve(table.num_states);
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    auto it = parts.find(static_cast<std::int32_t>(s));
    if (it == parts.end()) {
      out.push_back(Weight::empty());
      continue;
    }
    if (!cached) {
      out.push_back(Weight::union_all(it->second));
      continue;
    }
    ++nonempty_rows;
    part_refs += it->second.size();
    std::vector<std::uintptr_t> signature;
    for (const Weight& w : it->second) signature.push_back(w.ptr_key());
    std::sort(signature.begin(), signature.end());
    signature.erase(std::unique(signature.begin(), signature.end()), signature.end());
    auto [entry, fresh] = cache.try_emplace(std::move(signature));
    if (fresh) entry->second = Weight::union_all(it->second);
    out.push_back(entry->second);
  }
  if (cached && settings.compile_profile_enabled) {
    const std::uint64_t distinct = cache.size();
    std::fprintf(stderr,
                 "[quenlor/profile][immediate_accept_signature_cache] nonempty_rows=%llu part_refs=%llu "
                 "distinct_signatures=%llu reused_rows=%llu\n",
                 static_cast<unsigned long long>(nonempty_rows), static_cast<unsigned long long>(part_refs),
                 static_cast<unsigned long long>(distinct),
                 static_cast<unsigned long long>(nonempty_rows > distinct ? nonempty_rows - distinct : 0));
  }
  return out;
}

std::optional<DWA> try_build_immediate_parser_dwa(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                  const glr::GLRTable& table) {
  return try_build_immediate_parser_dwa(automaton, terminal_count, table, Settings::read());
}

std::optional<DWA> try_build_immediate_parser_dwa(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                  const glr::GLRTable& table, const Settings& settings) {
  if (!terminal_automaton_is_immediate_completion(automaton, terminal_count,
                                                  table.admission_policy == glr::AdmissionPolicy::ExactSimulation)) {
    return std::nullopt;
  }
  const std::vector<Weight> certificates = immediate_acceptance_certificates(automaton, terminal_count, table, settings);
  DWA dwa;
  dwa.add_state();
  dwa.set_final_weight(1, Weight::all());
  for (std::uint32_t x = 0; x < certificates.size(); ++x) {
    if (!certificates[x].is_empty()) dwa.add_transition(0, static_cast<std::int32_t>(x), 1, certificates[x]);
  }
  return dwa;
}

BundleSignature bundle_signature(const OutgoingMap& bundle) { return BundleSignature(bundle.begin(), bundle.end()); }

std::size_t BundleSignatureHash::operator()(const BundleSignature& s) const {
  std::size_t h = absl::HashOf(s.size());
  for (const auto& [t, w] : s) h = absl::HashOf(h, t, w);
  return h;
}

StateSummaries build_state_summaries(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                     const Templates& templates) {
  StateSummaries out;
  const std::size_t n = state_count(automaton);
  absl::flat_hash_map<BundleSignature, std::uint64_t, BundleSignatureHash> ids;
  const NWA* general = automaton.tag() == TerminalAutomaton::Tag::kNwaOther ? automaton.as_nwa() : nullptr;
  out.states.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    StateSummary& summary = out.states[i];
    for (auto& [target, group] : group_terminal_edges_by_target(automaton, terminal_count, i)) {
      auto [it, fresh] = ids.try_emplace(bundle_signature(group), out.bundles.size());
      if (fresh) out.bundles.push_back(std::move(group));
      summary.edges.emplace_back(it->second, target);
    }
    summary.final_weight = final_of(automaton, i);
    if (general != nullptr) {
      for (const auto& e : general->states()[i].epsilons) summary.epsilons.emplace_back(e.target, e.weight);
    }
  }
  for (const OutgoingMap& bundle : out.bundles) out.accepting.push_back(terminal_bundle_has_acceptance(bundle, templates));
  out.start_states = automaton.start_states();
  return out;
}

std::vector<char> compute_productive_terminal_states(const StateSummaries& summaries) {
  const std::size_t n = summaries.states.size();
  std::vector<std::vector<std::uint32_t>> preds(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& [t, w] : summaries.states[s].epsilons) {
      if (t < n && !w.is_empty()) preds[t].push_back(s);
    }
    for (const auto& [b, t] : summaries.states[s].edges) {
      if (t < n && summaries.accepting[b]) preds[t].push_back(s);
    }
  }
  std::vector<char> productive(n, 0);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    const auto& f = summaries.states[s].final_weight;
    if (f && !f->is_empty()) productive[s] = 1, queue.push_back(s);
  }
  while (!queue.empty()) {
    const std::uint32_t t = queue.front();
    queue.pop_front();
    for (std::uint32_t p : preds[t]) {
      if (!productive[p]) productive[p] = 1, queue.push_back(p);
    }
  }
  return productive;
}

}  // namespace quenlor::parser_dwa
