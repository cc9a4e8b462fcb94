// Environment switches of the API library: the allocator binding and the
// static roads' literal bound, each table a value read where its user starts.
// The Python module sets the allocator up once, at import; every compile or
// load asks for a release once, as it returns, and every compile reads the
// literal bound once.
//
// Entries declared in a public header, defined with the others in
// switches.cc:
//   allocator::purge_decommits_configured (quenlor/allocator.h):
//     MIMALLOC_PURGE_DECOMMITS or MIMALLOC_RESET_DECOMMITS, presence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/error.h"

namespace quenlor::allocator {

// The allocator binding's switches, read where the binding is set up and
// where a release is asked for.
struct AllocatorSettings {
  // MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_ or MALLOC_TOP_PAD_ set
  // (presence), or GLIBC_TUNABLES (any bytes, as set) naming a
  // "glibc.malloc." tunable: the user configured glibc's allocator.
  bool glibc_malloc_configured = false;
  // QUENLOR_ALLOCATOR_MAX_RETAINED_BYTES, number (valid UTF-8,
  // ASCII-trimmed); 32 MiB, 0 leaves glibc's own rule.
  std::uint64_t max_retained_bytes = std::uint64_t{32} << 20;
  // QUENLOR_ALLOCATOR_MAX_RESIDENT_GROWTH_BYTES, number (valid UTF-8,
  // ASCII-trimmed); 64 MiB, 0 turns the release after a compile off.
  std::uint64_t max_resident_growth_bytes = std::uint64_t{64} << 20;
  // QUENLOR_DISABLE_BACKGROUND_FREE, set and not falsy (Unicode): a
  // constraint's last user frees it on its own thread.
  bool background_free = true;

  static AllocatorSettings read();
};

}  // namespace quenlor::allocator

namespace quenlor {

// The static roads' limits, read once where a compile starts.
struct ApiSettings {
  // QUENLOR_STATIC_MAX_LITERAL_BYTES, number (valid UTF-8, ASCII-trimmed);
  // 65,536. The most bytes that a grammar's long literals may hold on the
  // static roads and BALANCED.
  std::uint64_t static_max_literal_bytes = 65536;

  static ApiSettings read();
};

// Literals, and chains of a pattern's atoms, at least this long count towards
// the static roads' literal bound (quenlor/grammar/literal_bytes.h); shorter
// ones (keywords, enumeration values, a pattern's alternatives of words)
// share their states.
inline constexpr std::size_t kStaticLongLiteralBytes = 1024;

// The refusal of a grammar whose long literals hold `bytes`, when that is
// above `limit` (ApiSettings' bound); `advice` ends the message.
std::optional<Error> static_literal_bound_refusal(std::uint64_t bytes, std::uint64_t limit, std::string_view advice);

// The names of the variables set when read() ran (presence, valid UTF-8
// names): AUTO reads it once per compile that the static engine refused,
// and asks it about each variable the refusal names.
struct SetVariables {
  std::vector<std::string> names;  // sorted

  bool contains(std::string_view name) const;

  static SetVariables read();
};

}  // namespace quenlor
