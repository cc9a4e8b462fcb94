// The fast tokenizer wire forms "TKF2" and "TKF3" (and reading "TKF1").
//
// A tokenizer's physical states are written as flat little-endian arrays
// whose sizes follow from a fixed header: the terminal byte sets, transition
// offsets, bytes and targets, then either per-state epsilon, finalizer and
// future lists ("TKF1", "TKF2") or one record of deduplicated finalizer and
// future rows with sparse epsilon lists ("TKF3"). Nothing is padded or
// aligned. Virtual runtimes, expressions and residual coordinates are not
// part of these forms.
//
// The reader answers every malformed input with an error text. Given the
// artifact backing that holds the bytes, it keeps the transition bytes and
// targets as windows into it; the tokenizer then keeps the backing alive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

// The sizes of one tokenizer in the fast forms.
struct FastLayout {
  std::uint64_t state_count = 0;       // S
  std::uint64_t transition_count = 0;  // T
  std::uint64_t epsilon_count = 0;     // E
  std::uint64_t finalizer_count = 0;   // F
  std::uint64_t future_count = 0;      // U
  std::uint32_t terminal_count = 0;    // N
  unsigned state_id_width = 2;         // 2 up to 65,536 states, else 4
  unsigned terminal_id_width = 2;      // 2 up to 65,536 terminals, else 4
  std::uint64_t total_len = 0;         // bytes of the "TKF2" form

  // Bytes of the "TKF3" transition prefix.
  std::uint64_t prefix_len() const;
};

// The DFA whose states the writers lay out: the tokenizer's own, or its
// materialization when rows or metadata live outside it.
struct WrittenDfa {
  std::optional<DFA> materialized;
  const DFA* own;
  const DFA& get() const { return materialized ? *materialized : *own; }
};
WrittenDfa written_dfa(const Tokenizer& tokenizer);

FastLayout fast_layout(const Tokenizer& tokenizer, const DFA& dfa);
// None when the tokenizer keeps compressed or packed compressed segments.
std::optional<FastLayout> fast_layout_for_write(const Tokenizer& tokenizer);
// Fills `out` (exactly the layout's length, or the prefix length when
// `prefix_only`) with the "TKF2" form of the DFA's states.
Expected<bool, std::string> write_fast_bytes_for_dfa(const Tokenizer& tokenizer, const DFA& dfa,
                                                     const FastLayout& layout, std::span<std::uint8_t> out,
                                                     bool prefix_only);
std::vector<std::uint8_t> to_fast_bytes(const Tokenizer& tokenizer);
Expected<bool, std::string> write_fast_bytes_with_layout(const Tokenizer& tokenizer, const FastLayout& layout,
                                                         std::span<std::uint8_t> out);
std::vector<std::uint8_t> to_fast_bytes_with_packed_metadata(const Tokenizer& tokenizer);
// Sets the scalar-dispatch flag of a "TKF3" payload.
void mark_fast_wire_scalar_deterministic_dispatch(std::span<std::uint8_t> payload);

// Reads any tokenizer wire form by its magic ("TKS2", "TKS3" and "TKP1"
// through their own readers). With a backing, `bytes` lie at `offset`
// inside it and the large arrays stay windows into it.
Expected<Tokenizer, std::string> from_fast_bytes_impl(std::span<const std::uint8_t> bytes,
                                                      const artifact_bytes::BackingRef& backing, std::uint64_t offset);
Expected<Tokenizer, std::string> from_fast_bytes(std::span<const std::uint8_t> bytes);
// `bytes` must be the very section of the backing at `offset`.
Expected<Tokenizer, std::string> from_fast_bytes_backed(std::span<const std::uint8_t> bytes,
                                                        artifact_bytes::BackingRef backing, std::uint64_t offset);

// Gives a large plain-DFA tokenizer (at least 3,907 states and 1,000,000
// transitions, no packed or compressed rows yet) an owned flat transition
// table; false, changing nothing, when it declines. Called once at compile
// time, before the tokenizer is shared.
bool compact_large_fast_runtime(Tokenizer& tokenizer);

}  // namespace quenlor::lexer
