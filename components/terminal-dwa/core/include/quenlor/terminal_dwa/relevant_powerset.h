// The relevant-powerset view: the subset construction of a tokenizer with
// epsilon moves, restricted to the relevant bytes, to raw states that can
// match or still reach an active terminal (when a mask is given), and, with
// a tokenizer-state map, built over its classes (each acting through its
// representative raw state).
//
// Configurations are seeded from every raw state (or class) in ascending
// order, then discovered breadth-first and numbered in order of first
// interning, so numbering depends on nothing but the inputs. A bounded
// budget caps configurations and edges; an unbounded build stops at
// QUENLOR_ANALYSIS_VIEW_MAX_STATES configurations. Over either, the build
// reports how far it got instead of a view.
//
// `build_bounded_analysis_view_from_relevant_powerset` narrows a view to
// what the vocabulary exercises: configurations and transitions that whole
// tokens take from the raw starts' configurations, or that token suffixes
// take from the start configuration.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/bounded_analysis_view.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"

namespace quenlor::terminal_dwa {

struct RelevantPowersetBudget {
  bool bounded = false;
  std::uint64_t max_configurations = 0;
  std::uint64_t max_edges = 0;

  static RelevantPowersetBudget unbounded() { return {}; }
  static RelevantPowersetBudget limited(std::uint64_t configurations, std::uint64_t edges) {
    return {true, configurations, edges};
  }
};

struct RelevantPowersetWork {
  std::uint64_t configurations = 0;
  std::uint64_t edges = 0;
  bool operator==(const RelevantPowersetWork&) const = default;
  std::string debug_string() const;
};

struct RelevantPowersetEdge {
  std::uint8_t byte = 0;
  std::uint32_t target = 0;
  bool operator==(const RelevantPowersetEdge&) const = default;
};

struct RelevantPowersetView {
  std::vector<FlatDfaState> states;  // per configuration
  std::vector<std::uint8_t> relevant_bytes;  // ascending
  std::vector<std::uint32_t> edge_offsets;   // configurations + 1
  std::vector<RelevantPowersetEdge> edges;   // never to the empty configuration
  SharedU32s raw_to_config;                  // per raw state
  SharedConfigurations configurations;       // members: raw states, or classes of the map
  std::uint32_t start = 0;                   // the configuration of raw state 0

  // Consumes the view: a dense table of its edges.
  TokenizerView into_tokenizer_view() &&;
};

std::variant<RelevantPowersetView, RelevantPowersetWork> try_build_relevant_powerset_view(
    const lexer::Tokenizer& tokenizer, const std::array<bool, 256>& relevant_bytes,
    std::optional<TerminalMask> active_terminals, const artifact::ManyToOneIdMap* state_map,
    RelevantPowersetBudget budget);

// What an unmasked, unmapped build holds whatever its bytes: each raw
// state's closure interned in raw order (the ids every such build gives its
// seeds) and each raw state's and seed's outputs. Built once per tokenizer,
// it leaves each byte selection only its own expansion. Nothing under
// QUENLOR_DISABLE_SHARED_POWERSET_SEEDS.
struct RelevantPowersetSeeds {
  ConfigInterner seeds;
  std::vector<std::uint32_t> raw_to_config;
  std::vector<FlatDfaState> per_raw;
  std::vector<FlatDfaState> seed_states;  // per seed
  // Every raw transition as (source, target), grouped by byte and ascending
  // by source within a byte: a selection gathers its rows from its bytes.
  // Made for the second build, so a compile with one selection reads each
  // row once; the rows are the same either way.
  struct ByteGroups {
    std::array<std::uint32_t, 257> offsets{};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> transitions;
  };
  mutable std::atomic<std::uint64_t> builds{0};
  fork_safe::OnceValue<ByteGroups> byte_groups;
};
std::shared_ptr<const RelevantPowersetSeeds> build_relevant_powerset_seeds(const lexer::Tokenizer& tokenizer);

// The same view and the same refusals as the unmasked, unmapped build above,
// from `seeds` built for `tokenizer`.
std::variant<RelevantPowersetView, RelevantPowersetWork> try_build_relevant_powerset_view(
    const lexer::Tokenizer& tokenizer, const RelevantPowersetSeeds& seeds, const std::array<bool, 256>& relevant_bytes,
    RelevantPowersetBudget budget);

BoundedAnalysisView build_bounded_analysis_view_from_relevant_powerset(const RelevantPowersetView& view,
                                                                       std::span<const std::size_t> raw_starts,
                                                                       std::span<const std::string_view> tokens);

namespace relevant_powerset_detail {
// Raw states above which the unmapped expansion of a many-state
// configuration trades its per-byte buckets for a second pass.
inline constexpr std::uint32_t kBucketMaxRawStates = 65'536;
// The construction with that threshold given and the unmapped expansion's
// bulk row reads on or off (off: every row through the tokenizer's
// iterator), and with shared seeds or without, so every expansion can be
// compared on small tokenizers.
std::variant<RelevantPowersetView, RelevantPowersetWork> try_build(const lexer::Tokenizer& tokenizer,
                                                                   const std::array<bool, 256>& relevant_bytes,
                                                                   std::optional<TerminalMask> active_terminals,
                                                                   const artifact::ManyToOneIdMap* state_map,
                                                                   RelevantPowersetBudget budget,
                                                                   std::uint32_t bucket_max_raw_states,
                                                                   bool direct_rows,
                                                                   const RelevantPowersetSeeds* seeds = nullptr);
}  // namespace relevant_powerset_detail

}  // namespace quenlor::terminal_dwa
