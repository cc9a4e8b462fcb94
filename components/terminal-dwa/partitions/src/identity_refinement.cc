// The identity refinement's fixed maps, decline rules, scoped entries and
// certificate (see identity_refinement.h).
#include "quenlor/terminal_dwa/identity_refinement.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <sstream>
#include <string_view>

#include "quenlor/terminal_dwa/native_boundary/builder.h"
#include "quenlor/terminal_dwa/native_boundary/identity.h"
#include "quenlor/terminal_dwa/native_boundary/policy.h"
#include "quenlor/terminal_dwa/native_boundary/sink.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l2p_reference.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/scope/scoped_boundary_build.h"
#include "quenlor/terminal_dwa/single_terminal.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa {

namespace {
constexpr std::uint32_t kUnmappedId = 0xFFFFFFFFu;
constexpr std::size_t kIdentityMaxTokens = 4096;
constexpr std::uint64_t kIdentityMaxTokenId = 1'999'999;
constexpr std::size_t kIdentityMaxStates = 200'000;
constexpr std::size_t kCertificateMaxStates = 192;
constexpr std::size_t kCertificateMaxPerDepth = 64;
}  // namespace

artifact::ManyToOneIdMap singleton_state_map(std::span<const std::uint8_t> mask, std::uint32_t n,
                                             bool pack_initial_first) {
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  if (pack_initial_first) {
    const auto initial = [&](std::uint32_t s) { return s < mask.size() && mask[s] != 0; };
    std::stable_partition(order.begin(), order.end(), initial);
  }
  std::vector<std::uint32_t> forward(n);
  for (std::uint32_t k = 0; k < n; ++k) forward[order[k]] = k;
  return artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(std::move(forward),
                                                                                            std::move(order));
}

artifact::ManyToOneIdMap byte_string_token_classes(const vocab::Vocab& vocab) {
  std::map<std::string_view, std::vector<std::uint32_t>> by_bytes;
  std::uint64_t largest = 0;
  const vocab::VocabEntries& entries = vocab.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    by_bytes[entries.bytes_at(i)].push_back(entries.id_at(i));
    largest = std::max<std::uint64_t>(largest, entries.id_at(i));
  }
  artifact::ManyToOneIdMap out;
  out.original_to_internal.assign(entries.size() == 0 ? 0 : largest + 1, kUnmappedId);
  for (auto& [bytes, ids] : by_bytes) {
    std::sort(ids.begin(), ids.end());
    const auto c = static_cast<std::uint32_t>(out.internal_to_originals.size());
    for (std::uint32_t id : ids) out.original_to_internal[id] = c;
    out.representative_original_ids.push_back(ids.front());
    out.internal_to_originals.push_back(std::move(ids));
  }
  return out;
}

artifact::InternalIdMap identity_internal_id_map(artifact::ManyToOneIdMap tokenizer_states,
                                                 const vocab::Vocab& vocab) {
  artifact::InternalIdMap map;
  map.tokenizer_states = std::move(tokenizer_states);
  map.vocab_tokens = byte_string_token_classes(vocab);
  return map;
}

bool identity_refinement_declines(const IdentityRefinementInputs& in) {
  const vocab::VocabEntries& entries = in.vocab.entries();
  const std::size_t domain = in.raw_to_local ? in.local_states : in.tokenizer.num_states();
  if (entries.size() == 0 || entries.size() > kIdentityMaxTokens) return true;
  if (domain == 0 || domain > kIdentityMaxStates) return true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries.id_at(i) > kIdentityMaxTokenId || entries.bytes_at(i).empty()) return true;
  }
  if (in.tokenizer.has_virtual_runtime() || in.scope_mask_len != domain) return true;
  if (in.grammar_terminals != in.tokenizer.num_terminals()) return true;
  if (in.flat_entries != std::size_t{in.tokenizer.num_states()} * 256) return true;
  std::vector<std::uint32_t> resets;
  for (std::uint32_t s : in.tokenizer.deterministic_reset_states()) {
    if (in.raw_to_local) {
      if (s >= in.raw_to_local->size() || (*in.raw_to_local)[s] == kUnmappedId) return true;
      s = (*in.raw_to_local)[s];
    }
    resets.push_back(s);
  }
  std::sort(resets.begin(), resets.end());
  resets.erase(std::unique(resets.begin(), resets.end()), resets.end());
  return !std::ranges::equal(resets, in.scope_reset_states);
}

