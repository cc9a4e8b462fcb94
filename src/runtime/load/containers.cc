#include "runtime/load/containers.h"

#include <cstring>

#include "quenlor/artifact_bytes/backing.h"

namespace quenlor::runtime::load {
namespace {

using artifact_bytes::load_le;

Unexpected<Error> container_fail(std::string message) { return Unexpected(Error::serialization(std::move(message))); }

bool strictly_ascending(const std::vector<std::uint32_t>& ids) {
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] <= ids[i - 1]) return false;
  }
  return true;
}

std::vector<std::uint32_t> read_ids(ByteView bytes, std::size_t at, std::uint64_t count) {
  std::vector<std::uint32_t> ids(count);
  for (std::uint64_t i = 0; i < count; ++i) ids[i] = load_le<std::uint32_t>(bytes.data() + at + 4 * i);
  return ids;
}

}  // namespace

Result<RootPolicy> read_root_policy(ByteView bytes) {
  const std::size_t n = bytes.size();
  RootPolicy policy;
  const bool previous = n >= 8 && std::memcmp(bytes.data(), "QNLROOT1", 8) == 0;
  const bool current = n >= 8 && std::memcmp(bytes.data(), "QNLROOT2", 8) == 0;
  if (!previous && !current) return policy;
  policy.form = previous ? RootForm::Previous : RootForm::Current;
  const std::size_t header = previous ? 12 : 16;
  if (n < header) return container_fail("truncated root policy header");
  // Counts are u32, so 16 + 4 (E + R) cannot overflow 64 bits.
  const std::uint64_t e = load_le<std::uint32_t>(bytes.data() + 8);
  const std::uint64_t r = previous ? 0 : load_le<std::uint32_t>(bytes.data() + 12);
  const std::uint64_t body = header + 4 * (e + r);
  if (body >= n) return container_fail("invalid root policy length");
  policy.end_tokens = read_ids(bytes, header, e);
  policy.root_exact_only_ids = read_ids(bytes, header + 4 * e, r);
  if (!strictly_ascending(policy.end_tokens) || !strictly_ascending(policy.root_exact_only_ids)) {
    return container_fail(previous ? "noncanonical end-token policy" : "noncanonical root vocabulary policy");
  }
  policy.body_offset = static_cast<std::size_t>(body);
  return policy;
}

Result<std::uint16_t> read_body_header(ByteView body, bool has_vocab) {
  const std::size_t n = body.size();
  if (n < 18 || std::memcmp(body.data(), "QNLCONS\0", 8) != 0) return container_fail("invalid constraint artifact header");
  const std::uint16_t version = load_le<std::uint16_t>(body.data() + 8);
  if ((version == 38 || version == 39) && !has_vocab) {
    return container_fail("this external-vocabulary artifact requires the exact external vocabulary");
  }
  if (version != 30 && version != 37 && version != 38 && version != 39) {
    return container_fail("unsupported constraint artifact version " + std::to_string(version));
  }
  const std::uint64_t len = load_le<std::uint64_t>(body.data() + 10);
  const std::uint64_t expected = len > UINT64_MAX - 18 ? UINT64_MAX : len + 18;
  if (n != expected) return container_fail("invalid constraint artifact payload length");
  return version;
}

Expected<Sections, std::string> v30_sections(ByteView payload) {
  const std::size_t m = payload.size();
  if (m < 92 || std::memcmp(payload.data(), "S30\0", 4) != 0) return Unexpected(std::string("invalid v30 constraint section header"));
  std::array<std::uint64_t, kSectionCount> lengths{};
  std::uint64_t sum = 92;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    lengths[i] = load_le<std::uint64_t>(payload.data() + 4 + 8 * i);
    if (lengths[i] > UINT64_MAX - sum) return Unexpected(std::string("v30 constraint section lengths overflow"));
    sum += lengths[i];
  }
  if (sum != m) return Unexpected(std::string("invalid v30 constraint section lengths"));
  Sections sections;
  std::size_t at = 92;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    sections[i] = payload.subspan(at, static_cast<std::size_t>(lengths[i]));
    at += static_cast<std::size_t>(lengths[i]);
  }
  return sections;
}

}  // namespace quenlor::runtime::load
