// The configuration transition table: the vocabulary walk's table over the
// lexer configurations of an NFA scan cache, for tokenizers with epsilon
// transitions (such as a grammar's partitions joined under an epsilon root).
//
// Its states are scan-cache ids: interned configurations, or single
// epsilon-free tokenizer states tagged with 0x80000000 (plain state numbers
// when the tokenizer has no epsilon transitions). Cells of tagged sources
// are memoised in lazily allocated 256-entry rows (next id in bits 0-31, the
// finalizer flag in bit 32, all ones for not computed), start values of raw
// targets in a second memo; configuration steps are memoised by the scan
// cache itself. Future-terminal tests are memoised per (id, terminal).
// With the bounded memo on (QUENLOR_BOUNDED_HIGH_RAW_MEMO), raw sources and
// targets from state 1024 on go to small direct-mapped memos instead, so a
// large state number allocates nothing in proportion to it.
//
// With profiling on (the scan cache's QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS)
// the table counts its work and `finish` prints it with the scan cache's.
//
// With hot caching on, plain tokenizer states reached by a step become hot
// coordinates (hot_scalar_cache.h): a step from one is a single byte read.
// Every query other than `cell` decodes a hot id to its tagged raw state
// first. A state the walk compares by id (the reset state, a node's
// restart state) is never made hot, so those comparisons see one id; one
// already hot (a kept cache holds it) is named by its hot id instead.
//
// With a keep generation, the hot cache comes from the calling thread's
// store under (tokenizer identity, generation) and `keep_hot_cache` hands
// it back: its rows are tokenizer facts, so the next request reuses them.
//
// Errors met while the walk runs (an interning limit, an exact future test
// that fails) do not stop the walk: the table records the text, answers a
// neutral value (dead cell, none, false), and `finish` hands the text back
// so that the mask request fails with it. One table serves one walk.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/hot_scalar_cache.h"
#include "runtime/token_space/nfa_scan_cache.h"
#include "runtime/dynamic_mask/raw_high_memo.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

class FullWalkConfigTransitions {
 public:
  // `hot`: plain states get hot coordinates (QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE);
  // `profile_hot`: `finish` prints the hot cache's line; `keep_generation`:
  // the hot cache is the thread's kept one (QUENLOR_EXPERIMENT_HOT_SCALAR_PERSIST).
  // `bounded_high_raw`: the direct-mapped memos serve raw states from 1024 on
  // (QUENLOR_BOUNDED_HIGH_RAW_MEMO; a request passes its setting).
  explicit FullWalkConfigTransitions(DynamicNfaScanCache& scan, bool hot = false, bool profile_hot = false,
                                     std::optional<std::uint64_t> keep_generation = std::nullopt,
                                     bool bounded_high_raw = true);

  FullWalkCell cell(std::uint32_t id, std::uint8_t byte) {
    if (is_hot(id)) return hot_cell(static_cast<std::uint8_t>(id), byte);
    return cold_cell(id, byte);
  }
  Expected<std::uint32_t, std::string> root_state(std::uint32_t raw);

  // Hot coordinates.
  bool hot_enabled() const noexcept { return hot_enabled_; }
  bool is_hot(std::uint32_t id) const noexcept {
    return hot_enabled_ && (id >> 8) == (kHotConfigBase >> 8) && (id & 0xFF) < hot_.size();
  }
  // The step of hot id `h`, through its row.
  FullWalkCell hot_cell(std::uint8_t h, std::uint8_t byte) {
    const std::uint8_t e = hot_rows_[h][byte];
    if (e < FullWalkHotScalarCache::kNotHot) return {kHotConfigBase + e, false};
    if (e == FullWalkHotScalarCache::kNoTransition) return {};
    if (e == FullWalkHotScalarCache::kUnknown) ++hot_.misses;
    return hot_cell_slow(h, byte);
  }
  // Computes the successor of hot id `h` on `byte` and fills its row entry.
  FullWalkCell hot_cell_slow(std::uint8_t h, std::uint8_t byte);
  const FullWalkHotScalarCache& hot_cache() const noexcept { return hot_; }
  // The scan-cache id of a coordinate: a hot id's tagged raw state, any
  // other id itself.
  std::uint32_t scan_id(std::uint32_t id) const;
  // A restart narrowed to a parser node's admitted terminals (the start
  // state's configuration restricted to them), or `fallback` when nothing
  // narrows.
  std::uint32_t parser_initial_state(std::uint32_t fallback, const base::BitSet& admitted);
  bool parser_lexer_projection() const { return scan_->projects(); }
  // The possible future terminals of `id`, ascending, when there are at
  // most 16 and projection applies; none otherwise (the caller takes the
  // wide boundary test).
  std::optional<absl::InlinedVector<std::uint32_t, 16>> small_future_terminals(std::uint32_t id) const;
  // The configuration whose members are the union of the listed ones.
  std::optional<std::uint32_t> merge_states(std::span<const std::uint32_t> ids);
  std::uint32_t finalizer_code(std::uint32_t id) const;
  FullWalkTerminals matched_terminals(std::uint32_t id) const {
    const std::span<const std::uint32_t> matched = scan_->config_matched_terminals(scan_id(id));
    return FullWalkTerminals(matched.begin(), matched.end());
  }
  bool single_finalizer_continues(std::uint32_t id);
  bool future_contains(std::uint32_t id, std::uint32_t terminal);
  bool future_intersects(std::uint32_t id, const base::BitSet& terminals);
  // `future_intersects` with the question put to each future set instead:
  // `meets(future)` tells whether that set holds a wanted terminal.
  bool future_meets(std::uint32_t id, absl::FunctionRef<bool(const base::BitSet&)> meets);
  // None when some member can still complete the terminal (the guard keeps
  // the configuration as its shadow); an empty list when none can. Without
  // virtual residual runtimes there are no coordinates to list.
  std::optional<FullWalkDirectCoordinates> direct_prune_coordinates(std::uint32_t id, std::uint32_t terminal);
  // Boundary memos are maps: ids are sparse.
  bool boundary_rows() const { return false; }
  std::uint32_t state_count() const { return 0; }
  std::optional<std::uint32_t> exact_raw_state(std::uint32_t id) const;
  // `filtered`: the root was narrowed to its parser's admitted terminals,
  // so its own members' bytes are the ones that can leave it.
  std::optional<artifact::DynamicMaskByteSet> root_next_bytes(std::uint32_t raw, std::uint32_t id,
                                                              bool filtered = false) const;
  const lexer::Tokenizer& tokenizer() const { return scan_->tokenizer(); }

