// The POP-class table, validation of classed stack programs and their trim
// to the useful positive part.
#include "quenlor/parser_dwa/pop_classes.h"

#include <algorithm>
#include <deque>

namespace quenlor::parser_dwa {

using weighted_automata::NWA;
using weighted_automata::NWAState;

Expected<PopLabelClasses, std::string> PopLabelClasses::create(std::uint32_t alphabet) {
  if (alphabet >= 0x7FFFFFFEu) return Unexpected(std::string("POP alphabet collides with reserved labels"));
  return PopLabelClasses(alphabet);
}

Expected<std::optional<std::int32_t>, std::string> PopLabelClasses::intern_scoped_complement(
    std::uint32_t lo, std::uint32_t hi, absl::Span<const std::uint32_t> excluded) {
  if (hi < lo || hi > alphabet_) return Unexpected(std::string("POP class domain outside parser alphabet"));
  std::vector<std::uint32_t> list(excluded.begin(), excluded.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  for (std::uint32_t s : list) {
    if (s < lo || s >= hi) return Unexpected(std::string("POP complement excludes an out-of-domain symbol"));
  }
  if (list.size() == hi - lo) return std::optional<std::int32_t>();
  auto key = std::make_tuple(lo, hi, list);
  if (auto it = interned_.find(key); it != interned_.end()) return std::optional<std::int32_t>(it->second);
  const std::size_t c = class_count();
  if (c >= (std::size_t{1} << 31)) return Unexpected(std::string("too many POP classes"));
  const std::int64_t label = std::int64_t{kFirstClassLabel} - static_cast<std::int64_t>(c);
  if (label < static_cast<std::int64_t>(alphabet_)) {
    return Unexpected(std::string("POP classes collide with the concrete alphabet"));
  }
  complements_.push_back(std::make_shared<const std::vector<std::uint32_t>>(std::move(list)));
  scopes_.emplace_back(lo, hi);
  interned_.emplace(std::move(key), static_cast<std::int32_t>(label));
  return std::optional<std::int32_t>(static_cast<std::int32_t>(label));
}

std::optional<std::size_t> PopLabelClasses::class_of_label(std::int32_t label) const {
  if (label < 0 || static_cast<std::uint32_t>(label) < alphabet_ || label > kFirstClassLabel) return std::nullopt;
  const std::size_t k = static_cast<std::size_t>(kFirstClassLabel - label);
  if (k >= class_count()) return std::nullopt;
  return k;
}

bool PopLabelClasses::contains(std::size_t k, std::uint32_t symbol) const {
  const auto [lo, hi] = scopes_[k];
  if (symbol < lo || symbol >= hi) return false;
  return !std::binary_search(complements_[k]->begin(), complements_[k]->end(), symbol);
}

Expected<void, std::string> PopLabelClasses::validate(const NWA& nwa) const {
  const std::size_t n = nwa.states().size();
  for (std::uint32_t s : nwa.start_states()) {
    if (s >= n) return Unexpected(std::string("classed stack program has an invalid start state"));
  }
  for (const NWAState& state : nwa.states()) {
    for (const auto& [label, edges] : state.transitions) {
      const bool valid = label < 0 ? (static_cast<std::uint32_t>(label) & 0x7FFFFFFFu) < alphabet_
                                   : static_cast<std::uint32_t>(label) < alphabet_ || class_of_label(label);
      if (!valid) return Unexpected(std::string("classed stack program contains an unknown label"));
      for (const auto& e : edges) {
        if (e.target >= n) return Unexpected(std::string("classed stack program transition leaves its graph"));
      }
    }
    for (const auto& e : state.epsilons) {
      if (e.target >= n) return Unexpected(std::string("classed stack program epsilon leaves its graph"));
    }
  }
  return {};
}

Expected<NWA, std::string> PopLabelClasses::trim_positive(NWA nwa) const {
  if (auto ok = validate(nwa); !ok) return Unexpected(std::move(ok).error());
  const auto& states = nwa.states();
  const std::size_t n = states.size();
  for (const NWAState& s : states) {
    if (!s.transitions.empty() && s.transitions.begin()->first < 0) {
      return Unexpected(std::string("POP expansion requires a negative-free program"));
    }
  }
  // Co-reachable: backwards from the non-empty finals over non-empty edges.
  std::vector<std::vector<std::uint32_t>> preds(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& e : states[s].epsilons) {
      if (!e.weight.is_empty()) preds[e.target].push_back(s);
    }
    for (const auto& [label, edges] : states[s].transitions) {
      for (const auto& e : edges) {
        if (!e.weight.is_empty()) preds[e.target].push_back(s);
      }
    }
  }
  std::vector<char> live(n, 0);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (states[s].final_weight && !states[s].final_weight->is_empty()) live[s] = 1, queue.push_back(s);
  }
  while (!queue.empty()) {
    const std::uint32_t t = queue.front();
    queue.pop_front();
    for (std::uint32_t p : preds[t]) {
      if (!live[p]) live[p] = 1, queue.push_back(p);
    }
  }
  std::vector<char> useful(n, 0);
  for (std::uint32_t s : nwa.start_states()) {
    if (live[s] && !useful[s]) useful[s] = 1, queue.push_back(s);
  }
  auto enter = [&](std::uint32_t t, const weight::Weight& w) {
    if (!w.is_empty() && live[t] && !useful[t]) useful[t] = 1, queue.push_back(t);
  };
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (const auto& e : states[s].epsilons) enter(e.target, e.weight);
    for (const auto& [label, edges] : states[s].transitions) {
      for (const auto& e : edges) enter(e.target, e.weight);
    }
  }
  std::vector<std::uint32_t> renumber(n, 0);
  std::uint32_t next = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (useful[s]) renumber[s] = next++;
  }
  std::vector<NWAState> out;
  out.reserve(next);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!useful[s]) continue;
    NWAState& copy = out.emplace_back();
    copy.final_weight = states[s].final_weight;
    for (const auto& e : states[s].epsilons) {
      if (!e.weight.is_empty() && useful[e.target]) copy.epsilons.push_back({renumber[e.target], e.weight});
    }
    for (const auto& [label, edges] : states[s].transitions) {
      weighted_automata::NwaEdges kept;
      for (const auto& e : edges) {
        if (!e.weight.is_empty() && useful[e.target]) kept.push_back({renumber[e.target], e.weight});
      }
      if (!kept.empty()) copy.transitions.emplace(label, std::move(kept));
    }
  }
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s : nwa.start_states()) {
    if (useful[s]) starts.push_back(renumber[s]);
  }
  return NWA(std::move(out), std::move(starts));
}

}  // namespace quenlor::parser_dwa
