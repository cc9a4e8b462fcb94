// Merging per-partition terminal DWAs, and parser-DWA families, into one
// automaton over one global id space.
//
// Every merge consumes its inputs and returns a result whose weighted
// language (through its id map) is the union of the inputs' languages.
// Roads for terminal DWAs:
//   immediate: every input accepts only one-label words into one accepting
//     state; the result is a two-state DWA built from the accepting edges;
//   disjoint: no model token is mapped by two inputs; a product over state
//     tuples, deterministic without subset construction;
//   NWA union: every input remapped, united and determinized.
// A deferred singleton token list of an input is spelled out before its map
// is read.
//
// Switches (read at each merge by the forms without a Settings; a build
// that merges several times reads quenlor/dwa_merge/settings.h once and
// passes the value):
//   QUENLOR_PROFILE_COMPILE / QUENLOR_PROFILE_COMPILE_SUMMARY (presence):
//     profile lines on stderr.
//   QUENLOR_MINIMIZE_MERGED_TERMINAL_DWA, QUENLOR_COMPACT_MERGED_TERMINAL_DWA:
//     unset gives on for the NWA road and off for the disjoint road; a
//     trimmed "", "0" or "false" (any case) is off, anything else on.
//   QUENLOR_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE (presence):
//     checks the disjoint and token-deterministic roads against the
//     reference union.
//   Parser families (presence): QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION,
//     QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION,
//     QUENLOR_VALIDATE_DIRECT_TWO_PARSER_UNION.
//   QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES (number, 10,000,000; 0 gives the
//     default): the state budget of the disjoint-domain product and of the
//     direct two-DWA union, beyond which a CompilationResourceLimit is raised.
//     A two-family union below the direct one's size stops where the
//     determinization does (QUENLOR_WEIGHTED_DETERMINIZE_MAX_STATES).
//   Token-deterministic NWA merge (presence unless said):
//     QUENLOR_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS,
//     QUENLOR_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE (a number),
//     QUENLOR_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP,
//     QUENLOR_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE,
//     QUENLOR_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT,
//     QUENLOR_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA,
//     QUENLOR_PROFILE_TOKEN_NWA_REMAP_DETAIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/artifact/mapped_artifact.h"
#include "quenlor/dwa_merge/global_id_map.h"
#include "quenlor/dwa_merge/settings.h"
#include "quenlor/dwa_merge/types.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/terminal_automaton.h"

