// Builds the discovery context: the restricted topology within the powerset
// budgets, the outputs of its states (shared from the family's output index
// for a plain topology, copied from representatives for a quotient one,
// computed over configurations for an NFA one), and the root signatures of
// the terminals over the states that a transition from a reachable state
// enters. Also the small records the rounds use beside it.
#include "quenlor/terminal_dwa/terminal_interchange/discovery_context.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/bounded_analysis_view.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace discovery_context_detail {

using Clock = std::chrono::steady_clock;

std::uint64_t count_selected(const std::array<bool, 256>& selected) {
  return static_cast<std::uint64_t>(std::count(selected.begin(), selected.end(), true));
}

// Per terminal the states whose row holds it, increasing.
U32Lists transpose(const U32Lists& rows, std::uint32_t T) {
  U32Lists by_terminal(T);
  for (std::size_t s = 0; s < rows.size(); ++s) {
    for (std::uint32_t t : rows[s]) {
      QUENLOR_INVARIANT(t < T, "TI output terminal " + std::to_string(t) + " out of range for " + std::to_string(T) +
                                   " terminals");
      by_terminal[t].push_back(static_cast<std::uint32_t>(s));
    }
  }
  return by_terminal;
}

SharedU32Lists share(U32Lists lists) { return std::make_shared<const U32Lists>(std::move(lists)); }

TiDiscoveryContext::Built build(const lexer::Tokenizer& tokenizer, const std::array<bool, 256>& selected,
                                const artifact::ManyToOneIdMap* quotient, const SharedTiTokenizerOutputCache* cache,
                                const InterchangeSettings& settings) {
  const std::uint64_t states =
      quotient != nullptr ? quotient->representative_original_ids.size() : tokenizer.num_states();
  const bool profiling = settings.profile_l2p_timing;
  const TiPowersetBudgets budgets = TiPowersetBudgets::of(settings, states, count_selected(selected));
  const Clock::time_point started = Clock::now();
  const RelevantPowersetSeeds* seeds = cache != nullptr && quotient == nullptr && tokenizer.has_epsilon_transitions()
                                           ? cache->powerset_seeds(tokenizer)
                                           : nullptr;
  std::variant<RestrictedTopology, RelevantPowersetWork> topology = RestrictedTopology::build_budgeted(
      tokenizer, selected, quotient, budgets.max_configurations, budgets.max_edges, seeds);
  if (auto* work = std::get_if<RelevantPowersetWork>(&topology)) {
    if (profiling) {
      diag::line("[quenlor/profile][terminal_interchangeability] %s configurations=%llu edges=%llu "
                 "max_configurations=%llu max_edges=%llu total_ms=%.3f",
                 quotient != nullptr ? "ti_context_build_c_aborted" : "ti_context_build_aborted",
                 static_cast<unsigned long long>(work->configurations), static_cast<unsigned long long>(work->edges),
                 static_cast<unsigned long long>(budgets.max_configurations),
                 static_cast<unsigned long long>(budgets.max_edges), ms_since(started));
    }
    return *work;
  }
  return TiDiscoveryContext::from_topology(tokenizer, selected, std::move(std::get<RestrictedTopology>(topology)),
                                           cache, quotient != nullptr ? "ti_context_build_c" : "ti_context_build",
                                           started, Clock::now(), settings);
}

}  // namespace discovery_context_detail

namespace dcd = discovery_context_detail;

TiPowersetBudgets TiPowersetBudgets::of(const InterchangeSettings& settings, std::uint64_t states,
                                        std::uint64_t selected_bytes) {
  return {settings.nfa_powerset_max_configurations(states), settings.nfa_powerset_max_edges(states, selected_bytes)};
}

TiDiscoveryContext::Built TiDiscoveryContext::try_new_with_output_cache(const lexer::Tokenizer& tokenizer,
                                                                        const std::array<bool, 256>& selected,
                                                                        const SharedTiTokenizerOutputCache* cache) {
  return dcd::build(tokenizer, selected, nullptr, cache, InterchangeSettings::read());
}

