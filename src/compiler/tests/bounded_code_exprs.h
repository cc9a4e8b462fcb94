// Bounded-code terminal expressions shared by the compiler tests.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlor/lexer/expr.h"

namespace quenlor::compiler::testing {

// A quoted string of `min` to `max` letters that must hold an '@': the
// bounded-code shape (a pattern intersected with prefix, body{min,max},
// suffix).
inline lexer::Expr quoted_email(std::uint64_t min, std::uint64_t max) {
  using lexer::Expr;
  const auto az = Expr::u8class(base::U8Set::from_range('a', 'z'));
  const Expr quote = Expr::u8seq("\"");
  return Expr::intersect(
      Expr::seq({quote, Expr::repeat(Expr::u8class(base::U8Set::from_bytes("abcdefghijklmnopqrstuvwxyz@")), min, max),
                 quote}),
      Expr::seq({quote, Expr::repeat(az, 1, std::nullopt), Expr::u8seq("@"), Expr::repeat(az, 1, std::nullopt), quote}));
}

}  // namespace quenlor::compiler::testing
