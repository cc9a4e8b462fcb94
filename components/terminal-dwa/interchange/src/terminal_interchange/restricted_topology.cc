// Builds the restricted topology and turns partitions of its states into
// maps of raw tokenizer states. Rows are stored compressed and byte-sorted,
// so a transition is a binary search; the dead state D has an empty row.
#include "quenlor/terminal_dwa/terminal_interchange/restricted_topology.h"

#include <algorithm>
#include <string>

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

template <typename T>
const T& at(const std::vector<T>& values, std::uint64_t index, const char* what) {
  QUENLOR_INVARIANT(index < values.size(), std::string("TI topology ") + what + " index " + std::to_string(index) +
                                               " out of range for " + std::to_string(values.size()));
  return values[index];
}

// Predecessors, incoming flags, the dead row's end and the widest row, from
// the rows of D states.
void finish_rows(RestrictedTopology& topology, std::uint32_t D) {
  // Counted first, then filled source by source: each list comes out in
  // ascending source order, one entry per transition.
  PredecessorLists predecessors;
  predecessors.offsets.assign(static_cast<std::size_t>(D) + 1, 0);
  std::vector<std::uint8_t> incoming(static_cast<std::size_t>(D) + 1, 0);
  for (std::uint32_t x = 0; x < D; ++x) {
    const std::uint32_t begin = at(topology.row_offsets, x, "row offset");
    const std::uint32_t end = at(topology.row_offsets, x + 1, "row offset");
    topology.max_out_degree = std::max(topology.max_out_degree, end - begin);
    for (std::uint32_t i = begin; i < end; ++i) {
      const std::uint32_t to = at(topology.transitions, i, "transition").destination;
      QUENLOR_INVARIANT(to < D, "TI topology destination index " + std::to_string(to) + " out of range for " +
                                    std::to_string(D));
      ++predecessors.offsets[to + 1];
      incoming[to] = 1;
    }
  }
  for (std::uint32_t s = 0; s < D; ++s) predecessors.offsets[s + 1] += predecessors.offsets[s];
  predecessors.sources.resize(predecessors.offsets[D]);
  std::vector<std::uint32_t> fill(predecessors.offsets.begin(), predecessors.offsets.end() - 1);
  for (std::uint32_t x = 0; x < D; ++x) {
    for (std::uint32_t i = topology.row_offsets[x]; i < topology.row_offsets[x + 1]; ++i) {
      predecessors.sources[fill[topology.transitions[i].destination]++] = x;
    }
  }
  topology.row_offsets.resize(static_cast<std::size_t>(D) + 1);
  topology.row_offsets.push_back(static_cast<std::uint32_t>(topology.transitions.size()));
  topology.predecessors = std::make_shared<const PredecessorLists>(std::move(predecessors));
  topology.has_incoming = std::make_shared<const std::vector<std::uint8_t>>(std::move(incoming));
  topology.dead_state = D;
}

// The representatives with every gap replaced by the first real one (0 when
// there is none); the same array when there is no gap.
SharedU32Array filled(const SharedU32Array& representatives) {
  if (std::find(representatives->begin(), representatives->end(), kNone) == representatives->end()) {
    return representatives;
  }
  const auto first = std::find_if(representatives->begin(), representatives->end(),
                                  [](std::uint32_t r) { return r != kNone; });
  const std::uint32_t fill = first == representatives->end() ? 0 : *first;
  std::vector<std::uint32_t> out(*representatives);
  for (std::uint32_t& r : out) {
    if (r == kNone) r = fill;
  }
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(out));
}

void validate_quotient(const artifact::ManyToOneIdMap& quotient, std::uint32_t N) {
  QUENLOR_INVARIANT(quotient.original_to_internal.size() == N,
                    "global scanner-state quotient must match the tokenizer state domain");
  QUENLOR_INVARIANT(N == 0 || !quotient.representative_original_ids.empty(),
                    "global scanner-state quotient must retain one representative per class");
  const std::size_t classes = quotient.representative_original_ids.size();
  for (std::uint32_t s = 0; s < N; ++s) {
    const std::uint32_t c = quotient.original_to_internal[s];
    QUENLOR_INVARIANT(c != kNone && c < classes,
                      "global scanner-state quotient omitted raw tokenizer state " + std::to_string(s));
  }
  for (std::size_t j = 0; j < classes; ++j) {
    const std::uint32_t r = quotient.representative_original_ids[j];
    QUENLOR_INVARIANT(r < N && quotient.original_to_internal[r] == j,
                      "global scanner-state quotient representative must belong to its class");
  }
}

std::optional<TransportScannerStateMap> materialized_map(std::vector<std::uint32_t> values) {
  return TransportScannerStateMap(
      TransportScannerStateMap::Materialized{std::make_shared<const std::vector<std::uint32_t>>(std::move(values))});
}

}  // namespace

