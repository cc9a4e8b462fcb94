// Building blocks of the number and integer lowering (`Lowerer::lower_number`):
// the regular expressions for multiples, the remainder automaton for integer
// divisors, and the shared integer atoms.
//
// The atoms partition the integer line at every bound of the document's
// plain integer schemas (no divisor), so the integer terminals of one
// document never overlap: each bounded integer schema becomes a choice of
// atom references instead of a terminal of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json_schema/load/ast.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

// The integers lower..upper (an absent side is unbounded), emitted once per
// Lowerer as the terminal `name`.
struct SharedIntegerAtom {
  std::optional<std::int64_t> lower;
  std::optional<std::int64_t> upper;
  std::string name;  // "JSON_INTEGER_ATOM_{index}"
  friend bool operator==(const SharedIntegerAtom&, const SharedIntegerAtom&) = default;
};

// The integer bounds of a number schema: the integers inside its double
// bounds, clamped to the signed 64-bit range; absent for an absent or
// non-finite bound.
struct IntegerBounds {
  std::optional<std::int64_t> lo;
  std::optional<std::int64_t> hi;
};
IntegerBounds integer_bounds(const NumberSchema& number);

// The atoms of a document, ascending; empty when no plain integer schema is
// bounded or a bound sits at an end of the 64-bit range.
std::vector<SharedIntegerAtom> collect_shared_integer_atoms(const SchemaDocument& document);
// Adds the cut points of every plain integer schema under `schema`; clears
// `usable` for a bound at an end of the 64-bit range.
void collect_plain_integer_range_cuts(const Schema& schema, std::set<std::int64_t>& cuts, bool& usable);

// The integers (with "-0") that are multiples of m, 1 <= m <= 4096, as a
// lexer-automaton expression; otherwise the remainder-state budget error.
Expected<grammar::GrammarExpr, std::string> integer_modulo_expr(std::uint64_t m);
// Multiples of 1 or of a power of ten; "-?" in front for integers.
std::optional<std::string> power_of_ten_multiple_regex(bool integer, double m);
// Nonnegative multiples of a fraction 0 < m < 1 whose reciprocal is an
// integer (at most 3 fraction digits unless m = 10^-k).
std::optional<std::string> decimal_multiple_regex(double m);
// Fraction digits `text` as an alternative of a `width`-digit fraction.
std::string decimal_fraction_prefix_regex(const std::string& text, unsigned width);
// The literals of the multiples of an integral m in lo..hi, at most 2048 of
// them; nothing otherwise.
std::optional<grammar::GrammarExpr> bounded_integer_multiple_choice(std::int64_t lo, std::int64_t hi, bool integer,
                                                                    double m);

}  // namespace quenlor::json_schema