std::optional<NativeMinimizationFixedPoint> NativeMinimizationFixedPoint::from_native(
    const weighted_automata::DWA& dwa, std::optional<std::uint32_t> ignore, bool root_support) {
  const std::size_t n = dwa.states.size();
  if (ignore || n == 0 || n > kCertificateMaxStates) return std::nullopt;
  std::vector<std::size_t> depth(n, 0), per_depth(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    weighted_automata::DwaTransitionEntries entries = dwa.states[i].transitions.entries();
    bool any = false;
    while (const std::optional<weighted_automata::DwaEntry> e = entries.next()) {
      if (e->target >= i || e->weight->is_empty()) return std::nullopt;
      depth[i] = std::max(depth[i], depth[e->target] + 1);
      any = true;
    }
    if (!any) depth[i] = 0;
    if (++per_depth[depth[i]] > kCertificateMaxPerDepth && depth[i] != 0) return std::nullopt;
  }
  NativeMinimizationFixedPoint out;
  if (root_support) {
    const weighted_automata::DWAState& start = dwa.states.at(dwa.start_state);
    weight::Weight support = start.final_weight.value_or(weight::Weight::empty());
    weighted_automata::DwaTransitionEntries entries = start.transitions.entries();
    while (const std::optional<weighted_automata::DwaEntry> e = entries.next()) support = support.union_with(*e->weight);
    out.root_support = std::move(support);
  }
  return out;
}

