// The scoped boundary build: the follow relation of the scope, one exact
// multi-terminal build over the scope's domain, and the crossing filter.
#include "quenlor/terminal_dwa/scope/scoped_boundary_build.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l2p_reference.h"
#include "quenlor/terminal_dwa/scope/crossing_paths.h"
#include "../switches.h"

namespace quenlor::terminal_dwa::scope {
namespace {

std::string list(const std::vector<std::uint32_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

std::string lists(const std::vector<std::vector<std::uint32_t>>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += list(values[i]);
  }
  return out + "]";
}

void print_map(const char* head, const artifact::ManyToOneIdMap& map) {
  std::fprintf(stderr, "%s o2i=%s classes=%s reps=%s\n", head, list(map.original_to_internal).c_str(),
               lists(map.internal_to_originals).c_str(), list(map.representative_original_ids).c_str());
}

}  // namespace

DisallowedFollows scope_follows(const DisallowedFollows* disallowed, std::optional<std::uint32_t> ignore,
                                const std::optional<lexer::BitSet>& filter) {
  DisallowedFollows out = disallowed != nullptr ? ignore_transparent_disallowed_follows(*disallowed, ignore)
                                                : DisallowedFollows{};
  if (!filter) return out;
  for (std::uint64_t t : filter->iter_ones()) {
    out.erase(static_cast<std::uint32_t>(t));
    for (auto& [key, row] : out) {
      if (t < row.len()) row.clear(t);
    }
  }
  for (auto it = out.begin(); it != out.end();) {
    it = it->second.is_empty() ? out.erase(it) : std::next(it);
  }
  return out;
}

std::optional<dwa_merge::LocalIdMapTerminalDwa> build_l2p_id_map_and_terminal_dwa_mode(
    const L2pIdentityInputs& in) {
  QUENLOR_INVARIANT(in.tokenizer != nullptr && in.vocab != nullptr && in.identity != nullptr,
                    "identity L2P build without inputs");
  const std::optional<lexer::BitSet> none;
  const DisallowedFollows follows =
      scope_follows(in.disallowed, in.ignore, in.boundary.terminal_filter ? *in.boundary.terminal_filter : none);
  const std::vector<std::uint32_t>& tsid = in.identity->tokenizer_states.original_to_internal;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
  for (std::uint32_t s = 0; s < in.initial.size() && s < tsid.size(); ++s) {
    if (in.initial[s] != 0 && tsid[s] != artifact::kUnmapped) reads.emplace_back(tsid[s], s);
  }
  std::sort(reads.begin(), reads.end());
  l2p_reference::Inputs l2p;
  l2p.label = in.label;
  l2p.tokenizer = in.tokenizer;
  l2p.vocab = in.vocab;
  l2p.mask = in.active;
  l2p.disallowed = &follows;
  l2p.ignore = in.ignore;
  l2p.flat = in.flat;
  l2p.fixed_maps = in.identity;
  l2p.fixed_reads = reads;
  std::optional<dwa_merge::LocalIdMapTerminalDwa> built = l2p_reference::build(l2p);
  if (built && in.boundary.owners != nullptr) {
    built->dwa = postprocess::filter_dwa_to_crossing_paths(built->dwa, *in.boundary.owners, in.boundary.start_component);
  }
  return built;
}

dwa_merge::LocalIdMapTerminalDwa build_scoped_boundary_id_map_and_terminal_dwa_with_filter(
    const ScopedBuildInputs& in) {
  QUENLOR_INVARIANT(in.tokenizer != nullptr && in.vocab != nullptr && in.scope != nullptr,
                    "scoped boundary build without inputs");
  const lexer::Tokenizer& tokenizer = *in.tokenizer;
  const BoundaryAnalysisScope& scope = *in.scope;
  if (in.context != nullptr) {
    QUENLOR_INVARIANT(in.context->tokenizer == &tokenizer, "boundary shared context tokenizer mismatch");
  }
  const bool debug = debug_scoped_boundary();
  if (debug) print_map("SCOPED_INPUT", scope.initial_domain.state_map);
  lexer::StateList resets = tokenizer.deterministic_reset_states();
  std::vector<std::uint32_t> sorted(resets.begin(), resets.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  QUENLOR_INVARIANT(sorted == *scope.reset_states,
                    "boundary analysis scope reset domain must match the current-link tokenizer: tokenizer " +
                        list(sorted) + ", scope " + list(*scope.reset_states));
  QUENLOR_INVARIANT(scope.initial_domain.raw_size() == tokenizer.num_states(),
                    "boundary analysis scope domain must cover the tokenizer states");

  const DisallowedFollows follows = scope_follows(in.disallowed, in.ignore, scope.terminal_filter);
  std::vector<std::uint8_t> mask = in.active;
  if (mask.empty()) mask.assign(in.terminal_count, 1);
  l2p_reference::Inputs l2p;
  l2p.label = "l2p";
  l2p.tokenizer = &tokenizer;
  l2p.vocab = in.vocab;
  l2p.mask = mask;
  l2p.disallowed = &follows;
  l2p.ignore = in.ignore;
  l2p.flat = in.flat;
  l2p.domain = &scope.initial_domain.state_map;
  std::optional<dwa_merge::LocalIdMapTerminalDwa> built = l2p_reference::build(l2p);
  dwa_merge::LocalIdMapTerminalDwa out;
  if (built) {
    out = std::move(*built);
  } else {
    // No pair reads: the bare automaton over the domain and one class per token.
    out.id_map.tokenizer_states = scope.initial_domain.state_map;
    std::vector<std::uint32_t> ids(in.vocab->entries().ids().begin(), in.vocab->entries().ids().end());
    out.id_map.deferred_vocab_singleton_original_ids = std::make_shared<const std::vector<std::uint32_t>>(ids);
  }
  if (debug) print_map("SCOPED_FAMILY name=l2p", out.id_map.tokenizer_states);
  if (scope.crossing_only) {
    out.dwa = postprocess::filter_dwa_to_crossing_paths(out.dwa, *scope.ownership->terminal_owners,
                                                        scope.start_component);
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::scope
