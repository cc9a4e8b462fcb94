// Deterministic views of a tokenizer with epsilon moves, bounded to what the
// vocabulary's tokens exercise.
//
// A configuration is an ascending set of raw states closed under singleton
// epsilon closure (and, under an active-terminal projection, restricted to
// raw states that match or may still reach an active terminal). The
// topology builder starts from given raw states and walks every token
// prefix (optionally every token suffix from the root) through the byte
// trie, computing each (configuration, byte) step at most once; the
// configurations it meets are numbered in order of first interning, so two
// runs (and any thread count) give the same numbering. Materialising turns
// the topology into a `BoundedAnalysisView`: one `FlatDfaState` per
// configuration (the masked unions of its members' lists) and the
// transition table of the steps tokens take, shared with the topology.
//
// A materialised view costs a kibibyte per configuration: builds without a
// budget stop above QUENLOR_ANALYSIS_VIEW_MAX_STATES configurations and
// report their work instead of a view; callers then keep their other road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/analysis_trie.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"

namespace quenlor::terminal_dwa {

using Configuration = std::vector<std::uint32_t>;
using SharedConfigurations = std::shared_ptr<const std::vector<Configuration>>;
using SharedU32s = std::shared_ptr<const std::vector<std::uint32_t>>;

// Configurations numbered densely in order of first interning.
struct ConfigInterner {
  absl::flat_hash_map<Configuration, std::uint32_t> ids;
  std::vector<Configuration> configurations;
};
std::uint32_t intern_config(Configuration config, ConfigInterner& interner);

// One flag per raw state: it matches or may reach a terminal `mask` passes.
std::vector<std::uint8_t> active_raw_states(const lexer::Tokenizer& tokenizer, TerminalMask mask);
// The members `active` flags (all without flags), ascending, unique.
Configuration project_raw_config(Configuration config, const std::vector<std::uint8_t>* active);

// The union over `states` of their matched (or possible future) terminal
// ids that pass `mask` (all without one), ascending, unique.
std::vector<std::size_t> filtered_config_groups(const lexer::Tokenizer& tokenizer,
                                                std::span<const std::uint32_t> states,
                                                std::optional<TerminalMask> mask, bool matched);

struct TokenBoundedAnalysisWork {
  std::size_t configurations = 0;
  std::size_t trie_visits = 0;
  bool operator==(const TokenBoundedAnalysisWork&) const = default;
  // "TokenBoundedAnalysisWork { configurations: N, trie_visits: N }"
  std::string debug_string() const;
};

struct TokenBoundedAnalysisBudget {
  std::size_t max_configurations = 0;
  std::size_t max_trie_visits = 0;
};

struct TokenBoundedAnalysisTopology {
  SharedConfigurations configurations;
  SharedU32s transitions;  // configurations x 256, u32::MAX none or never computed
  SharedU32s raw_to_config;  // per raw state; u32::MAX for a raw state that is no start
  std::size_t root = 0;
  TokenBoundedAnalysisWork work;
};

struct BoundedAnalysisView;

struct TopologyFlags {
  bool combine_starts = false;
  bool suffix_walk = false;
  bool sorted_tokens = false;
};

// The topology from `starts`, or the work reached when `budget` ran out.
// `flat` (raw states x 256), when given, stands for the tokenizer's steps.
// `trie`, when given and common-first-byte mode is off, stands for the trie
// of `tokens`. QUENLOR_DISABLE_TRIE_FRONTIER_EXPANSION (presence) walks per
// configuration instead of by frontiers; QUENLOR_PROFILE_COMPILE prints a
// "[token_bounded_topology]" line.
std::variant<TokenBoundedAnalysisTopology, TokenBoundedAnalysisWork> build_bounded_analysis_topology_impl(
    const lexer::Tokenizer& tokenizer, std::optional<std::span<const std::uint32_t>> flat,
    std::span<const std::size_t> starts, std::span<const std::string_view> tokens, TopologyFlags flags,
    std::optional<TerminalMask> active_terminals, std::optional<TokenBoundedAnalysisBudget> budget,
    const TokenBoundedAnalysisTrie* trie);

// The flat view over a topology's configurations; `raw_to_config` names the
// configuration of each start raw state (u32::MAX for the others).
struct BoundedAnalysisView {
  std::vector<FlatDfaState> states;
  SharedU32s transitions;
  std::size_t root = 0;
  std::vector<std::uint32_t> raw_to_config;

  // The view as the analyses read it (start = root); shares the table.
  TokenizerView tokenizer_view() const { return {states, transitions, root}; }
};

BoundedAnalysisView materialize_bounded_analysis_view(const lexer::Tokenizer& tokenizer,
                                                      std::optional<TerminalMask> mask,
                                                      std::span<const Configuration> configurations,
                                                      std::size_t root, SharedU32s transitions,
                                                      std::vector<std::uint32_t> raw_to_config);
// Projects onto the active raw states when `mask` is given, then materialises.
BoundedAnalysisView materialize(const TokenBoundedAnalysisTopology& topology, const lexer::Tokenizer& tokenizer,
                                std::optional<TerminalMask> mask);
// For a topology built under the projection: the lists use `mask`.
BoundedAnalysisView materialize_already_projected(const TokenBoundedAnalysisTopology& topology,
                                                  const lexer::Tokenizer& tokenizer,
                                                  std::optional<TerminalMask> mask);

// A view, or the work a build reached when it stopped at its budget or at
// QUENLOR_ANALYSIS_VIEW_MAX_STATES.
struct BoundedAnalysisViewBuild {
  std::optional<BoundedAnalysisView> view;
  TokenBoundedAnalysisWork work;
};

// Suffix walk; the mask at materialisation.
BoundedAnalysisViewBuild build_bounded_analysis_view_with_trie(const lexer::Tokenizer& tokenizer,
                                                               std::span<const std::size_t> starts,
                                                               std::span<const std::string_view> tokens,
                                                               std::optional<TerminalMask> mask,
                                                               const TokenBoundedAnalysisTrie* trie);
// All starts as one configuration, a trie of the tokens; the mask at
// materialisation.
BoundedAnalysisViewBuild build_token_bounded_analysis_view_from_combined_starts(
    const lexer::Tokenizer& tokenizer, std::span<const std::size_t> starts, std::span<const std::string_view> tokens,
    std::optional<TerminalMask> mask);
// The same over an optional prebuilt trie.
BoundedAnalysisViewBuild build_bounded_analysis_view_from_combined_starts_prefix_only_with_trie(
    const lexer::Tokenizer& tokenizer, std::span<const std::size_t> starts, std::span<const std::string_view> tokens,
    std::optional<TerminalMask> mask, const TokenBoundedAnalysisTrie* trie);
// Projected during the build, over the raw table `flat`.
BoundedAnalysisViewBuild build_token_bounded_analysis_view_projected_with_order(
    const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> flat, std::span<const std::size_t> starts,
    std::span<const std::string_view> tokens, bool sorted, std::optional<TerminalMask> mask,
    const TokenBoundedAnalysisTrie* trie);
// The same within `budget`: no view when it ran out.
BoundedAnalysisViewBuild try_build_token_bounded_analysis_view_projected_with_order(
    const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> flat, std::span<const std::size_t> starts,
    std::span<const std::string_view> tokens, bool sorted, std::optional<TerminalMask> mask,
    const TokenBoundedAnalysisTrie* trie, TokenBoundedAnalysisBudget budget);

}  // namespace quenlor::terminal_dwa
