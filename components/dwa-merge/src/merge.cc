#include "quenlor/dwa_merge/merge.h"

#include <deque>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "merge_common.h"
#include "quenlor/artifact/compaction.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/fx_hash.h"
#include "quenlor/weighted_automata/determinize.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::dwa_merge {

namespace detail {

void check_product_budget(std::size_t states, std::uint64_t budget, const char* construction) {
  if (states >= budget) {
    fail_compilation_resource_limit(std::string(construction) + " would exceed " + std::to_string(budget) +
                                    " states (raise " + kMaxProductStatesVariable + " to allow more)",
                                    {kMaxProductStatesVariable});
  }
}

std::string debug_word(const std::optional<weighted_automata::Word>& word) {
  if (!word) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < word->size(); ++i) {
    if (i) out += ", ";
    out += std::to_string((*word)[i]);
  }
  return out + "])";
}

void check_equivalent(const DWA& left, const DWA& right, const std::string& error_message,
                      const std::string& differs_prefix) {
  auto diff = weighted_automata::find_difference(left, right);
  if (!diff) fail_internal_invariant(error_message);
  if (diff.value()) fail_internal_invariant(differs_prefix + debug_word(diff.value()));
}

TokenRemap token_remap_for_input(const InternalIdMap& local, const InternalIdMap& global,
                                 const std::vector<DirectTokenMap>* direct, std::size_t k) {
  TokenRemap remap;
  if (direct && k < direct->size() && !(*direct)[k].empty()) {
    if (auto off = consecutive_offset((*direct)[k])) {
      off->len = static_cast<std::uint32_t>(local.num_internal_tokens());
      remap.form = *off;
    } else {
      remap.form = build_direct_local_to_global_token_map((*direct)[k]);
    }
  } else if (direct && k < direct->size()) {
    remap.form = TokenTable{};
  } else {
    remap.form = build_local_to_global_token_map(local, global.vocab_tokens.original_to_internal);
  }
  return remap;
}

}  // namespace detail

using detail::Clock;
using detail::ms_since;
using detail::PhaseTimer;

std::optional<std::vector<std::pair<std::int32_t, Weight>>> immediate_dwa_accepting_edges(const DWA& dwa) {
  if (dwa.states.size() != 2 || dwa.start_state > 1) return std::nullopt;
  const auto& start = dwa.states[dwa.start_state];
  const std::uint32_t accept = 1 - dwa.start_state;
  const auto& acc = dwa.states[accept];
  if (start.final_weight && !start.final_weight->is_empty()) return std::nullopt;
  if (acc.transitions.len() != 0 || !acc.final_weight || acc.final_weight->is_empty()) return std::nullopt;
  if (start.transitions.len() == 0) return std::nullopt;
  std::vector<std::pair<std::int32_t, Weight>> edges;
  auto entries = start.transitions.entries();
  while (auto e = entries.next()) {
    if (e->label < 0 || e->target != accept || e->weight->is_empty()) return std::nullopt;
    Weight w = e->weight->intersection(*acc.final_weight);
    if (w.is_empty()) return std::nullopt;
    edges.emplace_back(e->label, std::move(w));
  }
  return edges;
}

bool inputs_have_disjoint_token_domains(const std::vector<LocalIdMapTerminalDwa>& inputs,
                                        std::uint32_t max_original_token_id) {
  return token_domains_disjoint(detail::id_map_refs(inputs), max_original_token_id);
}

std::optional<DWA> try_merge_disjoint_token_domain_dwas(const std::vector<LocalIdMapTerminalDwa>& inputs,
                                                        const InternalIdMap& global,
                                                        const std::vector<DirectTokenMap>* direct_token_maps,
                                                        std::uint32_t max_original_token_id) {
  return try_merge_disjoint_token_domain_dwas(inputs, global, direct_token_maps, max_original_token_id,
                                              Settings::read());
}

