// Result-cache keys of dynamic masks: a canonical description of a state as
// the dynamic walk sees it.
//
// For every (tokenizer state, stack graph) entry of the state's parser map
// the key records the lexer side and every stack path (values top first,
// with one of its alternative disallowed-terminal records; a stack with
// several records gives a path per record). Paths are sorted inside an
// entry and entries are sorted and deduplicated, so two states that list
// the same entries in different orders get one key and one hash. The key is
// built into a reusable scratch; the cache compares a stored key against it
// in place and stores an owned copy. A state too large to describe (a graph
// deeper than 256, more than 4,096 paths in all) gets no key and is
// computed without the cache.
#pragma once

#include <cstdint>
#include <optional>

#include <absl/container/inlined_vector.h>

#include "quenlor/glr/gss/terminals_disallowed.h"
#include "runtime/artifact/dynamic_mask_cache.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/position/parser_state_map.h"

namespace quenlor::runtime::dynamic_mask {

inline constexpr std::size_t kLookupPathBudget = 4096;
inline constexpr std::uint32_t kLookupMaxDepth = 256;

// One stack path: one record of its accumulator and its values [start, end) in the
// scratch's value buffer, top first.
struct TransientPath {
  glr::TerminalsDisallowed accumulator;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// One parser-map entry: its lexer key and its paths [start, end) in the
// scratch's path buffer.
struct TransientEntry {
  artifact::DynamicMaskLexerStateKey key;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct DynamicMaskLookupScratch {
  absl::InlinedVector<std::uint32_t, 128> values;
  absl::InlinedVector<TransientPath, 8> paths;
  absl::InlinedVector<TransientEntry, 4> entries;

  // Whether `stored` describes the same state (entry by entry, path by path).
  bool matches_state(const artifact::DynamicMaskStateKey& stored) const;
  artifact::DynamicMaskStateKey to_owned_state_key() const;
};

struct DynamicMaskLookupQuery {
  std::uint64_t hash = 0;
  DynamicMaskLookupScratch scratch;
};

// The key of a state given by its parser map; none when it exceeds the
// bounds above. `observation_classes`: the key may name a terminal's
// observation class (the request's switch). `recursive`: the map is a recursive composition's, in the
// scoped coordinate; every lexer side is then its scoped state, tagged
// apart from the exact path's keys of the same constraint.
std::optional<DynamicMaskLookupQuery> dynamic_mask_lookup_query_for_vocab(const Constraint& constraint,
                                                                          const ParserStateMap& parser_states,
                                                                          const artifact::DynamicMaskVocab& vocab,
                                                                          bool observation_classes,
                                                                          bool recursive = false);

// After a commit: whether the state's next dynamic mask is already cached
// (asked only while the commit's result-cache switch is on).
bool dynamic_mask_state_has_cached_result(const Constraint& constraint, const ParserStateMap& parser_states,
                                          bool observation_classes);

}  // namespace quenlor::runtime::dynamic_mask