PredecessorLists PredecessorLists::from_lists(const std::vector<std::vector<std::uint32_t>>& lists) {
  PredecessorLists out;
  out.offsets.reserve(lists.size() + 1);
  out.offsets.push_back(0);
  for (const std::vector<std::uint32_t>& list : lists) {
    out.sources.insert(out.sources.end(), list.begin(), list.end());
    out.offsets.push_back(static_cast<std::uint32_t>(out.sources.size()));
  }
  return out;
}

std::variant<RestrictedTopology, RelevantPowersetWork> RestrictedTopology::build_budgeted(
    const lexer::Tokenizer& tokenizer, const std::array<bool, 256>& selected, const artifact::ManyToOneIdMap* quotient,
    std::uint64_t max_configurations, std::uint64_t max_edges, const RelevantPowersetSeeds* seeds) {
  if (tokenizer.has_epsilon_transitions()) {
    const RelevantPowersetBudget budget = RelevantPowersetBudget::limited(max_configurations, max_edges);
    std::variant<RelevantPowersetView, RelevantPowersetWork> view =
        seeds != nullptr && quotient == nullptr
            ? try_build_relevant_powerset_view(tokenizer, *seeds, selected, budget)
            : try_build_relevant_powerset_view(tokenizer, selected, std::nullopt, quotient, budget);
    if (auto* work = std::get_if<RelevantPowersetWork>(&view)) return *work;
    return from_nfa_view(tokenizer, std::move(std::get<RelevantPowersetView>(view)), quotient == nullptr);
  }
  const std::uint32_t N = tokenizer.num_states();
  RestrictedTopology topology;
  for (std::uint32_t b = 0; b < 256; ++b) {
    if (selected[b]) topology.bytes.push_back(static_cast<std::uint8_t>(b));
  }
  topology.raw_state_count = N;
  std::uint32_t D = N;
  if (quotient != nullptr) {
    validate_quotient(*quotient, N);
    topology.raw_to_state = std::make_shared<const std::vector<std::uint32_t>>(quotient->original_to_internal);
    topology.raw_representatives =
        std::make_shared<const std::vector<std::uint32_t>>(quotient->representative_original_ids);
    topology.filled_raw_representatives = filled(topology.raw_representatives);
    D = static_cast<std::uint32_t>(quotient->representative_original_ids.size());
  }
  topology.row_offsets.reserve(static_cast<std::size_t>(D) + 2);
  topology.row_offsets.push_back(0);
  std::vector<TopologyTransition> row;
  for (std::uint32_t x = 0; x < D; ++x) {
    const std::uint32_t t = quotient != nullptr ? (*topology.raw_representatives)[x] : x;
    row.clear();
    lexer::TokenizerTransitionsIter it = tokenizer.transitions_from(t);
    while (std::optional<lexer::CharTransition> tr = it.next()) {
      if (!selected[tr->byte]) continue;
      const std::uint32_t to =
          quotient != nullptr ? at(quotient->original_to_internal, tr->target, "raw target") : tr->target;
      row.push_back({tr->byte, to});
    }
    std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.byte < b.byte; });
    topology.transitions.insert(topology.transitions.end(), row.begin(), row.end());
    topology.row_offsets.push_back(static_cast<std::uint32_t>(topology.transitions.size()));
  }
  finish_rows(topology, D);
  topology.start_state = quotient != nullptr && N > 0 ? quotient->original_to_internal[0] : 0;
  return topology;
}

RestrictedTopology RestrictedTopology::from_nfa_view(const lexer::Tokenizer& tokenizer, RelevantPowersetView view,
                                                     bool raw_configurations) {
  const auto D = static_cast<std::uint32_t>(view.states.size());
  const std::uint32_t N = tokenizer.num_states();
  RestrictedTopology topology;
  topology.bytes = std::move(view.relevant_bytes);
  QUENLOR_INVARIANT(view.edge_offsets.size() >= static_cast<std::size_t>(D) + 1,
                    "TI topology row offsets index " + std::to_string(D) + " out of range for " +
                        std::to_string(view.edge_offsets.size()));
  topology.row_offsets = std::move(view.edge_offsets);
  topology.transitions.reserve(view.edges.size());
  for (const RelevantPowersetEdge& edge : view.edges) topology.transitions.push_back({edge.byte, edge.target});
  finish_rows(topology, D);
  std::vector<std::uint32_t> representatives(D, kNone);
  for (std::uint32_t i = 0; i < N; ++i) {
    const std::uint32_t c = at(*view.raw_to_config, i, "raw configuration");
    at(representatives, c, "configuration");
    if (representatives[c] == kNone) representatives[c] = i;
  }
  topology.raw_representatives = std::make_shared<const std::vector<std::uint32_t>>(std::move(representatives));
  topology.filled_raw_representatives = filled(topology.raw_representatives);
  topology.raw_to_state = std::move(view.raw_to_config);
  std::vector<std::vector<std::uint32_t>> matched, future;
  matched.reserve(D);
  future.reserve(D);
  for (const FlatDfaState& state : view.states) {
    matched.emplace_back(state.finalizers.begin(), state.finalizers.end());
    future.emplace_back(state.possible_future_group_ids.begin(), state.possible_future_group_ids.end());
  }
  topology.configuration_matched_rows = std::make_shared<const std::vector<std::vector<std::uint32_t>>>(std::move(matched));
  topology.configuration_future_rows = std::make_shared<const std::vector<std::vector<std::uint32_t>>>(std::move(future));
  topology.configuration_members = std::move(view.configurations);
  topology.start_state = view.start;
  topology.raw_state_count = N;
  topology.raw_configurations = raw_configurations;
  return topology;
}

