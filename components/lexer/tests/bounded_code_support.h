// Test helpers for bounded-code terminals: short expression builders.
#pragma once

#include <string_view>

#include "quenlor/lexer/bounded_code_oracle.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::lexer::testing {

using Env = BoundedCodeEnvelopeState;

inline Expr lit(std::string_view s) { return Expr::u8seq(s); }
inline Expr cls(std::string_view bytes) { return Expr::u8class(U8Set::from_bytes(bytes)); }
inline Expr star(Expr e) { return Expr::repeat(std::move(e), 0, std::nullopt); }

}  // namespace quenlor::lexer::testing