std::optional<DWA> try_merge_disjoint_token_domain_dwas(const std::vector<LocalIdMapTerminalDwa>& inputs,
                                                        const InternalIdMap& global,
                                                        const std::vector<DirectTokenMap>* direct_token_maps,
                                                        std::uint32_t max_original_token_id, const Settings& settings) {
  QUENLOR_INVARIANT(!inputs.empty(), "assertion failed: !inputs.is_empty()");
  if (!inputs_have_disjoint_token_domains(inputs, max_original_token_id)) return std::nullopt;
  const bool profile = settings.profile;
  double build_maps_ms = 0, clone_ms = 0, remap_ms = 0, union_ms = 0;
  const auto global_tsids = static_cast<std::uint32_t>(global.num_tsids());
  std::vector<DWA> remapped;
  remapped.reserve(inputs.size());
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    TsidLists tsids;
    TokenRemap remap;
    {
      PhaseTimer timer(profile, build_maps_ms);
      tsids = build_local_to_global_tsid_map(inputs[j].id_map, global);
      remap = detail::token_remap_for_input(inputs[j].id_map, global, direct_token_maps, j);
      if (profile) {
        std::size_t pairs = 0, one = 0, fanout = 0;
        for (const auto& l : tsids) {
          pairs += l.size();
          one += l.size() == 1;
          fanout = std::max(fanout, l.size());
        }
        const std::string offset =
            remap.offset() ? "Some(" + std::to_string(remap.offset()->offset) + ")" : std::string("None");
        diag::line(
            "[quenlor/profile][direct_disjoint_terminal_dwa_maps] input=%zu local_tsids=%zu tsid_pairs=%zu "
            "tsid_one_to_one=%zu tsid_max_fanout=%zu local_tokens=%zu token_offset=%s",
            j, tsids.size(), pairs, one, fanout, inputs[j].id_map.num_internal_tokens(), offset.c_str());
      }
    }
    {
      PhaseTimer timer(profile, clone_ms);
      remapped.push_back(inputs[j].dwa);
    }
    PhaseTimer timer(profile, remap_ms);
    remap_dwa_with_token_remap(remapped.back(), tsids, remap, global_tsids, profile);
  }

  DWA out;
  const std::uint64_t budget = settings.product_state_budget;
  {
    PhaseTimer timer(profile, union_ms);
    using Tuple = std::vector<std::uint32_t>;
    struct TupleHash {
      std::size_t operator()(const Tuple& t) const {
        weight::FxHasher h;
        for (auto v : t) h.add(v);
        return h.finish();
      }
    };
    absl::flat_hash_map<Tuple, std::uint32_t, TupleHash> ids;
    std::deque<Tuple> work;
    Tuple start(remapped.size());
    for (std::size_t j = 0; j < remapped.size(); ++j) start[j] = remapped[j].start_state;
    ids.emplace(start, 0);
    work.push_back(std::move(start));
    struct Part {
      std::size_t input;
      std::uint32_t target;
      const Weight* weight;
    };
    while (!work.empty()) {
      Tuple tuple = std::move(work.front());
      work.pop_front();
      const std::uint32_t p = ids.at(tuple);
      std::vector<const Weight*> finals;
      absl::btree_map<std::int32_t, std::vector<Part>> groups;
      for (std::size_t j = 0; j < tuple.size(); ++j) {
        if (tuple[j] == kUnmapped || tuple[j] >= remapped[j].states.size()) continue;
        const auto& st = remapped[j].states[tuple[j]];
        if (st.final_weight) finals.push_back(&*st.final_weight);
        auto entries = st.transitions.entries();
        while (auto e = entries.next()) groups[e->label].push_back({j, e->target, e->weight});
      }
      Weight f = Weight::union_all(finals);
      if (!f.is_empty()) out.set_final_weight(p, std::move(f));
      for (const auto& [label, parts] : groups) {
        std::vector<const Weight*> ws;
        for (const Part& part : parts) ws.push_back(part.weight);
        Weight u = Weight::union_all(ws);
        if (u.is_empty()) continue;
        Tuple next(tuple.size(), kUnmapped);
        for (const Part& part : parts) next[part.input] = part.target;
        auto [it, fresh] = ids.try_emplace(next, static_cast<std::uint32_t>(out.states.size()));
        if (fresh) {
          detail::check_product_budget(out.states.size(), budget, "disjoint-domain DWA product");
          out.add_state();
          work.push_back(std::move(next));
        }
        out.add_transition(p, label, it->second, std::move(u));
      }
    }
  }
  if (profile) {
    diag::line(
        "[quenlor/profile][direct_disjoint_terminal_dwa_union] inputs=%zu build_maps_ms=%.3f clone_ms=%.3f "
        "remap_ms=%.3f union_ms=%.3f states=%zu transitions=%zu",
        inputs.size(), build_maps_ms, clone_ms, remap_ms, union_ms, out.states.size(), out.num_transitions());
  }
  return out;
}

