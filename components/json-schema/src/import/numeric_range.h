// Regular expressions for numeric intervals: the JSON number texts (no
// exponent) of an integer or decimal interval, as expression text the lexer
// compiles like any terminal pattern.
//
// Bounds of any magnitude are described exactly: the construction works on
// decimal digit strings, never on fixed-width arithmetic, so bounds at the
// ends of the 64-bit range and doubles with hundreds of integer digits take
// the same road as small ones. Every function is pure and returns either the
// expression or an error message text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

using RangeResult = Expected<std::string, std::string>;

// Integers between the present bounds (both inclusive); an absent side is
// unbounded. Fails only for left > right.
RangeResult rx_int_range(std::optional<std::int64_t> left, std::optional<std::int64_t> right);

// Decimals between the present bounds, each bound in or out of the interval
// by its flag. Non-finite bounds, left > right and equal bounds not both
// inclusive fail.
RangeResult rx_float_range(std::optional<double> left, std::optional<double> right, bool left_inclusive,
                           bool right_inclusive);

// The same languages always in the flat form (tests compare both forms).
RangeResult rx_int_range_flat(std::optional<std::int64_t> left, std::optional<std::int64_t> right);
RangeResult rx_float_range_flat(std::optional<double> left, std::optional<double> right, bool left_inclusive,
                                bool right_inclusive);

// The shortest decimal text that reads back as `x`, positional at every
// magnitude ("3" for 3.0, 22 digits for 1e21, "0.000001" for 1e-6); zero is
// "0" whatever its sign. `x` must be finite.
std::string decimal_text(double x);

// Fraction-digit comparators (a digit string f stands for 0.f), exposed for
// tests: digits at or above / strictly above x, nonempty digits at or below /
// strictly below x, and digits between ld and rd of equal length.
std::string lexi_x_to_9(const std::string& x, bool inclusive);
RangeResult lexi_0_to_x(const std::string& x, bool inclusive);
RangeResult lexi_range(const std::string& ld, const std::string& rd, bool ld_inclusive, bool rd_inclusive);

}  // namespace quenlor::json_schema
