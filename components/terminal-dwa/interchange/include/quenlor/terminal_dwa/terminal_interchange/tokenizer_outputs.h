// Tokenizer outputs: what terminal interchangeability reads of every
// tokenizer state, the terminals the state has matched and the terminals it
// can still produce, indexed by state (rows) and by terminal (state lists),
// and the interning of the outputs into distinct pairs, output 0 always the
// empty pair and the rest numbered by first occurrence over increasing
// states. A family build shares one copy among its partitions through
// SharedTiTokenizerOutputCache; when classification already made the same
// index, its arrays are shared, never copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/fork_safe/once_value.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/relevant_powerset.h"
#include "quenlor/terminal_dwa/terminal_interchange/output_bits.h"
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"

namespace quenlor::terminal_dwa::terminal_interchange {

using U32Lists = std::vector<std::vector<std::uint32_t>>;
using SharedU32Lists = std::shared_ptr<const U32Lists>;

// The distinct outputs and one output id per state; both arrays shared.
struct OutputProjection {
  std::shared_ptr<const std::vector<OutputPair>> outputs;
  std::shared_ptr<const std::vector<std::uint32_t>> state_output_ids;
};

// The states [first, second) of chunk c when N states are split into k
// chunks on the parallel road.
std::pair<std::uint64_t, std::uint64_t> output_index_chunk(std::uint64_t n, std::uint64_t k, std::uint64_t c);

// Immutable but for the projection, which its first reader fills; the four
// arrays are shared by reference count with every holder.
class TiTokenizerOutputData {
 public:
  // Rows have one entry per state, state lists one per terminal; the caller
  // keeps them consistent (state s in list t exactly when t is in row s).
  TiTokenizerOutputData(SharedU32Lists matched_rows, SharedU32Lists future_rows,
                        SharedU32Lists matched_states_by_terminal, SharedU32Lists future_states_by_terminal);

  // All states of the tokenizer; on the certification pool from the
  // settings' parallel_output_index_min_states states on (the first form
  // reads the settings at each call).
  static TiTokenizerOutputData build(const lexer::Tokenizer& tokenizer);
  static TiTokenizerOutputData build(const lexer::Tokenizer& tokenizer, const InterchangeSettings& settings);
  // The same with the pool and threshold given: `pool` null, or fewer
  // states than `min_states`, keeps the work on the calling thread. Both
  // roads give equal arrays.
  static TiTokenizerOutputData build_on(const lexer::Tokenizer& tokenizer, tbb::task_arena* pool,
                                        std::uint64_t min_states);

  // The fixed-key hash under which the projection interns a pair.
  static std::uint64_t full_output_pair_hash(std::span<const std::uint32_t> first,
                                             std::span<const std::uint32_t> second);

  // Filled on first use (concurrent first readers wait); shared handles.
  const OutputProjection& full_output_projection() const;

  const SharedU32Lists& matched_rows() const { return matched_rows_; }
  const SharedU32Lists& future_rows() const { return future_rows_; }
  const SharedU32Lists& matched_states_by_terminal() const { return matched_states_by_terminal_; }
  const SharedU32Lists& future_states_by_terminal() const { return future_states_by_terminal_; }

 private:
  SharedU32Lists matched_rows_;
  SharedU32Lists future_rows_;
  SharedU32Lists matched_states_by_terminal_;
  SharedU32Lists future_states_by_terminal_;
  fork_safe::OnceValue<OutputProjection> projection_;
};

using SharedTiTokenizerOutputData = std::shared_ptr<const TiTokenizerOutputData>;

// One per terminal-DWA family build: empty, or filled once and then never
// changed. Of concurrent first `get`s exactly one value survives and every
// caller receives it.
class SharedTiTokenizerOutputCache {
 public:
  SharedTiTokenizerOutputCache() = default;

  // A filled cache sharing classification's output index, or nothing when
  // the index is absent or its shapes disagree.
  static std::optional<SharedTiTokenizerOutputCache> new_with_classify_bytesets(
      const SharedClassifyBytesets& bytesets);

  // The cached data, built from `tokenizer` on first use; the caller passes
  // the tokenizer the cache was made for (not checked).
  SharedTiTokenizerOutputData get(const lexer::Tokenizer& tokenizer) const;
  bool is_filled() const { return cell_.is_filled(); }

  // The tokenizer's relevant-powerset seeds, built on first use and kept
  // with the cache, so the partitions of one compile intern them once;
  // nothing for another tokenizer than the first asker's, or under
  // QUENLOR_DISABLE_SHARED_POWERSET_SEEDS (read once per cache).
  const RelevantPowersetSeeds* powerset_seeds(const lexer::Tokenizer& tokenizer) const;

 private:
  struct PowersetSeedsEntry {
    const lexer::Tokenizer* tokenizer = nullptr;
    std::shared_ptr<const RelevantPowersetSeeds> seeds;
  };
  fork_safe::OnceValue<SharedTiTokenizerOutputData> cell_;
  fork_safe::OnceValue<PowersetSeedsEntry> powerset_seeds_;
};

}  // namespace quenlor::terminal_dwa::terminal_interchange