std::uint64_t RestrictedTopology::destination_for_byte(std::uint64_t state, std::uint8_t byte) const {
  if (state >= dead_state) return dead_state;
  const std::span<const TopologyTransition> r = row(state);
  const auto it = std::lower_bound(r.begin(), r.end(), byte,
                                   [](const TopologyTransition& t, std::uint8_t b) { return t.byte < b; });
  return it != r.end() && it->byte == byte ? it->destination : dead_state;
}

ScannerProjection RestrictedTopology::scanner_projection_from_internal_quotient(
    const SharedU32Array& state_to_internal, const SharedU32Array& internal_to_state) const {
  if (raw_to_state == nullptr) return {state_to_internal, dead_state, internal_to_state};
  QUENLOR_INVARIANT(raw_representatives != nullptr, "quotient topology must retain raw representatives");
  std::vector<std::uint32_t> raw_to_internal(raw_state_count);
  for (std::uint64_t r = 0; r < raw_state_count; ++r) {
    raw_to_internal[r] = at(*state_to_internal, at(*raw_to_state, r, "raw state"), "topology state");
  }
  const auto first = std::find_if(raw_representatives->begin(), raw_representatives->end(),
                                  [](std::uint32_t r) { return r != kNone; });
  const std::uint32_t fallback = first == raw_representatives->end() ? 0 : *first;
  std::vector<std::uint32_t> internal_to_raw(internal_to_state->size());
  for (std::size_t i = 0; i < internal_to_raw.size(); ++i) {
    const std::uint32_t s = (*internal_to_state)[i];
    const bool real = s < raw_representatives->size() && (*raw_representatives)[s] != kNone;
    internal_to_raw[i] = real ? (*raw_representatives)[s] : fallback;
  }
  return {std::make_shared<const std::vector<std::uint32_t>>(std::move(raw_to_internal)), raw_state_count,
          std::make_shared<const std::vector<std::uint32_t>>(std::move(internal_to_raw))};
}

std::optional<TransportScannerStateMap> RestrictedTopology::scanner_map_from_internal_quotient(
    const SharedU32Array& state_to_internal, const SharedU32Array& internal_to_state) const {
  if (configuration_members == nullptr) {
    ScannerProjection projection = scanner_projection_from_internal_quotient(state_to_internal, internal_to_state);
    return TransportScannerStateMap(TransportScannerStateMap::Projection{
        projection.raw_count, std::move(projection.raw_to_internal), std::move(projection.internal_to_raw),
        std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>()});
  }
  QUENLOR_INVARIANT(raw_to_state != nullptr, "NFA TI topology must retain raw-to-config states");
  const std::vector<std::uint32_t>& classes = *state_to_internal;
  std::vector<std::uint32_t> first_raw(
      classes.empty() ? 0 : static_cast<std::size_t>(*std::max_element(classes.begin(), classes.end())) + 1, kNone);
  std::vector<std::uint32_t> values(raw_state_count);
  for (std::uint64_t r = 0; r < raw_state_count; ++r) {
    const std::uint32_t i = at(classes, at(*raw_to_state, r, "raw state"), "topology state");
    values[r] = i;
    if (first_raw[i] == kNone) first_raw[i] = static_cast<std::uint32_t>(r);
  }
  for (std::uint32_t& v : values) {
    v = first_raw[v];
    if (v == kNone) return std::nullopt;
  }
  return materialized_map(std::move(values));
}

std::optional<TransportScannerStateMap> RestrictedTopology::scanner_map_from_state_targets(
    std::span<const std::uint32_t> targets) const {
  QUENLOR_INVARIANT(targets.size() == dead_state, "TI state targets must have one entry per topology state: " +
                                                      std::to_string(targets.size()) +
                                                      " != " + std::to_string(dead_state));
  if (raw_to_state == nullptr) return materialized_map(std::vector<std::uint32_t>(targets.begin(), targets.end()));
  QUENLOR_INVARIANT(raw_representatives != nullptr, "quotient topology must retain raw representatives");
  std::vector<std::uint32_t> values(raw_state_count);
  for (std::uint64_t r = 0; r < raw_state_count; ++r) {
    const std::uint32_t s = at(*raw_to_state, r, "raw state");
    QUENLOR_INVARIANT(s < targets.size(), "TI topology target index " + std::to_string(s) + " out of range");
    const std::uint32_t t = targets[s];
    if (t >= raw_representatives->size() || (*raw_representatives)[t] == kNone) return std::nullopt;
    values[r] = (*raw_representatives)[t];
  }
  return materialized_map(std::move(values));
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
