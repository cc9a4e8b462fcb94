// The L2P build with terminal interchangeability: discovery, the
// representative build, expansion, follow restoration and forward-domain
// restriction, with the ordinary build wherever a step declines.
//
// Why the result reads the same words: a certified transport map of a
// member m and its representative r is a map of raw tokenizer states that
// commutes with every byte of the build's tokens and swaps m and r in every
// output, and it fixes the start state's behaviour. A member's first lexeme
// from s therefore ends where r's does from the image of s, and every later
// lexeme (read from the start state) is read alike by m and r. The
// representative build with the class-level follow rows holds every
// reading up to the members; the expansion puts the members back and the
// restoration takes out what the exact rows forbid.
#include "quenlor/terminal_dwa/l2p_interchange.h"

#include <array>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/terminal_dwa_equivalence.h"
#include "quenlor/terminal_dwa/terminal_interchange/discovery_round.h"
#include "quenlor/terminal_dwa/terminal_interchange/expansion.h"
#include "quenlor/terminal_dwa/terminal_interchange/follow_constraints.h"
#include "quenlor/terminal_dwa/terminal_interchange/forward_domains.h"
#include "quenlor/terminal_dwa/terminal_interchange/transport_modes.h"
#include "quenlor/terminal_dwa/l2p_settings.h"