namespace {

// Each input remapped by its lists and table, united as one NWA.
NWA union_of_remapped_nwas(const std::vector<LocalIdMapTerminalDwa>& inputs, const InternalIdMap& global,
                           const std::vector<DirectTokenMap>* direct, bool profile, double* phase_ms) {
  NWA united;
  std::vector<std::uint32_t> starts;
  const auto global_tsids = static_cast<std::uint32_t>(global.num_tsids());
  double scratch[5] = {0, 0, 0, 0, 0};
  double* t = phase_ms ? phase_ms : scratch;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    NWA nwa;
    TsidLists tsids;
    TokenRemap remap;
    {
      PhaseTimer timer(profile, t[0]);
      nwa = inputs[k].dwa.to_nwa();
    }
    {
      PhaseTimer timer(profile, t[1]);
      tsids = build_local_to_global_tsid_map(inputs[k].id_map, global);
    }
    {
      PhaseTimer timer(profile, t[2]);
      if (direct && k < direct->size()) {
        remap.form = build_direct_local_to_global_token_map((*direct)[k]);
      } else {
        remap.form = build_local_to_global_token_map(inputs[k].id_map, global.vocab_tokens.original_to_internal);
      }
    }
    {
      PhaseTimer timer(profile, t[3]);
      remap_nwa_with_maps(nwa, tsids, remap, global_tsids);
    }
    PhaseTimer timer(profile, t[4]);
    starts = united.union_in_place(nwa, starts);
  }
  united.set_start_states(std::move(starts));
  return united;
}

DWA determinize_or_stop(const NWA& nwa) {
  auto det = weighted_automata::determinize(nwa);
  if (!det) fail_internal_invariant("merge terminal NWA determinization failed: " + det.error().message());
  return std::move(det).value();
}

LocalIdMapTerminalDwa zero_profile(LocalIdMapTerminalDwa in) {
  in.profile = {};
  return in;
}

// None when an input turns out not to be immediate after all.
std::optional<LocalIdMapTerminalDwa> immediate_merge(std::vector<LocalIdMapTerminalDwa>& inputs,
                                                     std::size_t num_raw_tsids, std::uint32_t max_token,
                                                     bool proven_disjoint, const Settings& settings) {
  const bool profile = settings.profile;
  const auto t0 = Clock::now();
  // Every input's edges first: once the map is built no input is given
  // back to the general merge, so a proven-disjoint map may take the
  // inputs' token lists, which nothing below reads.
  std::vector<std::vector<std::pair<std::int32_t, Weight>>> input_edges;
  input_edges.reserve(inputs.size());
  for (const LocalIdMapTerminalDwa& in : inputs) {
    auto edges = immediate_dwa_accepting_edges(in.dwa);
    if (!edges) return std::nullopt;
    input_edges.push_back(std::move(*edges));
  }
  const double edges_ms = ms_since(t0);
  const auto t_map = Clock::now();
  std::vector<InternalIdMap*> donors;
  if (proven_disjoint) {
    for (LocalIdMapTerminalDwa& in : inputs) donors.push_back(&in.id_map);
  }
  FastUnifiedGlobalIdMap fast = detail::build_unified_global_id_map_fast(
      detail::id_map_refs(inputs), num_raw_tsids, max_token, std::nullopt, proven_disjoint, settings, donors);
  const double id_map_ms = ms_since(t_map);
  const auto t_remap = Clock::now();
  const auto global_tsids = static_cast<std::uint32_t>(fast.map.num_tsids());
  std::map<std::int32_t, std::vector<Weight>> buckets;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const auto& edges = input_edges[k];
    const TsidRuns runs = build_local_to_global_tsid_runs(fast.tsid_lists[k]);
    TokenRemap remap;
    if (const auto* direct = std::get_if<std::vector<DirectTokenMap>>(&fast.tokens.maps)) {
      remap.form = build_direct_local_to_global_token_map((*direct)[k]);
    } else {
      remap.form = std::get<std::vector<TokenTable>>(fast.tokens.maps)[k];
    }
    WeightCache weights;
    TokenSetCache sets;
    for (const auto& [label, w] : edges) {
      Weight g = remap_weight_cached_with_tsid_runs(w, fast.tsid_lists[k], runs, remap, global_tsids, weights, sets);
      if (!g.is_empty()) buckets[label].push_back(std::move(g));
    }
  }
  const double remap_ms = edges_ms + ms_since(t_remap);
  const auto t_union = Clock::now();
  DWA dwa;
  dwa.add_state();
  dwa.set_final_weight(1, Weight::all());
  for (const auto& [label, ws] : buckets) {
    Weight u = Weight::union_all(ws);
    if (!u.is_empty()) dwa.add_transition(0, label, 1, std::move(u));
  }
  const double union_ms = ms_since(t_union);
  const double total = ms_since(t0);
  if (profile) {
    diag::line(
        "[quenlor/profile][immediate_terminal_dwa_merge] inputs=%zu id_map_ms=%.3f remap_ms=%.3f union_ms=%.3f "
        "states=%zu transitions=%zu tsids=%zu tokens=%zu total_ms=%.3f",
        inputs.size(), id_map_ms, remap_ms, union_ms, dwa.states.size(), dwa.num_transitions(), fast.map.num_tsids(),
        fast.map.num_internal_tokens(), total);
  }
  LocalIdMapTerminalDwa out{std::move(fast.map), std::move(dwa), {}};
  out.profile.merge_ms = total;
  return out;
}