TiDiscoveryContext::Built TiDiscoveryContext::try_new_with_output_cache(const lexer::Tokenizer& tokenizer,
                                                                        const std::array<bool, 256>& selected,
                                                                        const SharedTiTokenizerOutputCache* cache,
                                                                        const InterchangeSettings& settings) {
  return dcd::build(tokenizer, selected, nullptr, cache, settings);
}

TiDiscoveryContext::Built TiDiscoveryContext::try_new_with_global_state_quotient_and_output_cache(
    const lexer::Tokenizer& tokenizer, const std::array<bool, 256>& selected, const artifact::ManyToOneIdMap& quotient,
    const SharedTiTokenizerOutputCache* cache) {
  return dcd::build(tokenizer, selected, &quotient, cache, InterchangeSettings::read());
}

TiDiscoveryContext TiDiscoveryContext::from_topology(const lexer::Tokenizer& tokenizer,
                                                     const std::array<bool, 256>& selected,
                                                     RestrictedTopology built,
                                                     const SharedTiTokenizerOutputCache* cache,
                                                     const char* label, std::chrono::steady_clock::time_point started,
                                                     std::chrono::steady_clock::time_point topology_done,
                                                     const InterchangeSettings& settings) {
  auto topology = std::make_shared<const RestrictedTopology>(std::move(built));
  const std::uint32_t D = topology->dead_state;
  const std::uint32_t T = tokenizer.num_terminals();
  const bool nfa = topology->configuration_members != nullptr;
  const bool over_classes = !nfa && topology->raw_representatives != nullptr;

  SharedTiTokenizerOutputData data;
  if (nfa) {
    QUENLOR_INVARIANT(topology->configuration_matched_rows != nullptr && topology->configuration_future_rows != nullptr &&
                          topology->configuration_matched_rows->size() == topology->configuration_future_rows->size(),
                      "TI output rows must cover the same state domain");
    const SharedU32Lists& matched = topology->configuration_matched_rows;
    const SharedU32Lists& future = topology->configuration_future_rows;
    SharedU32Lists matched_by = dcd::share(dcd::transpose(*matched, T));
    SharedU32Lists future_by = dcd::share(dcd::transpose(*future, T));
    data = std::make_shared<const TiTokenizerOutputData>(matched, future, matched_by, future_by);
  } else if (cache != nullptr) {
    data = cache->get(tokenizer);
  } else {
    data = std::make_shared<const TiTokenizerOutputData>(TiTokenizerOutputData::build(tokenizer, settings));
  }

  auto raw = std::make_shared<TiRawDiscoveryData>();
  const OutputProjection& projection = data->full_output_projection();
  std::vector<std::uint32_t> output_of_state;
  output_of_state.reserve(static_cast<std::size_t>(D) + 1);
  if (over_classes) {
    const std::vector<std::uint32_t>& reps = *topology->raw_representatives;
    U32Lists matched(D), future(D);
    for (std::uint32_t x = 0; x < D; ++x) {
      const std::uint32_t r = reps[x];
      QUENLOR_INVARIANT(r < data->matched_rows()->size() && r < projection.state_output_ids->size(),
                        "TI topology representative " + std::to_string(r) + " out of range");
      matched[x] = (*data->matched_rows())[r];
      future[x] = (*data->future_rows())[r];
      output_of_state.push_back((*projection.state_output_ids)[r]);
    }
    raw->matched_states_by_terminal = dcd::share(dcd::transpose(matched, T));
    raw->future_states_by_terminal = dcd::share(dcd::transpose(future, T));
    raw->matched_rows = dcd::share(std::move(matched));
    raw->future_rows = dcd::share(std::move(future));
  } else {
    raw->matched_rows = data->matched_rows();
    raw->future_rows = data->future_rows();
    raw->matched_states_by_terminal = data->matched_states_by_terminal();
    raw->future_states_by_terminal = data->future_states_by_terminal();
    const std::vector<std::uint32_t>& ids = *projection.state_output_ids;
    if (nfa) {
      QUENLOR_INVARIANT(ids.size() == D, "NFA TI output rows must align with powerset states");
    } else {
      QUENLOR_INVARIANT(ids.size() >= D, "TI output rows must cover the topology's states");
    }
    output_of_state.assign(ids.begin(), ids.begin() + D);
  }
  output_of_state.push_back(0);
  raw->outputs = projection.outputs;
  raw->output_of_state = std::make_shared<const std::vector<std::uint32_t>>(std::move(output_of_state));
  raw->predecessors = topology->predecessors;
  raw->has_incoming = topology->has_incoming;
  raw->active_terminals.assign(T, 1);
  const auto raw_done = std::chrono::steady_clock::now();

  // Reachability from the start, with an explicit stack.
  QUENLOR_INVARIANT(topology->start_state < D, "TI topology start state " + std::to_string(topology->start_state) +
                                                   " out of range for " + std::to_string(D) + " states");
  std::vector<std::uint8_t> reached(D, 0);
  std::vector<std::uint8_t> observed(D, 0);
  std::vector<std::uint32_t> stack{topology->start_state};
  reached[topology->start_state] = 1;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (const TopologyTransition& t : topology->row(s)) {
      observed[t.destination] = 1;
      if (!reached[t.destination]) {
        reached[t.destination] = 1;
        stack.push_back(t.destination);
      }
    }
  }
  TiDiscoveryContext context;
  std::vector<RootOutputSignature> signatures(T);
  for (std::uint32_t s = 0; s < D; ++s) {
    if (!observed[s]) continue;
    ++context.root_observed_states_;
    for (std::uint32_t t : (*raw->matched_rows)[s]) signatures[t].matched.push_back(s);
    for (std::uint32_t t : (*raw->future_rows)[s]) signatures[t].future.push_back(s);
  }
  for (RootOutputSignature& signature : signatures) {
    signature.matched.shrink_to_fit();
    signature.future.shrink_to_fit();
  }
  const auto end = std::chrono::steady_clock::now();
  if (settings.profile_l2p_timing) {
    diag::line("[quenlor/profile][terminal_interchangeability] %s discovery_states=%u sparse_edges=%zu "
               "selected_bytes=%zu topology_ms=%.3f raw_ms=%.3f root_sig_ms=%.3f total_ms=%.3f",
               label, D, topology->transitions.size(), topology->bytes.size(), ms_between(started, topology_done),
               ms_between(topology_done, raw_done), ms_between(raw_done, end), ms_between(started, end));
  }
  context.root_signatures_ = std::move(signatures);
  context.selected_bytes_ = selected;
  context.topology_ = std::move(topology);
  context.raw_ = std::move(raw);
  context.settings_ = settings;
  return context;
}

