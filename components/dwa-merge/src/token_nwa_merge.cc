#include <deque>

#include "absl/container/flat_hash_set.h"
#include "merge_common.h"
#include "quenlor/dwa_merge/merge.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weighted_automata/determinize.h"
#include "quenlor/weighted_automata/token_nwa.h"
#include "quenlor/dwa_merge/settings.h"

namespace quenlor::dwa_merge {

using detail::Clock;
using detail::ms_since;
using detail::PhaseTimer;

namespace {

using Sources = std::vector<std::optional<std::uint64_t>>;

// Keeps the states reachable from the starts, renumbered in old-id order,
// with their source entries.
std::pair<NWA, Sources> prune_unreachable_nwa_with_sources(NWA nwa, Sources sources) {
  QUENLOR_INVARIANT(sources.size() == nwa.states().size(), "token-deterministic merge: one source per state");
  auto [states, starts] = std::move(nwa).into_parts();
  std::vector<bool> seen(states.size(), false);
  std::deque<std::uint32_t> work;
  auto visit = [&](std::uint32_t s) {
    if (s < states.size() && !seen[s]) {
      seen[s] = true;
      work.push_back(s);
    }
  };
  for (std::uint32_t s : starts) visit(s);
  while (!work.empty()) {
    const std::uint32_t s = work.front();
    work.pop_front();
    for (const auto& [label, edges] : states[s].transitions)
      for (const auto& e : edges) visit(e.target);
    for (const auto& e : states[s].epsilons) visit(e.target);
  }
  std::vector<std::uint32_t> renumber(states.size(), kUnmapped);
  std::vector<weighted_automata::NWAState> kept;
  Sources kept_sources;
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    if (!seen[s]) continue;
    renumber[s] = static_cast<std::uint32_t>(kept.size());
    kept.push_back(std::move(states[s]));
    kept_sources.push_back(sources[s]);
  }
  for (auto& st : kept) {
    for (auto& [label, edges] : st.transitions)
      for (auto& e : edges) e.target = renumber[e.target];
    for (auto& e : st.epsilons) e.target = renumber[e.target];
  }
  std::vector<std::uint32_t> new_starts;
  for (std::uint32_t s : starts)
    if (s < renumber.size() && renumber[s] != kUnmapped) new_starts.push_back(renumber[s]);
  return {NWA(std::move(kept), std::move(new_starts)), std::move(kept_sources)};
}

// Consecutive blocks from global TSID 0 in local order, or none.
std::optional<TsidBlocks> contiguous_blocks(const TsidLists& lists) {
  TsidBlocks blocks;
  std::uint64_t next = 0;
  for (const auto& l : lists) {
    if (l.empty() || l.front() != next) return std::nullopt;
    for (std::size_t i = 1; i < l.size(); ++i)
      if (l[i] != l[i - 1] + 1) return std::nullopt;
    blocks.push_back({l.front(), l.back()});
    next = std::uint64_t{l.back()} + 1;
    if (next > 0xFFFFFFFFu) return std::nullopt;
  }
  return blocks;
}

void print_remap_detail(std::size_t k, const DWA& dwa, const TsidLists& lists) {
  absl::flat_hash_set<std::uintptr_t> seen;
  std::uint64_t unique = 0, full = 0, entries = 0, visits = 0, expansions = 0, max_span = 0, max_exp = 0;
  std::uint64_t all_pairs = 0;
  for (const auto& l : lists) all_pairs += l.size();
  auto count = [&](const Weight& w) {
    if (w.is_empty() || !seen.insert(w.ptr_key()).second) return;
    ++unique;
    if (w.is_full()) {
      ++full;
      expansions += all_pairs;
      return;
    }
    for (const auto& e : w.range_entries()) {
      ++entries;
      const std::uint64_t span = std::uint64_t{e.end} - e.start + 1;
      std::uint64_t exp = 0;
      for (std::uint64_t j = e.start; j <= e.end && j < lists.size(); ++j) exp += lists[j].size();
      visits += span;
      expansions += exp;
      max_span = std::max(max_span, span);
      max_exp = std::max(max_exp, exp);
    }
  };
  for (const auto& st : dwa.states) {
    if (st.final_weight) count(*st.final_weight);
    auto it = st.transitions.entries();
    while (auto e = it.next()) count(*e->weight);
  }
  diag::line(
      "[quenlor/profile][token_nwa_remap_detail] input=%zu unique_weights=%llu full_weights=%llu "
      "compact_entries=%llu local_tsid_visits=%llu global_tsid_expansions=%llu max_local_entry_span=%llu "
      "max_global_entry_expansion=%llu",
      k, static_cast<unsigned long long>(unique), static_cast<unsigned long long>(full),
      static_cast<unsigned long long>(entries), static_cast<unsigned long long>(visits),
      static_cast<unsigned long long>(expansions), static_cast<unsigned long long>(max_span),
      static_cast<unsigned long long>(max_exp));
}

std::optional<std::size_t> tsid_order_source(std::size_t n, const std::vector<LocalIdMapTerminalDwa>& inputs,
                                             const Settings& settings) {
  if (const std::optional<std::uint64_t> v = settings.token_nwa_tsid_order_source) {
    if (*v < n) return static_cast<std::size_t>(*v);
    return std::nullopt;
  }
  std::size_t best = 0;
  for (std::size_t k = 1; k < n; ++k)
    if (inputs[k].id_map.num_tsids() >= inputs[best].id_map.num_tsids()) best = k;
  return best;
}

// The union of the remapped inputs as one NWA whose start states are fused
// into one; the steps run in the order the merge calls them.
struct TokenNwaUnion {
  const std::vector<LocalIdMapTerminalDwa>& inputs;
  std::size_t n;
  bool profile;
  std::optional<std::size_t> source;
  const Settings& settings;  // the merge's, which outlives this union
  InternalIdMap global;
  std::vector<TsidLists> tsid_lists;
  std::optional<std::vector<DirectTokenMap>> direct;
  std::optional<TsidBlocks> blocks;
  const std::vector<DirectTokenMap>* direct_ptr = nullptr;
  std::uint32_t global_tsids = 0;
  double token_map_ms = 0, clone_ms = 0, remap_ms = 0, to_nwa_ms = 0, append_ms = 0, fuse_ms = 0, prune_ms = 0,
         quotient_ms = 0, refine_ms = 0;
  NWA acc;
  Sources sources;
  std::uint32_t fused = 0;

