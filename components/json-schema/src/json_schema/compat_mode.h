// The JSON string compatibility mode of the calling thread: whether string
// escapes and the lowerings that depend on them follow full JSON or the
// llguidance library's conventions. Decided once per thread.
#pragma once

#include <cstdint>

namespace quenlor::json_schema {

enum class JsonStringCompatMode : std::uint8_t { Full = 0, Llguidance = 1 };

// The calling thread's mode, decided on its first call.
JsonStringCompatMode json_string_compat_mode();

}  // namespace quenlor::json_schema