LocalIdMapTerminalDwa general_merge(std::vector<LocalIdMapTerminalDwa> inputs, std::size_t num_raw_tsids,
                                    std::uint32_t max_token, const Settings& settings) {
  const bool profile = settings.profile;
  const std::size_t n_inputs = inputs.size();
  const auto t0 = Clock::now();
  UnifiedGlobalIdMap global = build_unified_global_id_map(detail::id_map_refs(inputs), num_raw_tsids, max_token);
  const double id_map_ms = ms_since(t0);
  const auto t_union = Clock::now();
  const auto* direct = global.direct_token_maps ? &*global.direct_token_maps : nullptr;
  std::optional<DWA> disjoint = try_merge_disjoint_token_domain_dwas(inputs, global.map, direct, max_token, settings);
  double phases[5] = {0, 0, 0, 0, 0};
  std::size_t nwa_states = 0, nwa_transitions = 0;
  std::optional<NWA> united;
  if (!disjoint) {
    united = union_of_remapped_nwas(inputs, global.map, direct, profile, phases);
    nwa_states = united->states().size();
    nwa_transitions = united->num_transitions();
  }
  const double remap_and_union_ms = ms_since(t_union);
  const auto t_det = Clock::now();
  DWA dwa = disjoint ? std::move(*disjoint) : determinize_or_stop(*united);
  united.reset();
  const double determinize_ms = ms_since(t_det);
  const std::size_t det_states = dwa.states.size(), det_transitions = dwa.num_transitions();
  if (disjoint.has_value() && settings.direct_global_terminal_dwa_merge_asserted) {
    const DWA reference = generic_global_union_determinization(inputs, global.map, direct);
    detail::check_equivalent(dwa, reference, "direct global terminal DWA equivalence requires acyclic inputs",
                             "direct global terminal DWA differs from generic NWA union on labels ");
    if (profile) diag::line("[quenlor/profile][direct_global_terminal_dwa_equivalence] result=equivalent");
  }
  inputs.clear();
  const bool nwa_road = !disjoint.has_value();
  const bool minimize = settings.minimize_merged_terminal_dwa.value_or(nwa_road);
  const bool compact = settings.compact_merged_terminal_dwa.value_or(nwa_road);
  double minimize_ms = 0, compact_ms = 0;
  if (minimize) {
    const auto t = Clock::now();
    dwa = weighted_automata::minimize_owned(std::move(dwa));
    minimize_ms = ms_since(t);
  }
  MappedArtifact<DWA> mapped{std::move(dwa), std::move(global.map)};
  weighted_automata::DwaStats before, after;
  std::size_t token_ranges_before = 0, token_ranges_after = 0;
  const std::size_t tsids_before = mapped.id_map.num_tsids(), tokens_before = mapped.id_map.num_internal_tokens();
  std::size_t tsids_after = tsids_before, tokens_after = tokens_before;
  if (profile) {
    before = mapped.artifact.stats();
    token_ranges_before = artifact::count_unique_storage_for_weight_refs(artifact::weight_refs(mapped.artifact)).second;
  }
  if (compact) {
    const auto t = Clock::now();
    artifact::CompactReport report = artifact::compact_dimensions_fast(mapped, profile);
    compact_ms = ms_since(t);
    if (report.stats) {
      tsids_after = report.stats->tsids_after;
      tokens_after = report.stats->tokens_after;
    }
  }
  const double total = ms_since(t0);
  if (profile) {
    after = mapped.artifact.stats();
    token_ranges_after = artifact::count_unique_storage_for_weight_refs(artifact::weight_refs(mapped.artifact)).second;
    diag::line(
        "[quenlor/profile][terminal_dwa_global_merge] inputs=%zu build_unified_global_id_map_ms=%.3f "
        "remap_and_union_ms=%.3f to_nwa_ms=%.3f build_tsid_map_ms=%.3f build_token_map_ms=%.3f remap_nwa_ms=%.3f "
        "union_ms=%.3f determinize_ms=%.3f minimize_ms=%.3f compact_ms=%.3f total_ms=%.3f "
        "nwa_states_before_determinize=%zu nwa_transitions_before_determinize=%zu det_states=%zu "
        "det_transitions=%zu dwa_states_before_compact=%llu dwa_transitions_before_compact=%llu "
        "dwa_states_after_compact=%llu dwa_transitions_after_compact=%llu",
        n_inputs, id_map_ms, remap_and_union_ms, phases[0], phases[1],
        phases[2], phases[3], phases[4], determinize_ms, minimize_ms, compact_ms, total, nwa_states,
        nwa_transitions, det_states, det_transitions, static_cast<unsigned long long>(before.states),
        static_cast<unsigned long long>(before.transitions), static_cast<unsigned long long>(after.states),
        static_cast<unsigned long long>(after.transitions));
    diag::line(
        "[quenlor/profile][merged_terminal_dwa] minimize_enabled=%s compact_enabled=%s states_before_compact=%llu "
        "transitions_before_compact=%llu interned_ranges_before_compact=%llu token_ranges_before_compact=%zu "
        "states_after_compact=%llu transitions_after_compact=%llu interned_ranges_after_compact=%llu "
        "token_ranges_after_compact=%zu tsids_before_compact=%zu tsids_after_compact=%zu "
        "tokens_before_compact=%zu tokens_after_compact=%zu compact_ms=%.3f",
        minimize ? "true" : "false", compact ? "true" : "false", static_cast<unsigned long long>(before.states),
        static_cast<unsigned long long>(before.transitions), static_cast<unsigned long long>(before.interned_ranges),
        token_ranges_before, static_cast<unsigned long long>(after.states),
        static_cast<unsigned long long>(after.transitions), static_cast<unsigned long long>(after.interned_ranges),
        token_ranges_after, tsids_before, tsids_after, tokens_before, tokens_after, compact_ms);
  }
  LocalIdMapTerminalDwa out{std::move(mapped.id_map), std::move(mapped.artifact), {}};
  out.profile.compact_ms = compact_ms;
  out.profile.merge_ms = total;
  return out;
}

}  // namespace