  TokenNwaUnion(const std::vector<LocalIdMapTerminalDwa>& inputs, std::optional<std::size_t> source,
                const Settings& settings)
      : inputs(inputs), n(inputs.size()), profile(settings.profile), source(source), settings(settings) {}

  void build_id_maps(bool fast_road, std::size_t num_raw_tsids, std::uint32_t max_original_token_id) {
    if (fast_road) {
      FastUnifiedGlobalIdMap fast = detail::build_unified_global_id_map_fast(
          detail::id_map_refs(inputs), num_raw_tsids, max_original_token_id, source, true, settings);
      auto* maps = std::get_if<std::vector<DirectTokenMap>>(&fast.tokens.maps);
      QUENLOR_INVARIANT(maps != nullptr, "disjoint token domains must produce direct token maps");
      direct = std::move(*maps);
      global = std::move(fast.map);
      tsid_lists = std::move(fast.tsid_lists);
      return;
    }
    UnifiedGlobalIdMap generic =
        build_unified_global_id_map(detail::id_map_refs(inputs), num_raw_tsids, max_original_token_id);
    global = std::move(generic.map);
    direct = std::move(generic.direct_token_maps);
    for (const auto& in : inputs) tsid_lists.push_back(build_local_to_global_tsid_map(in.id_map, global));
  }

  void prepare_union() {
    if (source) blocks = contiguous_blocks(tsid_lists[*source]);
    global_tsids = static_cast<std::uint32_t>(global.num_tsids());
    direct_ptr = direct ? &*direct : nullptr;
  }

  void input_line(std::size_t k, double this_remap) const {
    std::size_t pairs = 0, runs = 0, fanout = 0;
    for (const auto& r : build_local_to_global_tsid_runs(tsid_lists[k])) runs += r.size();
    for (const auto& l : tsid_lists[k]) {
      pairs += l.size();
      fanout = std::max(fanout, l.size());
    }
    diag::line(
        "[quenlor/profile][token_deterministic_terminal_nwa_input] input=%zu states=%zu transitions=%zu "
        "local_tsids=%zu tsid_pairs=%zu tsid_runs=%zu tsid_max_fanout=%zu remap_ms=%.3f",
        k, inputs[k].dwa.states.size(), inputs[k].dwa.num_transitions(), inputs[k].id_map.num_tsids(), pairs, runs,
        fanout, this_remap);
  }

