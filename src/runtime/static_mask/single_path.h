// The short-parse static road: when a state's stacks are few and short,
// each stack is read as a flat path through the parser DWA with dense word
// operations, without the queue's graphs. Identical paths are walked once
// and replayed. Declines (none) outside its bounds; otherwise it gives the
// same internal tokens as the queue walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "runtime/constraint/token_queries.h"
#include "runtime/position/parser_state_map.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_mask {

struct SinglePathLimits {
  static constexpr std::size_t kMaxEntries = 128;
  static constexpr std::uint32_t kMaxDepth = 64;
  static constexpr std::size_t kMaxStacksPerEntry = 16;
  static constexpr std::size_t kMaxPaths = 128;
  static constexpr std::size_t kMaxValues = 1024;
  static constexpr std::size_t kMaxOps = 1024;
  // Counting pass before re-collecting every entry as stacks.
  static constexpr std::size_t kCountingPassEntries = 64;
};

struct SinglePathResult {
  Words dense;
  bool grouped = false;
  std::size_t plans = 0;
  std::size_t paths = 0;
  // Some final set went straight into the direct mask; `dense` then holds
  // only the rest.
  bool direct_output = false;
};

struct SinglePathOptions {
  // The state accepts: answer (all zero if need be) even when no final
  // weight was met. `is_accepting`, when given, is asked only then.
  bool accepting = false;
  std::function<bool()> is_accepting;
  // QUENLOR_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK: only single-path
  // graphs are served.
  bool stacks_fallback = true;
  // Answers the seed pairs the tables lack.
  BlockedTokenScan scan;
  // Given (with `caches`): the caller's body, cleared first; final sets the
  // tables mark for it are written straight into it, and only the rest
  // goes to the internal result.
  std::span<std::uint32_t> direct_mask;
  const TokenMaskCaches* caches = nullptr;
  // The constraint's parser: which terminals a top state shifts, for
  // direct-regular completions.
  const parser_backend::TemplateParser* parser = nullptr;
};

std::optional<SinglePathResult> try_single_path_internal(const StaticMaskTables& tables, const ParserStateMap& states,
                                                         const SinglePathOptions& options);

}  // namespace quenlor::runtime::static_mask