  // The walk's deferred error, if any: the last failing cell's, else the
  // first failing query's. Prints the hot cache's line when asked to and
  // the work lines while profiling.
  std::optional<std::string> finish();
  // The error recorded so far, without finishing.
  const std::optional<std::string>& recorded_error() const noexcept { return error_; }
  // The raw-source memos, as tests see them.
  std::size_t raw_rows_len() const noexcept { return raw_rows_.size(); }
  const raw_high_memo::TaggedMemo<256>& high_raw_cells() const noexcept { return high_raw_cells_; }
  // Hands the hot cache back to the thread's store when it was taken from
  // there; the table holds an empty one afterwards.
  void keep_hot_cache();

 private:
  static constexpr std::uint64_t kUnknownCell = ~std::uint64_t{0};
  static std::uint64_t pack(std::uint32_t next, bool flag) { return next | (std::uint64_t{flag} << 32); }
  void record(std::string error) {
    if (!error_.has_value()) error_ = std::move(error);
  }
  // Exact test over the scan configuration `scan`: the configuration's
  // future set and then some member's meet `meets`, and that member can
  // still complete a terminal.
  bool scan_future_meets(std::uint32_t scan, absl::FunctionRef<bool(const base::BitSet&)> meets);
  // The same for one terminal: some member can still complete it.
  bool future_contains_exact(std::uint32_t scan, std::uint32_t terminal);
  FullWalkCell cold_cell(std::uint32_t id, std::uint8_t byte);
  // The start value (id | finalizer flag << 32) of raw target `t`, or none
  // after recording an error.
  std::optional<std::uint64_t> raw_start_value(std::uint32_t t);
  void print_work() const;
  // A tagged raw successor without finalizer turns hot when its state is
  // plain and the cache has room.
  std::uint32_t promote(std::uint32_t target);
  bool plain_state(std::uint32_t state) const;
  // Keeps a tagged raw id out of the hot range for the rest of the walk.
  void pin(std::uint32_t id) {
    if (hot_enabled_ && is_raw_config(id)) pinned_.insert(id & ~kRawConfigTag);
  }

  DynamicNfaScanCache* scan_;
  bool hot_enabled_ = false;
  bool profile_hot_ = false;
  std::optional<std::uint64_t> keep_generation_;
  FullWalkHotScalarCache hot_;
  // The hot cache's rows, refreshed whenever a state is interned.
  std::array<std::uint8_t, 256>* hot_rows_ = nullptr;
  absl::flat_hash_set<std::uint32_t> pinned_;
  // `promote`'s answer per raw state (0 unknown), for states below the
  // bound; higher ones (virtual states) are decided afresh.
  static constexpr std::uint32_t kPromotedMemoStates = 1u << 16;
  std::vector<std::uint32_t> promoted_;
  bool bounded_high_raw_;
  std::vector<std::unique_ptr<std::array<std::uint64_t, 256>>> raw_rows_;
  std::vector<std::uint64_t> raw_starts_;
  raw_high_memo::TaggedMemo<256> high_raw_cells_;
  raw_high_memo::TaggedMemo<64> high_raw_starts_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, bool> future_memo_;
  std::optional<std::string> error_;

  // Profiling.
  struct Work {
    std::uint64_t cell_calls = 0;
    std::uint64_t raw_cell_hits = 0;
    std::uint64_t raw_cell_misses = 0;
    std::uint64_t config_cell_calls = 0;
    std::uint64_t physical_raw_misses = 0;
    std::uint64_t virtual_raw_misses = 0;
    std::uint64_t physical_transition_ns = 0;
    std::uint64_t virtual_transition_ns = 0;
    std::uint64_t config_for_start_ns = 0;
    std::uint64_t has_finalizer_ns = 0;
    std::uint32_t max_raw_state = 0;
    std::uint64_t future_contains_calls = 0;
    std::uint64_t future_contains_ns = 0;
    std::uint64_t future_intersects_calls = 0;
    std::uint64_t future_intersects_ns = 0;
    std::uint64_t single_finalizer_continues_calls = 0;
    std::uint64_t single_finalizer_continues_ns = 0;
  };
  bool profile_;
  // Where `finish` prints the hot cache's and the work's lines: on when
  // either prints, else null.
  diag::Sink lines_;
  Work work_;
  ScanCacheWork scan_baseline_;
  // Future-contains evaluations per terminal and per (id, terminal).
  absl::flat_hash_map<std::uint32_t, std::uint64_t> future_by_terminal_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> future_by_state_;
  // Virtual raw sources that missed, and (source, byte) misses.
  absl::flat_hash_set<std::uint32_t> virtual_sources_;
  absl::flat_hash_set<std::pair<std::uint32_t, std::uint8_t>> virtual_pairs_;
};

}  // namespace quenlor::runtime::dynamic_mask