  // Input k on the global ids.
  DWA remapped_input(std::size_t k) {
    TokenRemap remap;
    {
      PhaseTimer timer(profile, token_map_ms);
      remap = detail::token_remap_for_input(inputs[k].id_map, global, direct_ptr, k);
    }
    DWA copy;
    {
      PhaseTimer timer(profile, clone_ms);
      copy = inputs[k].dwa;
    }
    double this_remap = 0;
    {
      PhaseTimer timer(profile, this_remap);
      if (source && *source == k && blocks && remap.offset()) {
        WeightCache weights;
        TokenSetCache sets;
        remap_dwa_weights_in_place(copy, [&](const Weight& w) {
          return remap_weight_with_contiguous_tsid_blocks_cached(w, *blocks, remap, weights, sets);
        });
      } else {
        remap_dwa_with_token_remap(copy, tsid_lists[k], remap, global_tsids, profile);
      }
    }
    remap_ms += this_remap;
    if (profile) input_line(k, this_remap);
    return copy;
  }

  // Appends input k and fuses its start state into the first input's.
  void append_input(std::size_t k, const DWA& copy) {
    NWA nwa;
    {
      PhaseTimer timer(profile, to_nwa_ms);
      nwa = copy.to_nwa();
    }
    std::vector<std::uint32_t> starts;
    {
      PhaseTimer timer(profile, append_ms);
      starts = acc.append_with_body(nwa);
      sources.resize(acc.states().size(), k);
    }
    PhaseTimer timer(profile, fuse_ms);
    QUENLOR_INVARIANT(!starts.empty(), "token-deterministic merge: converted DWA without a start state");
    const std::uint32_t s = starts.front();
    if (k == 0) {
      fused = s;
      sources[s] = std::nullopt;
      return;
    }
    auto& states = acc.states_mut();
    QUENLOR_INVARIANT(states[s].epsilons.empty(), "source DWA conversion must not create epsilon edges");
    if (states[s].final_weight) {
      states[fused].final_weight = states[fused].final_weight
                                       ? states[fused].final_weight->union_with(*states[s].final_weight)
                                       : *states[s].final_weight;
    }
    const auto edges = states[s].transitions;
    for (const auto& [label, list] : edges) {
      auto& dst = states[fused].transitions[label];
      dst.insert(dst.end(), list.begin(), list.end());
    }
  }

  // Pruned, then quotiented by source or minimized as the switches say.
  void reduce() {
    acc.set_start_states({fused});
    {
      PhaseTimer timer(profile, prune_ms);
      std::tie(acc, sources) = prune_unreachable_nwa_with_sources(std::move(acc), std::move(sources));
    }
    if (settings.quotient_token_nwa_by_source) {
      {
        PhaseTimer timer(profile, quotient_ms);
        auto q = weighted_automata::quotient_disjoint_source_nwa_owned(std::move(acc), sources);
        if (!q) fail_internal_invariant("token-deterministic source quotient failed: " + q.error());
        acc = std::move(q).value();
      }
      if (settings.refine_token_nwa_after_source_quotient) {
        PhaseTimer timer(profile, refine_ms);
        auto m = weighted_automata::minimize_token_deterministic_nwa_owned(std::move(acc));
        if (!m) fail_internal_invariant("token-deterministic refinement after source quotient failed: " + m.error());
        acc = std::move(m).value();
      }
    } else if (settings.minimize_token_deterministic_terminal_nwa) {
      PhaseTimer timer(profile, refine_ms);
      auto m = weighted_automata::minimize_token_deterministic_nwa_owned(std::move(acc));
      if (!m) fail_internal_invariant("token-deterministic terminal NWA minimization failed: " + m.error());
      acc = std::move(m).value();
    }
  }

  void assert_equivalent_to_generic_union() const {
    const DWA reference = generic_global_union_determinization(inputs, global, direct_ptr);
    auto det = weighted_automata::determinize(acc);
    if (!det) {
      fail_internal_invariant("token-deterministic terminal NWA assertion determinization failed: " +
                              det.error().message());
    }
    detail::check_equivalent(det.value(), reference,
                             "token-deterministic terminal NWA equivalence requires acyclic inputs",
                             "token-deterministic terminal NWA differs from generic NWA union on labels ");
    if (profile) diag::line("[quenlor/profile][token_deterministic_terminal_nwa_equivalence] result=equivalent");
  }

