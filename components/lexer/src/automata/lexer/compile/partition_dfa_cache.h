// The process-wide cache of partition DFAs: what a lexer partition's
// expressions compile to, kept across compiles so that grammars sharing a
// terminal (JSON Schemas repeat the same string, number and whitespace
// shapes) determinize and minimize it once.
//
// An entry is keyed by the road that compiled it, the partition's
// expressions in order (compared by content, hashed without reference
// identities) and the whole lexer Settings value; a partition's DFA is a
// function of those alone, so a hit returns exactly what the compile would.
// The cache holds its own copy and hands out copies, of DFAs up to 1,024
// states only (larger ones were never met twice and cost a copy each time).
// Its size is the estimated bytes of its DFAs and key expressions, bounded by
// Settings::partition_dfa_cache_max_bytes
// (QUENLOR_LEXER_PARTITION_DFA_CACHE_MAX_BYTES, 32 MiB): least recently used
// entries leave first, and an entry above a quarter of the bound is never
// kept.
// With the bound 0 or any of the lexer's profile switches on, the cache is
// neither read nor written, so profile lines keep describing the compile.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "automata/lexer/switches.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::lexer {

// The builds whose partition DFAs are cached; one road's result is never
// served to another (the exact runtime road keeps some partitions dense).
enum class PartitionDfaRoad : std::uint8_t { kStandard = 1, kExactRuntime = 2 };

// The DFA of `exprs` on `road`: the cached copy when there is one, else
// build() (which must be a function of the road, the expressions and the
// settings only), kept when it fits. Safe to call from pool threads at once;
// two threads missing the same key both build, and the first result stays.
DFA cached_partition_dfa(PartitionDfaRoad road, std::span<const Expr> exprs, const Settings& settings,
                         const std::function<DFA()>& build);

struct PartitionDfaCacheStats {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};
// The cache's figures since the process started (or the last clear).
PartitionDfaCacheStats partition_dfa_cache_stats();
// Drops every entry and zeroes the figures.
void clear_partition_dfa_cache();

}  // namespace quenlor::lexer
