// Which scoped template programs can never directly follow which.
//
// A native template parser runs each terminal as a program over the parser
// stack; in a composed parser each program reads and pushes inside its
// component's symbol range. After program a has run, the symbols it can
// leave on top are read off its PUSH support (the symbol of a PUSH edge into
// an accepting PUSH state); a run that can end without pushing leaves any
// symbol on top ("open" tops), and excludes nothing. Program b can follow a
// only when b's domain admits one of those tops, or one reached from them
// through the control programs (extra programs that run between terminals
// and write no bytes).
//
// The follow support of the template-boundary installation when no usable
// link grammar exists, and the same-owner test of a component's slot
// programs. One work budget bounds a call: it returns the rows it has when
// the budget runs out, so a pair that is not listed may still be
// disallowed, never the other way round.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "runtime/parser_backend/scoped_program.h"

namespace quenlor::compiler::template_follow_support {

// The budgets of the two callers: a whole composition's follow support, and
// one component's same-owner test.
inline constexpr std::uint64_t kCompositionFollowBudget = 32'000'000;
inline constexpr std::uint64_t kSameOwnerFollowBudget = 1'000'000;

// Per ordinary program m, the ordinary programs (ascending indices) that can
// never directly follow m.
using DisallowedRows = std::vector<std::vector<std::uint32_t>>;

// `programs`: the first `ordinary` are the ordinary programs, the rest
// control programs; each is borrowed for the call. Costs against `budget`:
// 1 per search item, a node's edge count per expanded node, |tops| + 1 per
// admission test of a program against a top set. Errors: "invalid
// ordinary/control split", "template support state leaves its graph",
// "PUSH support has a non-PUSH label", "PUSH support edge leaves its graph"
// (no rows with an error). An exhausted budget is not an error: the rows so
// far come back, the last one possibly partial.
Expected<DisallowedRows, std::string> disallowed_scoped(std::span<const runtime::parser_backend::ScopedProgram> programs,
                                                        std::size_t ordinary, std::uint64_t budget);

// The rows as disallowed follows over `terminals` ids (program index =
// terminal id): one entry per nonempty row; ids at or above `terminals`
// are dropped.
std::map<std::uint32_t, base::BitSet> rows_as_disallowed_follows(const DisallowedRows& rows, std::uint32_t terminals);

}  // namespace quenlor::compiler::template_follow_support
