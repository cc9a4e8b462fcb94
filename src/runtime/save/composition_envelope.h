// The prepared composition envelope ("CMS6") around a constraint's
// composition metadata: u32 lengths F and S, then the metadata (F bytes)
// and the prepared completion bytes (S bytes), each part 1 .. 2^27 bytes.
// The composition metadata reader splits it off at load, and a save wraps
// the metadata again when the constraint holds a prepared completion
// (runtime/prepared_completion/prepared_completion.h), whose
// bytes are the second part.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"

namespace quenlor::runtime::save {

inline constexpr std::uint64_t kMaxPreparedPartBytes = 134217728;

// Views into the input, no copy.
struct EnvelopeParts {
  std::span<const std::uint8_t> first;
  std::optional<std::span<const std::uint8_t>> second;
};

// An input that does not begin with "CMS6" is the first part alone.
// Errors: "truncated prepared composition envelope", "invalid prepared
// composition envelope lengths", "nested prepared composition envelopes
// are forbidden".
Expected<EnvelopeParts, std::string> split_envelope(std::span<const std::uint8_t> input);

// The envelope of `first` (or of its first part, when it already is an
// envelope: the second part is replaced) and `second`. `first` is released
// in every outcome. Errors: those of `split_envelope` on `first`, and
// "prepared composition envelope exceeds bounds" for a part that is empty
// or over 2^27 bytes.
Expected<std::vector<std::uint8_t>, std::string> wrap_envelope(std::vector<std::uint8_t> first,
                                                                std::span<const std::uint8_t> second);

}  // namespace quenlor::runtime::save
