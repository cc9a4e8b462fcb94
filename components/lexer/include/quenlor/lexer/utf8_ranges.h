// Scalar ranges as UTF-8 byte-sequence expressions.
#pragma once

#include "quenlor/lexer/expr.h"

namespace quenlor::lexer {

// The UTF-8 encodings of the scalars start..=end (surrogates left out): a
// choice of byte-range sequences in increasing scalar order, or the single
// sequence when one covers the range.
Expr utf8_scalar_range_expr(char32_t start, char32_t end);

}  // namespace quenlor::lexer
