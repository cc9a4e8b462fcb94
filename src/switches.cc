// The API library's environment switches; see switches.h.
#include "switches.h"

#include <optional>
#include <string>

#include "quenlor/allocator.h"
#include "quenlor/invariant/env.h"

namespace quenlor::allocator {

bool glibc_malloc_configured() {
  for (const char* name : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_"}) {
    if (env::present(name)) return true;
  }
  const std::optional<std::string> tunables = env::value("GLIBC_TUNABLES", env::kRaw);
  return tunables && tunables->find("glibc.malloc.") != std::string::npos;
}

std::uint64_t max_retained_bytes() {
  constexpr std::uint64_t kDefaultMaxRetainedBytes = std::uint64_t{1} << 20;
  return env::number("QUENLOR_ALLOCATOR_MAX_RETAINED_BYTES", kDefaultMaxRetainedBytes, env::kUtf8);
}

std::uint64_t max_resident_growth_bytes() {
  constexpr std::uint64_t kDefaultMaxResidentGrowthBytes = std::uint64_t{64} << 20;
  return env::number("QUENLOR_ALLOCATOR_MAX_RESIDENT_GROWTH_BYTES", kDefaultMaxResidentGrowthBytes, env::kUtf8);
}

bool purge_decommits_configured() {
  return env::present("MIMALLOC_PURGE_DECOMMITS") || env::present("MIMALLOC_RESET_DECOMMITS");
}

}  // namespace quenlor::allocator

namespace quenlor {

std::uint64_t static_max_literal_bytes() {
  constexpr std::uint64_t kDefaultStaticMaxLiteralBytes = 65536;
  return env::number("QUENLOR_STATIC_MAX_LITERAL_BYTES", kDefaultStaticMaxLiteralBytes, env::kUtf8);
}

bool environment_variable_set(const std::string& name) { return env::present(name.c_str()); }

}  // namespace quenlor
