// The API library's environment switches; see switches.h.
#include "switches.h"

#include <algorithm>
#include <optional>
#include <string>

#include "quenlor/allocator.h"
#include "quenlor/invariant/env.h"

namespace quenlor::allocator {

namespace {

bool glibc_configured() {
  for (const char* name : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_"}) {
    if (env::present(name)) return true;
  }
  const std::optional<std::string> tunables = env::value("GLIBC_TUNABLES", env::kRaw);
  return tunables && tunables->find("glibc.malloc.") != std::string::npos;
}

}  // namespace

AllocatorSettings AllocatorSettings::read() {
  AllocatorSettings s;
  s.glibc_malloc_configured = glibc_configured();
  s.max_retained_bytes = env::number("QUENLOR_ALLOCATOR_MAX_RETAINED_BYTES", s.max_retained_bytes, env::kUtf8);
  s.max_resident_growth_bytes =
      env::number("QUENLOR_ALLOCATOR_MAX_RESIDENT_GROWTH_BYTES", s.max_resident_growth_bytes, env::kUtf8);
  s.background_free = !env::falsy_off("QUENLOR_DISABLE_BACKGROUND_FREE", env::kUnicode);
  return s;
}

bool purge_decommits_configured() {
  return env::present("MIMALLOC_PURGE_DECOMMITS") || env::present("MIMALLOC_RESET_DECOMMITS");
}

}  // namespace quenlor::allocator

namespace quenlor {

ApiSettings ApiSettings::read() {
  ApiSettings s;
  s.static_max_literal_bytes = env::number("QUENLOR_STATIC_MAX_LITERAL_BYTES", s.static_max_literal_bytes, env::kUtf8);
  return s;
}

bool SetVariables::contains(std::string_view name) const {
  return std::binary_search(names.begin(), names.end(), name);
}

SetVariables SetVariables::read() {
  SetVariables s{env::names()};
  std::sort(s.names.begin(), s.names.end());
  return s;
}

}  // namespace quenlor