LocalIdMapTerminalDwa merge_id_maps_and_terminal_dwas_impl(std::vector<LocalIdMapTerminalDwa> inputs,
                                                           std::size_t num_raw_tsids,
                                                           std::uint32_t max_original_token_id, bool proven_disjoint,
                                                           const Settings& settings) {
  if (inputs.size() == 1) return zero_profile(std::move(inputs.front()));
  QUENLOR_INVARIANT(!inputs.empty(), "merge_id_maps_and_terminal_dwas called with empty inputs");
  detail::spell_out_deferred_tokens(inputs);
  const bool all_immediate = std::all_of(inputs.begin(), inputs.end(), [](const LocalIdMapTerminalDwa& in) {
    return immediate_dwa_accepting_edges(in.dwa).has_value();
  });
  if (all_immediate) {
    if (auto out = immediate_merge(inputs, num_raw_tsids, max_original_token_id, proven_disjoint, settings)) {
      return std::move(*out);
    }
  }
  return general_merge(std::move(inputs), num_raw_tsids, max_original_token_id, settings);
}

LocalIdMapTerminalDwa merge_id_maps_and_terminal_dwas(std::vector<LocalIdMapTerminalDwa> inputs,
                                                      std::size_t num_raw_tsids, std::uint32_t max_original_token_id) {
  return merge_id_maps_and_terminal_dwas_impl(std::move(inputs), num_raw_tsids, max_original_token_id, false,
                                              Settings::read());
}