std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>>
TiDiscoveryContext::final_raw_observation_ids(std::uint64_t count) const {
  if (topology_->raw_representatives != nullptr) return std::nullopt;
  const auto seed = output_projection_seed.read();
  if (!seed->has_value() || (*seed)->state_output_ids->size() < count) return std::nullopt;
  const std::vector<std::uint32_t>& indices = *(*seed)->state_output_ids;
  std::unordered_map<std::uint32_t, std::uint32_t> dense;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> representatives;
  ids.reserve(count);
  for (std::uint64_t s = 0; s < count; ++s) {
    const auto [it, fresh] = dense.try_emplace(indices[s], static_cast<std::uint32_t>(representatives.size()));
    if (fresh) representatives.push_back(static_cast<std::uint32_t>(s));
    ids.push_back(it->second);
  }
  return std::make_pair(std::move(ids), std::move(representatives));
}

std::optional<ReusableNfaObservationStateMap> TiDiscoveryContext::reusable_nfa_observation_state_map_from_seed(
    const lexer::Tokenizer& tokenizer, const artifact::ManyToOneIdMap* candidates,
    const NfaObservationSeed& seed) const {
  const RestrictedTopology& topology = *topology_;
  if (!tokenizer.has_epsilon_transitions() || !topology.raw_configurations ||
      topology.configuration_members == nullptr) {
    return std::nullopt;
  }
  // A mask over another terminal set says nothing about these states.
  if (seed.terminal_mask == nullptr || seed.terminal_mask->size() != tokenizer.num_terminals()) return std::nullopt;
  const std::vector<std::uint8_t> active = active_raw_states(tokenizer, *seed.terminal_mask);
  if (topology.raw_to_state == nullptr) return std::nullopt;
  const std::uint32_t D = topology.dead_state;
  QUENLOR_INVARIANT(topology.row_offsets.size() >= static_cast<std::size_t>(D) + 1,
                    "TI topology row offsets end " + std::to_string(D + 1) + " out of range for " +
                        std::to_string(topology.row_offsets.size()));
  std::vector<RelevantPowersetEdge> edges;
  edges.reserve(topology.transitions.size());
  for (const TopologyTransition& t : topology.transitions) edges.push_back({t.byte, t.destination});
  const PrebuiltSparsePowerset powerset{*topology.raw_to_state, *topology.configuration_members,
                                        seed.output_class_by_config,
                                        std::span<const std::uint32_t>(topology.row_offsets).first(D + 1), edges};
  ReusableNfaObservationStateMap out;
  out.state_map = nfa::compute_state_map_from_prebuilt_sparse_powerset(
      tokenizer, candidates, false, 0, std::span<const std::uint8_t>(active), powerset);
  out.selected_bytes = selected_bytes_;
  out.terminal_mask = seed.terminal_mask;
  return out;
}

