// The segmented tokenizer wire form "TKS2", for tokenizers that keep part of
// their transitions in compressed segments.
//
// The plain part is laid out like "TKF2" (fixed 36-byte header, terminal
// byte sets, then per-state offsets and flat id arrays for transitions,
// epsilon targets, finalizers and futures); states a segment covers add no
// transitions there. The segments follow as a list of segment records
// (segment_record.h). Packed parts are written in their plain form. The
// reader copies every array; it never keeps a window into its input.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

// Fails only when a count does not fit the layout's 32-bit fields.
Expected<std::vector<std::uint8_t>, std::string> to_segment_bytes(const Tokenizer& tokenizer);
// `bytes` begins with "TKS2".
Expected<Tokenizer, std::string> from_segment_bytes(std::span<const std::uint8_t> bytes);

// A terminal byte set as the "TKF2" and "TKS2" tables hold it: 32 bytes, the
// low half then the high half, each as the host lays it out.
std::array<std::uint8_t, 32> terminal_byte_set_bytes(const base::U8Set& set);
// The byte set written by terminal_byte_set_bytes, read back from its 32 bytes.
base::U8Set terminal_byte_set_from_bytes(const std::uint8_t* at);

// The six little-endian counts that follow a "TKF2" or "TKS2" magic:
// terminals, states, transitions, epsilon targets, finalizers, futures.
// `bytes` holds at least 28 bytes.
std::array<std::uint32_t, 6> tokenizer_wire_counts(std::span<const std::uint8_t> bytes);

}  // namespace quenlor::lexer