LocalIdMapTerminalDwa merge_id_maps_and_terminal_dwas_proven_disjoint(std::vector<LocalIdMapTerminalDwa> inputs,
                                                                      std::size_t num_raw_tsids,
                                                                      std::uint32_t max_original_token_id) {
  return merge_id_maps_and_terminal_dwas_impl(std::move(inputs), num_raw_tsids, max_original_token_id, true,
                                              Settings::read());
}

LocalIdMapTerminalDwa merge_local_id_maps_and_terminal_dwas(std::vector<LocalIdMapTerminalDwa> inputs,
                                                            std::size_t num_raw_tsids,
                                                            std::uint32_t max_original_token_id) {
  if (inputs.size() == 1) return zero_profile(std::move(inputs.front()));
  QUENLOR_INVARIANT(!inputs.empty(), "merge_local_id_maps_and_terminal_dwas called with empty inputs");
  detail::spell_out_deferred_tokens(inputs);
  UnifiedGlobalIdMap global =
      build_unified_global_id_map(detail::id_map_refs(inputs), num_raw_tsids, max_original_token_id);
  const auto* direct = global.direct_token_maps ? &*global.direct_token_maps : nullptr;
  std::optional<DWA> dwa = try_merge_disjoint_token_domain_dwas(inputs, global.map, direct, max_original_token_id);
  if (!dwa) dwa = determinize_or_stop(union_of_remapped_nwas(inputs, global.map, nullptr, false, nullptr));
  inputs.clear();
  const auto t = Clock::now();
  MappedArtifact<DWA> mapped{weighted_automata::minimize_owned(std::move(*dwa)), std::move(global.map)};
  artifact::compact_dimensions_fast(mapped);
  LocalIdMapTerminalDwa out{std::move(mapped.id_map), std::move(mapped.artifact), {}};
  out.profile.compact_ms = ms_since(t);
  return out;
}

MappedArtifact<DWA> merge_mapped_dwas(std::vector<MappedArtifact<DWA>> inputs, std::size_t num_raw_tsids,
                                      std::uint32_t max_original_token_id) {
  QUENLOR_INVARIANT(!inputs.empty(), "merge_mapped_dwas called with empty inputs");
  std::vector<LocalIdMapTerminalDwa> records;
  records.reserve(inputs.size());
  for (auto& in : inputs) records.push_back(LocalIdMapTerminalDwa::from_mapped(std::move(in)));
  return merge_local_id_maps_and_terminal_dwas(std::move(records), num_raw_tsids, max_original_token_id)
      .into_mapped();
}

InternalIdMap merge_internal_id_maps_only(const std::vector<const InternalIdMap*>& maps, std::size_t num_raw_tsids,
                                          std::uint32_t max_original_token_id) {
  if (maps.size() == 1) return *maps.front();
  QUENLOR_INVARIANT(!maps.empty(), "merge_internal_id_maps_only called with empty inputs");
  std::vector<InternalIdMap> spelled;
  spelled.reserve(maps.size());  // refs point into it
  IdMapRefs refs;
  for (const auto* m : maps) {
    if (m->deferred_vocab_singleton_original_ids) {
      spelled.push_back(*m);
      spelled.back().materialize_deferred_vocab_singletons();
      refs.push_back(&spelled.back());
    } else {
      refs.push_back(m);
    }
  }
  return build_unified_global_id_map(refs, num_raw_tsids, max_original_token_id).map;
}

}  // namespace quenlor::dwa_merge