namespace quenlor::dwa_merge {

using artifact::MappedArtifact;
using weight::Weight;
using weighted_automata::DWA;

// (label, edge weight ∩ final weight) per edge in label order when `dwa` is
// two states, a non-accepting start whose every edge (label >= 0) meets the
// final weight of the other state, and that state accepting with no edge.
std::optional<std::vector<std::pair<std::int32_t, Weight>>> immediate_dwa_accepting_edges(const DWA& dwa);

bool inputs_have_disjoint_token_domains(const std::vector<LocalIdMapTerminalDwa>& inputs,
                                        std::uint32_t max_original_token_id);
// None when the token domains overlap.
std::optional<DWA> try_merge_disjoint_token_domain_dwas(const std::vector<LocalIdMapTerminalDwa>& inputs,
                                                        const InternalIdMap& global,
                                                        const std::vector<DirectTokenMap>* direct_token_maps,
                                                        std::uint32_t max_original_token_id);
std::optional<DWA> try_merge_disjoint_token_domain_dwas(const std::vector<LocalIdMapTerminalDwa>& inputs,
                                                        const InternalIdMap& global,
                                                        const std::vector<DirectTokenMap>* direct_token_maps,
                                                        std::uint32_t max_original_token_id, const Settings& settings);

LocalIdMapTerminalDwa merge_id_maps_and_terminal_dwas(std::vector<LocalIdMapTerminalDwa> inputs,
                                                      std::size_t num_raw_tsids, std::uint32_t max_original_token_id);
// The caller promises that no token is mapped by two inputs.
LocalIdMapTerminalDwa merge_id_maps_and_terminal_dwas_proven_disjoint(std::vector<LocalIdMapTerminalDwa> inputs,
                                                                      std::size_t num_raw_tsids,
                                                                      std::uint32_t max_original_token_id);
LocalIdMapTerminalDwa merge_id_maps_and_terminal_dwas_impl(std::vector<LocalIdMapTerminalDwa> inputs,
                                                           std::size_t num_raw_tsids,
                                                           std::uint32_t max_original_token_id, bool proven_disjoint,
                                                           const Settings& settings);
// No immediate road and no switches; always minimizes and compacts.
LocalIdMapTerminalDwa merge_local_id_maps_and_terminal_dwas(std::vector<LocalIdMapTerminalDwa> inputs,
                                                            std::size_t num_raw_tsids,
                                                            std::uint32_t max_original_token_id);
MappedArtifact<DWA> merge_mapped_dwas(std::vector<MappedArtifact<DWA>> inputs, std::size_t num_raw_tsids,
                                      std::uint32_t max_original_token_id);
InternalIdMap merge_internal_id_maps_only(const std::vector<const InternalIdMap*>& maps, std::size_t num_raw_tsids,
                                          std::uint32_t max_original_token_id);

// Token-deterministic NWA of inputs with disjoint token domains: one fused
// start state, no determinization. None for fewer than two inputs or
// overlapping domains.
struct TokenDeterministicMerge {
  MappedArtifact<weighted_automata::TerminalAutomaton> merged;
  TerminalDwaPhaseProfile profile;
};
std::optional<TokenDeterministicMerge> try_merge_id_maps_and_token_deterministic_nwa(
    const std::vector<LocalIdMapTerminalDwa>& inputs, std::size_t num_raw_tsids,
    std::uint32_t max_original_token_id);
std::optional<TokenDeterministicMerge> try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(
    const std::vector<LocalIdMapTerminalDwa>& inputs, std::size_t num_raw_tsids,
    std::uint32_t max_original_token_id);
std::optional<TokenDeterministicMerge> try_merge_id_maps_and_token_deterministic_nwa_impl(
    const std::vector<LocalIdMapTerminalDwa>& inputs, std::size_t num_raw_tsids,
    std::uint32_t max_original_token_id, bool proven_disjoint, const Settings& settings);

// Parser DWAs read their default label as a fallback: a row's default edge
// serves only the stack symbols the row has no edge of its own for, and a
// top-accept map's default entry only the labels without an entry.
inline constexpr std::int32_t kParserDefaultLabel = 0x7FFFFFFE;

// Every union road pairs edges label by label, which would let one input's
// own edge on a label hide another input's default edge for it. This copies
// each default arc onto the labels that some state read together with it
// (by a label word, weights aside) has an edge of its own for, copies
// included, to a fixed point. No input's reading changes, and afterwards a
// label-wise union reads as the union of the inputs. The tuples of states
// read together are counted against the product budget of the merge.
// Three or more parser families with default edges and shared tokens are
// united exactly (NWA union and determinization) instead of by the
// terminal-DWA merge, whose weight-driven minimisation may drop an edge that
// still keeps its symbol from a default. The exact and direct unions drop an
// edge whose weight its path has spent; where a default would then serve the
// symbol, they keep an edge for it into a dead state instead (the walk that
// finds these counts against the same budget).
void spell_out_defaults_read_together(const std::vector<DWA*>& dwas, const Settings& settings);

// Unites `from` into `into`, both maps read with the default entry as a
// fallback: a label on one side only also takes the other side's default.
// `unite(into_value, from_value)` adds a value into another.
template <typename V, typename Unite>
void unite_with_default_fallback(std::map<std::int32_t, V>& into, const std::map<std::int32_t, V>& from,
                                 Unite&& unite) {
  const auto into_default = into.find(kParserDefaultLabel);
  const bool has_into_fallback = into_default != into.end();
  const V into_fallback = has_into_fallback ? into_default->second : V{};
  const auto from_default = from.find(kParserDefaultLabel);
  for (auto& [label, value] : into) {
    if (label != kParserDefaultLabel && from_default != from.end() && !from.contains(label)) {
      unite(value, from_default->second);
    }
  }
  for (const auto& [label, value] : from) {
    auto [slot, fresh] = into.try_emplace(label, value);
    if (!fresh) {
      unite(slot->second, value);
    } else if (label != kParserDefaultLabel && has_into_fallback) {
      slot->second = into_fallback;
      unite(slot->second, value);
    }
  }
}

// Two DWAs over one id map united by a product that carries each side's
// residual weight; both are consumed.
DWA union_two_parser_dwas_direct(DWA first, DWA second);
DWA union_two_parser_dwas_direct(DWA first, DWA second, const Settings& settings);

// States two parser families need together before the direct union is
// taken without being asked for.
inline constexpr std::size_t kDirectTwoParserUnionMinStates = 16384;

MappedArtifact<DWA> merge_mapped_parser_dwas(std::vector<MappedArtifact<DWA>> inputs, std::uint32_t num_raw_tsids,
                                             std::uint32_t max_original_token_id);
MappedArtifact<DWA> merge_mapped_parser_dwas(std::vector<MappedArtifact<DWA>> inputs, std::uint32_t num_raw_tsids,
                                             std::uint32_t max_original_token_id, const Settings& settings);
// Families that accept right after one label become the label -> weight
// overlay instead of entering the automaton.
using TopAcceptOverlay = std::map<std::int32_t, Weight>;
MappedArtifact<std::pair<DWA, TopAcceptOverlay>> merge_mapped_parser_dwas_with_top_accept(
    std::vector<MappedArtifact<DWA>> inputs, std::uint32_t num_raw_tsids, std::uint32_t max_original_token_id);
MappedArtifact<std::pair<DWA, TopAcceptOverlay>> merge_mapped_parser_dwas_with_top_accept(
    std::vector<MappedArtifact<DWA>> inputs, std::uint32_t num_raw_tsids, std::uint32_t max_original_token_id,
    const Settings& settings);

}  // namespace quenlor::dwa_merge
