// The finite programs' builders sum counts taken from their input before
// they trust them, so every sum is checked.
#pragma once

#include <cstdint>

namespace quenlor::parser_dwa::finite_programs {

// Adds `more` to `total`; false when the sum overflows.
inline bool add_checked(std::uint64_t& total, std::uint64_t more) {
  return !__builtin_add_overflow(total, more, &total);
}

}  // namespace quenlor::parser_dwa::finite_programs
