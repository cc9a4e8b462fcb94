// "DWP6": the self-contained byte form of one DWA, its item decoders, and
// the token-set inventory its reader leaves for the runtime cache rebuild.
//
// Top level, every integer an unsigned LEB128 varint:
//   "DWP6" start T  chunks  geometries  weights  mode  rows  S  S x (row, final)
// Chunks, geometries, weights and (mode 0) rows are byte groups: a count and
// that many length-prefixed item bodies. Token sets go 64 to a chunk, each
// set stored as the number of leading ranges it shares with the previous set
// of its chunk plus its fresh ranges; a weight is tag 1 (full) or tag 0, a
// geometry index (its TSID ranges) and one token-set index per range. Row
// mode 1 stores rows as triples of pooled label, target and weight-id
// sequences. `final` is 0 or the weight index + 1. Ranges are (gap, span)
// pairs after `next` (0 first, else the previous end + 1); labels and delta
// sequences are zigzag-coded 64-bit differences from the previous value.
//
// The writer (`DWA::to_packed_bytes`) pools everything that repeats and
// never fails; the readers (`DWA::from_packed_bytes` here, the runtime
// reader of packed_runtime_dwa.h) check every index and length and fail with
// a plain message at the first fault. Decoded sets and weights are
// artifact-local, never interned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/types/span.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::weighted_automata {

using PackedBytes = absl::Span<const std::uint8_t>;
using PackedGeometry = std::vector<std::array<std::uint32_t, 2>>;

// Row mode 1 is written from this many row entries on.
inline constexpr std::size_t kPooledRowEntriesFrom = 100000;

// `count` items of `kind` ("token-set chunk", "weight", ...): each a varint
// length and that many bytes, returned as views into `bytes`.
Expected<std::vector<PackedBytes>, std::string> take_length_prefixed_slices(PackedBytes bytes, std::size_t& pos,
                                                                            std::uint32_t count, const char* kind);

struct PackedTokenSetItem {
  weight::SharedTokenSet set;
  std::uint32_t word_spans = 0;
};
Expected<std::vector<PackedTokenSetItem>, std::string> decode_packed_token_set_chunk(PackedBytes body);
Expected<PackedGeometry, std::string> decode_packed_weight_geometry(PackedBytes body);
Expected<Weight, std::string> decode_packed_weight(PackedBytes body, absl::Span<const PackedTokenSetItem> sets,
                                                   absl::Span<const PackedGeometry> geometries);
Expected<DwaRowMap, std::string> decode_packed_transition_row(PackedBytes body, absl::Span<const Weight> weights,
                                                              std::uint32_t state_count);
// Label order is not checked here (the reader checks every sequence).
Expected<std::vector<std::int32_t>, std::string> decode_packed_label_sequence(PackedBytes body);
// `kind` is "target" or "weight-id".
Expected<std::vector<std::uint32_t>, std::string> decode_packed_u32_sequence(PackedBytes body, const char* kind);

// The token sets a row-mode-1 automaton's weights use, keyed by set
// identity: those of weights named in weight-id sequences, with their word
// spans, and those of final weights. Owns its references.
struct PackedDwaTokenSetInventory {
  absl::flat_hash_map<std::uintptr_t, weight::SharedTokenSet> transition_token_sets;
  absl::flat_hash_map<std::uintptr_t, weight::SharedTokenSet> final_token_sets;
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> transition_word_spans;
};

// The calling thread's inventory slot: install replaces its content, take
// empties it.
void install_packed_decode_token_set_inventory(PackedDwaTokenSetInventory inventory);
std::optional<PackedDwaTokenSetInventory> take_packed_decode_token_set_inventory();

}  // namespace quenlor::weighted_automata