  void merge_line(double id_map_ms, double remap_and_union_ms, double total) const {
    diag::line(
        "[quenlor/profile][token_deterministic_terminal_nwa_merge] inputs=%zu id_map_ms=%.3f remap_and_union_ms=%.3f "
        "tsid_map_ms=%.3f token_map_ms=%.3f clone_ms=%.3f remap_ms=%.3f to_nwa_ms=%.3f append_ms=%.3f "
        "fuse_start_ms=%.3f prune_ms=%.3f source_quotient_ms=%.3f refine_ms=%.3f states=%zu transitions=%zu "
        "total_ms=%.3f",
        n, id_map_ms, remap_and_union_ms, 0.0, token_map_ms, clone_ms, remap_ms, to_nwa_ms, append_ms, fuse_ms,
        prune_ms, quotient_ms, refine_ms, acc.states().size(), acc.num_transitions(), total);
  }
};

}  // namespace

std::optional<TokenDeterministicMerge> try_merge_id_maps_and_token_deterministic_nwa_impl(
    const std::vector<LocalIdMapTerminalDwa>& given, std::size_t num_raw_tsids, std::uint32_t max_original_token_id,
    bool proven_disjoint, const Settings& settings) {
  if (given.size() < 2) return std::nullopt;
  // Deferred token lists are spelled out on a copy; the inputs stay as given.
  std::optional<std::vector<LocalIdMapTerminalDwa>> spelled;
  if (std::any_of(given.begin(), given.end(),
                  [](const auto& in) { return in.id_map.deferred_vocab_singleton_original_ids != nullptr; })) {
    spelled = given;
    detail::spell_out_deferred_tokens(*spelled);
  }
  const auto& inputs = spelled ? *spelled : given;
  const std::size_t n = inputs.size();
  if (proven_disjoint) {
    if (settings.proven_disjoint_token_nwa_domains_asserted &&
        !inputs_have_disjoint_token_domains(inputs, max_original_token_id)) {
      fail_internal_invariant("caller-proven token-NWA merge received overlapping vocabulary domains");
    }
  } else if (!inputs_have_disjoint_token_domains(inputs, max_original_token_id)) {
    return std::nullopt;
  }
  const auto t0 = Clock::now();
  const std::optional<std::size_t> source = tsid_order_source(n, inputs, settings);
  const auto t1 = Clock::now();
  TokenNwaUnion merge(inputs, source, settings);
  merge.build_id_maps(proven_disjoint || settings.fast_disjoint_terminal_nwa_id_map_forced, num_raw_tsids,
                      max_original_token_id);
  const double id_map_ms = ms_since(t1);
  merge.prepare_union();

  const auto t2 = Clock::now();
  const bool remap_detail = settings.token_nwa_remap_detail_profile;
  for (std::size_t k = 0; k < n; ++k) {
    if (remap_detail) print_remap_detail(k, inputs[k].dwa, merge.tsid_lists[k]);
    const DWA copy = merge.remapped_input(k);
    merge.append_input(k, copy);
  }
  merge.reduce();
  const double remap_and_union_ms = ms_since(t2);
  if (settings.direct_global_terminal_dwa_merge_asserted) merge.assert_equivalent_to_generic_union();
  const double total = ms_since(t0);
  if (merge.profile) merge.merge_line(id_map_ms, remap_and_union_ms, total);
  TokenDeterministicMerge out{{weighted_automata::TerminalAutomaton::nwa(std::move(merge.acc)), std::move(merge.global)},
                              {}};
  out.profile.id_map_ms = id_map_ms;
  out.profile.merge_ms = total;
  return out;
}

std::optional<TokenDeterministicMerge> try_merge_id_maps_and_token_deterministic_nwa(
    const std::vector<LocalIdMapTerminalDwa>& inputs, std::size_t num_raw_tsids, std::uint32_t max_original_token_id) {
  return try_merge_id_maps_and_token_deterministic_nwa_impl(inputs, num_raw_tsids, max_original_token_id, false,
                                                            Settings::read());
}

std::optional<TokenDeterministicMerge> try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(
    const std::vector<LocalIdMapTerminalDwa>& inputs, std::size_t num_raw_tsids, std::uint32_t max_original_token_id) {
  return try_merge_id_maps_and_token_deterministic_nwa_impl(inputs, num_raw_tsids, max_original_token_id, true,
                                                            Settings::read());
}

}  // namespace quenlor::dwa_merge