namespace quenlor::terminal_dwa {

thread_local std::uint32_t TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH = 0;

bool l2p_terminal_interchangeability_strict_reference_enabled() {
  return l2p_terminal_interchangeability_strict_reference_enabled(L2pSettings::read());
}

bool l2p_terminal_interchangeability_strict_reference_enabled(const L2pSettings& settings) {
  return TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH == 0 &&
         settings.terminal_interchangeability_strict_reference_switch;
}

namespace {

using Clock = std::chrono::steady_clock;
using dwa_merge::LocalIdMapTerminalDwa;
namespace ti = terminal_interchange;

// Whether the rows, read among the active terminals, treat every class as
// one terminal: members of a class have equal rows, and every row holds
// all of a class or none of it. Then the class-level rows are exact.
bool rows_respect_classes(const ti::TiPartition& partition, const DisallowedFollows* rows,
                          const std::vector<std::uint32_t>& active, std::uint32_t terminals) {
  if (rows == nullptr) return true;
  // One row lookup per terminal, not one per pair.
  std::vector<const base::BitSet*> row_of(terminals, nullptr);
  for (const auto& [prev, row] : *rows) {
    if (prev < terminals) row_of[prev] = &row;
  }
  // Every terminal asked about is a class member or an active terminal,
  // all below `terminals`.
  const auto in_row = [&](std::uint32_t prev, std::uint32_t next) {
    const base::BitSet* row = row_of[prev];
    return row != nullptr && row->contains(next);
  };
  for (const auto& [key, members] : partition) {
    for (const std::uint32_t m : members) {
      for (const std::uint32_t x : active) {
        if (in_row(m, x) != in_row(key, x)) return false;
      }
    }
  }
  for (const std::uint32_t x : active) {
    for (const auto& [key, members] : partition) {
      const bool first = in_row(x, key);
      for (const std::uint32_t m : members) {
        if (in_row(x, m) != first) return false;
      }
    }
  }
  return true;
}

// Why the ordinary build serves, or "" when interchangeability may run.
const char* precondition(const l2p_reference::Inputs& in, std::size_t active, const L2pSettings& settings) {
  if (!settings.terminal_interchangeability) return "switch";
  if (in.map_only) return "map_only";
  // The expansion knows nothing of an initial-state domain or fixed maps.
  if (in.domain != nullptr || in.fixed_maps != nullptr) return "scope";
  if (active < 2) return "active";
  // Epsilon moves are read through the relevant powerset of the context's
  // topology; a virtual runtime has no states to map.
  if (in.tokenizer->has_virtual_runtime()) return "tokenizer";
  if (in.mask.size() != in.tokenizer->num_terminals()) return "terminals";
  return "";
}

}  // namespace

std::optional<LocalIdMapTerminalDwa> build_l2p_terminal_dwa(const l2p_reference::Inputs& in,
                                                            const ti::SharedTiTokenizerOutputCache* cache,
                                                            L2pInterchangeStats* stats_out) {
  return build_l2p_terminal_dwa(in, cache, L2pSettings::read(), stats_out);
}

std::optional<LocalIdMapTerminalDwa> build_l2p_terminal_dwa(const l2p_reference::Inputs& in,
                                                            const ti::SharedTiTokenizerOutputCache* cache,
                                                            const L2pSettings& settings,
                                                            L2pInterchangeStats* stats_out) {
  QUENLOR_INVARIANT(in.tokenizer != nullptr && in.vocab != nullptr, "L2P build without inputs");
  L2pInterchangeStats stats;
  const Clock::time_point started = Clock::now();
  const bool profile = settings.core.compile_profile_enabled || settings.core.profile_l2p_timing;
  const auto ordinary = [&](const char* why) {
    stats.declined = why;
    if (profile) {
      diag::line("[quenlor/profile][l2p_terminal_interchangeability] partition=%s declined=%s classes=%u "
                 "merged_terminals=%u ms=%.3f",
                 in.label.c_str(), why, stats.classes, stats.merged_terminals, ms_since(started));
    }
    if (stats_out != nullptr) *stats_out = stats;
    // The work before the decline is part of this partition's build time.
    const double before_ms = ms_since(started);
    std::optional<LocalIdMapTerminalDwa> built = l2p_reference::build(in, nullptr, settings);
    if (built) built->profile.terminal_dwa_ms += before_ms;
    return built;
  };
  const lexer::Tokenizer& tokenizer = *in.tokenizer;
  const auto T = static_cast<std::uint32_t>(in.mask.size());
  std::vector<std::uint8_t> active(in.mask.begin(), in.mask.end());
  std::vector<std::uint32_t> active_ids;
  for (std::uint32_t t = 0; t < T; ++t) {
    if (active[t] != 0) active_ids.push_back(t);
  }
  const std::size_t candidates = active_ids.size() - (in.ignore && *in.ignore < T && active[*in.ignore] != 0 ? 1 : 0);
  if (const char* why = precondition(in, candidates, settings); *why != '\0') return ordinary(why);

  const std::shared_ptr<const MaxLengthStatistic> statistic = max_length::cached_statistic(*in.vocab);
  ti::TiDiscoveryContext::Built built = ti::TiDiscoveryContext::try_new_with_output_cache(
      tokenizer, statistic->byte_present, cache, settings.interchange);
  auto* context = std::get_if<ti::TiDiscoveryContext>(&built);
  if (context == nullptr) return ordinary("context");
  stats.ran_discovery = true;
  const ti::TiDiscovery discovery = ti::discover_terminal_interchangeability(*context, active, in.ignore);
  const double discovery_ms = ms_since(started);
  stats.classes = static_cast<std::uint32_t>(discovery.partition.size());
  for (const auto& [key, members] : discovery.partition) {
    stats.merged_terminals += static_cast<std::uint32_t>(members.size() - 1);
  }
  if (!discovery.merged()) return ordinary("no_class");
  const bool exact_rows = rows_respect_classes(discovery.partition, in.disallowed, active_ids, T);
  if (!exact_rows && in.ignore && *in.ignore < T && active[*in.ignore] != 0) return ordinary("ignore_follows");

  const Clock::time_point rep_start = Clock::now();
  const std::vector<std::uint8_t> visible = ti::visible_output_raw_labels(discovery.partition, active);
  const DisallowedFollows none;
  const DisallowedFollows coalesced =
      ti::coalesced_disallowed_follows(discovery.partition, in.disallowed != nullptr ? *in.disallowed : none, T);
  l2p_reference::Inputs rep_inputs = in;
  rep_inputs.mask = visible;
  rep_inputs.disallowed = in.disallowed != nullptr ? &coalesced : nullptr;
  std::optional<LocalIdMapTerminalDwa> rep = l2p_reference::build(rep_inputs, nullptr, settings);
  const double rep_ms = ms_since(rep_start);
  if (!rep) {
    // A member reads a word exactly when its representative reads the
    // word's image, and the class-level rows forbid no more than the exact
    // ones: the partition reads nothing, and the ordinary build need not
    // run to say so.
    if (profile) {
      diag::line("[quenlor/profile][l2p_terminal_interchangeability] partition=%s reads_nothing=true classes=%u "
                 "merged_terminals=%u discovery_ms=%.3f representative_build_ms=%.3f total_ms=%.3f",
                 in.label.c_str(), stats.classes, stats.merged_terminals, discovery_ms, rep_ms, ms_since(started));
    }
    if (l2p_terminal_interchangeability_strict_reference_enabled(settings)) {
      std::optional<LocalIdMapTerminalDwa> baseline;
      {
        const TerminalInterchangeabilityStrictReferenceSuppress suppress;
        baseline = l2p_reference::build(in, nullptr, settings);
      }
      QUENLOR_INVARIANT(!baseline.has_value(), "terminal interchangeability changed the terminal DWA of partition " +
                                                   in.label + ": only the build without it reads words");
      diag::line("[quenlor/validate][l2p_terminal_interchangeability_strict_reference] partition=%s "
                 "merged_terminals=%u differs=false",
                 in.label.c_str(), stats.merged_terminals);
    }
    stats.reads_nothing = true;
    if (stats_out != nullptr) *stats_out = stats;
    return std::nullopt;
  }
  stats.representative_states = rep->dwa.states.size();

  const Clock::time_point expansion_start = Clock::now();
  const std::vector<ti::TerminalNwaTransportMode> modes =
      ti::binary_transport_modes_from_witnesses(tokenizer, active, discovery.partition, discovery.rounds);
  const artifact::ManyToOneIdMap& classes = rep->id_map.tokenizer_states;
  artifact::ManyToOneIdMap coordinates = ti::transport_coordinate_quotient(classes, modes);
  coordinates.reorder_internal_by_representative_key([&](std::uint32_t raw) {
    return raw < classes.original_to_internal.size() ? classes.original_to_internal[raw] : artifact::kUnmapped;
  });
  std::optional<weighted_automata::DWA> expanded =
      ti::expand_representative_dwa_after_minimization(rep->dwa, classes, coordinates, modes,
                                                       settings.ti_max_expanded_states);
  if (!expanded) return ordinary("expanded_states");
  if (!exact_rows && in.disallowed != nullptr) {
    expanded = ti::restore_raw_follow_constraints_impl(*expanded, *in.disallowed, T, in.ignore, nullptr, false).first;
  }
  ti::restrict_weights_to_forward_domains_in_place(*expanded);
  const double expansion_ms = ms_since(expansion_start);
  stats.expanded_states = expanded->states.size();

  LocalIdMapTerminalDwa out = std::move(*rep);
  out.dwa = std::move(*expanded);
  out.id_map.tokenizer_states = std::move(coordinates);
  out.profile.terminal_dwa_ms += discovery_ms + expansion_ms;
  if (profile) {
    diag::line("[quenlor/profile][l2p_terminal_interchangeability] partition=%s active=%zu classes=%u "
               "merged_terminals=%u rounds=%zu representative_states=%zu expanded_states=%zu exact_rows=%s "
               "discovery_ms=%.3f representative_build_ms=%.3f expansion_ms=%.3f total_ms=%.3f",
               in.label.c_str(), active_ids.size(), stats.classes, stats.merged_terminals, discovery.rounds.size(),
               stats.representative_states, stats.expanded_states, exact_rows ? "true" : "false", discovery_ms, rep_ms,
               expansion_ms, ms_since(started));
  }
  if (l2p_terminal_interchangeability_strict_reference_enabled(settings)) {
    std::optional<LocalIdMapTerminalDwa> baseline;
    {
      const TerminalInterchangeabilityStrictReferenceSuppress suppress;
      baseline = l2p_reference::build(in, nullptr, settings);
    }
    QUENLOR_INVARIANT(baseline.has_value(),
                      "terminal interchangeability changed the terminal DWA of partition " + in.label +
                          ": the build without it reads nothing");
    if (const std::optional<terminal_dwa_equivalence::Mismatch> mismatch =
            terminal_dwa_equivalence::compare(out, *baseline)) {
      fail_internal_invariant("terminal interchangeability changed the terminal DWA of partition " + in.label + ": " +
                              mismatch->display());
    }
    diag::line("[quenlor/validate][l2p_terminal_interchangeability_strict_reference] partition=%s "
               "merged_terminals=%u differs=false",
               in.label.c_str(), stats.merged_terminals);
  }
  if (stats_out != nullptr) *stats_out = stats;
  return out;
}

}  // namespace quenlor::terminal_dwa