weight::Weight native_support_reference(const weighted_automata::DWA& dwa) {
  std::vector<weight::Weight> support;
  support.reserve(dwa.states.size());
  for (std::size_t i = 0; i < dwa.states.size(); ++i) {
    weight::Weight s = dwa.states[i].final_weight.value_or(weight::Weight::empty());
    weighted_automata::DwaTransitionEntries entries = dwa.states[i].transitions.entries();
    while (const std::optional<weighted_automata::DwaEntry> e = entries.next()) {
      if (e->target >= i) fail_internal_invariant("native certificate expects bottom-up DAG");
      s = s.union_with(e->weight->intersection(support[e->target]));
    }
    support.push_back(std::move(s));
  }
  return support.at(dwa.start_state);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxObservedStates = 16383;
constexpr std::size_t kDirectMaxStates = 16384;
constexpr std::size_t kDirectMinLongestToken = 3;

std::vector<std::uint8_t> flags_of(const std::vector<bool>& mask) {
  std::vector<std::uint8_t> out(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i) out[i] = mask[i] ? 1 : 0;
  return out;
}

// What both roads of one build read.
struct Common {
  const ScopedIdentityInputs& in;
  const std::optional<BorrowedObservation>& observation;
  std::uint32_t domain = 0;
  const artifact::InternalIdMap& identity;
  std::vector<std::uint8_t> initial;  // one flag per domain state
  std::vector<std::uint8_t> active;   // every terminal
  const PartitionSettings& settings;  // read where the refinement starts
};

// The ordinary road: the multi-terminal build over the fixed maps.
std::optional<dwa_merge::LocalIdMapTerminalDwa> ordinary_road(const Common& c) {
  const scope::BoundaryAnalysisScope& scope = *c.in.scope;
  scope::L2pIdentityInputs l2p;
  l2p.label = "boundary_identity_refinement";
  l2p.tokenizer = c.in.tokenizer;
  l2p.vocab = c.in.vocab;
  l2p.active = c.active;
  l2p.ignore = c.in.ignore;
  l2p.disallowed = c.in.disallowed;
  l2p.flat = *c.in.flat_table;
  l2p.identity = &c.identity;
  l2p.initial = c.initial;
  if (scope.crossing_only) l2p.boundary.owners = scope.ownership->terminal_owners.get();
  l2p.boundary.start_component = scope.start_component;
  l2p.boundary.terminal_filter = &scope.terminal_filter;
  return scope::build_l2p_id_map_and_terminal_dwa_mode(l2p);
}

// The direct road: the native event walk over the fixed maps into a sink.
std::optional<dwa_merge::LocalIdMapTerminalDwa> direct_road(const Common& c) {
  const Clock::time_point start = Clock::now();
  const scope::BoundaryAnalysisScope& scope = *c.in.scope;
  const lexer::Tokenizer& tokenizer = *c.in.tokenizer;
  if (!scope.crossing_only || c.in.vocab->max_token_byte_len() < kDirectMinLongestToken || c.settings.skip_l2p_minimize) {
    return std::nullopt;
  }
  if (c.domain >= kDirectMaxStates) return std::nullopt;
  const std::uint32_t terminals = tokenizer.num_terminals();
  const std::optional<std::vector<std::uint32_t>> owners =
      native_boundary::component_prefix(*scope.ownership->terminal_owners, terminals);
  if (!owners) return std::nullopt;
  const native_boundary::NativeSwitches switches = native_boundary::read_native_switches();
  const std::uint32_t tsids = static_cast<std::uint32_t>(c.identity.num_tsids());
  const auto classes = static_cast<std::uint32_t>(c.identity.num_internal_tokens());
  const std::vector<std::uint32_t>& tsid_of = c.identity.tokenizer_states.original_to_internal;

  // The seeded states as (TSID, raw state), ascending; state 0 accepts
  // with the full weight, state 1 starts, state 2 + i is the i-th root.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
  std::optional<native_boundary::NativeSink> sink;
  if (!c.observation) {
    weighted_automata::NWA nwa;
    nwa.add_state();
    nwa.add_state();
    nwa.set_final_weight(0, weight::Weight::all());
    nwa.set_start_states({1});
    const std::vector<std::uint32_t> roots =
        nwa_builder::seed_root_nodes_filtered(tokenizer.num_states(), nwa, 1, c.identity, c.initial);
    for (std::uint32_t s = 0; s < roots.size(); ++s) {
      if (roots[s] != artifact::kUnmapped) reads.emplace_back(tsid_of[s], s);
    }
    std::sort(reads.begin(), reads.end());
    sink = native_boundary::NativeSink::from_seed(nwa, tsids, switches);
  } else {
    for (std::uint32_t local = 0; local < c.initial.size(); ++local) {
      if (c.initial[local] == 0) continue;
      if (local >= tsid_of.size()) return std::nullopt;
      reads.emplace_back(tsid_of[local], c.observation->local_to_raw[local]);
    }
    std::sort(reads.begin(), reads.end());
    if (c.settings.boundary_borrowed_native_seed) {
      std::vector<std::uint32_t> seeds;
      for (const auto& read : reads) seeds.push_back(read.first);
      sink = native_boundary::NativeSink::from_ordered_singleton_seeds(tsids, classes == 0 ? 0 : classes - 1, seeds,
                                                                      switches);
    } else {
      weighted_automata::NWA nwa;
      nwa.add_state();
      nwa.add_state();
      nwa.set_final_weight(0, weight::Weight::all());
      nwa.set_start_states({1});
      for (const auto& read : reads) {
        const std::uint32_t root = nwa.add_state();
        weight::TokenSet all =
            classes == 0 ? weight::TokenSet() : weight::TokenSet::from_ranges({weight::U32Range{0, classes - 1}});
        nwa.add_epsilon(1, root, weight::Weight::from_token_set_for_tsid(read.first, std::move(all)));
      }
      sink = native_boundary::NativeSink::from_seed(nwa, tsids, switches);
    }
  }
  if (!sink) return std::nullopt;
  std::vector<std::uint32_t> root_rows(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) root_rows[i] = static_cast<std::uint32_t>(2 + i);

  // Every terminal is active; the follows are the scope's.
  const DisallowedFollows follows = scope::scope_follows(c.in.disallowed, c.in.ignore, scope.terminal_filter);
  l2p_reference::Inputs walk;
  walk.label = "boundary_direct_identity";
  walk.tokenizer = &tokenizer;
  walk.vocab = c.in.vocab;
  walk.mask = c.active;
  walk.disallowed = &follows;
  walk.ignore = c.in.ignore;
  walk.flat = *c.in.flat_table;
  walk.fixed_maps = &c.identity;
  walk.fixed_reads = reads;
  const Clock::time_point event_start = Clock::now();
  if (!native_builder::build_impl(walk, root_rows, *sink)) return std::nullopt;
  const double event_ms = ms_since(event_start);
  // The walk already keeps each reading's adjacent terminals to the scope's
  // follows, an ignore terminal inside the token included; its label word
  // drops that ignore, so the sink must not check the pair around it again.
  native_boundary::FinishInputs finish;
  finish.terminal_count = terminals;
  finish.ignored_terminal = c.in.ignore;
  finish.terminal_components = *owners;
  finish.start_component = scope.start_component;
  std::optional<native_boundary::Finished> done = std::move(*sink).finish(finish);
  if (!done) return std::nullopt;
  const double total_ms = ms_since(start);
  if (c.settings.compile_profile_enabled || c.settings.profile_l2p_timing) {
    std::fprintf(stderr,
                 "[quenlor/profile][boundary_direct_identity] selected=true tokens=%zu states=%u total_ms=%.3f "
                 "event_ms=%.3f post=%s core=%s\n",
                 c.in.vocab->size(), tokenizer.num_states(), total_ms, event_ms, done->post.display().c_str(),
                 done->core.display().c_str());
  }
  dwa_merge::LocalIdMapTerminalDwa out;
  out.id_map = c.identity;
  out.dwa = std::move(done->dwa);
  const native_boundary::PostProfile& post = done->post;
  out.profile.terminal_dwa_ms = total_ms;
  out.profile.minimize_ms =
      post.import_ms + post.follows_ms + post.prune_ms + post.canonical_ms + post.crossing_ms + post.export_ms;
  out.profile.other_ms = done->core.import_ms + done->core.min_ms + done->core.compute_ms + done->core.export_ms;
  return out;
}

std::optional<ScopedIdentityBuild> build_identity_common(const ScopedIdentityInputs& in,
                                                         const std::optional<BorrowedObservation>& observation) {
  const Clock::time_point start = Clock::now();
  QUENLOR_INVARIANT(in.tokenizer != nullptr && in.vocab != nullptr && in.scope != nullptr,
                    "identity refinement without inputs");
  const PartitionSettings settings = PartitionSettings::read();
  const scope::BoundaryAnalysisScope& scope = *in.scope;
  IdentityRefinementInputs check{*in.tokenizer,
                                 *in.vocab,
                                 in.grammar_terminals,
                                 in.flat_table ? in.flat_table->size() : 0,
                                 scope.initial_domain.raw_size(),
                                 *scope.reset_states,
                                 std::nullopt,
                                 0};
  if (observation) {
    check.raw_to_local = observation->raw_to_local;
    check.local_states = observation->local_to_raw.size();
  }
  if (identity_refinement_declines(check)) return std::nullopt;
  const auto domain =
      static_cast<std::uint32_t>(observation ? observation->local_to_raw.size() : in.tokenizer->num_states());

  const bool packed = settings.boundary_pack_initial_tsids;
  std::vector<std::uint8_t> initial = flags_of(*scope.initial_domain.mask);
  const artifact::InternalIdMap identity =
      identity_internal_id_map(singleton_state_map(initial, domain, packed), *in.vocab);
  const double map_ms = ms_since(start);
  const Common c{in, observation, domain, identity, std::move(initial),
                 std::vector<std::uint8_t>(in.tokenizer->num_terminals(), 1), settings};

  std::optional<dwa_merge::LocalIdMapTerminalDwa> out;
  std::optional<NativeMinimizationFixedPoint> certificate;
  if (settings.boundary_direct_identity_entry) {
    out = direct_road(c);
  }
  if (out) {
    if (!observation && settings.validate_boundary_direct_identity) {
      const std::optional<dwa_merge::LocalIdMapTerminalDwa> ordinary = ordinary_road(c);
      if (!ordinary) return std::nullopt;
      native_boundary::validate(*out, *ordinary);
      std::fprintf(stderr, "[quenlor/validate][boundary_direct_identity] exact_graph=true exact_maps=true tokens=%zu\n",
                   in.vocab->size());
    }
    certificate = NativeMinimizationFixedPoint::from_native(out->dwa, in.ignore, settings.boundary_certified_root_support);
    if (settings.validate_boundary_certified_root_support && certificate && certificate->root_support) {
      const weight::Weight reference = native_support_reference(out->dwa);
      if (!(reference == *certificate->root_support)) {
        std::ostringstream shown;
        shown << "native root support is not backward-pushed: certified " << *certificate->root_support
              << ", reference " << reference;
        fail_internal_invariant(shown.str());
      }
      std::fprintf(stderr, "[quenlor/validate][native_root_support] exact_full_weight=true states=%zu\n",
                   out->dwa.states.size());
    }
  } else {
    if (observation) return std::nullopt;
    out = ordinary_road(c);
    if (!out) return std::nullopt;
  }

  out->profile.id_map_ms += map_ms;
  if (settings.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][boundary_identity_refinement] tokens=%zu states=%u initial=%zu packed=%s "
                 "map_ms=%.3f total_ms=%.3f\n",
                 in.vocab->size(), domain, scope.initial_domain.count(), packed ? "true" : "false", map_ms,
                 ms_since(start));
  }
  return ScopedIdentityBuild{std::move(*out), std::move(certificate)};
}

}  // namespace

