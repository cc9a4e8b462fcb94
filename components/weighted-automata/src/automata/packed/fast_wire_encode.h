// Pieces shared by the fast wire writers of the runtime DWA: token-set chunk
// bodies, fixed-record fills and copy jobs, each of which may run on the
// data-parallel pool. Every parallel step writes a slot fixed before it
// starts, so the bytes never depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace quenlor::weighted_automata::fast_wire {

inline constexpr std::size_t kParallelChunksFrom = 4;
inline constexpr std::size_t kParallelRecordsFrom = 4096;

// Sizes saturate at SIZE_MAX instead of wrapping.
inline std::size_t sat_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }
inline std::size_t sat_mul(std::size_t a, std::size_t b) { return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b; }

inline void store_le_bytes(std::uint8_t* at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void append_le_bytes(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void append_raw(std::vector<std::uint8_t>& out, const void* data, std::size_t n) {
  if (n != 0) out.insert(out.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + n);
}

inline std::uint32_t chunk_count(std::size_t sets) {
  return static_cast<std::uint32_t>((sets + kTokenSetChunkSize - 1) / kTokenSetChunkSize);
}

// The LEB128 body of token sets [first, end): set count, then per set its
// range count and (gap, span) pairs. `strict` raises on an id that does not
// resolve ("DWF2"); otherwise such an id, or a range count past u32, gives
// none ("DWF5").
std::optional<std::vector<std::uint8_t>> encode_token_set_chunk(const PackedRuntimeDwa& dwa, std::uint32_t first,
                                                            std::uint32_t end, bool strict);
// All chunk bodies of the first `sets` token sets, in chunk order; none as
// soon as one chunk is none.
std::optional<std::vector<std::vector<std::uint8_t>>> encode_token_chunks(const PackedRuntimeDwa& dwa,
                                                                          std::size_t sets, bool strict);

// Fills `count` records of `width` bytes from the front of `area`, calling
// fill(slot, i); on the pool from kParallelRecordsFrom records.
template <typename F>
void fill_records(std::uint8_t* area, std::size_t count, std::size_t width, F&& fill);

struct CopyJob {
  std::uint8_t* dest;
  const std::uint8_t* src;
  std::size_t len;
};
void run_copy_job(const CopyJob& job);
// Runs the jobs, in parallel when there are two or more and the pool can.
void run_copy_jobs(absl::Span<const CopyJob> jobs);

}  // namespace quenlor::weighted_automata::fast_wire

#include "automata/packed/pool_sizing.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace quenlor::weighted_automata::fast_wire {

template <typename F>
void fill_records(std::uint8_t* area, std::size_t count, std::size_t width, F&& fill) {
  if (count >= kParallelRecordsFrom && pool_is_parallel()) {
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1024), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) fill(area + i * width, i);
    });
    return;
  }
  for (std::size_t i = 0; i < count; ++i) fill(area + i * width, i);
}

}  // namespace quenlor::weighted_automata::fast_wire