void TiDiscoveryContext::refresh_output_projection_seed_if_present(const std::vector<std::uint8_t>& active) {
  {
    const auto seed = output_projection_seed.read();
    if (!seed->has_value() || *(*seed)->active == active) return;
  }
  InterchangeabilityDfa dfa = InterchangeabilityDfa::from_context(active, *this);
  *output_projection_seed.write() = OutputProjectionSeed{std::make_shared<const std::vector<std::uint8_t>>(active),
                                                         dfa.shared_outputs(), dfa.output_of_state()};
}

TiRoundTransportWitnesses TiRoundTransportWitnesses::singleton(const std::vector<std::uint8_t>& active) {
  TiRoundTransportWitnesses witnesses;
  witnesses.active_before_round = active;
  witnesses.round_partition = singleton_partition(active);
  return witnesses;
}

CertScratch CertScratch::new_for(const InterchangeabilityDfa& dfa) {
  CertScratch scratch;
  scratch.state_marks.assign(dfa.dead_state(), 0);
  scratch.output_marks.assign(dfa.live_outputs().size(), 0);
  return scratch;
}

std::uint32_t CertScratch::advance(std::vector<std::uint32_t>& marks, std::uint32_t& epoch) {
  if (epoch == ~std::uint32_t{0}) {
    std::fill(marks.begin(), marks.end(), 0);
    epoch = 1;
  } else {
    ++epoch;
  }
  return epoch;
}

bool same_equality_partition_u32(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  QUENLOR_INVARIANT(a.size() == b.size(), "partitions compared over unequal domains: " + std::to_string(a.size()) +
                                              " != " + std::to_string(b.size()));
  return same_partition(a, b);
}

std::map<std::uint32_t, std::set<std::uint32_t>> singleton_partition(const std::vector<std::uint8_t>& active) {
  std::map<std::uint32_t, std::set<std::uint32_t>> out;
  for (std::size_t t = 0; t < active.size(); ++t) {
    if (active[t]) out.emplace(static_cast<std::uint32_t>(t), std::set<std::uint32_t>{static_cast<std::uint32_t>(t)});
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
