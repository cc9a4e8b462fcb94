#include "runtime/static_mask/tables/fast_dwa_rows.h"

#include <algorithm>

#include "runtime/switches.h"

namespace quenlor::runtime::static_mask {

FastDwaTransitionRow FastDwaTransitionRow::from_entries(std::vector<Entry> entries) {
  if (entries.size() <= kInlineMax) {
    Inline row;
    for (Entry& e : entries) row.entries.push_back(std::move(e));
    return FastDwaTransitionRow(std::move(row));
  }
  Hash row;
  for (Entry& e : entries) row.entries.emplace(e.first, std::move(e.second));
  return FastDwaTransitionRow(std::move(row));
}

std::optional<FastDwaStep> FastDwaTransitionRow::get(std::int32_t label) const {
  if (const auto* in = std::get_if<Inline>(&data_)) {
    for (const Entry& e : in->entries) {
      if (e.first == label) return FastDwaStep{e.second.target, &e.second.weight};
    }
    return std::nullopt;
  }
  if (const auto* h = std::get_if<Hash>(&data_)) {
    auto it = h->entries.find(label);
    if (it == h->entries.end()) return std::nullopt;
    return FastDwaStep{it->second.target, &it->second.weight};
  }
  const weighted_automata::PackedDwaTransitionRow::Components c = std::get<Packed>(data_).row->components();
  auto it = std::lower_bound(c.labels.begin(), c.labels.end(), label);
  if (it == c.labels.end() || *it != label) return std::nullopt;
  const std::size_t i = static_cast<std::size_t>(it - c.labels.begin());
  return FastDwaStep{c.targets[i], &(*c.weights)[c.weight_ids[i]]};
}

const FastDwaTransitionRow* FastDwaTransitions::row(std::uint32_t state) const {
  if (!shared) return state < rows.size() ? &rows[state] : nullptr;
  if (state >= state_rows.size() || state_rows[state] >= rows.size()) return nullptr;
  return &rows[state_rows[state]];
}

namespace {

FastDwaTransitionRow row_of(const weighted_automata::DwaTransitionMap& map) {
  if (map.form() == weighted_automata::DwaTransitionMap::Form::kPacked) {
    return FastDwaTransitionRow::packed(*map.packed_row());
  }
  std::vector<FastDwaTransitionRow::Entry> entries;
  for (const auto& [label, arc] : map.view()) entries.emplace_back(label, arc);
  return FastDwaTransitionRow::from_entries(std::move(entries));
}

}  // namespace

FastDwaTransitions build_fast_dwa_transitions(const weighted_automata::DWA& dwa, bool share_rows) {
  FastDwaTransitions out;
  if (!dwa.shared_transition_rows || !share_rows) {
    out.rows.reserve(dwa.states.size());
    for (const weighted_automata::DWAState& s : dwa.states) out.rows.push_back(row_of(s.transitions));
    return out;
  }
  out.shared = true;
  absl::flat_hash_map<const void*, std::uint32_t> row_of_key;
  std::vector<std::uint32_t> representatives;
  for (std::uint32_t s = 0; s < dwa.states.size(); ++s) {
    const weighted_automata::DwaTransitionMap& map = dwa.states[s].transitions;
    const void* key = map.shared_map() != nullptr   ? static_cast<const void*>(map.shared_map())
                      : map.packed_row() != nullptr ? static_cast<const void*>(map.packed_row())
                                                    : static_cast<const void*>(&map);
    auto [it, fresh] = row_of_key.emplace(key, static_cast<std::uint32_t>(representatives.size()));
    if (fresh) representatives.push_back(s);
    out.state_rows.push_back(it->second);
  }
  out.rows.reserve(representatives.size());
  for (std::uint32_t s : representatives) out.rows.push_back(row_of(dwa.states[s].transitions));
  return out;
}

}  // namespace quenlor::runtime::static_mask
