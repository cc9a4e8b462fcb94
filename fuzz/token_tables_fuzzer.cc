// The stored token tables on hostile bytes: the token-byte view (either
// form) and its unpacking, and the original-token map read in place and
// unpacked. A table that parses must iterate whole and agree with its
// unpacked copy.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "quenlor/vocab/original_token_map.h"
#include "quenlor/vocab/packed_token_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vocab = quenlor::vocab;
  const std::span<const std::uint8_t> input(data, size);
  quenlor::fuzz::run_guarded([&] {
    std::vector<std::uint8_t> padded{0xA5};
    padded.insert(padded.end(), input.begin(), input.end());
    auto backing = quenlor::artifact_bytes::ArtifactBacking::from_vector(std::move(padded));

    auto view = vocab::PackedTokenBytes::parse_backed(backing, 1, size);
    auto unpacked = vocab::unpack_token_bytes(input);
    if (view.has_value() != unpacked.has_value()) quenlor::fuzz::finding("token bytes", "view and unpack disagree");
    if (view) {
      const auto whole = (*view)->materialize();
      if (*whole != **unpacked) quenlor::fuzz::finding("token bytes", "view and unpack differ");
      for (std::size_t i = 0; i < whole->size(); ++i) {
        if ((*view)->get(whole->id_at(i)) != whole->bytes_at(i)) quenlor::fuzz::finding("token bytes", "lookup differs");
      }
      auto again = vocab::unpack_token_bytes(vocab::pack_token_bytes(*whole));
      if (!again || **again != *whole) quenlor::fuzz::finding("token bytes", "repack does not read back");
    }

    auto map_view = vocab::PackedOriginalTokenMap::parse_backed(backing, 1, size);
    auto map = vocab::unpack_original_token_map(input);
    if (map_view) {
      if (!map || (*map_view)->materialize() != *map) quenlor::fuzz::finding("token map", "view and unpack differ");
    }
    if (map) {
      auto again = vocab::unpack_original_token_map(vocab::pack_original_token_map(*map));
      if (!again || *again != *map) quenlor::fuzz::finding("token map", "repack does not read back");
    }
  });
  return 0;
}
