#include "runtime/save/composition_envelope.h"

#include <cstring>
#include <utility>

#include "quenlor/artifact_bytes/backing.h"

namespace quenlor::runtime::save {
namespace {

constexpr char kPreparedEnvelopeMagic[] = "CMS6";

bool starts_with_prepared_envelope(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), kPreparedEnvelopeMagic, 4) == 0;
}
bool prepared_part_length_ok(std::uint64_t length) { return length >= 1 && length <= kMaxPreparedPartBytes; }

}  // namespace

Expected<EnvelopeParts, std::string> split_envelope(std::span<const std::uint8_t> input) {
  if (!starts_with_prepared_envelope(input)) return EnvelopeParts{input, std::nullopt};
  if (input.size() < 12) return Unexpected(std::string("truncated prepared composition envelope"));
  const std::uint64_t f = artifact_bytes::load_le<std::uint32_t>(input.data() + 4);
  const std::uint64_t s = artifact_bytes::load_le<std::uint32_t>(input.data() + 8);
  if (!prepared_part_length_ok(f) || !prepared_part_length_ok(s) || 12 + f + s != input.size()) {
    return Unexpected(std::string("invalid prepared composition envelope lengths"));
  }
  const std::span<const std::uint8_t> first = input.subspan(12, f);
  if (starts_with_prepared_envelope(first)) return Unexpected(std::string("nested prepared composition envelopes are forbidden"));
  return EnvelopeParts{first, input.subspan(12 + f)};
}

Expected<std::vector<std::uint8_t>, std::string> wrap_envelope(std::vector<std::uint8_t> first,
                                                                std::span<const std::uint8_t> second) {
  const std::vector<std::uint8_t> owned = std::move(first);
  Expected<EnvelopeParts, std::string> split = split_envelope(owned);
  if (!split) return Unexpected(std::move(split.error()));
  const std::span<const std::uint8_t> head = split->first;
  if (!prepared_part_length_ok(head.size()) || !prepared_part_length_ok(second.size())) {
    return Unexpected(std::string("prepared composition envelope exceeds bounds"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(12 + head.size() + second.size());
  out.insert(out.end(), kPreparedEnvelopeMagic, kPreparedEnvelopeMagic + 4);
  artifact_bytes::store_le<std::uint32_t>(out, static_cast<std::uint32_t>(head.size()));
  artifact_bytes::store_le<std::uint32_t>(out, static_cast<std::uint32_t>(second.size()));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

}  // namespace quenlor::runtime::save
