// The shared records of the finite template-program stages: label
// conversions, the compact boundary DWA and its generic expansion, the
// checked topological order and the sparse derived rows.
#include "quenlor/parser_dwa/finite_programs/model.h"

#include <deque>
#include <limits>

#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/pop_classes.h"

namespace quenlor::parser_dwa::finite_programs {

std::int32_t class_label_to_table(std::int32_t label, const PopLabelClasses& classes) {
  const std::int64_t k = std::int64_t{label} - classes.alphabet();
  if (label < 0 || k < 0 || k >= static_cast<std::int64_t>(classes.class_count())) return label;
  return static_cast<std::int32_t>(PopLabelClasses::kFirstClassLabel - k);
}

std::int32_t class_label_from_table(std::int32_t label, const PopLabelClasses& classes) {
  const std::int64_t k = std::int64_t{PopLabelClasses::kFirstClassLabel} - label;
  if (label < 0 || k < 0 || k >= static_cast<std::int64_t>(classes.class_count())) return label;
  return static_cast<std::int32_t>(classes.alphabet() + k);
}

FiniteBoundaryDwa FiniteBoundaryDwa::empty(const FastBoundaryWeightInterner& interner) {
  FiniteBoundaryDwa out;
  out.states.emplace_back();
  for (std::uint32_t id : {kEmptyWeightId, kFullWeightId}) {
    const auto words = interner.words(id);
    out.weights.emplace_back(words.begin(), words.end());
  }
  out.tsid_count = interner.rows();
  out.token_count = interner.bits();
  return out;
}

std::optional<SmallBoundaryDwa> SmallBoundaryDwa::from_finite(const FiniteBoundaryDwa& finite) {
  if (finite.tsid_count > 16 || finite.token_count > 64) return std::nullopt;
  SmallBoundaryDwa out;
  out.tsid_count = static_cast<std::uint8_t>(finite.tsid_count);
  out.token_count = static_cast<std::uint8_t>(finite.token_count);
  for (const auto& row : finite.weights) {
    if (row.size() != finite.tsid_count) return std::nullopt;
    std::array<std::uint64_t, 16> padded{};
    std::copy(row.begin(), row.end(), padded.begin());
    out.weights.push_back(padded);
  }
  const std::size_t ids = out.weights.size();
  for (const auto& state : finite.states) {
    if (state.final_weight >= ids && state.final_weight != 0) return std::nullopt;
    for (const auto& arc : state.transitions) {
      if (is_push_label(arc.label) || arc.weight >= ids || arc.target >= finite.states.size()) return std::nullopt;
    }
  }
  out.states = finite.states;
  return out;
}

weighted_automata::DWA SmallBoundaryDwa::to_generic_dwa() const {
  std::vector<std::optional<weight::Weight>> converted(weights.size());
  auto weight_of = [&](std::uint32_t id) -> const weight::Weight& {
    auto& slot = converted.at(id);
    if (!slot) {
      std::vector<std::pair<std::uint32_t, weight::TokenSet>> columns;
      for (std::uint32_t tsid = 0; tsid < tsid_count; ++tsid) {
        std::uint64_t word = weights[id][tsid];
        if (token_count < 64) word &= (std::uint64_t{1} << token_count) - 1;
        if (word == 0) continue;
        std::vector<std::uint32_t> tokens;
        for (std::uint32_t t = 0; t < 64; ++t) {
          if ((word >> t) & 1) tokens.push_back(t);
        }
        columns.emplace_back(tsid, weight::TokenSet::from_values(tokens));
      }
      slot = weight::Weight::from_per_tsid_token_sets(std::move(columns));
    }
    return *slot;
  };
  weighted_automata::DWA dwa;
  dwa.states.clear();
  dwa.states.resize(states.size());
  for (std::size_t s = 0; s < states.size(); ++s) {
    weighted_automata::DWAState& out = dwa.states[s];
    if (states[s].final_weight != 0) out.final_weight = weight_of(states[s].final_weight);
    weighted_automata::DwaRowMap row;
    for (const auto& arc : states[s].transitions) row.insert_or_assign(arc.label, weighted_automata::DwaArc{arc.target, weight_of(arc.weight)});
    out.transitions = weighted_automata::DwaTransitionMap(std::move(row));
  }
  dwa.start_state = 0;
  dwa.invalidate_graph_caches();
  return dwa;
}

std::optional<std::vector<std::uint32_t>> fast_boundary_topological_order(
    absl::Span<const FastBoundaryNwaState> states) {
  const std::size_t n = states.size();
  std::vector<std::uint64_t> indegree(n, 0);
  auto for_each_counted = [&](const FastBoundaryNwaState& s, auto&& f) {
    for (const auto& [label, targets] : s.transitions) {
      for (const auto& [t, w] : targets) {
        if (w != 0 && t < n) f(t);
      }
    }
    for (const auto& [t, w] : s.epsilons) {
      if (w != 0 && t < n) f(t);
    }
  };
  for (const auto& s : states) for_each_counted(s, [&](std::uint32_t t) { ++indegree[t]; });
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (indegree[s] == 0) queue.push_back(s);
  }
  std::vector<std::uint32_t> order;
  order.reserve(n);
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    order.push_back(u);
    for_each_counted(states[u], [&](std::uint32_t t) {
      if (--indegree[t] == 0) queue.push_back(t);
    });
  }
  if (order.size() != n) return std::nullopt;
  return order;
}

std::optional<CheckedNativeTopology> CheckedNativeTopology::from_order(std::vector<std::uint32_t> order) {
  const std::size_t n = order.size();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::vector<std::uint32_t> position(n, 0xFFFFFFFFu);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t s = order[i];
    if (s >= n || position[s] != 0xFFFFFFFFu) return std::nullopt;
    position[s] = static_cast<std::uint32_t>(i);
  }
  return CheckedNativeTopology{std::move(order), std::move(position)};
}

bool FastBoundaryDerivedRow::merge(std::uint32_t target, std::uint32_t weight, FastBoundaryWeightInterner& interner) {
  if (weight == 0) return false;
  std::uint32_t* slot = nullptr;
  if (index_) {
    if (auto it = index_->find(target); it != index_->end()) slot = &entries_[it->second].second;
  } else {
    for (auto& [t, w] : entries_) {
      if (t == target) {
        slot = &w;
        break;
      }
    }
  }
  if (slot) {
    const std::uint32_t u = interner.union_of(*slot, weight);
    if (u == *slot) return false;
    *slot = u;
    return true;
  }
  entries_.emplace_back(target, weight);
  if (index_) {
    index_->emplace(target, static_cast<std::uint32_t>(entries_.size() - 1));
  } else if (entries_.size() >= kIndexFrom) {
    index_ = std::make_unique<absl::flat_hash_map<std::uint32_t, std::uint32_t>>();
    for (std::uint32_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
  }
  return true;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FastBoundaryDerivedRow::into_entries() && {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out(entries_.begin(), entries_.end());
  entries_.clear();
  index_.reset();
  return out;
}

std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> row_entry_lists(
    std::vector<FastBoundaryDerivedRow> rows) {
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto entries = std::move(row).into_entries();
    std::erase_if(entries, [](const auto& e) { return e.second == 0; });
    out.push_back(std::move(entries));
  }
  return out;
}

}  // namespace quenlor::parser_dwa::finite_programs