std::optional<BorrowedObservation> BorrowedObservation::create(const lexer::Tokenizer& tokenizer,
                                                               std::span<const std::uint32_t> raw_to_local,
                                                               std::span<const std::uint32_t> local_to_raw) {
  const std::uint32_t n = tokenizer.num_states();
  if (tokenizer.has_virtual_runtime() || raw_to_local.size() != n) return std::nullopt;
  if (local_to_raw.empty() || local_to_raw.size() > kMaxObservedStates) return std::nullopt;
  for (std::size_t i = 0; i < local_to_raw.size(); ++i) {
    const std::uint32_t raw = local_to_raw[i];
    if (raw >= n || raw_to_local[raw] != i || (i > 0 && raw <= local_to_raw[i - 1])) return std::nullopt;
  }
  const auto mapped = static_cast<std::size_t>(
      std::count_if(raw_to_local.begin(), raw_to_local.end(), [](std::uint32_t l) { return l != kUnmappedId; }));
  if (mapped != local_to_raw.size()) return std::nullopt;
  for (std::uint32_t raw : local_to_raw) {
    for (std::uint32_t s : tokenizer.execute_from_state_end_only(std::string_view(), raw)) {
      if (s >= n || raw_to_local[s] == kUnmappedId) return std::nullopt;
    }
  }
  return BorrowedObservation{raw_to_local, local_to_raw};
}

std::optional<ScopedIdentityBuild> build_scoped_boundary_identity_with_certificate(ScopedIdentityInputs inputs) {
  return build_identity_common(inputs, std::nullopt);
}

std::optional<ScopedIdentityBuild> build_scoped_boundary_borrowed_identity_with_certificate(
    ScopedIdentityInputs inputs, std::span<const std::uint32_t> raw_to_local,
    std::span<const std::uint32_t> local_to_raw) {
  QUENLOR_INVARIANT(inputs.tokenizer != nullptr, "identity refinement without a tokenizer");
  std::optional<BorrowedObservation> observation =
      BorrowedObservation::create(*inputs.tokenizer, raw_to_local, local_to_raw);
  if (!observation) return std::nullopt;
  return build_identity_common(inputs, observation);
}

}  // namespace quenlor::terminal_dwa
