// The optional adaptive runtime tokenizer of a static compile
// (QUENLOR_RUNTIME_FULL_ADAPTIVE): the runtime tokenizer replaced by its
// full determinization, whose product states each stand for a set of source
// states, followed by every source state as a fallback state. The TSID map
// is rebuilt for the new states and each product state records the source
// states it stands for. A determinization past its limits, or a product or
// fallback state without an internal TSID, leaves everything as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::compiler::static_compile {

// QUENLOR_RUNTIME_FULL_ADAPTIVE, falsy-off (valid UTF-8, Unicode-trimmed);
// off. Read at each compile.
bool runtime_full_adaptive_enabled();
// QUENLOR_ADAPTIVE_LEXER_MAX_STATES (8192 here) and
// QUENLOR_ADAPTIVE_LEXER_MAX_TRANSITION_GROWTH_PERCENT (600): numbers
// (valid UTF-8, ASCII-trimmed), 0 or unparsable giving the default.
std::uint64_t adaptive_runtime_max_states();
std::uint64_t adaptive_runtime_transition_growth_percent();

// The state limit (never above the source's own count, at least 1) and the
// transition limit (the source's transitions times the percent, saturating,
// at least 1).
std::uint64_t adaptive_state_limit(std::uint32_t source_states, std::uint64_t configured);
std::uint64_t adaptive_transition_limit(std::uint64_t source_transitions, std::uint64_t percent);

// The TSID set of each product state: the exact source state's TSID alone,
// else the distinct TSIDs of its subset, ascending. None when some state the
// sets read has no TSID below `tsid_count`, or a set comes out empty.
struct ProductTsids {
  std::vector<std::vector<std::uint32_t>> sets;
  std::uint64_t exact_closure_states = 0;
  std::uint64_t singleton_states = 0;
  std::uint64_t multi_tsid_states = 0;
  std::uint64_t max_distinct_tsids = 0;
};
std::optional<ProductTsids> product_tsid_sets(const std::vector<std::vector<std::uint32_t>>& subsets,
                                              std::span<const std::uint32_t> exact_sources,
                                              std::span<const std::uint32_t> source_tsids, std::size_t tsid_count);

struct AdaptiveRuntimeTokenizer {
  std::shared_ptr<lexer::Tokenizer> tokenizer;
  // The new tokenizer's state map (each state's smallest TSID).
  artifact::ManyToOneIdMap state_map;
  // Per TSID, the states whose TSID set holds it, ascending.
  std::vector<std::vector<std::uint32_t>> internal_tsid_to_states;
  std::uint32_t source_state_offset = 0;
  std::vector<std::uint32_t> product_source_offsets;
  std::vector<std::uint32_t> product_source_states;
  std::vector<std::uint32_t> product_exact_source_states;
};

// The step over `source` and its state map; none when it is switched off or
// refuses. `profile` prints its line either way. With `exact_products` it
// also refuses (reason=inexact_product_state) a determinization with a
// product state that no single source state's closure is: the static mask
// tables key their exclusions by one source state, and such a state has
// none.
std::optional<AdaptiveRuntimeTokenizer> adaptive_runtime_tokenizer(const lexer::Tokenizer& source,
                                                                   const artifact::ManyToOneIdMap& source_map,
                                                                   bool profile, bool exact_products = false);

}  // namespace quenlor::compiler::static_compile
